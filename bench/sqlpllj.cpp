// The parallel join through SQL text and the real supervisor's data server: two copies B and C of the benchmark
// table (20M rows by default) of domain DOM1 joined on id, `select count(*), sum(b.v) ... where b.id = c.id`,
// by each join method of the table of ways below in the same run: the serial merge join (JTECH_PREF=merge
// NOPLLJOIN) and the parallel merge join with its two workers (PLLJOIN CONCURRENCY=2), each ratio against the
// serial merge join (target: the parallel merge join at least 1.6x faster). Beside them in the same run: a
// hand-written partitioned hash join of the same rows in memory on 8 threads, and the floor of the SQL path
// (the join's inputs fetched through SQL without a join). A second query groups the join by k (`select b.k,
// count(*), sum(c.v) ... group by b.k`), the serial join under JTECH_PREF=hash (the planner keeps a merge join
// below a grouped summary) with its summary beside the parallel ways.
// Every result is checked against the rows in memory (count, sum, and the groups' count and sum).
// Every figure is the median of the runs; the load average is printed before and after.
//   VORN_BENCH_ROWS (default 20000000), VORN_BENCH_RUNS (default 3), VORN_BENCH_PART (1 the join, 2 the
//   grouped join, default both), VORN_BENCH_GRUNS (runs of the grouped join, default 1), VORN_BENCH_WAY (the index of one join way run alone, for a profile)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "benchkit.h"
#include "benchsqlsrv.h"
#include "benchsrv.h"
#include "dapub.h"

namespace {

using benchsrv::Timed;

constexpr char kLib[9] = "JOINLIB ";

// A way to run a query: its label, the RESET words that choose it and the step that must be in its plan.
// Further methods are further rows of this table.
struct Way {
  const char *label;
  const char *reset;
  const char *step;
};
const Way kJoinWays[] = {
    {"serial merge join", "jtech_pref=merge noplljoin", "sqxjm"},
    {"parallel merge join, 2 workers", "jtech_pref=merge plljoin concurrency=2", "sqxjpll"},
};
const Way kGroupWays[] = {
    {"serial join (JTECH_PREF=hash) + summary", "jtech_pref=hash noplljoin", "sqxj"},
    {"parallel merge join, 2 workers + summary", "jtech_pref=merge plljoin concurrency=2", "sqxjpll"},
};

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  return x;
}
uint64_t bits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}

