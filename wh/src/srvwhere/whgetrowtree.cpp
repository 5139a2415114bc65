// The row tree of one WHERE worker thread: the scan for per-thread state (made once at planning), the private
// copy with its function-instance entries claimed atomically, the wrapper AND with the INDEX tree, and the
// release.
#include "whgetrowtree.h"

#include <cstring>

#include "hslog.h"
#include "hsmem.h"
#include "hsthread.h"
#include "whfntab.h"
#include "whkfn.h"
#include "whmmeval.h"
#include "whprepfn.h"

namespace {

// WH_FUNC is missing here because it ranks below WH_FIRSTOP and the scan skips such leaves; a call
// counts through the WH_FLST that holds it.
bool statekind(int16_t k) { return k == WH_LIKE || k == WH_NLKE || k == WH_CONC || k == WH_FLST; }

// Depth first through every child (continuation nodes included by whgetkid), never inside leaves. An explicit
// stack keeps deep trees off the call stack.
bool holdsstate(const wh_node_t *root) {
  if (root == nullptr || root->kind < WH_FIRSTOP) return false;
  if (statekind(root->kind)) return true;
  const wh_node_t *stackbuf[64];
  const wh_node_t **stack = stackbuf;
  int32_t cap = 64, top = 0;
  bool found = false;
  stack[top++] = root;
  while (top > 0 && !found) {
    const wh_node_t *n = stack[--top];
    const int32_t k = whkidcount(n);
    for (int32_t i = 0; i < k; ++i) {
      const wh_node_t *c = whgetkid(n, i);
      // Leaves are never pushed, so the stack holds only operators still to be expanded.
      if (c == nullptr || c->kind < WH_FIRSTOP) continue;
      if (statekind(c->kind)) {
        found = true;
        break;
      }
      // The first growth moves from the 64 local slots to 128 on the heap. Only a heap block may
      // be freed, hence the tests against stackbuf here and at the end.
      if (top == cap) {
        auto *grown = static_cast<const wh_node_t **>(hsmalloc(sizeof(wh_node_t *) * static_cast<size_t>(cap) * 2));
        if (grown == nullptr) {
          found = true;  // cannot finish the scan: a copy is the safe answer
          break;
        }
        std::memcpy(grown, stack, sizeof(wh_node_t *) * static_cast<size_t>(top));
        if (stack != stackbuf) hsfree(stack);
        stack = grown;
        cap *= 2;
      }
      stack[top++] = c;
    }
  }
  if (stack != stackbuf) hsfree(stack);
  return found;
}

// Both length and bytes must agree, so a longer name that merely begins with `name` does not
// match.
bool isname(const wh_node_t *fn, const char *name) {
  const size_t n = std::strlen(name);
  return whtrimlen(fn->u.func.name, fn->u.func.namelen) == static_cast<int32_t>(n) &&
         std::memcmp(fn->u.func.name, name, n) == 0;
}

const char *textof(const wh_node_t *lit) { return lit->u.litc.text != nullptr ? lit->u.litc.text : lit->u.litc.buf; }

// Binds a copied kernel call to an entry for thread `me`: a free entry of the same name (for PRXMATCH one
// holding the same pattern), or one the thread holds already. Without one the copy binds on its first
// evaluation (never through the source's entry, which may be another thread's).
void bindcopy(wh_node_t *copy, wh_fnstate_t *fs, void *me, const wh_node_t *pattern) {
  uint32_t &code = copy->u.func.code;
  const uint32_t want = WH_FC_THREAD | WH_FC_KERNEL;
  // Both bits must be set; any other call keeps the code it was copied with.
  if ((code & want) != want) return;
  // The low 16 bits hold the entry's index plus one, and 0 means unbound. Clearing them first
  // means that each early return below leaves the copy unbound instead of on the source's entry.
  code &= ~0xFFFFu;
  if (fs == nullptr || fs->cache == nullptr) return;
  uint16_t w[33];
  int32_t wlen = 0;
  if (whkfnname(copy->u.func.name, whtrimlen(copy->u.func.name, copy->u.func.namelen), w, &wlen) != 0) return;
  const bool prx = isname(copy, "PRXMATCH");
  // The bound on i keeps i + 1 within 16 bits: index 4 is stored as 5, and index 65534 as 65535,
  // the largest that fits.
  for (int32_t i = 0; i < fs->count && i < 0xFFFF; ++i) {
    wh_fncache_t &e = fs->cache[i];
    if (e.namelen != wlen || std::memcmp(e.name, w, sizeof(uint16_t) * static_cast<size_t>(wlen)) != 0) continue;
    if (prx) {
      // Without a literal pattern to compare, no PRXMATCH entry can match and the call stays
      // unbound.
      if (pattern == nullptr || pattern->kind != WH_LITC || e.pattern == nullptr ||
          e.patlen != pattern->u.litc.len ||
          std::memcmp(e.pattern, textof(pattern), static_cast<size_t>(e.patlen)) != 0) {
        continue;
      }
    }
    // The claim comes after the comparisons, so an entry of another function or pattern is never
    // taken. A refused claim just moves the search on to the next entry.
    if (!whfnclaim(&e, me)) continue;
    code = static_cast<uint32_t>(i + 1) | want;
    return;
  }
}

hs_rc_t copynode(const wh_node_t *src, wh_node_t **out, wh_fnstate_t *fs, void *me, const wh_node_t *pattern,
                 int depth) {
  *out = nullptr;
  if (depth > WH_MAXDEPTH) return HSTRACE(WH_RC_BADTREE);
  wh_node_t *c = nullptr;
  hs_rc_t rc = whnewnode(&c);
  if (rc != 0) return rc;
  std::memcpy(static_cast<void *>(c), src, sizeof(wh_node_t));
  // Nothing the copy points at may be the source's until it is made its own.
  c->poollink = nullptr;
  // The copied pointer would still lead to the source's plan area, so it is aimed at the copy's
  // own, cleared area.
  c->plan = &c->planarea;
  std::memset(static_cast<void *>(&c->planarea), 0, sizeof c->planarea);
  c->aux = nullptr;
  // These marks describe the source's place in its plan. A source root with 0x6000 (scanned, holds
  // state) gives a copy with neither bit.
  c->flags = static_cast<int16_t>(c->flags & ~(WH_NF_SCANNED | WH_NF_THRSTATE | WH_NF_OWNCOPY | WH_NF_WRAPPER));
  if (src->kind >= WH_FIRSTOP) {
    // The copy starts with no children, so a failure part way frees only the children already
    // copied. The loop counts from src for the same reason: c now reports none.
    c->u.op.count = 0;
    std::memset(c->u.op.kids, 0, sizeof c->u.op.kids);
    c->u.op.next = nullptr;
    const int32_t k = whkidcount(src);
    for (int32_t i = 0; i < k && rc == 0; ++i) {
      const wh_node_t *s = whgetkid(src, i);
      wh_node_t *kid = nullptr;
      if (s != nullptr) {
        const wh_node_t *pat = nullptr;
        // In the list, a call is followed by its arguments, so the next child is the PRXMATCH
        // pattern that bindcopy compares.
        if (s->kind == WH_FUNC && isname(s, "PRXMATCH")) pat = whgetkid(src, i + 1);
        rc = copynode(s, &kid, fs, me, pat, depth + 1);
      }
      if (rc == 0) rc = whsetkid(c, i, kid);
      // A kid that is not null here was copied but could not be attached, so freeing c would miss
      // it.
      if (rc != 0 && kid != nullptr) whfree(&kid, nullptr, fs);
    }
  } else {
    switch (src->kind) {
      case WH_LITC:
      case WH_LABL:
        // Text held inside the node must point at the copy's own buf, not the source's. A null
        // text stays null.
        if (src->u.litc.text == src->u.litc.buf || src->u.litc.text == nullptr) {
          c->u.litc.text = src->u.litc.text == nullptr ? nullptr : c->u.litc.buf;
        } else {
          // Set before the allocation, so that if it fails, freeing the copy does not reach the
          // source's text.
          c->u.litc.text = c->u.litc.buf;
          const int32_t n = src->u.litc.len > 0 ? src->u.litc.len : 0;
          auto *t = static_cast<char *>(hsmalloc(static_cast<size_t>(n) + 1));
          if (t == nullptr) {
            c->u.litc.len = 0;
            rc = HSTRACE(WH_RC_NOMEM);
            break;
          }
          std::memcpy(t, src->u.litc.text, static_cast<size_t>(n));
          t[n] = '\0';
          c->u.litc.text = t;
        }
        break;
      case WH_SETN:
      case WH_SETC:
        // The list pointer came over with the node, so both trees use the same values and the
        // source must outlive the copy.
        c->flags = static_cast<int16_t>(c->flags | WH_NF_SHARED);
        break;
      case WH_FUNC: {
        c->u.func.args = nullptr;
        c->u.func.result = nullptr;
        // The entry binding first: a failure below frees the copy, which gives the entry back.
        bindcopy(c, fs, me, pattern);
        const auto *res = static_cast<const wh_text_t *>(src->u.func.result);
        if (res != nullptr) {
          // Only the capacity is taken over; the source's buffer contents are not copied.
          wh_text_t *own = whtbnew(res->cap);
          if (own == nullptr) {
            rc = HSTRACE(WH_RC_KNOMEM);
            break;
          }
          c->u.func.result = own;
        }
        break;
      }
      default:
        break;
    }
  }
  if (rc != 0) {
    // Passing fs lets whfree give back entries already claimed by calls in this subtree.
    whfree(&c, nullptr, fs);
    return rc;
  }
  *out = c;
  return 0;
}

}  // namespace

