// Replacement of a reply or receive buffer by a larger one.
#pragma once

#include <cstdint>

#include "hsrc.h"

// Frees the old buffer (its contents are not kept), sets the size to 0, allocates size bytes (process pool)
// and records the new size. 0, or 0x8000034c without memory (the buffer is then absent).
hs_rc_t hpbufget(int32_t size, char **buffer, int32_t *buffer_size);
