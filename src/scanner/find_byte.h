// First occurrence of a byte value, or of a byte pattern, in a span.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace vorlane {

using ByteSpan = std::span<const std::uint8_t>;

// The smallest offset at which `haystack` holds `needle`, or none.
std::optional<std::uint64_t> find_byte(ByteSpan haystack, std::uint8_t needle) noexcept;

}  // namespace vorlane
