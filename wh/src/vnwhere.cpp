// The local bridge's WHERE binding and plan release.
#include "vnwhere.h"

#include "dariom.h"
#include "daliom.h"
#include "hslog.h"
#include "hsmem.h"
#include "hsutil.h"

namespace {

constexpr uint8_t kNumeric = DA_VT_NUM, kChar = DA_VT_CHAR;

// Checks an operator's child list: a count of at least 0, a chain of continuation nodes that ends (no node
// reached twice) and holds a slot for every child counted. A damaged tree whose chain loops or is shorter
// than its count would otherwise be walked without end or past its nodes.
bool chainok(const wh_node_t *node) {
  const int32_t count = node->u.op.count;
  if (count < 0) return false;
  int64_t slots = WH_KIDS;
  const wh_node_t *slow = node, *fast = node->u.op.next;
  for (bool step = false; fast != nullptr; fast = fast->u.op.next, step = !step) {
    if (fast == slow) return false;
    slots += WH_KIDS;
    if (step) slow = slow->u.op.next;
  }
  return slots >= count;
}

hs_rc_t bindnode(da_fid_t *fid, wh_node_t *node, int byname, int depth) {
  if (depth > WH_MAXDEPTH) return HSTRACE(WH_RC_BADTREE);
  if (node->kind == WH_NAME) {
    const da_namestr_t *col = nullptr;
    if (byname) {
      for (int32_t i = 0; i < fid->ncols; ++i) {
        const da_namestr_t &v = fid->vars[i];
        if (v.name != nullptr && v.namelen == node->u.name.namelen &&
            hsmemicmp(v.name, node->u.name.name, static_cast<size_t>(v.namelen)) == 0) {
          col = &v;
          node->u.name.colnum = i + 1;
          break;
        }
      }
    } else if (node->u.name.colnum >= 1 && node->u.name.colnum <= fid->ncols) {
      col = &fid->vars[node->u.name.colnum - 1];
    }
    if (col == nullptr) return HSTRACE(WH_RC_BADCOL);
    if (col->type == kNumeric) {
      if (node->vtype >= 0 && node->vtype != 0) return HSTRACE(WH_RC_BADCOL);
      if (col->nlng < 1 || col->nlng > 8) return HSTRACE(WH_RC_BADCOL);
      node->vtype = static_cast<int16_t>(-col->nlng);
    } else if (col->type == kChar) {
      if (node->vtype < 0) return HSTRACE(WH_RC_BADCOL);
      if (col->nlng < 0 || col->nlng > 32767) return HSTRACE(WH_RC_BADCOL);
      node->vtype = static_cast<int16_t>(col->nlng);
    } else {
      return HSTRACE(WH_RC_BADCOL);
    }
    node->u.name.offset = col->npos;
    node->u.name.collen = static_cast<int16_t>(col->nlng);
    return 0;
  }
  if (node->kind < WH_FIRSTOP) return 0;
  if (!chainok(node)) return HSTRACE(WH_RC_BADTREE);
  const wh_node_t *chain = node;
  for (int32_t i = 0; i < node->u.op.count; ++i) {
    if (i > 0 && i % WH_KIDS == 0) chain = chain->u.op.next;
    wh_node_t *k = chain->u.op.kids[i % WH_KIDS];
    if (k == nullptr) return HSTRACE(WH_RC_BADTREE);
    hs_rc_t rc = bindnode(fid, k, byname, depth + 1);
    if (rc != 0) return rc;
  }
  return 0;
}

hs_rc_t colsnode(da_fid_t *fid, wh_node_t *node, int depth) {
  if (node == nullptr) return 0;
  if (depth > WH_MAXDEPTH) return HSTRACE(WH_RC_BADTREE);
  if (node->kind == WH_NAME) {
    int32_t c = node->u.name.colnum;
    if (c >= 1 && c <= fid->ncols && fid->vars[c - 1].type == kChar) return dasetvarflag(fid, c, 1);
    return 0;
  }
  if (node->kind < WH_FIRSTOP) return 0;
  if (!chainok(node)) return HSTRACE(WH_RC_BADTREE);
  const wh_node_t *chain = node;
  for (int32_t i = 0; i < node->u.op.count; ++i) {
    if (i > 0 && i % WH_KIDS == 0) chain = chain->u.op.next;
    hs_rc_t rc = colsnode(fid, chain->u.op.kids[i % WH_KIDS], depth + 1);
    if (rc != 0) return rc;
  }
  return 0;
}

}  // namespace

