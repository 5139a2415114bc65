// The rewrite method for correlated EXISTS and NOT EXISTS: recognition of a sub-query over one table tied to
// the outer query by equalities, and its generation: one equality into IN / NOT IN over the inner column,
// read from the table itself or from an indexed work table of the values the sub-query's own condition
// keeps; several into a keyed lookup of the outer columns in an index of exactly the inner columns, the
// table's own or a work table's, set up once the work table exists.
#include "sqlrwi_exsel.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "hslog.h"
#include "sqlrwe.h"
#include "sqlsym.h"
#include "sqltprint.h"
#include "sqltreetxt.h"
#include "xikobtn.h"
#include "xmkpool.h"
#include "xomem.h"
#include "xvcol.h"

struct sqlrwi_exsel_sg_t {
  sqlrwe_sg_t common;
  sql_node_t *pred;
  sql_node_t *lkup;
};

namespace {

bool isquery(const sql_node_t *n) { return n != nullptr && n->code >= SQL_STLO && n->code <= SQL_STHI; }

// Whether a sub-query, a parameter or a password-protected table lies in the subtree.
bool correlated(const sql_node_t *n) {
  if (n == nullptr) return false;
  if (n->code == SQL_SUBC || n->code == SQL_SUBP) return true;
  if (n->code == SQL_TABL) {
    if (n->tabl.passwords != nullptr) return true;
    const auto *ref = static_cast<const sql_tabref_t *>(n->tabl.tabref);
    return ref != nullptr && ref->passwords != nullptr;
  }
  if (sqtisleaf(n)) return false;
  for (int32_t i = 0; i < n->nkids; ++i)
    if (correlated(sqtchild(n, i))) return true;
  return false;
}

const sql_sym_t *colsym(const sql_node_t *n) {
  if (n == nullptr || n->code != SQL_SYM) return nullptr;
  const sql_sym_t *s = sqlsymof(n);
  return s != nullptr && s->kind == SYM_VAR && s->var.tabref != nullptr ? s : nullptr;
}

// Whether a term of the sub-query's own condition can be written into the work table's statement: its
// columns are the table's own (an item the select list calculates is not), its other symbols functions.
bool ownterm(const sql_node_t *n, const void *tabref) {
  if (n == nullptr) return true;
  if (n->code == SQL_SYM) {
    const sql_sym_t *s = sqlsymof(n);
    if (s == nullptr) return false;
    if (s->kind == SYM_CALC) return true;
    return s->kind == SYM_VAR && s->var.tabref == tabref;
  }
  if (sqtisleaf(n)) return n->code != SQL_NAME;
  for (int32_t i = 0; i < n->nkids; ++i)
    if (!ownterm(sqtchild(n, i), tabref)) return false;
  return true;
}

// The terms of a condition: the children of AND nodes, depth first.
void terms(sql_node_t *c, std::vector<sql_node_t *> *out) {
  if (c == nullptr) return;
  if (c->code == SQL_LAND) {
    for (int32_t i = 0; i < c->nkids; ++i) terms(sqtchild(c, i), out);
    return;
  }
  out->push_back(c);
}

// Detaches `node` from wherever it hangs below `tree`: 1 when found.
bool detach(sql_stmtctx_t *ctx, sql_node_t *tree, const sql_node_t *node) {
  if (tree == nullptr || sqtisleaf(tree)) return false;
  for (int32_t i = 0; i < tree->nkids; ++i) {
    sql_node_t *k = sqtchild(tree, i);
    if (k == node) {
      sqtsetchild(ctx, tree, i, nullptr);
      return true;
    }
    if (detach(ctx, k, node)) return true;
  }
  return false;
}

// E (EXST or NEXS) with its ancestors `path` (the start node first): fills the match when it qualifies.
bool qualifies(sql_node_t *e, const std::vector<sql_node_t *> &path, sqlrwi_exsel_t *m) {
  if ((e->code != SQL_EXST && e->code != SQL_NEXS) || e->nkids != 1) return false;
  sql_node_t *s = sqtchild(e, 0);
  if (s == nullptr || s->code != SQL_SUBC || s->nkids < 2) return false;
  // The sub-query: a filter over one table source, without grouping, ordering or further parts.
  sql_node_t *q = sqtchild(s, 0);
  if (q == nullptr || q->code != SQL_FIL || q->nkids < 3 || q->nkids > 7) return false;
  for (int32_t i = 3; i < q->nkids; ++i) {
    const sql_node_t *k = sqtchild(q, i);
    if (k != nullptr && !(i == 6 && k->code == SQL_OBJE)) return false;
  }
  sql_node_t *r = sqtchild(q, 1);
  if (r == nullptr || r->code != SQL_SRC || r->nkids < 2 || r->nkids > 3) return false;
  sql_node_t *t = sqtchild(r, 1);
  if (sqtchild(r, 0) == nullptr || sqtchild(r, 0)->code != SQL_OBJ || t == nullptr || t->code != SQL_TABL ||
      t->tabl.tabref == nullptr || correlated(t) || correlated(sqtchild(r, 2)))
    return false;
  const sql_node_t *obj = sqtchild(q, 0);
  if (obj == nullptr || obj->code != SQL_OBJ || correlated(obj) || correlated(sqtchild(q, 6))) return false;
  sql_node_t *w = sqtchild(q, 2);
  if (w == nullptr || (w->code != SQL_CEQ && w->code != SQL_LAND)) return false;
  // The condition: equalities between a column of the table and a parameter, each inner column and each
  // parameter once; every other term is the sub-query's own and refers to nothing outside it.
  std::vector<sql_node_t *> all;
  terms(w, &all);
  m->nown = 0;
  m->neq = 0;
  for (sql_node_t *c : all) {
    if (!correlated(c)) {
      if (m->nown >= 32 || !ownterm(c, t->tabl.tabref)) return false;
      m->own[m->nown++] = c;
      continue;
    }
    if (m->neq >= SQLRWI_EXSEL_MAXEQ || c->code != SQL_CEQ || c->nkids != 2) return false;
    sql_node_t *a = sqtchild(c, 0), *b = sqtchild(c, 1);
    if (a != nullptr && a->code == SQL_SUBP) std::swap(a, b);
    if (b == nullptr || b->code != SQL_SUBP || colsym(a) == nullptr ||
        colsym(a)->var.tabref != static_cast<sql_tabref_t *>(t->tabl.tabref))
      return false;
    sql_node_t *p = sqtchild(s, b->subp.value);
    if (b->subp.value < 1 || colsym(p) == nullptr || colsym(p)->type != colsym(a)->type) return false;
    for (int32_t j = 0; j < m->neq; ++j)
      if (m->outers[j] == p || sqlsymof(m->inners[j]) == sqlsymof(a)) return false;
    m->inners[m->neq] = a;
    m->outers[m->neq] = p;
    if (m->neq == 0) m->eq = c;
    ++m->neq;
  }
  if (m->neq == 0) return false;
  // Each outer column belongs to a table the enclosing query reads directly.
  sql_node_t *o = nullptr;
  for (size_t i = path.size(); i-- > 1;)
    if (isquery(path[i])) {
      o = path[i];
      break;
    }
  if (o != nullptr && o->code == SQL_JOIN) o = sqtchild(o, 1);
  if (o == nullptr || sqtisleaf(o) || o->nkids < 1) return false;
  for (int32_t j = 0; j < m->neq; ++j) {
    bool direct = false;
    for (int32_t i = 0; i < o->nkids && !direct; ++i) {
      const sql_node_t *k = sqtchild(o, i);
      const sql_node_t *kt = k != nullptr && k->code == SQL_SRC ? sqtchild(k, 1) : nullptr;
      direct = kt != nullptr && kt->code == SQL_TABL && kt->tabl.tabref == colsym(m->outers[j])->var.tabref;
    }
    if (!direct) return false;
  }
  sql_node_t *inner = m->inners[0], *p = m->outers[0];
  m->pred = e;
  m->subc = s;
  m->query = q;
  m->src = r;
  m->tabl = t;
  m->cond = w;
  m->inner = inner;
  m->outer = p;
  return true;
}

bool search(sql_node_t *n, std::vector<sql_node_t *> *path, sqlrwi_exsel_t *m) {
  if (n == nullptr || sqtisleaf(n)) return false;
  if (qualifies(n, *path, m)) return true;
  path->push_back(n);
  for (int32_t i = 0; i < n->nkids; ++i)
    if (search(sqtchild(n, i), path, m)) return true;
  path->pop_back();
  return false;
}

int32_t trimmed(const char *s, int32_t n) {
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\0')) --n;
  return n;
}

// Writes the sub-query's query with `obj` as its select list and the own terms as its condition (none:
// no condition) into *text (group pool): the old parts stay in the sub-query, which goes as a whole later,
// and so do `obj` and the condition made, hung beside them.
hs_rc_t selecttext(sqlrw_group_t *group, sqlrwi_exsel_t *m, sql_node_t *obj, char **text, int32_t *tlen) {
  sql_stmtctx_t *ctx = group->ctx;
  sql_node_t *q = m->query;
  sql_node_t *own = m->nown > 0 ? m->own[0] : nullptr;
  if (m->nown > 1) {
    own = sqtnew(ctx, SQL_LAND);
    for (int32_t i = 0; i < m->nown; ++i) {
      (void)detach(ctx, m->cond, m->own[i]);
      sqtsetchild(ctx, own, -1, m->own[i]);
    }
  } else if (own != nullptr) {
    (void)detach(ctx, m->cond, own);
  }
  sql_node_t *oldobj = sqtchild(q, 0), *oldcond = sqtchild(q, 2), *oldobje = sqtchild(q, 6);
  sql_node_t *pushed = sqtchild(m->src, 2);
  sqtsetchild(ctx, q, 0, obj);
  sqtsetchild(ctx, q, 2, own);
  if (q->nkids > 6) sqtsetchild(ctx, q, 6, nullptr);
  if (pushed != nullptr) sqtsetchild(ctx, m->src, 2, nullptr);
  sql_node_t *top = sqtnew(ctx, SQL_SSEL);
  sqtsetchild(ctx, top, 0, q);
  const hs_rc_t trc = sqltreetxt(ctx, top, group->pool, 0, text, tlen);
  sqtsetchild(ctx, top, 0, nullptr);
  sqtfree(ctx, &top);
  sqtsetchild(ctx, q, 0, oldobj);
  sqtsetchild(ctx, q, 2, oldcond);
  if (oldobje != nullptr) sqtsetchild(ctx, q, 6, oldobje);
  if (pushed != nullptr) sqtsetchild(ctx, m->src, 2, pushed);
  sqtsetchild(ctx, q, 3, obj);
  sqtsetchild(ctx, q, 4, own);
  return trc;
}

}  // namespace

