// Select-list assignment, one query node at a time in post-order: source column lists, named select
// items with their column list, the names of every clause resolved against both lists, the view check, the
// INTO rule, the outer join's preserved tables and the attributes of set-operation columns.
#include "sqlasgn.h"

#include <cstdlib>
#include <cstring>

#include "sqlsym.h"
#include "sqltprint.h"
#include "sqtedit.h"
#include "sqtnode.h"
#include "sqtwalk.h"
#include "xpprint.h"
#include "zbtext.h"

namespace {

constexpr int32_t kMsgIntoNested = 85;
constexpr int32_t kMsgIntoMore = 86;
constexpr int32_t kMsgIntoFewer = 87;
constexpr int32_t kMsgBefore = 101;
constexpr int32_t kMsgQueryDone = 102;
constexpr int32_t kMsgNotSym = 104;
constexpr int32_t kMsgViewCount = 106;
constexpr int32_t kMsgViewExpr = 107;
constexpr int32_t kMsgUserKey = 638;

// Child slots of a query node.
constexpr int32_t kSlotClst = 5;
constexpr int32_t kSlotAlst = 6;
constexpr int32_t kSlotInto = 10;

bool isquery(const sql_node_t *n) { return n != nullptr && n->code >= SQL_STLO && n->code <= SQL_STHI; }
bool isoperator(const sql_node_t *n) { return n != nullptr && n->code > SQT_LEAFMAX; }
int32_t count(const sql_node_t *list) { return list == nullptr || sqtisleaf(list) ? 0 : list->nkids; }

bool tracing(const sql_stmtctx_t *ctx) {
  return (ctx->opts.optflags & SQL_OPT_ASGN) != 0 || sqltrace(ctx, "asgn$") != 0;
}

// Whether the name leaf names the symbol: the same name apart from case, and the leaf tied to no item or
// to this symbol's number.
bool names(const sql_node_t *leaf, const sql_sym_t *s) {
  if (s == nullptr || s->namelen != leaf->name.namelen) return false;
  if (zbcmpi(s->name, s->namelen, leaf->name.name, leaf->name.namelen) != 0) return false;
  const int32_t seq = leaf->name.seqno;
  return seq == 0 || std::abs(seq) == s->ordinal;
}

// A calculated reference may not name a table column, nor an alias that stands for one.
bool calculable(const sql_sym_t *s) {
  if (s->kind == SYM_VAR) return false;
  if (s->kind == SYM_ASGN && s->tmp.expr != nullptr && s->tmp.expr->code == SQL_SYM) {
    const sql_sym_t *e = sqlsymof(s->tmp.expr);
    if (e != nullptr && e->kind == SYM_VAR) return false;
  }
  return true;
}

// The first entry of the list's first n that the leaf names; null when none does or an entry is not a SYM
// leaf (message 104, an error).
sql_sym_t *lookup(sql_stmtctx_t *ctx, const sql_node_t *leaf, const sql_node_t *list, int32_t n, bool calc) {
  if (list == nullptr) return nullptr;
  if (n > count(list)) n = count(list);
  for (int32_t i = 0; i < n; ++i) {
    const sql_node_t *e = sqtchild(list, i);
    if (e == nullptr || e->code != SQL_SYM) {
      xpmsg(SQL_MSGGROUP, kMsgNotSym, i + 1);
      ctx->status |= SQL_ST_ERROR;
      return nullptr;
    }
    sql_sym_t *s = sqlsymof(e);
    if (names(leaf, s) && (!calc || calculable(s))) return s;
  }
  return nullptr;
}

// The leaf becomes a SYM leaf of the symbol; an outer reference has table set 0.
void bind(sql_stmtctx_t *ctx, sql_node_t *leaf, sql_sym_t *s, bool outer, bool calc) {
  sqlsymnode(ctx, leaf, s);
  if (calc) leaf->symb.ref |= SQL_SYMREF_CALC;
  if (outer) {
    leaf->symb.ref |= SQL_SYMREF_OUTER;
    leaf->tabset = 0;
  }
}

int64_t unionof(const sql_node_t *n) {
  int64_t set = 0;
  for (int32_t i = 0; i < n->nkids; ++i)
    if (const sql_node_t *c = sqtchild(n, i)) set |= c->tabset;
  return static_cast<int64_t>(static_cast<int32_t>(set));
}

// A format leaf as the symbols' format descriptor.
bool fmtdesc(const sql_node_t *n, sql_fmtdesc_t *out) {
  if (n == nullptr || n->code != SQL_FMT) return false;
  std::memcpy(out->name, n->fmt.name, sizeof out->name);
  out->spare = 0;
  out->namelen = n->fmt.namelen;
  out->width = n->fmt.width;
  out->decimals = n->fmt.decimals;
  return true;
}

// Moves the list in slot `slot` of every operator source to Q's source column list.
void gather(sql_stmtctx_t *ctx, sql_node_t *q, sql_node_t **srcs, int32_t nsrc, int32_t slot) {
  for (int32_t i = 0; i < nsrc; ++i) {
    sql_node_t *src = srcs[i];
    if (!isoperator(src)) continue;
    sql_node_t *list = sqtchild(src, slot);
    if (list == nullptr) continue;
    sql_node_t *alst = sqtchild(q, kSlotAlst);
    if (alst == nullptr || alst->code != SQL_ALST) {
      alst = sqtnew(ctx, SQL_ALST);
      sqtsetchild(ctx, q, kSlotAlst, alst);
    }
    for (int32_t k = 0; k < count(list); ++k)
      if (sql_node_t *c = sqtchild(list, k)) sqtsetchild(ctx, alst, -1, c);
    sqtsetchild(ctx, src, slot, nullptr);
  }
}

// The names of a select item's expression looked up among the source columns (post-order).
void itemnames(sql_stmtctx_t *ctx, sql_node_t *expr, const sql_node_t *alst) {
  bool converted = false;
  sqt_walk_t w{ctx, expr, -SQT_POST, 0};
  while (sql_node_t *n = sqtwalk(&w)) {
    if (n->code == SQL_ANAM) {
      if (sql_sym_t *s = lookup(ctx, n, alst, count(alst), false)) {
        bind(ctx, n, s, n->name.seqno < 0, false);
        converted = true;
      } else {
        sqlnamelist_add(ctx, n->name.name, n->name.namelen, reinterpret_cast<sql_namelist_t **>(&ctx->unresnames));
      }
    } else if (converted && !sqtisleaf(n)) {
      n->tabset = unionof(n);
    }
  }
}

// One select item made a named symbol, its leaf copied to the output column list at `pos`.
void defineitem(sql_stmtctx_t *ctx, sql_node_t *q, sql_node_t *item, int32_t pos) {
  sql_node_t *alias = sqtchild(item, 0), *expr = sqtchild(item, 1);
  if (alias == nullptr || alias->code != SQL_ANAM) return;
  if (expr != nullptr) itemnames(ctx, expr, sqtchild(q, kSlotAlst));
  alias->tabset = static_cast<int32_t>(expr != nullptr ? expr->tabset : 0);
  const sql_node_t *label = sqtchild(item, 2);
  sql_fmtdesc_t fmt{}, infmt{};
  const bool hasfmt = fmtdesc(sqtchild(item, 3), &fmt), hasinfmt = fmtdesc(sqtchild(item, 4), &infmt);
  const sql_node_t *len = sqtchild(item, 5);
  const int32_t reqlen = len != nullptr && len->code == SQL_LITN ? static_cast<int32_t>(len->litn.value) : 0;
  const bool haslabel = label != nullptr && (label->code == SQL_LABL || label->code == SQL_LITC);
  sql_sym_t *s = sqlsymtmp(ctx, alias, expr, haslabel ? label->litc.text : nullptr,
                           haslabel ? label->litc.length : 0, hasfmt ? &fmt : nullptr, hasinfmt ? &infmt : nullptr,
                           reqlen);
  s->type = 0;
  s->length = 0;
  alias->symb.length = 0;
  alias->symb.type = 0;
  alias->vtype = 0;
  if (expr == nullptr || expr->tabset == 0) {
    const sql_node_t *from = sqtchild(q, 1);
    const int64_t set = from != nullptr ? from->tabset : 0;
    s->tabbit = static_cast<int32_t>(set);
    alias->tabset = set;
    if (expr != nullptr) expr->tabset = set;
  }
  for (int32_t i = 2; i < item->nkids; ++i) {
    sql_node_t *c = sqtchild(item, i);
    if (c == nullptr) continue;
    sqtsetchild(ctx, item, i, nullptr);
    sqtfreetree(ctx, &c);
  }
  item->nkids = 2;
  sql_node_t *clst = sqtchild(q, kSlotClst);
  if (clst == nullptr || clst->code != SQL_CLST) {
    clst = sqtnew(ctx, SQL_CLST);
    sqtsetchild(ctx, q, kSlotClst, clst);
  }
  sql_node_t *copy = sqtnew(ctx, SQL_SYM);
  sqtcopy1(alias, copy);
  sqtsetchild(ctx, clst, pos, copy);
}

// Message 638 for the first key of a GROUP BY or ORDER BY list that is USER (the key itself, or its
// child 0 for an ordering key).
void userkey(sql_stmtctx_t *ctx, const sql_node_t *list, bool ordering) {
  for (int32_t i = 0; i < count(list); ++i) {
    const sql_node_t *k = sqtchild(list, i);
    if (k != nullptr && ordering && !sqtisleaf(k)) k = sqtchild(k, 0);
    if (k != nullptr && k->code == SQL_USER) {
      xpmsg(SQL_MSGGROUP, kMsgUserKey, static_cast<int32_t>(SQL_USER));
      ctx->status |= SQL_ST_ERROR;
      return;
    }
  }
}

void general(sql_stmtctx_t *ctx, sql_node_t *q) {
  sqlasgnsel(ctx, q);
  sql_node_t *alst = sqtchild(q, kSlotAlst), *clst = sqtchild(q, kSlotClst);
  if (alst != nullptr && alst->code != SQL_ALST) alst = nullptr;
  if (clst != nullptr && clst->code != SQL_CLST) clst = nullptr;
  const int32_t na = count(alst), nc = count(clst);
  sql_node_t *obj = sqtchild(q, 0);
  int32_t before = 0;
  for (int32_t j = 0; j < count(obj); ++j) {
    sql_node_t *item = sqtchild(obj, j);
    if (item == nullptr) continue;
    sqlasgnres(ctx, item, alst, na, 0, clst, 0, before < nc ? before : nc);
    if (item->code == SQL_ASGN) ++before;
  }
  if (sql_node_t *where = sqtchild(q, 2)) sqlasgnres(ctx, where, alst, na, na, clst, 0, nc);
  sql_node_t *group = sqtchild(q, 3);
  if (group != nullptr && !sqtisleaf(group)) sqlasgnres(ctx, group, alst, na, na, clst, nc, nc);
  if (sql_node_t *having = sqtchild(q, 4)) sqlasgnres(ctx, having, clst, nc, nc, alst, na, na);
  if (group != nullptr && group->code == SQL_GRP) userkey(ctx, group, false);
}

// The ORDER BY of a SORT node: the sorted query's lists come up, the sort's select list is empty and the
// keys are resolved like a GROUP BY.
void sortnode(sql_stmtctx_t *ctx, sql_node_t *q) {
  sqlasgnsel(ctx, q);
  sql_node_t *old = sqtchild(q, 0);
  if (old != nullptr) {
    sqtsetchild(ctx, q, 0, nullptr);
    sqtfreetree(ctx, &old);
  }
  sqtsetchild(ctx, q, 0, sqtnew(ctx, SQL_OBJ));
  sql_node_t *alst = sqtchild(q, kSlotAlst), *clst = sqtchild(q, kSlotClst);
  if (alst != nullptr && alst->code != SQL_ALST) alst = nullptr;
  if (clst != nullptr && clst->code != SQL_CLST) clst = nullptr;
  const int32_t na = count(alst), nc = count(clst);
  sql_node_t *keys = sqtchild(q, 3);
  if (keys != nullptr && !sqtisleaf(keys)) {
    sqlasgnres(ctx, keys, alst, na, na, clst, nc, nc);
    userkey(ctx, keys, true);
  }
}

// The view's columns against its defining query: 0 when the counts differ (message 106).
bool viewcheck(sql_stmtctx_t *ctx, sql_node_t *view) {
  const sql_node_t *s = sqtchild(view, 1);
  while (s != nullptr && s->code == SQL_SORT) s = sqtchild(s, 1);
  sql_node_t *cols = sqtchild(view, 0);
  const sql_node_t *sel = s != nullptr && !sqtisleaf(s) ? sqtchild(s, 0) : nullptr;
  if (count(cols) != count(sel)) {
    xpmsg(SQL_MSGGROUP, kMsgViewCount, count(cols), count(sel));
    ctx->status |= SQL_ST_ERROR;
    return false;
  }
  for (int32_t j = 0; j < count(cols); ++j) {
    sql_node_t *col = sqtchild(cols, j);
    if (col == nullptr || col->code != SQL_ASGN) continue;
    const sql_node_t *item = sqtchild(sel, j);
    if (item != nullptr && item->code == SQL_ASGN) item = sqtchild(item, 0);
    if (item == nullptr) continue;
    if (isoperator(item)) {
      xpmsg(SQL_MSGGROUP, kMsgViewExpr, j + 1);
      ctx->status |= SQL_ST_ERROR;
      continue;
    }
    sql_node_t *old = sqtchild(col, 1);
    sqtsetchild(ctx, col, 1, sqtdup(ctx, item));
    if (old != nullptr) sqtfreetree(ctx, &old);
  }
  return true;
}

// The INTO clause under P (the node the walk stands on): kept on the outermost query of a SELECT (moved to
// the sort node under an ORDER BY), its targets matched to the select items; anywhere else removed.
void intorule(sql_stmtctx_t *ctx, sql_node_t *p, int32_t slot) {
  sql_node_t *into = sqtchild(p, slot);
  sql_node_t *g = nullptr, *gg = nullptr;
  int32_t at = 0;
  sqtwup(ctx, 1, &g, &at);
  sqtwup(ctx, 2, &gg, &at);
  const bool top = g != nullptr && (g->code == SQL_SSEL || (g->code == SQL_SORT && gg != nullptr && gg->code == SQL_SSEL));
  if (!top) {
    xpmsg(SQL_MSGGROUP, kMsgIntoNested);
    ctx->status |= SQL_ST_WARN;
    sqtsetchild(ctx, p, slot, nullptr);
    sqtfreetree(ctx, &into);
    return;
  }
  const int32_t t = count(into), s = count(sqtchild(p, 0));
  if (t > s) {
    xpmsg(SQL_MSGGROUP, kMsgIntoMore, t, s);
    ctx->status |= SQL_ST_WARN;
    for (int32_t i = s; i < t; ++i) {
      sql_node_t *c = sqtchild(into, i);
      if (c == nullptr) continue;
      sqtsetchild(ctx, into, i, nullptr);
      sqtfreetree(ctx, &c);
    }
    into->nkids = s;
  } else if (t < s) {
    xpmsg(SQL_MSGGROUP, kMsgIntoFewer, t, s);
    ctx->status |= SQL_ST_WARN;
  }
  if (g->code == SQL_SORT) {
    sqtsetchild(ctx, p, slot, nullptr);
    sqtsetchild(ctx, g, kSlotInto, into);
  }
}

void outerjoin(sql_node_t *q) {
  sql_node_t *tag = sqtchild(q, 3);
  const sql_node_t *inputs = sqtchild(q, 1);
  if (tag == nullptr || tag->code != SQL_JTAG || inputs == nullptr) return;
  const sql_node_t *from = nullptr;
  switch (tag->jtag.kind % 10) {
    case 1: from = sqtisleaf(inputs) ? nullptr : sqtchild(inputs, 0); break;
    case 2: from = sqtisleaf(inputs) ? nullptr : sqtchild(inputs, 1); break;
    case 3: from = inputs; break;
    default: return;
  }
  tag->jtag.preserved = from != nullptr ? static_cast<int32_t>(from->tabset) : 0;
}

// The symbol of a SWIT operand when it is a SYM leaf.
const sql_sym_t *operand(const sql_node_t *swit, int32_t i) {
  const sql_node_t *n = sqtchild(swit, i);
  return n != nullptr && n->code == SQL_SYM ? sqlsymof(n) : nullptr;
}
bool hasfmt(const sql_fmtdesc_t &f) { return f.name[0] != ' ' || f.width > 0; }

void setoprule(sql_node_t *q) {
  const sql_node_t *obj = sqtchild(q, 0);
  for (int32_t j = 0; j < count(obj); ++j) {
    const sql_node_t *item = sqtchild(obj, j);
    if (item == nullptr || item->code != SQL_ASGN) continue;
    const sql_node_t *name = sqtchild(item, 0), *swit = sqtchild(item, 1);
    if (name == nullptr || name->code != SQL_SYM || swit == nullptr || swit->code != SQL_SWIT) continue;
    sql_sym_t *s = sqlsymof(name);
    if (s == nullptr) continue;
    const sql_sym_t *ops[2] = {operand(swit, 0), operand(swit, 1)};
    for (const sql_sym_t *o : ops)
      if (o != nullptr && o->label != nullptr) {
        s->label = o->label;
        s->labellen = o->labellen;
        break;
      }
    for (const sql_sym_t *o : ops)
      if (o != nullptr && hasfmt(o->format)) {
        s->format = o->format;
        break;
      }
    for (const sql_sym_t *o : ops)
      if (o != nullptr && hasfmt(o->informat)) {
        s->informat = o->informat;
        break;
      }
    if (s->kind != SYM_ASGN) continue;
    for (const sql_sym_t *o : ops)
      if (o != nullptr && o->kind == SYM_ASGN && o->tmp.reqlen > 0) {
        s->tmp.reqlen = o->tmp.reqlen;
        break;
      }
  }
}

}  // namespace

