// The fixture of the binding and interpreter suites: statements through the parser and the prepare phases
// (over DICTIONARY tables, or the scratch tables A(x, y) and B(y, z) bound locally), then given the
// executor steps the planner driver gives them: every query a step whose output columns are its select
// items, every table of a FROM a table source (SRC) whose output columns are the table's columns that the
// statement uses, every sub-query call a step with one numeric column; column tables laid out as the
// planner lays them out (items in order, numbers on 8-byte boundaries), named expressions that are not
// plain columns also carried in the query's work buffer, where the query computes them.
#pragma once

#include <vector>

#include "sqlpbind.h"
#include "sqlprepfix.h"
#include "sqxstep.h"

class SqlPlanFix : public SqlPrepFix {
 protected:
  // The statement prepared and given its steps (null when the parse failed).
  sql_node_t *planned(const std::string &text, bool local = false) {
    sql_node_t *tree = prepared(text, nullptr, local);
    if (tree == nullptr) return nullptr;
    sqltagn(ctx, SQL_TAG_UNRESOLVED);
    sqlaggr(ctx);
    if ((ctx->status & SQL_ST_ERROR) == 0) {
      sqlsubq(ctx);
      sqltagn(ctx, SQL_TAG_DROPLISTS | SQL_TAG_OUTER | SQL_TAG_PRE);
    }
    std::vector<sql_node_t *> queries, subqs;
    sqt_walk_t w{ctx, tree, -SQT_PRE, 0};
    while (sql_node_t *n = sqtwalk(&w)) {
      if (n->code == SQL_SLCT) queries.push_back(n);
      if (n->code == SQL_SUBC) subqs.push_back(n);
    }
    for (sql_node_t *q : queries) {
      sql_node_t *from = sqtchild(q, 1);
      if (from != nullptr && istable(from)) {
        sqtsetchild(ctx, q, 1, source(tree, from));
      } else if (from != nullptr) {
        for (int32_t i = 0; i < from->nkids; ++i)
          if (sqtchild(from, i) != nullptr && istable(sqtchild(from, i)))
            sqtsetchild(ctx, from, i, source(tree, sqtchild(from, i)));
      }
      sqx_step_t *s = sqxstepnew(ctx, q);
      std::vector<sql_sym_t *> out, carried;
      sql_node_t *list = sqtchild(q, 0);
      for (int32_t i = 0; list != nullptr && i < list->nkids; ++i) {
        sql_node_t *it = sqtchild(list, i);
        if (it != nullptr && it->code == SQL_ASGN) it = sqtchild(it, 0);
        if (it == nullptr || it->code != SQL_SYM) continue;
        sql_sym_t *sym = sqlsymof(it);
        out.push_back(sym);
        if (sym->kind == SYM_ASGN && !(sym->tmp.expr != nullptr && sym->tmp.expr->code == SQL_SYM))
          carried.push_back(sym);
      }
      s->outcols = table(out, &s->noutcols, &s->reclen);
      int64_t worklen = 0;
      s->carcols = table(carried, &s->ncarcols, &worklen);
    }
    for (sql_node_t *c : subqs) {
      sqx_step_t *s = sqxstepnew(ctx, c);
      s->outcols = static_cast<sqx_colent_t *>(sqlalloc(ctx, sizeof(sqx_colent_t), 0));
      s->outcols[0].length = 8;
      s->outcols[0].type = 1;
      s->noutcols = 1;
      s->reclen = 8;
    }
    ctx->stmt = tree;
    return tree;
  }

  static bool istable(const sql_node_t *n) { return n->code == SQL_SOBT || n->code == SQL_TABL; }
  static sqx_step_t *step(const sql_node_t *n) { return static_cast<sqx_step_t *>(n->data); }

  // The table bit of a FROM leaf: a DICTIONARY table's number, else the scratch table of its name.
  static int32_t tablebit(const sql_node_t *leaf) {
    if (leaf->code == SQL_SOBT) return 1 << (leaf->sobt.tabno - 1);
    return leaf->tabl.name[0] == 'B' || leaf->tabl.name[0] == 'b' ? 2 : 1;
  }

