// Read access to one open file, whatever holds its bytes: a whole-file
// mapping, a sliding mapped window or positional reads. The streaming
// planner reads only through this interface.
#pragma once

#include "common/byte_span.h"
#include "common/function_ref.h"
#include "scanner/walk_observer.h"
#include "source/source_error.h"

#include <cstdint>
#include <optional>
#include <span>
#include <variant>

namespace vorlane {

// A count of bytes read, or the error that stopped the read.
using ReadResult = std::variant<std::uint64_t, SourceError>;

class ByteSource {
public:
    virtual ~ByteSource() = default;

    // The length at open; never asked of the system again.
    virtual std::uint64_t len() const = 0;

    // Copies up to min(buffer.size(), len() - offset) bytes at `offset` into
    // the start of `buffer`. An empty buffer, or an offset at or past len(),
    // reads nothing and returns 0. Bytes past the returned count are left
    // as they were.
    virtual ReadResult read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const = 0;

    // Shows `use` the bytes read_at would copy, where they lie, and returns
    // their count (or the error that stopped it), for a source that holds
    // them in memory piece by piece; returns nothing when the source can
    // only copy (then call read_at). The bytes are valid only while `use`
    // runs. An empty request shows nothing and returns 0.
    virtual std::optional<ReadResult> read_in_place(std::uint64_t offset, std::uint64_t length,
                                                    FunctionRef<void(ByteSpan)> use) const {
        static_cast<void>(offset);
        static_cast<void>(length);
        static_cast<void>(use);
        return std::nullopt;
    }

    // The whole file as one span, when the source holds it in memory.
    virtual std::optional<ByteSpan> mapped_bytes() const = 0;

    // The source's read-ahead (source/read_ahead.h): where a walk over it
    // tells where it will read next, or null. It never changes what read_at
    // returns.
    virtual WalkObserver* read_ahead() const { return nullptr; }

    // The caller is about to read the file front to back, so the system may
    // read ahead further than usual. A hint only, like read_ahead().
    virtual void expect_sequential() const {}

protected:
    ByteSource() = default;
    ByteSource(const ByteSource&) = delete;
    ByteSource& operator=(const ByteSource&) = delete;
};

}  // namespace vorlane
