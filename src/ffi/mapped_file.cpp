/*
 * Counts a chunk plan's entries and swaps a handle's plan. The handle scan and partition exports
 * store their results through replace_plan and return its count.
 */
#include "ffi/mapped_file.h"

namespace vorlane {

std::uint64_t chunk_count(const ChunkPlan& plan) noexcept {
    if (const auto* ranges = std::get_if<RangePlan>(&plan)) return ranges->ranges.size();
    if (const auto* fixed = std::get_if<FixedPlan>(&plan)) return fixed->chunk_count;
    return 0;
}

}  // namespace vorlane

std::uint64_t MappedFile::replace_plan(vorlane::ChunkPlan next) noexcept {
    plan = std::move(next);  // moving a variant of these types never throws
    return vorlane::chunk_count(plan);
}

std::uint64_t MappedFile::replace_plan(vorlane::RangeList ranges) noexcept {
    // An empty list is stored as NoPlan, so a RangePlan always holds at least one range.
    if (ranges.empty()) return replace_plan(vorlane::NoPlan{});
    return replace_plan(vorlane::RangePlan{std::move(ranges)});
}
