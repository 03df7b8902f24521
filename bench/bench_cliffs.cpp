// The two cliffs of cold planning, timed beside their references in one run,
// with the system calls and page faults of each call.
//
// Long records: files of 1 MiB records (32 and 64 MiB), planned into just
// enough partitions that split targets lie 64 KiB or more apart (read-ahead
// advice on: 468 and 936 parts) and into just too many (advice off: 546 and
// 1092), in modes 0, 1, 2 and on a handle; and scanned with a target of
// 70,000 (advice on) and 60,000 bytes (off). The goal: with advice no slower
// than 1.5x the same file without it.
//
// Long delimiter: a 1 MiB delimiter that does not occur in a 4 MiB file, in
// modes 0, 1 and 2 (goal: under 0.1 s each).
//
// Counters per call: syscalls, minor_faults and major_faults (call_meter.h).
#include "bench_support.h"
#include "call_meter.h"

#include <vorlane.h>

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace vorlane_bench;

namespace {

// A file of `size` bytes of `record`-byte records ('y' ... 'y' LF).
const std::string& records_file(std::uint64_t size, std::uint64_t record) {
    static std::vector<std::pair<std::string, std::string>> made;
    const std::string path =
        data_dir() + "/records-" + std::to_string(size / kMiB) + "m-" + std::to_string(record) + ".txt";
    for (const auto& [p, _] : made)
        if (p == path) return p;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != size) {
        std::vector<char> block(record, 'y');
        block.back() = '\n';
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) std::abort();
        for (std::uint64_t done = 0; done < size; done += record) {
            const std::uint64_t n = std::min<std::uint64_t>(record, size - done);
            if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) std::abort();
        }
        // Written back now, so that a cold pass can drop every page.
        if (::fsync(fd) != 0) std::abort();
        ::close(fd);
    }
    made.emplace_back(path, "");
    return made.back().first;
}

// 4 MiB of 'x': no 1 MiB run of 'd' in it.
const std::string& plain_file() { return records_file(4 * kMiB, 4 * kMiB); }

void prepare(benchmark::State& state, const std::string& path, bool cold) {
    if (!cold) {
        warm_page_cache(path);
        return;
    }
    drop_page_cache(path);
    if (resident_pages(path) * 100 > page_count(path))
        state.SkipWithError("the page cache kept over 1% of the file after DONTNEED");
}

void run(benchmark::State& state, const std::string& path, bool cold, const std::function<Cost()>& call) {
    CostTotal total;
    for (auto _ : state) {
        prepare(state, path, cold);
        const Cost c = call();
        state.SetIterationTime(c.seconds);
        total.add(c);
    }
    total.report(state);
}

// via: 0, 1, 2 = vorlane_plan_partition_ranges in that mode; 3 = a handle.
Cost plan(const std::string& path, std::uint64_t n, const std::uint8_t* delimiter, std::uint64_t m, int via,
          bool& failed) {
    if (via == 3) {
        MappedFile* handle = vorlane_open(path.c_str());
        if (handle == nullptr) std::abort();
        Meter meter;
        failed |= vorlane_partition_records(handle, n, delimiter[0]) == 0;
        const Cost c = meter.stop();
        vorlane_free(handle);
        return c;
    }
    std::vector<ByteRange> ranges(n);
    std::uint64_t count = 0;
    Meter meter;
    failed |= vorlane_plan_partition_ranges(path.c_str(), n, delimiter, m, via, 65536, ranges.data(),
                                            ranges.size(), &count) != 0;
    return meter.stop();
}

constexpr std::uint8_t kLf[] = {'\n'};

void BM_LongRecords(benchmark::State& state, bool cold) {
    const std::string& path = records_file(static_cast<std::uint64_t>(state.range(0)) * kMiB, kMiB);
    const auto n = static_cast<std::uint64_t>(state.range(1));
    const int via = static_cast<int>(state.range(2));
    bool failed = false;
    run(state, path, cold, [&] { return plan(path, n, kLf, 1, via, failed); });
    if (failed) state.SkipWithError("planning failed");
}

void BM_LongRecordsScan(benchmark::State& state, bool cold) {
    const std::string& path = records_file(32 * kMiB, kMiB);
    const auto target = static_cast<std::uint64_t>(state.range(0));
    std::uint64_t chunks = 0;
    run(state, path, cold, [&] {
        MappedFile* handle = vorlane_open(path.c_str());
        if (handle == nullptr) std::abort();
        Meter meter;
        chunks = vorlane_scan_chunks(handle, target);
        const Cost c = meter.stop();
        vorlane_free(handle);
        return c;
    });
    if (chunks == 0) state.SkipWithError("no chunks");
}

void BM_LongDelimiter(benchmark::State& state, bool cold) {
    static const std::vector<std::uint8_t> delimiter(kMiB, 'd');
    const std::string& path = plain_file();
    const int via = static_cast<int>(state.range(0));
    bool failed = false;
    run(state, path, cold, [&] { return plan(path, 8, delimiter.data(), delimiter.size(), via, failed); });
    if (failed) state.SkipWithError("planning failed");
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::vector<std::int64_t>> long_records;
    for (const std::int64_t via : {0, 1, 2, 3})
        for (const auto& [mib, n] : std::vector<std::pair<std::int64_t, std::int64_t>>{
                 {32, 468}, {32, 546}, {64, 936}, {64, 1092}})
            long_records.push_back({mib, n, via});
    add_cold_and_warm("long_records", BM_LongRecords, long_records, {"MiB", "parts", "via"});
    add_cold_and_warm("long_records_scan", BM_LongRecordsScan, {{60000}, {70000}}, {"target"});
    add_cold_and_warm("long_delimiter", BM_LongDelimiter, {{0}, {1}, {2}}, {"mode"});
    return run_benchmarks(argc, argv,
                          {"--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true"});
}
