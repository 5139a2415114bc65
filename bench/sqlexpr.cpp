// Expressions of a statement evaluated row by row over in-memory rows of the scratch table A(x, y): the
// select item x * 2 + 1 summed, the WHERE upcase(y) like '%ABC%' counted, and a 3-branch CASE select item
// summed; each compiled (generated code), interpreted (NOCODEGEN) and by a hand-written C++ loop of the same
// expression, in the same run, with the results checked against each other; wall and thread processor time,
// the best of VORN_BENCH_RUNS runs (3). The statements are prepared from their text in the SQL tests'
// fixture. Beside them the floor of a generated call (the fixed frame alone), and a correlated EXISTS beside
// its uncorrelated IN rewrite run through the sub-query methods. `bench_sqlexpr [rows]` (20M by default).
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "benchkit.h"
#include "hscgtrap.h"
#include "hsutil.h"
#include "sqlcg.h"
#include "sqlpbindfix.h"
#include "sqlsym.h"
#include "sqxcgbd.h"
#include "sqxcgrun.h"
#include "sqxinterp.h"
#include "sqlplan.h"
#include "sqxdisp.h"
#include "sqxsubq.h"
#include "sqxworkfix.h"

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
    hscgpopall();  // the end of a run of generated calls, as the dispatcher's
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
    Way fl;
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
          hscgpopall();
          return static_cast<double>(n);
        });
        // The floor of a generated call over the same rows: an entry with no case for its thread number
        // runs only the function's fixed frame (thread handle, handler push and pop) and the caller's pop.
        const Way floor = measure([&] {
          int64_t n = 0;
          for (int64_t r = 0; r < g_rows; ++r) {
            qs->inrecs[1] = data.data() + r * len;
            if (sqxcgcall(st, 0x7fffffffu, 0) == -1) ++n;  // SQXBUG: no case
          }
          hscgpopall();
          return static_cast<double>(n);
        });
        fl = floor;
      }
    }
    report("count where upcase(y) like '%ABC%'", t);
    if (fl.wall >= 0) {
      std::printf(" floor: an empty generated call (the fixed frame alone)\n");
      std::printf("  compiled     %8.3f s wall %8.3f s cpu  %.4f us a call%s\n", fl.wall, fl.cpu,
                  fl.cpu * 1e6 / static_cast<double>(g_rows), fl.result == static_cast<double>(g_rows) ? "" : "  MISMATCH");
    }
    sqlcgfree(ctx);
  }
  std::printf(" load after: %s\n", loadavg().c_str());
}

// ---- a correlated EXISTS beside its uncorrelated rewrite ------------------------------------------------------

// The inner table: the even numbers 0 to 1998. A feed hands out, at each start, the rows its WHERE keeps (the
// whole table scanned; with a correlation value, the rows equal to it), one a getrec.
struct Feed {
  const char *corr = nullptr;  // the sub-query's correlation value (null: uncorrelated)
  std::vector<double> rows;
  size_t next = 0;
  int64_t starts = 0;
  void start() {
    rows.clear();
    double c = 0;
    if (corr != nullptr) std::memcpy(&c, corr, 8);
    for (int k = 0; k < 2000; k += 2)
      if (corr == nullptr || static_cast<double>(k) == c) rows.push_back(k);
    next = 0;
    ++starts;
  }
};

hs_rc_t feedm(int32_t action, sql_node_t *node, hs_rc_t last) {
  auto *s = static_cast<sqx_step_t *>(node->data);
  auto *f = static_cast<Feed *>(s->lkup);
  if (action == SQX_INIT || action == SQX_REOPN) f->start();
  if (action != SQX_GETREC) return last;
  if (f->next >= f->rows.size()) return SQX_RC_EOF;
  std::memcpy(s->outrec, &f->rows[f->next++], 8);
  return SQX_RC_OK;
}

// The outer rows, one number each, and the calling step that counts the rows its WHERE keeps.
struct Outer {
  const std::vector<double> *rows = nullptr;
  size_t next = 0;
};
struct Caller {
  sql_node_t *expr = nullptr;
  sql_node_t *outer = nullptr;
  int64_t kept = 0;
  hs_rc_t failed = 0;
};

