#include "scanner/read_ahead.h"

#include "common/checked_math.h"

#include <algorithm>
#include <array>

namespace vorlane {

TargetLookahead::TargetLookahead(ReadAhead* sink, std::uint64_t length, std::uint64_t count,
                                 std::uint64_t before, std::uint64_t after) noexcept
    : sink_(count > 1 && length / count >= kMinHintGapBytes ? sink : nullptr),
      length_(length),
      count_(count),
      before_(before),
      after_(after) {}

void TargetLookahead::refill(std::uint64_t i) {
    const std::uint64_t stop = std::min(count_, i + kReadAheadDepth);
    std::array<Extent, kReadAheadBatch> batch;
    while (horizon_ < stop) {
        std::size_t n = 0;
        for (; horizon_ < stop && n < batch.size(); ++horizon_) {
            const std::uint64_t target = split_target(horizon_, length_, count_);
            const std::uint64_t start = target - std::min(target, before_);
            batch[n++] = {start, std::min(saturating_add(target, after_), length_) - start};
        }
        sink_->will_read(std::span<const Extent>(batch.data(), n));
    }
}

ProbeLookahead::ProbeLookahead(ReadAhead* sink, std::uint64_t length, std::uint64_t target) noexcept
    : sink_(target >= kMinHintGapBytes && length / 2 > target ? sink : nullptr),
      length_(length),
      target_(target) {}

void ProbeLookahead::note(std::uint64_t probe, std::uint64_t end) {
    constexpr std::uint64_t kPageBytes = 4096;
    constexpr std::uint64_t kMaxExtentBytes = 256 * 1024;
    // Until a chunk has shown how far records run past a probe, assume they
    // are up to a KiB long.
    constexpr std::uint64_t kGuessedOvershootBytes = 1024;
    if (end > probe) {
        overshoot_ = std::max(overshoot_, std::min(end - probe, kMaxExtentBytes));
        seen_chunk_ = true;
    }
    const std::uint64_t overshoot = seen_chunk_ ? overshoot_ : kGuessedOvershootBytes;
    if (++since_batch_ < kProbeGuesses / 2) return;
    since_batch_ = 0;

    // Probe j lies at least j * t past `end`, and at most j * (t + overshoot)
    // if records stay as long as the longest seen so far.
    std::array<Extent, kProbeGuesses> batch;
    std::size_t n = 0;
    for (std::uint64_t j = 1; j <= kProbeGuesses; ++j) {
        const std::uint64_t start = saturating_add(end, saturating_mul(j, target_));
        if (start >= length_) break;
        const std::uint64_t span =
            std::min(saturating_add(kPageBytes, saturating_mul(j - 1, overshoot)), kMaxExtentBytes);
        batch[n++] = {start, std::min(span, length_ - start)};
    }
    if (n > 0) sink_->will_read(std::span<const Extent>(batch.data(), n));
}

}  // namespace vorlane
