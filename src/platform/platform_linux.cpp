// The platform layer on Linux: file descriptors, mmap, pread, and for the
// read-ahead advice madvise, posix_fadvise, mincore and preadv2(RWF_NOWAIT).
#include "platform/platform.h"
#include "platform/platform_seam.h"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#ifdef VORLANE_TEST_SEAMS
#define VORLANE_SEAM(...)                                                                                  \
    do {                                                                                                   \
        if (const int seam_error = testing::intercept({__VA_ARGS__}); seam_error) return {{}, seam_error}; \
    } while (0)
#define VORLANE_SEAM_OBSERVE(...) (void)testing::intercept({__VA_ARGS__})
#else
#define VORLANE_SEAM(...) \
    do {                  \
    } while (0)
#define VORLANE_SEAM_OBSERVE(...) \
    do {                          \
    } while (0)
#endif

namespace vorlane::platform {
namespace {

int fd_of(NativeHandle handle) noexcept { return static_cast<int>(handle); }
NativeHandle handle_of(int fd) noexcept { return static_cast<NativeHandle>(fd); }

// strerror_r comes in two flavours (GNU returns a pointer, XSI an int);
// overloads pick whichever this C library declares.
[[maybe_unused]] const char* strerror_result(int rc, const char* buffer) {
    return rc == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* strerror_result(const char* text, const char*) { return text; }

}  // namespace

OsResult<Handle> open_file(std::string_view path) {
    VORLANE_SEAM(testing::Op::kOpen);
    const std::string name(path.substr(0, path.find('\0')));
    // O_NONBLOCK: opening a FIFO without a writer (or a device that waits
    // for carrier) must return at once instead of hanging the host.
    // O_NOCTTY: a terminal device must never become the controlling one.
    int fd;
    do {
        fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return {Handle(), errno};
    Handle file(handle_of(fd));
    // open(2) accepts a directory for reading; planning over one makes no
    // sense.
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) return {Handle(), EISDIR};
    return {std::move(file), 0};
}

bool is_not_found(int error_number) noexcept { return error_number == ENOENT; }

bool is_not_positional(int error_number) noexcept { return error_number == ESPIPE; }

OsResult<std::int64_t> file_size(const Handle& file) {
    VORLANE_SEAM(testing::Op::kSize);
    struct stat st;
    if (::fstat(fd_of(file.native()), &st) != 0) return {0, errno};
    return {static_cast<std::int64_t>(st.st_size), 0};
}

OsResult<FileIdentity> file_identity(const Handle& file) {
    VORLANE_SEAM(testing::Op::kSize);
    struct stat st;
    if (::fstat(fd_of(file.native()), &st) != 0) return {{}, errno};
    return {{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
             static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
             static_cast<std::uint32_t>(st.st_mtim.tv_nsec)},
            0};
}

OsResult<Handle> create_mapping(const Handle& file) {
    VORLANE_SEAM(testing::Op::kMap);
    // Linux maps straight from the file descriptor. A duplicate stands in
    // for the mapping object so that it has its own lifetime and is closed
    // in its own place in the release order.
    const int dup = ::fcntl(fd_of(file.native()), F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return {Handle(), errno};
    return {Handle(handle_of(dup)), 0};
}

OsResult<MappedView> map_view(const Handle& mapping, std::uint64_t offset, std::uint64_t length) {
    VORLANE_SEAM(testing::Op::kMapView, offset, length);
    if (length == 0) return {{}, EINVAL};
    if (length > std::numeric_limits<std::size_t>::max() ||
        offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        return {{}, EOVERFLOW};
    // Never MAP_FIXED, not even over a view of our own: the kernel documents
    // no state for a failed MAP_FIXED, and before Linux 6.12 (and after it
    // whenever the failure comes once the old pages are torn down) it leaves
    // a hole where the old mapping was. Another thread may map into that
    // hole at once, and unmapping "our" old view afterwards would then take
    // its memory away. mremap(MREMAP_FIXED) is no way round this: it too
    // unmaps the target before the move that can still fail.
    void* base = ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_SHARED,
                        fd_of(mapping.native()), static_cast<off_t>(offset));
    if (base == MAP_FAILED) return {{}, errno};
    return {MappedView(static_cast<const std::uint8_t*>(base), length), 0};
}

void unmap_native(const std::uint8_t* base, std::uint64_t length) noexcept {
    VORLANE_SEAM_OBSERVE(testing::Op::kUnmapView, 0, length, 0, base);
    if (base != nullptr && length != 0)
        ::munmap(const_cast<std::uint8_t*>(base), static_cast<std::size_t>(length));
}

OsResult<std::uint32_t> read_at(const Handle& file, std::uint64_t offset, std::uint8_t* buffer,
                                std::uint32_t count) {
    VORLANE_SEAM(testing::Op::kRead, offset, count);
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return {0, 0};
    // pread(2) may return fewer bytes than asked; that is reported as is,
    // the caller decides whether to ask again.
    std::size_t want = count;
    if (want > static_cast<std::size_t>(std::numeric_limits<ssize_t>::max()))
        want = static_cast<std::size_t>(std::numeric_limits<ssize_t>::max());
    for (;;) {
        const ssize_t got = ::pread(fd_of(file.native()), buffer, want, static_cast<off_t>(offset));
        if (got >= 0) return {static_cast<std::uint32_t>(got), 0};
        if (errno != EINTR) return {0, errno};
    }
}

void close_native(NativeHandle handle) noexcept {
    VORLANE_SEAM_OBSERVE(testing::Op::kClose);
    if (handle != kNoHandle) ::close(fd_of(handle));  // never retried: the descriptor is gone either way
}

std::string error_message(int error_number) {
    char buffer[256] = {0};
    const char* text = strerror_result(::strerror_r(error_number, buffer, sizeof buffer), buffer);
    std::string message = text ? text : "Unknown error " + std::to_string(error_number);
    while (!message.empty() && (message.back() == ' ' || message.back() == '\n' || message.back() == '\r' ||
                                message.back() == '\t'))
        message.pop_back();
    return message;
}

namespace {

std::uint64_t page_size() noexcept {
    static const std::uint64_t size = [] {
        const long n = ::sysconf(_SC_PAGESIZE);
        return n > 0 ? static_cast<std::uint64_t>(n) : std::uint64_t{4096};
    }();
    return size;
}

}  // namespace

void advise(const AdviceTarget& target, std::uint64_t offset, std::uint64_t length, Advice advice) noexcept {
#ifdef VORLANE_TEST_SEAMS
    if (testing::intercept({testing::Op::kAdvise, offset, length, static_cast<int>(advice)}) != 0) return;
#endif
    if (length == 0) return;
    if (target.view != nullptr) {
        if (offset >= target.view_length) return;
        length = std::min(length, target.view_length - offset);
        // madvise wants a page-aligned start; the view's base is one.
        const std::uint64_t start = offset & ~(page_size() - 1);
        const int how = advice == Advice::kRandom       ? MADV_RANDOM
                        : advice == Advice::kNormal     ? MADV_NORMAL
                        : advice == Advice::kSequential ? MADV_SEQUENTIAL
                                                        : MADV_WILLNEED;
        ::madvise(const_cast<std::uint8_t*>(target.view) + start,
                  static_cast<std::size_t>(offset + length - start), how);
        return;
    }
    if (target.file != kNoHandle && advice == Advice::kSequential) {
        // Doubles the file's read-ahead window; the whole file, since a
        // sequential reader reads all of it.
        ::posix_fadvise(fd_of(target.file), 0, 0, POSIX_FADV_SEQUENTIAL);
        return;
    }
    if (target.file != kNoHandle && advice == Advice::kWillNeed &&
        offset <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        const std::uint64_t room = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - offset;
        ::posix_fadvise(fd_of(target.file), static_cast<off_t>(offset),
                        static_cast<off_t>(std::min(length, room)), POSIX_FADV_WILLNEED);
    }
}

bool is_resident(const AdviceTarget& target, std::uint64_t offset) noexcept {
#ifdef VORLANE_TEST_SEAMS
    if (testing::intercept({testing::Op::kResident, offset, 1}) != 0) return false;
#endif
    if (target.view != nullptr) {
        if (offset >= target.view_length) return false;
        unsigned char present = 0;
        const std::uint64_t start = offset & ~(page_size() - 1);
        if (::mincore(const_cast<std::uint8_t*>(target.view) + start, 1, &present) != 0) return false;
        return (present & 1) != 0;
    }
    if (target.file == kNoHandle || offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        return false;
    // A one-byte read that refuses to wait for the device: it succeeds only
    // when the page is already cached.
    char byte;
    struct iovec io = {&byte, 1};
    return ::preadv2(fd_of(target.file), &io, 1, static_cast<off_t>(offset), RWF_NOWAIT) == 1;
}

}  // namespace vorlane::platform
