#pragma once

#include "common/byte_range.h"

#include <span>

namespace vorlane {

// Turns increasing boundary offsets and a total length into ranges that tile
// [0, length): one range per boundary greater than the one before it, then a
// closing range up to `length` if the last boundary falls short of it. A
// boundary that does not advance adds nothing, so no range is ever empty.
RangeList boundaries_to_ranges(std::span<const std::uint64_t> boundaries, std::uint64_t length);

}  // namespace vorlane
