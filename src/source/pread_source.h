// Mode 2: positional reads straight into the caller's buffer.
#pragma once

#include "platform/platform.h"
#include "source/byte_source.h"
#include "source/prefetch_hints.h"

#include <memory>
#include <string_view>

namespace vorlane {

class PreadSource final : public ByteSource {
public:
    static std::variant<std::unique_ptr<PreadSource>, SourceError> open(std::string_view path_text);

    PreadSource(platform::OsHandle file_handle, std::uint64_t length) noexcept
        : file_handle_(file_handle), length_(length), hints_(PrefetchHints::for_file(file_handle)) {}
    ~PreadSource() override { platform::close_handle(file_handle_); }

    std::uint64_t len() const override { return length_; }
    // Repeats reads until the request is filled or the file ends early (it
    // was cut short after opening); the count then falls short.
    ReadResult read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override;
    std::optional<ByteSpan> mapped_bytes() const override { return std::nullopt; }
    ReadAhead* read_ahead() const override { return &hints_; }
    void expect_sequential() const override {
        platform::advise(platform::HintTarget{file_handle_, nullptr, 0}, 0, length_,
                         platform::Advice::kSequential);
    }

private:
    platform::OsHandle file_handle_;
    std::uint64_t length_;
    mutable PrefetchHints hints_;
};

}  // namespace vorlane
