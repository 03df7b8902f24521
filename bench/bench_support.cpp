/*
 * Supplies the benchmarks' shared data files and their measurement helpers. Each data file is
 * written under a .tmp name, fsynced and renamed into place, and only then given its .layout
 * marker. text_file and sparse_file regenerate a file whenever is_current finds the marker or the
 * size wrong, and keep the path for the rest of the process. The page-cache helpers open the file
 * afresh on each call, and a failing system call ends the program through die with exit status 2.
 * PeakMemory, run_benchmarks and add_cold_and_warm wrap Google Benchmark's counters, flag parsing
 * and registration.
 */
#include "bench_support.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vorlane_bench {
namespace {

// Callers invoke this right after a failing call, so errno still holds that call's error for
// strerror.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

int open_or_die(const std::string& path, int flags, mode_t mode = 0644) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) die("open " + path);
    return fd;
}

// Loops over partial writes and retries when a signal interrupts the call; a zero-byte write
// counts as failure, so the loop cannot spin.
void write_all(int fd, const std::uint8_t* data, std::size_t size, const std::string& path) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) die("write " + path);
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void pwrite_all(int fd, const void* data, std::size_t size, std::uint64_t offset,
                const std::string& path) {
    if (::pwrite(fd, data, size, static_cast<off_t>(offset)) != static_cast<ssize_t>(size))
        die("pwrite " + path);
}

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A data file is reused when its marker names the same layout and its size
// is right; the marker is written only after the data is complete and on
// disk, so an interrupted generation is never mistaken for a finished one.
bool is_current(const std::string& path, const std::string& layout, std::uint64_t size) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != size)
        return false;
    return read_text(path + ".layout") == layout;
}

void finish(int fd, const std::string& tmp, const std::string& path, const std::string& layout) {
    // fsync: dirty pages cannot be dropped from the page cache, and the cold
    // benchmarks need to drop them.
    if (::fsync(fd) != 0) die("fsync " + tmp);
    ::close(fd);
    // tmp and path share a folder, so the rename replaces any older file at path in one step.
    if (::rename(tmp.c_str(), path.c_str()) != 0) die("rename " + tmp);
    std::ofstream(path + ".layout") << layout;
}

// xorshift64*: fast, fixed seed, good enough for filler text.
struct Rng {
    std::uint64_t s;
    std::uint64_t next() {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        return s * 0x2545F4914F6CDD1DULL;
    }
};

void fill_lines(std::vector<std::uint8_t>& block, std::uint64_t seed) {
    // The 64 symbols let six random bits pick one directly; r & 63 stays below 64, so the string's
    // terminating NUL is never picked.
    static constexpr char kAlphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 ,";  // 64, no LF
    // Each block's seed is its index. The + 1 makes block 0 start from state 1, since xorshift
    // left at state 0 stays at 0.
    Rng rng{seed * 0x9E3779B97F4A7C15ULL + 1};
    const std::size_t n = block.size();
    // Each 64-bit draw supplies eight characters from its low 48 bits, six bits apiece.
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        std::uint64_t r = rng.next();
        for (int k = 0; k < 8; ++k, r >>= 6) block[i + k] = static_cast<std::uint8_t>(kAlphabet[r & 63]);
    }
    // Bytes past the last multiple of 8 get 'x'; for the 64 MiB blocks used here, n is a multiple
    // of 8 and this loop does nothing.
    for (std::size_t i = n & ~std::size_t{7}; i < n; ++i) block[i] = 'x';
    constexpr std::size_t kMinLine = 16, kMaxLine = 96;
    std::size_t pos = 0;
    // Cuts lines of 16 to 96 bytes while more than 96 remain, so no line feed lands past the end.
    // With 100 bytes left, one more cut of 16 to 96 leaves 4 to 84 bytes for the last line.
    while (n - pos > kMaxLine) {
        pos += kMinLine + rng.next() % (kMaxLine - kMinLine + 1);
        block[pos - 1] = '\n';
    }
    block[n - 1] = '\n';  // the last line takes what is left (1 to 96 bytes)
}

