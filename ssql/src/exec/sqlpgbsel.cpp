// Parallel group-by over one table: eligibility of a grouped query, the group-by request handed to the
// open member (computed by the table layer in its WHERE threads), the select items rewritten as columns of
// the group result, and the executor method that reads the finished group rows.
#include "sqlpgbsel.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sqlaggrn.h"
#include "sqlexec.h"
#include "sqlplan.h"
#include "pllj.h"
#include "sqlprep.h"
#include "sqlsym.h"
#include "sqltran.h"
#include "sqxdisp.h"
#include "sqxsrc.h"
#include "sqxstep.h"
#include "whgs.h"
#include "whnode.h"
#include "xomem.h"
#include "xomrow.h"
#include "xpprint.h"

namespace {

constexpr const char *kFile = "ssql/src/sqlpgbsel";

// Node codes a transferable expression may hold, searched in this order.
constexpr int16_t pgb_whcodes[50] = {51,  1,   2,   3,   21,  220, 221, 222, 240, 241, 242, 243, 244,
                                     245, 246, 247, 248, 249, 250, 251, 252, 255, 256, 260, 261, 262,
                                     263, 264, 265, 270, 271, 272, 273, 274, 275, 280, 281, 282, 283,
                                     284, 285, 300, 305, 306, 320, 360, 362, 361, 363, 380};

// SQL_FNAM is refused before the table is searched, so adding its code to the table would not let
// it through. The same test serves WHERE, HAVING and the post-join condition.
bool incodes(int32_t code) {
  if (code == SQL_FNAM) return false;
  for (int16_t c : pgb_whcodes)
    if (c == code) return true;
  return false;
}

// Either the plan option or the "pgb$" trace is enough, and both the refusal reasons and the
// "accepted" messages depend on this test.
bool tracing(const sql_stmtctx_t *ctx) {
  return (ctx->opts.optflags & SQL_OPT_PLAN) != 0 || sqltrace(ctx, "pgb$") != 0;
}

// Prints nothing unless tracing is on, so an ordinary refusal is silent. The number identifies the
// test that failed and is passed in by the caller; it is a fixed label that users of the trace may
// know, so keep it when code moves.
void reject(const sql_stmtctx_t *ctx, int32_t line, const char *reason, bool join = false) {
  if (!tracing(ctx)) return;
  xpprintf(join ? "%3zPGBJOIN rejected at line %d" : "%3zPGB rejected at line %d", line);
  xpprintf("+--Reason=%s", reason);
}

// A null node gives a null symbol, so calls such as symof(sqtchild(...)) can be nested and tested
// once at the end.
sql_sym_t *symof(const sql_node_t *n) {
  return n != nullptr && n->code == SQL_SYM ? static_cast<sql_sym_t *>(n->symb.sym) : nullptr;
}

// Follows a chain of named expressions to the symbol it names; null when a link is no symbol leaf.
sql_sym_t *resolve(sql_sym_t *s) {
  // The guard ends a chain that loops back on itself: after about a thousand links the name counts
  // as unresolved and the caller refuses the query. The symbol reached may be of any other kind,
  // so callers still have to test for SYM_VAR or SYM_AGGR.
  for (int guard = 0; s != nullptr && s->kind == SYM_ASGN; ++guard) {
    if (guard > 1000) return nullptr;
    s = symof(s->tmp.expr);
  }
  return s;
}

void blanks(char *p, size_t n) { std::memset(p, ' ', n); }

// Fills a fixed field padded with blanks and without a terminator. A negative n counts as 0 and
// text longer than the field is cut: 40 characters into a 32-byte field leave 32 characters and
// *len 32.
void copytext(char *dst, size_t cap, int16_t *len, const char *src, int32_t n) {
  blanks(dst, cap);
  const size_t k = std::min<size_t>(cap, static_cast<size_t>(std::max(n, 0)));
  if (src != nullptr && k > 0) std::memcpy(dst, src, k);
  *len = static_cast<int16_t>(k);
}

void fmtfrom(pgb_fmt_t *f, const sql_fmtdesc_t &d) {
  blanks(f->name, sizeof f->name);
  std::memcpy(f->name, d.name, sizeof f->name);
  f->namelen = d.namelen;
  f->width = d.width;
  f->decimals = d.decimals;
}

// The aggregate's spelling in 8 characters, null when the code has none.
bool aggrname(int32_t code, char out[8]) {
  const char *n = sqlaggrname(code);
  if (n == nullptr) return false;
  std::memcpy(out, n, 8);
  return true;
}

// The argument column of an aggregate (null for COUNT(*)); *ok false for an argument that is no column.
sql_sym_t *aggarg(const sql_sym_t *agg, bool *ok) {
  *ok = true;
  // A zero low byte in the code marks an aggregate without an argument. The null result is then
  // valid, which is why *ok and not the pointer tells failure from COUNT(*).
  if ((agg->agg.code & 0xFF) == 0) return nullptr;
  sql_sym_t *a = agg->agg.src;
  // One level of naming is followed here, unlike in resolve: an argument that is a name for
  // another name ends with a symbol that is no SYM_VAR and is refused.
  if (a != nullptr && a->kind == SYM_ASGN) a = symof(a->tmp.expr);
  if (a == nullptr || a->kind != SYM_VAR) {
    *ok = false;
    return nullptr;
  }
  return a;
}

// The distinct statistic of a statistic code, 0 when it has none.
int32_t distinctof(int32_t code) {
  // COUNT and N share one distinct form. Statistics not listed, such as MIN and MAX, give 0, which
  // makes mkitems refuse a DISTINCT select item and statname return false.
  switch (code) {
    case WHGS_COUNT: case WHGS_N: return WHGS_COUNTD;
    case WHGS_AVG: return WHGS_AVGD;
    case WHGS_SUM: return WHGS_SUMD;
    case WHGS_CSS: return WHGS_CSSD;
    case WHGS_STD: return WHGS_STDD;
    case WHGS_STDERR: return WHGS_STDERRD;
    case WHGS_USS: return WHGS_USSD;
    case WHGS_VAR: return WHGS_VARD;
    default: return 0;
  }
}

// The statistic name of an aggregate symbol as the table layer knows it, its DISTINCT form when asked;
// false when the table layer has no such statistic.
bool statname(const sql_sym_t *agg, char out[8], int32_t *code) {
  // The code is spelled as a name, the table layer turns the name into its own statistic code, and
  // for DISTINCT that code is mapped by distinctof and spelled back into out. On success name and
  // code therefore belong together; on false, out may already hold a name that must not be used.
  if (!aggrname(agg->agg.code, out)) return false;
  *code = 0;
  if (whgsstat(out, code, 1) != 0 || *code == 0) return false;
  if (agg->agg.parm2 != 0) {
    int32_t d = distinctof(*code);
    if (d == 0 || whgsstat(out, &d, 2) != 0) return false;
    *code = d;
  }
  return true;
}

// Column number 0 stands for "no column", the value that COUNT(*) gets in its statistics entry.
int16_t colnum(const sql_sym_t *s) { return static_cast<int16_t>(s != nullptr ? s->ordinal : 0); }

// The symbol's address is kept in spare bytes of the entry, copied with memcpy because the byte
// array promises no pointer alignment. pgbsel_statcol reads it back from the same offset, so the
// two must change together.
void setsym(pgb_stat_t *st, sql_sym_t *sym) { std::memcpy(st->reserved2 + 8, &sym, sizeof sym); }

// Type and length of an item's value in the result record.
void valueshape(const pgb_item_t &it, int32_t *type, int32_t *len) {
  // A projected column keeps its own type and length, with 8 when the length is not positive. Type
  // 2 is the character case. MIN and MAX of a character column return one of its values and take
  // its length, so MIN over a 12-byte text column needs 12 bytes; all other statistics are 8-byte
  // numbers.
  if (it.statcode == 0) {
    *type = it.sym->type == 2 ? 2 : 1;
    *len = it.sym->length > 0 ? it.sym->length : 8;
    return;
  }
  if ((it.statcode == WHGS_MIN || it.statcode == WHGS_MAX) && it.argsym != nullptr && it.argsym->type == 2) {
    *type = 2;
    *len = it.argsym->length;
    return;
  }
  *type = 1;
  *len = 8;
}

// pgb_mkitems: the select items' descriptors; 0 or the line of the failure (reason in *why).
int32_t mkitems(sql_stmtctx_t *ctx, pgb_state_t *st, const sql_node_t *list, int32_t *distinct, int32_t *naggs,
                const char **why) {
  // The result has three forms: 0 for success, a positive number with *why set for a refusal, and
  // a negative one with *why null when memory ran out. checkitems relies on the sign to separate a
  // refusal from a failed statement.
  st->nsel = list->nkids;
  st->nasgn = 0;
  *distinct = 0;
  *naggs = 0;
  // At least one element is requested, so an empty select list does not ask for zero bytes and a
  // null result can mean failure alone.
  st->items = static_cast<pgb_item_t *>(sqlalloc(ctx, sizeof(pgb_item_t) * std::max(st->nsel, 1), SQL_ALLOC_NULLOK));
  if (st->items == nullptr) {
    *why = nullptr;
    return -767;
  }
  for (int32_t i = 0; i < st->nsel; ++i) {
    pgb_item_t &it = st->items[i];
    std::memset(&it, 0, sizeof it);
    blanks(it.label, sizeof it.label);
    blanks(it.argname, sizeof it.argname);
    blanks(it.stat, sizeof it.stat);
    blanks(it.asgn, sizeof it.asgn);
    // Each select item must be a plain symbol leaf. A computed item can pass only in the form of a
    // symbol, and that symbol must still resolve to a column or an aggregate below.
    sql_sym_t *s = symof(sqtchild(list, i));
    if (s == nullptr) return *why = "Other SQL node types not supported", 1004;
    it.itemsym = s;
    copytext(it.label, sizeof it.label, &it.labellen, s->label, s->labellen);
    fmtfrom(&it.ownfmt, s->format);
    sql_sym_t *r = s;
    // For a named item the outer symbol supplies the label, the assigned name and ownfmt, while
    // the symbol at the end of the chain supplies colfmt and the value. Later comparisons use
    // it.sym, the resolved end, so a column and its alias count as the same item.
    if (s->kind == SYM_ASGN) {
      copytext(it.asgn, sizeof it.asgn, &it.asgnlen, s->name, s->namelen);
      r = resolve(s);
      if (r == nullptr) return *why = "SYM_ASGN not resolved", 830;
      fmtfrom(&it.colfmt, r->format);
      ++st->nasgn;
    } else {
      it.colfmt = it.ownfmt;
    }
    it.sym = r;
    if (r->kind == SYM_VAR) {
      copytext(it.argname, sizeof it.argname, &it.argnamelen, r->name, r->namelen);
      it.col = r->var.col;
      // A projected column is its own argument: buildreq takes the column number from argsym for
      // columns and aggregates alike. statcode stays 0, and that is how the later code recognizes
      // a projected column.
      it.argsym = r;
    } else if (r->kind == SYM_AGGR) {
      char name[8];
      if (!aggrname(r->agg.code, name)) return *why = "sqlstnm error", 873;
      int32_t code = 0;
      if (whgsstat(name, &code, 1) != 0 || code == 0) return *why = "Non-aggregate function", 879;
      // The argument follows the same rule as in aggarg, one level of naming and then a column,
      // but is repeated here so each way of failing gets its own reason in the trace.
      if ((r->agg.code & 0xFF) != 0) {
        sql_sym_t *a = r->agg.src;
        if (a != nullptr && a->kind == SYM_ASGN) {
          a = symof(a->tmp.expr);
          if (a == nullptr) return *why = "Function arg not right type", 897;
        }
        if (a == nullptr || a->kind != SYM_VAR) return *why = "Function arg not right type", 904;
        copytext(it.argname, sizeof it.argname, &it.argnamelen, a->name, a->namelen);
        it.col = a->var.col;
        it.argsym = a;
      } else {
        copytext(it.argname, sizeof it.argname, &it.argnamelen, "*", 1);
      }
      copytext(it.stat, sizeof it.stat, &it.statlen, name, 8);
      // For DISTINCT the plain statistic is replaced altogether: the name is spelled again from
      // the distinct code and overwrites it.stat, so the table layer sees a different statistic
      // and not a flag beside the old one.
      if (r->agg.parm2 != 0) {
        int32_t d = distinctof(code);
        if (d == 0) return *why = "DISTINCT not supported for function", 974;
        if (whgsstat(name, &d, 2) != 0) return *why = "DISTINCT not supported for function", 974;
        copytext(it.stat, sizeof it.stat, &it.statlen, name, 8);
        code = d;
        it.distinct = 1;
        *distinct = 1;
      }
      it.statcode = code;
      ++*naggs;
    } else {
      return *why = "Other SYM_xxx types not supported", 997;
    }
    // nitems equals nsel when the loop ends. The HAVING check then raises it further, and buildreq
    // sizes the statistics array by it.
    ++st->nitems;
  }
  return 0;
}

// Compares symbol addresses, not names, so r must already be resolved. The first match wins, and
// its index is also the index of the statistics entry of that item.
int32_t finditem(const pgb_item_t *items, int32_t n, const sql_sym_t *r) {
  for (int32_t i = 0; i < n; ++i)
    if (items[i].sym == r) return i;
  return -1;
}

// The select item whose resolved symbol a GROUP BY or ORDER BY reference names.
bool ingroup(const sql_node_t *groupby, const sql_sym_t *r) {
  // Each GROUP BY reference is resolved before comparing, so grouping by an alias matches a select
  // item that uses the column itself. A missing or leaf list contains nothing.
  if (groupby == nullptr || sqtisleaf(groupby)) return false;
  for (int32_t i = 0; i < groupby->nkids; ++i)
    if (resolve(symof(sqtchild(groupby, i))) == r) return true;
  return false;
}

// Drops the pointers but frees nothing: the arrays were taken with sqlalloc under the statement's
// context. A null items pointer afterwards makes the open action of sqxxpgb fail instead of using
// a released state.
void release(pgb_state_t *st) {
  if (st == nullptr) return;
  st->items = nullptr;
  st->stats = nullptr;
  st->groupsyms = nullptr;
  st->groupcols = nullptr;
  st->orderspec = nullptr;
  st->order = nullptr;
}

// The executor's moves from the group row into the step's output record.
struct xfer_t {
  // One move per output column: from is an offset in the group row, to an offset in the step's
  // record. len and outlen may differ, and type decides how the rest of a longer target is filled.
  int32_t n;
  int32_t whole;  // the row is copied whole
  struct move_t {
    int32_t from, to, len, outlen, type;
  } *moves;
};

// The trees of the request, kept until the step ends (the member reads them while it sets up).
struct trees_t {
  // For the single-table form this structure hangs on st->pllj, the same field that holds the
  // parallel join's state in the join form. plancode tells which of the two it is.
  wh_node_t *where;
  wh_node_t *having;
};

// The tests both checks share: the select items, the GROUP BY list, the projected columns, the source's
// WHERE (single table only), HAVING, the
// aggregates, the ORDER BY list and DISTINCT under OLAPGRPSEL. False with the reason printed (and *rc set
// for a failure of the statement) when the query is refused.
bool checkitems(sql_stmtctx_t *ctx, pgb_state_t *st, sql_node_t *aggr, sql_node_t *sel, sql_node_t *ordr,
                const sql_node_t *where, bool join, sql_node_t **groupbyp, sql_node_t **havingp, hs_rc_t *rc) {
  // The tests build on each other: the items come first because the GROUP BY, HAVING and ORDER BY
  // tests look symbols up in them, and the aggregate count is judged after HAVING, which can add
  // to it. The caller's GROUP BY and HAVING pointers are set on the way through the references.
  const bool olap = (ctx->opts.optflags2 & PGB_OPT_OLAP) != 0;
  auto no = [&](int32_t line, const char *reason) {
    reject(ctx, line, reason, join);
    return false;
  };
  sql_node_t *&groupby = *groupbyp;
  sql_node_t *&having = *havingp;
  int32_t distinct = 0, naggs = 0;
  const char *why = nullptr;
  const int32_t bad = mkitems(ctx, st, sel, &distinct, &naggs, &why);
  if (bad < 0) {
    xpprintf("%1zAssertion failed: %s line %d", kFile, -bad);
    *rc = PGB_RC_NOMEM;
    return false;
  }
  if (bad > 0) return no(bad, why);
  groupby = sqtchild(aggr, 3);
  if (groupby != nullptr && sqtisleaf(groupby)) groupby = nullptr;
  // Every GROUP BY entry must resolve to a column. Grouping by an expression or an aggregate is
  // refused, since the request can name group columns by number only.
  for (int32_t i = 0; groupby != nullptr && i < groupby->nkids; ++i) {
    sql_sym_t *g = symof(sqtchild(groupby, i));
    if (g == nullptr) return no(1067, "Improper GROUP BY variable");
    sql_sym_t *r = resolve(g);
    if (r == nullptr) return no(1055, "SYM_ASGN not resolved");
    if (r->kind != SYM_VAR) return no(1061, "Improper GROUP BY SYM_xxx");
  }
  // A projected column has one value per group only if the query groups by it. SELECT region,
  // SUM(x) GROUP BY region passes; without the GROUP BY it is refused with 1108, and with GROUP BY
  // city it is refused with 1129.
  for (int32_t i = 0; i < st->nsel; ++i) {
    if (st->items[i].statcode != 0) continue;
    if (groupby == nullptr) return no(1108, "Projected columns with NULL group-by list");
    if (!ingroup(groupby, st->items[i].sym)) return no(1129, "Projected column not found in GROUP BY list");
  }
  // The join form passes null here, because its condition after the join has already been tested
  // by pgb_otrjwhok.
  if (where != nullptr && !pgb_whereok(where)) return no(1454, "non-VORN WHERE clause");
  having = sqtchild(aggr, 2);
  const int32_t before = st->nitems;
  if (having != nullptr && !pgb_havingok(having, st->items, st->nsel, &st->nitems))
    return no(join ? 2924 : 1470, "HAVING Clause rejected");
  // A query without an aggregate in its select list still qualifies if HAVING brings one. With one
  // projected column and HAVING SUM(x) > 5, naggs is 0 but nitems goes from 1 to 2.
  if (naggs == 0 && st->nitems == before) return no(join ? 2936 : 1483, "No supported aggregate functions specified");
  for (int32_t i = 0; ordr != nullptr && i < ordr->nkids; ++i) {
    const sql_node_t *o = sqtchild(ordr, i);
    const sql_node_t *e = o != nullptr ? sqtchild(o, 0) : nullptr;
    if (e == nullptr) return no(1187, "ORDER BY <Name> not found in project list");
    if (e->code == SQL_SYM) {
      sql_sym_t *r = resolve(symof(e));
      if (r == nullptr) return no(1174, "SYM_ASGN not resolved");
      // Sorting by name works for projected columns only; a name that resolves to an aggregate is
      // refused here, while the same item can be reached by its position number.
      if (r->kind != SYM_VAR) return no(1180, "ORDER BY not resolved to SYM_VAR");
      if (finditem(st->items, st->nsel, r) < 0) return no(1187, "ORDER BY <Name> not found in project list");
    } else if (e->code == SQL_LITN) {
      // Positions count select items from 1, so with three items the accepted range is 1 to 3.
      if (!(e->litn.value >= 1 && e->litn.value <= st->nsel)) return no(1195, "Invalid ORDER BY number");
    } else {
      // The preparation places only select items and numbers.
      return no(1195, "ORDER BY expression not a column or number");
    }
  }
  // Unlike the refusals above, this one sets *rc, so the statement fails and does not fall back to
  // an ordinary summary. It sees DISTINCT in the select list only; the one that appears just in
  // HAVING is caught in buildreq.
  if (distinct != 0 && olap && groupby != nullptr) {
    reject(ctx, join ? 2956 : 1503, "DISTINCT groupby not supported for Olapgrpsel");
    *rc = PGB_RC_OLAPDIST;
    return false;
  }
  return true;
}

}  // namespace

