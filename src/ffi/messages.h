// Every fixed message an exported function can leave in the error text,
// but those that come from opening and reading files (source/source_error.h).
#pragma once

namespace vorlane::msg {

// Each constant points at a string literal, which lives for the whole program, so fail can pass
// these pointers on as they are.
inline constexpr const char* kHandleNull = "handle is null";
inline constexpr const char* kPathNull = "path is null";
inline constexpr const char* kOutChunkNull = "out_chunk is null";
inline constexpr const char* kOutRangeNull = "out_range is null";
inline constexpr const char* kDataNull = "data is null with non-zero len";
// This is for an index past the plan's chunk count. The "internal error" text on the next line is
// only for a fixed plan whose own mapping cannot hold the index.
inline constexpr const char* kIndexOutOfBounds = "chunk index out of bounds";
inline constexpr const char* kFixedBoundsOverflow = "internal error: fixed chunk bounds overflow";
inline constexpr const char* kPartitionsZero = "requested_partitions must be > 0";
inline constexpr const char* kDelimiterLenZero = "delimiter_len must be > 0";
inline constexpr const char* kDelimiterNull = "delimiter is null";
inline constexpr const char* kDelimiterLenRange = "delimiter_len exceeds supported range";
inline constexpr const char* kOutCountNull = "out_count is null";
inline constexpr const char* kOutEndNull = "out_end is null";
inline constexpr const char* kOutRangesNull = "out_ranges is null with non-zero capacity";
// The listed values match the 0 to 2 range check in vorlane_plan_partition_ranges.
inline constexpr const char* kSourceModeInvalid = "source_mode must be 0 (mmap), 1 (windowed), or 2 (pread)";
// This is the only prefix here. plan_path_into joins it to the source error's display text.
inline constexpr const char* kPlanningFailedPrefix = "range planning failed: ";
inline constexpr const char* kDialectNull = "dialect is null";
// The size is compared with kCsvDialectFirstSize, so a caller's larger, later dialect is accepted.
inline constexpr const char* kDialectSize = "dialect size is smaller than the first version of CsvDialect";
inline constexpr const char* kDialectDelimiter = "dialect delimiter must be a byte value (0 to 255)";
inline constexpr const char* kDialectByte =
    "dialect quote, escape, comment and line_end must be a byte value (0 to 255) or -1";
// check_dialect runs this test after the byte-range tests. The line end itself may still be CR or
// LF.
inline constexpr const char* kDialectLineEndByte = "dialect delimiter, quote, escape and comment cannot be CR or LF";
// Only bytes that are set (0 or more) are compared with each other, so several fields at -1 do not
// collide.
inline constexpr const char* kDialectCollision = "dialect bytes must differ from each other";
inline constexpr const char* kHeaderFlags = "flags has bits other than VORLANE_HEADER_*";
inline constexpr const char* kOutStartNull = "out_start is null";

inline constexpr const char* kOutFormatNull = "out_format is null";
// Messages worded "with non-zero ..." mean a null pointer is accepted when its length or capacity
// is 0.
inline constexpr const char* kIndexNull = "index is null with non-zero index_len";
inline constexpr const char* kSinkNull = "sink is null";
inline constexpr const char* kSpacingSmall = "spacing must be 0 (the default, 4 MiB) or at least 65536";
inline constexpr const char* kRangeNull = "range is null";
inline constexpr const char* kOutLenNull = "out_len is null";
inline constexpr const char* kBufferNull = "buffer is null with non-zero capacity";
// This matches vorlane_reader_open's test: end < start, or skip > start.
inline constexpr const char* kRangeMalformed = "range end is before its start, or skip is past its start";
inline constexpr const char* kSinkStopped = "the caller's sink stopped the call";
inline constexpr const char* kInfoNull = "info is null";
inline constexpr const char* kInfoSize = "info size is smaller than the first version of CompressedInfo";
// vorlane_reader_read checks the reader first, then the buffer, then out_len, in that order.
inline constexpr const char* kReaderNull = "reader is null";

}  // namespace vorlane::msg
