/*
 * Pulls one partition through a PartitionReader into a single reused piece and hands each filled
 * piece to the sink, until the reader returns 0, fails, or the sink refuses.
 */
#include "source/compressed/read_range.h"

#include "source/compressed/partition_reader.h"

#include <memory>

namespace vorlane {

std::optional<SourceError> read_compressed_range(const CompressedFile& file, const CompressedIndex* index,
                                                 const CompressedRange& range,
                                                 FunctionRef<bool(ByteSpan)> sink) {
    auto opened = open_partition_reader(file, index, range);
    if (auto* error = std::get_if<SourceError>(&opened)) return *error;
    PartitionReader& reader = *std::get<std::unique_ptr<PartitionReader>>(opened);
    // Every read refills this same buffer, so a span given to the sink is overwritten by the next
    // read.
    const auto piece = std::make_unique_for_overwrite<std::uint8_t[]>(kReadPieceBytes);
    for (;;) {
        auto r = reader.read(std::span<std::uint8_t>(piece.get(), kReadPieceBytes));
        if (auto* error = std::get_if<SourceError>(&r)) return *error;
        const std::size_t got = std::get<std::size_t>(r);
        // A count of 0 comes only after the partition's end was reached and its last unit checked.
        if (got == 0) return std::nullopt;
        if (!sink(ByteSpan(piece.get(), got))) return SourceError::detailed("the caller's sink stopped the read", 0, ErrorCode::kStopped);
    }
}

}  // namespace vorlane
