// wheval1: one segment's qualifying rows from the INDEX tree (ANDs and ORs of index conditions, each
// answered by its index's segment operations or its pre-evaluated rows), with the whole-segment fill and the
// removal of deleted rows.
#include "wheval1.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "daidx.h"
#include "dariom.h"
#include "hslog.h"
#include "ixfile.h"
#include "ixhysegl.h"
#include "ixrowset.h"
#include "whlike.h"
#include "whplan.h"

namespace {

constexpr uint32_t kShared = 0x10;  // table flag: a shared data file whose plan may be out of date
// An index that holds no part for the request's segment: a hybrid index answers that the segment lies at or
// beyond its segment count, a segmented B-tree that its directory names no subtree for the segment's rows.
constexpr hs_rc_t kGone = hs_rc(0x80000521), kNoView = hs_rc(0x80000516);

hs_rc_t trap(int32_t line, hs_rc_t rc) {
  wherrtrap("wh/src/wheval1", line, rc);
  return WH_RC_NOINDEX;
}

struct seg_t {
  wh_plan_t *plan;
  int64_t seg, S, N;
  int32_t slot;
  bool current;
};

struct keyarg_t {
  const seg_t *e;
  ix_file_t *f;
  ix_rowset_t *acc;
  hs_rc_t rc;
  bool stopped;  // an out-of-date plan met a key no longer in the index: what was found stands
};

hs_rc_t newset(ix_rowset_t **s) { return ixslnew(s) == 0 ? 0 : WH_RC_NOINDEX; }

// ORs (or ANDs) b into *acc, freeing b; *acc takes b when empty.
hs_rc_t combine(ix_rowset_t **acc, ix_rowset_t *b, int op) {
  if (*acc == nullptr) {
    *acc = b;
    return 0;
  }
  if (b->segsize < 0) b->segsize = (*acc)->segsize;
  if ((*acc)->segsize < 0) (*acc)->segsize = b->segsize;
  const hs_rc_t rc = ixslbool(*acc, b, *acc, op);
  ixslfree(b);
  return rc == 0 ? 0 : trap(__LINE__, rc);
}

hs_rc_t perkey(void *arg, const wh_keyvisit_t *k) {
  auto *a = static_cast<keyarg_t *>(arg);
  ix_rowset_t *s = nullptr;
  if (newset(&s) != 0) {
    a->rc = trap(__LINE__, WH_RC_NOMEM);
    return a->rc;
  }
  ix_range_t lo, hi;
  lo.set = s;
  lo.key = k->lo;
  lo.keylen = k->keylen;
  lo.start = a->e->seg * a->e->S + 1;
  hs_rc_t rc;
  if (k->nkeys == 1) {
    lo.kind = k->code;
    rc = a->f->initseg(a->f, &lo, a->e->slot, 0);
  } else {
    lo.kind = k->locode;
    hi.key = k->hi;
    hi.keylen = k->keylen;
    hi.kind = k->hicode;
    hi.start = lo.start;
    rc = a->f->pnt(a->f, &lo, &hi, a->e->slot);
  }
  if (rc != 0) {
    ixslfree(s);
    if (!a->e->current && (rc == kGone || rc == kNoView)) {
      a->stopped = true;
      return 1;
    }
    a->rc = trap(__LINE__, rc);
    return a->rc;
  }
  if (s->segsize < 0) s->segsize = a->e->S;
  a->rc = combine(&a->acc, s, IX_OR);
  return a->rc;
}

hs_rc_t evalnode(const seg_t &e, wh_node_t *n, ix_rowset_t **out, int depth);

hs_rc_t evalop(const seg_t &e, wh_node_t *n, ix_rowset_t **out, int depth) {
  const int op = n->kind == WH_LAND ? IX_AND : IX_OR;
  ix_rowset_t *acc = nullptr;
  const int32_t k = whkidcount(n);
  for (int32_t i = 0; i < k; ++i) {
    wh_node_t *c = whgetkid(n, i);
    if (c == nullptr) {
      if (acc != nullptr) ixslfree(acc);
      return HSTRACE(WH_RC_BADTREE);
    }
    if (c->kind != WH_LAND && c->kind != WH_LOR && !whisidxnode(c)) continue;
    ix_rowset_t *s = nullptr;
    hs_rc_t rc = evalnode(e, c, &s, depth + 1);
    if (rc == 0) rc = combine(&acc, s, op);
    if (rc != 0) {
      if (acc != nullptr) ixslfree(acc);
      return rc;
    }
  }
  if (acc == nullptr && newset(&acc) != 0) return trap(__LINE__, WH_RC_NOMEM);
  *out = acc;
  return 0;
}

hs_rc_t evalnode(const seg_t &e, wh_node_t *n, ix_rowset_t **out, int depth) {
  *out = nullptr;
  if (depth > WH_MAXDEPTH) return HSTRACE(WH_RC_BADTREE);
  if (n->kind == WH_LAND || n->kind == WH_LOR) return evalop(e, n, out, depth);
  if (!whisidxnode(n)) return HSTRACE(WH_RC_BADTREE);
  wh_nodeplan_t *p = n->plan;
  ix_file_t *f = p->openidx;
  const bool negated = p->keyclass == 4 || p->keyclass == 5;
  ix_rowset_t *acc = nullptr;
  bool stopped = false;
  if (p->preevaluated && e.current) {
    if (newset(&acc) != 0) return trap(__LINE__, WH_RC_NOMEM);
    ix_range_t r;
    r.set = acc;
    r.start = e.seg * e.S + 1;
    r.keylen = p->keylen;
    r.preeval = reinterpret_cast<void *>(static_cast<uintptr_t>(p->prehandle));
    const hs_rc_t rc = f->preevallist(f, &r);
    // The segment's gathered rows are now taken: a later pass needs them gathered again.
    std::atomic_ref<int32_t> spent(e.plan->prespent);
    if (spent.load(std::memory_order_relaxed) == 0) spent.store(1, std::memory_order_relaxed);
    if (rc != 0) {
      ixslfree(acc);
      return trap(__LINE__, rc);
    }
  } else {
    if (p->keyclass == 1 && whcmpcode(n->kind) < 0) return HSTRACE(WH_RC_BADTREE);
    keyarg_t a{&e, f, nullptr, 0, false};
    const hs_rc_t vrc = whvisitkeys(n, e.slot, perkey, &a);
    if (vrc != 0 || a.rc != 0) {
      if (a.acc != nullptr) ixslfree(a.acc);
      if (a.rc != 0) return a.rc;
      return vrc == WH_RC_BADTREE ? vrc : trap(__LINE__, vrc);
    }
    acc = a.acc;
    if (acc == nullptr && newset(&acc) != 0) return trap(__LINE__, WH_RC_NOMEM);
    stopped = a.stopped;
  }
  if (acc->segsize < 0) acc->segsize = e.S;
  // A node stopped by a segment its index does not hold yet names none of the segment's rows: the complement
  // of what it found would name every row the index has not seen, those its keys exclude among them.
  if (negated && !stopped) {
    // NOT IN, NOT BETWEEN: the segment's rows other than the ones the keys name.
    hs_rc_t rc = whsegnode(acc, e.seg, e.S);
    if (rc == 0 && ixslnot(acc, acc, IX_NOT, e.seg, e.S, e.N) != 0) rc = trap(__LINE__, WH_RC_NOINDEX);
    if (rc != 0) {
      ixslfree(acc);
      return rc;
    }
  }
  // An out-of-date plan may meet a segment its index holds in part: rows appended after the index's last
  // indexed row, in the same segment, whose keys the index has not seen. A complement (NOT IN, NOT BETWEEN,
  // not equal, which the index complements itself) names them all whatever their values, so it is kept to the
  // rows the index's record says it covers. Positive conditions name only rows the index holds.
  if (!e.current && (negated || n->kind == WH_CNE)) {
    const int64_t covered = p->chosen != nullptr ? p->chosen->statA : e.N;
    const int64_t first = e.seg * e.S + 1, end = std::min(e.N, first + e.S - 1);
    const int64_t from = std::max(first, covered + 1);
    if (from <= end && ixsegfind(&acc->list, first) != nullptr && ixslclear(acc, from, end - from + 1, e.S) != 0) {
      ixslfree(acc);
      return trap(__LINE__, WH_RC_NOINDEX);
    }
  }
  *out = acc;
  return 0;
}

// Clears the pre-evaluated mark of every node of the tree, which then evaluates segment by segment.
void unmark(wh_node_t *n, int depth) {
  if (n == nullptr || depth > 4 * WH_MAXDEPTH) return;
  if (n->plan != nullptr) n->plan->preevaluated = 0;
  const int32_t k = whkidcount(n);
  for (int32_t i = 0; i < k; ++i) unmark(whgetkid(n, i), depth + 1);
}

}  // namespace

