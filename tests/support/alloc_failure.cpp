#include "support/alloc_failure.h"

#include <cstdint>
#include <cstdlib>
#include <new>

// ---- Allocation-failure injection ------------------------------------------
//
// This binary replaces the global operator new / delete (the library is linked
// in statically, so its allocations go through them too). While a
// FailNthAllocation is alive on a thread, the Nth allocation made on that
// thread (counting from 0) throws std::bad_alloc, or returns null for the
// nothrow forms. Nothing is armed by default, so every other test of the
// binary sees ordinary allocation.
//
// All forms allocate with malloc / posix_memalign and release with free, and
// every delete form is replaced too (sized and aligned ones included), so
// that memory from this operator new never reaches a sanitizer's own
// operator delete: the ASan and TSan builds run this binary as well.

namespace {

// Constant-initialised: reading them needs no thread_local guard, so they are
// safe to touch from operator new at any point of a thread's life.
thread_local std::int64_t t_countdown = -1;  // < 0: nothing armed
thread_local bool t_fired = false;

bool take_failure() noexcept {
    if (t_countdown < 0) return false;
    if (t_countdown-- > 0) return false;
    t_fired = true;
    return true;
}

void* plain_alloc(std::size_t size) noexcept { return std::malloc(size == 0 ? 1 : size); }

void* aligned_alloc_of(std::size_t size, std::align_val_t align) noexcept {
    std::size_t alignment = static_cast<std::size_t>(align);
    if (alignment < sizeof(void*)) alignment = sizeof(void*);
    void* p = nullptr;
    return ::posix_memalign(&p, alignment, size == 0 ? 1 : size) == 0 ? p : nullptr;
}

void* throwing_alloc(std::size_t size) {
    if (take_failure()) throw std::bad_alloc();
    if (void* p = plain_alloc(size)) return p;
    throw std::bad_alloc();
}

void* throwing_aligned_alloc(std::size_t size, std::align_val_t align) {
    if (take_failure()) throw std::bad_alloc();
    if (void* p = aligned_alloc_of(size, align)) return p;
    throw std::bad_alloc();
}

void* nothrow_alloc(std::size_t size) noexcept { return take_failure() ? nullptr : plain_alloc(size); }

void* nothrow_aligned_alloc(std::size_t size, std::align_val_t align) noexcept {
    return take_failure() ? nullptr : aligned_alloc_of(size, align);
}

}  // namespace

namespace vorlane::test {

FailNthAllocation::FailNthAllocation(std::uint64_t n) {
    t_fired = false;
    t_countdown = static_cast<std::int64_t>(n);
}
FailNthAllocation::~FailNthAllocation() { t_countdown = -1; }
bool FailNthAllocation::fired() const { return t_fired; }

}  // namespace vorlane::test

void* operator new(std::size_t size) { return throwing_alloc(size); }
void* operator new[](std::size_t size) { return throwing_alloc(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return nothrow_alloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return nothrow_alloc(size); }
void* operator new(std::size_t size, std::align_val_t align) { return throwing_aligned_alloc(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return throwing_aligned_alloc(size, align); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return nothrow_aligned_alloc(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return nothrow_aligned_alloc(size, align);
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
