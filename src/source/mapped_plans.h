// Plans over a whole mapped file, each walk with the mapping's read-ahead:
// what a handle's planning calls ask for.
#pragma once

#include "common/byte_range.h"
#include "common/byte_span.h"
#include "scanner/csv_reader_walk.h"
#include "source/file_mapping.h"

#include <cstdint>

namespace vorlane {

// scan_chunks_by_pattern over the mapping (a one-byte pattern is the byte
// variant).
RangeList scan_mapping(const FileMapping& mapping, std::uint64_t target_size, ByteSpan pattern);

// partition_records_by_pattern over the mapping.
RangeList partition_mapping(const FileMapping& mapping, std::uint64_t n, ByteSpan pattern);

// partition_csv over the mapping. The walk reads every byte up to its last
// boundary in order, so the mapping is read sequentially while it runs and
// goes back to the system's default afterwards, since the host reads its
// chunks in any order.
RangeList partition_csv_mapping(const FileMapping& mapping, std::uint64_t n, std::uint8_t quote);

// partition_csv_reader over the mapping, read the same way.
RangeList partition_csv_reader_mapping(const FileMapping& mapping, std::uint64_t n, const CsvSyntax& syntax);

}  // namespace vorlane
