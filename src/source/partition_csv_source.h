// CSV partitioning over any byte source, in bounded memory.
#pragma once

#include "scanner/csv_reader_walk.h"
#include "source/byte_source.h"
#include "source/partition_source.h"

#include <cstdint>

namespace vorlane {

// The partitions of partition_csv over the source's bytes. A source that
// holds the file in memory is walked in place; any other is read front to
// back in windows of `window_bytes` (at least 1) through one buffer of that
// size, and reading stops as soon as the last boundary is known. A read
// error ends the call and is returned unchanged; data shorter than the
// length makes the rest of the file, up to the length, the last partition.
PlanResult partition_csv_source(const ByteSource& source, std::uint64_t n, std::uint8_t quote,
                                std::uint64_t window_bytes);

// The same with the partitions of partition_csv_reader: records as a CSV
// reader ends them.
PlanResult partition_csv_reader_source(const ByteSource& source, std::uint64_t n, const CsvSyntax& syntax,
                                       std::uint64_t window_bytes);

}  // namespace vorlane
