// CSV partitioning written out from its definition, byte by byte, for
// checking the real walk on small and medium inputs: a line feed at p ends
// a record when [0, p) holds an even number of quote bytes; split target
// i * L / c goes to one past the first record end at or after target - 1;
// a target at or before the previous boundary is skipped; when no record
// end follows, the rest is the last partition.
#pragma once

#include "common/byte_range.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace vorlane::test {

inline RangeList naive_csv(std::string_view data, std::uint64_t n, char quote) {
    const std::uint64_t len = data.size();
    if (len == 0 || n == 0) return {};
    std::vector<bool> record_end(len, false);
    std::uint64_t quotes = 0;
    for (std::uint64_t p = 0; p < len; ++p) {
        record_end[p] = data[p] == '\n' && quotes % 2 == 0;
        if (data[p] == quote) ++quotes;
    }
    const std::uint64_t c = n < len ? n : len;
    RangeList out;
    std::uint64_t previous = 0;
    for (std::uint64_t i = 1; i < c; ++i) {
        const std::uint64_t target = i * len / c;  // test inputs are far below 2^32 bytes
        if (target <= previous) continue;
        std::uint64_t boundary = len;
        for (std::uint64_t p = target - 1; p < len; ++p) {
            if (record_end[p]) {
                boundary = p + 1;
                break;
            }
        }
        out.push_back({previous, boundary});
        previous = boundary;
        if (boundary == len) break;
    }
    if (previous < len) out.push_back({previous, len});
    return out;
}

}  // namespace vorlane::test

#include "scanner/csv_reader_walk.h"

#include <algorithm>

namespace vorlane::test {

// Where a CSV reader ends records, written the way Python's csv module reads
// (lines cut at LF, CRLF and lone CR, or at the one line-end byte; each line
// read byte by byte, then an end-of-line event), with pandas' comments. It
// shares nothing with the walk but the dialect type. Returns the offset of
// the last byte of each line end that closes a record.
inline std::vector<std::uint64_t> naive_csv_record_ends(std::string_view data, const CsvSyntax& s) {
    enum State { kStartRecord, kStartField, kEscapedChar, kAfterEscapedCrnl, kInField, kInQuoted,
                 kEscapeInQuoted, kQuoteInQuoted, kEatCrnl, kEatComment };
    const auto is_newline = [&](int c) {
        return s.line_end < 0 ? (c == '\n' || c == '\r') : c == s.line_end;
    };
    constexpr int kEol = -1;
    State state = kStartRecord;
    // One character of a line, or kEol.
    const auto process = [&](int c) {
        for (;;) {
            switch (state) {
                case kStartRecord:
                    if (c == kEol) return;
                    if (is_newline(c)) { state = kEatCrnl; return; }
                    state = kStartField;
                    continue;
                case kStartField:
                    if (c == kEol || is_newline(c)) state = c == kEol ? kStartRecord : kEatCrnl;
                    else if (c == s.quote) state = kInQuoted;
                    else if (c == s.escape) state = kEscapedChar;
                    else if (c == s.comment) state = kEatComment;
                    else if (c == s.delimiter) state = kStartField;
                    else state = kInField;
                    return;
                case kEscapedChar:
                    state = is_newline(c) ? kAfterEscapedCrnl : kInField;
                    return;
                case kAfterEscapedCrnl:
                    if (c == kEol) return;
                    state = kInField;
                    continue;
                case kInField:
                    if (c == kEol || is_newline(c)) state = c == kEol ? kStartRecord : kEatCrnl;
                    else if (c == s.escape) state = kEscapedChar;
                    else if (c == s.delimiter) state = kStartField;
                    else if (c == s.comment) state = kEatComment;
                    return;
                case kInQuoted:
                    if (c == kEol) return;
                    if (c == s.escape) state = kEscapeInQuoted;
                    else if (c == s.quote) state = s.doublequote ? kQuoteInQuoted : kInField;
                    return;
                case kEscapeInQuoted:
                    state = kInQuoted;
                    return;
                case kQuoteInQuoted:
                    if (c == s.quote) state = kInQuoted;
                    else if (c == s.delimiter) state = kStartField;
                    else if (c == kEol || is_newline(c)) state = c == kEol ? kStartRecord : kEatCrnl;
                    else state = kInField;
                    return;
                case kEatCrnl:
                    if (c == kEol) state = kStartRecord;
                    return;
                case kEatComment:
                    if (c == kEol) state = kStartRecord;
                    else if (is_newline(c)) state = kEatCrnl;
                    return;
            }
        }
    };
    std::vector<std::uint64_t> ends;
    std::size_t pos = data.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    while (pos < data.size()) {
        std::size_t end = pos;  // one past the line, its line end included
        bool terminated = false;
        while (end < data.size() && !terminated) {
            const int c = static_cast<unsigned char>(data[end++]);
            if (!is_newline(c)) continue;
            terminated = true;
            if (s.line_end < 0 && c == '\r' && end < data.size() && data[end] == '\n') ++end;
        }
        for (std::size_t i = pos; i < end; ++i) process(static_cast<unsigned char>(data[i]));
        process(kEol);
        if (terminated && state == kStartRecord) ends.push_back(end - 1);
        pos = end;
    }
    return ends;
}

// The partitions of the reader's rule: target i * L / c goes to one past the
// first record end at or after target - 1, as in naive_csv.
inline RangeList naive_csv_reader(std::string_view data, std::uint64_t n, const CsvSyntax& s) {
    const std::uint64_t len = data.size();
    if (len == 0 || n == 0) return {};
    const std::vector<std::uint64_t> ends = naive_csv_record_ends(data, s);
    const std::uint64_t c = n < len ? n : len;
    RangeList out;
    std::uint64_t previous = 0;
    for (std::uint64_t i = 1; i < c; ++i) {
        const std::uint64_t target = i * len / c;
        if (target <= previous) continue;
        // The ends are in order: the first at or after target - 1.
        const auto e = std::lower_bound(ends.begin(), ends.end(), target - 1);
        const std::uint64_t boundary = e == ends.end() ? len : *e + 1;
        out.push_back({previous, boundary});
        previous = boundary;
        if (boundary == len) break;
    }
    if (previous < len) out.push_back({previous, len});
    return out;
}

}  // namespace vorlane::test
