// The planner driver: runs the planner's passes over a prepared statement tree in their fixed order, gives
// every operator node its executor step (method, column tables, order), rewrites UNION, EXCEPT and INTERSECT
// into the sorts and unique steps they need, wraps quantified comparisons, completes outer joins, sub-query
// calls and the statement roots, and numbers and binds the steps at the end.
#include "sqlplan.h"

#include <cstring>
#include <vector>

#include "sqldfrpull.h"
#include "sqlpadornsrc.h"
#include "sqlpbind.h"
#include "sqlpjd.h"
#include "sqlpjtech.h"
#include "sqlplansup.h"
#include "sqlpordpass.h"
#include "sqlprep.h"
#include "sqlpsimp.h"
#include "sqlpsymsub.h"
#include "sqltprint.h"
#include "sqtedit.h"
#include "sqtwalk.h"
#include "xpline.h"

namespace {

sqlp_vec_t g_vec{};

constexpr hs_rc_t kRcPgbNoState = hs_rc(0x800400A4);
constexpr int64_t kOptGrpsel = 0x200;  // RESET GRPSEL

// The method of a node code: name and executor slot (0: the function comes from the vector).
struct method_t {
  int16_t code;
  const char *name;
  int32_t slot;
};
constexpr method_t kMethods[] = {
    {SQL_EXTR, "sqxextr", 186}, {SQL_UALL, "sqxuall", 182}, {SQL_XCPT, "sqxxcpt", 185},
    {SQL_XALL, "sqxxall", 185}, {SQL_NSCT, "sqxnsct", 170}, {SQL_NALL, "sqxnall", 170},
    {SQL_OTRU, "sqxotru", 172}, {SQL_SRC, "sqxsrc", 177},   {SQL_FIL, "sqxfil", 164},
    {SQL_UNIQ, "sqxuniq", 183}, {SQL_SORT, "sqxsort", 175}, {SQL_STJ, "sqxstj", 176},
    {SQL_SOB, "sqxsob", 161},   {SQL_REPS, "sqxreps", 173}, {SQL_XPGB, "sqxxpgb", 0},
    {SQL_XPJN, "sqxxpjn", 0},   {SQL_SUBC, "sqxsubq", 178}, {SQL_SUBA, "sqxsuba", 179},
    {SQL_SUPD, "sqxupd", 184},  {SQL_SDEL, "sqxdlt", 163},  {SQL_SINS, "sqxins", 165},
};

bool isoperator(int32_t code) { return code >= SQL_STLO && code <= SQL_STHI; }

sqx_step_t *stepof(const sql_node_t *n) {
  if (n == nullptr || sqtisleaf(n)) return nullptr;
  auto *s = static_cast<sqx_step_t *>(n->data);
  if (s == nullptr || std::memcmp(s->steptag, "QxSt", 4) != 0) return nullptr;
  return s;
}

bool traceplan(const sql_stmtctx_t *ctx) {
  return (ctx->opts.optflags & SQL_OPT_PLAN) != 0 || sqltrace(ctx, "plan$") != 0;
}

// Names the step's method and takes its function from the context's slot.
void setmethod(sql_stmtctx_t *ctx, sqx_step_t *s, const char *name, int32_t slot) {
  std::memset(s->methname, 0, sizeof s->methname);
  std::memcpy(s->methname, name, std::strlen(name) < 8 ? std::strlen(name) : 8);
  s->method = nullptr;
  if (slot >= SQX_SLOT_FIRST && slot < SQX_SLOT_FIRST + SQX_SLOT_COUNT) s->method = ctx->methods[slot - SQX_SLOT_FIRST];
  else if (std::strcmp(name, "sqxxpgb") == 0) s->method = g_vec.sqxxpgb;
  else if (std::strcmp(name, "sqxxpjn") == 0) s->method = g_vec.sqxxpjn;
}

bool setmethodof(sql_stmtctx_t *ctx, sqx_step_t *s, int32_t code) {
  for (const method_t &m : kMethods)
    if (m.code == code) {
      setmethod(ctx, s, m.name, m.slot);
      return true;
    }
  return false;
}

bool methodis(const sqx_step_t *s, const char *name) {
  return s != nullptr && std::strncmp(s->methname, name, sizeof s->methname) == 0;
}

sqx_step_t *ensurestep(sql_stmtctx_t *ctx, sql_node_t *n) {
  sqx_step_t *s = stepof(n);
  return s != nullptr ? s : sqxstepnew(ctx, n);
}

// The symbol an item of a column list stands for: a SYM leaf's, or the defined symbol of an assignment.
sql_sym_t *itemsym(const sql_node_t *item) {
  if (item == nullptr) return nullptr;
  if (item->code == SQL_SYM) return sqlsymof(item);
  if (item->code == SQL_ASGN) {
    const sql_node_t *d = sqtchild(item, 0);
    if (d != nullptr && d->code == SQL_SYM) return sqlsymof(d);
  }
  return nullptr;
}

// One column table entry laid out at *at: numbers at the next multiple of 8.
void layout(sqx_colent_t *e, sql_sym_t *sym, int16_t length, int16_t type, int64_t *at) {
  if (type != 2) *at = (*at + 7) / 8 * 8;
  e->sym = sym;
  e->length = length;
  e->type = type;
  e->offset = e->offset2 = *at;
  *at += length;
}

void layoutsym(sqx_colent_t *e, sql_sym_t *sym, int64_t *at) {
  const bool character = sym->type == 2;
  layout(e, sym, character ? sym->length : static_cast<int16_t>(8), character ? 2 : 1, at);
}

// The output column table: one entry an item of the select list.
void outtable(sql_stmtctx_t *ctx, sql_node_t *node, sqx_step_t *s) {
  const sql_node_t *list = sqtchild(node, 0);
  const int32_t n = list != nullptr && !sqtisleaf(list) ? list->nkids : 0;
  s->outcols = static_cast<sqx_colent_t *>(sqlalloc(ctx, sizeof(sqx_colent_t) * static_cast<size_t>(n + 1), 0));
  s->noutcols = n;
  int64_t at = 0;
  for (int32_t i = 0; i < n; ++i) {
    const sql_node_t *item = sqtchild(list, i);
    sql_sym_t *sym = itemsym(item);
    if (sym != nullptr) {
      layoutsym(&s->outcols[i], sym, &at);
    } else if (item != nullptr) {
      const bool character = item->vtype > 0;
      layout(&s->outcols[i], nullptr, character ? item->vtype : static_cast<int16_t>(8), character ? 2 : 1, &at);
    }
  }
  s->reclen = at;
}

// The carried column table (children 5, 6 and 7) and the work buffer. -1 after message 218.
int32_t cartable(sql_stmtctx_t *ctx, sql_node_t *node, sqx_step_t *s) {
  std::vector<sql_sym_t *> syms;
  int32_t rc = 0;
  for (int32_t k = 5; k <= 7; ++k) {
    const sql_node_t *list = sqtchild(node, k);
    if (list == nullptr || sqtisleaf(list)) continue;
    for (int32_t i = 0; i < list->nkids; ++i) {
      const sql_node_t *item = sqtchild(list, i);
      if (item == nullptr) continue;
      sql_sym_t *sym = itemsym(item);
      if (sym == nullptr) {
        xpmsg(SQL_MSGGROUP, SQLP_MSG_CARRIED, sqlcodename(ctx, item->code));
        rc = -1;
        continue;
      }
      syms.push_back(sym);
    }
  }
  int64_t at = 0;
  if (!syms.empty()) {
    s->carcols = static_cast<sqx_colent_t *>(sqlalloc(ctx, sizeof(sqx_colent_t) * (syms.size() + 1), 0));
    s->ncarcols = static_cast<int32_t>(syms.size());
    for (size_t i = 0; i < syms.size(); ++i) layoutsym(&s->carcols[i], syms[i], &at);
    s->workbuf = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(at > 0 ? at : 1), 0));
    // The step's own expressions read its carried columns (bound to input slot 0) in the work buffer.
    s->inrecs[0] = s->workbuf;
    return rc;
  }
  for (int32_t i = 0; i < s->noutcols; ++i) {
    const auto *sym = static_cast<const sql_sym_t *>(s->outcols[i].sym);
    if (sym != nullptr && sym->kind == SYM_COUNT) {
      s->workbuf = static_cast<char *>(sqlalloc(ctx, 1, 0));
      break;
    }
  }
  return rc;
}