void whscanrowtree(wh_plan_t *plan) {
  if (plan == nullptr || plan->root == nullptr) return;
  wh_node_t *r = plan->root;
  int16_t f = static_cast<int16_t>(r->flags & ~WH_NF_THRSTATE);
  if (holdsstate(r)) f = static_cast<int16_t>(f | WH_NF_THRSTATE);
  // WH_NF_SCANNED is set even when no state was found, so whthrstate can answer 0 without walking
  // the tree again.
  r->flags = static_cast<int16_t>(f | WH_NF_SCANNED);
}

int whthrstate(const wh_node_t *root) {
  if (root == nullptr) return 0;
  if ((root->flags & WH_NF_SCANNED) != 0) return (root->flags & WH_NF_THRSTATE) != 0 ? 1 : 0;
  // An unmarked root is scanned but not marked, because other threads may be reading the same
  // tree.
  return holdsstate(root) ? 1 : 0;
}

hs_rc_t whthrcopy(const wh_node_t *node, wh_node_t **out, da_fid_t *table, void *thread, const wh_node_t *pattern) {
  if (out == nullptr) return HSTRACE(WH_RC_BADARGS);
  *out = nullptr;
  if (node == nullptr) return HSTRACE(WH_RC_BADARGS);
  return copynode(node, out, whtablefns(table), thread != nullptr ? thread : hsthrid(), pattern, 0);
}

