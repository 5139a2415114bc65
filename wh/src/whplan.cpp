// Segment planning of the WHERE planner: segment plans of the INDEX tree's leaves combined through its ANDs
// and ORs, the costing of each node, the yield step and the pre-evaluation of the index conditions.
#include "whplan.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <vector>

#include "daidx.h"
#include "dariom.h"
#include "hslog.h"
#include "hsthread.h"
#include "ixfile.h"
#include "ixrowset.h"
#include "whlike.h"
#include "whmkkey.h"
#include "whmmeval.h"
#include "whprtree.h"
#include "whstrat.h"

namespace {

constexpr uint32_t kHybrid = DA_IXF_HYB;  // the index keeps segment lists (and pre-evaluations)

FILE *tracef(const wh_plan_t *plan) { return static_cast<FILE *>(plan->trace); }

// Segments of the table: its row count over the rows per segment, rounded up.
int64_t tablesegs(const wh_plan_t *plan) {
  // A missing table or header, or no rows, gives 0 segments, and a header without a positive
  // rows-per-segment figure counts as one segment. Otherwise 1001 rows at 100 per segment give
  // (1001 + 99) / 100 = 11.
  const da_dshdr_t *h = plan->table != nullptr ? plan->table->hdr : nullptr;
  if (h == nullptr || h->rows <= 0) return 0;
  if (h->dmrows <= 0) return 1;
  return (h->rows + h->dmrows - 1) / h->dmrows;
}
int64_t tablerows(const wh_plan_t *plan) {
  return plan->table != nullptr && plan->table->hdr != nullptr ? plan->table->hdr->rows : 0;
}

// Relies on the four range kinds being numbered consecutively, WH_RANB (360) to WH_RANN (363).
bool isrange(int k) { return k >= WH_RANB && k <= WH_RANN; }

// Builds the node's keys one after the other in the thread's work area and hands each to `fn`. A
// return of 0 from `fn` asks for the next key, 1 ends the walk early as a success, and any other
// value ends it and is passed to the caller. All keys are built in the same buffers, so `fn` must
// be done with the key bytes when it returns.
template <class F>
hs_rc_t visitkeys(wh_node_t *node, int32_t thread, int anycmp, F &&fn) {
  wh_nodeplan_t *p = node->plan;
  if (p->work == nullptr || thread < 0 || thread >= p->nthreads || p->keynodes == nullptr) {
    return HSTRACE(WH_RC_BADTREE);
  }
  if (whkeywork(p, thread) != 0) return HSTRACE(WH_RC_NOKEY);
  auto *buf = static_cast<const uint8_t *>(p->work[thread].keybuf);
  // The work area's buffer holds two keys: the low or single key at its start, the high key after
  // the rounded key length. The record starts as a single-key equality, and the paths below change
  // only what differs.
  wh_keyvisit_t k{1, IX_EQ, IX_GE, IX_LE, buf, buf + whkeyround(p->keylen), p->keylen};
  const bool head = (p->flags & WH_PF_COMPHEAD) != 0;
  if (!head && (p->keyclass == 1 || p->keyclass == 6)) {
    if (p->keyclass == 1) {
      k.code = whcmpcode(node->kind);
      // Not-equal passes only when the caller sets `anycmp`. Segment planning passes 0, so such a
      // comparison ends there as a bad tree.
      if (k.code < 0 || (k.code == IX_NE && !anycmp)) return HSTRACE(WH_RC_BADTREE);
      int32_t n = 0;
      if (whmkkey(node, thread, nullptr, &n) != 0 || n != 1) return HSTRACE(WH_RC_NOKEY);
      hs_rc_t rc = fn(k);
      return rc == 1 ? 0 : rc;
    }
    // A value list: restart its walk, then one key per element.
    wh_node_t *set = whgetkid(node, 1);
    // The value list is either the second child itself or that child's first child.
    wh_node_t *list = whgetkid(set, 0) != nullptr ? whgetkid(set, 0) : set;
    if (list == nullptr || (list->kind != WH_SETN && list->kind != WH_SETC)) return HSTRACE(WH_RC_BADTREE);
    static_cast<ix_keyfld_t *>(p->work[thread].fields)[0].data = nullptr;
    for (int32_t i = 0; i < list->u.set.count; ++i) {
      int32_t n = 0;
      if (whmkkey(node, thread, nullptr, &n) != 0 || n != 1) return HSTRACE(WH_RC_NOKEY);
      hs_rc_t rc = fn(k);
      if (rc != 0) return rc == 1 ? 0 : rc;
    }
    return 0;
  }
  // Every combination of the value sets, like an odometer.
  auto *ctr = static_cast<int32_t *>(p->work[thread].counters);
  const int32_t sets = p->setcols;
  if (sets > 0 && ctr == nullptr) return HSTRACE(WH_RC_BADTREE);
  for (int32_t s = 0; s < sets; ++s) ctr[2 * s] = 0;
  const int32_t single = p->keyclass == 1 ? whcmpcode(node->kind) : IX_EQ;
  if (single < 0) return HSTRACE(WH_RC_BADTREE);
  for (;;) {
    int32_t n = 0;
    if (whmkkey(node, thread, ctr, &n) != 0) return HSTRACE(WH_RC_NOKEY);
    k.nkeys = n;
    k.code = single;
    if (n == 2) {
      // A range is only ever on the first key column, the first value set.
      const wh_node_t *e = whgetkid(whgetkid(p->keynodes[0], 1), ctr != nullptr ? ctr[0] : 0);
      if (e == nullptr || !isrange(e->kind)) return HSTRACE(WH_RC_BADTREE);
      // WH_RANB includes both ends, WH_RANL only the low one, WH_RANH only the high one and
      // WH_RANN neither. The low code here and the high code below are chosen separately from
      // that.
      k.locode = e->kind == WH_RANB || e->kind == WH_RANL ? IX_GE : IX_GT;
      k.hicode = e->kind == WH_RANB || e->kind == WH_RANH ? IX_LE : IX_LT;
    }
    hs_rc_t rc = fn(k);
    if (rc != 0) return rc == 1 ? 0 : rc;
    // The last set turns fastest. With last positions 1 and 2 the visits go (0,0), (0,1), (0,2),
    // (1,0), (1,1), (1,2); then both sets wrap, s reaches -1 and the walk ends. Without value sets
    // s starts at -1, so exactly one key is visited.
    int32_t s = sets - 1;
    for (; s >= 0; --s) {
      if (++ctr[2 * s] <= ctr[2 * s + 1]) break;
      ctr[2 * s] = 0;
    }
    if (s < 0) return 0;
  }
}

int32_t setsize(const wh_node_t *node) {
  const wh_node_t *set = whgetkid(node, 1);
  return whkidcount(set);
}

// Costs a leaf that makes no segment list.
void costnolist(const wh_plan_t *plan, wh_node_t *node) {
  // Apart from key class 5, which is taken as half of everything, the estimate is the share of
  // rows left after excluding the node's keys. With 1000 rows, 10 distinct values and one key it
  // is 1000 * 9 / 10 = 900, and over 10 segments that makes 90 rows per segment. Without a
  // distinct count, or when it equals the key count, all rows are assumed.
  wh_nodeplan_t *p = node->plan;
  const int64_t rows = tablerows(plan), segs = tablesegs(plan);
  const int64_t distinct = p->chosen != nullptr ? p->chosen->statB : 0;
  int64_t keys = p->keyclass == 4 ? setsize(node) : 1;
  int64_t est = rows;
  p->nsegs = static_cast<int32_t>(segs);
  if (p->keyclass == 5) {
    keys = distinct / 2;
    p->nsegs = static_cast<int32_t>(segs / 2);
    est = rows / 2;
  } else if (distinct > 0 && keys != distinct) {
    // The product is formed in double, so large row counts cannot overflow 64 bits. More keys than
    // distinct values would turn it negative, hence the clamp to 0 that follows.
    est = static_cast<int64_t>(static_cast<double>(rows) * static_cast<double>(distinct - keys) /
                               static_cast<double>(distinct));
    if (est < 0) est = 0;
  }
  p->nkeys = keys;
  p->estrows = est;
  p->rowsperseg = p->nsegs > 0 ? static_cast<int32_t>(est / p->nsegs) : 0;
}

// Plans one leaf by passing a single segment list through the index once per key: the list so far
// goes in as lo.plan and the updated one comes back there. The caller owns the list returned in
// *out. Success with *nolist still 1 means the leaf cannot narrow the segments.
hs_rc_t planleaf(wh_plan_t *plan, wh_node_t *node, ix_rowset_t **out, int *nolist, int costing) {
  wh_nodeplan_t *p = node->plan;
  *out = nullptr;
  *nolist = 1;
  // A leaf not marked for segment lists is still a valid condition. It reports success without a
  // list and only gets its cost figures.
  if ((p->flags & WH_PF_SEGLIST) == 0) {
    if (costing) costnolist(plan, node);
    return 0;
  }
  ix_file_t *f = p->openidx;
  if (f == nullptr || f->preseg == nullptr || f->prepnt == nullptr) return HSTRACE(WH_RC_BADTREE);
  ix_planinfo_t info;
  ix_rowset_t *list = nullptr;
  bool gone = false;  // an operation left no list: the node makes none
  hs_rc_t rc = visitkeys(node, 0, 0, [&](const wh_keyvisit_t &k) -> hs_rc_t {
    ix_range_t lo, hi;
    lo.key = k.lo;
    lo.keylen = k.keylen;
    lo.plan = gone ? nullptr : list;
    hs_rc_t q;
    if (k.nkeys == 1) {
      lo.kind = k.code;
      q = f->preseg(f, &lo, 1, &info);
    } else {
      lo.kind = k.locode;
      hi.key = k.hi;
      hi.keylen = k.keylen;
      hi.kind = k.hicode;
      q = f->prepnt(f, &lo, &hi, 1, &info);
    }
    if (q != 0) {
      // A failing operation leaves the node without a list (the index freed a plan it dropped).
      if (lo.plan != nullptr) ixslfree(lo.plan);
      // Returning 1 makes visitkeys report success, so a failed index operation costs the leaf its
      // list but does not fail the planning.
      list = nullptr;
      gone = true;
      return 1;
    }
    if (gone) {
      if (lo.plan != nullptr) ixslfree(lo.plan);
    } else {
      list = lo.plan;
      if (list == nullptr) gone = true;
    }
    // Once the list is lost, further keys matter only for the cost figures. The walk therefore
    // stops at once without costing, and otherwise as soon as the value count reaches
    // WH_MAXCOSTKEYS.
    if (gone && (!costing || info.values >= WH_MAXCOSTKEYS)) return 1;
    return 0;
  });
  // This is reached for failures in building or walking the keys. The list gathered from earlier
  // keys belongs to this function until it is handed out, so it is freed here.
  if (rc != 0) {
    if (list != nullptr) ixslfree(list);
    return rc;
  }
  p->segpct = info.percent;
  p->seglimit = info.ratio;
  p->nsegs = info.marked;
  p->nkeys = info.values;
  p->estrows = info.rows;
  if (plan->trace != nullptr) {
    const da_icbpub_t *ix = p->chosen;
    std::fprintf(tracef(plan), "whinit: INDEX %.*s %s %d%% of segs (%s maxsegratio %d%%)\n",
                 ix != nullptr ? ix->namelen : 0, ix != nullptr ? ix->name : "", gone ? "uses at least" : "uses",
                 info.percent, gone ? "EXCEEDS" : "WITHIN", info.ratio);
  }
  if (costing) p->rowsperseg = p->nsegs > 0 ? static_cast<int32_t>(p->estrows / p->nsegs) : 0;
  if (!gone) {
    *out = list;
    *nolist = 0;
  }
  return 0;
}

hs_rc_t planop(wh_plan_t *plan, wh_node_t *node, ix_rowset_t **out, int *nolist, int costing, int depth);

// Routes ANDs and ORs to planop, which calls back here for each usable child, one level deeper.
// The depth limit bounds that recursion. A leaf must be marked usable 3, while an AND or OR at the
// top is not tested for it.
hs_rc_t plannode(wh_plan_t *plan, wh_node_t *node, ix_rowset_t **out, int *nolist, int costing, int depth) {
  if (node == nullptr || node->plan == nullptr || depth > WH_MAXDEPTH) {
    wherrtrap("wh/src/whplan", __LINE__, WH_RC_BADTREE);
    return HSTRACE(WH_RC_BADTREE);
  }
  if (node->kind == WH_LAND || node->kind == WH_LOR) return planop(plan, node, out, nolist, costing, depth);
  if (node->plan->usable != 3) {
    wherrtrap("wh/src/whplan", __LINE__, WH_RC_BADTREE);
    return HSTRACE(WH_RC_BADTREE);
  }
  return planleaf(plan, node, out, nolist, costing);
}

// Combines the children's lists into one that the caller owns. An AND may ignore a child without a
// list, since the others still bound the segments. An OR may not: that child's rows could lie in
// any segment, so the whole OR goes without a list.
hs_rc_t planop(wh_plan_t *plan, wh_node_t *node, ix_rowset_t **out, int *nolist, int costing, int depth) {
  const bool isand = node->kind == WH_LAND;
  wh_nodeplan_t *p = node->plan;
  ix_rowset_t *list = nullptr;
  bool none = false;  // an OR child without a list: the OR has none
  bool first = true;
  int64_t rows = 0, keys = 0;
  const da_icbpub_t *previx = nullptr;
  const int32_t n = whkidcount(node);
  for (int32_t i = 0; i < n; ++i) {
    wh_node_t *c = whgetkid(node, i);
    if (c == nullptr) {
      if (list != nullptr) ixslfree(list);
      wherrtrap("wh/src/whplan", __LINE__, WH_RC_BADTREE);
      return HSTRACE(WH_RC_BADTREE);
    }
    if (c->plan->usable != 3) continue;
    ix_rowset_t *cl = nullptr;
    int cno = 1;
    hs_rc_t rc = plannode(plan, c, &cl, &cno, costing, depth + 1);
    if (rc != 0) {
      if (list != nullptr) ixslfree(list);
      return rc;
    }
    if (cl != nullptr && !none) {
      if (list == nullptr) {
        list = cl;
      } else {
        // The result replaces the left operand, so `list` stays the one list to carry on with. The
        // child's list is finished with whether or not the operation succeeded.
        rc = ixslbool(list, cl, list, isand ? IX_AND : IX_OR);
        ixslfree(cl);
        if (rc != 0) {
          ixslfree(list);
          wherrtrap("wh/src/whplan", __LINE__, WH_RC_NOINDEX);
          return HSTRACE(WH_RC_NOINDEX);
        }
      }
    } else {
      if (cl != nullptr) ixslfree(cl);
      if (!isand && !none) {
        none = true;
        if (list != nullptr) ixslfree(list);
        list = nullptr;
        // Without costing nothing more can be learned from the remaining children. With costing
        // they are still planned for their estimates, and any list they return is freed above.
        if (!costing) break;
      }
    }
    if (costing) {
      const wh_nodeplan_t *q = c->plan;
      if (first) {
        rows = q->estrows;
      } else if (isand) {
        // An AND is taken as half of its smaller side: 400 and 100 rows give 50, and a third child
        // with 30 then gives 30 / 2 = 15.
        rows = std::min(rows, q->estrows) / 2;
      } else if (q->chosen == previx) {
        // Neighbouring OR children on the same index are simply added. On different indexes the
        // rows are assumed to overlap, so 400 and 100 give 400 + 50 = 450. Only the child visited
        // just before is compared, so the order of the children affects the estimate.
        rows += q->estrows;
      } else {
        rows = std::max(rows, q->estrows) + std::min(rows, q->estrows) / 2;
      }
      if (rows < 1) rows = 1;
      keys += q->nkeys;
      previx = q->chosen;
      first = false;
    }
  }
  if (costing) {
    int64_t segs = tablesegs(plan);
    if (list != nullptr) {
      int64_t cnt = 0;
      ixslrewind(list);
      // The surviving segments replace the table's total as the divisor for rows per segment. If
      // they cannot be counted, the table's total stays.
      if (ixslcount(list, &cnt) == 0) segs = cnt;
    }
    p->estrows = rows;
    p->nkeys = keys;
    p->nsegs = static_cast<int32_t>(segs);
    p->rowsperseg = segs > 0 ? static_cast<int32_t>(rows / segs) : 0;
  }
  *out = list;
  *nolist = list == nullptr ? 1 : 0;
  return 0;
}

// Pre-evaluation of one leaf: every key through preeval or preevalpnt, the handles gathered on the node.
hs_rc_t preleaf(wh_node_t *node, ix_rowset_t *seglist) {
  wh_nodeplan_t *p = node->plan;
  if (p->usable != 3) return HSTRACE(WH_RC_BADTREE);
  // Kept segment by segment: indexes without pre-evaluation, and conditions it cannot express (it gathers
  // the rows of the key values walked, never their complement).
  if (p->chosen == nullptr || (p->chosen->flags & kHybrid) == 0) return 0;
  if (node->kind == WH_CNE || p->keyclass == 4 || p->keyclass == 5) return 0;
  // Returning 0 without setting `preevaluated` is no error; it leaves the leaf to be evaluated
  // segment by segment. Without a segment-list mark only key class 1 goes further.
  if ((p->flags & WH_PF_SEGLIST) == 0 && p->keyclass != 1) return 0;
  ix_file_t *f = p->openidx;
  if (f == nullptr || f->preeval == nullptr || f->preevalpnt == nullptr) return HSTRACE(WH_RC_BADTREE);
  hs_rc_t rc = visitkeys(node, 0, 1, [&](const wh_keyvisit_t &k) -> hs_rc_t {
    ix_range_t lo, hi;
    // The filter is read through its cursor, so it must start from the beginning again for each
    // key.
    if (seglist != nullptr) ixslrewind(seglist);
    lo.set = seglist;
    lo.key = k.lo;
    lo.keylen = k.keylen;
    // The handle from the previous key goes back in, so the rows of all keys gather under one
    // handle.
    lo.preeval = reinterpret_cast<void *>(static_cast<uintptr_t>(p->prehandle));
    hs_rc_t q;
    if (k.nkeys == 1) {
      lo.kind = k.code;
      q = f->preeval(f, &lo);
    } else {
      lo.kind = k.locode;
      hi.key = k.hi;
      hi.keylen = k.keylen;
      hi.kind = k.hicode;
      q = f->preevalpnt(f, &lo, &hi);
    }
    // Stored before the status is checked, so the node holds whatever handle the index gave back
    // even when the call failed.
    p->prehandle = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(lo.preeval));
    if (q != 0) {
      wherrtrap("wh/src/whplan", __LINE__, q);
      return HSTRACE(WH_RC_NOINDEX);
    }
    return 0;
  });
  if (rc != 0) return rc;
  // Set only after the last key succeeded; a leaf that failed halfway is never marked as
  // pre-evaluated.
  p->preevaluated = 1;
  return 0;
}

