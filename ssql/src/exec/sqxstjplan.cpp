// Star-join planning (see sqxstjplan.h): a join of one fact table with three or more dimensions, each
// joined to it by one equality, is tested for its shape, its dimensions are classified into the two
// phases and the fact table's indexes pick the strategy; an accepted join is rewritten into an XSTJ node.
#include "sqxstjplan.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hsopt.h"
#include "sqlprep.h"
#include "sqlstarutl.h"
#include "sqlsym.h"
#include "sqltprint.h"
#include "sqtnode.h"
#include "xhlib.h"
#include "xhlsess.h"

namespace {

// Gates the planning notes. It is a wider test than the one in reject: the verbose option turns
// these notes on, while a rejection prints only under the plan option or the same "stj$" trace.
bool tracing(const sql_stmtctx_t *ctx) {
  return (ctx->opts.optflags & SQL_OPT_VERBOSE) != 0 || sqltrace(ctx, "stj$") != 0;
}

bool treetrace(const sql_stmtctx_t *ctx) {
  return (ctx->opts.optflags & SQL_OPT_VERBOSE) != 0 || sqltrace(ctx, "stjtree$") != 0;
}

// Prints why a join stays an ordinary one; it changes nothing and returns nothing, so callers
// write `return reject(...), 0`. `line` is a fixed literal passed by the caller to tell the tests
// apart, and two reasons may share one value.
void reject(const sql_stmtctx_t *ctx, int32_t line, const char *reason) {
  if ((ctx->opts.optflags & SQL_OPT_PLAN) == 0 && sqltrace(ctx, "stj$") == 0) return;
  xpprintf("%3zSTARJOIN: Reject at line %d", line);
  xpprintf("+--Reason=%s", reason);
}

// Null for a null node and for one that is not a SYM, so results can be passed straight on to
// resolve and tableof, which accept null too.
sql_sym_t *symof(const sql_node_t *n) {
  return n != nullptr && n->code == SQL_SYM ? static_cast<sql_sym_t *>(n->symb.sym) : nullptr;
}

// A named expression followed while its expression is a plain symbol; the symbol as it was when an
// expression on the way is not one.
sql_sym_t *resolve(sql_sym_t *s) {
  // With A defined as B and B as column T.x the result is T.x; with B defined as x+1 the result is
  // A itself, not B. The bound of 1000 steps ends the walk on a chain that refers back to itself.
  sql_sym_t *at = s;
  for (int32_t guard = 0; at != nullptr && at->kind == SYM_ASGN && guard < 1000; ++guard) {
    sql_sym_t *next = symof(at->tmp.expr);
    if (next == nullptr) return s;
    at = next;
  }
  return at;
}

// Null for anything but a plain column, so a caller comparing two results must first rule out null
// or two computed operands would look like one table.
sql_tabref_t *tableof(const sql_sym_t *s) {
  return s != nullptr && s->kind == SYM_VAR ? s->var.tabref : nullptr;
}

// The SRC node of a FROM entry, a FIL looked through.
sql_node_t *srcof(sql_node_t *entry) {
  if (entry != nullptr && entry->code == SQL_FIL) entry = sqtchild(entry, 1);
  return entry;
}

// Null when the source reads something other than a TABL leaf, so such a source matches no table
// reference.
sql_tabref_t *srctable(const sql_node_t *src) {
  const sql_node_t *t = sqtchild(src, 1);
  return t != nullptr && t->code == SQL_TABL ? static_cast<sql_tabref_t *>(t->tabl.tabref) : nullptr;
}

void assertline(int32_t line) { xpprintf("STARJOIN: ASSERTION FAILED: FILE=%s LINE=%d\n", "sqxstjplan", line); }

// The subquery codes are tested before the leaf test, so a subquery node is found even if the tree
// counts it as a leaf.
bool hassubq(const sql_node_t *n) {
  if (n == nullptr) return false;
  if (n->code == SQL_SUBQ || n->code == SQL_SUBC) return true;
  if (sqtisleaf(n)) return false;
  for (int32_t i = 0; i < n->nkids; ++i)
    if (hassubq(sqtchild(n, i))) return true;
  return false;
}

// Set by stj_settestmethod and read by stj_methodof, where it stands in for the method of either
// strategy.
stj_method_t g_test = nullptr;

// The dimension thread budget: MAXWHTHREADS, else twice the processors.
int32_t threadbudget() {
  // A MAXWHTHREADS that is missing, unreadable or below 1 falls through to the processor count.
  // hardware_concurrency may return 0 when the count is unknown, and the budget is then 2.
  const hs_opttab_t *t = hsopttab();
  int32_t v = 0, n = 0;
  if (t != nullptr && hsoptget(t, "MAXWHTHREADS", &v, &n) == 0 && v >= 1) return v;
  const unsigned c = std::thread::hardware_concurrency();
  return static_cast<int32_t>(c > 0 ? 2 * c : 2);
}

// The library record of a libref: the options of its assignment. An unknown libref is an error.
hs_rc_t libinfo(const char *libref, stj_lib_t *lib) {
  // Librefs are fixed 8-byte fields without a terminator, hence memcpy. The name is stored before
  // the lookup, so it stays in the record even when the lookup fails; the caller relies on this
  // for the default library.
  xh_libinfo_t info{};
  std::memcpy(info.libref, libref, 8);
  std::memcpy(lib->name, libref, 8);
  const hs_rc_t rc = xhlinfo(&info);
  if (rc != 0) return rc;
  lib->options = info.options;
  return 0;
}

// The row layout of a source step from the source's select list: one entry per item, numbers on 8-byte
// boundaries, texts packed after each other. 0, or 0x80040070 for an item that is no column of either kind.
hs_rc_t layout(sql_stmtctx_t *ctx, sqx_step_t *s, const sql_node_t *list) {
  // A number, a text of 3, a text of 2 and a number get offsets 0, 8, 11 and 16: the texts end at
  // 13 and the second number moves up to 16. The record length is then 24. One entry more than
  // needed is allocated, so an empty list still gets an array.
  const int32_t n = list != nullptr && !sqtisleaf(list) ? list->nkids : 0;
  s->outcols = static_cast<sqx_colent_t *>(sqlalloc(ctx, sizeof(sqx_colent_t) * static_cast<size_t>(n + 1), 0));
  s->noutcols = n;
  int64_t at = 0;
  for (int32_t i = 0; i < n; ++i) {
    const sql_node_t *item = sqtchild(list, i);
    sql_sym_t *sym = symof(item);
    if (sym == nullptr || (sym->type != 1 && sym->type != 2)) return STJ_RC_TREE;
    sqx_colent_t &e = s->outcols[i];
    e.sym = sym;
    e.type = sym->type;
    e.length = sym->type == 1 ? 8 : sym->length;
    if (sym->type == 1) at = (at + 7) / 8 * 8;
    e.offset = e.offset2 = at;
    at += e.length;
  }
  // The record is rounded up to 8 as well, so that rows laid one after another keep their numbers
  // on 8-byte boundaries.
  s->reclen = (at + 7) / 8 * 8;
  return 0;
}

// Names the fact columns of the phase-1 dimensions as they stand at the call. Both calls come
// before any dimension is moved, so the list shows the full set of columns an index would have to
// lead with.
void traceneeds(const stj_state_t *st, const sql_tabref_t *fact) {
  std::string cols;
  for (int32_t i = 0; i < st->nphase1; ++i) {
    const sql_sym_t *f = st->phase1[i]->factsym;
    if (i > 0) cols += " ";
    cols.append(f->name, static_cast<size_t>(f->namelen));
  }
  xpprintf("%3zSTARJOIN FACT TABLE=%*s: NEEDS INDEX USING (%s)", static_cast<int>(fact->namelen), fact->name,
           cols.c_str());
}

// Finds the phase-1 dimension joined on this fact column. When two dimensions join on the same
// column the first one is reported; `*which` is left as it was when none matches.
bool isfactcol(const stj_state_t *st, int32_t colnum, int32_t *which) {
  for (int32_t i = 0; i < st->nphase1; ++i)
    if (st->phase1[i]->factsym->ordinal == colnum) {
      *which = i;
      return true;
    }
  return false;
}

// Phase-1 dimension i becomes a phase-2 dimension.
void tophase2(stj_dim_t *d) { d->flags = (d->flags & ~STJ_PHASE1) | STJ_PHASE2; }

// Rebuilds the recursion order after dimensions moved: phase-1 records first as given, then every
// phase-2 record; the fact and dimension SYM arrays follow the records.
void reorder(stj_state_t *st, stj_dim_t **p1, int32_t np1) {
  // Dimensions leaving phase 1 must have gone through tophase2 first: the second loop selects by
  // flag, and a dimension that is neither in p1 nor flagged would drop out of the order and leave
  // the array short of n entries.
  int32_t k = 0;
  for (int32_t i = 0; i < np1; ++i) st->phase1[k++] = p1[i];
  for (int32_t i = 0; i < st->n; ++i) {
    stj_dim_t *d = &st->dims[i];
    if ((d->flags & STJ_PHASE2) != 0) st->phase1[k++] = d;
  }
  st->nphase1 = np1;
  st->nphase2 = st->n - np1;
  // The two SYM arrays and each record's `order` are indexed by recursion position, so all three
  // must be rewritten together whenever phase1 changes.
  for (int32_t i = 0; i < st->n; ++i) {
    st->factsyms[i] = st->phase1[i]->factsymnode;
    st->dimsyms[i] = st->phase1[i]->dimsymnode;
    st->phase1[i]->order = i;
  }
}

void tracemoved(const stj_state_t *st, const sql_tabref_t *fact, stj_dim_t *const *moved, int32_t n) {
  if (n == 0 || !tracing(st->ctx)) return;
  std::string text;
  for (int32_t i = 0; i < n; ++i) {
    if (i > 0) text += "; ";
    text.append(moved[i]->tabref->name, static_cast<size_t>(moved[i]->tabref->namelen));
    text += "(";
    text.append(moved[i]->factsym->name, static_cast<size_t>(moved[i]->factsym->namelen));
    text += ")";
  }
  xpprintf("%3zFACT TABLE=%*s PHASE1 DIMENSIONS MOVED TO PHASE2=(%s)", static_cast<int>(fact->namelen), fact->name,
           text.c_str());
}

}  // namespace

