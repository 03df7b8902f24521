// Planning with a warm page cache.
//  - Handles: vorlane_scan_chunks (1 MiB and 64 MiB targets) and
//    vorlane_partition_records (8, 1,000, 100,000 partitions) over the
//    2 GiB text file and sparse files of 4 GiB and 64 GiB: the cost per
//    chunk or partition should not depend on the file size.
//  - Paths: vorlane_plan_partition_ranges for 1,000 and 100,000 partitions
//    of the 2 GiB text file and the 64 GiB sparse file, in each source mode,
//    with the process's peak memory, beside three floors over the same file:
//    one 4 KiB pread per target plus memchr (pread floor), one whole-file
//    mapping with a memchr from each target (mapping floor), one 64 KiB
//    aligned view mapped, searched and unmapped per target (window floor).
// run_planning.sh runs each source mode in a process of its own.
#include "bench_support.h"

#include <vorlane.h>

#include <cstring>
#include <set>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

using namespace vorlane_bench;

namespace {

// Files by number, so they can be benchmark arguments.
enum FileId : std::int64_t { kText2G = 0, kSparse4G = 1, kSparse64G = 2 };

const std::string& file_for(std::int64_t id) {
    switch (id) {
        case kText2G: return text_file();
        case kSparse4G: return sparse_file(4 * kGiB);
        default: return sparse_file(64 * kGiB);
    }
}

// Gets the pages a benchmark touches into the page cache before it is timed.
// The text file is read whole whenever it is not all cached (a benchmark
// over the 64 GiB file may have pushed it out); otherwise the first run of a
// benchmark makes one untimed call, and later runs of the same benchmark
// (repetitions) find the pages still there. A whole-file mapping of the
// 64 GiB file cannot be warm: its fault read-around pulls far more than
// memory holds. The handle benchmarks make their own untimed call on every
// run as well, on the handle they time, so that the timed calls find its
// mapping already faulted in and measure the planning alone.
// `benchmark` tells the benchmark functions apart; `args` is how many
// arguments it takes.
template <class Call>
void warm_up(benchmark::State& state, const void* benchmark, int args, Call&& call) {
    static std::set<std::vector<std::int64_t>> done;
    if (state.range(0) == kText2G) warm_page_cache(text_file());
    std::vector<std::int64_t> key{static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(benchmark))};
    for (int i = 0; i < args; ++i) key.push_back(state.range(i));
    if (done.insert(key).second) call();
}

void per_item(benchmark::State& state, const char* name, double items) {
    state.counters[name] = benchmark::Counter(items, benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
    state.counters[std::string(name) + "_count"] = items;
}

// ---- Handles ---------------------------------------------------------------

void BM_ScanChunks(benchmark::State& state) {
    const std::string& path = file_for(state.range(0));
    const auto target = static_cast<std::uint64_t>(state.range(1));
    MappedFile* handle = vorlane_open(path.c_str());
    if (handle == nullptr) return state.SkipWithError(vorlane_last_error());
    if (state.range(0) == kText2G) warm_page_cache(path);
    std::uint64_t chunks = vorlane_scan_chunks(handle, target);
    for (auto _ : state) {
        chunks = vorlane_scan_chunks(handle, target);
        benchmark::DoNotOptimize(chunks);
    }
    vorlane_free(handle);
    if (chunks == 0) return state.SkipWithError("no chunks");
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(chunks));  // chunks/s
    per_item(state, "per_chunk", static_cast<double>(chunks));
}

void BM_PartitionRecords(benchmark::State& state) {
    const std::string& path = file_for(state.range(0));
    const auto n = static_cast<std::uint64_t>(state.range(1));
    MappedFile* handle = vorlane_open(path.c_str());
    if (handle == nullptr) return state.SkipWithError(vorlane_last_error());
    if (state.range(0) == kText2G) warm_page_cache(path);
    std::uint64_t parts = vorlane_partition_records(handle, n, '\n');
    for (auto _ : state) {
        parts = vorlane_partition_records(handle, n, '\n');
        benchmark::DoNotOptimize(parts);
    }
    vorlane_free(handle);
    if (parts == 0) return state.SkipWithError("no partitions");
    per_item(state, "per_partition", static_cast<double>(parts));
}

// ---- Paths -----------------------------------------------------------------

constexpr std::uint64_t kWindowBytes = 65536;

void BM_PlanRanges(benchmark::State& state) {
    const std::string& path = file_for(state.range(0));
    const auto n = static_cast<std::uint64_t>(state.range(1));
    const auto mode = static_cast<std::int32_t>(state.range(2));
    static constexpr std::uint8_t kLf[] = {'\n'};
    std::vector<ByteRange> ranges(n);  // touched here, so not part of the peak below
    std::uint64_t count = 0;
    const auto plan = [&] {
        return vorlane_plan_partition_ranges(path.c_str(), n, kLf, 1, mode, kWindowBytes,
                                             ranges.data(), ranges.size(), &count);
    };
    warm_up(state, reinterpret_cast<const void*>(&BM_PlanRanges), 3, plan);
    const PeakMemory peak;
    for (auto _ : state) {
        if (plan() != 0) return state.SkipWithError(vorlane_last_error());
    }
    peak.report(state);
    per_item(state, "per_partition", static_cast<double>(n));
    state.counters["ranges"] = static_cast<double>(count);
}

