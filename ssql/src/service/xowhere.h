// The WHERE clause of a member reached through its engine (a member of another server, a cluster member):
// handed to that member through the engine's member operation 48.
#pragma once

#include "hsrc.h"

struct xo_member_t;
struct wh_node_t;

// The engine lacks the WHERE operation.
constexpr hs_rc_t XO_RC_NOWHERE = hs_rc(0x8001000B);
// The member took no clause: its rows arrive unfiltered and the caller applies the clause.
constexpr hs_rc_t XO_RC_HOSTWHERE = hs_rc(0x00040002);

// Hands the clause to the member (engine operation 48) and remembers it in the member whatever the outcome.
// 0: the member's server filters the rows it delivers. 0x40002 or 65547 (the engine has nothing to do with a
// clause): not a failure, but the rows are unfiltered. 0x8001000B when the engine has no such operation,
// 0x80000601 without a member or a tree, or for a handle that is not an open member (tag "OFID"); other engine failures unchanged.
hs_rc_t xowhere(xo_member_t *member, wh_node_t *tree);
// True when xowhere's status leaves the rows to the caller without being a failure.
inline bool xowhere_unfiltered(hs_rc_t rc) { return rc == XO_RC_HOSTWHERE || rc == hs_rc(65547); }
