// Handle life, fixed-size chunking and chunk lookup.
#include "common/checked_math.h"
#include "ffi/guard.h"
#include "ffi/mapped_file.h"
#include "ffi/messages.h"

#include <vorlane.h>

#include <algorithm>
#include <memory>

using namespace vorlane;

namespace {

// Chunk `index` of the handle's plan as file offsets, or a message. Both
// lookups go through here, so a chunk's pointer and its offsets cannot
// disagree.
const char* locate_chunk(const MappedFile& handle, uint64_t index, vorlane::ByteRange& out) {
    // A range plan is read back exactly as the planner stored it, so lookup is a bounds check and
    // a copy.
    if (const auto* ranges = std::get_if<RangePlan>(&handle.plan)) {
        if (index >= ranges->ranges.size()) return msg::kIndexOutOfBounds;
        out = ranges->ranges[static_cast<std::size_t>(index)];
        return nullptr;
    }
    if (const auto* fixed = std::get_if<FixedPlan>(&handle.plan)) {
        // The stored count is checked first, so a plain bad index always reports kIndexOutOfBounds
        // before any arithmetic runs.
        if (index >= fixed->chunk_count) return msg::kIndexOutOfBounds;
        // Re-derive the count from the mapping: a guard against a plan
        // that does not belong to this file.
        const uint64_t size = fixed->chunk_size == 0 ? 1 : fixed->chunk_size;
        const uint64_t length = handle.mapping.length();
        // This is ceiling division without computing length + size - 1, which could overflow. For
        // example, length 10 and size 4 give 2 + 1 = 3 chunks.
        const uint64_t count = length / size + (length % size != 0 ? 1 : 0);
        // A mapping that cannot hold this index gets its own internal message, so a plan/mapping
        // mismatch is not mistaken for a caller's bad index.
        if (length == 0 || index >= count) return msg::kFixedBoundsOverflow;
        const uint64_t start = saturating_mul(index, size);
        // The last chunk is clipped to the file: with length 10, size 4 and index 2, start is 8
        // and end is min(12, 10) = 10, so the chunk is 2 bytes. Saturating math keeps both bounds
        // from wrapping.
        out = {start, std::min(saturating_add(start, size), length)};
        return nullptr;
    }
    // NoPlan has no chunks, so every index is out of bounds.
    return msg::kIndexOutOfBounds;
}

}  // namespace

extern "C" {

// Returns a new handle holding the whole-file mapping, or null with the error text set. Its plan
// starts as NoPlan, the variant's first alternative, so chunk lookups fail until a scan or
// partition call runs.
MappedFile* vorlane_open(const char* path) {
    return guard_export("internal error: panic in vorlane_open", static_cast<MappedFile*>(nullptr),
                        [&]() -> MappedFile* {
                            if (path == nullptr)
                                return fail(msg::kPathNull, static_cast<MappedFile*>(nullptr));
                            auto mapped = map_whole_file(path);
                            // A mapping failure passes on the source's own text and its system
                            // error number, not a fixed message.
                            if (const auto* error = std::get_if<SourceError>(&mapped))
                                return fail(error->display().c_str(), static_cast<MappedFile*>(nullptr),
                                            error->error_number());
                            // If this allocation fails, `mapped` unwinds and
                            // releases the file before the fence reports it.
                            auto handle = std::make_unique<MappedFile>();
                            handle->mapping = std::move(std::get<FileMapping>(mapped));
                            // From here on the caller owns the handle, and only vorlane_free
                            // deletes it.
                            return handle.release();
                        });
}

// Deleting null does nothing, so freeing a null handle is allowed. The mapping and the plan go
// away together.
void vorlane_free(MappedFile* handle) { delete handle; }

uint64_t vorlane_scan_fixed(MappedFile* handle, uint64_t chunk_size) {
    return guard_export("internal error: panic in vorlane_scan_fixed", uint64_t{0}, [&]() -> uint64_t {
        if (handle == nullptr) return fail(msg::kHandleNull, uint64_t{0});
        const uint64_t length = handle->mapping.length();
        // An empty file drops any earlier plan and reports 0 chunks.
        if (length == 0) return handle->replace_plan(NoPlan{});
        // A chunk size of 0 is taken as 1, so a 5-byte file gets 5 one-byte chunks.
        const uint64_t size = chunk_size == 0 ? 1 : chunk_size;
        // This is the same ceiling that locate_chunk re-derives, so the stored count and the
        // lookup agree.
        const uint64_t count = length / size + (length % size != 0 ? 1 : 0);
        return handle->replace_plan(FixedPlan{size, count});
    });
}

int32_t vorlane_get_chunk(const MappedFile* handle, uint64_t index, ChunkView* out_chunk) {
    return guard_export("internal error: panic in vorlane_get_chunk", int32_t{-1}, [&]() -> int32_t {
        if (handle == nullptr) return fail(msg::kHandleNull, int32_t{-1});
        if (out_chunk == nullptr) return fail(msg::kOutChunkNull, int32_t{-1});
        vorlane::ByteRange r;
        // On failure *out_chunk is left untouched.
        if (const char* m = locate_chunk(*handle, index, r)) return fail(m, int32_t{-1});
        // The pointer is into the handle's mapping; no bytes are copied out. Its length is end -
        // start, since end is exclusive.
        out_chunk->data = handle->mapping.view() + r.start;
        out_chunk->len = r.end - r.start;
        return 0;
    });
}

int32_t vorlane_get_range(const MappedFile* handle, uint64_t index, ::ByteRange* out_range) {
    return guard_export("internal error: panic in vorlane_get_range", int32_t{-1}, [&]() -> int32_t {
        if (handle == nullptr) return fail(msg::kHandleNull, int32_t{-1});
        if (out_range == nullptr) return fail(msg::kOutRangeNull, int32_t{-1});
        vorlane::ByteRange r;
        if (const char* m = locate_chunk(*handle, index, r)) return fail(m, int32_t{-1});
        // These are the same offsets vorlane_get_chunk uses for its pointer, because both calls go
        // through locate_chunk.
        out_range->start = r.start;
        out_range->end = r.end;
        return 0;
    });
}

}  // extern "C"