// 1 when the symbol is an output column of the step.
bool isoutput(const sqx_step_t *s, const sql_sym_t *sym) {
  for (int32_t i = 0; i < s->noutcols; ++i)
    if (s->outcols[i].sym == sym) return true;
  return false;
}

// The keys of an order list, in order.
void keysof(sqlp_plan_t *plan, lst_cell_t *list, std::vector<sql_sym_t *> *syms, std::vector<int32_t> *dirs) {
  for (lst_cell_t *c = plan->lst.next(list, nullptr); c != nullptr; c = plan->lst.next(list, c)) {
    const auto *k = static_cast<const sqlp_ordkey_t *>(c->value);
    syms->push_back(k->sym);
    dirs->push_back(k->dir);
  }
}

lst_cell_t *makelist(sqlp_plan_t *plan, sql_sym_t *const *syms, const int32_t *dirs, int32_t n) {
  lst_cell_t *list = nullptr;
  plan->lst.init(&list);
  for (int32_t i = 0; i < n; ++i) {
    auto *k = static_cast<sqlp_ordkey_t *>(sqlalloc(plan->ctx, sizeof(sqlp_ordkey_t), 0));
    k->sym = syms[i];
    k->dir = dirs[i];
    k->pos = i + 1;
    plan->lst.push_back(plan->ctx, &list, k);
  }
  return list;
}

// The key symbols of an ORDR list (ASC or DESC over a SYM leaf) and their directions.
void ordrkeys(const sql_node_t *ordr, std::vector<sql_sym_t *> *syms, std::vector<int32_t> *dirs) {
  if (ordr == nullptr || sqtisleaf(ordr)) return;
  for (int32_t i = 0; i < ordr->nkids; ++i) {
    const sql_node_t *k = sqtchild(ordr, i);
    if (k == nullptr) continue;
    int32_t dir = 1;
    const sql_node_t *leaf = k;
    if (k->code == SQL_ASC || k->code == SQL_DESC) {
      dir = k->code == SQL_DESC ? 2 : 1;
      leaf = sqtchild(k, 0);
    }
    sql_sym_t *sym = itemsym(leaf);
    if (sym == nullptr) continue;
    syms->push_back(sym);
    dirs->push_back(dir);
  }
}

sql_node_t *symleaf(sql_stmtctx_t *ctx, sql_sym_t *sym) {
  sql_node_t *leaf = sqtnew(ctx, SQL_SYM);
  sqlsymnode(ctx, leaf, sym);
  return leaf;
}

// The parent of the walk's current node and its child index (null at the walk's start).
sql_node_t *parentof(sql_stmtctx_t *ctx, int32_t *index) {
  sql_node_t *p = nullptr;
  int32_t i = 0;
  sqtwup(ctx, 1, &p, &i);
  *index = i;
  return p;
}

// The inherited order of FIL, STJ and REPS: the prefix of the input's order whose symbols are selected.
void inheritord(sqlp_plan_t *plan, sql_node_t *node, sqx_step_t *s) {
  const sqx_step_t *in = stepof(sqtchild(node, 1));
  if (in == nullptr || in->ord == nullptr) return;
  std::vector<sql_sym_t *> syms;
  std::vector<int32_t> dirs;
  keysof(plan, in->ord, &syms, &dirs);
  size_t n = 0;
  while (n < syms.size() && n < static_cast<size_t>(s->noutcols) && isoutput(s, syms[n])) ++n;
  sqlpsetord(plan, s, syms.data(), dirs.data(), static_cast<int32_t>(n), in->ordflags);
}

// Whether a UNIQ over the whole row sets SQLP_SF_WHOLEROW: the first ancestor other than FIL and FROM.
bool wholerowflag(sql_stmtctx_t *ctx) {
  for (int32_t up = 1;; ++up) {
    sql_node_t *a = nullptr;
    int32_t i = 0;
    sqtwup(ctx, up, &a, &i);
    if (a == nullptr || (a->code >= SQL_STML && a->code <= SQL_STMH)) return true;
    if (a->code == SQL_FIL || a->code == SQL_FROM) continue;
    switch (a->code) {
      case SQL_UNIO: case SQL_XCPT: case SQL_XALL: case SQL_NSCT: case SQL_NALL: case SQL_JOIN: case SQL_OTRJ:
        return true;
      case SQL_AGGR: {
        const sql_node_t *g = sqtchild(a, 3);
        return g == nullptr || (!sqtisleaf(g) && g->nkids == 0);
      }
      default:
        return false;
    }
  }
}

bool isliteral(const sql_node_t *n) { return n != nullptr && (n->code == SQL_LITN || n->code == SQL_LITC); }

// A key symbol of a join or AGGR is skipped when it names a literal.
bool constkey(const sql_sym_t *sym) { return sym->kind == SYM_ASGN && isliteral(sym->tmp.expr); }

// One item of the grouping check.
bool grouped(sqlp_plan_t *plan, const sql_node_t *expr, const sql_node_t *groupby, int32_t depth);

bool ingroupby(const sql_sym_t *sym, const sql_node_t *groupby) {
  if (groupby == nullptr || sqtisleaf(groupby)) return false;
  for (int32_t i = 0; i < groupby->nkids; ++i)
    if (itemsym(sqtchild(groupby, i)) == sym) return true;
  return false;
}

bool symgrouped(sqlp_plan_t *plan, const sql_sym_t *sym, const sql_node_t *groupby, int32_t depth) {
  switch (sym->kind) {
    case SYM_AGGR: return true;
    case SYM_VAR: case SYM_DICT: case SYM_PTCOL: return ingroupby(sym, groupby);
    case SYM_ASGN:
      if (ingroupby(sym, groupby)) return true;
      return sym->tmp.expr == nullptr || depth > 64 || grouped(plan, sym->tmp.expr, groupby, depth + 1);
    default: return true;
  }
}

