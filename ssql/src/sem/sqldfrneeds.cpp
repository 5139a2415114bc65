// Column needs and calculation lists of the WHERE pull-down: registering what each operator reads with the
// operators and sources that provide it, pruning what nobody reads, and listing each named temporary once,
// in dependency order, at the lowest operator that uses it.
#include "sqldfrneeds.h"

#include "sqlsym.h"
#include "sqltfindc.h"
#include "sqltprint.h"
#include "sqtedit.h"
#include "sqtwalk.h"
#include "xpline.h"

namespace {

// Messages of group 3.
enum : int32_t { kMsgDepth = 115, kMsgSymKind = 124, kMsgSubqEntry = 128, kMsgUnresolved = 129 };

// Query-operator slots.
enum : int32_t { kSel = 0, kInput = 1, kCond = 2, kList = 3, kTag = 4, kAggrRes = 7 };

bool isquery(const sql_node_t *n) { return n != nullptr && n->code >= SQL_STLO && n->code <= SQL_STHI; }
bool issetop(const sql_node_t *n) { return n != nullptr && n->code >= SQL_SETL && n->code <= SQL_SETH; }
bool istabsrc(const sql_node_t *n) { return n != nullptr && n->code == SQL_SRC; }
int32_t kids(const sql_node_t *n) { return n == nullptr || sqtisleaf(n) ? 0 : n->nkids; }
bool needed(const sql_node_t *leaf) { return (leaf->symb.ref & SQL_SYMREF_NEEDED) != 0; }

// A symbol's table bit as a table set.
int64_t bitsof(const sql_sym_t *s) { return static_cast<int64_t>(s->tabbit); }

void error(sql_stmtctx_t *ctx) { ctx->status |= SQL_ST_ERROR; }

// The leaf that names a select-list entry: an ASGN's name, else the entry itself.
sql_node_t *entryleaf(sql_node_t *e) {
  if (e != nullptr && e->code == SQL_ASGN) return sqtchild(e, 0);
  return e;
}

// The leaf of the list's entry that delivers the symbol (an SYM leaf of it, or an ASGN named by one), else
// null.
sql_node_t *holds(const sql_node_t *list, const sql_sym_t *s) {
  for (int32_t i = 0; i < kids(list); ++i) {
    sql_node_t *l = entryleaf(sqtchild(list, i));
    if (l != nullptr && l->code == SQL_SYM && sqlsymof(l) == s) return l;
  }
  return nullptr;
}

// The operator's select list; an operator without one gets an empty list when `make` is set.
sql_node_t *sellist(sql_stmtctx_t *ctx, sql_node_t *op, bool make) {
  if (!isquery(op)) return nullptr;
  sql_node_t *l = sqtchild(op, kSel);
  if ((l == nullptr || l->code == SQL_NULL) && make) {
    l = sqtnew(ctx, SQL_OBJ);
    sqtsetchild(ctx, op, kSel, l);
  }
  return l;
}

// The entry of the input that provides the symbol: for a FROM list the entry covering its table bit, else
// the input itself when its table set covers the bit; null when none. A provider gets a select list.
sql_node_t *provider(sql_stmtctx_t *ctx, const sql_sym_t *s, sql_node_t *input) {
  if (input == nullptr) return nullptr;
  sql_node_t *p = nullptr;
  if (input->code == SQL_FROM) {
    const int32_t pos = sqltfindc(bitsof(s), input);
    if (pos >= 0) p = sqtchild(input, pos);
  } else if ((input->tabset & bitsof(s)) == bitsof(s)) {
    p = input;
  }
  if (!isquery(p)) return nullptr;
  (void)sellist(ctx, p, true);
  return p;
}

// A new needed SYM leaf of the symbol with the given table set, appended to the list.
sql_node_t *appendsym(sql_stmtctx_t *ctx, sql_node_t *list, sql_sym_t *s, int64_t tabset) {
  sql_node_t *n = sqtnew(ctx, SQL_SYM);
  sqlsymnode(ctx, n, s);
  n->tabset = tabset;
  n->symb.ref |= SQL_SYMREF_NEEDED;
  sqtsetchild(ctx, list, -1, n);
  return n;
}

// Whether the symbol is one of the aggregation's results.
bool aggresult(const sql_node_t *aggr, const sql_sym_t *s) {
  const sql_node_t *l = sqtchild(aggr, kAggrRes);
  for (int32_t i = 0; i < kids(l); ++i) {
    const sql_node_t *e = sqtchild(l, i);
    if (e != nullptr && e->code == SQL_SYM && sqlsymof(e) == s) return true;
  }
  return false;
}

// One SYM leaf that operator `op` reads, registered by its symbol's kind; a named temporary in `mode`.
void countleaf(sql_stmtctx_t *ctx, sql_node_t *leaf, sql_node_t *op, sql_node_t *input, int32_t mode) {
  sql_sym_t *s = sqlsymof(leaf);
  if (s == nullptr) return;
  switch (s->kind) {
    case SYM_ASGN:
      (void)sqldfrcalcneeds(ctx, leaf, s, input, op, mode);
      break;
    case SYM_AGGR:
      if (op->code == SQL_AGGR && aggresult(op, s)) {
        // The aggregation reads the aggregate's argument from its input; COUNT(*) reads the row count.
        sql_sym_t *arg = s->agg.src != nullptr ? s->agg.src : sqlsymcount(ctx);
        sqldfrneed1(ctx, arg, input);
        break;
      }
      sqldfrneed1(ctx, s, input);
      break;
    case SYM_VAR:
    case SYM_RID:
    case SYM_DICT:
    case SYM_PTCOL:
      sqldfrneed1(ctx, s, input);
      break;
    case SYM_STAR:
    case SYM_COUNT:
    case SYM_CALC:
      break;
    default:
      xpmsgn(SQL_MSGGROUP, kMsgSymKind);
      error(ctx);
      break;
  }
}

// The SYM leaves of the subtree that `op` reads, every one counted; nested queries are not entered, and of a
// correlated sub-query only its references are. Named temporaries take `mode`.
void countexpr(sql_stmtctx_t *ctx, sql_node_t *expr, sql_node_t *op, sql_node_t *input, int32_t mode);

// The correlated references of a sub-query call (children 1 onward), counted for `op`.
void countrefs(sql_stmtctx_t *ctx, sql_node_t *subc, sql_node_t *op, sql_node_t *input, int32_t mode) {
  for (int32_t i = 1; i < kids(subc); ++i) {
    sql_node_t *r = sqtchild(subc, i);
    if (r != nullptr) countexpr(ctx, r, op, input, mode);
  }
}

void countexpr(sql_stmtctx_t *ctx, sql_node_t *expr, sql_node_t *op, sql_node_t *input, int32_t mode) {
  if (expr == nullptr || isquery(expr)) return;
  if (expr->code == SQL_SYM) {
    countleaf(ctx, expr, op, input, mode);
    return;
  }
  if (expr->code == SQL_SUBC) {
    countrefs(ctx, expr, op, input, mode);
    return;
  }
  if (sqtisleaf(expr)) return;
  sqt_walk_t w{ctx, expr, -SQT_PRE, 0};
  while (sql_node_t *n = sqtwalk(&w)) {
    if (n == expr) continue;
    if (isquery(n)) {
      sqtwskip(ctx);
    } else if (n->code == SQL_SUBC) {
      countrefs(ctx, n, op, input, mode);
      sqtwskip(ctx);
    } else if (n->code == SQL_SYM) {
      countleaf(ctx, n, op, input, mode);
    }
  }
}

// The select list of a correlated sub-query's query made ready for its consumer: stars out, expressions and
// parameters named by needed temporaries, every output marked needed.
void subqlist(sql_stmtctx_t *ctx, sql_node_t *subc) {
  sql_node_t *top = sqtchild(subc, 0);
  if (top != nullptr && (top->code == SQL_SALL || top->code == SQL_SANY)) top = sqtchild(top, 0);
  if (!isquery(top)) return;
  sql_node_t *list = sqtchild(top, kSel);
  if (list == nullptr || sqtisleaf(list)) return;
  bool star = false;
  for (int32_t i = 0; i < list->nkids; ++i) {
    sql_node_t *e = sqtchild(list, i);
    if (e == nullptr) continue;
    const int16_t c = e->code;
    if (c == SQL_LITN || c == SQL_LITC || c == SQL_SUBC) continue;
    if (c == SQL_STAR) {
      sqtfree(ctx, &e);
      sqtsetchild(ctx, list, i, nullptr);
      star = true;
    } else if (c == SQL_SUBP || (c >= SQL_EXLO && c <= SQL_CMPS)) {
      sqltmpnode(ctx, e, nullptr, 0, list, i)->symb.ref |= SQL_SYMREF_NEEDED;
    } else if (c == SQL_SYM) {
      e->symb.ref |= SQL_SYMREF_NEEDED;
    } else if (c == SQL_ASGN && sqtchild(e, 0) != nullptr && sqtchild(e, 0)->code == SQL_SYM) {
      sqtchild(e, 0)->symb.ref |= SQL_SYMREF_NEEDED;
    } else {
      xpmsgn(SQL_MSGGROUP, kMsgSubqEntry);
      error(ctx);
    }
  }
  if (star) sqldfrprune(ctx, top);
}

// One node of an operator's child met on the walk for its needs: 1 when the walk is not to go below it.
int needat(sql_stmtctx_t *ctx, sql_node_t *n, bool select, sql_node_t *op, sql_node_t *input, int32_t mode) {
  if (isquery(n)) return 1;
  switch (n->code) {
    case SQL_SUBC:
      countrefs(ctx, n, op, input, SQL_DFR_CORR);
      subqlist(ctx, n);
      return 1;
    case SQL_ASGN:
      if (!select) return 0;
      if (sql_node_t *name = sqtchild(n, 0); name != nullptr && name->code == SQL_SYM && needed(name))
        countleaf(ctx, name, op, input, mode);
      return 1;
    case SQL_SYM:
      if (!select || needed(n)) countleaf(ctx, n, op, input, mode);
      return 1;
    case SQL_NAME:
    case SQL_ANAM:
      if (ctx->status != SQL_ST_ERROR) xpmsgn(SQL_MSGGROUP, kMsgUnresolved);
      error(ctx);
      return 1;
    default:
      return sqtisleaf(n) ? 1 : 0;
  }
}

// One child of an operator walked for its needs; in the select list only needed outputs count and named
// items are not looked into.
void needsof(sql_stmtctx_t *ctx, sql_node_t *child, bool select, sql_node_t *op, sql_node_t *input,
             int32_t mode) {
  if (child == nullptr || needat(ctx, child, select, op, input, mode) != 0) return;
  sqt_walk_t w{ctx, child, -SQT_PRE, 0};
  while (sql_node_t *n = sqtwalk(&w)) {
    if (n != child && needat(ctx, n, select, op, input, mode) != 0 && !sqtisleaf(n)) sqtwskip(ctx);
  }
}

// Appends the named temporary's pair (a copy of its leaf, and its expression itself) to the list.
void appendpair(sql_stmtctx_t *ctx, sql_node_t *list, sql_node_t *leaf, sql_sym_t *s) {
  sql_node_t *a = sqtnew(ctx, SQL_ASGN);
  sql_node_t *name = sqtnew(ctx, SQL_SYM);
  sqtcopy1(leaf, name);
  sqtsetchild(ctx, a, 0, name);
  sqtsetchild(ctx, a, 1, s->tmp.expr);
  a->tabset = s->tmp.expr != nullptr ? s->tmp.expr->tabset : name->tabset;
  sqtsetchild(ctx, list, -1, a);
  s->flags |= SQL_SYMF_LISTED;
}

// A named temporary not listed yet.
sql_sym_t *unlisted(const sql_node_t *n) {
  if (n->code != SQL_SYM) return nullptr;
  sql_sym_t *s = sqlsymof(n);
  if (s == nullptr || s->kind != SYM_ASGN || (s->flags & SQL_SYMF_LISTED) != 0) return nullptr;
  return s;
}

// The unlisted named temporaries used by the expression get their pairs, at the depth given.
void deps(sql_stmtctx_t *ctx, sql_node_t *list, sql_node_t *expr, int32_t depth) {
  if (expr == nullptr || isquery(expr)) return;
  if (sqtisleaf(expr)) {
    if (sql_sym_t *s = unlisted(expr)) sqldfrcalcdep(ctx, list, expr, s, depth);
    return;
  }
  sqt_walk_t w{ctx, expr, -SQT_PRE, 0};
  while (sql_node_t *n = sqtwalk(&w)) {
    if (isquery(n) && n != expr) {
      sqtwskip(ctx);
    } else if (sql_sym_t *s = unlisted(n)) {
      sqldfrcalcdep(ctx, list, n, s, depth);
    }
  }
}

// Whether the expression uses one of the aggregation's results, through nested temporaries too (a statement
// names at most SQL_TMPMAX of them, which bounds the recursion).
int aggref(sql_stmtctx_t *ctx, sql_node_t *aggr, sql_node_t *expr) {
  if (expr == nullptr || isquery(expr)) return 0;
  auto leafref = [&](const sql_node_t *n) -> int {
    const sql_sym_t *s = sqlsymof(n);
    if (s == nullptr) return 0;
    if (s->kind == SYM_AGGR) return aggresult(aggr, s) ? 1 : 0;
    if (s->kind == SYM_ASGN) return aggref(ctx, aggr, s->tmp.expr);
    return 0;
  };
  if (expr->code == SQL_SYM) return leafref(expr);
  if (sqtisleaf(expr)) return 0;
  sqt_walk_t w{ctx, expr, -SQT_PRE, 0};
  while (sql_node_t *n = sqtwalk(&w)) {
    if (isquery(n) && n != expr) {
      sqtwskip(ctx);
    } else if (n->code == SQL_SYM && leafref(n) != 0) {
      sqtwpop(ctx);
      return 1;
    }
  }
  return 0;
}

}  // namespace