// The leaves of the INDEX tree that pre-evaluation visits, in tree order (usable children of ANDs and ORs).
hs_rc_t preleaves(wh_node_t *node, int depth, std::vector<wh_node_t *> *out) {
  // Usability is tested for children only. A top node that is itself a leaf is listed unchecked,
  // and preleaf rejects it if it is not usable.
  if (node == nullptr || depth > WH_MAXDEPTH) return HSTRACE(WH_RC_BADTREE);
  if (node->kind != WH_LAND && node->kind != WH_LOR) {
    out->push_back(node);
    return 0;
  }
  const int32_t n = whkidcount(node);
  for (int32_t i = 0; i < n; ++i) {
    wh_node_t *c = whgetkid(node, i);
    if (c == nullptr) return HSTRACE(WH_RC_BADTREE);
    if (c->plan->usable != 3) continue;
    if (hs_rc_t rc = preleaves(c, depth + 1, out); rc != 0) return rc;
  }
  return 0;
}

// Leaves of one open index: they share its worker-0 tree, so they are pre-evaluated one after the other.
struct pregroup_t {
  std::vector<size_t> leaves;  // positions in the tree order
};
// Shared by the calling thread and its helpers. Each leaf is in exactly one group and each group
// is taken by one thread, so every status slot has a single writer and needs no lock.
struct prework_t {
  std::vector<wh_node_t *> *leaves;
  std::vector<pregroup_t> *groups;
  std::vector<hs_rc_t> *rcs;  // one per leaf
  std::atomic<size_t> next{0};
};

