// The rewrite method for IN sub-queries equal to a correlated aggregate of their own table: recognition of
// the per-group extreme shape, and the generation of the aggregate table, the join table of the distinct
// selected values, their indexes, and the replacement sub-query over the join table.
#include "sqlrwi_ema1.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hslog.h"
#include "sqlrwe.h"
#include "sqlsym.h"
#include "sqltreetxt.h"
#include "sqlvalue.h"
#include "xikobtn.h"
#include "xmkpool.h"

namespace {

// The statement group of the method (kind 2).
struct ema_sg_t {
  sqlrwe_sg_t common;
  int32_t parm;
  int16_t glen;
  char gname[32];
  int16_t vlen;
  char vname[32];
  int16_t olen;
  char oname[32];
  int64_t tnobs;
  xik_key_t *index;
  int64_t aggrows;
};

const sql_sym_t *colsym(const sql_node_t *n) {
  if (n == nullptr || n->code != SQL_SYM) return nullptr;
  const sql_sym_t *s = sqlsymof(n);
  return s != nullptr && s->kind == SYM_VAR && s->var.tabref != nullptr ? s : nullptr;
}

bool guarded(const sql_node_t *t) {
  if (t->tabl.passwords != nullptr || t->tabl.tabref == nullptr) return true;
  return static_cast<const sql_tabref_t *>(t->tabl.tabref)->passwords != nullptr;
}

// Sub-queries and parameters in the subtree.
void count(const sql_node_t *n, int32_t *subc, int32_t *subp) {
  if (n == nullptr) return;
  if (n->code == SQL_SUBC) ++*subc;
  if (n->code == SQL_SUBP) ++*subp;
  if (sqtisleaf(n)) return;
  for (int32_t i = 0; i < n->nkids; ++i) count(sqtchild(n, i), subc, subp);
}

bool emptyfrom(const sql_node_t *n, int32_t from, int32_t to) {
  for (int32_t i = from; i < n->nkids && i <= to; ++i)
    if (sqtchild(n, i) != nullptr) return false;
  return true;
}

// A filter over one table source: its source.
sql_node_t *onesource(sql_node_t *fil) {
  // Its select list's expressions (OBJE, child 6) may follow; nothing else.
  if (fil == nullptr || fil->code != SQL_FIL || fil->nkids < 3 || fil->nkids > 7 || !emptyfrom(fil, 3, 5))
    return nullptr;
  if (fil->nkids == 7 && sqtchild(fil, 6) != nullptr && sqtchild(fil, 6)->code != SQL_OBJE) return nullptr;
  sql_node_t *r = sqtchild(fil, 1);
  if (r == nullptr || r->code != SQL_SRC || r->nkids < 2 || r->nkids > 3) return nullptr;
  sql_node_t *t = sqtchild(r, 1);
  if (t == nullptr || t->code != SQL_TABL || guarded(t)) return nullptr;
  int32_t c = 0, p = 0;
  count(sqtchild(r, 2), &c, &p);
  return c == 0 && p == 0 ? r : nullptr;
}

const sql_tabref_t *refof(const sql_node_t *src) {
  return static_cast<const sql_tabref_t *>(sqtchild(src, 1)->tabl.tabref);
}

bool sametable(const sql_tabref_t *a, const sql_tabref_t *b) {
  return std::memcmp(a->libref, b->libref, 8) == 0 && sqlnameq(a->name, a->namelen, b->name, b->namelen) != 0;
}

bool qualifies(sql_node_t *in, sqlrwi_ema1_t *m) {
  if (in->code != SQL_IN || in->nkids != 2 || sqtchild(in, 0) == nullptr || sqtchild(in, 0)->code != SQL_SYM)
    return false;
  sql_node_t *os = sqtchild(in, 1);
  if (os == nullptr || os->code != SQL_SUBC || os->nkids != 1) return false;
  sql_node_t *q = sqtchild(os, 0);
  sql_node_t *r = onesource(q);
  if (r == nullptr) return false;
  sql_node_t *list = sqtchild(q, 0);
  if (list == nullptr || list->code != SQL_OBJ || list->nkids != 1) return false;
  sql_node_t *x = sqtchild(list, 0);
  const sql_sym_t *xs = colsym(x);
  if (xs == nullptr || xs->var.tabref != refof(r)) return false;
  // The filter is the equality itself: nothing ANDed beside it.
  sql_node_t *eq = sqtchild(q, 2);
  if (eq == nullptr || eq->code != SQL_CEQ || eq->nkids != 2) return false;
  sql_node_t *y = sqtchild(eq, 0);
  sql_node_t *is = sqtchild(eq, 1);
  if (colsym(y) == nullptr || colsym(y)->var.tabref != refof(r)) return false;
  if (is == nullptr || is->code != SQL_SUBC || is->nkids != 2) return false;
  sql_node_t *aggr = sqtchild(is, 0);
  if (aggr == nullptr || aggr->code != SQL_AGGR || aggr->nkids < 2 || !emptyfrom(aggr, 2, 6)) return false;
  const sql_node_t *alist = sqtchild(aggr, 0);
  if (alist == nullptr || alist->code != SQL_OBJ || alist->nkids != 1) return false;
  sql_node_t *ifil = sqtchild(aggr, 1);
  sql_node_t *ir = onesource(ifil);
  if (ir == nullptr || !sametable(refof(ir), refof(r))) return false;
  sql_node_t *ieq = sqtchild(ifil, 2);
  if (ieq == nullptr || ieq->code != SQL_CEQ || ieq->nkids != 2) return false;
  sql_node_t *g = sqtchild(ieq, 0);
  sql_node_t *p = sqtchild(ieq, 1);
  const sql_sym_t *gs = colsym(g);
  if (gs == nullptr || gs->var.tabref != refof(ir) || p == nullptr || p->code != SQL_SUBP || p->subp.value != 1)
    return false;
  // The group column is the selected column, and the parameter is the selected column of the outer row.
  const sql_sym_t *ps = colsym(sqtchild(is, 1));
  if (gs->ordinal != xs->ordinal || ps == nullptr || ps->var.tabref != refof(r) || ps->ordinal != xs->ordinal)
    return false;
  int32_t nc = 0, np = 0;
  for (int32_t i = 0; i < aggr->nkids; ++i) count(sqtchild(aggr, i), &nc, &np);
  if (nc != 0 || np != 1) return false;
  m->in = in;
  m->left = sqtchild(in, 0);
  m->os = os;
  m->query = q;
  m->list = list;
  m->x = x;
  m->eq = eq;
  m->y = y;
  m->is = is;
  m->aggr = aggr;
  m->ifil = ifil;
  m->ir = ir;
  m->ieq = ieq;
  m->g = g;
  m->p = p;
  m->iref = refof(ir);
  return true;
}

bool search(sql_node_t *n, sqlrwi_ema1_t *m) {
  if (n == nullptr || sqtisleaf(n)) return false;
  if (qualifies(n, m)) return true;
  for (int32_t i = 0; i < n->nkids; ++i)
    if (search(sqtchild(n, i), m)) return true;
  return false;
}

int32_t trimmed(const char *s, int32_t n) {
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\0')) --n;
  return n;
}

ema_sg_t *emaof(sqlrwe_stmt_t *st) { return reinterpret_cast<ema_sg_t *>(st->sg); }

hs_rc_t aggexec(sqlrwe_stmt_t *st) {
  const hs_rc_t rc = sqlrwestexec(st);
  if (rc >= 0) emaof(st)->aggrows = st->rows;
  return rc;
}

// The aggregate table's index is of no use when the table has an index on the group column already and the
// aggregate table is no longer than it.
hs_rc_t idxexec(sqlrwe_stmt_t *st) {
  const ema_sg_t *sg = emaof(st);
  if (sg->index != nullptr && sg->aggrows <= sg->tnobs) return 0;
  const hs_rc_t rc = sqlrwestexec(st);
  return rc < 0 ? rc : 0;
}

// The join runs without the index selectivity threshold, so that it may read the aggregate table's index.
hs_rc_t selexec(sqlrwe_stmt_t *st) {
  sql_stmtctx_t *ctx = st->sg->group->ctx;
  const double keep = ctx->opts.dvalue;
  ctx->opts.dvalue = 0;
  const hs_rc_t rc = sqlrwestexec(st);
  ctx->opts.dvalue = keep;
  return rc < 0 ? rc : 0;
}

sqlrwe_stmt_t *textstmt(sqlrwe_sg_t *sg, const std::string &text, hs_rc_t (*exec)(sqlrwe_stmt_t *)) {
  sqlrwe_stmt_t *st = sqlrwestnew(sg, sizeof(sqlrwe_stmt_t) + text.size() + 1);
  if (st == nullptr) return nullptr;
  st->text = reinterpret_cast<char *>(st + 1);
  std::memcpy(st->text, text.c_str(), text.size() + 1);
  st->textlen = static_cast<int32_t>(text.size());
  st->exec = exec;
  return st;
}

// The work-table name, alias and serial a statement was named with before it was made.
void named(sqlrwe_stmt_t *st, const sqlrwe_stmt_t &nm) {
  std::memcpy(st->name, nm.name, sizeof st->name);
  st->namelen = nm.namelen;
  std::memcpy(st->alias, nm.alias, sizeof st->alias);
  st->aliaslen = nm.aliaslen;
  st->serial = nm.serial;
}

// A table as the statements name it: libref.name, and the alias after a blank when it has one.
std::string tablename(const sql_tabref_t *ref) {
  std::string s(ref->libref, static_cast<size_t>(trimmed(ref->libref, 8)));
  s += ".";
  s.append(ref->name, static_cast<size_t>(trimmed(ref->name, ref->namelen)));
  if (ref->aliaslen > 0) s += " " + std::string(ref->alias, static_cast<size_t>(trimmed(ref->alias, ref->aliaslen)));
  return s;
}
// A column of a table as the statements name it: qualified by the alias, else by the table's name.
std::string colname(const sql_sym_t *s) {
  const sql_tabref_t *ref = s->var.tabref;
  std::string q = ref->aliaslen > 0 ? std::string(ref->alias, static_cast<size_t>(trimmed(ref->alias, ref->aliaslen)))
                                    : std::string(ref->name, static_cast<size_t>(trimmed(ref->name, ref->namelen)));
  return q + "." + std::string(s->name, static_cast<size_t>(trimmed(s->name, s->namelen)));
}

}  // namespace

