// The two searches beside their floors, every case in cache (32 KiB) and out
// of cache (256 MiB; 64 MiB for the worst cases and the long delimiter):
//
// - byte/at_end: the byte only at the end of the buffer; find_byte (the
//   kernel this processor runs), each kernel this processor can run, the C
//   library's memchr and a plain byte loop.
// - pattern/crlf_lines: every "\r\n" of CRLF text, one search after the
//   other; find_pattern, each kernel, memmem.
// - pattern/first_byte_worst: a span full of "a" and the pattern "a...ab" of
//   m bytes, where every offset starts with the first byte (the worst case of
//   a search for the first byte).
// - pattern/ends_worst: a span full of "a" and "a...aba", where both ends of
//   the pattern match at every offset and only the comparison of the bytes
//   between rejects it (the worst case of a filter on the two ends).
// - pattern/long_delimiter: a 1 MiB pattern absent from 4 MiB (and 64 MiB)
//   of letters: the 1 MiB at offset 1 MiB of the buffer with its middle byte
//   changed, so one offset passes every cheap test and fails half-way.
//
// Benchmark names are <case>/<searcher>/<argument>; the searcher is
// find_byte or find_pattern, kernel:<name>, memchr, memmem or byte_loop.
#include "bench_support.h"
#include "scanner/find_byte.h"
#include "scanner/find_pattern.h"
#include "scanner/search_kernels.h"

#include <cstring>
#include <map>
#include <string>
#include <string.h>  // memmem (GNU)
#include <vector>

using namespace vorlane_bench;
using vorlane::ByteSpan;

namespace {

constexpr std::int64_t kInCacheBytes = 32 * kKiB;
constexpr std::int64_t kOutOfCacheBytes = 256 * kMiB;
// Out of cache for the worst cases and the long delimiter: twice the
// 32 MiB last-level cache, so memmem at 0.2 GB/s takes a third of a second
// per pass instead of more than a second.
constexpr std::int64_t kOutOfCacheWorstBytes = 64 * kMiB;

using Buffer = std::vector<std::uint8_t>;
using Found = std::optional<std::uint64_t>;

// Buffers are made once per size and kept for the whole run.
template <typename Fill>
const Buffer& cached(std::map<std::int64_t, Buffer>& buffers, std::int64_t size, Fill fill) {
    Buffer& b = buffers[size];
    if (b.empty()) {
        b.resize(static_cast<std::size_t>(size));
        fill(b);
    }
    return b;
}

// Printable text without line feeds, ending in one line feed.
const Buffer& needle_at_end(std::int64_t size) {
    static std::map<std::int64_t, Buffer> buffers;
    return cached(buffers, size, [](Buffer& b) {
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>('a' + i % 26);
        b.back() = '\n';
    });
}

// Lines of 16 to 96 printable bytes, each ending in "\r\n".
const Buffer& crlf_text(std::int64_t size) {
    static std::map<std::int64_t, Buffer> buffers;
    return cached(buffers, size, [](Buffer& b) {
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
    });
}

const Buffer& all_a(std::int64_t size) {
    static std::map<std::int64_t, Buffer> buffers;
    return cached(buffers, size, [](Buffer& b) { std::memset(b.data(), 'a', b.size()); });
}

// Pseudo-random lower-case letters.
const Buffer& letters(std::int64_t size) {
    static std::map<std::int64_t, Buffer> buffers;
    return cached(buffers, size, [](Buffer& b) {
        std::uint64_t s = 0x9E3779B97F4A7C15ULL;
        for (auto& c : b) {
            s = s * 6364136223846793005ULL + 1442695040888963407ULL;
            c = static_cast<std::uint8_t>('a' + (s >> 33) % 26);
        }
    });
}

// ---- Searchers -----------------------------------------------------------

using ByteSearch = Found (*)(ByteSpan, std::uint8_t);
using PatternSearch = Found (*)(ByteSpan, ByteSpan);

Found memchr_search(ByteSpan hay, std::uint8_t needle) {
    const void* hit = std::memchr(hay.data(), needle, hay.size());
    if (hit == nullptr) return std::nullopt;
    return static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(hit) - hay.data());
}

// The reference a compiler would otherwise turn into memchr or vectorise:
// the empty asm makes the index opaque on every pass, which forbids both,
// and costs no instruction of its own.
Found byte_loop(ByteSpan hay, std::uint8_t needle) {
    for (std::size_t i = 0; i < hay.size(); ++i) {
        asm volatile("" : "+r"(i));
        if (hay[i] == needle) return i;
    }
    return std::nullopt;
}

Found memmem_search(ByteSpan hay, ByteSpan pattern) {
    const void* hit = ::memmem(hay.data(), hay.size(), pattern.data(), pattern.size());
    if (hit == nullptr) return std::nullopt;
    return static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(hit) - hay.data());
}

struct Named {
    std::string name;
    ByteSearch byte;
    PatternSearch pattern;
};

