// Where decompression of a compressed file can start, and what the whole
// file looks like in those terms.
//
// A point is either the start of an independent unit (a gzip member, a
// BGZF block, a zstd frame), where a fresh decoder starts with nothing but
// the compressed bytes, or a checkpoint inside a gzip member, where inflate
// resumes mid-stream: at a bit offset, with the last 32 KiB of output as its
// dictionary, and with the member's checksum so far so that the member's
// trailer can still be checked.
#pragma once

#include "source/compressed/compressed_format.h"

#include <cstdint>
#include <vector>

namespace vorlane {

// The most output a deflate stream can refer back to.
inline constexpr std::uint64_t kDeflateWindowBytes = 32768;

struct ResumePoint {
    // Unit start: the unit's first byte. Checkpoint: the number of bytes
    // inflate had consumed, the last of which still holds `bits` unread bits.
    std::uint64_t compressed_offset = 0;
    std::uint64_t uncompressed_offset = 0;
    bool inside_member = false;                 // a gzip checkpoint, not a unit start
    std::uint8_t bits = 0;                      // 0 to 7, checkpoints only
    std::uint32_t member_crc = 0;               // CRC-32 of the member's output before the point
    std::uint64_t member_out = 0;               // the member's output before the point
    std::vector<std::uint8_t> window_deflated;  // the dictionary, compressed (raw deflate)
    // The unit's compressed length when the headers gave it (BGZF blocks),
    // else 0: the first read of its decoder is then just that long.
    std::uint64_t unit_bytes = 0;

    // The first compressed byte decompression reads from this point.
    std::uint64_t first_byte() const noexcept {
        return inside_member && bits != 0 ? compressed_offset - 1 : compressed_offset;
    }
};

// A compressed file as the planner and the reader see it: its format, its
// uncompressed length, and its resume points in increasing order of both
// offsets, the first always at (0, 0).
struct CompressedLayout {
    CompressedFormat format = CompressedFormat::kPlain;
    std::uint64_t uncompressed_len = 0;
    std::vector<ResumePoint> points;

    // The last point at or before uncompressed offset `offset`.
    const ResumePoint& point_for(std::uint64_t offset) const noexcept;
};

}  // namespace vorlane
