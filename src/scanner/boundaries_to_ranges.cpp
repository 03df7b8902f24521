/*
 * Turns boundary offsets into consecutive ranges in one pass.
 */
#include "scanner/boundaries_to_ranges.h"

namespace vorlane {

RangeList boundaries_to_ranges(std::span<const std::uint64_t> boundaries, std::uint64_t length) {
    RangeList ranges;
    ranges.reserve(boundaries.size() + 1);
    std::uint64_t previous = 0;
    for (const std::uint64_t b : boundaries) {
        // Boundaries {0, 4, 4} with length 9 give [0,4) and [4,9); the leading 0 and the repeated
        // 4 add nothing.
        if (b > previous) ranges.push_back({previous, b});
        previous = b;
    }
    if (previous < length) ranges.push_back({previous, length});
    return ranges;
}

}  // namespace vorlane
