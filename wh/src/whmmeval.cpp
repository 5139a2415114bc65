// Minimum and maximum pruning: conditions decided from constants, from the minimum and maximum the table
// keeps per column, and from the lowest and highest key of an index, before any row is read.
#include "whmmeval.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "daidx.h"
#include "daiom.h"
#include "daliom.h"
#include "dapub.h"
#include "dariom.h"
#include "hsenc64.h"
#include "hslog.h"
#include "hsmem.h"
#include "hsnls.h"
#include "hsutil.h"
#include "wheval.h"
#include "whprtree.h"

namespace {

// A literal-shaped node over a value: a double or a text of len bytes.
void numnode(wh_node_t *n, double d) {
  std::memset(static_cast<void *>(n), 0, sizeof *n);
  n->kind = WH_LITN;
  n->u.litn.value = d;
}
void txtnode(wh_node_t *n, const void *p, int32_t len) {
  std::memset(static_cast<void *>(n), 0, sizeof *n);
  n->kind = WH_LITC;
  n->u.litc.text = static_cast<char *>(const_cast<void *>(p));
  n->u.litc.len = len;
}

// Sign of a - b under the WHERE's order (whcmpop: 1 less, 2 equal, 4 greater).
int sign(const wh_ctx_t *ctx, const wh_node_t *a, const wh_node_t *b) {
  const int c = whcmpop(ctx, a, b, 0);
  return c == 1 ? -1 : c == 2 ? 0 : 1;
}

// The table of outcomes from c = sign(literal - minimum) and d = sign(literal - maximum).
int32_t decide(int32_t kind, int c, int d) {
  switch (kind) {
    case WH_CEQ:
      if (c < 0 || d > 0) return WH_ALWAYS_FALSE;
      return c == 0 && d == 0 ? WH_ALWAYS_TRUE : WH_POTENTIAL_TRUE;
    case WH_CNE:
      if (c < 0 || d > 0) return WH_ALWAYS_TRUE;
      return c == 0 && d == 0 ? WH_ALWAYS_FALSE : WH_POTENTIAL_TRUE;
    case WH_CLT:
      if (d > 0) return WH_ALWAYS_TRUE;
      return c <= 0 ? WH_ALWAYS_FALSE : WH_POTENTIAL_TRUE;
    case WH_CLE:
      if (d >= 0) return WH_ALWAYS_TRUE;
      return c < 0 ? WH_ALWAYS_FALSE : WH_POTENTIAL_TRUE;
    case WH_CGT:
      if (c < 0) return WH_ALWAYS_TRUE;
      return d >= 0 ? WH_ALWAYS_FALSE : WH_POTENTIAL_TRUE;
    case WH_CGE:
      if (c <= 0) return WH_ALWAYS_TRUE;
      return d > 0 ? WH_ALWAYS_FALSE : WH_POTENTIAL_TRUE;
    default:
      return WH_POTENTIAL_TRUE;
  }
}

// A literal against the bounds (given as literal-shaped nodes).
int32_t litcase(const wh_ctx_t *ctx, int32_t kind, const wh_node_t *lit, const wh_node_t *lo, const wh_node_t *hi) {
  if (lit->kind != WH_LITN && lit->kind != WH_LITC) return WH_POTENTIAL_TRUE;
  if ((lit->kind == WH_LITN) != (lo->kind == WH_LITN)) return WH_POTENTIAL_TRUE;
  return decide(kind, sign(ctx, lit, lo), sign(ctx, lit, hi));
}

bool isrange(int k) { return k >= WH_RANB && k <= WH_RANN; }

hs_rc_t rangecase(const wh_ctx_t *ctx, const wh_node_t *r, const wh_node_t *lo, const wh_node_t *hi, int32_t *out) {
  const wh_node_t *a = whgetkid(r, 0), *b = whgetkid(r, 1);
  if (a == nullptr || b == nullptr) return HSTRACE(WH_RC_BADTREE);
  const bool lowin = r->kind == WH_RANB || r->kind == WH_RANL;
  const bool highin = r->kind == WH_RANB || r->kind == WH_RANH;
  const int32_t low = litcase(ctx, lowin ? WH_CGE : WH_CGT, a, lo, hi);
  if (low != WH_ALWAYS_TRUE) {
    *out = low;
    return 0;
  }
  *out = litcase(ctx, highin ? WH_CLE : WH_CLT, b, lo, hi);
  return 0;
}

hs_rc_t valcase(const wh_ctx_t *ctx, int32_t kind, const wh_node_t *val, const wh_node_t *lo, const wh_node_t *hi,
                int32_t *out) {
  *out = WH_POTENTIAL_TRUE;
  if (val == nullptr) return HSTRACE(WH_RC_BADTREE);
  if (val->kind == WH_LITN || val->kind == WH_LITC) {
    *out = litcase(ctx, kind, val, lo, hi);
    return 0;
  }
  if (isrange(val->kind)) return rangecase(ctx, val, lo, hi, out);
  if (val->kind != WH_SET && val->kind != WH_STNX) return 0;
  const int32_t n = whkidcount(val);
  bool open = false;
  for (int32_t i = 0; i < n; ++i) {
    const wh_node_t *e = whgetkid(val, i);
    if (e == nullptr) return HSTRACE(WH_RC_BADTREE);
    int32_t o = WH_POTENTIAL_TRUE;
    if (isrange(e->kind)) {
      hs_rc_t rc = rangecase(ctx, e, lo, hi, &o);
      if (rc != 0) return rc;
    } else {
      o = litcase(ctx, WH_CEQ, e, lo, hi);
    }
    if (o == WH_ALWAYS_TRUE) {
      *out = WH_ALWAYS_TRUE;
      return 0;
    }
    if (o == WH_POTENTIAL_TRUE) open = true;
    if (o == WH_ALWAYS_FALSE && open) return 0;
  }
  *out = open || n == 0 ? WH_POTENTIAL_TRUE : WH_ALWAYS_FALSE;
  return 0;
}

bool iscmp(int k) { return k >= WH_CEQ && k <= WH_CGE; }
bool istcmp(int k) { return k >= WH_CTEQ && k <= WH_CTGE; }

// The column's stored minimum and maximum, copied under the table's minimum/maximum lock (cursors widen
// them while rows are written): false when the column keeps none.
bool colminmax(wh_plan_t *plan, const wh_node_t *col, std::vector<uint8_t> *lo, std::vector<uint8_t> *hi,
               bool *num) {
  if (plan == nullptr || plan->table == nullptr || plan->table->fcb == nullptr) return false;
  da_fcb_t *fcb = plan->table->fcb;
  const int32_t c = col->u.name.colnum;
  if (fcb->vars == nullptr || c < 1 || c > static_cast<int32_t>(fcb->hdr.ncols)) return false;
  std::lock_guard<std::mutex> g(fcb->mmmtx);
  const da_namestr_t &v = fcb->vars[c - 1];
  if ((v.flags & DA_VF_MMSTORED) == 0 || v.min == nullptr || v.max == nullptr) return false;
  *num = v.type == DA_VT_NUM;
  const size_t n = *num ? 8 : static_cast<size_t>(v.nlng);
  lo->assign(v.min, v.min + n);
  hi->assign(v.max, v.max + n);
  if (*num) {
    // Table storage orders every double whose exponent bits are all ones below the numbers, so once a column
    // holds an infinity or a NaN that is not a missing value its stored minimum is that value and its maximum
    // leaves out a positive infinity: such bounds do not bound the column in this order and decide nothing.
    for (const std::vector<uint8_t> *b : {lo, hi}) {
      const double d = dale_getdbl(b->data());
      uint64_t bits;
      std::memcpy(&bits, &d, 8);
      if (((bits >> 52) & 0x7ffu) == 0x7ffu && (bits >> 48) != 0xFFFFu) return false;
    }
  }
  return true;
}

hs_rc_t preeval(wh_plan_t *plan, wh_node_t *node, int32_t *answer, int depth) {
  *answer = 0;
  if (node == nullptr) return 0;
  if (depth > WH_MAXDEPTH) return HSTRACE(WH_RC_BADTREE);
  const int k = node->kind;
  if (k == WH_LITN) {
    const double d = node->u.litn.value;
    *answer = d == 0.0 || hsmisstyp(d) != 0 ? 1 : 2;
    return 0;
  }
  if (k == WH_LITC) {
    const char *t = node->u.litc.text != nullptr ? node->u.litc.text : node->u.litc.buf;
    *answer = whtrimlen(t, node->u.litc.len) == 0 ? 1 : 2;
    return 0;
  }
  if (k == WH_LAND || k == WH_LOR) {
    const bool isand = k == WH_LAND;
    const int32_t n = whkidcount(node);
    bool all = true;
    for (int32_t i = 0; i < n; ++i) {
      wh_node_t *c = whgetkid(node, i);
      if (c == nullptr) return HSTRACE(WH_RC_BADTREE);
      int32_t a = 0;
      hs_rc_t rc = preeval(plan, c, &a, depth + 1);
      if (rc != 0) return rc;
      if (a == (isand ? 1 : 2)) {
        *answer = a;
        return 0;
      }
      if (a != (isand ? 2 : 1)) all = false;
    }
    // All children decided the neutral way; an AND or OR without children is always true.
    *answer = !all ? 0 : n == 0 || isand ? 2 : 1;
    return 0;
  }
  const bool cond = k == WH_IN || k == WH_NIN || iscmp(k) || istcmp(k);
  if (!cond) return 0;
  wh_node_t *c0 = whgetkid(node, 0), *c1 = whgetkid(node, 1);
  if (c0 == nullptr) return HSTRACE(WH_RC_BADTREE);
  if (c0->kind == WH_NAME) {
    if (c1 == nullptr || !(k == WH_IN || iscmp(k))) return 0;
    std::vector<uint8_t> lo, hi;
    bool num = false;
    if (!colminmax(plan, c0, &lo, &hi, &num)) return 0;
    double dl = 0, dh = 0;
    if (num) {
      dl = dale_getdbl(lo.data());
      dh = dale_getdbl(hi.data());
    }
    int32_t out = 0;
    hs_rc_t rc = whmmeval(plan != nullptr ? &plan->ctx : nullptr, k, c1, num ? static_cast<const void *>(&dl) : lo.data(),
                          num ? static_cast<const void *>(&dh) : hi.data(), num ? 8 : static_cast<int32_t>(lo.size()),
                          &out);
    if (rc != 0) return rc;
    if (out == WH_ALWAYS_TRUE) *answer = 2;
    if (out == WH_ALWAYS_FALSE) *answer = 1;
    if (*answer != 0 && plan != nullptr && plan->trace != nullptr) {
      std::fprintf(static_cast<FILE *>(plan->trace), "whinit: minmax prevalue on col %.*s is %s\n",
                   static_cast<int>(c0->u.name.namelen), c0->u.name.name, *answer == 2 ? "TRUE" : "FALSE");
    }
    return 0;
  }
  const int32_t n = whkidcount(node);
  for (int32_t i = 0; i < n; ++i) {
    const wh_node_t *c = whgetkid(node, i);
    if (c == nullptr) return HSTRACE(WH_RC_BADTREE);
    if (c->kind != WH_LITN && c->kind != WH_LITC) return 0;
  }
  int t = 0;
  hs_rc_t rc = wheval(plan != nullptr ? &plan->ctx : nullptr, node, nullptr, nullptr, 1, nullptr, &t);
  if (rc != 0) return rc;
  *answer = t ? 2 : 1;
  return 0;
}

// ---- The index-statistics check --------------------------------------------------------------------------

}  // namespace

