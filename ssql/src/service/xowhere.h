// The WHERE clause of a member that another server serves: handed to that member through the engine's member
// operation.
#pragma once

#include "hsrc.h"

struct xo_member_t;
struct wh_node_t;

// Status of a member operation the engine does not offer.
constexpr hs_rc_t XO_RC_NOWHERE = hs_rc(0x8000022e);

// Sets the WHERE tree on the member (an engine member handle) and remembers it there. The engine's routine
// vector carries no WHERE routine, so a member of another server cannot take a clause: 0x8000022e, and the
// caller applies the clause itself. 0x80000601 without a member or a tree.
hs_rc_t xowhere(xo_member_t *member, wh_node_t *tree);