// Codes below 36 are treated as leaves and their children are not read. A null child refuses the
// whole expression, whereas pgb_havingok accepts one and pgb_otrjwhok skips it.
bool pgb_whereok(const sql_node_t *expr) {
  if (expr == nullptr || expr->code == SQL_FNAM) return false;
  if (!incodes(expr->code)) return false;
  if (expr->code >= 36) {
    for (int32_t i = 0; i < expr->nkids; ++i)
      if (!pgb_whereok(sqtchild(expr, i))) return false;
  }
  return true;
}

// Besides judging the expression it counts the aggregates HAVING needs beyond the select list.
// Each reference is counted, even a repeated one, so the count is an upper limit: HAVING SUM(x) >
// 1 AND SUM(x) < 9 can add 2, while havingcopy stores a single entry. nitems may have been raised
// even when the result is false.
bool pgb_havingok(const sql_node_t *expr, const pgb_item_t *items, int32_t nsel, int32_t *nitems) {
  if (expr == nullptr) return true;
  if (expr->code >= 36) {
    if (!incodes(expr->code)) return false;
    for (int32_t i = 0; i < expr->nkids; ++i)
      if (!pgb_havingok(sqtchild(expr, i), items, nsel, nitems)) return false;
    return true;
  }
  if (expr->code != SQL_SYM) return incodes(expr->code);
  sql_sym_t *r = resolve(symof(expr));
  if (r == nullptr) return false;
  const int32_t at = finditem(items, nsel, r);
  // A plain column in HAVING must also be a select item, because the group row carries no other
  // column values. havingcopy depends on this and treats a missing one as an internal failure.
  if (r->kind != SYM_AGGR) return at >= 0;
  bool ok = true;
  (void)aggarg(r, &ok);
  if (!ok) return false;
  // An aggregate the table layer computes no statistic for (CV, T, PRT, SUMWGT, a DISTINCT form it lacks)
  // cannot be referred to in the group row: the query runs as an ordinary summary.
  char name[8];
  int32_t code = 0;
  if (!statname(r, name, &code)) return false;
  if (at < 0) ++*nitems;
  return true;
}

