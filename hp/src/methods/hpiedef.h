// Index define (YIEDEF, run in the connection's method thread): an index created on an open table and built
// at once by the parallel key sort or by a scan, or, under asynchronous index maintenance, created empty and
// queued on the open for the index status request to load.
#pragma once

#include "hpgcb.h"

struct hp_yoehdl_t;
struct hp_ixhdl_t;

void hpiedef(hp_methcall_t *call);
// Builds the keys of a new index over the whole table: the key sort (`sorted`, for an index hpsortable
// allows) or a scan. 0 or the failure (logged with `routine`, kept in the handle).
hs_rc_t hpixbuild(hp_yoehdl_t *t, hp_ixhdl_t *h, bool sorted, const char *routine);
