// The WHERE pull-down phase: every query block, innermost first, is rewritten into the operator shape that
// planning consumes (a table source and a filter for every table reference, conditions at the lowest
// operator that can apply them, ORDER BY and GROUP BY positions resolved, select lists cut down and
// calculation lists built), then simple conditions are pulled into the table sources.
#include "sqlsfr.h"

#include <cmath>
#include <cstring>

#include "pjdhascol.h"
#include "sqldfrneeds.h"
#include "sqldfrpull.h"
#include "sqlplansup.h"
#include "sqlsubq.h"
#include "sqlsym.h"
#include "sqltfindc.h"
#include "sqltprint.h"
#include "sqtedit.h"
#include "sqtnode.h"
#include "sqtwalk.h"
#include "xpline.h"
#include "xpprint.h"

namespace {

// Messages of group 3.
enum : int32_t {
  kMsgNoJoin = 113,
  kMsgOrderNotSel = 114,
  kMsgGroupAggr = 118,
  kMsgGroupBeyond = 119,
  kMsgOrderBeyond = 120,
  kMsgGroupPos = 121,
  kMsgOrderPos = 122,
  kMsgBefore = 130,
  kMsgAfter = 141,
  kMsgDistinctNotSel = 693,
};

constexpr int32_t kSel = 0, kInput = 1, kCond = 2, kKeys = 3, kTag = 4, kEarly = 5, kCalc = 6;
constexpr int32_t kNeeded = SQL_SYMREF_NEEDED;
constexpr int16_t kInlineView = 0x400;

// The walk state of one query block: operators met in pre-order and the inside-a-sort mark.
struct blockwalk {
  int32_t ops = 0;
  bool sorting = false;
};

bool isquery(const sql_node_t *n) { return n != nullptr && n->code >= SQL_STLO && n->code <= SQL_STHI; }
bool issetop(const sql_node_t *n) { return n != nullptr && n->code >= SQL_SETL && n->code <= SQL_SETH; }
bool is(const sql_node_t *n, int16_t code) { return n != nullptr && n->code == code; }

bool tracing(const sql_stmtctx_t *ctx) {
  return (ctx->opts.optflags & SQL_OPT_DFR) != 0 || sqltrace(ctx, "dfr$") != 0;
}

void dropempty(sql_node_t *n) {
  while (n->nkids > 0 && sqtchild(n, n->nkids - 1) == nullptr) --n->nkids;
}

// The leaf an output entry names: the name of an ASGN pair, a SYM leaf itself; else null.
sql_node_t *entryleaf(sql_node_t *e) {
  if (e == nullptr) return nullptr;
  if (e->code == SQL_ASGN) return sqtchild(e, 0);
  return e->code == SQL_SYM ? e : nullptr;
}

sql_node_t *selectlist(sql_stmtctx_t *ctx, sql_node_t *op) {
  sql_node_t *l = sqtchild(op, kSel);
  if (l == nullptr) {
    l = sqtnew(ctx, SQL_OBJ);
    sqtsetchild(ctx, op, kSel, l);
  }
  return l;
}

// The leaf that output entry k of the operator's select list stands for; an expression entry is named by a
// temporary first, its leaf marked needed.
sql_node_t *outputleaf(sql_stmtctx_t *ctx, sql_node_t *list, int32_t k) {
  sql_node_t *e = sqtchild(list, k);
  if (e == nullptr) return nullptr;
  if (sql_node_t *leaf = entryleaf(e)) return leaf;
  sql_node_t *leaf = sqltmpasgn(ctx, e, nullptr, 0, list, k);
  leaf->symb.ref |= kNeeded;
  return leaf;
}

// A sort's select list rebuilt from its input's: a copy of the leaf of every input entry.
void sortlist(sql_stmtctx_t *ctx, sql_node_t *sort) {
  sql_node_t *list = selectlist(ctx, sort);
  sql_node_t *in = sqtchild(sort, kInput);
  sql_node_t *inlist = isquery(in) ? sqtchild(in, kSel) : nullptr;
  if (inlist == nullptr) return;
  list->nkids = 0;
  for (int32_t k = 0; k < inlist->nkids; ++k) {
    sql_node_t *leaf = outputleaf(ctx, inlist, k);
    sqtsetchild(ctx, list, k, leaf != nullptr ? sqtdup(ctx, leaf) : nullptr);
  }
}

// Whether an AGGR lies below the node along its inputs through query operators.
bool aggrbelow(const sql_node_t *n) {
  for (const sql_node_t *x = sqtchild(n, kInput); isquery(x); x = sqtchild(x, kInput))
    if (x->code == SQL_AGGR) return true;
  return false;
}

// Prepares the node's select list as an output list (stars out, leaves needed, expressions named).
void prepentries(sql_stmtctx_t *ctx, sql_node_t *n) {
  sql_node_t *list = sqtchild(n, kSel);
  if (list != nullptr && list->code == SQL_OBJ) sqldfrtop(ctx, list);
}

// Closes up an AND condition after members of it moved away: none left empties the slot, one left takes
// the AND's place.
void closeup(sql_stmtctx_t *ctx, sql_node_t *n) {
  sql_node_t *c = sqtchild(n, kCond);
  if (c == nullptr) {
    if (n->nkids == kCond + 1) n->nkids = kCond;
    return;
  }
  if (c->code != SQL_LAND) return;
  sqtpack(ctx, c);
  if (c->nkids == 0) {
    sqtsetchild(ctx, n, kCond, nullptr);
    sqtfree(ctx, &c);
    if (n->nkids == kCond + 1) n->nkids = kCond;
  } else if (c->nkids == 1) {
    sqtsetchild(ctx, n, kCond, sqtchild(c, 0));
    c->nkids = 0;
    sqtfree(ctx, &c);
  }
}

// The conjuncts of a condition: the members of an AND, else the condition itself (holder the node, index
// kCond). Calls f(holder, index) for each, in order.
template <class F>
void eachconjunct(sql_node_t *n, F f) {
  sql_node_t *c = sqtchild(n, kCond);
  if (c == nullptr) return;
  if (c->code == SQL_LAND) {
    for (int32_t i = 0; i < c->nkids; ++i)
      if (sqtchild(c, i) != nullptr) f(c, i);
  } else {
    f(n, kCond);
  }
}

// A filter over a copy of the node: the copy takes the node's content, the node becomes the filter whose
// select list names the copy's outputs.
void filterover(sql_stmtctx_t *ctx, sql_node_t *n) {
  sql_node_t *copy = sqtnew(ctx, n->code);
  sqtcopy1(n, copy);
  std::memset(static_cast<void *>(n), 0, sizeof *n);
  n->code = SQL_FIL;
  n->tabset = copy->tabset;
  sql_node_t *list = sqtnew(ctx, SQL_OBJ);
  sqtsetchild(ctx, n, kSel, list);
  sqtsetchild(ctx, n, kInput, copy);
  sql_node_t *clist = sqtchild(copy, kSel);
  if (clist == nullptr) return;
  list->tabset = clist->tabset;
  for (int32_t k = 0; k < clist->nkids; ++k) {
    sql_node_t *leaf = outputleaf(ctx, clist, k);
    if (leaf == nullptr) continue;
    leaf->symb.ref |= kNeeded;
    sql_node_t *c = sqtdup(ctx, leaf);
    c->symb.ref |= kNeeded;
    sqtsetchild(ctx, list, k, c);
  }
}

// Makes a FROM entry ready to take a conjunct: a pass-through source with a condition is split, an outer
// join (or, for an outer join's own condition, anything but a filter) becomes a filter over a copy of itself.
sql_node_t *readyentry(sql_stmtctx_t *ctx, sql_node_t *e, bool ownon) {
  if (e->code == SQL_EXTR) sqldfrextr(ctx, e);
  else if (e->code == SQL_OTRJ || (ownon && e->code != SQL_FIL)) filterover(ctx, e);
  return e;
}

// ANDs conjunct `index` of `holder` into the entry's condition.
void movein(sql_stmtctx_t *ctx, sql_node_t *holder, int32_t index, sql_node_t *entry) {
  sqtandin(ctx, holder, index, entry, kCond);
}

bool alwaysfalse(const sql_node_t *c) {
  if (c->code == SQL_LITN) {
    uint64_t bits = 0;
    std::memcpy(&bits, &c->litn.value, sizeof bits);
    return (bits >> 48) == 0xffff || c->litn.value == 0.0;
  }
  if (c->code == SQL_LITC) {
    for (int32_t i = 0; i < c->litc.length; ++i)
      if (c->litc.text[i] != ' ') return false;
    return true;
  }
  return false;
}

// Rule of a join's condition, after its tag moved to child 4.
void joincond(sql_stmtctx_t *ctx, sql_node_t *n) {
  sql_node_t *from = sqtchild(n, kInput);
  if (!is(from, SQL_FROM)) return;
  eachconjunct(n, [&](sql_node_t *holder, int32_t i) {
    sql_node_t *c = sqtchild(holder, i);
    if (n->code == SQL_OTRJ) {
      const int32_t pos = sqltfindc(c->tabset, from);
      if (pos >= 0) (void)sqldfrojon(ctx, n, holder, i, from, pos);
      return;
    }
    if (c->code == SQL_LITN || c->code == SQL_LITC) {
      if (!alwaysfalse(c)) return;
      // An always-false constant makes every entry empty.
      for (int32_t k = 0; k < from->nkids; ++k) {
        sql_node_t *e = sqtchild(from, k);
        if (!isquery(e)) continue;
        readyentry(ctx, e, false);
        sql_node_t *dup = sqtdup(ctx, c);
        sqtandin(ctx, dup, -1, e, kCond);
      }
      sqtsetchild(ctx, holder, i, nullptr);
      sqtfreetree(ctx, &c);
      return;
    }
    const int32_t pos = sqltfindc(c->tabset, from);
    if (pos < 0) return;
    sql_node_t *e = sqtchild(from, pos);
    if (!isquery(e)) return;
    movein(ctx, holder, i, readyentry(ctx, e, false));
  });
  closeup(ctx, n);
}

// A conjunct that a table source (kinds 1 and 7 of its table) or a DICTIONARY source (kind 8) can take.
bool qualifies(sql_stmtctx_t *ctx, sql_node_t *c, int64_t tabset, bool dict) {
  const int32_t bit = static_cast<int32_t>(tabset);
  sqt_walk_t w{ctx, c, -SQT_PRE, 0};
  bool ok = true;
  while (sql_node_t *x = sqtwalk(&w)) {
    const int16_t k = x->code;
    if (isquery(x) || k == SQL_CMPS || k == SQL_CASE || k == SQL_USET || k == SQL_IVAL || k == SQL_SUBC ||
        k == SQL_SWIT || k == SQL_FCOA || k == SQL_FTRN || (dict && (k == SQL_SUBP || k == SQL_FLST))) {
      ok = false;
    } else if (k == SQL_SYM) {
      const sql_sym_t *s = sqlsymof(x);
      const bool kind = s != nullptr && (dict ? s->kind == SYM_DICT : s->kind == SYM_VAR || s->kind == SYM_CALC);
      ok = kind && s->tabbit == bit;
    }
    if (!ok) {
      sqtwpop(ctx);
      break;
    }
  }
  return ok;
}

// The value buffers of a function call's argument descriptor: 8 bytes a numeric argument; for a character
// one, its 16-bit length and a pointer to a text area that follows in the same block.
void argbuffers(sql_stmtctx_t *ctx, sql_node_t *call, sql_argspec_t *desc) {
  for (int32_t i = 1; i < call->nkids; ++i) {
    const sql_node_t *arg = sqtchild(call, i);
    sql_argslot_t *slot = desc->arg(i);
    if (slot->kind != 2 || arg == nullptr) {
      slot->value = sqlalloc(ctx, 8, 0);
      continue;
    }
    const int16_t len = arg->vtype > 0 ? arg->vtype : 0;
    auto *b = static_cast<unsigned char *>(sqlalloc(ctx, 16 + static_cast<size_t>(len), 0));
    std::memcpy(b, &len, sizeof len);
    unsigned char *text = b + 16;
    std::memcpy(b + 8, &text, sizeof text);
    slot->value = b;
  }
}

// Rewrites a conjunct for the table's engine: function calls get their argument descriptors and FUNC name
// leaves, member columns become NAME leaves.
void forengine(sql_stmtctx_t *ctx, sql_node_t *c) {
  sqt_walk_t w{ctx, c, -SQT_PRE, 0};
  while (sql_node_t *x = sqtwalk(&w)) {
    if (x->code == SQL_FLST) {
      sql_node_t *fn = sqtchild(x, 0);
      sql_sym_t *s = is(fn, SQL_SYM) ? sqlsymof(fn) : nullptr;
      if (s == nullptr) continue;
      sql_argspec_t *desc = sqlargspec(ctx, x);
      if (desc != nullptr) argbuffers(ctx, x, desc);
      const int16_t vt = fn->vtype;
      const int64_t ts = fn->tabset;
      std::memset(static_cast<void *>(fn), 0, sizeof *fn);
      fn->code = SQL_FUNC;
      fn->vtype = vt;
      fn->tabset = ts;
      fn->func.name = s->name;
      fn->func.namelen = s->namelen;
      fn->func.argdesc = desc;
      fn->func.result = s->calc.valbuf;
      fn->func.funcode = s->calc.code;
      fn->func.resclass = s->type;
    } else if (x->code == SQL_SYM) {
      const sql_sym_t *s = sqlsymof(x);
      if (s != nullptr && s->kind == SYM_VAR) sqldfrnameleaf(x, s, x->vtype);
    }
  }
}

bool hassubp(sql_stmtctx_t *ctx, sql_node_t *c) {
  sqt_walk_t w{ctx, c, -SQT_PRE, 0};
  while (sql_node_t *x = sqtwalk(&w))
    if (x->code == SQL_SUBP) {
      sqtwpop(ctx);
      return true;
    }
  return false;
}

void intosource(sql_stmtctx_t *ctx, sql_node_t *n, sql_node_t *s, bool dict) {
  bool moved = false;
  eachconjunct(n, [&](sql_node_t *holder, int32_t i) {
    sql_node_t *c = sqtchild(holder, i);
    if (!qualifies(ctx, c, s->tabset, dict)) return;
    int32_t slot = kCond;
    if (!dict) {
      forengine(ctx, c);
      if (hassubp(ctx, c)) slot = kKeys;
    }
    sqtandin(ctx, holder, i, s, slot);
    if (sql_node_t *t = sqtchild(s, slot)) t->tabset = s->tabset;
    moved = true;
  });
  if (moved) closeup(ctx, n);
}

// Whether the entry of a select list holds the symbol, as a SYM leaf or the name of an ASGN pair.
sql_node_t *holds(sql_node_t *list, const sql_sym_t *sym) {
  for (int32_t k = 0; list != nullptr && k < list->nkids; ++k) {
    sql_node_t *leaf = entryleaf(sqtchild(list, k));
    if (leaf != nullptr && sqlsymof(leaf) == sym) return leaf;
  }
  return nullptr;
}

// A DICTIONARY source delivers every column its condition reads.
void sobneeds(sql_stmtctx_t *ctx, sql_node_t *n) {
  sql_node_t *cond = sqtchild(n, kCond);
  if (cond == nullptr) return;
  sql_node_t *list = selectlist(ctx, n);
  sqt_walk_t w{ctx, cond, -SQT_PRE, 0};
  while (sql_node_t *x = sqtwalk(&w)) {
    if (x->code != SQL_SYM) continue;
    const sql_sym_t *s = sqlsymof(x);
    if (s == nullptr) continue;
    if (sql_node_t *leaf = holds(list, s)) {
      leaf->symb.ref |= kNeeded;
      continue;
    }
    sql_node_t *leaf = sqtnew(ctx, SQL_SYM);
    sqlsymnode(ctx, leaf, const_cast<sql_sym_t *>(s));
    leaf->tabset = static_cast<int64_t>(s->tabbit);
    leaf->vtype = static_cast<int16_t>(s->type == 1 ? -s->length : s->length);
    leaf->symb.ref |= kNeeded;
    sqtsetchild(ctx, list, -1, leaf);
    list->tabset |= static_cast<int64_t>(s->tabbit);
  }
}

// Input preparation of an operator (rule of the pre-order visit): table references get their sources, FROM
// entries their filters and sources, and sources take the conjuncts they can apply.
void prepinput(sql_stmtctx_t *ctx, sql_node_t *n, blockwalk &bw) {
  sql_node_t *x = sqtchild(n, kInput);
  if (x == nullptr) return;
  if (x->code == SQL_EXTR) {
    if (x->nkids >= 3) sqldfrextr(ctx, x);
    return;
  }
  if (bw.sorting && x->code == SQL_SORT) sqldfrfold(ctx, x);
  if (n->code == SQL_SRC || n->code == SQL_SOB) return;
  if (x->code == SQL_TABL) {
    x = sqldfrwrap(ctx, n, kInput, x, SQL_SRC);
  } else if (x->code == SQL_SOBT) {
    x = sqldfrwrap(ctx, n, kInput, x, SQL_SOB);
  } else if (x->code == SQL_FROM) {
    for (int32_t k = 0; k < x->nkids; ++k) {
      sql_node_t *e = sqtchild(x, k);
      if (e == nullptr) continue;
      if (e->code == SQL_TABL) sqldfrwrap(ctx, x, k, e, SQL_SRC);
      else if (e->code == SQL_SOBT) sqldfrwrap(ctx, x, k, e, SQL_SOB);
      else if (e->code == SQL_EXTR) sqldfrwrap(ctx, x, k, e, SQL_FIL);
    }
    if (n->code != SQL_OTRJ) {
      for (int32_t k = 0; k < x->nkids; ++k) {
        sql_node_t *e = sqtchild(x, k);
        if (is(e, SQL_SRC)) sqldfrsrc(ctx, n, e);
        else if (is(e, SQL_SOB)) sqldfrsob(ctx, n, e);
      }
    }
    return;
  }
  if (n->code == SQL_OTRJ) return;
  if (x->code == SQL_SRC) sqldfrsrc(ctx, n, x);
  else if (x->code == SQL_SOB) sqldfrsob(ctx, n, x);
}

// GROUP BY and ORDER BY entries given by position or by expression.
void positions(sql_stmtctx_t *ctx, sql_node_t *n) {
  sql_node_t *list = sqtchild(n, kKeys);
  if (list == nullptr) return;
  sql_node_t *x = sqtchild(n, kInput);
  const bool sort = n->code == SQL_SORT;
  for (int32_t i = 0; i < list->nkids && (ctx->status & SQL_ST_NOMEM) == 0; ++i) {
    sql_node_t *entry = sqtchild(list, i);
    if (entry == nullptr) continue;
    sql_node_t *key = sort ? sqtchild(entry, 0) : entry;
    if (key == nullptr) continue;
    if (key->code == SQL_LITN) {
      sqldfrpos(ctx, key, sqtchild(n, kSel), key->litn.value, x, sort ? 1 : 0);
    } else if (key->code > SQT_LEAFMAX) {
      if (sort) sqldfrpos(ctx, key, entry, 1, x, 1);
      else sqldfrpos(ctx, key, list, i + 1, x, 0);
    }
  }
}

void preorder(sql_stmtctx_t *ctx, sql_node_t *n, blockwalk &bw) {
  if (n->code == SQL_SORT) bw.sorting = true;
  ++bw.ops;
  (void)sqldfrkind(ctx, n);
  dropempty(n);
  if (n->code == SQL_SRC && bw.ops != 1) {
    sqldfrprune(ctx, n);
    return;
  }
  if (n->code == SQL_SOB) {
    if (bw.ops != 1) sqldfrprune(ctx, n);
    sobneeds(ctx, n);
    return;
  }
  prepinput(ctx, n, bw);
  sql_node_t *x = sqtchild(n, kInput);
  switch (n->code) {
    case SQL_JOIN:
    case SQL_OTRJ:
      if (sql_node_t *tag = sqtchild(n, kKeys)) {
        sqtsetchild(ctx, n, kKeys, nullptr);
        sqtsetchild(ctx, n, kTag, tag);
      }
      joincond(ctx, n);
      break;
    case SQL_AGGR:
      ctx->features |= 0x1;
      break;
    case SQL_SRC:
    case SQL_EXTR:
      break;
    default:
      if (sqtchild(n, kCond) == nullptr || x == nullptr) break;
      if (x->code == SQL_OTRJ) {
        sqldfrojwhere(ctx, n, x);
      } else if (x->code != SQL_FROM && x->code != SQL_SRC && x->code != SQL_SOB && x->code != SQL_EXTR &&
                 !issetop(x) && isquery(x)) {
        sqtandin(ctx, n, kCond, x, kCond);
        if (n->nkids == kCond + 1) n->nkids = kCond;
      }
      break;
  }
  if (n->code == SQL_AGGR || n->code == SQL_SORT) positions(ctx, n);
  if (bw.ops == 1) prepentries(ctx, n);
  x = sqtchild(n, kInput);
  if (issetop(n)) {
    for (int32_t k = 0; x != nullptr && k < 2; ++k)
      if (sql_node_t *op = sqtchild(x, k); isquery(op)) prepentries(ctx, op);
  } else if (x != nullptr) {
    sqldfrneeds(ctx, n, x);
  }
  if (n->code == SQL_JOIN && is(x, SQL_FROM) && x->nkids == 0) {
    xpmsgn(SQL_MSGGROUP, kMsgNoJoin);
    ctx->status |= SQL_ST_ERROR;
  }
  sqldfrprune(ctx, n);
}

// Whether a filter without a condition stays over a DISTINCT or DICTIONARY source: the lists differ in
// length, or the filter delivers a row count.
bool keepfilter(const sql_node_t *n) {
  const sql_node_t *x = sqtchild(n, kInput);
  if (!is(x, SQL_UNIQ) && !is(x, SQL_SOB)) return false;
  const sql_node_t *l = sqtchild(n, kSel), *xl = sqtchild(x, kSel);
  const int32_t ln = l != nullptr ? l->nkids : 0, xn = xl != nullptr ? xl->nkids : 0;
  if (ln != xn) return true;
  for (int32_t k = 0; k < ln; ++k) {
    const sql_node_t *e = sqtchild(l, k);
    if (is(e, SQL_SYM) && sqlsymof(e) != nullptr && sqlsymof(e)->kind == SYM_COUNT) return true;
  }
  return false;
}

// A filter over a filter takes the inner one's work: early calculations in order (inner early, inner
// select calculations, outer early), the inner condition ANDed in, the inner input.
void absorb(sql_stmtctx_t *ctx, sql_node_t *n) {
  sql_node_t *in = sqtchild(n, kInput);
  sql_node_t *ie = sqtchild(in, kEarly), *ic = sqtchild(in, kCalc), *oe = sqtchild(n, kEarly);
  sql_node_t *merged = ie;
  if (merged == nullptr && ic != nullptr) {
    ic->code = SQL_ERLY;
    merged = ic;
    ic = nullptr;
  }
  auto append = [&](sql_node_t *from) {
    if (from == nullptr) return;
    if (merged == nullptr) {
      merged = from;
      return;
    }
    for (int32_t k = 0; k < from->nkids; ++k)
      if (sql_node_t *p = sqtchild(from, k)) sqtsetchild(ctx, merged, -1, p);
    from->nkids = 0;
    sqtfree(ctx, &from);
  };
  append(ic);
  append(oe);
  if (merged != nullptr) {
    merged->code = SQL_ERLY;
    sqtsetchild(ctx, n, kEarly, merged);
  }
  if (in->nkids > kCond && sqtchild(in, kCond) != nullptr) sqtandin(ctx, in, kCond, n, kCond);
  sql_node_t *il = sqtchild(in, kSel);
  if (il != nullptr) sqtfreetree(ctx, &il);
  sqtsetchild(ctx, n, kInput, sqtchild(in, kInput));
  in->nkids = 0;
  sqtfree(ctx, &in);
}

void postorder(sql_stmtctx_t *ctx, sql_node_t *n, blockwalk &bw) {
  if (sql_node_t *list = sqtchild(n, kSel); is(list, SQL_OBJ)) {
    for (int32_t k = 0; k < list->nkids; ++k) {
      sql_node_t *e = sqtchild(list, k);
      if (!is(e, SQL_ASGN)) continue;
      sqtsetchild(ctx, list, k, sqtchild(e, 0));
      e->nkids = 0;
      sqtfree(ctx, &e);
    }
  }
  if (n->nkids > kEarly) sqtsetchild(ctx, n, kEarly, nullptr);
  if (n->code != SQL_SRC && n->code != SQL_EXTR) {
    sqldfrcalc(ctx, n, kCond, kEarly, SQL_ERLY);
    if (n->code == SQL_AGGR) sqldfrcalc(ctx, n, kKeys, kEarly, SQL_ERLY);
    if (sql_node_t *list = sqtchild(n, kSel)) {
      for (int32_t k = 0; k < list->nkids; ++k) {
        sql_node_t *e = sqtchild(list, k);
        if (e != nullptr && e->code != SQL_SYM && e->code != SQL_ASGN) sqltmpnode(ctx, e, nullptr, 0, list, k);
      }
    }
    sqldfrcalc(ctx, n, kSel, kCalc, SQL_OBJE);
  }
  dropempty(n);
  if (n->code == SQL_FIL) {
    if (n->nkids == kCond && isquery(sqtchild(n, kInput)) && !keepfilter(n)) sqldfrfold(ctx, n);
    if (n->code == SQL_FIL && is(sqtchild(n, kInput), SQL_FIL)) absorb(ctx, n);
  }
  if (n->code == SQL_SORT) {
    if (is(sqtchild(n, kInput), SQL_SRC)) sqldfrsort(ctx, n);
    bw.sorting = false;
  }
}

// Resolves a symbol one step: a named temporary that is a bare column stands for that column.
const sql_sym_t *onestep(const sql_sym_t *s) {
  if (s != nullptr && s->kind == SYM_ASGN && is(s->tmp.expr, SQL_SYM)) return sqlsymof(s->tmp.expr);
  return s;
}

// Every ORDER BY key of the query that is a column must name one of the sort's outputs.
void ordercheck(sql_node_t *sort) {
  sql_node_t *keys = sqtchild(sort, kKeys), *list = sqtchild(sort, kSel);
  for (int32_t i = 0; keys != nullptr && i < keys->nkids; ++i) {
    const sql_node_t *e = sqtchild(keys, i);
    const sql_node_t *key = e != nullptr && (e->code == SQL_ASC || e->code == SQL_DESC) ? sqtchild(e, 0) : e;
    if (!is(key, SQL_SYM)) continue;
    const sql_sym_t *ks = onestep(sqlsymof(key));
    bool found = false;
    for (int32_t k = 0; list != nullptr && k < list->nkids && !found; ++k) {
      const sql_node_t *leaf = entryleaf(sqtchild(list, k));
      if (leaf == nullptr) continue;
      const sql_sym_t *es = onestep(sqlsymof(leaf));
      found = es == ks || (es != nullptr && ks != nullptr && es->namelen == ks->namelen &&
                           std::memcmp(es->name, ks->name, static_cast<size_t>(ks->namelen)) == 0);
    }
    if (!found) {
      xpmsgn(SQL_MSGGROUP, is(sqtchild(sort, kInput), SQL_UNIQ) ? kMsgDistinctNotSel : kMsgOrderNotSel);
      return;
    }
  }
}

void blocks(sql_stmtctx_t *ctx, sql_subq_t *b) {
  for (sql_subq_t *c = b->first; c != nullptr; c = c->next) blocks(ctx, c);
  sqldfrblock(ctx, b);
}

}  // namespace

