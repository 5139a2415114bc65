// WHERE text of a stored tree, for listings and messages of stored conditions.
#pragma once

#include "whinit.h"

// Renders the stored tree as WHERE-clause text into a new NUL-terminated heap text at *out (the caller frees
// it with hsfree): "/* NULL */" when the stream holds no node. 0; 0x80000601 without a stored tree;
// 0x80000608 no memory; the reader's status for a damaged stream (no text).
hs_rc_t whpktext(const wh_stored_t *where, char **out);
