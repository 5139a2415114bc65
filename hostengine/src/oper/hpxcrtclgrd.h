// The grid cluster slots that change a grid cluster: 234 create (one member of a distributed table
// registered with its location; the administration procedure calls it with a session, the member close
// without one for each member the grid made), 235 undo and 237 destroy or remove.
#pragma once

#include <cstdint>

#include "hpxrc.h"

struct hpxmrec_t;
struct hpxoper_t;

// Registers `member32` (location count `nloc`, the location text of `textlen` bytes with its zero byte) in
// the grid cluster `name32` with the cluster flags (0x20 added when the table name `table32` does not begin
// with a blank). With a session: its library and member ID 0; without: the member of `rec`, its library
// and handle ID. 0 or the exchange's or the mapping's status.
hs_rc_t hpxcrtclgrd(hpxoper_t *session, hpxmrec_t *rec, const char *name32, int32_t flags, int32_t count,
                    const char *member32, int32_t nloc, int32_t textlen, const char *text, const char *table32);
hs_rc_t hpxundoclgrd(hpxoper_t *op, const char *name32, int32_t *textlen, char **text);
hs_rc_t hpxdelclgrd(hpxoper_t *op, const char *name32, int32_t count, int32_t listlen, const char *list,
                    int32_t *textlen, char **text);