void sqldfrtop(sql_stmtctx_t *ctx, sql_node_t *list) {
  for (int32_t i = 0; i < kids(list); ++i) {
    sql_node_t *e = sqtchild(list, i);
    if (e == nullptr) continue;
    if (e->code == SQL_STAR) {
      sqtfree(ctx, &e);
      sqtsetchild(ctx, list, i, nullptr);
    } else if (e->code == SQL_ASGN && sqtchild(e, 0) != nullptr) {
      sqtchild(e, 0)->symb.ref |= SQL_SYMREF_NEEDED;
    } else if (e->code == SQL_SYM) {
      e->symb.ref |= SQL_SYMREF_NEEDED;
    } else {
      sqltmpasgn(ctx, e, nullptr, 0, list, i)->symb.ref |= SQL_SYMREF_NEEDED;
    }
  }
}

void sqldfrprune(sql_stmtctx_t *ctx, sql_node_t *op) {
  sql_node_t *list = sqtchild(op, kSel);
  if (list == nullptr || sqtisleaf(list)) return;
  bool pack = false;
  for (int32_t i = 0; i < list->nkids; ++i) {
    sql_node_t *e = sqtchild(list, i);
    if (e == nullptr) {
      pack = true;
      continue;
    }
    sql_node_t *leaf = entryleaf(e);
    if (leaf == nullptr) continue;
    const int16_t c = leaf->code;
    if (c == SQL_LITN || c == SQL_LITC || c == SQL_STAR || (c == SQL_SYM && !needed(leaf))) {
      // The entry's own nodes go; an ASGN's expression stays with its symbol.
      if (e != leaf) {
        sqtfree(ctx, &leaf);
        sqtsetchild(ctx, e, 0, nullptr);
      }
      sqtfree(ctx, &e);
      sqtsetchild(ctx, list, i, nullptr);
      pack = true;
    }
  }
  if (pack) sqtpack(ctx, list);
}

