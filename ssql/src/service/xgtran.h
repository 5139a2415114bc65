// Record transfer plans: the column moves from one record layout to another, collected once and compiled
// through the kernel's code generator into one routine, qvgxgmove, that moves a row (or a block of rows).
#pragma once

#include <cstdint>

#include "hsrc.h"
#include "xmfreeobj.h"

constexpr hs_rc_t XG_RC_BADTYPE = hs_rc(0xFFFFFFFF);  // a move of a type other than numeric or character
constexpr hs_rc_t XG_RC_NOMEM = hs_rc(0x80010003);
constexpr hs_rc_t XG_RC_NOGEN = hs_rc(0x8001000F);    // no code-generator instance, or the text did not compile

constexpr int32_t XG_OPT_LOOP = 0x1;  // the routine loops over a block of rows

constexpr int32_t XG_KIND_NUM = 32;
constexpr int32_t XG_KIND_CHAR = 128;

// One recorded move between two offsets; the kind is 32 numeric, 128 character.
struct xg_move_t {
  int64_t srcoff, srclen, tgtoff, tgtlen;
  int32_t kind;
};

// The move table: the count, then the moves in the order they were added.
struct xg_movetab_t {
  int64_t count;
  xg_move_t move[1];
};

// The compiled routine: source and target records, their row lengths and the number of rows (a plan without
// the loop option moves one row and ignores the last three).
using xg_movefn_t = void (*)(char *basefrom, char *baseto, long long obssize, long long tobssize, long long numobs);

// A plan (C heap, zeroed). It starts with the compiled-object head, so xmfreeobj releases it.
struct xg_plan_t {
  hs_genobj_t obj;          // instance, module, and the move table (xg_movetab_t) as the object's table
  xg_movefn_t qvgxgmove;    // the compiled routine, null until xgtrane
  int64_t capacity;         // room in the move table
  int32_t srcrep, tgtrep;   // numeric representation codes (1: this machine's)
  void *transcoder;         // character transcoder, null for none
  int32_t begun;            // set once the first move was added (the loop head emitted)
  int32_t options;          // XG_OPT_LOOP
};

inline xg_movetab_t *xgmoves(const xg_plan_t *p) { return static_cast<xg_movetab_t *>(p->obj.table); }

// Starts a plan with room for `ncols` moves and emits the routine's prologue; *word is cleared. 0,
// 0x80010003, or 0x8001000F without a code-generator instance (logged; nothing is left).
hs_rc_t xgtrani(xg_plan_t **out, int32_t ncols, int32_t options, int32_t srcrep, int32_t tgtrep, void *transcoder,
                int32_t *word);
// Adds one move (type 1 numeric, 2 character): from the source address (or, when null, the source record) at
// the source offset, to the target address (or the target record) at the target offset. A move between two
// records is recorded and emitted at the end; one with an address is emitted at once. Another type frees the
// plan and returns -1: the caller forgets the plan.
hs_rc_t xgtrand(xg_plan_t *plan, int32_t type, const void *srcaddr, int64_t srcoff, int64_t srclen, void *tgtaddr,
                int64_t tgtoff, int64_t tgtlen);
// Emits the recorded moves (equal-length moves that continue each other merged into one copy) and the end,
// compiles and looks the routine up. 0x8001000F when the text does not compile: the plan is freed.
hs_rc_t xgtrane(xg_plan_t *plan);
// One row through a compiled plan without the loop option: the row cost is this one call.
inline void xgtranrun(const xg_plan_t *plan, const void *src, void *dst) {
  plan->qvgxgmove(const_cast<char *>(static_cast<const char *>(src)), static_cast<char *>(dst), 0, 0, 0);
}
// A block of rows through a compiled plan with the loop option.
inline void xgtranblock(const xg_plan_t *plan, const void *src, void *dst, int64_t srcstride, int64_t dststride,
                        int64_t rows) {
  plan->qvgxgmove(const_cast<char *>(static_cast<const char *>(src)), static_cast<char *>(dst), srcstride, dststride,
                  rows);
}
// The text emitted so far (for the logs and the tests).
const char *xgtext(const xg_plan_t *plan);