  // A column table of the symbols: in order, numbers at the next multiple of 8; *reclen the end of the last.
  sqx_colent_t *table(const std::vector<sql_sym_t *> &syms, int32_t *count, int64_t *reclen) {
    *count = static_cast<int32_t>(syms.size());
    auto *t = static_cast<sqx_colent_t *>(sqlalloc(ctx, sizeof(sqx_colent_t) * (syms.size() + 1), 0));
    int64_t at = 0;
    for (size_t i = 0; i < syms.size(); ++i) {
      const sql_sym_t *s = syms[i];
      const bool numeric = s->type != 2;
      const int16_t len = numeric ? 8 : s->length;
      if (numeric) at = (at + 7) / 8 * 8;
      t[i].sym = syms[i];
      t[i].length = len;
      t[i].type = numeric ? 1 : 2;
      t[i].offset = t[i].offset2 = at;
      at += len;
    }
    *reclen = at;
    return t;
  }

  // A table source over a FROM leaf: its select list the columns of the table that the statement uses.
  sql_node_t *source(sql_node_t *tree, sql_node_t *leaf) {
    const int32_t bit = tablebit(leaf);
    std::vector<sql_sym_t *> cols;
    sqt_walk_t w{ctx, tree, -SQT_PRE, 0};
    while (sql_node_t *n = sqtwalk(&w)) {
      if (n->code != SQL_SYM) continue;
      sql_sym_t *s = sqlsymof(n);
      if (s == nullptr || s->tabbit != bit || (s->kind != SYM_VAR && s->kind != SYM_DICT)) continue;
      bool have = false;
      for (sql_sym_t *c : cols) have = have || c == s;
      if (!have) cols.push_back(s);
    }
    sql_node_t *src = sqtnew(ctx, SQL_SRC);
    sql_node_t *list = sqtnew(ctx, SQL_OBJ);
    for (sql_sym_t *c : cols) {
      sql_node_t *leafsym = sqtnew(ctx, SQL_SYM);
      sqlsymnode(ctx, leafsym, c);
      sqtsetchild(ctx, list, -1, leafsym);
    }
    sqtsetchild(ctx, src, 0, list);
    sqtsetchild(ctx, src, 1, leaf);
    sqx_step_t *s = sqxstepnew(ctx, src);
    s->outcols = table(cols, &s->noutcols, &s->reclen);
    return src;
  }

  // The output column entry of a symbol named `name` in a step.
  static const sqx_colent_t *entry(const sqx_step_t *s, const char *name) {
    for (int32_t i = 0; i < s->noutcols; ++i) {
      const auto *sym = static_cast<const sql_sym_t *>(s->outcols[i].sym);
      if (sym != nullptr && static_cast<size_t>(sym->namelen) == std::strlen(name) &&
          strncasecmp(sym->name, name, static_cast<size_t>(sym->namelen)) == 0)
        return &s->outcols[i];
    }
    return nullptr;
  }
  // Every SYM leaf of a subtree named `name`.
  std::vector<sql_node_t *> refs(sql_node_t *tree, const char *name) {
    std::vector<sql_node_t *> out;
    sqt_walk_t w{ctx, tree, -SQT_PRE, 0};
    while (sql_node_t *n = sqtwalk(&w)) {
      if (n->code != SQL_SYM) continue;
      const sql_sym_t *s = sqlsymof(n);
      if (static_cast<size_t>(s->namelen) == std::strlen(name) &&
          strncasecmp(s->name, name, static_cast<size_t>(s->namelen)) == 0)
        out.push_back(n);
    }
    return out;
  }
  // The first node of the code in pre-order.
  sql_node_t *first(sql_node_t *tree, int16_t code, int32_t nth = 0) {
    sqt_walk_t w{ctx, tree, -SQT_PRE, 0};
    while (sql_node_t *n = sqtwalk(&w))
      if (n->code == code && nth-- == 0) {
        sqtwpop(ctx);
        return n;
      }
    return nullptr;
  }
};