void stj_settestmethod(stj_method_t method) { g_test = method; }

// Strategy 0 gives null even with a test method set. stj_analyze takes a null result as "strategy
// not available" and stj_plan uses it to decide whether a failed analysis matters.
stj_method_t stj_methodof(int32_t strategy) {
  if (strategy != 0 && g_test != nullptr) return g_test;
  if (strategy == STJ_COMPOSITE) return stj_composite;
  if (strategy == STJ_INSETSTRAT) return stj_inset;
  return nullptr;
}

// Examines the children of `node` and everything below them, not the code of `node` itself. A null
// clause or a leaf gives 1, so a source without a WHERE passes.
int32_t stj_nosubq(const sql_node_t *node) {
  if (node == nullptr || sqtisleaf(node)) return 1;
  for (int32_t i = 0; i < node->nkids; ++i)
    if (hassubq(sqtchild(node, i))) return 0;
  return 1;
}

// The return value is 0 on every path; the verdict is in *ok. The plan's tree pointers and counts
// are filled in only after the last test has passed, so a rejected join leaves them as the caller
// set them.
int32_t stj_check(stj_plan_t *plan, sql_node_t *join, int32_t *ok) {
  sql_stmtctx_t *ctx = plan->ctx;
  *ok = 0;
  if (treetrace(ctx)) {
    xpprintf("%3zSTARJOIN:  join tree being analyzed\n");
    (void)sqltprint(ctx, join);
  }
  if (join == nullptr || join->code != SQL_JOIN) return reject(ctx, 3088, "Expected SQL_JOIN"), 0;
  sql_node_t *obj = sqtchild(join, 0);
  if (obj == nullptr || obj->code != SQL_OBJ) return reject(ctx, 3106, "Expected SQL_JOIN node 0 to be SQL_OBJ"), 0;
  int32_t computed = 0;
  for (int32_t i = 0; i < obj->nkids; ++i) {
    const sql_node_t *item = sqtchild(obj, i);
    if (item == nullptr || (item->code != SQL_NAME && item->code != SQL_SYM))
      return reject(ctx, 3155, "OBJ node is not SQL_NAME"), 0;
    sql_sym_t *s = symof(item);
    // An unresolved NAME item has no symbol to follow and is accepted as it is.
    if (s == nullptr) continue;
    if (s->kind != SYM_VAR && s->kind != SYM_ASGN) return reject(ctx, 3149, "OBJECT symtype is not SYM_VAR"), 0;
    // Follows a named expression to its column. The first expression that is no plain symbol makes
    // the item computed, and that count later decides whether stj_plan turns the JOIN itself into
    // the XSTJ node or puts a FIL above it.
    for (int32_t guard = 0; s != nullptr && s->kind == SYM_ASGN && guard < 1000; ++guard) {
      if (s->tmp.expr == nullptr) return reject(ctx, 3136, "OBJECT SYM_ASGN expr is NULL"), 0;
      sql_sym_t *next = symof(s->tmp.expr);
      if (next == nullptr) {
        ++computed;
        break;
      }
      s = next;
    }
  }
  sql_node_t *from = sqtchild(join, 1);
  if (from == nullptr || from->code != SQL_FROM) return reject(ctx, 3171, "Expected SQL_JOIN node 1 to be SQL_FROM"), 0;
  // Three entries are the least accepted: the fact table and two dimensions. It also guarantees
  // the two equalities that the search for the fact table reads below.
  if (from->nkids < 3) return reject(ctx, 3176, "SQL_FROM child count LT 3 does not warrant STARJOIN"), 0;
  for (int32_t i = 0; i < from->nkids; ++i) {
    sql_node_t *e = sqtchild(from, i);
    if (e != nullptr && e->code == SQL_FIL && sqtchild(e, 2) != nullptr)
      return reject(ctx, 3192, "SQL_FROM FIL node contains WHERE clause"), 0;
    sql_node_t *src = srcof(e);
    if (src == nullptr || src->code != SQL_SRC) return reject(ctx, 3205, "SQL_FROM not a SRC node"), 0;
    const sql_node_t *tabl = sqtchild(src, 1);
    if (tabl == nullptr || tabl->code != SQL_TABL) return reject(ctx, 3218, "SRC node 1 is NOT a TABL node"), 0;
    const auto *t = static_cast<const sql_tabref_t *>(tabl->tabl.tabref);
    if (t != nullptr && t->nobs == 0) return reject(ctx, 3224, "Empty FROM data set"), 0;
    if (stj_nosubq(sqtchild(src, 2)) == 0) return reject(ctx, 3233, "SRC WHERE clause contains SUBC or SUBQ"), 0;
  }
  sql_node_t *land = sqtchild(join, 2);
  if (land == nullptr || land->code != SQL_LAND) return reject(ctx, 3253, "Expected SQL_JOIN 2nd node to be SQL_LAND"), 0;
  // One equality per dimension: four tables need exactly three. Together with the later tests,
  // that each equality touches the fact table and each dimension is used once, this leaves no join
  // between dimensions.
  if (land->nkids != from->nkids - 1) return reject(ctx, 3258, "SQL_LAND join count NOT equal to NDIMS"), 0;
  for (int32_t i = 0; i < land->nkids; ++i) {
    const sql_node_t *c = sqtchild(land, i);
    if (c == nullptr || c->code != SQL_CEQ) return reject(ctx, 3272, "Not SQL_CEQ node"), 0;
  }
  // The fact table: the first pair of SYM_VAR operands of one table among the first two equalities.
  const sql_node_t *c0 = sqtchild(land, 0), *c1 = sqtchild(land, 1);
  // With F.a = D1.k and D2.k = F.b the pair a=0, b=1 meets on F. The operands are taken as written
  // here, without resolve, so a named expression does not identify the fact table although it is
  // accepted in the equalities afterwards.
  sql_tabref_t *fact = nullptr;
  for (int32_t a = 0; a < 2 && fact == nullptr; ++a)
    for (int32_t b = 0; b < 2 && fact == nullptr; ++b) {
      const sql_sym_t *x = symof(sqtchild(c0, a)), *y = symof(sqtchild(c1, b));
      if (tableof(x) != nullptr && tableof(x) == tableof(y)) fact = tableof(x);
    }
  if (fact == nullptr) return reject(ctx, 3316, "Common FACTDS not found"), 0;
  sql_node_t *factsrc = nullptr;
  for (int32_t i = 0; i < from->nkids && factsrc == nullptr; ++i) {
    sql_node_t *src = srcof(sqtchild(from, i));
    if (srctable(src) == fact) factsrc = src;
  }
  if (factsrc == nullptr) return reject(ctx, 3333, "Common FACT table not found"), 0;
  // Here both sides are resolved, so an operand that is a named expression for a fact column
  // counts as that column.
  for (int32_t i = 0; i < land->nkids; ++i) {
    const sql_node_t *c = sqtchild(land, i);
    if (tableof(resolve(symof(sqtchild(c, 0)))) != fact && tableof(resolve(symof(sqtchild(c, 1)))) != fact)
      return reject(ctx, 3344, "FACT must be referenced in each join condition"), 0;
  }
  if (stj_nosubq(sqtchild(factsrc, 2)) == 0) return reject(ctx, 3358, "FACT WHERE clause contains SUBC or SUBQ"), 0;
  int32_t filtered = 0, unfiltered = 0;
  for (int32_t i = 0; i < from->nkids; ++i) {
    sql_node_t *src = srcof(sqtchild(from, i));
    if (src == factsrc) continue;
    const sql_tabref_t *t = srctable(src);
    // Counts equalities, not operands. Exactly one is needed, because stj_analyze makes one
    // dimension record from each equality and looks up its source by the table.
    int32_t uses = 0;
    for (int32_t k = 0; k < land->nkids; ++k) {
      const sql_node_t *c = sqtchild(land, k);
      if (tableof(resolve(symof(sqtchild(c, 0)))) == t || tableof(resolve(symof(sqtchild(c, 1)))) == t) ++uses;
    }
    if (uses == 0) return reject(ctx, 3403, "DIM TABLE NOT USED IN JOIN PREDICATE"), 0;
    if (uses > 1) return reject(ctx, 3403, "DIM TABLE USED IN MORE THAN 1 JOIN PREDICATE"), 0;
    if (sqtchild(src, 2) != nullptr) ++filtered;
    else ++unfiltered;
  }
  // At least one dimension must have a WHERE. This also ensures that phase 1 is not empty when
  // stj_analyze classifies the dimensions.
  if (filtered == 0) return reject(ctx, 3432, "TOO FEW FILTERED DIMENSIONS"), 0;
  plan->join = join;
  plan->from = from;
  plan->land = land;
  plan->factsrc = factsrc;
  plan->facttabl = sqtchild(factsrc, 1);
  plan->factwhere = sqtchild(factsrc, 2);
  plan->nfiltered = filtered;
  plan->nunfiltered = unfiltered;
  plan->ncomputed = computed;
  *ok = 1;
  return 0;
}