void *pregroups(void *arg) {
  auto *w = static_cast<prework_t *>(arg);
  // The atomic increment hands out each group once. Relaxed order is enough because the vectors
  // are filled before the helpers start and the statuses are read after they are joined.
  for (size_t g; (g = w->next.fetch_add(1, std::memory_order_relaxed)) < w->groups->size();) {
    for (const size_t i : (*w->groups)[g].leaves) {
      const hs_rc_t rc = preleaf((*w->leaves)[i], nullptr);
      (*w->rcs)[i] = rc;
      // Ends only this group. Its remaining leaves keep status 0, and the other groups run on.
      if (rc != 0) break;
    }
  }
  return nullptr;
}

// Pre-evaluation of the INDEX tree. Each leaf walks its own index once per key, which for large IN sets over
// a large table is most of the planning: leaves on different indexes walk them in parallel, up to the plan's
// thread count. With a segment list as the filter the leaves run in order (the filter's nodes are expanded
// and its cursor moved while it is read).
hs_rc_t preidx(wh_plan_t *plan, wh_node_t *node, ix_rowset_t *seglist, int) {
  std::vector<wh_node_t *> leaves;
  if (hs_rc_t rc = preleaves(node, 0, &leaves); rc != 0) return rc;
  std::vector<pregroup_t> groups;
  if (seglist == nullptr && plan->threads > 1 && leaves.size() > 1) {
    for (size_t i = 0; i < leaves.size(); ++i) {
      const ix_file_t *f = leaves[i]->plan->openidx;
      size_t g = 0;
      while (g < groups.size() && leaves[groups[g].leaves[0]]->plan->openidx != f) ++g;
      if (g == groups.size()) groups.emplace_back();
      groups[g].leaves.push_back(i);
    }
  }
  // Also covers the case where no grouping was attempted, which leaves `groups` empty.
  if (groups.size() < 2) {
    for (wh_node_t *leaf : leaves) {
      if (hs_rc_t rc = preleaf(leaf, seglist); rc != 0) return rc;
    }
    return 0;
  }
  std::vector<hs_rc_t> rcs(leaves.size(), 0);
  prework_t w;
  w.leaves = &leaves;
  w.groups = &groups;
  w.rcs = &rcs;
  // The calling thread works too, so it is subtracted: 5 groups with 3 threads start 2 helpers.
  // Both numbers are at least 2 here, so the result cannot wrap below zero.
  const size_t helpers = std::min<size_t>(groups.size(), static_cast<size_t>(plan->threads)) - 1;
  std::vector<hs_thread_t *> started;
  for (size_t k = 0; k < helpers; ++k) {
    hs_thread_t *t = nullptr;
    // A helper that cannot start leaves its groups to the others and to this thread.
    if (hsthrcreate(nullptr, nullptr, pregroups, &w, 0, &t) == 0 && t != nullptr) started.push_back(t);
  }
  pregroups(&w);
  // The helpers use vectors and a work record on this stack frame, so all must have ended before
  // the function returns.
  for (hs_thread_t *t : started) hsthrjoin(t, nullptr, nullptr);
  // The first failure in tree order, as the leaves visited in order would report it.
  for (const hs_rc_t rc : rcs) {
    if (rc != 0) return rc;
  }
  return 0;
}

