/*
 * Tests the chunk scanners, which cut a byte span into chunks by probing target_size bytes past
 * each chunk start. Each chunk ends just after the first whole delimiter that begins at or after
 * the probe; a chunk with no such delimiter runs to the end. Checks go through scan_both, which
 * runs the pattern scan and, for a one-byte delimiter, the byte scan too, and reports any
 * disagreement. Results are compared as show text against worked cases and the shared naive
 * reference, while expect_plan_invariants tests the shape every plan must have. Two more tests
 * watch how the result list grows and how much it reserves.
 */
#include "scanner/scan_chunks.h"

#include "common/internal_fault.h"

#include "support/byte_text.h"
#include "support/reference_model.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace vorlane {
namespace {

using test::bytes_of;
using test::show;

// Targets at or near 2^64 - 1 put the probe beyond any real span. The cases expect one chunk
// covering everything, so adding the target to a chunk start must not wrap around.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The shared reference model over strings.
RangeList naive_scan(const std::string& data, std::uint64_t target_size, const std::string& delim) {
    return reference::naive_scan(bytes_of(data), target_size, bytes_of(delim));
}

// Runs the byte scan (for a one-byte delimiter) and the pattern scan, and
// insists that both agree before returning the result.
RangeList scan_both(const std::string& data, std::uint64_t target_size, const std::string& delim) {
    const RangeList by_pattern = scan_chunks_by_pattern(bytes_of(data), target_size, bytes_of(delim));
    if (delim.size() == 1) {
        const RangeList by_byte =
            scan_chunks_by_byte(bytes_of(data), target_size, static_cast<std::uint8_t>(delim[0]));
        // EXPECT keeps going, so the pattern result still reaches the caller's own check.
        EXPECT_EQ(show(by_byte), show(by_pattern)) << "one-byte pattern differs from byte scan";
    }
    return by_pattern;
}

struct ScanCase {
    const char* name;
    std::string data;
    std::uint64_t target_size;
    std::string delimiter;
    const char* expected;
};

TEST(ScanChunks, WorkedCases) {
    const std::string lines = "a\nbb\nccc\n";   // newlines at 1, 4, 8
    const std::string crlf = "ab\r\ncd\r\nef";  // CR LF at 2-3 and 6-7
    // Trace of the first case: the probe at 0 + 2 = 2 finds the newline at 4, giving [0,5). The
    // next probe at 5 + 2 = 7 finds the newline at 8, giving [5,9).
    const ScanCase cases[] = {
        {"probes at 2 and 7", lines, 2, "\n", "[0,5) [5,9)"},
        {"target 1: one chunk per line", lines, 1, "\n", "[0,2) [2,5) [5,9)"},
        {"target 0 acts as 1", lines, 0, "\n", "[0,2) [2,5) [5,9)"},
        {"delimiter inside the first t bytes is ignored", "abc\ndef\n", 4, "\n", "[0,8)"},
        {"delimiter right at the probe", "abc\ndef\n", 3, "\n", "[0,4) [4,8)"},
        {"only delimiters", "\n\n\n", 1, "\n", "[0,2) [2,3)"},
        {"last chunk is a lone delimiter", "ab\n\n", 1, "\n", "[0,3) [3,4)"},
        {"delimiter is the last byte", "abc\n", 1, "\n", "[0,4)"},
        {"last chunk without delimiter", "aaaa\nbb", 2, "\n", "[0,5) [5,7)"},
        {"no delimiter, target 0", "abcdefg", 0, "\n", "[0,7)"},
        {"no delimiter, target 3", "abcdefg", 3, "\n", "[0,7)"},
        {"target equal to the length", "a\nb\n", 4, "\n", "[0,4)"},
        {"target 2^64-1", "a\nb\n", kMax, "\n", "[0,4)"},
        {"target 2^64-2", "a\nb\n", kMax - 1, "\n", "[0,4)"},
        {"empty span", "", 1, "\n", ""},
        {"CRLF, target 1", crlf, 1, "\r\n", "[0,4) [4,8) [8,10)"},
        {"CRLF, target 2", crlf, 2, "\r\n", "[0,4) [4,8) [8,10)"},
        // The occurrence at 2-3 begins before the probe 3: never used.
        {"CRLF straddling the probe", crlf, 3, "\r\n", "[0,8) [8,10)"},
        {"CRLF ends the file", "ab\r\n", 1, "\r\n", "[0,4)"},
        {"CRLF file of only delimiters", "\r\n\r\n\r\n", 1, "\r\n", "[0,4) [4,6)"},
        {"pattern longer than the file", "ab", 0, "abc", "[0,2)"},
        {"pattern longer than the bytes after the probe", "ab\r\nc\r", 1, "\r\n", "[0,4) [4,6)"},
        {"no occurrence after the second probe", "ab\r\ncdefg", 2, "\r\n", "[0,4) [4,9)"},
        {"self-overlapping pattern", "aaaa", 1, "aa", "[0,3) [3,4)"},
        {"pattern target 2^64-1", "ab\r\ncd\r\n", kMax, "\r\n", "[0,8)"},
    };
    for (const ScanCase& c : cases)
        EXPECT_EQ(show(scan_both(c.data, c.target_size, c.delimiter)), c.expected) << c.name;
}

TEST(ScanChunks, EmptyPatternIsAnInternalFault) {
    const std::string data = "a\nb\n";
    EXPECT_THROW(scan_chunks_by_pattern(bytes_of(data), 1, ByteSpan()), InternalFault);
    // The pattern is checked before anything else, even for an empty span.
    EXPECT_THROW(scan_chunks_by_pattern(ByteSpan(), 1, ByteSpan()), InternalFault);
}

std::string random_text(std::mt19937_64& rng, std::size_t len, const std::string& alphabet) {
    std::string s(len, '\0');
    // Each character is alphabet[rng() % size], so the alphabet must not be empty.
    for (char& ch : s) ch = alphabet[rng() % alphabet.size()];
    return s;
}

TEST(ScanChunks, MatchesNaiveScannerOnRandomInputs) {
    // A fixed seed makes every round reproducible from the printed round, data, target and
    // delimiter.
    std::mt19937_64 rng(7051);
    const std::vector<std::string> fixed_patterns = {"a", "b", "aa", "ab", "ba", "aba", "aab", "abab", "aaa"};
    for (int round = 0; round < 20000; ++round) {
        const std::string alphabet = rng() % 2 ? "ab" : "abc";
        // Spans of 0 to 32 bytes, so the empty span is included.
        const std::string data = random_text(rng, rng() % 33, alphabet);
        const std::string delim = rng() % 2 ? fixed_patterns[rng() % fixed_patterns.size()]
                                            : random_text(rng, 1 + rng() % 3, alphabet);
        // Targets 0 to 9, where 0 behaves as 1.
        std::uint64_t t = rng() % 10;
        // One round in 16 swaps in 2^64 - 1, - 2 or - 3, comparing behavior at the top of the
        // range with the reference.
        if (rng() % 16 == 0) t = kMax - rng() % 3;
        ASSERT_EQ(show(scan_both(data, t, delim)), show(naive_scan(data, t, delim)))
            << "round " << round << " data '" << data << "' t " << t << " delim '" << delim << "'";
    }
}

// Checks the promised shape of a plan against the data itself.
void expect_plan_invariants(const std::string& data, std::uint64_t target_size, const std::string& delim,
                            const RangeList& ranges) {
    // Target 0 is checked as 1, matching the worked case where 0 acts as 1.
    const std::uint64_t t = target_size == 0 ? 1 : target_size;
    // An empty span must give no chunks. The checks below assume at least one byte.
    if (data.empty()) {
        EXPECT_TRUE(ranges.empty());
        return;
    }
    ASSERT_FALSE(ranges.empty());
    // The first chunk starts at 0 and the last ends at the span's end.
    EXPECT_EQ(ranges.front().start, 0u);
    EXPECT_EQ(ranges.back().end, data.size());
    for (std::size_t k = 0; k < ranges.size(); ++k) {
        const ByteRange& r = ranges[k];
        // No chunk may be empty.
        ASSERT_LT(r.start, r.end) << "empty chunk " << k;
        if (k + 1 < ranges.size()) {
            // Chunks tile the span: each starts exactly where the previous one ends, with no gap
            // or overlap.
            ASSERT_EQ(ranges[k + 1].start, r.end) << "gap or overlap after chunk " << k;
            // The delimiter begins at or after start + t, so a non-last chunk holds at least t +
            // delimiter-size bytes. With t = 2 and "\n" that is 3, and [0,5) above meets it.
            ASSERT_GE(r.end - r.start, t + delim.size()) << "chunk " << k << " too short";
            // Only non-last chunks must end with the whole delimiter; the last may end without
            // one.
            EXPECT_EQ(data.compare(r.end - delim.size(), delim.size(), delim), 0)
                << "chunk " << k << " does not end with the delimiter";
        }
    }
}

TEST(ScanChunks, PlansTileTheSpanAndEndOnWholeDelimiters) {
    std::mt19937_64 rng(99);
    for (int round = 0; round < 300; ++round) {
        // Lines of random length; some with CR LF ends, some with LF only.
        std::string data;
        const std::size_t lines = rng() % 40;
        for (std::size_t i = 0; i < lines; ++i) {
            // CR in the line alphabet puts lone CRs and partial CR LF runs inside lines, next to
            // real line ends.
            data += random_text(rng, rng() % 30, "xyz\r");
            data += rng() % 3 ? "\r\n" : "\n";
        }
        // A short tail with no line end exercises a last chunk without a delimiter.
        data += random_text(rng, rng() % 5, "xyz");
        // t runs from 0 to 63, including 0.
        const std::uint64_t t = rng() % 64;
        // "\r\n\r" needs a CR before a line feed and another right after it, so this pattern often
        // yields few chunks or just one.
        for (const std::string delim : {"\n", "\r\n", "\r\n\r"}) {
            expect_plan_invariants(data, t, delim, scan_both(data, t, delim));
        }
    }
}

// More chunks than the list reserves up front: the list must keep growing.
TEST(ScanChunks, ManyChunksBeyondTheUpFrontReservation) {
    std::string data;
    // 100000 lines of "ab\n". With t = 1 each probe lands on the 'b', just before the newline, so
    // every line becomes its own chunk.
    for (int i = 0; i < 100000; ++i) data += "ab\n";
    const RangeList ranges = scan_both(data, 1, "\n");
    ASSERT_EQ(ranges.size(), 100000u);
    EXPECT_EQ(show(ranges), show(naive_scan(data, 1, "\n")));
}

// A tiny target over a big span bounds the number of chunks by L / t, but
// a span with few delimiters yields a handful. Reserving the bound would
// ask for 64 Mi ranges (1 GiB) here.
TEST(ScanChunks, TinyTargetOverLargeSpanReservesLittle) {
    constexpr std::uint64_t kLen = std::uint64_t{64} << 20;
    const std::vector<std::uint8_t> data(kLen, 'x');
    const std::uint8_t crlf[] = {'\r', '\n'};
    // The byte scan gets target 0 and the pattern scan target 1. 64 MiB of 'x' holds no delimiter,
    // so each returns a single chunk covering everything.
    const RangeList by_byte = scan_chunks_by_byte(data, 0, '\n');
    const RangeList by_pattern = scan_chunks_by_pattern(data, 1, ByteSpan(crlf, 2));
    for (const RangeList* ranges : {&by_byte, &by_pattern}) {
        ASSERT_EQ(ranges->size(), 1u);
        EXPECT_EQ((*ranges)[0], (ByteRange{0, kLen}));
        // Capacity stays at most 2^17 ranges, far below the 64 Mi that L / t would reserve.
        EXPECT_LE(ranges->capacity(), std::size_t{1} << 17);
    }
}

}  // namespace
}  // namespace vorlane
