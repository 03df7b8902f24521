// Offset arithmetic that saturates at 2^64 - 1 instead of wrapping, and the
// exact split target floor(i * L / c) with a 128-bit intermediate product.
#pragma once

#include <cstdint>
#include <limits>

namespace vorlane {

// __extension__ keeps -Wpedantic quiet about the compiler's 128-bit type.
__extension__ using uint128 = unsigned __int128;

inline constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    return a > kMaxU64 - b ? kMaxU64 : a + b;
}

constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
    return (a != 0 && b > kMaxU64 / a) ? kMaxU64 : a * b;
}

// floor(i * length / count) for 1 <= i < count <= length: the product is
// formed in 128 bits, so it is exact for every 64-bit length. The quotient
// is below `length` and so always fits in 64 bits.
constexpr std::uint64_t split_target(std::uint64_t i, std::uint64_t length, std::uint64_t count) noexcept {
    const uint128 product = static_cast<uint128>(i) * length;
    return static_cast<std::uint64_t>(product / count);
}

}  // namespace vorlane
