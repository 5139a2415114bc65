// The session's library state as the SQL layers use it: the default library reference, the saved byte block
// that travels with a statement, the walk over the session's library assignments, and engine loading for
// pass-through connections.
#pragma once

#include <cstdint>

#include "hsrc.h"
#include "xhlib.h"

// Makes the reference (8 characters) the session default; the session library state (null without one).
xh_gcb_t *xhldefset(const char *libref);
// The session default library reference (8 characters, blank padded); blanks without a session state.
const char *xhldef(void);
// The saved byte block: its length out, its data returned (null when none).
void *xhlbuf(int32_t *length);
// Saves a copy of the block. Length 0 changes nothing and returns the session state; the same length reuses
// the saved buffer; another length takes a new one from the session's pool (null when memory runs out: the
// saved pointer becomes null, the old length stays). Returns the saved copy.
void *xhlbufset(int32_t length, const void *data);
// Fills the record from the next assignment of the session (cursor null to start) and advances the cursor:
// 0, or 65537 after the last assignment.
hs_rc_t xhlnext(xh_libent_t **cursor, xh_libinfo_t *info);
// Loads or reuses an engine module by its 8-character name through xhloadeng (its allow-list and its fixed
// lib/ folder): any other name, or one with a path in it, is refused. The entry goes to both outputs.
hs_rc_t xhlengine(const char *name, xh_engent_t **out, xh_engent_t **out2);
