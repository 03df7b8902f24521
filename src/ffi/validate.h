// Argument checks shared by several exported functions.
#pragma once

#include "ffi/messages.h"
#include "common/byte_span.h"
#include "scanner/csv_reader_walk.h"

#include <vorlane.h>

#include <cstdint>
#include <iterator>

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

// The first version of CsvDialect: its size and its fields. A caller built
// against a later header passes a larger size and fields this library does
// not read.
inline constexpr std::uint64_t kCsvDialectFirstSize = 32;
static_assert(sizeof(::CsvDialect) == kCsvDialectFirstSize);

// The dialect checks in their fixed order. Returns the message of the first
// that fails, or null with `out` filled in.
inline const char* check_dialect(const ::CsvDialect* dialect, CsvSyntax& out) noexcept {
    if (dialect == nullptr) return msg::kDialectNull;
    if (dialect->size < kCsvDialectFirstSize) return msg::kDialectSize;
    if (dialect->delimiter < 0 || dialect->delimiter > 255) return msg::kDialectDelimiter;
    const std::int32_t optional[] = {dialect->quote, dialect->escape, dialect->comment, dialect->line_end};
    for (const std::int32_t b : optional)
        if (b < -1 || b > 255) return msg::kDialectByte;
    // The line end may be CR or LF; the bytes inside records may not.
    const std::int32_t in_records[] = {dialect->delimiter, dialect->quote, dialect->escape, dialect->comment};
    for (const std::int32_t b : in_records)
        if (b == '\r' || b == '\n') return msg::kDialectLineEndByte;
    const std::int32_t all[] = {dialect->delimiter, dialect->quote, dialect->escape, dialect->comment,
                                dialect->line_end};
    for (std::size_t i = 0; i < std::size(all); ++i)
        for (std::size_t j = i + 1; j < std::size(all); ++j)
            if (all[i] >= 0 && all[i] == all[j]) return msg::kDialectCollision;
    out = CsvSyntax{dialect->delimiter, dialect->quote,    dialect->escape,
                    dialect->comment,   dialect->line_end, dialect->doublequote != 0};
    return nullptr;
}

}  // namespace vorlane