const xik_key_t *sqlrweexsel_idxchoose(const xik_key_t *list, const int32_t *colnums, int32_t n, int32_t *positions) {
  for (const xik_key_t *ix = list; ix != nullptr; ix = ix->next) {
    // A longer index would be read by a key of fewer columns than it has: only one of exactly n qualifies.
    if (ix->ncols != n || n < 1) continue;
    std::vector<int32_t> pos(static_cast<size_t>(n), -1);
    bool ok = true;
    for (int32_t k = 0; k < n && ok; ++k) {
      const int32_t c = ix->slot()[k].colnum;
      ok = false;
      for (int32_t j = 0; j < n; ++j)
        if (colnums[j] == c && pos[static_cast<size_t>(j)] < 0) {
          pos[static_cast<size_t>(j)] = k;
          ok = true;
          break;
        }
    }
    if (!ok) continue;
    for (int32_t j = 0; j < n; ++j) positions[j] = pos[static_cast<size_t>(j)];
    return ix;
  }
  return nullptr;
}

hs_rc_t sqlrwi_exsel(sql_stmtctx_t *ctx, sqlrwg_t **match) {
  *match = nullptr;
  sql_node_t *start = ctx->stmt;
  if (start == nullptr) return 0;
  if (start->code == SQL_SINS) {
    sql_node_t *fil = sqtchild(start, 0);
    if (fil != nullptr && fil->code == SQL_FIL) {
      sql_node_t *s = sqtchild(fil, 2);
      if (s != nullptr && s->code == SQL_SUBC) start = s;
    }
  }
  sqlrwi_exsel_t found{};
  std::vector<sql_node_t *> path{start};
  bool hit = false;
  if (!sqtisleaf(start))
    for (int32_t i = 0; i < start->nkids && !hit; ++i) hit = search(sqtchild(start, i), &path, &found);
  if (!hit) return 0;
  auto *m = reinterpret_cast<sqlrwi_exsel_t *>(sqlrwgnew(ctx, sizeof(sqlrwi_exsel_t)));
  if (m == nullptr) return SQLRW_RC_NOMEM;
  const sqlrwg_t common = m->common;
  *m = found;
  m->common = common;
  m->common.gen = m->neq > 1 ? sqlrwi_exsel_genm : sqlrwi_exsel_gen;
  m->start = start;
  *match = &m->common;
  return 0;
}

