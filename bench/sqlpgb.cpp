// The parallel group-by through SQL text and the real supervisor's data server (its data servers started with
// MAXWHTHREADS=8, so a group-by runs in 8 WHERE threads): the benchmark table B (20M rows by default) of domain
// DOM1 grouped by k (`select k, count(*), sum(v), min(v), max(v) ... group by k`, 1,000 groups) and by g, the top
// 10 groups by their sum (`select g, sum(v) ... group by g order by 2 desc`, 100,000 groups, 10 rows fetched),
// three ways in the same run: under GRPSEL (the groups computed by the table layer in its WHERE threads), the
// same group-by sent as a table-layer request by the engine client (slots 116 and 117, the request the SQL
// preparation built, the group rows read to their end and the top 10 picked by hand: target, GRPSEL within
// 1.3x of it) and GRPSEL off (the ordinary summary over the rows fetched: target, at least 5x slower than
// GRPSEL). Every answer is checked against the groups of the rows read in process.
// Every figure is the median of the runs; the load average is printed before and after.
//   VORN_BENCH_ROWS (default 20000000), VORN_BENCH_RUNS (default 3)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "benchkit.h"
#include "benchsqlsrv.h"
#include "benchsrv.h"
#include "hpcoemnt.h"
#include "sqlpgbsel.h"
#include "sqtnode.h"

