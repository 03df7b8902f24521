// Streaming partition planner: the partitions of partition_records_by_pattern,
// computed over any byte source while reading only small windows near each
// split target.
#pragma once

#include "common/byte_range.h"
#include "source/byte_source.h"

#include <variant>

namespace vorlane {

using PlanResult = std::variant<RangeList, SourceError>;

// For a source whose length holds still and whose reads deliver the file's
// bytes, the result equals partition_records_by_pattern over the whole file,
// for any max_window. A read error ends the call and is returned unchanged.
// A read that delivers nothing where the length promised bytes makes the
// rest of the file the last partition.
PlanResult partition_source(const ByteSource& source, std::uint64_t n, ByteSpan pattern,
                            std::uint64_t max_window);

}  // namespace vorlane
