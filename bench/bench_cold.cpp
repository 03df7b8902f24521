// Planning when the file is not in the page cache, over the 2 GiB text file,
// with 1,000 and 100,000 partitions. Every "cold" iteration starts by
// dropping the file's pages (posix_fadvise DONTNEED) and checking with
// mincore that none stayed; the clock (manual time) covers only the work
// itself. The same cases run "warm" too, with the whole file cached. Each
// case also reports the system calls and page faults per pass
// (call_meter.h).
//
// In one run: the serial floor (one 4 KiB pread plus memchr per split
// target, one after another), a prefetching floor (WILLNEED for every
// target's 4 KiB first, then the same preads), where liburing is present a
// batched-read floor (every target's read submitted to one io_uring, up to
// 1,024 in flight), vorlane_plan_partition_ranges
// in modes 0, 1 and 2, vorlane_partition_records on a handle,
// vorlane_scan_chunks with a 1 MiB target beside the serial floor for as
// many targets as it makes chunks, and end to end: open, partition into
// 1,000, read every chunk once in order.
#include "bench_support.h"
#include "call_meter.h"

#include <vorlane.h>

#ifdef VORLANE_BENCH_URING
#include <liburing.h>
#endif

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

using namespace vorlane_bench;

namespace {

// Brings the file into the state a pass needs, outside the timed part.
class CacheControl {
public:
    CacheControl(const std::string& path, bool cold) : path_(path), cold_(cold) {}

    // Returns false (and marks the run as failed) when the drop did not work.
    bool prepare(benchmark::State& state) {
        if (!cold_) {
            warm_page_cache(path_);
            return true;
        }
        drop_page_cache(path_);
        const std::uint64_t resident = resident_pages(path_);
        max_resident_ = std::max(max_resident_, resident);
        if (resident * 100 > page_count(path_)) {
            state.SkipWithError("the page cache kept over 1% of the file after DONTNEED");
            return false;
        }
        return true;
    }

