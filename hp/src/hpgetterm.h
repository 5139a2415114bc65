// Stopping the row delivery of an open table.
#pragma once

#include "hsrc.h"

struct hp_yoehdl_t;

// Stops the row-delivery threads of the table: the stopping flag is raised, the delivery thread joined and
// the flag cleared; the engine is no longer active. 0 or the join's status.
hs_rc_t hpgetterm(hp_yoehdl_t *t);
