// Path-based planning: validate, open a byte source, run the streaming
// planner, close the source, then report.
#include "ffi/guard.h"
#include "ffi/validate.h"
#include "source/open_source.h"
#include "source/partition_source.h"

#include <vorlane.h>

#include <algorithm>
#include <cstring>
#include <memory>

using namespace vorlane;

namespace {

constexpr std::uint64_t kMaxWindowBytes = 1 << 20;

PlanResult plan(const char* path, uint64_t requested_partitions, ByteSpan pattern, int32_t source_mode,
                uint64_t window_bytes) {
    OpenedSource opened = open_source(static_cast<SourceMode>(source_mode), path, window_bytes);
    if (auto* error = std::get_if<SourceError>(&opened)) return *error;
    // The source is closed at the end of this scope, before the caller
    // reports anything.
    const std::unique_ptr<ByteSource> source = std::move(std::get<std::unique_ptr<ByteSource>>(opened));
    return partition_source(*source, requested_partitions, pattern, kMaxWindowBytes);
}

}  // namespace

extern "C" {

int32_t vorlane_plan_partition_ranges(const char* path, uint64_t requested_partitions,
                                      const uint8_t* delimiter, uint64_t delimiter_len, int32_t source_mode,
                                      uint64_t window_bytes, ::ByteRange* out_ranges, uint64_t capacity,
                                      uint64_t* out_count) {
    return guard_export(
        "internal error: panic in vorlane_plan_partition_ranges", int32_t{-1}, [&]() -> int32_t {
            if (path == nullptr) return fail(msg::kPathNull, int32_t{-1});
            if (const char* m = check_pattern(delimiter, delimiter_len)) return fail(m, int32_t{-1});
            if (out_count == nullptr) return fail(msg::kOutCountNull, int32_t{-1});
            if (out_ranges == nullptr && capacity != 0) return fail(msg::kOutRangesNull, int32_t{-1});
            if (requested_partitions == 0) return fail(msg::kPartitionsZero, int32_t{-1});
            if (source_mode < 0 || source_mode > 2) return fail(msg::kSourceModeInvalid, int32_t{-1});

            const PlanResult result = plan(path, requested_partitions, pattern_span(delimiter, delimiter_len),
                                           source_mode, window_bytes);
            if (const auto* error = std::get_if<SourceError>(&result)) {
                set_last_error(msg::kPlanningFailedPrefix + error->display());
                return -1;
            }
            const RangeList& ranges = std::get<RangeList>(result);
            *out_count = ranges.size();
            if (ranges.size() > capacity) return -2;
            if (!ranges.empty()) std::memcpy(out_ranges, ranges.data(), ranges.size() * sizeof(::ByteRange));
            return 0;
        });
}

}  // extern "C"
