// First occurrence of a byte value in a span; find_pattern.h has the search
// for a byte pattern. Both run the kernel set search_kernels.cpp chooses.
#pragma once

#include "common/byte_span.h"

#include <cstdint>
#include <optional>

namespace vorlane {

// The smallest offset at which `haystack` holds `needle`, or none.
std::optional<std::uint64_t> find_byte(ByteSpan haystack, std::uint8_t needle) noexcept;

}  // namespace vorlane