hs_rc_t sqlrwi_exsel_gen(sqlrwg_t *match, sqlrw_group_t *group) {
  auto *m = reinterpret_cast<sqlrwi_exsel_t *>(match);
  sql_stmtctx_t *ctx = group->ctx;
  auto *sg = reinterpret_cast<sqlrwi_exsel_sg_t *>(sqlrwesgnew(group, sizeof(sqlrwi_exsel_sg_t), 3));
  if (sg == nullptr) return SQLRW_RC_NOMEM;
  auto fail = [&](hs_rc_t rc) {
    (void)sg->common.destroy(&sg->common);
    return rc;
  };
  const sql_sym_t *isym = sqlsymof(m->inner);
  const int32_t cl = trimmed(isym->name, isym->namelen);
  const int32_t ll = trimmed(group->libref, 8);
  sqlrwe_stmt_t *st = nullptr;
  if (m->nown > 0) {
    // The values the sub-query's own condition keeps: its query with the inner column as the only selected
    // item and the own terms as its condition, written as a statement of its own.
    sql_node_t *obj = sqtnew(ctx, SQL_OBJ);
    sql_node_t *col = sqlrwesymdup(group, m->inner);
    if (col == nullptr) return fail(SQLRW_RC_FAIL);
    sqtsetchild(ctx, obj, 0, col);
    char *text = nullptr;
    int32_t tlen = 0;
    const hs_rc_t trc = selecttext(group, m, obj, &text, &tlen);
    if (trc < 0) return fail(trc);
    const char *r = text;
    int32_t rl = tlen;
    if (text == nullptr || sqlrweselskip(&r, &rl) != 0) return fail(SQLRW_RC_FAIL);
    const size_t room = static_cast<size_t>(rl) + 123;
    st = sqlrwestnew(&sg->common, sizeof(sqlrwe_stmt_t) + room);
    if (st == nullptr) return fail(SQLRW_RC_NOMEM);
    sqlrwename(group, st);
    st->text = reinterpret_cast<char *>(st + 1);
    const int n = std::snprintf(st->text, room, "CREATE TABLE %.*s.%.*s AS SELECT DISTINCT %.*s ORDER BY 1;",
                                static_cast<int>(ll), group->libref, static_cast<int>(st->namelen), st->name,
                                static_cast<int>(rl), r);
    xmkfree(group->pool, text, -1);
    if (n < 0 || static_cast<size_t>(n) >= room) return fail(SQLRW_RC_FAIL);
    st->textlen = n;
    sqlrwe_stmt_t *same = sqlrwestfind(group, &sg->common, st->text);
    if (same != nullptr) {
      sqlrwestref(st, same);
    } else {
      sqlrwe_stmt_t *ist = sqlrwestnew(&sg->common, sizeof(sqlrwe_stmt_t) + 166);
      if (ist == nullptr) return fail(SQLRW_RC_NOMEM);
      std::memcpy(ist->name, st->name, sizeof ist->name);
      ist->namelen = st->namelen;
      ist->text = reinterpret_cast<char *>(ist + 1);
      const int k = std::snprintf(ist->text, 166, "CREATE INDEX %.*s ON %.*s.%.*s(%.*s);", static_cast<int>(cl),
                                  isym->name, static_cast<int>(ll), group->libref, static_cast<int>(st->namelen),
                                  st->name, static_cast<int>(cl), isym->name);
      if (k < 0 || k >= 166) return fail(SQLRW_RC_FAIL);
      ist->textlen = k;
    }
  }
  // The table node the new sub-query reads: the work table, else the sub-query's own table again.
  sql_node_t *tabl;
  if (st != nullptr) {
    tabl = sqlrwetabl(group, group->libref, st->name, st->namelen, st->alias, st->aliaslen);
  } else {
    const auto *ref = static_cast<const sql_tabref_t *>(m->tabl->tabl.tabref);
    tabl = sqlrwetabl(group, ref->libref, ref->name, trimmed(ref->name, ref->namelen), ref->alias,
                      trimmed(ref->alias, ref->aliaslen));
  }
  if (tabl == nullptr) return fail(SQLRW_RC_NOMEM);
  sql_node_t *sym = sqlrwesym(group, isym->name, cl, tabl);
  if (sym == nullptr) return fail(SQLRW_RC_NOMEM);
  sqlrwe_fixup_t *tf = sqlrwefixadd(ctx, &sg->common.fixups, st, tabl);
  if (tf == nullptr || sqlrwefixadd(ctx, &tf->kids, st, sym) == nullptr) return fail(SQLRW_RC_NOMEM);
  // The predicate: the outer column IN (or NOT IN) the inner column's values.
  sql_node_t *subc = sqtnew(ctx, SQL_SUBC);
  sql_node_t *src = sqtnew(ctx, SQL_SRC);
  sql_node_t *obj = sqtnew(ctx, SQL_OBJ);
  sqtsetchild(ctx, obj, 0, sym);
  sqtsetchild(ctx, src, 0, obj);
  sqtsetchild(ctx, src, 1, tabl);
  sqtsetchild(ctx, subc, 0, src);
  sql_node_t *old = m->subc;
  (void)sqlrwechildrep(ctx, old, m->outer, nullptr);
  m->pred->code = m->pred->code == SQL_EXST ? SQL_IN : SQL_NIN;
  sqtsetchild(ctx, m->pred, 0, m->outer);
  sqtsetchild(ctx, m->pred, 1, subc);
  sg->pred = m->pred;
  group->changed = 1;
  sqlrwetblclose(ctx, old);
  sqtfreetree(ctx, &old);
  if (st != nullptr) group->flags |= SQLRW_NEEDLIB;
  return 0;
}

