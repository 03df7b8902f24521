// The per-thread error text, and the system's error number behind it.
//
// One fixed 256-byte buffer per thread: at most 255 bytes of text and a NUL.
// It is a plain array, trivially destructible, so it stays usable late in a
// thread's life and setting it never allocates. Beside it, the error number
// of the system call that caused the failure, so a host can tell "no such
// file" from "permission denied" without reading the text.
#pragma once

#include "common/error_code.h"

#include <cstddef>
#include <string_view>

namespace vorlane {

inline constexpr std::size_t kLastErrorBufferBytes = 256;

// Makes the calling thread's text empty (writes 0 into its first byte) and
// its error number 0.
void clear_last_error() noexcept;

// Stores the first min(size, 255) bytes of `message` and a NUL, the
// system's error number behind it (0: the failure came from no system
// call) and its kind (by default a system error when there is a number, a
// refused argument when not). The cut is by bytes, even inside a
// multi-byte character.
void set_last_error(std::string_view message, int error_number = 0,
                    ErrorCode code = ErrorCode::kNone) noexcept;

// The calling thread's text, or null when it is empty.
const char* last_error() noexcept;

// The error number stored with the calling thread's text; 0 when the text is
// empty or was not a system error.
int last_error_number() noexcept;

// The kind stored with the calling thread's text; kNone when it is empty.
ErrorCode last_error_code() noexcept;

}  // namespace vorlane
