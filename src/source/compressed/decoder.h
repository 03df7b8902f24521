// A decoder of a compressed file's output from one resume point to the end
// of the file, across members and frames, checking every checksum it can:
// each gzip member's CRC-32 and length (also for a member entered at a
// checkpoint, from the CRC recorded there), each zstd frame's checksum when
// the frame has one.
#pragma once

#include "source/compressed/compressed_file.h"
#include "source/compressed/resume_point.h"

#include <cstdint>
#include <memory>
#include <span>
#include <variant>

namespace vorlane {

class Decoder {
public:
    virtual ~Decoder() = default;
    // Fills `out` as far as the data goes; returns the count, which is below
    // out.size() only at the end of the file. Errors name the file and the
    // compressed offset.
    virtual std::variant<std::size_t, SourceError> read(std::span<std::uint8_t> out) = 0;

protected:
    Decoder() = default;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
};

using OpenedDecoder = std::variant<std::unique_ptr<Decoder>, SourceError>;

// A decoder of `file`'s output from `point` on. `file` must outlive it.
OpenedDecoder open_decoder(const CompressedFile& file, const ResumePoint& point);

OpenedDecoder open_gzip_decoder(const CompressedFile& file, const ResumePoint& point);
OpenedDecoder open_zstd_decoder(const CompressedFile& file, const ResumePoint& point);

// The dictionary of a gzip checkpoint, decompressed.
std::variant<std::vector<std::uint8_t>, SourceError> inflate_window(const ResumePoint& point);

}  // namespace vorlane