// The hand-written reference: both inputs partitioned on `threads` threads by the top bits of their keys' hash
// into 8 partitions a thread, then each thread joins its partitions through an open-addressing table of the
// build side's keys and values (keys unique on the build side: the table holds one value a key) and sums the
// build side's value of each match.
struct PartJoin {
  int64_t count = 0;
  double sum = 0;
  double secs = 0;
};
PartJoin partjoin(const std::vector<double> &bkeys, const std::vector<double> &bvals, const std::vector<double> &pkeys,
                  int threads) {
  const int parts = threads * 8, shift = 64 - 6;  // 64 partitions for 8 threads
  const double a = now();
  struct Side {
    std::vector<double> keys, vals;
    std::vector<int64_t> start;  // parts + 1
  };
  auto split = [&](const std::vector<double> &keys, const std::vector<double> *vals, Side &out) {
    const size_t n = keys.size();
    std::vector<std::vector<int64_t>> hist(static_cast<size_t>(threads), std::vector<int64_t>(static_cast<size_t>(parts)));
    auto range = [&](int t, size_t *lo, size_t *hi) {
      *lo = n * static_cast<size_t>(t) / static_cast<size_t>(threads);
      *hi = n * static_cast<size_t>(t + 1) / static_cast<size_t>(threads);
    };
    std::vector<std::thread> th;
    for (int t = 0; t < threads; ++t)
      th.emplace_back([&, t] {
        size_t lo, hi;
        range(t, &lo, &hi);
        for (size_t i = lo; i < hi; ++i) ++hist[t][mix(bits(keys[i])) >> shift];
      });
    for (std::thread &x : th) x.join();
    th.clear();
    out.start.assign(static_cast<size_t>(parts) + 1, 0);
    std::vector<std::vector<int64_t>> at(static_cast<size_t>(threads), std::vector<int64_t>(static_cast<size_t>(parts)));
    int64_t pos = 0;
    for (int p = 0; p < parts; ++p) {
      out.start[static_cast<size_t>(p)] = pos;
      for (int t = 0; t < threads; ++t) {
        at[t][p] = pos;
        pos += hist[t][p];
      }
    }
    out.start[static_cast<size_t>(parts)] = pos;
    out.keys.resize(n);
    if (vals != nullptr) out.vals.resize(n);
    for (int t = 0; t < threads; ++t)
      th.emplace_back([&, t] {
        size_t lo, hi;
        range(t, &lo, &hi);
        std::vector<int64_t> &w = at[t];
        for (size_t i = lo; i < hi; ++i) {
          const int64_t to = w[mix(bits(keys[i])) >> shift]++;
          out.keys[static_cast<size_t>(to)] = keys[i];
          if (vals != nullptr) out.vals[static_cast<size_t>(to)] = (*vals)[i];
        }
      });
    for (std::thread &x : th) x.join();
  };
  Side b, p;
  split(bkeys, &bvals, b);
  split(pkeys, nullptr, p);
  std::vector<int64_t> counts(static_cast<size_t>(threads));
  std::vector<double> sums(static_cast<size_t>(threads));
  std::vector<std::thread> th;
  for (int t = 0; t < threads; ++t)
    th.emplace_back([&, t] {
      std::vector<double> hk, hv;
      std::vector<uint8_t> used;
      int64_t c = 0;
      double s = 0;
      for (int q = t; q < parts; q += threads) {
        const int64_t lo = b.start[static_cast<size_t>(q)], hi = b.start[static_cast<size_t>(q) + 1];
        size_t size = 16;
        while (size < static_cast<size_t>(hi - lo) * 2) size <<= 1;
        const size_t mask = size - 1;
        hk.assign(size, 0);
        hv.assign(size, 0);
        used.assign(size, 0);
        for (int64_t i = lo; i < hi; ++i) {
          size_t h = mix(bits(b.keys[static_cast<size_t>(i)]) * 0x9E3779B97F4A7C15ull) & mask;
          while (used[h] != 0) h = (h + 1) & mask;
          used[h] = 1;
          hk[h] = b.keys[static_cast<size_t>(i)];
          hv[h] = b.vals[static_cast<size_t>(i)];
        }
        for (int64_t i = p.start[static_cast<size_t>(q)]; i < p.start[static_cast<size_t>(q) + 1]; ++i) {
          const double k = p.keys[static_cast<size_t>(i)];
          for (size_t h = mix(bits(k) * 0x9E3779B97F4A7C15ull) & mask; used[h] != 0; h = (h + 1) & mask)
            if (hk[h] == k) {
              ++c;
              s += hv[h];
            }
        }
      }
      counts[static_cast<size_t>(t)] = c;
      sums[static_cast<size_t>(t)] = s;
    });
  for (std::thread &x : th) x.join();
  PartJoin r;
  for (int t = 0; t < threads; ++t) {
    r.count += counts[static_cast<size_t>(t)];
    r.sum += sums[static_cast<size_t>(t)];
  }
  r.secs = now() - a;
  return r;
}

bool near(double a, double b) { return std::fabs(a - b) <= 1e-9 * (std::fabs(a) + std::fabs(b) + 1); }

