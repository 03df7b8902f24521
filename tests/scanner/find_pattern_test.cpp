#include "scanner/find_byte.h"
#include "scanner/find_pattern.h"

#include "support/byte_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace vorlane {
namespace {

using test::bytes_of;

using Found = std::optional<std::uint64_t>;

// Tries every start offset and compares byte by byte.
Found naive_find_pattern(ByteSpan hay, ByteSpan pat) {
    if (pat.empty()) return std::nullopt;
    for (std::uint64_t e = 0; e + pat.size() <= hay.size(); ++e) {
        bool equal = true;
        for (std::uint64_t j = 0; j < pat.size() && equal; ++j) equal = hay[e + j] == pat[j];
        if (equal) return e;
    }
    return std::nullopt;
}

struct PatternCase {
    const char* name;
    std::string haystack;
    std::string pattern;
    Found expected;
};

const std::vector<PatternCase>& pattern_cases() {
    static const std::vector<PatternCase> cases = {
        // The candidate at 0 fails on its third byte; the one at 1 matches.
        {"overlapping candidates", "aaab", "aab", 1},
        {"occurrence ends on the last byte", "xxxxxxxxxxab", "ab", 10},
        // The only 'b' sits past the last offset where the pattern still fits.
        {"first byte only past the last fit", "aaab", "ba", std::nullopt},
        {"pattern longer than span", "ab", "abc", std::nullopt},
        {"pattern equal to span", "abc", "abc", 0},
        {"empty span", "", "ab", std::nullopt},
        {"CRLF after a run of CR", "\r\r\r\n", "\r\n", 2},
        {"pattern of one repeated byte", "abaaab", "aaa", 2},
        {"mismatch only in the last byte", "abcabd", "abd", 3},
    };
    return cases;
}

// The haystack is copied into a heap block of exactly its size, so a read
// past its end is caught by the address sanitizer.
TEST(FindPattern, WorkedCases) {
    for (const PatternCase& c : pattern_cases()) {
        const std::vector<std::uint8_t> hay(c.haystack.begin(), c.haystack.end());
        EXPECT_EQ(find_pattern(hay, bytes_of(c.pattern)), c.expected) << c.name;
    }
}

// The bytes to place right after a span so that reading past its end would
// complete an occurrence: the rest of the pattern after the longest prefix
// of it that the span ends with (or the whole pattern).
std::string completion_after(const std::vector<std::uint8_t>& span, const std::string& pattern) {
    for (std::size_t k = std::min(pattern.size() - 1, span.size()); k > 0; --k) {
        if (std::equal(span.end() - static_cast<std::ptrdiff_t>(k), span.end(), pattern.begin()))
            return pattern.substr(k);
    }
    return pattern;
}

// Each case again with 0..40 filler bytes before and after it, so the
// haystack starts at every alignment and its bytes land in the byte
// prologue, in single words, in the four-word loop and in the tail. The
// filler byte is in no pattern, so it can neither form nor complete a match.
// Right after the searched span the buffer holds what completes an
// occurrence across the end: a search that read past the end would find it.
TEST(FindPattern, WorkedCasesAtEveryAlignmentAndPadding) {
    constexpr std::uint8_t kFiller = '-';
    constexpr std::size_t kMaxPad = 40;
    for (const PatternCase& c : pattern_cases()) {
        ASSERT_EQ(c.pattern.find(static_cast<char>(kFiller)), std::string::npos);
        for (std::size_t front = 0; front <= kMaxPad; ++front) {
            for (std::size_t back = 0; back <= kMaxPad; ++back) {
                std::vector<std::uint8_t> buf(front, kFiller);
                buf.insert(buf.end(), c.haystack.begin(), c.haystack.end());
                buf.insert(buf.end(), back, kFiller);
                const std::size_t span_len = buf.size();
                const std::string guard = completion_after(buf, c.pattern);
                buf.insert(buf.end(), guard.begin(), guard.end());

                Found expected = c.expected;
                if (expected) *expected += front;
                EXPECT_EQ(find_pattern(ByteSpan(buf.data(), span_len), bytes_of(c.pattern)),
                          expected)
                    << c.name << " front " << front << " back " << back;
            }
        }
    }
}

TEST(FindPattern, EmptyPatternFindsNothing) {
    const std::string hay = "abc";
    EXPECT_EQ(find_pattern(bytes_of(hay), ByteSpan()), std::nullopt);
    EXPECT_EQ(find_pattern(ByteSpan(), ByteSpan()), std::nullopt);
}

// A one-byte pattern must answer exactly as the byte search, for every
// alignment, span length, position of the byte and also when it is absent.
TEST(FindPattern, OneBytePatternEqualsFindByte) {
    alignas(8) std::uint8_t storage[80];
    for (std::size_t align = 0; align < 8; ++align) {
        for (std::size_t len = 0; len <= 64; ++len) {
            for (std::int64_t at = -1; at < static_cast<std::int64_t>(len); ++at) {
                std::memset(storage, 'x', sizeof storage);
                if (at >= 0) storage[align + static_cast<std::size_t>(at)] = '\n';
                if (at >= 0 && static_cast<std::size_t>(at) + 3 < len)
                    storage[align + static_cast<std::size_t>(at) + 3] = '\n';
                storage[align + len] = '\n';  // just outside the span
                const ByteSpan span(storage + align, len);
                for (const std::uint8_t needle : {std::uint8_t{'\n'}, std::uint8_t{'x'}}) {
                    const std::uint8_t pat[1] = {needle};
                    EXPECT_EQ(find_pattern(span, ByteSpan(pat, 1)), find_byte(span, needle))
                        << "align " << align << " len " << len << " at " << at;
                }
            }
        }
    }
}

// Small alphabets make near-misses and overlapping occurrences common.
TEST(FindPattern, MatchesNaiveSearchOnRandomInputs) {
    std::mt19937_64 rng(20240611);
    alignas(8) std::uint8_t storage[96];
    for (int round = 0; round < 40000; ++round) {
        const std::uint8_t letters = static_cast<std::uint8_t>(2 + rng() % 2);
        const std::size_t align = rng() % 8;
        const std::size_t len = rng() % 81;
        for (std::size_t i = 0; i < sizeof storage; ++i)
            storage[i] = static_cast<std::uint8_t>('a' + rng() % letters);
        const ByteSpan hay(storage + align, len);

        std::vector<std::uint8_t> pat(1 + rng() % 5);
        if (len >= pat.size() && rng() % 2 == 0) {
            // Taken from the haystack, so it occurs at least once.
            const std::size_t from = rng() % (len - pat.size() + 1);
            std::copy_n(hay.begin() + static_cast<std::ptrdiff_t>(from), pat.size(), pat.begin());
        } else {
            for (std::uint8_t& b : pat) b = static_cast<std::uint8_t>('a' + rng() % letters);
        }
        ASSERT_EQ(find_pattern(hay, pat), naive_find_pattern(hay, pat))
            << "round " << round << " hay '"
            << std::string(reinterpret_cast<const char*>(hay.data()), hay.size()) << "' pattern '"
            << std::string(pat.begin(), pat.end()) << "'";
    }
}

}  // namespace
}  // namespace vorlane
