// Compressed files: what format a file is in, its index, record-aligned
// partitions in uncompressed coordinates, and the decoding of one partition.
// Each call opens the file, does its work and closes it; nothing is kept
// between calls but what the caller holds (the index bytes, the ranges).
#include "ffi/given_index.h"
#include "ffi/guard.h"
#include "ffi/validate.h"
#include "source/compressed/compressed_layout.h"
#include "source/compressed/compressed_plan.h"
#include "source/compressed/cut_check.h"
#include "source/compressed/index_build.h"
#include "source/compressed/read_range.h"

#include <vorlane.h>

#include <cstring>
#include <optional>

using namespace vorlane;

namespace {

// The public and internal range records must match in size so copy_out can memcpy a whole vector
// of internal ranges into the caller's array. The offset test pins skip at byte 24 of the public
// record.
static_assert(sizeof(vorlane::CompressedRange) == sizeof(::CompressedRange));
static_assert(offsetof(::CompressedRange, skip) == 24);

// The first version of CompressedInfo: a caller built against a later header
// passes a larger size, with fields this library does not write.
constexpr std::uint64_t kCompressedInfoFirstSize = 24;
// These tests fix the first version's layout at 24 bytes, with can_be_cut at byte 16, matching the
// smallest size vorlane_compressed_info accepts.
static_assert(sizeof(::CompressedInfo) == kCompressedInfoFirstSize);
static_assert(offsetof(::CompressedInfo, can_be_cut) == 16);

// Stores a SourceError as the thread's last error, with its system number, its kind and an
// optional prefix before its text. It returns the -1 that every export here uses for failure.
int32_t report(const SourceError& error, const char* prefix = "") {
    set_last_error(prefix + error.display(), error.error_number(), error.code());
    return -1;
}

// Opens the file, parses the index and runs `work(file, index-or-null)`,
// which returns 0, -2 or an error.
template <class Work>
int32_t with_file(const char* path, const uint8_t* index, uint64_t index_len, const char* prefix,
                  Work&& work) {
    // The file is opened before the index is parsed, so a bad path is reported ahead of a bad
    // index. Both failures, and any error returned by work, carry the same prefix.
    auto opened = open_compressed_file(path);
    if (auto* error = std::get_if<SourceError>(&opened)) return report(*error, prefix);
    const CompressedFile& file = std::get<CompressedFile>(opened);
    auto given = parse_given(index, index_len);
    if (auto* error = std::get_if<SourceError>(&given)) return report(*error, prefix);
    // An empty optional reaches work as a null index pointer.
    const auto& parsed = std::get<std::optional<CompressedIndex>>(given);
    std::variant<int32_t, SourceError> r = work(file, parsed ? &*parsed : nullptr);
    if (auto* error = std::get_if<SourceError>(&r)) return report(*error, prefix);
    return std::get<int32_t>(r);
}

// Turns a plan into the caller's array. An error passes through unchanged. Otherwise out_count
// always gets the full count, and when that exceeds capacity nothing is copied and -2 is returned.
// For example, 7 ranges with capacity 4 give out_count 7 and -2, so the caller can retry with 7
// slots.
std::variant<int32_t, SourceError> copy_out(const CompressedPlan& plan, ::CompressedRange* out_ranges,
                                            uint64_t capacity, uint64_t* out_count) {
    if (const auto* error = std::get_if<SourceError>(&plan)) return *error;
    const auto& ranges = std::get<std::vector<vorlane::CompressedRange>>(plan);
    *out_count = ranges.size();
    if (ranges.size() > capacity) return int32_t{-2};
    // With no ranges, memcpy is skipped, so a null out_ranges with capacity 0 is never touched.
    if (!ranges.empty()) std::memcpy(out_ranges, ranges.data(), ranges.size() * sizeof(::CompressedRange));
    return int32_t{0};
}

// Copies the public record field by field into the internal one that read_compressed_range takes.
vorlane::CompressedRange internal_range(const ::CompressedRange& r) noexcept {
    return {r.start, r.end, r.resume_at, r.skip};
}

}  // namespace