// There are three outcomes: a nonzero code is an error, 0 with *out null is a rejection with the
// join tree untouched, and 0 with *out set is an accepted join. stj_check must have filled the
// plan before.
hs_rc_t stj_analyze(stj_plan_t *plan, sql_node_t *join, stj_state_t **out) {
  sql_stmtctx_t *ctx = plan->ctx;
  *out = nullptr;
  sql_node_t *land = plan->land, *from = plan->from;
  if (land == nullptr || from == nullptr) {
    assertline(__LINE__);
    return 0;
  }
  const int32_t n = land->nkids;
  // The code below counts on sqlalloc handing out zeroed memory: flags are or-ed in, counters are
  // incremented, and primary, factindex, bestindex and strategy are tested before anything has
  // been assigned to them.
  auto *st = static_cast<stj_state_t *>(sqlalloc(ctx, sizeof(stj_state_t), 0));
  st->dims = static_cast<stj_dim_t *>(sqlalloc(ctx, sizeof(stj_dim_t) * static_cast<size_t>(n), 0));
  st->lmap = static_cast<stj_lmap_t *>(sqlalloc(ctx, sizeof(stj_lmap_t) * static_cast<size_t>(n), 0));
  st->factsyms = static_cast<sql_node_t **>(sqlalloc(ctx, sizeof(sql_node_t *) * static_cast<size_t>(n), 0));
  st->dimsyms = static_cast<sql_node_t **>(sqlalloc(ctx, sizeof(sql_node_t *) * static_cast<size_t>(n), 0));
  st->phase1 = static_cast<stj_dim_t **>(sqlalloc(ctx, sizeof(stj_dim_t *) * static_cast<size_t>(n), 0));
  st->n = n;
  st->ctx = ctx;
  st->plan = plan;
  st->rowsperbuf = 1000;
  st->nbufs = 2;
  st->dimblock = 0x400000;
  // starphs1 can raise this row limit but not lower it below 100.
  st->fullread = std::max(100.0, static_cast<double>(ctx->starphs1));
  st->threadbudget = threadbudget();
  // Bits used below: 0x1 puts every dimension without a WHERE into phase 1, 0x4 refuses a
  // multi-column fact index that covers only part of phase 1, 0x8 ignores single-column fact
  // indexes for single dimensions, and 0x10 leaves the best-prefix index unset.
  const int64_t magic = ctx->starmagic;
  const bool tr = tracing(ctx);
  const auto *facttab = static_cast<sql_tabref_t *>(plan->facttabl->tabl.tabref);
  // The dimensions, in the order of their equalities.
  for (int32_t i = 0; i < n; ++i) {
    sql_node_t *c = sqtchild(land, i);
    sql_node_t *fs = sqtchild(c, 0), *ds = sqtchild(c, 1);
    // The equality may be written either way round. Only the local pointers are swapped, so that
    // fs is the fact side and ds the dimension side; the LAND node keeps its order.
    if (tableof(resolve(symof(fs))) != facttab) std::swap(fs, ds);
    if (tableof(resolve(symof(fs))) != facttab) return stj_error(ctx, STJ_RC_TREE, "sqxstjplan", __LINE__);
    sql_sym_t *dsym = resolve(symof(ds));
    sql_tabref_t *dtab = tableof(dsym);
    sql_node_t *dsrc = nullptr;
    for (int32_t k = 0; k < from->nkids && dsrc == nullptr; ++k) {
      sql_node_t *src = srcof(sqtchild(from, k));
      if (src != plan->factsrc && srctable(src) == dtab) dsrc = src;
    }
    if (dsrc == nullptr || dtab == nullptr) return stj_error(ctx, STJ_RC_TREE, "sqxstjplan", __LINE__);
    stj_dim_t *d = &st->dims[i];
    d->start = stj_dimstart;
    d->close = stj_dimclose;
    d->state = st;
    d->src = dsrc;
    d->tabl = sqtchild(dsrc, 1);
    d->where = sqtchild(dsrc, 2);
    d->tabref = dtab;
    d->dimsymnode = ds;
    d->dimsym = dsym;
    d->factsymnode = fs;
    d->factsym = resolve(symof(fs));
    // 0 is a valid column entry, so -1 marks a join column not yet found in the step's layout.
    d->joinent = -1;
    // All dimensions point at the one stop field of the state, so setting it is seen by each of
    // them.
    d->stop = &st->stop;
    d->nrows = dtab->nobs;
    // The primary index: the fewest columns among those led by the join column.
    xik_key_t *list = nullptr;
    if (dtab->member != nullptr) {
      // An engine without index lists answers as a table without indexes.
      const hs_rc_t rc = xikobtn(dtab->member, &list);
      if (rc != 0 && rc != XIK_RC_NOKEYS && rc != XIK_RC_NOOP) return stj_error(ctx, rc, "sqxstjplan", __LINE__);
      if (rc != 0) list = nullptr;
    }
    bool longer = false;
    // The index must start with the join column; a single-column one ends the search, since
    // nothing shorter can follow.
    for (xik_key_t *k = list; k != nullptr; k = k->next) {
      if (k->ncols < 1 || k->slot()[0].colnum != dsym->ordinal) continue;
      if (d->primary == nullptr || k->ncols < d->primary->ncols) d->primary = k;
      if (k->ncols == 1) break;
    }
    // An index with further columns is given up again: only a single-column index serves as
    // primary. `longer` remembers this just to choose the wording of the note below.
    if (d->primary != nullptr && d->primary->ncols > 1) {
      longer = true;
      d->primary = nullptr;
    }
    if (d->primary != nullptr) {
      xik_stat_t stats{};
      // An index whose statistics cannot be read is treated as absent, which may cost the strategy
      // or the phase-2 lookup but does not fail the statement.
      if (xikstat(dtab->member, d->primary, &stats) != 0) {
        d->primary = nullptr;
      } else {
        bool replaced = false;
        d->distinct = stats.distinct;
        // Without a distinct count the row count stands in for it, which makes avgrows 1. Because
        // the figure is assumed, `replaced` then keeps STJ_UNIQUE off, even for an index flagged
        // unique.
        if (d->distinct == 0) {
          d->distinct = dtab->nobs > 0 ? dtab->nobs : 0;
          replaced = true;
          if (tr)
            xpprintf("%3ZUSING NON-VERIFIED UNIQUE INDEX for CLUSTER DIMENSION=%*s", static_cast<int>(dtab->namelen),
                     dtab->name);
        }
        // Average rows per key value: 1000 rows with 250 distinct values give 4.0. The test keeps
        // a table without a positive row count from dividing by zero.
        d->avgrows = d->distinct > 0 ? static_cast<double>(dtab->nobs) / static_cast<double>(d->distinct) : 0.0;
        // A real distinct count equal to the row count proves uniqueness even when the index was
        // not created as unique.
        if (!replaced && ((d->primary->flags & XIK_UNIQUE) != 0 || d->distinct == dtab->nobs)) d->flags |= STJ_UNIQUE;
        ++st->nprimary;
      }
    }
    if (d->primary == nullptr && tr)
      xpprintf(longer ? "%3ZNO SIMPLE PRIMARY INDEX for DIMENSION=%*s" : "%3ZNO PRIMARY INDEX for DIMENSION=%*s",
               static_cast<int>(dtab->namelen), dtab->name);
  }
  // Classification: phase-1 dimensions from the front, phase-2 ones from the end.
  int32_t front = 0, back = n - 1;
  for (int32_t i = 0; i < n; ++i) {
    stj_dim_t *d = &st->dims[i];
    const double rows = static_cast<double>(d->tabref->nobs);
    const char *name = d->tabref->name;
    const int len = d->tabref->namelen;
    // A dimension with a WHERE goes to phase 1 whatever its size; the row limit is tested only for
    // the others.
    if (d->where != nullptr) {
      d->flags |= STJ_PHASE1 | STJ_THREAD;
      if (tr) xpprintf("%3zPHASE1 PLAN: DIM=%*s USE DIMDRIVER with FILTERED READ", len, name);
    } else if ((magic & 0x1) != 0 || rows <= st->fullread) {
      const sql_sortinfo_t *so = d->tabref->sortinfo;
      // Only the first sort key matters: a table sorted by the join column gets STJ_SEQREAD in
      // place of STJ_THREAD.
      const bool sorted = so != nullptr && so->nkeys > 0 && so->keys != nullptr && so->keys[0] == d->dimsym->ordinal;
      d->flags |= STJ_PHASE1 | (sorted ? STJ_SEQREAD : STJ_THREAD);
      if (tr) xpprintf("%3zPHASE1 PLAN: DIM=%*s USE DIMDRIVER with FULL READ of %.0f rows", len, name, rows);
    } else {
      d->flags |= STJ_PHASE2;
      if (tr) xpprintf("%3zPHASE1 PLAN: DIM=%*s NONE, requires FULL READ of %.0f rows", len, name, rows);
    }
    // Filling from both ends needs no second pass, but phase 2 comes out reversed. If dimensions 0
    // and 2 are phase 1 and 1 and 3 are phase 2, the order becomes 0, 2, 3, 1.
    const int32_t at = (d->flags & STJ_PHASE1) != 0 ? front++ : back--;
    st->phase1[at] = d;
    st->factsyms[at] = d->factsymnode;
    st->dimsyms[at] = d->dimsymnode;
    d->order = at;
  }
  st->nphase1 = front;
  st->nphase2 = n - front;
  // front and back together place each dimension once, so the sum is n; the plan's counts come
  // from stj_check's own walk over the FROM list and must agree with it.
  if (st->nphase1 + st->nphase2 != plan->nfiltered + plan->nunfiltered) {
    reject(ctx, 2912, "BUGCHECK: Consistency check failed");
    return 0;
  }
  // The fact table's indexes over the phase-1 join columns.
  xik_key_t *flist = nullptr;
  if (facttab->member != nullptr) {
    const hs_rc_t rc = xikobtn(facttab->member, &flist);
    if (rc != 0) flist = nullptr;
    // A fact table without indexes goes on with an empty list and is rejected later for want of a
    // strategy; any other failure ends the analysis.
    if (rc != 0 && rc != XIK_RC_NOKEYS && rc != XIK_RC_NOOP) {
      xpprintf("%1zSTARJOIN: The indexes of FACT TABLE=%*s cannot be read (line %d)", static_cast<int>(facttab->namelen),
               facttab->name, 1952);
      return stj_error(ctx, rc, "sqxstjplan", 1952);
    }
  }
  for (xik_key_t *k = flist; k != nullptr; k = k->next) {
    int32_t matched = 0, which = -1;
    // Counts the leading key columns that are phase-1 join columns and stops at the first that is
    // not. With phase-1 columns a and b, an index (a, b, x) gives 2, (a, x, b) gives 1 and (x, a)
    // gives 0.
    while (matched < k->ncols && isfactcol(st, k->slot()[matched].colnum, &which)) {
      // The first single-column index on the column is kept; later ones neither replace it nor
      // count again, so nsimple is the number of dimensions that have one.
      if (matched == 0 && k->ncols == 1 && (magic & 0x8) == 0 && st->phase1[which]->factindex == nullptr) {
        st->phase1[which]->factindex = k;
        ++st->nsimple;
      }
      ++matched;
    }
    if ((magic & 0x10) != 0 || matched == 0) continue;
    // The longest prefix wins, and on a tie the index with fewer columns: (a, b) is preferred to
    // (a, b, x), as both match 2.
    if (st->bestindex == nullptr || matched > st->bestprefix ||
        (matched == st->bestprefix && k->ncols < st->bestindex->ncols)) {
      st->bestindex = k;
      st->bestprefix = matched;
    }
  }
  const int32_t F = st->nphase1, S = st->nsimple, P = st->nprimary;
  const bool covers = st->bestindex != nullptr && st->bestprefix >= F;
  const bool proposed = st->bestindex != nullptr && ((magic & 0x4) == 0 || covers);
  // IN-SET needs one single-column fact index at least and a primary index on every dimension.
  // With three phase-1 dimensions of which two have their own fact index, an index covering all
  // three still makes it COMPOSITE; when all three have one, IN-SET stays. Otherwise a proposed
  // prefix index gives COMPOSITE, and without one the strategy remains 0.
  if (S >= 1 && P == n) st->strategy = covers && S != F ? STJ_COMPOSITE : STJ_INSETSTRAT;
  else if (proposed) st->strategy = STJ_COMPOSITE;
  if (st->strategy == 0) {
    reject(ctx, 2928, "Rejected FACT Phase1 plan");
    if (tr) traceneeds(st, facttab);
    return 0;
  }
  std::vector<stj_dim_t *> keep, moved;
  if (st->strategy == STJ_COMPOSITE) {
    if (!covers && tr) {
      xpprintf("%3zSTARJOIN FACT table join index may not be optimal");
      traceneeds(st, facttab);
    }
    // Picks one phase-1 dimension for each matched key column. The search in `keep` stops a
    // dimension from being taken twice; a second dimension joined on the same fact column is not
    // picked and ends up in `moved`.
    for (int32_t c = 0; c < st->bestprefix; ++c)
      for (int32_t i = 0; i < F; ++i)
        if (st->phase1[i]->factsym->ordinal == st->bestindex->slot()[c].colnum &&
            std::find(keep.begin(), keep.end(), st->phase1[i]) == keep.end()) {
          keep.push_back(st->phase1[i]);
          break;
        }
    for (int32_t i = 0; i < F; ++i)
      if (std::find(keep.begin(), keep.end(), st->phase1[i]) == keep.end()) moved.push_back(st->phase1[i]);
    // Each matched key column must have yielded a dimension; a shortfall means the records
    // contradict the prefix just counted.
    if (static_cast<int32_t>(keep.size()) != st->bestprefix) return stj_error(ctx, STJ_RC_TREE, "sqxstjplan", __LINE__);
    st->probeindex = st->bestindex;
  } else {
    // Under IN-SET a dimension stays in phase 1 only with its own single-column fact index. S >= 1
    // was a condition of the strategy, so `keep` is not empty.
    for (int32_t i = 0; i < F; ++i) (st->phase1[i]->factindex != nullptr ? keep : moved).push_back(st->phase1[i]);
  }
  // The flags must change before reorder runs, as it collects the phase-2 records by flag.
  for (stj_dim_t *d : moved) tophase2(d);
  if (!moved.empty()) {
    reorder(st, keep.data(), static_cast<int32_t>(keep.size()));
    tracemoved(st, facttab, moved.data(), static_cast<int32_t>(moved.size()));
  }
  // Phase-2 dimensions are looked up through their primary index.
  bool lacking = false;
  // Tested after the moves, since a filtered dimension pushed out of phase 1 now needs a primary
  // index too. Only COMPOSITE can fail here: IN-SET was chosen with a primary index on all
  // dimensions.
  for (int32_t i = st->nphase1; i < n; ++i) lacking = lacking || st->phase1[i]->primary == nullptr;
  if (lacking) {
    reject(ctx, 2951, "Rejected DIMENSION Phase2 plan");
    if (tr) {
      xpprintf("%3zSTARJOIN DIMENSION LOOKUPS NEEDED:");
      for (int32_t i = st->nphase1; i < n; ++i) {
        const stj_dim_t *d = st->phase1[i];
        xpprintf("+--TABLE=%*s: NEEDS INDEX=%*s", static_cast<int>(d->tabref->namelen), d->tabref->name,
                 static_cast<int>(d->dimsym->namelen), d->dimsym->name);
      }
    }
    return 0;
  }
  if (tr) xpprintf("%3zSTARJOIN using %s strategy", st->strategy == STJ_COMPOSITE ? "COMPOSITE" : "IN-SET");
  st->method = stj_methodof(st->strategy);
  if (st->method == nullptr) {
    // The strategies' methods are not built: the join stays an ordinary join rather than fail at run time.
    reject(ctx, 2960, "STRATEGY NOT AVAILABLE");
    return 0;
  }
  // The library records the worker threads assign from, asked once the join is taken.
  {
    xh_libinfo_t info{};
    // A blank libref is looked up only for its return code; nothing in `info` is read afterwards,
    // and the buffer is taken only if the lookup succeeded.
    std::memset(info.libref, ' ', 8);
    if (xhlinfo(&info) == 0) st->libbuf = xhlbuf(&st->libbuflen);
  }
  std::memcpy(st->deflib.name, xhldef(), 8);
  (void)libinfo(st->deflib.name, &st->deflib);
  // Unlike the default library, whose result is ignored above, the librefs of the fact table and
  // the dimensions must be known or the analysis ends in an error.
  if (hs_rc_t rc = libinfo(plan->facttabl->tabl.libref, &st->factlib); rc != 0)
    return stj_error(ctx, rc, "sqxstjplan", __LINE__);
  for (int32_t i = 0; i < n; ++i)
    if (hs_rc_t rc = libinfo(st->dims[i].tabl->tabl.libref, &st->dims[i].lib); rc != 0)
      return stj_error(ctx, rc, "sqxstjplan", __LINE__);
  // Taken: the dimension SYM nodes and TABL leaves point at their records.
  for (int32_t i = 0; i < n; ++i) {
    // From here on the tree is changed, so no later step rejects the join: a failure below is
    // returned as an error.
    st->dims[i].dimsymnode->data = &st->dims[i];
    st->dims[i].tabl->data = &st->dims[i];
  }
  st->init = stj_init;
  st->open = stj_open;
  st->getrec = stj_getrec;
  st->term = stj_term;
  // Every source's step with its row layout.
  for (int32_t i = 0; i < from->nkids; ++i) {
    sql_node_t *src = srcof(sqtchild(from, i));
    if (src == nullptr || src->code != SQL_SRC) {
      assertline(__LINE__);
      continue;
    }
    const sql_node_t *list = sqtchild(src, 0);
    if (list == nullptr || list->code != SQL_OBJ) assertline(__LINE__);
    sqx_step_t *s = sqxstepnew2(ctx, src);
    if (s == nullptr) return stj_error(ctx, STJ_RC_TREE, "sqxstjplan", __LINE__);
    if (hs_rc_t rc = layout(ctx, s, list); rc != 0) return stj_error(ctx, rc, "sqxstjplan", __LINE__);
    if (src == plan->factsrc) st->factstep = s;
    // No dimension record has the fact source as its src, so for that source the loop changes
    // nothing and the step is reached through factstep.
    for (int32_t k = 0; k < n; ++k)
      if (st->dims[k].src == src) {
        stj_dim_t *d = &st->dims[k];
        d->step = s;
        // Finds which column of the dimension's row carries the join key. Both sides are compared
        // as resolved symbols; joinent stays -1 when the source does not select the column.
        for (int32_t e = 0; e < s->noutcols; ++e)
          if (resolve(static_cast<sql_sym_t *>(s->outcols[e].sym)) == d->dimsym) d->joinent = e;
      }
  }
  (void)join;
  *out = st;
  return 0;
}

