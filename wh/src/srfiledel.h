// Removing a file of the server's WHERE execution and sort (spill and generated files) through the host's
// file services.
#pragma once

#include "hsrc.h"

constexpr hs_rc_t SR_RC_NOFILE = hs_rc(0x80000225);   // the file does not exist
constexpr hs_rc_t SR_RC_DELFAIL = hs_rc(0x80000219);  // it could not be removed

// Removes the file `path` (a null or empty path is 0): 0, 0x80000225 when it is missing, 0x80000219 when it
// cannot be removed.
hs_rc_t srfiledel(const char *path);
