// The compressed bytes a decoder consumes, read front to back from a
// starting offset through one buffer of fixed size. The first read is
// small and each next one twice as large, up to the buffer: a planner that
// decodes one BGZF block (a few KiB compressed) near a split target then
// reads little more than that block, while a decoder that runs through the
// file soon reads in large pieces.
#pragma once

#include "source/byte_source.h"
#include "source/source_error.h"

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>
#include <variant>

namespace vorlane {

class CompressedInput {
public:
    static constexpr std::size_t kBufferBytes = 256 * 1024;
    static constexpr std::size_t kFirstReadBytes = 16 * 1024;

    // `first_read` (0: kFirstReadBytes) is the length of the first read,
    // at least 4 KiB and at most the buffer: a unit's length when known.
    CompressedInput(const ByteSource& source, std::uint64_t start, std::uint64_t first_read = 0)
        : read_size_(first_read == 0 ? kFirstReadBytes
                                     : static_cast<std::size_t>(std::clamp<std::uint64_t>(
                                           first_read, 4096, kBufferBytes))),
          source_(source),
          next_read_(start),
          buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kBufferBytes)) {}

    // The bytes read and not yet consumed.
    const std::uint8_t* data() const noexcept { return buffer_.get() + consumed_; }
    std::size_t available() const noexcept { return held_ - consumed_; }
    void consume(std::size_t n) noexcept { consumed_ += n; }

    // The compressed offset of data()[0].
    std::uint64_t position() const noexcept { return next_read_ - (held_ - consumed_); }
    bool at_end() const noexcept { return available() == 0 && next_read_ >= source_.len(); }

    // Moves what is left to the front and reads more behind it. Returns
    // false at the end of the file (nothing more to read).
    std::variant<bool, SourceError> refill() {
        const std::size_t left = available();
        if (left != 0 && consumed_ != 0) std::memmove(buffer_.get(), buffer_.get() + consumed_, left);
        held_ = left;
        consumed_ = 0;
        if (held_ == kBufferBytes) return true;
        const std::size_t want = std::min(kBufferBytes - held_, read_size_);
        read_size_ = std::min(kBufferBytes, read_size_ * 2);
        const ReadResult r = source_.read_at(next_read_, std::span<std::uint8_t>(buffer_.get() + held_, want));
        if (const auto* error = std::get_if<SourceError>(&r)) return *error;
        const auto got = static_cast<std::size_t>(std::get<std::uint64_t>(r));
        held_ += got;
        next_read_ += got;
        return got != 0;
    }

private:
    std::size_t read_size_;
    const ByteSource& source_;
    std::uint64_t next_read_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t held_ = 0;
    std::size_t consumed_ = 0;
};

}  // namespace vorlane