bool whisidxnode(const wh_node_t *n) {
  return n != nullptr && n->plan != nullptr && n->plan->usable == 3 && n->plan->openidx != nullptr &&
         n->kind != WH_LAND && n->kind != WH_LOR;
}

hs_rc_t whsegnode(ix_rowset_t *set, int64_t seg, int64_t segsize) {
  if (set == nullptr) return HSTRACE(WH_RC_BADTREE);
  if (set->segsize < 0) set->segsize = segsize;
  const int64_t start = seg * segsize + 1;
  if (ixsegfind(&set->list, start) != nullptr) return 0;
  ix_segnode_t *node = ixsegnew(start);
  if (node == nullptr) return HSTRACE(WH_RC_NOMEM);
  if (ixsegalloc(segsize, node) == 0) {
    ixsegfree(node);
    return HSTRACE(WH_RC_NOMEM);
  }
  node->kind = IX_SEG_RAW;
  ixseglink(&set->list, node);
  return 0;
}

hs_rc_t whsegfill(ix_rowset_t *set, int64_t first, int64_t count, int64_t segsize) {
  if (set == nullptr || first < 1 || count < 1 || segsize < 1) return 1;
  if (ixsladd(set, first, segsize) != 0) return 1;
  const int64_t start = segsize * ((first - 1) / segsize) + 1;
  if (count == segsize && first == start) {
    ix_segnode_t *n = ixsegfind(&set->list, start);
    if (n == nullptr || n->bitmap == nullptr) return 1;
    const int32_t bytes = ixsegbytes(segsize);
    std::memset(n->bitmap, 0xFF, static_cast<size_t>(bytes));
    // Bits past the segment's last row stay clear.
    for (int64_t r = start + segsize; r < start + static_cast<int64_t>(bytes) * 8; ++r) ixbitclr(n->bitmap, start, r);
    return 0;
  }
  for (int64_t r = first + 1; r < first + count; ++r) {
    if (ixsladd(set, r, segsize) != 0) return 1;
  }
  return 0;
}

