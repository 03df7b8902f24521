// Quote parity at memory speed.
//
// A CSV walk only needs to know whether the quotes before a point are even,
// so it never counts them: it XORs match masks together and looks at the
// parity of the result once at the end. With SSE2 (every x86-64 machine)
// a comparison gives 0xFF in each lane holding the quote; XOR-ing those
// vectors leaves, per lane, the parity of that lane's matches, and the
// parity of the whole stretch is the parity of the set lanes. Four
// independent accumulators keep the loop free of a dependency chain, so the
// count runs as fast as memory delivers the bytes.
//
// Without SSE2 the same is done a word at a time. The usual zero-lane trick
// of find_byte flags lanes above a zero lane too, which is harmless for a
// search (it takes the lowest flag) but not for a count, so here the exact
// form is used: adding 0x7F to the low seven bits of each lane carries into
// the top bit exactly when those bits are not all zero, and OR-ing in the
// lane itself catches a set top bit; what stays clear is a zero lane, with
// no carry between lanes.
#include "scanner/quote_parity.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorlane {
namespace {

constexpr std::uint64_t kLowBits = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
constexpr std::uint64_t kLowSevenBits = 0x7F7F7F7F7F7F7F7FULL;

inline std::uint64_t load_word(const std::uint8_t* p) noexcept {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    return w;
}

// The top bit of exactly the zero lanes of x.
inline std::uint64_t exact_zero_lanes(std::uint64_t x) noexcept {
    return ~(((x & kLowSevenBits) + kLowSevenBits) | x | kLowSevenBits);
}

// The lanes flagged by find_byte's trick: the lowest flag is a true zero.
inline std::uint64_t first_zero_lane_flags(std::uint64_t x) noexcept {
    return (x - kLowBits) & ~x & kHighBits;
}

bool odd_in_tail(const std::uint8_t* p, std::uint64_t n, std::uint8_t quote) noexcept {
    bool odd = false;
    for (std::uint64_t i = 0; i < n; ++i) odd ^= p[i] == quote;
    return odd;
}

}  // namespace

namespace detail {

bool odd_quote_count_words(ByteSpan bytes, std::uint8_t quote) noexcept {
    const std::uint8_t* p = bytes.data();
    const std::uint64_t n = bytes.size();
    const std::uint64_t broadcast = quote * kLowBits;
    std::uint64_t a0 = 0, a1 = 0;
    std::uint64_t i = 0;
    for (; n - i >= 16; i += 16) {
        a0 ^= exact_zero_lanes(load_word(p + i) ^ broadcast);
        a1 ^= exact_zero_lanes(load_word(p + i + 8) ^ broadcast);
    }
    for (; n - i >= 8; i += 8) a0 ^= exact_zero_lanes(load_word(p + i) ^ broadcast);
    const bool odd_words = (std::popcount(a0 ^ a1) & 1) != 0;
    return odd_words ^ odd_in_tail(p + i, n - i, quote);
}

}  // namespace detail

bool odd_quote_count(ByteSpan bytes, std::uint8_t quote) noexcept {
#if defined(__SSE2__)
    const std::uint8_t* p = bytes.data();
    const std::uint64_t n = bytes.size();
    const __m128i needle = _mm_set1_epi8(static_cast<char>(quote));
    __m128i a0 = _mm_setzero_si128(), a1 = a0, a2 = a0, a3 = a0;
    std::uint64_t i = 0;
    const auto match = [&](std::uint64_t at) {
        return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at)), needle);
    };
    for (; n - i >= 64; i += 64) {
        a0 = _mm_xor_si128(a0, match(i));
        a1 = _mm_xor_si128(a1, match(i + 16));
        a2 = _mm_xor_si128(a2, match(i + 32));
        a3 = _mm_xor_si128(a3, match(i + 48));
    }
    for (; n - i >= 16; i += 16) a0 = _mm_xor_si128(a0, match(i));
    const __m128i all = _mm_xor_si128(_mm_xor_si128(a0, a1), _mm_xor_si128(a2, a3));
    const unsigned lanes = static_cast<unsigned>(_mm_movemask_epi8(all));
    return ((std::popcount(lanes) & 1) != 0) ^ odd_in_tail(p + i, n - i, quote);
#else
    return detail::odd_quote_count_words(bytes, quote);
#endif
}

std::optional<std::uint64_t> find_either_byte(ByteSpan haystack, std::uint8_t a,
                                              std::uint8_t b) noexcept {
    const std::uint8_t* p = haystack.data();
    const std::uint64_t n = haystack.size();
    const std::uint64_t wide_a = a * kLowBits;
    const std::uint64_t wide_b = b * kLowBits;
    std::uint64_t i = 0;
    // Each mask's lowest flag is a true match, so the lowest flag of their
    // union is the first byte that is either.
    for (; n - i >= 8; i += 8) {
        const std::uint64_t w = load_word(p + i);
        const std::uint64_t flags = first_zero_lane_flags(w ^ wide_a) | first_zero_lane_flags(w ^ wide_b);
        if (flags != 0) return i + std::countr_zero(flags) / 8;
    }
    for (; i < n; ++i)
        if (p[i] == a || p[i] == b) return i;
    return std::nullopt;
}

}  // namespace vorlane
