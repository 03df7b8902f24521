// Internal faults: consistency tests that valid input can never fail.
//
// A fault unwinds to the fence around the exported function, which turns it
// into that function's "internal error: panic in ..." message and failure
// value. Nothing is printed and nothing aborts the host.
#pragma once

#include <stdexcept>

namespace vorlane {

class InternalFault : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

[[noreturn]] inline void internal_fault(const char* what) { throw InternalFault(what); }

// A fatal assertion: `condition` is an invariant of the design.
inline void check_invariant(bool condition, const char* what) {
    if (!condition) internal_fault(what);
}

}  // namespace vorlane