void sqlsfr(sql_stmtctx_t *ctx) {
  sql_node_t *stmt = ctx->stmt;
  if (stmt == nullptr) return;
  sql_node_t *query = sqtchild(stmt, 0);
  if (is(query, SQL_SORT)) {
    if (tracing(ctx)) {
      xpmsgn(SQL_MSGGROUP, kMsgBefore);
      sqltprint(ctx, query);
    }
    sortlist(ctx, query);
  }
  if (auto *top = static_cast<sql_subq_t *>(ctx->blocks)) blocks(ctx, top);
  if ((ctx->opts.optflags2 & SQL_OPT2_NOPULLDOWN) == 0) sqldfrpull(ctx);
  query = sqtchild(stmt, 0);
  if (is(query, SQL_SORT)) ordercheck(query);
}

void sqldfrblock(sql_stmtctx_t *ctx, sql_subq_t *block) {
  sql_node_t *top = block->node;
  if (top == nullptr) return;
  const bool trace = tracing(ctx);
  if (trace) {
    xpmsgn(SQL_MSGGROUP, kMsgBefore);
    sqltprint(ctx, top);
  }
  sql_node_t *start = top;
  if (top->code == SQL_SUBC) {
    start = sqtchild(top, 0);
    if (is(start, SQL_SORT)) sqldfrfold(ctx, start);
    if (is(start, SQL_SELU) && (is(block->pnode, SQL_EXST) || is(block->pnode, SQL_NEXS))) start->code = SQL_SLCT;
  }
  if (start != nullptr) {
    blockwalk bw;
    sqt_walk_t w{ctx, start, -(SQT_PRE | SQT_POST), 0};
    while (sql_node_t *n = sqtwalk(&w)) {
      if (n->code == SQL_SUBC && n != start) {
        if (w.kind == SQT_VPRE) sqtwskip(ctx);
        continue;
      }
      if (!isquery(n)) continue;
      if (w.kind == SQT_VPRE) preorder(ctx, n, bw);
      else if (w.kind == SQT_VPOST) postorder(ctx, n, bw);
    }
  }
  if (trace) {
    xpmsgn(SQL_MSGGROUP, kMsgAfter);
    sqltprint(ctx, top);
  }
}

