// The column definitions of a distributed member handed to its grid table, and the grid's table set-up
// that follows them.
#pragma once

#include "hpxrc.h"

struct hpxmrec_t;
struct mesgridtab_t;

// Hands the member's columns (the grid table holds them) to every node of the grid. Until the grid's column
// transfer is built: MESGRID_RC_NONE, nothing sent.
hs_rc_t mesgridDefe(mesgridtab_t *tab, hpxmrec_t *rec, mesgridtab_t *again);
// Sets the grid table up once its columns are defined: MESGRID_RC_NONE until the column transfer is built.
hs_rc_t mesgridSetup(mesgridtab_t *tab);
