// The kernels behind find_byte and find_pattern, one set per instruction
// set, and the choice of the set this processor runs.
//
// Every kernel returns exactly what the word-at-a-time one returns, for
// every span, pattern and alignment; only the loop differs. The word-at-a-time
// set is compiled everywhere: it is the search on processors without a
// vector set of ours, and the reference the others are tested against. On
// x86-64, SSE2 is part of the architecture, so its set always runs; the AVX2
// set is compiled for that instruction set alone (a target attribute on its
// functions, not a flag for the whole build) and only ever called once the
// processor has been seen to support it. The sets live in search_words.cpp,
// search_sse2.cpp and search_avx2.cpp; the two vector sets are one body
// (vector_kernels.h) built at two widths.
#pragma once

#include "scanner/find_byte.h"

#include <span>

namespace vorlane {

using FindByteKernel = std::optional<std::uint64_t> (*)(ByteSpan, std::uint8_t) noexcept;
using FindPatternKernel = std::optional<std::uint64_t> (*)(ByteSpan, ByteSpan);

std::optional<std::uint64_t> find_byte_words(ByteSpan haystack, std::uint8_t needle) noexcept;
std::optional<std::uint64_t> find_pattern_words(ByteSpan haystack, ByteSpan pattern);

#if defined(__x86_64__)
#define VORLANE_HAVE_X86_KERNELS 1
std::optional<std::uint64_t> find_byte_sse2(ByteSpan haystack, std::uint8_t needle) noexcept;
std::optional<std::uint64_t> find_pattern_sse2(ByteSpan haystack, ByteSpan pattern);
// Only on a processor with AVX2 (see runnable_search_kernels).
std::optional<std::uint64_t> find_byte_avx2(ByteSpan haystack, std::uint8_t needle) noexcept;
std::optional<std::uint64_t> find_pattern_avx2(ByteSpan haystack, ByteSpan pattern);
#endif

struct SearchKernels {
    const char* name;
    FindByteKernel find_byte;
    FindPatternKernel find_pattern;
};

// The sets this build holds that this processor can run, the word-at-a-time
// set first and the fastest last.
std::span<const SearchKernels> runnable_search_kernels() noexcept;

// The set find_byte and find_pattern use: the fastest runnable one, chosen on
// first use.
const SearchKernels& chosen_search_kernels() noexcept;

}  // namespace vorlane
