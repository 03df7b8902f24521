#include "scanner/find_byte.h"
#include "scanner/find_pattern.h"

#include "scanner/search_kernel_params.h"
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

// Every test below runs over each kernel set and over find_pattern itself.
class FindPatternKernels : public testing::TestWithParam<SearchKernels> {};

// The haystack is copied into a heap block of exactly its size, so a read
// past its end is caught by the address sanitizer.
TEST_P(FindPatternKernels, WorkedCases) {
    for (const PatternCase& c : pattern_cases()) {
        const std::vector<std::uint8_t> hay(c.haystack.begin(), c.haystack.end());
        EXPECT_EQ(GetParam().find_pattern(hay, bytes_of(c.pattern)), c.expected) << c.name;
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

// Each case again with 0..72 filler bytes before and after it, so the
// haystack starts at every alignment and its bytes land in the byte
// prologue, in single words, in the four-word loop and in the tail, and in
// the first, a middle and the last (overlapping) block of 16 or 32 offsets. The
// filler byte is in no pattern, so it can neither form nor complete a match.
// Right after the searched span the buffer holds what completes an
// occurrence across the end: a search that read past the end would find it.
TEST_P(FindPatternKernels, WorkedCasesAtEveryAlignmentAndPadding) {
    constexpr std::uint8_t kFiller = '-';
    constexpr std::size_t kMaxPad = 72;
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
                EXPECT_EQ(GetParam().find_pattern(ByteSpan(buf.data(), span_len), bytes_of(c.pattern)),
                          expected)
                    << c.name << " front " << front << " back " << back;
            }
        }
    }
}

TEST_P(FindPatternKernels, EmptyPatternFindsNothing) {
    const std::string hay(100, 'a');
    EXPECT_EQ(GetParam().find_pattern(bytes_of(hay), ByteSpan()), std::nullopt);
    EXPECT_EQ(GetParam().find_pattern(ByteSpan(), ByteSpan()), std::nullopt);
}

// A one-byte pattern must answer exactly as the byte search, for every
// alignment, span length, position of the byte and also when it is absent.
TEST_P(FindPatternKernels, OneBytePatternEqualsFindByte) {
    alignas(64) std::uint8_t storage[144];
    for (std::size_t align = 0; align < 64; ++align) {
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
                    EXPECT_EQ(GetParam().find_pattern(span, ByteSpan(pat, 1)), find_byte(span, needle))
                        << "align " << align << " len " << len << " at " << at;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, FindPatternKernels, testing::ValuesIn(test::kernels_under_test()),
                         test::kernel_name);

// Small alphabets make near-misses and overlapping occurrences common; with
// one letter far more frequent than the other, both ends of a pattern match
// at most offsets and the vector kernels narrow whole blocks down byte after
// byte. Spans of up to 300 bytes cross several blocks of 32 offsets and
// patterns of up to 40 bytes are longer than a vector; each span ends where
// its heap block ends. Every kernel is compared with the naive search.
TEST(FindPatternKernelsRandom, MatchWithNaiveSearch) {
    const std::vector<SearchKernels> kernels = test::kernels_under_test();
    std::mt19937_64 rng(20240611);
    for (int round = 0; round < 30000; ++round) {
        const int mode = static_cast<int>(rng() % 3);  // 0: two letters, 1: three, 2: mostly 'a'
        const auto letter = [&] {
            if (mode == 2) return static_cast<std::uint8_t>(rng() % 16 == 0 ? 'b' : 'a');
            return static_cast<std::uint8_t>('a' + rng() % static_cast<std::uint64_t>(2 + mode));
        };
        const std::size_t align = rng() % 64;
        const std::size_t len = rng() % 4 == 0 ? rng() % 301 : rng() % 81;
        test::ExactBlock block(align, len);
        for (std::size_t i = 0; i < len; ++i) block.data()[i] = letter();
        const ByteSpan hay = block.span();

        std::vector<std::uint8_t> pat(1 + (rng() % 4 == 0 ? rng() % 40 : rng() % 6));
        if (len >= pat.size() && rng() % 2 == 0) {
            // Taken from the haystack, so it occurs at least once.
            const std::size_t from = rng() % (len - pat.size() + 1);
            std::copy_n(hay.begin() + static_cast<std::ptrdiff_t>(from), pat.size(), pat.begin());
        } else {
            for (std::uint8_t& b : pat) b = letter();
        }
        const Found expected = naive_find_pattern(hay, pat);
        for (const SearchKernels& k : kernels)
            ASSERT_EQ(k.find_pattern(hay, pat), expected)
                << k.name << " round " << round << " align " << align << " hay '"
                << std::string(reinterpret_cast<const char*>(hay.data()), hay.size()) << "' pattern '"
                << std::string(pat.begin(), pat.end()) << "'";
    }
}

}  // namespace
}  // namespace vorlane
