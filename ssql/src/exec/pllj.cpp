// The parallel join's part of planning: whether a join can run as a parallel join (SQLpllj_check), the
// choice that makes the planner's join step a parallel join step (plljchoose), and the listing of the two
// table sources of such a step (plljlstsrc).
#include "pllj.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "sqlpjtech.h"
#include "sqlplljrng.h"
#include "sqlplljut.h"
#include "sqlsym.h"
#include "sqltprint.h"
#include "sqtnode.h"
#include "sqxdisp.h"
#include "sqxstep.h"
#include "xhlib.h"
#include "xpline.h"
#include "xpprint.h"

namespace {

// This is an absolute slot number; plljchoose subtracts SQX_SLOT_FIRST to index the context's
// method table.
constexpr int32_t kSlotPllj = 190;

// The libref without its trailing blanks (at most 8 characters).
int32_t reflen(const char *libref) {
  // The libref is a fixed field that need not end in a null, so the printing code needs this
  // length. "WORK" followed by four blanks gives 4, and an all-blank field gives 0.
  int32_t n = 8;
  while (n > 0 && (libref[n - 1] == ' ' || libref[n - 1] == '\0')) --n;
  return n;
}

// One filter above the source is looked through. Any other shape prints nothing, so the listing
// may show fewer than two lines.
void srcline(const sql_node_t *input, int32_t column) {
  if (input != nullptr && input->code == SQL_FIL) input = sqtchild(input, 1);
  if (input == nullptr || input->code != SQL_SRC) return;
  const sql_node_t *leaf = sqtchild(input, 1);
  if (leaf == nullptr || leaf->code != SQL_TABL) return;
  const sql_tablleaf_t &t = leaf->tabl;
  const auto *ref = static_cast<const sql_tabref_t *>(t.tabref);
  if (ref != nullptr && ref->aliaslen > 0)
    xpputs("%*tsqxsrc ( [%.*s].%.*s (alias = %.*s) )", column, reflen(t.libref), t.libref,
           static_cast<int32_t>(t.namelen), t.name, static_cast<int32_t>(ref->aliaslen), ref->alias);
  else
    xpputs("%*tsqxsrc ( [%.*s].%.*s )", column, reflen(t.libref), t.libref, static_cast<int32_t>(t.namelen),
           t.name);
  xpputline();
}

// A name assigned from another column, followed to a symbol of another kind: null when an assignment's
// expression is not a column reference.
sql_sym_t *resolved(sql_sym_t *sym) {
  // The bound ends the walk when assignments refer to each other in a circle; the symbol is then
  // still an assignment and the last line turns it into null.
  for (int32_t guard = 0; sym != nullptr && sym->kind == SYM_ASGN && guard < 1000; ++guard) {
    const sql_node_t *e = sym->tmp.expr;
    if (e == nullptr || e->code != SQL_SYM) return nullptr;
    sym = sqlsymof(e);
  }
  return sym != nullptr && sym->kind == SYM_ASGN ? nullptr : sym;
}

// The first failing test of the check: its number and its reason (reason null: passed).
struct refusal_t {
  // This is a fixed diagnostic number that identifies the test in the trace, not a position in the
  // present source.
  int32_t line = 0;
  const char *reason = nullptr;
  int32_t table = 0;  // for the reasons that name a table (counted from 1)
};

// The result is false in every case, so a test can record its reason and leave in one return
// statement. The reason is later used as a format with the table number as its one argument, so it
// may hold at most one %d.
bool refuse(refusal_t *r, int32_t line, const char *reason, int32_t table = 0) {
  r->line = line;
  r->reason = reason;
  r->table = table;
  return false;
}

const sql_node_t *pastsort(const sql_node_t *n) { return n != nullptr && n->code == SQL_SORT ? sqtchild(n, 1) : n; }

// The tests of one input (12 to 16).
bool inputok(const sql_node_t *in, int32_t table, refusal_t *r) {
  in = pastsort(in);
  if (in != nullptr && in->code == SQL_FIL) {
    // Child 1 of the filter is its input; a non-null child from 2 to 5 is taken as a sub-query. A
    // sort is looked through only above the filter, so a filter over a sort is refused below.
    for (int32_t k = 2; k <= 5 && k < in->nkids; ++k)
      if (sqtchild(in, k) != nullptr) return refuse(r, 485, "Join Table has a sub-query");
    in = sqtchild(in, 1);
  }
  if (in == nullptr || in->code != SQL_SRC) return refuse(r, 494, "Join Table not a simple table");
  if (in->nkids > 3 && sqtchild(in, 3) != nullptr) return refuse(r, 504, "Table %d has correlation", table);
  const sql_node_t *leaf = sqtchild(in, 1);
  if (leaf == nullptr || leaf->code != SQL_TABL) return refuse(r, 512, "Table %d is not a simple table", table);
  xh_libinfo_t info{};
  // Only the success of the lookup matters here; the information it returns is not used.
  std::memcpy(info.libref, leaf->tabl.libref, 8);
  if (xhlinfo(&info) != 0) return refuse(r, 520, "Cannot get libinfo for Table %d", table);
  return true;
}

// The tests of one equality (20 to 23).
bool equalityok(const sql_node_t *c, refusal_t *r) {
  const sql_node_t *a = sqtchild(c, 0), *b = sqtchild(c, 1);
  if (a == nullptr || b == nullptr || a->code != SQL_SYM || b->code != SQL_SYM)
    return refuse(r, 272, "Join var not a simple column");
  sql_sym_t *x = sqlsymof(a), *y = sqlsymof(b);
  // Both sides are followed to the underlying column first, so that type and length are compared
  // on the real columns and not on assigned names.
  if (x != nullptr && x->kind == SYM_ASGN) x = resolved(x);
  if (y != nullptr && y->kind == SYM_ASGN) y = resolved(y);
  if (x == nullptr || y == nullptr) return refuse(r, 281, "Join var node cannot be resolved");
  if (x->type != y->type) return refuse(r, 290, "Join var not of same type");
  // Lengths matter for type 2 alone: character keys of 8 and 10 are refused, while keys of another
  // type pass with differing lengths.
  if (x->type == 2 && x->length != y->length) return refuse(r, 296, "CHAR join vars  of different len");
  return true;
}

bool iseq(const sql_node_t *c) { return c != nullptr && c->code == SQL_CEQ && c->nkids == 2; }

// Runs the tests in order; true when all pass (*nkeys the number of equalities).
bool tests(sql_stmtctx_t *ctx, const sql_node_t *node, refusal_t *r, int32_t *nkeys) {
  // The order counts: the first failure is the one reported, and later tests rely on the tree
  // shape that earlier ones have established.
  if (node == nullptr || (node->code != SQL_JOIN && node->code != SQL_OTRJ))
    return refuse(r, 370, "Not a SQL_JOIN or SQL_OTRJ tree");
  if (node->code == SQL_OTRJ) {
    // This case also has seven children and would pass the count test below, so it has to be
    // caught first.
    if (node->nkids == 7 && sqtchild(node, 5) == nullptr && sqtchild(node, 6) != nullptr &&
        sqtchild(node, 6)->code == SQL_OBJE)
      return refuse(r, 383, "SQL_OTRJ with non-supported aliases");
    if (node->nkids != 5 && node->nkids != 7) return refuse(r, 389, "SQL_OTRJ with non-supported tree structure");
    if (sqtchild(node, 4) == nullptr || sqtchild(node, 4)->code != SQL_JTAG)
      return refuse(r, 396, "SQL_OTRJ missing SQL_JTAG node");
  }
  const sql_node_t *list = sqtchild(node, 0);
  if (list == nullptr || list->code != SQL_OBJ) return refuse(r, 407, "Projected var not a simple table column");
  if (list->nkids <= 0) return refuse(r, 413, "No Projected Columns");
  // One real column is enough to clear this. A list of only count(*) needs option bit 0x200, while
  // count(*) beside a column does not.
  bool allcount = true;
  for (int32_t i = 0; i < list->nkids; ++i) {
    const sql_node_t *item = sqtchild(list, i);
    if (item == nullptr || item->code != SQL_SYM) return refuse(r, 423, "Projected var not a simple table column");
    sql_sym_t *s = sqlsymof(item);
    if (s != nullptr && s->kind == SYM_ASGN) {
      s = resolved(s);
      if (s == nullptr) return refuse(r, 432, "Projected object node cannot be resolved");
    }
    if (s == nullptr || (s->kind != SYM_VAR && s->kind != SYM_COUNT))
      return refuse(r, 439, "Projected var not a simple table column");
    if (s->kind != SYM_COUNT) allcount = false;
  }
  if (allcount && (ctx->opts.optflags2 & 0x200) == 0)
    return refuse(r, 449, "Count(*) alone can only be done with grpsel");
  const sql_node_t *pair = sqtchild(node, 1);
  if (pair == nullptr || pair->code != SQL_FROM || pair->nkids != 2)
    return refuse(r, 459, "Does not involve two simple tables");
  for (int32_t t = 0; t < 2; ++t)
    if (!inputok(sqtchild(pair, t), t + 1, r)) return false;
  // The keys are taken from child 2 when it is present; child 3 is consulted only when child 2 is
  // null.
  const sql_node_t *cond = sqtchild(node, 2);
  if (cond != nullptr) {
    if (cond->code != SQL_CEQ && cond->code != SQL_LAND) return refuse(r, 544, "Post join where filtering");
  } else {
    cond = sqtchild(node, 3);
    if (cond == nullptr || (cond->code != SQL_CEQ && cond->code != SQL_LAND)) return refuse(r, 553, "Not an Equi Join");
  }
  // A lone equality is treated as a list of one, so both forms go through the same loops.
  const int32_t n = cond->code == SQL_LAND ? cond->nkids : 1;
  for (int32_t k = 0; k < n; ++k) {
    const sql_node_t *c = cond->code == SQL_LAND ? sqtchild(cond, k) : cond;
    // The shape of all conditions is checked before any key is resolved. With a.x = b.x and a.y >
    // b.y the reason is the missing equi join, even if the types of x differ too.
    if (!iseq(c)) return refuse(r, 263, "Not an Equi Join");
  }
  if (n > PLLJ_MAXKEYS) return refuse(r, 263, "Not an Equi Join");
  for (int32_t k = 0; k < n; ++k)
    if (!equalityok(cond->code == SQL_LAND ? sqtchild(cond, k) : cond, r)) return false;
  *nkeys = n;
  return true;
}

// Reasons are printed for either the option bit or the trace name; the tree itself is printed for
// the trace name alone.
bool shown(const sql_stmtctx_t *ctx) { return (ctx->opts.optflags & 0x20) != 0 || sqltrace(ctx, "pllj$") != 0; }

sqx_step_t *stepof(sql_node_t *n) { return n != nullptr ? static_cast<sqx_step_t *>(n->data) : nullptr; }

}  // namespace

