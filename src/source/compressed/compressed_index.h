// The index of a compressed file whose headers do not say enough to plan
// it: a gzip file that is not BGZF (checkpoints inside its members), or a
// zstd file whose frames do not record their content size (the frames'
// uncompressed offsets). The library writes no file: the index travels as
// bytes the caller keeps and hands back.
//
// The bytes, all little-endian: a 64-byte header (the text "VORLNIX\n",
// the layout version, the format, the file's identity: device, file
// number, size, modification time in seconds and nanoseconds; then the
// checkpoint spacing), the points (36 bytes each: compressed offset,
// uncompressed offset, the member's output and CRC-32 so far, flags, bits,
// the length of the deflated window, then the window), and a 24-byte
// trailer (the uncompressed length, the point count, and a CRC-32 of every
// byte before it). Any change of the layout changes the version, and a
// reader refuses versions it does not know.
#pragma once

#include "common/byte_span.h"
#include "platform/platform.h"
#include "source/compressed/resume_point.h"
#include "source/source_error.h"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace vorlane {

inline constexpr std::uint32_t kIndexLayoutVersion = 1;

struct CompressedIndex {
    CompressedFormat format = CompressedFormat::kGzip;
    platform::FileIdentity identity;
    std::uint64_t spacing = 0;
    std::uint64_t uncompressed_len = 0;
    std::vector<ResumePoint> points;  // the first at (0, 0), a unit start
};

std::vector<std::uint8_t> serialize_index(const CompressedIndex& index);

// Reads index bytes of any origin: every length, offset and order is
// checked before use, so damaged or forged bytes fail with a message and
// never lead to a read out of bounds or a wrong plan. It does not compare
// the identity with a file (check_index_matches does).
std::variant<CompressedIndex, SourceError> parse_index(ByteSpan bytes);

// Fails unless the index was made from this very file, unchanged since:
// same format, device, file number, size and modification time.
std::variant<std::monostate, SourceError> check_index_matches(const CompressedIndex& index,
                                                              const platform::FileIdentity& identity,
                                                              CompressedFormat format,
                                                              const std::string& name);

}  // namespace vorlane
