// Mode 1: one mapped view of at least `window_bytes` at a time, moved on
// demand. Views start on 64 KiB boundaries and never reach past the file's
// end. Reads are serialised on a lock so one source may be shared by threads.
#pragma once

#include "platform/platform.h"
#include "source/byte_source.h"
#include "source/prefetch_hints.h"

#include <memory>
#include <mutex>
#include <string_view>

namespace vorlane {

inline constexpr std::uint64_t kViewAlignmentBytes = 65536;
inline constexpr std::uint64_t kMinWindowBytes = 65536;

class WindowedSource final : public ByteSource {
public:
    static std::variant<std::unique_ptr<WindowedSource>, SourceError> open(
        std::string_view path_text, std::uint64_t window_bytes);

    WindowedSource(std::uint64_t length, std::uint64_t window_bytes, platform::OsHandle file_handle,
                   platform::OsHandle mapping_handle) noexcept
        : length_(length),
          window_bytes_(window_bytes),
          file_handle_(file_handle),
          mapping_handle_(mapping_handle),
          hints_(PrefetchHints::for_file(file_handle)) {}
    ~WindowedSource() override;

    std::uint64_t len() const override { return length_; }
    ReadResult read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override;
    std::optional<ByteSpan> mapped_bytes() const override { return std::nullopt; }
    ReadAhead* read_ahead() const override { return &hints_; }
    void expect_sequential() const override {
        platform::advise(platform::HintTarget{file_handle_, nullptr, 0}, 0, length_,
                         platform::Advice::kSequential);
    }

private:
    struct View {
        const std::uint8_t* base;
        std::uint64_t offset;  // multiple of kViewAlignmentBytes
        std::uint64_t length;
    };

    std::uint64_t length_;
    std::uint64_t window_bytes_;
    mutable std::mutex view_lock_;
    mutable std::optional<View> current_view_;  // guarded by view_lock_
    platform::OsHandle file_handle_;
    platform::OsHandle mapping_handle_;  // invalid for an empty file
    mutable PrefetchHints hints_;        // hints go to the file's cache
};

}  // namespace vorlane