    void report(benchmark::State& state) const {
        if (cold_) state.counters["resident_after_drop"] = static_cast<double>(max_resident_);
    }

private:
    const std::string& path_;
    bool cold_;
    std::uint64_t max_resident_ = 0;
};

void per_item(benchmark::State& state, const char* name, double items) {
    state.counters[name] = benchmark::Counter(items, benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

// One pass over the file for each iteration; `pass` returns the cost it
// wants counted (time, system calls, faults), so it can keep its own setup
// and teardown off the clock.
void run_passes(benchmark::State& state, bool cold, const std::function<Cost()>& pass) {
    const std::string& path = text_file();
    CacheControl cache(path, cold);
    CostTotal total;
    for (auto _ : state) {
        if (!cache.prepare(state)) return;
        const Cost c = pass();
        state.SetIterationTime(c.seconds);
        total.add(c);
    }
    cache.report(state);
    total.report(state);
}

int open_read(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    return fd;
}

std::uint64_t serial_preads(int fd, std::uint64_t length, std::uint64_t n) {
    std::uint8_t buffer[4096];
    std::uint64_t found = 0;
    for (std::uint64_t i = 1; i < n; ++i) {
        const std::uint64_t t = split_target(i, length, n);
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(t));
        if (got > 0 && std::memchr(buffer, '\n', static_cast<std::size_t>(got))) ++found;
    }
    return found;
}

Cost serial_floor(std::uint64_t n) {
    const std::string& path = text_file();
    const std::uint64_t length = file_length(path);
    const Meter meter;
    const int fd = open_read(path);
    benchmark::DoNotOptimize(serial_preads(fd, length, n));
    ::close(fd);
    return meter.stop();
}

Cost prefetch_floor(std::uint64_t n) {
    const std::string& path = text_file();
    const std::uint64_t length = file_length(path);
    const Meter meter;
    const int fd = open_read(path);
    for (std::uint64_t i = 1; i < n; ++i)
        ::posix_fadvise(fd, static_cast<off_t>(split_target(i, length, n)), 4096, POSIX_FADV_WILLNEED);
    benchmark::DoNotOptimize(serial_preads(fd, length, n));
    ::close(fd);
    return meter.stop();
}

#ifdef VORLANE_BENCH_URING
// Reads submitted in batches instead of advised: every target's 4 KiB read
// goes to one io_uring (up to kUringDepth in flight, one system call per
// batch), then each buffer is searched. What a planner built on batched
// reads could reach at best. (Its io_uring_enter calls are not among the
// system calls counted.)
constexpr unsigned kUringDepth = 1024;

Cost uring_floor(std::uint64_t n) {
    const std::string& path = text_file();
    const std::uint64_t length = file_length(path);
    std::vector<std::uint8_t> buffers(std::size_t{kUringDepth} * 4096);
    // Buffers free for the next read; a read gives its buffer back when it
    // completes, whatever the order of completions.
    std::vector<std::uint64_t> free_slots(kUringDepth);
    for (unsigned s = 0; s < kUringDepth; ++s) free_slots[s] = s;
    const Meter meter;
    const int fd = open_read(path);
    io_uring ring;
    if (::io_uring_queue_init(kUringDepth, &ring, 0) != 0) std::abort();
    std::uint64_t next = 1, done = 1, found = 0;
    while (done < n) {
        for (; next < n && !free_slots.empty(); ++next) {
            io_uring_sqe* sqe = ::io_uring_get_sqe(&ring);
            if (sqe == nullptr) break;
            const std::uint64_t slot = free_slots.back();
            free_slots.pop_back();
            ::io_uring_prep_read(sqe, fd, buffers.data() + slot * 4096, 4096, split_target(next, length, n));
            ::io_uring_sqe_set_data64(sqe, slot);
        }
        ::io_uring_submit_and_wait(&ring, 1);
        io_uring_cqe* cqe;
        unsigned head, seen = 0;
        io_uring_for_each_cqe(&ring, head, cqe) {
            const std::uint64_t slot = ::io_uring_cqe_get_data64(cqe);
            if (cqe->res > 0 && std::memchr(buffers.data() + slot * 4096, '\n', static_cast<std::size_t>(cqe->res)))
                ++found;
            free_slots.push_back(slot);
            ++seen;
        }
        ::io_uring_cq_advance(&ring, seen);
        done += seen;
    }
    ::io_uring_queue_exit(&ring);
    ::close(fd);
    benchmark::DoNotOptimize(found);
    return meter.stop();
}
#endif

// The number of chunks a 1 MiB scan of the text file makes, found once.
std::uint64_t scan_chunk_count() {
    static const std::uint64_t count = [] {
        MappedFile* handle = vorlane_open(text_file().c_str());
        if (handle == nullptr) std::abort();
        const std::uint64_t c = vorlane_scan_chunks(handle, 1 * kMiB);
        vorlane_free(handle);
        return c;
    }();
    return count;
}

constexpr std::uint8_t kLf[] = {'\n'};
constexpr std::uint64_t kWindowBytes = 65536;

void BM_SerialFloor(benchmark::State& state, bool cold) {
    const auto n = static_cast<std::uint64_t>(state.range(0));
    run_passes(state, cold, [&] { return serial_floor(n); });
    per_item(state, "per_partition", static_cast<double>(n));
}

void BM_PrefetchFloor(benchmark::State& state, bool cold) {
    const auto n = static_cast<std::uint64_t>(state.range(0));
    run_passes(state, cold, [&] { return prefetch_floor(n); });
    per_item(state, "per_partition", static_cast<double>(n));
}

#ifdef VORLANE_BENCH_URING
void BM_UringFloor(benchmark::State& state, bool cold) {
    const auto n = static_cast<std::uint64_t>(state.range(0));
    run_passes(state, cold, [&] { return uring_floor(n); });
    per_item(state, "per_partition", static_cast<double>(n));
}
#endif

void BM_PlanRanges(benchmark::State& state, bool cold) {
    const auto n = static_cast<std::uint64_t>(state.range(0));
    const auto mode = static_cast<std::int32_t>(state.range(1));
    std::vector<ByteRange> ranges(n);
    std::uint64_t count = 0;
    bool failed = false;
    run_passes(state, cold, [&] {
        const Meter meter;
        failed |= vorlane_plan_partition_ranges(text_file().c_str(), n, kLf, 1, mode, kWindowBytes,
                                                ranges.data(), ranges.size(), &count) != 0;
        return meter.stop();
    });
    if (failed) return state.SkipWithError("vorlane_plan_partition_ranges failed");
    per_item(state, "per_partition", static_cast<double>(n));
}

// The handle is opened (mapped, nothing read) before the clock starts and
// freed after it stops: only the partitioning call is timed.
void BM_PartitionRecords(benchmark::State& state, bool cold) {
    const auto n = static_cast<std::uint64_t>(state.range(0));
    std::uint64_t parts = 0;
    run_passes(state, cold, [&] {
        MappedFile* handle = vorlane_open(text_file().c_str());
        if (handle == nullptr) std::abort();
        const Meter meter;
        parts = vorlane_partition_records(handle, n, '\n');
        const Cost c = meter.stop();
        vorlane_free(handle);
        return c;
    });
    if (parts == 0) return state.SkipWithError("no partitions");
    per_item(state, "per_partition", static_cast<double>(n));
}

void BM_ScanChunks(benchmark::State& state, bool cold) {
    const std::uint64_t target = 1 * kMiB;
    std::uint64_t chunks = 0;
    run_passes(state, cold, [&] {
        MappedFile* handle = vorlane_open(text_file().c_str());
        if (handle == nullptr) std::abort();
        const Meter meter;
        chunks = vorlane_scan_chunks(handle, target);
        const Cost c = meter.stop();
        vorlane_free(handle);
        return c;
    });
    if (chunks == 0) return state.SkipWithError("no chunks");
    state.counters["chunks"] = static_cast<double>(chunks);
    per_item(state, "per_chunk", static_cast<double>(chunks));
}

// The serial floor with as many targets as the 1 MiB scan makes chunks.
void BM_SerialFloorScanCount(benchmark::State& state, bool cold) {
    const std::uint64_t n = scan_chunk_count();
    run_passes(state, cold, [&] { return serial_floor(n); });
    state.counters["chunks"] = static_cast<double>(n);
    per_item(state, "per_chunk", static_cast<double>(n));
}

// Open, plan 1,000 partitions, read every chunk once in order; all timed
// but the final vorlane_free.
void BM_EndToEnd(benchmark::State& state, bool cold) {
    const auto n = static_cast<std::uint64_t>(state.range(0));
    std::uint64_t sum = 0;
    bool failed = false;
    run_passes(state, cold, [&] {
        const Meter meter;
        MappedFile* handle = vorlane_open(text_file().c_str());
        if (handle == nullptr) std::abort();
        const std::uint64_t parts = vorlane_partition_records(handle, n, '\n');
        failed |= parts == 0;
        sum = 0;
        for (std::uint64_t i = 0; i < parts; ++i) {
            ChunkView chunk;
            failed |= vorlane_get_chunk(handle, i, &chunk) != 0;
            sum += sum_bytes(chunk.data, static_cast<std::size_t>(chunk.len));
        }
        const Cost c = meter.stop();
        vorlane_free(handle);
        return c;
    });
    if (failed) return state.SkipWithError("planning or chunk lookup failed");
    benchmark::DoNotOptimize(sum);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kTextFileBytes));
}