hs_rc_t whpackkids(wh_node_t *node) {
  if (node == nullptr || node->kind < WH_FIRSTOP) return HSTRACE(WH_RC_BADTREE);
  std::vector<wh_node_t *> kids;
  const int32_t n = whkidcount(node);
  for (int32_t i = 0; i < n; ++i) {
    if (wh_node_t *c = whgetkid(node, i)) kids.push_back(c);
  }
  const int32_t m = static_cast<int32_t>(kids.size());
  wh_node_t *chain = node;
  for (int32_t i = 0; i < m; ++i) {
    if (i > 0 && i % WH_KIDS == 0) chain = chain->u.op.next;
    chain->u.op.kids[i % WH_KIDS] = kids[static_cast<size_t>(i)];
  }
  for (int32_t i = m; i < ((m + WH_KIDS - 1) / WH_KIDS) * WH_KIDS; ++i) chain->u.op.kids[i % WH_KIDS] = nullptr;
  wh_node_t *surplus = m == 0 ? node->u.op.next : chain->u.op.next;
  (m == 0 ? node : chain)->u.op.next = nullptr;
  if (m == 0) std::memset(node->u.op.kids, 0, sizeof node->u.op.kids);
  while (surplus != nullptr) {
    wh_node_t *next = surplus->u.op.next;
    surplus->u.op.count = 0;
    whfreenode(surplus, nullptr, nullptr);
    surplus = next;
  }
  node->u.op.count = m;
  return 0;
}

