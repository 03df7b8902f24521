/*
 * Keeps one hook per thread and runs it for each intercepted platform call; with no hook
 * installed, calls go ahead.
 */
#include "platform/platform_seam.h"

#ifdef VORLANE_TEST_SEAMS

namespace vorlane::platform::testing {
namespace {
thread_local Hook tls_hook;
}

void set_hook(Hook hook) { tls_hook = std::move(hook); }

int intercept(const Call& call) { return tls_hook ? tls_hook(call) : 0; }

}  // namespace vorlane::platform::testing

#endif