// A refused join is not an error: the status is 0 and *out stays null, so callers must test *out.
// A failed allocation is the one case that returns another status.
hs_rc_t SQLpllj_check(sql_stmtctx_t *ctx, sql_node_t *node, pllj_state_t **out) {
  *out = nullptr;
  if ((ctx->opts.optflags2 & 0x80000) == 0) return 0;
  if (sqltrace(ctx, "pllj$") != 0) {
    xpprintf("%n:SQLpllj_check: join tree.");
    (void)sqltprint(ctx, node);
  }
  refusal_t r;
  int32_t nkeys = 0;
  if (!tests(ctx, node, &r, &nkeys)) {
    if (shown(ctx)) {
      char reason[96];
      // The table number fills the %d where there is one: table 2 gives "Table 2 has correlation".
      // Reasons without a %d ignore the extra argument.
      std::snprintf(reason, sizeof reason, r.reason, r.table);
      xpprintf("%3zPLLJ rejected at line %d", r.line);
      xpprintf("%n+--Reason=%s", reason);
    }
    return 0;
  }
  void *mem = sqlalloc(ctx, sizeof(pllj_state_t), SQL_ALLOC_NULLOK);
  if (mem == nullptr) {
    if (shown(ctx)) {
      xpprintf("%3zPLLJ rejected at line %d", 587);
      xpprintf("%n+--Reason=%s", "Unexpected memory allocation failure");
    }
    return PLLJ_RC_NOMEM;
  }
  // The statement pool does not run destructors: the state's term frees what it holds.
  auto *st = new (mem) pllj_state_t();
  st->node = node;
  st->ctx = ctx;
  st->nkeys = nkeys;
  // The node, context and key count are set before this call, which receives the state. Nothing it
  // does is tested here, so it cannot turn the acceptance into a refusal.
  PllRngChoose(ctx, node, st);
  *out = st;
  if (shown(ctx)) xpprintf("%3zPLLJ accepted at line %d", 732);
  return 0;
}

