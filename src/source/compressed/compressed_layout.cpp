/*
 * Works out where decoding can resume in a compressed file, and how long its output is.
 * describe_layout chooses a source by format: a plain file gets a single point at zero. BGZF and
 * fully sized zstd files are planned from a walk of their unit headers, which from_units turns
 * into points. gzip files and unsized zstd files take the index's points, once check_index_matches
 * accepts the index. point_for then maps any output offset to the point that decoding for it
 * starts from, and needs_index tells callers beforehand whether the index path will be taken.
 */
#include "source/compressed/compressed_layout.h"

#include "source/compressed/unit_walk.h"

#include <algorithm>

namespace vorlane {

// Needs at least one point, sorted by uncompressed_offset. With points at 0, 100 and 250, offset
// 100 gives the point at 100 and offset 99 gives the one at 0.
const ResumePoint& CompressedLayout::point_for(std::uint64_t offset) const noexcept {
    const auto after =
        std::upper_bound(points.begin(), points.end(), offset,
                         [](std::uint64_t o, const ResumePoint& p) { return o < p.uncompressed_offset; });
    // Steps back from the first point past the offset; an offset before every point falls back to
    // the first.
    return after == points.begin() ? points.front() : *(after - 1);
}

namespace {

// Points from units whose sizes are all known: one per unit that has
// output, the first moved to offset 0 so that anything before it (a
// skippable frame) is decoded from the start.
CompressedLayout from_units(CompressedFormat format, const std::vector<CompressedUnit>& units) {
    CompressedLayout layout;
    layout.format = format;
    layout.points.push_back(ResumePoint{});
    std::uint64_t out = 0;
    for (const CompressedUnit& unit : units) {
        // Adds a point only once output has grown past the last point. Units of outputs 0, 50, 0,
        // 30 get points at 0 and at the third unit (offset 50); the fourth also starts at 50 and
        // adds none.
        if (out > layout.points.back().uncompressed_offset) {
            ResumePoint p;
            p.compressed_offset = unit.compressed_offset;
            p.uncompressed_offset = out;
            p.unit_bytes = unit.compressed_len;
            layout.points.push_back(std::move(p));
        }
        // Dereferenced unchecked: the caller passes only walks whose units all record their size.
        out += *unit.uncompressed_len;
    }
    layout.uncompressed_len = out;
    return layout;
}

SourceError index_needed(const CompressedFile& file, const char* why) {
    return SourceError::detailed(file.name + ": " + why + ": build its index first (vorlane_build_index)", 0,
                                 ErrorCode::kNeedsIndex);
}

}  // namespace

std::variant<CompressedLayout, SourceError> describe_layout(const CompressedFile& file,
                                                            const CompressedIndex* index, LayoutCost* cost) {
    if (file.format == CompressedFormat::kPlain) {
        CompressedLayout layout;
        layout.uncompressed_len = file.source->len();
        layout.points.push_back(ResumePoint{});
        return layout;
    }
    // A BGZF file's index is neither read nor checked.
    if (index != nullptr && file.format != CompressedFormat::kBgzf) {
        if (auto r = check_index_matches(*index, file.identity, file.format, file.name);
            std::holds_alternative<SourceError>(r))
            return std::get<SourceError>(r);
    }
    if (file.format == CompressedFormat::kGzip) {
        if (index == nullptr)
            return index_needed(file, "a gzip file that is not BGZF is planned through its index");
    } else {
        // Without an index, a zstd walk ends at the first frame without its
        // size: the file cannot be planned then, and the caller learns it
        // without a read of every block header first.
        auto walked = file.format == CompressedFormat::kBgzf
                          ? walk_bgzf_blocks(*file.source, file.name)
                          : walk_zstd_frames(*file.source, file.name, {.stop_at_unsized = index == nullptr});
        if (auto* error = std::get_if<SourceError>(&walked)) return *error;
        const UnitWalk& walk = std::get<UnitWalk>(walked);
        if (cost != nullptr) cost->header_reads += walk.header_reads;
        const bool sized = !walk.stopped_unsized &&
                           std::all_of(walk.units.begin(), walk.units.end(), [](const CompressedUnit& u) {
                               return u.uncompressed_len.has_value();
                           });
        if (sized) return from_units(file.format, walk.units);
        if (index == nullptr) return index_needed(file, "its zstd frames do not record their output size");
    }
    // index is non-null here: a gzip file without one and an unsized zstd file without one have
    // already returned.
    CompressedLayout layout;
    layout.format = file.format;
    layout.uncompressed_len = index->uncompressed_len;
    layout.points = index->points;
    return layout;
}

// Plain and BGZF files never need one; only the zstd case reads headers.
std::variant<bool, SourceError> needs_index(const CompressedFile& file) {
    if (file.format == CompressedFormat::kGzip) return true;
    if (file.format != CompressedFormat::kZstd) return false;
    auto walked = walk_zstd_frames(*file.source, file.name, {.stop_at_unsized = true});
    if (auto* error = std::get_if<SourceError>(&walked)) return *error;
    return std::get<UnitWalk>(walked).stopped_unsized;
}

}  // namespace vorlane