// Looks at the shape of the tree only and picks which check applies: SQL_XPGB for one table,
// SQL_XPJN for a join, 0 for neither. A filter is looked through, and a filter over anything but a
// join counts as the single-table case; pgbsel_check then refuses it if no source is below.
int32_t pgbsel_class(sql_stmtctx_t *ctx, sql_node_t *node) {
  (void)ctx;
  if (node == nullptr) return 0;
  sql_node_t *aggr = node;
  if (node->code == SQL_SORT) {
    aggr = sqtchild(node, 1);
    if (aggr == nullptr || aggr->code != SQL_AGGR) return 0;
  } else if (node->code != SQL_AGGR) {
    return 0;
  }
  const sql_node_t *in = sqtchild(aggr, 1);
  if (in == nullptr) return 0;
  if (in->code == SQL_SRC) return SQL_XPGB;
  if (in->code == SQL_FIL) {
    const sql_node_t *below = sqtchild(in, 1);
    return below != nullptr && (below->code == SQL_JOIN || below->code == SQL_OTRJ) ? SQL_XPJN : SQL_XPGB;
  }
  if (in->code == SQL_JOIN || in->code == SQL_OTRJ) return SQL_XPJN;
  return 0;
}

// Three results are possible: 0 with *state set when accepted, 0 with *state null when the query
// should run as an ordinary summary, and a failure code with *state null. The tests run in a
// lambda so that each refusal can leave at once and the cleanup stands in one place.
hs_rc_t pgbsel_check(sql_stmtctx_t *ctx, sql_node_t *node, int32_t flags, void **state) {
  *state = nullptr;
  hs_rc_t rc = 0;
  int32_t fmtbit = 0;
  const bool olap = (ctx->opts.optflags2 & PGB_OPT_OLAP) != 0;
  pgb_state_t *st = nullptr;
  auto no = [&](int32_t line, const char *reason) {
    reject(ctx, line, reason);
    return false;
  };
  auto run = [&]() -> bool {
    sql_node_t *out = nullptr, *aggr = nullptr, *ordr = nullptr;
    // Under a sort, the output list is child 0 of the sort, the aggregation child 1 and the ORDER
    // BY list child 3. Without a sort the aggregation is the root and carries the output list
    // itself, and ordr stays null.
    if (node->code == SQL_SORT) {
      out = sqtchild(node, 0);
      if (out == nullptr || out->code != SQL_OBJ) return no(1272, "TREE[0] not OBJ node");
      aggr = sqtchild(node, 1);
      if (aggr == nullptr || aggr->code != SQL_AGGR) return no(1278, "TREE[1] not AGGR node");
      ordr = sqtchild(node, 3);
      if (ordr == nullptr || ordr->code != SQL_ORDR) return no(1284, "TREE[3] not ORDR node");
    } else if (node->code == SQL_AGGR) {
      if ((flags & SQLP_PGB_FROMXPGB) != 0) return no(1306, "Join limited to one pgb FROM");
      out = sqtchild(node, 0);
      if (out == nullptr || out->code != SQL_OBJ) return no(1315, "TREE[0] not OBJ node");
      aggr = node;
    } else {
      return no(1323, "TREE node not SORT/AGGR step");
    }
    sql_node_t *src = sqtchild(aggr, 1);
    if (src != nullptr && src->code == SQL_FIL) {
      // A condition left on the filter would have to be evaluated outside the table layer, after
      // the grouping had already consumed the rows. The filter is therefore accepted only when its
      // condition slot is empty.
      if (sqtchild(src, 2) != nullptr) return no(1342, "FIL[2] has non-transferable WHRERE clause");
      src = sqtchild(src, 1);
      if (src == nullptr || src->code != SQL_SRC) return no(1348, "FIL[1] not SRC");
    } else if (src == nullptr || src->code != SQL_SRC) {
      return no(1354, "AGGR[1] not SRC");
    }
    sql_node_t *tabl = sqtchild(src, 1);
    if (tabl == nullptr || tabl->code != SQL_TABL) return no(1360, "SRC[1] not TABL");
    auto *tab = static_cast<sql_opentab_t *>(tabl->tabl.tabref);
    xo_member_t *m = tab != nullptr ? tab->member : nullptr;
    // rows starts at -1 so that only a reported count of 0 is taken for an empty table; a failing
    // query of the member is refused by the same test.
    int64_t rows = -1;
    if (m == nullptr || xoinfo(m, 2, &rows) != 0 || rows == 0) return no(1377, "Empty table");
    // A member whose engine computes no group-by (a member of this process) keeps the ordinary summary.
    if (!xohasop(m, 116) || !xohasop(m, 117)) return no(1377, "Table engine has no group-by");
    if (sqtchild(src, 3) != nullptr) return no(1384, "SRC contains correlation WHERE clause");
    sql_node_t *sel = sqtchild(aggr, 0);
    // Select items and output columns are paired by position later, in pgbsel_xfer, so their
    // numbers must agree.
    if (sel == nullptr || sqtisleaf(sel) || sqtisleaf(out) || sel->nkids != out->nkids)
      return no(1391, "AGGR[0]->OBJ.NARG != TREE[0]->OBJ.NARG");
    // The state is allocated after the tree's shape has passed, which keeps most refusals free of
    // allocations. It must be zeroed: nitems, the request flags and the pointers that release and
    // pgbsel_free test all start from zero.
    st = static_cast<pgb_state_t *>(sqlalloc(ctx, sizeof(pgb_state_t), SQL_ALLOC_NULLOK));
    if (st == nullptr) {
      xpprintf("%1zAssertion failed: %s line %d", kFile, 1404);
      rc = PGB_RC_NOMEM;
      return false;
    }
    std::memset(st, 0, sizeof *st);
    st->ctx = ctx;
    st->plancode = SQL_XPGB;
    st->root = node;
    sql_node_t *groupby = nullptr, *having = nullptr;
    sql_node_t *where = sqtchild(src, 2);
    if (!checkitems(ctx, st, aggr, sel, ordr, where, false, &groupby, &having, &rc)) return false;
    st->aggr = aggr;
    st->outlist = out;
    st->ordr = ordr;
    st->groupby = groupby;
    st->having = having;
    st->where = where;
    st->src = src;
    st->tabl = tabl;
    st->tab = tab;
    st->member = m;
    return true;
  };
  if (run()) {
    if (tracing(ctx)) xpprintf("%3zPGB accepted");
    *state = st;
    return 0;
  }
  // The formatted-grouping bit is read before the state goes.
  if (st != nullptr) fmtbit = (st->req.flags & PGB_RQ_FMT) != 0;
  release(st);
  if (rc == 0) {
    if (fmtbit != 0) {
      xpprintf("%1zFormatted Group By query that cannot be executed by Parallel group-select");
      rc = PGB_RC_CANNOT;
    } else if (olap) {
      // With the OLAP option there is no fallback: a refusal that would otherwise give 0 becomes
      // an error of the statement, printed even without tracing.
      xpprintf("%1zOlapgrpsel Group By query that cannot be executed by Parallel group-select");
      rc = PGB_RC_CANNOT;
    }
  }
  return rc;
}

