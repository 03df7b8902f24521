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

}  // namespace vorlane::platform
