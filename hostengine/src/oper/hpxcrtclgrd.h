// Slot 234, the grid cluster create: one member of a distributed table registered on the data server as a
// member of a grid cluster, with its location. The administration procedure calls it with a session; the
// member close calls it without one, for each member the grid made.
#pragma once

#include <cstdint>

#include "hpxrc.h"

struct hpxmrec_t;
struct hpxoper_t;

// A grid cluster create that the engine does not send yet answers this status.
constexpr hs_rc_t HPX_RC_NOGRIDCL = hs_rc(0x8000022e);

// Registers `member32` (location count `nloc`, the location text of `textlen` bytes with its zero byte) in
// the grid cluster `name32` with the cluster flags and the table name `table32`. Until the request is
// built: HPX_RC_NOGRIDCL, nothing sent.
hs_rc_t hpxcrtclgrd(hpxoper_t *session, hpxmrec_t *rec, const char *name32, int32_t flags, int32_t count,
                    const char *member32, int32_t nloc, int32_t textlen, const char *text, const char *table32);
