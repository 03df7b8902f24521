// The per-thread error text.
//
// One fixed 256-byte buffer per thread: at most 255 bytes of text and a NUL.
// It is a plain array, trivially destructible, so it stays usable late in a
// thread's life and setting it never allocates.
#pragma once

#include <cstddef>
#include <string_view>

namespace vorlane {

inline constexpr std::size_t kLastErrorBufferBytes = 256;

// Makes the calling thread's text empty (writes 0 into its first byte).
void clear_last_error() noexcept;

// Stores the first min(size, 255) bytes of `message` and a NUL. The cut is
// by bytes, even inside a multi-byte character.
void set_last_error(std::string_view message) noexcept;

// The calling thread's text, or null when it is empty.
const char* last_error() noexcept;

}  // namespace vorlane