// Returns 1 when the step has become a parallel join and 0 when the caller must keep its own
// choice; in the second case neither the step nor its inputs have been changed.
int32_t plljchoose(sqlp_plan_t *plan, sql_node_t *node) {
  sql_stmtctx_t *ctx = plan->ctx;
  const bool why = sqltrace(ctx, "why_join$") != 0;
  sqx_step_t *s = stepof(node);
  const int32_t n = s != nullptr ? s->jtraceno : 0;
  pllj_state_t *st = nullptr;
  const hs_rc_t rc = SQLpllj_check(ctx, node, &st);
  if (rc < 0 && why) xpprintf("%n**WHY_NPLL(%2d)?: Unexpected Parallel Join Check Failure", n);
  if (st == nullptr || s == nullptr) {
    if (why) {
      // The option is tested again because a null state alone does not tell a disabled parallel
      // join from a join that failed the tests.
      if ((ctx->opts.optflags2 & 0x80000) != 0) xpnote("**WHY_NPLL(%2d)?: Join does not meet pllj requirements", n);
      else xpnote("**WHY_NPLL(%2d)?: Noplljoin prevents a plljoin", n);
    }
    return 0;
  }
  // The parallel join reads its inputs' rows itself: a sort under it is not needed.
  sql_node_t *pair = sqtchild(node, 1);
  // The accepted check guarantees a pair with two children. The sorts are handled only now, since
  // a refused join may still need them for another method.
  for (int32_t t = 0; t < 2; ++t) {
    sql_node_t *in = sqtchild(pair, t);
    if (in != nullptr && in->code == SQL_SORT) sqlpmkfil(plan, in, pair, t);
  }
  // From here the step holds the state, and the operator reaches the keys and ranges through it.
  s->opstate = st;
  // The name is copied without a terminator, so the field is cleared first; this also removes the
  // rest of a longer earlier name.
  std::memset(s->methname, 0, sizeof s->methname);
  std::memcpy(s->methname, "sqxjpll", 7);
  s->method = ctx->methods[kSlotPllj - SQX_SLOT_FIRST];
  if (why) xpprintf("%n**WHY_PLLJ(%2d)?: Join meets parallel join requirements", n);
  return 1;
}

// The listing walks the tree again and does not use the saved state. A step with code SQL_XPJN is
// left out, and a missing input is skipped by srcline.
void plljlstsrc(sql_node_t *node, int32_t column, int32_t code) {
  if (node == nullptr || code == SQL_XPJN) return;
  const sql_node_t *pair = sqtchild(node, 1);
  if (pair == nullptr) return;
  srcline(sqtchild(pair, 0), column);
  srcline(sqtchild(pair, 1), column);
}