hs_rc_t outerm(int32_t action, sql_node_t *node, hs_rc_t last) {
  auto *s = static_cast<sqx_step_t *>(node->data);
  auto *o = static_cast<Outer *>(s->lkup);
  if (action == SQX_INIT) o->next = 0;
  if (action != SQX_GETREC) return last;
  if (o->next >= o->rows->size()) return SQX_RC_EOF;
  s->outrec = const_cast<char *>(reinterpret_cast<const char *>(&(*o->rows)[o->next++]));
  return SQX_RC_OK;
}

hs_rc_t callm(int32_t action, sql_node_t *node, hs_rc_t last) {
  auto *s = static_cast<sqx_step_t *>(node->data);
  auto *c = static_cast<Caller *>(s->lkup);
  int32_t depth = 0, rc;
  switch (action) {
    case SQX_GETREC:
      sqxpush(s->stepctx, node, -SQX_GETREC);
      sqxpush(s->stepctx, c->outer, SQX_GETREC);
      return 0;
    case -SQX_GETREC:
      if (last != SQX_RC_OK) return last;
      s->inrecs[1] = static_cast<sqx_step_t *>(c->outer->data)->outrec;
      rc = sqxinterp(s, c->expr, 0, &depth, 0);
      break;
    case SQX_SUBQR:
      rc = sqxinterpres(s, &depth);
      break;
    default:
      return last;
  }
  if (rc == SQXI_SUBQ) return SQX_RC_SUBQ;
  if (rc < 0) {
    c->failed = rc;
    return rc;
  }
  if (rc == SQXI_TRUE) ++c->kept;
  sqxpush(s->stepctx, node, SQX_GETREC);
  return 0;
}

class SqlExprSubq : public SqxWorkFix {
 protected:
  sql_node_t *step(int16_t code, sqx_method_t m, void *lk, int32_t len) {
    sql_node_t *n = sqtnew(ctx, code);
    sqx_step_t *s = sqxstepnew(ctx, n);
    s->method = m;
    s->lkup = lk;
    s->stepctx = ctx;
    s->outcols = static_cast<sqx_colent_t *>(sqlalloc(ctx, sizeof(sqx_colent_t) * 2, 0));
    s->outcols[0].length = static_cast<int16_t>(len);
    s->outcols[0].type = 1;
    s->noutcols = 1;
    s->reclen = len;
    s->outrec = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(len), 0));
    return n;
  }
  sql_node_t *outercol() {
    sql_node_t *n = sqtnew(ctx, SQL_SYM);
    n->symb.bound = 1;
    n->symb.input = 1;
    n->symb.offset = 0;
    n->symb.loclen = 8;
    n->symb.loctype = 1;
    n->symb.type = 1;
    return n;
  }
  // A sub-query of a kind over the feed; a correlated one carries the outer column in its work buffer.
  sql_node_t *subq(int32_t kind, Feed *f, bool correlated) {
    sql_node_t *n = step(SQL_SUBC, sqxsubq, nullptr, 8);
    sqtsetchild(ctx, n, 0, step(SQL_SRC, feedm, f, 8));
    sqx_step_t *s = static_cast<sqx_step_t *>(n->data);
    auto *pl = static_cast<sqlp_subq_t *>(sqlalloc(ctx, sizeof(sqlp_subq_t), 0));
    pl->kind = kind;
    pl->cachesize = correlated ? SQLP_SUBQ_CACHE : 0;  // as the planner sets it
    s->opstate = pl;
    if (correlated) {
      sqtsetchild(ctx, n, 1, outercol());
      s->carcols = static_cast<sqx_colent_t *>(sqlalloc(ctx, sizeof(sqx_colent_t) * 2, 0));
      s->carcols[0].length = 8;
      s->carcols[0].type = 1;
      s->ncarcols = 1;
      s->workbuf = static_cast<char *>(sqlalloc(ctx, 8, 0));
      f->corr = s->workbuf;
    }
    return n;
  }
  // One statement run over the outer rows: the rows kept, wall and processor time.
  Way run(Caller *c, Outer *o, sql_node_t *sq) {
    c->outer = step(SQL_SRC, outerm, o, 8);
    sql_node_t *n = step(SQL_FIL, callm, c, 8);
    static_cast<sqx_step_t *>(sq->data)->parent = static_cast<sqx_step_t *>(n->data);
    Way w;
    const double t0 = now(), c0 = cputime();
    EXPECT_EQ(sqxminit(ctx), 0);
    sqxpush(ctx, n, SQX_GETREC);
    sqxpush(ctx, c->outer, SQX_INIT);
    hs_rc_t lastrc = 0;
    EXPECT_EQ(xdisp(ctx, &lastrc), SQX_DISP_EMPTY) << lastrc;
    w.wall = now() - t0;
    w.cpu = cputime() - c0;
    w.result = static_cast<double>(c->kept);
    EXPECT_EQ(c->failed, 0);
    sqxmterm(ctx, 0);
    return w;
  }
};

