#include "common/checked_math.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace vorlane {
namespace {

constexpr std::uint64_t kTwo32 = std::uint64_t{1} << 32;

// floor(i * length / count) by hand, without a 128-bit type: the product is
// assembled from 32-bit limbs into two 64-bit halves, then divided by
// restoring long division one bit at a time. Requires a quotient that fits
// in 64 bits (true for i < count).
std::uint64_t reference_split(std::uint64_t i, std::uint64_t length, std::uint64_t count) {
    const std::uint64_t mask = 0xFFFFFFFFu;
    const std::uint64_t a0 = i & mask, a1 = i >> 32;
    const std::uint64_t b0 = length & mask, b1 = length >> 32;
    const std::uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    const std::uint64_t mid = (p00 >> 32) + (p01 & mask) + (p10 & mask);
    const std::uint64_t lo = (p00 & mask) | (mid << 32);
    const std::uint64_t hi = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);

    std::uint64_t rem = hi;
    std::uint64_t quotient = 0;
    for (int bit = 63; bit >= 0; --bit) {
        const bool carry = (rem >> 63) != 0;
        rem = (rem << 1) | ((lo >> bit) & 1u);
        quotient <<= 1;
        if (carry || rem >= count) {
            rem -= count;
            quotient |= 1;
        }
    }
    return quotient;
}

// Indexes at both ends of 1..count-1 and a few in between.
std::vector<std::uint64_t> sample_indexes(std::uint64_t count, std::mt19937_64& rng) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t k = 1; k <= 1000 && k < count; ++k) {
        out.push_back(k);
        out.push_back(count - k);
    }
    for (int k = 0; k < 1000; ++k) out.push_back(1 + rng() % (count - 1));
    return out;
}

// 2^64 - 1 = (2^32 - 1)(2^32 + 1), so for these counts the quotient is
// known in closed form. Each product i * L overflows 64 bits.
TEST(SplitTarget, ClosedFormsAtTheTopOfTheRange) {
    std::mt19937_64 rng(1);
    for (const std::uint64_t i : sample_indexes(kTwo32 + 1, rng))
        ASSERT_EQ(split_target(i, kMaxU64, kTwo32 + 1), i * (kTwo32 - 1)) << i;
    for (const std::uint64_t i : sample_indexes(kTwo32 - 1, rng))
        ASSERT_EQ(split_target(i, kMaxU64, kTwo32 - 1), i * (kTwo32 + 1)) << i;
    // i * (2^64 - 1) / 2^32 = i * 2^32 - i / 2^32, and 0 < i / 2^32 < 1.
    for (const std::uint64_t i : sample_indexes(kTwo32, rng))
        ASSERT_EQ(split_target(i, kMaxU64, kTwo32), i * kTwo32 - 1) << i;
    // As many partitions as bytes: target i is i.
    for (const std::uint64_t i : sample_indexes(kMaxU64, rng))
        ASSERT_EQ(split_target(i, kMaxU64, kMaxU64), i) << i;
}

TEST(SplitTarget, MatchesLongDivision) {
    std::mt19937_64 rng(424242);
    for (int round = 0; round < 20000; ++round) {
        std::uint64_t length;
        switch (round % 4) {
            case 0: length = kMaxU64 - rng() % 16; break;
            case 1: length = (std::uint64_t{1} << 63) + rng() % 1000; break;
            case 2: length = kTwo32 + rng() % kTwo32; break;
            default: length = 2 + rng() % (kMaxU64 - 1); break;
        }
        std::uint64_t count;
        if (rng() % 2 == 0) {
            count = kTwo32 - 8 + rng() % 16;  // near 2^32
        } else {
            count = 2 + rng() % (length - 1);  // anywhere in [2, length]
        }
        if (count > length) count = length;
        const std::uint64_t i = 1 + rng() % (count - 1);
        ASSERT_EQ(split_target(i, length, count), reference_split(i, length, count))
            << "i " << i << " length " << length << " count " << count;
    }
}

