// Tagging: table sets of every node from the leaves up, plain names turned into names left for the
// select-list assignment, the unresolved-name lists, removal of the column and assignment lists, and the
// table bits that views and select items give their symbols.
#include "sqltagn.h"

#include "sqlrslv.h"
#include "sqlsym.h"
#include "sqtedit.h"
#include "sqtnode.h"
#include "sqtwalk.h"

namespace {

// A 32-bit table set held sign-extended in a node's 64-bit field.
inline int64_t widen(int32_t bits) { return static_cast<int64_t>(bits); }
inline int32_t low(int64_t set) { return static_cast<int32_t>(set); }

void leaf(sql_stmtctx_t *ctx, sql_node_t *n, int32_t flags) {
  switch (n->code) {
    case SQL_SYM: {
      const sql_sym_t *s = sqlsymof(n);
      const bool outer = (n->symb.ref & SQL_SYMREF_OUTER) != 0;
      n->tabset = s == nullptr || (outer && !(flags & SQL_TAG_OUTER)) ? 0 : widen(s->tabbit);
      return;
    }
    case SQL_TABL:
      if (n->tabl.tabref != nullptr) n->tabset = widen(static_cast<sql_tabref_t *>(n->tabl.tabref)->tabbit);
      return;
    case SQL_NAME:
      n->code = SQL_ANAM;
      [[fallthrough]];
    case SQL_ANAM:
    case SQL_XNAM:
      if (flags & SQL_TAG_UNRESOLVED) {
        void **list = n->code == SQL_XNAM ? &ctx->unrescalc : &ctx->unresnames;
        sqlnamelist_add(ctx, n->name.name, n->name.namelen, reinterpret_cast<sql_namelist_t **>(list));
        ctx->failkind = -2;
        ctx->status |= SQL_ST_ERROR;
      }
      return;
    default:
      return;
  }
}

// The view rule, before the children of a VIEW or ILVW node: select items that name a constant take the
// view's tables; an in-line view's list entry keeps the node's table set.
void viewrule(sql_stmtctx_t *ctx, sql_node_t *view) {
  const int32_t set = low(view->tabset);
  const sql_node_t *list = sqtchild(view, 0);
  for (int32_t i = 0; list != nullptr && !sqtisleaf(list) && i < list->nkids; ++i) {
    sql_node_t *item = sqtchild(list, i);
    if (item == nullptr || item->code != SQL_ASGN) continue;
    sql_node_t *name = sqtchild(item, 0), *expr = sqtchild(item, 1);
    if (expr == nullptr || expr->tabset != 0 || name == nullptr || name->code != SQL_SYM) continue;
    if (sql_sym_t *s = sqlsymof(name)) s->tabbit = set;
  }
  if (view->code != SQL_ILVW) return;
  for (auto *e = static_cast<sql_ilvwent_t *>(ctx->ilvws); e != nullptr; e = e->next)
    if (e->node == view) {
      e->tabset = set;
      break;
    }
}

// With the drop flag the node's CLST and ALST children go; trailing empty slots above the fourth go with
// the last of them.
void droplists(sql_stmtctx_t *ctx, sql_node_t *n) {
  bool trim = false;
  for (int32_t i = 0; i < n->nkids; ++i) {
    sql_node_t *c = sqtchild(n, i);
    if (c == nullptr || (c->code != SQL_CLST && c->code != SQL_ALST)) continue;
    sqtsetchild(ctx, n, i, nullptr);
    sqtfreetree(ctx, &c);
    if (i == n->nkids - 1 && i > 3) trim = true;
  }
  if (!trim) return;
  while (n->nkids > 4 && sqtchild(n, n->nkids - 1) == nullptr) --n->nkids;
}

// A select item: the symbol, its leaf and the item take the table set of the expression, or keep the
// symbol's own bit for a constant expression.
void selitem(sql_node_t *asgn) {
  sql_node_t *leafn = sqtchild(asgn, 0), *expr = sqtchild(asgn, 1);
  sql_sym_t *s = sqlsymof(leafn);
  if (s == nullptr) return;
  if (expr != nullptr && expr->tabset != 0) {
    s->tabbit = low(expr->tabset);
    leafn->tabset = asgn->tabset = widen(s->tabbit);
  } else if (expr != nullptr && s->tabbit != 0) {
    asgn->tabset = widen(s->tabbit);
  } else {
    s->tabbit = 0;
    leafn->tabset = asgn->tabset = 0;
  }
  if (s->kind == SYM_ASGN) s->tmp.expr = expr;
}

void inner(sql_stmtctx_t *ctx, sql_node_t *n, int32_t flags) {
  if (flags & SQL_TAG_DROPLISTS) droplists(ctx, n);
  if (n->code == SQL_ASGN) {
    sql_node_t *parent = nullptr;
    int32_t at = 0;
    sqtwparent(ctx, &parent, &at);
    const sql_node_t *name = sqtchild(n, 0);
    if (parent != nullptr && parent->code == SQL_OBJ && name != nullptr && name->code == SQL_SYM) {
      selitem(n);
      return;
    }
  }
  int64_t set = 0;
  for (int32_t i = n->code == SQL_SUBC ? 1 : 0; i < n->nkids; ++i)
    if (const sql_node_t *c = sqtchild(n, i)) set |= c->tabset;
  n->tabset = widen(low(set));
}

}  // namespace

void sqltagn(sql_stmtctx_t *ctx, int32_t flags) {
  sql_node_t *root = ctx->stmt != nullptr ? ctx->stmt : ctx->parsetree;
  if (root == nullptr) return;
  const int32_t mode = (flags & SQL_TAG_PRE) ? SQT_PRE | SQT_POST : SQT_POST;
  sqt_walk_t w{ctx, root, -mode, 0};
  while (sql_node_t *n = sqtwalk(&w)) {
    if (sqtisleaf(n)) {
      leaf(ctx, n, flags);
    } else if (w.kind == SQT_VPRE) {
      if (n->code == SQL_VIEW || n->code == SQL_ILVW) viewrule(ctx, n);
    } else {
      inner(ctx, n, flags);
    }
  }
}
