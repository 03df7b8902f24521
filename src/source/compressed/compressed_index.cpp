/*
 * Turns a CompressedIndex into the byte layout described in its header, and back. Writer appends
 * little-endian fields; Reader consumes them by position without checking room itself.
 * serialize_index ends with a CRC-32 over every earlier byte. parse_index checks magic, version
 * and that CRC before trusting any field. It reads the trailer first to bound its point loop, then
 * checks each point's shape. check_index_matches is a separate step that compares an index already
 * parsed with an opened file.
 */
#include "source/compressed/compressed_index.h"

#include <zlib.h>

#include <cstring>
#include <limits>

namespace vorlane {
namespace {

// Exactly 8 bytes with no terminating NUL; compared with memcmp over sizeof.
constexpr char kMagic[8] = {'V', 'O', 'R', 'L', 'N', 'I', 'X', '\n'};
// 8 magic + 4 version + 4 format + 3×8 device/inode/size + 8 seconds + 4 nanoseconds + 4 padding +
// 8 spacing = 64.
constexpr std::size_t kHeaderBytes = 64;
// The fixed part of a point: 8+8+8 offsets, 4 CRC, 1 flags, 1 bits, 2 padding, 4 window length =
// 36. The window bytes follow and vary in length.
constexpr std::size_t kPointBytes = 36;
// 8 uncompressed length + 8 point count + 4 padding + 4 CRC = 24.
constexpr std::size_t kTrailerBytes = 24;
// A deflated 32 KiB window is at most a few bytes longer than the window
// itself (stored blocks); anything past this bound is damage.
constexpr std::uint32_t kMaxWindowDeflatedBytes = 65536;
// The only flag bit defined; parse_index rejects any other bit set.
constexpr std::uint8_t kFlagInsideMember = 1;

class Writer {
public:
    void u8(std::uint8_t v) { bytes.push_back(v); }
    void u16(std::uint16_t v) { put(v, 2); }
    void u32(std::uint32_t v) { put(v, 4); }
    void u64(std::uint64_t v) { put(v, 8); }
    void raw(const void* p, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        bytes.insert(bytes.end(), b, b + n);
    }
    std::vector<std::uint8_t> bytes;

private:
    // Least significant byte first: u16(0x1234) appends 0x34, then 0x12.
    void put(std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
};

// get and take do not check bounds, so every caller checks the room left before reading.
class Reader {
public:
    explicit Reader(ByteSpan bytes) : bytes_(bytes) {}
    bool has(std::size_t n) const noexcept { return bytes_.size() - at_ >= n; }
    std::uint64_t get(int n) noexcept {
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i) v |= std::uint64_t{bytes_[at_ + i]} << (8 * i);
        at_ += n;
        return v;
    }
    ByteSpan take(std::size_t n) noexcept {
        const ByteSpan s = bytes_.subspan(at_, n);
        at_ += n;
        return s;
    }
    std::size_t at() const noexcept { return at_; }

private:
    ByteSpan bytes_;
    std::size_t at_ = 0;
};

// zlib's crc32 takes a uInt length, so the span is fed in pieces of at most 1 GiB. Chaining the
// pieces gives the same CRC as one call over the whole span.
std::uint32_t crc_of(ByteSpan bytes) noexcept {
    uLong crc = ::crc32(0L, Z_NULL, 0);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto piece = static_cast<uInt>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        crc = ::crc32(crc, bytes.data() + done, piece);
        done += piece;
    }
    return static_cast<std::uint32_t>(crc);
}

// Every damage error gets this prefix and no specific error code, unlike a version or identity
// mismatch.
SourceError bad(const char* what) { return SourceError::detailed(std::string("index is damaged: ") + what); }

}  // namespace

std::vector<std::uint8_t> serialize_index(const CompressedIndex& index) {
    Writer w;
    w.raw(kMagic, sizeof kMagic);
    w.u32(kIndexLayoutVersion);
    w.u32(static_cast<std::uint32_t>(index.format));
    w.u64(index.identity.device);
    w.u64(index.identity.inode);
    w.u64(index.identity.size);
    // The signed seconds are stored as their 64-bit two's-complement pattern; parse_index casts
    // them back.
    w.u64(static_cast<std::uint64_t>(index.identity.modified_seconds));
    w.u32(index.identity.modified_nanoseconds);
    w.u32(0);
    w.u64(index.spacing);
    for (const ResumePoint& p : index.points) {
        w.u64(p.compressed_offset);
        w.u64(p.uncompressed_offset);
        w.u64(p.member_out);
        w.u32(p.member_crc);
        w.u8(p.inside_member ? kFlagInsideMember : 0);
        w.u8(p.bits);
        w.u16(0);
        // The length is written as 32 bits; parse_index refuses any window longer than
        // kMaxWindowDeflatedBytes.
        w.u32(static_cast<std::uint32_t>(p.window_deflated.size()));
        w.raw(p.window_deflated.data(), p.window_deflated.size());
    }
    w.u64(index.uncompressed_len);
    w.u64(index.points.size());
    w.u32(0);
    // Covers every byte written so far, including the first 20 trailer bytes; being last, it sits
    // in the file's final 4 bytes.
    w.u32(crc_of(w.bytes));
    return std::move(w.bytes);
}

