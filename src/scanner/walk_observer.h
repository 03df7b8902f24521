// Where a walk will read next.
//
// The walks in this folder touch a few KiB around each split point of a file
// that may be far larger. Whoever holds the bytes (a mapping, an open file)
// may want to know where a walk is going, to have the system fetch those
// bytes before the walk waits for them. A walk tells its observer the course
// it will follow, then each position just before it reads there; it never
// depends on what the observer does with that. What to do about it lives
// with the bytes' owner (source/read_ahead.h), not here.
#pragma once

#include <cstdint>

namespace vorlane {

enum class WalkKind {
    kSplitTargets,  // positions split_target(i, length, count) for 1 <= i < count
    kProbes,        // each position `stride` bytes past the end of the chunk before it
};

struct WalkCourse {
    WalkKind kind;
    std::uint64_t length;  // bytes walked over
    std::uint64_t count;   // kSplitTargets: how many parts the targets split into
    std::uint64_t stride;  // kProbes: bytes passed over before each probe
    std::uint64_t before;  // bytes the walk reads first before a position
    std::uint64_t after;   // bytes the walk reads first from a position on
};

class WalkObserver {
public:
    virtual ~WalkObserver() = default;
    // Before the walk's first read: the course it will follow.
    virtual void starting(const WalkCourse& course) = 0;
    // The walk reads next around `offset`, its position number `step`
    // (split target i from 1, or the probe of chunk k from 0). Positions come
    // in increasing order. A split target that a long record swallowed is
    // not read at and not told: the steps told then jump.
    virtual void next_read(std::uint64_t step, std::uint64_t offset) = 0;
    // The search from the last position told runs on past the `after` bytes
    // it reads first: it reads [offset, offset + length) next. Told before
    // each further stretch of a search that crosses a long record, in
    // increasing order, so read-ahead can follow it.
    virtual void reading_on(std::uint64_t offset, std::uint64_t length) {
        static_cast<void>(offset);
        static_cast<void>(length);
    }

protected:
    WalkObserver() = default;
    WalkObserver(const WalkObserver&) = default;
    WalkObserver& operator=(const WalkObserver&) = default;
};

}  // namespace vorlane
