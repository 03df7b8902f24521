// First occurrence of a byte pattern in a span, by the kernel set
// search_kernels.cpp chooses.
#pragma once

#include "common/byte_span.h"

#include <cstdint>
#include <optional>

namespace vorlane {

// The smallest offset at which the whole `pattern` starts in `haystack`, or
// none. Overlapping occurrences are found; an empty pattern, or one longer
// than the haystack, yields none. A one-byte pattern is find_byte.
std::optional<std::uint64_t> find_pattern(ByteSpan haystack, ByteSpan pattern);

}  // namespace vorlane
