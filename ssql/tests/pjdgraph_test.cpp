// The join graph pass over trees of the real parser and phases: derived comparisons and graph edges,
// repeats removed, contradictions as the always-false literal on every operator below the join, transfers
// across the join's comparisons, computed join keys and the outer joins' conditions kept at the join.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "grfops.h"
#include "pjdgraph.h"
#include "pjdkeys.h"
#include "pjdxfer.h"
#include "sqlpjd.h"
#include "sqlprepfix.h"

namespace {

class PjdGraph : public SqlPrepFix {
 protected:
  void SetUp() override {
    SqlPrepFix::SetUp();
    grfopsinit(&ops, &lst);
  }
  // The first join (inner or outer) of a statement of the real parser and phases.
  sql_node_t *joinof(const std::string &q) {
    sql_node_t *t = pulled(q, true);
    EXPECT_NE(t, nullptr) << q;
    if (t == nullptr) return nullptr;
    EXPECT_EQ(ctx->status & SQL_ST_ERROR, 0) << q << all();
    root = t;
    sqt_walk_t w{ctx, t, -SQT_PRE, 0};
    sql_node_t *j = nullptr;
    while (sql_node_t *n = sqtwalk(&w))
      if ((n->code == SQL_JOIN || n->code == SQL_OTRJ) && j == nullptr) j = n;
    EXPECT_NE(j, nullptr) << print(t);
    return j;
  }
  static sql_node_t *src(sql_node_t *j, int32_t k) { return sqtchild(sqtchild(j, 1), k); }
  // The conjuncts of a condition slot.
  static std::vector<sql_node_t *> conj(sql_node_t *w) {
    std::vector<sql_node_t *> out;
    if (w == nullptr) return out;
    if (w->code != SQL_LAND) {
      out.push_back(w);
      return out;
    }
    for (int32_t k = 0; k < w->nkids; ++k)
      if (sqtchild(w, k) != nullptr) out.push_back(sqtchild(w, k));
    return out;
  }
  static bool isfalse(const sql_node_t *n) {
    if (n == nullptr || n->code != SQL_LITN) return false;
    uint64_t bits = 0;
    std::memcpy(&bits, &n->litn.value, sizeof bits);
    return bits == PJD_FALSEBITS;
  }
  static int32_t tabbit(const sql_node_t *n) {
    const sql_sym_t *s = n != nullptr && n->code == SQL_SYM ? sqlsymof(n) : nullptr;
    return s != nullptr ? s->tabbit : (n != nullptr && n->code == SQL_NAME ? static_cast<int32_t>(n->tabset) : 0);
  }
  // Runs the graph pass on the join, the graph kept for inspection.
  int32_t graph(sql_node_t *j) {
    int32_t eq = 0;
    const int32_t rc = pjdgraph(ctx, &ops, &g, j, &eq);
    eqflag = eq;
    return rc;
  }
  void TearDown() override {
    pjdgraphfree(ctx, &ops, &g);
    SqlPrepFix::TearDown();
  }
  grf_ops_t ops{};
  lst_ops_t lst{};
  grf_graph_t *g = nullptr;
  int32_t eqflag = 0;
  sql_node_t *root = nullptr;
};

// A.y = B.y AND B.y = C.z derives A.y = C.z, flagged as derived, and the graph gets the edge A-C.
TEST_F(PjdGraph, TransitiveEqualityDerived) {
  sql_node_t *j = joinof("select A.x from A, B, C where A.y = B.y and B.y = C.z;");
  ASSERT_NE(j, nullptr);
  ASSERT_EQ(graph(j), 0);
  EXPECT_EQ(eqflag, 1);
  ASSERT_NE(g, nullptr);
  int found = 0;
  for (sql_node_t *c : conj(sqtchild(j, 2))) {
    if (c->code != SQL_CEQ || (c->flags2 & PJD_NF_DERIVED) == 0) continue;
    ++found;
    EXPECT_EQ(c->vtype, -8);
    // The column of the lower source position is on the left.
    EXPECT_EQ(sqtchild(c, 0)->tabset, src(j, 0)->tabset) << print(c);
    EXPECT_EQ(sqtchild(c, 1)->tabset, src(j, 2)->tabset) << print(c);
    EXPECT_EQ(c->tabset, src(j, 0)->tabset | src(j, 2)->tabset);
  }
  EXPECT_EQ(found, 1) << print(j);
  EXPECT_EQ(ops.has_edge(&ops, g, 0, 1), 1);
  EXPECT_EQ(ops.has_edge(&ops, g, 1, 2), 1);
  EXPECT_EQ(ops.has_edge(&ops, g, 0, 2), 1);
  grf_edge_t *e = nullptr;
  ASSERT_EQ(ops.get_edge(&ops, g, 0, 2, &e), 0);
  EXPECT_EQ(lst.count(static_cast<lst_cell_t *>(e->data)), 1);
  // Nothing new between A and B: their edge holds the written equality only.
  ASSERT_EQ(ops.get_edge(&ops, g, 0, 1, &e), 0);
  EXPECT_EQ(lst.count(static_cast<lst_cell_t *>(e->data)), 1);
}

// A repeated comparison is kept once; a join without an equality gets no graph.
TEST_F(PjdGraph, RepeatsRemovedAndNoGraphWithoutEquality) {
  sql_node_t *j = joinof("select A.x from A, B where A.y = B.y and B.y = A.y and A.y = B.z;");
  ASSERT_NE(j, nullptr);
  ASSERT_EQ(graph(j), 0);
  int eqs = 0, derived = 0;
  for (sql_node_t *c : conj(sqtchild(j, 2))) {
    if (c->code == SQL_CEQ && (c->flags2 & PJD_NF_DERIVED) == 0) ++eqs;
    if ((c->flags2 & PJD_NF_DERIVED) != 0) ++derived;
  }
  EXPECT_EQ(eqs, 2) << print(j);
  // B.y = B.z follows and is of one source: it goes down to B, not to the join.
  EXPECT_EQ(derived, 0) << print(j);
  bool inb = false;
  for (sql_node_t *c : conj(sqtchild(src(j, 1), 2)))
    if (c->code == SQL_CEQ && (c->flags2 & PJD_NF_PLACED) != 0) inb = true;
  EXPECT_TRUE(inb) << print(src(j, 1));
  ASSERT_NE(g, nullptr);
  grf_edge_t *e = nullptr;
  ASSERT_EQ(ops.get_edge(&ops, g, 0, 1, &e), 0);
  EXPECT_EQ(lst.count(static_cast<lst_cell_t *>(e->data)), 2);
  pjdgraphfree(ctx, &ops, &g);
  sql_node_t *k = joinof("select A.x from A, B where A.y < B.y;");
  ASSERT_NE(k, nullptr);
  ASSERT_EQ(graph(k), 0);
  EXPECT_EQ(eqflag, 0);
  EXPECT_EQ(g, nullptr);
}

// A.y = B.y AND B.y = B.z, the second in B's source: A.y = B.z is derived at the join, B.y = B.z is not
// kept there and B keeps its own condition as it was.
TEST_F(PjdGraph, SourceComparisonsPulledUp) {
  sql_node_t *j = joinof("select A.x, B.z from A, B where A.y = B.y and B.y = B.z;");
  ASSERT_NE(j, nullptr);
  const std::string bwhere = print(sqtchild(src(j, 1), 2));
  ASSERT_NE(bwhere, "") << print(j);
  ASSERT_EQ(graph(j), 0);
  int derived = 0, samesrc = 0;
  for (sql_node_t *c : conj(sqtchild(j, 2))) {
    if ((c->flags2 & PJD_NF_DERIVED) != 0 && c->code == SQL_CEQ) {
      ++derived;
      EXPECT_EQ(sqtchild(c, 0)->tabset, src(j, 0)->tabset) << print(c);
      EXPECT_EQ(sqtchild(c, 1)->tabset, src(j, 1)->tabset) << print(c);
    }
    if (c->tabset == src(j, 1)->tabset) ++samesrc;
  }
  EXPECT_EQ(derived, 1) << print(j);
  EXPECT_EQ(samesrc, 0) << print(j);
  EXPECT_EQ(print(sqtchild(src(j, 1), 2)), bwhere);
  ASSERT_NE(g, nullptr);
  grf_edge_t *e = nullptr;
  ASSERT_EQ(ops.get_edge(&ops, g, 0, 1, &e), 0);
  EXPECT_EQ(lst.count(static_cast<lst_cell_t *>(e->data)), 2);
}

// a.y < b.y AND b.y < a.y: the always-false literal on the join and on every operator below it.
TEST_F(PjdGraph, ContradictionReadsNothing) {
  sql_node_t *j = joinof("select A.x from A, B where A.y < B.y and B.y < A.y;");
  ASSERT_NE(j, nullptr);
  ASSERT_EQ(graph(j), 0);
  EXPECT_NE(j->flags2 & PJD_NF_FALSE, 0);
  auto hasfalse = [](sql_node_t *w) {
    for (sql_node_t *c : conj(w))
      if (isfalse(c)) return true;
    return false;
  };
  EXPECT_TRUE(hasfalse(sqtchild(j, 2))) << print(j);
  for (int32_t k = 0; k < 2; ++k) {
    // Down through a filter over the table source, if there is one.
    for (sql_node_t *n = src(j, k); n != nullptr && n->code >= SQL_STLO && n->code <= SQL_STHI;
         n = sqtchild(n, 1))
      EXPECT_TRUE(hasfalse(sqtchild(n, 2))) << k << print(n);
  }
  // A second run distributes nothing twice.
  pjdgraphfree(ctx, &ops, &g);
  const std::string before = print(j);
  ASSERT_EQ(graph(j), 0);
  int lits = 0;
  for (sql_node_t *c : conj(sqtchild(src(j, 0), 2))) lits += isfalse(c) ? 1 : 0;
  EXPECT_EQ(lits, 1) << print(j);
}

// a.y = b.y AND b.y > 'e': the transfer at the end of the pass gives a's source a.y > 'e'; a current-time
// or random condition travels nowhere.
TEST_F(PjdGraph, TransfersAcrossTheJoinComparison) {
  struct Case {
    const char *q;
    int16_t want;  // the code of the condition a's source gains, 0 for none
  };
  const Case cases[] = {
      {"select A.x from A, B where A.y = B.y and B.y > 'e';", SQL_CGT},
      {"select A.x from A, B where B.y = A.y and B.y > 'e';", SQL_CGT},  // oriented first
      {"select A.x from A, B where A.y = B.y and B.y = put(ranuni(1), 4.);", 0},
      {"select A.x from A, B where A.y = B.y and B.y = put(time(), 4.);", 0},
  };
  for (const Case &c : cases) {
    sql_node_t *j = joinof(c.q);
    ASSERT_NE(j, nullptr) << c.q;
    ASSERT_EQ(graph(j), 0) << c.q;
    pjdgraphfree(ctx, &ops, &g);
    sql_node_t *w = sqtchild(src(j, 0), 2);
    if (c.want == 0) {
      EXPECT_EQ(w, nullptr) << c.q << print(j);
      continue;
    }
    ASSERT_NE(w, nullptr) << c.q << print(j);
    EXPECT_EQ(w->code, c.want) << c.q;
    EXPECT_NE(w->flags2 & PJD_NF_NOXFER, 0);
    // The join comparison has the lower source's column on the left.
    for (sql_node_t *k : conj(sqtchild(j, 2))) {
      if (k->code == SQL_CEQ) {
        EXPECT_EQ(sqtchild(k, 0)->tabset, src(j, 0)->tabset) << c.q;
      }
    }
  }
}

// A.x + 1 = C.x through the whole pass: A's table source becomes a filter over a copy of itself that
// computes a "#TEMJ" temporary, and the join compares the temporary with C.x.
TEST_F(PjdGraph, ComputedJoinKey) {
  sql_node_t *j = joinof("select A.y from A, C where A.x + 1 = C.x;");
  ASSERT_NE(j, nullptr);
  ASSERT_EQ(ctx->stmt, root);
  const int32_t tmp0 = ctx->tmpcount;
  sqlp_plan_t plan{};
  plan.ctx = ctx;
  ASSERT_EQ(sqlpjd(&plan), 0);
  // An equality of two sources is a join predicate once the join is finished.
  EXPECT_EQ(sqtchild(j, 2), nullptr) << print(j);
  sql_node_t *cmp = sqtchild(j, 3);
  ASSERT_NE(cmp, nullptr) << print(j);
  ASSERT_EQ(cmp->code, SQL_CEQ) << print(j);
  // One operand is the temporary, the other C.x.
  sql_node_t *l = sqtchild(cmp, 0), *r = sqtchild(cmp, 1);
  ASSERT_EQ(l->code, SQL_SYM) << print(j);
  ASSERT_EQ(r->code, SQL_SYM) << print(j);
  if (sqlsymof(l)->kind != SYM_ASGN) std::swap(l, r);
  const sql_sym_t *s = sqlsymof(l);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->kind, SYM_ASGN);
  EXPECT_EQ(r->tabset, src(j, 1)->tabset);
  char want[32];
  std::snprintf(want, sizeof want, "#TEMJ%03d", (tmp0 + 1) % 1000);
  EXPECT_EQ(std::string(s->name, s->namelen), want);
  EXPECT_EQ(l->symb.ref & SQL_SYMREF_TEMP, 0);
  sql_node_t *a = src(j, 0);
  ASSERT_EQ(a->code, SQL_FIL) << print(j);
  ASSERT_NE(sqtchild(a, 1), nullptr);
  EXPECT_EQ(sqtchild(a, 1)->code, SQL_SRC);
  // The filter lists the temporary and assigns it.
  sql_node_t *list = sqtchild(a, 0);
  bool listed = false;
  for (int32_t k = 0; k < list->nkids; ++k)
    if (sqtchild(list, k)->code == SQL_SYM && sqlsymof(sqtchild(list, k)) == s) listed = true;
  EXPECT_TRUE(listed) << print(a);
  sql_node_t *obje = sqtchild(a, 6);
  ASSERT_NE(obje, nullptr) << print(a);
  ASSERT_EQ(obje->code, SQL_OBJE);
  ASSERT_EQ(obje->nkids, 1);
  sql_node_t *asgn = sqtchild(obje, 0);
  EXPECT_EQ(asgn->code, SQL_ASGN);
  EXPECT_EQ(sqlsymof(sqtchild(asgn, 0)), s);
  EXPECT_EQ(sqtchild(asgn, 1)->tabset, a->tabset);
  // C is untouched; a second join key takes the next number.
  EXPECT_EQ(src(j, 1)->code, SQL_SRC);
  sql_node_t *k = joinof("select A.y from A, C where A.x * 2 = C.x + 3;");
  ASSERT_NE(k, nullptr);
  const int32_t t1 = ctx->tmpcount;
  ASSERT_EQ(sqlpjd(&plan), 0);
  EXPECT_EQ(ctx->tmpcount, t1 + 2);
  EXPECT_EQ(src(k, 0)->code, SQL_FIL);
  EXPECT_EQ(src(k, 1)->code, SQL_FIL);
}

