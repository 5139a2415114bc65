// Aggregation: the phase over the queries of a statement (innermost first), the rewrite of one aggregate
// call into a result symbol over an argument of the inner select, the checks that refuse aggregates where
// they cannot stand, the outer-reference test and the subtree comparison that lets two spellings of one
// argument share an entry.
#include "sqlaggr.h"

#include <cstring>

#include "sqlaggrn.h"
#include "sqlsym.h"
#include "sqltprint.h"
#include "sqtedit.h"
#include "sqtnode.h"
#include "sqtwalk.h"
#include "xpline.h"
#include "xpprint.h"

namespace {

// Messages of group 3.
enum : int32_t {
  kMsgGroupOrder = 21, kMsgNested = 22, kMsgWhere = 23, kMsgGroupDrop = 24, kMsgNotSelect = 25,
  kMsgNotSym = 26, kMsgBefore = 27, kMsgAfter = 28, kMsgOuterAll = 587, kMsgOuterSome = 588,
};

// Query-node slots.
enum : int32_t {
  kSel = 0, kSrc = 1, kWhere = 2, kGroup = 3, kHaving = 4, kAggrList = 7, kArgs = 8, kDistArgs = 9, kMoved = 10,
};

// A SYM leaf's reference bits set here.
constexpr int32_t kRefNeeded = 0x1;
constexpr int32_t kRefAggr = 0x8;
// A named item's symbol flag: its expression holds an aggregate.
constexpr uint32_t kSymHasAggr = 0x8;

bool isquery(const sql_node_t *n) { return n != nullptr && n->code >= SQL_STLO && n->code <= SQL_STHI; }
bool isselect(const sql_node_t *n) { return n->code == SQL_SLCT || n->code == SQL_SELU; }
bool isstmt(const sql_node_t *n) { return n != nullptr && n->code >= SQL_SSEL && n->code <= SQL_QTAP; }
int32_t kids(const sql_node_t *n) { return n == nullptr || sqtisleaf(n) ? 0 : n->nkids; }
void error(sql_stmtctx_t *ctx) { ctx->status |= SQL_ST_ERROR; }
bool tracing(const sql_stmtctx_t *ctx) {
  return (ctx->opts.optflags & SQL_OPT_AGGR) != 0 || sqltrace(ctx, "aggr$") != 0;
}

// The code word of an aggregate call, -1 for any other node.
int32_t aggcode(const sql_node_t *n) { return n != nullptr && n->code == SQL_FLST ? sqlaggrcode(n) : -1; }

// Whether a symbol is a column of a table (its outer-reference mark tells a correlated reference).
bool iscolumn(const sql_sym_t *s) { return s->kind == SYM_VAR || s->kind == SYM_DICT || s->kind == SYM_PTCOL; }

// Drops the trailing null children of an inner node from its child count.
void trim(sql_node_t *n) {
  while (n->nkids > 0 && sqtchild(n, n->nkids - 1) == nullptr) --n->nkids;
}

// Takes child i off the node (cleared, count trimmed) and answers it.
sql_node_t *takechild(sql_stmtctx_t *ctx, sql_node_t *n, int32_t i) {
  sql_node_t *c = sqtchild(n, i);
  if (c != nullptr) {
    sqtsetchild(ctx, n, i, nullptr);
    trim(n);
  }
  return c;
}

// Whether the symbol names an item of the select list.
bool itemof(const sql_sym_t *s, const sql_node_t *sel) {
  for (int32_t i = 0; i < kids(sel); ++i) {
    const sql_node_t *item = sqtchild(sel, i);
    const sql_node_t *name = item != nullptr && item->code == SQL_ASGN ? sqtchild(item, 0) : nullptr;
    if (name != nullptr && name->code == SQL_SYM && sqlsymof(name) == s) return true;
  }
  return false;
}

// Whether the leaf is one of the aggregate list's entries' symbols.
bool inlist(const sql_node_t *leaf, const sql_node_t *list) {
  const sql_sym_t *s = sqlsymof(leaf);
  for (int32_t i = 0; i < kids(list); ++i) {
    const sql_node_t *e = sqtchild(list, i);
    if (e != nullptr && e->code == SQL_SYM && sqlsymof(e) == s) return true;
  }
  return false;
}

// Whether the expression holds an aggregate call, or (with a list) one of the list's result symbols;
// named items are followed into their expressions: with a select list only its own items, else every one.
// Nested queries are not looked into.
bool holdsaggr(sql_stmtctx_t *ctx, sql_node_t *expr, const sql_node_t *sel, const sql_node_t *list = nullptr,
               int depth = 0) {
  if (expr == nullptr || depth > 64) return false;
  if (expr->code == SQL_SYM) {
    const sql_sym_t *s = sqlsymof(expr);
    if (s == nullptr) return false;
    if (s->kind == SYM_AGGR) return list != nullptr && inlist(expr, list);
    if (s->kind != SYM_ASGN) return false;
    if (sel != nullptr && ((expr->symb.ref & SQL_SYMREF_OUTER) != 0 || !itemof(s, sel))) return false;
    return holdsaggr(ctx, s->tmp.expr, sel, list, depth + 1);
  }
  if (sqtisleaf(expr) || isquery(expr)) return false;
  if (aggcode(expr) >= 0) return true;
  sqt_walk_t w{ctx, expr, -SQT_PRE, 0};
  while (sql_node_t *n = sqtwalk(&w)) {
    if (n == expr) continue;
    if (isquery(n)) {
      sqtwskip(ctx);
    } else if (aggcode(n) >= 0 || (n->code == SQL_SYM && holdsaggr(ctx, n, sel, list, depth + 1))) {
      sqtwpop(ctx);
      return true;
    }
  }
  return false;
}

// The expression a select item stands for: an ASGN's value (through its name symbol's expression when the
// name is a named item), else the item itself.
const sql_node_t *itemexpr(const sql_node_t *item) {
  if (item->code != SQL_ASGN) return item;
  const sql_node_t *name = sqtchild(item, 0);
  if (name != nullptr && name->code == SQL_SYM) {
    const sql_sym_t *s = sqlsymof(name);
    if (s != nullptr && s->kind == SYM_ASGN && s->tmp.expr != nullptr) return s->tmp.expr;
  }
  return sqtchild(item, 1);
}

// The node that names a select item: an ASGN's name, else the item.
sql_node_t *itemname(sql_node_t *item) { return item->code == SQL_ASGN ? sqtchild(item, 0) : item; }

// Whether the select item matches the argument: the same symbol, or an equal expression of the same code.
bool matches(const sql_node_t *item, const sql_node_t *arg) {
  if (arg->code == SQL_SYM) {
    const sql_node_t *name = itemname(const_cast<sql_node_t *>(item));
    if (name != nullptr && name->code == SQL_SYM && sqlsymof(name) == sqlsymof(arg)) return true;
  }
  const sql_node_t *e = itemexpr(item);
  return e != nullptr && e->code == arg->code && sqttreeeq(e, arg) != 0;
}

// Makes a new empty node of the code in place of n: n's contents move to the answer.
sql_node_t *movecontents(sql_stmtctx_t *ctx, sql_node_t *n, int16_t code) {
  sql_node_t *moved = sqtnew(ctx, n->code);
  sqtcopy1(n, moved);
  std::memset(static_cast<void *>(n), 0, sizeof *n);
  n->code = code;
  return moved;
}

// Splits a query passed to another engine before its select list grows: a new EXTR takes over its source
// and a copy of its select list, and the node becomes a filter over it.
void splitextr(sql_stmtctx_t *ctx, sql_node_t *s) {
  if (s->code != SQL_EXTR) return;
  sql_node_t *e = sqtnew(ctx, SQL_EXTR);
  e->tabset = s->tabset;
  e->vtype = s->vtype;
  sqtsetchild(ctx, e, kSel, sqtdup(ctx, sqtchild(s, kSel)));
  sqtsetchild(ctx, e, kSrc, sqtchild(s, kSrc));
  s->code = SQL_FIL;
  sqtsetchild(ctx, s, kSrc, e);
}

// Reports an aggregate in a select item or HAVING rewritten: every call in the subtree of parent's child
// `index` goes through sqlaggrone; answers the number of calls.
int32_t rewrite(sql_stmtctx_t *ctx, sql_node_t *q, sql_node_t *parent, int32_t index) {
  sql_node_t *top = sqtchild(parent, index);
  if (top == nullptr || sqtisleaf(top) || isquery(top)) return 0;
  const int32_t code = aggcode(top);
  if (code >= 0) {
    sqlaggrone(ctx, top, code, q, parent, index);
    return 1;
  }
  int32_t found = 0;
  sqt_walk_t w{ctx, top, -SQT_PRE, 0};
  while (sql_node_t *n = sqtwalk(&w)) {
    if (n == top) continue;
    if (isquery(n)) {
      sqtwskip(ctx);
      continue;
    }
    const int32_t c = aggcode(n);
    if (c < 0) continue;
    sql_node_t *p = nullptr;
    int32_t i = 0;
    sqtwparent(ctx, &p, &i);
    sqtwskip(ctx);
    sqlaggrone(ctx, n, c, q, p, i);
    ++found;
  }
  return found;
}

// Whether a query's select items or HAVING hold any aggregate call.
bool anyaggr(sql_stmtctx_t *ctx, sql_node_t *q) {
  const sql_node_t *sel = sqtchild(q, kSel);
  if (sel != nullptr && sel->code == SQL_OBJ)
    for (int32_t i = 0; i < sel->nkids; ++i)
      if (holdsaggr(ctx, sqtchild(sel, i), sel)) return true;
  return holdsaggr(ctx, sqtchild(q, kHaving), sel);
}

// An aggregate where none may stand: message 23 and the error bit.
bool refuse(sql_stmtctx_t *ctx, sql_node_t *expr, const sql_node_t *sel) {
  if (!holdsaggr(ctx, expr, sel)) return false;
  xpmsg(SQL_MSGGROUP, kMsgWhere);
  error(ctx);
  return true;
}

// GROUP BY refused: an aggregate, or a named item whose expression holds one.
bool groupbad(sql_stmtctx_t *ctx, sql_node_t *q) {
  sql_node_t *grp = sqtchild(q, kGroup);
  if (grp == nullptr || grp->code != SQL_GRP) return false;
  sqt_walk_t w{ctx, grp, -SQT_PRE, 0};
  while (sql_node_t *n = sqtwalk(&w)) {
    if (isquery(n)) {
      sqtwskip(ctx);
      continue;
    }
    if (aggcode(n) >= 0) {
      sqtwpop(ctx);
      xpmsg(SQL_MSGGROUP, kMsgWhere);
      error(ctx);
      return true;
    }
    if (n->code != SQL_SYM) continue;
    sql_sym_t *s = sqlsymof(n);
    if (s == nullptr || s->kind != SYM_ASGN || s->tmp.expr == nullptr) continue;
    if ((n->symb.ref & SQL_SYMREF_OUTER) == 0 && itemof(s, sqtchild(q, kSel)) &&
        refuse(ctx, s->tmp.expr, sqtchild(q, kSel))) {
      sqtwpop(ctx);
      return true;
    }
  }
  return false;
}

// No aggregate: HAVING joins WHERE; GROUP BY becomes a sort at statement level, else goes.
void noaggr(sql_stmtctx_t *ctx, sql_node_t *q, const sql_node_t *parent) {
  if (!isselect(q)) return;
  sqtandin(ctx, q, kHaving, q, kWhere);
  trim(q);
  sql_node_t *grp = takechild(ctx, q, kGroup);
  if (grp == nullptr) return;
  if (!isstmt(parent)) {
    xpmsg(SQL_MSGGROUP, kMsgGroupDrop);
    sqtfreetree(ctx, &grp);
    return;
  }
  xpmsg(SQL_MSGGROUP, kMsgGroupOrder);
  const int16_t vtype = q->vtype;
  sql_node_t *copy = movecontents(ctx, q, SQL_SORT);
  q->tabset = copy->tabset;
  q->vtype = vtype;
  sql_node_t *obj = sqtnew(ctx, SQL_OBJ);
  sqtsetchild(ctx, q, kSel, obj);
  sqtsetchild(ctx, q, kSrc, copy);
  if (!sqtisleaf(grp)) {
    grp->code = SQL_ORDR;
    for (int32_t i = 0; i < grp->nkids; ++i) {
      sql_node_t *key = sqtchild(grp, i);
      if (key == nullptr) continue;
      sql_node_t *asc = sqtnew(ctx, SQL_ASC);
      asc->tabset = key->tabset;
      asc->vtype = key->vtype;
      sqtsetchild(ctx, asc, 0, key);
      sqtsetchild(ctx, grp, i, asc);
    }
  }
  sqtsetchild(ctx, q, kGroup, grp);
}

// GROUP BY items that refer to an enclosing query go (kind-3 symbols stay).
void outergroup(sql_stmtctx_t *ctx, sql_node_t *q) {
  sql_node_t *grp = sqtchild(q, kGroup);
  if (grp == nullptr || sqtisleaf(grp)) return;
  int32_t gone = 0, items = 0;
  for (int32_t i = 0; i < grp->nkids; ++i) {
    sql_node_t *item = sqtchild(grp, i);
    if (item == nullptr) continue;
    ++items;
    if (sqlouterref(ctx, item) == 0) continue;
    sqtfreetree(ctx, &item);
    sqtsetchild(ctx, grp, i, nullptr);
    ++gone;
  }
  if (gone == items) {
    xpmsg(SQL_MSGGROUP, kMsgOuterAll);
    takechild(ctx, q, kGroup);
    sqtfreetree(ctx, &grp);
  } else if (gone > 0) {
    xpmsg(SQL_MSGGROUP, kMsgOuterSome);
    sqtpack(ctx, grp);
  }
}

// Every aggregate entry gets its argument entry in the plain or the DISTINCT list, with the accumulators
// of all aggregates over that argument ORed.
void arglists(sql_stmtctx_t *ctx, sql_node_t *q) {
  const sql_node_t *list = sqtchild(q, kAggrList);
  for (int32_t i = 0; i < kids(list); ++i) {
    sql_node_t *entry = sqtchild(list, i);
    if (entry == nullptr || entry->code != SQL_SYM) continue;
    const sql_sym_t *r = sqlsymof(entry);
    const int16_t which = r->agg.parm2 != 0 ? 1 : 0;
    const int32_t slot = which != 0 ? kDistArgs : kArgs;
    sql_node_t *args = sqtchild(q, slot);
    if (args == nullptr) {
      args = sqtnew(ctx, which != 0 ? SQL_DLST : SQL_SLST);
      sqtsetchild(ctx, q, slot, args);
    }
    const int32_t bits = sqlaggrbits(r->agg.code);
    int32_t at = -1;
    for (int32_t j = 0; j < args->nkids && at < 0; ++j) {
      sql_sym_t *a = sqlsymof(sqtchild(args, j));
      if (a->star.src == r->agg.src) {
        a->star.count |= bits;
        at = j;
      }
    }
    if (at < 0) {
      sql_node_t *n = sqtnew(ctx, SQL_SYM);
      sqlsymstar(ctx, n, r->agg.src, bits);
      at = args->nkids;
      sqtsetchild(ctx, args, -1, n);
    }
    entry->symb.attr1 = static_cast<int16_t>(at);
    entry->symb.attr2 = which;
  }
}

// SELECT DISTINCT over aggregates: the aggregation moves under a new outer SELU that lists the names of
// its items.
void distinctouter(sql_stmtctx_t *ctx, sql_node_t *q) {
  const int64_t tabset = q->tabset;
  const int16_t vtype = q->vtype;
  sql_node_t *aggr = movecontents(ctx, q, SQL_SELU);
  q->tabset = tabset;
  q->vtype = vtype;
  sql_node_t *old = sqtchild(aggr, kSel);
  sql_node_t *obj = sqtnew(ctx, SQL_OBJ);
  if (old != nullptr) {
    obj->vtype = old->vtype;
    obj->tabset = old->tabset;
  }
  for (int32_t i = 0; i < kids(old); ++i) {
    sql_node_t *item = sqtchild(old, i);
    if (item == nullptr) continue;
    sql_node_t *name;
    if (item->code == SQL_ASGN) name = sqtchild(item, 0);
    else if (sqtisleaf(item)) name = item;
    else name = sqltmpasgn(ctx, item, nullptr, 0, old, i);
    sqtsetchild(ctx, obj, -1, sqtdup(ctx, name));
  }
  sqtsetchild(ctx, q, kSel, obj);
  sqtsetchild(ctx, q, kSrc, aggr);
  sql_node_t *moved = takechild(ctx, aggr, kMoved);
  if (moved != nullptr) sqtsetchild(ctx, q, kMoved, moved);
}

// One query of the walk.
void query(sql_stmtctx_t *ctx, sql_node_t *q, const sql_node_t *parent) {
  sql_node_t *sel = sqtchild(q, kSel);
  if (sqlaggrchk(ctx, q, kWhere, sel) != 0) return;
  if (groupbad(ctx, q)) return;
  const bool withlist = sel != nullptr && sel->code == SQL_OBJ;
  if (!isselect(q)) {
    // Aggregates stand only in a select; anything else is left as it is.
    if (withlist && anyaggr(ctx, q)) xpmsg(SQL_MSGGROUP, kMsgNotSelect);
    return;
  }
  const bool distinct = q->code == SQL_SELU;
  int32_t found = 0;
  for (int32_t i = 0; withlist && i < sel->nkids; ++i) {
    sql_node_t *item = sqtchild(sel, i);
    if (item == nullptr) continue;
    int32_t n;
    if (item->code == SQL_ASGN) {
      n = rewrite(ctx, q, item, 1);
      if (n > 0) {
        sql_node_t *name = sqtchild(item, 0);
        if (name != nullptr && name->code == SQL_SYM && sqlsymof(name) != nullptr)
          sqlsymof(name)->flags |= kSymHasAggr;
      }
    } else {
      n = rewrite(ctx, q, sel, i);
    }
    found += n;
  }
  found += rewrite(ctx, q, q, kHaving);
  if (found == 0) {
    noaggr(ctx, q, parent);
    return;
  }
  q->code = SQL_AGGR;
  outergroup(ctx, q);
  sqtandin(ctx, q, kHaving, q, kWhere);
  trim(q);
  arglists(ctx, q);
  if (distinct) distinctouter(ctx, q);
}

}  // namespace

