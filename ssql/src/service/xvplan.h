// Get and put plans of an open member: the columns a statement reads out of the member's current record
// into its own buffers, or writes from its buffers into the record (defining the columns of a member being
// created), compiled once into one move routine and then run per row.
#pragma once

#include <cstdint>

#include "hsrc.h"
#include "xvcol.h"

struct xg_plan_t;

constexpr hs_rc_t XV_RC_NOMEM = hs_rc(0x80010003);
constexpr hs_rc_t XV_RC_DUPCOL = hs_rc(0x40001);  // a new member's column named twice (not a failure)

// A get plan, on the member's get-plan list (newest first).
struct xv_getplan_t {
  void (*move)(char *, char *, long long, long long, long long);  // the compiled routine, once ended
  xo_member_t *member;
  xv_getplan_t *next;
  xg_plan_t *plan;  // the transfer plan; null after a failed move (the plan is then unusable)
  int32_t word;
};

// The put plan of a member named "_NULL_": every operation on it does nothing.
inline xv_putplan_t *const XV_PUTDUMMY = reinterpret_cast<xv_putplan_t *>(static_cast<intptr_t>(-1));

// A get plan for `ncols` columns, pushed on the member's get-plan list (freed with the member).
hs_rc_t xvgeti(xo_member_t *member, int32_t ncols, xv_getplan_t **out);
// Adds column n: from its place in the member's record to `target` + `tgtoff`, `tgtlen` bytes (0: 8 for a
// number, else the column length).
hs_rc_t xvgetd(xv_getplan_t *plan, int32_t n, int64_t tgtoff, void *target, int32_t tgtlen);
// Compiles the plan (nothing for a plan that lost its transfer plan).
hs_rc_t xvgete(xv_getplan_t *plan);
// Moves the columns of the member's current record. 0.
hs_rc_t xgmove(xv_getplan_t *plan, void *target);

// A put plan for `ncols` columns on the member's put-plan list; XV_PUTDUMMY for a "_NULL_" member.
hs_rc_t xvputi(xo_member_t *member, int32_t ncols, xv_putplan_t **out);
// Adds a column: from `source` + `srcoff`, `srclen` bytes (0: 8 for a number, else the column length), to
// the column's place in the member's record. For a member being created the descriptor is collected as a
// new column at the next record offset; a name already collected (letter case ignored) is printed and
// answers 0x40001 with nothing added.
hs_rc_t xvputd(xv_putplan_t *plan, const xv_var_t *column, int64_t srcoff, const void *source, int32_t srclen);
// Compiles the plan; a member being created gets its collected columns defined (engine operation 31) and
// its record readied for the load.
hs_rc_t xvpute(xv_putplan_t *plan);
// Moves the plan's values into the member's current record. 0.
hs_rc_t xgmove2(xv_putplan_t *plan, const void *source);
// Stores one value into column n of the member's current record: equal lengths copied, texts blank padded or
// cut, numbers of another length through a double.
hs_rc_t xvputval(xo_member_t *member, int32_t n, const void *value, int32_t length);
// Frees the member's get and put plans (called by xoclose through the member's planfree).
void xvplanfree(xo_member_t *member);
