// Building the index of a gzip file (checkpoints) or of a zstd file whose
// frames do not record their content size (the frames' output offsets), in
// one decompressing pass in bounded memory.
#pragma once

#include "common/function_ref.h"
#include "source/compressed/compressed_file.h"
#include "source/compressed/compressed_index.h"

#include <cstdint>
#include <variant>

namespace vorlane {

// Output between checkpoints when the caller does not choose: the index
// then stays well under 1 % of the compressed size for text (a deflated
// 32 KiB window per 4 MiB of output).
inline constexpr std::uint64_t kDefaultSpacingBytes = 4 << 20;
// Below this the windows would outweigh the data they let a reader skip.
inline constexpr std::uint64_t kMinSpacingBytes = 64 << 10;

// Told (compressed bytes read, compressed size) as the pass goes on.
using IndexProgress = FunctionRef<void(std::uint64_t, std::uint64_t)>;

// The index of `file`: for gzip, a checkpoint at the first deflate block
// boundary (or member start) after every `spacing` bytes of output; for
// zstd, every frame. Every checksum is checked on the way, so a damaged
// file fails here, naming the compressed offset. BGZF and plain files need
// no index and fail with a message saying so.
std::variant<CompressedIndex, SourceError> build_index(const CompressedFile& file, std::uint64_t spacing,
                                                       IndexProgress progress);

std::variant<CompressedIndex, SourceError> build_gzip_index(const CompressedFile& file, std::uint64_t spacing,
                                                            IndexProgress progress);
std::variant<CompressedIndex, SourceError> build_zstd_index(const CompressedFile& file,
                                                            IndexProgress progress);

}  // namespace vorlane