void sqldfrneeds(sql_stmtctx_t *ctx, sql_node_t *op, sql_node_t *input) {
  int32_t mode = SQL_DFR_PROVIDE;
  if (input != nullptr && (input->code == SQL_EXTR || input->code == SQL_SRC || input->code == SQL_SOB ||
                           issetop(input)))
    mode = SQL_DFR_SOURCE;
  else if (op->code == SQL_OTRJ)
    mode = SQL_DFR_OTRJ;
  else if (op->code == SQL_AGGR)
    mode = SQL_DFR_AGGR;
  needsof(ctx, sqtchild(op, kList), false, op, input, mode);
  needsof(ctx, sqtchild(op, kCond), false, op, input, mode);
  needsof(ctx, sqtchild(op, kSel), true, op, input, mode);
}

int sqldfrcalcneeds(sql_stmtctx_t *ctx, sql_node_t *leaf, sql_sym_t *sym, sql_node_t *input, sql_node_t *op,
                    int32_t mode) {
  if (sym->tabbit == 0 && input != nullptr && input->code == SQL_FROM) {
    sqldfrconst(ctx, sym, input);
    return 0;
  }
  sql_node_t *p = provider(ctx, sym, input);
  const int source = istabsrc(p) ? 1 : 0;
  if (p != nullptr) {
    if (sql_node_t *l = holds(sqtchild(p, kSel), sym)) {
      l->symb.ref |= SQL_SYMREF_NEEDED;
      return source;
    }
  }
  if (mode == SQL_DFR_OTRJ) {
    const sql_node_t *tag = sqtchild(op, kTag);
    const bool kept = tag != nullptr && tag->code == SQL_JTAG && tag->jtag.kind % 10 <= 2 &&
                      (static_cast<int64_t>(tag->jtag.preserved) & bitsof(sym)) == bitsof(sym);
    mode = kept ? SQL_DFR_PROVIDE : SQL_DFR_OUTSIDE;
  }
  if (mode == SQL_DFR_PROVIDE && p != nullptr && source == 0) {
    // The entry that receives it computes it at its own visit.
    sqldfrneed1(ctx, sym, input);
    return source;
  }
  if ((sym->flags & SQL_SYMF_EXPANDED) != 0) return source;
  if (mode == SQL_DFR_AGGR) {
    if (sqldfraggref(ctx, op, sym->tmp.expr) != 0) {
      leaf->symb.ref |= SQL_SYMREF_AGGR;
    } else if (sym->tabbit != 0) {
      sqldfrneed1(ctx, sym, input);
      return source;
    }
  } else if (mode == SQL_DFR_OUTSIDE) {
    if (sqldfrfind(ctx, leaf, sym, input) != 0) return source;
  }
  // Computed here: what its expression reads is needed from the input.
  sym->flags |= SQL_SYMF_EXPANDED;
  countexpr(ctx, sym->tmp.expr, op, input, mode);
  return source;
}

