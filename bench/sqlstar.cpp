// The star join through SQL text and the real supervisor's data server: a fact table F of 20M rows (the
// benchmark table's columns id, k, g, v, s, then four 8-byte dimension keys K1 to K4 with 1K, 10K, 100K and 1M
// values, uniform) and four dimensions D1 to D4 (key Kj = 1 .. size and W = (Kj - 1) mod 100, unique keys),
// every dimension filtered on W (10 %, 1 %, 10 % and 10 % of its rows), the query
//   select f.v, d4.w from F, D1, D2, D3, D4 where f.kj = dj.kj ... and dj.w < pj
// (its rows fetched, counted and summed: the star join takes no summary above it)
// run as a star join under COMPOSITE (STARMAGIC=8; the fact index K12 on (K1, K2): the method probes once per
// combination of its phase-1 keys, so an index over three filtered keys would make 10^8 probes; D3 and D4 are
// looked up through their indexes) and under IN-SET (the single indexes K1 to K4), each beside the NOSTARJOIN
// plan of the same query under JTECH_PREF=hash in the same run (target 3x faster), the counts and sums checked
// equal and against the rows in memory. Then the IN-SET run with MAXWHTHREADS 1, 2, 4 and 8 (the dimension
// threads' budget). Every figure is the median of the runs; the load average is printed before and after.
//   VORN_BENCH_ROWS (default 20000000), VORN_BENCH_RUNS (default 1), VORN_BENCH_THREADS (default 8),
//   VORN_BENCH_METHOD (COMPOSITE or IN-SET: that method alone, for a profile)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "benchkit.h"
#include "benchsqlsess.h"
#include "dapub.h"
#include "dasample.h"
#include "hsopt.h"
#include "optdef.h"
#include "sqlctx.h"
#include "sqlops.h"
#include "sqlparse.h"
#include "sqlphase.h"
#include "sqlsvc.h"
#include "sqxstep.h"
#include "xhlib.h"

namespace {

constexpr char kLib[9] = "STARLIB ";
constexpr int64_t kNoStarJoin = 0x20000;  // option bit of NOSTARJOIN
constexpr int64_t kDimRows[4] = {1000, 10000, 100000, 1000000};
constexpr int kFilter[4] = {10, 1, 10, 10};  // dj.w < kFilter[j]: the percentage of the dimension's rows
constexpr int32_t kFactLen = benchsrv::kRowLen + 32;

// A fixed pseudo-random sequence (splitmix64).
uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Dimension key j (0 to 3) of fact row i (from 1).
double factkey(int64_t i, int j) {
  return static_cast<double>(mix(static_cast<uint64_t>(i) * 4 + static_cast<uint64_t>(j)) %
                             static_cast<uint64_t>(kDimRows[j]) + 1);
}

bool near(double a, double b) { return std::fabs(a - b) <= 1e-9 * (std::fabs(a) + std::fabs(b) + 1); }

struct Answer {
  double count = -1, sum = 0, wsum = 0;
  bool operator==(const Answer &o) const { return count == o.count && near(sum, o.sum) && near(wsum, o.wsum); }
};

class SqlStarBench : public benchsqlsess::Fixture {
 protected:
  void TearDown() override {
    if (!block_.empty()) hsoptset(nullptr);
    benchsqlsess::Fixture::TearDown();
  }
  // Fetches the query's rows (f.v, d4.w): their count and sums into *a. The seconds taken, or a negative number
  // on failure; the methods of the plan's steps into *methods.
  double answer(const std::string &text, Answer *a, std::string *methods) {
    Answer got{0, 0, 0};
    const double secs = fetch(text, 2, [&](const double *v) {
      got.count += 1;
      got.sum += v[0];
      got.wsum += v[1];
    }, methods);
    if (secs >= 0) *a = got;
    return secs;
  }
  // The run of the query as a star join (`starmagic` chooses the method) and as the NOSTARJOIN plan, `runs`
  // times each: the median seconds of both into *star and *plain; both answers checked against `want`.
  void both(const std::string &q, int starmagic, int runs, const Answer &want, double *star, double *plain) {
    ASSERT_EQ(exec("reset starmagic=" + std::to_string(starmagic) + ";"), 0) << said();
    std::vector<double> ts, tp;
    for (int r = 0; r < runs; ++r) {
      Answer a, b;
      std::string m;
      const double s = answer(q, &a, &m);
      ASSERT_GE(s, 0);
      EXPECT_NE(m.find("sqxxstj"), std::string::npos) << "no star join step: " << m;
      EXPECT_TRUE(a == want) << a.count << " " << a.sum << " " << a.wsum;
      ts.push_back(s);
      sess_.mem->opts.optflags2 |= kNoStarJoin;
      const double p = answer(q, &b, &m);
      sess_.mem->opts.optflags2 &= ~kNoStarJoin;
      ASSERT_GE(p, 0);
      EXPECT_EQ(m.find("sqxxstj"), std::string::npos) << m;
      EXPECT_TRUE(b == want) << b.count << " " << b.sum << " " << b.wsum;
      if (r == 0) std::printf("  NOSTARJOIN steps: %s\n", m.c_str());
      tp.push_back(p);
    }
    *star = median(ts);
    *plain = median(tp);
  }
  // MAXWHTHREADS in an option table of the process (the star join's dimension thread budget), made at the
  // first call when the process has none.
  void threads(int32_t n) {
    hs_opttab_t *t = hsopttab();
    if (t == nullptr) {
      block_.assign(optblksz() / 8 + 1, 0);
      t = reinterpret_cast<hs_opttab_t *>(block_.data());
      ASSERT_EQ(optlayout(t), 0);
      ASSERT_EQ(optdefi(t), 0);
      hsoptset(t);
    }
    EXPECT_EQ(hsoptput(t, "MAXWHTHREADS", &n, 4), 0);
  }

