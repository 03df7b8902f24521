// The SSE2 kernel set: the vector kernels' body (vector_kernels.h) over
// 16-byte vectors. SSE2 is part of x86-64, so this set needs no target of
// its own and runs on every x86-64 processor. Spans too short for one
// vector are searched byte by byte, patterns with fewer than sixteen
// offsets by the word kernel.
#include "scanner/search_kernels.h"

#if defined(VORLANE_HAVE_X86_KERNELS)

#include <emmintrin.h>

#include <cstdint>
#include <optional>

#define VORLANE_KERNEL_TARGET
#include "scanner/csv_block_kernel.h"
#include "scanner/vector_kernels.h"

namespace vorlane {
namespace {

struct Sse2Vectors {
    using Vector = __m128i;
    static constexpr std::uint64_t kBytes = 16;

    static Vector splat(std::uint8_t b) noexcept { return _mm_set1_epi8(static_cast<char>(b)); }
    static Vector load(const std::uint8_t* p) noexcept {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    }
    static Vector load_aligned(const std::uint8_t* p) noexcept {
        return _mm_load_si128(reinterpret_cast<const __m128i*>(p));
    }
    static Vector equal(Vector a, Vector b) noexcept { return _mm_cmpeq_epi8(a, b); }
    static Vector both(Vector a, Vector b) noexcept { return _mm_and_si128(a, b); }
    static Vector either(Vector a, Vector b) noexcept { return _mm_or_si128(a, b); }
    static Vector all_ones() noexcept { return _mm_set1_epi8(-1); }
    static std::uint32_t mask(Vector v) noexcept { return static_cast<std::uint32_t>(_mm_movemask_epi8(v)); }

    static std::optional<std::uint64_t> find_byte_short(ByteSpan haystack, std::uint8_t needle) noexcept {
        for (std::uint64_t i = 0; i < haystack.size(); ++i)
            if (haystack[i] == needle) return i;
        return std::nullopt;
    }
    static std::optional<std::uint64_t> find_pattern_short(ByteSpan haystack, ByteSpan pattern) {
        return find_pattern_words(haystack, pattern);
    }
};

// A 64-byte block as four vectors, masks as four movemasks.
struct Sse2Blocks {
    using Needle = __m128i;
    struct Block {
        __m128i v[4];
    };
    static Needle needle(std::uint8_t b) noexcept { return _mm_set1_epi8(static_cast<char>(b)); }
    static Block load(const std::uint8_t* p) noexcept {
        return {{Sse2Vectors::load(p), Sse2Vectors::load(p + 16), Sse2Vectors::load(p + 32), Sse2Vectors::load(p + 48)}};
    }
    static std::uint64_t mask(const Block& b, Needle n) noexcept {
        const auto part = [&](int k) -> std::uint64_t {
            return static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(b.v[k], n)));
        };
        return part(0) | part(1) << 16 | part(2) << 32 | part(3) << 48;
    }
};

}  // namespace

std::size_t count_csv_blocks_sse2(const std::uint8_t* p, std::size_t blocks, const CsvBlockNeedles& needles,
                                  CsvBlockState& state) noexcept {
    return count_csv_blocks_with<Sse2Blocks>(p, blocks, needles, state);
}

std::optional<std::uint64_t> find_byte_sse2(ByteSpan haystack, std::uint8_t needle) noexcept {
    return find_byte_vectors<Sse2Vectors>(haystack, needle);
}

std::optional<std::uint64_t> find_pattern_sse2(ByteSpan haystack, ByteSpan pattern) {
    return find_pattern_vectors<Sse2Vectors>(haystack, pattern);
}

}  // namespace vorlane

#endif
