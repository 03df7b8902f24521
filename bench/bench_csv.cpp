// CSV partitioning of a 2 GiB CSV with quoted line feeds, cold and warm,
// beside the programs and calls that read the same bytes.
//
// In one run, each with 1,000 partitions where it partitions:
//  - `wc -l` on the file (GNU coreutils, spawned; its read and count of
//    every byte is the warm goal),
//  - a plain sequential read of the whole file with read(2) of 1 MiB (the
//    cold goal: within 1.1x of it),
//  - vorlane_partition_csv on a handle, and vorlane_plan_csv_ranges in modes
//    0, 1 (64 KiB views) and 2, with the process's peak memory per run,
//  - line partitioning of the same file (vorlane_partition_records and
//    vorlane_plan_partition_ranges in mode 2), which reads only near each
//    target and so shows what exactness costs,
//  - the reader's rule (vorlane_partition_csv_dialect on a handle and
//    vorlane_plan_csv_dialect_ranges in modes 0, 1 and 2, default dialect)
//    beside the same references and the parity rule in the same pass, on
//    the same file and on a copy of it with one bare quote per 10,000 rows
//    (`5'10"` in the name field: a literal byte to a reader, a flipped
//    parity to a quote count), where the walk must read stretches byte by
//    byte.
// Cold passes drop the file's pages first (posix_fadvise DONTNEED, checked
// with mincore) and time only the work; warm passes read the file once
// beforehand.
//
// The file is generated on first use at $VORLANE_BENCH_CSV, by default
// /tmp/vorlane-bench/quoted_2GiB.csv, and reused while its marker matches;
// the copy with bare quotes beside it, as bare_quotes_2GiB.csv.
#include "bench_support.h"

#include <vorlane.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace vorlane_bench;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kCsvBytes = 2 * kGiB;
constexpr std::uint64_t kParts = 1000;
constexpr std::uint64_t kViewBytes = 65536;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_csv: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

// Rows of a small orders table: an id, a name, a comment and an amount.
// One row in four has a quoted comment over two or three lines, some with
// doubled quotes or a quoted comma; one in eight ends in CRLF. About 50 bytes
// a row on average. With `bare_every` > 0, every bare_every-th row (counted
// in `rows` across calls) has a bare quote in its unquoted name field.
std::string make_rows(std::uint64_t& state, std::size_t bytes, std::uint64_t bare_every,
                      std::uint64_t& rows) {
    auto next = [&state] {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 0x2545F4914F6CDD1DULL;
    };
    static const char* const names[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot"};
    static const char* const comments[] = {
        "\"first line\nsecond line\"",
        "\"she wrote \"\"ok\"\"\nand left\"",
        "\"a, b and c\nd\ne\"",
        "\"\n\"",
    };
    std::string out;
    out.reserve(bytes + 256);
    char row[256];
    while (out.size() < bytes) {
        const std::uint64_t r = next();
        const char* comment = (r & 3) == 0 ? comments[(r >> 2) % 4] : "plain comment text";
        const bool bare = bare_every != 0 && ++rows % bare_every == 0;
        const int n = std::snprintf(
            row, sizeof row, "%llu,%s%s %llu,%s,%llu.%02llu%s", static_cast<unsigned long long>(r >> 40),
            bare ? "5'10\" " : "", names[(r >> 8) % 6], static_cast<unsigned long long>((r >> 16) % 100000),
            comment, static_cast<unsigned long long>((r >> 24) % 100000),
            static_cast<unsigned long long>((r >> 32) % 100), (r >> 60) < 2 ? "\r\n" : "\n");
        out.append(row, static_cast<std::size_t>(n));
    }
    return out;
}

// Generates the orders file at `path` unless it is there with the marker
// `layout`; returns the path.
std::string generate_csv(const std::string& p, const std::string& layout, std::uint64_t bare_every) {
    struct stat st;
    std::ifstream marker(p + ".layout");
    std::string seen((std::istreambuf_iterator<char>(marker)), std::istreambuf_iterator<char>());
    if (::stat(p.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) == kCsvBytes && seen == layout)
        return p;
    ::mkdir(p.substr(0, p.rfind('/')).c_str(), 0755);
    std::fprintf(stderr, "bench_csv: generating %s (2 GiB)...\n", p.c_str());
    const std::string tmp = p + ".partial";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die("open " + tmp);
    std::uint64_t state = 0x9E3779B97F4A7C15ULL, written = 0, rows = 0;
    const auto put = [&](const std::string& bytes) {
        if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            die("write " + tmp);
        written += bytes.size();
    };
    // Each block overshoots its size by less than one row (< 256 bytes),
    // so more than 256 bytes remain for the plain row that ends the file
    // exactly at its size.
    while (kCsvBytes - written > 512)
        put(make_rows(state, std::min<std::uint64_t>(4 * kMiB, kCsvBytes - written - 512), bare_every, rows));
    put("0,pad," + std::string(kCsvBytes - written - 9, 'x') + ",0\n");
    if (::fsync(fd) != 0) die("fsync " + tmp);
    ::close(fd);
    if (::rename(tmp.c_str(), p.c_str()) != 0) die("rename " + tmp);
    std::ofstream(p + ".layout") << layout;
    return p;
}

const std::string& csv_file() {
    static const std::string path = [] {
        const char* env = std::getenv("VORLANE_BENCH_CSV");
        const std::string p = env && *env ? env : "/tmp/vorlane-bench/quoted_2GiB.csv";
        return generate_csv(p, "csv-orders-v1 " + std::to_string(kCsvBytes), 0);
    }();
    return path;
}

// The same rows, one in 10,000 with a bare quote, beside the clean file.
constexpr std::uint64_t kBareEvery = 10000;
const std::string& bare_quotes_file() {
    static const std::string path = [] {
        const std::string& clean = csv_file();
        const std::string p = clean.substr(0, clean.rfind('/') + 1) + "bare_quotes_2GiB.csv";
        return generate_csv(
            p, "csv-orders-v1 bare " + std::to_string(kBareEvery) + " " + std::to_string(kCsvBytes),
            kBareEvery);
    }();
    return path;
}

// Brings the file into the state a pass needs, outside the timed part.
bool prepare(benchmark::State& state, bool cold, const std::string& path = csv_file()) {
    if (!cold) {
        warm_page_cache(path);
        return true;
    }
    drop_page_cache(path);
    if (resident_pages(path) * 100 > page_count(path)) {
        state.SkipWithError("the page cache kept over 1% of the file after DONTNEED");
        return false;
    }
    return true;
}

void run_passes(benchmark::State& state, bool cold, const std::function<double()>& pass) {
    for (auto _ : state) {
        if (!prepare(state, cold)) return;
        state.SetIterationTime(pass());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kCsvBytes));
}

