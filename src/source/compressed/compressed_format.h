// Which compressed format a file is in, from its first bytes: the caller
// never says. Formats the library can cut are named by CompressedFormat;
// the others that are recognised are refused by name, so a user learns
// why a file will not plan instead of getting compressed bytes cut as
// text.
#pragma once

#include "common/byte_span.h"

#include <cstdint>
#include <variant>

namespace vorlane {

// The values are those of the C interface's VORLANE_FORMAT_ constants.
enum class CompressedFormat : std::int32_t { kPlain = 0, kGzip = 1, kBgzf = 2, kZstd = 3 };

// A recognised format the library does not read, by its usual name.
struct RefusedFormat {
    const char* name;
};

// How many leading bytes detect_format needs to tell every format apart:
// a BGZF file is told from other gzip files by the first extra subfield.
inline constexpr std::uint64_t kFormatProbeBytes = 18;

// The format of a file whose first bytes are `head` (fewer than
// kFormatProbeBytes when the file is shorter). Anything unrecognised is
// plain data, as is an empty file.
std::variant<CompressedFormat, RefusedFormat> detect_format(ByteSpan head) noexcept;

// "gzip", "BGZF", "zstd" or "plain".
const char* format_name(CompressedFormat format) noexcept;

}  // namespace vorlane
