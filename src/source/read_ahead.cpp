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
    reach_ = 0;
    if (course.kind == WalkKind::kSplitTargets)
        active_ = course.count > 1 && course.length / course.count >= kReadAheadMinGapBytes;
    else
        active_ = course.stride >= kReadAheadMinGapBytes && course.length / 2 > course.stride;
}

void ReadAhead::next_read(std::uint64_t step, std::uint64_t offset) {
    if (!active_) return;
    if (course_.kind == WalkKind::kSplitTargets)
        announce_targets(step);
    else
        guess_probes(step, offset);
}

// A search runs on through a long record in stretches that double. While
// the file is cold, ask for this stretch and the next one (twice as long)
// at once, so the next is on its way while this one is searched; a stretch
// asked for already costs no call.
void ReadAhead::reading_on(std::uint64_t offset, std::uint64_t length) {
    if (!active_ || !cold() || length == 0) return;
    const std::uint64_t end = std::min(saturating_add(offset, length), course_.length);
    if (end <= reach_) return;
    const std::uint64_t start = std::max(offset, reach_);
    reach_ = std::min(saturating_add(offset, saturating_mul(length, 3)), course_.length);
    if (reach_ > start) platform::advise(target_, start, reach_ - start, platform::Advice::kWillNeed);
}

// Keeps the announced split targets between half the depth and the whole
// depth ahead of the walk: `before` bytes before each target and `after`
// bytes from it are what the walk reads first there.
void ReadAhead::announce_targets(std::uint64_t step) {
    const std::uint64_t count = course_.count;
    if (step + kReadAheadDepth / 2 < horizon_ || horizon_ >= count) return;
    const std::uint64_t stop = std::min(count, step + kReadAheadDepth);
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
    const std::uint64_t overshoot = seen_chunk_ ? overshoot_ : kGuessedOvershootBytes;
    std::array<Extent, kReadAheadProbeGuesses> batch;
    std::size_t n = 0;
    for (std::uint64_t j = 1; j <= kReadAheadProbeGuesses; ++j) {
        const std::uint64_t start = saturating_add(end, saturating_mul(j, t));
        if (start >= course_.length) break;
        const std::uint64_t span =
            std::min(saturating_add(kPageBytes, saturating_mul(j - 1, overshoot)), kMaxExtentBytes);
        batch[n++] = {start, std::min(span, course_.length - start)};
    }
    if (n > 0) fetch(std::span<const Extent>(batch.data(), n));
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

    if (target_.view != nullptr && !random_access_) {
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
