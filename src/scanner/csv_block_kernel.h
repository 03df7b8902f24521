// The one body of the CSV reader walk's quote count, over a mask-producing
// type M, compiled once per instruction set like vector_kernels.h (each
// includer defines VORLANE_KERNEL_TARGET first; everything here is internal
// to that file). M provides:
//   Needle          a byte in a form mask() takes;
//   needle(b)       that form of b;
//   Block           a 64-byte block in registers;
//   load(p)         the block at p;
//   mask(block, n)  bit i set where byte i of the block is n.
//
// Why the count is exact on a block that passes: a reader and a count of
// quotes disagree only when the count takes a quote for an opening one that
// the reader reads as an ordinary byte (one not at a field's start, or after
// a closing quote without double-quoting), or when an escape or comment byte
// changes what follows it. A closing quote followed by other bytes needs no
// check of its own: the field goes on unquoted to its delimiter or line end,
// where the count sees it end too, and only a quote inside it could mislead
// the count, which is an opening by the count's reckoning and is checked.
// Line ends are not the count's business: the reader finds them near each
// target.
#include "scanner/search_kernels.h"

#include <cstdint>

namespace vorlane {
namespace {

// Bit i set where an odd number of the bits at or below i are set.
VORLANE_KERNEL_TARGET inline std::uint64_t prefix_xor(std::uint64_t x) noexcept {
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    x ^= x << 32;
    return x;
}

template <class M>
VORLANE_KERNEL_TARGET std::size_t count_csv_blocks_with(const std::uint8_t* p, std::size_t blocks,
                                                        const CsvBlockNeedles& n, CsvBlockState& state) noexcept {
    const typename M::Needle quote = M::needle(n.quote);
    const typename M::Needle escape = M::needle(n.escape);
    const typename M::Needle comment = M::needle(n.comment);
    const typename M::Needle delimiter = M::needle(n.delimiter);
    const typename M::Needle line_end = M::needle(n.line_end);
    const typename M::Needle carriage_return = M::needle('\r');
    // The state in registers: all ones while inside quotes.
    std::uint64_t inside = state.inside ? ~std::uint64_t{0} : 0;
    std::uint64_t field_start = state.field_start ? 1 : 0;
    std::uint64_t after_closing = state.after_closing ? 1 : 0;
    std::size_t taken = 0;
    for (; taken < blocks; ++taken, p += kCsvBlockBytes) {
        const typename M::Block block = M::load(p);
        if (n.escape_on && M::mask(block, escape) != 0) break;
        if (n.comment_on && M::mask(block, comment) != 0) break;
        std::uint64_t field_ends = M::mask(block, delimiter) | M::mask(block, line_end);
        if (n.cr_ends_lines) field_ends |= M::mask(block, carriage_return);
        const std::uint64_t quotes = n.quote_on ? M::mask(block, quote) : 0;
        // Bit i: the quotes at or below i leave a quoted field open.
        const std::uint64_t open_after = prefix_xor(quotes) ^ inside;
        const std::uint64_t open_before = open_after ^ quotes;
        const std::uint64_t closings = quotes & open_before;
        const std::uint64_t openings = quotes & ~open_before;
        std::uint64_t may_open = (field_ends << 1) | field_start;
        if (n.doublequote) may_open |= (closings << 1) | after_closing;
        if ((openings & ~may_open) != 0) break;
        inside = (open_after >> 63) != 0 ? ~std::uint64_t{0} : 0;
        after_closing = closings >> 63;
        field_start = (field_ends >> 63) & ~inside & 1;
    }
    state.inside = inside != 0;
    state.field_start = field_start != 0;
    state.after_closing = after_closing != 0;
    return taken;
}

}  // namespace
}  // namespace vorlane