// Reference for the end-to-end case: the whole file with plain read(2)s of
// 1 MiB, summed the same way.
void BM_SequentialRead(benchmark::State& state, bool cold) {
    std::uint64_t sum = 0;
    run_passes(state, cold, [&] {
        std::vector<std::uint8_t> buffer(1 * kMiB);
        const Meter meter;
        const int fd = open_read(text_file());
        sum = 0;
        for (;;) {
            const ssize_t got = ::read(fd, buffer.data(), buffer.size());
            if (got <= 0) break;
            sum += sum_bytes(buffer.data(), static_cast<std::size_t>(got));
        }
        ::close(fd);
        return meter.stop();
    });
    benchmark::DoNotOptimize(sum);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kTextFileBytes));
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::vector<std::int64_t>> parts = {{1000}, {100000}};
    add_cold_and_warm("serial_floor", BM_SerialFloor, parts, {"parts"});
    add_cold_and_warm("prefetch_floor", BM_PrefetchFloor, parts, {"parts"});
#ifdef VORLANE_BENCH_URING
    add_cold_and_warm("uring_floor", BM_UringFloor, parts, {"parts"});
#endif
    add_cold_and_warm("plan_ranges", BM_PlanRanges,
        {{1000, 0}, {1000, 1}, {1000, 2}, {100000, 0}, {100000, 1}, {100000, 2}}, {"parts", "mode"});
    add_cold_and_warm("partition_records", BM_PartitionRecords, parts, {"parts"});
    add_cold_and_warm("scan_chunks_1MiB", BM_ScanChunks, {}, {});
    add_cold_and_warm("serial_floor_scan_count", BM_SerialFloorScanCount, {}, {});
    add_cold_and_warm("end_to_end", BM_EndToEnd, {{1000}}, {"parts"});
    add_cold_and_warm("sequential_read", BM_SequentialRead, {}, {});
    return run_benchmarks(argc, argv,
                          {"--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true"});
}
