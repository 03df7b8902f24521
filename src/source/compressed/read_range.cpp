#include "source/compressed/read_range.h"

#include "source/compressed/decoder.h"

#include <algorithm>
#include <memory>
#include <string>

namespace vorlane {
namespace {

SourceError stopped() {
    return SourceError::detailed("the caller's sink stopped the read", 0, ErrorCode::kStopped);
}

SourceError ends_early(const CompressedFile& file, std::uint64_t at, std::uint64_t end) {
    return data_error(file.name, "the data ends at uncompressed offset " + std::to_string(at) +
                                     ", before the partition's end (" + std::to_string(end) + ")");
}

// Where decoding starts for `range`, checked against what the file's format
// and index allow.
std::variant<ResumePoint, SourceError> resume_point_of(const CompressedFile& file,
                                                       const CompressedIndex* index,
                                                       const CompressedRange& range) {
    const std::uint64_t origin = range.start - range.skip;
    if (index != nullptr && file.format != CompressedFormat::kBgzf) {
        if (auto r = check_index_matches(*index, file.identity, file.format, file.name);
            std::holds_alternative<SourceError>(r))
            return std::get<SourceError>(r);
        for (const ResumePoint& p : index->points)
            if (p.compressed_offset == range.resume_at && p.uncompressed_offset == origin) return p;
    }
    ResumePoint p;
    p.compressed_offset = range.resume_at;
    p.uncompressed_offset = origin;
    // A unit start needs nothing else; the decoder checks that a unit does
    // start there. Inside a gzip member only a checkpoint of the index will
    // do.
    if (range.resume_at == 0 && origin == 0) return p;
    if (file.format == CompressedFormat::kGzip)
        return SourceError::detailed(file.name + ": the partition starts at compressed offset " +
                                     std::to_string(range.resume_at) + ", which is no point of the index" +
                                     (index == nullptr ? " (no index given)" : ""),
                                     0, index == nullptr ? ErrorCode::kNeedsIndex : ErrorCode::kIndexMismatch);
    return p;
}

// The index's first checkpoint inside a gzip member at or after output
// offset `end`, where the member's CRC-32 so far is known: the reader checks
// the output up to there instead of decoding the rest of a long member.
const ResumePoint* checkpoint_from(const CompressedFile& file, const CompressedIndex* index,
                                   std::uint64_t end) {
    if (index == nullptr || file.format != CompressedFormat::kGzip) return nullptr;
    const auto it = std::lower_bound(
        index->points.begin(), index->points.end(), end,
        [](const ResumePoint& p, std::uint64_t offset) { return p.uncompressed_offset < offset; });
    return it != index->points.end() && it->inside_member ? &*it : nullptr;
}

std::optional<SourceError> read_plain(const CompressedFile& file, const CompressedRange& range,
                                      FunctionRef<bool(ByteSpan)> sink) {
    const auto piece = std::make_unique_for_overwrite<std::uint8_t[]>(kReadPieceBytes);
    for (std::uint64_t at = range.start; at < range.end;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(range.end - at, kReadPieceBytes));
        const ReadResult r = file.source->read_at(at, std::span<std::uint8_t>(piece.get(), want));
        if (const auto* error = std::get_if<SourceError>(&r)) return *error;
        const std::uint64_t got = std::get<std::uint64_t>(r);
        if (got == 0) return ends_early(file, at, range.end);
        if (!sink(ByteSpan(piece.get(), static_cast<std::size_t>(got)))) return stopped();
        at += got;
    }
    return std::nullopt;
}

}  // namespace

std::optional<SourceError> read_compressed_range(const CompressedFile& file, const CompressedIndex* index,
                                                 const CompressedRange& range,
                                                 FunctionRef<bool(ByteSpan)> sink) {
    if (range.start > range.end || range.skip > range.start)
        return SourceError::detailed("the range is malformed (start after end, or skip past start)", 0,
                                     ErrorCode::kArgument);
    if (file.format == CompressedFormat::kPlain) return read_plain(file, range, sink);
    if (range.start == range.end) return std::nullopt;

    auto point = resume_point_of(file, index, range);
    if (auto* error = std::get_if<SourceError>(&point)) return *error;
    OpenedDecoder opened = open_decoder(file, std::get<ResumePoint>(point));
    if (auto* error = std::get_if<SourceError>(&opened)) return *error;
    Decoder& decoder = *std::get<std::unique_ptr<Decoder>>(opened);

    const auto piece = std::make_unique_for_overwrite<std::uint8_t[]>(kReadPieceBytes);
    std::uint64_t at = range.start - range.skip;
    while (at < range.end) {
        // Skipped output and given output go through the same piece; a piece
        // that straddles `start` gives only its part at or after it.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(range.end - at, kReadPieceBytes));
        auto r = decoder.read(std::span<std::uint8_t>(piece.get(), want));
        if (auto* error = std::get_if<SourceError>(&r)) return *error;
        const std::size_t got = std::get<std::size_t>(r);
        if (at + got > range.start) {
            const std::size_t from = at >= range.start ? 0 : static_cast<std::size_t>(range.start - at);
            if (!sink(ByteSpan(piece.get() + from, got - from))) return stopped();
        }
        at += got;
        if (got < want) return ends_early(file, at, range.end);
    }
    // The unit holding range.end is decoded only up to it, so the bytes just
    // given from it are not yet covered by a checked checksum: a damaged byte
    // there would pass as good. Decode on, through the same piece, to where
    // one is checked.
    return decoder.verify_unit(std::span<std::uint8_t>(piece.get(), kReadPieceBytes),
                               checkpoint_from(file, index, range.end));
}

}  // namespace vorlane
