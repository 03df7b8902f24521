// CSV partitioning by the reader's rule: the corners where a reader and the
// quote count part ways, each worked out by hand (and checked against the
// line-by-line model of the reader), and the walk against that model on
// random text, whole and fed in pieces, for several dialects.
#include "scanner/csv_reader_walk.h"
#include "scanner/search_kernels.h"

#include "support/byte_text.h"
#include "support/naive_csv.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vorlane {
namespace {

using test::bytes_of;
using test::naive_csv_reader;
using test::naive_csv_record_ends;
using test::show;

CsvSyntax dialect(int delimiter = ',', int quote = '"', int escape = -1, int comment = -1, int line_end = -1,
                  bool doublequote = true) {
    return CsvSyntax{delimiter, quote, escape, comment, line_end, doublequote};
}

RangeList in_pieces(const std::string& data, std::uint64_t n, const CsvSyntax& syntax, std::mt19937_64& rng,
                    std::uint64_t largest_piece) {
    CsvReaderWalk walk(data.size(), n, syntax);
    std::uniform_int_distribution<std::uint64_t> piece(1, largest_piece);
    while (!walk.done() && walk.position() < data.size()) {
        const std::uint64_t at = walk.position();
        const std::uint64_t size = std::min<std::uint64_t>(piece(rng), data.size() - at);
        walk.feed(bytes_of(data).subspan(at, size));
    }
    return walk.finish();
}

// Every record end, as the ends of the partitions with a target at every
// byte.
std::string record_ends(const std::string& data, const CsvSyntax& syntax) {
    std::string out;
    for (const ByteRange& r : partition_csv_reader(bytes_of(data), data.size(), syntax))
        out += (out.empty() ? "" : " ") + std::to_string(r.end);
    return out;
}

std::string model_record_ends(const std::string& data, const CsvSyntax& syntax) {
    std::string out;
    for (const std::uint64_t e : naive_csv_record_ends(data, syntax)) out += (out.empty() ? "" : " ") + std::to_string(e + 1);
    // The data's end closes the last partition whether or not a line end is there.
    const std::string last = std::to_string(data.size());
    if (!data.empty() && (out.size() < last.size() || out.compare(out.size() - last.size(), last.size(), last) != 0))
        out += (out.empty() ? "" : " ") + last;
    return out;
}

struct ReaderCase {
    const char* name;
    std::string data;
    CsvSyntax syntax;
    const char* ends;  // one past each record end, and the data's end
};

TEST(CsvReaderWalk, RecordEndsWhereTheReadersEndThem) {
    const ReaderCase cases[] = {
        {"plain records", "a,b\nc,d\n", dialect(), "4 8"},
        {"quoted line feed", "\"a\nb\",c\nd\n", dialect(), "8 10"},
        // A quote inside an unquoted field is an ordinary byte: the count of
        // quotes would keep the line feed at 7 quoted.
        {"bare quote in a field", "5'10\",x\ny,z\n", dialect(), "8 12"},
        {"bare quote mid-field", "Int\"l,y\nq\n", dialect(), "8 10"},
        // After a closing quote the field goes on unquoted, its quotes too.
        {"text after a closing quote", "\"a\"b\"c\nd\n", dialect(), "7 9"},
        {"doubled quote inside quotes", "\"a\"\"\nb\"\nc\n", dialect(), "8 10"},
        // Without double-quoting the second quote closes, the third is text.
        {"no doublequote", "\"a\"\"\nb\nc\n", dialect(',', '"', -1, -1, -1, false), "5 7 9"},
        // An escaped quote neither opens nor closes; an escaped line feed
        // ends nothing.
        {"escaped quotes", "\"say \\\"hi\\\"\"\nx\n", dialect(',', '"', '\\'), "13 15"},
        {"odd escaped quote", "\"a\\\"\nb\"\nc\n", dialect(',', '"', '\\'), "8 10"},
        {"escaped line feed", "a\\\nb\nc\n", dialect(',', '"', '\\'), "5 7"},
        // An escaped CR leaves the LF after it to end the record.
        {"escaped CR before LF", "a\\\r\nb\n", dialect(',', '"', '\\'), "4 6"},
        {"escape right after a closing quote is text", "\"a\"\\\nb\n", dialect(',', '"', '\\'), "5 7"},
        {"escape byte without escaping is text", "a\\\nb\n", dialect(), "3 5"},
        {"comment with a quote", "# it's \"draft\na,b\n", dialect(',', '"', -1, '#'), "14 18"},
        {"comment after a field", "a,#\"x\nb\n", dialect(',', '"', -1, '#'), "6 8"},
        {"comment byte inside quotes is text", "\"#\n\"\nb\n", dialect(',', '"', -1, '#'), "5 7"},
        {"comment right after a closing quote is text", "\"a\"#\"\nb\"\nc\n", dialect(',', '"', -1, '#'),
         "6 9 11"},
        {"lone CR ends records", "a\rb\rc\r", dialect(), "2 4 6"},
        {"CRLF ends at its LF", "a\r\nb\r\n", dialect(), "3 6"},
        {"CR CR LF", "a\r\r\nb", dialect(), "2 4 5"},
        {"CR inside quotes", "\"a\rb\"\rc", dialect(), "6 7"},
        {"one line-end byte: CR is text", "a\rb;c\rd;", dialect(',', '"', -1, -1, ';'), "4 8"},
        {"line-end LF only", "a\rb\nc\r\n", dialect(',', '"', -1, -1, '\n'), "4 7"},
        {"tab delimiter opens quotes", "a\t\"b\nc\"\nd\n", dialect('\t'), "8 10"},
        {"comma is text for a tab dialect", "a,\"b\nc\"\nd\n", dialect('\t'), "5 8 10"},
        {"no quoting", "\"a\nb\"\n", dialect(',', -1), "3 6"},
        {"BOM then a quoted field", "\xEF\xBB\xBF\"a\nb\"\nc\n", dialect(), "9 11"},
        {"a BOM only at the start", "x\n\xEF\xBB\xBF\"a\nb\"\n", dialect(), "2 8 11"},
        {"BOM prefix then a quote", "\xEF\xBB\"a\nb\n", dialect(), "5 7"},
        // What looked like a byte-order mark is data, line ends included.
        {"line-end byte in a BOM look-alike", "\xEF\xBBx\xEFy", dialect(',', '"', -1, -1, 0xEF), "1 4 5"},
        {"data that ends inside a BOM look-alike", "\xEF\xBB", dialect(',', '"', -1, -1, 0xEF), "1 2"},
        {"unclosed quote", "a\n\"b\nc\n", dialect(), "2 7"},
        {"no line end", "abc", dialect(), "3"},
        {"NUL and invalid UTF-8 are ordinary bytes", std::string("a\0\xff,\"\0\n\"\n\xc3\n", 11), dialect(),
         "9 11"},
    };
    std::mt19937_64 rng(5);
    for (const ReaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(record_ends(c.data, c.syntax), c.ends);
        EXPECT_EQ(model_record_ends(c.data, c.syntax), c.ends) << "(model)";
        // The same fed a byte at a time.
        EXPECT_EQ(show(in_pieces(c.data, c.data.size(), c.syntax, rng, 1)),
                  show(partition_csv_reader(bytes_of(c.data), c.data.size(), c.syntax)));
    }
}

TEST(CsvReaderWalk, TargetsAndSkipsAsRecordPartitioning) {
    // Target 4 of 8 bytes searches from 3: the record end at 3 is taken.
    EXPECT_EQ(show(partition_csv_reader(bytes_of("abc\ndef\n"), 2, dialect())), "[0,4) [4,8)");
    // A CRLF split by the target: the boundary goes after its LF.
    EXPECT_EQ(show(partition_csv_reader(bytes_of("abc\r\ndef"), 2, dialect())), "[0,5) [5,8)");
    // Lone CRs at the search start end records; one just before it does not.
    EXPECT_EQ(show(partition_csv_reader(bytes_of("ab\rcdefg\rh"), 3, dialect())), "[0,3) [3,9) [9,10)");
    EXPECT_EQ(show(partition_csv_reader(bytes_of("a\rbcdef"), 2, dialect())), "[0,7)");
    EXPECT_EQ(show(partition_csv_reader(bytes_of("\"abc\ndef\"\nx\n"), 4, dialect())), "[0,10) [10,12)");
    EXPECT_EQ(show(partition_csv_reader(bytes_of("a\nb\n"), 1, dialect())), "[0,4)");
    EXPECT_EQ(show(partition_csv_reader(bytes_of("a\nb\n"), 0, dialect())), "");
    EXPECT_EQ(show(partition_csv_reader(bytes_of(""), 3, dialect())), "");
}

// Random text over each dialect's special bytes, long enough that the count
// runs over many blocks and the reader takes over and gives back often.
TEST(CsvReaderWalk, AgreesWithTheReaderModelOnRandomText) {
    const CsvSyntax dialects[] = {
        dialect(),
        dialect(',', '"', '\\'),
        dialect(',', '"', -1, '#'),
        dialect(';', '\'', '\\', '#', -1, false),
        dialect('\t', '"', -1, -1, '\n'),
        dialect(',', '"', '\\', -1, '|'),
        dialect(',', -1, '\\'),
    };
    std::mt19937_64 rng(2024);
    for (std::size_t d = 0; d < std::size(dialects); ++d) {
        const CsvSyntax& s = dialects[d];
        std::vector<char> alphabet = {'\n', '\r', ',', ';', '\t', '"', '\'', '\\', '#', '|'};
        for (int round = 0; round < 60; ++round) {
            // Sparse special bytes in some rounds (long plain stretches the
            // count takes), dense in others.
            const std::uint64_t every = round % 3 == 0 ? 3 : round % 3 == 1 ? 40 : 400;
            std::string data(rng() % 5000, 'x');
            for (char& b : data)
                if (rng() % every == 0) b = alphabet[rng() % alphabet.size()];
            if (round % 7 == 0) data.insert(0, "\xEF\xBB\xBF");
            const std::uint64_t n = round % 2 ? 1 + rng() % 50 : data.size();
            SCOPED_TRACE("dialect " + std::to_string(d) + ", round " + std::to_string(round));
            const std::string want = show(naive_csv_reader(data, n, s));
            ASSERT_EQ(show(partition_csv_reader(bytes_of(data), n, s)), want);
            ASSERT_EQ(show(in_pieces(data, n, s, rng, 1 + rng() % 200)), want);
        }
    }
}

// Every vector set's count of blocks against the byte-by-byte one: where it
// stops and the state it leaves, from every starting state, on blocks that
// pass and blocks that do not.
TEST(CsvReaderWalk, BlockCountOfEveryKernelSetAgreesWithTheBytewiseOne) {
    std::mt19937_64 rng(31);
    const char alphabet[] = {'"', ',', '\n', '\r', '\\', '#', ';', 'x'};
    const CsvBlockNeedles needles[] = {
        {'"', 0, 0, ',', '\n', true, false, false, true, true},
        {'"', '\\', '#', ',', '\n', true, true, true, true, true},
        {'"', 0, 0, ';', '|', true, false, false, false, false},
        {0, '\\', 0, ',', '\n', false, true, false, true, true},
    };
    for (int round = 0; round < 400; ++round) {
        const std::size_t blocks = 1 + rng() % 12;
        std::vector<std::uint8_t> data(blocks * kCsvBlockBytes, 'x');
        const std::uint64_t every = round % 2 ? 9 : 200;
        for (auto& b : data)
            if (rng() % every == 0) b = static_cast<std::uint8_t>(alphabet[rng() % sizeof alphabet]);
        const CsvBlockNeedles& n = needles[round % std::size(needles)];
        const CsvBlockState start{(rng() & 1) != 0, (rng() & 1) != 0, (rng() & 1) != 0};
        CsvBlockState want = start;
        const std::size_t want_taken = count_csv_blocks_words(data.data(), blocks, n, want);
        for (const SearchKernels& k : runnable_search_kernels()) {
            SCOPED_TRACE(std::string(k.name) + ", round " + std::to_string(round));
            CsvBlockState got = start;
            ASSERT_EQ(k.count_csv_blocks(data.data(), blocks, n, got), want_taken);
            EXPECT_EQ(got.inside, want.inside);
            EXPECT_EQ(got.field_start, want.field_start);
            EXPECT_EQ(got.after_closing, want.after_closing);
        }
    }
}

}  // namespace
}  // namespace vorlane