void sqlaggr(sql_stmtctx_t *ctx) {
  sql_node_t *root = ctx->stmt;
  if (root == nullptr) return;
  const bool trace = tracing(ctx);
  if (trace) {
    xpmsgn(SQL_MSGGROUP, kMsgBefore);
    sqltprint(ctx, root);
  }
  sqt_walk_t w{ctx, root, -SQT_POST, 0};
  while (sql_node_t *n = sqtwalk(&w)) {
    if (!isquery(n)) continue;
    sql_node_t *p = nullptr;
    int32_t i = 0;
    sqtwparent(ctx, &p, &i);
    query(ctx, n, p);
  }
  if (trace) {
    xpmsgn(SQL_MSGGROUP, kMsgAfter);
    sqltprint(ctx, root);
  }
}

void sqlaggrone(sql_stmtctx_t *ctx, sql_node_t *call, int32_t code, sql_node_t *q, sql_node_t *parent,
                int32_t index) {
  // The source becomes a select of its own unless it is a query already (an outer join is wrapped too).
  sql_node_t *s = sqtchild(q, kSrc);
  if (s == nullptr) {
    s = sqtnew(ctx, SQL_SLCT);
    sqtsetchild(ctx, q, kSrc, s);
  } else if (!isquery(s) || s->code == SQL_OTRJ) {
    sql_node_t *inner = movecontents(ctx, s, SQL_SLCT);
    s->tabset = inner->tabset;
    sqtsetchild(ctx, s, kSrc, inner);
  }
  sqtandin(ctx, q, kWhere, s, kWhere);
  trim(q);

  sql_node_t *arg = sqtchild(call, 1);
  int32_t distinct = 0;
  if (arg != nullptr && (arg->code == SQL_FDIS || arg->code == SQL_FALL)) {
    distinct = arg->code == SQL_FDIS ? 1 : 0;
    sql_node_t *wrap = arg;
    arg = sqtchild(wrap, 0);
    sqtsetchild(ctx, wrap, 0, nullptr);
    sqtfree(ctx, &wrap);
    sqtsetchild(ctx, call, 1, arg);
    trim(call);
  }
  if (sqlaggrnest(ctx, arg, sqtchild(q, kAggrList)) != 0) return;

  sql_node_t *sel = sqtchild(s, kSel);
  if (sel == nullptr) {
    sel = sqtnew(ctx, SQL_OBJ);
    sqtsetchild(ctx, s, kSel, sel);
  }
  sql_node_t *list = sqtchild(q, kAggrList);
  if (list == nullptr) {
    list = sqtnew(ctx, SQL_TLST);
    sqtsetchild(ctx, q, kAggrList, list);
  }

  sql_sym_t *argsym = nullptr;
  if (arg == nullptr) {
    arg = sqtnew(ctx, SQL_STAR);
    sqtsetchild(ctx, call, 1, arg);
  }
  if (arg->code == SQL_STAR) {
    arg->tabset = s->tabset;
  } else {
    sql_node_t *used = nullptr;
    for (int32_t i = 0; i < sel->nkids && used == nullptr; ++i) {
      sql_node_t *item = sqtchild(sel, i);
      if (item != nullptr && matches(item, arg)) used = itemname(item);
    }
    if (used != nullptr) {
      sqtsetchild(ctx, call, 1, nullptr);
      sqtfreetree(ctx, &arg);
    } else if (arg->code == SQL_SYM || arg->code > SQT_LEAFMAX) {
      splitextr(ctx, s);
      sqtsetchild(ctx, call, 1, nullptr);
      if (arg->code == SQL_SYM && (arg->symb.ref & SQL_SYMREF_OUTER) == 0) {
        sqtsetchild(ctx, sel, -1, arg);
        used = arg;
      } else {
        used = sqltmpasgn(ctx, arg, nullptr, 0, sel, -1);
      }
      used->symb.ref |= kRefNeeded;
    } else {
      used = arg;
    }
    if (used->code == SQL_LITN || used->code == SQL_LITC) {
      if (used == arg) sqtsetchild(ctx, call, 1, nullptr);
      used = sqltmpnode(ctx, used, nullptr, 0, nullptr, 0);
    }
    if (used->code != SQL_SYM) {
      if (used->code != SQL_NAME && used->code != SQL_ANAM && used->code != SQL_WNAM)
        xpmsg(SQL_MSGGROUP, kMsgNotSym);
      error(ctx);
      return;
    }
    argsym = sqlsymof(used);
  }

  // One result symbol per aggregate code, argument and DISTINCT flag (MAX and MIN keep no flag).
  const int32_t fn = code & 0xff;
  const int32_t dflag = fn == 5 || fn == 6 ? 0 : distinct;
  sql_node_t *entry = nullptr;
  for (int32_t i = 0; i < list->nkids && entry == nullptr; ++i) {
    sql_node_t *e = sqtchild(list, i);
    const sql_sym_t *r = sqlsymof(e);
    if ((r->agg.code & 0xff) == fn && r->agg.src == argsym && r->agg.parm2 == dflag) entry = e;
  }
  if (entry == nullptr) {
    entry = sqtnew(ctx, SQL_SYM);
    sqlsymagg(ctx, entry, code, distinct, argsym, call->vtype, static_cast<int32_t>(s->tabset));
    entry->symb.ref |= kRefAggr;
    sqtsetchild(ctx, list, -1, entry);
  }

  sqtsetchild(ctx, parent, index, sqtdup(ctx, entry));
  sqtfreetree(ctx, &call);
  if (parent->code == SQL_ASGN) {
    sql_node_t *name = sqtchild(parent, 0);
    if (name != nullptr && name->code == SQL_SYM) {
      sql_sym_t *ns = sqlsymof(name);
      if (ns != nullptr && ns->kind == SYM_ASGN) {
        ns->tmp.expr = entry;
        ns->tabbit = static_cast<int32_t>(entry->tabset);
      }
      name->tabset = entry->tabset;
    }
  }
}