bool sqldfrkind(sql_stmtctx_t *ctx, sql_node_t *n) {
  sql_node_t *x = sqtchild(n, kInput);
  if (is(x, SQL_SORT)) sortlist(ctx, x);
  bool changed = false;
  switch (n->code) {
    case SQL_VIEW:
    case SQL_ILVW:
      if (aggrbelow(n)) prepentries(ctx, n);
      if (n->code == SQL_ILVW) n->flags2 |= kInlineView;
      n->code = SQL_FIL;
      changed = true;
      break;
    case SQL_SLCT:
      n->code = SQL_FIL;
      changed = true;
      break;
    case SQL_SELU: {
      sql_node_t *xl = isquery(x) ? sqtchild(x, kSel) : nullptr;
      sql_node_t *l = sqtchild(n, kSel);
      if (isquery(x) && (xl == nullptr || (xl->code == SQL_OBJ && xl->nkids == 0)) && l != nullptr) {
        xl = selectlist(ctx, x);
        for (int32_t k = 0; k < l->nkids; ++k) {
          sql_node_t *leaf = entryleaf(sqtchild(l, k));
          if (leaf == nullptr) continue;
          sql_node_t *c = sqtdup(ctx, leaf);
          c->symb.ref |= kNeeded;
          sqtsetchild(ctx, xl, k, c);
        }
      }
      n->code = SQL_UNIQ;
      prepentries(ctx, n);
      break;
    }
    case SQL_UNIQ:
      prepentries(ctx, n);
      break;
    default:
      if (n->code >= SQL_UNIO && n->code <= SQL_NALL) prepentries(ctx, n);
      break;
  }
  if (n->code != SQL_FIL && is(x, SQL_EXTR)) {
    // The pass-through source moves below a filter that takes over its place and condition.
    sql_node_t *e = sqtnew(ctx, SQL_EXTR);
    e->tabset = x->tabset;
    sqtsetchild(ctx, e, kSel, sqtchild(x, kSel));
    sqtsetchild(ctx, e, kInput, sqtchild(x, kInput));
    sql_node_t *l = sqtnew(ctx, SQL_OBJ);
    l->tabset = x->tabset;
    x->code = SQL_FIL;
    sqtsetchild(ctx, x, kSel, l);
    sqtsetchild(ctx, x, kInput, e);
  }
  return changed;
}

