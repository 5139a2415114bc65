// More joins from SQL text on a real data server: large skewed tables under every join technique and page
// setting, merge joins over sorted inputs the join reads straight from the sort, an inner group of equal
// keys larger than a page, a hash join spilling to the dump file, and the implicit sort of an index join's
// outer table; each compared with a reference join of the same rows computed here.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "../../eng/tests/realserver.h"
#include "../../ssql/tests/sqlsemfix.h"
#include "dasample.h"
#include "hsutil.h"
#include "sqldisp.h"
#include "sqlexec.h"
#include "sqlrowlines.h"
#include "sqlsemparts.h"
#include "sqlsvc.h"
#include "sqxstep.h"
#include "sqxwpage.h"
#include "xomrow.h"

namespace {

constexpr char kLib[9] = "JOINMORE";

struct Pair {
  double k, v;  // k missing: NAN here
};

// The large pair: G of kBigOuter rows and H of kBigInner rows. Keys of G spread over twice the keys of H,
// so that about half of G finds no partner; a skewed key 5 (G: 1 row in 500, H: 1 in 250), missing keys and
// -0 and 0 on both sides (1 row in 1000 each).
constexpr int kBigOuter = 200000;
constexpr int kBigInner = 50000;
std::vector<Pair> bigside(int n, int range, int mul, int skew, double base) {
  std::vector<Pair> t;
  t.reserve(static_cast<size_t>(n));
  for (int i = 1; i <= n; ++i) {
    const int r = i % 1000;
    double k = r == 0 ? NAN : r == 1 ? -0.0 : r == 2 ? 0.0 : static_cast<double>(10 + (1LL * i * mul) % range);
    if (r > 2 && i % skew == 3) k = 5;
    t.push_back({k, base + i});
  }
  return t;
}
std::vector<Pair> tableg() { return bigside(kBigOuter, 2 * kBigInner, 7, 500, 0); }
std::vector<Pair> tableh() { return bigside(kBigInner, kBigInner, 3, 250, 1000000); }

// The long group: S holds 40 rows of key 1 among 100, T 3,000 rows of key 1 among 3,100 (far more than one
// of the smallest pages holds).
std::vector<Pair> tables() {
  std::vector<Pair> t;
  for (int i = 1; i <= 100; ++i) t.push_back({i % 5 < 2 ? 1.0 : static_cast<double>(i), static_cast<double>(i)});
  return t;
}
std::vector<Pair> tablet() {
  std::vector<Pair> t;
  for (int j = 1; j <= 3100; ++j) t.push_back({j <= 3000 ? 1.0 : static_cast<double>(j % 100), 5000.0 + j});
  return t;
}

// Three small tables for joins of a join: P(K, V), Q(K, W) with W a key of R(K, W).
std::vector<Pair> tablep() {
  std::vector<Pair> t;
  for (int i = 1; i <= 300; ++i) t.push_back({i % 13 == 0 ? NAN : static_cast<double>(i % 60), static_cast<double>(i)});
  return t;
}
std::vector<Pair> tableq() {
  std::vector<Pair> t;
  for (int i = 1; i <= 200; ++i) t.push_back({static_cast<double>((i * 7) % 70), static_cast<double>(i % 45)});
  return t;
}
std::vector<Pair> tabler() {
  std::vector<Pair> t;
  for (int i = 1; i <= 150; ++i) t.push_back({static_cast<double>(i % 50), 100.0 + i});
  return t;
}

std::string num8(double v) { return std::string(reinterpret_cast<const char *>(&v), 8); }
std::string numtext(double v) {
  if (std::isnan(v) || hsismiss(v)) return ".";
  char b[40];
  std::snprintf(b, sizeof b, "%.15g", v);
  return b;
}

// Keys as the joins compare them: -0 equals 0, a missing key equals a missing key.
bool keyeq(double a, double b) { return std::isnan(a) ? std::isnan(b) : !std::isnan(b) && a == b; }
uint64_t keybits(double d) {
  if (std::isnan(d)) return ~0ULL;
  if (d == 0) d = 0.0;
  uint64_t u;
  std::memcpy(&u, &d, 8);
  return u;
}

// The reference equijoin on K: kind 0 inner, 1 left, 2 right, 3 full; rows "a.k|a.v|b.k|b.w". The inner
// rows are found through a map of their keys (every pair of a key once), not by the join methods' code.
std::vector<std::string> refjoin(int kind, const std::vector<Pair> &a, const std::vector<Pair> &b) {
  std::unordered_map<uint64_t, std::vector<size_t>> byk;
  for (size_t j = 0; j < b.size(); ++j) byk[keybits(b[j].k)].push_back(j);
  std::vector<bool> bm(b.size());
  std::vector<std::string> out;
  auto text = [](const Pair *x) { return x == nullptr ? std::string(".|.") : numtext(x->k) + "|" + numtext(x->v); };
  for (const Pair &x : a) {
    auto it = byk.find(keybits(x.k));
    if (it == byk.end()) {
      if (kind == 1 || kind == 3) out.push_back(text(&x) + "|" + text(nullptr));
      continue;
    }
    for (size_t j : it->second) {
      out.push_back(text(&x) + "|" + text(&b[j]));
      bm[j] = true;
    }
  }
  if (kind == 2 || kind == 3)
    for (size_t j = 0; j < b.size(); ++j)
      if (!bm[j]) out.push_back(text(nullptr) + "|" + text(&b[j]));
  return out;
}

class SqlJoinMore : public RealServer {
 protected:
  static void SetUpTestSuite() {
    RealServer::SetUpTestSuite();
    if (HasFatalFailure()) return;
    static const char *const kNames[] = {"G", "H", "S", "T", "P", "Q", "R"};
    for (int t = 0; t < 7; ++t) {
      std::vector<da_namestr_t> cols(2);
      dasample::column(cols[0], "K", DA_VT_NUM, 0, 8, 1);
      dasample::column(cols[1], t % 2 == 0 ? "V" : "W", DA_VT_NUM, 8, 8, 2);
      const std::vector<Pair> src = t == 0   ? tableg()
                                    : t == 1 ? tableh()
                                    : t == 2 ? tables()
                                    : t == 3 ? tablet()
                                    : t == 4 ? tablep()
                                    : t == 5 ? tableq()
                                             : tabler();
      std::vector<std::string> rows;
      rows.reserve(src.size());
      auto miss = [](double d) { return std::isnan(d) ? hsmissval('.') : d; };
      for (const Pair &p : src) rows.push_back(num8(miss(p.k)) + num8(miss(p.v)));
      ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", kNames[t], cols, rows, "alice", 64));
    }
  }
  void SetUp() override {
    RealServer::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(assigndom2(kLib), 0) << all() << pendingtext();
    sem.start();
    sess.encnum = -1;
    ASSERT_EQ(sqlsessbeg(&sess), 0);
    sess.mem->opts = sem.ctx->opts;
    sess.mem->opts.optflags2 |= SQL_OPT2_NOCODEGEN;
    sess.mem->optsaved = 1;
  }
  void TearDown() override {
    if (sess.mem != nullptr) (void)sqlsessend(&sess);
    if (sem.ctx != nullptr) {
      sem.stop();
      EXPECT_EQ(xhldasgn(kLib), 0);
    }
    RealServer::TearDown();
  }
  std::string said() const {
    std::string s;
    for (const std::string &l : sem.lines) s += l + "\n";
    return s;
  }
  bool saw(const std::string &part) const { return said().find(part) != std::string::npos; }
  hs_rc_t exec(const std::string &text) {
    sem.lines.clear();
    return sqlexectxt2(&sess, text.data(), static_cast<int64_t>(text.size()));
  }
  // Prepares and fetches the query to its end, sorted: each row its values joined by '|' (numbers as
  // %.15g, missing as "."). *methods gets the steps' method names, *dump the dump file's bytes at the end
  // (-1 when none was opened). `trace` words are on until the statement is closed.
  std::vector<std::string> rows(const std::string &text, std::string *methods = nullptr, int64_t *dump = nullptr,
                                const char *trace = "", bool sortrows = true) {
    std::snprintf(sess.mem->opts.traceopts, sizeof sess.mem->opts.traceopts, "%s", trace);
    std::vector<std::string> out;
    sql_stmtctx_t *c = nullptr;
    int32_t n = 0;
    sem.lines.clear();
    const hs_rc_t rc = sqlprepsel(&sess, text.data(), static_cast<int64_t>(text.size()), &c, &n);
    EXPECT_EQ(rc, 0) << text << "\n" << said();
    if (rc != 0 || c == nullptr || c->selstep == nullptr) {
      sess.mem->opts.traceopts[0] = '\0';
      return out;
    }
    if (methods != nullptr) {
      methods->clear();
      for (const sqx_step_t *s = c->steps; s != nullptr; s = s->nextstep) {
        std::string m(s->methname, sizeof s->methname);
        while (!m.empty() && (m.back() == ' ' || m.back() == '\0')) m.pop_back();
        *methods += m + " ";
      }
    }
    hs_rc_t f = 0;
    out = sqlrowlines(c, c->selstep, n, numtext, &f);
    EXPECT_EQ(f, SQL_RC_EOD) << text << "\n" << said();
    if (dump != nullptr) *dump = sqxmdsize(c);
    EXPECT_EQ(sqlstmtclose(c), 0);
    sess.mem->opts.traceopts[0] = '\0';
    if (sortrows) std::sort(out.begin(), out.end());
    return out;
  }
  void reset(const std::string &words) {
    const std::string text = "reset " + words + ";";
    ASSERT_EQ(exec(text), 0) << text << "\n" << said();
  }
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  static size_t count(const std::string &hay, const std::string &needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
  }
  SemParts sem;
  hp_sqlsess_t sess{};
};

const char *const kKinds[] = {"inner", "left", "right", "full"};
const char *const kPages[] = {"buffersize=0 details=''", "buffersize=1 details='xmempages=4'"};

// The large skewed tables: inner, left, right and full joins under merge, hash and (with an index on H.K)
// index, with the default pages and with the smallest page and four pages in memory: each kind gives the
// same rows under every technique, equal to the reference join. (The step loop, which compares every pair,
// runs on the smaller tables of the other join tests.)
TEST_F(SqlJoinMore, LargeSkewedTablesGiveTheSameRowsUnderEveryTechnique) {
  const std::vector<Pair> g = tableg(), h = tableh();
  std::vector<std::string> want[4];
  for (int kind = 0; kind < 4; ++kind) want[kind] = sorted(refjoin(kind, g, h));
  ASSERT_GT(want[0].size(), 60000u);
  struct Tech {
    const char *word, *inner;
  };
  // The merge technique serially (NOPLLJOIN) and as the parallel merge join.
  static const Tech kTechs[] = {
      {"merge noplljoin", "sqxjm"}, {"merge plljoin", "sqxjpll"}, {"hash", "sqxjhsh"}, {"indx", "sqxjndx"}};
  // The index is made before the table is read: the merge and hash preferences do not take it.
  ASSERT_EQ(exec("create index k on joinmore.h (k);"), 0) << said();
  for (const Tech &t : kTechs) {
    for (const char *pages : kPages) {
      ASSERT_NO_FATAL_FAILURE(reset(std::string(pages) + " jtech_pref=" + t.word));
      for (int kind = 0; kind < 4; ++kind) {
        const std::string text = std::string("select x.k, x.v, y.k, y.w from joinmore.g as x ") + kKinds[kind] +
                                 " join joinmore.h as y on x.k = y.k;";
        std::string methods;
        const std::vector<std::string> got = rows(text, &methods);
        const std::string where = std::string(t.word) + " " + pages + " " + text + "\nsteps: " + methods;
        if (kind == 0) {
          EXPECT_NE(methods.find(std::string(t.inner) + " "), std::string::npos) << where;
        }
        EXPECT_EQ(got.size(), want[kind].size()) << where << "\n" << said();
        EXPECT_TRUE(got == want[kind]) << where;
      }
    }
  }
  ASSERT_EQ(exec("drop index k from joinmore.h;"), 0) << said();
}

// An inner group of 3,000 equal keys, several of the smallest pages, under the merge join (the inner group
// a page at a time, the outer group read again per page), the step loop and the hash join: every pair of
// the 40 x 3,000 exactly once, in every kind.
TEST_F(SqlJoinMore, InnerGroupLargerThanAPagePairsEveryRowOnce) {
  const std::vector<Pair> s = tables(), t = tablet();
  for (const char *tech : {"merge", "seq", "hash"}) {
    ASSERT_NO_FATAL_FAILURE(reset(std::string(kPages[1]) + " jtech_pref=" + tech));
    for (int kind = 0; kind < 4; ++kind) {
      const std::string text = std::string("select x.k, x.v, y.k, y.w from joinmore.s as x ") + kKinds[kind] +
                               " join joinmore.t as y on x.k = y.k;";
      std::string methods;
      const std::vector<std::string> got = rows(text, &methods);
      const std::vector<std::string> want = sorted(refjoin(kind, s, t));
      EXPECT_GE(want.size(), 120000u);
      EXPECT_EQ(got.size(), want.size()) << tech << " " << text << "\nsteps: " << methods << "\n" << said();
      EXPECT_TRUE(got == want) << tech << " " << text << "\nsteps: " << methods;
    }
  }
}

// Joins of a join under the merge join: the join of P and Q is sorted on Q.W for the merge with R, and the
// merge join reads that sort's rows straight from its result after the first. Inner and outer kinds, with
// the default pages and with the smallest page, equal to the reference join of the reference join.
TEST_F(SqlJoinMore, MergeJoinOverASortedJoinReadsTheSortDirectly) {
  const std::vector<Pair> p = tablep(), q = tableq(), r = tabler();
  // P join Q as pairs (k = q.w, v = index of the pair), then joined with R on q.w = r.k.
  std::vector<Pair> pq;
  std::vector<std::string> pqtext;
  for (const Pair &x : p)
    for (const Pair &y : q)
      if (keyeq(x.k, y.k)) {
        pq.push_back({y.v, static_cast<double>(pqtext.size())});
        pqtext.push_back(numtext(x.k) + "|" + numtext(x.v) + "|" + numtext(y.v));
      }
  ASSERT_GT(pq.size(), 100u);
  for (const char *pages : kPages) {
    ASSERT_NO_FATAL_FAILURE(reset(std::string(pages) + " jtech_pref=merge noplljoin"));
    for (int kind : {0, 1, 3}) {
      const std::string text = std::string("select x.k, x.v, y.w, z.k, z.v from joinmore.p as x inner join ") +
                               "joinmore.q as y on x.k = y.k " + kKinds[kind] + " join joinmore.r as z on y.w = z.k;";
      std::vector<std::string> want;
      for (const std::string &line : refjoin(kind, pq, r)) {
        // "pq.k|pq.v|r.k|r.w" back to "p.k|p.v|q.w|r.k|r.w"; a padded pair (full join) is ".|.|.".
        const size_t bar1 = line.find('|'), bar2 = line.find('|', bar1 + 1);
        const std::string v = line.substr(bar1 + 1, bar2 - bar1 - 1);
        const std::string left = v == "." ? std::string(".|.|.") : pqtext[static_cast<size_t>(std::stod(v))];
        want.push_back(left + line.substr(bar2));
      }
      std::sort(want.begin(), want.end());
      std::string methods;
      const std::vector<std::string> got = rows(text, &methods);
      const std::string where = std::string(pages) + " " + text + "\nsteps: " + methods;
      EXPECT_EQ(count(methods, "sqxjm "), 2u) << where;
      EXPECT_NE(methods.find("sqxsort "), std::string::npos) << where;
      EXPECT_EQ(got.size(), want.size()) << where << "\n" << said();
      EXPECT_TRUE(got == want) << where;
    }
  }
}

// OUTRSRTJNDX: the index join asks the outer table for its rows in the order of the join column, so that
// equal keys are probed one after the other; the plan trace notes it, the rows come out in the outer key's
// order (the missing key first), and they are the reference join's. Without the option the outer table is
// read as stored.
TEST_F(SqlJoinMore, ImplicitSortOfTheIndexJoinsOuterTable) {
  ASSERT_EQ(exec("create index k on joinmore.h (k);"), 0) << said();
  const std::string text = "select x.k, x.v, y.k, y.w from joinmore.g as x, joinmore.h as y where x.k = y.k;";
  const std::vector<std::string> want = sorted(refjoin(0, tableg(), tableh()));
  auto keyof = [](const std::string &line) {
    const std::string k = line.substr(0, line.find('|'));
    return k == "." ? -1e300 : std::stod(k);
  };
  for (const bool on : {true, false}) {
    ASSERT_NO_FATAL_FAILURE(reset(std::string(on ? "outrsrtjndx" : "nooutrsrtjndx") + " jtech_pref=indx"));
    std::string methods;
    const std::vector<std::string> got = rows(text, &methods, nullptr, "plan$", false);
    const std::string where = text + "\nsteps: " + methods;
    EXPECT_NE(methods.find("sqxjndx "), std::string::npos) << where;
    EXPECT_EQ(saw("VORN Implicit Sort of outer join table G by var k"), on) << where << "\n" << said();
    bool ordered = true;
    for (size_t i = 1; i < got.size() && ordered; ++i) ordered = keyof(got[i - 1]) <= keyof(got[i]);
    EXPECT_EQ(ordered, on) << where;
    EXPECT_TRUE(sorted(got) == want) << where;
  }
  ASSERT_EQ(exec("drop index k from joinmore.h;"), 0) << said();
}

// The hash join of G with H (50,000 build rows) spills through the statement's dump file, with the default
// pages and with the smallest page and four pages in memory, and gives every pair of the reference join once;
// the build rows of T (3,100) stay in memory and no dump file is opened.
TEST_F(SqlJoinMore, HashJoinSpillsToTheDumpFileThroughSql) {
  struct Case {
    const char *outer, *inner;
    std::vector<Pair> (*o)(), (*i)();
    bool spills;
  };
  static const Case kCases[] = {{"g", "h", tableg, tableh, true}, {"s", "t", tables, tablet, false}};
  for (const char *pages : kPages) {
    ASSERT_NO_FATAL_FAILURE(reset(std::string(pages) + " jtech_pref=hash"));
    for (const Case &c : kCases) {
      const std::string text = std::string("select x.k, x.v, y.k, y.w from joinmore.") + c.outer +
                               " as x, joinmore." + c.inner + " as y where x.k = y.k;";
      std::string methods;
      int64_t dump = -2;
      const std::vector<std::string> got = rows(text, &methods, &dump);
      const std::string where = std::string(pages) + " " + text + "\nsteps: " + methods;
      EXPECT_NE(methods.find("sqxjhsh "), std::string::npos) << where;
      if (c.spills) {
        EXPECT_GT(dump, 50000 * 16) << where;
      } else {
        EXPECT_EQ(dump, -1) << where;
      }
      const std::vector<std::string> want = sorted(refjoin(0, c.o(), c.i()));
      EXPECT_EQ(got.size(), want.size()) << where;
      EXPECT_TRUE(got == want) << where;
    }
  }
}

}  // namespace
