// whinitsrv: the shared planner with the session's special names and the row-tree scan made once at
// planning; whgetseglist: the segment list of an EVAL1 plan.
#include "whinitsrv.h"

#include "dapub.h"
#include "dariom.h"
#include "hslog.h"
#include "whgetrowtree.h"
#include "whinitj.h"
#include "whmeta.h"
#include "whstrat.h"

hs_rc_t whinitsrv(hs_nlsenc_t *whenc, const wh_stored_t *where, da_fid_t *table, uint32_t request, int32_t *threads,
                  uint32_t *result, FILE *trace, int32_t nexcl, const wh_exclidx_t *excl, HPDGCB *gcb,
                  whgs_t *gs, wh_plan_t **planp) {
  wh_probe_t probe;
  wh_probe_t *offer = whgsprobedesc(gs, table, &probe) == 1 ? &probe : nullptr;
  hs_rc_t rc =
      whinit(whenc, where, table, request | WH_REQ_SERVER, threads, result, trace, nexcl, excl, gcb, offer, planp);
  if (rc == 1) {
    // A decision taken before would end planning without a plan, and the member's rows would go unread. A
    // fresh descriptor is never decided, so this does not happen; should it, the member is planned again
    // without probing.
    rc = whinit(whenc, where, table, request | WH_REQ_SERVER, threads, result, trace, nexcl, excl, gcb, nullptr,
                planp);
  }
  if (rc == 0 && result != nullptr) whgsprobenote(gs, *result);
  if (rc == 0 && planp != nullptr) whscanrowtree(*planp);
  return rc;
}

void whsrvgate(wh_plan_t *plan, FILE *trace) {
  if (plan == nullptr || plan->table == nullptr) return;
  da_fid_t *t = plan->table;
  if (t->lib == nullptr || t->lib->hconn == nullptr) return;
  if ((plan->flags & WH_SEGNONE) != 0 || plan->idxtree != nullptr) return;
  if (t->hdr != nullptr && (t->hdr->flags & 0x100) != 0) {
    if (trace != nullptr) std::fputs("whinit: cannot do where pushdown; table is a cluster member\n", trace);
    return;
  }
  hs_fsctx_t ctx = {nullptr, nullptr};
  whinitj(&ctx, plan->root, trace, &plan->pushpath, t, trace != nullptr ? 1 : 0);
  if (trace != nullptr && plan->pushpath != nullptr) {
    std::fputs("WHERE processing Hadoop cluster optimization candidate\n", trace);
    std::fflush(trace);
  }
}

hs_rc_t whgetseglist(const wh_plan_t *plan, ix_rowset_t **seglist) {
  if (plan == nullptr || seglist == nullptr) return HSTRACE(WH_RC_BADARGS);
  *seglist = plan->seglist;
  return 0;
}