class SqlPlljBench : public benchsrv::Fixture {
 protected:
  void SetUp() override {
    benchsrv::Fixture::SetUp();
    if (HasFatalFailure()) return;
    rows_ = envnum("VORN_BENCH_ROWS", 20000000);
    runs_ = static_cast<int>(envnum("VORN_BENCH_RUNS", 3));
    dir_d1_ = *dir_ + "/d1";
    benchsrv::maketable(dir_d1_, rows_);
    {
      // C: a second copy of the same rows.
      da_libparm_t lp;
      lp.path = dir_d1_;
      da_lib_t *lib = nullptr;
      ASSERT_GE(daoplib(&lp, &lib), 0);
      ASSERT_EQ(hpsw::make_table(lib, "C", rows_, 4096, 0, false, 1000000, false, "alice   "), 0);
      ASSERT_EQ(dafrlib(lib), 0);
    }
    header(rows_, runs_);
    ASSERT_TRUE(sql_.begin(kLib, "DOM1", nsport())) << all() << pendingtext();
  }
  void TearDown() override {
    sql_.end();
    std::printf("load average after: %s\n", loadavg().c_str());
    benchsrv::Fixture::TearDown();
  }
  void reset(const std::string &words) { sql_.reset(words); }
  double fetch(const std::string &text, const std::function<void(const double *)> &each, std::string *methods) {
    return sql_.fetch(text, each, methods);
  }
  // The k, id and v of every row of table `name`, read in process through a row cursor.
  void readrows(const char *name, std::vector<double> *k, std::vector<double> *id, std::vector<double> *v,
                double *secs) {
    k->clear();
    id->clear();
    v->clear();
    const Timed t = benchsrv::scan(dir_d1_, name, [&](const unsigned char *row) {
      double x;
      std::memcpy(&x, row, 8);
      id->push_back(x);
      std::memcpy(&x, row + 8, 8);
      k->push_back(x);
      std::memcpy(&x, row + 24, 8);
      v->push_back(x);
    });
    EXPECT_EQ(t.rows, rows_);
    *secs = t.secs;
  }

  int64_t rows_ = 0;
  int runs_ = 3;
  std::string dir_d1_;
  benchsqlsrv::Session sql_;
};