int sqlaggrchk(sql_stmtctx_t *ctx, sql_node_t *node, int32_t index, sql_node_t *sellist) {
  return refuse(ctx, sqtchild(node, index), sellist) ? 1 : 0;
}

int sqlaggrnest(sql_stmtctx_t *ctx, sql_node_t *expr, sql_node_t *aggrlist) {
  if (!holdsaggr(ctx, expr, nullptr, aggrlist)) return 0;
  xpmsg(SQL_MSGGROUP, kMsgNested);
  error(ctx);
  return 1;
}

int sqlouterref(sql_stmtctx_t *ctx, sql_node_t *expr) {
  if (expr == nullptr) return 0;
  if (expr->code == SQL_SYM) {
    const sql_sym_t *s = sqlsymof(expr);
    if (s == nullptr) return 0;
    if (iscolumn(s)) return (expr->symb.ref & SQL_SYMREF_OUTER) != 0 ? 1 : 0;
    if (s->kind == SYM_ASGN && s->tmp.expr != nullptr && s->tmp.expr != expr) return sqlouterref(ctx, s->tmp.expr);
    return 0;
  }
  if (sqtisleaf(expr) || isquery(expr)) return 0;
  sqt_walk_t w{ctx, expr, -SQT_PRE, 0};
  while (sql_node_t *n = sqtwalk(&w)) {
    if (isquery(n)) {
      sqtwskip(ctx);
    } else if (n->code == SQL_SYM && sqlouterref(ctx, n) != 0) {
      sqtwpop(ctx);
      return 1;
    }
  }
  return 0;
}

