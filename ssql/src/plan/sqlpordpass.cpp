// The sort reuse pass: hash join admission of inner merge joins, then the sorts whose input already
// delivers the rows in the needed order are dropped, reordering the keys of UNIQ and GROUP BY where their
// key order is free so that one sort serves both.
#include "sqlpordpass.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "sqlpjtech.h"
#include "sqlplansup.h"
#include "sqlsym.h"
#include "sqtnode.h"
#include "sqtwalk.h"
#include "sqxstep.h"
#include "xmkpool.h"
#include "xomem.h"
#include "xpline.h"

namespace {

sqx_step_t *stepof(const sql_node_t *n) {
  if (n == nullptr || sqtisleaf(n)) return nullptr;
  auto *s = static_cast<sqx_step_t *>(n->data);
  if (s == nullptr || std::memcmp(s->steptag, "QxSt", 4) != 0) return nullptr;
  return s;
}

bool grouped(const sql_node_t *n) {
  const sql_node_t *g = n != nullptr && n->code == SQL_AGGR ? sqtchild(n, 3) : nullptr;
  return g != nullptr && !sqtisleaf(g) && g->nkids > 0;
}

std::vector<sqlp_ordkey_t *> keysof(lst_cell_t *list) {
  std::vector<sqlp_ordkey_t *> out;
  for (lst_cell_t *c = list; c != nullptr; c = c->next) out.push_back(static_cast<sqlp_ordkey_t *>(c->value));
  return out;
}

sql_sym_t *symof(const sql_node_t *n) {
  if (n != nullptr && (n->code == SQL_ASC || n->code == SQL_DESC)) n = sqtchild(n, 0);
  if (n != nullptr && n->code == SQL_ASGN) n = sqtchild(n, 0);
  return n != nullptr && n->code == SQL_SYM ? sqlsymof(n) : nullptr;
}

// A new order list of the keys, positions from 1.
lst_cell_t *makelist(sqlp_plan_t *plan, const std::vector<sql_sym_t *> &syms, const std::vector<int32_t> &dirs) {
  lst_cell_t *list = nullptr;
  for (size_t i = 0; i < syms.size(); ++i) {
    auto *k = static_cast<sqlp_ordkey_t *>(sqlalloc(plan->ctx, sizeof(sqlp_ordkey_t), 0));
    k->sym = syms[i];
    k->dir = dirs[i];
    k->pos = static_cast<int32_t>(i + 1);
    plan->lst.push_back(plan->ctx, &list, k);
  }
  return list;
}

// Reorders the children of a key-list node into the order of the symbols (children of other symbols keep
// their order after them).
void reorder(sql_node_t *list, const std::vector<sql_sym_t *> &order) {
  if (list == nullptr || sqtisleaf(list)) return;
  std::vector<sql_node_t *> kids, rest;
  std::vector<bool> used(static_cast<size_t>(list->nkids), false);
  for (sql_sym_t *sym : order)
    for (int32_t k = 0; k < list->nkids; ++k)
      if (!used[k] && symof(sqtchild(list, k)) == sym) {
        used[k] = true;
        kids.push_back(sqtchild(list, k));
        break;
      }
  for (int32_t k = 0; k < list->nkids; ++k)
    if (!used[k]) kids.push_back(sqtchild(list, k));
  for (size_t i = 0; i < kids.size(); ++i) list->kids[i] = kids[i];
}

// The keys of `cur` with the keys of `first` moved to the front in their order.
std::vector<sql_sym_t *> frontfirst(const std::vector<sqlp_ordkey_t *> &cur, const std::vector<sqlp_ordkey_t *> &first) {
  std::vector<sql_sym_t *> out;
  for (const sqlp_ordkey_t *k : first) out.push_back(k->sym);
  for (const sqlp_ordkey_t *k : cur) {
    bool seen = false;
    for (const sqlp_ordkey_t *f : first) seen = seen || f->sym == k->sym;
    if (!seen) out.push_back(k->sym);
  }
  return out;
}

bool allamong(const std::vector<sqlp_ordkey_t *> &keys, const std::vector<sqlp_ordkey_t *> &in) {
  for (const sqlp_ordkey_t *k : keys) {
    bool found = false;
    for (const sqlp_ordkey_t *i : in) found = found || i->sym == k->sym;
    if (!found) return false;
  }
  return true;
}

// The select list items of two nodes match one for one.
bool samelist(const sql_node_t *a, const sql_node_t *b) {
  const sql_node_t *la = sqtchild(a, 0), *lb = sqtchild(b, 0);
  if (la == nullptr || lb == nullptr || sqtisleaf(la) || sqtisleaf(lb) || la->nkids != lb->nkids) return false;
  for (int32_t k = 0; k < la->nkids; ++k)
    if (symof(sqtchild(la, k)) == nullptr || symof(sqtchild(la, k)) != symof(sqtchild(lb, k))) return false;
  return true;
}

int32_t listlen(const sql_node_t *n) {
  const sql_node_t *l = sqtchild(n, 0);
  return l != nullptr && !sqtisleaf(l) ? l->nkids : 0;
}


// The order record of a key-list node (ORDR of ASC and DESC entries), positions from 1.
void listorder(sqlp_plan_t *plan, const sql_node_t *list, lst_cell_t **ord, int32_t *nord) {
  std::vector<sql_sym_t *> syms;
  std::vector<int32_t> dirs;
  for (int32_t k = 0; list != nullptr && !sqtisleaf(list) && k < list->nkids; ++k) {
    const sql_node_t *e = sqtchild(list, k);
    if (sql_sym_t *sym = symof(e)) {
      syms.push_back(sym);
      dirs.push_back(e->code == SQL_DESC ? 2 : 1);
    }
  }
  *ord = makelist(plan, syms, dirs);
  *nord = static_cast<int32_t>(syms.size());
}

// Puts the children of a node in the order of the given nodes (others keep their order after them).
void reorderkids(sql_node_t *list, const std::vector<sql_node_t *> &order) {
  if (list == nullptr || sqtisleaf(list)) return;
  std::vector<sql_node_t *> kids;
  std::vector<bool> used(static_cast<size_t>(list->nkids), false);
  for (sql_node_t *want : order)
    for (int32_t k = 0; k < list->nkids; ++k)
      if (!used[k] && sqtchild(list, k) == want) {
        used[k] = true;
        kids.push_back(want);
        break;
      }
  for (int32_t k = 0; k < list->nkids; ++k)
    if (!used[k]) kids.push_back(sqtchild(list, k));
  for (size_t i = 0; i < kids.size(); ++i) list->kids[i] = kids[i];
}

// An input sort of a merge join takes its keys in the order of the symbols; its order records follow.
void resortinput(sqlp_plan_t *plan, sql_node_t *sort, const std::vector<sql_sym_t *> &order) {
  reorder(sqtchild(sort, 3), order);
  sqx_step_t *s = stepof(sort);
  if (s == nullptr) return;
  listorder(plan, sqtchild(sort, 3), &s->ord, &s->nord);
  listorder(plan, sqtchild(sort, 3), &s->inord, &s->ninord);
}

// The order a table source promises, confirmed against the table before a sort over it goes: the member
// must be under record-level control and its sort-key descriptor, read again, must still begin with the
// first k keys the planner saw. The table and the source step then record the confirmed order.
bool tableconfirm(sqlp_plan_t *plan, sql_node_t *src, sqx_step_t *ss, int32_t k) {
  sql_stmtctx_t *ctx = plan->ctx;
  const sql_node_t *t = sqtchild(src, 1);
  auto *ref = t != nullptr && t->code == SQL_TABL ? static_cast<sql_tabref_t *>(t->tabl.tabref) : nullptr;
  if (ref == nullptr || ref->member == nullptr || ref->sortinfo == nullptr || k <= 0) return false;
  if (sqlcntllev(ctx, ref) == 0) return false;
  sql_sortinfo_t si{};
  if (xoinfo(ref->member, 56, &si) != 0) return false;
  if (si.name[0] == '\0' || si.name[0] == ' ') std::memset(si.name, ' ', 8);
  // A sort descriptor the member marks as not kept (flag 0x4) promises nothing: the sort stays.
  if ((si.flags & 0x4) != 0 || si.keys == nullptr || si.nkeys < k || ref->sortinfo->nkeys < k) return false;
  for (int32_t i = 0; i < k; ++i)
    if (si.keys[i] != ref->sortinfo->keys[i]) return false;
  const bool kind8 = (si.flags & 0x2) != 0;
  ref->flags |= SQL_TREF_ORDERED | 0x2 | (kind8 ? SQL_TREF_ORDKIND8 : SQL_TREF_ORDKIND4);
  ss->ordflags |= kind8 ? 0x10 : 0x20;
  if (k < ss->nord) ss->ordflags &= ~1;
  return true;
}

}  // namespace