int32_t ceildiv(int64_t a, int64_t b) { return static_cast<int32_t>((a + b - 1) / b); }

// The costing after the segment plan: threads by the yield, conditions handed back to row evaluation, and
// the pre-evaluation of what remains.
hs_rc_t yield(wh_plan_t *plan, int32_t *threads) {
  FILE *tr = tracef(plan);
  int64_t s = tablesegs(plan);
  if (plan->seglist != nullptr) {
    ixslrewind(plan->seglist);
    if (ixslcount(plan->seglist, &s) != 0) return HSTRACE(WH_RC_NOINDEX);
    ixslrewind(plan->seglist);
  }
  if (s == 0) {
    if (tr != nullptr) std::fputs("whinit costing: detects no TRUE segments (TRIVIALLY FALSE)\n", tr);
    // A plain assignment on purpose of the result: every other plan bit goes, so the plan is
    // nothing but always false.
    plan->flags = WH_ALWAYS_FALSE;
    return 0;
  }
  const int64_t segs = tablesegs(plan), rows = tablerows(plan);
  const double tabrps = segs > 0 ? static_cast<double>(rows) / static_cast<double>(segs) : 0;
  wh_node_t *root = plan->idxtree;
  // The yield is the expected share of a segment's rows that qualify. At 1000 rows per segment and
  // an estimate of 300 it is 0.3, so 10 segments ask for ceildiv(10, 2) = 5 threads, and a limit
  // of 8 drops to 5.
  const double y = tabrps > 0 ? static_cast<double>(root->plan->rowsperseg) / tabrps : 0;
  const int32_t t = *threads;
  int32_t nt;
  if (y > 0.5) {
    nt = static_cast<int32_t>(std::min<int64_t>(t, s));
  } else if (y > 0.25) {
    nt = std::min(t, ceildiv(s, 2));
  } else if (y > 0.1) {
    nt = std::min(t, ceildiv(s, 3));
  } else {
    nt = std::min(t, ceildiv(s, 4));
  }
  if (nt < t) {
    if (tr != nullptr) {
      const int pct = std::max(1, static_cast<int>(y * 100));
      std::fprintf(tr, "whinit costing: %d segs with est %d%% yield reduces whthreads from %d to %d\n",
                   static_cast<int>(s), pct, t, nt);
    }
    *threads = nt;
  }
  const int64_t R = s * static_cast<int64_t>(root->plan->rowsperseg);
  const bool few = root->plan->nvalues <= 8 || R <= 200;
  bool moved = false;
  hs_rc_t rc = 0;
  if (few && y > 0.75) {
    // Every condition back to row evaluation.
    plan->idxtree = nullptr;
    if (root->kind == WH_LAND) {
      const int32_t n = whkidcount(root);
      for (int32_t i = 0; i < n && rc == 0; ++i) {
        wh_node_t *c = whgetkid(root, i);
        if (c == nullptr) continue;
        // The slot is emptied once the child has moved to the residual conditions, so the child
        // does not hang in two trees when the emptied AND is released below.
        if ((rc = whtoresidual(plan, c)) == 0) rc = whsetkid(root, i, nullptr);
      }
      whfreeshell(root);
    } else {
      rc = whtoresidual(plan, root);
    }
    if (rc != 0) return rc;
    // A remaining segment list can still rule out segments, so EVAL1 is dropped only when there is
    // none.
    if (plan->seglist == nullptr) plan->flags &= ~EVAL1;
    if (tr != nullptr) {
      std::fputs("whinit costing: high segment yield prunes all nodes\n", tr);
      whprtree("whinit costing: wh-tree after costing", plan->root, tr);
    }
    return 0;
  }
  // Only an AND can give up single conditions, because the remaining ones still narrow the result.
  // An OR needs every child in the index.
  if (root->kind == WH_LAND) {
    const int32_t n = whkidcount(root);
    // Positions of the children with the fewest rows per segment: `hc` among those with more than
    // WH_MAXCOSTKEYS keys, `best` among the others.
    int32_t hc = -1, best = -1;
    for (int32_t i = 0; i < n; ++i) {
      wh_node_t *c = whgetkid(root, i);
      if (c == nullptr || c->plan->usable != 3) continue;
      wh_nodeplan_t *q = c->plan;
      if (q->nkeys > WH_MAXCOSTKEYS) {
        if ((q->flags & WH_PF_WASUSED) == 0) q->flags |= WH_PF_HIGHCOST;
        if (hc < 0 || q->rowsperseg < whgetkid(root, hc)->plan->rowsperseg) hc = i;
      } else if (best < 0 || q->rowsperseg < whgetkid(root, best)->plan->rowsperseg) {
        best = i;
      }
    }
    const bool selective = best >= 0 && whgetkid(root, best)->plan->rowsperseg < 100;
    for (int32_t i = 0; i < n; ++i) {
      wh_node_t *c = whgetkid(root, i);
      if (c == nullptr || c->plan->usable != 3) continue;
      const wh_nodeplan_t *q = c->plan;
      const bool many = q->nvalues > 8 && R > 200;
      const char *why = nullptr;
      // A high-cost child stays if it is the cheapest of its sort and there is no ordinary one, or
      // if it has many values over enough rows. Among the others `best` stays. If `best` expects
      // 40 rows per segment, a sibling with 500 and two values is handed back as high yield,
      // unless it carries WH_PF_WASUSED.
      if ((q->flags & WH_PF_HIGHCOST) != 0) {
        if (!((i == hc && best < 0) || many)) why = "high cost";
      } else if (i != best && (q->flags & WH_PF_WASUSED) == 0 && (selective || y > 0.25) && !many) {
        why = "high yield";
      }
      if (why == nullptr) continue;
      if (tr != nullptr) std::fprintf(tr, "whinit costing: prunes %s node %d\n", why, static_cast<int>(i));
      if ((rc = whmoveback(plan, i)) != 0) return rc;
      moved = true;
    }
    if (moved) {
      // Packing waits until the loop is over, because `i`, `hc` and `best` are positions that must
      // not shift while children are moved out.
      if ((rc = whpackkids(root)) != 0) return rc;
      const int32_t left = whkidcount(root);
      if (left <= 1) {
        // An AND with one child left is replaced by that child. With none left there is no INDEX
        // tree, and the pre-evaluation below is skipped.
        plan->idxtree = left == 1 ? whgetkid(root, 0) : nullptr;
        whfreeshell(root);
      }
      if (tr != nullptr) {
        whprtree("whinit costing: wh-tree after costing", plan->root, tr);
        whprtree("whinit costing: INDEX-tree after costing", plan->idxtree, tr);
      }
    }
  }
  if (plan->idxtree != nullptr) {
    if ((rc = whpreidx(plan, plan->idxtree, plan->seglist)) != 0) return rc;
    if (plan->seglist != nullptr) ixslrewind(plan->seglist);
  }
  return 0;
}

}  // namespace

