// Index cost counters and strategy choice of the WHERE planner.
#include "whstrat.h"

#include <cstdio>
#include <cstring>

#include "daidx.h"
#include "hslog.h"
#include "hsmem.h"
#include "whidxuse.h"
#include "whmmeval.h"
#include "whprtree.h"

namespace {

// Tallies the conditions of a plan's INDEX tree and picks the way the index will be read.
// whstrategy drives the work: it counts bottom up into the planning records, lets whprobedec
// settle key probing, prunes a nearly-unique AND under costing and then sets the strategy bits.
// Counting has to come first, because the later steps read the counters and marks it leaves on the
// root's record. Conditions that the INDEX tree gives up go to the residual tree plan->root, whose
// presence also rules out a new choice of key probing.
constexpr uint32_t kIdxComp = 0x40;  // the index has its key B-tree component
// Components that deliver rows in key order over the whole table (pointer retrieval): a global B-tree
// (0x20) or a hybrid part (0x200). A segmented B-tree alone is a forest of per-segment trees, searched only
// segment by segment.
constexpr uint32_t kKeyOrder = 0x220;

// Every index condition under the node is served by an index with key-order retrieval, which the key-order
// strategies (EVAL3, EVAL4) read through.
bool keyorder(const wh_node_t *n, int depth) {
  if (n == nullptr || depth > WH_MAXDEPTH) return false;
  if (n->kind == WH_LAND || n->kind == WH_LOR) {
    const int32_t k = whkidcount(n);
    for (int32_t i = 0; i < k; ++i) {
      const wh_node_t *c = whgetkid(n, i);
      // Children without a planning record or with a usability other than 3 are passed over. AND
      // and OR are treated alike: one usable child without key order refuses the whole node.
      if (c != nullptr && c->plan != nullptr && c->plan->usable == 3 && !keyorder(c, depth + 1)) return false;
    }
    return true;
  }
  const da_icbpub_t *ix = n->plan != nullptr ? n->plan->chosen : nullptr;
  // Either bit is enough: flags 0x240 leave 0x200 under the mask and pass, while 0x40 alone leaves
  // 0 and fails.
  return ix != nullptr && (ix->flags & kKeyOrder) != 0;
}

// A packed list stands for as many values as its count says, any other set member for one. Two
// single constants and a packed list of 5 add up to 7.
int32_t listcount(const wh_node_t *e) {
  if (e->kind == WH_SETN || e->kind == WH_SETC) return e->u.set.count;
  return 1;
}

// Resets the node's counters, then sums them over the usable children of an AND or OR, or derives
// them from the key class of a single condition. The node and the children of an AND or OR must
// already have planning records, since these are read without a test.
hs_rc_t count(wh_plan_t *plan, wh_node_t *node, int costing, int depth) {
  if (node == nullptr || depth > WH_MAXDEPTH) return HSTRACE(WH_RC_BADTREE);
  wh_nodeplan_t *p = node->plan;
  p->nconds = p->nsingle = p->nsingleeq = p->nvalues = 0;
  // The two marks share their bits with WH_PF_REFINE and WH_PF_UNIQUE, so counting replaces
  // whatever those bits held before.
  p->flags &= ~(WH_PF_SEGLIST | WH_PF_NEARUNIQUE);
  if (node->kind == WH_LAND || node->kind == WH_LOR) {
    const bool isand = node->kind == WH_LAND;
    bool any10 = false, any20 = false, all10 = true, all20 = true;
    int32_t counted = 0;
    const int32_t n = whkidcount(node);
    for (int32_t i = 0; i < n; ++i) {
      wh_node_t *c = whgetkid(node, i);
      if (c == nullptr) return HSTRACE(WH_RC_BADTREE);
      if (c->plan->usable != 3) continue;
      hs_rc_t rc = count(plan, c, costing, depth + 1);
      if (rc != 0) return rc;
      const wh_nodeplan_t *q = c->plan;
      p->nconds += q->nconds;
      p->nsingle += q->nsingle;
      p->nsingleeq += q->nsingleeq;
      p->nvalues += q->nvalues;
      const bool f10 = (q->flags & WH_PF_SEGLIST) != 0, f20 = (q->flags & WH_PF_NEARUNIQUE) != 0;
      any10 = any10 || f10;
      any20 = any20 || f20;
      all10 = all10 && f10;
      all20 = all20 && f20;
      ++counted;
    }
    // One marked child is enough for an AND, while an OR needs the mark on all its usable
    // children. The test of counted matters because all10 and all20 start out true: a node with no
    // usable child would otherwise be marked.
    if ((isand && any10) || (counted > 0 && all10)) p->flags |= WH_PF_SEGLIST;
    if ((isand && any20) || (counted > 0 && all20)) p->flags |= WH_PF_NEARUNIQUE;
    return 0;
  }
  const da_icbpub_t *ix = p->chosen;
  if (p->usable == 0 || ix == nullptr || (ix->flags & kIdxComp) == 0) return HSTRACE(WH_RC_BADTREE);
  const bool single = ix->ncols == 1;
  // A statA of 0 or less gives the ratio 0, which avoids the division and keeps the condition from
  // being marked nearly unique.
  const double ratio = ix->statA > 0 ? static_cast<double>(ix->statB) / static_cast<double>(ix->statA) : 0;
  const wh_node_t *set = whgetkid(node, 1);
  switch (p->keyclass) {
    case 1:
      p->nvalues += 1;
      if (node->kind == WH_CEQ) {
        p->flags |= WH_PF_SEGLIST;
        if (single) {
          ++p->nsingleeq;
          ++p->nsingle;
        }
        // The equality must cover the full key length as well as reach the ratio: statB 800 over
        // statA 1000 gives 0.8 and passes, 700 over 1000 gives 0.7 and does not.
        if (p->keylen == ix->keylen && ratio >= 0.75) p->flags |= WH_PF_NEARUNIQUE;
      } else if (node->kind != WH_CNE) {
        p->flags |= WH_PF_SEGLIST;
        if (single) ++p->nsingle;
      }
      break;
    case 4:
    case 5:
      p->nvalues = whkidcount(set);
      break;
    case 2:
    case 3:
    case 6: {
      // Key class 3 gets the segment-list mark only under costing, classes 2 and 6 get it either
      // way.
      if (p->keyclass != 3 || costing) p->flags |= WH_PF_SEGLIST;
      const int32_t n = whkidcount(set);
      for (int32_t i = 0; i < n; ++i) {
        const wh_node_t *e = whgetkid(set, i);
        if (e == nullptr) return HSTRACE(WH_RC_BADTREE);
        p->nvalues += listcount(e);
      }
      // Class 6 is left out of nsingle even on a one-column index. Its nconds then exceeds its
      // nsingle, which keeps the plan from EVAL4 and from a new choice of EVAL5.
      if (single && p->keyclass != 6) ++p->nsingle;
      break;
    }
    default:
      return HSTRACE(WH_RC_BADTREE);
  }
  ++p->nconds;
  return 0;
}

// Appends a condition to the residual tree: it becomes the root when there is none (row evaluation then
// needed), otherwise the root becomes (or stays) an AND.
hs_rc_t toresidual(wh_plan_t *plan, wh_node_t *c) {
  if (plan->root == nullptr) {
    plan->root = c;
    plan->flags |= EVAL2;
    return 0;
  }
  if (plan->root->kind != WH_LAND) {
    wh_node_t *a = nullptr;
    hs_rc_t rc = whnewnode(&a);
    if (rc != 0) return rc;
    a->kind = WH_LAND;
    if ((rc = whsetkid(a, 0, plan->root)) != 0) {
      whfreenode(a, nullptr, nullptr);
      return rc;
    }
    plan->root = a;
  }
  // The index one past the last child appends, so conditions stay in the order in which they were
  // moved.
  return whsetkid(plan->root, whkidcount(plan->root), c);
}

// Moves INDEX root child i to the residual tree and empties its slot.
hs_rc_t movekid(wh_plan_t *plan, int32_t i) {
  wh_node_t *c = whgetkid(plan->idxtree, i);
  if (c == nullptr) return 0;
  hs_rc_t rc = toresidual(plan, c);
  if (rc != 0) return rc;
  return whsetkid(plan->idxtree, i, nullptr);
}

// Finds a child by pointer, not by content; -1 means that the node is not, or is no longer, a
// direct child of the root.
int32_t slotof(wh_node_t *root, const wh_node_t *c) {
  const int32_t n = whkidcount(root);
  for (int32_t i = 0; i < n; ++i) {
    if (whgetkid(root, i) == c) return i;
  }
  return -1;
}

// Expects an AND root with the nearly-unique mark, which count sets only if at least one usable
// child carries it, so a child to keep is found.
hs_rc_t nearunique(wh_plan_t *plan) {
  wh_node_t *root = plan->idxtree;
  const int32_t n = whkidcount(root);
  int32_t keep = -1;
  for (int32_t i = 0; i < n; ++i) {
    const wh_node_t *c = whgetkid(root, i);
    if (c == nullptr || c->plan->usable != 3 || (c->plan->flags & WH_PF_NEARUNIQUE) == 0) continue;
    // The fewest conditions win and a tie keeps the earlier child: with nconds of 3, 1 and 1 the
    // second child stays.
    if (keep < 0 || c->plan->nconds < whgetkid(root, keep)->plan->nconds) keep = i;
  }
  bool moved = false;
  for (int32_t i = 0; i < n; ++i) {
    wh_node_t *c = whgetkid(root, i);
    if (i == keep || c == nullptr || c->plan->usable != 3) continue;
    // Moving only empties slots, so n and the remaining indexes hold good until whpackkids closes
    // the gaps after the loop.
    hs_rc_t rc = whmoveback(plan, i);
    if (rc != 0) return rc;
    moved = true;
  }
  if (!moved) return 0;
  hs_rc_t rc = whpackkids(root);
  if (rc != 0) return rc;
  // An AND left with one child is replaced by that child, so callers must fetch plan->idxtree
  // again.
  if (whkidcount(root) == 1) {
    plan->idxtree = whgetkid(root, 0);
    whfreeshell(root);
  }
  if (plan->trace != nullptr) {
    whprtree("whinit costing: wh-tree after near unique xtree pruning", plan->root, static_cast<FILE *>(plan->trace));
  }
  return 0;
}

// Every column the node references is the probe column; an AND, OR or NOT anywhere refuses.
bool onprobecol(const wh_node_t *n, int32_t col, int depth) {
  if (n == nullptr || depth > WH_MAXDEPTH) return true;
  if (n->kind == WH_LAND || n->kind == WH_LOR || n->kind == WH_LNOT) return false;
  // Among the leaves only a WH_NAME is compared with the probe column; constants and other leaf
  // kinds pass.
  if (n->kind < WH_FIRSTOP) return n->kind != WH_NAME || n->u.name.colnum == col;
  const int32_t k = whkidcount(n);
  for (int32_t i = 0; i < k; ++i) {
    if (!onprobecol(whgetkid(n, i), col, depth + 1)) return false;
  }
  return true;
}

}  // namespace

