#include "source/prefetch_hints.h"

#include <algorithm>

namespace vorlane {

PrefetchHints::~PrefetchHints() {
    if (random_access_)
        platform::advise(target_, 0, target_.view_length, platform::Advice::kNormal);
}

void PrefetchHints::will_read(std::span<const Extent> batch) {
    if (batch.empty()) return;
    if (!cold_ && batches_to_skip_ > 0) {
        --batches_to_skip_;
        return;
    }
    // Probe the first and last extents: when both are in memory the batch
    // most likely is, and hints would only cost system calls.
    cold_ = !platform::is_resident(target_, batch.front().offset) ||
            !platform::is_resident(target_, batch.back().offset);
    if (!cold_) {
        batches_to_skip_ = probe_interval_;
        probe_interval_ = std::min<std::uint32_t>(probe_interval_ * 2, 64);
        return;
    }
    probe_interval_ = 1;

    if (target_.view != nullptr && !random_access_) {
        platform::advise(target_, 0, target_.view_length, platform::Advice::kRandom);
        random_access_ = true;
    }
    // Neighbouring extents are merged into one hint.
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
