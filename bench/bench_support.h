// Shared pieces of the benchmark programs: the data files (generated once
// into a folder and reused), page-cache control for cold runs, the
// process's peak memory, and a main() that supplies default flags.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace vorlane_bench {

inline constexpr std::uint64_t kKiB = 1024;
inline constexpr std::uint64_t kMiB = 1024 * kKiB;
inline constexpr std::uint64_t kGiB = 1024 * kMiB;

// The folder for data files: $VORLANE_BENCH_DIR, else /var/tmp/vorlane-bench.
// Created when missing.
std::string data_dir();

// 2 GiB of short lines (16 to 96 bytes, each ending in a line feed) of
// printable text. Generated on first use, then reused.
inline constexpr std::uint64_t kTextFileBytes = 2 * kGiB;
const std::string& text_file();

// A sparse file of `size` bytes, all zero except for line feeds at
//  - floor(i * size / 100000) + kSparseLineFeedLag, i = 1 .. 99999: just
//    after every split target of 100,000 partitions, and so also of 1,000
//    and 8 (their targets are a subset);
//  - k * (t + 1) - 1, k >= 1, for t = 1 MiB and 64 MiB: exactly at every
//    probe of a target-size scan with target t (each chunk then ends one
//    byte past its probe, and the next probe lands on the next line feed).
// Each line feed allocates one block, so the file costs well under 1 GiB
// of disk whatever its size.
inline constexpr std::uint64_t kSparseLineFeedLag = 64;
inline constexpr std::uint64_t kSparseSplitCount = 100000;
const std::string& sparse_file(std::uint64_t size);

std::uint64_t file_length(const std::string& path);

// floor(i * length / count), exact for every 64-bit length.
std::uint64_t split_target(std::uint64_t i, std::uint64_t length, std::uint64_t count);

// ---- Page cache ----------------------------------------------------------

// Asks the kernel to drop the file's clean cached pages (dirty or mapped
// pages stay). Aborts the program when the call fails.
void drop_page_cache(const std::string& path);
// How many of the file's pages are in the page cache now (mincore over a
// fresh mapping, which itself touches nothing).
std::uint64_t resident_pages(const std::string& path);
std::uint64_t page_count(const std::string& path);
// Reads the file once with large reads unless all its pages are cached.
void warm_page_cache(const std::string& path);

// ---- Memory --------------------------------------------------------------

// Peak resident set of the process over one benchmark run. Linux lets a
// process reset its own high-water mark (writing 5 to /proc/self/clear_refs),
// so each run reports its own peak rather than the highest of every run
// before it in the same process.
class PeakMemory {
public:
    PeakMemory();  // resets the mark and notes the resident set now
    // Adds peak_MiB (process peak during the run) and peak_delta_MiB (peak
    // minus the resident set at the start) to the counters; also
    // peak_reset = 1 when the mark could be reset (else the peak is the
    // process's lifetime peak).
    void report(benchmark::State& state) const;

private:
    std::uint64_t start_kib_;
    bool reset_;
};

std::uint64_t status_kib(const char* key);  // e.g. "VmHWM", "VmRSS"

// ---- Registration --------------------------------------------------------

// A case run cold (the file's pages dropped before each pass) or warm.
using ColdOrWarmCase = void (*)(benchmark::State&, bool cold);

// Registers `name` as "cold/<name>" and "warm/<name>", each with every
// argument list of `args` (named by `arg_names`), timed by manual time in
// milliseconds. A cold case makes one pass per repetition, since each pass
// must start from a dropped cache, and reports the median over the
// repetitions; so does a warm one when `warm_once` is set.
void add_cold_and_warm(const char* name, ColdOrWarmCase fn, const std::vector<std::vector<std::int64_t>>& args,
                       const std::vector<std::string>& arg_names, bool warm_once = false);

// ---- Misc ----------------------------------------------------------------

// Sum of all byte values: a read of every byte the compiler cannot drop.
std::uint64_t sum_bytes(const std::uint8_t* data, std::size_t size);

// Initialises Google Benchmark with `defaults` placed before the user's own
// arguments (a later flag wins, so the command line overrides them), runs
// the registered benchmarks and shuts down.
int run_benchmarks(int argc, char** argv, std::initializer_list<const char*> defaults);

}  // namespace vorlane_bench