namespace {

constexpr char kLib[9] = "PGBLIB  ";

bool near(double a, double b) { return std::fabs(a - b) <= 1e-9 * (std::fabs(a) + std::fabs(b) + 1); }

sql_node_t *findcode(sql_node_t *n, int16_t code) {
  if (n == nullptr) return nullptr;
  if (n->code == code) return n;
  if (sqtisleaf(n)) return nullptr;
  for (int32_t i = 0; i < n->nkids; ++i)
    if (sql_node_t *f = findcode(sqtchild(n, i), code)) return f;
  return nullptr;
}

// A group-by request as the SQL preparation sends it to the table layer: descriptor, items and lists.
struct Request {
  pgb_req_t req{};
  std::vector<hpde_grpitem_t> items;
  std::vector<int32_t> group, order;
  bool ok = false;
};

// The request of a prepared query's parallel group-by, if it has one.
Request requestof(sql_stmtctx_t *c) {
  Request r;
  const sql_node_t *x = findcode(c->stmt, SQL_XPGB);
  const sql_node_t *extl = x != nullptr ? sqtchild(x, 1) : nullptr;
  const auto *st = extl != nullptr ? static_cast<const pgb_state_t *>(extl->data) : nullptr;
  if (st == nullptr) return r;
  r.req = st->req;
  r.items.assign(st->stats, st->stats + st->req.nstats);
  if (st->groupcols != nullptr) r.group.assign(st->groupcols, st->groupcols + st->req.ngroup);
  if (st->orderspec != nullptr) r.order.assign(st->orderspec, st->orderspec + st->req.norder);
  r.ok = true;
  return r;
}

class SqlPgbBench : public benchsrv::Fixture {
 protected:
  static void SetUpTestSuite() {
    parmtext_ = "MAXWHTHREADS=8";
    benchsrv::Fixture::SetUpTestSuite();
  }
  void TearDown() override {
    sql_.end();
    std::printf("load average after: %s\n", loadavg().c_str());
    benchsrv::Fixture::TearDown();
  }
  // The group-by request `rq` on member B opened for input, its group rows (of rq.req.reclen bytes) handed to
  // `each`; the seconds from the open to the close, or a negative number on failure.
  double direct(hpde_lib_t *lib, const Request &rq, const std::function<void(const char *)> &each) {
    const double a = now();
    hpde_mem_t *m = open(lib, "B", XO_OF_INPUT);
    if (m == nullptr) return -1;
    hs_rc_t rc = hpcoegrp(m, reinterpret_cast<const int32_t *>(&rq.req), rq.items.data(),
                          rq.group.empty() ? nullptr : rq.group.data(), rq.order.empty() ? nullptr : rq.order.data(),
                          nullptr, nullptr);
    if (rc < 0) {
      std::printf("group-by request: 0x%08x %s\n", static_cast<unsigned>(rc), pendingtext().c_str());
      (void)hpcoecls(m, 0);
      return -1;
    }
    for (;;) {
      void *row = nullptr;
      rc = hpcoesgs(m, &row);
      if (rc != 0) break;
      each(static_cast<const char *>(row));
    }
    const hs_rc_t cl = hpcoecls(m, 0);
    if (rc != HPDE_RC_ROWEND || cl != 0) {
      std::printf("group rows: 0x%08x, close 0x%08x %s\n", static_cast<unsigned>(rc), static_cast<unsigned>(cl),
                  pendingtext().c_str());
      return -1;
    }
    return now() - a;
  }
  benchsqlsrv::Session sql_;
};

double numat(const char *row, int32_t off) {
  double d;
  std::memcpy(&d, row + off, 8);
  return d;
}

TEST_F(SqlPgbBench, GroupByKAndTopTenOfGUnderGrpsel) {
  const int64_t rows = envnum("VORN_BENCH_ROWS", 20000000);
  const int runs = static_cast<int>(envnum("VORN_BENCH_RUNS", 3));
  const std::string dir = *dir_ + "/d1";
  benchsrv::maketable(dir, rows);
  header(rows, runs);
  std::printf("data servers started with %s\n", parmtext_);
  // The groups the answers must give (k is 0 to 999, g 0 to 99,999 in the data set).
  std::vector<int64_t> kcount(1000);
  std::vector<double> ksum(1000), kmin(1000, HUGE_VAL), kmax(1000, -HUGE_VAL), gsum(100000);
  std::vector<uint8_t> gseen(100000);
  ASSERT_EQ(benchsrv::scan(dir, "B", [&](const unsigned char *row) {
              double k, g, v;
              std::memcpy(&k, row + 8, 8);
              std::memcpy(&g, row + 16, 8);
              std::memcpy(&v, row + 24, 8);
              const size_t ki = static_cast<size_t>(k), gi = static_cast<size_t>(g);
              ++kcount[ki];
              ksum[ki] += v;
              kmin[ki] = std::min(kmin[ki], v);
              kmax[ki] = std::max(kmax[ki], v);
              gsum[gi] += v;
              gseen[gi] = 1;
            }).rows,
            rows);
  size_t kgroups = 0, ggroups = 0;
  std::vector<std::pair<double, double>> top;  // (g, sum)
  for (size_t k = 0; k < kcount.size(); ++k) kgroups += kcount[k] > 0 ? 1 : 0;
  for (size_t g = 0; g < gsum.size(); ++g)
    if (gseen[g] != 0) {
      ++ggroups;
      top.emplace_back(static_cast<double>(g), gsum[g]);
    }
  std::partial_sort(top.begin(), top.begin() + std::min<size_t>(10, top.size()), top.end(),
                    [](const auto &a, const auto &b) { return a.second > b.second; });
  top.resize(std::min<size_t>(10, top.size()));

  ASSERT_TRUE(sql_.begin(kLib, "DOM1", nsport())) << all() << pendingtext();
  hpde_lib_t *lib = library("DIRECT  ", "DOM1", "");
  ASSERT_NE(lib, nullptr) << all() << pendingtext();
  auto &flags = sql_.sess.mem->opts.optflags2;

  struct Query {
    const char *label;
    const char *text;
    int64_t limit;
  };
  const Query queries[] = {
      {"group by k (1,000 groups)", "select k, count(*), sum(v), min(v), max(v) from pgblib.b group by k;", -1},
      {"group by g, top 10 by sum", "select g, sum(v) from pgblib.b group by g order by 2 desc;", 10},
  };
  for (const Query &q : queries) {
    const bool byk = q.limit < 0;
    // Checks one answer row (as SQL gives it: the group value then the statistics); counts the bad ones.
    int64_t bad = 0, n = 0;
    auto check = [&](const double *v) {
      if (byk) {
        const size_t k = v[0] >= 0 && v[0] < 1000 ? static_cast<size_t>(v[0]) : 0;
        if (k != v[0] || static_cast<int64_t>(v[1]) != kcount[k] || !near(v[2], ksum[k]) || v[3] != kmin[k] ||
            v[4] != kmax[k])
          ++bad;
      } else if (n >= static_cast<int64_t>(top.size()) || v[0] != top[static_cast<size_t>(n)].first ||
                 !near(v[1], top[static_cast<size_t>(n)].second)) {
        ++bad;
      }
      ++n;
    };
    const size_t want = byk ? kgroups : top.size();
    std::vector<double> ton, toff, tdirect;
    std::string steps_on, steps_off;
    Request rq;
    for (int r = 0; r < runs; ++r) {
      // Under GRPSEL, keeping the request the preparation built.
      flags |= PGB_OPT_GRPSEL;
      bad = n = 0;
      double s = sql_.fetch(q.text, check, &steps_on, q.limit, [&](sql_stmtctx_t *c) { rq = requestof(c); });
      ASSERT_GE(s, 0) << q.text;
      ASSERT_TRUE(rq.ok) << q.text << ": no parallel group-by in the plan (" << steps_on << ")";
      EXPECT_EQ(bad, 0) << q.text;
      EXPECT_EQ(static_cast<size_t>(n), want) << q.text;
      ton.push_back(s);
      // The same request straight to the table layer; the top 10 picked by hand.
      const hpde_grpitem_t *sum = nullptr, *count = nullptr;
      for (const hpde_grpitem_t &e : rq.items) {
        if (std::memcmp(e.raw, "SUM     ", 8) == 0) sum = &e;
        if (std::memcmp(e.raw, "COUNT   ", 8) == 0) count = &e;
      }
      ASSERT_NE(sum, nullptr);
      int64_t groups = 0, counted = 0;
      std::vector<std::pair<double, double>> best;
      const double t0 = now();
      s = direct(lib, rq, [&](const char *row) {
        ++groups;
        if (count != nullptr) counted += static_cast<int64_t>(numat(row, count->w[2]));
        if (!byk) best.emplace_back(numat(row, rq.items[0].w[2]), numat(row, sum->w[2]));
      });
      ASSERT_GE(s, 0) << q.text;
      if (!byk) {
        std::partial_sort(best.begin(), best.begin() + std::min<size_t>(10, best.size()), best.end(),
                          [](const auto &a, const auto &b) { return a.second > b.second; });
        best.resize(std::min<size_t>(10, best.size()));
        EXPECT_EQ(best.size(), top.size());
        for (size_t i = 0; i < best.size() && i < top.size(); ++i)
          EXPECT_TRUE(best[i].first == top[i].first && near(best[i].second, top[i].second)) << i;
        EXPECT_EQ(static_cast<size_t>(groups), ggroups);
      } else {
        EXPECT_EQ(static_cast<size_t>(groups), kgroups);
        EXPECT_EQ(counted, rows);
      }
      tdirect.push_back(now() - t0);
      // GRPSEL off: the ordinary summary.
      flags &= ~PGB_OPT_GRPSEL;
      bad = n = 0;
      s = sql_.fetch(q.text, check, &steps_off, q.limit);
      ASSERT_GE(s, 0) << q.text;
      EXPECT_EQ(bad, 0) << q.text;
      EXPECT_EQ(static_cast<size_t>(n), want) << q.text;
      toff.push_back(s);
    }
    flags |= PGB_OPT_GRPSEL;
    const double on = median(ton), direct = median(tdirect), off = median(toff);
    std::printf("\n%s: %s\n", q.label, q.text);
    std::printf("  GRPSEL (steps: %s)                %8.3f s\n", steps_on.c_str(), on);
    std::printf("  table-layer request, slots 116/117          %8.3f s   GRPSEL / request %.2fx (target 1.3x: %s)\n",
                direct, on / direct, on / direct <= 1.3 ? "met" : "NOT met");
    std::printf("  GRPSEL off (steps: %s)            %8.3f s   off / GRPSEL %.2fx (target 5x: %s)\n",
                steps_off.c_str(), off, off / on, off / on >= 5 ? "met" : "NOT met");
  }
}

}  // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