int32_t sqlrweema_aggend(const char *text, int32_t length) {
  int32_t i = 0;
  while (i < length && text[i] != '(') {
    if (text[i] == ' ') return 0;
    ++i;
  }
  int32_t depth = 0;
  char quote = 0;
  for (; i < length; ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth == 0) {
      return i + 1;
    }
  }
  return 0;
}

hs_rc_t sqlrwi_ema1(sql_stmtctx_t *ctx, sqlrwg_t **match) {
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
  sqlrwi_ema1_t found{};
  bool hit = false;
  if (!sqtisleaf(start))
    for (int32_t i = 0; i < start->nkids && !hit; ++i) hit = search(sqtchild(start, i), &found);
  if (!hit) return 0;
  auto *m = reinterpret_cast<sqlrwi_ema1_t *>(sqlrwgnew(ctx, sizeof(sqlrwi_ema1_t)));
  if (m == nullptr) return SQLRW_RC_NOMEM;
  const sqlrwg_t common = m->common;
  *m = found;
  m->common = common;
  m->common.gen = sqlrwi_ema1_gen;
  m->start = start;
  *match = &m->common;
  return 0;
}

hs_rc_t sqlrwi_ema1_gen(sqlrwg_t *match, sqlrw_group_t *group) {
  auto *m = reinterpret_cast<sqlrwi_ema1_t *>(match);
  sql_stmtctx_t *ctx = group->ctx;
  auto *sg = reinterpret_cast<ema_sg_t *>(sqlrwesgnew(group, sizeof(ema_sg_t), 2));
  if (sg == nullptr) return SQLRW_RC_NOMEM;
  // Until the predicate is re-pointed, a failure puts the inner equality back: the tree stays as it was.
  auto fail = [&](hs_rc_t rc) {
    if (sqtchild(m->ifil, 2) == nullptr) sqtsetchild(ctx, m->ifil, 2, m->ieq);
    (void)sg->common.destroy(&sg->common);
    return rc;
  };
  const sql_sym_t *gs = sqlsymof(m->g);
  const sql_sym_t *xs = sqlsymof(m->x);
  sg->parm = m->p->subp.value;
  sg->glen = static_cast<int16_t>(trimmed(gs->name, gs->namelen));
  std::memcpy(sg->gname, gs->name, static_cast<size_t>(sg->glen));
  sg->olen = static_cast<int16_t>(trimmed(xs->name, xs->namelen));
  std::memcpy(sg->oname, xs->name, static_cast<size_t>(sg->olen));
  // The aggregate's text without the correlation: the inner equality is taken out for the time of the call
  // and stays out only once the text could be split.
  sqtsetchild(ctx, m->ifil, 2, nullptr);
  m->is->code = SQL_SSEL;
  char *text = nullptr;
  int32_t tlen = 0;
  const hs_rc_t trc = sqltreetxt(ctx, m->is, group->pool, 0, &text, &tlen);
  m->is->code = SQL_SUBC;
  const char *r = text;
  int32_t rl = tlen;
  // The aggregate ends at the parenthesis that closes its call, whatever blanks its arguments hold.
  const int32_t al = trc >= 0 && text != nullptr && sqlrweselskip(&r, &rl) == 0 ? sqlrweema_aggend(r, rl) : 0;
  if (al == 0) {
    if (text != nullptr) xmkfree(group->pool, text, -1);
    return fail(trc < 0 ? trc : SQLRW_RC_FAIL);
  }
  const std::string agg(r, static_cast<size_t>(al));
  const std::string rest(r + al, static_cast<size_t>(rl - al));
  xmkfree(group->pool, text, -1);
  const std::string lib(group->libref, static_cast<size_t>(trimmed(group->libref, 8)));
  const std::string gname(sg->gname, static_cast<size_t>(sg->glen));
  const std::string oname(sg->oname, static_cast<size_t>(sg->olen));
  const sql_tabref_t *iref = m->iref;
  const std::string qcol =
      iref->aliaslen > 0 ? std::string(iref->alias, static_cast<size_t>(trimmed(iref->alias, iref->aliaslen))) + "." + gname
                         : gname;
  sqlrwevname(group, sg->vname, &sg->vlen);
  const std::string vname(sg->vname, static_cast<size_t>(sg->vlen));
  // The aggregate table and its index.
  sqlrwe_stmt_t nm1{};
  sqlrwename(group, &nm1);
  const std::string n1(nm1.name, static_cast<size_t>(nm1.namelen));
  const std::string a1(nm1.alias, static_cast<size_t>(nm1.aliaslen));
  sqlrwe_stmt_t *s1 = textstmt(&sg->common,
                               "CREATE TABLE " + lib + "." + n1 + " AS SELECT " + qcol + "," + agg + " AS " + vname +
                                   " " + rest + " GROUP BY " + qcol + ";",
                               aggexec);
  if (s1 == nullptr) return fail(SQLRW_RC_NOMEM);
  named(s1, nm1);
  sqlrwe_stmt_t *s2 =
      textstmt(&sg->common, "CREATE INDEX " + gname + " ON " + lib + "." + n1 + "(" + gname + ");", idxexec);
  if (s2 == nullptr) return fail(SQLRW_RC_NOMEM);
  // The join of the table with the aggregates: the rows whose value equals their group's, their distinct
  // selected values.
  const sql_sym_t *ys = sqlsymof(m->y);
  const sql_tabref_t *oref = xs->var.tabref;
  sqlrwe_stmt_t nm3{};
  sqlrwename(group, &nm3);
  const std::string n3(nm3.name, static_cast<size_t>(nm3.namelen));
  const std::string join = colname(xs) + " FROM " + tablename(oref) + ", " + lib + "." + n1 + " " + a1 + " WHERE " +
                           colname(ys) + " = " + a1 + "." + vname + " AND " + colname(xs) + " = " + a1 + "." + gname;
  sqlrwe_stmt_t *s3 = textstmt(&sg->common, "CREATE TABLE " + lib + "." + n3 + " AS SELECT DISTINCT " + join + " ORDER BY 1;",
                selexec);
  if (s3 == nullptr) return fail(SQLRW_RC_NOMEM);
  named(s3, nm3);
  if (textstmt(&sg->common, "CREATE INDEX " + oname + " ON " + lib + "." + n3 + "(" + oname + ");", sqlrwestexec) ==
      nullptr)
    return fail(SQLRW_RC_NOMEM);
  // The table's row count and its index on the selected column decide whether the aggregate index is made.
  sg->tnobs = 0;
  (void)sqlrweidxfind(m->x, &sg->tnobs, &sg->index);
  // The predicate reads the join table.
  sql_node_t *tabl = sqlrwetabl(group, group->libref, s3->name, s3->namelen, s3->alias, s3->aliaslen);
  if (tabl == nullptr) return fail(SQLRW_RC_NOMEM);
  sql_node_t *sym = sqlrwesym(group, sg->oname, sg->olen, tabl);
  if (sym == nullptr) return fail(SQLRW_RC_NOMEM);
  sqlrwe_fixup_t *tf = sqlrwefixadd(ctx, &sg->common.fixups, s3, tabl);
  if (tf == nullptr || sqlrwefixadd(ctx, &tf->kids, s3, sym) == nullptr) return fail(SQLRW_RC_NOMEM);
  sql_node_t *subc = sqtnew(ctx, SQL_SUBC);
  sql_node_t *src = sqtnew(ctx, SQL_SRC);
  sql_node_t *obj = sqtnew(ctx, SQL_OBJ);
  sqtsetchild(ctx, obj, 0, sym);
  sqtsetchild(ctx, src, 0, obj);
  sqtsetchild(ctx, src, 1, tabl);
  sqtsetchild(ctx, subc, 0, src);
  sql_node_t *old = m->os;
  sqtsetchild(ctx, m->in, 1, subc);
  group->changed = 1;
  // From here on nothing fails; the inner equality and the old sub-query go.
  sql_node_t *ieq = m->ieq;
  sqtfreetree(ctx, &ieq);
  sqlrwetblclose(ctx, old);
  sqtfreetree(ctx, &old);
  group->flags |= SQLRW_NEEDLIB;
  return 0;
}