hs_rc_t vnwhbind(wh_plan_t *plan, wh_node_t *node, int byname) {
  if (plan == nullptr || plan->table == nullptr || plan->table->vars == nullptr || plan->table->ncols <= 0) {
    return HSTRACE(WH_RC_NOCOLS);
  }
  if (node == nullptr) return 0;
  return bindnode(plan->table, node, byname, 0);
}

hs_rc_t vnwhcols(wh_plan_t *plan, wh_node_t *node) {
  if (plan == nullptr || plan->table == nullptr || plan->table->vars == nullptr) return HSTRACE(WH_RC_NOCOLS);
  return colsnode(plan->table, node, 0);
}

hs_rc_t vnwhpack(wh_node_t *node, wh_fnstate_t *fs) {
  if (node == nullptr || node->kind < WH_FIRSTOP) return HSTRACE(WH_RC_BADTREE);
  // A damaged list is refused before anything moves: a looping chain would have its kept nodes freed.
  if (!chainok(node)) return HSTRACE(WH_RC_BADTREE);
  int32_t n = node->u.op.count;
  // Move the children down in place, slot by slot along the chain.
  wh_node_t *rchain = node, *wchain = node;
  int32_t w = 0;
  for (int32_t r = 0; r < n; ++r) {
    if (r > 0 && r % WH_KIDS == 0) {
      rchain = rchain->u.op.next;
      if (rchain == nullptr) break;
    }
    wh_node_t *k = rchain->u.op.kids[r % WH_KIDS];
    if (k == nullptr) continue;
    if (w > 0 && w % WH_KIDS == 0) wchain = wchain->u.op.next;
    wchain->u.op.kids[w % WH_KIDS] = k;
    ++w;
  }
  // Clear the slots past the new count and free the chain nodes that hold none of them.
  int32_t need = w == 0 ? 1 : (w + WH_KIDS - 1) / WH_KIDS;
  wh_node_t *c = node;
  for (int32_t i = 1; i < need; ++i) c = c->u.op.next;
  for (int32_t s = w - (need - 1) * WH_KIDS; s < WH_KIDS; ++s) c->u.op.kids[s] = nullptr;
  wh_node_t *extra = c->u.op.next;
  c->u.op.next = nullptr;
  while (extra != nullptr) {
    wh_node_t *nx = extra->u.op.next;
    extra->kind = WH_NULL;
    whfreenode(extra, nullptr, fs);
    extra = nx;
  }
  node->u.op.count = w;
  return 0;
}

hs_rc_t vnwhfree(wh_plan_t *plan) {
  if (plan == nullptr) return HSTRACE(WH_RC_BADTREE);
  wh_fnstate_t *fs = whtablefns(plan->table);
  whfreecache(plan->root);
  whfreecache(plan->idxtree);
  hs_rc_t rc = whfree(&plan->root, nullptr, fs);
  if (rc == 0) rc = whfree(&plan->idxtree, nullptr, fs);
  if (rc != 0) return rc;
  hsfree(plan->text);
  plan->text = nullptr;
  if (plan->xcoder != nullptr && wh_xcoderfree != nullptr) wh_xcoderfree(plan->xcoder);
  plan->xcoder = nullptr;
  if (plan->eval2 != nullptr && plan->eval2->release != nullptr) plan->eval2->release(plan->eval2);
  plan->eval2 = nullptr;
  return whplanfree(plan);
}