void sqldfrextr(sql_stmtctx_t *ctx, sql_node_t *n) {
  sql_node_t *old = sqtchild(n, kSel);
  sql_node_t *e = sqtnew(ctx, SQL_EXTR);
  e->tabset = n->tabset;
  sqtsetchild(ctx, e, kSel, old);
  sqtsetchild(ctx, e, kInput, sqtchild(n, kInput));
  sql_node_t *l = sqtnew(ctx, SQL_OBJ);
  if (old != nullptr) {
    l->tabset = old->tabset;
    for (int32_t k = 0; k < old->nkids; ++k) {
      const sql_node_t *o = sqtchild(old, k);
      if (is(o, SQL_SYM) && sqlsymof(o) != nullptr && sqlsymof(o)->kind == SYM_PTCOL)
        sqtsetchild(ctx, l, -1, sqtdup(ctx, o));
    }
  }
  n->code = SQL_FIL;
  sqtsetchild(ctx, n, kSel, l);
  sqtsetchild(ctx, n, kInput, e);
}

void sqldfrfold(sql_stmtctx_t *ctx, sql_node_t *n) {
  sql_node_t *x = sqtchild(n, kInput);
  if (!isquery(x)) return;
  const bool strict = n->code == SQL_SORT || issetop(x) || x->code == SQL_UNIQ || x->code == SQL_SORT ||
                      x->code == SQL_SELU;
  sql_node_t *nl = sqtchild(n, kSel);
  if (strict) {
    const sql_node_t *xl = sqtchild(x, kSel);
    const int32_t ln = nl != nullptr ? nl->nkids : 0, xn = xl != nullptr ? xl->nkids : 0;
    if (ln != xn) return;
    for (int32_t k = 0; k < ln; ++k) {
      const sql_node_t *a = sqtchild(nl, k), *b = sqtchild(xl, k);
      if (!is(a, SQL_SYM) || !is(b, SQL_SYM) || a->symb.sym != b->symb.sym) return;
    }
  }
  sql_node_t *cond = sqtchild(n, kCond);
  const int16_t view = static_cast<int16_t>(n->flags2 & kInlineView);
  // The other children (keys, calculation lists) are left to the statement pool: calculation lists and
  // key expressions share subtrees with the symbols that name them.
  sqtcopy1(x, n);
  if (!strict) sqtsetchild(ctx, n, kSel, nl);
  if (cond != nullptr) sqtandin(ctx, cond, -1, n, kCond);
  n->flags2 |= view;
  sqtfree(ctx, &x);
}

