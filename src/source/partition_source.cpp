// The planner computes the same split targets as the in-memory partitioner
// from the file length alone. At each target it first reads the m bytes
// before it (a target right after an occurrence is a boundary itself), then
// searches forward in windows of 4 KiB, 8 KiB, ... up to max_window. Each
// window after the first starts m - 1 bytes before the end of the previous
// one, so an occurrence that crosses a window edge is seen whole, and the
// first occurrence found is the first in the file.
#include "source/partition_source.h"

#include "common/checked_math.h"
#include "common/internal_fault.h"
#include "scanner/find_pattern.h"
#include "scanner/partition_records.h"
#include "scanner/split_walk.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace vorlane {
namespace {

constexpr std::uint64_t kInitialWindowBytes = 4096;
constexpr std::uint64_t kMaxBufferBytes = std::uint64_t{1} << 63;

// Reads until `want` bytes have arrived at the start of `buffer` or a read
// returns 0. Returns how many arrived, or the first read error.
ReadResult read_fully(const ByteSource& source, std::uint64_t offset, std::uint8_t* buffer,
                      std::uint64_t want) {
    std::uint64_t got = 0;
    while (got < want) {
        const ReadResult r =
            source.read_at(saturating_add(offset, got), std::span<std::uint8_t>(buffer + got, want - got));
        if (const auto* error = std::get_if<SourceError>(&r)) return *error;
        const std::uint64_t count = std::get<std::uint64_t>(r);
        if (count == 0) break;
        got += count;
    }
    return got;
}

// The read buffer. Its size is never above the largest read the planner can
// make, min(B, L): a long pattern (allowed up to 2^63 - 1 bytes) must not
// turn into an impossible allocation when the file is far shorter. It only
// grows if a source reports a longer length mid-call than at the start.
class ReadBuffer {
public:
    explicit ReadBuffer(std::uint64_t size) { grow_to(size); }
    std::uint8_t* room_for(std::uint64_t size) {
        grow_to(size);
        return bytes_.data();
    }

private:
    void grow_to(std::uint64_t size) {
        check_invariant(size <= bytes_.max_size(), "read buffer larger than memory");
        if (size > bytes_.size()) bytes_.resize(static_cast<std::size_t>(size));
    }
    std::vector<std::uint8_t> bytes_;
};

}  // namespace

PlanResult partition_source(const ByteSource& source, std::uint64_t n, ByteSpan pattern,
                            std::uint64_t max_window) {
    if (pattern.empty()) internal_fault("delimiter must not be empty");
    if (const auto whole = source.mapped_bytes())
        return partition_records_by_pattern(*whole, n, pattern, source.read_ahead());

    // Answered before the read buffer is made.
    const std::uint64_t length = source.len();
    if (n == 0 || length == 0) return RangeList{};
    if (n == 1) return RangeList{ByteRange{0, length}};

    const std::uint64_t m = pattern.size();
    const std::uint64_t buffer_limit = std::max(max_window, m);  // B
    check_invariant(buffer_limit < kMaxBufferBytes, "read buffer size out of range");
    const std::uint64_t first_window = std::min(buffer_limit, std::max(m, kInitialWindowBytes));
    ReadBuffer buffer(std::min(buffer_limit, length));

    using Search = BoundarySearch<SourceError>;
    return walk_split_targets<SourceError>(
        length, n, m, first_window, source.read_ahead(), [&](std::uint64_t target) -> Search {
            // Does an occurrence end exactly at the target?
            if (target >= m) {
                std::uint8_t* bytes = buffer.room_for(m);
                const ReadResult r = read_fully(source, target - m, bytes, m);
                if (const auto* error = std::get_if<SourceError>(&r)) return *error;
                if (std::get<std::uint64_t>(r) == m && std::memcmp(bytes, pattern.data(), m) == 0)
                    return target;
            }

            // Forward search, bounded by the length the source reports now.
            const std::uint64_t length_now = source.len();
            std::uint64_t pos = target;
            std::uint64_t window = first_window;
            while (pos < length_now) {
                const std::uint64_t want = std::min(length_now - pos, window);
                std::uint8_t* bytes = buffer.room_for(want);
                const ReadResult r = read_fully(source, pos, bytes, want);
                if (const auto* error = std::get_if<SourceError>(&r)) return *error;
                const std::uint64_t got = std::get<std::uint64_t>(r);
                if (got == 0) break;
                if (const auto hit = find_pattern(ByteSpan(bytes, got), pattern))
                    return std::min(length, saturating_add(pos + *hit, m));
                if (saturating_add(pos, got) >= length_now) break;
                pos = saturating_add(pos, std::max<std::uint64_t>(1, got >= m - 1 ? got - (m - 1) : 0));
                window = std::min(saturating_mul(window, 2), buffer_limit);
            }
            return std::nullopt;
        });
}

}  // namespace vorlane
