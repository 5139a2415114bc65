// Generated WHERE code against the interpreter and a hand-written loop: a 5-term condition of AND, OR and
// NOT over the columns of the benchmark table's rows held in memory, and a 5-term condition of comparisons,
// each evaluated row by row compiled, with NOCODEGEN (the interpreter) and by a C++ loop of the same test;
// then the time to generate and compile statements of 10, 100 and 1000 such expressions; and, for a SELECT
// over DICTIONARY.TABLES whose WHERE holds 10, 100 and 1000 comparisons, prepared from its text in process
// (the parser and every prepare phase, as the SQL tests' fixture runs them), the compile time of its code
// beside the prepare time. `bench_sqlcodegen [rows]` (20M by default).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "benchkit.h"
#include "benchsql.h"
#include "benchtable.h"
#include "cg_emit.h"
#include "hsutil.h"
#include "sqlcg.h"
#include "sqlpbindfix.h"
#include "sqtnode.h"
#include "sqxcgbd.h"
#include "sqxinterp.h"

namespace {

sql_node_t *col(sql_stmtctx_t *ctx, int64_t off, int32_t len, bool num) {
  sql_node_t *n = sqtnew(ctx, SQL_SYM);
  n->vtype = static_cast<int16_t>(num ? -8 : len);
  n->symb.bound = 1;
  n->symb.input = 1;
  n->symb.offset = off;
  n->symb.loclen = static_cast<int16_t>(len);
  n->symb.loctype = num ? 1 : 2;
  n->symb.type = num ? 1 : 2;
  n->symb.length = static_cast<int16_t>(len);
  return n;
}
sql_node_t *op(sql_stmtctx_t *ctx, int16_t code, std::initializer_list<sql_node_t *> kids) {
  sql_node_t *n = sqtnew(ctx, code);
  for (sql_node_t *k : kids) sqtsetchild(ctx, n, -1, k);
  n->vtype = -8;
  return n;
}
// k AND (g OR NOT v) AND s AND id over the 52-byte rows (ID 0, K 8, G 16, V 24, S 32).
sql_node_t *where(sql_stmtctx_t *ctx) {
  return op(ctx, SQL_LAND,
            {col(ctx, 8, 8, true), op(ctx, SQL_LOR, {col(ctx, 16, 8, true), op(ctx, SQL_LNOT, {col(ctx, 24, 8, true)})}),
             col(ctx, 32, 20, false), col(ctx, 0, 8, true)});
}
sql_node_t *num(sql_stmtctx_t *ctx, double v) {
  sql_node_t *n = sqtnew(ctx, SQL_LITN);
  n->litn.value = v;
  n->vtype = -8;
  return n;
}
sql_node_t *text(sql_stmtctx_t *ctx, const char *t) {
  sql_node_t *n = sqtnew(ctx, SQL_LITC);
  n->litc.length = static_cast<int32_t>(std::strlen(t));
  std::memcpy(n->litc.buf, t, std::strlen(t) + 1);
  n->litc.text = n->litc.buf;
  n->vtype = static_cast<int16_t>(n->litc.length > 0 ? n->litc.length : 1);
  return n;
}
// k >= 100 AND (g < 500 OR v > 10) AND s ne '' AND id ne 3: five comparisons.
sql_node_t *wherecmp(sql_stmtctx_t *ctx) {
  return op(ctx, SQL_LAND,
            {op(ctx, SQL_CGE, {col(ctx, 8, 8, true), num(ctx, 100)}),
             op(ctx, SQL_LOR, {op(ctx, SQL_CLT, {col(ctx, 16, 8, true), num(ctx, 500)}),
                               op(ctx, SQL_CGT, {col(ctx, 24, 8, true), num(ctx, 10)})}),
             op(ctx, SQL_CNE, {col(ctx, 32, 20, false), text(ctx, "")}),
             op(ctx, SQL_CNE, {col(ctx, 0, 8, true), num(ctx, 3)})});
}
bool g_cmp = false;  // which of the two conditions the filter steps get
sqx_step_t *filter(sql_stmtctx_t *ctx) {
  sql_node_t *fil = sqtnew(ctx, SQL_FIL);
  sqtsetchild(ctx, fil, 2, g_cmp ? wherecmp(ctx) : where(ctx));
  return sqxstepnew(ctx, fil);
}
// A comparison of two numbers with the missing value below every number.
int order(const char *p, double b) {
  double a;
  std::memcpy(&a, p, 8);
  if (hsismiss(a)) return -1;
  return a < b ? -1 : a > b ? 1 : 0;
}

bool truth(const char *p) {
  double d;
  std::memcpy(&d, p, 8);
  return d != 0.0 && !hsismiss(d);
}
bool blank(const char *p, int n) {
  for (int i = 0; i < n; ++i)
    if (p[i] != ' ') return false;
  return true;
}

}  // namespace