std::variant<CompressedIndex, SourceError> parse_index(ByteSpan bytes) {
    // Guarantees that the header and trailer reads below stay within the bytes.
    if (bytes.size() < kHeaderBytes + kTrailerBytes) return bad("too short");
    if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
        return bad("not an index made by this library");
    Reader r(bytes);
    r.take(sizeof kMagic);
    const auto version = static_cast<std::uint32_t>(r.get(4));
    // The version is checked before the checksum, so an index of another layout gets
    // kIndexMismatch and the advice to rebuild, not a damage message.
    if (version != kIndexLayoutVersion)
        return SourceError::detailed("index layout version " + std::to_string(version) +
                                     " is not the one this library reads (" +
                                     std::to_string(kIndexLayoutVersion) + "): build the index again",
                                     0, ErrorCode::kIndexMismatch);
    {
        const std::uint8_t* end = bytes.data() + bytes.size() - 4;
        // Little-endian. end[3] is widened to uint32 before << 24, which keeps the shift out of
        // signed int.
        const std::uint32_t stored = end[0] | (end[1] << 8) | (end[2] << 16) | (std::uint32_t{end[3]} << 24);
        if (crc_of(bytes.first(bytes.size() - 4)) != stored) return bad("its checksum does not match");
    }
    CompressedIndex index;
    const auto format = static_cast<std::uint32_t>(r.get(4));
    // Only gzip and zstd indexes are accepted; BGZF and plain values are refused here.
    if (format != static_cast<std::uint32_t>(CompressedFormat::kGzip) &&
        format != static_cast<std::uint32_t>(CompressedFormat::kZstd))
        return bad("unknown format");
    index.format = static_cast<CompressedFormat>(format);
    index.identity.device = r.get(8);
    index.identity.inode = r.get(8);
    index.identity.size = r.get(8);
    index.identity.modified_seconds = static_cast<std::int64_t>(r.get(8));
    index.identity.modified_nanoseconds = static_cast<std::uint32_t>(r.get(4));
    r.get(4);
    index.spacing = r.get(8);

    // The trailer first, so the point count bounds the loop below.
    Reader trailer(bytes.subspan(bytes.size() - kTrailerBytes));
    index.uncompressed_len = trailer.get(8);
    const std::uint64_t count = trailer.get(8);
    const std::size_t body_end = bytes.size() - kTrailerBytes;
    // Each point takes at least 36 bytes, so count cannot exceed the body length / 36. For
    // example, a 72-byte body allows at most 2. This also bounds reserve, so a forged count cannot
    // trigger a huge allocation. Zero is refused because a first point at (0, 0) is required.
    if (count == 0 || count > (body_end - kHeaderBytes) / kPointBytes) return bad("point count out of range");
    index.points.reserve(static_cast<std::size_t>(count));

    for (std::uint64_t i = 0; i < count; ++i) {
        // Checked before the unchecked get calls read the fixed 36 bytes.
        if (body_end - r.at() < kPointBytes) return bad("a point runs past the end");
        ResumePoint p;
        p.compressed_offset = r.get(8);
        p.uncompressed_offset = r.get(8);
        p.member_out = r.get(8);
        p.member_crc = static_cast<std::uint32_t>(r.get(4));
        const auto flags = static_cast<std::uint8_t>(r.get(1));
        p.bits = static_cast<std::uint8_t>(r.get(1));
        r.get(2);
        const auto window_len = static_cast<std::uint32_t>(r.get(4));
        // bits counts bits within one byte, so only 0 to 7 are valid.
        if ((flags & ~kFlagInsideMember) != 0 || p.bits > 7) return bad("a point has unknown flags");
        p.inside_member = (flags & kFlagInsideMember) != 0;
        if (window_len > kMaxWindowDeflatedBytes || body_end - r.at() < window_len)
            return bad("a window runs past the end");
        const ByteSpan window = r.take(window_len);
        p.window_deflated.assign(window.begin(), window.end());

        // The shape every reader relies on: the first point at the start of
        // the data; then offsets rising in both coordinates, within the file
        // and the output; checkpoints only in gzip, past their bits' byte,
        // and past the output their member made.
        if (i == 0 && (p.compressed_offset != 0 || p.uncompressed_offset != 0 || p.inside_member))
            return bad("the first point is not the start of the file");
        if (i > 0) {
            const ResumePoint& before = index.points.back();
            // Compressed offsets must strictly rise, while uncompressed offsets may repeat: two
            // points can share an output offset.
            if (p.compressed_offset <= before.compressed_offset ||
                p.uncompressed_offset < before.uncompressed_offset)
                return bad("points out of order");
        }
        // Compared with the size recorded in the index's own identity, not with the file on disk.
        if (p.compressed_offset > index.identity.size || p.uncompressed_offset > index.uncompressed_len)
            return bad("a point lies past the end of the file");
        if (p.inside_member && (index.format != CompressedFormat::kGzip || p.compressed_offset == 0 ||
                                p.member_out > p.uncompressed_offset || window_len == 0))
            return bad("a checkpoint is malformed");
        if (!p.inside_member && (p.bits != 0 || p.member_out != 0 || window_len != 0))
            return bad("a unit start carries checkpoint data");
        index.points.push_back(std::move(p));
    }
    // The points must fill the body exactly, up to the trailer.
    if (r.at() != body_end) return bad("bytes left over after the last point");
    return index;
}

std::variant<std::monostate, SourceError> check_index_matches(const CompressedIndex& index,
                                                              const platform::FileIdentity& identity,
                                                              CompressedFormat format,
                                                              const std::string& name) {
    // Format is compared first, so the message names both formats rather than reporting a general
    // identity mismatch.
    if (index.format != format)
        return SourceError::detailed(name + ": the index is of a " + format_name(index.format) +
                                     " file, this one is " + format_name(format),
                                     0, ErrorCode::kIndexMismatch);
    if (!(index.identity == identity))
        return SourceError::detailed(name +
                                     ": the index was made from another file, or from this file before "
                                     "it changed (device, file number, size or modification time differ)",
                                     0, ErrorCode::kIndexMismatch);
    return std::monostate{};
}

}  // namespace vorlane