sql_node_t *sqldfrwrap(sql_stmtctx_t *ctx, sql_node_t *parent, int32_t index, sql_node_t *ref, int16_t code) {
  auto make = [&](int16_t c, sql_node_t *input) {
    sql_node_t *w = sqtnew(ctx, c);
    w->tabset = input->tabset;
    sqtsetchild(ctx, w, kSel, sqtnew(ctx, SQL_OBJ));
    sqtsetchild(ctx, w, kInput, input);
    return w;
  };
  sql_node_t *w = make(code, ref);
  if (parent->code == SQL_FROM && code != SQL_FIL) w = make(SQL_FIL, w);
  sqtsetchild(ctx, parent, index, w);
  return w;
}

void sqldfrsrc(sql_stmtctx_t *ctx, sql_node_t *n, sql_node_t *src) { intosource(ctx, n, src, false); }

void sqldfrsob(sql_stmtctx_t *ctx, sql_node_t *n, sql_node_t *sob) { intosource(ctx, n, sob, true); }

int sqldfrojon(sql_stmtctx_t *ctx, sql_node_t *otrj, sql_node_t *holder, int32_t index, sql_node_t *from,
               int32_t pos) {
  const sql_node_t *tag = sqtchild(otrj, kTag);
  if (!is(tag, SQL_JTAG)) return 0;
  const int32_t kind = tag->jtag.kind % 10;
  if (kind == 3) return 0;
  // Only the side the join extends with missing values may apply its own ON condition early.
  if (pos != (kind == 1 ? 1 : 0)) return 0;
  sql_node_t *e = sqtchild(from, pos);
  if (!isquery(e)) return 0;
  movein(ctx, holder, index, readyentry(ctx, e, true));
  return 1;
}

