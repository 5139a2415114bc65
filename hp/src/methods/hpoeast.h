// The append request of an open table: checks the handle, chooses the append body for the table's indexes,
// the append mode and the open, starts it on a thread of its own and answers at once; the rows then come on
// the table's data path and the status request reports the outcome.
#pragma once

#include "hsrc.h"

struct hp_methcall_t;
struct hp_yoehdl_t;

constexpr hs_rc_t HP_RC_ASTDAMAGED = hs_rc(0x80000345);  // an earlier append of this open failed
constexpr hs_rc_t HP_RC_ASTMODE = hs_rc(0x80000323);     // the table is not open for update
constexpr hs_rc_t HP_RC_ASTNOPATH = hs_rc(0x80000348);   // no data path
constexpr hs_rc_t HP_RC_ASTTHREAD = hs_rc(0x8000035E);   // the append thread cannot start

void hpoeast(hp_methcall_t *call);
// The append body for the handle as it stands (AddExit, AddExitSort or SetupPllib).
void *(*hpastbody(hp_yoehdl_t *t))(void *);
