// The executor's grouped summary and union, in two parts of one program.
// On built steps over rows in memory (k with 1,000 values, g with 100,000 values, v a double): GROUP BY k and
// GROUP BY g with SUM(v) and COUNT(*) through the executor sort and sqxsumg (which takes the sorted rows
// straight from the sort's pages), beside a hand-written std::sort plus one pass and a hand-written one-thread
// hash aggregate of the same rows; and UNION ALL of the two halves through sqxuall beside the executor sort of
// all the rows.
// Through SQL text and the real supervisor's data server over the benchmark table B (20M rows by default) in
// domain DOM1: `select k, sum(v), count(*) ... group by k`, `select g, sum(v) ... group by g order by 2 desc`
// (the first 10 rows fetched), each beside its sorted input fetched alone (`select k, v ... order by k`: the
// floor of the SQL figure), and the UNION of the two halves of the table by id, fetched to their end in
// process, beside the same rows read into memory and aggregated by std::sort plus one pass and by a one-thread
// hash aggregate, and beside `select distinct *` (the executor's unique sort of the 20M rows); each checks its
// groups and sums against the rows in memory.
// Every figure is the median of the runs; the load average is printed before and after.
//   bench_sqlgroup [rows] [runs]      (defaults: 2000000, 3; the SQL part: VORN_BENCH_ROWS, default 20000000,
//   and VORN_BENCH_RUNS, default 3; --gtest_filter=SqlGroup.BuiltSteps or SqlGroupSql.* runs one part)
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <unordered_map>
#include <vector>

#include "benchkit.h"
#include "benchsrv.h"
#include "dapub.h"
#include "hsglobal.h"
#include "sqlaggrn.h"
#include "sqlctx.h"
#include "sqlops.h"
#include "sqlparse.h"
#include "sqlphase.h"
#include "sqlsvc.h"
#include "sqlsym.h"
#include "sqxacc.h"
#include "sqxdisp.h"
#include "sqxsetop.h"
#include "sqxsort.h"
#include "sqxsum.h"
#include "sqxuniq.h"
#include "sqxwpage.h"
#include "xhlib.h"
#include "xmkpool.h"

