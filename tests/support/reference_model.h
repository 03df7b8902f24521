// Slow, obviously-correct versions of the scanner's searches and walks: the
// one reference model the scanner tests and the fuzz targets compare the
// library against.
#pragma once

#include "common/byte_range.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// The references are not what is being fuzzed: keep libFuzzer's coverage
// instrumentation out of them, so their loops neither slow the run down nor
// count as new behaviour.
#if defined(__clang__)
#define VORLANE_REFERENCE __attribute__((no_sanitize("coverage"), noinline))
#else
#define VORLANE_REFERENCE
#endif

namespace vorlane::reference {

using Bytes = std::span<const std::uint8_t>;

// ---- Searches ------------------------------------------------------------

VORLANE_REFERENCE inline bool occurs_at(Bytes data, std::uint64_t at, Bytes pattern) {
    if (at > data.size() || data.size() - at < pattern.size()) return false;
    for (std::size_t k = 0; k < pattern.size(); ++k)
        if (data[at + k] != pattern[k]) return false;
    return true;
}

// First offset >= from where the whole pattern starts.
VORLANE_REFERENCE inline std::optional<std::uint64_t> naive_find(Bytes data, std::uint64_t from,
                                                                 Bytes pattern) {
    if (pattern.empty()) return std::nullopt;
    for (std::uint64_t at = from; at + pattern.size() <= data.size(); ++at)
        if (occurs_at(data, at, pattern)) return at;
    return std::nullopt;
}

// ---- Walks ---------------------------------------------------------------

// Target-size scanning: each chunk skips max(t, 1) bytes, then runs to just
// after the first occurrence that begins at or after that point.
VORLANE_REFERENCE inline RangeList naive_scan(Bytes data, std::uint64_t target_size, Bytes pattern) {
    RangeList out;
    const std::uint64_t length = data.size();
    const std::uint64_t t = target_size == 0 ? 1 : target_size;
    std::uint64_t start = 0;
    while (start < length) {
        std::uint64_t end = length;
        if (length - start > t) {
            if (const auto hit = naive_find(data, start + t, pattern)) end = *hit + pattern.size();
        }
        out.push_back({start, end});
        start = end;
    }
    return out;
}

// Record partitioning: split target i of c = min(n, L) is floor(i * L / c);
// a target swallowed by the previous partition is skipped; a target right
// after a whole occurrence is a boundary; otherwise the boundary is just
// after the first occurrence starting at or after the target, or the end.
VORLANE_REFERENCE inline RangeList naive_partition(Bytes data, std::uint64_t n, Bytes pattern) {
    const std::uint64_t length = data.size();
    if (length == 0 || n == 0) return {};
    const std::uint64_t count = n < length ? n : length;
    const std::uint64_t m = pattern.size();
    std::vector<std::uint64_t> boundaries;
    std::uint64_t previous = 0;
    for (std::uint64_t i = 1; i < count; ++i) {
        // i * L fits easily in 64 bits for fuzz-sized inputs.
        const std::uint64_t target = i * length / count;
        if (target <= previous) continue;
        std::uint64_t boundary = length;
        if (target >= m && occurs_at(data, target - m, pattern)) {
            boundary = target;
        } else if (const auto hit = naive_find(data, target, pattern)) {
            boundary = *hit + m;
        }
        boundaries.push_back(boundary);
        previous = boundary;
        if (boundary == length) break;
    }
    RangeList out;
    std::uint64_t start = 0;
    for (const std::uint64_t b : boundaries) {
        out.push_back({start, b});
        start = b;
    }
    if (start < length) out.push_back({start, length});
    return out;
}

}  // namespace vorlane::reference
