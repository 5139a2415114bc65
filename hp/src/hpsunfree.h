// A sorted delivery unit of the row-delivery engine and its release.
#pragma once

#include "hsrc.h"

struct hp_sunit_t {
  void *buf;     // its rows (process pool)
  char *spill;   // its spill file (process pool), removed with it; or null
};

// Frees the unit: its spill file removed, its buffer and the record freed. 0, or the removal's status (the
// unit is freed all the same). Null accepted.
hs_rc_t hpsunfree(hp_sunit_t *unit);