void sqldfrneed1(sql_stmtctx_t *ctx, sql_sym_t *sym, sql_node_t *input) {
  sql_node_t *p = provider(ctx, sym, input);
  if (p == nullptr) return;
  if (istabsrc(p) && sym->kind != SYM_VAR && sym->kind != SYM_RID && sym->kind != SYM_COUNT) return;
  sql_node_t *list = sqtchild(p, kSel);
  if (sql_node_t *l = holds(list, sym)) {
    l->symb.ref |= SQL_SYMREF_NEEDED;
    return;
  }
  appendsym(ctx, list, sym, bitsof(sym));
  list->tabset |= bitsof(sym);
}

void sqldfrconst(sql_stmtctx_t *ctx, sql_sym_t *sym, sql_node_t *from) {
  for (int32_t i = 0; i < kids(from); ++i) {
    sql_node_t *e = sqtchild(from, i);
    if (!isquery(e)) continue;
    if (sql_node_t *l = holds(sqtchild(e, kSel), sym)) {
      l->symb.ref |= SQL_SYMREF_NEEDED;
      return;
    }
  }
  for (int32_t i = 0; i < kids(from); ++i) {
    sql_node_t *e = sqtchild(from, i);
    if (!isquery(e) || sqldfrhas(sym, e) == 0) continue;
    appendsym(ctx, sellist(ctx, e, true), sym, 0);
    return;
  }
}

