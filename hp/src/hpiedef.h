// Index define (YIEDEF, run in the connection's method thread): an index created on an open table and built
// at once by the parallel key sort or by a scan, or, under asynchronous index maintenance, created empty and
// queued on the open for the index status request to load.
#pragma once

#include "hpgcb.h"

void hpiedef(hp_methcall_t *call);
