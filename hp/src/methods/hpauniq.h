// Appending rows one at a time while every index of the table is kept in step: unique indexes are probed
// first, a duplicate is diverted through the caller's handler or ends the append, and a row whose keys
// cannot all be added is taken back out of the indexes and the table.
#pragma once

#include <cstdint>

#include "hsrc.h"

struct da_iocb_t;
struct hp_yoehdl_t;
struct hp_ixhdl_t;

constexpr hs_rc_t HP_RC_DUPKEY = hs_rc(0x80000523);  // the key already exists in a unique index

// The duplicate handler: 0 diverts the row (it is not written), anything else ends the append with it.
using hp_duph_t = hs_rc_t (*)(void *ctx, hp_ixhdl_t *ix, const uint8_t *row, int64_t rownum);

// Appends `count` rows (at the table's row length from `rows`) through the writer cursor `w`, numbering them
// from `first`. The writer's buffer settings are put back on every return. On a failure after the failing
// row was written, the keys it got are deleted from the indexes and the table is cut back to the rows before
// it. 0 when every row was written or diverted.
hs_rc_t hpauniq(hp_yoehdl_t *t, da_iocb_t *w, int64_t first, int64_t count, uint8_t *rows, hp_duph_t handler,
                void *ctx);
// The duplicate handler of single-row adds: names the index as the table's last rejecting index and
// returns the index handle's status.
hs_rc_t hpdupname(hp_yoehdl_t *t, hp_ixhdl_t *ix);
