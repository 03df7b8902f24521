// The kinds of failure a host can branch on, shared by the code that finds
// a failure (byte sources, compressed files) and the error channel that
// reports it (vorlane_last_code; the values are the header's
// VORLANE_ERROR_* ones and never change).
#pragma once

namespace vorlane {

enum class ErrorCode : int {
    kNone = 0,
    kArgument = 1,
    kSystem = 2,
    kDamaged = 3,
    kIndexMismatch = 4,
    kNeedsIndex = 5,
    kCannotCut = 6,
    kStopped = 7,
    kFormat = 8,
    kInternal = 9,
};

}  // namespace vorlane
