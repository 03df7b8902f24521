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

#include <cstddef>
#include <cstdint>
#include <span>

namespace vorlane {

using FindByteKernel = std::optional<std::uint64_t> (*)(ByteSpan, std::uint8_t) noexcept;
using FindPatternKernel = std::optional<std::uint64_t> (*)(ByteSpan, ByteSpan);

// The quote count of the CSV reader walk (csv_reader_walk.h), a 64-byte
// block at a time: the bytes it tests for, and the state it carries from
// block to block.
struct CsvBlockNeedles {
    std::uint8_t quote, escape, comment, delimiter, line_end;
    bool quote_on, escape_on, comment_on;
    bool cr_ends_lines;  // CR ends fields and lines (no single line-end byte)
    bool doublequote;
};
struct CsvBlockState {
    bool inside = false;         // in a quoted field
    bool field_start = true;     // the last byte ended a field or a line
    bool after_closing = false;  // the last byte closed a quoted field
};
inline constexpr std::size_t kCsvBlockBytes = 64;
// Takes whole blocks from `p` (at most `blocks`) while each is plain: no
// escape or comment byte, and every quote the count takes for an opening
// one stands at a field's start (or, with double-quoting, right after a
// closing quote). Returns how many it took; `state` is the state after
// them. The block that stopped it is left for the reader.
using CountCsvBlocksKernel = std::size_t (*)(const std::uint8_t* p, std::size_t blocks,
                                             const CsvBlockNeedles& needles, CsvBlockState& state) noexcept;

std::optional<std::uint64_t> find_byte_words(ByteSpan haystack, std::uint8_t needle) noexcept;
std::optional<std::uint64_t> find_pattern_words(ByteSpan haystack, ByteSpan pattern);
std::size_t count_csv_blocks_words(const std::uint8_t* p, std::size_t blocks, const CsvBlockNeedles& needles,
                                   CsvBlockState& state) noexcept;

#if defined(__x86_64__)
#define VORLANE_HAVE_X86_KERNELS 1
std::optional<std::uint64_t> find_byte_sse2(ByteSpan haystack, std::uint8_t needle) noexcept;
std::optional<std::uint64_t> find_pattern_sse2(ByteSpan haystack, ByteSpan pattern);
std::size_t count_csv_blocks_sse2(const std::uint8_t* p, std::size_t blocks, const CsvBlockNeedles& needles,
                                  CsvBlockState& state) noexcept;
// Only on a processor with AVX2 (see runnable_search_kernels).
std::optional<std::uint64_t> find_byte_avx2(ByteSpan haystack, std::uint8_t needle) noexcept;
std::optional<std::uint64_t> find_pattern_avx2(ByteSpan haystack, ByteSpan pattern);
std::size_t count_csv_blocks_avx2(const std::uint8_t* p, std::size_t blocks, const CsvBlockNeedles& needles,
                                  CsvBlockState& state) noexcept;
#endif

struct SearchKernels {
    const char* name;
    FindByteKernel find_byte;
    FindPatternKernel find_pattern;
    CountCsvBlocksKernel count_csv_blocks;
};

// The sets this build holds that this processor can run, the word-at-a-time
// set first and the fastest last.
std::span<const SearchKernels> runnable_search_kernels() noexcept;

// The set find_byte and find_pattern use: the fastest runnable one, chosen on
// first use.
const SearchKernels& chosen_search_kernels() noexcept;

}  // namespace vorlane