int codegen(int64_t rows) {
  BenchSql b("sqlcodegen");
  if (b.ctx == nullptr) return 1;
  sql_stmtctx_t *ctx = b.ctx;
  std::vector<char> data(static_cast<size_t>(rows) * benchtable::kRowLen);
  for (int64_t r = 0; r < rows; ++r) {
    char *p = data.data() + r * benchtable::kRowLen;
    benchtable::make_row(reinterpret_cast<uint8_t *>(p), r);
    if (r % 7 == 0) std::memset(p + 32, ' ', 20);  // some blank texts
    if (r % 11 == 0) {
      const double m = hsmissval('.');
      std::memcpy(p + 16, &m, 8);  // some missing values
    }
  }
  std::printf("sqlcodegen: %lld rows, load %s\n", static_cast<long long>(rows), loadavg().c_str());

  double t0 = 0;
  for (const bool cmp : {false, true}) {
  g_cmp = cmp;
  std::printf(" %s\n", cmp ? "k >= 100 and (g < 500 or v > 10) and s ne '' and id ne 3"
                           : "k and (g or not v) and s and id");
  // The hand-written loop.
  t0 = now();
  int64_t hand = 0;
  if (cmp) {
    for (int64_t r = 0; r < rows; ++r) {
      const char *p = data.data() + r * benchtable::kRowLen;
      if (order(p + 8, 100) >= 0 && (order(p + 16, 500) < 0 || order(p + 24, 10) > 0) && !blank(p + 32, 20) &&
          order(p, 3) != 0)
        ++hand;
    }
  } else {
    for (int64_t r = 0; r < rows; ++r) {
      const char *p = data.data() + r * benchtable::kRowLen;
      if (truth(p + 8) && (truth(p + 16) || !truth(p + 24)) && !blank(p + 32, 20) && truth(p)) ++hand;
    }
  }
  const double thand = now() - t0;

  // The interpreter (NOCODEGEN).
  sqx_step_t *s = filter(ctx);
  sql_node_t *w = sqtchild(s->stepnode, 2);
  t0 = now();
  int64_t interp = 0;
  for (int64_t r = 0; r < rows; ++r) {
    s->inrecs[1] = data.data() + r * benchtable::kRowLen;
    int32_t depth = 0;
    if (sqxinterp(s, w, 0, &depth, 0) == SQXI_TRUE) ++interp;
  }
  const double tinterp = now() - t0;

  // Compiled.
  ctx->steps = nullptr;
  s = filter(ctx);
  double tcomp = -1, tframe = -1;
  int64_t comp = -1;
  if (sqlcg(ctx) == 0 && sqxcgbd(ctx) == 0) {
    auto *st = static_cast<sqxcg_state_t *>(ctx->cgstate);
    const int32_t *cell = sqlcgcell(sqtchild(s->stepnode, 2));
    if (st != nullptr && st->entry != nullptr && cell != nullptr) {
      comp = 0;
      t0 = now();
      for (int64_t r = 0; r < rows; ++r) {
        s->inrecs[1] = data.data() + r * benchtable::kRowLen;
        if (st->entry(static_cast<unsigned>(*cell), 0) == 0) ++comp;
      }
      tcomp = now() - t0;
      // The same number of calls of a thread number without a case: the function's frame alone (the
      // arithmetic handler pushed and popped).
      t0 = now();
      int64_t bug = 0;
      for (int64_t r = 0; r < rows; ++r) bug += st->entry(0, 0) == -1;
      tframe = now() - t0;
      if (bug != rows) tframe = -1;
    }
  }
  std::printf("  hand loop    %8.3f s  %lld rows true\n", thand, static_cast<long long>(hand));
  std::printf("  interpreter  %8.3f s  %lld rows true\n", tinterp, static_cast<long long>(interp));
  if (comp >= 0) {
    std::printf("  compiled     %8.3f s  %lld rows true  (%.2fx the interpreter, %.2fx the hand loop)%s\n", tcomp,
                static_cast<long long>(comp), tinterp / tcomp, tcomp / thand, comp == hand ? "" : "  MISMATCH");
    std::printf("  frame only   %8.3f s  (calls of a thread number without a case)\n", tframe);
  } else {
    std::printf("  compiled     no compiled entry (the text was not bound)\n");
  }
  sqlcgfree(ctx);
  ctx->steps = nullptr;
  }
  g_cmp = false;

  // Generation and compile time of statements of 10, 100 and 1000 expressions.
  for (int32_t n : {10, 100, 1000}) {
    ctx->steps = nullptr;
    t0 = now();
    for (int32_t i = 0; i < n; ++i) filter(ctx);
    const double tbuild = now() - t0;
    t0 = now();
    const hs_rc_t rc = sqlcg(ctx);
    const double tgen = now() - t0;
    t0 = now();
    const hs_rc_t rcb = rc == 0 ? sqxcgbd(ctx) : rc;
    const double tbind = now() - t0;
    std::printf("  %4d expressions: trees %.4f s, text %.4f s, compile %.4f s%s\n", n, tbuild, tgen, tbind,
                rc == 0 && rcb == 0 ? "" : "  FAILED");
    sqlcgfree(ctx);
  }
  ctx->steps = nullptr;
  return 0;
}

