// Host anchor list 15, the list of engine descriptors that modules register with the host: append, find by
// engine name, unlink by engine name.
#pragma once

#include "hpxdesc.h"

constexpr int32_t HPX_ENGLIST = 15;

// Appends the descriptor at the end of list 15 (the name is not read). 0.
hs_rc_t hpxengadd(const char *name, hpxdesc_t *desc);
// The first descriptor whose first 8 bytes equal the name, or null.
hpxdesc_t *hpxenglookup(const char *name, void *unused);
// Unlinks the first descriptor whose first 8 bytes equal the name and returns it; null when none does.
hpxdesc_t *hpxengdel(const char *name, void *a, void *b, void *c);
