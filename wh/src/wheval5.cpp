// wheval5: the index statistics scan over each index node's key ranges.
#include "wheval5.h"

#include "hslog.h"
#include "ixfile.h"
#include "wheval1.h"
#include "wheval3.h"
#include "whlike.h"
#include "whplan.h"

namespace {

hs_rc_t trap(int32_t line, hs_rc_t rc) {
  wherrtrap("wh/src/wheval5", line, rc);
  return WH_RC_NOINDEX;
}

struct scan_t {
  ix_file_t *f;
  ix_keystats_t *acc;
  hs_rc_t rc;
};

hs_rc_t perrange(void *arg, const wh_keyvisit_t *k) {
  auto *s = static_cast<scan_t *>(arg);
  ix_range_t lo, hi;
  lo.keylen = hi.keylen = k->keylen;
  lo.kind = IX_GE;
  hi.kind = IX_LE;
  if (k->nkeys == 2) {
    lo.key = k->lo;
    hi.key = k->hi;
    lo.kind = k->locode;
    hi.kind = k->hicode;
  } else {
    switch (k->code) {
      case IX_EQ: lo.key = hi.key = k->lo; break;
      case IX_LT: hi.key = k->lo; hi.kind = IX_LT; break;
      case IX_LE: hi.key = k->lo; break;
      case IX_GT: lo.key = k->lo; lo.kind = IX_GT; break;
      case IX_GE: lo.key = k->lo; break;
      default: s->rc = HSTRACE(WH_RC_BADTREE); return s->rc;
    }
  }
  const hs_rc_t rc = s->f->keystats(s->f, &lo, &hi, s->acc);
  if (rc != 0) s->rc = trap(__LINE__, rc);
  return s->rc;
}

hs_rc_t node(wh_node_t *n, ix_keystats_t *acc, int depth) {
  if (n == nullptr || depth > WH_MAXDEPTH) return HSTRACE(WH_RC_BADTREE);
  if (n->kind == WH_LAND || n->kind == WH_LOR) {
    const int32_t k = whkidcount(n);
    for (int32_t i = 0; i < k; ++i) {
      wh_node_t *c = whgetkid(n, i);
      if (c == nullptr) return HSTRACE(WH_RC_BADTREE);
      if (c->kind != WH_LAND && c->kind != WH_LOR && !whisidxnode(c)) continue;
      hs_rc_t rc = node(c, acc, depth + 1);
      if (rc != 0) return rc;
    }
    return 0;
  }
  if (!whisidxnode(n) || n->kind == WH_CNE || n->plan->keyclass == 4 || n->plan->keyclass == 5) {
    return HSTRACE(WH_RC_BADTREE);
  }
  scan_t s{n->plan->openidx, acc, 0};
  const hs_rc_t rc = whvisitkeys(n, 0, perrange, &s);
  if (s.rc != 0) return s.rc;
  return rc == 0 || rc == WH_RC_BADTREE ? rc : trap(__LINE__, rc);
}

}  // namespace

hs_rc_t wheval5(wh_plan_t *plan, ix_keystats_t *acc) {
  if (plan == nullptr || acc == nullptr) return HSTRACE(WH_RC_BADARGS);
  if ((plan->flags & EVAL5) == 0) return HSTRACE(WH_RC_NOSTRAT);
  if (plan->idxtree == nullptr) return HSTRACE(WH_RC_BADTREE);
  return node(plan->idxtree, acc, 0);
}