bool grouped(sqlp_plan_t *plan, const sql_node_t *expr, const sql_node_t *groupby, int32_t depth) {
  if (expr == nullptr || isliteral(expr)) return true;
  if (expr->code == SQL_SYM) return sqlsymof(expr) == nullptr || symgrouped(plan, sqlsymof(expr), groupby, depth);
  if (sqtisleaf(expr) || expr->code == SQL_SUBC || expr->code == SQL_SUBA) return true;
  bool ok = true;
  sqt_walk_t w{plan->ctx, const_cast<sql_node_t *>(expr), -SQT_PRE, 0};
  while (sql_node_t *n = sqtwalk(&w)) {
    if (n->code == SQL_SUBC || n->code == SQL_SUBA || isoperator(n->code)) {
      sqtwskip(plan->ctx);
      continue;
    }
    if (ok && n->code == SQL_SYM && sqlsymof(n) != nullptr && !symgrouped(plan, sqlsymof(n), groupby, depth))
      ok = false;
  }
  return ok;
}

bool hasgroupby(const sql_node_t *aggr) {
  const sql_node_t *g = sqtchild(aggr, 3);
  return g != nullptr && !sqtisleaf(g) && g->nkids > 0;
}

// A new one-column numeric output table (the result of a sub-query test).
void onenumeric(sql_stmtctx_t *ctx, sqx_step_t *s) {
  s->outcols = static_cast<sqx_colent_t *>(sqlalloc(ctx, sizeof(sqx_colent_t) * 2, 0));
  s->outcols[0].length = 8;
  s->outcols[0].type = 1;
  s->noutcols = 1;
  s->reclen = 8;
}

// The quantified comparison: a SUBA node over it in its parent's slot.
int32_t wrapquant(sqlp_plan_t *plan, sql_node_t *cmp, sql_node_t *parent, int32_t index) {
  sql_node_t *sub = sqtchild(cmp, 1);
  if (sub == nullptr || sub->code != SQL_SUBC) return 0;
  const sql_node_t *first = sqtchild(sub, 0);
  if (first == nullptr || (first->code != SQL_SALL && first->code != SQL_SANY)) return 0;
  if (parent == nullptr) return 0;
  sql_stmtctx_t *ctx = plan->ctx;
  sql_node_t *suba = sqtnew(ctx, SQL_SUBA);
  suba->vtype = cmp->vtype;
  suba->tabset = cmp->tabset;
  sqtsetchild(ctx, suba, 2, cmp);
  sqtsetchild(ctx, parent, index, suba);
  sqx_step_t *s = sqxstepnew(ctx, suba);
  setmethodof(ctx, s, SQL_SUBA);
  onenumeric(ctx, s);
  auto *st = static_cast<sqlp_subq_t *>(sqlalloc(ctx, sizeof(sqlp_subq_t), 0));
  st->kind = first->code == SQL_SALL ? SQLP_SQ_ALL : SQLP_SQ_ANY;
  st->cmpdata = cmp->data;
  st->rowbuf = static_cast<char *>(sqlalloc(ctx, 8, 0));
  s->opstate = st;
  cmp->data = nullptr;
  return 0;
}

// UNION: a UNIQ over a UALL copy, or a plain UALL directly in the FROM of an outer UNION.
int32_t rewriteunion(sqlp_plan_t *plan, sql_node_t *node, sql_node_t *parent) {
  sql_stmtctx_t *ctx = plan->ctx;
  sqx_step_t *s = stepof(node);
  sql_node_t *grand = nullptr;
  int32_t gi = 0;
  sqtwup(ctx, 2, &grand, &gi);
  if (parent != nullptr && parent->code == SQL_FROM && grand != nullptr && grand->code == SQL_UNIO) {
    node->code = SQL_UALL;
    setmethodof(ctx, s, SQL_UALL);
    return 0;
  }
  sql_node_t *uall = sqtnew(ctx, SQL_UALL);
  sqtcopy1(node, uall);
  uall->code = SQL_UALL;
  s->stepnode = uall;
  setmethodof(ctx, s, SQL_UALL);
  // The node itself becomes the UNIQ: its own select list (a copy), the UALL as its only input.
  sql_node_t *list = sqtdup(ctx, sqtchild(node, 0));
  node->code = SQL_UNIQ;
  node->nkids = 0;
  for (sql_node_t *&k : node->kids) k = nullptr;
  node->more = nullptr;
  node->data = nullptr;
  sqtsetchild(ctx, node, 0, list);
  sqtsetchild(ctx, node, 1, uall);
  sqxstepnew(ctx, node);
  return sqlpstep(plan, node);
}

// The outer-join completion after the technique choice.
void completeotrj(sqlp_plan_t *plan, sql_node_t *node) {
  sql_stmtctx_t *ctx = plan->ctx;
  sqx_step_t *s = ensurestep(ctx, node);
  const bool why = sqltrace(ctx, "why_join$") != 0;
  const sql_node_t *keys = sqtchild(node, 3);
  const bool equi = keys != nullptr;
  if (plan->magic == 101 || !equi) {
    setmethod(ctx, s, "sqxjsl", 169);
    if (why) {
      if (plan->magic == 101)
        xpprintf("%n**WHY_STEP(%2d)?: OTRJ join and magic = %d (jtech_pref=seq)%n", s->jtraceno, 101);
      else
        xpprintf("%n**WHY_STEP(%2d)?: OTRJ join an not an EquiJoin%n", s->jtraceno);
    }
  } else if (s->methname[0] == '\0') {
    setmethod(ctx, s, "sqxjm", 167);
    if (why) xpprintf("%n**WHY_MERG(%2d)?: OTRJ join and Index or PLLJ not selected%n", s->jtraceno);
  }
  if (methodis(s, "sqxjm")) {
    if (why) xpprintf("%n**WHY_NHSH(%2d)?: OTRJ join cannot be tranformed to a hash join", s->jtraceno);
    if (plan->plljfirst == 0) {
      if (g_vec.plljchoose != nullptr && g_vec.plljchoose(plan, node) != 0) {
        if (why) xpprintf("%n**WHY_PLLJ(%2d)?: Outer Merge join tranformed to a parallel join", s->jtraceno);
      } else if (traceplan(ctx)) {
        xpmsg(SQL_MSGGROUP, SQLP_MSG_NOPLLJ);
      }
    }
  }
  if ((ctx->opts.optflags & SQL_OPT_PLAN) != 0 || sqltrace(ctx, "what_join$") != 0 || sqltrace(ctx, "plan$") != 0) {
    if (methodis(s, "sqxjsl")) xpmsg(SQL_MSGGROUP, SQLP_MSG_STEPLOOP);
    else if (methodis(s, "sqxjm")) xpmsg(SQL_MSGGROUP, SQLP_MSG_MERGE);
    else if (methodis(s, "sqxjndx")) xpmsg(SQL_MSGGROUP, SQLP_MSG_INDEX);
    else if (methodis(s, "sqxjpll")) xpprintf("%3zVANTA planner chooses parallel join.");
  }
}

