/*
 * Decides from zstd frame headers alone whether a file can usefully be split, and builds the error
 * that refuses it.
 */
#include "source/compressed/cut_check.h"

#include "source/compressed/unit_walk.h"

#include <algorithm>

namespace vorlane {

std::variant<bool, SourceError> can_be_cut(const CompressedFile& file) {
    if (file.format != CompressedFormat::kZstd) return true;
    auto walked = walk_zstd_frames(*file.source, file.name, {.units_with_output = 2});
    if (auto* error = std::get_if<SourceError>(&walked)) return *error;
    const std::vector<CompressedUnit>& frames = std::get<UnitWalk>(walked).units;
    // A frame without a recorded size counts as holding output, since it may hold any.
    const auto holds_output = [](const CompressedUnit& f) { return f.uncompressed_len.value_or(1) != 0; };
    const auto with_output = std::count_if(frames.begin(), frames.end(), holds_output);
    // No frame with output, or two or more, means the file can be cut.
    if (with_output != 1) return true;
    const auto only = std::find_if(frames.begin(), frames.end(), holds_output);
    // A single sized frame of 0 or 1 byte can be cut, having nothing to split; a 2-byte frame, or
    // one of unknown size, cannot.
    return only->uncompressed_len.has_value() && *only->uncompressed_len <= 1;
}

SourceError cannot_be_cut(const CompressedFile& file) {
    return SourceError::detailed(file.name +
                                 ": a zstd file of a single frame cannot be cut: each partition "
                                 "would decode the whole frame; ask for 1 partition, or write the "
                                 "file in frames (pzstd does)",
                                 0, ErrorCode::kCannotCut);
}

}  // namespace vorlane