void sqlasgnres(sql_stmtctx_t *ctx, sql_node_t *clause, sql_node_t *a, int32_t na_plain, int32_t na_calc,
                sql_node_t *b, int32_t nb_plain, int32_t nb_calc) {
  if (clause == nullptr) return;
  int32_t depth = 0;
  sqt_walk_t w{ctx, clause, -(SQT_PRE | SQT_POST), 0};
  while (sql_node_t *n = sqtwalk(&w)) {
    if (!sqtisleaf(n)) {
      if (isquery(n)) depth += w.kind == SQT_VPRE ? 1 : -1;
      continue;
    }
    const bool calc = n->code == SQL_XNAM;
    if (n->code != SQL_ANAM && !calc) continue;
    sql_sym_t *s = nullptr;
    if (!calc) {
      s = lookup(ctx, n, a, na_plain, false);
      if (s == nullptr) s = lookup(ctx, n, b, nb_plain, false);
    } else {
      s = lookup(ctx, n, b, nb_calc, true);
      if (s == nullptr) s = lookup(ctx, n, a, na_calc, true);
    }
    if (s != nullptr) bind(ctx, n, s, depth > 0, calc);
  }
}

void sqlasgnsel(sql_stmtctx_t *ctx, sql_node_t *q) {
  sql_node_t *src = sqtchild(q, 1);
  sql_node_t *one[1] = {src};
  sql_node_t **srcs = one;
  int32_t nsrc = src != nullptr ? 1 : 0;
  sql_node_t *kids[64];
  if (src != nullptr && src->code == SQL_FROM) {
    nsrc = 0;
    const int32_t n = count(src);
    srcs = n <= 64 ? kids : static_cast<sql_node_t **>(sqlalloc(ctx, sizeof(sql_node_t *) * static_cast<size_t>(n), 0));
    for (int32_t i = 0; i < n; ++i) srcs[nsrc++] = sqtchild(src, i);
  }
  gather(ctx, q, srcs, nsrc, kSlotClst);
  gather(ctx, q, srcs, nsrc, kSlotAlst);
  sql_node_t *obj = sqtchild(q, 0);
  int32_t pos = 0;
  for (int32_t j = 0; j < count(obj); ++j) {
    sql_node_t *item = sqtchild(obj, j);
    if (item == nullptr || item->code != SQL_ASGN) continue;
    defineitem(ctx, q, item, pos++);
  }
}

