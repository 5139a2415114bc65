// Query rewrite through SQL text and the real supervisor's data server: an outer table O(K, A, B) of 1M rows
// and an inner table I(A, B, C, Y) of 100k rows (I.A 50,000 values, I.B 4, some keys missing on both sides; an
// index on I (A, B)), and a scratch work domain (TMPDOMAIN). Four shapes, each `select o.k from O o where ...`:
//   IN      o.a in (select a from I where y < 10)                         (materialised work table)
//   EXISTS1 exists (select * from I i where i.a = o.a and i.y < 10)       (to IN over a work table)
//   EXISTS2 exists (select * from I i where i.a = o.a and i.b = o.b)      (keyed lookup on the index (A, B))
//   EMA1    o.a in (select p.a from I p where p.y = (select max(q.y) from I q where q.a = p.a))
// each with `_QRWENABLE` (the rewrite) and without it in the same run, beside a hand-written C++ hash semi-join
// of the same rows in memory (the inner keys in a hash set, each outer row probed once); the rows are fetched,
// counted and their k summed, and every answer is checked against the hand-written one; beside them the floor
// of reading the outer rows through SQL with no sub-query (the hand-written join reads nothing). Unrewritten, the
// correlated shapes run their sub-query once per outer row (EMA1: once per inner row), which takes minutes at
// these sizes: they run on the first VORN_BENCH_SMALL (2,000) outer rows, EMA1 also on that many inner rows,
// and the rewritten form runs there too, so that both are set side by side at one size. Every figure is the
// median of the runs; the load average is printed before and after.
//   VORN_BENCH_ROWS (outer, default 1000000), VORN_BENCH_INNER (default 100000), VORN_BENCH_SMALL (2000),
//   VORN_BENCH_RUNS (default 3), VORN_BENCH_SHAPES (the shapes to run by name, e.g. "IN,EMA1"; default all)
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "benchkit.h"
#include "benchsqlsess.h"
#include "dapub.h"
#include "dasample.h"
#include "hsutil.h"
#include "sqlprep.h"
#include "sqlctx.h"
#include "sqlexec.h"
#include "sqlsvc.h"
#include "sqxstep.h"
#include "xhlib.h"

