// The planner computes the same split targets as the in-memory partitioner
// from the file length alone. At each target it reads the m bytes before it
// (a target right after an occurrence is a boundary itself) together with
// the first 4 KiB window after it, in one read, then searches forward in
// windows of 8 KiB, 16 KiB, ... up to max(max_window, 2m). Each
// window after the first starts m - 1 bytes before the end of the previous
// one, so an occurrence that crosses a window edge is seen whole, and the
// first occurrence found is the first in the file. A source that holds the
// bytes in a mapped view shows each window where it lies instead of copying
// it into the read buffer.
#include "source/partition_source.h"

#include "common/checked_math.h"
#include "common/internal_fault.h"
#include "scanner/find_pattern.h"
#include "scanner/partition_records.h"
#include "scanner/split_walk.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>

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

// The read buffer, allocated without being filled: a read overwrites what
// it searches, and zeroing a 1 MiB buffer on every call would touch 256
// pages for nothing. Its size is never above the largest read the planner
// can make, min(B, L): a long pattern (allowed up to 2^63 - 1 bytes) must
// not turn into an impossible allocation when the file is far shorter. It
// only grows if a source reports a longer length mid-call than at the start;
// what it held is not kept then, since every read refills it.
class ReadBuffer {
public:
    explicit ReadBuffer(std::uint64_t size) { grow_to(size); }
    std::uint8_t* room_for(std::uint64_t size) {
        grow_to(size);
        return bytes_.get();
    }

private:
    void grow_to(std::uint64_t size) {
        check_invariant(size <= static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()),
                        "read buffer larger than memory");
        if (size <= size_) return;
        bytes_ = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(size));
        size_ = size;
    }
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::uint64_t size_ = 0;
};

// Shows `use` the bytes [offset, offset + want): where they lie when the
// source holds them in memory (no copy), else read into the buffer, as many
// as arrive. Returns how many were shown, or the first read error.
template <class Use>
ReadResult visit(const ByteSource& source, ReadBuffer& buffer, std::uint64_t offset, std::uint64_t want,
                 Use&& use) {
    if (auto in_place = source.read_in_place(offset, want, use)) return *in_place;
    std::uint8_t* room = buffer.room_for(want);
    const ReadResult r = read_fully(source, offset, room, want);
    if (const auto* got = std::get_if<std::uint64_t>(&r); got != nullptr && *got > 0)
        use(ByteSpan(room, static_cast<std::size_t>(*got)));
    return r;
}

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
    const std::uint64_t window_limit = std::max(max_window, m);
    check_invariant(window_limit < kMaxBufferBytes, "read buffer size out of range");
    const std::uint64_t first_window = std::min(window_limit, std::max(m, kInitialWindowBytes));
    // Windows grow to at least 2m bytes. A window of m bytes re-reads m - 1
    // of them and moves on by one byte: a pattern of a MiB or more, with a
    // 1 MiB window, would re-read a MiB for every byte searched. At 2m each
    // window moves on by at least m + 1. (m < 2^63, so 2m does not wrap.)
    const std::uint64_t buffer_limit = std::max(window_limit, 2 * m);  // B
    ReadBuffer buffer(std::min(buffer_limit, length));
    WalkObserver* const observer = source.read_ahead();

    using Search = BoundarySearch<SourceError>;
    return walk_split_targets<SourceError>(
        length, n, m, first_window, observer, [&](std::uint64_t target) -> Search {
            // The forward search is bounded by the length the source reports now.
            const std::uint64_t length_now = source.len();
            std::uint64_t pos = target;
            std::uint64_t window = first_window;
            // What the last window searched held, and where in it the
            // pattern first occurs.
            std::uint64_t got = 0;
            std::optional<std::uint64_t> hit;
            // The first window came with the look-back bytes, whole, and has
            // been searched already.
            bool first_searched = false;

            // Does an occurrence end exactly at the target? The m bytes before
            // it and the first window after it come in one read.
            if (target >= m) {
                const std::uint64_t ahead = target < length_now ? std::min(length_now - target, window) : 0;
                bool ends_at_target = false;
                const ReadResult r = visit(source, buffer, target - m, m + ahead, [&](ByteSpan bytes) {
                    if (bytes.size() >= m && std::memcmp(bytes.data(), pattern.data(), m) == 0) {
                        ends_at_target = true;
                        return;
                    }
                    // A source that delivered less than asked is asked again
                    // for the window on its own, as if the two had been read
                    // apart.
                    if (ahead > 0 && bytes.size() == m + ahead) {
                        first_searched = true;
                        got = ahead;
                        hit = find_pattern(bytes.subspan(m), pattern);
                    }
                });
                if (const auto* error = std::get_if<SourceError>(&r)) return *error;
                if (ends_at_target) return target;
            }

            for (bool first = true; pos < length_now; first = false) {
                if (!first_searched) {
                    const std::uint64_t want = std::min(length_now - pos, window);
                    // Past the first window the search runs beyond what was
                    // announced around the target.
                    if (!first && observer != nullptr) observer->reading_on(pos, want);
                    got = 0;
                    hit.reset();
                    const ReadResult r = visit(source, buffer, pos, want, [&](ByteSpan bytes) {
                        got = bytes.size();
                        hit = find_pattern(bytes, pattern);
                    });
                    if (const auto* error = std::get_if<SourceError>(&r)) return *error;
                    if (got == 0) break;
                }
                first_searched = false;
                if (hit) return std::min(length, saturating_add(pos + *hit, m));
                if (saturating_add(pos, got) >= length_now) break;
                pos = saturating_add(pos, std::max<std::uint64_t>(1, got >= m - 1 ? got - (m - 1) : 0));
                window = std::min(saturating_mul(window, 2), buffer_limit);
            }
            return std::nullopt;
        });
}

}  // namespace vorlane
