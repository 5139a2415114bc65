// Stopping the row delivery of an open table.
#pragma once

#include "hsrc.h"

struct hp_yoehdl_t;

// Stops a running delivery (its stop flag raised, the driver thread joined, the flag lowered), frees the
// control record and clears the row-format marks. The delivery status word (0x8000033e when the stop ended
// the delivery); without a control record only that word.
hs_rc_t hpgetterm(hp_yoehdl_t *t);
