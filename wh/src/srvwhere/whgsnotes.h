// The warning text of a group-by: statistics that overflowed in some group, and the note that stored index
// statistics answered the query.
#pragma once

#include <cstdint>

struct whgs_t;

// Gives the notes text (kept by the state, at most 64 KB with its closing NUL) and its length counting the
// NUL; no text and length 0 when nothing is to be said. A null state gives none.
void whgsnotes(whgs_t *gs, const char **text, int32_t *len);
