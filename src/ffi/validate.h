// Argument checks shared by several exported functions.
#pragma once

#include "ffi/messages.h"
#include "common/byte_span.h"

#include <cstdint>

namespace vorlane {

inline constexpr std::uint64_t kMaxDelimiterLen = (std::uint64_t{1} << 63) - 1;

// The three pattern checks in their fixed order: length 0, null pointer,
// length with its top bit set. Returns the message of the first that fails,
// or null.
inline const char* check_pattern(const std::uint8_t* delimiter, std::uint64_t delimiter_len) noexcept {
    if (delimiter_len == 0) return msg::kDelimiterLenZero;
    if (delimiter == nullptr) return msg::kDelimiterNull;
    if (delimiter_len > kMaxDelimiterLen) return msg::kDelimiterLenRange;
    return nullptr;
}

// A checked pattern as a span. The length always fits: a pattern that long
// is already in the caller's memory.
inline ByteSpan pattern_span(const std::uint8_t* delimiter, std::uint64_t delimiter_len) noexcept {
    return ByteSpan(delimiter, static_cast<std::size_t>(delimiter_len));
}

}  // namespace vorlane
