// The local bridge's library: a library of the data server opened in the engine's own process through
// table storage when the server runs on the same machine.
#pragma once

#include <cstdint>

#include "hsrc.h"

// Starts data access once and opens `path` as a library named "DADA" and four hex digits of a process-wide
// counter (DADA0000, DADA0001, ...), with the library option flag 0x4. 0 with the library in *out (a
// da_lib_t), or the failure of the layer below.
hs_rc_t vnassign(const char *path, void **out);
// The counter the next vnassign names its library with.
uint32_t vnassignnext(void);
