// whpktext: a stored WHERE tree rebuilt into a plan of its own (no special names resolved) and rendered with
// the WHERE text renderer.
#include "whpktext.h"

#include "hslog.h"
#include "vnwhere.h"
#include "whtotext.h"
#include "whunpacksrv.h"

hs_rc_t whpktext(const wh_stored_t *where, char **out) {
  if (out == nullptr) return HSTRACE(WH_RC_BADARGS);
  *out = nullptr;
  if (where == nullptr || where->bytes == nullptr) return HSTRACE(WH_RC_BADARGS);
  wh_plan_t *plan = nullptr;
  hs_rc_t rc = whplanalloc(&plan);
  if (rc != 0) return rc;
  rc = whunpackctx(nullptr, where, plan, &plan->root);
  // An empty root (kind 0) is no node.
  if (rc == 0 && plan->root != nullptr && plan->root->kind == WH_NULL) whfree(&plan->root, nullptr, nullptr);
  if (rc == 0) rc = whtotext(plan, out);
  vnwhfree(plan);
  return rc;
}