// find_* first, then the kernels, then the floors.
std::vector<Named> byte_searchers() {
    std::vector<Named> out{{"find_byte", [](ByteSpan h, std::uint8_t b) { return vorlane::find_byte(h, b); }, nullptr}};
    for (const auto& k : vorlane::runnable_search_kernels()) out.push_back({std::string("kernel:") + k.name, k.find_byte, nullptr});
    out.push_back({"memchr", memchr_search, nullptr});
    out.push_back({"byte_loop", byte_loop, nullptr});
    return out;
}

std::vector<Named> pattern_searchers(bool with_kernels) {
    std::vector<Named> out{{"find_pattern", nullptr, vorlane::find_pattern}};
    if (with_kernels)
        for (const auto& k : vorlane::runnable_search_kernels())
            out.push_back({std::string("kernel:") + k.name, nullptr, k.find_pattern});
    out.push_back({"memmem", nullptr, memmem_search});
    return out;
}

// ---- Cases ---------------------------------------------------------------

void byte_at_end(benchmark::State& state, ByteSearch search) {
    const Buffer& b = needle_at_end(state.range(0));
    for (auto _ : state) {
        Found hit = search(ByteSpan(b), '\n');
        benchmark::DoNotOptimize(hit);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void crlf_lines(benchmark::State& state, PatternSearch search) {
    const Buffer& b = crlf_text(state.range(0));
    static constexpr std::uint8_t kCrlf[] = {'\r', '\n'};
    std::uint64_t found = 0;
    for (auto _ : state) {
        std::uint64_t pos = 0;
        found = 0;
        while (const Found hit = search(ByteSpan(b).subspan(pos), ByteSpan(kCrlf))) {
            pos += *hit + 2;
            ++found;
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    state.counters["lines"] = static_cast<double>(found);
}

// One search over `hay` for a pattern that is not there; fails the run if
// it is reported found, so a broken searcher cannot look fast.
void absent(benchmark::State& state, PatternSearch search, const Buffer& hay, const Buffer& pattern) {
    for (auto _ : state) {
        Found hit = search(ByteSpan(hay), ByteSpan(pattern));
        if (hit) state.SkipWithError("found a pattern that is not there");
        benchmark::DoNotOptimize(hit);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(hay.size()));
}

Buffer a_pattern(std::size_t m, std::size_t b_at) {
    Buffer p(m, 'a');
    p[b_at] = 'b';
    return p;
}

void register_all() {
    const std::int64_t sizes[] = {kInCacheBytes, kOutOfCacheBytes};
    const auto size_name = [](std::int64_t size) { return "/bytes:" + std::to_string(size); };

    for (const std::int64_t size : sizes)
        for (const Named& s : byte_searchers())
            benchmark::RegisterBenchmark(("byte/at_end/" + s.name).c_str(), byte_at_end, s.byte)
                ->ArgName("bytes")
                ->Arg(size);

    for (const std::int64_t size : sizes)
        for (const Named& s : pattern_searchers(true))
            benchmark::RegisterBenchmark(("pattern/crlf_lines/" + s.name).c_str(), crlf_lines, s.pattern)
                ->ArgName("bytes")
                ->Arg(size);

    // The word kernel at 0.1 GB/s would take a second per pass out of
    // cache: the kernels are timed in cache only.
    const std::int64_t worst_sizes[] = {kInCacheBytes, kOutOfCacheWorstBytes};
    for (const std::int64_t size : worst_sizes) {
        for (const std::size_t m : {2, 4, 8, 16}) {
            for (const Named& s : pattern_searchers(size == kInCacheBytes)) {
                const std::string name = "pattern/first_byte_worst/" + s.name + size_name(size) + "/m:" + std::to_string(m);
                benchmark::RegisterBenchmark(name.c_str(), [search = s.pattern, size, m](benchmark::State& st) {
                    const Buffer pattern = a_pattern(m, m - 1);
                    absent(st, search, all_a(size), pattern);
                });
            }
        }
    }
    for (const std::int64_t size : worst_sizes) {
        for (const std::size_t m : {3, 4, 8, 16, 64}) {
            for (const Named& s : pattern_searchers(size == kInCacheBytes)) {
                const std::string name = "pattern/ends_worst/" + s.name + size_name(size) + "/m:" + std::to_string(m);
                benchmark::RegisterBenchmark(name.c_str(), [search = s.pattern, size, m](benchmark::State& st) {
                    const Buffer pattern = a_pattern(m, m - 2);
                    absent(st, search, all_a(size), pattern);
                });
            }
        }
    }
    for (const std::int64_t size : {std::int64_t{4 * kMiB}, kOutOfCacheWorstBytes}) {
        for (const Named& s : pattern_searchers(size != kOutOfCacheWorstBytes)) {
            const std::string name = "pattern/long_delimiter/" + s.name + size_name(size) + "/m:" + std::to_string(kMiB);
            benchmark::RegisterBenchmark(name.c_str(), [search = s.pattern, size](benchmark::State& st) {
                const Buffer& hay = letters(size);
                Buffer pattern(hay.begin() + kMiB, hay.begin() + 2 * kMiB);
                pattern[pattern.size() / 2] = '#';
                absent(st, search, hay, pattern);
            });
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    register_all();
    return run_benchmarks(argc, argv,
                          {"--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true"});
}
