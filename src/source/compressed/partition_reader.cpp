#include "source/compressed/partition_reader.h"

#include "source/compressed/resume_search.h"

#include <algorithm>
#include <string>

namespace vorlane {
namespace {

// Skipped output and the rest of the last unit go through one scratch
// piece, dropped as it is filled.
constexpr std::size_t kScratchBytes = 64 * 1024;

SourceError ends_early(const CompressedFile& file, std::uint64_t at, std::uint64_t end) {
    return data_error(file.name, "the data ends at uncompressed offset " + std::to_string(at) +
                                     ", before the partition's end (" + std::to_string(end) + ")");
}

// The point the range names, checked against what the file's format and
// index allow.
std::variant<ResumePoint, SourceError> named_point(const CompressedFile& file, const CompressedIndex* index,
                                                   const CompressedRange& range) {
    const std::uint64_t origin = range.start - range.skip;
    if (index != nullptr && file.format != CompressedFormat::kBgzf) {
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
// offset `end`, where the member's CRC-32 so far is known: the last unit is
// checked up to there instead of to the end of a long member.
std::optional<ResumePoint> checkpoint_from(const CompressedFile& file, const CompressedIndex* index,
                                           std::uint64_t end) {
    if (index == nullptr || file.format != CompressedFormat::kGzip) return std::nullopt;
    const auto it = std::lower_bound(
        index->points.begin(), index->points.end(), end,
        [](const ResumePoint& p, std::uint64_t offset) { return p.uncompressed_offset < offset; });
    if (it == index->points.end() || !it->inside_member) return std::nullopt;
    // The check needs the checkpoint's place and CRC-32, not its window.
    ResumePoint checkpoint = *it;
    checkpoint.window_deflated.clear();
    return checkpoint;
}

}  // namespace

OpenedPartitionReader open_partition_reader(const CompressedFile& file, const CompressedIndex* index,
                                            const CompressedRange& range) {
    if (range.start > range.end || range.skip > range.start)
        return SourceError::detailed("the range is malformed (start after end, or skip past start)", 0,
                                     ErrorCode::kArgument);
    std::unique_ptr<PartitionReader> reader(new PartitionReader(file, range));
    reader->position_ = range.start;
    reader->position_at_open_ = range.start;
    if (file.format == CompressedFormat::kPlain || range.start == range.end) return reader;

    if (index != nullptr && file.format != CompressedFormat::kBgzf) {
        if (auto r = check_index_matches(*index, file.identity, file.format, file.name);
            std::holds_alternative<SourceError>(r))
            return std::get<SourceError>(r);
    }
    auto named = named_point(file, index, range);
    if (auto* error = std::get_if<SourceError>(&named)) return *error;
    auto latest = latest_resume_point(file, index, std::get<ResumePoint>(named), range.start);
    if (auto* error = std::get_if<SourceError>(&latest)) return *error;
    const ResumePoint& point = std::get<ResumePoint>(latest);
    OpenedDecoder opened = open_decoder(file, point);
    if (auto* error = std::get_if<SourceError>(&opened)) return *error;
    reader->decoder_ = std::move(std::get<std::unique_ptr<Decoder>>(opened));
    reader->position_ = point.uncompressed_offset;
    reader->position_at_open_ = point.uncompressed_offset;
    reader->end_checkpoint_ = checkpoint_from(file, index, range.end);
    return reader;
}

SourceError PartitionReader::fail(SourceError error) {
    failed_ = error;
    decoder_.reset();
    return error;
}

std::span<std::uint8_t> PartitionReader::scratch() {
    if (!scratch_) scratch_ = std::make_unique_for_overwrite<std::uint8_t[]>(kScratchBytes);
    return std::span<std::uint8_t>(scratch_.get(), kScratchBytes);
}

std::optional<SourceError> PartitionReader::skip_to_start() {
    while (position_ < range_.start) {
        const std::span<std::uint8_t> piece = scratch().first(
            static_cast<std::size_t>(std::min<std::uint64_t>(range_.start - position_, kScratchBytes)));
        auto r = decoder_->read(piece);
        if (auto* error = std::get_if<SourceError>(&r)) return *error;
        const std::size_t got = std::get<std::size_t>(r);
        position_ += got;
        bytes_decoded_ += got;
        if (got < piece.size()) return ends_early(file_, position_, range_.end);
    }
    return std::nullopt;
}

std::variant<std::size_t, SourceError> PartitionReader::read_plain(std::span<std::uint8_t> out) {
    const ReadResult r = file_.source->read_at(position_, out);
    if (const auto* error = std::get_if<SourceError>(&r)) return fail(*error);
    const auto got = static_cast<std::size_t>(std::get<std::uint64_t>(r));
    if (got == 0) return fail(ends_early(file_, position_, range_.end));
    position_ += got;
    return got;
}

std::variant<std::size_t, SourceError> PartitionReader::read(std::span<std::uint8_t> out) {
    if (failed_) return *failed_;
    if (out.empty() || position_ >= range_.end) return std::size_t{0};
    if (decoder_) {
        if (auto error = skip_to_start()) return fail(*error);
    }
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), range_.end - position_));
    if (file_.format == CompressedFormat::kPlain) return read_plain(out.first(want));

    auto r = decoder_->read(out.first(want));
    if (auto* error = std::get_if<SourceError>(&r)) return fail(*error);
    const std::size_t got = std::get<std::size_t>(r);
    position_ += got;
    bytes_decoded_ += got;
    if (got < want) return fail(ends_early(file_, position_, range_.end));
    if (position_ == range_.end) {
        // The last bytes are in `out` but not yet given: the unit holding
        // them is decoded on first, to the checksum that covers them.
        auto error = decoder_->verify_unit(scratch(), end_checkpoint_ ? &*end_checkpoint_ : nullptr);
        if (error) return fail(*error);
        decoder_.reset();
    }
    return got;
}

}  // namespace vorlane
