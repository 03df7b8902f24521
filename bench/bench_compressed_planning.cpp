// Planning compressed files: processor time per plan, and the output bytes
// decoded to make it, counted where decoding happens, at zlib's inflate
// and libzstd's ZSTD_decompressStream. This program defines both: the
// shared library's calls bind to them first (as call_meter.cpp does for
// system calls), and each forwards to the real function. So the count is
// the same for any build of libvorlane.so, and another commit's library is
// measured beside this one's with LD_LIBRARY_PATH (bench/build_baseline.sh).
// Other load on the machine moves neither the count nor, much, the
// processor time.
//
// Cases:
//   lines/<gz|bgz>/<n>  `seq 1 300000` (1.9 MB of short lines) through gzip
//                       (planned through its index, made once beforehand)
//                       and bgzip, into 1,000, 10,000 and 100,000
//                       partitions: split targets every 2,000 to 20 bytes,
//                       many to a checkpoint span or BGZF block.
//   logs/gz/<n>         the 1 GiB of JSON lines of make_compressed_data.sh
//                       as one gzip member, through its index (a checkpoint
//                       every 4 MiB of output), into 10 and 1,000
//                       partitions: few targets far apart, and four to a
//                       span. The counter decoded_per_second is the output
//                       decoded per second of processor time: the cost per
//                       decoded byte, which should not grow with n.
#include "bench_support.h"

#include <vorlane.h>

#include <zlib.h>
#include <zstd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <string>
#include <vector>

namespace {

std::atomic<std::uint64_t> g_decoded{0};

template <class F>
F real_function(const char* name) {
    void* f = ::dlsym(RTLD_NEXT, name);
    if (f == nullptr) std::abort();
    return reinterpret_cast<F>(f);
}

}  // namespace

extern "C" {
int inflate(z_streamp stream, int flush) {
    static const auto real = real_function<int (*)(z_streamp, int)>("inflate");
    const uInt room = stream->avail_out;
    const int result = real(stream, flush);
    g_decoded += room - stream->avail_out;
    return result;
}

size_t ZSTD_decompressStream(ZSTD_DStream* stream, ZSTD_outBuffer* output, ZSTD_inBuffer* input) {
    static const auto real =
        real_function<size_t (*)(ZSTD_DStream*, ZSTD_outBuffer*, ZSTD_inBuffer*)>("ZSTD_decompressStream");
    const size_t before = output->pos;
    const size_t result = real(stream, output, input);
    g_decoded += output->pos - before;
    return result;
}
}  // extern "C"

namespace {

using vorlane_bench::data_dir;

std::string run_or_abort(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::abort();
    }
    return command;
}

int32_t keep_index(void* context, const uint8_t* bytes, uint64_t len) {
    static_cast<std::string*>(context)->assign(reinterpret_cast<const char*>(bytes), len);
    return 0;
}

struct Input {
    std::string path;
    std::string index;  // empty when the file needs none
    uint64_t output_len = 0;
};

// The file and its index, made once per process.
const Input& input(const std::string& name) {
    static std::vector<std::pair<std::string, Input>> made;
    for (const auto& [n, in] : made)
        if (n == name) return in;
    Input in;
    const std::string dir = data_dir();
    if (name == "lines/gz" || name == "lines/bgz") {
        in.path = dir + (name == "lines/gz" ? "/seq-300000.gz" : "/seq-300000.bgz");
        run_or_abort("seq 1 300000 | " + std::string(name == "lines/gz" ? "gzip" : "bgzip") + " > '" + in.path +
                     "'");
    } else {
        in.path = dir + "/compressed/logs-1g.jsonl.gz";
        if (vorlane_bench::file_length(in.path) == 0) {
            std::fprintf(stderr, "%s is missing: run bench/make_compressed_data.sh first\n", in.path.c_str());
            std::abort();
        }
    }
    int32_t format = 0, needs_index = 0;
    if (vorlane_compressed_format(in.path.c_str(), &format, &needs_index) != 0) std::abort();
    if (needs_index != 0 &&
        vorlane_build_index(in.path.c_str(), 0, nullptr, nullptr, keep_index, &in.index) != 0)
        std::abort();
    CompressedRange whole;
    uint64_t count = 0;
    const uint8_t line_feed = '\n';
    if (vorlane_plan_compressed_ranges(in.path.c_str(), reinterpret_cast<const uint8_t*>(in.index.data()),
                                       in.index.size(), 1, &line_feed, 1, &whole, 1, &count) != 0)
        std::abort();
    in.output_len = whole.end;
    made.emplace_back(name, std::move(in));
    return made.back().second;
}

void plan(benchmark::State& state, const std::string& name) {
    const Input& in = input(name);
    const uint64_t n = static_cast<uint64_t>(state.range(0));
    std::vector<CompressedRange> ranges(std::min(n, in.output_len));
    const uint8_t line_feed = '\n';
    uint64_t count = 0;
    uint64_t decoded = 0;
    for (auto _ : state) {
        const uint64_t before = g_decoded.load();
        if (vorlane_plan_compressed_ranges(in.path.c_str(), reinterpret_cast<const uint8_t*>(in.index.data()),
                                           in.index.size(), n, &line_feed, 1, ranges.data(), ranges.size(),
                                           &count) != 0) {
            state.SkipWithError(vorlane_last_error());
            return;
        }
        decoded += g_decoded.load() - before;
    }
    state.counters["partitions"] = static_cast<double>(count);
    state.counters["decoded_MiB"] =
        benchmark::Counter(static_cast<double>(decoded) / vorlane_bench::kMiB, benchmark::Counter::kAvgIterations);
    state.counters["decoded_per_second"] = benchmark::Counter(static_cast<double>(decoded),
                                                              benchmark::Counter::kIsRate,
                                                              benchmark::Counter::OneK::kIs1024);
}

void register_cases() {
    for (const char* name : {"lines/gz", "lines/bgz"})
        benchmark::RegisterBenchmark(name, plan, std::string(name))
            ->Arg(1000)
            ->Arg(10000)
            ->Arg(100000)
            ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("logs/gz", plan, std::string("logs/gz"))
        ->Arg(10)
        ->Arg(1000)
        ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
    register_cases();
    return vorlane_bench::run_benchmarks(argc, argv,
                                         {"--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true"});
}