namespace {

constexpr char kLib[9] = "QRWLIB  ";

uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// The rows of both tables, as they are written and as the hand-written semi-join reads them.
double outera(int64_t k) { return k % 101 == 0 ? hsmissval('.') : static_cast<double>(mix(k) % 100000); }
double outerb(int64_t k) { return static_cast<double>(mix(k + 1000003) % 4); }
double innera(int64_t j) { return j % 97 == 0 ? hsmissval('.') : static_cast<double>(mix(j + 7) % 50000); }
double innerb(int64_t j) { return static_cast<double>(mix(j + 11) % 4); }
double innery(int64_t j) { return static_cast<double>(mix(j + 13) % 100); }

// A number as a hash key: its bits (a missing value equal to itself, as the join compares them).
uint64_t bits(double v) {
  uint64_t b;
  std::memcpy(&b, &v, 8);
  return b;
}

// Writes table `name` of `rows` rows of 8-byte numbers (columns `names`) into the library directory `dir`,
// row i (from 1) column c holding value(i, c).
void numtable(const std::string &dir, const char *name, const std::vector<const char *> &names, int64_t rows,
              const std::function<double(int64_t, int)> &value) {
  const int nc = static_cast<int>(names.size());
  std::vector<da_namestr_t> v(names.size());
  for (int c = 0; c < nc; ++c) dasample::column(v[c], names[c], DA_VT_NUM, 8 * c, 8, c + 1);
  benchsqlsess::writetable(dir, name, v, 8 * nc, rows, [&](uint8_t *p, int64_t i) {
    for (int c = 0; c < nc; ++c) {
      const double x = value(i, c);
      std::memcpy(p + 8 * c, &x, 8);
    }
  });
}

struct Answer {
  int64_t rows = -1;
  double ksum = 0;
  bool operator==(const Answer &o) const { return rows == o.rows && ksum == o.ksum; }
};

class SqlQrwBench : public benchsqlsess::Fixture {
 protected:
  void SetUp() override {
    benchsqlsess::Fixture::SetUp();
    if (HasFatalFailure()) return;
    // The work domain: a short name (TMPDOMAIN holds 32 characters) leading into the scratch directory, which
    // the data servers are allowed to serve.
    char tmpl[] = "/tmp/qrwbXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    ASSERT_EQ(rmdir(tmpl), 0);
    ASSERT_EQ(mkdir((*dir_ + "/qrw").c_str(), 0700), 0);
    ASSERT_EQ(symlink((*dir_ + "/qrw").c_str(), tmpl), 0);
    link_ = tmpl;
    engopts_ = "HOST='127.0.0.1' SERV='" + std::to_string(port_) + "' USER='alice' PASSWORD='Alice123'";
    sess_.engine = "VORNENG ";
    sess_.conntext = engopts_.c_str();
    sess_.connlen = static_cast<int32_t>(engopts_.size());
    sqlresetget(sem_.ctx, &sess_.mem->resetvals);
    sess_.mem->resetvals.tmpdomlen = static_cast<int32_t>(link_.size());
    std::memset(sess_.mem->resetvals.tmpdomain, 0, sizeof sess_.mem->resetvals.tmpdomain);
    std::memcpy(sess_.mem->resetvals.tmpdomain, link_.data(), std::min<size_t>(link_.size(), 32));
    sess_.mem->resetsaved = 1;
  }
  void TearDown() override {
    benchsqlsess::Fixture::TearDown();
    if (!link_.empty()) (void)unlink(link_.c_str());
  }
  void rewrite(bool on) {
    if (on)
      sess_.mem->opts.optflags2 |= SQL_OPT2_QRWENABLE;
    else
      sess_.mem->opts.optflags2 &= ~SQL_OPT2_QRWENABLE;
  }
  // Fetches the query's rows (o.k): their count and sum into *a. The seconds taken, or a negative number on
  // failure. With `trace` the rewrite's trace is on and the rewrites it names (SQLRWI_...) come back in *which.
  double answer(const std::string &query, Answer *a, bool trace = false, std::string *which = nullptr) {
    if (trace) sess_.mem->opts.optflags |= SQL_OPT_QRW;
    Answer got{0, 0};
    const double secs = fetch(query + ";", 1, [&](const double *k) {
      ++got.rows;
      got.ksum += *k;
    });
    sess_.mem->opts.optflags &= ~SQL_OPT_QRW;
    if (secs < 0) return secs;
    if (which != nullptr) {
      which->clear();
      for (const std::string &l : sem_.lines) {
        const size_t at = l.find("Statement group from SQLRWI_");
        if (at != std::string::npos) *which += l.substr(at + 21, l.find(' ', at + 21) - at - 21) + " ";
      }
    }
    *a = got;
    return secs;
  }
  // The median seconds of `runs` runs of the query (rewritten or not), each answer checked against `want`.
  double timed(const std::string &q, bool rw, int runs, const Answer &want) {
    rewrite(rw);
    std::vector<double> t;
    for (int r = 0; r < runs; ++r) {
      Answer a;
      const double s = answer(q, &a);
      EXPECT_GE(s, 0) << q;
      EXPECT_TRUE(a == want) << q << (rw ? " rewritten: " : " not rewritten: ") << a.rows << " rows, sum " << a.ksum
                             << "; hand-written: " << want.rows << " rows, sum " << want.ksum;
      t.push_back(s);
    }
    rewrite(true);
    return median(t);
  }