// EXCEPT, INTERSECT and their ALL forms: sorts under both inputs and the set order.
int32_t setsorts(sqlp_plan_t *plan, sql_node_t *node) {
  sqx_step_t *s = ensurestep(plan->ctx, node);
  const bool distinct = node->code == SQL_XCPT || node->code == SQL_NSCT;
  if (node->code == SQL_XCPT) s->flags |= SQLP_SF_EXCEPT;
  if (node->code == SQL_NSCT) s->flags |= SQLP_SF_INTERSECT;
  int32_t rc = 0;
  rc |= sqlpaddsort(plan, node, 0, distinct);
  rc |= sqlpaddsort(plan, node, 1, distinct);
  setmethodof(plan->ctx, s, node->code);
  std::vector<sql_sym_t *> syms;
  std::vector<int32_t> dirs;
  for (int32_t i = 0; i < s->noutcols; ++i) {
    if (s->outcols[i].sym == nullptr) continue;
    syms.push_back(static_cast<sql_sym_t *>(s->outcols[i].sym));
    dirs.push_back(1);
  }
  sqlpsetord(plan, s, syms.data(), dirs.data(), static_cast<int32_t>(syms.size()),
             distinct ? SQLP_ORD_UNIQ : SQLP_ORD_SORT);
  return rc;
}

// A summary: the grouping check, its flags, method, input sort and order.
int32_t summary(sqlp_plan_t *plan, sql_node_t *node) {
  sql_stmtctx_t *ctx = plan->ctx;
  sqx_step_t *s = ensurestep(ctx, node);
  if (sqlpgrpchk(plan, node) != 0) plan->ungrouped = 1;
  const sql_node_t *list = sqtchild(node, 0);
  for (int32_t i = 0; list != nullptr && !sqtisleaf(list) && i < list->nkids; ++i) {
    sql_node_t *item = sqtchild(list, i);
    if (item != nullptr && sqlrefchk(ctx, item) != 0) s->flags |= SQLP_SF_AGGREF;
  }
  if (!hasgroupby(node)) {
    setmethod(ctx, s, "sqxsumn", 181);
    return 0;
  }
  s->flags |= SQLP_SF_GROUPED;
  setmethod(ctx, s, "sqxsumg", 180);
  const int32_t rc = sqlpaddsort(plan, node, 0, false);
  sqlpaggord(plan, node);
  return rc;
}

// INSERT: the root's statement node takes the root's place, its target columns and value references.
int32_t insertroot(sqlp_plan_t *plan) {
  sql_stmtctx_t *ctx = plan->ctx;
  sql_node_t *root = ctx->stmt;
  sql_node_t *ins = sqtchild(root, 0);
  if (ins == nullptr) return 0;
  root->nkids = 0;
  sqtfree(ctx, &root);
  ctx->stmt = ins;
  ins->code = SQL_SINS;
  sql_node_t *wrap = sqtchild(ins, 1);
  if (wrap != nullptr && !sqtisleaf(wrap)) sqtsetchild(ctx, ins, 1, sqtchild(wrap, 1));
  sqx_step_t *s = ensurestep(ctx, ins);
  setmethodof(ctx, s, SQL_SINS);
  sql_node_t *value = sqtchild(ins, 2);
  if (value == nullptr || value->code == SQL_IVAL) return 0;
  // The target column table: one entry a target column (child 0), laid out as an output table.
  outtable(ctx, ins, s);
  if (traceplan(ctx)) xpmsg(SQL_MSGGROUP, SQLP_MSG_INSCOLS);
  int32_t rc = 0;
  if (value->code == SQL_USET) {
    s->outrec = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(s->reclen > 0 ? s->reclen : 1), 0));
    sqt_walk_t w{ctx, value, -SQT_PRE, 0};
    while (sql_node_t *n = sqtwalk(&w)) {
      if (n->code == SQL_SUBC) {
        sqtwskip(ctx);
        continue;
      }
      if (n->code != SQL_SYM) continue;
      const sql_sym_t *sym = sqlsymof(n);
      if (sym == nullptr || sym->kind == SYM_CALC) continue;
      const sqx_colent_t *e = nullptr;
      for (int32_t i = 0; e == nullptr && i < s->noutcols; ++i)
        if (s->outcols[i].sym == sym) e = &s->outcols[i];
      if (e != nullptr) {
        n->symb.offset = e->offset;
        n->symb.loclen = e->length;
        n->symb.loctype = e->type;
      } else if (s->noutcols > 0) {
        int32_t tab = 0;
        for (uint32_t b = static_cast<uint32_t>(sym->tabbit); b != 0; b >>= 1) ++tab;
        xpmsg(SQL_MSGGROUP, SQLP_MSG_UNBOUND, static_cast<int32_t>(sym->namelen), sym->name, tab, sym->ordinal);
        rc = 1;
      }
    }
  } else if (value->code == SQL_SUBC) {
    if (value->nkids > 1) {
      xpmsg(SQL_MSGGROUP, SQLP_MSG_CORR);
      for (int32_t i = 1; i < value->nkids; ++i) {
        const sql_sym_t *sym = itemsym(sqtchild(value, i));
        if (sym != nullptr) xpmsg(SQL_MSGGROUP, SQLP_MSG_CORRCOL, static_cast<int32_t>(sym->namelen), sym->name);
      }
      rc = 1;
    } else {
      sql_node_t *q = sqtchild(value, 0);
      value->nkids = 0;
      sqtfree(ctx, &value);
      sqtsetchild(ctx, ins, 2, q);
    }
  }
  return rc;
}

// A join's trace number, given as its technique choice starts and only under "why_join$".
void jtracenumber(sqlp_plan_t *plan, sql_node_t *n) {
  if (sqltrace(plan->ctx, "why_join$") != 0) ensurestep(plan->ctx, n)->jtraceno = ++plan->jtrace;
}

// A join under a group-by over a parallel join must be that parallel join: its technique choice offers it
// to the parallel join first, whatever technique the session prefers (both restored when the choice is made).
struct pllj_first_t {
  sqlp_plan_t *plan;
  int32_t saved, magic;
  pllj_first_t(sqlp_plan_t *p, const sql_node_t *parent) : plan(p), saved(p->plljfirst), magic(p->magic) {
    if (parent == nullptr || parent->code != SQL_XPJN) return;
    plan->plljfirst = 1;
    if (plan->magic == 101) plan->magic = 0;  // a step loop join is chosen before the parallel join is offered
  }
  ~pllj_first_t() {
    plan->plljfirst = saved;
    plan->magic = magic;
  }
};

