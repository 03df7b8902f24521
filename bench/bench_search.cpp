// The two searches: find_byte beside std::memchr and a plain byte loop, with
// the byte only at the end of the buffer, in cache (32 KiB) and out of cache
// (256 MiB); find_pattern over CRLF text and on its worst case.
#include "bench_support.h"
#include "scanner/find_byte.h"
#include "scanner/find_pattern.h"

#include <cstring>
#include <map>
#include <string.h>  // memmem (GNU)
#include <vector>

using namespace vorlane_bench;

namespace {

constexpr std::int64_t kInCacheBytes = 32 * kKiB;
constexpr std::int64_t kOutOfCacheBytes = 256 * kMiB;

// A buffer of printable text without line feeds, ending in one line feed.
const std::vector<std::uint8_t>& needle_at_end(std::int64_t size) {
    static std::map<std::int64_t, std::vector<std::uint8_t>> buffers;
    auto& b = buffers[size];
    if (b.empty()) {
        b.resize(static_cast<std::size_t>(size));
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>('a' + i % 26);
        b.back() = '\n';
    }
    return b;
}

// Lines of 16 to 96 printable bytes, each ending in "\r\n".
const std::vector<std::uint8_t>& crlf_text(std::int64_t size) {
    static std::map<std::int64_t, std::vector<std::uint8_t>> buffers;
    auto& b = buffers[size];
    if (b.empty()) {
        b.resize(static_cast<std::size_t>(size));
        std::uint64_t s = 0x12345678;
        std::size_t line_end = 0;
        for (std::size_t i = 0; i < b.size(); ++i) {
            if (i == line_end) {
                s = s * 6364136223846793005ULL + 1442695040888963407ULL;
                line_end = i + 16 + (s >> 33) % 81;
            }
            b[i] = static_cast<std::uint8_t>('a' + (s >> (i % 40)) % 26);
            if (i + 2 == line_end) b[i] = '\r';
            if (i + 1 == line_end) b[i] = '\n';
        }
    }
    return b;
}

// The reference a compiler would otherwise turn into memchr or vectorise:
// the empty asm makes the index opaque on every pass, which forbids both,
// and costs no instruction of its own.
const std::uint8_t* byte_loop(const std::uint8_t* p, std::size_t n, std::uint8_t needle) {
    for (std::size_t i = 0; i < n; ++i) {
        asm volatile("" : "+r"(i));
        if (p[i] == needle) return p + i;
    }
    return nullptr;
}

void BM_FindByte(benchmark::State& state) {
    const auto& b = needle_at_end(state.range(0));
    for (auto _ : state) {
        auto hit = vorlane::find_byte(vorlane::ByteSpan(b.data(), b.size()), '\n');
        benchmark::DoNotOptimize(hit);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Memchr(benchmark::State& state) {
    const auto& b = needle_at_end(state.range(0));
    for (auto _ : state) {
        const void* hit = std::memchr(b.data(), '\n', b.size());
        benchmark::DoNotOptimize(hit);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_ByteLoop(benchmark::State& state) {
    const auto& b = needle_at_end(state.range(0));
    for (auto _ : state) {
        const std::uint8_t* hit = byte_loop(b.data(), b.size(), '\n');
        benchmark::DoNotOptimize(hit);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Every "\r\n" of the text, one search after the other.
void BM_FindPatternCrlfText(benchmark::State& state) {
    const auto& b = crlf_text(state.range(0));
    static constexpr std::uint8_t kCrlf[] = {'\r', '\n'};
    std::uint64_t found = 0;
    for (auto _ : state) {
        std::uint64_t pos = 0;
        found = 0;
        while (auto hit = vorlane::find_pattern(vorlane::ByteSpan(b.data() + pos, b.size() - pos), kCrlf)) {
            pos += *hit + 2;
            ++found;
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    state.counters["lines"] = static_cast<double>(found);
}

void BM_MemmemCrlfText(benchmark::State& state) {
    const auto& b = crlf_text(state.range(0));
    std::uint64_t found = 0;
    for (auto _ : state) {
        std::uint64_t pos = 0;
        found = 0;
        while (const void* hit = ::memmem(b.data() + pos, b.size() - pos, "\r\n", 2)) {
            pos = static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(hit) - b.data()) + 2;
            ++found;
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    state.counters["lines"] = static_cast<double>(found);
}

// Worst case: 32 KiB of 'a' and the pattern "a...ab" of m bytes. Every byte
// is a candidate and every comparison fails on the pattern's last byte.
void BM_FindPatternWorst(benchmark::State& state) {
    const std::vector<std::uint8_t> hay(kInCacheBytes, 'a');
    std::vector<std::uint8_t> pattern(static_cast<std::size_t>(state.range(0)), 'a');
    pattern.back() = 'b';
    for (auto _ : state) {
        auto hit = vorlane::find_pattern(vorlane::ByteSpan(hay), vorlane::ByteSpan(pattern));
        benchmark::DoNotOptimize(hit);
    }
    state.SetBytesProcessed(state.iterations() * kInCacheBytes);
}

void BM_MemmemWorst(benchmark::State& state) {
    const std::vector<std::uint8_t> hay(kInCacheBytes, 'a');
    std::vector<std::uint8_t> pattern(static_cast<std::size_t>(state.range(0)), 'a');
    pattern.back() = 'b';
    for (auto _ : state) {
        const void* hit = ::memmem(hay.data(), hay.size(), pattern.data(), pattern.size());
        benchmark::DoNotOptimize(hit);
    }
    state.SetBytesProcessed(state.iterations() * kInCacheBytes);
}

}  // namespace

BENCHMARK(BM_FindByte)->ArgName("bytes")->Arg(kInCacheBytes)->Arg(kOutOfCacheBytes);
BENCHMARK(BM_Memchr)->ArgName("bytes")->Arg(kInCacheBytes)->Arg(kOutOfCacheBytes);
BENCHMARK(BM_ByteLoop)->ArgName("bytes")->Arg(kInCacheBytes)->Arg(kOutOfCacheBytes);
BENCHMARK(BM_FindPatternCrlfText)->ArgName("bytes")->Arg(kInCacheBytes)->Arg(kOutOfCacheBytes);
BENCHMARK(BM_MemmemCrlfText)->ArgName("bytes")->Arg(kInCacheBytes)->Arg(kOutOfCacheBytes);
BENCHMARK(BM_FindPatternWorst)->ArgName("m")->Arg(2)->Arg(4)->Arg(8)->Arg(16);
BENCHMARK(BM_MemmemWorst)->ArgName("m")->Arg(2)->Arg(4)->Arg(8)->Arg(16);

int main(int argc, char** argv) {
    return run_benchmarks(argc, argv,
                          {"--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true"});
}
