/*
 * Counts calls into eleven C library functions by defining wrappers of the same names. Each
 * wrapper bumps one process-wide atomic and forwards to the next definition, found by dlsym. Meter
 * takes a snapshot of that counter, getrusage and the steady clock when it is built, and stop()
 * returns the differences as a Cost. CostTotal adds Costs across iterations and reports them
 * averaged per iteration. The counter and RUSAGE_SELF cover the whole process, so the calls and
 * faults of every thread during the span are included.
 */
#include "call_meter.h"

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// Shared by all threads; Meter only ever uses the difference between two loads of it.
std::atomic<std::uint64_t> g_syscalls{0};

template <class F>
F next_symbol(const char* name) {
    // RTLD_NEXT looks past this program for the next definition of the name; when there is none,
    // there is nothing to forward to, so the process aborts.
    void* f = ::dlsym(RTLD_NEXT, name);
    if (f == nullptr) std::abort();
    return reinterpret_cast<F>(f);
}

}  // namespace

// Counting wrappers: each forwards to the C library's own function.
extern "C" {
int open(const char* path, int flags, ...) {
    // The lookup happens once, on the first call, through a static local.
    static const auto real = next_symbol<int (*)(const char*, int, ...)>("open");
    mode_t mode = 0;
    // A mode argument is passed only with O_CREAT or O_TMPFILE, so it is read from the varargs
    // only then; otherwise 0 is forwarded.
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    ++g_syscalls;
    return real(path, flags, mode);
}
int close(int fd) {
    static const auto real = next_symbol<int (*)(int)>("close");
    ++g_syscalls;
    return real(fd);
}
int fstat(int fd, struct stat* st) {
    static const auto real = next_symbol<int (*)(int, struct stat*)>("fstat");
    ++g_syscalls;
    return real(fd, st);
}
int fcntl(int fd, int cmd, ...) {
    static const auto real = next_symbol<int (*)(int, int, ...)>("fcntl");
    va_list args;
    va_start(args, cmd);
    // Reads the third argument as a pointer and forwards it as it is, whatever cmd is.
    void* arg = va_arg(args, void*);
    va_end(args);
    ++g_syscalls;
    return real(fd, cmd, arg);
}
ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
    static const auto real = next_symbol<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    ++g_syscalls;
    return real(fd, buf, count, offset);
}
ssize_t preadv2(int fd, const struct iovec* iov, int iovcnt, off_t offset, int flags) {
    static const auto real = next_symbol<ssize_t (*)(int, const struct iovec*, int, off_t, int)>("preadv2");
    ++g_syscalls;
    return real(fd, iov, iovcnt, offset, flags);
}
void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    static const auto real = next_symbol<void* (*)(void*, size_t, int, int, int, off_t)>("mmap");
    ++g_syscalls;
    return real(addr, length, prot, flags, fd, offset);
}
int munmap(void* addr, size_t length) {
    static const auto real = next_symbol<int (*)(void*, size_t)>("munmap");
    ++g_syscalls;
    return real(addr, length);
}
int madvise(void* addr, size_t length, int advice) {
    static const auto real = next_symbol<int (*)(void*, size_t, int)>("madvise");
    ++g_syscalls;
    return real(addr, length, advice);
}
int posix_fadvise(int fd, off_t offset, off_t length, int advice) {
    static const auto real = next_symbol<int (*)(int, off_t, off_t, int)>("posix_fadvise");
    ++g_syscalls;
    return real(fd, offset, length, advice);
}
int mincore(void* addr, size_t length, unsigned char* vec) {
    static const auto real = next_symbol<int (*)(void*, size_t, unsigned char*)>("mincore");
    ++g_syscalls;
    return real(addr, length, vec);
}
}


namespace vorlane_bench {

// The clock is read last here and first in stop(), which keeps the getrusage and counter reads
// outside the timed span.
Meter::Meter() {
    ::getrusage(RUSAGE_SELF, &usage_);
    calls_ = g_syscalls.load();
    t0_ = std::chrono::steady_clock::now();
}

Cost Meter::stop() const {
    Cost c;
    c.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
    c.syscalls = g_syscalls.load() - calls_;
    struct rusage now;
    ::getrusage(RUSAGE_SELF, &now);
    // The fault fields are longs that only grow over the process's life, so the differences are
    // cast to unsigned.
    c.minor_faults = static_cast<std::uint64_t>(now.ru_minflt - usage_.ru_minflt);
    c.major_faults = static_cast<std::uint64_t>(now.ru_majflt - usage_.ru_majflt);
    return c;
}

void CostTotal::report(benchmark::State& state) const {
    // kAvgIterations makes the library divide each total by the iteration count.
    const auto avg = benchmark::Counter::kAvgIterations;
    state.counters["syscalls"] = benchmark::Counter(static_cast<double>(syscalls_), avg);
    state.counters["minor_faults"] = benchmark::Counter(static_cast<double>(minor_faults_), avg);
    state.counters["major_faults"] = benchmark::Counter(static_cast<double>(major_faults_), avg);
}

}  // namespace vorlane_bench
