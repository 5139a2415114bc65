// wheval3: the key ranges of one index node (a comparison, the values of a list, or the combinations of
// value sets and ranges) set one after the other on the index's pointer retrieval, rows read in batches.
#include "wheval3.h"

#include "hslog.h"
#include "ixfile.h"
#include "whlike.h"
#include "whplan.h"

namespace {

hs_rc_t trap(int32_t line, hs_rc_t rc) {
  wherrtrap("wh/src/wheval3", line, rc);
  return WH_RC_NOINDEX;
}

// The key range number `want` of the node, taken from slot 0's key walk: its bounds stay in slot 0's key
// buffer. found is false when the node has fewer ranges.
struct pick_t {
  int32_t want, seen;
  bool found;
  wh_keyvisit_t k;
};

hs_rc_t pick(void *arg, const wh_keyvisit_t *k) {
  auto *p = static_cast<pick_t *>(arg);
  if (p->seen++ < p->want) return 0;
  p->k = *k;
  p->found = true;
  return 1;
}

// Sets the index's retrieval range to key range `combo`; *none when there is no such range.
hs_rc_t setrange(wh_node_t *n, ix_file_t *f, int32_t combo, bool *none) {
  pick_t p{combo, 0, false, {}};
  hs_rc_t rc = whvisitkeys(n, 0, pick, &p);
  if (rc != 0) return rc == WH_RC_BADTREE ? rc : trap(__LINE__, rc);
  *none = !p.found;
  if (!p.found) return 0;
  const wh_keyvisit_t &k = p.k;
  const void *lo = nullptr, *hi = nullptr;
  int32_t lokind = IX_GE, hikind = IX_LE;
  if (k.nkeys == 2) {
    lo = k.lo;
    hi = k.hi;
    lokind = k.locode;
    hikind = k.hicode;
  } else {
    switch (k.code) {
      case IX_EQ: lo = hi = k.lo; break;
      case IX_LT: hi = k.lo; hikind = IX_LT; break;
      case IX_LE: hi = k.lo; break;
      case IX_GT: lo = k.lo; lokind = IX_GT; break;
      case IX_GE: lo = k.lo; break;
      default: return HSTRACE(WH_RC_BADTREE);  // not equal has no key range
    }
  }
  rc = f->IXGSETPNT(f, lo, lokind, lo != nullptr ? k.keylen : 0, hi, hikind, hi != nullptr ? k.keylen : 0, 0);
  return rc == 0 ? 0 : trap(__LINE__, rc);
}

}  // namespace

hs_rc_t wheval3(wh_plan_t *plan, int restart, int64_t *rows, const int64_t *range, int32_t *count) {
  if (plan == nullptr || rows == nullptr || count == nullptr || plan->probe == nullptr ||
      (plan->flags & (EVAL3 | EVAL4)) == 0) {
    if (count != nullptr) *count = 0;
    return HSTRACE(WH_RC_BADARGS);
  }
  wh_node_t *n = plan->probe;
  const int32_t want = *count;
  *count = 0;
  if (n->plan == nullptr || n->plan->openidx == nullptr) return HSTRACE(WH_RC_NOSTRAT);
  ix_file_t *f = n->plan->openidx;
  if (restart) {
    plan->ev3combo = 0;
    plan->ev3newrange = 1;
    plan->ev3done = 0;
  } else if (plan->ev3done) {
    return 0;
  }
  int32_t filled = 0;
  while (filled < want && !plan->ev3done) {
    if (plan->ev3newrange) {
      bool none = false;
      const hs_rc_t rc = setrange(n, f, plan->ev3combo, &none);
      if (rc != 0) {
        *count = filled;
        return rc;
      }
      if (none) {
        plan->ev3done = 1;
        break;
      }
      plan->ev3newrange = 0;
    }
    int32_t got = want - filled;
    const hs_rc_t rc = f->IXGGETPNT(f, range, nullptr, rows + filled, &got);
    if (rc < 0) {
      *count = filled;
      return trap(__LINE__, rc);
    }
    if (got < 0 || got > want - filled) got = 0;
    filled += got;
    if (filled < want) {
      // This range is done: the next one, if the node has another.
      ++plan->ev3combo;
      plan->ev3newrange = 1;
    }
  }
  *count = filled;
  return 0;
}
