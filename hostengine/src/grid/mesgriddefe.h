// The column definitions of a distributed member handed to its grid table, and the grid's table set-up
// that follows them.
#pragma once

#include "hpxrc.h"

struct hpxmrec_t;
struct mesgridtab_t;

// The module's copies of the host's column descriptors (one per column number) for the grid table.
// 0 or 0x80000803 (no memory).
hs_rc_t mesgridDefe(mesgridtab_t *tab, hpxmrec_t *rec, mesgridtab_t *again);
// Sets the grid table up once its columns are defined: the set-up command with the distribution
// variables' column numbers, the transfer buffers, the column records, the host's row pointer on the first
// buffer, the work stream. 0 or a status.
hs_rc_t mesgridSetup(mesgridtab_t *tab, hpxmrec_t *rec);
