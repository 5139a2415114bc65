// WHERE set (YOEWSE) and the WHERE contexts of an open table: one plan per member, the answer whether the
// server applies the clause, and the member table that row delivery spreads an observation range over.
#pragma once

#include <cstdint>

#include "hpgcb.h"
#include "hsrc.h"

struct hp_yoehdl_t;
struct hp_whctx_t;

constexpr hs_rc_t HP_RC_WHRETRY = hs_rc(0x8000033d);   // the planner asked twice for the same retry
constexpr hs_rc_t HP_RC_STEXTRO = hs_rc(0x80000321);   // a stored-text table opened without WRITE for output
constexpr hs_rc_t HP_RC_OBSSTART = hs_rc(0x80000220);  // the observation range starts after row 1

// Method 23: plans the request's stored WHERE tree per member and answers the outcome (0 the client filters,
// 1 the server applies the whole clause, 2 every row qualifies, 3 none does) with the planning trace when the
// open asked for it.
void hpoewse(hp_methcall_t *call);
// The planning of YOEWSE without a reply: tree (len bytes, none with 0) and candidate index names (32 bytes
// each, none with 0). 0 or a status; on a failure the WHERE contexts are freed.
hs_rc_t hpwhplan(hp_yoehdl_t *t, const void *tree, int32_t len, const char *names, int32_t nameslen);
// Builds the member table (one context per member) when there is none; first and last member -1.
hs_rc_t hpwhcinit(hp_yoehdl_t *t);
// Spreads the handle's observation range over the members: their first and last rows and units.
hs_rc_t hpwhcrange(hp_yoehdl_t *t);
// Gives every member the whole range; 0x80000220 when the observation range starts after row 1.
hs_rc_t hpwhcfull(hp_yoehdl_t *t);
// The planner's request for the table's index list: every index of the member's table (in the order of its
// index list) whose control block has the kind bits 0x20 of the mask 0x60 is appended to the context's
// candidate list. A failed lookup frees the whole list and is returned; 0x8000034c without memory.
hs_rc_t hpwhixlist(hp_whctx_t *e, void *member);
