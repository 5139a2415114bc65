// The scan block routines of index definitions: the keys of one block of rows added to one new index, rows
// consecutive or with an observation list, unique indexes probed row by row before each key goes in.
#pragma once

#include <cstdint>

#include "hpscan.h"
#include "hsrc.h"

struct hp_ixhdl_t;
struct hp_yoehdl_t;

constexpr hs_rc_t HP_RC_IXINCOMP = hs_rc(0x8000033b);  // an index holds fewer rows than its table

// Block routines of the scan (the argument is the index handle): 0 to go on, or the status that ends the scan.
// The handle's key count grows by the keys added and its last status keeps the outcome.
hs_rc_t hpixaddblk(void *ixh, int64_t first, hp_scanblk_t *blk, int64_t end);   // consecutive rows
hs_rc_t hpixaddblku(void *ixh, int64_t first, hp_scanblk_t *blk, int64_t end);  // consecutive, unique
hs_rc_t hpixaddlst(void *ixh, int64_t first, hp_scanblk_t *blk, int64_t end);   // observation list
hs_rc_t hpixaddlstu(void *ixh, int64_t first, hp_scanblk_t *blk, int64_t end);  // observation list, unique

// The routine for a table with or without deleted rows and an index with or without the unique bit.
hp_scanfn_t hpixaddfn(bool deleted, bool unique);

// Finishes a new index at the table's row count and stores its key statistics; the update handle is given
// back whatever the outcome. With `whole` an index holding another row count than the table fails with
// 0x8000033b. A failure is logged by hpixerr with `routine` and the step, kept in the handle and returned.
hs_rc_t hpixfinish(hp_yoehdl_t *t, hp_ixhdl_t *h, const char *routine, bool whole);
