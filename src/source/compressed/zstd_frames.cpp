// A zstd frame is a header (magic number, descriptor byte, optional window
// descriptor, dictionary id and content size) followed by blocks, each with
// a 3-byte header giving its type, whether it is the last, and its size, and
// then an optional 4-byte checksum. Walking the block headers finds where a
// frame ends without decoding it; one read per block header. The content
// size, when the writer recorded it, is the frame's uncompressed length;
// otherwise only decoding the frame tells (the index does that once).
#include "source/compressed/header_reader.h"
#include "source/compressed/unit_walk.h"

namespace vorlane {
namespace {

constexpr std::uint32_t kFrameMagic = 0xFD2FB528u;
constexpr std::uint32_t kSkippableMask = 0xFFFFFFF0u;
constexpr std::uint32_t kSkippableMagic = 0x184D2A50u;
constexpr std::uint64_t kMaxBlockBytes = 128 * 1024;

std::string at(std::uint64_t offset) { return " at compressed offset " + std::to_string(offset); }

}  // namespace

UnitWalkResult walk_zstd_frames(const ByteSource& source, const std::string& name, const WalkBounds& bounds) {
    HeaderReader reader(source, name);
    UnitWalk walk;
    WalkLimit limit(bounds);
    const std::uint64_t length = source.len();
    std::uint64_t offset = bounds.from;
    std::uint8_t b[8];
    auto peek = [&](std::uint64_t where, std::size_t count, const char* what) {
        return reader.peek(where, b, count, what);
    };
#define VORLANE_PEEK(where, count, what)                                           \
    if (auto r = peek(where, count, what); std::holds_alternative<SourceError>(r)) \
    return std::get<SourceError>(r)

    while (offset < length) {
        VORLANE_PEEK(offset, 4, "a zstd frame header");
        const std::uint32_t magic = load_le32(b);
        if ((magic & kSkippableMask) == kSkippableMagic) {
            VORLANE_PEEK(offset + 4, 4, "a zstd skippable frame header");
            const std::uint64_t frame_len = 8 + std::uint64_t{load_le32(b)};
            if (frame_len > length - offset)
                return data_error(name, "zstd skippable frame" + at(offset) +
                                            " runs past the end of the file (truncated?)");
            offset += frame_len;
            continue;
        }
        if (magic != kFrameMagic)
            return data_error(name, "no zstd frame" + at(offset) + " (damaged or not zstd)");

        VORLANE_PEEK(offset + 4, 1, "a zstd frame header");
        const std::uint8_t descriptor = b[0];
        if ((descriptor & 0x08) != 0)
            return data_error(name, "zstd frame" + at(offset) + " sets a reserved bit");
        const unsigned size_flag = descriptor >> 6;
        const bool single_segment = (descriptor & 0x20) != 0;
        const bool has_checksum = (descriptor & 0x04) != 0;
        static constexpr unsigned kDictionaryIdBytes[] = {0, 1, 2, 4};
        static constexpr unsigned kContentSizeBytes[] = {0, 2, 4, 8};
        const unsigned size_bytes = size_flag == 0 ? (single_segment ? 1 : 0) : kContentSizeBytes[size_flag];
        const std::uint64_t size_at =
            offset + 5 + (single_segment ? 0 : 1) + kDictionaryIdBytes[descriptor & 3];
        std::optional<std::uint64_t> content_size;
        if (size_bytes != 0) {
            VORLANE_PEEK(size_at, size_bytes, "a zstd frame header");
            std::uint64_t value = 0;
            for (unsigned i = 0; i < size_bytes; ++i) value |= std::uint64_t{b[i]} << (8 * i);
            content_size = size_bytes == 2 ? value + 256 : value;
        }

        if (bounds.stop_at_unsized && !content_size) {
            walk.stopped_unsized = true;
            break;
        }
        std::uint64_t position = size_at + size_bytes;
        for (bool last = false; !last;) {
            VORLANE_PEEK(position, 3, "a zstd block header");
            const std::uint32_t block = b[0] | (b[1] << 8) | (b[2] << 16);
            last = (block & 1) != 0;
            const unsigned type = (block >> 1) & 3;
            const std::uint64_t size = block >> 3;
            if (type == 3) return data_error(name, "zstd block" + at(position) + " has the reserved type");
            if (size > kMaxBlockBytes)
                return data_error(name, "zstd block" + at(position) + " is larger than 128 KiB");
            // An RLE block holds one byte, repeated `size` times on output.
            const std::uint64_t stored = type == 1 ? 1 : size;
            if (stored + 3 > length - position)
                return data_error(
                    name, "zstd block" + at(position) + " runs past the end of the file (truncated?)");
            position += 3 + stored;
        }
        if (has_checksum) {
            if (length - position < 4)
                return data_error(name,
                                  "zstd frame" + at(offset) + " ends without its checksum (truncated?)");
            position += 4;
        }
        walk.units.push_back({offset, position - offset, content_size});
        offset = position;
        if (limit.ends_after(walk.units.back())) break;
    }
#undef VORLANE_PEEK
    walk.end_offset = offset;
    walk.header_reads = reader.reads();
    return walk;
}

}  // namespace vorlane
