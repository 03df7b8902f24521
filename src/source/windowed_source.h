// Mode 1: one mapped view of at least `window_bytes` at a time, moved on
// demand. Views start on 64 KiB boundaries, reach `window_bytes` past the
// next boundary (so they share one length) and never past the file's end.
// A new view is mapped before the old one is let go, so a failed move leaves
// the old view in place. Reads are serialised on a lock, so several threads
// may read one source at once; one walk at a time may use its read_ahead().
#pragma once

#include "platform/owned_handles.h"
#include "source/byte_source.h"
#include "source/read_ahead.h"

#include <memory>
#include <mutex>
#include <string_view>

namespace vorlane {

inline constexpr std::uint64_t kViewAlignmentBytes = 65536;
inline constexpr std::uint64_t kMinWindowBytes = 65536;

class WindowedSource final : public ByteSource {
public:
    static std::variant<std::unique_ptr<WindowedSource>, SourceError> open(std::string_view path,
                                                                           std::uint64_t window_bytes);

    // `mapping` is a mapping object over `file`, or none for an empty file.
    WindowedSource(platform::Handle file, platform::Handle mapping, std::uint64_t length,
                   std::uint64_t window_bytes) noexcept
        : length_(length),
          window_bytes_(window_bytes),
          file_(std::move(file)),
          mapping_(std::move(mapping)),
          read_ahead_(platform::AdviceTarget::of(file_)) {}

    std::uint64_t len() const override { return length_; }
    ReadResult read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override;
    std::optional<ReadResult> read_in_place(std::uint64_t offset, std::uint64_t length,
                                            FunctionRef<void(ByteSpan)> use) const override;
    std::optional<ByteSpan> mapped_bytes() const override { return std::nullopt; }
    WalkObserver* read_ahead() const override { return &read_ahead_; }
    void expect_sequential() const override {
        platform::advise(platform::AdviceTarget::of(file_), 0, length_, platform::Advice::kSequential);
    }

private:
    // Under view_lock_: makes the current view hold [offset, offset + want)
    // (offset < length_, want > 0), moving it if needed.
    std::optional<SourceError> hold(std::uint64_t offset, std::uint64_t want) const;

    std::uint64_t length_;
    std::uint64_t window_bytes_;
    // Destroyed in reverse: the view before the mapping, the mapping before
    // the file.
    platform::Handle file_;
    platform::Handle mapping_;
    mutable std::mutex view_lock_;
    mutable platform::MappedView view_;      // guarded by view_lock_
    mutable std::uint64_t view_offset_ = 0;  // multiple of kViewAlignmentBytes; guarded too
    // Advice goes to the file's cache. Its point_reads() flags are atomic, so
    // read_at may consult them under the view lock while the walk announces.
    mutable ReadAhead read_ahead_;
};

}  // namespace vorlane
