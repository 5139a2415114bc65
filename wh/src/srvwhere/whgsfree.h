// The release of a group-by state (whgs.h).
#pragma once

#include <cstdint>

#include "hsrc.h"

struct whgs_t;

// Releases a group-by state and everything it holds (slots' buffers, spill files, bins, node memory, layout,
// HAVING tree unless borrowed, output comparator), the state included. Null accepted. Returns 0.
hs_rc_t whgsfree(whgs_t *gs);
