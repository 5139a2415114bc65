// Reads by row number: one transfer block of rows from a position on the data path (YOEPNT, hpoepnt), and
// exactly one row inside the reply (YOEGER, hpoeger).
#pragma once

#include "hpgcb.h"

constexpr hs_rc_t HP_RC_PNTCLUSTER = hs_rc(0x8000022E);  // a dynamic cluster that cannot be read by position
constexpr hs_rc_t HP_RC_PNTNODP = hs_rc(0x80000348);     // the table has no data-path connection
constexpr hs_rc_t HP_RC_PNTWHERE = hs_rc(0x800003AD);    // "last" and "previous" under a WHERE clause

// Client statuses of the navigation notes.
constexpr hs_rc_t HP_ST_DELETED = 1511, HP_ST_ABOVE = 1502, HP_ST_BEFORE = 1512, HP_ST_EXACTBEFORE = 1510,
                  HP_ST_LOCKEDBY = 1000;

void hpoepnt(hp_methcall_t *call);
void hpoeger(hp_methcall_t *call);