int sqldfrhas(const sql_sym_t *sym, const sql_node_t *node) {
  if (node == nullptr) return 0;
  if (node->code == SQL_FROM) {
    for (int32_t i = 0; i < node->nkids; ++i)
      if (sqldfrhas(sym, sqtchild(node, i)) != 0) return 1;
    return 0;
  }
  if (!isquery(node)) return 0;
  if (holds(sqtchild(node, kSel), sym) != nullptr) return 1;
  return sqldfrhas(sym, sqtchild(node, kInput));
}

int sqldfrfind(sql_stmtctx_t *ctx, sql_node_t *leaf, sql_sym_t *sym, sql_node_t *input) {
  if (input == nullptr || bitsof(sym) == input->tabset || sqtisleaf(input)) return 0;
  for (int32_t i = 0; i < input->nkids; ++i) {
    sql_node_t *c = sqtchild(input, i);
    if (c == nullptr) continue;
    if (c->code == SQL_JOIN || c->code == SQL_OTRJ) {
      if (sqldfrfind(ctx, leaf, sym, sqtchild(c, kInput)) != 0) {
        // The join passes the item up from the entry below that delivers it.
        sql_node_t *copy = sqtnew(ctx, SQL_SYM);
        sqtcopy1(leaf, copy);
        copy->symb.ref |= SQL_SYMREF_NEEDED;
        sqtsetchild(ctx, sellist(ctx, c, true), -1, copy);
        return 1;
      }
      continue;
    }
    sql_node_t *cand = nullptr;
    if (c->code == SQL_FROM) {
      const int32_t pos = sqltfindc(bitsof(sym), c);
      if (pos >= 0) cand = sqtchild(c, pos);
    } else if ((c->tabset & bitsof(sym)) == bitsof(sym)) {
      cand = c;
    }
    if (cand == nullptr || istabsrc(cand) || !isquery(cand)) continue;
    if (sql_node_t *l = holds(sqtchild(cand, kSel), sym)) {
      l->symb.ref |= SQL_SYMREF_NEEDED;
      return 1;
    }
  }
  return 0;
}

