// Status code texts: hserrtxt turns any status code into a printable reason.
#pragma once

#include "hsrc.h"

// A NUL-terminated text for `code` that the caller must not free or change: the message catalog's text
// without its class prefix, or "No error text. Code=%d(0x%X)\n" in the calling thread's buffer.
const char *hserrtxt(hs_rc_t code);
