// The operating-system operations the library needs, and nothing more.
//
// Everything above this layer is free of system calls. The operations: open
// an existing file read-only, ask its size, create a read-only mapping object
// over it, map a view at a 64 KiB-aligned offset, read at an explicit offset,
// advise the system how bytes will be read, and turn an error number into the
// system's message text. What they open or map comes back in a move-only
// owner (owned_handles.h) that releases it.
//
// One platform file implements this header; CMake picks it for the system
// being built for (platform_linux.cpp here).
//
// Results carry the error number of the failing call, so nothing has to
// consult a thread's "last error" afterwards.
#pragma once

#include "platform/owned_handles.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace vorlane::platform {

template <class T>
struct OsResult {
    T value{};
    int error = 0;  // 0 on success, else the system's error number
    bool ok() const noexcept { return error == 0; }
};

// Opens an existing file for reading. `path` is the name in the system's
// own encoding (bytes on Linux), cut at its first NUL. Never creates, never
// blocks (a FIFO or device returns at once), closed on exec. A directory
// fails.
OsResult<Handle> open_file(std::string_view path);

// Whether an error number means that no file has the name given.
bool is_not_found(int error_number) noexcept;

// Whether an error number means that the file cannot be read at an offset
// (a pipe, socket or terminal).
bool is_not_positional(int error_number) noexcept;

// The file's size in bytes, as a signed 64-bit value.
OsResult<std::int64_t> file_size(const Handle& file);

// What tells one file apart from another, and one version of a file from
// the next: the device and file number, the size and the last modification
// time. A record made from a file's contents (an index of a compressed
// file) carries it, so it is never used with another file.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_seconds = 0;
    std::uint32_t modified_nanoseconds = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

OsResult<FileIdentity> file_identity(const Handle& file);

// A read-only mapping object over the whole current file.
OsResult<Handle> create_mapping(const Handle& file);

// Maps `length` bytes (> 0) of the file read-only, starting at `offset`,
// which must be a multiple of 65,536, at addresses the system picks among
// those nothing else holds. It never replaces a mapping, so a failure leaves
// every mapping of the process as it was.
OsResult<MappedView> map_view(const Handle& mapping, std::uint64_t offset, std::uint64_t length);

// One positional read of at most `count` bytes. 0 means end of file.
// Interrupted calls are retried.
OsResult<std::uint32_t> read_at(const Handle& file, std::uint64_t offset, std::uint8_t* buffer,
                                std::uint32_t count);

// The system's message for an error number, trailing white space removed.
std::string error_message(int error_number);

// ---- Access advice ------------------------------------------------------
// Advice changes no result: it only tells the system how bytes will be read,
// so that it can fetch them early or stop reading ahead. Failures are
// ignored.

enum class Advice {
    kNormal,    // the system's default read-ahead
    kRandom,    // no read-ahead around faults: only the touched pages
    kWillNeed,  // start reading these bytes now, without waiting
    kSequential,  // read front to back: read ahead further than usual
};

// What advice is about: an open file or a mapped view. A plain value, so an
// owner of the file or view may move without invalidating it.
struct AdviceTarget {
    NativeHandle file = kNoHandle;
    const std::uint8_t* view = nullptr;  // page-aligned base
    std::uint64_t view_length = 0;

    static AdviceTarget of(const Handle& file) noexcept { return {file.native(), nullptr, 0}; }
    static AdviceTarget of(const MappedView& view) noexcept { return {kNoHandle, view.data(), view.size()}; }
};

// Gives `advice` for [offset, offset + length) of the target (clipped to a
// view's length). kRandom and kNormal apply to views only; kSequential
// applies to the whole open file (offset and length are ignored) or to the
// given part of a view.
void advise(const AdviceTarget& target, std::uint64_t offset, std::uint64_t length, Advice advice) noexcept;

// Whether the byte at `offset` is in memory now, so reading it will not wait
// for the device. Answers false when the system cannot tell.
bool is_resident(const AdviceTarget& target, std::uint64_t offset) noexcept;

}  // namespace vorlane::platform
