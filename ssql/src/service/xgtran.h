// Record transfer plans: the column moves from one record layout to another, collected once (adjacent moves
// merged) and then applied to every row.
#pragma once

#include <cstdint>

#include "hsrc.h"

constexpr hs_rc_t XG_RC_BADTYPE = hs_rc(0xFFFFFFFF);  // a move of a type other than numeric or character
constexpr hs_rc_t XG_RC_NOMEM = hs_rc(0x80010003);

// One move: bytes of the source at an offset to the target at an offset; the kind is 32 numeric, 128
// character.
struct xg_move_t {
  int64_t srcoff, srclen, tgtoff, tgtlen;
  int32_t kind;
};

struct xg_plan_t {
  int64_t count = 0;        // moves recorded
  int64_t capacity = 0;     // room (the column count given at the start)
  xg_move_t *moves = nullptr;
  int32_t done = 0;         // finished: the plan may be applied
};

// Starts a plan with room for `ncols` moves; *word is cleared. 0 or 0x80010003.
hs_rc_t xgtrani(xg_plan_t **out, int32_t ncols, int32_t *word);
// Adds one move (type 1 numeric, 2 character). A move that continues the previous one in both records joins
// it. Another type frees the plan and returns -1: the caller forgets the plan.
hs_rc_t xgtrand(xg_plan_t *plan, int32_t type, int64_t srcoff, int64_t srclen, int64_t tgtoff, int64_t tgtlen);
// Finishes the plan. 0.
hs_rc_t xgtrane(xg_plan_t *plan);
// Applies a finished plan to one row (a shorter target column is cut, a longer one padded: numeric with
// zeros, character with blanks).
void xgtranrun(const xg_plan_t *plan, const void *src, void *dst);
// Frees a plan; null accepted.
void xgtranfree(xg_plan_t *plan);
