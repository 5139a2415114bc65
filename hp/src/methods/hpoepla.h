// The parallel-load append body: the data-path blocks are handed to the parallel loader, whose own threads
// write the rows and build every index's keys; a key a unique index refuses undoes the whole append by
// cutting the table back to its size before it.
#pragma once

#include <cstdint>

#include "hsrc.h"

struct hp_addctx_t;

// The thread body (argument the open-table handle).
void *SetupPllib(void *handle);
// Its end of append (context, commit).
hs_rc_t hpoepla(hp_addctx_t *c, int32_t commit);
