// Telling a reader where a walk will read next.
//
// The walks in this folder touch a few KiB around each split point of a file
// that may be far larger. When the file is not in memory yet, every touch
// waits for the device, one after another. The split targets of
// partitioning are known before the first read (floor(i * L / c)), and the
// probes of target-size scanning can be guessed, so a walk can announce them
// a batch ahead; whoever owns the bytes (a mapping or an open file) may then
// ask the system to fetch them side by side. The walks stay pure: they only
// call the sink, which decides what, if anything, to do.
#pragma once

#include <cstdint>
#include <span>

namespace vorlane {

struct Extent {
    std::uint64_t offset;
    std::uint64_t length;
};

class ReadAhead {
public:
    virtual ~ReadAhead() = default;
    // The walk will soon read these extents, in offset order.
    virtual void will_read(std::span<const Extent> batch) = 0;
};

// Below this many bytes between consecutive reads, the walk reads the file
// nearly sequentially and the system's own read-ahead does better than
// per-target hints.
inline constexpr std::uint64_t kMinHintGapBytes = 64 * 1024;

// How many reads are announced in one batch, and how far ahead of the walk
// the announcements run: deep enough for the device to serve many requests
// side by side, bounded so that a walk over a million targets never holds
// more than one batch of them.
inline constexpr std::uint64_t kReadAheadBatch = 512;
inline constexpr std::uint64_t kReadAheadDepth = 1024;

// How many probes of target-size scanning are guessed at once. Guesses far
// ahead drift off as records vary, so this stays shorter.
inline constexpr std::uint64_t kProbeGuesses = 128;

// Announces the split targets of partitioning (c targets over L bytes) a
// batch ahead of the walk: `before` bytes before each target and `after`
// bytes from it are what the walk reads first there.
class TargetLookahead {
public:
    TargetLookahead(ReadAhead* sink, std::uint64_t length, std::uint64_t count,
                    std::uint64_t before, std::uint64_t after) noexcept;
    // The walk is about to examine target i (1 <= i < count).
    void reached(std::uint64_t i) {
        if (sink_ != nullptr && i + kReadAheadDepth / 2 >= horizon_ && horizon_ < count_) refill(i);
    }

private:
    void refill(std::uint64_t i);

    ReadAhead* sink_;
    std::uint64_t length_, count_, before_, after_;
    std::uint64_t horizon_ = 1;  // first target not announced yet
};

// Guesses the probes of target-size scanning: after a chunk ending at `end`,
// the next probes fall near end + j * t, pushed on by how far each chunk
// ran past its probe to reach a delimiter.
class ProbeLookahead {
public:
    ProbeLookahead(ReadAhead* sink, std::uint64_t length, std::uint64_t target) noexcept;
    // A chunk ended at `end`, `end - probe` bytes after its probe.
    void chunk_done(std::uint64_t probe, std::uint64_t end) {
        if (sink_ != nullptr) note(probe, end);
    }

private:
    void note(std::uint64_t probe, std::uint64_t end);

    ReadAhead* sink_;
    std::uint64_t length_, target_;
    std::uint64_t overshoot_ = 0;        // largest end - probe seen
    bool seen_chunk_ = false;
    std::uint64_t since_batch_ = kProbeGuesses;  // chunks since the last batch
};

}  // namespace vorlane