hs_rc_t whmoveback(wh_plan_t *plan, int32_t i) {
  wh_node_t *root = plan != nullptr ? plan->idxtree : nullptr;
  wh_node_t *c = whgetkid(root, i);
  if (c == nullptr) return 0;
  const wh_nodeplan_t *cp = c->plan;
  hs_rc_t rc = movekid(plan, i);
  if (rc != 0) return rc;
  // A composite head takes its further key conditions along, up to one that is taken by another key.
  if ((cp->flags & WH_PF_COMPHEAD) != 0) {
    for (int32_t k = 1; k < cp->nkeycols && cp->keynodes != nullptr; ++k) {
      wh_node_t *s = cp->keynodes[k];
      const wh_nodeplan_t *sp = s->plan;
      const uint32_t f = sp->flags;
      // The walk stops at a condition that heads a used composite key of its own, or at one of
      // usability 1 marked as used. With 4 key columns and such a condition at index 3, those at 1
      // and 2 move and the last stays.
      if ((sp->usable == 3 && (f & WH_PF_COMPUSED) && (f & WH_PF_COMPHEAD)) ||
          (sp->usable == 1 && (f & WH_PF_COMPUSED) && (f & WH_PF_WASUSED))) {
        break;
      }
      const int32_t at = slotof(root, s);
      if (at >= 0 && (rc = movekid(plan, at)) != 0) return rc;
    }
  }
  return 0;
}

