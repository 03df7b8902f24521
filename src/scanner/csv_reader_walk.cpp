// Why counting quotes is exact on a plain block: a reader and the count
// disagree only when the count takes a quote for an opening one that the
// reader reads as an ordinary byte, which happens exactly when that quote
// does not stand at a field's start (after a closing quote, after a byte in
// an unquoted field) or when an escape or comment byte changes what the
// bytes after it mean. A closing quote followed by an ordinary byte needs no
// check of its own: the field then runs on unquoted to its delimiter or line
// end, where the count also sees it, and only a quote inside it could
// mislead the count, which the opening check catches. Line ends are not the
// count's business: the reader finds them when it steps towards a target.
#include "scanner/csv_reader_walk.h"

#include "common/checked_math.h"
#include "scanner/search_kernels.h"
#include "scanner/split_walk.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>


namespace vorlane {
namespace {

enum ByteClass : std::uint8_t { kOther, kDelimiter, kQuote, kEscape, kComment, kLineEnd, kCarriageReturn };

constexpr std::uint8_t kBom[3] = {0xEF, 0xBB, 0xBF};
constexpr std::size_t kBlockBytes = kCsvBlockBytes;

void fill_classes(const CsvSyntax& s, std::uint8_t (&classes)[256]) {
    std::memset(classes, kOther, sizeof classes);
    if (s.line_end < 0) {
        classes[static_cast<std::uint8_t>('\n')] = kLineEnd;
        classes[static_cast<std::uint8_t>('\r')] = kCarriageReturn;
    } else {
        classes[s.line_end] = kLineEnd;
    }
    classes[s.delimiter] = kDelimiter;
    if (s.quote >= 0) classes[s.quote] = kQuote;
    if (s.escape >= 0) classes[s.escape] = kEscape;
    if (s.comment >= 0) classes[s.comment] = kComment;
}

// One step of the reader over one byte of class `c`: the state after it,
// and whether a record ended at this byte (a LF or the line-end byte) or at
// the byte before (a lone CR, known only at the byte after it).
struct CsvReaderStep {
    CsvReaderState next;
    bool ends_record;
    bool ends_before;
};

CsvReaderStep step(bool doublequote, CsvReaderState state, std::uint8_t c) noexcept {
    using S = CsvReaderState;
    switch (state) {
        case S::kAfterCr: {
            if (c == kLineEnd) return {S::kStartRecord, true, false};  // the LF of a CRLF
            // A lone CR: its record ended at it; this byte starts the next.
            CsvReaderStep next = step(doublequote, S::kStartRecord, c);
            next.ends_before = true;
            return next;
        }
        case S::kStartRecord:
        case S::kStartField:
            switch (c) {
                case kLineEnd: return {S::kStartRecord, true, false};
                case kCarriageReturn: return {S::kAfterCr, false, false};
                case kQuote: return {S::kInQuoted, false, false};
                case kEscape: return {S::kEscaped, false, false};
                case kComment: return {S::kComment, false, false};
                case kDelimiter: return {S::kStartField, false, false};
                default: return {S::kInField, false, false};
            }
        case S::kInField:
            switch (c) {
                case kLineEnd: return {S::kStartRecord, true, false};
                case kCarriageReturn: return {S::kAfterCr, false, false};
                case kEscape: return {S::kEscaped, false, false};
                case kComment: return {S::kComment, false, false};
                case kDelimiter: return {S::kStartField, false, false};
                default: return {S::kInField, false, false};  // a quote here is an ordinary byte
            }
        case S::kInQuoted:
            switch (c) {
                case kEscape: return {S::kEscapedInQuoted, false, false};
                case kQuote: return {doublequote ? S::kQuoteInQuoted : S::kInField, false, false};
                default: return {S::kInQuoted, false, false};
            }
        case S::kQuoteInQuoted:
            switch (c) {
                case kQuote: return {S::kInQuoted, false, false};  // a doubled quote
                case kDelimiter: return {S::kStartField, false, false};
                case kLineEnd: return {S::kStartRecord, true, false};
                case kCarriageReturn: return {S::kAfterCr, false, false};
                // Anything else, escape and comment bytes too, is an
                // ordinary byte of a field that goes on unquoted.
                default: return {S::kInField, false, false};
            }
        case S::kEscaped: return {S::kInField, false, false};
        case S::kEscapedInQuoted: return {S::kInQuoted, false, false};
        case S::kComment:
            switch (c) {
                case kLineEnd: return {S::kStartRecord, true, false};
                case kCarriageReturn: return {S::kAfterCr, false, false};
                default: return {S::kComment, false, false};
            }
    }
    return {state, false, false};
}

}  // namespace

CsvReaderWalk::CsvReaderWalk(std::uint64_t length, std::uint64_t n, const CsvSyntax& syntax)
    : CsvReaderWalk(PendingTargets(length, n), syntax, true) {}

CsvReaderWalk::CsvReaderWalk(PendingTargets targets, const CsvSyntax& syntax, bool at_data_start)
    : targets_(std::move(targets)), syntax_(syntax), bom_open_(at_data_start) {
    fill_classes(syntax_, classes_);
    const auto byte_of = [](int b) { return static_cast<std::uint8_t>(b < 0 ? 0 : b); };
    needles_ = CsvBlockNeedles{byte_of(syntax_.quote),
                               byte_of(syntax_.escape),
                               byte_of(syntax_.comment),
                               byte_of(syntax_.delimiter),
                               static_cast<std::uint8_t>(syntax_.line_end < 0 ? '\n' : syntax_.line_end),
                               syntax_.quote >= 0,
                               syntax_.escape >= 0,
                               syntax_.comment >= 0,
                               syntax_.line_end < 0,
                               syntax_.doublequote};
    count_blocks_ = chosen_search_kernels().count_csv_blocks;
}

void CsvReaderWalk::record_end(std::uint64_t at) { targets_.found(at + 1); }

bool CsvReaderWalk::to_count_state() noexcept {
    using S = CsvReaderState;
    switch (reader_state_) {
        case S::kInQuoted: count_state_ = {true, false, false}; return true;
        case S::kQuoteInQuoted: count_state_ = {false, false, true}; return true;
        case S::kStartRecord:
        case S::kStartField:
        case S::kAfterCr: count_state_ = {false, true, false}; return true;
        case S::kInField: count_state_ = {false, false, false}; return true;
        default: return false;  // escapes and comments: only the reader knows
    }
}

void CsvReaderWalk::to_reader_state() noexcept {
    using S = CsvReaderState;
    // A pending CR is forgotten here, which is harmless: this runs before
    // the search for a record end starts, and a record end before the
    // search start is not wanted.
    reader_state_ = count_state_.inside          ? S::kInQuoted
                    : count_state_.after_closing ? S::kQuoteInQuoted
                    : count_state_.field_start   ? S::kStartRecord
                                                 : S::kInField;
}

void CsvReaderWalk::step_exact(std::uint8_t byte) {
    reader_state_ = step(syntax_.doublequote, reader_state_, classes_[byte]).next;
}

bool CsvReaderWalk::take_bom_byte(std::uint8_t byte) {
    // A byte-order mark at the start is no part of the first field: its
    // bytes leave the reader at the record's start. A start that only looks
    // like one is read as the ordinary bytes it is, record ends included
    // (the dialect's line-end byte may be one of them).
    if (byte == kBom[bom_matched_]) {
        if (++bom_matched_ == 3) bom_open_ = false;
        return true;
    }
    release_bom_prefix();
    return false;
}

void CsvReaderWalk::release_bom_prefix() {
    bom_open_ = false;
    for (std::uint8_t k = 0; k < bom_matched_; ++k) take(kBom[k], k);
}

void CsvReaderWalk::take(std::uint8_t byte, std::uint64_t at) {
    const CsvReaderStep r = step(syntax_.doublequote, reader_state_, classes_[byte]);
    reader_state_ = r.next;
    if (targets_.done()) return;
    // A lone CR just before this byte, or this byte, ends a record; only
    // ends at or after the pending target's search start count.
    const std::uint64_t search_from = targets_.target() - 1;
    if (r.ends_before && at - 1 >= search_from) {
        record_end(at - 1);
    } else if (r.ends_record && at >= search_from) {
        record_end(at);
    }
}

void CsvReaderWalk::advance(const std::uint8_t* base, std::uint64_t start, std::uint64_t stop) {
    while (position_ < stop) {
        const std::uint8_t* here = base + (position_ - start);
        if (bom_open_) {
            exact_ = true;
            if (!take_bom_byte(*here)) step_exact(*here);
            ++position_;
            continue;
        }
        if (exact_) {
            // Back to counting as soon as the reader's state allows and a
            // whole block is left to count.
            if (stop - position_ >= kBlockBytes && to_count_state()) {
                exact_ = false;
                continue;
            }
            step_exact(*here);
            ++position_;
            continue;
        }
        if (stop - position_ >= kBlockBytes) {
            const std::size_t blocks = static_cast<std::size_t>((stop - position_) / kBlockBytes);
            const std::size_t taken = count_blocks_(here, blocks, needles_, count_state_);
            position_ += taken * kBlockBytes;
            if (taken == blocks) continue;
            // The block that stopped the count goes to the reader.
            here += taken * kBlockBytes;
            to_reader_state();
            for (std::size_t i = 0; i < kBlockBytes; ++i) step_exact(here[i]);
            position_ += kBlockBytes;
            exact_ = true;
            continue;
        }
        // Fewer bytes than a block: the reader takes them.
        to_reader_state();
        exact_ = true;
    }
}

void CsvReaderWalk::feed(ByteSpan bytes) {
    const std::uint8_t* base = bytes.data();
    const std::uint64_t start = position_;
    const std::uint64_t end = start + bytes.size();
    while (!targets_.done() && position_ < end) {
        // Target >= 1, so its search start target - 1 is an offset.
        const std::uint64_t search_from = targets_.target() - 1;
        if (position_ < search_from) {
            advance(base, start, std::min(search_from, end));
            continue;
        }
        if (!exact_) {
            to_reader_state();
            exact_ = true;
        }
        const std::uint8_t byte = base[position_ - start];
        ++position_;
        if (bom_open_ && take_bom_byte(byte)) continue;
        take(byte, position_ - 1);
    }
}

RangeList CsvReaderWalk::finish() {
    // Data that ended inside what looked like a byte-order mark: those bytes
    // were data after all.
    if (bom_open_) release_bom_prefix();
    return targets_.finish();
}

CsvRecordEnds csv_reader_record_ends(ByteSpan span, const CsvSyntax& syntax, bool want_last) noexcept {
    std::uint8_t classes[256];
    fill_classes(syntax, classes);
    CsvRecordEnds ends;
    std::size_t at = span.size() >= 3 && std::memcmp(span.data(), kBom, 3) == 0 ? 3 : 0;
    CsvReaderState state = CsvReaderState::kStartRecord;
    for (; at < span.size(); ++at) {
        const CsvReaderStep r = step(syntax.doublequote, state, classes[span[at]]);
        state = r.next;
        std::uint64_t end = 0;
        if (r.ends_before) end = at;  // one past the lone CR before this byte
        else if (r.ends_record) end = at + 1;
        if (end == 0) continue;
        if (ends.first == 0) ends.first = end;
        ends.last = end;
        if (!want_last) {
            ends.last = 0;
            break;
        }
    }
    return ends;
}

std::uint64_t csv_reader_record_end_from(ByteSpan span, std::uint64_t from, const CsvSyntax& syntax,
                                         bool at_data_start) {
    if (from >= span.size()) return 0;
    CsvReaderWalk walk(PendingTargets::single(span.size(), from + 1), syntax, at_data_start);
    walk.feed(span);
    if (!walk.done()) return 0;
    return walk.finish().front().end;
}

RangeList partition_csv_reader(ByteSpan span, std::uint64_t n, const CsvSyntax& syntax) {
    CsvReaderWalk walk(span.size(), n, syntax);
    if (!walk.done()) walk.feed(span);
    return walk.finish();
}

}  // namespace vorlane
