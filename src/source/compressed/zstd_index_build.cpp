// A zstd frame without a content size says how long it is compressed (its
// block headers) but not how long its output is: each frame is decoded once,
// on its own, and its output counted. The index then lists every frame
// start with its output offset.
#include "source/compressed/index_build.h"

#include "source/compressed/compressed_input.h"
#include "source/compressed/unit_walk.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <memory>
#include <string>

namespace vorlane {
namespace {

struct DctxFree {
    void operator()(ZSTD_DCtx* d) const noexcept { ZSTD_freeDCtx(d); }
};

// Decoded output is only counted and then overwritten, so this size changes how many decoder calls
// a frame takes and nothing else.
constexpr std::size_t kOutputBytes = 256 * 1024;

}  // namespace

// Walks every frame header first, so damage anywhere in the headers fails before any decoding.
// Then decodes each listed frame from its own start with a reset context, adding its output to a
// running total. A point is recorded at each frame start whose output offset is past the last
// point's. For example, frames with outputs 100, 0 and 50 give points at output 0 and at the
// second frame's start at output 100. The third frame, also at 100, gets none, and decoding from
// the second passes through into it.
std::variant<CompressedIndex, SourceError> build_zstd_index(const CompressedFile& file,
                                                            IndexProgress progress) {
    auto walked = walk_zstd_frames(*file.source, file.name);
    if (auto* error = std::get_if<SourceError>(&walked)) return *error;
    const std::vector<CompressedUnit>& frames = std::get<UnitWalk>(walked).units;

    CompressedIndex index;
    index.format = CompressedFormat::kZstd;
    index.identity = file.identity;
    // One context serves every frame: it is reset, not recreated, before each one.
    const std::unique_ptr<ZSTD_DCtx, DctxFree> d(ZSTD_createDCtx());
    if (!d) throw std::bad_alloc();
    const auto out = std::make_unique_for_overwrite<std::uint8_t[]>(kOutputBytes);
    const std::uint64_t size = file.source->len();
    std::uint64_t total_out = 0;

    for (const CompressedUnit& frame : frames) {
        ResumePoint p;
        // The first point stands at the start of the file, before any
        // skippable frame; decoding from there passes over them.
        p.compressed_offset = index.points.empty() ? 0 : frame.compressed_offset;
        p.uncompressed_offset = total_out;
        // Skipping a frame that starts at the same output offset as the last point keeps the
        // points' output offsets strictly increasing.
        if (index.points.empty() || total_out > index.points.back().uncompressed_offset)
            index.points.push_back(std::move(p));
        // Dropping the session state from the previous frame makes libzstd begin a new frame at
        // this frame's first byte. Skippable frames between frames are never read, since decoding
        // starts at each listed frame.
        ZSTD_DCtx_reset(d.get(), ZSTD_reset_session_only);
        CompressedInput input(*file.source, frame.compressed_offset);
        const std::uint64_t frame_end = frame.compressed_offset + frame.compressed_len;
        // Starts nonzero to enter the loop. ZSTD_decompressStream returns 0 only once the frame is
        // fully decoded and flushed.
        std::size_t ret = 1;
        while (ret != 0) {
            if (input.available() == 0) {
                auto r = input.refill();
                if (auto* error = std::get_if<SourceError>(&r)) return *error;
                progress(input.position(), size);
            }
            // Caps the bytes offered at this frame's end, so the decoder never sees the next
            // frame's bytes.
            const std::size_t offered = static_cast<std::size_t>(
                std::min<std::uint64_t>(input.available(), frame_end - input.position()));
            ZSTD_inBuffer in{input.data(), offered, 0};
            ZSTD_outBuffer o{out.get(), kOutputBytes, 0};
            ret = ZSTD_decompressStream(d.get(), &o, &in);
            input.consume(in.pos);
            total_out += o.pos;
            const std::string where = " at compressed offset " + std::to_string(input.position());
            if (ZSTD_isError(ret)) {
                const bool checksum = ZSTD_getErrorCode(ret) == ZSTD_error_checksum_wrong;
                return data_error(file.name, std::string(checksum ? "checksum mismatch in zstd frame"
                                                                  : "corrupt zstd data") +
                                                 where + " (" + ZSTD_getErrorName(ret) + ")");
            }
            // Without this check, a frame that stops before its last block would loop with no
            // progress. It fails when nothing was consumed or produced, the frame is unfinished,
            // and its bytes are all consumed.
            if (ret != 0 && in.pos == 0 && o.pos == 0 && input.position() >= frame_end)
                return data_error(file.name, "zstd frame ends early" + where);
        }
    }
    // A file with no frames, such as an empty one, still gets a single point at offset 0.
    if (index.points.empty()) index.points.push_back(ResumePoint{});
    index.uncompressed_len = total_out;
    return index;
}

// Only gzip and zstd are indexed. BGZF and plain files fail with an argument error, since their
// cut points need no decoding.
std::variant<CompressedIndex, SourceError> build_index(const CompressedFile& file, std::uint64_t spacing,
                                                       IndexProgress progress) {
    switch (file.format) {
        case CompressedFormat::kGzip: return build_gzip_index(file, spacing, progress);
        case CompressedFormat::kZstd: return build_zstd_index(file, progress);
        case CompressedFormat::kBgzf:
        case CompressedFormat::kPlain: break;
    }
    return SourceError::detailed(file.name + ": a " + format_name(file.format) +
                                 " file needs no index: its headers say where to cut",
                                 0, ErrorCode::kArgument);
}

}  // namespace vorlane