hs_rc_t whgetrowtree(wh_plan_t *plan, wh_node_t **out, uint32_t request, void *thread) {
  if (out == nullptr) return HSTRACE(WH_RC_BADARGS);
  *out = nullptr;
  if (plan == nullptr) return HSTRACE(WH_RC_BADARGS);
  wh_node_t *tree = plan->root;
  wh_node_t *copy = nullptr;
  // A tree without per-thread state is handed out as it is, shared by all callers.
  if (tree != nullptr && (request & WH_RT_COPY) != 0 && whthrstate(tree)) {
    hs_rc_t rc = whthrcopy(tree, &copy, plan->table, thread, nullptr);
    if (rc != 0) return rc;
    // whtreerel frees a tree only if it carries this mark.
    copy->flags = static_cast<int16_t>(copy->flags | WH_NF_OWNCOPY);
    tree = copy;
  }
  if ((request & WH_RT_INDEX) != 0 && plan->idxtree != nullptr) {
    if (tree == nullptr) {
      tree = plan->idxtree;
    } else {
      wh_node_t *w = nullptr;
      hs_rc_t rc = whnewnode(&w);
      if (rc == 0) {
        w->kind = WH_LAND;
        w->flags = WH_NF_WRAPPER;
        // The order matters: whtreerel looks for the row tree at child 1.
        if ((rc = whsetkid(w, 0, plan->idxtree)) == 0) rc = whsetkid(w, 1, tree);
      }
      if (rc != 0) {
        // Only the wrapper node goes here, since the INDEX tree belongs to the plan and the copy
        // is freed separately.
        if (w != nullptr) whfreeshell(w);
        if (copy != nullptr) whfree(&copy, nullptr, whtablefns(plan->table));
        return rc;
      }
      tree = w;
    }
  }
  *out = tree;
  return 0;
}

hs_rc_t whtreerel(wh_node_t *tree, uint32_t *outword, da_fid_t *table) {
  if (tree == nullptr) return 0;
  wh_node_t *below = tree;
  if ((tree->flags & WH_NF_WRAPPER) != 0) {
    // The row tree must be fetched before the wrapper holding it is freed.
    below = whgetkid(tree, 1);
    whfreeshell(tree);
  }
  // The plan's own trees lack the mark and are left alone; in that case outword is not written.
  if (below != nullptr && (below->flags & WH_NF_OWNCOPY) != 0) return whfree(&below, outword, whtablefns(table));
  return 0;
}
