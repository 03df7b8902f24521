// A compressed file's output as a byte source, so that every planner that
// reads through ByteSource (the delimiter search near split targets, the CSV
// walks front to back) plans a compressed file unchanged, in uncompressed
// coordinates.
//
// A read at an offset decodes from the last resume point at or before it,
// dropping output up to the offset. One decoder is kept between reads: a
// read at or after where it stopped goes on from there when no resume point
// lies in between, so a walk front to back decodes the file once, and a
// walk near split targets decodes only the units (or spans after a
// checkpoint) that hold them.
//
// The bytes of the last read are kept as well. The planners read forward,
// but not strictly past each other: the search at a split target reads a
// few bytes before it and a window after it, and with dense targets (more
// partitions than there are kilobytes between them) the next target's read
// starts inside that window, behind the decoder. Those bytes come from the
// copy, and the decoder goes on behind them, so every span of output is
// decoded once, however many targets share it.
#pragma once

#include "source/byte_source.h"
#include "source/compressed/compressed_file.h"
#include "source/compressed/decoder.h"
#include "source/compressed/resume_point.h"

#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vorlane {

class DecompressedSource final : public ByteSource {
public:
    // `file` and `layout` must outlive the source.
    DecompressedSource(const CompressedFile& file, const CompressedLayout& layout) noexcept
        : file_(file), layout_(layout) {}

    std::uint64_t len() const override { return layout_.uncompressed_len; }
    ReadResult read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override;
    std::optional<ByteSpan> mapped_bytes() const override { return std::nullopt; }

    // Decoders started and output bytes decoded so far (the planning
    // benchmark reports them; tests check that planning decodes little).
    std::uint64_t decoders_started() const noexcept { return decoders_started_; }
    std::uint64_t bytes_decoded() const noexcept { return bytes_decoded_; }

private:
    // Decodes out.size() bytes at the decoder's position into `out`; the
    // error, with the decoder dropped, when the data fails or ends first.
    std::optional<SourceError> decode(std::span<std::uint8_t> out) const;
    SourceError ended_early() const;
    // Copies into `out` what the last read kept of the bytes at `offset`;
    // returns how many (0 when it kept none of them).
    std::size_t from_last_read(std::uint64_t offset, std::span<std::uint8_t> out) const noexcept;
    void drop_decoder() const noexcept;

    const CompressedFile& file_;
    const CompressedLayout& layout_;
    mutable std::unique_ptr<Decoder> decoder_;
    mutable std::uint64_t position_ = 0;  // the output offset the decoder stands at
    // The bytes of the last read, which end where the decoder stands:
    // [position_ - last_read_.size(), position_).
    mutable std::vector<std::uint8_t> last_read_;
    mutable std::uint64_t decoders_started_ = 0;
    mutable std::uint64_t bytes_decoded_ = 0;
};

}  // namespace vorlane