  std::vector<uint64_t> block_;
};

TEST_F(SqlStarBench, FourDimensionStarBesideTheOrdinaryPlan) {
  const int64_t rows = envnum("VORN_BENCH_ROWS", 20000000);
  const int runs = static_cast<int>(envnum("VORN_BENCH_RUNS", 1));
  const int32_t nthreads = static_cast<int32_t>(envnum("VORN_BENCH_THREADS", 8));
  const std::string dir = *dir_ + "/d1";
  std::printf("fact table of %lld rows of %d bytes, dimensions of 1K, 10K, 100K and 1M rows, %d runs (medians), "
              "%ld processors\nload average before: %s\n",
              static_cast<long long>(rows), kFactLen, runs, sysconf(_SC_NPROCESSORS_ONLN), loadavg().c_str());
  // The tables, and the answer from the rows in memory.
  Answer want{0, 0, 0};
  {
    const double t0 = now();
    da_namestr_t base[5];
    dataset::columns(base);
    std::vector<da_namestr_t> cols(base, base + 5);
    static const char *const keys[4] = {"K1", "K2", "K3", "K4"};
    for (int j = 0; j < 4; ++j) {
      da_namestr_t c;
      dasample::column(c, keys[j], DA_VT_NUM, benchsrv::kRowLen + 8 * j, 8, 6 + j);
      cols.push_back(c);
    }
    ASSERT_NO_FATAL_FAILURE(benchsqlsess::writetable(dir, "F", cols, kFactLen, rows, [&](uint8_t *p, int64_t i) {
      dataset::make_row(p, i);
      bool hit = true;
      double w4 = 0;
      for (int j = 0; j < 4; ++j) {
        const double k = factkey(i, j);
        std::memcpy(p + benchsrv::kRowLen + 8 * j, &k, 8);
        const int w = static_cast<int>(static_cast<int64_t>(k - 1) % 100);
        hit = hit && w < kFilter[j];
        if (j == 3) w4 = w;
      }
      if (hit) {
        double v;
        std::memcpy(&v, p + 24, 8);
        want.count += 1;
        want.sum += v;
        want.wsum += w4;
      }
    }));
    for (int j = 0; j < 4; ++j) {
      const std::string name = "D" + std::to_string(j + 1);
      std::vector<da_namestr_t> dc(2);
      dasample::column(dc[0], keys[j], DA_VT_NUM, 0, 8, 1);
      dasample::column(dc[1], "W", DA_VT_NUM, 8, 8, 2);
      ASSERT_NO_FATAL_FAILURE(benchsqlsess::writetable(dir, name.c_str(), dc, 16, kDimRows[j], [](uint8_t *p, int64_t i) {
        const double k = static_cast<double>(i), w = static_cast<double>((i - 1) % 100);
        std::memcpy(p, &k, 8);
        std::memcpy(p + 8, &w, 8);
      }));
    }
    std::printf("tables written in %.1f s; the answer from the rows in memory: %.0f rows\n", now() - t0, want.count);
  }
  const std::string opts = "HOST='127.0.0.1' SERV='" + std::to_string(nsport()) +
                           "' USER='alice' PASSWORD='Alice123'";
  std::string dom = "DOM1";
  ASSERT_EQ(xhlassign(kLib, "VORNENG ", dom.data(), static_cast<int32_t>(dom.size()), 0, opts.c_str()), 0)
      << all() << pendingtext();
  {
    const double t0 = now();
    for (const char *t : {"create index k1 on starlib.f (k1);", "create index k2 on starlib.f (k2);",
                          "create index k3 on starlib.f (k3);", "create index k4 on starlib.f (k4);",
                          "create index k12 on starlib.f (k1, k2);", "create unique index k1 on starlib.d1 (k1);",
                          "create unique index k2 on starlib.d2 (k2);", "create unique index k3 on starlib.d3 (k3);",
                          "create unique index k4 on starlib.d4 (k4);"}) {
      const double a = now();
      ASSERT_EQ(exec(t), 0) << t << " " << said();
      std::printf("  %-44s %6.1f s\n", t, now() - a);
    }
    std::printf("indexes made in %.1f s\n", now() - t0);
  }
  ASSERT_EQ(exec("reset jtech_pref=hash;"), 0) << said();
  threads(nthreads);
  std::string q = "select f.v, d4.w from starlib.f as f, starlib.d1 as d1, starlib.d2 as d2, "
                  "starlib.d3 as d3, starlib.d4 as d4 where f.k1 = d1.k1 and f.k2 = d2.k2 and f.k3 = d3.k3 and "
                  "f.k4 = d4.k4";
  for (int j = 0; j < 4; ++j) q += " and d" + std::to_string(j + 1) + ".w < " + std::to_string(kFilter[j]);
  q += ";";
  std::printf("%s\n", q.c_str());
  struct Method {
    const char *name;
    int starmagic;
  };
  const char *only = std::getenv("VORN_BENCH_METHOD");
  for (const Method &m : {Method{"COMPOSITE", 8}, Method{"IN-SET", 0}}) {
    if (only != nullptr && *only != '\0' && std::strcmp(only, m.name) != 0) continue;
    double star = 0, plain = 0;
    ASSERT_NO_FATAL_FAILURE(both(q, m.starmagic, runs, want, &star, &plain));
    std::printf("%-9s (%d dimension threads): %.3f s | NOSTARJOIN hash-join plan %.3f s | %.2fx faster (target 3x: "
                "%s) | %.0f rows, equal\n",
                m.name, nthreads, star, plain, plain / star, plain / star >= 3 ? "met" : "NOT met", want.count);
  }
  // The dimension threads' budget.
  ASSERT_EQ(exec("reset starmagic=0;"), 0);
  for (const int32_t n : {1, 2, 4, 8}) {
    threads(n);
    std::vector<double> ts;
    for (int r = 0; r < runs; ++r) {
      Answer a;
      std::string methods;
      const double s = answer(q, &a, &methods);
      ASSERT_GE(s, 0);
      EXPECT_TRUE(a == want);
      ts.push_back(s);
    }
    std::printf("IN-SET with MAXWHTHREADS=%d: %.3f s\n", n, median(ts));
  }
  threads(nthreads);
  EXPECT_EQ(xhldasgn(kLib), 0);
  std::printf("load average after: %s\n", loadavg().c_str());
}

}  // namespace
