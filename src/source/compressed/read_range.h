// Decoding one planned partition of a compressed (or plain) file, in
// pieces, in bounded memory: the compressed input buffer, one output piece
// and the decoder's own window.
#pragma once

#include "common/function_ref.h"
#include "source/compressed/compressed_file.h"
#include "source/compressed/compressed_index.h"
#include "source/compressed/compressed_plan.h"

#include <optional>

namespace vorlane {

inline constexpr std::size_t kReadPieceBytes = 256 * 1024;

// Gives `sink` the output bytes [range.start, range.end), in order, in
// pieces of at most kReadPieceBytes, pulled from a PartitionReader (which
// says where decoding starts and what is checked); a sink that returns
// false stops the read, which then fails. The last piece is given only once
// the unit holding the range's end has been checked, so a sink never sees
// the last byte of a read that fails; it may have had the pieces before,
// and a failed read is failed as a whole.
std::optional<SourceError> read_compressed_range(const CompressedFile& file, const CompressedIndex* index,
                                                 const CompressedRange& range,
                                                 FunctionRef<bool(ByteSpan)> sink);

}  // namespace vorlane