int sqttreeeq(const sql_node_t *left, const sql_node_t *right) {
  if (left == nullptr || right == nullptr || left->code != right->code) return 0;
  if (sqtisleaf(left)) {
    switch (left->code) {
      case SQL_SYM: return left->symb.sym == right->symb.sym ? -1 : 0;
      case SQL_LITN: return std::memcmp(&left->litn.value, &right->litn.value, sizeof left->litn.value) == 0 ? -1 : 0;
      case SQL_LITC:
        return left->litc.length == right->litc.length &&
                       std::memcmp(left->litc.text, right->litc.text, static_cast<size_t>(left->litc.length)) == 0
                   ? -1
                   : 0;
      default: {
        // Other leaves: their whole leaf value.
        const size_t off = offsetof(sql_node_t, nkids);
        return std::memcmp(reinterpret_cast<const char *>(left) + off, reinterpret_cast<const char *>(right) + off,
                           sizeof(sql_node_t) - off) == 0
                   ? -1
                   : 0;
      }
    }
  }
  if (left->nkids != right->nkids) return 0;
  for (int32_t i = 0; i < left->nkids; ++i) {
    const sql_node_t *a = sqtchild(left, i);
    const sql_node_t *b = sqtchild(right, i);
    if (a == nullptr && b == nullptr) continue;
    if (sqttreeeq(a, b) == 0) return 0;
  }
  return -1;
}
