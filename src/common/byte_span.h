// A read-only run of bytes in memory: the type every layer passes file
// contents, windows and delimiter patterns around in.
#pragma once

#include <cstdint>
#include <span>

namespace vorlane {

using ByteSpan = std::span<const std::uint8_t>;

}  // namespace vorlane
