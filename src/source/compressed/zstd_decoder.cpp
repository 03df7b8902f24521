// zstd through libzstd's streaming decoder, which goes from frame to frame
// by itself, passes over skippable frames and checks each frame's checksum.
#include "source/compressed/decoder.h"

#include "source/compressed/compressed_input.h"

#include <zstd.h>
#include <zstd_errors.h>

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
        }
        return o.pos;
    }

private:
    const CompressedFile& file_;
    CompressedInput input_;
    std::unique_ptr<ZSTD_DCtx, DctxFree> d_;
    bool frame_open_ = false;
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
