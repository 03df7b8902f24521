// Mode 2: positional reads straight into the caller's buffer.
#pragma once

#include "platform/owned_handles.h"
#include "source/byte_source.h"
#include "source/read_ahead.h"

#include <memory>
#include <string_view>

namespace vorlane {

class PreadSource final : public ByteSource {
public:
    static std::variant<std::unique_ptr<PreadSource>, SourceError> open(std::string_view path);

    PreadSource(platform::Handle file, std::uint64_t length) noexcept
        : file_(std::move(file)), length_(length), read_ahead_(platform::AdviceTarget::of(file_)) {}

    std::uint64_t len() const override { return length_; }
    // Repeats reads until the request is filled or the file ends early (it
    // was cut short after opening); the count then falls short.
    ReadResult read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override;
    std::optional<ByteSpan> mapped_bytes() const override { return std::nullopt; }
    WalkObserver* read_ahead() const override { return &read_ahead_; }
    void expect_sequential() const override {
        platform::advise(platform::AdviceTarget::of(file_), 0, length_, platform::Advice::kSequential);
    }

private:
    platform::Handle file_;
    std::uint64_t length_;
    mutable ReadAhead read_ahead_;  // advice goes to the file's cache
};

}  // namespace vorlane