int32_t sqlpuniqsort(sqlp_plan_t *plan, sql_node_t *uniq, sql_node_t *input) {
  sqx_step_t *us = stepof(uniq), *is = stepof(input);
  sql_node_t *ordr = sqtchild(uniq, 3);
  if (us == nullptr || is == nullptr || (is->ordflags & 2) == 0 || ordr == nullptr || sqtisleaf(ordr)) return 0;
  const std::vector<sqlp_ordkey_t *> got = keysof(is->ord);
  if (static_cast<int32_t>(got.size()) != ordr->nkids || got.empty()) return 0;
  // The same keys, each with the direction the UNIQ gives it; another set of directions keeps the UNIQ's
  // own order.
  std::vector<bool> used(got.size(), false);
  for (int32_t k = 0; k < ordr->nkids; ++k) {
    const sql_node_t *e = sqtchild(ordr, k);
    const sql_sym_t *sym = symof(e);
    const int32_t dir = e != nullptr && e->code == SQL_DESC ? 2 : 1;
    bool found = false;
    for (size_t i = 0; i < got.size() && !found; ++i)
      if (!used[i] && got[i]->sym == sym && got[i]->dir == dir) used[i] = found = true;
    if (!found) return 0;
  }
  std::vector<sql_sym_t *> order;
  for (const sqlp_ordkey_t *k : got) order.push_back(k->sym);
  reorder(ordr, order);
  listorder(plan, ordr, &us->ord, &us->nord);
  if (us->ninord > 0) listorder(plan, ordr, &us->inord, &us->ninord);
  return 1;
}