void whfreeshell(wh_node_t *node) {
  for (int32_t i = 0; i < WH_KIDS; ++i) node->u.op.kids[i] = nullptr;
  wh_node_t *chain = node->u.op.next;
  node->u.op.next = nullptr;
  node->u.op.count = 0;
  while (chain != nullptr) {
    wh_node_t *next = chain->u.op.next;
    whfreenode(chain, nullptr, nullptr);
    chain = next;
  }
  whfreenode(node, nullptr, nullptr);
}

namespace {

// A literal in the byte form of a one-column key of keylen bytes; false when it has none that can be
// compared soundly (numeric keys narrower than a double, texts longer than the key or transcoded keys).
bool litkey(const wh_plan_t *plan, const wh_node_t *lit, int32_t keylen, bool numkey, uint8_t *out) {
  if (lit == nullptr) return false;
  if (lit->kind == WH_LITN) {
    if (!numkey || keylen != 8) return false;
    std::memcpy(out, &lit->u.litn.value, 8);
    hsdkey(out, 8);
    return true;
  }
  if (lit->kind != WH_LITC || numkey || plan->notordered) return false;
  const char *t = lit->u.litc.text != nullptr ? lit->u.litc.text : lit->u.litc.buf;
  const int32_t len = whtrimlen(t, lit->u.litc.len);
  if (lit->u.litc.len <= 0 || len > keylen) return false;
  std::memset(out, ' ', static_cast<size_t>(keylen));
  if (plan->ctx.tabenc != nullptr && plan->ctx.tabenc->blankfill != nullptr) {
    plan->ctx.tabenc->blankfill(plan->ctx.tabenc, out, static_cast<size_t>(keylen));
  }
  std::memcpy(out, t, static_cast<size_t>(len));
  return true;
}

int bsign(const uint8_t *a, const uint8_t *b, int32_t n) {
  const int c = std::memcmp(a, b, static_cast<size_t>(n));
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Decides one usable leaf against its index's key range; may drop values of a set it decides in part.
hs_rc_t leafstat(wh_plan_t *plan, wh_node_t *node, int32_t *outcome) {
  *outcome = WH_POTENTIAL_TRUE;
  const wh_nodeplan_t *p = node->plan;
  const da_icbpub_t *ix = p->chosen;
  if (p->usable != 3 || ix == nullptr || ix->ncols != 1 || ix->low == nullptr || ix->high == nullptr ||
      ix->keylen <= 0 || ix->statA <= 0 || ix->cols == nullptr || ix->cols[0] == nullptr) {
    return 0;
  }
  const int32_t L = ix->keylen;
  // The statistics decide only while they describe every row: counted over the table's present row count
  // and holding a range (appends reset the in-memory range to an empty one and widen it by their own keys
  // alone, so after rows are added it no longer covers the table until statistics are stored anew).
  if (plan->table == nullptr || plan->table->hdr == nullptr || ix->statA != plan->table->hdr->rows ||
      std::memcmp(ix->low, ix->high, static_cast<size_t>(L)) > 0) {
    return 0;
  }
  const bool numkey = ix->cols[0]->type == DA_VT_NUM;
  wh_node_t *val = whgetkid(node, 1);
  if (val == nullptr) return HSTRACE(WH_RC_BADTREE);
  std::vector<uint8_t> key(static_cast<size_t>(L)), key2(static_cast<size_t>(L));
  switch (p->keyclass) {
    case 1:
      if (litkey(plan, val, L, numkey, key.data())) {
        *outcome = decide(node->kind, bsign(key.data(), ix->low, L), bsign(key.data(), ix->high, L));
      }
      return 0;
    case 2: {
      const int32_t n = whkidcount(val);
      int32_t marked = 0;
      for (int32_t i = 0; i < n; ++i) {
        wh_node_t *e = whgetkid(val, i);
        if (e == nullptr) return HSTRACE(WH_RC_BADTREE);
        if (!litkey(plan, e, L, numkey, key.data())) return 0;  // a value the keys cannot judge: undecided
        const int c = bsign(key.data(), ix->low, L), d = bsign(key.data(), ix->high, L);
        if (c == 0 && d == 0) {
          *outcome = WH_ALWAYS_TRUE;
          return 0;
        }
        if (c < 0 || d > 0) {
          e->plan->flags |= WH_PF_OUTRANGE;
          ++marked;
        }
      }
      if (marked == n && n > 0) {
        *outcome = WH_ALWAYS_FALSE;
      } else if (marked > 0) {
        for (int32_t i = 0; i < n; ++i) {
          wh_node_t *e = whgetkid(val, i);
          if ((e->plan->flags & WH_PF_OUTRANGE) != 0) {
            whsetkid(val, i, nullptr);
            whfree(&e, nullptr, nullptr);
          }
        }
        whpackkids(val);
      }
      return 0;
    }
    case 3: {
      const wh_node_t *r = whgetkid(val, 0);
      if (whkidcount(val) != 1 || r == nullptr || !isrange(r->kind)) return 0;
      if (!litkey(plan, whgetkid(r, 0), L, numkey, key.data()) ||
          !litkey(plan, whgetkid(r, 1), L, numkey, key2.data())) {
        return 0;
      }
      const bool lowin = r->kind == WH_RANB || r->kind == WH_RANL;
      const bool highin = r->kind == WH_RANB || r->kind == WH_RANH;
      const int lo_hi = bsign(key.data(), ix->high, L), hi_lo = bsign(key2.data(), ix->low, L);
      if (lo_hi > 0 || (lo_hi == 0 && !lowin) || hi_lo < 0 || (hi_lo == 0 && !highin)) {
        *outcome = WH_ALWAYS_FALSE;
        return 0;
      }
      const int lo_lo = bsign(key.data(), ix->low, L), hi_hi = bsign(key2.data(), ix->high, L);
      if ((lo_lo < 0 || (lo_lo == 0 && lowin)) && (hi_hi > 0 || (hi_hi == 0 && highin))) {
        *outcome = WH_ALWAYS_TRUE;
      }
      return 0;
    }
    default:
      return 0;
  }
}

void tracedecided(wh_plan_t *plan, const wh_node_t *node, int32_t outcome) {
  if (plan == nullptr || plan->trace == nullptr) return;
  auto *out = static_cast<FILE *>(plan->trace);
  std::fprintf(out, "whinit: pruning INDEX node which is trivially %s\n",
               outcome == WH_ALWAYS_TRUE ? "TRUE" : "FALSE");
  whprtree(nullptr, node, out);
}

hs_rc_t idxstat(wh_plan_t *plan, wh_node_t **at, int32_t *outcome, int depth) {
  *outcome = WH_POTENTIAL_TRUE;
  wh_node_t *node = *at;
  if (node == nullptr) return 0;
  if (depth > WH_MAXDEPTH) return HSTRACE(WH_RC_BADTREE);
  if (node->kind == WH_LAND || node->kind == WH_LOR) {
    const bool isand = node->kind == WH_LAND;
    const int32_t decides = isand ? WH_ALWAYS_FALSE : WH_ALWAYS_TRUE;
    const int32_t n = whkidcount(node);
    bool removed = false;
    for (int32_t i = 0; i < n; ++i) {
      wh_node_t *c = whgetkid(node, i);
      if (c == nullptr) return HSTRACE(WH_RC_BADTREE);
      if (c->plan->usable != 3) continue;
      int32_t o = 0;
      wh_node_t *was = c;
      hs_rc_t rc = idxstat(plan, &c, &o, depth + 1);
      if (rc != 0) return rc;
      if (o == decides) {
        // The child decided the node: it is gone already; the rest goes with the node.
        whsetkid(node, i, nullptr);
        whfree(at, nullptr, nullptr);
        *outcome = o;
        return 0;
      }
      if (c != was || o != WH_POTENTIAL_TRUE) {
        whsetkid(node, i, c);
        if (c == nullptr) removed = true;
      }
    }
    if (!removed) return 0;
    whpackkids(node);
    const int32_t m = whkidcount(node);
    if (m == 0) {
      *outcome = isand ? WH_ALWAYS_TRUE : WH_ALWAYS_FALSE;
      whfreeshell(node);
      *at = nullptr;
    } else if (m == 1) {
      *at = whgetkid(node, 0);
      whfreeshell(node);
    }
    return 0;
  }
  hs_rc_t rc = leafstat(plan, node, outcome);
  if (rc != 0) return rc;
  if (*outcome != WH_POTENTIAL_TRUE) {
    tracedecided(plan, node, *outcome);
    whfree(at, nullptr, nullptr);
  }
  return 0;
}

}  // namespace

hs_rc_t whidxstat(wh_plan_t *plan, wh_node_t **at, int32_t *outcome) {
  if (plan == nullptr || at == nullptr || outcome == nullptr) return HSTRACE(WH_RC_BADTREE);
  return idxstat(plan, at, outcome, 0);
}

hs_rc_t whmmeval(const wh_ctx_t *ctx, int32_t kind, const wh_node_t *val, const void *min, const void *max,
                 int32_t collen, int32_t *outcome) {
  *outcome = WH_POTENTIAL_TRUE;
  if (val == nullptr) return 0;
  wh_node_t lo, hi;
  // The bounds take the value node's type: doubles for numbers, texts of the column's length otherwise.
  const wh_node_t *probe = val;
  if (isrange(val->kind) || val->kind == WH_SET || val->kind == WH_STNX) probe = whgetkid(val, 0);
  if (probe != nullptr && isrange(probe->kind)) probe = whgetkid(probe, 0);
  if (probe == nullptr) return isrange(val->kind) ? HSTRACE(WH_RC_BADTREE) : 0;
  if (probe->kind == WH_LITN) {
    double a, b;
    std::memcpy(&a, min, 8);
    std::memcpy(&b, max, 8);
    numnode(&lo, a);
    numnode(&hi, b);
  } else {
    txtnode(&lo, min, collen);
    txtnode(&hi, max, collen);
  }
  return valcase(ctx, kind, val, &lo, &hi, outcome);
}

hs_rc_t whpreeval(wh_plan_t *plan, wh_node_t *node, int32_t *answer) { return preeval(plan, node, answer, 0); }
