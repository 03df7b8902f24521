// Target-size scanning: consecutive chunks that each pass over `target_size`
// bytes unread and then run to just after the next delimiter.
#pragma once

#include "common/byte_range.h"
#include "common/byte_span.h"
#include "scanner/walk_observer.h"

namespace vorlane {

// Every chunk but the last is at least t + 1 (byte) or t + m (pattern)
// bytes long and ends just after a delimiter; the last ends at the span's
// end. t is target_size, or 1 when it is 0. An empty span gives no chunks.
//
// `observer`, when given, is told where each probe reads.
RangeList scan_chunks_by_byte(ByteSpan span, std::uint64_t target_size, std::uint8_t delimiter,
                              WalkObserver* observer = nullptr);

// Same with a pattern. An occurrence that begins before the probe point is
// never used. The pattern must not be empty (internal fault otherwise).
RangeList scan_chunks_by_pattern(ByteSpan span, std::uint64_t target_size, ByteSpan pattern,
                                 WalkObserver* observer = nullptr);

}  // namespace vorlane