hs_rc_t sqlrwi_exsel_genm(sqlrwg_t *match, sqlrw_group_t *group) {
  auto *m = reinterpret_cast<sqlrwi_exsel_t *>(match);
  sql_stmtctx_t *ctx = group->ctx;
  const int32_t n = m->neq;
  auto *sg = reinterpret_cast<sqlrwi_exsel_sg_t *>(sqlrwesgnew(group, sizeof(sqlrwi_exsel_sg_t), 3));
  if (sg == nullptr) return SQLRW_RC_NOMEM;
  sg->common.exec = sqlrweexsel_exec;
  auto fail = [&](hs_rc_t rc) {
    (void)sg->common.destroy(&sg->common);
    return rc;
  };
  const auto *ref = static_cast<const sql_tabref_t *>(m->tabl->tabl.tabref);
  const int32_t ll = trimmed(group->libref, 8);
  // Without a condition of its own the sub-query's table is looked up directly when it has an index of
  // exactly the inner columns.
  bool direct = false;
  if (m->nown == 0) {
    int32_t colnums[SQLRWI_EXSEL_MAXEQ], pos[SQLRWI_EXSEL_MAXEQ];
    for (int32_t j = 0; j < n; ++j) {
      const sql_sym_t *s = sqlsymof(m->inners[j]);
      if (s->var.col == nullptr) return fail(SQLRW_RC_FAIL);
      colnums[j] = s->var.col->pos;
    }
    auto *list = static_cast<xik_key_t *>(ref->keys);
    if (list == nullptr && ref->member != nullptr) {
      const hs_rc_t rc = xikobtn(ref->member, &list);
      if (rc < 0) {
        hslog("Assertion failed: %s line %d", __FILE__, __LINE__);
        return fail(rc);
      }
    }
    direct = sqlrweexsel_idxchoose(list, colnums, n, pos) != nullptr;
  }
  sqlrwe_stmt_t *st = nullptr;
  if (!direct) {
    // The inner columns of the rows the own condition keeps (all rows without one), into a work table.
    sql_node_t *obj = sqtnew(ctx, SQL_OBJ);
    for (int32_t j = 0; j < n; ++j) {
      sql_node_t *col = sqlrwesymdup(group, m->inners[j]);
      if (col == nullptr) return fail(SQLRW_RC_FAIL);
      sqtsetchild(ctx, obj, -1, col);
    }
    char *text = nullptr;
    int32_t tlen = 0;
    const hs_rc_t trc = selecttext(group, m, obj, &text, &tlen);
    if (trc < 0) return fail(trc);
    const char *r = text;
    int32_t rl = tlen;
    if (text == nullptr || sqlrweselskip(&r, &rl) != 0) return fail(SQLRW_RC_FAIL);
    const size_t room = static_cast<size_t>(rl) + 103;
    st = sqlrwestnew(&sg->common, sizeof(sqlrwe_stmt_t) + room);
    if (st == nullptr) return fail(SQLRW_RC_NOMEM);
    sqlrwename(group, st);
    st->text = reinterpret_cast<char *>(st + 1);
    const int k = std::snprintf(st->text, room, "CREATE TABLE %.*s.%.*s AS SELECT %.*s;", static_cast<int>(ll),
                                group->libref, static_cast<int>(st->namelen), st->name, static_cast<int>(rl), r);
    xmkfree(group->pool, text, -1);
    if (k < 0 || static_cast<size_t>(k) >= room) return fail(SQLRW_RC_FAIL);
    st->textlen = k;
    sqlrwe_stmt_t *same = sqlrwestfind(group, &sg->common, st->text);
    if (same != nullptr) {
      sqlrwestref(st, same);
    } else {
      const size_t iroom = 32 * static_cast<size_t>(n) + 104;
      sqlrwe_stmt_t *ist = sqlrwestnew(&sg->common, sizeof(sqlrwe_stmt_t) + iroom);
      if (ist == nullptr) return fail(SQLRW_RC_NOMEM);
      std::memcpy(ist->name, st->name, sizeof ist->name);
      ist->namelen = st->namelen;
      ist->text = reinterpret_cast<char *>(ist + 1);
      int at = std::snprintf(ist->text, iroom, "CREATE INDEX %.*s ON %.*s.%.*s(", 8, "_LOOKUP_", static_cast<int>(ll),
                             group->libref, static_cast<int>(st->namelen), st->name);
      for (int32_t j = 0; j < n && at > 0 && static_cast<size_t>(at) < iroom; ++j) {
        const sql_sym_t *s = sqlsymof(m->inners[j]);
        at += std::snprintf(ist->text + at, iroom - static_cast<size_t>(at), "%s%.*s", j > 0 ? "," : "",
                            static_cast<int>(trimmed(s->name, s->namelen)), s->name);
      }
      if (at > 0 && static_cast<size_t>(at) < iroom)
        at += std::snprintf(ist->text + at, iroom - static_cast<size_t>(at), ");");
      if (at < 0 || static_cast<size_t>(at) >= iroom) return fail(SQLRW_RC_FAIL);
      ist->textlen = at;
    }
  }
  // The table node the lookup reads: the work table, else the sub-query's own table again.
  sql_node_t *tabl = st != nullptr ? sqlrwetabl(group, group->libref, st->name, st->namelen, st->alias, st->aliaslen)
                                   : sqlrwetabl(group, ref->libref, ref->name, trimmed(ref->name, ref->namelen),
                                                ref->alias, trimmed(ref->alias, ref->aliaslen));
  if (tabl == nullptr) return fail(SQLRW_RC_NOMEM);
  sqlrwe_fixup_t *tf = sqlrwefixadd(ctx, &sg->common.fixups, st, tabl);
  if (tf == nullptr) return fail(SQLRW_RC_NOMEM);
  auto *rec = static_cast<sqlrwe_lookup_t *>(sqlalloc(ctx, sizeof(sqlrwe_lookup_t), 0));
  auto *names = static_cast<sql_node_t **>(sqlalloc(ctx, sizeof(sql_node_t *) * static_cast<size_t>(n), 0));
  auto *outers = static_cast<sql_node_t **>(sqlalloc(ctx, sizeof(sql_node_t *) * static_cast<size_t>(n), 0));
  auto *keypos = static_cast<int32_t *>(sqlalloc(ctx, sizeof(int32_t) * static_cast<size_t>(n), 0));
  if (rec == nullptr || names == nullptr || outers == nullptr || keypos == nullptr) return fail(SQLRW_RC_NOMEM);
  *rec = sqlrwe_lookup_t{};
  rec->names = names;
  rec->outers = outers;
  rec->keypos = keypos;
  sql_node_t *o1 = sqtnew(ctx, SQL_OBJ), *o2 = sqtnew(ctx, SQL_OBJ), *lk = sqtnew(ctx, SQL_LKUP);
  sqtsetchild(ctx, lk, 0, o2);
  sqtsetchild(ctx, lk, 1, tabl);
  lk->data = rec;
  sql_node_t *old = m->subc;
  for (int32_t j = 0; j < n; ++j) {
    const sql_sym_t *s = sqlsymof(m->inners[j]);
    sql_node_t *name = sqlrwecolname(group, s->name, trimmed(s->name, s->namelen), tabl);
    if (sqlrwefixadd(ctx, &tf->kids, st, name) == nullptr) return fail(SQLRW_RC_NOMEM);
    sqtsetchild(ctx, o2, -1, name);
    (void)sqlrwechildrep(ctx, old, m->outers[j], nullptr);
    sqtsetchild(ctx, o1, -1, m->outers[j]);
    names[j] = name;
    outers[j] = m->outers[j];
    rec->n = j + 1;
  }
  m->pred->code = m->pred->code == SQL_EXST ? SQL_INXM : SQL_NIXM;
  sqtsetchild(ctx, m->pred, 0, o1);
  sqtsetchild(ctx, m->pred, 1, lk);
  sg->pred = m->pred;
  sg->lkup = lk;
  group->changed = 1;
  sqlrwetblclose(ctx, old);
  sqtfreetree(ctx, &old);
  if (st != nullptr) group->flags |= SQLRW_NEEDLIB;
  return 0;
}

