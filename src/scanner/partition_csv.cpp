// The walk has two speeds. Up to the byte before the pending target it
// only needs the quote parity, which the vector count of quote_parity.cpp
// gives at memory speed. From there it steps from quote to quote: while the
// parity is odd nothing but the next quote can change anything, so it looks
// for that alone; while it is even, the next quote or line feed decides, and
// a line feed there is the record end it was looking for. The stepping runs
// over about one record per target, so a file costs one pass of the count.
#include "scanner/partition_csv.h"

#include "common/checked_math.h"
#include "scanner/quote_parity.h"
#include "scanner/split_walk.h"

#include <algorithm>

namespace vorlane {
namespace {

constexpr std::uint8_t kLineFeed = 0x0A;

}  // namespace

CsvPartitionWalk::CsvPartitionWalk(std::uint64_t length, std::uint64_t n, std::uint8_t quote)
    : targets_(length, n), quote_(quote) {}

void CsvPartitionWalk::feed(ByteSpan bytes) {
    const std::uint8_t* base = bytes.data();
    const std::uint64_t start = position_;
    const std::uint64_t end = start + bytes.size();
    const auto rest = [&](std::uint64_t from, std::uint64_t to) {
        return ByteSpan(base + (from - start), static_cast<std::size_t>(to - from));
    };
    while (!targets_.done() && position_ < end) {
        // Target >= 1, so its search start target - 1 is an offset.
        const std::uint64_t search_from = targets_.target() - 1;
        if (position_ < search_from) {
            const std::uint64_t stop = std::min(search_from, end);
            odd_ ^= odd_quote_count(rest(position_, stop), quote_);
            position_ = stop;
            continue;
        }
        if (odd_) {
            const auto hit = find_byte(rest(position_, end), quote_);
            if (!hit) {
                position_ = end;
                break;
            }
            position_ += *hit + 1;
            odd_ = false;
            continue;
        }
        const auto hit = find_either_byte(rest(position_, end), quote_, kLineFeed);
        if (!hit) {
            position_ = end;
            break;
        }
        const std::uint64_t at = position_ + *hit;
        const std::uint8_t byte = base[at - start];
        position_ = at + 1;
        // A quote byte that is also the line feed both ends the record (the
        // quotes before it are even) and counts as a quote.
        if (byte == quote_) odd_ = true;
        if (byte == kLineFeed) {
            targets_.found(position_);
        }
    }
}

RangeList CsvPartitionWalk::finish() { return targets_.finish(); }

CsvRecordEnds csv_record_ends(ByteSpan span, std::uint8_t quote, bool want_last) noexcept {
    // The stepping of the walk above, from quote to quote and, outside
    // quotes, to the next quote or line feed: every line feed met outside
    // quotes is a record end.
    CsvRecordEnds ends;
    bool odd = false;
    std::uint64_t position = 0;
    while (position < span.size()) {
        const ByteSpan rest = span.subspan(static_cast<std::size_t>(position));
        const auto hit = odd ? find_byte(rest, quote) : find_either_byte(rest, quote, kLineFeed);
        if (!hit) break;
        const std::uint64_t at = position + *hit;
        position = at + 1;
        if (odd) {
            odd = false;
            continue;
        }
        // As in the walk: a quote byte that is also the line feed both ends
        // the record and opens a quote.
        if (span[static_cast<std::size_t>(at)] == quote) odd = true;
        if (span[static_cast<std::size_t>(at)] == kLineFeed) {
            if (ends.first == 0) ends.first = position;
            ends.last = position;
            if (!want_last) {
                ends.last = 0;
                break;
            }
        }
    }
    return ends;
}

RangeList partition_csv(ByteSpan span, std::uint64_t n, std::uint8_t quote) {
    CsvPartitionWalk walk(span.size(), n, quote);
    if (!walk.done()) walk.feed(span);
    return walk.finish();
}

}  // namespace vorlane