// One run of `wc -l` on the file, output discarded; returns seconds, or
// a negative value when it failed.
double time_wc_l(const std::string& path = csv_file()) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char* const argv[] = {const_cast<char*>("wc"), const_cast<char*>("-l"), const_cast<char*>(path.c_str()), nullptr};
    const auto t0 = Clock::now();
    pid_t pid;
    int status = 0;
    const bool failed = posix_spawnp(&pid, "wc", &actions, nullptr, argv, environ) != 0 ||
                        ::waitpid(pid, &status, 0) != pid || status != 0;
    const double s = seconds_since(t0);
    posix_spawn_file_actions_destroy(&actions);
    return failed ? -1.0 : s;
}

// The whole file with read(2) of 1 MiB, bytes untouched; returns seconds,
// or a negative value on a short read.
double time_sequential_read(const std::string& path = csv_file()) {
    static std::vector<std::uint8_t> buffer(1 * kMiB);
    const auto t0 = Clock::now();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("open");
    std::uint64_t total = 0;
    for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) > 0;) total += static_cast<std::uint64_t>(got);
    ::close(fd);
    const double s = seconds_since(t0);
    return total == kCsvBytes ? s : -1.0;
}

void BM_WcL(benchmark::State& state, bool cold) {
    bool failed = false;
    run_passes(state, cold, [&] {
        const double s = time_wc_l();
        failed |= s < 0;
        return s;
    });
    if (failed) state.SkipWithError("wc -l failed");
}

void BM_SequentialRead(benchmark::State& state, bool cold) {
    bool failed = false;
    run_passes(state, cold, [&] {
        const double s = time_sequential_read();
        failed |= s < 0;
        return s;
    });
    if (failed) state.SkipWithError("short read");
}