namespace {

struct Row {
  double k, g, v;
};

struct Feed {
  const Row *rows;
  size_t n, next;
};

hs_rc_t feedm(int32_t action, sql_node_t *node, hs_rc_t last) {
  auto *s = static_cast<sqx_step_t *>(node->data);
  auto *f = static_cast<Feed *>(s->lkup);
  if (action == SQX_REOPN) f->next = 0;
  if (action != SQX_GETREC) return last;
  if (f->next >= f->n) return SQX_RC_EOF;
  std::memcpy(s->outrec, &f->rows[f->next++], sizeof(Row));
  return SQX_RC_OK;
}

sql_stmtctx_t *g_ctx;
sql_sym_t *g_cols[3];
int64_t g_count;

sql_sym_t *mksym(int16_t kind) {
  auto *s = static_cast<sql_sym_t *>(sqlalloc(g_ctx, sizeof(sql_sym_t), 0));
  s->kind = kind;
  s->type = 1;
  s->length = 8;
  return s;
}
sql_node_t *leaf(sql_sym_t *s) {
  sql_node_t *n = sqtnew(g_ctx, SQL_SYM);
  sqlsymnode(g_ctx, n, s);
  return n;
}
void table(sqx_step_t *s, int32_t n, int16_t source) {
  s->outcols = static_cast<sqx_colent_t *>(sqlalloc(g_ctx, sizeof(sqx_colent_t) * (n + 1), 0));
  s->noutcols = n;
  for (int32_t i = 0; i < n; ++i) {
    sqx_colent_t &c = s->outcols[i];
    c.sym = g_cols[i];
    c.length = 8;
    c.type = 1;
    c.offset = c.offset2 = 8 * i;
    c.source = source;
  }
  s->reclen = 8 * n;
}
sql_node_t *feed(Feed *f) {
  sql_node_t *n = sqtnew(g_ctx, SQL_SRC);
  sqx_step_t *s = sqxstepnew(g_ctx, n);
  s->method = feedm;
  s->lkup = f;
  table(s, 3, 0);
  return n;
}
sql_node_t *sortof(sql_node_t *input, int32_t key) {
  sql_node_t *n = sqtnew(g_ctx, SQL_SORT);
  sqtsetchild(g_ctx, n, 1, input);
  sql_node_t *list = sqtnew(g_ctx, SQL_OBJ);
  sql_node_t *asc = sqtnew(g_ctx, SQL_ASC);
  sqtsetchild(g_ctx, asc, 0, leaf(g_cols[key]));
  sqtsetchild(g_ctx, list, -1, asc);
  sqtsetchild(g_ctx, n, 3, list);
  sqx_step_t *s = sqxstepnew(g_ctx, n);
  s->method = sqxsort;
  table(s, 3, 1);
  return n;
}
int32_t codeword(int32_t code) {
  for (int32_t i = 0; i < SQL_NAGGRNAMES; ++i)
    if (sqlaggrnames[i].code == code) return (i << 8) | code;
  return code;
}
// GROUP BY key: key, SUM(v), COUNT(*) over a sort of the feed.
sql_node_t *groupby(Feed *f, int32_t key) {
  sql_node_t *in = sortof(feed(f), key);
  sql_node_t *n = sqtnew(g_ctx, SQL_AGGR);
  sqtsetchild(g_ctx, n, 1, in);
  sql_node_t *g = sqtnew(g_ctx, SQL_OBJ);
  sqtsetchild(g_ctx, g, -1, leaf(g_cols[key]));
  sqtsetchild(g_ctx, n, 3, g);
  sql_node_t *list = sqtnew(g_ctx, SQL_TLST), *args = sqtnew(g_ctx, SQL_SLST);
  sql_sym_t *res[2];
  const int32_t codes[2] = {SQX_AGG_SUM, SQX_AGG_COUNTROWS};
  for (int i = 0; i < 2; ++i) {
    res[i] = mksym(SYM_AGGR);
    res[i]->agg.code = codeword(codes[i]);
    res[i]->agg.src = i == 0 ? g_cols[2] : nullptr;
    sql_sym_t *st = mksym(SYM_STAR);
    st->star.src = res[i]->agg.src;
    st->star.count = sqlaggrbits(codes[i]);
    sqtsetchild(g_ctx, args, -1, leaf(st));
    sql_node_t *e = leaf(res[i]);
    e->symb.attr1 = static_cast<int16_t>(i);
    sqtsetchild(g_ctx, list, -1, e);
  }
  sqtsetchild(g_ctx, n, 7, list);
  sqtsetchild(g_ctx, n, 8, args);
  sqx_step_t *s = sqxstepnew(g_ctx, n);
  s->method = sqxsumg;
  s->ncarcols = 2;
  s->carcols = static_cast<sqx_colent_t *>(sqlalloc(g_ctx, sizeof(sqx_colent_t) * 3, 0));
  s->noutcols = 3;
  s->outcols = static_cast<sqx_colent_t *>(sqlalloc(g_ctx, sizeof(sqx_colent_t) * 4, 0));
  for (int i = 0; i < 2; ++i) {
    s->carcols[i] = sqx_colent_t{res[i], 0, 8, 1, 0, 8 * i, 8 * i};
    s->outcols[i + 1] = sqx_colent_t{res[i], 0, 8, 1, 0, 8 * (i + 1), 8 * i};
  }
  s->outcols[0] = sqx_colent_t{g_cols[key], 0, 8, 1, 1, 0, 8 * key};
  s->workbuf = static_cast<char *>(sqlalloc(g_ctx, 16, 0));
  s->reclen = 24;
  s->outrec = static_cast<char *>(sqlalloc(g_ctx, 24, 0));
  return n;
}
sql_node_t *unionall(Feed *a, Feed *b) {
  sql_node_t *n = sqtnew(g_ctx, SQL_UALL);
  sql_node_t *pair = sqtnew(g_ctx, SQL_FROM);
  sqtsetchild(g_ctx, pair, 0, feed(a));
  sqtsetchild(g_ctx, pair, 1, feed(b));
  sqtsetchild(g_ctx, n, 1, pair);
  sqx_step_t *s = sqxstepnew(g_ctx, n);
  s->method = sqxuall;
  table(s, 3, 1);
  s->outrec = static_cast<char *>(sqlalloc(g_ctx, 24, 0));
  return n;
}
sql_node_t *sortall(Feed *f, int32_t key = 1) {
  sql_node_t *n = sortof(feed(f), key);
  static_cast<sqx_step_t *>(n->data)->outrec = static_cast<char *>(sqlalloc(g_ctx, 24, 0));
  return n;
}

sql_node_t *g_top;
// Runs the node to its end: the rows it gave.
int64_t drain(sql_node_t *top) {
  g_top = top;
  g_count = 0;
  if (sqxminit(g_ctx) != 0) return -1;
  sqlstmtrun(g_ctx, [](sql_stmtctx_t *c, void *) {
    sqxpush(c, g_top, SQX_OPEN);
    sqxpush(c, g_top, SQX_INIT);
    hs_rc_t last = 0;
    xdisp(c, &last);
    for (;;) {
      sqxpush(c, g_top, SQX_GETREC);
      if (xdisp(c, &last) != SQX_DISP_EMPTY || last != SQX_RC_OK) break;
      ++g_count;
    }
    sqxpush(c, g_top, SQX_TERM);
    sqxpush(c, g_top, SQX_CLOSE);
    xdisp(c, nullptr);
  }, nullptr);
  sqxmterm(g_ctx, 0);
  return g_count;
}

size_t g_nrows = 2000000;
int g_runs = 3;

// The built steps over rows in memory: 0, or 1 when the services or a context cannot be had.
int builtsteps(size_t nrows, int runs) {
  std::printf("load before: %s\n", loadavg().c_str());
  if (hsgblinit() != 0 || xmkinit() == nullptr || dainit() != 0) return 1;
  sqlphaseinit();
  char tmpl[] = "/tmp/vornsqlgroupXXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  // The work files go to a scratch directory of this part, removed at its end with TMPDIR put back.
  const char *oldtmp = std::getenv("TMPDIR");
  const std::string keeptmp = oldtmp != nullptr ? oldtmp : "";
  const bool hadtmp = oldtmp != nullptr;
  setenv("TMPDIR", tmpl, 1);
  std::vector<Row> rows(nrows);
  std::mt19937_64 rnd(7);
  for (Row &r : rows) {
    r.k = static_cast<double>(rnd() % 1000);
    r.g = static_cast<double>(rnd() % 100000);
    r.v = static_cast<double>(rnd() % 1000000) / 100;
  }
  for (int key : {0, 1}) {
    std::vector<double> ex, hand, hash, sortonly;
    int64_t groups = 0;
    for (int r = 0; r < runs; ++r) {
      g_ctx = static_cast<sql_stmtctx_t *>(std::calloc(1, sizeof(sql_stmtctx_t)));
      std::memcpy(g_ctx->tag, "ESPT  ", 6);
      if (sqlctxinit(g_ctx) != 0 || sqlctxpools(g_ctx) != 0) return 1;
      g_ctx->live = 1;
      for (int i = 0; i < 3; ++i) g_cols[i] = mksym(SYM_VAR);
      Feed f{rows.data(), rows.size(), 0};
      sql_node_t *top = groupby(&f, key);
      double t = now();
      groups = drain(top);
      ex.push_back(now() - t);
      // The floor: the executor sort of the same rows by the same key, drained row by row.
      Feed fs{rows.data(), rows.size(), 0};
      t = now();
      if (drain(sortall(&fs, key)) != static_cast<int64_t>(nrows)) std::printf("sorted row count differs\n");
      sortonly.push_back(now() - t);
      sqlctxreset(g_ctx);
      sqlctxterm(g_ctx);
      std::free(g_ctx);
      // std::sort plus one pass.
      std::vector<Row> copy = rows;
      t = now();
      std::sort(copy.begin(), copy.end(), [key](const Row &a, const Row &b) {
        return key == 0 ? a.k < b.k : a.g < b.g;
      });
      int64_t n = 0;
      double sum = 0, cur = -1;
      std::vector<std::pair<double, double>> out;
      for (const Row &x : copy) {
        const double kv = key == 0 ? x.k : x.g;
        if (kv != cur && n > 0) {
          out.emplace_back(cur, sum);
          sum = 0;
        }
        cur = kv;
        sum += x.v;
        ++n;
      }
      out.emplace_back(cur, sum);
      hand.push_back(now() - t);
      // One-thread hash aggregate.
      t = now();
      std::unordered_map<double, std::pair<double, int64_t>> h;
      h.reserve(key == 0 ? 2048 : 200000);
      for (const Row &x : rows) {
        auto &e = h[key == 0 ? x.k : x.g];
        e.first += x.v;
        ++e.second;
      }
      hash.push_back(now() - t);
      if (static_cast<int64_t>(out.size()) != groups || h.size() != out.size())
        std::printf("group counts differ: %lld %zu %zu\n", static_cast<long long>(groups), out.size(), h.size());
    }
    std::printf("GROUP BY %s (%lld groups, %zu rows): executor %.3f s, std::sort + pass %.3f s (%.2fx), hash %.3f s; "
                "floor, the executor sort alone %.3f s (%.2fx of std::sort + pass)\n",
                key == 0 ? "k" : "g", static_cast<long long>(groups), nrows, median(ex), median(hand),
                median(ex) / median(hand), median(hash), median(sortonly), median(sortonly) / median(hand));
  }
  {
    std::vector<double> un, so;
    for (int r = 0; r < runs; ++r) {
      g_ctx = static_cast<sql_stmtctx_t *>(std::calloc(1, sizeof(sql_stmtctx_t)));
      std::memcpy(g_ctx->tag, "ESPT  ", 6);
      if (sqlctxinit(g_ctx) != 0 || sqlctxpools(g_ctx) != 0) return 1;
      g_ctx->live = 1;
      for (int i = 0; i < 3; ++i) g_cols[i] = mksym(SYM_VAR);
      Feed a{rows.data(), rows.size() / 2, 0}, b{rows.data() + rows.size() / 2, rows.size() - rows.size() / 2, 0};
      double t = now();
      const int64_t nu = drain(unionall(&a, &b));
      un.push_back(now() - t);
      Feed all{rows.data(), rows.size(), 0};
      t = now();
      const int64_t ns = drain(sortall(&all));
      so.push_back(now() - t);
      if (nu != static_cast<int64_t>(nrows) || ns != static_cast<int64_t>(nrows))
        std::printf("row counts differ: %lld %lld\n", static_cast<long long>(nu), static_cast<long long>(ns));
      sqlctxreset(g_ctx);
      sqlctxterm(g_ctx);
      std::free(g_ctx);
    }
    std::printf("UNION ALL of two halves %.3f s, executor sort of all rows %.3f s (%.2fx)\n", median(un), median(so),
                median(un) / median(so));
  }
  std::printf("load after: %s\n", loadavg().c_str());
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  if (hadtmp) setenv("TMPDIR", keeptmp.c_str(), 1);
  else unsetenv("TMPDIR");
  return 0;
}

TEST(SqlGroup, BuiltSteps) { EXPECT_EQ(builtsteps(g_nrows, g_runs), 0); }

using benchsrv::Timed;

constexpr char kLib[9] = "GRPLIB  ";

class SqlGroupSql : public benchsrv::Fixture {
 protected:
  // Prepares the query and fetches its rows (at most `limit`, all when negative), each row's leading
  // numbers handed to `each`: the seconds taken, or a negative number on failure.
  double fetch(hp_sqlsess_t *sess, const std::string &text, int64_t limit,
               const std::function<void(const double *)> &each) {
    sql_stmtctx_t *c = nullptr;
    int32_t n = 0;
    const double a = now();
    const hs_rc_t rc = sqlprepsel(sess, text.data(), static_cast<int64_t>(text.size()), &c, &n);
    if (rc != 0 || c == nullptr || c->selstep == nullptr) {
      std::printf("prepare of %s: 0x%08x\n", text.c_str(), static_cast<unsigned>(rc));
      return -1;
    }
    sqx_step_t *sel = c->selstep;
    std::vector<sql_rescol_t> cols(static_cast<size_t>(n));
    std::vector<double> nums(static_cast<size_t>(n) + 8);
    std::string text_(static_cast<size_t>(n) * 64 + 64, '\0');
    size_t at = 0;
    for (int32_t i = 0; i < n; ++i) {
      cols[i].type = sel->outcols[i].type;
      cols[i].length = sel->outcols[i].length;
      if (cols[i].type == 1) {
        cols[i].value = &nums[static_cast<size_t>(i)];
      } else {
        cols[i].value = text_.data() + at;
        at += static_cast<size_t>(cols[i].length);
      }
    }
    c->coldescs = cols.data();
    hs_rc_t f = 0;
    int64_t got = 0;
    while ((limit < 0 || got < limit) && (f = sqlfetch(c, nullptr)) == 0) {
      ++got;
      if (each) each(nums.data());
    }
    c->coldescs = nullptr;
    (void)sqlstmtclose(c);
    const double secs = now() - a;
    if (limit >= 0 && got == limit) return secs;
    if (f != SQL_RC_EOD) {
      std::printf("fetch of %s: 0x%08x %s\n", text.c_str(), static_cast<unsigned>(f), pendingtext().c_str());
      return -1;
    }
    return secs;
  }
};

struct MemRow {
  double k, g, v;
};

bool near(double a, double b) { return std::fabs(a - b) <= 1e-9 * (std::fabs(a) + std::fabs(b) + 1); }

TEST_F(SqlGroupSql, TwentyMillionRowsThroughSql) {
  const int64_t rows = envnum("VORN_BENCH_ROWS", 20000000);
  const int runs = static_cast<int>(envnum("VORN_BENCH_RUNS", 3));
  const std::string dir = *dir_ + "/d1";
  benchsrv::maketable(dir, rows);
  header(rows, runs);
  hpde_lib_t *net = library("NET", "DOM1", "FASTOPT=YES");
  ASSERT_NE(net, nullptr) << pendingtext();
  const std::string opts = "HOST='127.0.0.1' SERV='" + std::to_string(nsport()) +
                           "' USER='alice' PASSWORD='Alice123'";
  std::string dom = "DOM1";
  ASSERT_EQ(xhlassign(kLib, "VORNENG ", dom.data(), static_cast<int32_t>(dom.size()), 0, opts.c_str()), 0)
      << all() << pendingtext();
  std::vector<MemRow> mem;
  mem.reserve(static_cast<size_t>(rows));
  const Timed table = benchsrv::scan(dir, "B", [&](const unsigned char *row) {
    MemRow r;
    std::memcpy(&r.k, row + 8, 8);
    std::memcpy(&r.g, row + 16, 8);
    std::memcpy(&r.v, row + 24, 8);
    mem.push_back(r);
  });
  ASSERT_EQ(table.rows, rows);

  hp_sqlops_t ops{};
  ASSERT_EQ(sqlenvinit(&ops), 0);
  ASSERT_EQ(sqlgrammar("vorn", nullptr), 0);
  sqlphaseinit();
  hp_sqlsess_t sess{};
  sess.encnum = -1;
  ASSERT_EQ(sqlsessbeg(&sess), 0);
  {
    sql_stmtctx_t *t = sqlsessctx(&sess);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(sqlctxinit(t), 0);
    sess.mem->opts = t->opts;
    sess.mem->optsaved = 1;
    (void)sqlstmtclose(t);
  }

  // VORN_BENCH_PART: 1 GROUP BY k, 2 GROUP BY g, 3 the UNION; 0 (the default) all three.
  const int64_t part = envnum("VORN_BENCH_PART", 0);
  // GROUP BY k and GROUP BY g (top 10 by sum): SQL, its sorted input alone, std::sort plus one pass, hash.
  for (int key = 0; key < 2; ++key) {
    if (part != 0 && part != key + 1) continue;
    const bool top = key == 1;
    const std::string text = top ? "select g, sum(v) from grplib.b group by g order by 2 desc;"
                                 : "select k, sum(v), count(*) from grplib.b group by k;";
    // The floor of the SQL figure: the summary's input, the rows in the group order, fetched alone.
    const std::string floortext = top ? "select g, v from grplib.b order by g;" : "select k, v from grplib.b order by k;";
    std::vector<double> tsql, tsort, thash, tfloor, csql, ssql;
    for (int r = 0; r < runs; ++r) {
      int64_t nfloor = 0;
      const double fs = fetch(&sess, floortext, -1, [&](const double *) { ++nfloor; });
      ASSERT_GE(fs, 0) << floortext;
      EXPECT_EQ(nfloor, rows);
      tfloor.push_back(fs);
      // The references first, each giving the groups' (key, sum) pairs, by key.
      std::vector<std::pair<double, double>> bysort, byhash;
      std::vector<MemRow> copy = mem;
      double a = now();
      std::sort(copy.begin(), copy.end(), [key](const MemRow &x, const MemRow &y) {
        return key == 0 ? x.k < y.k : x.g < y.g;
      });
      double cur = 0, sum = 0;
      bool any = false;
      for (const MemRow &x : copy) {
        const double kv = key == 0 ? x.k : x.g;
        if (any && kv != cur) {
          bysort.emplace_back(cur, sum);
          sum = 0;
        }
        cur = kv;
        sum += x.v;
        any = true;
      }
      if (any) bysort.emplace_back(cur, sum);
      if (top) std::partial_sort(bysort.begin(), bysort.begin() + 10, bysort.end(),
                                 [](const auto &x, const auto &y) { return x.second > y.second; });
      tsort.push_back(now() - a);
      a = now();
      std::unordered_map<double, double> h;
      h.reserve(key == 0 ? 2048 : 200000);
      for (const MemRow &x : mem) h[key == 0 ? x.k : x.g] += x.v;
      byhash.assign(h.begin(), h.end());
      if (top) std::partial_sort(byhash.begin(), byhash.begin() + 10, byhash.end(),
                                 [](const auto &x, const auto &y) { return x.second > y.second; });
      thash.push_back(now() - a);
      // Through SQL.
      std::vector<std::pair<double, double>> got;
      int64_t counted = 0;
      const double c0 = cputime(), s0 = servercpu();
      const double secs = fetch(&sess, text, top ? 10 : -1, [&](const double *v) {
        got.emplace_back(v[0], v[1]);
        if (!top) counted += static_cast<int64_t>(v[2]);
      });
      ASSERT_GE(secs, 0) << text;
      tsql.push_back(secs);
      csql.push_back(cputime() - c0);
      ssql.push_back(servercpu() - s0);
      if (top) {
        ASSERT_EQ(got.size(), 10u);
        for (size_t i = 0; i < 10; ++i) EXPECT_TRUE(near(got[i].second, bysort[i].second)) << i;
      } else {
        ASSERT_EQ(got.size(), bysort.size());
        EXPECT_EQ(counted, rows);
        std::sort(got.begin(), got.end());
        for (size_t i = 0; i < got.size(); ++i)
          EXPECT_TRUE(got[i].first == bysort[i].first && near(got[i].second, bysort[i].second)) << i;
      }
      EXPECT_EQ(byhash.size(), h.size());
    }
    const double ratio = median(tsql) / median(tsort);
    std::printf("SQL GROUP BY %s%s: %.3f s (CPU: this process %.3f s, data server %.3f s) | std::sort + pass %.3f s (%.2fx; target 2x: %s) | hash %.3f s "
                "(%.2fx) | floor, its sorted input fetched alone %.3f s (%.2fx of the reference)\n",
                top ? "g" : "k", top ? " (top 10 by sum)" : "", median(tsql), median(csql), median(ssql),
                median(tsort), ratio,
                ratio <= 2 ? "met" : "NOT met", median(thash), median(tsql) / median(thash), median(tfloor),
                median(tfloor) / median(tsort));
    std::fflush(stdout);
  }
  // UNION of the two halves beside the executor's unique sort of all the rows.
  if (part == 0 || part == 3) {
    const std::string half = std::to_string(rows / 2);
    const std::string un = "select * from grplib.b where id <= " + half +
                           " union select * from grplib.b where id > " + half + ";";
    const std::string all = "select distinct * from grplib.b;";
    // What the two differ in: the halves read with their WHERE, or the table read once, without the sort.
    // The floor of the UNION: the same halves through the executor's UNION ALL, without the unique sort.
    const std::string parts[4] = {"select * from grplib.b where id <= " + half + ";",
                                  "select * from grplib.b where id > " + half + ";", "select * from grplib.b;",
                                  "select * from grplib.b where id <= " + half +
                                      " union all select * from grplib.b where id > " + half + ";"};
    std::vector<double> tun, tall, thalves, tread, tuall;
    for (int r = 0; r < runs; ++r) {
      double halves = 0;
      for (int p = 0; p < 4; ++p) {
        int64_t n = 0;
        const double secs = fetch(&sess, parts[p], -1, [&](const double *) { ++n; });
        ASSERT_GE(secs, 0) << parts[p];
        EXPECT_EQ(n, p >= 2 ? rows : (p == 0 ? rows / 2 : rows - rows / 2)) << parts[p];
        if (p < 2) halves += secs;
        else (p == 2 ? tread : tuall).push_back(secs);
      }
      thalves.push_back(halves);
      for (int way = 0; way < 2; ++way) {
        int64_t n = 0;
        double ids = 0;
        const double secs = fetch(&sess, way == 0 ? un : all, -1, [&](const double *v) {
          ++n;
          ids += v[0];
        });
        ASSERT_GE(secs, 0);
        EXPECT_EQ(n, rows) << way;
        EXPECT_TRUE(near(ids, static_cast<double>(benchsrv::idsum(rows)))) << way;
        (way == 0 ? tun : tall).push_back(secs);
      }
    }
    const double ratio = median(tun) / median(tall);
    std::printf("SQL UNION of the halves %.3f s | select distinct * %.3f s (%.2fx; target 1.5x: %s) | without the "
                "sort: the two halves fetched alone %.3f s, through UNION ALL %.3f s, the table fetched alone %.3f s | "
                "floor, UNION ALL plus the distinct's sort (distinct less the table read) %.3f s\n",
                median(tun), median(tall), ratio, ratio <= 1.5 ? "met" : "NOT met", median(thalves), median(tuall),
                median(tread), median(tuall) + median(tall) - median(tread));
  }
  (void)sqlsessend(&sess);
  EXPECT_EQ(xhldasgn(kLib), 0);
  std::printf("load average after: %s\n", loadavg().c_str());
}

}  // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc > 1) g_nrows = static_cast<size_t>(std::atoll(argv[1]));
  if (argc > 2) g_runs = std::atoi(argv[2]);
  return RUN_ALL_TESTS();
}
