// Index usability and composite keys: candidate indexes per condition, the chosen single index, and the
// composite indexes an AND node's equality conditions share.
#include "whidxuse.h"

#include <cstring>
#include <strings.h>
#include <vector>

#include "daidx.h"
#include "daliom.h"
#include "dariom.h"
#include "hslog.h"
#include "hsmem.h"

namespace {

// Every index the planner uses must have its key B-tree component (flag 0x40): the strategies evaluate it
// per segment through that component, and the counting refuses a chosen index without it. A B-tree over the
// whole table alone has none, so it is no candidate (a clause on its column is evaluated on the rows).
constexpr uint32_t kIdxComp = 0x40;

bool usablenow(const da_icbpub_t *ix) {
  return (ix->flags & 0x2) == 0 && (ix->flags & kIdxComp) != 0 && ix->statD >= 0;
}

bool excluded(const wh_plan_t *plan, const da_icbpub_t *ix) {
  for (int32_t i = 0; i < plan->nexcl && plan->excl != nullptr; ++i) {
    const wh_exclidx_t &e = plan->excl[i];
    if (e.namelen == ix->namelen && e.namelen > 0 && e.namelen <= 32 &&
        strncasecmp(e.name, ix->name, static_cast<size_t>(e.namelen)) == 0) {
      return true;
    }
  }
  return false;
}

const char *littext(const wh_node_t *n) { return n->u.litc.text != nullptr ? n->u.litc.text : n->u.litc.buf; }

// A character literal fits a key column of len bytes when its text past len is blanks; the blanks are cut.
bool fits(wh_node_t *lit, int32_t len) {
  if (lit == nullptr || lit->kind != WH_LITC || lit->u.litc.len <= len) return true;
  if (whtrimlen(littext(lit), lit->u.litc.len) > len) return false;
  lit->u.litc.len = len;
  if (lit->vtype > len) lit->vtype = static_cast<int16_t>(len);
  return true;
}

// Every character literal of a value node fits the key column.
bool valfits(wh_node_t *val, int32_t len) {
  if (val == nullptr) return true;
  if (val->kind == WH_LITC) return fits(val, len);
  if (val->kind != WH_SET && val->kind != WH_STNX && !(val->kind >= WH_RANB && val->kind <= WH_RANN)) return true;
  const int32_t n = whkidcount(val);
  for (int32_t i = 0; i < n; ++i) {
    if (!valfits(whgetkid(val, i), len)) return false;
  }
  return true;
}

// The candidate indexes of the node's column; the usable one with the fewest key columns is chosen.
hs_rc_t candidates(wh_plan_t *plan, wh_node_t *node, wh_node_t *col, wh_node_t *val) {
  wh_nodeplan_t *p = node->plan;
  int32_t count = 0;
  da_icbpub_t *const *list = nullptr;
  if (plan->table == nullptr || daidxinfo(plan->table, col->u.name.colnum, &count, &list) != 0) {
    return HSTRACE(WH_RC_NOCOLS);
  }
  hsfree(p->cands);
  p->cands = nullptr;
  p->ncands = 0;
  if (count <= 0 || list == nullptr) return 0;
  p->cands = static_cast<da_icbpub_t **>(hscalloc(static_cast<size_t>(count), sizeof(da_icbpub_t *)));
  if (p->cands == nullptr) return HSTRACE(WH_RC_NOMEM);
  da_icbpub_t *best = nullptr;
  for (int32_t i = 0; i < count; ++i) {
    da_icbpub_t *ix = list[i];
    if (ix == nullptr || !usablenow(ix) || excluded(plan, ix)) continue;
    p->cands[p->ncands++] = ix;
    if (ix->ncols < 1 || ix->colnums == nullptr || ix->colnums[0] != col->u.name.colnum) continue;
    // A literal longer than the key column (past its blanks) is left to row evaluation.
    const int32_t klen = ix->cols != nullptr && ix->cols[0] != nullptr ? ix->cols[0]->nlng : ix->keylen;
    if (!valfits(val, klen)) continue;
    if (best == nullptr || ix->ncols < best->ncols) best = ix;
  }
  if (best != nullptr) {
    p->usable = 3;
    p->chosen = best;
    hsfree(p->keynodes);
    p->keynodes = static_cast<wh_node_t **>(hsmalloc(sizeof(wh_node_t *)));
    if (p->keynodes == nullptr) return HSTRACE(WH_RC_NOMEM);
    p->keynodes[0] = node;
    p->nkeycols = 1;
    p->keylen = best->cols != nullptr && best->cols[0] != nullptr ? best->cols[0]->nlng : best->keylen;
  }
  return 0;
}

bool iscmp(int k) { return k >= WH_CEQ && k <= WH_CGE; }
bool isrange(int k) { return k >= WH_RANB && k <= WH_RANN; }

hs_rc_t leaf(wh_plan_t *plan, wh_node_t *node, uint32_t *request) {
  wh_nodeplan_t *p = node->plan;
  const int32_t nk = whkidcount(node);
  for (int32_t i = 0; i < nk; ++i) {
    if (whgetkid(node, i) == nullptr) return HSTRACE(WH_RC_BADTREE);
  }
  wh_node_t *c0 = whgetkid(node, 0), *c1 = whgetkid(node, 1);
  const int k = node->kind;
  if ((k == WH_IN || k == WH_NIN) && c0 != nullptr && c0->kind == WH_NAME && c1 != nullptr &&
      (c1->kind == WH_SET || c1->kind == WH_STNX)) {
    bool lists = false, ranges = false;
    const int32_t n = whkidcount(c1);
    for (int32_t i = 0; i < n; ++i) {
      const wh_node_t *e = whgetkid(c1, i);
      if (e == nullptr) return HSTRACE(WH_RC_BADTREE);
      if (e->kind == WH_SETN || e->kind == WH_SETC) {
        lists = true;
        *request = (*request & ~WH_REQ_PROBE) | WH_REQ_COST;
      } else if (isrange(e->kind)) {
        ranges = true;
      }
    }
    if (lists && (n != 1 || k != WH_IN)) return HSTRACE(WH_RC_BADTREE);
    p->colnode = c0;
    p->valnode = c1;
    p->keyclass = k == WH_IN ? (ranges ? 3 : lists ? 6 : 2) : (ranges ? 5 : 4);
    if (c1->kind == WH_STNX) {
      c1->kind = WH_SET;
      return 0;
    }
    if (!plan->notordered || !ranges || c0->vtype < 0) {
      hs_rc_t rc = candidates(plan, node, c0, c1);
      if (rc != 0) return rc;
      if (k == WH_IN && p->ncands > 0 && !ranges && !lists) p->flags |= WH_PF_EQUAL;
    }
    return 0;
  }
  if (iscmp(k) && c0 != nullptr && c0->kind == WH_NAME && c1 != nullptr &&
      (c1->kind == WH_LITN || c1->kind == WH_LITC)) {
    p->keyclass = 1;
    p->colnode = c0;
    p->valnode = c1;
    if (!plan->notordered || k == WH_CEQ || k == WH_CNE || c0->vtype < 0) {
      hs_rc_t rc = candidates(plan, node, c0, c1);
      if (rc != 0) return rc;
      if (k == WH_CEQ && p->ncands > 0) p->flags |= WH_PF_EQUAL;
    }
  }
  return 0;
}

// Sets 0x4 on a condition, with 0x2000000 when it had it already.
void take(wh_node_t *n) {
  if ((n->plan->flags & WH_PF_COMPUSED) != 0) n->plan->flags |= WH_PF_WASUSED;
  n->plan->flags |= WH_PF_COMPUSED;
}

// The value count of a matched IN condition (1 for any other).
int64_t values(const wh_node_t *n) {
  if (n->kind != WH_IN) return 1;
  const wh_node_t *set = whgetkid(n, 1);
  return set != nullptr ? whkidcount(set) : 1;
}

struct comp_t {
  da_icbpub_t *ix;
  std::vector<wh_node_t *> slots;  // matched conditions, key column order
  int32_t keylen = 0;
  int64_t mult = 1;
};

hs_rc_t composites(wh_node_t *node) {
  std::vector<wh_node_t *> eq;
  const int32_t n = whkidcount(node);
  for (int32_t i = 0; i < n; ++i) {
    wh_node_t *c = whgetkid(node, i);
    if (c != nullptr && (c->plan->flags & WH_PF_EQUAL) != 0) eq.push_back(c);
  }
  std::vector<comp_t> cands;
  for (wh_node_t *c : eq) {
    const wh_nodeplan_t *p = c->plan;
    for (int32_t j = 0; j < p->ncands; ++j) {
      da_icbpub_t *ix = p->cands[j];
      if (ix->ncols <= 1 || ix->colnums == nullptr || ix->colnums[0] != p->colnode->u.name.colnum) continue;
      comp_t cc;
      cc.ix = ix;
      for (int32_t k = 0; k < ix->ncols; ++k) {
        wh_node_t *hit = nullptr;
        for (wh_node_t *e : eq) {
          if (e->plan->colnode->u.name.colnum == ix->colnums[k]) {
            hit = e;
            break;
          }
        }
        if (hit == nullptr) break;
        // A literal longer than this key column (past its blanks) names no key of it: the prefix ends here and
        // row evaluation decides the condition.
        if (ix->cols != nullptr && ix->cols[k] != nullptr && !valfits(hit->plan->valnode, ix->cols[k]->nlng)) break;
        cc.slots.push_back(hit);
        cc.keylen += ix->cols != nullptr && ix->cols[k] != nullptr ? ix->cols[k]->nlng : 0;
        cc.mult *= values(hit);
      }
      cands.push_back(std::move(cc));
    }
  }
  // More matched columns first; on equal counts the shorter key first (adjacent exchanges, stable).
  for (bool swapped = true; swapped;) {
    swapped = false;
    for (size_t i = 1; i < cands.size(); ++i) {
      comp_t &a = cands[i - 1], &b = cands[i];
      if (b.slots.size() > a.slots.size() || (b.slots.size() == a.slots.size() && b.keylen < a.keylen)) {
        std::swap(a, b);
        swapped = true;
      }
    }
  }
  for (comp_t &cc : cands) {
    if (cc.slots.empty() || (cc.slots[0]->plan->flags & WH_PF_COMPHEAD) != 0) continue;
    const int32_t a = static_cast<int32_t>(cc.slots.size());
    int32_t f = 0;
    for (wh_node_t *s : cc.slots) f += (s->plan->flags & WH_PF_COMPUSED) == 0 ? 1 : 0;
    const bool single = a == 1 && cc.slots[0]->plan->nkeycols == 1;
    if (f <= 1) {
      if (single || f == 0) continue;
    } else if (f != a) {
      if (single) continue;
    } else if (4 * static_cast<int64_t>(a) < cc.mult || a < (cc.ix->ncols + 1) / 2) {
      int32_t ones = 0;
      for (wh_node_t *s : cc.slots) {
        if (s->plan->chosen != nullptr && s->plan->chosen->ncols == 1) {
          take(s);
          ++ones;
        }
      }
      if (ones == a) continue;
    }
    if (f < a / 2) continue;
    // The first condition heads the composite key; the others are covered by it.
    wh_node_t *head = cc.slots[0];
    wh_nodeplan_t *hp = head->plan;
    auto *keys = static_cast<wh_node_t **>(hsmalloc(sizeof(wh_node_t *) * static_cast<size_t>(a)));
    if (keys == nullptr) return HSTRACE(WH_RC_NOMEM);
    for (int32_t i = 0; i < a; ++i) keys[i] = cc.slots[static_cast<size_t>(i)];
    hsfree(hp->keynodes);
    hp->keynodes = keys;
    hp->nkeycols = a;
    hp->keylen = cc.keylen;
    hp->chosen = cc.ix;
    hp->usable = 3;
    take(head);
    hp->flags |= WH_PF_COMPHEAD;
    for (int32_t i = 1; i < a; ++i) {
      wh_node_t *s = cc.slots[static_cast<size_t>(i)];
      take(s);
      if ((s->plan->flags & WH_PF_COMPHEAD) != 0) continue;
      s->plan->usable = 1;
      s->plan->composite = cc.ix;
      hsfree(s->plan->keynodes);
      s->plan->keynodes = nullptr;
      s->plan->nkeycols = 0;
    }
  }
  return 0;
}

hs_rc_t classify(wh_plan_t *plan, wh_node_t *node, uint32_t *request, int depth) {
  if (node == nullptr) return HSTRACE(WH_RC_BADTREE);
  if (depth > WH_MAXDEPTH) return HSTRACE(WH_RC_BADTREE);
  wh_nodeplan_t *p = node->plan;
  p->keyclass = 0;
  p->usable = 0;
  if (node->kind == WH_LOR || node->kind == WH_LAND) {
    const int32_t n = whkidcount(node);
    if (node->kind == WH_LAND && n < 2) return HSTRACE(WH_RC_BADARGS);
    bool all3 = true, all31 = true, any32 = false;
    for (int32_t i = 0; i < n; ++i) {
      wh_node_t *c = whgetkid(node, i);
      hs_rc_t rc = classify(plan, c, request, depth + 1);
      if (rc != 0) return rc;
    }
    if (node->kind == WH_LAND) {
      hs_rc_t rc = composites(node);
      if (rc != 0) return rc;
    }
    for (int32_t i = 0; i < n; ++i) {
      const int32_t u = whgetkid(node, i)->plan->usable;
      all3 = all3 && u == 3;
      all31 = all31 && (u == 3 || u == 1);
      any32 = any32 || u == 3 || u == 2;
    }
    if (node->kind == WH_LOR) {
      p->usable = all3 && n > 0 ? 3 : 0;
    } else {
      p->usable = all31 ? 3 : any32 ? 2 : 0;
    }
    return 0;
  }
  return leaf(plan, node, request);
}

}  // namespace

hs_rc_t whclassify(wh_plan_t *plan, wh_node_t *node, uint32_t *request) {
  if (plan == nullptr || request == nullptr) return HSTRACE(WH_RC_BADTREE);
  return classify(plan, node, request, 0);
}
