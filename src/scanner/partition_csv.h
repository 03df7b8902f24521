// CSV partitioning: about n equal partitions whose boundaries fall only at
// record ends, where a line feed inside a quoted field is no record end.
#pragma once

#include "common/byte_range.h"
#include "scanner/find_byte.h"
#include "scanner/split_walk.h"

#include <cstdint>
#include <vector>

namespace vorlane {

// A line feed at offset p ends a record when the bytes [0, p) hold an even
// number of quote bytes. Doubled quotes inside a field count twice and so
// need no special case; a CRLF record ends at its line feed.
//
// The split targets, the skip rule and the last partition are those of
// partition_records_by_byte: target i of c = min(n, L) is floor(i * L / c);
// its boundary is one past the first record end at or after target - 1; a
// target at or before the previous boundary is skipped; when no record end
// follows, the rest is the last partition. So a file without quotes splits
// exactly as line partitioning does, and an unclosed quote turns the rest
// of the file into one partition, as a CSV reader would read it.
//
// Whether a line feed ends a record depends on every byte before it, so the
// walk takes the bytes in order, in pieces of any size, and says when it
// has seen enough: it never needs the bytes after the last boundary.
class CsvPartitionWalk {
public:
    CsvPartitionWalk(std::uint64_t length, std::uint64_t n, std::uint8_t quote);

    // Every boundary is known; no more bytes are needed.
    bool done() const noexcept { return targets_.done(); }

    // The offset of the next byte the walk wants.
    std::uint64_t position() const noexcept { return position_; }

    // Takes the bytes at [position(), position() + bytes.size()), as far as
    // it needs them. Ignored once done().
    void feed(ByteSpan bytes);

    // The partitions. When the bytes ran out before a pending target found
    // its record end (the data is shorter than promised, or no record end
    // follows), the rest of the file up to the length is the last partition.
    // Call once, at the end.
    RangeList finish();

private:
    PendingTargets targets_;
    std::uint8_t quote_;
    std::uint64_t position_ = 0;
    bool odd_ = false;               // odd number of quotes in [0, position_)
};

// The record ends of a span that starts at a record start, by the rule
// above: one past the first record's line feed, and one past the last
// line feed that ends a record (0 when there is none). With `want_last`
// false the walk stops at the first, and `last` is left 0.
struct CsvRecordEnds {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};
CsvRecordEnds csv_record_ends(ByteSpan span, std::uint8_t quote, bool want_last) noexcept;

// The whole walk over an in-memory span. n = 0 or an empty span gives no
// partitions; n = 1 gives [0, L) without reading a byte.
RangeList partition_csv(ByteSpan span, std::uint64_t n, std::uint8_t quote);

}  // namespace vorlane
