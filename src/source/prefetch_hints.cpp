#include "source/prefetch_hints.h"

#include <algorithm>

namespace vorlane {

PrefetchHints::~PrefetchHints() {
    if (random_access_)
        platform::advise(target_, 0, target_.view_length, platform::Advice::kNormal);
}

void PrefetchHints::will_read(std::span<const Extent> batch) {
    if (batch.empty()) return;
    // Probe the first, middle and last extents: when all three are cached
    // the batch most likely is, and hints would only cost system calls.
    const std::size_t probes[] = {0, batch.size() / 2, batch.size() - 1};
    cold_ = false;
    for (const std::size_t i : probes)
        if (!platform::is_resident(target_, batch[i].offset)) cold_ = true;
    if (!cold_) return;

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