namespace {

// Adds the column (its symbol resolved) to the XSTJ select list once.
void addcol(sql_stmtctx_t *ctx, sql_node_t *list, sql_node_t *item) {
  // Columns are the same when their symbols are the same object. A duplicate of the node is
  // appended, so the list does not share nodes with the expression or select list it came from.
  const sql_sym_t *s = symof(item);
  for (int32_t i = 0; i < list->nkids; ++i)
    if (symof(sqtchild(list, i)) == s) return;
  sqtsetchild(ctx, list, -1, sqtdup(ctx, item));
}

// The FROM source whose select list holds the symbol, null when none does.
sql_node_t *stj_findsymfrom(sql_node_t *from, const sql_sym_t *s) {
  // Compares the symbols as they stand in the lists, without resolving them, so the caller passes
  // a resolved column.
  for (int32_t i = 0; i < from->nkids; ++i) {
    sql_node_t *src = srcof(sqtchild(from, i));
    const sql_node_t *list = sqtchild(src, 0);
    for (int32_t k = 0; list != nullptr && !sqtisleaf(list) && k < list->nkids; ++k)
      if (symof(sqtchild(list, k)) == s) return src;
  }
  return nullptr;
}

// Every plain column of an expression, added to the list; false when one is found in no source.
bool addused(sql_stmtctx_t *ctx, sql_node_t *list, sql_node_t *from, sql_node_t *expr) {
  if (expr == nullptr) return true;
  if (expr->code == SQL_SYM) {
    sql_sym_t *s = symof(expr);
    // A named expression is searched through its definition; a symbol of any other kind, or none,
    // adds no column and counts as success.
    if (s == nullptr || s->kind != SYM_VAR) return s == nullptr || s->kind != SYM_ASGN || addused(ctx, list, from, s->tmp.expr);
    if (stj_findsymfrom(from, s) == nullptr) return false;
    addcol(ctx, list, expr);
    return true;
  }
  if (sqtisleaf(expr)) return true;
  for (int32_t i = 0; i < expr->nkids; ++i)
    if (!addused(ctx, list, from, sqtchild(expr, i))) return false;
  return true;
}

}  // namespace