int32_t sqlpooi(sqlp_plan_t *plan, sql_node_t *sort, sql_node_t *join, sql_node_t *parent, int32_t pos) {
  sql_stmtctx_t *ctx = plan->ctx;
  sqx_step_t *s = stepof(sort), *js = stepof(join);
  if (s == nullptr || js == nullptr || (js->ordflags & 2) == 0) return 0;
  auto *ki = static_cast<sqlp_keyinfo_t *>(js->keyinfo);
  if (ki == nullptr || ki->count <= 0) return 0;
  const std::vector<sqlp_ordkey_t *> want = keysof(s->inord), jord = keysof(js->ord);
  if (want.empty()) return 0;
  // Each sort key: ascending, a column of the join's order (each entry once); the pairs they name.
  std::vector<int32_t> pairs;
  std::vector<bool> used(jord.size(), false);
  for (const sqlp_ordkey_t *k : want) {
    if (k->dir != 1) return 0;
    int32_t pair = 0;
    for (size_t i = 0; i < jord.size() && pair == 0; ++i)
      if (!used[i] && jord[i]->sym == k->sym) {
        used[i] = true;
        pair = jord[i]->pos;
      }
    if (pair < 1 || pair > ki->count) return 0;
    // A pair serves several keys only when they stand together.
    if (!pairs.empty() && pairs.back() != pair &&
        std::find(pairs.begin(), pairs.end(), pair) != pairs.end())
      return 0;
    if (pairs.empty() || pairs.back() != pair) pairs.push_back(pair);
  }
  // The new numbering: the pairs the sort names in its order, then the others in their old order.
  std::vector<int32_t> order = pairs;
  for (int32_t p = 1; p <= ki->count; ++p)
    if (std::find(order.begin(), order.end(), p) == order.end()) order.push_back(p);
  bool same = true;
  for (size_t i = 0; i < order.size(); ++i) same = same && order[i] == static_cast<int32_t>(i + 1);
  if (same) {
    sqlpsortdrop(plan, sort, parent, pos);
    return 1;
  }
  sql_node_t *inputs = sqtchild(join, 1);
  sql_node_t *outer = sqtchild(inputs, 0), *inner = sqtchild(inputs, 1);
  if (outer == nullptr || inner == nullptr || outer->code != SQL_SORT || inner->code != SQL_SORT) return 0;
  if (static_cast<int32_t>(order.size()) != ki->count) {
    xpprintf("sqlpooi: handle_sortjm, num_pairs==%d and (pair+1)==%d.", ki->count, static_cast<int32_t>(order.size()) + 1);
    ctx->status |= SQL_ST_BUG;
    return 0;
  }
  // The key description, the join's equalities and both input sorts in the new pair order.
  std::vector<void *> left, right;
  std::vector<sql_node_t *> conds;
  for (const int32_t p : order) {
    left.push_back(ki->left[p - 1]);
    right.push_back(ki->right[p - 1]);
    conds.push_back(ki->conds[p - 1]);
  }
  for (int32_t i = 0; i < ki->count; ++i) {
    ki->left[i] = left[static_cast<size_t>(i)];
    ki->right[i] = right[static_cast<size_t>(i)];
    ki->conds[i] = conds[static_cast<size_t>(i)];
  }
  sql_node_t *k3 = sqtchild(join, 3);
  if (k3 != nullptr && k3->code == SQL_LAND) reorderkids(k3, conds);
  std::vector<sql_sym_t *> lsyms, rsyms;
  for (void *l : left) lsyms.push_back(static_cast<sql_sym_t *>(l));
  for (void *r : right) rsyms.push_back(static_cast<sql_sym_t *>(r));
  resortinput(plan, outer, lsyms);
  resortinput(plan, inner, rsyms);
  // The join now delivers the sort's order.
  js->ord = s->ord;
  js->nord = s->nord;
  sqlpsortdrop(plan, sort, parent, pos);
  return 1;
}

