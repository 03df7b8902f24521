#include "scanner/partition_records.h"

#include "common/checked_math.h"
#include "common/internal_fault.h"
#include "scanner/boundaries_to_ranges.h"
#include "scanner/find_pattern.h"

#include <algorithm>
#include <cstring>

namespace vorlane {
namespace {

// What the forward search from a target typically reads: records are short
// next to the gaps between targets.
constexpr std::uint64_t kFirstSearchBytes = 4096;

// The walk shared by both variants. `boundary_for(target)` returns the
// boundary for a target, or none when no delimiter follows it.
template <class BoundaryFor>
RangeList partition(std::uint64_t length, std::uint64_t n, std::uint64_t m, ReadAhead* ahead,
                    BoundaryFor&& boundary_for) {
    if (length == 0 || n == 0) return {};
    if (n == 1) return {ByteRange{0, length}};
    const std::uint64_t count = std::min(n, length);

    // The walk reads the m bytes before a target, then forward from it.
    TargetLookahead lookahead(ahead, length, count, m, kFirstSearchBytes);
    std::vector<std::uint64_t> boundaries;
    std::uint64_t previous = 0;
    for (std::uint64_t i = 1; i < count; ++i) {
        lookahead.reached(i);
        const std::uint64_t target = split_target(i, length, count);
        if (target <= previous) continue;
        const std::optional<std::uint64_t> boundary = boundary_for(target);
        if (!boundary) {
            boundaries.push_back(length);
            break;
        }
        boundaries.push_back(*boundary);
        previous = *boundary;
    }
    return boundaries_to_ranges(boundaries, length);
}

}  // namespace

RangeList partition_records_by_byte(ByteSpan span, std::uint64_t n, std::uint8_t delimiter,
                                    ReadAhead* ahead) {
    return partition(span.size(), n, 1, ahead, [&](std::uint64_t target) -> std::optional<std::uint64_t> {
        if (span[target - 1] == delimiter) return target;
        const auto hit = find_byte(span.subspan(target), delimiter);
        if (!hit) return std::nullopt;
        return target + *hit + 1;
    });
}

RangeList partition_records_by_pattern(ByteSpan span, std::uint64_t n, ByteSpan pattern,
                                       ReadAhead* ahead) {
    if (pattern.size() == 1) return partition_records_by_byte(span, n, pattern[0], ahead);
    if (pattern.empty()) internal_fault("delimiter must not be empty");
    const std::uint64_t length = span.size();
    const std::uint64_t m = pattern.size();
    return partition(length, n, m, ahead, [&](std::uint64_t target) -> std::optional<std::uint64_t> {
        if (target >= m && std::memcmp(span.data() + (target - m), pattern.data(), m) == 0)
            return target;
        const auto hit = find_pattern(span.subspan(target), pattern);
        if (!hit) return std::nullopt;
        return std::min(saturating_add(target + *hit, m), length);
    });
}

}  // namespace vorlane