hs_rc_t whtoresidual(wh_plan_t *plan, wh_node_t *cond) { return toresidual(plan, cond); }

hs_rc_t whcount(wh_plan_t *plan, wh_node_t *node, int costing) { return count(plan, node, costing, 0); }

int whprobedec(wh_probe_t *probe, wh_plan_t *plan) {
  if (plan == nullptr || probe == nullptr) return 0;
  uint32_t f = probe->flags;
  if ((f & (WH_PROBE_ASKED | WH_PROBE_POSSIBLE)) == 0) return 0;
  // A decision made earlier is repeated without looking at the tree. A probe chosen before still
  // sets EVAL5 here, because the plan passed in may be a different one.
  if ((f & WH_PROBE_DECIDED) != 0) {
    if ((f & WH_PROBE_CHOSEN) != 0) {
      plan->flags |= EVAL5;
      return 1;
    }
    return (f & WH_PROBE_REFUSED) != 0 ? 1 : 0;
  }
  if (plan->root == nullptr) {
    if ((f & WH_PROBE_POSSIBLE) == 0) {
      f |= WH_PROBE_REFUSED;
    } else {
      const wh_node_t *r = plan->idxtree;
      // Probing needs a single condition on a one-column index, shown by equal nconds and nsingle
      // on a root that is no AND, OR or NOT. The caller's own test runs last, only once the others
      // have passed.
      if (r != nullptr && r->plan->nconds == r->plan->nsingle && probe->count == 0 && r->kind != WH_LAND &&
          r->kind != WH_LOR && r->kind != WH_LNOT && onprobecol(r, probe->column, 0) &&
          (probe->ok == nullptr || probe->ok(probe, r) != 0)) {
        plan->flags |= EVAL5;
        f |= WH_PROBE_CHOSEN;
      }
    }
  }
  // DECIDED is stored even when the probe was neither chosen nor refused; a later call with the
  // same descriptor then returns 0 at once.
  probe->flags = f | WH_PROBE_DECIDED;
  return (f & (WH_PROBE_CHOSEN | WH_PROBE_REFUSED)) != 0 ? 1 : 0;
}

