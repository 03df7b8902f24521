// One inflate pass over the whole file with Z_BLOCK, which returns at every
// deflate block boundary. There, once `spacing` bytes of output have passed
// since the last checkpoint, what inflate needs to resume is recorded: the
// bytes consumed and the bits of the last one still unread (zlib reports
// them in data_type), the last 32 KiB of output (deflated, to keep the index
// small), and the member's CRC-32 and length so far (zlib keeps the running
// CRC in `adler` for gzip streams). The output goes to a buffer that keeps
// its last 32 KiB when it wraps, so a window is always at hand; nothing else
// of the output is kept.
#include "source/compressed/index_build.h"

#include "source/compressed/compressed_input.h"

#include <zlib.h>

#include <cstring>
#include <memory>
#include <string>

namespace vorlane {
namespace {

constexpr std::size_t kOutputBytes = 512 * 1024;
constexpr int kGzipWindowBits = 15 + 16;

struct InflateEnd {
    void operator()(z_stream* z) const noexcept { ::inflateEnd(z); }
};

std::vector<std::uint8_t> deflate_window(const std::uint8_t* bytes, std::size_t length) {
    z_stream z{};
    if (::deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::bad_alloc();
    std::vector<std::uint8_t> out(::deflateBound(&z, static_cast<uLong>(length)));
    z.next_in = const_cast<Bytef*>(bytes);
    z.avail_in = static_cast<uInt>(length);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int ret = ::deflate(&z, Z_FINISH);
    out.resize(out.size() - z.avail_out);
    ::deflateEnd(&z);
    if (ret != Z_STREAM_END) throw std::bad_alloc();
    return out;
}

}  // namespace

std::variant<CompressedIndex, SourceError> build_gzip_index(const CompressedFile& file, std::uint64_t spacing,
                                                            IndexProgress progress) {
    CompressedIndex index;
    index.format = CompressedFormat::kGzip;
    index.identity = file.identity;
    index.spacing = spacing;
    index.points.push_back(ResumePoint{});

    CompressedInput input(*file.source, 0);
    z_stream stream{};
    if (::inflateInit2(&stream, kGzipWindowBits) != Z_OK) throw std::bad_alloc();
    const std::unique_ptr<z_stream, InflateEnd> owner(&stream);
    const auto out = std::make_unique_for_overwrite<std::uint8_t[]>(kOutputBytes);
    std::size_t held = 0;  // output bytes in `out`, the last 32 KiB kept across wraps
    std::uint64_t total_out = 0;
    std::uint64_t member_out = 0;
    std::uint64_t last_point = 0;
    bool between_members = false;
    const std::uint64_t size = file.source->len();

    for (;;) {
        if (input.available() == 0) {
            auto r = input.refill();
            if (auto* error = std::get_if<SourceError>(&r)) return *error;
            progress(input.position() + input.available(), size);
            if (!std::get<bool>(r) && between_members) break;
        }
        if (held == kOutputBytes) {
            std::memmove(out.get(), out.get() + held - kDeflateWindowBytes, kDeflateWindowBytes);
            held = kDeflateWindowBytes;
        }
        const std::size_t offered = std::min<std::size_t>(input.available(), UINT32_MAX);
        stream.next_in = const_cast<Bytef*>(input.data());
        stream.avail_in = static_cast<uInt>(offered);
        stream.next_out = out.get() + held;
        stream.avail_out = static_cast<uInt>(kOutputBytes - held);
        const int ret = ::inflate(&stream, Z_BLOCK);
        const std::size_t used = offered - stream.avail_in;
        const std::size_t made = kOutputBytes - held - stream.avail_out;
        input.consume(used);
        if (used != 0) between_members = false;
        held += made;
        member_out += made;
        total_out += made;

        if (ret == Z_STREAM_END) {
            // zlib has checked the member's CRC-32 and length. A member that
            // starts after `spacing` more output is a resume point as it is.
            if (::inflateReset(&stream) != Z_OK) throw std::bad_alloc();
            member_out = 0;
            between_members = true;
            if (input.available() == 0) {
                auto r = input.refill();
                if (auto* error = std::get_if<SourceError>(&r)) return *error;
                if (!std::get<bool>(r)) break;
            }
            if (total_out - last_point >= spacing) {
                ResumePoint p;
                p.compressed_offset = input.position();
                p.uncompressed_offset = total_out;
                index.points.push_back(std::move(p));
                last_point = total_out;
            }
            continue;
        }
        if (ret != Z_OK && ret != Z_BUF_ERROR) {
            const std::string reason =
                stream.msg != nullptr ? stream.msg : "inflate error " + std::to_string(ret);
            const std::string where = " at compressed offset " + std::to_string(input.position());
            if (reason == "incorrect data check" || reason == "incorrect length check")
                return data_error(file.name, "checksum mismatch in the gzip member ending" + where);
            return data_error(file.name, "corrupt gzip data" + where + " (" + reason + ")");
        }
        if (used == 0 && made == 0 && input.at_end())
            return data_error(file.name, "the file ends inside a gzip member at compressed offset " +
                                             std::to_string(input.position()) + " (truncated?)");

        // At a block boundary that is not the end of the member's last block.
        const bool at_boundary = (stream.data_type & 128) != 0 && (stream.data_type & 64) == 0;
        if (at_boundary && member_out != 0 && total_out - last_point >= spacing) {
            ResumePoint p;
            p.compressed_offset = input.position();
            p.uncompressed_offset = total_out;
            p.inside_member = true;
            p.bits = static_cast<std::uint8_t>(stream.data_type & 7);
            p.member_crc = static_cast<std::uint32_t>(stream.adler);
            p.member_out = member_out;
            const std::size_t window =
                static_cast<std::size_t>(std::min<std::uint64_t>(held, kDeflateWindowBytes));
            p.window_deflated = deflate_window(out.get() + held - window, window);
            index.points.push_back(std::move(p));
            last_point = total_out;
        }
    }
    index.uncompressed_len = total_out;
    return index;
}

}  // namespace vorlane