// The main post-order walk: steps of every operator and statement node, set operations, summaries, joins
// and quantified comparisons.
int32_t mainwalk(sqlp_plan_t *plan) {
  sql_stmtctx_t *ctx = plan->ctx;
  int32_t rc = 0;
  sqt_walk_t w{ctx, ctx->stmt, -SQT_POST, 0};
  while (sql_node_t *n = sqtwalk(&w)) {
    int32_t index = 0;
    sql_node_t *parent = parentof(ctx, &index);
    const int16_t code = n->code;
    if (code == SQL_SSEL) {
      // CREATE TABLE AS: the node's data word is its record, which the step keeps.
      void *record = stepof(n) == nullptr ? n->data : nullptr;
      sqx_step_t *s = ensurestep(ctx, n);
      if (record != nullptr) s->opstate = record;
      if (s->opstate != nullptr) setmethod(ctx, s, "sqxcrta", 162);
      else setmethod(ctx, s, "sqxslct", 174);
      continue;
    }
    if (code == SQL_SDEL) {
      setmethodof(ctx, ensurestep(ctx, n), SQL_SDEL);
      continue;
    }
    if (code >= SQL_CLO && code <= SQL_CHI) {
      rc |= wrapquant(plan, n, parent, index);
      continue;
    }
    if (!isoperator(code) || code == SQL_XSTJ) continue;
    if (stepof(n) == nullptr) {
      // A plain SSEL data word would be taken for a step: only plan nodes carry one here.
      n->data = nullptr;
      sqxstepnew(ctx, n);
    }
    rc |= sqlpstep(plan, n);
    switch (code) {
      case SQL_UNIO: rc |= rewriteunion(plan, n, parent); break;
      case SQL_UALL: setmethodof(ctx, stepof(n), SQL_UALL); break;
      case SQL_OTRU: setmethodof(ctx, stepof(n), SQL_OTRU); break;
      case SQL_XCPT: case SQL_NSCT: case SQL_XALL: case SQL_NALL: rc |= setsorts(plan, n); break;
      case SQL_JOIN: {
        jtracenumber(plan, n);
        const pllj_first_t first(plan, parent);
        rc |= sqlpjtech(plan, n);
        break;
      }
      case SQL_AGGR: rc |= summary(plan, n); break;
      case SQL_OTRJ: {
        jtracenumber(plan, n);
        const pllj_first_t first(plan, parent);
        const int32_t r = sqlpjtech(plan, n);
        rc |= r;
        if (r == 0) completeotrj(plan, n);
        break;
      }
      default: break;
    }
  }
  if (plan->ungrouped != 0) xpmsg(SQL_MSGGROUP, SQLP_MSG_UNGROUPED);
  return rc;
}

// The sub-query walk: sub-query steps, pass-through sources of correlated sub-queries, replicated sources,
// and the enclosing step of every step.
int32_t subqwalk(sqlp_plan_t *plan) {
  sql_stmtctx_t *ctx = plan->ctx;
  int32_t rc = 0;
  sqx_step_t *enclosing = nullptr;
  std::vector<sql_node_t *> subcs;  // the SUBC nodes entered, innermost last
  sqt_walk_t w{ctx, ctx->stmt, -(SQT_PRE | SQT_POST), 0};
  while (sql_node_t *n = sqtwalk(&w)) {
    if (w.kind == SQT_VPOST) {
      if (n->code == SQL_SUBC && stepof(n) != nullptr) {
        enclosing = stepof(n)->subqstep;
        if (!subcs.empty()) subcs.pop_back();
      }
      continue;
    }
    if (n->code == SQL_SUBC) {
      int32_t index = 0;
      sql_node_t *parent = parentof(ctx, &index);
      rc |= sqlpsubq(plan, n, parent, index, enclosing);
      enclosing = stepof(n);
      subcs.push_back(n);
      continue;
    }
    if (n->code == SQL_EXTR && !subcs.empty() && subcs.back()->nkids > 1) {
      int32_t index = 0;
      sql_node_t *parent = parentof(ctx, &index);
      if (parent == nullptr || parent->code != SQL_STJ) {
        sql_node_t *copy = sqtnew(ctx, SQL_EXTR);
        sqtcopy1(n, copy);
        sqx_step_t *es = stepof(n);
        if (es != nullptr) es->stepnode = copy;
        sql_node_t *list = sqtdup(ctx, sqtchild(n, 0));
        n->code = SQL_STJ;
        n->nkids = 0;
        for (sql_node_t *&k : n->kids) k = nullptr;
        n->more = nullptr;
        n->data = nullptr;
        sqtsetchild(ctx, n, 0, list);
        sqtsetchild(ctx, n, 1, copy);
        sqxstepnew(ctx, n);
        rc |= sqlpstep(plan, n);
        sqtwreplace(ctx, n);
      }
    }
    if (n->code == SQL_REPS) {
      sql_node_t *srcs = sqtchild(n, 3);
      auto clear = [&](sql_node_t *src) {
        if (src == nullptr || sqtisleaf(src)) return;
        sql_node_t *old = sqtchild(src, 0);
        sqtfreetree(ctx, &old);
        sqtsetchild(ctx, src, 0, sqtnew(ctx, SQL_OBJ));
      };
      if (srcs != nullptr && srcs->code == SQL_FROM) {
        for (int32_t i = 0; i < srcs->nkids; ++i) clear(sqtchild(srcs, i));
      } else {
        clear(srcs);
      }
    }
    if (isoperator(n->code) && stepof(n) != nullptr) {
      stepof(n)->subqstep = enclosing;
      stepof(n)->stepctx = ctx;
    }
  }
  return rc;
}

