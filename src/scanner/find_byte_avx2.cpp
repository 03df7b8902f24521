// Byte search with AVX2, thirty-two bytes per compare.
//
// The same design as the SSE2 kernel at twice the width: a compare against
// the broadcast needle, movemask to a 32-bit mask, the trailing zero count
// as the offset. One unaligned load covers the first 32 bytes; aligned loads
// follow from the first 32-byte boundary, four per round (one branch per
// 128 bytes, which is what it takes to keep up with two loads a cycle from
// the first-level cache); what is left after the last whole vector is one
// unaligned load ending on the span's last byte. Spans shorter than one
// vector go to the SSE2 kernel. No load reaches outside the span.
//
// Every function here carries the AVX2 target attribute instead of the
// whole build getting -mavx2, so nothing else in the library can pick up
// AVX2 instructions; the file is only entered once the processor has been
// seen to support them.
#include "scanner/search_kernels.h"

#if defined(VORLANE_HAVE_X86_KERNELS)

#include <immintrin.h>

#include <bit>

#define VORLANE_AVX2 __attribute__((target("avx2")))

namespace vorlane {
namespace {

constexpr std::uint64_t kVectorBytes = 32;

VORLANE_AVX2 inline std::uint32_t match_mask(const std::uint8_t* p, __m256i needles) noexcept {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, needles)));
}

VORLANE_AVX2 inline __m256i aligned_compare(const std::uint8_t* p, __m256i needles) noexcept {
    return _mm256_cmpeq_epi8(_mm256_load_si256(reinterpret_cast<const __m256i*>(p)), needles);
}

VORLANE_AVX2 inline std::uint64_t movemask(__m256i v) noexcept {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(v));
}

}  // namespace

VORLANE_AVX2 std::optional<std::uint64_t> find_byte_avx2(ByteSpan haystack, std::uint8_t needle) noexcept {
    const std::uint8_t* p = haystack.data();
    const std::uint64_t n = haystack.size();
    if (n < kVectorBytes) return find_byte_sse2(haystack, needle);

    const __m256i needles = _mm256_set1_epi8(static_cast<char>(needle));
    if (const std::uint32_t mask = match_mask(p, needles)) return std::countr_zero(mask);

    std::uint64_t i = kVectorBytes - (reinterpret_cast<std::uintptr_t>(p) & (kVectorBytes - 1));
    // Rounds walk a pointer up to a fixed limit, so the loop's own work is an
    // add and a compare; the limit is only formed when one round fits.
    if (n - i >= 4 * kVectorBytes) {
        const std::uint8_t* q = p + i;
        const std::uint8_t* const round_limit = p + (n - 4 * kVectorBytes);
        do {
            const __m256i c0 = aligned_compare(q, needles);
            const __m256i c1 = aligned_compare(q + 32, needles);
            const __m256i c2 = aligned_compare(q + 64, needles);
            const __m256i c3 = aligned_compare(q + 96, needles);
            const __m256i any = _mm256_or_si256(_mm256_or_si256(c0, c1), _mm256_or_si256(c2, c3));
            if (_mm256_movemask_epi8(any) != 0) {
                const std::uint64_t at = static_cast<std::uint64_t>(q - p);
                const std::uint64_t low = movemask(c0) | movemask(c1) << 32;
                if (low != 0) return at + static_cast<std::uint64_t>(std::countr_zero(low));
                const std::uint64_t high = movemask(c2) | movemask(c3) << 32;
                return at + 64 + static_cast<std::uint64_t>(std::countr_zero(high));
            }
            q += 4 * kVectorBytes;
        } while (q <= round_limit);
        i = static_cast<std::uint64_t>(q - p);
    }
    while (n - i >= kVectorBytes) {
        if (const std::uint64_t mask = movemask(aligned_compare(p + i, needles)))
            return i + static_cast<std::uint64_t>(std::countr_zero(mask));
        i += kVectorBytes;
    }
    if (i < n) {
        const std::uint64_t tail = n - kVectorBytes;
        if (const std::uint32_t mask = match_mask(p + tail, needles)) return tail + std::countr_zero(mask);
    }
    return std::nullopt;
}

}  // namespace vorlane

#endif
