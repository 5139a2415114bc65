// The rewrite method for IN and NOT IN over an uncorrelated one-column sub-query: recognition of the
// predicate, and the generation of the work table's two statements, the replacement sub-query and its
// fix-ups.
#include "sqlrwi_insel.h"

#include <cstdio>
#include <cstring>

#include "sqlrwe.h"
#include "sqlsym.h"
#include "sqltreetxt.h"
#include "sqtwalk.h"
#include "xmkpool.h"

// Turns a column tested by IN or NOT IN against a sub-query into the same test against a work
// table. The search walks the statement and records the first predicate that qualifies in a match,
// whose gen pointer leads to the generator. The generator writes the sub-query as text, adds the
// table and index statements to a statement group, then swaps the predicate's second child. Up to
// that swap a failure leaves the tree as it was; after it, group->changed is set.
int (*sqlrwi_insel_failhook)(int32_t sgid) = nullptr;

namespace {

bool isquery(const sql_node_t *n) { return n != nullptr && n->code >= SQL_STLO && n->code <= SQL_STHI; }

// No sub-query, correlation or password-protected table below the node: such a sub-query is left alone
// (the text of a protected table could only carry its password masked).
bool plainbelow(const sql_node_t *n) {
  if (n == nullptr) return true;
  if (n->code == SQL_SUBC || n->code == SQL_SUBP) return false;
  if (n->code == SQL_TABL) {
    if (n->tabl.passwords != nullptr) return false;
    const auto *ref = static_cast<const sql_tabref_t *>(n->tabl.tabref);
    return ref == nullptr || ref->passwords == nullptr;
  }
  // SUBP and TABL are leaves themselves, so their tests have to come before this one.
  if (sqtisleaf(n)) return true;
  for (int32_t i = 0; i < n->nkids; ++i)
    if (!plainbelow(sqtchild(n, i))) return false;
  return true;
}

bool qualifies(const sql_node_t *n) {
  if ((n->code != SQL_IN && n->code != SQL_NIN) || n->nkids != 2) return false;
  const sql_node_t *s = sqtchild(n, 1);
  const sql_node_t *l = sqtchild(n, 0);
  if (s == nullptr || s->code != SQL_SUBC || l == nullptr || l->code != SQL_SYM) return false;
  const sql_node_t *q = s->nkids > 0 ? sqtchild(s, 0) : nullptr;
  if (!isquery(q) || q->nkids < 1) return false;
  const sql_node_t *obj = sqtchild(q, 0);
  // Exactly one selected item, and a plain symbol: its name becomes the work table's column and
  // the index name.
  if (obj == nullptr || obj->code != SQL_OBJ || obj->nkids > 1 || obj->nkids < 1) return false;
  const sql_node_t *c = sqtchild(obj, 0);
  if (c == nullptr || c->code != SQL_SYM || sqlsymof(c) == nullptr) return false;
  // A bare read of one table, without conditions, gains nothing here. The replacement built below
  // has this same shape, so it is not matched again.
  if (q->code == SQL_SRC && q->nkids == 2 && sqtchild(q, 1) != nullptr && sqtchild(q, 1)->code == SQL_TABL)
    return false;
  // The children after the first are the arguments of the sub-query's parameters; they must be
  // plain too.
  for (int32_t i = 0; i < s->nkids; ++i)
    if (!plainbelow(sqtchild(s, i))) return false;
  return true;
}

int32_t trimmed(const char *s, int32_t n) {
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\0')) --n;
  return n;
}

}  // namespace

hs_rc_t sqlrwi_insel(sql_stmtctx_t *ctx, sqlrwg_t **match) {
  *match = nullptr;
  sql_node_t *start = ctx->stmt;
  if (start == nullptr) return 0;
  // For an INSERT the search starts at the query that supplies the rows, the third child of the
  // FIL node.
  if (start->code == SQL_SINS) {
    sql_node_t *fil = sqtchild(start, 0);
    if (fil != nullptr && fil->code == SQL_FIL) {
      sql_node_t *s = sqtchild(fil, 2);
      if (s != nullptr && s->code == SQL_SUBC) start = s;
    }
  }
  sqt_walk_t w{ctx, start, -SQT_PRE, 0};
  while (sql_node_t *n = sqtwalk(&w)) {
    if (!qualifies(n)) continue;
    // The walk is left before its end, so its state on ctx is popped first.
    sqtwpop(ctx);
    auto *m = reinterpret_cast<sqlrwi_insel_t *>(sqlrwgnew(ctx, sizeof(sqlrwi_insel_t)));
    if (m == nullptr) return SQLRW_RC_NOMEM;
    m->common.gen = sqlrwi_insel_gen;
    m->start = start;
    m->pred = n;
    m->left = sqtchild(n, 0);
    m->subc = sqtchild(n, 1);
    m->query = sqtchild(m->subc, 0);
    m->col = sqtchild(sqtchild(m->query, 0), 0);
    *match = &m->common;
    return 0;
  }
  return 0;
}