// More lenient than pgb_havingok on symbols: a reference needs only to resolve, because the
// condition runs on joined rows, before grouping, and is not tied to the select items.
bool pgb_otrjwhok(const sql_node_t *expr, const sql_node_t *from) {
  if (expr == nullptr) return false;
  if (expr->code >= 36) {
    if (!incodes(expr->code)) return false;
    for (int32_t i = 0; i < expr->nkids; ++i) {
      const sql_node_t *k = sqtchild(expr, i);
      if (k != nullptr && !pgb_otrjwhok(k, from)) return false;
    }
    return true;
  }
  if (expr->code != SQL_SYM) return incodes(expr->code);
  return resolve(symof(expr)) != nullptr;
}

// Runs in the same pattern as pgbsel_check, with the same three results, but the input must be a
// two-table join that SQLpllj_check also accepts. There is no test for group-by support of a
// member, since nothing is registered with one in this form.
hs_rc_t pgbjoin_check(sql_stmtctx_t *ctx, sql_node_t *node, int32_t flags, void **state) {
  *state = nullptr;
  hs_rc_t rc = 0;
  const bool olap = (ctx->opts.optflags2 & PGB_OPT_OLAP) != 0;
  pgb_state_t *st = nullptr;
  auto no = [&](int32_t line, const char *reason) {
    reject(ctx, line, reason, true);
    return false;
  };
  auto run = [&]() -> bool {
    sql_node_t *out = nullptr, *aggr = nullptr, *ordr = nullptr;
    if (node->code == SQL_SORT) {
      out = sqtchild(node, 0);
      if (out == nullptr || out->code != SQL_OBJ) return no(2716, "TREE[0] not OBJ node");
      aggr = sqtchild(node, 1);
      if (aggr == nullptr || aggr->code != SQL_AGGR) return no(2722, "TREE[1] not AGGR node");
      ordr = sqtchild(node, 3);
      if (ordr == nullptr || ordr->code != SQL_ORDR) return no(2728, "TREE[3] not ORDR node");
    } else if (node->code == SQL_AGGR) {
      if ((flags & SQLP_PGB_FROMXPJN) != 0) return no(2750, "Join limited to one pgb FROM");
      out = sqtchild(node, 0);
      if (out == nullptr || out->code != SQL_OBJ) return no(2759, "TREE[0] not OBJ node");
      aggr = node;
    } else {
      return no(2767, "TREE node not SORT/AGGR step");
    }
    sql_node_t *join = sqtchild(aggr, 1);
    sql_node_t *postwhere = nullptr;
    if (join != nullptr && join->code == SQL_FIL) {
      // A condition on the filter is allowed here, unlike in the single-table form: it is kept as
      // the post-join WHERE and tested further down.
      postwhere = sqtchild(join, 2);
      join = sqtchild(join, 1);
      if (join == nullptr) return no(2786, "FIL[1] not present");
    }
    if (join == nullptr || (join->code != SQL_JOIN && join->code != SQL_OTRJ)) return no(2793, "AGGR[1] not JOIN");
    sql_node_t *from = sqtchild(join, 1);
    if (from == nullptr || from->code != SQL_FROM) return no(2799, "JOIN[1] not FROM");
    if (from->nkids != 2) return no(2804, "FROM child count");
    for (int32_t i = 0; i < 2; ++i) {
      const sql_node_t *src = sqtchild(from, i);
      // One filter per join side is looked through, but what lies below it has to be a table
      // source, so a nested join or subquery is refused.
      if (src != nullptr && src->code == SQL_FIL) src = sqtchild(src, 1);
      if (src == nullptr || src->code != SQL_SRC) return no(2815, "FROM child not SRC");
      if (sqtchild(src, 3) != nullptr) return no(2822, "SRC contains correlation WHERE clause");
    }
    sql_node_t *sel = sqtchild(aggr, 0);
    if (sel == nullptr || sqtisleaf(sel) || sqtisleaf(out) || sel->nkids != out->nkids)
      return no(2829, "AGGR[0]->OBJ.NARG != TREE[0]->OBJ.NARG");
    // The workers evaluate the post-join WHERE in the table layer's form: it may hold only what that takes.
    if (postwhere != nullptr && !pgb_otrjwhok(postwhere, from))
      return no(2837, "Non-VORN OTRJ post-join where clause");
    pllj_state_t *pl = nullptr;
    // A failure of the join test is handled as a refusal: rc stays 0, so without the OLAP option
    // the query still runs as an ordinary summary.
    if (SQLpllj_check(ctx, join, &pl) != 0) return no(2851, "Parallel JOIN test failed");
    if (pl == nullptr) return no(2856, "Parallel JOIN rejected");
    st = static_cast<pgb_state_t *>(sqlalloc(ctx, sizeof(pgb_state_t), SQL_ALLOC_NULLOK));
    if (st == nullptr) {
      xpprintf("%1zAssertion failed: %s line %d", kFile, 2870);
      rc = PGB_RC_NOMEM;
      return false;
    }
    std::memset(st, 0, sizeof *st);
    st->ctx = ctx;
    st->plancode = SQL_XPJN;
    st->root = node;
    // In this form pllj holds the parallel join's state. pgbsel_free leaves it alone because
    // plancode is SQL_XPJN.
    st->pllj = pl;
    sql_node_t *groupby = nullptr, *having = nullptr;
    if (!checkitems(ctx, st, aggr, sel, ordr, nullptr, true, &groupby, &having, &rc)) return false;
    // The join runs as the parallel join the group-by reads its rows from.
    sqx_step_t *js = sqxfstepnew(ctx, join);
    // The state is attached after the last test, so a refusal in this function leaves the join's
    // step without it.
    js->opstate = pl;
    st->aggr = aggr;
    st->outlist = out;
    st->ordr = ordr;
    st->groupby = groupby;
    st->having = having;
    st->join = join;
    st->from = from;
    st->postwhere = postwhere;
    return true;
  };
  if (run()) {
    if (tracing(ctx)) xpprintf("%3zPGBJOIN accepted");
    *state = st;
    return 0;
  }
  const int32_t fmtbit = st != nullptr && (st->req.flags & PGB_RQ_FMT) != 0 ? 1 : 0;
  release(st);
  if (rc == 0) {
    if (fmtbit != 0) {
      xpprintf("%1zFormatted Group By query that cannot be executed by Parallel group-select");
      rc = PGB_RC_CANNOT;
    } else if (olap) {
      xpprintf("%1zOlapgrpsel Group By query that cannot be executed by Parallel group-select");
      rc = PGB_RC_CANNOT;
    }
  }
  return rc;
}