// Accepts every comparison, not-equal included. The return values of `fn` steer the walk as in
// visitkeys: 0 goes on, 1 stops with success, anything else is returned.
hs_rc_t whvisitkeys(wh_node_t *node, int32_t thread, wh_keyfn_t fn, void *arg) {
  if (node == nullptr || node->plan == nullptr || fn == nullptr) return HSTRACE(WH_RC_BADTREE);
  return visitkeys(node, thread, 1, [&](const wh_keyvisit_t &k) { return fn(arg, &k); });
}

// Any kind that is not one of the six plain comparisons gives -1, which callers must test before
// using the code.
int32_t whcmpcode(int32_t kind) {
  switch (kind) {
    case WH_CEQ: return IX_EQ;
    case WH_CNE: return IX_NE;
    case WH_CGT: return IX_GT;
    case WH_CGE: return IX_GE;
    case WH_CLT: return IX_LT;
    case WH_CLE: return IX_LE;
    default: return -1;
  }
}

hs_rc_t whplan(wh_plan_t *plan, wh_node_t *node, ix_rowset_t **list, int *nolist, int costing) {
  if (plan == nullptr || list == nullptr || nolist == nullptr) {
    wherrtrap("wh/src/whplan", __LINE__, WH_RC_BADTREE);
    return HSTRACE(WH_RC_BADTREE);
  }
  *list = nullptr;
  *nolist = 1;
  return plannode(plan, node, list, nolist, costing, 0);
}