// With 1 <= i < count <= length the targets climb strictly and stay inside
// [1, length): no empty partition can come from the targets themselves.
TEST(SplitTarget, TargetsStrictlyIncreaseInsideTheSpan) {
    for (std::uint64_t length = 2; length <= 80; ++length) {
        for (std::uint64_t count = 2; count <= length; ++count) {
            std::uint64_t previous = 0;
            for (std::uint64_t i = 1; i < count; ++i) {
                const std::uint64_t t = split_target(i, length, count);
                ASSERT_GT(t, previous) << "L " << length << " c " << count << " i " << i;
                ASSERT_LT(t, length) << "L " << length << " c " << count << " i " << i;
                previous = t;
            }
        }
    }

    // Large spans: check windows of consecutive indexes at both ends and in
    // the middle. Count close to the length is the tight case (steps of 1).
    struct Big {
        std::uint64_t length, count;
    };
    const Big bigs[] = {
        {kMaxU64, kTwo32 - 1},  {kMaxU64, kTwo32},    {kMaxU64, kTwo32 + 1},    {kMaxU64, kMaxU64},
        {kMaxU64, kMaxU64 - 1}, {kTwo32 + 5, kTwo32}, {kTwo32 + 5, kTwo32 + 4},
    };
    for (const Big& b : bigs) {
        for (const std::uint64_t first : {std::uint64_t{1}, b.count / 2, b.count - 2000}) {
            std::uint64_t previous = first == 1 ? 0 : split_target(first - 1, b.length, b.count);
            for (std::uint64_t i = first; i < first + 2000 && i < b.count; ++i) {
                const std::uint64_t t = split_target(i, b.length, b.count);
                ASSERT_GT(t, previous) << "L " << b.length << " c " << b.count << " i " << i;
                ASSERT_LT(t, b.length) << "L " << b.length << " c " << b.count << " i " << i;
                previous = t;
            }
        }
    }
}

TEST(SaturatingMath, AddAndMultiplyStopAtTheTop) {
    struct Case {
        std::uint64_t a, b, sum, product;
    };
    const Case cases[] = {
        {0, 0, 0, 0},
        {0, kMaxU64, kMaxU64, 0},
        {1, kMaxU64, kMaxU64, kMaxU64},
        {5, kMaxU64 - 5, kMaxU64, kMaxU64},
        {4, kMaxU64 - 5, kMaxU64 - 1, kMaxU64},
        {std::uint64_t{1} << 63, std::uint64_t{1} << 63, kMaxU64, kMaxU64},
        {std::uint64_t{1} << 63, 2, (std::uint64_t{1} << 63) + 2, kMaxU64},
        {kTwo32, kTwo32, 2 * kTwo32, kMaxU64},
        // (2^32 - 1)(2^32 + 1) = 2^64 - 1 exactly: fits, no saturation.
        {kTwo32 - 1, kTwo32 + 1, 2 * kTwo32, kMaxU64},
        {kTwo32 - 1, kTwo32, 2 * kTwo32 - 1, kMaxU64 - kTwo32 + 1},
        {kTwo32, kTwo32 + 1, 2 * kTwo32 + 1, kMaxU64},
        // 3 * 0x5555...5 = 2^64 - 1; one more would wrap.
        {3, 0x5555555555555555u, 0x5555555555555558u, kMaxU64},
        {3, 0x5555555555555556u, 0x5555555555555559u, kMaxU64},
        {2, 0x7FFFFFFFFFFFFFFFu, 0x8000000000000001u, kMaxU64 - 1},
        {kMaxU64, kMaxU64, kMaxU64, kMaxU64},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(saturating_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
        EXPECT_EQ(saturating_add(c.b, c.a), c.sum) << c.b << " + " << c.a;
        EXPECT_EQ(saturating_mul(c.a, c.b), c.product) << c.a << " * " << c.b;
        EXPECT_EQ(saturating_mul(c.b, c.a), c.product) << c.b << " * " << c.a;
    }
}

}  // namespace
}  // namespace vorlane