void sqldfrojwhere(sql_stmtctx_t *ctx, sql_node_t *n, sql_node_t *j) {
  const sql_node_t *tag = sqtchild(j, kKeys);
  if (!is(tag, SQL_JTAG) || tag->jtag.kind % 10 == 3) return;
  const int32_t keep = tag->jtag.kind % 10 == 1 ? 0 : 1;
  sql_node_t *from = sqtchild(j, kInput);
  if (from == nullptr) return;
  sql_node_t *side = sqtchild(from, keep);
  if (side == nullptr) return;
  if (side->code == SQL_TABL) side = sqldfrwrap(ctx, from, keep, side, SQL_SRC);
  else if (side->code == SQL_SOBT) side = sqldfrwrap(ctx, from, keep, side, SQL_SOB);
  else if (side->code == SQL_EXTR) sqldfrextr(ctx, side);
  if (!isquery(side)) return;
  bool moved = false;
  eachconjunct(n, [&](sql_node_t *holder, int32_t i) {
    const sql_node_t *c = sqtchild(holder, i);
    if (sqltfindc(c->tabset, from) != keep) return;
    if (side->code == SQL_EXTR) sqldfrextr(ctx, side);
    else if (side->code == SQL_OTRJ) filterover(ctx, side);
    movein(ctx, holder, i, side);
    moved = true;
  });
  if (moved) closeup(ctx, n);
}

