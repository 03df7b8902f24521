// What one call into the library costs: its time, and the system calls and
// page faults made during it.
//
// System calls are counted by wrappers in call_meter.cpp around the C
// library's open, close, fstat, fcntl, pread, preadv2, mmap, munmap,
// madvise, posix_fadvise and mincore (the calls through which the
// library enters the kernel). A program that links call_meter.cpp defines
// them, so the shared library's calls bind to them first; each forwards to
// the C library's own function. Faults come from getrusage.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <sys/resource.h>

namespace vorlane_bench {

struct Cost {
    double seconds = 0;
    std::uint64_t syscalls = 0, minor_faults = 0, major_faults = 0;
};

// Starts counting when made; stop() returns what was spent since.
class Meter {
public:
    Meter();
    Cost stop() const;

private:
    struct rusage usage_;
    std::uint64_t calls_;
    std::chrono::steady_clock::time_point t0_;
};

// Sums the costs of a benchmark's iterations and reports syscalls,
// minor_faults and major_faults per iteration as counters.
class CostTotal {
public:
    void add(const Cost& c) {
        syscalls_ += c.syscalls;
        minor_faults_ += c.minor_faults;
        major_faults_ += c.major_faults;
    }
    void report(benchmark::State& state) const;

private:
    std::uint64_t syscalls_ = 0, minor_faults_ = 0, major_faults_ = 0;
};

}  // namespace vorlane_bench
