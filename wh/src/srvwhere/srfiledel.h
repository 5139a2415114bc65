// Removing a file of the server's WHERE execution and sort (spill and generated files) through the host's
// file services.
#pragma once

#include <cstdint>

#include "hsrc.h"

constexpr hs_rc_t SR_RC_NOFILE = hs_rc(0x80000225);   // the file does not exist
constexpr hs_rc_t SR_RC_DELFAIL = hs_rc(0x80000219);  // it could not be removed
constexpr hs_rc_t SR_RC_DELNONE = hs_rc(0x80000210);  // (path, length) form: the file does not exist
constexpr hs_rc_t SR_RC_DELPATH = hs_rc(0x80000406);  // (path, length) form: no kernel path, or not removed

// Removes the file `path` (a null or empty path is 0): 0, 0x80000225 when it is missing, 0x80000219 when it
// cannot be removed.
hs_rc_t srfiledel(const char *path);
// Removes the file named by `len` bytes of `path` through the kernel file services: 0; -1 for a null path or
// a length of 0 or less; 0x80000406 when the path has no kernel form (over 512 units, bad UTF-8, a NUL) or
// the removal fails; 0x80000210 when the kernel finds no such file.
hs_rc_t srfiledel(const char *path, int32_t len);
