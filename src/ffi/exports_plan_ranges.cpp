// Path-based planning: validate, open a byte source, run the streaming
// planner, close the source, then report.
#include "ffi/guard.h"
#include "ffi/path_plan.h"
#include "ffi/validate.h"
#include "source/partition_source.h"

#include <vorlane.h>

using namespace vorlane;

namespace {

// The planner is given this 1 MiB (1048576-byte) window cap no matter what the caller passed.
constexpr std::uint64_t kMaxWindowBytes = 1 << 20;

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
            // A null array is allowed with capacity 0, which lets a caller ask for the count
            // first. With 3 ranges the call returns -2 and sets *out_count to 3.
            if (out_ranges == nullptr && capacity != 0) return fail(msg::kOutRangesNull, int32_t{-1});
            if (requested_partitions == 0) return fail(msg::kPartitionsZero, int32_t{-1});
            // The mode must be 0 to 2 before plan_path_into casts it to SourceMode.
            if (source_mode < 0 || source_mode > 2) return fail(msg::kSourceModeInvalid, int32_t{-1});

            const ByteSpan pattern = pattern_span(delimiter, delimiter_len);
            // window_bytes goes only to opening the source. The planner below gets
            // kMaxWindowBytes.
            return plan_path_into(
                path, source_mode, window_bytes,
                [&](const ByteSource& source) {
                    return partition_source(source, requested_partitions, pattern, kMaxWindowBytes);
                },
                out_ranges, capacity, out_count);
        });
}

}  // extern "C"
