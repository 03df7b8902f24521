#include "scanner/partition_csv.h"

#include "scanner/partition_records.h"
#include "scanner/quote_parity.h"

#include "support/byte_text.h"
#include "support/naive_csv.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vorlane {
namespace {

using test::bytes_of;
using test::naive_csv;
using test::show;

// The walk fed in pieces of random sizes, to cross every piece edge.
RangeList csv_in_pieces(const std::string& data, std::uint64_t n, std::uint8_t quote,
                        std::mt19937_64& rng, std::uint64_t largest_piece) {
    CsvPartitionWalk walk(data.size(), n, quote);
    std::uniform_int_distribution<std::uint64_t> piece(1, largest_piece);
    while (!walk.done() && walk.position() < data.size()) {
        const std::uint64_t at = walk.position();
        const std::uint64_t size = std::min<std::uint64_t>(piece(rng), data.size() - at);
        walk.feed(bytes_of(data).subspan(at, size));
    }
    return walk.finish();
}

struct CsvCase {
    const char* name;
    std::string data;
    std::uint64_t n;
    char quote;
    const char* expected;
};

TEST(PartitionCsv, WorkedCases) {
    const CsvCase cases[] = {
        // Offsets: " a \n b " \n c \n -> the line feed at 2 is quoted, the
        // one at 5 ends the first record. Target 2 searches from 1.
        {"quoted line feed just before the target", "\"a\nb\"\nc\n", 4, '"', "[0,6) [6,8)"},
        // Target 4 searches from 3; the line feed at 4 is quoted.
        {"quoted line feed at the target", "a,\"b\n\"\nc\n", 2, '"', "[0,7) [7,9)"},
        {"record end right before the target", "ab\n\"c\"\n", 2, '"', "[0,3) [3,7)"},
        // "" inside the field counts twice: the line feed at 5 stays quoted.
        {"doubled quotes", "\"a\"\"b\nc\"\nd\n", 2, '"', "[0,9) [9,11)"},
        // The quote at 7 closes the field; no line feed follows it.
        {"quote as the last byte", "ab\"\ncd\n\"", 2, '"', "[0,8)"},
        {"CRLF records end at their line feed", "a,\"b\r\nc\"\r\nd\r\n", 2, '"', "[0,10) [10,13)"},
        // After the first record the quote at 2 never closes.
        {"unclosed quote makes the rest one partition", "a\n\"b\nc\nd\ne\n", 4, '"', "[0,2) [2,11)"},
        {"quoted field swallows several targets", "\"aaaa\nbbbb\ncccc\"\nd\n", 4, '"', "[0,17) [17,19)"},
        {"no quotes: targets after line feeds", "abc\ndef\nghi\njkl\n", 4, '"', "[0,4) [4,8) [8,12) [12,16)"},
        {"no quotes: long record swallows a target", "abcdefgh\nij\n", 3, '"', "[0,9) [9,12)"},
        {"no quotes and no line feed", "abcdef", 3, '"', "[0,6)"},
        {"another quote byte", "'a\nb'\nc\n", 4, '\'', "[0,6) [6,8)"},
        {"double quote is plain text for another quote byte", "\"a\nb\"\nc\n", 4, '\'',
         "[0,3) [3,6) [6,8)"},
        // Line feeds at 1, 3, 5, 7 with 0, 1, 2, 3 line feeds before them.
        {"quote byte that is the line feed", "a\nb\nc\nd\n", 4, '\n', "[0,2) [2,6) [6,8)"},
        {"more partitions than bytes", "a\nb\n", 10, '"', "[0,2) [2,4)"},
        {"one partition reads nothing", "\"abc", 1, '"', "[0,4)"},
        {"zero partitions", "a\nb\n", 0, '"', ""},
        {"empty span", "", 3, '"', ""},
    };
    for (const CsvCase& c : cases) {
        const RangeList got = partition_csv(bytes_of(c.data), c.n, static_cast<std::uint8_t>(c.quote));
        EXPECT_EQ(show(got), c.expected) << c.name;
        EXPECT_EQ(show(naive_csv(c.data, c.n, c.quote)), c.expected) << c.name << " (model)";
    }
}

// n = 1 must not touch the bytes at all: a span over no memory proves it.
TEST(PartitionCsv, OnePartitionReadsNoByte) {
    const ByteSpan unreadable(reinterpret_cast<const std::uint8_t*>(std::uintptr_t{4096}), 1u << 20);
    const RangeList got = partition_csv(unreadable, 1, '"');
    EXPECT_EQ(show(got), "[0,1048576)");
}

// The walk needs every byte before the last target, and none after the
// last boundary.
TEST(PartitionCsv, StopsAfterLastBoundary) {
    std::string data;
    for (int i = 0; i < 50; ++i) data += "x\n";  // 100 bytes, target 50 after the line feed at 49
    CsvPartitionWalk walk(data.size(), 2, '"');
    walk.feed(bytes_of(data).first(49));
    EXPECT_FALSE(walk.done());
    EXPECT_EQ(walk.position(), 49u);
    walk.feed(bytes_of(data).subspan(49, 11));
    EXPECT_TRUE(walk.done());
    EXPECT_EQ(show(walk.finish()), "[0,50) [50,100)");
}

// Bytes that run out before a pending target found its record end (a file
// cut short) leave the rest, up to the promised length, as the last part.
TEST(PartitionCsv, BytesRunningOutCloseTheLastPartition) {
    const std::string data = "ab\ncd\nef\ngh\n";
    CsvPartitionWalk walk(100, 4, '"');  // promised 100 bytes, targets 25, 50, 75
    walk.feed(bytes_of(data));
    EXPECT_FALSE(walk.done());
    EXPECT_EQ(show(walk.finish()), "[0,100)");
}

// Random files over the alphabet {quote, line feed, comma, a, CR}: the span
// walk, the walk fed in pieces and the model agree.
TEST(PartitionCsv, AgreesWithModelOnRandomFiles) {
    std::mt19937_64 rng(15);
    const char alphabet[] = {'"', '\n', ',', 'a', '\r'};
    for (int round = 0; round < 3000; ++round) {
        const std::uint64_t len = rng() % 300;
        // Skewed alphabets too: few quotes, or few line feeds.
        const int weights[3][5] = {{1, 1, 1, 1, 1}, {1, 4, 4, 8, 1}, {4, 1, 2, 8, 1}};
        std::discrete_distribution<int> pick(std::begin(weights[round % 3]), std::end(weights[round % 3]));
        std::string data;
        for (std::uint64_t i = 0; i < len; ++i) data += alphabet[pick(rng)];
        const std::uint64_t n = 1 + rng() % (len + 3);
        const std::string want = show(naive_csv(data, n, '"'));
        EXPECT_EQ(show(partition_csv(bytes_of(data), n, '"')), want) << "round " << round;
        EXPECT_EQ(show(csv_in_pieces(data, n, '"', rng, 1 + rng() % 64)), want) << "pieces, round " << round;
    }
}

// Without quote bytes the result is line partitioning, byte for byte.
TEST(PartitionCsv, WithoutQuotesEqualsLinePartitioning) {
    std::mt19937_64 rng(1515);
    for (int round = 0; round < 500; ++round) {
        std::string data;
        const std::uint64_t len = rng() % 5000;
        const std::uint64_t line = 1 + rng() % 200;  // typical line length
        for (std::uint64_t i = 0; i < len; ++i) data += rng() % line == 0 ? '\n' : 'a';
        for (std::uint64_t n : {std::uint64_t{2}, std::uint64_t{7}, 1 + rng() % (len + 2), len + 5}) {
            EXPECT_EQ(show(partition_csv(bytes_of(data), n, '"')),
                      show(partition_records_by_byte(bytes_of(data), n, '\n')))
                << "round " << round << " n " << n;
        }
    }
}

// The parity count and the two-byte search against byte loops, at every
// length and alignment around the vector and word edges.
TEST(QuoteParity, CountAndSearchMatchByteLoops) {
    std::mt19937_64 rng(7);
    std::vector<std::uint8_t> buffer(300);
    for (int density : {2, 9, 97}) {
        for (auto& b : buffer) b = rng() % density == 0 ? '"' : (rng() % 7 == 0 ? '\n' : 0x80 | (rng() & 0x7F));
        for (std::size_t offset = 0; offset < 16; ++offset) {
            for (std::size_t len = 0; offset + len <= buffer.size(); ++len) {
                const ByteSpan span(buffer.data() + offset, len);
                bool odd = false;
                std::optional<std::uint64_t> first;
                for (std::size_t i = 0; i < len; ++i) {
                    odd ^= span[i] == '"';
                    if (!first && (span[i] == '"' || span[i] == '\n')) first = i;
                }
                ASSERT_EQ(odd_quote_count(span, '"'), odd) << "offset " << offset << " len " << len;
                ASSERT_EQ(detail::odd_quote_count_words(span, '"'), odd) << "offset " << offset << " len " << len;
                ASSERT_EQ(find_either_byte(span, '"', '\n'), first) << "offset " << offset << " len " << len;
            }
        }
    }
    // Lanes next to a match (0x21, 0x23), above a match in the same word and
    // with the top bit set must not count: quotes at 1, 4, 7, 8, 15 and 16.
    const std::vector<std::uint8_t> near = {0x21, 0x22, 0x23, 0xA2, 0x22, 0x00, 0xFF, 0x22,
                                            0x22, 0x21, 0x23, 0x02, 0x20, 0x62, 0xA2, 0x22, 0x22};
    EXPECT_FALSE(odd_quote_count(ByteSpan(near), 0x22));
    EXPECT_FALSE(detail::odd_quote_count_words(ByteSpan(near), 0x22));
    EXPECT_TRUE(odd_quote_count(ByteSpan(near).first(16), 0x22));
    EXPECT_TRUE(detail::odd_quote_count_words(ByteSpan(near).first(16), 0x22));
}

}  // namespace
}  // namespace vorlane
