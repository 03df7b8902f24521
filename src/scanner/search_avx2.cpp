// The AVX2 kernel set: the vector kernels' body (vector_kernels.h) over
// 32-byte vectors. Spans too short for one vector, and patterns with fewer
// than thirty-two offsets, go to the SSE2 set.
//
// Every function here that touches a 256-bit register carries the AVX2
// target attribute instead of the whole build getting -mavx2, so nothing
// else in the library, not even the standard library's inline functions
// this file uses, can pick up AVX2 instructions; the set is only entered
// once the processor has been seen to support them (search_kernels.cpp).
#include "scanner/search_kernels.h"

#if defined(VORLANE_HAVE_X86_KERNELS)

#include <immintrin.h>

#include <cstdint>
#include <optional>

#define VORLANE_KERNEL_TARGET __attribute__((target("avx2")))
#include "scanner/csv_block_kernel.h"
#include "scanner/vector_kernels.h"

namespace vorlane {
namespace {

struct Avx2Vectors {
    using Vector = __m256i;
    static constexpr std::uint64_t kBytes = 32;

    VORLANE_KERNEL_TARGET static Vector splat(std::uint8_t b) noexcept {
        return _mm256_set1_epi8(static_cast<char>(b));
    }
    VORLANE_KERNEL_TARGET static Vector load(const std::uint8_t* p) noexcept {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    }
    VORLANE_KERNEL_TARGET static Vector load_aligned(const std::uint8_t* p) noexcept {
        return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
    }
    VORLANE_KERNEL_TARGET static Vector equal(Vector a, Vector b) noexcept { return _mm256_cmpeq_epi8(a, b); }
    VORLANE_KERNEL_TARGET static Vector both(Vector a, Vector b) noexcept { return _mm256_and_si256(a, b); }
    VORLANE_KERNEL_TARGET static Vector either(Vector a, Vector b) noexcept { return _mm256_or_si256(a, b); }
    VORLANE_KERNEL_TARGET static Vector all_ones() noexcept { return _mm256_set1_epi8(-1); }
    VORLANE_KERNEL_TARGET static std::uint32_t mask(Vector v) noexcept {
        return static_cast<std::uint32_t>(_mm256_movemask_epi8(v));
    }

    static std::optional<std::uint64_t> find_byte_short(ByteSpan haystack, std::uint8_t needle) noexcept {
        return find_byte_sse2(haystack, needle);
    }
    static std::optional<std::uint64_t> find_pattern_short(ByteSpan haystack, ByteSpan pattern) {
        return find_pattern_sse2(haystack, pattern);
    }
};

// A 64-byte block as two vectors, masks as two movemasks.
struct Avx2Blocks {
    using Needle = __m256i;
    struct Block {
        __m256i v[2];
    };
    VORLANE_KERNEL_TARGET static Needle needle(std::uint8_t b) noexcept { return Avx2Vectors::splat(b); }
    VORLANE_KERNEL_TARGET static Block load(const std::uint8_t* p) noexcept {
        return {{Avx2Vectors::load(p), Avx2Vectors::load(p + 32)}};
    }
    VORLANE_KERNEL_TARGET static std::uint64_t mask(const Block& b, Needle n) noexcept {
        const std::uint64_t low = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b.v[0], n)));
        const std::uint64_t high = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b.v[1], n)));
        return low | high << 32;
    }
};

}  // namespace

VORLANE_KERNEL_TARGET std::size_t count_csv_blocks_avx2(const std::uint8_t* p, std::size_t blocks,
                                                        const CsvBlockNeedles& needles, CsvBlockState& state) noexcept {
    return count_csv_blocks_with<Avx2Blocks>(p, blocks, needles, state);
}

VORLANE_KERNEL_TARGET std::optional<std::uint64_t> find_byte_avx2(ByteSpan haystack,
                                                                  std::uint8_t needle) noexcept {
    return find_byte_vectors<Avx2Vectors>(haystack, needle);
}

VORLANE_KERNEL_TARGET std::optional<std::uint64_t> find_pattern_avx2(ByteSpan haystack, ByteSpan pattern) {
    return find_pattern_vectors<Avx2Vectors>(haystack, pattern);
}

}  // namespace vorlane

#endif
