// Turns a walk's announced reads into system hints for one mapping or file.
//
// A batch is hinted only when it is not in memory already (a few of its
// extents are probed first), so planning over a cached file costs no more
// than before. When a batch is cold, a mapping's fault-time read-ahead is
// switched off - each fault would otherwise pull megabytes around a page we
// touch for a few bytes - and the batch's extents are asked for all at once,
// so the device serves them side by side instead of one wait per target.
// The mapping's advice goes back to normal when this object goes away: a
// host reading the chunks sequentially afterwards wants read-ahead again.
#pragma once

#include "platform/platform.h"
#include "scanner/read_ahead.h"

namespace vorlane {

class PrefetchHints final : public ReadAhead {
public:
    explicit PrefetchHints(platform::HintTarget target) noexcept : target_(target) {}
    ~PrefetchHints() override;
    PrefetchHints(const PrefetchHints&) = delete;
    PrefetchHints& operator=(const PrefetchHints&) = delete;

    void will_read(std::span<const Extent> batch) override;

    // Whether the last batch was found missing from memory.
    bool cold() const noexcept { return cold_; }

    static PrefetchHints for_view(const std::uint8_t* view, std::uint64_t length) noexcept {
        return PrefetchHints(platform::HintTarget{platform::kInvalidHandle, view, length});
    }
    static PrefetchHints for_file(platform::OsHandle file) noexcept {
        return PrefetchHints(platform::HintTarget{file, nullptr, 0});
    }

private:
    platform::HintTarget target_;
    bool cold_ = false;
    // While batches keep being found in memory, probe ever more rarely (each
    // probe is a system call): skip this many batches before the next.
    std::uint32_t probe_interval_ = 1;  // 1, 2, 4, ... 64 batches
    std::uint32_t batches_to_skip_ = 0;
    bool random_access_ = false;  // read-ahead switched off on the view
};

}  // namespace vorlane
