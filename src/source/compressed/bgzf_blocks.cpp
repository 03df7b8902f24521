// A BGZF block is a gzip member of at most 64 KiB whose extra field holds
// the subfield "BC" with the block's total size minus one, and whose
// trailer ends with the block's uncompressed size (at most 64 KiB). So the
// whole file is mapped by one read per block: the last bytes of a block and
// the header of the next lie side by side, and the deflate data in between
// is never read.
#include "source/compressed/header_reader.h"
#include "source/compressed/unit_walk.h"

namespace vorlane {
namespace {

constexpr std::size_t kBgzfHeaderBytes = 18;
constexpr std::uint64_t kMaxBlockOutputBytes = 65536;
// Header, an empty deflate stream (2 bytes) and the 8-byte trailer.
constexpr std::uint64_t kMinBlockBytes = kBgzfHeaderBytes + 2 + 8;

}  // namespace

UnitWalkResult walk_bgzf_blocks(const ByteSource& source, const std::string& name, const WalkBounds& bounds) {
    HeaderReader reader(source, name);
    UnitWalk walk;
    WalkLimit limit(bounds);
    const std::uint64_t length = source.len();
    std::uint64_t offset = bounds.from;
    while (offset < length) {
        std::uint8_t header[kBgzfHeaderBytes];
        if (auto r = reader.peek(offset, header, sizeof header, "a BGZF block header");
            std::holds_alternative<SourceError>(r))
            return std::get<SourceError>(r);
        const unsigned extra_len = header[10] | (header[11] << 8);
        const bool bgzf = header[0] == 0x1f && header[1] == 0x8b && header[2] == 8 &&
                          (header[3] & 0x04) != 0 && extra_len >= 6 && header[12] == 'B' &&
                          header[13] == 'C' && header[14] == 2 && header[15] == 0;
        if (!bgzf)
            return data_error(name, "no BGZF block header at compressed offset " + std::to_string(offset) +
                                        " (not BGZF past this point, or damaged)");
        const std::uint64_t block_len = (header[16] | (header[17] << 8)) + std::uint64_t{1};
        if (block_len < kMinBlockBytes - 6 + extra_len)
            return data_error(name, "BGZF block at compressed offset " + std::to_string(offset) +
                                        " is shorter than its own header");
        if (block_len > length - offset)
            return data_error(name, "BGZF block at compressed offset " + std::to_string(offset) +
                                        " runs past the end of the file (truncated?)");
        std::uint8_t size_field[4];
        if (auto r = reader.peek(offset + block_len - 4, size_field, 4, "a BGZF block trailer");
            std::holds_alternative<SourceError>(r))
            return std::get<SourceError>(r);
        const std::uint64_t output = load_le32(size_field);
        if (output > kMaxBlockOutputBytes)
            return data_error(name, "BGZF block at compressed offset " + std::to_string(offset) +
                                        " claims more than 64 KiB of output");
        walk.units.push_back({offset, block_len, output});
        offset += block_len;
        if (limit.ends_after(walk.units.back())) break;
    }
    walk.end_offset = offset;
    walk.header_reads = reader.reads();
    return walk;
}

}  // namespace vorlane
