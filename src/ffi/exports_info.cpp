// Version, capabilities, the error text and its error number: no frame,
// never fail.
#include "ffi/error_channel.h"

#include <vorlane.h>

// The kinds are the header's values, which hosts compare with.
static_assert(static_cast<int>(vorlane::ErrorCode::kNone) == VORLANE_OK);
static_assert(static_cast<int>(vorlane::ErrorCode::kArgument) == VORLANE_ERROR_ARGUMENT);
static_assert(static_cast<int>(vorlane::ErrorCode::kSystem) == VORLANE_ERROR_SYSTEM);
static_assert(static_cast<int>(vorlane::ErrorCode::kDamaged) == VORLANE_ERROR_DAMAGED);
static_assert(static_cast<int>(vorlane::ErrorCode::kIndexMismatch) == VORLANE_ERROR_INDEX_MISMATCH);
static_assert(static_cast<int>(vorlane::ErrorCode::kNeedsIndex) == VORLANE_ERROR_NEEDS_INDEX);
static_assert(static_cast<int>(vorlane::ErrorCode::kCannotCut) == VORLANE_ERROR_CANNOT_CUT);
static_assert(static_cast<int>(vorlane::ErrorCode::kStopped) == VORLANE_ERROR_STOPPED);
static_assert(static_cast<int>(vorlane::ErrorCode::kFormat) == VORLANE_ERROR_FORMAT);
static_assert(static_cast<int>(vorlane::ErrorCode::kInternal) == VORLANE_ERROR_INTERNAL);

extern "C" {

// This returns a constant. Like the functions below it, it has no fence and never touches the
// error channel.
uint32_t vorlane_abi_version(void) { return 0x10005u; }

uint32_t vorlane_capabilities(void) { return 0xFFu; }

// These readers skip guard_export, so they do not clear the last error. A host can read the text,
// errno and code of the previous call in any order.
const char* vorlane_last_error(void) { return vorlane::last_error(); }

int32_t vorlane_last_errno(void) { return vorlane::last_error_number(); }

// The static_asserts above make this cast yield exactly the header's VORLANE_ values.
int32_t vorlane_last_code(void) { return static_cast<int32_t>(vorlane::last_error_code()); }

}  // extern "C"