  std::string link_, engopts_;
};

TEST_F(SqlQrwBench, RewrittenShapesBesideTheirPlainPlansAndAHandWrittenSemiJoin) {
  const int64_t outer = envnum("VORN_BENCH_ROWS", 1000000);
  const int64_t inner = envnum("VORN_BENCH_INNER", 100000);
  const int64_t small = envnum("VORN_BENCH_SMALL", 2000);
  const int runs = static_cast<int>(envnum("VORN_BENCH_RUNS", 3));
  const std::string dir = *dir_ + "/d1";
  std::printf("outer table O of %lld rows, inner table I of %lld rows; the plain correlated plans on %lld outer "
              "rows (EMA1: and %lld inner rows); %d runs (medians), %ld processors\nload average before: %s\n",
              static_cast<long long>(outer), static_cast<long long>(inner), static_cast<long long>(small),
              static_cast<long long>(small), runs, sysconf(_SC_NPROCESSORS_ONLN), loadavg().c_str());
  auto ovalue = [](int64_t k, int c) { return c == 0 ? static_cast<double>(k) : c == 1 ? outera(k) : outerb(k); };
  auto ivalue = [](int64_t j, int c) {
    return c == 0 ? innera(j) : c == 1 ? innerb(j) : c == 2 ? static_cast<double>(j) : innery(j);
  };
  ASSERT_NO_FATAL_FAILURE(numtable(dir, "O", {"K", "A", "B"}, outer, ovalue));
  ASSERT_NO_FATAL_FAILURE(numtable(dir, "I", {"A", "B", "C", "Y"}, inner, ivalue));
  ASSERT_NO_FATAL_FAILURE(numtable(dir, "OS", {"K", "A", "B"}, small, ovalue));
  ASSERT_NO_FATAL_FAILURE(numtable(dir, "IS", {"A", "B", "C", "Y"}, small, ivalue));
  const std::string opts = "HOST='127.0.0.1' SERV='" + std::to_string(nsport()) +
                           "' USER='alice' PASSWORD='Alice123'";
  std::string dom = "DOM1";
  ASSERT_EQ(xhlassign(kLib, "VORNENG ", dom.data(), static_cast<int32_t>(dom.size()), 0, opts.c_str()), 0)
      << all() << pendingtext();
  for (const char *t : {"create index ab on qrwlib.i (a, b);", "create index ab on qrwlib.is (a, b);"})
    ASSERT_EQ(exec(t), 0) << t << " " << said();

  // The hand-written semi-joins over rows in memory, each over the outer rows 1 to n and the inner rows 1 to m:
  // the outer rows whose key (a, or a and b) is in the set of inner keys.
  enum Shape { kIn, kExists1, kExists2, kEma1 };
  std::vector<double> oa(static_cast<size_t>(outer) + 1), ob(oa.size()), ia(static_cast<size_t>(inner) + 1),
      ib(ia.size()), iy(ia.size());
  for (int64_t k = 1; k <= outer; ++k) {
    oa[static_cast<size_t>(k)] = outera(k);
    ob[static_cast<size_t>(k)] = outerb(k);
  }
  for (int64_t j = 1; j <= inner; ++j) {
    ia[static_cast<size_t>(j)] = innera(j);
    ib[static_cast<size_t>(j)] = innerb(j);
    iy[static_cast<size_t>(j)] = innery(j);
  }
  auto hand = [&](Shape s, int64_t n, int64_t m, double *secs) {
    auto innera = [&](int64_t j) { return ia[static_cast<size_t>(j)]; };
    auto innerb = [&](int64_t j) { return ib[static_cast<size_t>(j)]; };
    auto innery = [&](int64_t j) { return iy[static_cast<size_t>(j)]; };
    auto outera = [&](int64_t k) { return oa[static_cast<size_t>(k)]; };
    auto outerb = [&](int64_t k) { return ob[static_cast<size_t>(k)]; };
    const double t0 = now();
    Answer a{0, 0};
    if (s == kExists2) {
      std::unordered_set<uint64_t> keys;
      keys.reserve(static_cast<size_t>(m) * 2);
      for (int64_t j = 1; j <= m; ++j) keys.insert(bits(innera(j)) * 31 ^ bits(innerb(j)));
      for (int64_t k = 1; k <= n; ++k)
        if (keys.count(bits(outera(k)) * 31 ^ bits(outerb(k))) != 0) {
          ++a.rows;
          a.ksum += static_cast<double>(k);
        }
    } else {
      std::unordered_set<uint64_t> keys;
      keys.reserve(static_cast<size_t>(m) * 2);
      if (s == kEma1) {
        // The largest y of every group of a, then the groups holding a row with that y (every group does).
        std::unordered_map<uint64_t, double> top;
        top.reserve(static_cast<size_t>(m) * 2);
        for (int64_t j = 1; j <= m; ++j) {
          auto [it, fresh] = top.try_emplace(bits(innera(j)), innery(j));
          if (!fresh && innery(j) > it->second) it->second = innery(j);
        }
        for (int64_t j = 1; j <= m; ++j)
          if (top[bits(innera(j))] == innery(j)) keys.insert(bits(innera(j)));
      } else {
        for (int64_t j = 1; j <= m; ++j)
          if (innery(j) < 10) keys.insert(bits(innera(j)));
      }
      for (int64_t k = 1; k <= n; ++k)
        if (keys.count(bits(outera(k))) != 0) {
          ++a.rows;
          a.ksum += static_cast<double>(k);
        }
    }
    *secs = now() - t0;
    return a;
  };

  struct Case {
    const char *name;
    Shape shape;
    const char *text;  // %O the outer table, %I the inner one
    bool perrow;       // unrewritten, the sub-query runs once per outer (or inner) row
  };
  const Case cases[] = {
      {"IN", kIn, "select o.k from qrwlib.%O o where o.a in (select a from qrwlib.%I where y < 10)", false},
      {"EXISTS1", kExists1,
       "select o.k from qrwlib.%O o where exists (select * from qrwlib.%I i where i.a = o.a and i.y < 10)", true},
      {"EXISTS2", kExists2,
       "select o.k from qrwlib.%O o where exists (select * from qrwlib.%I i where i.a = o.a and i.b = o.b)", true},
      {"EMA1", kEma1,
       "select o.k from qrwlib.%O o where o.a in (select p.a from qrwlib.%I p where p.y = (select max(q.y) from "
       "qrwlib.%I q where q.a = p.a))",
       true},
  };
  auto text = [](const char *t, const char *o, const char *i) {
    std::string s = t;
    for (size_t at; (at = s.find("%O")) != std::string::npos;) s.replace(at, 2, o);
    for (size_t at; (at = s.find("%I")) != std::string::npos;) s.replace(at, 2, i);
    return s;
  };
  // The floor of every shape through SQL: the outer table's rows fetched with no sub-query at all.
  double scanfloor = 0;
  {
    std::vector<double> t;
    for (int r = 0; r < runs; ++r) {
      int64_t n = 0;
      t.push_back(fetch("select o.k from qrwlib.o o;", 1, [&](const double *) { ++n; }));
      EXPECT_EQ(n, outer);
    }
    scanfloor = median(t);
    std::printf("floor: the %lld outer rows fetched with no sub-query %.3f s\n", static_cast<long long>(outer), scanfloor);
  }
  const char *only = std::getenv("VORN_BENCH_SHAPES");
  for (const Case &c : cases) {
    if (only != nullptr && *only != 0 && ("," + std::string(only) + ",").find("," + std::string(c.name) + ",") ==
                                             std::string::npos)
      continue;
    const std::string full = text(c.text, "o", "i");
    std::printf("%s: %s\n", c.name, full.c_str());
    std::vector<double> th;
    Answer want;
    for (int r = 0; r < runs; ++r) {
      double s = 0;
      want = hand(c.shape, outer, inner, &s);
      th.push_back(s);
    }
    // A traced run first: the rewrite it makes.
    Answer a;
    std::string which;
    rewrite(true);
    ASSERT_GE(answer(full, &a, true, &which), 0);
    EXPECT_TRUE(a == want) << a.rows << " " << a.ksum << " / " << want.rows << " " << want.ksum;
    EXPECT_FALSE(which.empty()) << "not rewritten: " << said();
    const double rw = timed(full, true, runs, want);
    const double hw = median(th);
    std::printf("  rewritten (%s) %lld x %lld rows: %.3f s, %lld rows | hand-written hash semi-join in memory %.3f s: "
                "%.1fx (target within 5x: %s) | the floor plus the hand-written %.3f s: %.1fx\n",
                which.c_str(), static_cast<long long>(outer), static_cast<long long>(inner), rw,
                static_cast<long long>(want.rows), hw, rw / hw, rw <= 5 * hw ? "met" : "NOT met", scanfloor + hw,
                rw / (scanfloor + hw));
    if (!c.perrow) {
      const double pl = timed(full, false, runs, want);
      std::printf("  not rewritten %lld x %lld rows: %.3f s | the rewrite %.2fx faster\n", static_cast<long long>(outer),
                  static_cast<long long>(inner), pl, pl / rw);
      continue;
    }
    // The sub-query per row: the smaller tables, both forms.
    const int64_t m = c.shape == kEma1 ? small : inner;
    const std::string part = text(c.text, "os", c.shape == kEma1 ? "is" : "i");
    double s = 0;
    const Answer sw = hand(c.shape, small, m, &s);
    const double srw = timed(part, true, runs, sw);
    const double spl = timed(part, false, 1, sw);
    std::printf("  at %lld x %lld rows: not rewritten %.3f s, rewritten %.3f s: the rewrite %.1fx faster (target "
                "3x: %s), %lld rows; unrewritten at %lld x %lld rows would take about %.0f s\n",
                static_cast<long long>(small), static_cast<long long>(m), spl, srw, spl / srw,
                spl >= 3 * srw ? "met" : "NOT met", static_cast<long long>(sw.rows), static_cast<long long>(outer),
                static_cast<long long>(inner),
                // Once per outer row over the inner table; EMA1 once per inner row over the inner table.
                c.shape == kEma1 ? spl * static_cast<double>(inner) * static_cast<double>(inner) /
                                       (static_cast<double>(small) * static_cast<double>(small))
                                 : spl * static_cast<double>(outer) / static_cast<double>(small));
  }
  EXPECT_EQ(xhldasgn(kLib), 0);
  std::printf("load average after: %s\n", loadavg().c_str());
}

}  // namespace
