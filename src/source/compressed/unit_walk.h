// The units of the formats made of independent pieces, found from their
// headers alone: BGZF blocks (each names its compressed size in its extra
// field and its uncompressed size in its trailer) and zstd frames (each
// names where it ends through its block headers, and often its content
// size). Nothing is decompressed.
#pragma once

#include "common/checked_math.h"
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
    // Where the walk ended: past the last unit listed, or at the first byte
    // of the frame it stopped at without listing it.
    std::uint64_t end_offset = 0;
};

using UnitWalkResult = std::variant<UnitWalk, SourceError>;

// Where a walk starts and what ends it early; the defaults walk every unit
// of the file. A walk that ends early reads no header past the unit it ends
// at, so a question about the first units of a large file costs a few reads.
struct WalkBounds {
    // The compressed offset of the first unit to list: 0, or one that a
    // walk (or an index) found to start a unit.
    std::uint64_t from = 0;
    // zstd: end at the first frame that does not record its content size,
    // before its blocks (stopped_unsized set; that frame is not listed):
    // enough to know that the file needs an index.
    bool stop_at_unsized = false;
    // End after the unit that takes the output of the units listed past
    // this many bytes (a frame without its content size adds nothing): the
    // unit that holds output byte `output_past` counted from `from`.
    std::uint64_t output_past = UINT64_MAX;
    // End after this many units that may hold output (a frame that records
    // a content size of 0 does not count).
    std::uint64_t units_with_output = UINT64_MAX;
};

// The blocks of a BGZF file, the empty end-of-file block included. A
// member that is not a BGZF block, a block that runs past the end of the
// file, or a size out of the format's bounds fails, naming the file and
// the block's compressed offset.
UnitWalkResult walk_bgzf_blocks(const ByteSource& source, const std::string& name,
                                const WalkBounds& bounds = {});

// The zstd frames of the file, in order; skippable frames are passed over
// and not listed. A bad magic number, a reserved bit or block type, a block
// larger than the format allows or a frame that runs past the end of the
// file fails, naming the file and the compressed offset.
UnitWalkResult walk_zstd_frames(const ByteSource& source, const std::string& name,
                                const WalkBounds& bounds = {});

// What a walk has listed, against its bounds.
class WalkLimit {
public:
    explicit WalkLimit(const WalkBounds& bounds) noexcept : bounds_(bounds) {}

    // Counts a unit just listed; true when the walk ends after it.
    bool ends_after(const CompressedUnit& unit) noexcept {
        if (unit.uncompressed_len) output_ = saturating_add(output_, *unit.uncompressed_len);
        if (unit.uncompressed_len.value_or(1) != 0) ++with_output_;
        return output_ > bounds_.output_past || with_output_ >= bounds_.units_with_output;
    }

private:
    const WalkBounds& bounds_;
    std::uint64_t output_ = 0;
    std::uint64_t with_output_ = 0;
};

}  // namespace vorlane
