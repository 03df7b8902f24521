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
