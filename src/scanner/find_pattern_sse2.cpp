// Pattern search with SSE2: a filter on the pattern's first and last bytes
// before any full comparison.
//
// For the sixteen offsets i .. i + 15, one load at i compared with the
// pattern's first byte and one load at i + m - 1 compared with its last
// byte, ANDed and packed with movemask, give a mask whose bit k is set when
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
// The pattern fits at the n - m + 1 offsets 0 .. n - m. Blocks of sixteen
// run while sixteen offsets remain, so the load at i + m - 1 ends on byte
// n - 1 at the latest; the offsets left over are redone as the block of the
// last sixteen offsets with the bits of offsets already examined cleared.
// No load reaches outside the span. With fewer than sixteen offsets the
// word kernel runs instead.
#include "scanner/search_kernels.h"

#if defined(VORLANE_HAVE_X86_KERNELS)

#include "common/internal_fault.h"

#include <emmintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace vorlane {
namespace {

constexpr std::uint64_t kVectorBytes = 16;

// With at most two offsets left in a block, a byte comparison per offset is
// cheaper than one more compare over the whole block.
inline bool more_than_two(std::uint32_t mask) noexcept {
    mask &= mask - 1;
    mask &= mask - 1;
    return mask != 0;
}

struct EndsFilter {
    __m128i first;
    __m128i last;
    std::uint64_t last_offset;  // m - 1
};

inline std::uint32_t candidates(const std::uint8_t* p, const EndsFilter& f) noexcept {
    const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + f.last_offset));
    const __m128i both = _mm_and_si128(_mm_cmpeq_epi8(head, f.first), _mm_cmpeq_epi8(tail, f.last));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(both));
}

// The first offset of `mask` (bit k = offset base + k; both ends of the
// pattern already in place there) that holds the whole pattern. While more
// than two offsets are left, the next pattern bytes are tested at all of
// them at once, four bytes per movemask, which keeps a span that matches the
// ends everywhere at vector speed; the offsets left get a byte comparison of
// the rest, lowest offset first.
[[gnu::always_inline]] inline std::optional<std::uint64_t> first_match(const std::uint8_t* p, std::uint64_t base,
                                                std::uint32_t mask, ByteSpan pattern,
                                                std::uint64_t offsets) {
    const std::uint64_t m = pattern.size();
    std::uint64_t k = 1;  // pattern bytes 0 .. k - 1 and m - 1 are known to match
    while (k + 1 < m && more_than_two(mask)) {
        // Up to four pattern bytes per movemask. Each load ends on byte
        // base + 15 + k <= base + 15 + m - 2, inside the span.
        const std::uint64_t stop = std::min<std::uint64_t>(k + 4, m - 1);
        __m128i all = _mm_set1_epi8(-1);
        for (; k < stop; ++k) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + base + k));
            all = _mm_and_si128(all, _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(pattern[k]))));
        }
        mask &= static_cast<std::uint32_t>(_mm_movemask_epi8(all));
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

std::optional<std::uint64_t> find_pattern_sse2(ByteSpan haystack, ByteSpan pattern) {
    const std::uint64_t n = haystack.size();
    const std::uint64_t m = pattern.size();
    if (m == 0 || m > n) return std::nullopt;
    if (m == 1) return find_byte_sse2(haystack, pattern[0]);
    const std::uint64_t offsets = n - m + 1;
    if (offsets < kVectorBytes) return find_pattern_words(haystack, pattern);

    const std::uint8_t* p = haystack.data();
    const EndsFilter filter{_mm_set1_epi8(static_cast<char>(pattern[0])),
                            _mm_set1_epi8(static_cast<char>(pattern[m - 1])), m - 1};

    std::uint64_t i = 0;
    for (; offsets - i >= kVectorBytes; i += kVectorBytes) {
        if (const std::uint32_t mask = candidates(p + i, filter))
            if (const auto hit = first_match(p, i, mask, pattern, offsets)) return hit;
    }
    if (i < offsets) {
        const std::uint64_t base = offsets - kVectorBytes;
        const std::uint32_t seen = (1u << (i - base)) - 1;
        if (const std::uint32_t mask = candidates(p + base, filter) & ~seen)
            return first_match(p, base, mask, pattern, offsets);
    }
    return std::nullopt;
}

}  // namespace vorlane

#endif