namespace {

// pgb_havingcopy: the HAVING expression with every value of the group row as its "#nnnnnn#" leaf; new
// aggregates become statistics entries at the end of the record. Null on an internal failure.
sql_node_t *havingcopy(pgb_state_t *st, const sql_node_t *n, int32_t *distinct) {
  // Works on the record layout that buildreq has begun: the select items' entries, nstats and
  // reclen must be set before the first call. The given tree is not changed; the result is a new
  // tree whose values are read from the group row by offset.
  sql_stmtctx_t *ctx = st->ctx;
  if (n == nullptr) return nullptr;
  if (n->code == SQL_SYM) {
    sql_sym_t *r = resolve(symof(n));
    if (r == nullptr) return nullptr;
    int32_t at = -1;
    if (r->kind != SYM_AGGR) {
      // The item index is used directly as the entry index, which holds because buildreq fills
      // stats[i] from items[i].
      at = finditem(st->items, st->nsel, r);
      if (at < 0) {
        xpprintf("%1zAssertion failed: %s line %d", kFile, 461);
        return nullptr;
      }
    } else {
      char name[8];
      int32_t code = 0;
      if (!statname(r, name, &code)) return nullptr;
      if (r->agg.parm2 != 0) *distinct = 1;
      bool ok = true;
      sql_sym_t *arg = aggarg(r, &ok);
      // A statistic that already exists is used again when both its name and its column number
      // match, whether it came from the select list or from an earlier part of HAVING. Projected
      // columns have a blank name and so do not match.
      for (int32_t i = 0; i < st->req.nstats && at < 0; ++i) {
        const pgb_stat_t &e = st->stats[i];
        if (std::memcmp(e.raw, name, 8) != 0) continue;
        const int32_t wantcol = arg != nullptr ? arg->ordinal : 0;
        if (e.w[0] == wantcol) at = i;
      }
      if (at < 0) {
        // The array has nitems entries, the number counted by pgb_havingok. Running past it would
        // mean the count and this walk disagree, so it ends as an internal failure.
        if (st->req.nstats >= st->nitems) return nullptr;
        at = st->req.nstats++;
        pgb_stat_t &e = st->stats[at];
        std::memset(&e, 0, sizeof e);
        std::memcpy(e.raw, name, 8);
        int32_t type = 1, len = 8;
        if ((code == WHGS_MIN || code == WHGS_MAX) && arg != nullptr && arg->type == 2) {
          type = 2;
          len = arg->length;
        }
        e.w[0] = arg != nullptr ? arg->ordinal : 0;
        // The new value is placed at the current end of the record, which then grows by its
        // length. With reclen 20, a SUM gets offset 20 and reclen becomes 28; selreclen stays 20,
        // so the value serves HAVING but is not copied to the output.
        e.w[2] = st->req.reclen;
        e.w[3] = len;
        e.type = static_cast<uint8_t>(type);
        setsym(&e, r);
        st->req.reclen += len;
      }
    }
    const pgb_stat_t &e = st->stats[at];
    sql_node_t *leaf = sqtnew(ctx, SQL_NAME);
    char text[16];
    // The leaf's name is the value's byte offset as six digits between two # signs: offset 20
    // gives "#000020#", 8 characters in all.
    std::snprintf(text, sizeof text, "#%06d#", e.w[2]);
    std::memset(leaf->name.name, ' ', sizeof leaf->name.name);
    std::memcpy(leaf->name.name, text, 8);
    leaf->name.namelen = 8;
    leaf->name.object = nullptr;
    leaf->name.seqno = e.w[2];
    leaf->name.colno = e.w[2];
    leaf->name.collen = static_cast<int16_t>(e.w[3]);
    leaf->name.colval = e.w[2];
    // The value type carries the length for text and -8 for an 8-byte number, so the sign
    // separates the two.
    leaf->vtype = static_cast<int16_t>(e.type == 2 ? e.w[3] : -8);
    return leaf;
  }
  if (sqtisleaf(n)) return sqtdup(ctx, n);
  sql_node_t *c = sqtnew(ctx, n->code);
  c->vtype = n->vtype;
  for (int32_t i = 0; i < n->nkids; ++i) {
    const sql_node_t *k = sqtchild(n, i);
    // A missing child is set explicitly instead of being passed down, because a null result of the
    // recursive call means failure.
    if (k == nullptr) {
      sqtsetchild(ctx, c, i, nullptr);
      continue;
    }
    sql_node_t *ck = havingcopy(st, k, distinct);
    if (ck == nullptr) return nullptr;
    sqtsetchild(ctx, c, i, ck);
  }
  return c;
}

// Clears the arrays of the request but keeps items, and returns the code it was given so a caller
// can leave in one statement.
hs_rc_t prepfail(pgb_state_t *st, hs_rc_t rc) {
  st->stats = nullptr;
  st->groupcols = nullptr;
  st->groupsyms = nullptr;
  st->orderspec = nullptr;
  return rc;
}

// The request of an accepted state, both forms: statistics entries, HAVING tree, GROUP BY columns, ORDER
// BY description, canonical statistic names and the output order. 0 or the failure (arrays cleared).
hs_rc_t buildreq(pgb_state_t *st, int32_t *ncols) {
  // Both prepare methods set the PGB_RQ_FMT flag before calling this, because the entries are
  // filled differently under it. Everything read here from the column symbols must still be
  // unchanged, so the call has to come before pgbsel_mkcol turns those symbols into result
  // columns.
  sql_stmtctx_t *ctx = st->ctx;
  const int64_t o2 = ctx->opts.optflags2;
  pgb_req_t &rq = st->req;
  rq.nstats = rq.nsel = st->nsel;
  *ncols = st->nsel;
  // nitems covers the select items and the most entries HAVING can add. The array cannot grow
  // later, and the unused tail stays zero.
  st->stats = static_cast<pgb_stat_t *>(sqlalloc(ctx, sizeof(pgb_stat_t) * std::max(st->nitems, 1), SQL_ALLOC_NULLOK));
  if (st->stats == nullptr) {
    xpprintf("%1zAssertion failed: %s line %d", kFile, 1607);
    return prepfail(st, PGB_RC_NOMEM);
  }
  std::memset(st->stats, 0, sizeof(pgb_stat_t) * std::max(st->nitems, 1));
  int32_t off = 0;
  for (int32_t i = 0; i < st->nsel; ++i) {
    const pgb_item_t &it = st->items[i];
    pgb_stat_t &e = st->stats[i];
    std::memcpy(e.raw, it.stat, 8);
    setsym(&e, it.itemsym);
    if ((rq.flags & PGB_RQ_FMT) != 0) {
      const pgb_fmt_t &f = it.colfmt;
      e.namelen = std::clamp<int16_t>(f.namelen, 0, 32);
      std::memcpy(e.name, f.name, 32);
      e.v[0] = f.width;
      e.v[1] = f.decimals;
    }
    int32_t type = 1, len = 8;
    // The values lie one after the other without gaps. For a 12-byte region and SUM(x) the entries
    // get offset 0 with length 12 and offset 12 with length 8, and the record length is 20.
    valueshape(it, &type, &len);
    e.w[0] = colnum(it.argsym);
    e.w[2] = off;
    e.w[3] = len;
    e.type = static_cast<uint8_t>(type);
    off += len;
  }
  // selreclen freezes the part that goes to the output, while reclen can still grow in havingcopy.
  // This must happen before the HAVING tree is copied.
  rq.selreclen = rq.reclen = off;
  int32_t hdistinct = 0;
  if (st->having != nullptr) {
    st->havtree = havingcopy(st, st->having, &hdistinct);
    if (st->havtree == nullptr) return prepfail(st, PGB_RC_BUG);
    rq.flags |= PGB_RQ_HAVING;
  }
  const int32_t ngroup = st->groupby != nullptr ? st->groupby->nkids : 0;
  rq.ngroup = ngroup;
  if (ngroup > 0) {
    st->groupsyms = static_cast<sql_sym_t **>(sqlalloc(ctx, sizeof(sql_sym_t *) * ngroup, SQL_ALLOC_NULLOK));
    st->groupcols = static_cast<int32_t *>(sqlalloc(ctx, sizeof(int32_t) * ngroup, SQL_ALLOC_NULLOK));
    if (st->groupsyms == nullptr || st->groupcols == nullptr) {
      xpprintf("%1zAssertion failed: %s line %d", kFile, st->groupsyms == nullptr ? 1748 : 1758);
      return prepfail(st, PGB_RC_NOMEM);
    }
    for (int32_t i = 0; i < ngroup; ++i) {
      sql_sym_t *r = resolve(symof(sqtchild(st->groupby, i)));
      // checkitems has already refused such references, so reaching this means the tree changed
      // after the check; it is reported as an internal failure and not as a refusal.
      if (r == nullptr || r->kind != SYM_VAR) {
        xpprintf("%1zAssertion failed: %s line %d", kFile, 1773);
        return prepfail(st, PGB_RC_BUG);
      }
      st->groupsyms[i] = r;
      st->groupcols[i] = r->ordinal;
    }
  }
  const int32_t norder = st->ordr != nullptr ? st->ordr->nkids : 0;
  rq.norder = norder;
  if (norder > 0) {
    st->orderspec = static_cast<int32_t *>(sqlalloc(ctx, sizeof(int32_t) * norder, SQL_ALLOC_NULLOK));
    if (st->orderspec == nullptr) {
      xpprintf("%1zAssertion failed: %s line %d", kFile, 1820);
      return prepfail(st, PGB_RC_NOMEM);
    }
    for (int32_t i = 0; i < norder; ++i) {
      const sql_node_t *o = sqtchild(st->ordr, i);
      const sql_node_t *e = sqtchild(o, 0);
      // An ORDER BY entry becomes one signed number: the position from 1, negative for descending.
      // Descending on the second item gives -2. Counting from 1 is what lets the sign work for the
      // first item too.
      const int32_t sign = o->code == SQL_DESC ? -1 : 1;
      int32_t pos = 0;
      if (e != nullptr && e->code == SQL_LITN) {
        pos = static_cast<int32_t>(e->litn.value);
      } else if (e != nullptr && e->code == SQL_SYM) {
        const int32_t at = finditem(st->items, st->nsel, resolve(symof(e)));
        if (at < 0) {
          xpprintf("%1zAssertion failed: %s line %d", kFile, 1847);
          return prepfail(st, PGB_RC_BUG);
        }
        pos = at + 1;
      } else {
        xpprintf("%1zAssertion failed: %s line %d", kFile, 1859);
        return prepfail(st, PGB_RC_BUG);
      }
      st->orderspec[i] = sign * pos;
    }
  }
  // This is the counterpart of the DISTINCT test in checkitems: a DISTINCT aggregate that appears
  // in HAVING is known only after havingcopy has walked it.
  if (hdistinct != 0 && (o2 & PGB_OPT_OLAP) != 0 && ngroup > 0) return prepfail(st, PGB_RC_OLAPDIST);
  // Runs after havingcopy, whose search for existing entries compares the names as statname spells
  // them. An entry whose name the call does not accept keeps the name it has.
  for (int32_t i = 0; i < rq.nstats; ++i) {
    int32_t code = 0;
    char name[8];
    std::memcpy(name, st->stats[i].raw, 8);
    if (whgsstat(name, &code, 4) == 0) std::memcpy(st->stats[i].raw, name, 8);
  }
  // The output order: positions in the output list of the GROUP BY columns, or of the ORDER BY items.
  const sql_node_t *out = st->outlist;
  const int32_t nout = out != nullptr && !sqtisleaf(out) ? out->nkids : 0;
  const int32_t want = norder > 0 ? norder : ngroup;
  // A failed allocation is tolerated here: the order only describes the result, so norder stays 0
  // and pgbsel_info reports no known order.
  st->order = want > 0 ? static_cast<int32_t *>(sqlalloc(ctx, sizeof(int32_t) * want, SQL_ALLOC_NULLOK)) : nullptr;
  st->norder = 0;
  if (st->order != nullptr) {
    int32_t n = 0;
    bool all = true;
    // The order is reported completely or not at all. SELECT SUM(x), region GROUP BY region gives
    // the single position 2; if one GROUP BY column is missing from the output, norder becomes 0,
    // since the rows could not be described as sorted by the columns present.
    for (int32_t i = 0; i < want && all; ++i) {
      if (norder > 0) {
        const int32_t k = st->orderspec[i] < 0 ? -st->orderspec[i] : st->orderspec[i];
        if (k >= 1 && k <= nout) {
          st->order[n++] = st->orderspec[i];
        } else {
          all = false;
        }
      } else {
        int32_t at = -1;
        for (int32_t j = 0; j < nout && at < 0; ++j)
          if (resolve(symof(sqtchild(out, j))) == st->groupsyms[i] && j < st->nsel) at = j;
        if (at >= 0) {
          st->order[n++] = at + 1;
        } else {
          all = false;
        }
      }
    }
    st->norder = all ? n : 0;
  }
  return 0;
}

}  // namespace