hs_rc_t whstrategy(wh_plan_t *plan, uint32_t *request, wh_probe_t *probe) {
  if (plan == nullptr || request == nullptr || plan->idxtree == nullptr) return HSTRACE(WH_RC_BADTREE);
  hs_rc_t rc = whcount(plan, plan->idxtree, (*request & WH_REQ_COST) != 0);
  if (rc != 0) return rc;
  // A refusal also returns 1, so the costing request is dropped in that case too and the pruning
  // below does not run.
  if (probe != nullptr && whprobedec(probe, plan) == 1) {
    *request &= ~WH_REQ_COST;
    if ((plan->flags & EVAL5) != 0) return 0;
  }
  const bool nearly = (*request & WH_REQ_COST) != 0 && (plan->idxtree->plan->flags & WH_PF_NEARUNIQUE) != 0;
  if (nearly && plan->idxtree->kind == WH_LAND && (rc = nearunique(plan)) != 0) return rc;
  // Read only after the pruning, which may have put another node in the root's place.
  const wh_nodeplan_t *r = plan->idxtree->plan;
  if ((nearly || (*request & WH_REQ_PROBE) != 0) && keyorder(plan->idxtree, 0)) {
    // EVAL3 takes exactly one condition, an equality on a one-column index. Several conditions,
    // all on one-column indexes, get EVAL4: nconds 3 with nsingle 3 qualifies, nsingle 2 falls
    // through to EVAL1.
    if (r->nconds == 1 && r->nsingleeq == 1) {
      plan->flags |= EVAL3 | WH_IDXPLAN;
      plan->probe = plan->idxtree;
      return 0;
    }
    if (r->nconds == r->nsingle) {
      plan->flags |= EVAL4 | WH_IDXPLAN;
      return 0;
    }
  }
  plan->flags |= EVAL1 | WH_IDXPLAN;
  if ((r->flags & WH_PF_SEGLIST) != 0) plan->flags |= WH_SEGLIST;
  return 0;
}
