#include "source/compressed/compressed_format.h"

#include <cstring>

namespace vorlane {
namespace {

bool starts_with(ByteSpan head, const char* magic, std::size_t length) noexcept {
    return head.size() >= length && std::memcmp(head.data(), magic, length) == 0;
}

// A BGZF block is a gzip member whose extra field holds the subfield "BC"
// with the block's size. bgzip writes it as the first (and only) subfield;
// the format allows others before it, but every file seen in practice puts
// it first, and a probe of the first 18 bytes covers exactly that case. A
// file whose BC subfield comes later is read as plain gzip, which is still
// exact, only slower to plan.
bool is_bgzf(ByteSpan head) noexcept {
    constexpr std::uint8_t kFlagExtra = 0x04;
    if (head.size() < 18 || (head[3] & kFlagExtra) == 0) return false;
    const unsigned extra_len = head[10] | (head[11] << 8);
    return extra_len >= 6 && head[12] == 'B' && head[13] == 'C' && head[14] == 2 && head[15] == 0;
}

}  // namespace

std::variant<CompressedFormat, RefusedFormat> detect_format(ByteSpan head) noexcept {
    if (starts_with(head, "\x1f\x8b\x08", 3))
        return is_bgzf(head) ? CompressedFormat::kBgzf : CompressedFormat::kGzip;
    // A zstd frame, or a skippable frame (magic 0x184D2A50 to 0x184D2A5F,
    // little-endian) such as the size records pzstd writes before each frame.
    if (starts_with(head, "\x28\xb5\x2f\xfd", 4)) return CompressedFormat::kZstd;
    if (head.size() >= 4 && (head[0] & 0xF0) == 0x50 && head[1] == 0x2A && head[2] == 0x4D && head[3] == 0x18)
        return CompressedFormat::kZstd;
    if (starts_with(head, "\xfd\x37\x7a\x58\x5a\x00", 6)) return RefusedFormat{"xz"};
    // "BZh" and a block size digit could open a text file too; the magic
    // number of the first block (or of the end of an empty stream) after it
    // could not.
    if (starts_with(head, "BZh", 3) && head.size() >= 10 && head[3] >= '1' && head[3] <= '9' &&
        (std::memcmp(head.data() + 4, "\x31\x41\x59\x26\x53\x59", 6) == 0 ||
         std::memcmp(head.data() + 4, "\x17\x72\x45\x38\x50\x90", 6) == 0))
        return RefusedFormat{"bzip2"};
    if (starts_with(head, "\x04\x22\x4d\x18", 4) || starts_with(head, "\x02\x21\x4c\x18", 4))
        return RefusedFormat{"lz4"};
    if (starts_with(head, "PK\x03\x04", 4) || starts_with(head, "PK\x05\x06", 4)) return RefusedFormat{"zip"};
    return CompressedFormat::kPlain;
}

const char* format_name(CompressedFormat format) noexcept {
    switch (format) {
        case CompressedFormat::kGzip: return "gzip";
        case CompressedFormat::kBgzf: return "BGZF";
        case CompressedFormat::kZstd: return "zstd";
        case CompressedFormat::kPlain: break;
    }
    return "plain";
}

}  // namespace vorlane
