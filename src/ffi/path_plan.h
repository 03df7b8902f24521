// What the path-based planners share after their own argument checks: open
// the source of the requested mode, plan over it, close it, and report the
// ranges by the array protocol (0 with the ranges, -2 with the needed count
// when the array is too small, -1 with the error text).
#pragma once

#include "ffi/error_channel.h"
#include "ffi/messages.h"
#include "source/open_source.h"
#include "source/partition_source.h"

#include <vorlane.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

namespace vorlane {

// `plan_over(const ByteSource&) -> PlanResult` runs the planner. The source
// is closed before anything is reported, so a caller never sees a result
// while the file is still open.
template <class PlanOver>
std::int32_t plan_path_into(const char* path, std::int32_t source_mode, std::uint64_t window_bytes,
                            PlanOver&& plan_over, ::ByteRange* out_ranges, std::uint64_t capacity,
                            std::uint64_t* out_count) {
    PlanResult result = [&]() -> PlanResult {
        OpenedSource opened = open_source(static_cast<SourceMode>(source_mode), path, window_bytes);
        if (auto* error = std::get_if<SourceError>(&opened)) return std::move(*error);
        const std::unique_ptr<ByteSource> source = std::move(std::get<std::unique_ptr<ByteSource>>(opened));
        return std::forward<PlanOver>(plan_over)(*source);
    }();
    if (const auto* error = std::get_if<SourceError>(&result)) {
        set_last_error(msg::kPlanningFailedPrefix + error->display(), error->error_number(), error->code());
        return -1;
    }
    const RangeList& ranges = std::get<RangeList>(result);
    *out_count = ranges.size();
    if (ranges.size() > capacity) return -2;
    static_assert(sizeof(vorlane::ByteRange) == sizeof(::ByteRange));
    if (!ranges.empty()) std::memcpy(out_ranges, ranges.data(), ranges.size() * sizeof(::ByteRange));
    return 0;
}

}  // namespace vorlane
