#include "ffi/error_channel.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace vorlane {
namespace {

struct LastErrorBuffer {
    char text[kLastErrorBufferBytes];
};
static_assert(std::is_trivially_destructible_v<LastErrorBuffer>);

// Zero-filled when a thread first touches it.
thread_local LastErrorBuffer tls_error{};

}  // namespace

void clear_last_error() noexcept { tls_error.text[0] = '\0'; }

void set_last_error(std::string_view message) noexcept {
    const std::size_t n = std::min(message.size(), kLastErrorBufferBytes - 1);
    std::memcpy(tls_error.text, message.data(), n);
    tls_error.text[n] = '\0';
}

const char* last_error() noexcept { return tls_error.text[0] != '\0' ? tls_error.text : nullptr; }

}  // namespace vorlane