int sqldfraggref(sql_stmtctx_t *ctx, sql_node_t *aggr, sql_node_t *expr) { return aggref(ctx, aggr, expr); }

void sqldfrcalc(sql_stmtctx_t *ctx, sql_node_t *op, int32_t srcchild, int32_t listchild, int16_t listcode) {
  sql_node_t *src = sqtchild(op, srcchild);
  if (src == nullptr || isquery(src)) return;
  // Collected first: the source is walked once, and the list grows while pairs are made.
  auto visit = [&](sql_node_t *n) {
    sql_sym_t *s = unlisted(n);
    if (s == nullptr) return;
    sql_node_t *list = sqtchild(op, listchild);
    if (list == nullptr || list->code == SQL_NULL) {
      list = sqtnew(ctx, listcode);
      sqtsetchild(ctx, op, listchild, list);
    }
    deps(ctx, list, s->tmp.expr, 1);
    if ((s->flags & SQL_SYMF_LISTED) == 0) appendpair(ctx, list, n, s);
  };
  auto refs = [&](sql_node_t *subc) {
    for (int32_t i = 1; i < kids(subc); ++i) {
      sql_node_t *r = sqtchild(subc, i);
      if (r == nullptr) continue;
      if (sqtisleaf(r)) {
        visit(r);
        continue;
      }
      sqt_walk_t w{ctx, r, -SQT_PRE, 0};
      while (sql_node_t *n = sqtwalk(&w)) {
        if ((isquery(n) || n->code == SQL_SUBC) && n != r) sqtwskip(ctx);
        else visit(n);
      }
    }
  };
  if (src->code == SQL_SUBC) {
    refs(src);
    return;
  }
  if (sqtisleaf(src)) {
    visit(src);
    return;
  }
  sqt_walk_t w{ctx, src, -SQT_PRE, 0};
  while (sql_node_t *n = sqtwalk(&w)) {
    if (n == src) continue;
    if (isquery(n)) {
      sqtwskip(ctx);
    } else if (n->code == SQL_SUBC) {
      refs(n);
      sqtwskip(ctx);
    } else {
      visit(n);
    }
  }
}

void sqldfrcalcdep(sql_stmtctx_t *ctx, sql_node_t *list, sql_node_t *leaf, sql_sym_t *sym, int32_t depth) {
  if (depth > SQL_DFR_MAXDEPTH) {
    xpmsgn(SQL_MSGGROUP, kMsgDepth);
    return;
  }
  deps(ctx, list, sym->tmp.expr, depth + 1);
  if ((sym->flags & SQL_SYMF_LISTED) == 0) appendpair(ctx, list, leaf, sym);
}
