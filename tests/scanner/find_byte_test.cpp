#include "scanner/find_byte.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vorlane
