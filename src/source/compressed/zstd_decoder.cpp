// zstd through libzstd's streaming decoder, which goes from frame to frame
// by itself, passes over skippable frames and checks each frame's checksum.
#include "source/compressed/decoder.h"

#include "source/compressed/compressed_input.h"
#include "source/compressed/header_reader.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <optional>
#include <string>

namespace vorlane {
namespace {

struct DctxFree {
    void operator()(ZSTD_DCtx* d) const noexcept { ZSTD_freeDCtx(d); }
};

class ZstdDecoder final : public Decoder {
public:
    ZstdDecoder(const CompressedFile& file, const ResumePoint& point)
        : file_(file), input_(*file.source, point.compressed_offset), d_(ZSTD_createDCtx()) {
        if (!d_) throw std::bad_alloc();
    }

    std::variant<std::size_t, SourceError> read(std::span<std::uint8_t> out) override {
        return decompress_into(out, false);
    }

    std::optional<SourceError> verify_unit(std::span<std::uint8_t> scratch, const ResumePoint*) override {
        while (frame_open_ && frame_has_checksum_ && !done_) {
            auto r = decompress_into(scratch, true);
            if (auto* error = std::get_if<SourceError>(&r)) return *error;
        }
        return std::nullopt;
    }

private:
    // Decompresses into `out` as far as the data goes, from frame to frame,
    // or with `one_frame` only to the end of the current frame.
    std::variant<std::size_t, SourceError> decompress_into(std::span<std::uint8_t> out, bool one_frame) {
        ZSTD_outBuffer o{out.data(), out.size(), 0};
        while (o.pos < o.size && !done_) {
            bool at_end = false;
            if (input_.available() == 0) {
                auto r = input_.refill();
                if (auto* error = std::get_if<SourceError>(&r)) return *error;
                at_end = !std::get<bool>(r);
                if (at_end && !frame_open_) {
                    done_ = true;
                    break;
                }
            }
            if (!frame_open_) {
                auto r = note_frame_start();
                if (auto* error = std::get_if<SourceError>(&r)) return *error;
            }
            ZSTD_inBuffer in{input_.data(), input_.available(), 0};
            const std::size_t before = o.pos;
            const std::size_t ret = ZSTD_decompressStream(d_.get(), &o, &in);
            input_.consume(in.pos);
            if (ZSTD_isError(ret)) {
                const std::string reason = ZSTD_getErrorName(ret);
                const char* what = ZSTD_getErrorCode(ret) == ZSTD_error_checksum_wrong
                                       ? "checksum mismatch in zstd frame"
                                       : "corrupt zstd data";
                return data_error(file_.name, std::string(what) + " at compressed offset " +
                                                  std::to_string(input_.position()) + " (" + reason + ")");
            }
            frame_open_ = ret != 0;
            if (at_end && frame_open_ && o.pos == before)
                return data_error(file_.name, "the file ends inside a zstd frame at compressed offset " +
                                                  std::to_string(input_.position()) + " (truncated?)");
            if (one_frame && !frame_open_) break;
        }
        return o.pos;
    }

    // At a frame's first byte: whether the frame ends in a checksum (bit 2
    // of the descriptor after the magic number; a skippable frame has none).
    // Input too short to tell is left for libzstd to report.
    std::variant<std::monostate, SourceError> note_frame_start() {
        while (input_.available() < kFrameStartBytes) {
            auto r = input_.refill();
            if (auto* error = std::get_if<SourceError>(&r)) return *error;
            if (!std::get<bool>(r)) break;
        }
        frame_has_checksum_ = input_.available() >= kFrameStartBytes &&
                              load_le32(input_.data()) == ZSTD_MAGICNUMBER && (input_.data()[4] & 0x04) != 0;
        return std::monostate{};
    }

    static constexpr std::size_t kFrameStartBytes = 5;

    const CompressedFile& file_;
    CompressedInput input_;
    std::unique_ptr<ZSTD_DCtx, DctxFree> d_;
    bool frame_open_ = false;
    bool frame_has_checksum_ = false;  // of the frame being decoded
    bool done_ = false;
};

}  // namespace

OpenedDecoder open_zstd_decoder(const CompressedFile& file, const ResumePoint& point) {
    return std::unique_ptr<Decoder>(std::make_unique<ZstdDecoder>(file, point));
}

OpenedDecoder open_decoder(const CompressedFile& file, const ResumePoint& point) {
    if (file.format == CompressedFormat::kZstd) return open_zstd_decoder(file, point);
    return open_gzip_decoder(file, point);
}

}  // namespace vorlane