// Turns an accepted state into a request and registers it with the member. On failure the request
// arrays are cleared and the two trees are freed, while the state itself remains for pgbsel_free.
hs_rc_t pgbsel_prep(void *state, int32_t *ncols) {
  auto *st = static_cast<pgb_state_t *>(state);
  if (st == nullptr || st->plancode != SQL_XPGB || st->root == nullptr) {
    xpprintf("%1zAssertion failed: %s line %d", kFile, 2017);
    return PGB_RC_BUG;
  }
  sql_stmtctx_t *ctx = st->ctx;
  const int64_t o2 = ctx->opts.optflags2;
  // The table and member are read again from the plan's table node, so the request goes to the
  // member that is open now and not to the one noted during the check.
  st->tab = static_cast<sql_opentab_t *>(st->tabl->tabl.tabref);
  st->member = st->tab->member;
  pgb_req_t &rq = st->req;
  if (st->where != nullptr) rq.flags |= PGB_RQ_WHERE;
  if ((o2 & PGB_OPT_FMT) != 0) rq.flags |= PGB_RQ_FMT;
  if ((o2 & PGB_OPT_DYN) != 0) rq.flags |= PGB_RQ_DYN;
  if ((o2 & PGB_OPT_SCAN) != 0) rq.flags |= PGB_RQ_SCAN;
  if ((o2 & PGB_OPT_OLAP) != 0) rq.flags |= PGB_RQ_OLAP;
  const hs_rc_t brc = buildreq(st, ncols);
  if (brc != 0) return brc;
  // The WHERE and HAVING trees in the table layer's form.
  auto *trees = static_cast<trees_t *>(sqlalloc(ctx, sizeof(trees_t), SQL_ALLOC_NULLOK));
  if (trees == nullptr) return prepfail(st, PGB_RC_NOMEM);
  std::memset(trees, 0, sizeof *trees);
  if (st->where != nullptr) {
    // sqltran is given a duplicate, so the plan's own WHERE is not the tree it works on. The
    // duplicate can be freed once sqxwhcopy has made the table layer's form from it.
    sql_node_t *copy = sqtdup(ctx, st->where);
    sqltran(ctx, copy, 0, 0);
    trees->where = sqxwhcopy(st->tab, copy);
    sqtfreetree(ctx, &copy);
    if (trees->where == nullptr) {
      xpprintf("%1zAssertion failed: %s line %d", kFile, 1900);
      return prepfail(st, PGB_RC_BUG);
    }
  }
  if (st->havtree != nullptr) {
    // No table is passed because the leaves of this tree are offsets in the group row and not
    // columns of a table.
    trees->having = sqxwhcopy(nullptr, st->havtree);
    if (trees->having == nullptr) {
      // The WHERE tree has to be freed by hand here: it is not attached to the state yet, so
      // pgbsel_free could not find it.
      if (trees->where != nullptr) whfree(&trees->where, nullptr, nullptr);
      xpprintf("%1zAssertion failed: %s line %d", kFile, 1910);
      return prepfail(st, PGB_RC_BUG);
    }
  }
  // From here on the trees belong to the state and stay alive until the step closes.
  st->pllj = trees;
  const hs_rc_t rc = xoeng116(st->member, &st->req, st->stats, st->groupcols, st->orderspec, trees->where,
                              trees->having);
  // Only a negative code is a failure. Both trees are freed and the pointer is cleared, so a later
  // pgbsel_free does not free them a second time.
  if (rc < 0) {
    (void)sqlrcmsg(rc);
    if (trees->where != nullptr) whfree(&trees->where, nullptr, nullptr);
    if (trees->having != nullptr) whfree(&trees->having, nullptr, nullptr);
    st->pllj = nullptr;
    return prepfail(st, rc);
  }
  return 0;
}

