// Pattern search with AVX2: the SSE2 kernel's filter on the pattern's first
// and last bytes at twice the width, thirty-two offsets per pair of loads.
// The offsets that pass the filter get the comparison of the bytes between
// the ends, lowest first; the offsets left after the last whole block are
// redone as the block of the last thirty-two offsets with those already
// examined cleared; with fewer than thirty-two offsets the SSE2 kernel runs.
// No load reaches outside the span. Every function that touches a 256-bit
// register carries the AVX2 target attribute (see find_byte_avx2.cpp).
#include "scanner/search_kernels.h"

#if defined(VORLANE_HAVE_X86_KERNELS)

#include "common/internal_fault.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>

#define VORLANE_AVX2 __attribute__((target("avx2")))

namespace vorlane {
namespace {

constexpr std::uint64_t kVectorBytes = 32;

// With at most two offsets left in a block, a byte comparison per offset is
// cheaper than one more compare over the whole block.
inline bool more_than_two(std::uint32_t mask) noexcept {
    mask &= mask - 1;
    mask &= mask - 1;
    return mask != 0;
}

VORLANE_AVX2 inline std::uint32_t candidates(const std::uint8_t* p, std::uint64_t last_offset,
                                             __m256i first, __m256i last) noexcept {
    const __m256i head = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i tail = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + last_offset));
    const __m256i both = _mm256_and_si256(_mm256_cmpeq_epi8(head, first), _mm256_cmpeq_epi8(tail, last));
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(both));
}

// The first offset of `mask` (bit k = offset base + k; both ends of the
// pattern already in place there) that holds the whole pattern. While more
// than two offsets are left, the next pattern bytes are tested at all of
// them at once, four bytes per movemask, which keeps a span that matches the
// ends everywhere at vector speed; the offsets left get a byte comparison of
// the rest, lowest offset first.
[[gnu::always_inline]] VORLANE_AVX2 inline std::optional<std::uint64_t> first_match(const std::uint8_t* p, std::uint64_t base,
                                                std::uint32_t mask, ByteSpan pattern,
                                                std::uint64_t offsets) {
    const std::uint64_t m = pattern.size();
    std::uint64_t k = 1;  // pattern bytes 0 .. k - 1 and m - 1 are known to match
    while (k + 1 < m && more_than_two(mask)) {
        // Up to four pattern bytes per movemask. Each load ends on byte
        // base + 31 + k <= base + 31 + m - 2, inside the span.
        const std::uint64_t stop = std::min<std::uint64_t>(k + 4, m - 1);
        __m256i all = _mm256_set1_epi8(-1);
        for (; k < stop; ++k) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + base + k));
            all = _mm256_and_si256(all, _mm256_cmpeq_epi8(v, _mm256_set1_epi8(static_cast<char>(pattern[k]))));
        }
        mask &= static_cast<std::uint32_t>(_mm256_movemask_epi8(all));
    }
    const std::uint64_t rest = m - 1 - k;
    for (; mask != 0; mask &= mask - 1) {
        const std::uint64_t e = base + static_cast<std::uint64_t>(std::countr_zero(mask));
        check_invariant(e < offsets, "pattern candidate past the span");
        if (rest == 0 || std::memcmp(p + e + k, pattern.data() + k, rest) == 0) return e;
    }
    return std::nullopt;
}

}  // namespace

VORLANE_AVX2 std::optional<std::uint64_t> find_pattern_avx2(ByteSpan haystack, ByteSpan pattern) {
    const std::uint64_t n = haystack.size();
    const std::uint64_t m = pattern.size();
    if (m == 0 || m > n) return std::nullopt;
    if (m == 1) return find_byte_avx2(haystack, pattern[0]);
    const std::uint64_t offsets = n - m + 1;
    if (offsets < kVectorBytes) return find_pattern_sse2(haystack, pattern);

    const std::uint8_t* p = haystack.data();
    const std::uint64_t last_offset = m - 1;
    const __m256i first = _mm256_set1_epi8(static_cast<char>(pattern[0]));
    const __m256i last = _mm256_set1_epi8(static_cast<char>(pattern[m - 1]));

    std::uint64_t i = 0;
    for (; offsets - i >= kVectorBytes; i += kVectorBytes) {
        if (const std::uint32_t mask = candidates(p + i, last_offset, first, last))
            if (const auto hit = first_match(p, i, mask, pattern, offsets)) return hit;
    }
    if (i < offsets) {
        const std::uint64_t base = offsets - kVectorBytes;
        const std::uint32_t seen = (1u << (i - base)) - 1;
        if (const std::uint32_t mask = candidates(p + base, last_offset, first, last) & ~seen)
            return first_match(p, base, mask, pattern, offsets);
    }
    return std::nullopt;
}

}  // namespace vorlane

#endif