void sqlasgn(sql_stmtctx_t *ctx) {
  sql_node_t *root = ctx->stmt != nullptr ? ctx->stmt : ctx->parsetree;
  if (root == nullptr) return;
  const bool trace = tracing(ctx);
  if (trace) {
    xpmsg(SQL_MSGGROUP, kMsgBefore);
    sqltprint(ctx, root);
  }
  int32_t done = 0;
  sqt_walk_t w{ctx, root, -SQT_POST, 0};
  while (sql_node_t *n = sqtwalk(&w)) {
    if (sqtisleaf(n)) continue;
    if (n->code != SQL_INTO && n->code != SQL_SORT)
      for (int32_t i = 0; i < n->nkids; ++i) {
        const sql_node_t *c = sqtchild(n, i);
        if (c != nullptr && c->code == SQL_INTO) intorule(ctx, n, i);
      }
    if (!isquery(n)) continue;
    switch (n->code) {
      case SQL_VIEW:
      case SQL_ILVW:
        if (viewcheck(ctx, n)) general(ctx, n);
        break;
      case SQL_SORT: sortnode(ctx, n); break;
      case SQL_OTRJ:
        general(ctx, n);
        outerjoin(n);
        break;
      default:
        general(ctx, n);
        if (n->code >= SQL_SETL && n->code <= SQL_SETH) setoprule(n);
        break;
    }
    ++done;
    if (trace) {
      xpmsg(SQL_MSGGROUP, kMsgQueryDone, done);
      sqltprint(ctx, root);
    }
  }
}
