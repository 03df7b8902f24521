// The fault fence around every framed exported function.
//
// The body runs inside a catch-all: whatever escapes it (an internal fault,
// std::bad_alloc, any other exception) has already released what the body
// held while unwinding, and becomes the entry point's fence text plus its
// failure value. Nothing is ever thrown across the C boundary.
#pragma once

#include "common/internal_fault.h"
#include "ffi/error_channel.h"

#include <new>

namespace vorlane {

template <class Result, class Body>
Result guard_export(const char* fence_text, Result failure, Body&& body) noexcept {
    try {
        clear_last_error();
        return body();
    } catch (const std::bad_alloc&) {
    } catch (const InternalFault&) {
    } catch (const std::exception&) {
    } catch (...) {
    }
    set_last_error(fence_text, 0, ErrorCode::kInternal);
    return failure;
}

// A failure: store the message (and the system's error number behind it,
// if any), return the failure value.
template <class Result>
Result fail(const char* message, Result failure, int error_number = 0) noexcept {
    set_last_error(message, error_number);
    return failure;
}

}  // namespace vorlane