void generate_text(const std::string& path, const std::string& layout) {
    std::fprintf(stderr, "bench: generating %s (2 GiB of short lines, once)...\n", path.c_str());
    const auto t0 = std::chrono::steady_clock::now();
    const std::string tmp = path + ".tmp";
    const int fd = open_or_die(tmp, O_WRONLY | O_CREAT | O_TRUNC);
    constexpr std::uint64_t kBlockBytes = 64 * kMiB;
    std::vector<std::uint8_t> block(kBlockBytes);
    // 32 blocks of 64 MiB make the 2 GiB, and block b is filled from seed b, so regenerating gives
    // the same bytes.
    for (std::uint64_t b = 0; b < kTextFileBytes / kBlockBytes; ++b) {
        fill_lines(block, b);
        write_all(fd, block.data(), block.size(), tmp);
    }
    finish(fd, tmp, path, layout);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::fprintf(stderr, "bench: done in %.1f s\n", s);
}

// With size = 2 GiB, i = 1 gives floor(2147483648 / 100000) + 64 = 21538. The 1 MiB series gives
// 1048576, 2097153, 3145730 and so on, each step being t + 1.
std::vector<std::uint64_t> sparse_line_feeds(std::uint64_t size) {
    std::vector<std::uint64_t> at;
    for (std::uint64_t i = 1; i < kSparseSplitCount; ++i)
        at.push_back(split_target(i, size, kSparseSplitCount) + kSparseLineFeedLag);
    for (const std::uint64_t t : {1 * kMiB, 64 * kMiB})
        for (std::uint64_t p = t; p < size; p += t + 1) at.push_back(p);
    std::sort(at.begin(), at.end());
    // Offsets from different series can coincide, so duplicates are removed and each offset is
    // written once.
    at.erase(std::unique(at.begin(), at.end()), at.end());
    return at;
}

void generate_sparse(const std::string& path, std::uint64_t size, const std::string& layout) {
    std::fprintf(stderr, "bench: generating sparse %s (%llu GiB, once)...\n", path.c_str(),
                 static_cast<unsigned long long>(size / kGiB));
    const std::string tmp = path + ".tmp";
    const int fd = open_or_die(tmp, O_WRONLY | O_CREAT | O_TRUNC);
    // Extending the file with ftruncate leaves a hole that reads as zeros; pwrite then places each
    // line feed at its offset.
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) die("ftruncate " + tmp);
    const char lf = '\n';
    for (const std::uint64_t p : sparse_line_feeds(size)) pwrite_all(fd, &lf, 1, p, tmp);
    finish(fd, tmp, path, layout);
}

}  // namespace

// The lambda runs once per process through a static local. An existing folder is accepted; any
// other mkdir failure ends the program.
std::string data_dir() {
    static const std::string dir = [] {
        const char* env = std::getenv("VORLANE_BENCH_DIR");
        std::string d = env && *env ? env : "/var/tmp/vorlane-bench";
        if (::mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) die("mkdir " + d);
        return d;
    }();
    return dir;
}

const std::string& text_file() {
    static const std::string path = [] {
        const std::string p = data_dir() + "/text-2g.txt";
        const std::string layout = "text v1: 2 GiB, 64 MiB blocks of 16-96 byte LF lines, seed = block\n";
        if (!is_current(p, layout, kTextFileBytes)) generate_text(p, layout);
        return p;
    }();
    return path;
}

const std::string& sparse_file(std::uint64_t size) {
    // Sizes vary, so paths are cached per size under a mutex; the returned reference stays valid
    // because std::map never moves its elements.
    static std::mutex lock;
    static std::map<std::uint64_t, std::string> paths;
    std::lock_guard<std::mutex> guard(lock);
    auto it = paths.find(size);
    if (it != paths.end()) return it->second;
    const std::string p = data_dir() + "/sparse-" + std::to_string(size / kGiB) + "g.txt";
    const std::string layout = "sparse v1: LF at split targets of 100000 + 64, and at k*(t+1)-1 "
                               "for t = 1 MiB, 64 MiB\n";
    if (!is_current(p, layout, size)) generate_sparse(p, size, layout);
    return paths.emplace(size, p).first->second;
}

std::uint64_t file_length(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) die("stat " + path);
    return static_cast<std::uint64_t>(st.st_size);
}

std::uint64_t split_target(std::uint64_t i, std::uint64_t length, std::uint64_t count) {
    // i * length can exceed 64 bits (for example i = 99999 with a length of 2^48), so the product
    // is formed in 128 bits before dividing.
    __extension__ using u128 = unsigned __int128;
    return static_cast<std::uint64_t>(static_cast<u128>(i) * length / count);
}

