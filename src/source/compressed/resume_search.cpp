#include "source/compressed/resume_search.h"

#include "source/compressed/unit_walk.h"

#include <algorithm>

namespace vorlane {
namespace {

ResumePoint from_index(const CompressedIndex& index, const ResumePoint& given, std::uint64_t target) {
    const auto after = std::upper_bound(
        index.points.begin(), index.points.end(), target,
        [](std::uint64_t offset, const ResumePoint& p) { return offset < p.uncompressed_offset; });
    // The first point is at (0, 0), so `after` is past it for any target.
    const ResumePoint& latest = *(after - 1);
    return latest.uncompressed_offset > given.uncompressed_offset ? latest : given;
}

}  // namespace

std::variant<ResumePoint, SourceError> latest_resume_point(const CompressedFile& file,
                                                           const CompressedIndex* index,
                                                           const ResumePoint& given, std::uint64_t target) {
    if (file.format == CompressedFormat::kPlain || target <= given.uncompressed_offset) return given;
    if (index != nullptr && file.format != CompressedFormat::kBgzf && !index->points.empty())
        return from_index(*index, given, target);
    // Where a gzip member ends only its decoding tells; a checkpoint is no
    // unit start to walk from.
    if (file.format == CompressedFormat::kGzip || given.inside_member) return given;

    const WalkBounds bounds{.from = given.compressed_offset,
                            .stop_at_unsized = true,
                            .output_past = target - given.uncompressed_offset};
    auto walked = file.format == CompressedFormat::kBgzf ? walk_bgzf_blocks(*file.source, file.name, bounds)
                                                         : walk_zstd_frames(*file.source, file.name, bounds);
    if (auto* error = std::get_if<SourceError>(&walked)) return *error;
    const UnitWalk& walk = std::get<UnitWalk>(walked);

    ResumePoint latest = given;
    std::uint64_t out = given.uncompressed_offset;
    for (const CompressedUnit& unit : walk.units) {
        if (out > target) break;
        latest = ResumePoint{};
        latest.compressed_offset = unit.compressed_offset;
        latest.uncompressed_offset = out;
        if (file.format == CompressedFormat::kBgzf) latest.unit_bytes = unit.compressed_len;
        // The walk was told to stop at frames without their size, so every
        // unit listed has one.
        out = saturating_add(out, unit.uncompressed_len.value_or(0));
    }
    // A frame without its size still starts where the frames before it end.
    if (walk.stopped_unsized && out <= target) {
        latest = ResumePoint{};
        latest.compressed_offset = walk.end_offset;
        latest.uncompressed_offset = out;
    }
    return latest;
}

}  // namespace vorlane
