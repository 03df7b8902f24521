// The index bytes a caller passed to a compressed-file call, parsed: every
// call that takes an index reads it the same way.
#pragma once

#include "common/byte_span.h"
#include "source/compressed/compressed_index.h"

#include <cstdint>
#include <optional>
#include <variant>

namespace vorlane {

// The index, or nothing when none was passed (index_len 0).
using GivenIndex = std::variant<std::optional<CompressedIndex>, SourceError>;

inline GivenIndex parse_given(const std::uint8_t* index, std::uint64_t index_len) {
    if (index_len == 0) return std::optional<CompressedIndex>();
    auto parsed = parse_index(ByteSpan(index, static_cast<std::size_t>(index_len)));
    if (auto* error = std::get_if<SourceError>(&parsed)) return *error;
    return std::optional<CompressedIndex>(std::move(std::get<CompressedIndex>(parsed)));
}

}  // namespace vorlane
