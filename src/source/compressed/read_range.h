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
// pieces of at most kReadPieceBytes; a sink that returns false stops the
// read, which then fails. Decoding starts at range.resume_at, which must be
// a unit start or (gzip) a checkpoint of the index at output offset
// range.start - range.skip. Data that ends before range.end fails; so does
// every damage the decoder finds (decoder.h). After the last byte the unit
// holding it is decoded on (and dropped) until a checksum covering every
// byte given has been checked: the end of the BGZF block, gzip member or
// zstd frame, or the index's next checkpoint inside a long gzip member. The
// sink may thus have had every byte of a read that then fails: a failed
// read is failed as a whole.
std::optional<SourceError> read_compressed_range(const CompressedFile& file, const CompressedIndex* index,
                                                 const CompressedRange& range,
                                                 FunctionRef<bool(ByteSpan)> sink);

}  // namespace vorlane
