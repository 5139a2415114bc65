// Function-call evaluation of WH_FLST nodes. Calls need the function layer's preparation of the call node; a
// tree that reaches the evaluator with an unprepared call is refused as inconsistent.
#include "hslog.h"
#include "wheval.h"

hs_rc_t whfneval(const wh_ctx_t *, wh_node_t *, const void *, wh_node_t *, int, wh_fnstate_t *, int *) {
  return HSTRACE(WH_RC_BADTREE);
}
