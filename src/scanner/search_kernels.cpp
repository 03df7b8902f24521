// Which kernel set this processor runs, decided once per process: the
// processor does not change under a running program, and asking it on every
// search would cost more than a short search itself. find_byte and
// find_pattern run the chosen set; every set gives the same answers, so
// callers never know which one ran.
#include "scanner/search_kernels.h"

#include "scanner/find_pattern.h"

namespace vorlane {
namespace {

constexpr SearchKernels kWords{"words", find_byte_words, find_pattern_words, count_csv_blocks_words};

#if defined(VORLANE_HAVE_X86_KERNELS)
constexpr SearchKernels kSse2{"sse2", find_byte_sse2, find_pattern_sse2, count_csv_blocks_sse2};
constexpr SearchKernels kAvx2{"avx2", find_byte_avx2, find_pattern_avx2, count_csv_blocks_avx2};

struct Runnable {
    SearchKernels sets[3];
    std::size_t count;
};

Runnable detect() noexcept {
    // The processor's feature flags are read by a constructor of the
    // compiler's runtime; calling the initialiser again makes the answer
    // right even if we are reached from another static initialiser first.
    // The AVX2 test also asks whether the system saves the 256-bit
    // registers across context switches, not only whether the processor has
    // the instructions.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return {{kWords, kSse2, kAvx2}, 3};
    return {{kWords, kSse2, kWords}, 2};
}
#else
struct Runnable {
    SearchKernels sets[1];
    std::size_t count;
};

Runnable detect() noexcept { return {{kWords}, 1}; }
#endif

const Runnable& runnable() noexcept {
    static const Runnable sets = detect();
    return sets;
}

}  // namespace

std::span<const SearchKernels> runnable_search_kernels() noexcept {
    const Runnable& r = runnable();
    return {r.sets, r.count};
}

const SearchKernels& chosen_search_kernels() noexcept {
    static const SearchKernels& chosen = runnable().sets[runnable().count - 1];
    return chosen;
}

std::optional<std::uint64_t> find_byte(ByteSpan haystack, std::uint8_t needle) noexcept {
    static const FindByteKernel kernel = chosen_search_kernels().find_byte;
    return kernel(haystack, needle);
}

std::optional<std::uint64_t> find_pattern(ByteSpan haystack, ByteSpan pattern) {
    static const FindPatternKernel kernel = chosen_search_kernels().find_pattern;
    return kernel(haystack, pattern);
}

}  // namespace vorlane
