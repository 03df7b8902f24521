// Version, capabilities, the error text and its error number: no frame,
// never fail.
#include "ffi/error_channel.h"

#include <vorlane.h>

extern "C" {

uint32_t vorlane_abi_version(void) { return 0x10005u; }

uint32_t vorlane_capabilities(void) { return 0xFFu; }

const char* vorlane_last_error(void) { return vorlane::last_error(); }

int32_t vorlane_last_errno(void) { return vorlane::last_error_number(); }

}  // extern "C"