// For a select list of a and c, with c defined as a+b, the XSTJ node gets the list (a, b), the
// OBJE list gets the definition of c, and the JOIN, turned into a FIL, still delivers (a, c).
// Called only when stj_check counted a computed item. On an error the JOIN has not been altered
// yet.
hs_rc_t stj_mkxstj(sql_stmtctx_t *ctx, sql_node_t *join, sql_node_t *from, int32_t code, sql_node_t **out) {
  *out = nullptr;
  sql_node_t *obj = sqtchild(join, 0);
  sql_node_t *x = sqtnew(ctx, code);
  sql_node_t *xlist = sqtnew(ctx, SQL_OBJ);
  sql_node_t *obje = sqtnew(ctx, SQL_OBJE);
  for (int32_t i = 0; obj != nullptr && i < obj->nkids; ++i) {
    sql_node_t *item = sqtchild(obj, i);
    sql_sym_t *s = symof(item);
    if (s == nullptr) continue;
    if (s->kind == SYM_VAR) {
      if (stj_findsymfrom(from, s) == nullptr) return stj_error(ctx, STJ_RC_NOCOL, "sqxstjplan", __LINE__);
      addcol(ctx, xlist, item);
      continue;
    }
    sql_sym_t *r = resolve(s);
    // A renamed column needs no computation: the XSTJ list gets a copy of the item pointing at the
    // base column, while the FIL's list keeps the name.
    if (r != s && r->kind == SYM_VAR) {
      if (stj_findsymfrom(from, r) == nullptr) return stj_error(ctx, STJ_RC_NOCOL, "sqxstjplan", __LINE__);
      sql_node_t *leaf = sqtnew(ctx, SQL_SYM);
      sqtcopy1(item, leaf);
      leaf->symb.sym = r;
      addcol(ctx, xlist, leaf);
      continue;
    }
    // A computed item: its definition goes to the FIL's list, its columns to the XSTJ select list.
    sql_node_t *def = sqtnew(ctx, SQL_ASGN);
    sqtsetchild(ctx, def, 0, sqtdup(ctx, item));
    sqtsetchild(ctx, def, 1, sqtdup(ctx, s->tmp.expr));
    sqtsetchild(ctx, obje, -1, def);
    if (!addused(ctx, xlist, from, s->tmp.expr)) return stj_error(ctx, STJ_RC_NOCOL, "sqxstjplan", __LINE__);
  }
  sqtsetchild(ctx, x, 0, xlist);
  sqtsetchild(ctx, x, 1, sqtnew(ctx, SQL_EXTL));
  // The JOIN becomes a FIL over the XSTJ node, its own select list kept.
  for (int32_t i = 1; i < join->nkids; ++i) sqtsetchild(ctx, join, i, nullptr);
  // The FROM and LAND nodes are detached from the tree by now, but the plan and the dimension
  // records still point at them. The FIL holds its select list as child 0, the XSTJ node as child
  // 1 and the computed definitions as child 6.
  join->code = SQL_FIL;
  sqtsetchild(ctx, join, 1, x);
  sqtsetchild(ctx, join, 6, obje);
  *out = x;
  return 0;
}

