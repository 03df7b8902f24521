// A range of a compressed (or plain) file's output, pulled by the caller a
// piece at a time. The reader owns the open file and the decoder between
// calls; everything else a range read needs (the index, where to start,
// the checkpoint that checks its end) is settled when it is opened.
#include "ffi/given_index.h"
#include "ffi/guard.h"
#include "ffi/messages.h"
#include "source/compressed/partition_reader.h"

#include <vorlane.h>

#include <algorithm>
#include <cstdint>
#include <memory>

using namespace vorlane;

// The public opaque type. The decoder refers to the file, so the file is
// made first and both stay where they are until the reader is closed.
struct RangeReader {
    CompressedFile file;
    std::unique_ptr<PartitionReader> reader;
};

namespace {

template <class Result>
Result report(const SourceError& error, Result failure) {
    set_last_error(error.display(), error.error_number());
    return failure;
}

}  // namespace

extern "C" {

::RangeReader* vorlane_reader_open(const char* path, const uint8_t* index, uint64_t index_len,
                                   const ::CompressedRange* range) {
    return guard_export(
        "internal error: panic in vorlane_reader_open", static_cast<::RangeReader*>(nullptr),
        [&]() -> ::RangeReader* {
            ::RangeReader* const none = nullptr;
            if (path == nullptr) return fail(msg::kPathNull, none);
            if (index == nullptr && index_len != 0) return fail(msg::kIndexNull, none);
            if (range == nullptr) return fail(msg::kRangeNull, none);
            if (range->end < range->start || range->skip > range->start) return fail(msg::kRangeMalformed, none);
            auto opened = open_compressed_file(path);
            if (auto* error = std::get_if<SourceError>(&opened)) return report(*error, none);
            auto owner = std::make_unique<::RangeReader>();
            owner->file = std::move(std::get<CompressedFile>(opened));
            auto given = parse_given(index, index_len);
            if (auto* error = std::get_if<SourceError>(&given)) return report(*error, none);
            const auto& parsed = std::get<std::optional<CompressedIndex>>(given);
            auto reader = open_partition_reader(owner->file, parsed ? &*parsed : nullptr,
                                                {range->start, range->end, range->resume_at, range->skip});
            if (auto* error = std::get_if<SourceError>(&reader)) return report(*error, none);
            owner->reader = std::move(std::get<std::unique_ptr<PartitionReader>>(reader));
            return owner.release();
        });
}

int32_t vorlane_reader_read(::RangeReader* reader, uint8_t* buffer, uint64_t capacity, uint64_t* out_len) {
    return guard_export("internal error: panic in vorlane_reader_read", int32_t{-1}, [&]() -> int32_t {
        if (reader == nullptr) return fail(msg::kReaderNull, int32_t{-1});
        if (buffer == nullptr && capacity != 0) return fail(msg::kBufferNull, int32_t{-1});
        if (out_len == nullptr) return fail(msg::kOutLenNull, int32_t{-1});
        // A read asks for no more than the rest of the range, so a larger
        // capacity only has to fit the address space it already does.
        const auto size = static_cast<std::size_t>(std::min<uint64_t>(capacity, SIZE_MAX));
        auto r = reader->reader->read(std::span<std::uint8_t>(buffer, size));
        if (auto* error = std::get_if<SourceError>(&r)) return report(*error, int32_t{-1});
        *out_len = std::get<std::size_t>(r);
        return 0;
    });
}

void vorlane_reader_close(::RangeReader* reader) { delete reader; }

}  // extern "C"