int open_read(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    return fd;
}

// The floors make the cheapest touch of each split target that can find the
// next line feed, and nothing else; they open the file on every pass, as
// the planning call does.
std::uint64_t pread_floor(const std::string& path, std::uint64_t length, std::uint64_t n) {
    const int fd = open_read(path);
    std::uint8_t buffer[4096];
    std::uint64_t found = 0;
    for (std::uint64_t i = 1; i < n; ++i) {
        const std::uint64_t t = split_target(i, length, n);
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(t));
        if (got > 0 && std::memchr(buffer, '\n', static_cast<std::size_t>(got))) ++found;
    }
    ::close(fd);
    return found;
}

std::uint64_t mapping_floor(const std::string& path, std::uint64_t length, std::uint64_t n) {
    const int fd = open_read(path);
    void* base = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) std::abort();
    const auto* bytes = static_cast<const std::uint8_t*>(base);
    std::uint64_t found = 0;
    for (std::uint64_t i = 1; i < n; ++i) {
        const std::uint64_t t = split_target(i, length, n);
        if (std::memchr(bytes + t, '\n', length - t)) ++found;
    }
    ::munmap(base, length);
    ::close(fd);
    return found;
}

std::uint64_t window_floor(const std::string& path, std::uint64_t length, std::uint64_t n) {
    const int fd = open_read(path);
    std::uint64_t found = 0;
    for (std::uint64_t i = 1; i < n; ++i) {
        const std::uint64_t t = split_target(i, length, n);
        const std::uint64_t aligned = t & ~(kWindowBytes - 1);
        const std::uint64_t view = std::min(kWindowBytes, length - aligned);
        void* base = ::mmap(nullptr, view, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(aligned));
        if (base == MAP_FAILED) std::abort();
        if (std::memchr(static_cast<const std::uint8_t*>(base) + (t - aligned), '\n', view - (t - aligned)))
            ++found;
        ::munmap(base, view);
    }
    ::close(fd);
    return found;
}

template <std::uint64_t (*Floor)(const std::string&, std::uint64_t, std::uint64_t)>
void BM_Floor(benchmark::State& state) {
    const std::string& path = file_for(state.range(0));
    const std::uint64_t length = file_length(path);
    const auto n = static_cast<std::uint64_t>(state.range(1));
    std::uint64_t found = 0;
    warm_up(state, reinterpret_cast<const void*>(Floor), 2, [&] { Floor(path, length, n); });
    const PeakMemory peak;
    for (auto _ : state) {
        found = Floor(path, length, n);
        benchmark::DoNotOptimize(found);
    }
    peak.report(state);
    per_item(state, "per_partition", static_cast<double>(n));
    state.counters["found"] = static_cast<double>(found);
}

void handle_files(benchmark::internal::Benchmark* b, std::initializer_list<std::int64_t> seconds) {
    for (const std::int64_t file : {kText2G, kSparse4G, kSparse64G})
        for (const std::int64_t s : seconds) b->Args({file, s});
}

void path_args(benchmark::internal::Benchmark* b) {
    for (const std::int64_t file : {kText2G, kSparse64G})
        for (const std::int64_t n : {1000, 100000}) b->Args({file, n});
}

}  // namespace

BENCHMARK(BM_ScanChunks)
    ->ArgNames({"file", "target"})
    ->Apply([](auto* b) { handle_files(b, {1 << 20, 64 << 20}); });
BENCHMARK(BM_PartitionRecords)
    ->ArgNames({"file", "parts"})
    ->Apply([](auto* b) { handle_files(b, {8, 1000, 100000}); });
BENCHMARK(BM_PlanRanges)->ArgNames({"file", "parts", "mode"})->Apply([](auto* b) {
    for (const std::int64_t file : {kText2G, kSparse64G})
        for (const std::int64_t n : {1000, 100000})
            for (const std::int64_t mode : {0, 1, 2}) b->Args({file, n, mode});
});
BENCHMARK_TEMPLATE(BM_Floor, pread_floor)->Name("BM_PreadFloor")->ArgNames({"file", "parts"})->Apply(path_args);
BENCHMARK_TEMPLATE(BM_Floor, mapping_floor)->Name("BM_MappingFloor")->ArgNames({"file", "parts"})->Apply(path_args);
BENCHMARK_TEMPLATE(BM_Floor, window_floor)->Name("BM_WindowFloor")->ArgNames({"file", "parts"})->Apply(path_args);

int main(int argc, char** argv) {
    return run_benchmarks(argc, argv,
                          {"--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true"});
}