// Returns 0 with *skip 0 when the join is left to ordinary planning and 0 with *skip 1 when it has
// become a star join. A nonzero result is an error, with SQL_ST_ERROR set in the context.
int32_t stj_plan(sql_stmtctx_t *ctx, sql_node_t *join, int32_t *skip) {
  *skip = 0;
  stj_plan_t plan{};
  plan.ctx = ctx;
  int32_t ok = 0;
  (void)stj_check(&plan, join, &ok);
  if (ok == 0) return 0;
  stj_state_t *st = nullptr;
  if (hs_rc_t rc = stj_analyze(&plan, join, &st); rc != 0) {
    // While no strategy has a method the join could not become a star join anyway: a failed analysis
    // leaves it to the ordinary planning instead of failing a statement that runs without it.
    if (stj_methodof(STJ_COMPOSITE) == nullptr && stj_methodof(STJ_INSETSTRAT) == nullptr) return 0;
    ctx->status |= SQL_ST_ERROR;
    return rc;
  }
  if (st == nullptr) return 0;
  sql_node_t *xstj = join;
  // Without computed items the JOIN's select list can serve as the step's list, so the node is
  // recoded in place. The state keeps the pointers to the sources that are detached here.
  if (plan.ncomputed == 0) {
    join->code = SQL_XSTJ;
    for (int32_t i = 1; i < join->nkids; ++i) sqtsetchild(ctx, join, i, nullptr);
    sqtsetchild(ctx, join, 1, sqtnew(ctx, SQL_EXTL));
    join->nkids = 2;
  } else if (hs_rc_t rc = stj_mkxstj(ctx, join, plan.from, SQL_XSTJ, &xstj); rc != 0) {
    ctx->status |= SQL_ST_ERROR;
    return rc;
  }
  if (treetrace(ctx)) {
    xpprintf("%3zSTARJOIN:  XSTJ tree\n");
    (void)sqltprint(ctx, xstj);
  }
  if (xstj->data != nullptr) assertline(__LINE__);
  // A step left on the node from its time as a JOIN must not be taken for the star join's, so the
  // pointer is cleared before the new step is made.
  xstj->data = nullptr;
  sqx_step_t *s = sqxstepnew(ctx, xstj);
  if (hs_rc_t rc = layout(ctx, s, sqtchild(xstj, 0)); rc != 0) {
    ctx->status |= SQL_ST_ERROR;
    return stj_error(ctx, rc, "sqxstjplan", __LINE__);
  }
  // `plan` is a local variable and stj_analyze stored its address in the state. The copy lives in
  // the statement's memory, and st->plan must be pointed at it before returning or it would
  // dangle.
  auto *kept = static_cast<stj_plan_t *>(sqlalloc(ctx, sizeof(stj_plan_t), 0));
  *kept = plan;
  kept->join = xstj;
  kept->state = st;
  st->plan = kept;
  st->xstep = s;
  st->rowlen = s->reclen;
  // The method name is an 8-byte blank-padded field; no terminator is copied.
  std::memcpy(s->methname, "sqxxstj ", 8);
  s->method = sqxxstj;
  // The step holds the plan, and the run-time state is reached from there through kept->state.
  s->opstate = kept;
  // The note goes with the context's first star join: no other step of the context runs the operator yet.
  bool first = true;
  // The new step already carries the method, so it is skipped in the search; any other step with
  // the same method suppresses the note.
  for (const sqx_step_t *o = ctx->steps; o != nullptr && first; o = o->nextstep) first = o == s || o->method != sqxxstj;
  if (first) xpprintf("%3zSTARJOIN optimization used in SQL execution");
  *skip = 1;
  return 0;
}