hs_rc_t whsegdel(da_fid_t *table, ix_rowset_t *set) { return ixsldelbm(table, set); }

hs_rc_t wheval1(wh_plan_t *plan, int64_t seg, int32_t slot, ix_rowset_t **out) {
  if (out != nullptr) *out = nullptr;
  if (plan == nullptr || out == nullptr || plan->table == nullptr || plan->table->hdr == nullptr) {
    return HSTRACE(WH_RC_BADARGS);
  }
  da_fid_t *t = plan->table;
  seg_t e{plan, seg, t->hdr->dmrows, t->hdr->rows, slot, true};
  if (e.S < 1 || seg < 0 || seg * e.S >= e.N) return HSTRACE(WH_RC_BADARGS);
  if ((t->flags & kShared) != 0) {
    uint32_t a = 0, b = 0;
    if (dagetdpfinfo(t, &a, &b) != 0 || static_cast<int32_t>(a) != plan->dpf1 || static_cast<int32_t>(b) != plan->dpf2) {
      e.current = false;
    }
  }
  ix_rowset_t *r = nullptr;
  hs_rc_t rc;
  if (plan->idxtree == nullptr) {
    if (newset(&r) != 0) return trap(__LINE__, WH_RC_NOMEM);
    const int64_t first = seg * e.S + 1;
    const int64_t last = first + e.S - 1 < e.N ? first + e.S - 1 : e.N;
    if (whsegfill(r, first, last - first + 1, e.S) != 0) {
      ixslfree(r);
      return trap(__LINE__, WH_RC_NOINDEX);
    }
  } else if ((rc = evalnode(e, plan->idxtree, &r, 0)) != 0) {
    return rc;
  }
  // Deleted rows go from every answer: the table's indexes may still name rows deleted after they were
  // built, and a complement or a fill names every row.
  if (t->hdr->deleted > 0 && ixslany(r)) {
    if (r->segsize < 0) r->segsize = e.S;
    if ((rc = whsegdel(t, r)) != 0) {
      ixslfree(r);
      return rc;
    }
  }
  int64_t rows = 0;
  if (!ixslany(r) || ixslcount(r, &rows) != 0 || rows == 0) {
    ixslfree(r);
    return 0;
  }
  ixslrewind(r);
  *out = r;
  return 0;
}

hs_rc_t wheval1start(wh_plan_t *plan) {
  if (plan == nullptr) return HSTRACE(WH_RC_BADARGS);
  if (plan->idxtree == nullptr || std::atomic_ref<int32_t>(plan->prespent).load(std::memory_order_relaxed) == 0) {
    return 0;
  }
  whfreecache(plan->idxtree);
  const hs_rc_t rc = whpreidx(plan, plan->idxtree, plan->seglist);
  if (plan->seglist != nullptr) ixslrewind(plan->seglist);
  if (rc != 0) {
    // What was gathered is incomplete: without it every node is answered by its index segment by segment.
    whfreecache(plan->idxtree);
    unmark(plan->idxtree, 0);
  }
  plan->prespent = 0;
  return rc;
}