TEST_F(SqlPlljBench, TwoCopiesOfTheBenchmarkTableJoinedOnId) {
  const int64_t part = envnum("VORN_BENCH_PART", 0);
  const int64_t way = envnum("VORN_BENCH_WAY", -1);  // one way of the join alone (a profile), else all
  std::vector<double> bk, bid, bv, ck, cid, cv;
  double rb = 0, rc = 0;
  readrows("B", &bk, &bid, &bv, &rb);
  readrows("C", &ck, &cid, &cv, &rc);
  std::printf("B and C read in process through a row cursor: %.3f s and %.3f s\n", rb, rc);
  // What the join must give: every id meets itself once.
  double wantsum = 0;
  for (double v : bv) wantsum += v;
  std::vector<int64_t> gcount(1000);
  std::vector<double> gsum(1000);
  for (size_t i = 0; i < bk.size(); ++i) {
    ++gcount[static_cast<size_t>(bk[i])];
    gsum[static_cast<size_t>(bk[i])] += cv[i];
  }

  if (part == 0 || part == 1) {
    const std::string text = "select count(*), sum(b.v) from joinlib.b as b, joinlib.c as c where b.id = c.id;";
    std::vector<std::vector<double>> secs(std::size(kJoinWays));
    std::vector<std::string> steps(std::size(kJoinWays));
    std::vector<double> tref, tfloor;
    for (int r = 0; r < runs_; ++r) {
      const PartJoin pj = partjoin(bid, bv, cid, 8);
      EXPECT_EQ(pj.count, rows_);
      EXPECT_TRUE(near(pj.sum, wantsum)) << pj.sum << " " << wantsum;
      tref.push_back(pj.secs);
      // The floor: the join's two inputs (id and v of B, id of C) through SQL, fetched to their end.
      reset("jtech_pref=merge noplljoin");
      double fl = 0;
      for (const char *t : {"select id, v from joinlib.b;", "select id from joinlib.c;"}) {
        std::string m;
        int64_t n = 0;
        const double s = fetch(t, [&](const double *) { ++n; }, &m);
        ASSERT_GE(s, 0);
        EXPECT_EQ(n, rows_);
        fl += s;
      }
      tfloor.push_back(fl);
      for (size_t w = 0; w < std::size(kJoinWays); ++w) {
        if (way >= 0 && static_cast<size_t>(way) != w) {
          secs[w].push_back(1);
          continue;
        }
        reset(kJoinWays[w].reset);
        double count = -1, total = 0;
        const double s = fetch(text, [&](const double *v) {
          count = v[0];
          total = v[1];
        }, &steps[w]);
        ASSERT_GE(s, 0) << kJoinWays[w].label;
        EXPECT_EQ(static_cast<int64_t>(count), rows_) << kJoinWays[w].label;
        EXPECT_TRUE(near(total, wantsum)) << kJoinWays[w].label << " " << total << " " << wantsum;
        EXPECT_NE(steps[w].find(kJoinWays[w].step), std::string::npos) << kJoinWays[w].label << ": " << steps[w];
        secs[w].push_back(s);
      }
    }
    std::printf("\n%s\n%-44s %9s %12s %9s  steps\n", text.c_str(), "way", "time (s)", "rows/s", "vs serial");
    const double serial = median(secs[0]);
    for (size_t w = 0; w < std::size(kJoinWays); ++w) {
      const double s = median(secs[w]);
      std::printf("%-44s %9.3f %12.0f %8.2fx  %s\n", kJoinWays[w].label, s, static_cast<double>(rows_) / s,
                  serial / s, steps[w].c_str());
    }
    std::printf("%-44s %9.3f %12.0f %8.2fx\n", "hand-written partitioned hash join, 8 threads", median(tref),
                static_cast<double>(rows_) / median(tref), serial / median(tref));
    std::printf("%-44s %9.3f %12.0f %8.2fx\n", "floor: the two inputs fetched, no join", median(tfloor),
                static_cast<double>(rows_) / median(tfloor), serial / median(tfloor));
    const double speedup = serial / median(secs[1]);
    std::printf("parallel merge join (2 workers) %.2fx faster than the serial merge join (target 1.6x: %s)\n",
                speedup, speedup >= 1.6 ? "met" : "NOT met");
  }

  if (part == 0 || part == 2) {
    const std::string text =
        "select b.k, count(*), sum(c.v) from joinlib.b as b, joinlib.c as c where b.id = c.id group by b.k;";
    std::vector<std::vector<double>> secs(std::size(kGroupWays));
    std::vector<std::string> steps(std::size(kGroupWays));
    const int gruns = static_cast<int>(envnum("VORN_BENCH_GRUNS", 1));
    for (int r = 0; r < gruns; ++r)
      for (size_t w = 0; w < std::size(kGroupWays); ++w) {
        reset(kGroupWays[w].reset);
        int64_t groups = 0, bad = 0;
        const double s = fetch(text, [&](const double *v) {
          ++groups;
          const size_t k = static_cast<size_t>(v[0]);
          if (k >= gcount.size() || static_cast<int64_t>(v[1]) != gcount[k] || !near(v[2], gsum[k])) ++bad;
        }, &steps[w]);
        ASSERT_GE(s, 0) << kGroupWays[w].label;
        EXPECT_EQ(groups, 1000) << kGroupWays[w].label;
        EXPECT_EQ(bad, 0) << kGroupWays[w].label;
        EXPECT_NE(steps[w].find(kGroupWays[w].step), std::string::npos) << kGroupWays[w].label << ": " << steps[w];
        secs[w].push_back(s);
      }
    std::printf("\n%s\n%-44s %9s %12s %9s  steps\n", text.c_str(), "way", "time (s)", "rows/s", "vs serial");
    const double serial = median(secs[0]);
    for (size_t w = 0; w < std::size(kGroupWays); ++w) {
      const double s = median(secs[w]);
      std::printf("%-44s %9.3f %12.0f %8.2fx  %s\n", kGroupWays[w].label, s, static_cast<double>(rows_) / s,
                  serial / s, steps[w].c_str());
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