TEST_F(SqlExprSubq, CorrelatedExistsBesideItsUncorrelatedRewrite) {
  sqxcginterp()->eval = sqxinterp;
  sqxcginterp()->resume = sqxinterpres;
  // 1,000,000 outer rows of 1000 distinct values in scattered order; the even ones are in the inner table.
  std::vector<double> outer;
  outer.reserve(1000000);
  for (int64_t i = 0; i < 1000000; ++i) outer.push_back(static_cast<double>((i * 7919) % 1000));
  int64_t want = 0;
  for (const double v : outer) want += static_cast<int64_t>(v) % 2 == 0 ? 1 : 0;
  std::printf("sqlexpr sub-queries: %zu outer rows, load %s\n", outer.size(), loadavg().c_str());
  // where exists (select k from inner i where i.k = o.x)
  Feed fc;
  Caller cc;
  Outer oc{&outer};
  sql_node_t *sqc = subq(SQLP_SQ_EXISTS, &fc, true);
  cc.expr = sqtnew(ctx, SQL_EXST);
  sqtsetchild(ctx, cc.expr, -1, sqc);
  const Way corr = run(&cc, &oc, sqc);
  // where x in (select k from inner)
  Feed fu;
  Caller cu;
  Outer ou{&outer};
  sql_node_t *squ = subq(SQLP_SQ_IN, &fu, false);
  cu.expr = sqtnew(ctx, SQL_IN);
  sqtsetchild(ctx, cu.expr, -1, outercol());
  sqtsetchild(ctx, cu.expr, -1, squ);
  const Way unc = run(&cu, &ou, squ);
  std::printf(" correlated exists (select k from inner i where i.k = o.x)\n");
  std::printf("  interpreter  %8.3f s wall %8.3f s cpu  kept %.0f  sub-query runs %lld, inner scans %lld%s\n", corr.wall,
              corr.cpu, corr.result, static_cast<long long>(sqxsubqruns(sqc)), static_cast<long long>(fc.starts),
              corr.result == static_cast<double>(want) ? "" : "  MISMATCH");
  std::printf(" uncorrelated rewrite: x in (select k from inner)\n");
  std::printf("  interpreter  %8.3f s wall %8.3f s cpu  kept %.0f  sub-query runs %lld, inner scans %lld%s\n", unc.wall,
              unc.cpu, unc.result, static_cast<long long>(sqxsubqruns(squ)), static_cast<long long>(fu.starts),
              unc.result == static_cast<double>(want) ? "" : "  MISMATCH");
  std::printf("  the rewrite by processor time: %.2fx the correlated form\n", unc.cpu / corr.cpu);
  EXPECT_EQ(corr.result, static_cast<double>(want));
  EXPECT_EQ(unc.result, static_cast<double>(want));
  std::printf(" load after: %s\n", loadavg().c_str());
}

}  // namespace

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  if (argc > 1) g_rows = std::atoll(argv[1]);
  g_runs = envnum("VORN_BENCH_RUNS", 3);
  return RUN_ALL_TESTS();
}
