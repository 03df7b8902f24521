// The one body of the vector kernels of find_byte and find_pattern, written
// over a vector-traits type and compiled once per instruction set: by
// search_sse2.cpp over 16-byte vectors and by search_avx2.cpp over 32-byte
// ones. Only the width and the instructions differ between the sets; the
// loads, the tails and the decoding of a match are the same.
//
// A function template takes one target for all its instantiations, and the
// compilers refuse to inline AVX2 instructions into code built for the
// baseline, so the body cannot be one template in one file for both sets.
// Instead each includer defines VORLANE_KERNEL_TARGET, the target attribute
// of its set (empty for SSE2, AVX2's for AVX2), before including this file,
// and everything here is internal to that file: two copies of these
// functions built for different processors must never be merged by the
// linker, or code meant for any x86-64 could run AVX2 instructions.
//
// A traits type V provides:
//   Vector                      the register type;
//   kBytes                      its width in bytes (at most 32: masks are 32 bits);
//   splat(b)                    b in every lane;
//   load(p), load_aligned(p)    kBytes bytes at p (p a multiple of kBytes for the second);
//   equal(a, b)                 all ones in each lane where a and b agree, else zero;
//   both(a, b), either(a, b)    lane-wise AND and OR;
//   all_ones()                  every bit set;
//   mask(v)                     bit k = top bit of lane k;
//   find_byte_short(...), find_pattern_short(...)
//                               the search for spans too short for one vector
//                               (byte find), or for fewer than kBytes offsets
//                               (pattern find): the next narrower set.
//
// Byte search. A compare of a vector against the needle in every lane gives
// all ones in each matching lane; mask packs the lanes' top bits so that
// bit k is byte k of the load, and the number of trailing zeros of a
// non-zero mask is the offset of the first match in that load. Unlike the
// word trick there are no false lanes: every set bit is a match. No load
// reaches outside the span: the first kBytes bytes are one unaligned load;
// the loop then continues from the first kBytes boundary after the start
// (re-reading bytes already known to hold no match) with aligned loads,
// four per round so that one branch covers four vectors (at 32 bytes, what
// it takes to keep up with two loads a cycle from the first-level cache);
// what is left after the last whole vector is one unaligned load that ends
// on the span's last byte, again overlapping bytes known to hold no match.
// Bytes are always examined in address order, so the first set bit is the
// first match.
//
// Pattern search: a filter on the pattern's first and last bytes before any
// full comparison. For the kBytes offsets i .. i + kBytes - 1, one load at i
// compared with the pattern's first byte and one load at i + m - 1 compared
// with its last byte, ANDed and masked, give a mask whose bit k is set when
// offset i + k has both ends of the pattern in place. Only those offsets get
// the comparison of the m - 2 bytes between the ends, lowest offset first,
// so the first offset that passes is the first occurrence, overlapping ones
// included. Two bytes that far apart rarely match together by chance; on
// CRLF text "\r\n" is decided by the filter alone, and on a span full of the
// first byte with a pattern that differs only in its last, the case that
// makes a first-byte search compare at every offset, no offset passes.
// Where many offsets of a block pass anyway (a span of "a" and the pattern
// "aaba"), the next pattern bytes are tested at all of them at once, one
// compare per byte, until at most two are left; those get a byte
// comparison. No tables, no allocation, and never more than about n * m
// byte comparisons, the bound of the word kernel.
//
// The pattern fits at the n - m + 1 offsets 0 .. n - m. Blocks of kBytes
// offsets run while that many remain, so the load at i + m - 1 ends on byte
// n - 1 at the latest; the offsets left over are redone as the block of the
// last kBytes offsets with the bits of offsets already examined cleared.
// No load reaches outside the span.
#pragma once

#if !defined(VORLANE_KERNEL_TARGET)
#error "define VORLANE_KERNEL_TARGET (the kernel set's target attribute) before including vector_kernels.h"
#endif

#include "common/byte_span.h"
#include "common/internal_fault.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

