// The object behind a handle: the file's whole mapping and its chunk plan.
#pragma once

#include "common/byte_range.h"
#include "source/file_mapping.h"

#include <cstdint>
#include <variant>

namespace vorlane {

struct NoPlan {};
struct RangePlan {
    RangeList ranges;  // at least one entry, each inside the file
};
struct FixedPlan {
    std::uint64_t chunk_size;   // at least 1
    std::uint64_t chunk_count;  // ceil(length / chunk_size), at least 1
};
using ChunkPlan = std::variant<NoPlan, RangePlan, FixedPlan>;

std::uint64_t chunk_count(const ChunkPlan& plan) noexcept;

}  // namespace vorlane

// Global, to match the opaque `struct MappedFile` of the public header.
struct MappedFile {
    vorlane::ChunkPlan plan;
    vorlane::FileMapping mapping;

    // Plan replacement: the new plan is complete before this runs; an empty
    // range list becomes NoPlan; the old plan's storage is released. Returns
    // the new chunk count. Cannot fail.
    std::uint64_t replace_plan(vorlane::ChunkPlan next) noexcept;
    std::uint64_t replace_plan(vorlane::RangeList ranges) noexcept;
};
