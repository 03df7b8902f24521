/*
 * Tests the record partitioners, which cut a byte span into contiguous ranges whose inner
 * boundaries lie just after a delimiter occurrence that ends at or after a split target without
 * straddling it. Every check goes through partition_both, which runs the pattern partitioner and,
 * for a one-byte delimiter, the byte partitioner too, and reports any disagreement. Results are
 * compared as the text show gives, such as "[0,4) [4,8)". They are checked against hand-worked
 * cases and, on random inputs, against the shared naive reference partitioner.
 */
#include "scanner/partition_records.h"

#include "common/internal_fault.h"

#include "support/byte_text.h"
#include "support/reference_model.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace vorlane {
namespace {

using test::bytes_of;
using test::show;

// The shared reference model over strings.
RangeList naive_partition(const std::string& data, std::uint64_t n, const std::string& delim) {
    return reference::naive_partition(bytes_of(data), n, bytes_of(delim));
}

// For a one-byte delimiter runs both partitioners and insists they agree.
RangeList partition_both(const std::string& data, std::uint64_t n, const std::string& delim) {
    const RangeList by_pattern = partition_records_by_pattern(bytes_of(data), n, bytes_of(delim));
    // Only a one-byte delimiter has a byte-variant counterpart. Longer patterns are checked only
    // against the expected text or the reference model.
    if (delim.size() == 1) {
        const RangeList by_byte =
            partition_records_by_byte(bytes_of(data), n, static_cast<std::uint8_t>(delim[0]));
        // EXPECT rather than ASSERT, so a mismatch is reported and the pattern result still
        // reaches the caller's own comparison.
        EXPECT_EQ(show(by_byte), show(by_pattern)) << "one-byte pattern differs from byte variant";
    }
    return by_pattern;
}

struct PartitionCase {
    const char* name;
    std::string data;
    std::uint64_t n;
    std::string delimiter;
    const char* expected;
};

TEST(PartitionRecords, WorkedCases) {
    const std::string crlf3 = "ab\r\ncd\r\nef\r\n";  // CR at 2, 6, 10
    // Trace of the long-record case: 12 bytes with n = 3 give targets 4 and 8. The newline at 8
    // closes the first range at 9. Target 8 lies at or before that boundary, so it is skipped and
    // only two ranges remain.
    const PartitionCase cases[] = {
        {"targets already after newlines", "abc\ndef\nghi\njkl\n", 4, "\n", "[0,4) [4,8) [8,12) [12,16)"},
        {"long record swallows a target", "abcdefgh\nij\n", 3, "\n", "[0,9) [9,12)"},
        {"no delimiter after the first target", "abcdef", 3, "\n", "[0,6)"},
        // The occurrence at 2-3 straddles the target 3 and is not taken.
        {"CRLF pattern straddling the target", crlf3, 4, "\r\n", "[0,8) [8,12)"},
        {"same span, newline byte", crlf3, 4, "\n", "[0,4) [4,8) [8,12)"},
        {"CRLF ending exactly at the target", "ab\r\ncd\r\n", 2, "\r\n", "[0,4) [4,8)"},
        {"pattern of a repeated byte before the target", "aaaa", 2, "aa", "[0,2) [2,4)"},
        {"only occurrence straddles the target", "xyzxyz", 2, "zx", "[0,6)"},
        {"count cut to the length", "a\nb\n", 10, "\n", "[0,2) [2,4)"},
        {"last partition without delimiter", "abc\ndef", 2, "\n", "[0,4) [4,7)"},
        {"one-byte span", "x", 5, "\n", "[0,1)"},
        {"one-byte span, pattern", "x", 5, "\r\n", "[0,1)"},
        {"n = 1 without delimiter", "abcdef", 1, "\n", "[0,6)"},
        {"n = 1 without delimiter, pattern", "abcdef", 1, "\r\n", "[0,6)"},
        {"n = 0", "a\nb\n", 0, "\n", ""},
        {"n = 0, pattern", "a\r\nb\r\n", 0, "\r\n", ""},
        {"empty span", "", 3, "\n", ""},
        {"empty span, pattern", "", 3, "\r\n", ""},
        // The last target 7 leaves one byte, shorter than the pattern.
        {"pattern longer than the bytes after a target", "a\r\nb\r\nc\r", 8, "\r\n", "[0,3) [3,6) [6,8)"},
    };
    for (const PartitionCase& c : cases)
        EXPECT_EQ(show(partition_both(c.data, c.n, c.delimiter)), c.expected) << c.name;
}

TEST(PartitionRecords, EmptyPatternIsAnInternalFault) {
    const std::string data = "a\nb\n";
    // An empty pattern must throw InternalFault rather than produce any ranges.
    EXPECT_THROW(partition_records_by_pattern(bytes_of(data), 2, ByteSpan()), InternalFault);
    // Rejected even where no search would run (empty span, n = 0 or 1).
    EXPECT_THROW(partition_records_by_pattern(ByteSpan(), 2, ByteSpan()), InternalFault);
    EXPECT_THROW(partition_records_by_pattern(bytes_of(data), 0, ByteSpan()), InternalFault);
    EXPECT_THROW(partition_records_by_pattern(bytes_of(data), 1, ByteSpan()), InternalFault);
}

std::string random_text(std::mt19937_64& rng, std::size_t len, const std::string& alphabet) {
    // Each character is alphabet[rng() % size], so the alphabet must not be empty, and the same
    // generator state reproduces the same text.
    std::string s(len, '\0');
    for (char& ch : s) ch = alphabet[rng() % alphabet.size()];
    return s;
}

// Small alphabets and self-overlapping patterns make occurrences that end
// at, straddle or start at a target common.
TEST(PartitionRecords, MatchesNaivePartitionerOnRandomInputs) {
    // A fixed seed keeps every round reproducible, and the failure message prints the round with
    // its data, n and delimiter.
    std::mt19937_64 rng(31337);
    const std::vector<std::string> fixed_patterns = {"a", "b", "aa", "ab", "ba", "aba", "aab", "abab", "aaa"};
    for (int round = 0; round < 20000; ++round) {
        const std::string alphabet = rng() % 2 ? "ab" : "abc";
        // Span lengths run from 0 to 40, so the empty span is exercised too.
        const std::string data = random_text(rng, rng() % 41, alphabet);
        // Half the rounds take a fixed, often self-overlapping pattern. The rest take a random one
        // of 1 to 3 characters from the same alphabet, so the pattern is never empty.
        const std::string delim = rng() % 2 ? fixed_patterns[rng() % fixed_patterns.size()]
                                            : random_text(rng, 1 + rng() % 3, alphabet);
        // n ranges over 0 to 11, covering n = 0, n = 1 and counts larger than short spans.
        const std::uint64_t n = rng() % 12;
        // ASSERT stops at the first disagreement, so one bad round is not buried under thousands
        // of repeats.
        ASSERT_EQ(show(partition_both(data, n, delim)), show(naive_partition(data, n, delim)))
            << "round " << round << " data '" << data << "' n " << n << " delim '" << delim << "'";
    }
}

}  // namespace
}  // namespace vorlane