// An expression over two sources stays an expression.
// An equality that mixes two sources through a subtraction: the terms move across it (A.x = C.x + 1), so it
// becomes the join's key with each side reading one source.
TEST_F(PjdGraph, TermsMoveAcrossAnEquality) {
  sql_node_t *j = joinof("select A.y from A, C where A.x - C.x = 1;");
  ASSERT_NE(j, nullptr);
  sqlp_plan_t plan{};
  plan.ctx = ctx;
  ASSERT_EQ(sqlpjd(&plan), 0);
  EXPECT_EQ(sqtchild(j, 2), nullptr) << print(j);
  const sql_node_t *cmp = sqtchild(j, 3);
  ASSERT_NE(cmp, nullptr) << print(j);
  ASSERT_EQ(cmp->code, SQL_CEQ) << print(j);
  const sql_node_t *l = sqtchild(cmp, 0), *r = sqtchild(cmp, 1);
  const int64_t ta = src(j, 0)->tabset | src(j, 1)->tabset;
  // Each side within one source, the two sides in different sources.
  EXPECT_NE(l->tabset, 0);
  EXPECT_NE(r->tabset, 0);
  EXPECT_EQ(l->tabset & r->tabset, 0) << print(j);
  EXPECT_EQ((l->tabset | r->tabset) & ~ta, 0) << print(j);
}

