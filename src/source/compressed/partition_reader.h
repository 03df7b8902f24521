// One planned partition of a compressed (or plain) file, pulled by its
// reader a piece at a time, in bounded memory: the compressed input buffer,
// a scratch piece and the decoder's own window. A host that wants the bytes
// pushed (a sink, a pipe) reads in a loop; one that reads as it parses
// (Python's file objects) pulls on its own thread, with nothing decoded
// ahead of what it asked for.
//
// A checksum covers a whole unit, and a partition rarely ends where its
// unit does. So the read that would hand out the partition's last byte
// first decodes the unit holding it on past the end (the output dropped)
// until a checksum covering every byte given has been checked: the end of
// the BGZF block, gzip member or zstd frame, or inside a long gzip member
// the index's next checkpoint, whose recorded CRC-32 the output must
// match. If that fails, the read fails and the last byte is never given:
// a reader that saw its end saw checked bytes only.
#pragma once

#include "source/compressed/compressed_file.h"
#include "source/compressed/compressed_index.h"
#include "source/compressed/compressed_plan.h"
#include "source/compressed/decoder.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>

namespace vorlane {

class PartitionReader {
public:
    PartitionReader(const PartitionReader&) = delete;
    PartitionReader& operator=(const PartitionReader&) = delete;

    // Fills `out` with the next bytes of the partition, as far as it goes;
    // returns the count, which is below out.size() only at the partition's
    // end (0 once it was reached). Errors name the file and the compressed
    // offset: damaged data, data that ends before the partition does, a
    // failed check of the last unit. A failed read fails every later one
    // alike, and the bytes it wrote into `out` are not to be used.
    std::variant<std::size_t, SourceError> read(std::span<std::uint8_t> out);

    // Output bytes decoded so far, skipped before the start and given: what
    // the choice of the resume point costs (tests bound it). The check of
    // the last unit decodes on past the end, to a bound of its own (the
    // unit's end, or the next checkpoint).
    std::uint64_t bytes_decoded() const noexcept { return bytes_decoded_; }

    // Where decoding started: the unit or checkpoint's output offset.
    std::uint64_t resumed_at() const noexcept { return position_at_open_; }

private:
    friend std::variant<std::unique_ptr<PartitionReader>, SourceError> open_partition_reader(
        const CompressedFile&, const CompressedIndex*, const CompressedRange&);
    PartitionReader(const CompressedFile& file, const CompressedRange& range) noexcept
        : file_(file), range_(range) {}

    std::optional<SourceError> skip_to_start();
    std::variant<std::size_t, SourceError> read_plain(std::span<std::uint8_t> out);
    std::span<std::uint8_t> scratch();
    SourceError fail(SourceError error);

    const CompressedFile& file_;
    const CompressedRange range_;
    std::unique_ptr<Decoder> decoder_;           // null for a plain file
    std::optional<ResumePoint> end_checkpoint_;  // gzip: the index's checkpoint at or after the end
    std::unique_ptr<std::uint8_t[]> scratch_;    // skipped and checked output, made when first needed
    std::uint64_t position_ = 0;                 // the output offset reached
    std::uint64_t position_at_open_ = 0;
    std::uint64_t bytes_decoded_ = 0;
    std::optional<SourceError> failed_;
};

using OpenedPartitionReader = std::variant<std::unique_ptr<PartitionReader>, SourceError>;

// A reader of the output bytes [range.start, range.end) of `file`, which
// must outlive it. Decoding starts at the latest point at or before
// range.start that the range, the index or the unit headers show
// (resume_search.h): the range's own point is a unit start, or for gzip a
// checkpoint of `index` at output offset range.start - range.skip, and a
// range that only knows its offsets names the file's start (resume_at 0,
// skip = start). `index`, when given, is checked against the file here and
// not needed afterwards. Fails on a malformed range, an index of another
// file, a gzip point that is no point of the index, damaged headers, or a
// decoder that cannot start there.
OpenedPartitionReader open_partition_reader(const CompressedFile& file, const CompressedIndex* index,
                                            const CompressedRange& range);

}  // namespace vorlane
