// Record-aligned partitions of a compressed file, in uncompressed
// coordinates, each with where decompression starts for it.
#pragma once

#include "common/byte_span.h"
#include "scanner/csv_reader_walk.h"
#include "source/compressed/compressed_file.h"
#include "source/compressed/compressed_index.h"

#include <cstdint>
#include <variant>
#include <vector>

namespace vorlane {

// Same layout as the public CompressedRange record.
struct CompressedRange {
    std::uint64_t start;      // uncompressed offset of the partition's first byte
    std::uint64_t end;        // one past its last
    std::uint64_t resume_at;  // compressed offset of the unit or checkpoint decoding starts at
    std::uint64_t skip;       // output bytes decoded there before `start`
    friend bool operator==(const CompressedRange&, const CompressedRange&) = default;
};

using CompressedPlan = std::variant<std::vector<CompressedRange>, SourceError>;

// What a plan cost, for the benchmark and the tests.
struct PlanCost {
    std::uint64_t header_reads = 0;      // system reads of unit headers
    std::uint64_t decoders_started = 0;  // units or checkpoints decoding started at
    std::uint64_t bytes_decoded = 0;     // output decoded to find boundaries
};

// The partitions of partition_records_by_pattern over the file's output:
// split targets from the uncompressed length, each boundary just after the
// pattern. A plain file plans exactly as from a positional-read source,
// with resume_at = start and skip = 0. A zstd file of a single frame is
// refused for more than one partition: every partition would decode the
// whole frame up to its end.
CompressedPlan plan_compressed_records(const CompressedFile& file, const CompressedIndex* index,
                                       std::uint64_t n, ByteSpan pattern, PlanCost* cost = nullptr);

// The partitions of partition_csv_reader over the file's output: the CSV
// state is carried from the start, so this decodes the file front to back
// up to the last boundary.
CompressedPlan plan_compressed_csv(const CompressedFile& file, const CompressedIndex* index, std::uint64_t n,
                                   const CsvSyntax& syntax, PlanCost* cost = nullptr);

}  // namespace vorlane
