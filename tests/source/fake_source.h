// An in-memory ByteSource for planner tests. It keeps the read_at contract
// of the real sources (empty buffer or offset at/past len() reads nothing)
// but can misbehave on request: cap every read (short reads), fail the Nth
// read with a chosen error, return 0 from the Nth read, or report a length
// that differs from the bytes it holds. Every read_at is logged.
#pragma once

#include "common/byte_range.h"
#include "platform/platform_seam.h"
#include "source/byte_source.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlane::test {

struct ReadRecord {
    std::uint64_t offset;
    std::uint64_t requested;  // the buffer size handed in
    std::uint64_t returned;   // the count returned (0 for a failed read)
    bool failed = false;

    friend bool operator==(const ReadRecord&, const ReadRecord&) = default;
    friend std::ostream& operator<<(std::ostream& os, const ReadRecord& r) {
        os << r.requested << "@" << r.offset << "->" << r.returned;
        if (r.failed) os << " (failed)";
        return os;
    }
};

class FakeSource : public ByteSource {
public:
    explicit FakeSource(std::string data) : data_(std::move(data)) {}

    // Knobs. Read numbers count every read_at call from 1.
    std::uint64_t max_per_read = UINT64_MAX;
    std::uint64_t fail_at = 0;  // 0: never
    SourceError fail_with = SourceError::os(5);
    std::uint64_t zero_at = 0;       // 0: never
    std::uint64_t zero_through = 0;  // reads zero_at..zero_through return 0 (0: only zero_at)
    std::optional<std::uint64_t> reported_length;

    std::uint64_t len() const override { return reported_length.value_or(data_.size()); }

    ReadResult read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override {
        const std::uint64_t number = ++reads_made_;
        if (number == fail_at) {
            log_.push_back({offset, buffer.size(), 0, true});
            return fail_with;
        }
        std::uint64_t count = 0;
        const bool zero = zero_at != 0 && number >= zero_at && number <= std::max(zero_at, zero_through);
        if (!zero && !buffer.empty() && offset < len() && offset < data_.size()) {
            count =
                std::min<std::uint64_t>({buffer.size(), max_per_read, len() - offset, data_.size() - offset});
            std::memcpy(buffer.data(), data_.data() + offset, static_cast<std::size_t>(count));
        }
        log_.push_back({offset, buffer.size(), count});
        return count;
    }

    std::optional<ByteSpan> mapped_bytes() const override { return std::nullopt; }

    const std::vector<ReadRecord>& log() const { return log_; }
    const std::string& data() const { return data_; }
    ByteSpan bytes() const {
        return ByteSpan(reinterpret_cast<const std::uint8_t*>(data_.data()), data_.size());
    }

private:
    std::string data_;
    mutable std::uint64_t reads_made_ = 0;
    mutable std::vector<ReadRecord> log_;
};

inline ByteSpan as_bytes(std::string_view s) {
    return ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Ranges as (start, end) pairs, which gtest prints readably.
using Spans = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
inline Spans spans_of(const RangeList& ranges) {
    Spans out;
    for (const auto& r : ranges) out.emplace_back(r.start, r.end);
    return out;
}

// Records the platform calls that acquire, read or release something (open,
// size, mapping object, map/unmap view, positional read, close) made on this
// thread while it lives, and can make chosen ones fail: `fail` returns an
// error number or 0. Other calls (access hints, which change no result)
// pass through unrecorded.
struct PlatformCall {
    platform::testing::Op op;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;

    friend bool operator==(const PlatformCall&, const PlatformCall&) = default;
    friend std::ostream& operator<<(std::ostream& os, const PlatformCall& c) {
        static const char* const names[] = {"open",       "size", "create_mapping", "map_view",
                                            "unmap_view", "read", "close"};
        return os << names[static_cast<int>(c.op)] << "(" << c.offset << ", " << c.length << ")";
    }
};

class PlatformLog {
public:
    using Op = platform::testing::Op;
    std::vector<PlatformCall> calls;
    std::function<int(const PlatformCall&)> fail;

    std::size_t count(Op op) const {
        return static_cast<std::size_t>(
            std::count_if(calls.begin(), calls.end(), [&](const auto& c) { return c.op == op; }));
    }

private:
    static bool recorded(Op op) {
        return op == Op::kOpen || op == Op::kSize || op == Op::kMap || op == Op::kMapView ||
               op == Op::kUnmapView || op == Op::kRead || op == Op::kClose;
    }

    platform::testing::ScopedHook hook_{[this](const platform::testing::Call& c) {
        if (!recorded(c.op)) return 0;
        calls.push_back({c.op, c.offset, c.length});
        return fail ? fail(calls.back()) : 0;
    }};
};

}  // namespace vorlane::test
