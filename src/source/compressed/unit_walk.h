// The units of the formats made of independent pieces, found from their
// headers alone: BGZF blocks (each names its compressed size in its extra
// field and its uncompressed size in its trailer) and zstd frames (each
// names where it ends through its block headers, and often its content
// size). Nothing is decompressed.
#pragma once

#include "source/byte_source.h"
#include "source/source_error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vorlane {

struct CompressedUnit {
    std::uint64_t compressed_offset;
    std::uint64_t compressed_len;
    std::optional<std::uint64_t> uncompressed_len;  // unknown for a zstd frame without a content size
};

struct UnitWalk {
    std::vector<CompressedUnit> units;
    std::uint64_t header_reads = 0;  // system reads the walk made
    bool stopped_unsized = false;    // ended early at a frame without its content size
};

using UnitWalkResult = std::variant<UnitWalk, SourceError>;

// Every block of a BGZF file, the empty end-of-file block included. A
// member that is not a BGZF block, a block that runs past the end of the
// file, or a size out of the format's bounds fails, naming the file and
// the block's compressed offset.
UnitWalkResult walk_bgzf_blocks(const ByteSource& source, const std::string& name);

// Every zstd frame of the file, in order; skippable frames are passed over
// and not listed. A bad magic number, a reserved bit or block type, a block
// larger than the format allows or a frame that runs past the end of the
// file fails, naming the file and the compressed offset. With
// `stop_at_unsized`, the walk ends at the first frame that does not record
// its content size, before its blocks (stopped_unsized set; that frame is
// not listed): enough to know that the file needs an index, without
// reading every block header.
UnitWalkResult walk_zstd_frames(const ByteSource& source, const std::string& name,
                                bool stop_at_unsized = false);

}  // namespace vorlane