namespace {
}  // namespace

int32_t sqlpordcmp(sqlp_plan_t *plan, const sqx_step_t *step, const sqx_step_t *in, int32_t *k) {
  (void)plan;
  *k = 0;
  if (step == nullptr || in == nullptr || (in->ordflags & 2) == 0 || step->ninord <= 0 || in->nord < step->ninord)
    return 0;
  const std::vector<sqlp_ordkey_t *> req = keysof(step->inord), got = keysof(in->ord);
  if (static_cast<int32_t>(req.size()) != step->ninord || static_cast<int32_t>(got.size()) < step->ninord) return 0;
  for (int32_t i = 0; i < step->ninord; ++i)
    if (req[i]->sym != got[i]->sym || req[i]->dir != got[i]->dir) return 0;
  *k = step->ninord;
  return 1;
}

void sqlpsortdrop(sqlp_plan_t *plan, sql_node_t *sort, sql_node_t *parent, int32_t pos) {
  sql_stmtctx_t *ctx = plan->ctx;
  sql_node_t *input = sqtchild(sort, 1);
  const bool top = parent != nullptr && (parent->code == SQL_SSEL || parent->code == SQL_SVW);
  if (parent != nullptr && sort->nkids == 4 && sqtchild(sort, 2) == nullptr && (!top || samelist(sort, input))) {
    sqlpmkfil(plan, sort, parent, pos);
    return;
  }
  // A filter: it keeps its select list and WHERE, not its keys.
  if (sort->nkids == 4) sqtsetchild(ctx, sort, 4, nullptr);
  sqlpmkfil(plan, sort, parent, pos);
}