TEST_F(PjdGraph, SpanningExpressionStays) {
  sql_node_t *j = joinof("select A.y from A, B, C where A.y || B.y = C.z;");
  ASSERT_NE(j, nullptr);
  const int32_t t0 = ctx->tmpcount;
  sqlp_plan_t plan{};
  plan.ctx = ctx;
  ASSERT_EQ(sqlpjd(&plan), 0);
  // The join order pairs A and B first, and that join (not a table source) computes the concatenation.
  EXPECT_EQ(ctx->tmpcount, t0 + 1);
  ASSERT_EQ(sqtchild(j, 1)->nkids, 2) << print(j);
  int32_t srcs = 0, fils = 0, joins = 0;
  sqt_walk_t w{ctx, j, -SQT_PRE, 0};
  while (sql_node_t *n = sqtwalk(&w)) {
    srcs += n->code == SQL_SRC;
    fils += n->code == SQL_FIL;
    joins += n->code == SQL_JOIN;
  }
  EXPECT_EQ(srcs, 3) << print(j);
  EXPECT_EQ(fils, 0) << print(j);
  EXPECT_EQ(joins, 2) << print(j);
}

// A LEFT JOIN's condition on one input stays at the outer join: neither source gains anything (the
// inner side's own restriction B.y = 'a' was placed in B by the WHERE pull-down already).
TEST_F(PjdGraph, OuterJoinConditionStays) {
  sql_node_t *j = joinof("select A.x from A left join B on A.y = B.y and A.y = 'a' and B.y = 'a';");
  ASSERT_NE(j, nullptr);
  ASSERT_EQ(j->code, SQL_OTRJ) << print(j);
  // The sources' own WHERE clauses, whichever place each source ends in (the kept side goes second).
  auto wheres = [&] {
    std::vector<std::string> w;
    for (int32_t k = 0; k < 2; ++k) w.push_back(print(sqtchild(src(j, k), 2)));
    std::sort(w.begin(), w.end());
    return w;
  };
  const std::vector<std::string> before = wheres();
  sqlp_plan_t plan{};
  plan.ctx = ctx;
  ASSERT_EQ(sqlpjd(&plan), 0);
  EXPECT_EQ(wheres(), before);
  bool kept = false;
  for (int32_t slot : {2, 3})
    for (sql_node_t *c : conj(sqtchild(j, slot)))
      if (c->code == SQL_CEQ && sqtchild(c, 1)->code == SQL_LITC) kept = true;
  EXPECT_TRUE(kept) << print(j);
}

