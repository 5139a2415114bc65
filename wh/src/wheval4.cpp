// wheval4: the INDEX tree over the whole table, each index node's rows gathered in key order and combined
// with AND and OR.
#include "wheval4.h"

#include "dariom.h"
#include "hslog.h"
#include "ixrowset.h"
#include "wheval1.h"
#include "wheval3.h"
#include "whlike.h"

namespace {

constexpr int32_t kBatch = 100;

hs_rc_t trap(int32_t line, hs_rc_t rc) {
  wherrtrap("wh/src/wheval4", line, rc);
  return WH_RC_NOINDEX;
}

// Every row of the table: the whole segments filled.
hs_rc_t allrows(const da_fid_t *t, ix_rowset_t *set) {
  const int64_t S = t->hdr->dmrows, N = t->hdr->rows;
  for (int64_t first = 1; first <= N; first += S) {
    const int64_t n = first + S - 1 <= N ? S : N - first + 1;
    if (whsegfill(set, first, n, S) != 0) return trap(__LINE__, WH_RC_NOINDEX);
  }
  if (set->segsize < 0) set->segsize = S;
  return 0;
}

hs_rc_t leaf(wh_plan_t *plan, wh_node_t *n, ix_rowset_t *out) {
  const int64_t S = plan->table->hdr->dmrows;
  if (out->segsize < 0) out->segsize = S;
  const bool complement = n->kind == WH_CNE || n->plan->keyclass == 4 || n->plan->keyclass == 5;
  // The rows of the keys themselves (for not equal: the key's own rows), then their complement.
  wh_node_t *scan = n;
  const int16_t kind = n->kind;
  if (kind == WH_CNE) n->kind = WH_CEQ;
  plan->probe = scan;
  int64_t rows[kBatch];
  hs_rc_t rc = 0;
  for (int restart = 1;; restart = 0) {
    int32_t got = kBatch;
    rc = wheval3(plan, restart, rows, nullptr, &got);
    if (rc != 0 || got == 0) break;
    for (int32_t i = 0; i < got; ++i) {
      if (ixsladd(out, rows[i], S) != 0) {
        rc = trap(__LINE__, WH_RC_NOINDEX);
        break;
      }
    }
    if (rc != 0) break;
  }
  n->kind = kind;
  if (rc != 0 || !complement) return rc;
  ix_rowset_t *all = nullptr;
  if (ixslnew(&all) != 0) return trap(__LINE__, WH_RC_NOMEM);
  rc = allrows(plan->table, all);
  if (rc == 0 && ixslbool(all, out, out, IX_XOR) != 0) rc = trap(__LINE__, WH_RC_NOINDEX);
  ixslfree(all);
  return rc;
}

hs_rc_t node(wh_plan_t *plan, wh_node_t *n, ix_rowset_t *out, int depth) {
  if (depth > WH_MAXDEPTH || n == nullptr) return HSTRACE(WH_RC_BADTREE);
  if (n->kind != WH_LAND && n->kind != WH_LOR) {
    if (!whisidxnode(n)) return HSTRACE(WH_RC_NOSTRAT);
    return leaf(plan, n, out);
  }
  const int op = n->kind == WH_LAND ? IX_AND : IX_OR;
  bool first = true;
  const int32_t k = whkidcount(n);
  for (int32_t i = 0; i < k; ++i) {
    wh_node_t *c = whgetkid(n, i);
    if (c == nullptr) return HSTRACE(WH_RC_BADTREE);
    if (c->kind != WH_LAND && c->kind != WH_LOR && !whisidxnode(c)) continue;
    if (first) {
      hs_rc_t rc = node(plan, c, out, depth + 1);
      if (rc != 0) return rc;
      first = false;
      continue;
    }
    ix_rowset_t *tmp = nullptr;
    if (ixslnew(&tmp) != 0) return trap(__LINE__, WH_RC_NOMEM);
    hs_rc_t rc = node(plan, c, tmp, depth + 1);
    if (rc == 0) {
      if (tmp->segsize < 0) tmp->segsize = out->segsize;
      if (out->segsize < 0) out->segsize = tmp->segsize;
      if (ixslbool(out, tmp, out, op) != 0) rc = trap(__LINE__, WH_RC_NOINDEX);
    }
    ixslfree(tmp);
    if (rc != 0) return rc;
  }
  return 0;
}

}  // namespace

hs_rc_t wheval4(wh_plan_t *plan, ix_rowset_t **out) {
  if (out != nullptr) *out = nullptr;
  if (plan == nullptr || out == nullptr || plan->table == nullptr || plan->table->hdr == nullptr) {
    return HSTRACE(WH_RC_BADARGS);
  }
  if ((plan->flags & EVAL4) == 0 || plan->idxtree == nullptr) return HSTRACE(WH_RC_NOSTRAT);
  ix_rowset_t *set = nullptr;
  if (ixslnew(&set) != 0) return trap(__LINE__, WH_RC_NOMEM);
  hs_rc_t rc = node(plan, plan->idxtree, set, 0);
  // Rows deleted after the indexes were built may still be named by them.
  if (rc == 0 && plan->table->hdr->deleted > 0 && ixslany(set)) {
    if (set->segsize < 0) set->segsize = plan->table->hdr->dmrows;
    rc = whsegdel(plan->table, set);
  }
  if (rc != 0) {
    ixslfree(set);
    return rc;
  }
  ixslrewind(set);
  *out = set;
  return 0;
}
