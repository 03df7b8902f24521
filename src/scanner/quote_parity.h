// The two byte-level questions a CSV walk asks: is the number of quote bytes
// in a stretch odd, and where is the next quote or line feed.
#pragma once

#include "scanner/find_byte.h"

#include <cstdint>
#include <optional>

namespace vorlane {

// Whether `bytes` holds an odd number of `quote` bytes. Reads every byte
// once, a vector (or a machine word) at a time.
bool odd_quote_count(ByteSpan bytes, std::uint8_t quote) noexcept;

// The smallest offset at which `haystack` holds `a` or `b`, or none.
std::optional<std::uint64_t> find_either_byte(ByteSpan haystack, std::uint8_t a,
                                              std::uint8_t b) noexcept;

namespace detail {
// The word-at-a-time count that serves where no vector unit is known; built
// everywhere so that tests check it on every machine.
bool odd_quote_count_words(ByteSpan bytes, std::uint8_t quote) noexcept;
}  // namespace detail

}  // namespace vorlane
