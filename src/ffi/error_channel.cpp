/*
 * Keeps one error record per thread (text, system error number and kind) in a zero-filled
 * thread_local buffer, so each thread reads back only its own last failure. set_last_error fills
 * the record and clear_last_error empties it. The three readers report nothing whenever the text's
 * first byte is NUL.
 */
#include "ffi/error_channel.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace vorlane {
namespace {

struct LastErrorBuffer {
    char text[kLastErrorBufferBytes];
    int error_number;
    ErrorCode code;
};
static_assert(std::is_trivially_destructible_v<LastErrorBuffer>);

// Zero-filled when a thread first touches it.
thread_local LastErrorBuffer tls_error{};

}  // namespace

void clear_last_error() noexcept {
    tls_error.text[0] = '\0';
    tls_error.error_number = 0;
    tls_error.code = ErrorCode::kNone;
}

void set_last_error(std::string_view message, int error_number, ErrorCode code) noexcept {
    const std::size_t n = std::min(message.size(), kLastErrorBufferBytes - 1);
    std::memcpy(tls_error.text, message.data(), n);
    tls_error.text[n] = '\0';
    // An empty text means "no error": no number or kind may outlive it.
    tls_error.error_number = n != 0 ? error_number : 0;
    // The default kind is chosen before the emptiness test below. A nonzero number with kNone
    // becomes kSystem, but an empty message still stores kNone.
    if (code == ErrorCode::kNone) code = error_number != 0 ? ErrorCode::kSystem : ErrorCode::kArgument;
    tls_error.code = n != 0 ? code : ErrorCode::kNone;
}

const char* last_error() noexcept { return tls_error.text[0] != '\0' ? tls_error.text : nullptr; }

int last_error_number() noexcept { return tls_error.text[0] != '\0' ? tls_error.error_number : 0; }

ErrorCode last_error_code() noexcept {
    return tls_error.text[0] != '\0' ? tls_error.code : ErrorCode::kNone;
}

}  // namespace vorlane