void drop_page_cache(const std::string& path) {
    const int fd = open_or_die(path, O_RDONLY);
    // Offset 0 and length 0 cover the whole file. posix_fadvise returns its error number instead
    // of setting errno, hence the copy into errno before die.
    const int rc = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
    if (rc != 0) {
        errno = rc;
        die("posix_fadvise(DONTNEED) " + path);
    }
}

std::uint64_t page_count(const std::string& path) {
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    // Rounds up: a 2 GiB file with 4096-byte pages gives 524288 pages, and one more byte would add
    // a page.
    return (file_length(path) + page - 1) / page;
}

std::uint64_t resident_pages(const std::string& path) {
    const std::uint64_t length = file_length(path);
    // An empty file returns early, since mmap rejects a zero length.
    if (length == 0) return 0;
    const int fd = open_or_die(path, O_RDONLY);
    void* base = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (base == MAP_FAILED) die("mmap " + path);
    std::vector<unsigned char> vec(page_count(path));
    // mincore fills one byte per page; only its low bit marks a resident page, and the loop below
    // sums those bits.
    if (::mincore(base, length, vec.data()) != 0) die("mincore " + path);
    ::munmap(base, length);
    std::uint64_t resident = 0;
    for (const unsigned char v : vec) resident += v & 1;
    return resident;
}

void warm_page_cache(const std::string& path) {
    if (resident_pages(path) == page_count(path)) return;
    const int fd = open_or_die(path, O_RDONLY);
    std::vector<std::uint8_t> buffer(8 * kMiB);
    while (true) {
        // The data is read into the buffer and discarded; only the page cache being filled
        // matters.
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) die("read " + path);
        if (n == 0) break;
    }
    ::close(fd);
}

std::uint64_t status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    // Matches a line that starts with "key:", such as "VmHWM:   1234 kB"; strtoull skips the
    // spaces and stops at " kB". Returns 0 when the key is absent.
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) return std::strtoull(line.c_str() + prefix.size(), nullptr, 10);
    return 0;
}

PeakMemory::PeakMemory() {
    const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    // reset_ is true only when clear_refs opened and the one-byte write of 5 succeeded.
    reset_ = fd >= 0 && ::write(fd, "5", 1) == 1;
    if (fd >= 0) ::close(fd);
    start_kib_ = status_kib("VmRSS");
}

void PeakMemory::report(benchmark::State& state) const {
    const std::uint64_t peak = status_kib("VmHWM");
    state.counters["peak_MiB"] = static_cast<double>(peak) / 1024.0;
    state.counters["peak_delta_MiB"] =
        static_cast<double>(peak > start_kib_ ? peak - start_kib_ : 0) / 1024.0;
    state.counters["peak_reset"] = reset_ ? 1 : 0;
}

std::uint64_t sum_bytes(const std::uint8_t* data, std::size_t size) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < size; ++i) sum += data[i];
    return sum;
}

int run_benchmarks(int argc, char** argv, std::initializer_list<const char*> defaults) {
    std::vector<char*> args;
    // The order is program name, then defaults, then the user's arguments, so a user flag parsed
    // later overrides a default.
    args.push_back(argv[0]);
    for (const char* d : defaults) args.push_back(const_cast<char*>(d));
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    // count excludes the trailing null pointer, which keeps args shaped like argv.
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    // Initialize removes the flags it recognizes and lowers count; anything left over makes the
    // function return 1.
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

void add_cold_and_warm(const char* name, ColdOrWarmCase fn, const std::vector<std::vector<std::int64_t>>& args,
                       const std::vector<std::string>& arg_names, bool warm_once) {
    for (const bool cold : {true, false}) {
        const std::string full = std::string(cold ? "cold/" : "warm/") + name;
        // The lambda copies fn and cold, so each registration keeps its own mode after the loop
        // ends.
        auto* b = benchmark::RegisterBenchmark(full.c_str(), [fn, cold](benchmark::State& s) { fn(s, cold); });
        b->UseManualTime()->Unit(benchmark::kMillisecond);
        if (!arg_names.empty()) b->ArgNames(arg_names);
        for (const auto& a : args) b->Args(a);
        // Without warm_once, the warm case lets the library choose its iteration count.
        if (cold || warm_once) b->Iterations(1);
    }
}

}  // namespace vorlane_bench