// Parallel group-by: every AGGR and SORT asked for its kind. 1 when planning must stop.
int32_t pgbwalk(sqlp_plan_t *plan) {
  sql_stmtctx_t *ctx = plan->ctx;
  if (g_vec.pgbsel_class == nullptr || (ctx->opts.optflags2 & kOptGrpsel) == 0) return 0;
  sqt_walk_t w{ctx, ctx->stmt, -SQT_PRE, 0};
  while (sql_node_t *n = sqtwalk(&w)) {
    if (n->code != SQL_AGGR && n->code != SQL_SORT) continue;
    const int32_t kind = g_vec.pgbsel_class(ctx, n);
    auto fail = [&](const char *text, hs_rc_t code) {
      xpprintf(text);
      if (code != 0) (void)sqlrcmsg(code);
      sqtwpop(ctx);
      return 1;
    };
    if (kind < 0) return fail("%1zUnexpected PGB classify failure", kind);
    if (kind != SQL_XPGB && kind != SQL_XPJN) continue;
    const bool single = kind == SQL_XPGB;
    void *state = nullptr;
    auto check = single ? g_vec.pgbsel_check : g_vec.pgbjoin_check;
    auto prep = single ? g_vec.pgbsel_prep : g_vec.pgbjoin_prep;
    if (check == nullptr || prep == nullptr) continue;
    // A FROM list holds at most one parallel group-by of each form.
    int32_t flags = 0;
    sql_node_t *parent = nullptr;
    int32_t at = 0;
    sqtwparent(ctx, &parent, &at);
    for (int32_t i = 0; parent != nullptr && parent->code == SQL_FROM && i < parent->nkids; ++i) {
      const sql_node_t *k = sqtchild(parent, i);
      if (k != nullptr && k->code == SQL_XPGB) flags |= SQLP_PGB_FROMXPGB;
      if (k != nullptr && k->code == SQL_XPJN) flags |= SQLP_PGB_FROMXPJN;
    }
    const int32_t crc = check(ctx, n, flags, &state);
    if (crc < 0) {
      if (crc == kRcPgbNoState) {  // DISTINCT under OLAPGRPSEL: the check said why
        sqtwpop(ctx);
        return 1;
      }
      return fail(single ? "%1zUnexpexted PGB check failure" : "%1zUnexpexted PGBJOIN check failure", crc);
    }
    if (state == nullptr) continue;
    auto drop = [&]() {
      if (g_vec.pgbsel_free != nullptr) g_vec.pgbsel_free(state);
    };
    int32_t count = 0;
    const int32_t prc = prep(state, &count);
    if (prc != 0) {
      drop();
      return fail(single ? "%1zPGB prepare failed" : "%1zPGBJOIN prepare failed", prc);
    }
    if (!single && g_vec.sqxxpjn == nullptr) {
      // No method reads a group-by over a parallel join yet: the query keeps its ordinary summary, and
      // the join loses the step the check gave it.
      sql_node_t *aggr = n->code == SQL_SORT ? sqtchild(n, 1) : n;
      sql_node_t *join = aggr != nullptr ? sqtchild(aggr, 1) : nullptr;
      if (join != nullptr && join->code == SQL_FIL) join = sqtchild(join, 1);
      const sqx_step_t *js = stepof(join);
      if (js != nullptr && std::memcmp(js->steptag, "FxSt", 4) == 0) join->data = nullptr;
      drop();
      continue;
    }
    const sql_node_t *list = sqtchild(n, 0);
    const int32_t items = list != nullptr && !sqtisleaf(list) ? list->nkids : 0;
    if (items != count) {
      xpprintf("%1zdo_pgbcheck internal error: line=%d", single ? 6595 : 6709);
      drop();
      sqtwpop(ctx);
      return 1;
    }
    // Over a join, the join itself (below a filter holding the post-join WHERE, which the group-by state
    // keeps) stays in the plan as child 2, so that its inputs are planned and bound as usual.
    sql_node_t *join = nullptr;
    if (!single) {
      sql_node_t *aggr = n->code == SQL_SORT ? sqtchild(n, 1) : n;
      join = aggr != nullptr ? sqtchild(aggr, 1) : nullptr;
      if (join != nullptr && join->code == SQL_FIL) join = sqtchild(join, 1);
      if (join != nullptr && stepof(join) == nullptr) join->data = nullptr;  // the check's step: the main walk makes the real one
    }
    n->code = static_cast<int16_t>(kind);
    for (int32_t i = 0; g_vec.pgbsel_mkcol != nullptr && i < items; ++i)
      if (g_vec.pgbsel_mkcol(state, i, sqtchild(list, i)) != 0) {
        drop();
        sqtwpop(ctx);
        return 1;
      }
    for (int32_t i = 1; i < n->nkids; ++i) {
      sql_node_t *k = sqtchild(n, i);
      if (single) sqtfreetree(ctx, &k);
      sqtsetchild(ctx, n, i, nullptr);
    }
    sql_node_t *extl = sqtnew(ctx, SQL_EXTL);
    extl->data = state;
    sqtsetchild(ctx, n, 1, extl);
    if (!single) {
      n->nkids = 2;
      sqtsetchild(ctx, n, 2, join);
    }
    sqtwskip(ctx);
  }
  return 0;
}

}  // namespace

sqlp_vec_t *sqlpvec(void) { return &g_vec; }

void sqlpsetord(sqlp_plan_t *plan, sqx_step_t *step, sql_sym_t *const *syms, const int32_t *dirs, int32_t n,
                int32_t flags) {
  int32_t keep = 0;
  while (keep < n && isoutput(step, syms[keep])) ++keep;
  step->ord = keep > 0 ? makelist(plan, syms, dirs, keep) : nullptr;
  step->nord = keep;
  step->ordflags = keep > 0 ? flags : 0;
  (void)sqlengname(plan->ctx, step->engname);
}

void sqlpuniqord(sqlp_plan_t *plan, sql_node_t *node) {
  sql_stmtctx_t *ctx = plan->ctx;
  sqx_step_t *s = stepof(node);
  if (s == nullptr) return;
  if (sqtchild(node, 3) == nullptr) {
    sql_node_t *ordr = sqtnew(ctx, SQL_ORDR);
    const sql_node_t *list = sqtchild(node, 0);
    for (int32_t i = 0; list != nullptr && !sqtisleaf(list) && i < list->nkids; ++i) {
      const sql_node_t *item = sqtchild(list, i);
      if (item == nullptr || item->code != SQL_SYM) continue;
      sql_node_t *asc = sqtnew(ctx, SQL_ASC);
      sqtsetchild(ctx, asc, 0, sqtdup(ctx, item));
      sqtsetchild(ctx, ordr, -1, asc);
    }
    sqtsetchild(ctx, node, 3, ordr);
    if (wholerowflag(ctx)) s->flags |= SQLP_SF_WHOLEROW;
  }
  std::vector<sql_sym_t *> syms;
  std::vector<int32_t> dirs;
  ordrkeys(sqtchild(node, 3), &syms, &dirs);
  sqlpsetord(plan, s, syms.data(), dirs.data(), static_cast<int32_t>(syms.size()),
             node->code == SQL_SORT ? SQLP_ORD_SORT : SQLP_ORD_UNIQ);
  if (node->code == SQL_SORT) {
    s->inord = syms.empty() ? nullptr : makelist(plan, syms.data(), dirs.data(), static_cast<int32_t>(syms.size()));
    s->ninord = static_cast<int32_t>(syms.size());
  }
}

int32_t sqlpstep(sqlp_plan_t *plan, sql_node_t *node) {
  sql_stmtctx_t *ctx = plan->ctx;
  sqx_step_t *s = ensurestep(ctx, node);
  outtable(ctx, node, s);
  int32_t rc = cartable(ctx, node, s);
  switch (node->code) {
    case SQL_EXTR: case SQL_SOB: setmethodof(ctx, s, node->code); break;
    case SQL_SRC:
      setmethodof(ctx, s, node->code);
      rc |= sqlpadornsrc(plan, node);
      break;
    case SQL_FIL: case SQL_STJ: case SQL_REPS:
      setmethodof(ctx, s, node->code);
      inheritord(plan, node, s);
      break;
    case SQL_UNIQ: case SQL_SORT:
      setmethodof(ctx, s, node->code);
      sqlpuniqord(plan, node);
      break;
    case SQL_XPGB: case SQL_XPJN: {
      setmethodof(ctx, s, node->code);
      const sql_node_t *extl = sqtchild(node, 1);
      const int32_t *keys = nullptr;
      int32_t nkeys = 0;
      if (g_vec.pgbsel_info != nullptr && extl != nullptr &&
          g_vec.pgbsel_info(extl->data, 2, &keys, &nkeys) == 0 && keys != nullptr) {
        std::vector<sql_sym_t *> syms;
        std::vector<int32_t> dirs;
        for (int32_t i = 0; i < nkeys; ++i) {
          const int32_t k = keys[i] > 0 ? keys[i] : -keys[i];
          if (k < 1 || k > s->noutcols) continue;
          syms.push_back(static_cast<sql_sym_t *>(s->outcols[k - 1].sym));
          dirs.push_back(keys[i] > 0 ? 1 : 2);
        }
        sqlpsetord(plan, s, syms.data(), dirs.data(), static_cast<int32_t>(syms.size()), SQLP_ORD_SORT);
        s->inord = s->ord;
        s->ninord = s->nord;
      }
      break;
    }
    case SQL_UNIO: case SQL_UALL: case SQL_XCPT: case SQL_XALL: case SQL_NSCT: case SQL_NALL: case SQL_OTRU:
    case SQL_JOIN: case SQL_AGGR: case SQL_OTRJ: case SQL_XSTJ:
      break;
    default:
      xpmsg(SQL_MSGGROUP, SQLP_MSG_NOMETHOD, sqlcodename(ctx, node->code));
      rc = -1;
      break;
  }
  return rc;
}

