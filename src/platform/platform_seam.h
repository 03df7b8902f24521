// Test builds only: a hook in front of every platform operation, so tests can
// count system calls (which views were mapped, which reads were made) and
// make the Nth call fail with a chosen error number. The hook is per thread,
// so a test never disturbs calls made by another thread.
//
// The shared library is built without VORLANE_TEST_SEAMS: there the hook does
// not exist and costs nothing.
#pragma once

#ifdef VORLANE_TEST_SEAMS

#include <cstdint>
#include <functional>

namespace vorlane::platform::testing {

enum class Op { kOpen, kSize, kMap, kMapView, kUnmapView, kRead, kClose, kAdvise, kResident };

struct Call {
    Op op;
    std::uint64_t offset = 0;       // map_view and read_at
    std::uint64_t length = 0;       // map_view, unmap_view, read_at and advise
    int advice = 0;                 // advise: the platform::Advice value
    const void* address = nullptr;  // unmap_view: the first byte of the view let go
};

// Returns 0 to let the call go ahead, or an error number to make it fail
// with that number. unmap_view and close_handle cannot fail: for them the
// result is ignored and the resource is always released. A failed advise
// is skipped; a failed is_resident answers false.
using Hook = std::function<int(const Call&)>;

// Installs `hook` for the calling thread; an empty hook removes it.
void set_hook(Hook hook);

// Runs the calling thread's hook, if any.
int intercept(const Call& call);

// Installs a hook for the lifetime of a scope.
class ScopedHook {
public:
    explicit ScopedHook(Hook hook) { set_hook(std::move(hook)); }
    ~ScopedHook() { set_hook({}); }
    ScopedHook(const ScopedHook&) = delete;
    ScopedHook& operator=(const ScopedHook&) = delete;
};

}  // namespace vorlane::platform::testing

#endif