hs_rc_t whpreidx(wh_plan_t *plan, wh_node_t *node, ix_rowset_t *seglist) {
  if (plan == nullptr) return HSTRACE(WH_RC_BADTREE);
  return preidx(plan, node, seglist, 0);
}

// Does nothing unless the plan has EVAL1 and an INDEX tree. On return *threads may be lower,
// conditions may have moved from the INDEX tree to the row conditions, and the plan owns any new
// segment list.
hs_rc_t whsegplan(wh_plan_t *plan, uint32_t request, int32_t *threads) {
  if (plan == nullptr || threads == nullptr) return HSTRACE(WH_RC_BADTREE);
  if ((plan->flags & EVAL1) == 0 || plan->idxtree == nullptr) return 0;
  FILE *tr = tracef(plan);
  const bool costing = (request & WH_REQ_COSTING) != 0;
  const int64_t segs = tablesegs(plan);
  if (plan->seglist != nullptr) {
    // A list from an earlier call is dropped first, and the pointer cleared, so a failure further
    // on leaves no stale list in the plan.
    ixslfree(plan->seglist);
    plan->seglist = nullptr;
  }
  hs_rc_t rc = 0;
  if (costing && segs == 0) {
    if (tr != nullptr) {
      std::fprintf(tr, "whinit costing: Table size (%d segs) to small for costing\n", static_cast<int>(segs));
    }
    const int32_t t = static_cast<int32_t>(std::min<int64_t>(*threads, segs));
    if (t < *threads && tr != nullptr) {
      std::fprintf(tr, "whinit costing: Table size reduces whthrds from %d to %d\n", *threads, t);
    }
    *threads = t;
    if (tr != nullptr) whprtree("whinit: INDEX tree after split", plan->idxtree, tr);
  } else if (!costing && (plan->flags & WH_SEGLIST) == 0) {
    if (tr != nullptr) whprtree("whinit: INDEX tree after split", plan->idxtree, tr);
  } else {
    int nolist = 1;
    if ((rc = whplan(plan, plan->idxtree, &plan->seglist, &nolist, costing)) != 0) return rc;
    if (tr != nullptr) whprtree("whinit: INDEX tree after split", plan->idxtree, tr);
    if (costing) {
      // With no row conditions and pre-evaluation requested, the yield step is skipped: the thread
      // count and the INDEX tree stay as they are.
      if ((request & WH_REQ_PREEVAL) != 0 && plan->root == nullptr) {
        if ((rc = whpreidx(plan, plan->idxtree, plan->seglist)) != 0) return rc;
        if (plan->seglist != nullptr) ixslrewind(plan->seglist);
      } else if ((rc = yield(plan, threads)) != 0) {
        return rc;
      }
    }
  }
  // Keeps the flag and the list in step, so that WH_SEGLIST does not remain set for a plan that
  // ended up without a list.
  if ((plan->flags & WH_SEGLIST) != 0 && plan->seglist == nullptr) {
    plan->flags &= ~WH_SEGLIST;
    if ((plan->flags & EVAL1) != 0 && tr != nullptr) std::fputs("whinit: checking all index segments\n", tr);
  }
  return 0;
}
