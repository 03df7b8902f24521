// CSV partitioning: over a handle's mapping, straight from a path, and the
// record ends of a buffer for callers that cut records themselves.
#include "ffi/guard.h"
#include "ffi/mapped_file.h"
#include "ffi/messages.h"
#include "ffi/path_plan.h"
#include "ffi/validate.h"
#include "source/mapped_plans.h"
#include "scanner/csv_header.h"
#include "scanner/csv_reader_walk.h"
#include "scanner/partition_csv.h"
#include "source/partition_csv_source.h"

#include <vorlane.h>

using namespace vorlane;

namespace {

// The read window of modes 1 and 2: large enough that the system reads
// ahead in big requests and a call costs few reads, small enough to keep
// the planner's memory at about a MiB.
constexpr std::uint64_t kCsvWindowBytes = 1 << 20;

}  // namespace

extern "C" {

// Plans CSV partitions over the handle's mapping, with quote as the quoting byte, and stores the
// plan in the handle through replace_plan, whose result is returned. A refused argument returns 0.
uint64_t vorlane_partition_csv(MappedFile* handle, uint64_t requested_partitions, uint8_t quote) {
    return guard_export("internal error: panic in vorlane_partition_csv", uint64_t{0}, [&]() -> uint64_t {
        if (handle == nullptr) return fail(msg::kHandleNull, uint64_t{0});
        // An empty file has nothing to plan, whatever the count.
        if (handle->mapping.length() == 0) return handle->replace_plan(NoPlan{});
        if (requested_partitions == 0) return fail(msg::kPartitionsZero, uint64_t{0});
        return handle->replace_plan(partition_csv_mapping(handle->mapping, requested_partitions, quote));
    });
}

// Plans CSV ranges straight from a path, without a handle. source_mode (0 to 2) and window_bytes
// tell plan_path_into how to read the file. Results are copied into out_ranges up to capacity, and
// out_count is set.
int32_t vorlane_plan_csv_ranges(const char* path, uint64_t requested_partitions, uint8_t quote,
                                int32_t source_mode, uint64_t window_bytes, ::ByteRange* out_ranges,
                                uint64_t capacity, uint64_t* out_count) {
    return guard_export("internal error: panic in vorlane_plan_csv_ranges", int32_t{-1}, [&]() -> int32_t {
        if (path == nullptr) return fail(msg::kPathNull, int32_t{-1});
        if (out_count == nullptr) return fail(msg::kOutCountNull, int32_t{-1});
        if (out_ranges == nullptr && capacity != 0) return fail(msg::kOutRangesNull, int32_t{-1});
        if (requested_partitions == 0) return fail(msg::kPartitionsZero, int32_t{-1});
        if (source_mode < 0 || source_mode > 2) return fail(msg::kSourceModeInvalid, int32_t{-1});

        return plan_path_into(
            path, source_mode, window_bytes,
            [&](const ByteSource& source) {
                // The planner always gets the fixed 1 MiB window here, whatever window_bytes the
                // caller passed to plan_path_into.
                return partition_csv_source(source, requested_partitions, quote, kCsvWindowBytes);
            },
            out_ranges, capacity, out_count);
    });
}

// Finds record ends in a caller's buffer. out_first and out_last are each optional, and the last
// end is searched for only when out_last is non-null.
int32_t vorlane_csv_record_ends(const uint8_t* data, uint64_t len, uint8_t quote, uint64_t* out_first,
                                uint64_t* out_last) {
    return guard_export("internal error: panic in vorlane_csv_record_ends", int32_t{-1}, [&]() -> int32_t {
        if (data == nullptr && len != 0) return fail(msg::kDataNull, int32_t{-1});
        // A length of 0 makes an empty span whatever data is, so a null pointer with length 0 is
        // accepted.
        const ByteSpan span = len != 0 ? ByteSpan(data, static_cast<std::size_t>(len)) : ByteSpan();
        const CsvRecordEnds ends = csv_record_ends(span, quote, out_last != nullptr);
        if (out_first != nullptr) *out_first = ends.first;
        if (out_last != nullptr) *out_last = ends.last;
        return 0;
    });
}

// The dialect variant of vorlane_partition_csv. The dialect is checked before the emptiness test,
// so a bad dialect is refused even for an empty file.
uint64_t vorlane_partition_csv_dialect(MappedFile* handle, uint64_t requested_partitions,
                                       const ::CsvDialect* dialect) {
    return guard_export("internal error: panic in vorlane_partition_csv_dialect", uint64_t{0}, [&]() -> uint64_t {
        if (handle == nullptr) return fail(msg::kHandleNull, uint64_t{0});
        CsvSyntax syntax;
        if (const char* m = check_dialect(dialect, syntax)) return fail(m, uint64_t{0});
        // An empty file has nothing to plan, whatever the count.
        if (handle->mapping.length() == 0) return handle->replace_plan(NoPlan{});
        if (requested_partitions == 0) return fail(msg::kPartitionsZero, uint64_t{0});
        // syntax, filled by check_dialect, carries the dialect's rules into the reader-based
        // planner.
        return handle->replace_plan(partition_csv_reader_mapping(handle->mapping, requested_partitions, syntax));
    });
}

// The dialect variant of vorlane_plan_csv_ranges. It runs the same checks in the same order once
// the dialect has been validated into syntax.
int32_t vorlane_plan_csv_dialect_ranges(const char* path, uint64_t requested_partitions, const ::CsvDialect* dialect,
                                        int32_t source_mode, uint64_t window_bytes, ::ByteRange* out_ranges,
                                        uint64_t capacity, uint64_t* out_count) {
    return guard_export("internal error: panic in vorlane_plan_csv_dialect_ranges", int32_t{-1}, [&]() -> int32_t {
        if (path == nullptr) return fail(msg::kPathNull, int32_t{-1});
        CsvSyntax syntax;
        if (const char* m = check_dialect(dialect, syntax)) return fail(m, int32_t{-1});
        if (out_count == nullptr) return fail(msg::kOutCountNull, int32_t{-1});
        if (out_ranges == nullptr && capacity != 0) return fail(msg::kOutRangesNull, int32_t{-1});
        if (requested_partitions == 0) return fail(msg::kPartitionsZero, int32_t{-1});
        if (source_mode < 0 || source_mode > 2) return fail(msg::kSourceModeInvalid, int32_t{-1});

        return plan_path_into(
            path, source_mode, window_bytes,
            [&](const ByteSource& source) {
                return partition_csv_reader_source(source, requested_partitions, syntax, kCsvWindowBytes);
            },
            out_ranges, capacity, out_count);
    });
}

int32_t vorlane_csv_dialect_record_ends(const uint8_t* data, uint64_t len, const ::CsvDialect* dialect,
                                        uint64_t* out_first, uint64_t* out_last) {
    return guard_export("internal error: panic in vorlane_csv_dialect_record_ends", int32_t{-1}, [&]() -> int32_t {
        if (data == nullptr && len != 0) return fail(msg::kDataNull, int32_t{-1});
        CsvSyntax syntax;
        if (const char* m = check_dialect(dialect, syntax)) return fail(m, int32_t{-1});
        const ByteSpan span = len != 0 ? ByteSpan(data, static_cast<std::size_t>(len)) : ByteSpan();
        // As in the quote-byte variant, passing false skips the search for the last end when
        // out_last is null.
        const CsvRecordEnds ends = csv_reader_record_ends(span, syntax, out_last != nullptr);
        if (out_first != nullptr) *out_first = ends.first;
        if (out_last != nullptr) *out_last = ends.last;
        return 0;
    });
}

// Writes to out_end the record end that csv_reader_record_end_from finds from offset from. Any
// nonzero at_stream_start counts as true.
int32_t vorlane_csv_dialect_record_end_from(const uint8_t* data, uint64_t len, const ::CsvDialect* dialect,
                                            uint64_t from, int32_t at_stream_start, uint64_t* out_end) {
    return guard_export("internal error: panic in vorlane_csv_dialect_record_end_from", int32_t{-1}, [&]() -> int32_t {
        if (data == nullptr && len != 0) return fail(msg::kDataNull, int32_t{-1});
        CsvSyntax syntax;
        if (const char* m = check_dialect(dialect, syntax)) return fail(m, int32_t{-1});
        // Unlike the record-ends calls, the output here is required, because the function has no
        // other result.
        if (out_end == nullptr) return fail(msg::kOutEndNull, int32_t{-1});
        const ByteSpan span = len != 0 ? ByteSpan(data, static_cast<std::size_t>(len)) : ByteSpan();
        *out_end = csv_reader_record_end_from(span, from, syntax, at_stream_start != 0);
        return 0;
    });
}

// Finds header row number row in the buffer and writes its byte bounds. flags may combine only the
// three known header bits, and any other bit is refused before any scanning.
int32_t vorlane_csv_header_row(const uint8_t* data, uint64_t len, const ::CsvDialect* dialect, uint64_t row,
                               uint32_t flags, uint64_t* out_start, uint64_t* out_end) {
    return guard_export("internal error: panic in vorlane_csv_header_row", int32_t{-1}, [&]() -> int32_t {
        constexpr uint32_t kKnownFlags =
            VORLANE_HEADER_FILE_START | VORLANE_HEADER_FILE_END | VORLANE_HEADER_BLANK_ROWS;
        if (data == nullptr && len != 0) return fail(msg::kDataNull, int32_t{-1});
        CsvSyntax syntax;
        if (const char* m = check_dialect(dialect, syntax)) return fail(m, int32_t{-1});
        if ((flags & ~kKnownFlags) != 0) return fail(msg::kHeaderFlags, int32_t{-1});
        if (out_start == nullptr) return fail(msg::kOutStartNull, int32_t{-1});
        if (out_end == nullptr) return fail(msg::kOutEndNull, int32_t{-1});
        const ByteSpan span = len != 0 ? ByteSpan(data, static_cast<std::size_t>(len)) : ByteSpan();
        CsvHeaderOptions options;
        // Each flag bit sets one option. For example, flags holding only VORLANE_HEADER_FILE_START
        // give at_file_start true and the other two false.
        options.at_file_start = (flags & VORLANE_HEADER_FILE_START) != 0;
        options.at_file_end = (flags & VORLANE_HEADER_FILE_END) != 0;
        options.blank_lines_are_rows = (flags & VORLANE_HEADER_BLANK_ROWS) != 0;
        // Both bounds are written unconditionally from what csv_header_row returns, and the call
        // reports success.
        const CsvHeaderRow found = csv_header_row(span, syntax, row, options);
        *out_start = found.start;
        *out_end = found.end;
        return 0;
    });
}

}  // extern "C"
