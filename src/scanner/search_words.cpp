// The word-at-a-time kernel set: the searches on processors without a
// vector set of ours, and the reference the vector sets are tested against.
//
// Byte search. XOR-ing a word with the needle broadcast to all eight lanes turns every
// matching byte into a zero lane. For a word x, (x - 0x01..01) & ~x & 0x80..80
// sets the top bit of every lane that is zero - and possibly of a lane above
// a zero lane, because the subtraction borrows out of the zero lane into the
// next one (a lane holding 0x01 after the XOR is flagged too). The lowest
// flagged lane is always a true zero, so we only ever take the lowest one.
//
// Loads are aligned: a byte loop runs up to the first 8-byte boundary, whole
// words follow, and the last partial word is again compared byte by byte, so
// no load ever touches memory past the span. Words are loaded with memcpy,
// which compiles to a single move and keeps clear of aliasing rules; lanes
// are numbered little-endian (lowest address = least significant byte).
//
// Pattern search: the byte search finds candidates for the pattern's first
// byte, and only candidates get a full comparison. A failed candidate
// resumes the search one byte later, never m bytes later, so an occurrence
// overlapping a failed candidate is still found. No tables, no allocation;
// the worst case (a span full of the first byte) is n * m.
#include "scanner/search_kernels.h"

#define VORLANE_KERNEL_TARGET
#include "scanner/csv_block_kernel.h"

#include "common/internal_fault.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vorlane {
namespace {

constexpr std::uint64_t kLowBits = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

inline std::uint64_t load_le(const std::uint8_t* p) noexcept {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    return w;
}

inline std::uint64_t zero_lanes(std::uint64_t x) noexcept {
    return (x - kLowBits) & ~x & kHighBits;
}

}  // namespace

std::optional<std::uint64_t> find_byte_words(ByteSpan haystack, std::uint8_t needle) noexcept {
    const std::uint8_t* p = haystack.data();
    const std::uint64_t n = haystack.size();
    if (n == 0) return std::nullopt;

    std::uint64_t i = 0;
    const std::uint64_t misalign = reinterpret_cast<std::uintptr_t>(p) & 7u;
    if (misalign != 0) {
        const std::uint64_t prologue = std::min<std::uint64_t>(8 - misalign, n);
        for (; i < prologue; ++i)
            if (p[i] == needle) return i;
    }

    const std::uint64_t broadcast = needle * kLowBits;
    // Four words per round while there is room: one branch per 32 bytes.
    // The words are still examined in address order, so the first flagged
    // word gives the first match.
    while (n - i >= 32) {
        const std::uint64_t f0 = zero_lanes(load_le(p + i) ^ broadcast);
        const std::uint64_t f1 = zero_lanes(load_le(p + i + 8) ^ broadcast);
        const std::uint64_t f2 = zero_lanes(load_le(p + i + 16) ^ broadcast);
        const std::uint64_t f3 = zero_lanes(load_le(p + i + 24) ^ broadcast);
        if ((f0 | f1 | f2 | f3) != 0) {
            if (f0) return i + std::countr_zero(f0) / 8;
            if (f1) return i + 8 + std::countr_zero(f1) / 8;
            if (f2) return i + 16 + std::countr_zero(f2) / 8;
            return i + 24 + std::countr_zero(f3) / 8;
        }
        i += 32;
    }
    while (n - i >= 8) {
        const std::uint64_t f = zero_lanes(load_le(p + i) ^ broadcast);
        if (f != 0) return i + std::countr_zero(f) / 8;
        i += 8;
    }
    for (; i < n; ++i)
        if (p[i] == needle) return i;
    return std::nullopt;
}

std::optional<std::uint64_t> find_pattern_words(ByteSpan haystack, ByteSpan pattern) {
    const std::uint64_t n = haystack.size();
    const std::uint64_t m = pattern.size();
    if (m == 0 || m > n) return std::nullopt;
    if (m == 1) return find_byte_words(haystack, pattern[0]);

    const std::uint64_t last = n - m;
    std::uint64_t start = 0;
    for (;;) {
        check_invariant(start <= n, "pattern search resumed past the span");
        const auto hit = find_byte_words(haystack.subspan(start), pattern[0]);
        if (!hit) return std::nullopt;
        const std::uint64_t e = start + *hit;
        if (e > last) return std::nullopt;
        check_invariant(e <= n, "pattern candidate past the span");
        if (std::memcmp(haystack.data() + e, pattern.data(), m) == 0) return e;
        if (e == last) return std::nullopt;
        start = e + 1;
    }
}

// The count's blocks byte by byte: the reference the vector sets are
// tested against, and the count where no vector set is known.
namespace {
struct WordBlocks {
    using Needle = std::uint8_t;
    struct Block {
        const std::uint8_t* p;
    };
    static Needle needle(std::uint8_t b) noexcept { return b; }
    static Block load(const std::uint8_t* p) noexcept { return {p}; }
    static std::uint64_t mask(const Block& b, Needle n) noexcept {
        std::uint64_t mask = 0;
        for (std::size_t i = 0; i < kCsvBlockBytes; ++i) mask |= static_cast<std::uint64_t>(b.p[i] == n) << i;
        return mask;
    }
};
}  // namespace

std::size_t count_csv_blocks_words(const std::uint8_t* p, std::size_t blocks, const CsvBlockNeedles& needles,
                                   CsvBlockState& state) noexcept {
    return count_csv_blocks_with<WordBlocks>(p, blocks, needles, state);
}

}  // namespace vorlane