hs_rc_t pgbjoin_prep(void *state, int32_t *ncols) {
  auto *st = static_cast<pgb_state_t *>(state);
  if (st == nullptr || st->plancode != SQL_XPJN || st->root == nullptr) {
    xpprintf("%1zAssertion failed: %s line %d", kFile, 3064);
    return PGB_RC_BUG;
  }
  const int64_t o2 = st->ctx->opts.optflags2;
  // Only the two flags that matter to the join form are set. The post-join condition is not
  // flagged as a WHERE of the request, and a HAVING flag may still be added by buildreq.
  if ((o2 & PGB_OPT_FMT) != 0) st->req.flags |= PGB_RQ_FMT;
  if ((o2 & PGB_OPT_DYN) != 0) st->req.flags |= PGB_RQ_DYN;
  // The parallel join's method issues the grouping: nothing is registered with a member here.
  return buildreq(st, ncols);
}

// Changes the item's symbol record in place, so every reference to it in the plan then reads a
// column of the group result. i counts from 0, while the column numbers it assigns start at 1.
hs_rc_t pgbsel_mkcol(void *state, int32_t i, sql_node_t *item) {
  auto *st = static_cast<pgb_state_t *>(state);
  if (st == nullptr || i < 0 || i >= st->nsel) {
    xpprintf("%1zAssertion failed: %s line %d", kFile, 2100);
    return PGB_RC_BADARG;
  }
  sql_stmtctx_t *ctx = st->ctx;
  pgb_item_t &it = st->items[i];
  sql_sym_t *s = symof(item);
  if (s == nullptr) s = it.itemsym;
  // Over a join, an item that is a table column itself stays that column: the join's sources still read it.
  if (st->plancode == SQL_XPJN && s != nullptr && s->kind == SYM_VAR) return 0;
  // The item's former symbol is kept as a copy; the record itself becomes a column of the group result.
  auto *copy = static_cast<sql_sym_t *>(sqlalloc(ctx, sizeof(sql_sym_t), 0));
  // The copy must be taken before anything is overwritten; it becomes the item's symbol at the
  // end, so the former kind, name and format remain available.
  std::memcpy(copy, s, sizeof *copy);
  auto *col = static_cast<sql_ptcol_t *>(sqlalloc(ctx, sizeof(sql_ptcol_t), 0));
  std::memset(col, 0, sizeof *col);
  auto *src = static_cast<sql_ptsrc_t *>(sqlalloc(ctx, sizeof(sql_ptsrc_t), 0));
  std::memset(src, 0, sizeof *src);
  std::memcpy(src->name, "_PGB", 4);
  src->namelen = 4;
  src->tabbit = s->tabbit;
  src->ncols = st->nsel;
  col->colno = i + 1;
  // Label: the item's, else its assigned name unless blank or "#", else none.
  if (it.labellen > 0 && it.label[0] != ' ') {
    col->labellen = it.labellen;
    std::memcpy(col->label, it.label, static_cast<size_t>(it.labellen));
  } else if (it.asgnlen > 0 && it.asgn[0] != ' ' && it.asgn[0] != '#') {
    col->labellen = it.asgnlen;
    std::memcpy(col->label, it.asgn, static_cast<size_t>(it.asgnlen));
  }
  int32_t type = 1, len = 8;
  valueshape(it, &type, &len);
  col->type = type;
  col->length = len;
  if (it.statcode != 0) {
    if (it.asgnlen > 0 && it.asgn[0] != ' ') {
      std::memcpy(col->name, it.asgn, static_cast<size_t>(it.asgnlen));
      col->namelen = it.asgnlen;
    } else {
      char text[16];
      // An unnamed statistic gets a name from its position: the third select item becomes
      // "_TEMG003".
      std::snprintf(text, sizeof text, "_TEMG%03d", i + 1);
      col->namelen = static_cast<int16_t>(std::strlen(text));
      std::memcpy(col->name, text, static_cast<size_t>(col->namelen));
    }
    if (col->labellen == 0) {
      // The blank-padded statistic name is trimmed and joined with the argument in upper case, so
      // AVG over the column price is labelled "AVG(PRICE)". The text is cut to the size of the
      // label field.
      std::string l(it.stat, 8);
      l.erase(l.find_last_not_of(' ') + 1);
      l += '(';
      for (int32_t k = 0; k < it.argnamelen; ++k) l += static_cast<char>(std::toupper(static_cast<unsigned char>(it.argname[k])));
      l += ')';
      col->labellen = static_cast<int16_t>(std::min<size_t>(l.size(), sizeof col->label));
      std::memcpy(col->label, l.data(), static_cast<size_t>(col->labellen));
    }
  } else {
    const sql_sym_t *c = it.sym;
    if (it.asgnlen > 0 && it.asgn[0] != ' ' && it.asgn[0] != '#') {
      std::memcpy(col->name, it.asgn, static_cast<size_t>(it.asgnlen));
      col->namelen = it.asgnlen;
    } else {
      col->namelen = std::min<int16_t>(c->namelen, 32);
      std::memcpy(col->name, c->name, static_cast<size_t>(col->namelen));
    }
    if (col->labellen == 0 && c->label != nullptr && c->labellen > 0) {
      col->labellen = std::min<int16_t>(c->labellen, 256);
      std::memcpy(col->label, c->label, static_cast<size_t>(col->labellen));
    }
    col->format = c->format;
    col->informat = c->informat;
  }
  // A format given on the item itself wins over the column's. s->format must still be the old one
  // at this point, as it is replaced a few steps below.
  if (it.ownfmt.namelen > 0 || it.ownfmt.width > 0) col->format = s->format;
  s->kind = SYM_PTCOL;
  s->type = static_cast<int16_t>(type);
  s->length = static_cast<int16_t>(len);
  s->ordinal = i + 1;
  s->format = col->format;
  if (col->labellen > 0) {
    // The label is copied into statement memory and has no terminator; labellen gives its length.
    char *l = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(col->labellen), 0));
    std::memcpy(l, col->label, static_cast<size_t>(col->labellen));
    s->label = l;
    s->labellen = col->labellen;
  }
  s->pt.src = src;
  s->pt.col = col;
  it.itemsym = copy;
  return 0;
}

