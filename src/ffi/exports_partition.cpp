// Record partitioning over a handle's mapping.
#include "ffi/guard.h"
#include "ffi/mapped_file.h"
#include "ffi/validate.h"
#include "source/mapped_plans.h"

#include <vorlane.h>

using namespace vorlane;

extern "C" {

uint64_t vorlane_partition_records(MappedFile* handle, uint64_t requested_partitions, uint8_t delimiter) {
    return guard_export("internal error: panic in vorlane_partition_records", uint64_t{0}, [&]() -> uint64_t {
        // The check order sets which message a caller sees when several arguments are bad.
        if (handle == nullptr) return fail(msg::kHandleNull, uint64_t{0});
        // An empty file has nothing to plan, whatever the count.
        if (handle->mapping.length() == 0) return handle->replace_plan(NoPlan{});
        // Zero partitions is rejected only after the empty-file check, so an empty file with a
        // request of 0 still succeeds and returns 0.
        if (requested_partitions == 0) return fail(msg::kPartitionsZero, uint64_t{0});
        // The single delimiter byte becomes a one-byte span over the parameter itself. That
        // parameter lives for the whole call.
        return handle->replace_plan(
            partition_mapping(handle->mapping, requested_partitions, ByteSpan(&delimiter, 1)));
    });
}

uint64_t vorlane_partition_records_pattern(MappedFile* handle, uint64_t requested_partitions,
                                           const uint8_t* delimiter, uint64_t delimiter_len) {
    return guard_export(
        "internal error: panic in vorlane_partition_records_pattern", uint64_t{0}, [&]() -> uint64_t {
            if (handle == nullptr) return fail(msg::kHandleNull, uint64_t{0});
            // The pattern is checked before the empty-file shortcut, so a bad pattern fails even
            // when the file is empty.
            if (const char* m = check_pattern(delimiter, delimiter_len)) return fail(m, uint64_t{0});
            if (handle->mapping.length() == 0) return handle->replace_plan(NoPlan{});
            if (requested_partitions == 0) return fail(msg::kPartitionsZero, uint64_t{0});
            return handle->replace_plan(partition_mapping(handle->mapping, requested_partitions,
                                                          pattern_span(delimiter, delimiter_len)));
        });
}

}  // extern "C"
