// Target-size scanning over a handle's mapping.
#include "ffi/guard.h"
#include "ffi/mapped_file.h"
#include "ffi/validate.h"
#include "source/mapped_plans.h"

#include <vorlane.h>

using namespace vorlane;

extern "C" {

uint64_t vorlane_scan_chunks_ex(MappedFile* handle, uint64_t target_size, uint8_t delimiter) {
    // Shares its fence text with vorlane_scan_chunks, which is only a
    // shorthand for this function.
    return guard_export("internal error: panic in vorlane_scan_chunks", uint64_t{0}, [&]() -> uint64_t {
        if (handle == nullptr) return fail(msg::kHandleNull, uint64_t{0});
        // An empty file clears the plan and returns 0 before scan_mapping runs.
        if (handle->mapping.length() == 0) return handle->replace_plan(NoPlan{});
        // target_size is passed on unchecked, so 0 is not rejected here.
        return handle->replace_plan(scan_mapping(handle->mapping, target_size, ByteSpan(&delimiter, 1)));
    });
}

uint64_t vorlane_scan_chunks(MappedFile* handle, uint64_t target_size) {
    // The shorthand splits on byte 0x0A, line feed. It shares vorlane_scan_chunks_ex's fence, so
    // the fence text is the same.
    return vorlane_scan_chunks_ex(handle, target_size, 0x0A);
}

uint64_t vorlane_scan_chunks_pattern(MappedFile* handle, uint64_t target_size, const uint8_t* delimiter,
                                     uint64_t delimiter_len) {
    return guard_export(
        "internal error: panic in vorlane_scan_chunks_pattern", uint64_t{0}, [&]() -> uint64_t {
            if (handle == nullptr) return fail(msg::kHandleNull, uint64_t{0});
            if (const char* m = check_pattern(delimiter, delimiter_len)) return fail(m, uint64_t{0});
            // There is no empty-file shortcut here: scan_mapping also receives an empty mapping,
            // after the pattern has passed its checks.
            return handle->replace_plan(
                scan_mapping(handle->mapping, target_size, pattern_span(delimiter, delimiter_len)));
        });
}

}  // extern "C"