int32_t sqlpaddsort(sqlp_plan_t *plan, sql_node_t *node, int32_t side, bool distinct) {
  sql_stmtctx_t *ctx = plan->ctx;
  const bool aggr = node->code == SQL_AGGR;
  sql_node_t *holder = aggr ? node : sqtchild(node, 1);
  const int32_t slot = aggr ? 1 : side;
  if (holder == nullptr) return 0;
  sql_node_t *input = sqtchild(holder, slot);
  if (input == nullptr) return 0;
  std::vector<sql_sym_t *> keys;
  const bool setop = node->code >= SQL_SETL && node->code <= SQL_SETH;
  if (aggr) {
    const sql_node_t *g = sqtchild(node, 3);
    for (int32_t i = 0; g != nullptr && !sqtisleaf(g) && i < g->nkids; ++i) {
      sql_sym_t *sym = itemsym(sqtchild(g, i));
      if (sym != nullptr && !constkey(sym)) keys.push_back(sym);
    }
  } else if (setop) {
    const sqx_step_t *s = stepof(node);
    for (int32_t i = 0; s != nullptr && i < s->noutcols; ++i) {
      const auto *sym = static_cast<const sql_sym_t *>(s->outcols[i].sym);
      if (sym == nullptr || sym->kind != SYM_ASGN || sym->tmp.expr == nullptr || sym->tmp.expr->code != SQL_SWIT)
        continue;
      const sql_node_t *op = sqtchild(sym->tmp.expr, side);
      if (op == nullptr || isliteral(op)) continue;
      sql_sym_t *k = itemsym(op);
      if (k != nullptr) keys.push_back(k);
    }
  } else {
    // Join keys: the key column of this side of every equality in the key list.
    const sql_node_t *kl = sqtchild(node, 3);
    auto take = [&](const sql_node_t *eq) {
      if (eq == nullptr || eq->code != SQL_CEQ) return;
      sql_sym_t *k = itemsym(sqtchild(eq, side));
      if (k != nullptr && !constkey(k)) keys.push_back(k);
    };
    if (kl != nullptr && kl->code == SQL_CEQ) take(kl);
    else
      for (int32_t i = 0; kl != nullptr && !sqtisleaf(kl) && i < kl->nkids; ++i) take(sqtchild(kl, i));
  }
  if (keys.empty()) {
    if (!distinct) return 0;
    if (input->code == SQL_REPS) {
      if (stepof(input) != nullptr) stepof(input)->flags |= SQLP_SF_NOSORT;
      return 0;
    }
  }
  sql_node_t *sort = sqtnew(ctx, distinct ? SQL_UNIQ : SQL_SORT);
  sort->tabset = input->tabset;
  sort->vtype = input->vtype;
  sqtsetchild(ctx, sort, 0, sqtdup(ctx, sqtchild(input, 0)));
  sqtsetchild(ctx, sort, 1, input);
  sql_node_t *ordr = sqtnew(ctx, SQL_ORDR);
  for (sql_sym_t *k : keys) {
    sql_node_t *asc = sqtnew(ctx, SQL_ASC);
    sqtsetchild(ctx, asc, 0, symleaf(ctx, k));
    sqtsetchild(ctx, ordr, -1, asc);
  }
  sqtsetchild(ctx, sort, 3, ordr);
  sqtsetchild(ctx, holder, slot, sort);
  sqx_step_t *s = sqxstepnew(ctx, sort);
  if (distinct) s->flags |= SQLP_SF_SETUNIQ;
  // A sort passes its input's rows on: the input's row and byte estimates, no selection of its own.
  if (const sqx_step_t *in = stepof(input); in != nullptr) {
    s->estrows = in->estrows;
    s->estbytes = in->estbytes;
  }
  s->estsel = 1.0;
  return sqlpstep(plan, sort);
}

void sqlpaggord(sqlp_plan_t *plan, sql_node_t *aggr) {
  sqx_step_t *s = stepof(aggr);
  sql_node_t *g = sqtchild(aggr, 3);
  if (s == nullptr || g == nullptr || sqtisleaf(g)) return;
  sql_node_t *input = sqtchild(aggr, 1);
  std::vector<int32_t> perm;  // GROUP BY positions: selected ones first, in their order
  for (int pass = 0; pass < 2; ++pass)
    for (int32_t i = 0; i < g->nkids; ++i) {
      const bool sel = isoutput(s, itemsym(sqtchild(g, i)));
      if (sel == (pass == 0)) perm.push_back(i);
    }
  std::vector<sql_node_t *> items;
  for (int32_t i : perm) items.push_back(sqtchild(g, i));
  for (size_t i = 0; i < items.size(); ++i) g->kids[i] = items[i];
  if (input != nullptr && input->code == SQL_SORT && stepof(input) != nullptr) {
    // The sort's keys follow the same permutation, where they are the GROUP BY items in their order.
    sql_node_t *ordr = sqtchild(input, 3);
    if (ordr != nullptr && !sqtisleaf(ordr)) {
      std::vector<sql_node_t *> keys;
      for (int32_t i = 0; i < g->nkids; ++i) {
        const sql_sym_t *want = itemsym(sqtchild(g, i));
        for (int32_t j = 0; j < ordr->nkids; ++j) {
          sql_node_t *k = sqtchild(ordr, j);
          if (k != nullptr && itemsym(sqtchild(k, 0)) == want) {
            keys.push_back(k);
            break;
          }
        }
      }
      if (static_cast<int32_t>(keys.size()) == ordr->nkids)
        for (size_t i = 0; i < keys.size(); ++i) ordr->kids[i] = keys[i];
      sqlpuniqord(plan, input);
    }
  }
  std::vector<sql_sym_t *> syms;
  std::vector<int32_t> dirs;
  for (int32_t i = 0; i < g->nkids; ++i) {
    sql_sym_t *sym = itemsym(sqtchild(g, i));
    if (sym == nullptr) continue;
    syms.push_back(sym);
    dirs.push_back(1);
  }
  sqlpsetord(plan, s, syms.data(), dirs.data(), static_cast<int32_t>(syms.size()), SQLP_ORD_GROUP);
  s->inord = syms.empty() ? nullptr : makelist(plan, syms.data(), dirs.data(), static_cast<int32_t>(syms.size()));
  s->ninord = static_cast<int32_t>(syms.size());
}

int32_t sqlpgrpchk(sqlp_plan_t *plan, sql_node_t *aggr) {
  sqx_step_t *s = ensurestep(plan->ctx, aggr);
  const sql_node_t *g = sqtchild(aggr, 3);
  bool ok = true;
  const sql_node_t *list = sqtchild(aggr, 0);
  for (int32_t i = 0; list != nullptr && !sqtisleaf(list) && i < list->nkids; ++i)
    ok = grouped(plan, sqtchild(list, i), g, 0) && ok;
  ok = grouped(plan, sqtchild(aggr, 2), g, 0) && ok;
  if (ok) return 0;
  s->flags |= SQLP_SF_UNGROUPED;
  return 1;
}

