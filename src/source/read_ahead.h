// Read-ahead: turning where a walk will read into early fetches by the
// system, for one mapped view or one open file.
//
// Planning touches a few KiB around each split point of a file that may be
// far larger. When the file is not in memory yet, each touch waits for the
// device, one after another. The split targets of partitioning are known
// before the first read (floor(i * L / c)) and the probes of target-size
// scanning can be guessed, so read-ahead announces them a batch ahead of the
// walk, and the device serves them side by side.
//
// A batch is asked for only when it is not in memory already (its first and
// last extents are probed), so planning over a cached file costs no more
// than without read-ahead. When a batch is cold, a view's fault-time
// read-ahead is switched off - each fault would otherwise pull megabytes
// around a page touched for a few bytes - and goes back to the system's
// default when this object goes away: a host reading the chunks sequentially
// afterwards wants it again. A search that runs on through a long record
// says so (reading_on): from then on the view keeps the system's read-ahead,
// which streams through a record far better than pages asked for one stretch
// at a time, and targets the search ran past are not announced. Nothing here
// changes what a walk reads or finds.
//
// Who owns the bytes owns their read-ahead: FileMapping::read_ahead() makes
// one for a walk over a mapping, each byte source holds one for its file.
#pragma once

#include "platform/platform.h"
#include "scanner/walk_observer.h"

#include <atomic>
#include <cstdint>
#include <span>

namespace vorlane {

// Below this many bytes between consecutive positions, a walk reads the
// file nearly sequentially and the system's own read-ahead does better.
inline constexpr std::uint64_t kReadAheadMinGapBytes = 64 * 1024;
// Below that gap on an open file, the file is announced ahead of the walk in
// stretches of this many bytes.
inline constexpr std::uint64_t kStreamStretchBytes = 2 * 1024 * 1024;

// How many reads are asked for at once, and how far ahead of the walk they
// run: deep enough for the device to serve many requests side by side,
// bounded so that a walk over a million targets never holds more than one
// batch of them.
inline constexpr std::uint64_t kReadAheadBatch = 512;
inline constexpr std::uint64_t kReadAheadDepth = 1024;
// The depth starts here and doubles while the walk reads at the targets
// announced; where long records swallow most targets it falls back to the
// least depth, since every target announced and then skipped is a device
// read for nothing.
inline constexpr std::uint64_t kReadAheadFirstDepth = 64;
inline constexpr std::uint64_t kReadAheadLeastDepth = 8;

// How many probes of target-size scanning are guessed at once. Guesses far
// ahead drift off as records vary, so this stays shorter.
inline constexpr std::uint64_t kReadAheadProbeGuesses = 128;

// Bytes [offset, offset + length) a walk is expected to read.
struct Extent {
    std::uint64_t offset;
    std::uint64_t length;
};

class ReadAhead final : public WalkObserver {
public:
    explicit ReadAhead(platform::AdviceTarget target) noexcept : target_(target) {}
    ~ReadAhead() override;
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    void starting(const WalkCourse& course) override;
    void next_read(std::uint64_t step, std::uint64_t offset) override;
    void reading_on(std::uint64_t offset, std::uint64_t length) override;

    // Whether the last batch was found missing from memory. May be asked from
    // any thread while one walk runs.
    bool cold() const noexcept { return cold_.load(std::memory_order_relaxed); }
    // Whether a search of the walk under way ran on past what was announced
    // at its position: views should keep the system's fault-time read-ahead.
    bool streaming() const noexcept { return streaming_.load(std::memory_order_relaxed); }
    // Whether the walk under way reads a few KiB at points far apart (and no
    // search of it has run on through a record): views mapped for it want no
    // read-ahead around their faults, cold or warm. May be asked from any
    // thread while one walk runs.
    bool point_reads() const noexcept { return active_.load(std::memory_order_relaxed) && !streaming(); }

private:
    void announce_targets(std::uint64_t step);
    void guess_probes(std::uint64_t step, std::uint64_t probe);
    std::uint64_t first_target_after(std::uint64_t offset) const;
    // Asks the system for a batch of extents, in offset order, when cold.
    void fetch(std::span<const Extent> batch);

    platform::AdviceTarget target_;

    // The walk under way, and how far it has been announced.
    WalkCourse course_{};
    // The walk's positions are far enough apart; atomic, as point_reads() may
    // be asked from another thread.
    std::atomic<bool> active_{false};
    std::uint64_t horizon_ = 1;  // first split target not announced yet
    std::uint64_t last_probe_ = 0;
    std::uint64_t overshoot_ = 0;  // largest chunk end - probe seen
    bool seen_chunk_ = false;
    std::uint64_t depth_ = kReadAheadFirstDepth;
    std::uint64_t refill_step_ = 0;  // the step at the last batch of targets
    std::uint64_t read_at_ = 0;      // targets read at since then
    std::uint64_t since_batch_ = 0;  // probes since the last batch of guesses
    std::uint64_t guessed_to_ = 0;   // end of the furthest guess asked for

    // Probing: while batches keep being found in memory, probe ever more
    // rarely (each probe is a system call): skip this many batches first.
    std::atomic<bool> cold_{false};
    bool streaming_file_ = false;  // close targets on a file: stream it ahead
    std::uint64_t streamed_to_ = 0;
    std::atomic<bool> streaming_{false};  // a search of this walk ran on through a record
    std::uint32_t probe_interval_ = 1;    // 1, 2, 4, ... 64 batches
    std::uint32_t batches_to_skip_ = 0;
    bool random_access_ = false;  // fault-time read-ahead switched off on the view
};

}  // namespace vorlane