// Pairs: the machine is shared, and its load drifts between benchmarks far
// more than within one pass. So each pass times the CSV planner right after
// its goal's reference - a plain sequential read when cold, `wc -l` when
// warm - from the same cache state, and reports the planner's time with the
// ratio to that reference (`vs_goal`: at most 1.1 cold and 1.0 warm meets
// the goal). Mode -1 is vorlane_partition_csv on a handle (opened before
// its clock starts).
double time_csv_plan(std::int32_t mode, std::uint64_t& count, const std::string& path = csv_file()) {
    std::vector<ByteRange> ranges(kParts);
    if (mode < 0) {
        MappedFile* handle = vorlane_open(path.c_str());
        if (handle == nullptr) std::abort();
        const auto t0 = Clock::now();
        count = vorlane_partition_csv(handle, kParts, '"');
        const double s = seconds_since(t0);
        vorlane_free(handle);
        return s;
    }
    const auto t0 = Clock::now();
    const int32_t status = vorlane_plan_csv_ranges(path.c_str(), kParts, '"', mode, kViewBytes, ranges.data(),
                                                   ranges.size(), &count);
    const double s = seconds_since(t0);
    return status == 0 ? s : -1.0;
}

void BM_CsvBesideGoal(benchmark::State& state, bool cold) {
    const auto mode = static_cast<std::int32_t>(state.range(0));
    std::uint64_t count = 0;
    double reference = 0, planner = 0;
    bool failed = false;
    for (auto _ : state) {
        if (!prepare(state, cold)) return;
        reference = cold ? time_sequential_read() : time_wc_l();
        if (!prepare(state, cold)) return;
        planner = time_csv_plan(mode, count);
        failed |= reference < 0 || planner < 0 || count == 0;
        state.SetIterationTime(planner);
    }
    if (failed) return state.SkipWithError("a pass failed");
    state.counters["goal_ref_ms"] = reference * 1000;
    state.counters["vs_goal"] = planner / reference;
    state.counters["parts"] = static_cast<double>(count);
}

// The handle is opened (mapped, nothing read) before the clock starts and
// freed after it stops: only the partitioning call is timed.
void on_handle(benchmark::State& state, bool cold, const std::function<std::uint64_t(MappedFile*)>& plan) {
    std::uint64_t parts = 0;
    run_passes(state, cold, [&] {
        MappedFile* handle = vorlane_open(csv_file().c_str());
        if (handle == nullptr) std::abort();
        const auto t0 = Clock::now();
        parts = plan(handle);
        const double s = seconds_since(t0);
        vorlane_free(handle);
        return s;
    });
    if (parts == 0) return state.SkipWithError("no partitions");
    state.counters["parts"] = static_cast<double>(parts);
}

void BM_PartitionCsv(benchmark::State& state, bool cold) {
    on_handle(state, cold, [](MappedFile* h) { return vorlane_partition_csv(h, kParts, '"'); });
}

void BM_PartitionRecords(benchmark::State& state, bool cold) {
    on_handle(state, cold, [](MappedFile* h) { return vorlane_partition_records(h, kParts, '\n'); });
}

void BM_PlanCsvRanges(benchmark::State& state, bool cold) {
    const auto mode = static_cast<std::int32_t>(state.range(0));
    std::vector<ByteRange> ranges(kParts);
    std::uint64_t count = 0;
    bool failed = false;
    PeakMemory peak;
    run_passes(state, cold, [&] {
        const auto t0 = Clock::now();
        failed |= vorlane_plan_csv_ranges(csv_file().c_str(), kParts, '"', mode, kViewBytes, ranges.data(),
                                          ranges.size(), &count) != 0;
        return seconds_since(t0);
    });
    if (failed) return state.SkipWithError("vorlane_plan_csv_ranges failed");
    peak.report(state);
    state.counters["parts"] = static_cast<double>(count);
}

void BM_PlanLineRanges(benchmark::State& state, bool cold) {
    std::vector<ByteRange> ranges(kParts);
    std::uint64_t count = 0;
    bool failed = false;
    const std::uint8_t lf = '\n';
    run_passes(state, cold, [&] {
        const auto t0 = Clock::now();
        failed |= vorlane_plan_partition_ranges(csv_file().c_str(), kParts, &lf, 1, 2, kViewBytes, ranges.data(),
                                                ranges.size(), &count) != 0;
        return seconds_since(t0);
    });
    if (failed) return state.SkipWithError("vorlane_plan_partition_ranges failed");
    state.counters["parts"] = static_cast<double>(count);
}

// ---- The reader's rule ---------------------------------------------------

const CsvDialect kDefaultDialect = VORLANE_CSV_DIALECT_DEFAULT;

