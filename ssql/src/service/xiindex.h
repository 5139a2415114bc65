// Index requests of the SQL layers on an open member: keyed access (open, position by key, keyed read),
// index create and drop, each ending in the member's engine and leaving its status as the calling thread's
// last index status.
#pragma once

#include <cstdint>

#include "hsrc.h"

struct xo_member_t;

// Attaches an index to the member's reads (engine operation 67; a null index detaches every index).
hs_rc_t xiuse(xo_member_t *member, void *index);
// Points the index at a key range (operation 68, the caller's values as given).
hs_rc_t xikeyset(xo_member_t *member, void *index, const void *lokey, int32_t loop, const void *hikey,
                 int32_t hiop);
// The next row of the key range (operation 69): key, position record and the engine's argument.
hs_rc_t xiread(xo_member_t *member, void *index, void *key, void *note, void *arg);
// Creates an index of n key columns (operation 63); its handle goes out.
hs_rc_t xicreate(xo_member_t *member, const char *name32, int32_t flags, int32_t n, const int32_t *columns,
                 void **index);
// Drops an index (operation 64).
hs_rc_t xidrop(xo_member_t *member, void *index);
// The status of the calling thread's last index request.
hs_rc_t xilaststat(void);
// Records an index status as the calling thread's last (for the index list and statistics requests).
hs_rc_t xisetstat(hs_rc_t rc);