void sqldfrpos(sql_stmtctx_t *ctx, sql_node_t *key, sql_node_t *list, double pos, sql_node_t *input,
               int ordering) {
  uint64_t bits = 0;
  std::memcpy(&bits, &pos, sizeof bits);
  if ((bits >> 48) == 0xffff || !(pos > 0) || pos != std::floor(pos)) {
    xpmsgn(SQL_MSGGROUP, ordering != 0 ? kMsgOrderPos : kMsgGroupPos);
    ctx->status |= SQL_ST_ERROR;
    return;
  }
  const int32_t n = list != nullptr ? list->nkids : 0;
  if (pos > n) {
    const int32_t p = pos > 2147483647.0 ? 2147483647 : static_cast<int32_t>(pos);
    xpmsgn(SQL_MSGGROUP, ordering != 0 ? kMsgOrderBeyond : kMsgGroupBeyond, n, p);
    ctx->status |= SQL_ST_ERROR;
    return;
  }
  const int32_t at = static_cast<int32_t>(pos) - 1;
  sql_node_t *entry = sqtchild(list, at);
  if (entry == nullptr) return;
  const bool wasasgn = entry->code == SQL_ASGN;
  sql_node_t *leaf = entryleaf(entry);
  if (leaf == nullptr) {
    // An expression is computed by the input under a temporary that the entry now names.
    leaf = sqltmpasgn(ctx, entry, nullptr, 0, selectlist(ctx, input), -1);
    leaf->symb.ref |= kNeeded;
    sqtsetchild(ctx, list, at, sqtdup(ctx, leaf));
    leaf = sqtchild(list, at);
  }
  if (key->code == SQL_LITN) sqtcopy1(leaf, key);
  if (ordering != 0) return;
  sql_node_t *expr = leaf;
  if (wasasgn && sqlsymof(leaf) != nullptr && sqlsymof(leaf)->kind == SYM_ASGN) expr = sqlsymof(leaf)->tmp.expr;
  if (expr != nullptr && pjdhascol(input, expr) == 0 && sqlrefchk(ctx, expr) != 0) {
    xpmsgn(SQL_MSGGROUP, kMsgGroupAggr);
    ctx->status |= SQL_ST_ERROR;
  }
}