extern "C" {

// Reports the format of the file at path, and whether it needs an index only when out_needs_index
// is non-null. The outputs are written only after every fallible step has succeeded, so a failure
// leaves them as the caller gave them.
int32_t vorlane_compressed_format(const char* path, int32_t* out_format, int32_t* out_needs_index) {
    return guard_export("internal error: panic in vorlane_compressed_format", int32_t{-1}, [&]() -> int32_t {
        if (path == nullptr) return fail(msg::kPathNull, int32_t{-1});
        if (out_format == nullptr) return fail(msg::kOutFormatNull, int32_t{-1});
        auto opened = open_compressed_file(path);
        if (auto* error = std::get_if<SourceError>(&opened)) return report(*error);
        const CompressedFile& file = std::get<CompressedFile>(opened);
        // Whether a zstd file needs an index takes its frame headers; the
        // format alone takes none.
        if (out_needs_index != nullptr) {
            auto needed = needs_index(file);
            if (auto* error = std::get_if<SourceError>(&needed)) return report(*error);
            *out_needs_index = std::get<bool>(needed) ? 1 : 0;
        }
        *out_format = static_cast<int32_t>(file.format);
        return 0;
    });
}

// info->size is the caller's struct size and is read before the file is opened. A size below 24 is
// refused. A larger size is accepted, but only the first version's three fields are written.
int32_t vorlane_compressed_info(const char* path, ::CompressedInfo* info) {
    return guard_export("internal error: panic in vorlane_compressed_info", int32_t{-1}, [&]() -> int32_t {
        if (path == nullptr) return fail(msg::kPathNull, int32_t{-1});
        if (info == nullptr) return fail(msg::kInfoNull, int32_t{-1});
        if (info->size < kCompressedInfoFirstSize) return fail(msg::kInfoSize, int32_t{-1});
        auto opened = open_compressed_file(path);
        if (auto* error = std::get_if<SourceError>(&opened)) return report(*error);
        const CompressedFile& file = std::get<CompressedFile>(opened);
        auto needed = needs_index(file);
        if (auto* error = std::get_if<SourceError>(&needed)) return report(*error);
        // All three facts are gathered before any field is written, so a failure leaves info
        // unchanged.
        auto cut = can_be_cut(file);
        if (auto* error = std::get_if<SourceError>(&cut)) return report(*error);
        // Every field of the first version; later ones go behind a check
        // of the caller's size.
        info->format = static_cast<int32_t>(file.format);
        info->needs_index = std::get<bool>(needed) ? 1 : 0;
        info->can_be_cut = std::get<bool>(cut) ? 1 : 0;
        return 0;
    });
}

// Builds an index over the whole file and hands its serialized bytes to sink in one call. A
// spacing of 0 picks kDefaultSpacingBytes, and any other value below kMinSpacingBytes is refused.
int32_t vorlane_build_index(const char* path, uint64_t spacing, VorlaneProgressFn progress,
                            void* progress_context, VorlaneSinkFn sink, void* sink_context) {
    return guard_export("internal error: panic in vorlane_build_index", int32_t{-1}, [&]() -> int32_t {
        if (path == nullptr) return fail(msg::kPathNull, int32_t{-1});
        if (sink == nullptr) return fail(msg::kSinkNull, int32_t{-1});
        if (spacing != 0 && spacing < kMinSpacingBytes) return fail(msg::kSpacingSmall, int32_t{-1});
        auto opened = open_compressed_file(path);
        if (auto* error = std::get_if<SourceError>(&opened)) return report(*error);
        const CompressedFile& file = std::get<CompressedFile>(opened);
        auto built = build_index(file, spacing == 0 ? kDefaultSpacingBytes : spacing,
                                 [&](std::uint64_t done, std::uint64_t total) {
                                     if (progress != nullptr) progress(progress_context, done, total);
                                 });
        if (auto* error = std::get_if<SourceError>(&built)) return report(*error);
        const std::vector<std::uint8_t> bytes = serialize_index(std::get<CompressedIndex>(built));
        // A nonzero return from sink counts as the host stopping and is reported as a failure,
        // even though every byte was already handed over.
        if (sink(sink_context, bytes.data(), bytes.size()) != 0) return fail(msg::kSinkStopped, int32_t{-1});
        return 0;
    });
}

// Plans record-aligned ranges of the uncompressed content, split at delimiter, for
// requested_partitions. The arguments are checked in a fixed order, so the first bad one decides
// the message.
int32_t vorlane_plan_compressed_ranges(const char* path, const uint8_t* index, uint64_t index_len,
                                       uint64_t requested_partitions, const uint8_t* delimiter,
                                       uint64_t delimiter_len, ::CompressedRange* out_ranges,
                                       uint64_t capacity, uint64_t* out_count) {
    return guard_export(
        "internal error: panic in vorlane_plan_compressed_ranges", int32_t{-1}, [&]() -> int32_t {
            if (path == nullptr) return fail(msg::kPathNull, int32_t{-1});
            // A null index is accepted only with length 0, which means no index is given.
            if (index == nullptr && index_len != 0) return fail(msg::kIndexNull, int32_t{-1});
            if (const char* m = check_pattern(delimiter, delimiter_len)) return fail(m, int32_t{-1});
            if (out_count == nullptr) return fail(msg::kOutCountNull, int32_t{-1});
            if (out_ranges == nullptr && capacity != 0) return fail(msg::kOutRangesNull, int32_t{-1});
            if (requested_partitions == 0) return fail(msg::kPartitionsZero, int32_t{-1});
            const ByteSpan pattern = pattern_span(delimiter, delimiter_len);
            // Errors from opening, from parsing the index or from planning all get the
            // planning-failed prefix. The result goes through copy_out, so an array that is too
            // small yields -2 with out_count set.
            return with_file(path, index, index_len, msg::kPlanningFailedPrefix,
                             [&](const CompressedFile& file, const CompressedIndex* parsed) {
                                 return copy_out(
                                     plan_compressed_records(file, parsed, requested_partitions, pattern),
                                     out_ranges, capacity, out_count);
                             });
        });
}

// Follows the same flow as the delimiter planner, but records end by the dialect's CSV rules.
// check_dialect validates the dialect and fills syntax before any file is opened.
int32_t vorlane_plan_compressed_csv_ranges(const char* path, const uint8_t* index, uint64_t index_len,
                                           uint64_t requested_partitions, const ::CsvDialect* dialect,
                                           ::CompressedRange* out_ranges, uint64_t capacity,
                                           uint64_t* out_count) {
    return guard_export(
        "internal error: panic in vorlane_plan_compressed_csv_ranges", int32_t{-1}, [&]() -> int32_t {
            if (path == nullptr) return fail(msg::kPathNull, int32_t{-1});
            if (index == nullptr && index_len != 0) return fail(msg::kIndexNull, int32_t{-1});
            CsvSyntax syntax;
            if (const char* m = check_dialect(dialect, syntax)) return fail(m, int32_t{-1});
            if (out_count == nullptr) return fail(msg::kOutCountNull, int32_t{-1});
            if (out_ranges == nullptr && capacity != 0) return fail(msg::kOutRangesNull, int32_t{-1});
            if (requested_partitions == 0) return fail(msg::kPartitionsZero, int32_t{-1});
            return with_file(path, index, index_len, msg::kPlanningFailedPrefix,
                             [&](const CompressedFile& file, const CompressedIndex* parsed) {
                                 return copy_out(
                                     plan_compressed_csv(file, parsed, requested_partitions, syntax),
                                     out_ranges, capacity, out_count);
                             });
        });
}

int32_t vorlane_read_compressed_range(const char* path, const uint8_t* index, uint64_t index_len,
                                      const ::CompressedRange* range, uint8_t* buffer, uint64_t capacity,
                                      uint64_t* out_len) {
    return guard_export(
        "internal error: panic in vorlane_read_compressed_range", int32_t{-1}, [&]() -> int32_t {
            if (path == nullptr) return fail(msg::kPathNull, int32_t{-1});
            if (index == nullptr && index_len != 0) return fail(msg::kIndexNull, int32_t{-1});
            if (range == nullptr) return fail(msg::kRangeNull, int32_t{-1});
            if (out_len == nullptr) return fail(msg::kOutLenNull, int32_t{-1});
            if (buffer == nullptr && capacity != 0) return fail(msg::kBufferNull, int32_t{-1});
            // A range needs start <= end and skip <= start. For example, start 100, end 250 and
            // skip 30 pass, and need at least 150 bytes of capacity.
            if (range->end < range->start || range->skip > range->start)
                return fail(msg::kRangeMalformed, int32_t{-1});
            const uint64_t length = range->end - range->start;
            // The size test runs before the file is opened, so a short buffer costs no decoding,
            // and out_len tells the caller how much to allocate.
            if (length > capacity) {
                *out_len = length;
                return -2;
            }
            return with_file(
                path, index, index_len, "", [&](const CompressedFile& file, const CompressedIndex* parsed) {
                    uint64_t written = 0;
                    auto error =
                        read_compressed_range(file, parsed, internal_range(*range), [&](ByteSpan piece) {
                            // Pieces are appended back to back in the order they arrive. Returning
                            // true asks for the next piece.
                            std::memcpy(buffer + written, piece.data(), piece.size());
                            written += piece.size();
                            return true;
                        });
                    if (error) return std::variant<int32_t, SourceError>(*error);
                    *out_len = written;
                    return std::variant<int32_t, SourceError>(int32_t{0});
                });
        });
}

// Works like the read above, but hands each decoded piece to sink as it arrives, so no buffer the
// size of the range is needed.
int32_t vorlane_stream_compressed_range(const char* path, const uint8_t* index, uint64_t index_len,
                                        const ::CompressedRange* range, VorlaneSinkFn sink,
                                        void* sink_context) {
    return guard_export(
        "internal error: panic in vorlane_stream_compressed_range", int32_t{-1}, [&]() -> int32_t {
            if (path == nullptr) return fail(msg::kPathNull, int32_t{-1});
            if (index == nullptr && index_len != 0) return fail(msg::kIndexNull, int32_t{-1});
            if (range == nullptr) return fail(msg::kRangeNull, int32_t{-1});
            if (sink == nullptr) return fail(msg::kSinkNull, int32_t{-1});
            if (range->end < range->start || range->skip > range->start)
                return fail(msg::kRangeMalformed, int32_t{-1});
            return with_file(
                path, index, index_len, "", [&](const CompressedFile& file, const CompressedIndex* parsed) {
                    bool stopped = false;
                    auto error =
                        read_compressed_range(file, parsed, internal_range(*range), [&](ByteSpan piece) {
                            // A nonzero return from sink stops decoding. stopped is tested before
                            // error, so a stop is reported as kStopped whatever the reader
                            // returned for the cut-short read.
                            stopped = sink(sink_context, piece.data(), piece.size()) != 0;
                            return !stopped;
                        });
                    if (stopped)
                        return std::variant<int32_t, SourceError>(SourceError::fixed(msg::kSinkStopped).with_code(ErrorCode::kStopped));
                    if (error) return std::variant<int32_t, SourceError>(*error);
                    return std::variant<int32_t, SourceError>(int32_t{0});
                });
        });
}

}  // extern "C"
