// The parallel join through SQL text and the real supervisor's data server: two copies B and C of the benchmark
// table (20M rows by default) of domain DOM1 joined on id, `select count(*), sum(b.v) ... where b.id = c.id`,
// by each join method of the table of ways below in the same run: the serial merge join (JTECH_PREF=merge
// NOPLLJOIN), the parallel merge join with its two workers (PLLJOIN CONCURRENCY=2 PLLJMAGIC=200) and the
// parallel index join over a join index of B and C on id of 64 ranges (`VORN_BENCH_RANGES`) with CONCURRENCY 1
// and 8, each ratio against the serial merge join (targets: the parallel merge join at least 1.6x faster; the
// index join on 8 workers at least 5x faster than on 1 and within 3x of the hand-written join). Beside them in
// the same run: a hand-written partitioned hash join of the same rows in memory on 8 threads, the floor of the
// SQL path (the join's inputs fetched through SQL without a join) and the statement thread's floor (the same
// summary over as many rows of one table: every join way hands its pairs to that one thread). A second query
// groups the join by k (`select b.k, count(*), sum(c.v) ... group by b.k`), the serial join under
// JTECH_PREF=hash (the planner keeps a merge join below a grouped summary) with its summary beside the parallel
// ways, among them the join's workers feeding the group-by (GRPSEL) on the index method with 8 workers
// (target: 4x faster than the serial hash join and summary). Each parallel way's plan must hold its steps and
// the join the method it names.
// Every result is checked against the rows in memory (count, sum, and the groups' count and sum).
// Every figure is the median of the runs; the load average is printed before and after.
//   VORN_BENCH_ROWS (default 20000000), VORN_BENCH_RUNS (default 3), VORN_BENCH_PART (1 the join, 2 the
//   grouped join, default both), VORN_BENCH_GRUNS (runs of the grouped join, default 1), VORN_BENCH_WAY (the
//   index of one join way run alone, for a profile), VORN_BENCH_RANGES (the join index's ranges, default 64)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "benchkit.h"
#include "benchsqlsrv.h"
#include "benchsrv.h"
#include "dapub.h"
#include "pjx.h"
#include "sqlplljut.h"