namespace {

class SqlCodegenPrep : public SqlPlanFix {};

// The statement over the scratch table A from its text: parse, every prepare phase and the steps the planner
// driver gives it, then their binding (the prepare); the code text written for its expressions, and its
// compile. The best of 3 runs of each.
TEST_F(SqlCodegenPrep, CompileBesidePrepare) {
  std::printf(" select x from A where x + 0 <> -1 and x + 1 <> -1 and ...  (prepared from the text)\n");
  // The floor: the compile of a statement without a WHERE (the prologue and the move block alone).
  {
    double tfloor = 1e9;
    for (int run = 0; run < 3; ++run) {
      sql_node_t *t = planned("select x from A;", true);
      ASSERT_NE(t, nullptr) << all();
      for (int32_t i = 0; sql_node_t *src = first(t, SQL_SRC, i); ++i) step(src)->parent = step(first(t, SQL_SLCT));
      ASSERT_EQ(sqlpbind(ctx), 0) << all();
      ASSERT_EQ(sqlcg(ctx), 0) << all();
      const double t0 = now();
      ASSERT_EQ(sqxcgbd(ctx), 0) << all();
      tfloor = std::min(tfloor, now() - t0);
      sqlcgfree(ctx);
    }
    std::printf("     0 comparisons: compile %.4f s (select x from A: the prologue and one move block)\n", tfloor);
  }
  for (const int32_t n : {10, 100, 1000}) {
    std::string text = "select x from A where x + 0 <> -1";
    for (int32_t i = 1; i < n; ++i) text += " and x + " + std::to_string(i) + " <> -1";
    text += ";";
    double tprep = 1e9, ttext = 1e9, tbind = 1e9;
    int32_t blocks = -1, nodes = 0;
    for (int run = 0; run < 3; ++run) {
      double t0 = now();
      sql_node_t *t = planned(text, true);
      ASSERT_NE(t, nullptr) << all();
      for (int32_t i = 0; sql_node_t *src = first(t, SQL_SRC, i); ++i) step(src)->parent = step(first(t, SQL_SLCT));
      ASSERT_EQ(sqlpbind(ctx), 0) << all();
      tprep = std::min(tprep, now() - t0);
      t0 = now();
      ASSERT_EQ(sqlcg(ctx), 0) << all();
      ttext = std::min(ttext, now() - t0);
      t0 = now();
      ASSERT_EQ(sqxcgbd(ctx), 0) << all();
      tbind = std::min(tbind, now() - t0);
      auto *st = static_cast<sqxcg_state_t *>(ctx->cgstate);
      ASSERT_NE(st->entry, nullptr);
      const int32_t *cell = sqlcgcell(sqtchild(first(t, SQL_SLCT), 2));
      ASSERT_NE(cell, nullptr) << "the WHERE was not compiled";
      blocks = st->threads;
      nodes = 0;
      sqt_walk_t w{ctx, sqtchild(first(t, SQL_SLCT), 2), -SQT_PRE, 0};
      while (sqtwalk(&w) != nullptr) ++nodes;
      sqlcgfree(ctx);
    }
    std::printf("  %4d comparisons: prepare %.4f s, code text %.4f s, compile %.4f s = %.1f %% of the prepare "
                "(%.1f %% with the text); %d blocks, %d nodes in the planned WHERE\n",
                n, tprep, ttext, tbind, 100 * tbind / tprep, 100 * (ttext + tbind) / tprep, blocks, nodes);
  }
}

}  // namespace

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  const int64_t rows = argc > 1 ? std::atoll(argv[1]) : 20000000;
  if (codegen(rows) != 0) return 1;
  return RUN_ALL_TESTS();
}
