// Allocation-failure injection for the test binary that links
// alloc_failure.cpp (which replaces the global operator new / delete).
#pragma once

#include <cstdint>

namespace vorlane::test {

// Arms the failure of the Nth allocation on the calling thread (counting
// from 0) for its scope: that allocation throws std::bad_alloc, or returns
// null for the nothrow forms.
class FailNthAllocation {
public:
    explicit FailNthAllocation(std::uint64_t n);
    ~FailNthAllocation();
    FailNthAllocation(const FailNthAllocation&) = delete;
    FailNthAllocation& operator=(const FailNthAllocation&) = delete;

    // Whether the armed allocation was reached (and made to fail).
    bool fired() const;
};

}  // namespace vorlane::test
