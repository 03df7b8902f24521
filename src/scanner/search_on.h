// A forward search that tells the walk's observer how far it runs.
//
// Most searches from a split target or probe end within the first few KiB,
// which the observer was told about with the position. Across a long record
// the search runs on for megabytes; searched in one go, the observer could
// not know, and read-ahead tuned for a few KiB per position would leave the
// search to fault its way through the record a page at a time. With an
// observer, the search goes in stretches of `first`, 2 * first, 4 * first,
// ... bytes and tells the observer of each stretch after the first before
// reading it. The result is the same either way.
#pragma once

#include "common/byte_span.h"
#include "common/checked_math.h"
#include "scanner/walk_observer.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace vorlane {

// The offset in `span` of the first occurrence found by `find` at or after
// `from`, or none. `find(piece)` returns the first occurrence in `piece`
// (as an offset in it) of something `overlap` + 1 bytes long at most, so a
// stretch is searched with `overlap` bytes of the next one behind it: an
// occurrence that starts in a stretch is seen whole.
template <class Find>
std::optional<std::uint64_t> search_on(ByteSpan span, std::uint64_t from, std::uint64_t first,
                                       std::uint64_t overlap, WalkObserver* observer, Find&& find) {
    const std::uint64_t length = span.size();
    if (observer == nullptr) {
        const auto hit = find(span.subspan(from));
        if (!hit) return std::nullopt;
        return from + *hit;
    }
    std::uint64_t pos = from;
    std::uint64_t stretch = std::max<std::uint64_t>(first, 1);
    for (bool told = false; pos < length; told = true) {
        const std::uint64_t end = std::min(length, saturating_add(pos, stretch));
        const std::uint64_t look = std::min(length, saturating_add(end, overlap));
        if (told) observer->reading_on(pos, look - pos);
        // Any occurrence starting before one found here would lie wholly
        // inside [pos, look) too, so the first found is the first at or
        // after pos.
        if (const auto hit = find(span.subspan(pos, look - pos))) return pos + *hit;
        pos = end;
        stretch = saturating_mul(stretch, 2);
    }
    return std::nullopt;
}

}  // namespace vorlane
