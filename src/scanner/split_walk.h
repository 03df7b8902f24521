// The split-target walk behind every partitioning: the in-memory partitioner
// and the streaming planner both run this loop and differ only in how they
// find the boundary for one target. The CSV walk steps through its targets
// its own way and ends the same way, turning its boundaries into ranges.
#pragma once

#include "common/byte_range.h"
#include "common/checked_math.h"
#include "scanner/walk_observer.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

namespace vorlane {

// Turns increasing boundary offsets and a total length into ranges that tile
// [0, length): one range per boundary greater than the one before it, then a
// closing range up to `length` if the last boundary falls short of it. A
// boundary that does not advance adds nothing, so no range is ever empty.
inline RangeList boundaries_to_ranges(std::span<const std::uint64_t> boundaries, std::uint64_t length) {
    RangeList ranges;
    ranges.reserve(boundaries.size() + 1);
    std::uint64_t previous = 0;
    for (const std::uint64_t b : boundaries) {
        if (b > previous) ranges.push_back({previous, b});
        previous = b;
    }
    if (previous < length) ranges.push_back({previous, length});
    return ranges;
}

// What the search from one target found: the boundary, or none when no
// delimiter follows the target; or the error that stopped the search.
template <class Error>
using BoundarySearch = std::variant<std::optional<std::uint64_t>, Error>;

// The error of a search that cannot fail: a search over bytes in memory.
struct NoSearchError {};

// Split target i of c is floor(i * L / c) with c = min(n, L). A target at or
// before the previous boundary is skipped (a long record swallowed it);
// otherwise `find_boundary(target)` gives its boundary, which must lie past
// the target's previous boundary. When it finds none, the rest of the file is
// the last partition. n = 0 or L = 0 gives no partitions; n = 1 gives [0, L)
// without a search. The first search error ends the walk and is returned.
//
// `before` and `after` are what the search reads first around a target
// (before it, and from it on): they go to the observer, if any, with the
// course of the walk.
template <class Error, class FindBoundary>
std::variant<RangeList, Error> walk_split_targets(std::uint64_t length, std::uint64_t n, std::uint64_t before,
                                                  std::uint64_t after, WalkObserver* observer,
                                                  FindBoundary&& find_boundary) {
    static_assert(std::is_invocable_r_v<BoundarySearch<Error>, FindBoundary&, std::uint64_t>);
    if (length == 0 || n == 0) return RangeList{};
    if (n == 1) return RangeList{ByteRange{0, length}};
    const std::uint64_t count = std::min(n, length);

    if (observer != nullptr) observer->starting({WalkKind::kSplitTargets, length, count, 0, before, after});
    std::vector<std::uint64_t> boundaries;
    std::uint64_t previous = 0;
    for (std::uint64_t i = 1; i < count; ++i) {
        const std::uint64_t target = split_target(i, length, count);
        if (target <= previous) continue;
        if (observer != nullptr) observer->next_read(i, target);
        BoundarySearch<Error> found = find_boundary(target);
        if (auto* error = std::get_if<Error>(&found)) return std::move(*error);
        const std::optional<std::uint64_t> boundary = std::get<0>(found);
        if (!boundary) {
            boundaries.push_back(length);
            break;
        }
        boundaries.push_back(*boundary);
        previous = *boundary;
    }
    return boundaries_to_ranges(boundaries, length);
}

// The same targets for a walk that is fed bytes in order and finds
// boundaries as it goes (the CSV walks): the pending target, the skip rule,
// and the boundaries so far. n = 1 or L <= 1 has no target at all.
class PendingTargets {
public:
    PendingTargets(std::uint64_t length, std::uint64_t n) : length_(length), count_(std::min(n, length)) {
        advance();
    }

    // A single target, for a search for one boundary at or past `target`
    // (1 <= target <= length): a stream's block end.
    static PendingTargets single(std::uint64_t length, std::uint64_t target) {
        PendingTargets one(length, 0);
        one.count_ = 2;
        one.next_index_ = 2;
        one.target_ = target;
        one.done_ = false;
        return one;
    }

    // Every boundary is known.
    bool done() const noexcept { return done_; }
    // The pending target (>= 1); only while !done().
    std::uint64_t target() const noexcept { return target_; }

    // The pending target's boundary; moves on to the next target past it.
    void found(std::uint64_t boundary) {
        boundaries_.push_back(boundary);
        previous_ = boundary;
        advance();
    }

    // The partitions; a target still pending makes the rest of the data, up
    // to the length, the last partition. Call once, at the end.
    RangeList finish() {
        if (count_ == 0) return {};
        if (!done_) boundaries_.push_back(length_);
        done_ = true;
        return boundaries_to_ranges(boundaries_, length_);
    }

private:
    void advance() noexcept {
        while (next_index_ < count_) {
            const std::uint64_t target = split_target(next_index_++, length_, count_);
            if (target > previous_) {
                target_ = target;
                return;
            }
        }
        done_ = true;
    }

    std::uint64_t length_;
    std::uint64_t count_;           // c = min(n, L)
    std::uint64_t next_index_ = 1;  // the next target index to look at
    std::uint64_t target_ = 0;
    std::uint64_t previous_ = 0;    // the last boundary
    bool done_ = false;
    std::vector<std::uint64_t> boundaries_;
};

}  // namespace vorlane
