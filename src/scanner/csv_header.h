#pragma once
// The header row of a CSV file, where a reader takes its column names from.

#include "common/byte_span.h"
#include "scanner/csv_reader_walk.h"

#include <cstdint>

namespace vorlane {

struct CsvHeaderOptions {
    bool at_file_start = true;         // the span starts the file: a byte-order mark there is skipped
    bool at_file_end = false;          // the span ends the file: its last record needs no line end
    bool blank_lines_are_rows = false;  // pandas' skip_blank_lines=False
};

// Where a record lies in a span: [start, end), end 0 when it is not there.
struct CsvHeaderRow {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

// Whether a record (its line end included) holds a row for a reader of
// the whole file: an empty line, a line of spaces and tabs (unless one of
// them is the delimiter) and a line that starts with the comment byte hold
// none, and a reader looks past them for its column names.
bool csv_record_holds_row(ByteSpan record, const CsvSyntax& syntax, bool at_file_start) noexcept;

// The record of row `row` (counted from 0, as pandas' header=N counts:
// records that hold no row are passed over), by the reader's rule of record
// ends. Its end is 0 when the span ends first: a host reading the file in
// growing windows reads more and asks again.
CsvHeaderRow csv_header_row(ByteSpan span, const CsvSyntax& syntax, std::uint64_t row,
                            const CsvHeaderOptions& options);

}  // namespace vorlane
