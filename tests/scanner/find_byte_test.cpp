#include "scanner/find_byte.h"

#include "scanner/search_kernel_params.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace vorlane {
namespace {

std::optional<std::uint64_t> naive_find(ByteSpan s, std::uint8_t b) {
    for (std::uint64_t i = 0; i < s.size(); ++i)
        if (s[i] == b) return i;
    return std::nullopt;
}

// Every start alignment 0-7 and length 0-24, with the match in the
// prologue, inside a word, in the tail, on the last byte, or absent.
TEST(FindByte, MatchesNaiveLoopAtEveryAlignmentAndLength) {
    alignas(8) std::uint8_t storage[48];
    for (std::uint64_t align = 0; align < 8; ++align) {
        for (std::uint64_t len = 0; len <= 24; ++len) {
            for (std::int64_t match = -1; match < static_cast<std::int64_t>(len); ++match) {
                std::fill(std::begin(storage), std::end(storage), std::uint8_t{'x'});
                if (match >= 0) storage[align + static_cast<std::uint64_t>(match)] = '\n';
                // A needle just outside the span must never be seen.
                storage[align + len] = '\n';
                const ByteSpan span(storage + align, len);
                EXPECT_EQ(find_byte(span, '\n'), naive_find(span, '\n'))
                    << "align " << align << " len " << len << " match " << match;
            }
        }
    }
}

TEST(FindByte, BorrowFromLowerLaneDoesNotHideTheFirstMatch) {
    // 0x0A followed by 0x0B: after the XOR the second lane holds 0x01, which
    // the subtraction's borrow flags as well. Only the lowest lane is taken.
    alignas(8) std::uint8_t word[16] = {'a', 'b', 'c', 0x0A, 0x0B, 'd', 0x0A, 'e'};
    EXPECT_EQ(find_byte(ByteSpan(word, 8), 0x0A), std::optional<std::uint64_t>(3));
    alignas(8) std::uint8_t only_borrow[8] = {'a', 'a', 'a', 'a', 0x0B, 'a', 'a', 'a'};
    EXPECT_EQ(find_byte(ByteSpan(only_borrow, 8), 0x0A), std::nullopt);
}

TEST(FindByte, EmptySpanAndHighByteValues) {
    EXPECT_EQ(find_byte(ByteSpan(), 'a'), std::nullopt);
    std::vector<std::uint8_t> bytes(100, 0x7F);
    bytes[77] = 0xFF;
    bytes[90] = 0x00;
    EXPECT_EQ(find_byte(bytes, 0xFF), std::optional<std::uint64_t>(77));
    EXPECT_EQ(find_byte(bytes, 0x00), std::optional<std::uint64_t>(90));
    EXPECT_EQ(find_byte(bytes, 0x80), std::nullopt);
}

// ---- Every kernel ----------------------------------------------------------

class FindByteKernels : public testing::TestWithParam<SearchKernels> {};

// Lengths that put the match in the first unaligned vector, in the rounds of
// four vectors, in single vectors and in the overlapping last load, for
// vectors of 16 and 32 bytes.
std::vector<std::size_t> kernel_lengths() {
    std::vector<std::size_t> lengths;
    for (std::size_t len = 0; len <= 70; ++len) lengths.push_back(len);
    for (const std::size_t len : {95, 96, 97, 127, 128, 129, 130, 159, 160, 161, 191, 192, 193, 255, 256, 257,
                                  300, 383, 384, 385})
        lengths.push_back(len);
    return lengths;
}

// Every start alignment 0-63 and the lengths above, with the only match at
// each offset (and a second one later, which must not win), or none. Each
// span ends where its heap block ends, so a load past it is an address
// sanitizer report, and a needle in the byte after it could not be seen
// anyway: there is no byte after it.
TEST_P(FindByteKernels, MatchesTheFirstMatchAtEveryAlignmentAndLength) {
    const vorlane::FindByteKernel search = GetParam().find_byte;
    int failures = 0;
    for (std::size_t align = 0; align < 64; ++align) {
        for (const std::size_t len : kernel_lengths()) {
            test::ExactBlock block(align, len);
            std::uint8_t* bytes = block.data();
            std::fill(bytes, bytes + len, std::uint8_t{'x'});
            for (std::int64_t match = -1; match < static_cast<std::int64_t>(len); ++match) {
                const std::uint64_t at = static_cast<std::uint64_t>(match);
                if (match >= 0) {
                    bytes[at] = '\n';
                    if (at + 5 < len) bytes[at + 5] = '\n';
                }
                const std::optional<std::uint64_t> expected =
                    match >= 0 ? std::optional<std::uint64_t>(at) : std::nullopt;
                const auto got = search(block.span(), '\n');
                if (got != expected && failures++ < 10)
                    ADD_FAILURE() << "align " << align << " len " << len << " match " << match << " got "
                                  << (got ? std::to_string(*got) : "none");
                if (match >= 0) {
                    bytes[at] = 'x';
                    if (at + 5 < len) bytes[at + 5] = 'x';
                }
            }
        }
    }
    EXPECT_EQ(failures, 0);
}

// Every byte value as the needle, over random bytes at several alignments:
// the kernels compare lanes as unsigned bytes, and values with the top bit
// set are the ones a signed compare or a movemask slip would get wrong.
TEST_P(FindByteKernels, AgreesWithTheWordKernelOnEveryByteValue) {
    const vorlane::FindByteKernel search = GetParam().find_byte;
    std::mt19937_64 rng(7);
    for (const std::size_t len : {1, 31, 33, 200, 1000}) {
        for (const std::size_t align : {0, 1, 15, 17, 31}) {
            test::ExactBlock block(align, len);
            for (std::size_t i = 0; i < len; ++i) block.data()[i] = static_cast<std::uint8_t>(rng());
            for (int needle = 0; needle < 256; ++needle) {
                const auto b = static_cast<std::uint8_t>(needle);
                ASSERT_EQ(search(block.span(), b), find_byte_words(block.span(), b))
                    << "len " << len << " align " << align << " needle " << needle;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, FindByteKernels, testing::ValuesIn(test::kernels_under_test()),
                         test::kernel_name);

}  // namespace
}  // namespace vorlane