TEST_F(PjdGraph, OrientMirrors) {
  sql_node_t *j = joinof("select A.x from A, B where B.y < A.y;");
  ASSERT_NE(j, nullptr);
  sql_node_t *c = sqtchild(j, 2);
  ASSERT_EQ(c->code, SQL_CLT);
  pjdorient(ctx, c, src(j, 0)->tabset);
  EXPECT_EQ(c->code, SQL_CGT);
  EXPECT_EQ(sqtchild(c, 0)->tabset, src(j, 0)->tabset);
  pjdorient(ctx, c, src(j, 0)->tabset);  // already in order
  EXPECT_EQ(c->code, SQL_CGT);
  EXPECT_EQ(pjdrelbit(SQL_CLT), PJD_R_LT);
  EXPECT_EQ(pjdrelbitrev(SQL_CLT), PJD_R_GT);
  EXPECT_EQ(pjdrelbitrev(SQL_CGE), PJD_R_LE);
  EXPECT_EQ(pjdrelbit(SQL_CNE), PJD_R_NE);
}

}  // namespace
namespace {
// Without the column at the join nothing is derived from it: B.z is not delivered by B.
TEST_F(PjdGraph, UnavailableColumnDerivesNothing) {
  sql_node_t *j = joinof("select A.x from A, B where A.y = B.y and B.y = B.z;");
  ASSERT_NE(j, nullptr);
  ASSERT_EQ(graph(j), 0);
  for (sql_node_t *c : conj(sqtchild(j, 2))) EXPECT_EQ(c->flags2 & PJD_NF_DERIVED, 0) << print(j);
}
}  // namespace
namespace {
// A computed key as a join column: C.x > 5 travels to the filter that computes A.x + 1, whose assignment
// moves to the filter's early list so that it is computed before the filter's WHERE.
TEST_F(PjdGraph, TransferOntoComputedKeyMovesItsAssignmentEarly) {
  sql_node_t *j = joinof("select A.y from A, C where A.x + 1 = C.x and C.x > 5;");
  ASSERT_NE(j, nullptr);
  pjdjoinkeys(ctx, j);
  sql_node_t *a = src(j, 0);
  ASSERT_EQ(a->code, SQL_FIL) << print(j);
  ASSERT_NE(sqtchild(a, 6), nullptr);
  EXPECT_EQ(sqtchild(a, 2), nullptr);
  ASSERT_EQ(graph(j), 0);
  // The assignment is early now; the source-level list it left is gone.
  sql_node_t *early = sqtchild(a, 5);
  ASSERT_NE(early, nullptr) << print(a);
  EXPECT_EQ(early->code, SQL_ERLY);
  ASSERT_EQ(early->nkids, 1);
  EXPECT_EQ(sqtchild(early, 0)->code, SQL_ASGN);
  EXPECT_EQ(sqtchild(a, 6), nullptr) << print(a);
  sql_node_t *w = sqtchild(a, 2);
  ASSERT_NE(w, nullptr) << print(a);
  EXPECT_EQ(w->code, SQL_CGT) << print(a);
  EXPECT_NE(w->flags2 & PJD_NF_NOXFER, 0);
  ASSERT_EQ(sqtchild(w, 0)->code, SQL_SYM);
  EXPECT_EQ(sqlsymof(sqtchild(w, 0))->kind, SYM_ASGN);
}
// A comparison derived for one source over a computed join key: A.x + 1 = C.x and C.x = A.x give #TEMJ = A.x
// at A's filter, whose WHERE runs before its source-level assignments; the key's assignment moves early.
TEST_F(PjdGraph, DerivedComparisonMovesTheAssignmentItReadsEarly) {
  sql_node_t *j = joinof("select A.y from A, C where A.x + 1 = C.x and C.x = A.x;");
  ASSERT_NE(j, nullptr);
  pjdjoinkeys(ctx, j);
  sql_node_t *a = src(j, 0);
  ASSERT_EQ(a->code, SQL_FIL) << print(j);
  ASSERT_NE(sqtchild(a, 6), nullptr) << print(a);
  ASSERT_EQ(graph(j), 0);
  sql_node_t *early = sqtchild(a, 5);
  ASSERT_NE(early, nullptr) << print(a);
  ASSERT_EQ(early->code, SQL_ERLY);
  ASSERT_EQ(early->nkids, 1);
  EXPECT_EQ(sqlsymof(sqtchild(sqtchild(early, 0), 0))->kind, SYM_ASGN);
  bool placed = false;
  for (sql_node_t *c : conj(sqtchild(a, 2)))
    if (c->code == SQL_CEQ && (c->flags2 & PJD_NF_PLACED) != 0) placed = true;
  EXPECT_TRUE(placed) << print(a);
}
}  // namespace
namespace {
// Through the whole planner: the filter that computes a join key and the table source under it get their
// own steps, and a contradiction's literal plans like any condition.
TEST_F(PjdGraph, PlannedWhole) {
  struct Case {
    const char *q;
    const char *first;  // method of the join's first input
  };
  const Case cases[] = {
      {"select A.y from A, C where A.x + 1 = C.x;", "sqxfil"},
      {"select A.x from A, B where A.y < B.y and B.y < A.y;", "sqxsrc"},
      {"select A.x from A, B, C where A.y = B.y and B.y = C.z;", "sqxsrc"},
  };
  for (const Case &c : cases) {
    sql_node_t *j = joinof(c.q);
    ASSERT_NE(j, nullptr) << c.q;
    ASSERT_EQ(sqlplan(ctx), 0) << c.q << all();
    (void)sqlplanfin(ctx);
    const sql_node_t *a = src(j, 0);
    const auto *s = static_cast<const sqx_step_t *>(a->data);
    ASSERT_NE(s, nullptr) << c.q;
    EXPECT_EQ(std::string(s->methname, strnlen(s->methname, 8)), c.first) << c.q;
    if (a->code == SQL_FIL) {
      const auto *in = static_cast<const sqx_step_t *>(sqtchild(a, 1)->data);
      ASSERT_NE(in, nullptr);
      EXPECT_EQ(std::string(in->methname, strnlen(in->methname, 8)), "sqxsrc");
      EXPECT_NE(in, s);
    }
  }
}
}  // namespace
