// The three columns of tables prepared for incremental backup: their definition at the end of a new table's
// column list, and their values on every row written.
#pragma once

#include <cstdint>

#include "hsrc.h"

struct da_fid_t;
struct da_namestr_t;
struct hp_yoehdl_t;

constexpr hs_rc_t HP_RC_BKPARTIAL = hs_rc(0x80000366);  // some but not all of the three columns named
// The table header flag of a table that carries the three columns as its last ones.
constexpr uint32_t HP_HDR_BKCOLS = 0x10;
// The column flag that keeps the delete-flag column out of transcoding.
constexpr uint32_t HP_COL_NOTRANS = 0x800;
// Row kinds of hpaddcols: 2 a row marked deleted, anything else a live row.
constexpr int32_t HP_BK_DELETED = 2;

// Appends to the column list (room for `*ncols` + 3 descriptors) each of "_BK0001_", "_BK0003_" and
// "_BK0002_" it lacks; 0x80000366 when some but not all were missing (they are added all the same).
hs_rc_t hpbkcols(int32_t *ncols, da_namestr_t *cols);
// Whether a table carries the three columns: its header has HP_HDR_BKCOLS and its last three columns are
// "_BK0001_", "_BK0003_" and "_BK0002_" in that order with their types and lengths. The header flag alone is
// not enough: a table that has the flag without the columns must keep its own last columns as written.
bool hphasbkcols(const da_fid_t *fid);
// Fills the three columns of `count` rows at the table's row length from `rows`: the current date-time, the
// row number (counting up from `first`) and the delete flag (1 for kind 2). Nothing for a table without them.
hs_rc_t hpaddcols(hp_yoehdl_t *t, int32_t kind, int64_t first, uint8_t *rows, int64_t count);
