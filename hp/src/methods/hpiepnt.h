// Index point (YIEPNT): an index key range set on an open table, the index point context that row delivery
// then reads the rows of the range from, through the index's row pointers.
#pragma once

#include <cstdint>

#include "hpgcb.h"
#include "hsrc.h"

struct hp_ixctx_t;

constexpr hs_rc_t HP_RC_IXPNTBAD = hs_rc(0x80000350);  // the index cannot serve the key range asked for

void hpiepnt(hp_methcall_t *call);

struct hp_yoehdl_t;

// The context of a point on the index `name` of the open table: the index looked up (one that cannot serve
// key ranges is refused with 0x80000350 and logged), opened, and a context with room for two of its keys,
// not yet hung on the handle. 0 and *out, or the status with nothing left open.
hs_rc_t hpixcopen(hp_yoehdl_t *t, const char *name, int32_t namelen, hp_ixctx_t **out);

// Starts a key range on the context: the low bound (length 0: none; operator 'G' in either case gives kind 2,
// anything else 3) and the high bound (length 0: none; 'L' gives kind 4, else 5), keys copied into the
// context's key areas. A key longer than the index key (or a negative length) is refused with 0x80000350
// and starts nothing. The result of the range start is also kept as the context's range state.
hs_rc_t hpixcset(hp_ixctx_t *c, const void *lokey, int32_t lolen, int32_t loop, const void *hikey, int32_t hilen,
                 int32_t hiop);