namespace {

using benchsrv::Timed;

constexpr char kLib[9] = "JOINLIB ";

// A way to run a query: its label, the RESET words that choose it (every way sets each word the others set:
// RESET keeps what it is not told), the step that must be in its plan and, for a parallel join, its method (1
// index, 2 merge; 0 none). Further methods are further rows of this table.
struct Way {
  const char *label;
  const char *reset;
  const char *step;
  int32_t method;
};
const Way kJoinWays[] = {
    {"serial merge join", "jtech_pref=merge noplljoin nogrpsel", "sqxjm", 0},
    {"parallel merge join, 2 workers", "jtech_pref=merge plljoin plljmagic=200 concurrency=2 nogrpsel", "sqxjpll", 2},
    {"parallel index join, 1 worker", "jtech_pref=merge plljoin plljmagic=0 concurrency=1 nogrpsel", "sqxjpll", 1},
    {"parallel index join, 8 workers", "jtech_pref=merge plljoin plljmagic=0 concurrency=8 nogrpsel", "sqxjpll", 1},
};
constexpr size_t kIndex1 = 2, kIndex8 = 3;
const Way kGroupWays[] = {
    {"serial join (JTECH_PREF=hash) + summary", "jtech_pref=hash noplljoin nogrpsel", "sqxj", 0},
    {"parallel merge join, 2 workers + summary", "jtech_pref=merge plljoin plljmagic=200 concurrency=2 nogrpsel",
     "sqxjpll", 2},
    {"parallel index join, 8 workers + summary", "jtech_pref=merge plljoin plljmagic=0 concurrency=8 nogrpsel",
     "sqxjpll", 1},
    {"parallel merge join, 2 workers, group-by", "jtech_pref=merge plljoin plljmagic=200 concurrency=2 grpsel",
     "sqxxpjn", 2},
    {"parallel index join, 8 workers, group-by", "jtech_pref=merge plljoin plljmagic=0 concurrency=8 grpsel",
     "sqxxpjn", 1},
};
constexpr size_t kGroupIndex8 = 4;

// The method and workers of the plan's parallel join (method 0 when there is none), read while the statement
// is open.
struct Seen {
  int32_t method = 0, threads = 0;
};
Seen seen(const sql_stmtctx_t *c) {
  Seen r;
  for (const sqx_step_t *s = c->steps; s != nullptr; s = s->nextstep)
    if (std::strncmp(s->methname, "sqxjpll", 7) == 0 && s->opstate != nullptr) {
      const auto *st = static_cast<const pllj_state_t *>(s->opstate);
      r.method = st->method;
      r.threads = st->threads;
    }
  return r;
}

// The update stamp of table `name` of directory `dir`, as the join index records it.
double stamp(const std::string &dir, const char *name) {
  da_libparm_t lp;
  lp.path = dir;
  da_lib_t *lib = nullptr;
  if (daoplib(&lp, &lib) < 0) return -1;
  da_openreq_t rq = hpsw::request(name, 0, "alice   ");
  da_fid_t *fid = nullptr;
  double s = -1;
  if (daropen(lib, &rq, nullptr, &fid) == 0) {
    s = fid->hdr->valE;
    darclos(fid);
  }
  dafrlib(lib);
  return s;
}

// The join index of B and C on id as the index utility builds it over the tables as written (id i is row i of
// both): `ranges` ranges of about equal rows, each with both tables' rows, keys, first and last row numbers and
// lowest and highest id; the driving table's bounds cover the whole key domain, from the missing value up.
bool writeindex(const std::string &dir, int64_t rows, int ranges) {
  const uint64_t dot = 0xFFFFD10000000000ull;  // the missing value "."
  double bottom;
  std::memcpy(&bottom, &dot, 8);
  std::vector<double> keys(static_cast<size_t>(ranges) * 4);
  std::vector<pjx_wrange_t> r(static_cast<size_t>(ranges));
  for (int i = 0; i < ranges; ++i) {
    const int64_t lo = rows * i / ranges + 1, hi = rows * (i + 1) / ranges;
    pjx_stats_t st;
    st.joinobs = st.unique_keys = static_cast<int32_t>(hi - lo + 1);
    st.max_occurance = 1;
    st.sobs = lo;
    st.eobs = hi;
    double *k = &keys[static_cast<size_t>(i) * 4];
    k[0] = i == 0 ? bottom : static_cast<double>(lo - 1);
    k[1] = i + 1 == ranges ? std::numeric_limits<double>::max() : static_cast<double>(hi);
    k[2] = static_cast<double>(lo);
    k[3] = static_cast<double>(hi);
    r[static_cast<size_t>(i)].st[0] = r[static_cast<size_t>(i)].st[1] = st;
    for (int j = 0; j < 4; ++j) r[static_cast<size_t>(i)].key[j] = reinterpret_cast<const uint8_t *>(k + j);
  }
  pjx_side_t sides[2]{};
  const char *const names[2] = {"B", "C"};
  for (int t = 0; t < 2; ++t) {
    sides[t].tlen = 1;
    std::memset(sides[t].table, ' ', 32);
    sides[t].table[0] = names[t][0];
    sides[t].clen = 2;
    std::memset(sides[t].column, ' ', 32);
    std::memcpy(sides[t].column, "id", 2);
  }
  pjx_wjoin_t j{};
  j.side[0] = sides[0];
  j.side[1] = sides[1];
  j.stamp[0] = stamp(dir, "B");
  j.stamp[1] = stamp(dir, "C");
  j.keylen = 8;
  j.keytype = 1;
  j.count = ranges;
  j.ranges = r.data();
  pjx_t *f = nullptr;
  if (pjxcreate(sides, dir.data(), static_cast<int32_t>(dir.size()), &f) != 0) return false;
  const bool ok = pjxwrite(f, &j) == 0;
  return pjxclose(f) == 0 && ok;
}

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
    ranges_ = static_cast<int>(envnum("VORN_BENCH_RANGES", 64));
    ASSERT_TRUE(writeindex(dir_d1_, rows_, ranges_));
    header(rows_, runs_);
    ASSERT_TRUE(sql_.begin(kLib, "DOM1", nsport())) << all() << pendingtext();
  }
  void TearDown() override {
    sql_.end();
    std::printf("load average after: %s\n", loadavg().c_str());
    benchsrv::Fixture::TearDown();
  }
  void reset(const std::string &words) { sql_.reset(words); }
  // The query fetched to its end; the plan's parallel join into *join, when given.
  double fetch(const std::string &text, const std::function<void(const double *)> &each, std::string *methods,
               Seen *join = nullptr) {
    if (join == nullptr) return sql_.fetch(text, each, methods);
    const sql_stmtctx_t *ctx = nullptr;
    bool first = true;
    return sql_.fetch(text, [&](const double *v) {
      if (first) *join = seen(ctx);
      first = false;
      each(v);
    }, methods, -1, [&](sql_stmtctx_t *c) { ctx = c; });
  }
  // The way's plan checked: its step, and its parallel join's method.
  static void expectway(const Way &w, const std::string &steps, const Seen &join) {
    EXPECT_NE(steps.find(w.step), std::string::npos) << w.label << ": " << steps;
    if (w.method != 0) {
      EXPECT_EQ(join.method, w.method) << w.label << ": the parallel join's method";
    }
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
  int ranges_ = 64;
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
    std::vector<double> tref, tfloor, tsum;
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
      // The statement thread's floor: the summary the join ways end in, over as many rows as the join gives
      // (one table, no join). Every join way hands its pairs to that thread, one row per call.
      reset("jtech_pref=merge noplljoin nogrpsel");
      {
        std::string m;
        double count = -1;
        const double s = fetch("select count(*), sum(v) from joinlib.b;", [&](const double *v) { count = v[0]; }, &m);
        ASSERT_GE(s, 0);
        EXPECT_EQ(static_cast<int64_t>(count), rows_);
        tsum.push_back(s);
      }
      for (size_t w = 0; w < std::size(kJoinWays); ++w) {
        if (way >= 0 && static_cast<size_t>(way) != w) {
          secs[w].push_back(1);
          continue;
        }
        reset(kJoinWays[w].reset);
        double count = -1, total = 0;
        Seen join;
        const double s = fetch(text, [&](const double *v) {
          count = v[0];
          total = v[1];
        }, &steps[w], &join);
        ASSERT_GE(s, 0) << kJoinWays[w].label;
        EXPECT_EQ(static_cast<int64_t>(count), rows_) << kJoinWays[w].label;
        EXPECT_TRUE(near(total, wantsum)) << kJoinWays[w].label << " " << total << " " << wantsum;
        expectway(kJoinWays[w], steps[w], join);
        if (w == kIndex8) {
          EXPECT_EQ(join.threads, std::min(8, ranges_));
        }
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
    std::printf("%-44s %9.3f %12.0f %8.2fx\n", "floor: summary of as many rows, one table", median(tsum),
                static_cast<double>(rows_) / median(tsum), serial / median(tsum));
    const double speedup = serial / median(secs[1]);
    std::printf("parallel merge join (2 workers) %.2fx faster than the serial merge join (target 1.6x: %s)\n",
                speedup, speedup >= 1.6 ? "met" : "NOT met");
    const double i1 = median(secs[kIndex1]), i8 = median(secs[kIndex8]), ref = median(tref);
    std::printf("parallel index join (%d ranges): 8 workers %.2fx faster than 1 (target 5x: %s), %.2fx the "
                "hand-written join's time (target within 3x: %s); %.2fx the floor's time; %.2fx the statement "
                "thread's floor (the summary of as many rows), which bounds the gain over 1 worker at %.2fx\n",
                ranges_, i1 / i8, i1 / i8 >= 5 ? "met" : "NOT met", i8 / ref, i8 / ref <= 3 ? "met" : "NOT met",
                i8 / median(tfloor), i8 / median(tsum), i1 / median(tsum));
  }

  if (part == 0 || part == 2) {
    const std::string text =
        "select b.k, count(*), sum(c.v) from joinlib.b as b, joinlib.c as c where b.id = c.id group by b.k;";
    std::vector<std::vector<double>> secs(std::size(kGroupWays));
    std::vector<std::string> steps(std::size(kGroupWays));
    const int gruns = static_cast<int>(envnum("VORN_BENCH_GRUNS", 1));
    for (int r = 0; r < gruns; ++r)
      for (size_t w = 0; w < std::size(kGroupWays); ++w) {
        if (way >= 0 && static_cast<size_t>(way) != w) {
          secs[w].push_back(1);
          continue;
        }
        reset(kGroupWays[w].reset);
        int64_t groups = 0, bad = 0;
        Seen join;
        const double s = fetch(text, [&](const double *v) {
          ++groups;
          const size_t k = static_cast<size_t>(v[0]);
          if (k >= gcount.size() || static_cast<int64_t>(v[1]) != gcount[k] || !near(v[2], gsum[k])) ++bad;
        }, &steps[w], &join);
        ASSERT_GE(s, 0) << kGroupWays[w].label;
        EXPECT_EQ(groups, 1000) << kGroupWays[w].label;
        EXPECT_EQ(bad, 0) << kGroupWays[w].label;
        expectway(kGroupWays[w], steps[w], join);
        secs[w].push_back(s);
      }
    std::printf("\n%s\n%-44s %9s %12s %9s  steps\n", text.c_str(), "way", "time (s)", "rows/s", "vs serial");
    const double serial = median(secs[0]);
    for (size_t w = 0; w < std::size(kGroupWays); ++w) {
      const double s = median(secs[w]);
      std::printf("%-44s %9.3f %12.0f %8.2fx  %s\n", kGroupWays[w].label, s, static_cast<double>(rows_) / s,
                  serial / s, steps[w].c_str());
    }
    const double g8 = serial / median(secs[kGroupIndex8]);
    std::printf("group-by over the parallel index join (8 workers) %.2fx faster than the serial hash join and "
                "summary (target 4x: %s)\n", g8, g8 >= 4 ? "met" : "NOT met");
  }
}

}  // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
