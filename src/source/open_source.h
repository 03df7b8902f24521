// Opening the byte source a path-based plan reads through, by its mode.
#pragma once

#include "source/byte_source.h"
#include "source/source_error.h"

#include <cstdint>
#include <memory>
#include <variant>

namespace vorlane {

// The read modes of path-based planning, as the C interface numbers them.
enum class SourceMode : std::int32_t { kMmap = 0, kWindowed = 1, kPread = 2 };

using OpenedSource = std::variant<std::unique_ptr<ByteSource>, SourceError>;

// Opens `path` through the source of `mode`: the whole-file mapping, views of
// `window_bytes` (checked before the file is opened), or positional reads.
// `window_bytes` matters to the windowed mode only.
OpenedSource open_source(SourceMode mode, const char* path, std::uint64_t window_bytes);

}  // namespace vorlane
