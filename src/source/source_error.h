// An error from a byte source or the streaming planner: a system error
// number, or one of a few fixed messages. A fixed message may stand in for a
// system error (kFailedToOpenOrMap, the size-0 probe's findings): it keeps
// that error's number, so a caller can still tell why. A compressed file's
// errors name the file and the offset where its data went wrong, so they
// carry text made at run time (`detailed`).
#pragma once

#include "common/error_code.h"
#include "platform/platform.h"

#include <memory>
#include <string>

namespace vorlane {

class SourceError {
public:
    static SourceError os(int error_number) noexcept { return SourceError(error_number, nullptr); }
    static SourceError fixed(const char* message, int error_number = 0) noexcept {
        return SourceError(error_number, message);
    }

    // A compressed file's error, by default damaged data.
    static SourceError detailed(std::string text, int error_number = 0,
                                ErrorCode code = ErrorCode::kDamaged) {
        SourceError error(error_number, nullptr);
        error.detail_ = std::make_shared<const std::string>(std::move(text));
        error.code_ = code;
        return error;
    }

    // The error as another kind of failure.
    SourceError with_code(ErrorCode code) const {
        SourceError error = *this;
        error.code_ = code;
        return error;
    }

    // The kind of failure a host is told: a system error where a system
    // call failed, a refused argument for the other fixed messages, unless
    // the error was made as another kind.
    ErrorCode code() const noexcept {
        if (code_ != ErrorCode::kNone) return code_;
        return error_number_ != 0 ? ErrorCode::kSystem : ErrorCode::kArgument;
    }

    bool is_os() const noexcept { return message_ == nullptr && detail_ == nullptr; }

    // The system's error number behind the error, 0 when none was.
    int error_number() const noexcept { return error_number_; }

    // The system's text for the number, then " (os error N)"; or the fixed
    // message as it is.
    std::string display() const {
        if (detail_) return *detail_;
        if (message_ != nullptr) return message_;
        return platform::error_message(error_number_) + " (os error " + std::to_string(error_number_) + ")";
    }

    friend bool operator==(const SourceError& a, const SourceError& b) noexcept {
        if (a.detail_ || b.detail_)
            return a.error_number_ == b.error_number_ && a.detail_ && b.detail_ && *a.detail_ == *b.detail_;
        return a.error_number_ == b.error_number_ &&
               (a.message_ == b.message_ ||
                (a.message_ && b.message_ && std::string(a.message_) == b.message_));
    }

private:
    SourceError(int error_number, const char* message) noexcept
        : error_number_(error_number), message_(message) {}

    int error_number_;
    ErrorCode code_ = ErrorCode::kNone;
    const char* message_;                        // static text, or null for a system error
    std::shared_ptr<const std::string> detail_;  // text made at run time, or null
};

// The fixed messages.
inline constexpr const char* kFailedToOpenOrMap = "failed to open or map file";
inline constexpr const char* kWindowTooSmall = "window_bytes must be at least 64 KiB";
inline constexpr const char* kSizeDoesNotFit = "file size does not fit in usize";
// A file that reports size 0 is probed with a one-byte positional read
// before it is planned as empty; these are what the probe can find instead.
inline constexpr const char* kSizeZeroHasContent = "file reports size 0 but has content";  // an argument: not a file
inline constexpr const char* kSizeZeroNotPositional = "file reports size 0 and cannot be read at an offset";

}  // namespace vorlane
