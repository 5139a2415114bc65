// Expressions of a statement evaluated row by row over in-memory rows of the scratch table A(x, y): the
// select item x * 2 + 1 summed, the WHERE upcase(y) like '%ABC%' counted, and a 3-branch CASE select item
// summed; each compiled (generated code), interpreted (NOCODEGEN) and by a hand-written C++ loop of the same
// expression, in the same run, with the results checked against each other; wall and thread processor time,
// the best of VORN_BENCH_RUNS runs (3). The statements are prepared from their text in the SQL tests'
// fixture. `bench_sqlexpr [rows]` (20M by default).
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "benchkit.h"
#include "hsutil.h"
#include "sqlcg.h"
#include "sqlpbindfix.h"
#include "sqlsym.h"
#include "sqxcgbd.h"
#include "sqxcgrun.h"
#include "sqxinterp.h"

namespace {

int64_t g_rows = 20000000;

class SqlExpr : public SqlPlanFix {
 protected:
  // The query planned and bound, its step reading rows at `row`.
  sqx_step_t *query(const std::string &text) {
    sql_node_t *t = planned(text, true);
    if (t == nullptr) return nullptr;
    EXPECT_EQ(sqlpbind(ctx), 0) << text << "\n" << all();
    q_ = first(t, SQL_SLCT);
    src_ = step(first(t, SQL_SRC));
    return step(q_);
  }
  // The first select item as an assignment into an 8-byte column of the step's record `rec`, in slot 6.
  sql_node_t *item(sqx_step_t *qs, char *rec) {
    sql_node_t *it = sqtchild(sqtchild(q_, 0), 0);
    sql_node_t *target = it != nullptr && it->code == SQL_ASGN ? sqtchild(it, 0) : it;
    sql_sym_t *sym = target != nullptr && target->code == SQL_SYM ? sqlsymof(target) : nullptr;
    if (sym == nullptr || sym->kind != SYM_ASGN || sym->tmp.expr == nullptr) return nullptr;
    sql_node_t *obje = sqtnew(ctx, SQL_OBJE);
    sql_node_t *a = sqtnew(ctx, SQL_ASGN);
    sqtsetchild(ctx, a, 0, sqtdup(ctx, target));
    sqtsetchild(ctx, a, 1, sym->tmp.expr);
    sqtsetchild(ctx, obje, -1, a);
    auto *tab = static_cast<sqx_colent_t *>(sqlalloc(ctx, sizeof(sqx_colent_t) * 2, 0));
    tab[0].sym = sym;
    tab[0].type = 1;
    tab[0].length = 8;
    qs->outcols = tab;
    qs->noutcols = 1;
    qs->reclen = 8;
    qs->outrec = rec;
    sqtsetchild(ctx, q_, 6, obje);
    return obje;
  }
  // Rows of A: x from 0 to 1999 with every 13th missing, y one of a few 4-character texts.
  void rows(std::vector<char> &data, int32_t *len) {
    const sqx_colent_t *ex = entry(src_, "x"), *ey = entry(src_, "y");
    ASSERT_NE(ex, nullptr);
    ASSERT_NE(ey, nullptr);
    *len = static_cast<int32_t>(src_->reclen);
    data.assign(static_cast<size_t>(g_rows) * static_cast<size_t>(*len), ' ');
    const char *texts[] = {"xabc", "ABCd", "qqqq", "aBc ", "ab  ", "zzzz", "Cabc"};
    const double miss = hsmissval('.');
    for (int64_t r = 0; r < g_rows; ++r) {
      char *p = data.data() + r * *len;
      const double x = r % 13 == 0 ? miss : static_cast<double>(r % 2000);
      std::memcpy(p + ex->offset, &x, 8);
      std::memcpy(p + ey->offset, texts[r % 7], 4);
    }
    xoff_ = ex->offset;
    yoff_ = ey->offset;
  }
  int64_t xoff_ = 0, yoff_ = 0;
  sql_node_t *q_ = nullptr;
  sqx_step_t *src_ = nullptr;
};

// Wall and thread processor seconds of one way, the best of the runs; and its result.
struct Way {
  double wall = -1, cpu = -1, result = 0;
};
struct Times {
  Way hand, interp, comp;
};

int64_t g_runs = 3;

// Runs `body` (which returns its result) the configured number of times, keeping the fastest.
template <class F>
Way measure(F body) {
  Way w;
  for (int64_t run = 0; run < g_runs; ++run) {
    const double t0 = now(), c0 = cputime();
    w.result = body();
    const double wall = now() - t0, cpu = cputime() - c0;
    if (w.wall < 0 || wall < w.wall) w.wall = wall;
    if (w.cpu < 0 || cpu < w.cpu) w.cpu = cpu;
  }
  return w;
}

void report(const char *what, const Times &t) {
  std::printf(" %s\n", what);
  std::printf("  hand loop    %8.3f s wall %8.3f s cpu  result %.17g\n", t.hand.wall, t.hand.cpu, t.hand.result);
  std::printf("  interpreter  %8.3f s wall %8.3f s cpu  result %.17g\n", t.interp.wall, t.interp.cpu, t.interp.result);
  if (t.comp.wall < 0) {
    std::printf("  compiled     not compiled\n");
    return;
  }
  std::printf("  compiled     %8.3f s wall %8.3f s cpu  result %.17g%s\n", t.comp.wall, t.comp.cpu, t.comp.result,
              t.comp.result == t.hand.result && t.interp.result == t.hand.result ? "" : "  MISMATCH");
  std::printf("  compiled by processor time: %.2fx faster than the interpreter, %.2fx the hand loop\n",
              t.interp.cpu / t.comp.cpu, t.comp.cpu / t.hand.cpu);
}

double x8(const char *p) {
  double d;
  std::memcpy(&d, p, 8);
  return d;
}

// Sums of a select item: the item evaluated into the record through the step's list entry, interpreted
// (before the code is bound) and compiled.
void itembench(SqlExpr *f, sqx_step_t *qs, sql_node_t *obje, const std::vector<char> &data, int32_t len,
               double (*hand)(const char *, int64_t), int64_t xoff, const char *what) {
  Times t;
  char rec[8];
  t.hand = measure([&] {
    double s = 0;
    for (int64_t r = 0; r < g_rows; ++r) {
      const double v = hand(data.data() + r * len, xoff);
      if (!hsismiss(v)) s += v;
    }
    return s;
  });
  qs->outrec = rec;
  auto items = [&] {
    double s = 0;
    for (int64_t r = 0; r < g_rows; ++r) {
      qs->inrecs[1] = const_cast<char *>(data.data() + r * len);
      sqxcgobjv(qs, obje);
      const double v = x8(rec);
      if (!hsismiss(v)) s += v;
    }
    return s;
  };
  t.interp = measure(items);
  sql_stmtctx_t *ctx = qs->stepctx;
  if (sqlcg(ctx) == 0 && sqxcgbd(ctx) == 0 && sqlcgcell(obje) != nullptr) t.comp = measure(items);
  (void)f;
  report(what, t);
  sqlcgfree(ctx);
}

TEST_F(SqlExpr, CompiledInterpretedAndHandWritten) {
  sqxcginterp()->eval = sqxinterp;
  sqxcginterp()->resume = sqxinterpres;
  std::printf("sqlexpr: %lld rows, load %s\n", static_cast<long long>(g_rows), loadavg().c_str());
  std::vector<char> data;
  int32_t len = 0;
  char rec[8];

  // sum(x * 2 + 1)
  {
    sqx_step_t *qs = query("select x * 2 + 1 as a, y from A;");
    ASSERT_NE(qs, nullptr) << all();
    rows(data, &len);
    sql_node_t *obje = item(qs, rec);
    ASSERT_NE(obje, nullptr);
    itembench(
        this, qs, obje, data, len,
        [](const char *p, int64_t xoff) {
          const double x = x8(p + xoff);
          return hsismiss(x) ? x : x * 2 + 1;
        },
        xoff_, "sum(x * 2 + 1)");
  }

  // A 3-branch CASE.
  {
    sqx_step_t *qs = query("select case when x < 100 then 1 when x < 1000 then 2 else 3 end as a, y from A;");
    ASSERT_NE(qs, nullptr) << all();
    rows(data, &len);
    sql_node_t *obje = item(qs, rec);
    ASSERT_NE(obje, nullptr);
    itembench(
        this, qs, obje, data, len,
        [](const char *p, int64_t xoff) {
          // A missing x is below every number.
          const double x = x8(p + xoff);
          if (hsismiss(x) || x < 100) return 1.0;
          return x < 1000 ? 2.0 : 3.0;
        },
        xoff_, "sum(case when x < 100 then 1 when x < 1000 then 2 else 3 end)");
  }

  // count(*) where upcase(y) like '%ABC%'
  {
    sqx_step_t *qs = query("select x from A where upcase(y) like '%ABC%';");
    ASSERT_NE(qs, nullptr) << all();
    rows(data, &len);
    Times t;
    const int64_t yoff = yoff_;
    t.hand = measure([&] {
      int64_t n = 0;
      for (int64_t r = 0; r < g_rows; ++r) {
        const char *y = data.data() + r * len + yoff;
        char u[4];
        for (int i = 0; i < 4; ++i) u[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(y[i])));
        if ((u[0] == 'A' && u[1] == 'B' && u[2] == 'C') || (u[1] == 'A' && u[2] == 'B' && u[3] == 'C')) ++n;
      }
      return static_cast<double>(n);
    });
    sql_node_t *w = sqtchild(q_, 2);
    t.interp = measure([&] {
      int64_t n = 0;
      for (int64_t r = 0; r < g_rows; ++r) {
        qs->inrecs[1] = data.data() + r * len;
        int32_t depth = 0;
        if (sqxinterp(qs, w, 0, &depth, 0) == SQXI_TRUE) ++n;
      }
      return static_cast<double>(n);
    });
    if (sqlcg(ctx) == 0 && sqxcgbd(ctx) == 0) {
      auto *st = static_cast<sqxcg_state_t *>(ctx->cgstate);
      const int32_t *cell = sqlcgcell(sqtchild(q_, 2));
      if (st->entry != nullptr && cell != nullptr) {
        t.comp = measure([&] {
          int64_t n = 0;
          for (int64_t r = 0; r < g_rows; ++r) {
            qs->inrecs[1] = data.data() + r * len;
            if (sqxcgcall(st, static_cast<unsigned>(*cell), 0) == SQXOK) ++n;
          }
          return static_cast<double>(n);
        });
      }
    }
    report("count where upcase(y) like '%ABC%'", t);
    sqlcgfree(ctx);
  }
  std::printf(" load after: %s\n", loadavg().c_str());
}

}  // namespace

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  if (argc > 1) g_rows = std::atoll(argv[1]);
  g_runs = envnum("VORN_BENCH_RUNS", 3);
  return RUN_ALL_TESTS();
}