int32_t sqlpsubq(sqlp_plan_t *plan, sql_node_t *subc, sql_node_t *parent, int32_t index, sqx_step_t *enclosing) {
  sql_stmtctx_t *ctx = plan->ctx;
  sqx_step_t *s = ensurestep(ctx, subc);
  setmethodof(ctx, s, SQL_SUBC);
  s->subqstep = enclosing;
  s->stepctx = ctx;
  auto *st = static_cast<sqlp_subq_t *>(sqlalloc(ctx, sizeof(sqlp_subq_t), 0));
  s->opstate = st;
  int32_t rc = 0;
  sql_node_t *first = sqtchild(subc, 0);
  st->kind = SQLP_SQ_VALUE;
  if (parent != nullptr && (parent->code == SQL_EXST || parent->code == SQL_NEXS)) st->kind = SQLP_SQ_EXISTS;
  else if (parent != nullptr && (parent->code == SQL_IN || parent->code == SQL_NIN) && index == 1)
    st->kind = SQLP_SQ_IN;
  if (first != nullptr && (first->code == SQL_SALL || first->code == SQL_SANY)) {
    st->kind = first->code == SQL_SALL ? SQLP_SQ_ALL : SQLP_SQ_ANY;
    // The quantifier becomes a STJ over the sub-query.
    sql_node_t *q = sqtchild(first, 0);
    sql_node_t *list = q != nullptr ? sqtdup(ctx, sqtchild(q, 0)) : nullptr;
    first->code = SQL_STJ;
    first->nkids = 0;
    for (sql_node_t *&k : first->kids) k = nullptr;
    first->data = nullptr;
    sqtsetchild(ctx, first, 0, list);
    sqtsetchild(ctx, first, 1, q);
    sqxstepnew(ctx, first);
    rc |= sqlpstep(plan, first);
  }
  const sqx_step_t *qs = stepof(first);
  if (st->kind == SQLP_SQ_IN) {
    const int64_t keylen = qs != nullptr ? qs->reclen : 0;
    if (g_vec.sqxdcre != nullptr) {
      st->dtab = g_vec.sqxdcre(ctx, keylen, 0, 0);
      if (st->dtab == nullptr) {
        xpmsg(SQL_MSGGROUP, SQLP_MSG_SUBQTAB);
        rc = -1;
      }
    }
  }
  if (st->kind == SQLP_SQ_IN || st->kind == SQLP_SQ_EXISTS) {
    onenumeric(ctx, s);
    st->rowbuf = static_cast<char *>(sqlalloc(ctx, 8, 0));
    s->outrec = st->rowbuf;
  } else if (qs != nullptr) {
    // A copy: binding locates the query's own entries in its input.
    s->outcols = static_cast<sqx_colent_t *>(
        sqlalloc(ctx, sizeof(sqx_colent_t) * static_cast<size_t>(qs->noutcols + 1), 0));
    if (qs->noutcols > 0) std::memcpy(s->outcols, qs->outcols, sizeof(sqx_colent_t) * static_cast<size_t>(qs->noutcols));
    s->noutcols = qs->noutcols;
    s->reclen = qs->reclen;
    s->outrec = qs->outrec;
    st->rowbuf = qs->outrec;
  }
  // The correlated columns (children 1 and up) as the step's carried table.
  std::vector<sql_sym_t *> corr;
  for (int32_t i = 1; i < subc->nkids; ++i) {
    sql_sym_t *sym = itemsym(sqtchild(subc, i));
    if (sym != nullptr) corr.push_back(sym);
  }
  if (!corr.empty()) {
    int64_t at = 0;
    s->carcols = static_cast<sqx_colent_t *>(sqlalloc(ctx, sizeof(sqx_colent_t) * (corr.size() + 1), 0));
    s->ncarcols = static_cast<int32_t>(corr.size());
    for (size_t i = 0; i < corr.size(); ++i) layoutsym(&s->carcols[i], corr[i], &at);
    s->workbuf = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(at > 0 ? at : 1), 0));
    if (st->kind == SQLP_SQ_VALUE || st->kind == SQLP_SQ_EXISTS) st->cachesize = SQLP_SUBQ_CACHE;
  }
  return rc;
}

hs_rc_t sqlplan(sql_stmtctx_t *ctx) {
  if (ctx->stmt == nullptr) return 0;
  sqlp_plan_t plan{};
  plan.ctx = ctx;
  plan.magic = ctx->jtech >= 101 && ctx->jtech <= 104 ? static_cast<int32_t>(ctx->jtech) : 0;
  plan.plljfirst = (ctx->opts.optflags2 & 0x800) != 0 ? 1 : 0;
  lstopsinit(&plan.lst);
  // 1. Symbolic substitution.
  const int32_t sub = sqlpsymsub(&plan);
  if (sub != 0) return sub;
  // 2. The tree before planning.
  if (traceplan(ctx)) {
    xpmsg(SQL_MSGGROUP, SQLP_MSG_BEFORE);
    (void)sqltprint(ctx, ctx->stmt);
  }
  // 3. Parallel group-by, under the option GRPSEL: every AGGR and SORT is offered to the check.
  if (pgbwalk(&plan) != 0) return 1;
  // 4. Simplifications and the join graph pass.
  int32_t rc = sqlpsimp(&plan);
  rc |= sqlpjd(&plan);
  if ((ctx->status & (SQL_ST_ERROR | SQL_ST_EXECFAIL)) != 0) return 1;
  // 5. The statement root.
  switch (ctx->stmt->code) {
    case SQL_SINS: rc |= insertroot(&plan); break;
    case SQL_SUPD: setmethodof(ctx, ensurestep(ctx, ctx->stmt), SQL_SUPD); break;
    case SQL_SVW: rc |= sqlpsvwrc(ctx); break;
    default: break;
  }
  // 6. The main walk; 7. sort reuse; 8. sub-queries; 9. numbering and binding.
  rc |= mainwalk(&plan);
  rc |= sqlpordpass(&plan);
  rc |= subqwalk(&plan);
  rc |= sqlpbind(ctx);
  if (traceplan(ctx)) {
    xpmsg(SQL_MSGGROUP, SQLP_MSG_AFTER);
    (void)sqltprint(ctx, ctx->stmt);
  }
  return rc;
}

hs_rc_t sqlplanfin(sql_stmtctx_t *ctx) {
  if (ctx->stmt == nullptr) return 0;
  sqt_walk_t w{ctx, ctx->stmt, -SQT_PRE, 0};
  while (sql_node_t *n = sqtwalk(&w)) {
    if (n->code != SQL_SORT) continue;
    // An ordered read copies the table source over the sort node, which the walk then goes on below.
    sqldfrsort(ctx, n);
    n->lflags = static_cast<int16_t>(n->lflags & ~SQL_LF_ORDERED);
  }
  return 0;
}
