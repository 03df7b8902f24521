// A decoder of a compressed file's output from one resume point to the end
// of the file, across members and frames, checking every checksum it can:
// each gzip member's CRC-32 and length (also for a member entered at a
// checkpoint, from the CRC recorded there), each zstd frame's checksum when
// the frame has one.
//
// A checksum covers a whole unit, so output read up to some offset inside a
// unit has not been checked yet: a reader that stops there calls
// verify_unit() before it trusts what it was given.
#pragma once

#include "source/compressed/compressed_file.h"
#include "source/compressed/resume_point.h"

#include <cstdint>
#include <memory>
#include <optional>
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

    // Decodes on from where read() stopped, the output written to `scratch`
    // and dropped, until a checksum covering every byte read() gave has been
    // checked: the end of the current gzip member (its CRC-32 and length) or
    // zstd frame (its checksum; a frame without one has nothing to check, so
    // this returns at once). `checkpoint`, when not null, is the index's
    // first checkpoint at or after the last byte read; when it lies inside
    // the current gzip member, decoding stops there instead, and the CRC-32
    // of the member's output so far must equal the one it records. Damage
    // fails as in read(): the bytes already read must then be taken as bad.
    virtual std::optional<SourceError> verify_unit(std::span<std::uint8_t> scratch,
                                                   const ResumePoint* checkpoint) = 0;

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