// One plan by the reader's rule of the file at `path`, timed: mode -1 is
// vorlane_partition_csv_dialect on a handle (opened before the clock
// starts), modes 0 to 2 are vorlane_plan_csv_dialect_ranges. Returns
// seconds, or a negative value when the call failed.
double time_reader_plan(const std::string& path, std::int32_t mode, std::uint64_t& count) {
    std::vector<ByteRange> ranges(kParts);
    if (mode < 0) {
        MappedFile* handle = vorlane_open(path.c_str());
        if (handle == nullptr) std::abort();
        const auto t0 = Clock::now();
        count = vorlane_partition_csv_dialect(handle, kParts, &kDefaultDialect);
        const double s = seconds_since(t0);
        vorlane_free(handle);
        return s;
    }
    const auto t0 = Clock::now();
    const int32_t status = vorlane_plan_csv_dialect_ranges(path.c_str(), kParts, &kDefaultDialect, mode,
                                                           kViewBytes, ranges.data(), ranges.size(), &count);
    const double s = seconds_since(t0);
    return status == 0 ? s : -1.0;
}

// As csv_beside_goal, for the reader's rule on the file at `path`; each
// pass also times the parity rule in the same mode, from the same cache
// state, so the two rules compare under the same load (`vs_parity`; on the
// file with bare quotes the parity rule cuts wrongly, but reads as much).
void reader_beside_goal(benchmark::State& state, bool cold, const std::string& path) {
    const auto mode = static_cast<std::int32_t>(state.range(0));
    std::uint64_t count = 0, parity_count = 0;
    double reference = 0, planner = 0, parity = 0;
    bool failed = false;
    for (auto _ : state) {
        if (!prepare(state, cold, path)) return;
        reference = cold ? time_sequential_read(path) : time_wc_l(path);
        if (!prepare(state, cold, path)) return;
        planner = time_reader_plan(path, mode, count);
        if (!prepare(state, cold, path)) return;
        parity = time_csv_plan(mode, parity_count, path);
        failed |= reference < 0 || planner < 0 || parity < 0 || count == 0 || parity_count == 0;
        state.SetIterationTime(planner);
    }
    if (failed) return state.SkipWithError("a pass failed");
    state.counters["goal_ref_ms"] = reference * 1000;
    state.counters["vs_goal"] = planner / reference;
    state.counters["parity_ms"] = parity * 1000;
    state.counters["vs_parity"] = planner / parity;
    state.counters["parts"] = static_cast<double>(count);
}

void BM_ReaderBesideGoal(benchmark::State& state, bool cold) { reader_beside_goal(state, cold, csv_file()); }

void BM_ReaderBareQuotesBesideGoal(benchmark::State& state, bool cold) {
    reader_beside_goal(state, cold, bare_quotes_file());
}

void BM_PlanCsvDialectRanges(benchmark::State& state, bool cold) {
    const auto mode = static_cast<std::int32_t>(state.range(0));
    std::vector<ByteRange> ranges(kParts);
    std::uint64_t count = 0;
    bool failed = false;
    PeakMemory peak;
    run_passes(state, cold, [&] {
        const auto t0 = Clock::now();
        failed |= vorlane_plan_csv_dialect_ranges(csv_file().c_str(), kParts, &kDefaultDialect, mode,
                                                  kViewBytes, ranges.data(), ranges.size(), &count) != 0;
        return seconds_since(t0);
    });
    if (failed) return state.SkipWithError("vorlane_plan_csv_dialect_ranges failed");
    peak.report(state);
    state.counters["parts"] = static_cast<double>(count);
}

// One pass per repetition, warm ones too; the median over the repetitions
// is reported.
void add(const char* name, ColdOrWarmCase fn, const std::vector<std::int64_t>& modes = {}) {
    std::vector<std::vector<std::int64_t>> args;
    for (const std::int64_t m : modes) args.push_back({m});
    add_cold_and_warm(name, fn, args, modes.empty() ? std::vector<std::string>{} : std::vector<std::string>{"mode"},
                      true);
}

}  // namespace

int main(int argc, char** argv) {
    csv_file();  // generated before any clock runs
    bare_quotes_file();
    add("wc_l", BM_WcL);
    add("sequential_read", BM_SequentialRead);
    add("partition_csv", BM_PartitionCsv);
    add("plan_csv_ranges", BM_PlanCsvRanges, {0, 1, 2});
    add("csv_beside_goal", BM_CsvBesideGoal, {-1, 0, 1, 2});
    add("partition_records", BM_PartitionRecords);
    add("plan_line_ranges_mode2", BM_PlanLineRanges);
    add("plan_csv_dialect_ranges", BM_PlanCsvDialectRanges, {0, 1, 2});
    add("reader_beside_goal", BM_ReaderBesideGoal, {-1, 0, 1, 2});
    add("reader_bare_quotes_beside_goal", BM_ReaderBareQuotesBesideGoal, {-1, 0, 1, 2});
    return run_benchmarks(argc, argv, {"--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true"});
}
