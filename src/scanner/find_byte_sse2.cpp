// Byte search with SSE2, sixteen bytes per compare.
//
// A compare of sixteen bytes against the needle broadcast to sixteen lanes
// gives 0xFF in each matching lane; movemask packs the lanes' top bits into
// a 16-bit mask whose bit k is byte k of the load, so the number of trailing
// zeros of a non-zero mask is the offset of the first match in that load.
// Unlike the word trick there are no false lanes: every set bit is a match.
//
// No load reaches outside the span. Spans shorter than one vector are
// searched byte by byte. Otherwise the first sixteen bytes are one unaligned
// load; the loop then continues from the first 16-byte boundary after the
// start (re-reading up to fifteen bytes already known to hold no match) with
// aligned loads, four per round so that one branch covers 64 bytes; and what
// is left after the last whole vector is one unaligned load that ends on the
// span's last byte, again overlapping bytes known to hold no match. Bytes are
// always examined in address order, so the first set bit is the first match.
#include "scanner/search_kernels.h"

#if defined(VORLANE_HAVE_X86_KERNELS)

#include <emmintrin.h>

#include <bit>

namespace vorlane {
namespace {

constexpr std::uint64_t kVectorBytes = 16;

inline std::uint32_t match_mask(const std::uint8_t* p, __m128i needles) noexcept {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, needles)));
}

inline __m128i aligned_compare(const std::uint8_t* p, __m128i needles) noexcept {
    return _mm_cmpeq_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(p)), needles);
}

inline std::uint64_t movemask(__m128i v) noexcept {
    return static_cast<std::uint32_t>(_mm_movemask_epi8(v));
}

}  // namespace

std::optional<std::uint64_t> find_byte_sse2(ByteSpan haystack, std::uint8_t needle) noexcept {
    const std::uint8_t* p = haystack.data();
    const std::uint64_t n = haystack.size();
    if (n < kVectorBytes) {
        for (std::uint64_t i = 0; i < n; ++i)
            if (p[i] == needle) return i;
        return std::nullopt;
    }

    const __m128i needles = _mm_set1_epi8(static_cast<char>(needle));
    if (const std::uint32_t mask = match_mask(p, needles)) return std::countr_zero(mask);

    std::uint64_t i = kVectorBytes - (reinterpret_cast<std::uintptr_t>(p) & (kVectorBytes - 1));
    // i is at least 1 here, so a limit of 0 for spans too short for one
    // round runs no round; comparing i with a fixed limit keeps the loop's
    // own work to an add and a compare.
    const std::uint64_t round_limit = n >= 4 * kVectorBytes ? n - 4 * kVectorBytes : 0;
    for (; i <= round_limit; i += 4 * kVectorBytes) {
        const __m128i c0 = aligned_compare(p + i, needles);
        const __m128i c1 = aligned_compare(p + i + 16, needles);
        const __m128i c2 = aligned_compare(p + i + 32, needles);
        const __m128i c3 = aligned_compare(p + i + 48, needles);
        const __m128i any = _mm_or_si128(_mm_or_si128(c0, c1), _mm_or_si128(c2, c3));
        if (_mm_movemask_epi8(any) != 0) {
            const std::uint64_t mask =
                movemask(c0) | movemask(c1) << 16 | movemask(c2) << 32 | movemask(c3) << 48;
            return i + static_cast<std::uint64_t>(std::countr_zero(mask));
        }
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