// The meaning of *keys and *nkeys depends on kind. The pointers returned for kinds 1 and 2 lead
// into the state, so they are usable only as long as it exists.
int32_t pgbsel_info(void *state, int32_t kind, const int32_t **keys, int32_t *nkeys) {
  auto *st = static_cast<pgb_state_t *>(state);
  if (st == nullptr) return PGB_RC_BADARG;
  switch (kind) {
    // Hands out seven consecutive 32-bit values starting at nstats. The order and type of those
    // fields in the request are therefore part of what callers read, and a field inserted between
    // them would shift the values.
    case 1:
      *keys = &st->req.nstats;
      *nkeys = 7;
      return 0;
    // Gives the signed output positions set by buildreq, or null and 0 when no complete order is
    // known.
    case 2:
      *keys = st->norder > 0 ? st->order : nullptr;
      *nkeys = st->norder;
      return 0;
    // Returns a row count in *nkeys and no list. The count is 1 for a join, for a missing member
    // or when the member cannot tell, and is capped at the largest 32-bit value.
    case 3: {
      int64_t rows = 1;
      if (st->plancode == SQL_XPGB && st->member != nullptr && xoinfo(st->member, 2, &rows) != 0) rows = 1;
      *keys = nullptr;
      *nkeys = static_cast<int32_t>(std::min<int64_t>(rows, INT32_MAX));
      return 0;
    }
    default:
      xpprintf("%1zAssertion failed: %s line %d", kFile, 2200);
      return PGB_RC_BADARG;
  }
}

int32_t pgbsel_pjdinfo(sql_stmtctx_t *ctx, void *state, pjd_pgbinfo_t *out) {
  (void)ctx;
  auto *st = static_cast<pgb_state_t *>(state);
  // pgbsel_free sets plancode to 0, so a state that has been released answers -1 here.
  if (st == nullptr || st->plancode == 0) return -1;
  const int32_t *hdr = nullptr;
  int32_t rows = 1;
  (void)pgbsel_info(st, 3, &hdr, &rows);
  out->groupcols = st->req.ngroup;
  out->rowlen = st->req.selreclen;
  out->tabrows = rows;
  return 0;
}

// Pairs entry i with output column i and needs the statistics filled by buildreq and the step's
// output columns laid out. Entries added for HAVING lie beyond nsel and get no move.
void *pgbsel_xfer(pgb_state_t *st, const sqx_step_t *step) {
  sql_stmtctx_t *ctx = st->ctx;
  auto *x = static_cast<xfer_t *>(sqlalloc(ctx, sizeof(xfer_t), SQL_ALLOC_NULLOK));
  if (x == nullptr) return nullptr;
  x->n = 0;
  x->whole = st->req.selreclen == step->reclen;
  x->moves = static_cast<xfer_t::move_t *>(sqlalloc(ctx, sizeof(xfer_t::move_t) * std::max(st->nsel, 1), SQL_ALLOC_NULLOK));
  if (x->moves == nullptr) return nullptr;
  for (int32_t i = 0; i < st->nsel && i < step->noutcols; ++i) {
    const pgb_stat_t &e = st->stats[i];
    const sqx_colent_t &c = step->outcols[i];
    // A single difference in offset or length rules out the whole copy. If both records have 20
    // bytes with columns at 0 and 12 of equal lengths, each row takes one memcpy; otherwise the
    // moves are used.
    if (c.offset != e.w[2] || c.length != e.w[3]) x->whole = 0;
    x->moves[x->n++] = {e.w[2], static_cast<int32_t>(c.offset), e.w[3], c.length, e.type};
  }
  return x;
}

void pgbsel_move(const pgb_state_t *st, const char *from, char *to) {
  const auto *x = static_cast<const xfer_t *>(st->xfer);
  if (x->whole) {
    std::memcpy(to, from, static_cast<size_t>(st->req.selreclen));
    return;
  }
  for (int32_t i = 0; i < x->n; ++i) {
    const xfer_t::move_t &mv = x->moves[i];
    // Copies the shorter of the two lengths and fills the rest of the target, with blanks for text
    // and zero bytes otherwise. An 8-byte text in a 12-byte column is followed by 4 blanks; a
    // 12-byte text in an 8-byte column keeps its first 8 bytes.
    const int32_t n = std::min(mv.len, mv.outlen);
    std::memcpy(to + mv.to, from + mv.from, static_cast<size_t>(n));
    if (mv.outlen > n) std::memset(to + mv.to + n, mv.type == 2 ? ' ' : 0, static_cast<size_t>(mv.outlen - n));
  }
}

// Gives the table column behind a statistics entry: from the items for the select list, and from
// the symbol stored by setsym for the entries HAVING added. COUNT(*) and an index out of range
// both give null.
sql_sym_t *pgbsel_statcol(const pgb_state_t *st, int32_t i) {
  if (i < 0 || i >= st->req.nstats) return nullptr;
  if (i < st->nsel) {
    const pgb_item_t &it = st->items[i];
    return it.statcode != 0 ? it.argsym : it.sym;
  }
  sql_sym_t *agg = nullptr;
  std::memcpy(&agg, st->stats[i].reserved2 + 8, sizeof agg);
  bool ok = true;
  return agg != nullptr && agg->kind == SYM_AGGR ? aggarg(agg, &ok) : nullptr;
}

sql_sym_t *pgbsel_resolve(sql_sym_t *s) { return resolve(s); }

void pgbsel_free(void *state) {
  auto *st = static_cast<pgb_state_t *>(state);
  if (st == nullptr) return;
  // The test of plancode protects the cast: in the join form the field holds the parallel join's
  // state, which is not freed here.
  if (auto *trees = static_cast<trees_t *>(st->pllj); trees != nullptr && st->plancode == SQL_XPGB) {
    if (trees->where != nullptr) whfree(&trees->where, nullptr, nullptr);
    if (trees->having != nullptr) whfree(&trees->having, nullptr, nullptr);
    st->pllj = nullptr;
  }
  release(st);
  // Marks the state as released. A second call then finds no trees to free and just clears the
  // pointers again.
  st->plancode = 0;
}

// The step is driven by action codes: open prepares the moves, each get-record fetches one
// finished group, and close or term releases everything. Success is reported by returning last
// unchanged.
hs_rc_t sqxxpgb(int32_t action, sql_node_t *node, hs_rc_t last) {
  sqx_step_t *step = static_cast<sqx_step_t *>(node->data);
  if (step == nullptr) return SQX_RC_FAIL;
  sql_stmtctx_t *ctx = step->stepctx;
  auto *st = static_cast<pgb_state_t *>(step->opstate);
  // The state arrives through the EXTL child and is taken over at the first action that finds
  // none. Close and term are excluded, so ending a step that never started does not pick up a
  // state just to free it.
  if (st == nullptr) {
    const sql_node_t *extl = sqtchild(node, 1);
    if (extl != nullptr && extl->code == SQL_EXTL && action != SQX_CLOSE && action != SQX_TERM) {
      st = static_cast<pgb_state_t *>(extl->data);
      step->opstate = st;
    }
  }
  switch (action) {
    case SQX_INIT:
      sqxsteptrace(step);
      return last;
    case SQX_OPEN:
      // A null items pointer means the state has been released. The moves can be built here
      // because pgbsel_prep has filled the entries by then.
      if (st == nullptr || st->items == nullptr) return SQX_RC_FAIL;
      st->xfer = pgbsel_xfer(st, step);
      return st->xfer != nullptr ? last : SQX_RC_FAIL;
    case SQX_GETREC: {
      if (st == nullptr || st->xfer == nullptr) return SQX_RC_FAIL;
      // An error is remembered, so further calls fail at once and the member is not asked again
      // after it has failed.
      if (st->lastrc < 0) return SQX_RC_FAIL;
      void *row = nullptr;
      const hs_rc_t rc = xoeng117(st->member, &row);
      if (rc < 0) {
        (void)sqlrcmsg(rc);
        st->lastrc = rc;
        return SQX_RC_FAIL;
      }
      // The end-of-rows code and a null row both end the step normally; an empty result thus gives
      // the end on the first call.
      if (rc == HPDE_RC_ROWEND || row == nullptr) return SQX_RC_EOF;
      pgbsel_move(st, static_cast<const char *>(row), step->outrec);
      return last;
    }
    case SQX_CLOSE: case SQX_TERM: {
      if (st == nullptr) return last;
      st->xfer = nullptr;
      // The member is closed before pgbsel_free releases the WHERE and HAVING trees, because the
      // member was handed those trees. st->tab is read here while the state is still intact.
      if (st->tab != nullptr && st->tab->member != nullptr) sqlcloseone(ctx, st->tab);
      st->member = nullptr;
      pgbsel_free(st);
      step->opstate = nullptr;
      sql_node_t *extl = sqtchild(node, 1);
      // Both references to the state are cleared. A term that follows a close then finds no state
      // and returns without freeing anything twice.
      if (extl != nullptr && extl->code == SQL_EXTL) extl->data = nullptr;
      return last;
    }
    default:
      xpprintf("%1zsqxxpgb: Unexpected action code=%d", action);
      return SQX_RC_FAIL;
  }
}
