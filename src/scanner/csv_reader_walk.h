// CSV partitioning by the rule a CSV reader reads with: boundaries fall only
// where Python's csv.reader (non-strict) and pandas' C parser end a record,
// for a dialect of field delimiter, quote, escape, comment and line end.
//
// A record ends at a line end outside a quoted field: LF, CRLF (at its LF)
// or a lone CR, or, when the dialect names one line-end byte, that byte
// alone (a CR is then an ordinary byte). Around that:
//  - a quote opens a quoted field only at the start of a field: the start
//    of the data (after a UTF-8 byte-order mark there), or right after a
//    delimiter or a line end; anywhere else it is an ordinary byte;
//  - inside a quoted field a doubled quote is a quote when double-quoting
//    is on; any other quote closes the quoting, and the byte after a closing
//    quote, unless it is a quote, a delimiter or a line end, is an ordinary
//    byte, escape and comment bytes included (both readers);
//  - an escape byte makes the next byte ordinary, line ends included, in
//    quoted and unquoted fields. An escaped CR followed by LF leaves the LF
//    to end the record (both readers read "\<CR><LF>" that way);
//  - a comment byte at a field's start or in an unquoted field makes the
//    rest of the line a comment; the line end still ends the record.
//
// Split targets, skipping and the last partition are those of
// partition_records_by_byte; a target's boundary is one past the first
// record end at or after target - 1 (one past the LF of a CRLF, never
// between CR and LF). An unclosed quote makes the rest one partition.
//
// Most files never meet a byte for which this rule and the count of quote
// bytes disagree, so the walk counts quotes a block at a time and checks, in
// the same pass, that every quote that the count says opens a field stands
// at a field's start, and that the block holds no escape or comment byte.
// Only blocks that fail that check go through the byte-at-a-time reader
// (CsvReaderState), which also finds each record end near a target.
#pragma once

#include "common/byte_range.h"
#include "common/byte_span.h"
#include "scanner/partition_csv.h"
#include "scanner/search_kernels.h"
#include "scanner/split_walk.h"

#include <cstdint>
#include <vector>

namespace vorlane {

// The dialect's bytes; -1 where it has none. The caller has checked that the
// bytes differ from each other and that none of delimiter, quote, escape and
// comment is CR or LF.
struct CsvSyntax {
    int delimiter = ',';
    int quote = '"';
    int escape = -1;
    int comment = -1;
    int line_end = -1;  // -1: LF, CRLF and lone CR
    bool doublequote = true;
};

// The reader's state between two bytes, as much of it as decides where
// records end.
enum class CsvReaderState : std::uint8_t {
    kStartRecord,    // at a record's start (or right after a line end)
    kStartField,     // right after a delimiter
    kInField,        // in an unquoted field
    kInQuoted,       // in a quoted field
    kQuoteInQuoted,  // right after a quote inside a quoted field
    kEscaped,        // right after an escape byte outside quotes
    kEscapedInQuoted,
    kComment,        // in a comment, until the line end
    kAfterCr,        // right after a CR that ended a line: a LF next belongs to it
};

class CsvReaderWalk {
public:
    CsvReaderWalk(std::uint64_t length, std::uint64_t n, const CsvSyntax& syntax);
    // A walk towards the targets given, over data that starts at a record
    // start; `at_data_start` when that is the start of the file or stream,
    // the one place where a byte-order mark is no part of the first field.
    CsvReaderWalk(PendingTargets targets, const CsvSyntax& syntax, bool at_data_start);

    // Every boundary is known; no more bytes are needed.
    bool done() const noexcept { return targets_.done(); }

    // The offset of the next byte the walk wants.
    std::uint64_t position() const noexcept { return position_; }

    // Takes the bytes at [position(), position() + bytes.size()), as far as
    // it needs them. Ignored once done().
    void feed(ByteSpan bytes);

    // The partitions; when the bytes ran out before a pending target found
    // its record end, the rest up to the length is the last partition. Call
    // once, at the end.
    RangeList finish();

private:
    void advance(const std::uint8_t* base, std::uint64_t start, std::uint64_t stop);
    void step_exact(std::uint8_t byte);
    // At the start of the data: whether `byte` belongs to a byte-order mark.
    bool take_bom_byte(std::uint8_t byte);
    void release_bom_prefix();
    // One byte at offset `at` through the reader, recording the record end
    // it reveals when that lies at or after the pending search start.
    void take(std::uint8_t byte, std::uint64_t at);
    bool to_count_state() noexcept;  // false while the reader state has no such view
    void to_reader_state() noexcept;
    void record_end(std::uint64_t at);

    PendingTargets targets_;
    CsvSyntax syntax_;
    std::uint8_t classes_[256];
    // The bytes the count's blocks are tested for, and the count of the
    // processor's kernel set.
    CsvBlockNeedles needles_;
    CountCsvBlocksKernel count_blocks_;
    std::uint64_t position_ = 0;
    bool exact_ = false;  // the reader state is current, not the count state
    bool bom_open_ = true;  // the first bytes may still be a byte-order mark
    std::uint8_t bom_matched_ = 0;
    // The quote count's view of the state (search_kernels.h), valid while
    // every block so far passed the count's check.
    CsvBlockState count_state_;
    CsvReaderState reader_state_ = CsvReaderState::kStartRecord;
};

// The record ends of a span that starts at a record start (a byte-order
// mark at its start is skipped): one past the first and one past the last
// (0 when none). A CR that is the span's last byte is not taken for one: a
// LF after it would belong to it. With `want_last` false the walk stops at
// the first, and `last` is left 0.
CsvRecordEnds csv_reader_record_ends(ByteSpan span, const CsvSyntax& syntax, bool want_last) noexcept;

// One past the first record end at or after `from` in a span that starts at
// a record start, or 0 when the span ends first (a CR as its last byte is
// not taken for one). Bytes before `from` are counted a block at a time
// where the count agrees with the reader, as the partition walk does, so
// that a stream cut into blocks is read at the planner's speed.
std::uint64_t csv_reader_record_end_from(ByteSpan span, std::uint64_t from, const CsvSyntax& syntax,
                                         bool at_data_start);

// The whole walk over an in-memory span.
RangeList partition_csv_reader(ByteSpan span, std::uint64_t n, const CsvSyntax& syntax);

}  // namespace vorlane
