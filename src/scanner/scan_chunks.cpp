#include "scanner/scan_chunks.h"

#include "common/checked_math.h"
#include "common/internal_fault.h"
#include "scanner/find_byte.h"
#include "scanner/find_pattern.h"
#include "scanner/search_on.h"

#include <algorithm>

namespace vorlane {
namespace {

// Room reserved up front. A plan has at most floor(L / t) + 1 chunks, but
// for a tiny target over a big file that bound is far above what the data
// yields (a 4 GiB file with t = 1 and long lines has few chunks, yet the
// bound asks for 64 GiB). Reserve the bound only while it is modest and let
// the list grow past this beyond it.
constexpr std::uint64_t kMaxReservedRanges = std::uint64_t{1} << 16;

// What the search from a probe typically reads before it meets a delimiter.
constexpr std::uint64_t kFirstSearchBytes = 4096;

// Shared walk. `find_end(probe)` returns the offset just past the delimiter
// found at or after `probe` (capped at L), or L when there is none.
template <class FindEnd>
RangeList scan(ByteSpan span, std::uint64_t target_size, WalkObserver* observer, FindEnd&& find_end) {
    RangeList ranges;
    const std::uint64_t length = span.size();
    if (length == 0) return ranges;
    const std::uint64_t t = target_size == 0 ? 1 : target_size;
    ranges.reserve(static_cast<std::size_t>(std::min(length / t + 2, kMaxReservedRanges)));

    if (observer != nullptr) observer->starting({WalkKind::kProbes, length, 0, t, 0, 0});
    std::uint64_t start = 0;
    for (std::uint64_t chunk = 0;; ++chunk) {
        const std::uint64_t probe = saturating_add(start, t);
        std::uint64_t end = length;
        if (probe < length) {
            if (observer != nullptr) observer->next_read(chunk, probe);
            end = find_end(probe);
        }
        ranges.push_back({start, end});
        if (end >= length) return ranges;
        start = end;
    }
}

}  // namespace

RangeList scan_chunks_by_byte(ByteSpan span, std::uint64_t target_size, std::uint8_t delimiter,
                              WalkObserver* observer) {
    return scan(span, target_size, observer, [&](std::uint64_t probe) {
        const auto at = search_on(span, probe, kFirstSearchBytes, 0, observer,
                                  [&](ByteSpan piece) { return find_byte(piece, delimiter); });
        return at ? *at + 1 : span.size();
    });
}

RangeList scan_chunks_by_pattern(ByteSpan span, std::uint64_t target_size, ByteSpan pattern,
                                 WalkObserver* observer) {
    if (pattern.empty()) internal_fault("delimiter must not be empty");
    const std::uint64_t length = span.size();
    return scan(span, target_size, observer, [&](std::uint64_t probe) {
        const auto at = search_on(span, probe, kFirstSearchBytes, pattern.size() - 1, observer,
                                  [&](ByteSpan piece) { return find_pattern(piece, pattern); });
        if (!at) return length;
        return std::min(saturating_add(*at, pattern.size()), length);
    });
}

}  // namespace vorlane
