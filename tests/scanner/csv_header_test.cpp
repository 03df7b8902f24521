// The header row a reader takes its column names from: the records that
// hold no row before it (blank, spaces and tabs only, comments) passed
// over, the same rule whichever host repeats it before a partition.
#include "scanner/csv_header.h"

#include "support/byte_text.h"

#include <gtest/gtest.h>

#include <string>

namespace vorlane {
namespace {

using test::bytes_of;

// Builds a CSV dialect; per the cases, -1 leaves comments off and keeps the default line ends, LF
// and CRLF.
CsvSyntax dialect(int delimiter = ',', int comment = -1, int line_end = -1) {
    CsvSyntax s;
    s.delimiter = delimiter;
    s.comment = comment;
    s.line_end = line_end;
    return s;
}

// One lookup: data, dialect, which row to find (counted in rows, not lines), the three option
// flags, and the expected half-open span including the row's line end, e.g. [0,4) for "a,b\n".
struct Case {
    const char* name;
    std::string data;
    CsvSyntax syntax;
    std::uint64_t row;
    bool file_start, file_end, blank_rows;
    std::uint64_t start, end;  // end 0: not in the data
};

TEST(CsvHeaderRow, IsWhereTheReaderTakesItsColumnNames) {
    // The three-byte UTF-8 byte order mark, passed over only at the file's start: with it, "a
    // mark, then a blank line" puts the header at 3+1 = 4.
    const std::string bom = "\xEF\xBB\xBF";
    // Worked example "header=1 counts rows, not lines": row 0 is "a,b\n" at [0,4), the blank line
    // at 4 is passed over, so row 1 is [5,9).
    const Case cases[] = {
        {"first line", "a,b\n1,2\n", dialect(), 0, true, false, false, 0, 4},
        {"after blank lines", "\n\na,b\n1,2\n", dialect(), 0, true, false, false, 2, 6},
        {"after a line of spaces", "   \nid,v\n1,a\n", dialect(), 0, true, false, false, 4, 9},
        {"after spaces and tabs, CRLF", " \t\r\n\r\na,b\r\n", dialect(), 0, true, false, false, 6, 11},
        {"spaces are data when they cut fields", " \nA B\n", dialect(' '), 0, true, false, false, 0, 2},
        {"tabs are data when they cut fields", "\t\nA\tB\n", dialect('\t'), 0, true, false, false, 0, 2},
        {"after a comment", "#note\na,b\n", dialect(',', '#'), 0, true, false, false, 6, 10},
        {"a # line without a comment byte", "#note\na,b\n", dialect(), 0, true, false, false, 0, 6},
        {"a mark, then a blank line", bom + "\na,b\n", dialect(), 0, true, false, false, 4, 8},
        {"a mark is data past the file's start", bom + "\na,b\n", dialect(), 0, false, false, false, 0, 4},
        {"a quoted line end stays in its row", "\"a\nb\",c\n1,2\n", dialect(), 0, true, false, false, 0, 8},
        {"header=1 counts rows, not lines", "a,b\n\n1,2\n3,4\n", dialect(), 1, true, false, false, 5, 9},
        {"its own line end", "  ;a,b;1,2;", dialect(',', -1, ';'), 0, true, false, false, 3, 7},
        {"blank lines as rows", "\na,b\n", dialect(), 0, true, false, true, 0, 1},
        {"no line end yet: read more", "a,b", dialect(), 0, true, false, false, 0, 0},
        {"no line end at the file's end", "a,b", dialect(), 0, true, true, false, 0, 3},
        {"a CR at the end may yet be CRLF", "a,b\r", dialect(), 0, true, false, false, 0, 0},
        {"a CR at the file's end", "a,b\r", dialect(), 0, true, true, false, 0, 4},
        {"an unclosed quote runs to the file's end", "\"a,b\n", dialect(), 0, true, true, false, 0, 5},
        {"no such row", "a,b\n\n", dialect(), 1, true, true, false, 0, 0},
        {"only blank lines", "\n \n", dialect(), 0, true, true, false, 0, 0},
        {"empty", "", dialect(), 0, true, true, false, 0, 0},
    };
    // The flags tell the scan whether the data begins or ends the file; without the end flag an
    // unfinished row asks for more data, giving 0,0.
    for (const Case& c : cases) {
        CsvHeaderOptions options;
        options.at_file_start = c.file_start;
        options.at_file_end = c.file_end;
        options.blank_lines_are_rows = c.blank_rows;
        const CsvHeaderRow got = csv_header_row(bytes_of(c.data), c.syntax, c.row, options);
        // Start and end are both checked, since an empty result can share one of them with a found
        // row.
        EXPECT_EQ(got.start, c.start) << c.name;
        EXPECT_EQ(got.end, c.end) << c.name;
    }
}

}  // namespace
}  // namespace vorlane