hs_rc_t sqlrweexsel_exec(sqlrwe_sg_t *common) {
  hs_rc_t rc = sqlrwe_dofixups(common);
  if (rc != 0) return rc;
  auto *sg = reinterpret_cast<sqlrwi_exsel_sg_t *>(common);
  sql_stmtctx_t *ctx = common->group->ctx;
  auto assertfail = [](int line, hs_rc_t status) {
    hslog("Assertion failed: %s line %d", __FILE__, line);
    return status;
  };
  sql_node_t *lk = sg->lkup;
  auto *rec = lk != nullptr ? static_cast<sqlrwe_lookup_t *>(lk->data) : nullptr;
  sql_node_t *tabl = lk != nullptr ? sqtchild(lk, 1) : nullptr;
  auto *ref = tabl != nullptr ? static_cast<sql_tabref_t *>(tabl->tabl.tabref) : nullptr;
  if (rec == nullptr || ref == nullptr || ref->member == nullptr || rec->n < 1 || rec->n > SQLRWI_EXSEL_MAXEQ)
    return assertfail(__LINE__, SQLRW_RC_FAIL);
  const int32_t n = rec->n;
  // The inner columns' numbers (the fix-ups found them in the opened table).
  int32_t colnums[SQLRWI_EXSEL_MAXEQ];
  for (int32_t j = 0; j < n; ++j) {
    const sql_node_t *name = rec->names[j];
    if (name == nullptr || name->code != SQL_NAME) return assertfail(__LINE__, SQLRW_RC_FAIL);
    colnums[j] = name->name.colno;
  }
  auto *list = static_cast<xik_key_t *>(ref->keys);
  if (list == nullptr && (rc = xikobtn(ref->member, &list)) < 0) return assertfail(__LINE__, rc);
  const xik_key_t *ix = sqlrweexsel_idxchoose(list, colnums, n, rec->keypos);
  if (ix == nullptr) return assertfail(__LINE__, hs_rc(0x80010009));
  void *attr25 = nullptr;
  if ((rc = xoinfo(ref->member, 25, &attr25)) < 0) {
    (void)sqlrcmsg(rc);
    return rc;
  }
  // The key: per key column the inner column's descriptor and its place in the key, and which value (in
  // equality order) supplies it.
  auto *kcols = static_cast<xkeycol_t *>(sqlalloc(ctx, sizeof(xkeycol_t) * static_cast<size_t>(n), 0));
  auto *def = static_cast<xkeydef_t *>(sqlalloc(ctx, sizeof(xkeydef_t), 0));
  auto *positions = static_cast<int32_t *>(sqlalloc(ctx, sizeof(int32_t) * static_cast<size_t>(n), 0));
  void *keybuf = sqlalloc(ctx, static_cast<size_t>(ix->keylen > 0 ? ix->keylen : 1), 0);
  void *note = sqlalloc(ctx, 64, 0);
  if (kcols == nullptr || def == nullptr || positions == nullptr || keybuf == nullptr || note == nullptr)
    return assertfail(__LINE__, SQLRW_RC_NOMEM);
  for (int32_t j = 0; j < n; ++j) {
    const int32_t k = rec->keypos[j];
    void *d = nullptr;
    if ((rc = xvname(ref->member, colnums[j], &d)) != 0 || d == nullptr)
      return assertfail(__LINE__, rc != 0 ? rc : SQLRW_RC_FAIL);
    kcols[k].col = static_cast<const xv_var_t *>(d);
    kcols[k].keyoff = static_cast<int32_t>(ix->slot()[k].keyoff);
    positions[k] = j;
  }
  def->ncols = n;
  def->cols = kcols;
  sqx_lkup_t &l = rec->lk;
  l.member = ref->member;
  l.index = const_cast<xik_key_t *>(ix);
  l.keydef = def;
  l.keybuf = keybuf;
  l.keyend = keybuf;
  l.note = note;
  l.ncols = n;
  l.table = ref;
  l.attr25 = attr25;
  l.keyrec = ix;
  l.positions = positions;
  return 0;
}