int32_t sqlpordpass(sqlp_plan_t *plan) {
  sql_stmtctx_t *ctx = plan->ctx;
  if (ctx == nullptr || ctx->stmt == nullptr) return 0;
  plan->nhash = 0;
  // The merge joins in post-order with their parents, gathered first: the admission rewrites below them.
  std::vector<std::pair<sql_node_t *, sql_node_t *>> joins;
  sqt_walk_t w{ctx, ctx->stmt, -SQT_POST, 0};
  while (sql_node_t *n = sqtwalk(&w)) {
    if (n->code != SQL_JOIN || n->data == nullptr) continue;
    const auto *s = static_cast<const sqx_step_t *>(n->data);
    if (std::memcmp(s->steptag, "QxSt", 4) != 0 || std::strncmp(s->methname, "sqxjm", 8) != 0) continue;
    sql_node_t *parent = nullptr;
    int32_t index = 0;
    sqtwup(ctx, 1, &parent, &index);
    joins.emplace_back(n, parent);
  }
  for (auto &[j, parent] : joins) (void)sqlphashadm(plan, static_cast<sqx_step_t *>(j->data), j, parent);
  // The sorts, after the admission removed those that hash joins no longer need.
  struct at_t {
    sql_node_t *node, *parent;
    int32_t index;
  };
  std::vector<at_t> nodes;
  sqt_walk_t w2{ctx, ctx->stmt, -SQT_POST, 0};
  while (sql_node_t *n = sqtwalk(&w2)) {
    if (stepof(n) == nullptr) continue;
    sql_node_t *parent = nullptr;
    int32_t index = 0;
    sqtwup(ctx, 1, &parent, &index);
    nodes.push_back({n, parent, index});
  }
  for (const at_t &at : nodes) {
    sql_node_t *n = at.node;
    sqx_step_t *s = stepof(n);
    sql_node_t *input = sqtchild(n, 1);
    sqx_step_t *is = stepof(input);
    if (s == nullptr || is == nullptr || (s->nord == 0 && s->ninord == 0)) continue;
    const bool inordered = (is->ordflags & 2) != 0 && is->nord > 0;
    if (n->code != SQL_UNIQ && n->code != SQL_SORT && !grouped(n)) {
      if (!inordered) s->ordflags &= ~2;
      continue;
    }
    if (n->code == SQL_UNIQ) {
      (void)sqlpuniqsort(plan, n, input);
      continue;
    }
    if (grouped(n) && input->code == SQL_SORT) {
      // The summary's sort goes when the sort's own input already comes ordered on the same keys first (as
      // a set): the GROUP BY then follows that order. A table source confirms its order first.
      sql_node_t *lower = sqtchild(input, 1);
      sqx_step_t *ls = stepof(lower);
      const std::vector<sqlp_ordkey_t *> skeys = keysof(is->inord);
      if (ls == nullptr || (ls->ordflags & 2) == 0 || skeys.empty() || ls->nord < static_cast<int32_t>(skeys.size()))
        continue;
      const std::vector<sqlp_ordkey_t *> lkeys = keysof(ls->ord);
      const std::vector<sqlp_ordkey_t *> head(lkeys.begin(), lkeys.begin() + static_cast<ptrdiff_t>(skeys.size()));
      if (!allamong(skeys, head) || !allamong(head, skeys)) continue;
      const auto k = static_cast<int32_t>(skeys.size());
      if (lower->code == SQL_SRC && !tableconfirm(plan, lower, ls, k)) continue;
      std::vector<sql_sym_t *> order;
      std::vector<int32_t> dirs;
      for (const sqlp_ordkey_t *h : head) {
        order.push_back(h->sym);
        dirs.push_back(h->dir);
      }
      reorder(sqtchild(n, 3), order);
      s->ord = makelist(plan, order, dirs);
      s->nord = k;
      s->inord = makelist(plan, order, dirs);
      s->ninord = k;
      sqlpsortdrop(plan, input, n, 1);
      continue;
    }
    if (n->code != SQL_SORT) continue;
    const std::vector<sqlp_ordkey_t *> want = keysof(s->inord);
    if (want.empty()) continue;
    if (input->code == SQL_JOIN && std::strncmp(is->methname, "sqxjm", 8) == 0) {
      (void)sqlpooi(plan, n, input, at.parent, at.index);
      continue;
    }
    if (input->code == SQL_UNIQ && inordered) {
      // The UNIQ sorts on the sort's keys first, in the sort's directions.
      const std::vector<sqlp_ordkey_t *> ukeys = keysof(is->ord);
      if (!allamong(want, ukeys) || static_cast<int32_t>(ukeys.size()) != is->nord) continue;
      sql_node_t *ordr = sqtchild(input, 3);
      if (ordr == nullptr || sqtisleaf(ordr) || ordr->nkids != is->nord) continue;
      const std::vector<sql_sym_t *> order = frontfirst(ukeys, want);
      reorder(ordr, order);
      std::vector<int32_t> dirs;
      for (int32_t k = 0; k < ordr->nkids; ++k) {
        sql_node_t *e = sqtchild(ordr, k);
        int32_t dir = e->code == SQL_DESC ? 2 : 1;
        if (k < static_cast<int32_t>(want.size())) {
          dir = want[k]->dir;
          e->code = dir == 2 ? SQL_DESC : SQL_ASC;
        }
        dirs.push_back(dir);
      }
      is->ord = makelist(plan, order, dirs);
      is->nord = static_cast<int32_t>(order.size());
      // A sort that selects fewer columns than the UNIQ still cuts the row: it becomes a filter.
      if (listlen(n) < listlen(input) && n->nkids == 4) sqtsetchild(ctx, n, 4, nullptr);
      sqlpsortdrop(plan, n, at.parent, at.index);
      continue;
    }
    if (grouped(input)) {
      int32_t k = 0;
      if (sqlpordcmp(plan, s, is, &k) != 0) {
        sqlpsortdrop(plan, n, at.parent, at.index);
        continue;
      }
      sql_node_t *lower = sqtchild(input, 1);
      sqx_step_t *ls = stepof(lower);
      const std::vector<sqlp_ordkey_t *> gkeys = keysof(is->ord);
      bool asc = true;
      for (const sqlp_ordkey_t *kk : want) asc = asc && kk->dir == 1;
      if (lower == nullptr || lower->code != SQL_SORT || ls == nullptr || !asc || !allamong(want, gkeys)) continue;
      // The GROUP BY runs in the order of the upper sort's keys first: its items, its orders and the lower
      // sort's keys follow.
      const std::vector<sql_sym_t *> order = frontfirst(gkeys, want);
      const std::vector<int32_t> dirs(order.size(), 1);
      reorder(sqtchild(input, 3), order);
      is->ord = makelist(plan, order, dirs);
      is->nord = static_cast<int32_t>(order.size());
      is->inord = makelist(plan, order, dirs);
      is->ninord = is->nord;
      reorder(sqtchild(lower, 3), order);
      ls->ord = makelist(plan, order, dirs);
      ls->nord = is->nord;
      ls->inord = makelist(plan, order, dirs);
      ls->ninord = is->nord;
      sqlpsortdrop(plan, n, at.parent, at.index);
      continue;
    }
    // Any other input but a join; a table source's order is confirmed against the table first.
    int32_t k = 0;
    if (input->code != SQL_JOIN && input->code != SQL_OTRJ && sqlpordcmp(plan, s, is, &k) != 0 &&
        (input->code != SQL_SRC || tableconfirm(plan, input, is, k)))
      sqlpsortdrop(plan, n, at.parent, at.index);
  }
  if (plan->hashpool != nullptr) {
    xmkpooldel(plan->hashpool);
    plan->hashpool = nullptr;
  }
  return 0;
}
