/*
 * Splits an in-memory span into about n partitions that end just after a delimiter. Each function
 * hands walk_split_targets a per-target search, which checks the bytes just before the target and
 * otherwise searches forward from the target with search_on. The byte variant matches one byte;
 * the pattern variant matches m bytes ending at the target.
 */
#include "scanner/partition_records.h"

#include "common/checked_math.h"
#include "common/internal_fault.h"
#include "scanner/find_byte.h"
#include "scanner/find_pattern.h"
#include "scanner/search_on.h"
#include "scanner/split_walk.h"

#include <algorithm>
#include <cstring>

namespace vorlane {
namespace {

// What the forward search from a target typically reads: records are short
// next to the gaps between targets.
constexpr std::uint64_t kFirstSearchBytes = 4096;

// The walks here run with NoSearchError, so the RangeList alternative is the one taken; std::get
// would throw if the variant held the error.
RangeList in_memory(std::variant<RangeList, NoSearchError>&& result) {
    return std::get<RangeList>(std::move(result));
}

}  // namespace

RangeList partition_records_by_byte(ByteSpan span, std::uint64_t n, std::uint8_t delimiter,
                                    WalkObserver* observer) {
    using Search = BoundarySearch<NoSearchError>;
    return in_memory(walk_split_targets<NoSearchError>(
        span.size(), n, 1, kFirstSearchBytes, observer, [&](std::uint64_t target) -> Search {
            // A target right after a delimiter is already a boundary: with the delimiter at offset
            // 9, target 10 returns 10.
            if (span[target - 1] == delimiter) return target;
            const auto at = search_on(span, target, kFirstSearchBytes, 0, observer,
                                      [&](ByteSpan piece) { return find_byte(piece, delimiter); });
            if (!at) return std::nullopt;
            // The boundary goes one past the delimiter: a hit at offset 14 gives 15.
            return *at + 1;
        }));
}

RangeList partition_records_by_pattern(ByteSpan span, std::uint64_t n, ByteSpan pattern,
                                       WalkObserver* observer) {
    // Delegating makes a one-byte pattern split exactly as the byte variant does.
    if (pattern.size() == 1) return partition_records_by_byte(span, n, pattern[0], observer);
    if (pattern.empty()) internal_fault("delimiter must not be empty");
    const std::uint64_t length = span.size();
    const std::uint64_t m = pattern.size();
    using Search = BoundarySearch<NoSearchError>;
    return in_memory(walk_split_targets<NoSearchError>(
        length, n, m, kFirstSearchBytes, observer, [&](std::uint64_t target) -> Search {
            // The target >= m test keeps target - m from wrapping below zero.
            if (target >= m && std::memcmp(span.data() + (target - m), pattern.data(), m) == 0) return target;
            const auto at = search_on(span, target, kFirstSearchBytes, m - 1, observer,
                                      [&](ByteSpan piece) { return find_pattern(piece, pattern); });
            if (!at) return std::nullopt;
            // A match at offset 40 with m = 2 gives boundary 42, capped at the span's length.
            return std::min(saturating_add(*at, m), length);
        }));
}

}  // namespace vorlane