hs_rc_t sqlrwi_insel_gen(sqlrwg_t *match, sqlrw_group_t *group) {
  auto *m = reinterpret_cast<sqlrwi_insel_t *>(match);
  sql_stmtctx_t *ctx = group->ctx;
  sqlrwe_sg_t *sg = sqlrwesgnew(group, sizeof(sqlrwe_sg_t), 1);
  if (sg == nullptr) return SQLRW_RC_NOMEM;
  auto fail = [&](hs_rc_t rc) {
    (void)sg->destroy(sg);
    return rc;
  };
  if (sqlrwi_insel_failhook != nullptr && sqlrwi_insel_failhook(sg->id) == 2) return fail(SQLRW_RC_FAIL);
  // 2. The sub-query's text, written as a statement of its own.
  m->subc->code = SQL_SSEL;
  char *text = nullptr;
  int32_t tlen = 0;
  const hs_rc_t trc = sqltreetxt(ctx, m->subc, group->pool, 0, &text, &tlen);
  // Restored before trc is tested, so that a failed text leaves the node a SUBC.
  m->subc->code = SQL_SUBC;
  if (trc < 0) return fail(trc);
  const char *r = text;
  int32_t rl = tlen;
  // The CREATE TABLE format supplies its own SELECT, so r must point past the one in the text.
  if (text == nullptr || sqlrweselskip(&r, &rl) != 0) return fail(SQLRW_RC_FAIL);
  // 3. The table statement.
  const size_t room = static_cast<size_t>(rl) + 125;
  sqlrwe_stmt_t *tst = sqlrwestnew(sg, sizeof(sqlrwe_stmt_t) + room);
  if (tst == nullptr) return fail(SQLRW_RC_NOMEM);
  sqlrwename(group, tst);
  tst->text = reinterpret_cast<char *>(tst + 1);
  const int32_t ll = trimmed(group->libref, 8);
  // The fixed words take 46 bytes with DISTINCT, the libref at most 8 and the NUL 1, which leaves
  // 70 of the 125 for the table name. A UNIQ query's text already says distinct, so the word is
  // not added twice.
  const int n = std::snprintf(tst->text, room, "CREATE TABLE %.*s.%.*s AS SELECT %s %.*s ORDER BY 1;",
                              static_cast<int>(ll), group->libref, static_cast<int>(tst->namelen), tst->name,
                              m->query->code == SQL_UNIQ ? "" : "DISTINCT", static_cast<int>(rl), r);
  if (n < 0 || static_cast<size_t>(n) >= room) return fail(SQLRW_RC_FAIL);
  tst->textlen = n;
  // Only now, since r points into text.
  xmkfree(group->pool, text, -1);
  // 4. A materialisation of the same text made earlier is reused; otherwise the index statement.
  const sql_sym_t *csym = sqlsymof(m->col);
  const int32_t cl = trimmed(csym->name, csym->namelen);
  if (sqlrwestfind(group, sg, tst->text) != nullptr) {
    sqlrwestref(tst, sqlrwestfind(group, sg, tst->text));
  } else {
    sqlrwe_stmt_t *ist = sqlrwestnew(sg, sizeof(sqlrwe_stmt_t) + 166);
    if (ist == nullptr) return fail(SQLRW_RC_NOMEM);
    // Both statements act on one table, so the index statement copies the name instead of getting
    // a new one.
    std::memcpy(ist->name, tst->name, sizeof ist->name);
    ist->namelen = tst->namelen;
    ist->text = reinterpret_cast<char *>(ist + 1);
    const int k = std::snprintf(ist->text, 166, "CREATE INDEX %.*s ON %.*s.%.*s(%.*s);", static_cast<int>(cl),
                                csym->name, static_cast<int>(ll), group->libref, static_cast<int>(tst->namelen),
                                tst->name, static_cast<int>(cl), csym->name);
    if (k < 0 || k >= 166) return fail(SQLRW_RC_FAIL);
    ist->textlen = k;
  }
  // 5. The replacement sub-query over the work table.
  sql_node_t *tabl = sqlrwetabl(group, group->libref, tst->name, tst->namelen, tst->alias, tst->aliaslen);
  if (tabl == nullptr) return fail(SQLRW_RC_NOMEM);
  sql_node_t *sym = sqlrwesym(group, csym->name, cl, tabl);
  if (sym == nullptr) return fail(SQLRW_RC_NOMEM);
  sql_node_t *subc = sqtnew(ctx, SQL_SUBC);
  sql_node_t *src = sqtnew(ctx, SQL_SRC);
  sql_node_t *obj = sqtnew(ctx, SQL_OBJ);
  sqtsetchild(ctx, obj, 0, sym);
  sqtsetchild(ctx, src, 0, obj);
  sqtsetchild(ctx, src, 1, tabl);
  sqtsetchild(ctx, subc, 0, src);
  sql_node_t *old = m->subc;
  sqtsetchild(ctx, m->pred, 1, subc);
  group->changed = 1;
  // 6. The fix-ups; 7. the old sub-query goes.
  sqlrwe_fixup_t *tf = nullptr;
  if (sqlrwi_insel_failhook == nullptr || sqlrwi_insel_failhook(sg->id) != 1)
    tf = sqlrwefixadd(ctx, &sg->fixups, tst, tabl);
  // The column's fix-up hangs below the table's, hence the null test of tf first.
  if (tf == nullptr || sqlrwefixadd(ctx, &tf->kids, tst, sym) == nullptr) {
    // The old sub-query is already detached from the predicate, so this failure path must release
    // it too. Its tables are closed while its nodes still exist.
    sqlrwetblclose(ctx, old);
    sqtfreetree(ctx, &old);
    return fail(SQLRW_RC_NOMEM);
  }
  sqlrwetblclose(ctx, old);
  sqtfreetree(ctx, &old);
  group->flags |= SQLRW_NEEDLIB;
  return 0;
}
