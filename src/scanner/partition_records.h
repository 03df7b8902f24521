// Record partitioning: about n equal partitions of a span whose boundaries
// fall just after a delimiter.
#pragma once

#include "common/byte_range.h"
#include "common/byte_span.h"
#include "scanner/walk_observer.h"

namespace vorlane {

// Split target i of c is floor(i * L / c) with c = min(n, L). A target at or
// before the previous boundary is skipped (a long record swallowed it); a
// target right after a delimiter is a boundary itself; otherwise the boundary
// goes just after the next delimiter. When none follows, the rest of the span
// is the last partition. n = 0 or an empty span gives no partitions; n = 1
// gives [0, L) without reading.
//
// `observer`, when given, is told where the walk reads next.
RangeList partition_records_by_byte(ByteSpan span, std::uint64_t n, std::uint8_t delimiter,
                                    WalkObserver* observer = nullptr);

// Same with a pattern of m bytes: the target is a boundary when the m bytes
// before it are the pattern; an occurrence straddling the target is not
// used. A one-byte pattern is exactly the byte variant. The pattern must not
// be empty (internal fault otherwise).
RangeList partition_records_by_pattern(ByteSpan span, std::uint64_t n, ByteSpan pattern,
                                       WalkObserver* observer = nullptr);

}  // namespace vorlane
