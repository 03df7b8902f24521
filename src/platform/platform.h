// The operating-system operations the library needs, and nothing more.
//
// Everything above this layer is free of system calls. The operations mirror
// what the rest of the library expects of a file API: open an existing file
// read-only, ask its size, create a read-only mapping object over it, map a
// view at a 64 KiB-aligned offset, unmap it, read at an explicit offset, close
// a handle, and turn an error number into the system's message text.
//
// Results carry the error number of the failing call (an errno value here),
// so nothing has to consult a thread's "last error" afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorlane::platform {

// An open file or a mapping object. -1 is the invalid value.
using OsHandle = int;
inline constexpr OsHandle kInvalidHandle = -1;

template <class T>
struct OsResult {
    T value{};
    int error = 0;  // 0 on success, else the system's error number
    bool ok() const noexcept { return error == 0; }
};

// Opens an existing file for reading. Never creates, never blocks (a FIFO
// or device returns at once), closed on exec. A directory fails (EISDIR).
OsResult<OsHandle> open_file(std::u16string_view wide_path);
OsResult<OsHandle> open_file(std::string_view utf8_path);

// The file's size in bytes, as a signed 64-bit value.
OsResult<std::int64_t> file_size(OsHandle file);

// A read-only mapping object over the whole current file.
OsResult<OsHandle> create_mapping(OsHandle file);

// Maps `length` bytes (> 0) of the file read-only, starting at `offset`,
// which must be a multiple of 65,536.
OsResult<const std::uint8_t*> map_view(OsHandle mapping, std::uint64_t offset,
                                       std::uint64_t length);
void unmap_view(const std::uint8_t* base, std::uint64_t length) noexcept;

// One positional read of at most `count` bytes. 0 means end of file.
// Interrupted calls are retried.
OsResult<std::uint32_t> read_at(OsHandle file, std::uint64_t offset, std::uint8_t* buffer,
                                std::uint32_t count);

void close_handle(OsHandle handle) noexcept;

// The system's message for an error number, trailing white space removed.
std::string error_message(int error_number);

// ---- Access hints -------------------------------------------------------
// Hints change no result: they only tell the system how bytes will be read,
// so that it can fetch them early or stop reading ahead. Failures are
// ignored. A hint names either an open file or a mapped view.

enum class Advice {
    kNormal,    // the system's default read-ahead
    kRandom,    // no read-ahead around faults: only the touched pages
    kWillNeed,  // start reading these bytes now, without waiting
    kSequential,  // read front to back: read ahead further than usual
};

struct HintTarget {
    OsHandle file = kInvalidHandle;        // a file, or
    const std::uint8_t* view = nullptr;    // a mapped view (page-aligned base)
    std::uint64_t view_length = 0;
};

// Gives `advice` for [offset, offset + length) of the target (clipped to a
// view's length). kRandom and kNormal apply to views only; kSequential
// applies to the whole open file (offset and length are ignored) or to the
// given part of a view.
void advise(const HintTarget& target, std::uint64_t offset, std::uint64_t length,
            Advice advice) noexcept;

// Whether the byte at `offset` is in memory now, so reading it will not wait
// for the device. Answers false when the system cannot tell.
bool is_resident(const HintTarget& target, std::uint64_t offset) noexcept;

}  // namespace vorlane::platform