namespace vorlane {
namespace {

// A vector's mask widened, to be shifted past its own 32 bits.
template <typename V>
[[gnu::always_inline]] VORLANE_KERNEL_TARGET inline std::uint64_t wide_mask(typename V::Vector v) noexcept {
    return V::mask(v);
}

template <typename V>
VORLANE_KERNEL_TARGET std::optional<std::uint64_t> find_byte_vectors(ByteSpan haystack,
                                                                     std::uint8_t needle) noexcept {
    constexpr std::uint64_t kBytes = V::kBytes;
    using Vector = typename V::Vector;
    const std::uint8_t* p = haystack.data();
    const std::uint64_t n = haystack.size();
    if (n < kBytes) return V::find_byte_short(haystack, needle);

    const Vector needles = V::splat(needle);
    if (const std::uint32_t mask = V::mask(V::equal(V::load(p), needles))) return std::countr_zero(mask);

    std::uint64_t i = kBytes - (reinterpret_cast<std::uintptr_t>(p) & (kBytes - 1));
    // Rounds walk a pointer up to a fixed limit, so the loop's own work is an
    // add and a compare; the limit is only formed when one round fits.
    if (n - i >= 4 * kBytes) {
        const std::uint8_t* q = p + i;
        const std::uint8_t* const round_limit = p + (n - 4 * kBytes);
        do {
            const Vector c0 = V::equal(V::load_aligned(q), needles);
            const Vector c1 = V::equal(V::load_aligned(q + kBytes), needles);
            const Vector c2 = V::equal(V::load_aligned(q + 2 * kBytes), needles);
            const Vector c3 = V::equal(V::load_aligned(q + 3 * kBytes), needles);
            if (V::mask(V::either(V::either(c0, c1), V::either(c2, c3))) != 0) {
                // Two vectors' masks per 64-bit word, lowest address in the
                // lowest bits, so the first set bit is the first match.
                const std::uint64_t at = static_cast<std::uint64_t>(q - p);
                const std::uint64_t low = wide_mask<V>(c0) | wide_mask<V>(c1) << kBytes;
                if (low != 0) return at + static_cast<std::uint64_t>(std::countr_zero(low));
                const std::uint64_t high = wide_mask<V>(c2) | wide_mask<V>(c3) << kBytes;
                return at + 2 * kBytes + static_cast<std::uint64_t>(std::countr_zero(high));
            }
            q += 4 * kBytes;
        } while (q <= round_limit);
        i = static_cast<std::uint64_t>(q - p);
    }
    while (n - i >= kBytes) {
        if (const std::uint32_t mask = V::mask(V::equal(V::load_aligned(p + i), needles)))
            return i + static_cast<std::uint64_t>(std::countr_zero(mask));
        i += kBytes;
    }
    if (i < n) {
        const std::uint64_t tail = n - kBytes;
        if (const std::uint32_t mask = V::mask(V::equal(V::load(p + tail), needles)))
            return tail + static_cast<std::uint64_t>(std::countr_zero(mask));
    }
    return std::nullopt;
}

// With at most two offsets left in a block, a byte comparison per offset is
// cheaper than one more compare over the whole block.
VORLANE_KERNEL_TARGET inline bool more_than_two(std::uint32_t mask) noexcept {
    mask &= mask - 1;
    mask &= mask - 1;
    return mask != 0;
}

template <typename V>
struct EndsFilter {
    typename V::Vector first;
    typename V::Vector last;
    std::uint64_t last_offset;  // m - 1
};

// Bit k: offset k from p has the pattern's first and last bytes in place.
template <typename V>
[[gnu::always_inline]] VORLANE_KERNEL_TARGET inline std::uint32_t candidates(
    const std::uint8_t* p, const EndsFilter<V>& f) noexcept {
    return V::mask(V::both(V::equal(V::load(p), f.first), V::equal(V::load(p + f.last_offset), f.last)));
}

// The first offset of `mask` (bit k = offset base + k; both ends of the
// pattern already in place there) that holds the whole pattern. While more
// than two offsets are left, the next pattern bytes are tested at all of
// them at once, four bytes per mask, which keeps a span that matches the
// ends everywhere at vector speed; the offsets left get a byte comparison of
// the rest, lowest offset first.
template <typename V>
[[gnu::always_inline]] VORLANE_KERNEL_TARGET inline std::optional<std::uint64_t> first_match(
    const std::uint8_t* p, std::uint64_t base, std::uint32_t mask, ByteSpan pattern, std::uint64_t offsets) {
    using Vector = typename V::Vector;
    const std::uint64_t m = pattern.size();
    std::uint64_t k = 1;  // pattern bytes 0 .. k - 1 and m - 1 are known to match
    while (k + 1 < m && more_than_two(mask)) {
        // Up to four pattern bytes per mask. Each load ends on byte
        // base + kBytes - 1 + k <= base + kBytes - 1 + m - 2, inside the span.
        const std::uint64_t stop = std::min<std::uint64_t>(k + 4, m - 1);
        Vector all = V::all_ones();
        for (; k < stop; ++k) all = V::both(all, V::equal(V::load(p + base + k), V::splat(pattern[k])));
        mask &= V::mask(all);
    }
    const std::uint64_t rest = m - 1 - k;
    for (; mask != 0; mask &= mask - 1) {
        const std::uint64_t e = base + static_cast<std::uint64_t>(std::countr_zero(mask));
        check_invariant(e < offsets, "pattern candidate past the span");
        if (rest == 0 || std::memcmp(p + e + k, pattern.data() + k, rest) == 0) return e;
    }
    return std::nullopt;
}

template <typename V>
VORLANE_KERNEL_TARGET std::optional<std::uint64_t> find_pattern_vectors(ByteSpan haystack, ByteSpan pattern) {
    constexpr std::uint64_t kBytes = V::kBytes;
    const std::uint64_t n = haystack.size();
    const std::uint64_t m = pattern.size();
    if (m == 0 || m > n) return std::nullopt;
    if (m == 1) return find_byte_vectors<V>(haystack, pattern[0]);
    const std::uint64_t offsets = n - m + 1;
    if (offsets < kBytes) return V::find_pattern_short(haystack, pattern);

    const std::uint8_t* p = haystack.data();
    const EndsFilter<V> filter{V::splat(pattern[0]), V::splat(pattern[m - 1]), m - 1};

    std::uint64_t i = 0;
    for (; offsets - i >= kBytes; i += kBytes) {
        if (const std::uint32_t mask = candidates<V>(p + i, filter))
            if (const auto hit = first_match<V>(p, i, mask, pattern, offsets)) return hit;
    }
    if (i < offsets) {
        const std::uint64_t base = offsets - kBytes;
        const std::uint32_t seen = (1u << (i - base)) - 1;
        if (const std::uint32_t mask = candidates<V>(p + base, filter) & ~seen)
            return first_match<V>(p, base, mask, pattern, offsets);
    }
    return std::nullopt;
}

}  // namespace
}  // namespace vorlane
