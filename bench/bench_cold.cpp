// Planning when the file is not in the page cache, over the 2 GiB text file,
// with 1,000 and 100,000 partitions. Every "cold" iteration starts by
// dropping the file's pages (posix_fadvise DONTNEED) and checking with
// mincore that none stayed; the clock (manual time) covers only the work
// itself. The same cases run "warm" too, with the whole file cached.
//
// In one run: the serial floor (one 4 KiB pread plus memchr per split
// target, one after another), a prefetching floor (WILLNEED for every
// target's 4 KiB first, then the same preads), vorlane_plan_partition_ranges
// in modes 0, 1 and 2, vorlane_partition_records on a handle,
// vorlane_scan_chunks with a 1 MiB target beside the serial floor for as
// many targets as it makes chunks, and end to end: open, partition into
// 1,000, read every chunk once in order.
#include "bench_support.h"

#include <vorlane.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

using namespace vorlane_bench;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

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

// One pass over the file for each iteration; `pass` returns the seconds it
// wants counted, so it can keep its own setup and teardown off the clock.
void run_passes(benchmark::State& state, bool cold, const std::function<double()>& pass) {
    const std::string& path = text_file();
    CacheControl cache(path, cold);
    for (auto _ : state) {
        if (!cache.prepare(state)) return;
        state.SetIterationTime(pass());
    }
    cache.report(state);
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

double serial_floor(std::uint64_t n) {
    const std::string& path = text_file();
    const std::uint64_t length = file_length(path);
    const auto t0 = Clock::now();
    const int fd = open_read(path);
    benchmark::DoNotOptimize(serial_preads(fd, length, n));
    ::close(fd);
    return seconds_since(t0);
}

double prefetch_floor(std::uint64_t n) {
    const std::string& path = text_file();
    const std::uint64_t length = file_length(path);
    const auto t0 = Clock::now();
    const int fd = open_read(path);
    for (std::uint64_t i = 1; i < n; ++i)
        ::posix_fadvise(fd, static_cast<off_t>(split_target(i, length, n)), 4096, POSIX_FADV_WILLNEED);
    benchmark::DoNotOptimize(serial_preads(fd, length, n));
    ::close(fd);
    return seconds_since(t0);
}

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

void BM_PlanRanges(benchmark::State& state, bool cold) {
    const auto n = static_cast<std::uint64_t>(state.range(0));
    const auto mode = static_cast<std::int32_t>(state.range(1));
    std::vector<ByteRange> ranges(n);
    std::uint64_t count = 0;
    bool failed = false;
    run_passes(state, cold, [&] {
        const auto t0 = Clock::now();
        failed |= vorlane_plan_partition_ranges(text_file().c_str(), n, kLf, 1, mode, kWindowBytes,
                                                ranges.data(), ranges.size(), &count) != 0;
        return seconds_since(t0);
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
        const auto t0 = Clock::now();
        parts = vorlane_partition_records(handle, n, '\n');
        const double s = seconds_since(t0);
        vorlane_free(handle);
        return s;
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
        const auto t0 = Clock::now();
        chunks = vorlane_scan_chunks(handle, target);
        const double s = seconds_since(t0);
        vorlane_free(handle);
        return s;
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
        const auto t0 = Clock::now();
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
        const double s = seconds_since(t0);
        vorlane_free(handle);
        return s;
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
        const auto t0 = Clock::now();
        const int fd = open_read(text_file());
        sum = 0;
        for (;;) {
            const ssize_t got = ::read(fd, buffer.data(), buffer.size());
            if (got <= 0) break;
            sum += sum_bytes(buffer.data(), static_cast<std::size_t>(got));
        }
        ::close(fd);
        return seconds_since(t0);
    });
    benchmark::DoNotOptimize(sum);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kTextFileBytes));
}

using Fn = void (*)(benchmark::State&, bool);

void add(const char* name, Fn fn, const std::vector<std::vector<std::int64_t>>& args,
         const std::vector<std::string>& arg_names) {
    for (const bool cold : {true, false}) {
        const std::string full = std::string(cold ? "cold/" : "warm/") + name;
        auto* b = benchmark::RegisterBenchmark(full.c_str(), [fn, cold](benchmark::State& s) { fn(s, cold); });
        b->UseManualTime()->Unit(benchmark::kMillisecond);
        if (!arg_names.empty()) b->ArgNames(arg_names);
        for (const auto& a : args) b->Args(a);
        // A cold pass is slow and must start from a dropped cache: one pass
        // per repetition, and the median over the repetitions.
        if (cold) b->Iterations(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::vector<std::int64_t>> parts = {{1000}, {100000}};
    add("serial_floor", BM_SerialFloor, parts, {"parts"});
    add("prefetch_floor", BM_PrefetchFloor, parts, {"parts"});
    add("plan_ranges", BM_PlanRanges,
        {{1000, 0}, {1000, 1}, {1000, 2}, {100000, 0}, {100000, 1}, {100000, 2}}, {"parts", "mode"});
    add("partition_records", BM_PartitionRecords, parts, {"parts"});
    add("scan_chunks_1MiB", BM_ScanChunks, {}, {});
    add("serial_floor_scan_count", BM_SerialFloorScanCount, {}, {});
    add("end_to_end", BM_EndToEnd, {{1000}}, {"parts"});
    add("sequential_read", BM_SequentialRead, {}, {});
    return run_benchmarks(argc, argv,
                          {"--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true"});
}
