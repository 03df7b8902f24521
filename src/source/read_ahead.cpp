#include "source/read_ahead.h"

#include "common/checked_math.h"

#include <algorithm>
#include <array>

namespace vorlane {

ReadAhead::~ReadAhead() {
    if (random_access_) platform::advise(target_, 0, target_.view_length, platform::Advice::kNormal);
}

void ReadAhead::starting(const WalkCourse& course) {
    course_ = course;
    horizon_ = 1;
    last_probe_ = 0;
    overshoot_ = 0;
    seen_chunk_ = false;
    since_batch_ = 0;
    guessed_to_ = 0;
    streaming_.store(false, std::memory_order_relaxed);
    depth_ = kReadAheadFirstDepth;
    refill_step_ = 0;
    read_at_ = 0;
    streamed_to_ = 0;
    bool active;
    if (course.kind == WalkKind::kSplitTargets) {
        active = course.count > 1 && course.length / course.count >= kReadAheadMinGapBytes;
        // Targets close together on an open file: each read there is small
        // and, one read per target, looks random to the system, which then
        // fetches only the pages asked for. Stream the file ahead instead.
        streaming_file_ = !active && course.count > 1 && target_.view == nullptr;
    } else
        active = course.stride >= kReadAheadMinGapBytes && course.length / 2 > course.stride;
    active_.store(active, std::memory_order_relaxed);
}

void ReadAhead::next_read(std::uint64_t step, std::uint64_t offset) {
    if (streaming_file_) {
        // Keep at least a stretch announced past the walk.
        if (saturating_add(offset, kStreamStretchBytes) <= streamed_to_) return;
        const std::uint64_t start = std::max(streamed_to_, offset - std::min(offset, course_.before));
        if (start >= course_.length) return;
        streamed_to_ = std::min(saturating_add(start, 2 * kStreamStretchBytes), course_.length);
        const std::array<Extent, 1> stretch{{{start, streamed_to_ - start}}};
        fetch(stretch);
        return;
    }
    if (!active_.load(std::memory_order_relaxed)) return;
    if (course_.kind == WalkKind::kSplitTargets)
        announce_targets(step);
    else
        guess_probes(step, offset);
}

// A search runs on through a long record. Asking for each stretch it reads
// costs a round trip per stretch, and a view with fault-time read-ahead off
// then faults its way through a page at a time; the system's own sequential
// read-ahead streams a record faster than either. So from the first search
// that runs on, fault-time read-ahead goes back on for the rest of the walk,
// and the stretches are left to the system.
void ReadAhead::reading_on(std::uint64_t offset, std::uint64_t length) {
    if (!active_.load(std::memory_order_relaxed)) return;
    if (!streaming_.load(std::memory_order_relaxed)) {
        streaming_.store(true, std::memory_order_relaxed);
        if (random_access_) {
            platform::advise(target_, 0, target_.view_length, platform::Advice::kNormal);
            random_access_ = false;
        }
    }
    const std::uint64_t end = std::min(saturating_add(offset, length), course_.length);
    if (course_.kind != WalkKind::kSplitTargets) return;
    // The targets this search runs past will be skipped: announcing them
    // would only read pages nobody looks at.
    const std::uint64_t passed = first_target_after(end);
    horizon_ = std::max(horizon_, passed);
}

// The number of the first split target past `offset`.
std::uint64_t ReadAhead::first_target_after(std::uint64_t offset) const {
    __extension__ using u128 = unsigned __int128;
    const std::uint64_t count = course_.count;
    auto i =
        static_cast<std::uint64_t>(std::min<u128>(static_cast<u128>(offset) * count / course_.length, count));
    while (i < count && split_target(i, course_.length, count) <= offset) ++i;
    return i;
}

// Keeps the announced split targets between half the depth and the whole
// depth ahead of the walk: `before` bytes before each target and `after`
// bytes from it are what the walk reads first there. The depth follows how
// many of the targets walked were read at rather than skipped.
void ReadAhead::announce_targets(std::uint64_t step) {
    const std::uint64_t count = course_.count;
    ++read_at_;
    if (step + depth_ / 2 < horizon_ || horizon_ >= count) return;
    // Of the targets walked since the last batch, were most read at?
    const std::uint64_t walked = step - refill_step_;
    if (walked >= kReadAheadLeastDepth)
        depth_ = read_at_ * 2 >= walked ? std::min(depth_ * 2, kReadAheadDepth) : kReadAheadLeastDepth;
    refill_step_ = step;
    read_at_ = 0;
    horizon_ = std::max(horizon_, step);
    const std::uint64_t stop = std::min(count, step + depth_);
    std::array<Extent, kReadAheadBatch> batch;
    while (horizon_ < stop) {
        std::size_t n = 0;
        for (; horizon_ < stop && n < batch.size(); ++horizon_) {
            const std::uint64_t target = split_target(horizon_, course_.length, count);
            const std::uint64_t start = target - std::min(target, course_.before);
            batch[n++] = {start, std::min(saturating_add(target, course_.after), course_.length) - start};
        }
        fetch(std::span<const Extent>(batch.data(), n));
    }
}

// The chunk before a probe ends `stride` bytes before it, and the next probes
// fall near that end + j * stride, pushed on by how far each chunk ran past
// its probe to reach a delimiter.
void ReadAhead::guess_probes(std::uint64_t step, std::uint64_t probe) {
    constexpr std::uint64_t kPageBytes = 4096;
    constexpr std::uint64_t kMaxExtentBytes = 256 * 1024;
    // Until a chunk has shown how far records run past a probe, assume they
    // are up to a KiB long.
    constexpr std::uint64_t kGuessedOvershootBytes = 1024;
    const std::uint64_t t = course_.stride;
    const std::uint64_t end = probe - t;  // where the chunk before ended
    if (step > 0 && end > last_probe_) {
        overshoot_ = std::max(overshoot_, std::min(end - last_probe_, kMaxExtentBytes));
        seen_chunk_ = true;
    }
    last_probe_ = probe;
    if (step > 0 && ++since_batch_ < kReadAheadProbeGuesses / 2) return;
    since_batch_ = 0;

    // Probe j lies at least j * t past `end`, and at most j * (t + overshoot)
    // if records stay as long as the longest seen so far.
    // A batch overlaps the one before by half: what that one asked for
    // already is not asked for again, only what lies past it.
    const std::uint64_t overshoot = seen_chunk_ ? overshoot_ : kGuessedOvershootBytes;
    std::array<Extent, kReadAheadProbeGuesses> batch;
    std::size_t n = 0;
    for (std::uint64_t j = 1; j <= kReadAheadProbeGuesses; ++j) {
        const std::uint64_t start = saturating_add(end, saturating_mul(j, t));
        if (start >= course_.length) break;
        const std::uint64_t span =
            std::min(saturating_add(kPageBytes, saturating_mul(j - 1, overshoot)), kMaxExtentBytes);
        const std::uint64_t stop = std::min(saturating_add(start, span), course_.length);
        const std::uint64_t from = std::max(start, guessed_to_);
        if (from < stop) batch[n++] = {from, stop - from};
    }
    if (n == 0) return;
    guessed_to_ = batch[n - 1].offset + batch[n - 1].length;
    fetch(std::span<const Extent>(batch.data(), n));
}

void ReadAhead::fetch(std::span<const Extent> batch) {
    if (batch.empty()) return;
    if (!cold() && batches_to_skip_ > 0) {
        --batches_to_skip_;
        return;
    }
    // Probe the first and last extents: when both are in memory the batch
    // most likely is, and advice would only cost system calls.
    const bool cold = !platform::is_resident(target_, batch.front().offset) ||
                      !platform::is_resident(target_, batch.back().offset);
    cold_.store(cold, std::memory_order_relaxed);
    if (!cold) {
        batches_to_skip_ = probe_interval_;
        probe_interval_ = std::min<std::uint32_t>(probe_interval_ * 2, 64);
        return;
    }
    probe_interval_ = 1;

    if (target_.view != nullptr && !random_access_ && !streaming()) {
        platform::advise(target_, 0, target_.view_length, platform::Advice::kRandom);
        random_access_ = true;
    }
    // Neighbouring extents are merged into one request.
    Extent run = batch[0];
    for (std::size_t i = 1; i < batch.size(); ++i) {
        const Extent& e = batch[i];
        if (e.offset <= run.offset + run.length) {
            run.length = std::max(run.length, e.offset + e.length - run.offset);
            continue;
        }
        platform::advise(target_, run.offset, run.length, platform::Advice::kWillNeed);
        run = e;
    }
    platform::advise(target_, run.offset, run.length, platform::Advice::kWillNeed);
}

}  // namespace vorlane
