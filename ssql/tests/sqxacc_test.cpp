// Summary accumulators against statistics computed here in long double (two passes, so no shifted sums):
// a table of cases over every aggregate code 0 to 16 (empty input, one row, missing values of every kind,
// large values with a small spread, small magnitudes, the CSS zero threshold, PRT against an independent
// integral of Student's t), a million generated rows, the overflow limits with message 500 and its spelling,
// character and truncated arguments, the DISTINCT forms on real keyed work tables (0 and -0, per-group keys,
// missing kinds), reset and reuse, and the failure messages 501, 502, 504 and 505.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "hsutil.h"
#include "sqlaggrn.h"
#include "sqltprint.h"
#include "sqxacc.h"
#include "sqxworkfix.h"
#include "xpprint.h"

namespace {

using Opt = std::optional<double>;

double M(char kind = '.') { return hsmissval(kind); }

// The code word of an aggregate code: its first spelling in the name table.
int32_t codeword(int32_t code) {
  for (int32_t i = 0; i < SQL_NAGGRNAMES; ++i)
    if (sqlaggrnames[i].code == code) return (i << 8) | code;
  return code;
}

int32_t allbits() {
  int32_t b = 0;
  for (int32_t c = 0; c <= 16; ++c) b |= sqlaggrbits(c);
  return b;
}

// Two-sided probability of t with nu degrees of freedom: 2 G((nu+1)/2) / (sqrt(pi) G(nu/2)) times the
// integral of cos^(nu-1) from atan(|t| / sqrt(nu)) to pi/2 (Simpson's rule).
long double refprt(long double t, long double nu) {
  const long double pi = 3.14159265358979323846264338327950288L;
  const long double a = std::atan(std::fabs(t) / std::sqrt(nu)), b = pi / 2;
  const int steps = 20000;
  const long double h = (b - a) / steps;
  long double s = 0;
  for (int i = 0; i <= steps; ++i) {
    const long double w = (i == 0 || i == steps) ? 1 : (i % 2 == 1 ? 4 : 2);
    s += w * std::pow(std::cos(a + i * h), nu - 1);
  }
  s *= h / 3;
  return 2 * std::exp(std::lgamma((nu + 1) / 2) - std::lgamma(nu / 2)) / std::sqrt(pi) * s;
}

// The statistic of an aggregate code over the values, in long double; nullopt for a missing result.
Opt refstat(int32_t code, const std::vector<double> &vals) {
  long double N = 0, sum = 0, uss = 0;
  double mx = 0, mn = 0;
  long double nmiss = 0;
  for (double x : vals) {
    if (hsismiss(x)) {
      ++nmiss;
      continue;
    }
    if (N == 0 || x > mx) mx = x;
    if (N == 0 || x < mn) mn = x;
    ++N;
    sum += x;
    uss += static_cast<long double>(x) * x;
  }
  switch (code) {
    case 0: return static_cast<double>(vals.size());
    case 1: return static_cast<double>(N);
    case 2: return static_cast<double>(nmiss);
  }
  if (N == 0) return std::nullopt;
  const long double mean = sum / N;
  long double css = 0;
  for (double x : vals)
    if (!hsismiss(x)) css += (x - mean) * (x - mean);
  if (css < std::fabs(mean) * 1.110223024625157e-13L) css = 0;
  switch (code) {
    case 3: return static_cast<double>(mean);
    case 5: return mx;
    case 6: return mn;
    case 7: return mx - mn;
    case 8: return static_cast<double>(sum);
    case 10: return static_cast<double>(uss);
    case 11: return static_cast<double>(css);
    case 16: return static_cast<double>(N);
  }
  if (N <= 1) return std::nullopt;
  const long double var = css / (N - 1), sd = std::sqrt(var);
  switch (code) {
    case 9: return static_cast<double>(var);
    case 4: return static_cast<double>(sd);
    case 12: return mean > 0 ? Opt(static_cast<double>(100 * sd / mean)) : std::nullopt;
    case 13: return static_cast<double>(sd / std::sqrt(N));
  }
  if (sd == 0) return std::nullopt;
  const long double t = mean * std::sqrt(N) / sd;
  if (code == 14) return static_cast<double>(t);
  return static_cast<double>(refprt(t, N - 1));
}

// One accumulator over 8-byte values at offset 0 of slot 1, with an aggregate per code writing 8 bytes at
// 8 * its position.
struct Summary {
  std::vector<sqx_aggitem_t> aggs;
  std::vector<sqx_accitem_t> plain, dist;
  std::vector<sqx_sortkey_t> gkeys;
  std::vector<unsigned char> row, out;
  unsigned char *slots[8] = {};
  sqx_summst_t st{};
};

class SqxAcc : public SqxWorkFix {
 protected:
  // A summary of the codes over one argument (plain, or DISTINCT), values of the width and type.
  void make(Summary &s, const std::vector<int32_t> &codes, bool distinct = false, int32_t width = 8,
            int32_t type = SQL_KIND_NUM, int32_t stats = 0, const std::vector<sqx_aggitem_t> &extra = {}) {
    sqx_accitem_t a{};
    a.offset = s.gkeys.empty() ? 0 : 8;
    a.rec = 1;
    a.width = width;
    a.type = type;
    a.stats = stats != 0 ? stats : allbits();
    (distinct ? s.dist : s.plain).push_back(a);
    for (size_t i = 0; i < codes.size(); ++i) {
      sqx_aggitem_t g{};
      g.code = codeword(codes[i]);
      g.distinct = distinct ? 1 : 0;
      g.index = 0;
      g.width = type == SQL_KIND_CHAR && (codes[i] == 5 || codes[i] == 6) ? width : 8;
      g.outoff = static_cast<int64_t>(8 * i);
      s.aggs.push_back(g);
    }
    s.aggs.insert(s.aggs.end(), extra.begin(), extra.end());
    s.row.assign(16 + static_cast<size_t>(width), 0);
    s.out.assign(8 * s.aggs.size() + 8, 0);
    s.slots[1] = s.row.data();
    s.st.ctx = ctx;
    s.st.aggitems = s.aggs.data();
    s.st.naggs = static_cast<int32_t>(s.aggs.size());
    s.st.plainitems = s.plain.data();
    s.st.nplain = static_cast<int32_t>(s.plain.size());
    s.st.distitems = s.dist.data();
    s.st.ndist = static_cast<int32_t>(s.dist.size());
    s.st.gkeys = s.gkeys.data();
    s.st.ngkeys = static_cast<int32_t>(s.gkeys.size());
    s.st.pergroup = s.gkeys.empty() ? 0 : 1;
    s.st.recs = s.slots;
    s.st.outrec = s.out.data();
    ASSERT_EQ(sqxaccinit(&s.st, nullptr, 1), 0);
  }
  static void add(Summary &s, double x) {
    std::memcpy(s.row.data() + (s.gkeys.empty() ? 0 : 8), &x, 8);
    ASSERT_EQ(sqxaccadd(&s.st), 0);
  }
  static double got(const Summary &s, size_t i) {
    double d;
    std::memcpy(&d, s.out.data() + 8 * i, 8);
    return d;
  }
  // The message line of an SQL message with its arguments, formatted from the catalog.
  template <class... A>
  static std::string msg(int32_t number, const A &...args) {
    char buf[600];
    int32_t n = xpgmsg(buf, sizeof buf, SQL_MSGGROUP, number, args...);
    return std::string(buf, static_cast<size_t>(n > 0 ? n : 0));
  }
  // The message lines of the test that end with the formatted message.
  int count(const std::string &m) const {
    int c = 0;
    for (const std::string &l : lines)
      if (l.size() >= m.size() && l.compare(l.size() - m.size(), m.size(), m) == 0) ++c;
    return c;
  }
  static std::string spell(int32_t code) {
    std::string s = sqlaggrname(codeword(code));
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }
  int xcientries() const {
    int n = 0;
    for (sql_fileent_t *e = ctx->files; e != nullptr; e = e->next)
      if (e->kind == SQL_FILE_XCI) ++n;
    return n;
  }
};

const std::vector<int32_t> kAll = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

bool close(double g, double w, int32_t code) {
  if (code == 15) return std::fabs(g - w) <= 1e-9;
  if (w == 0) return g == 0 || std::fabs(g) <= 1e-300;
  return std::fabs(g - w) <= 1e-9 * std::fabs(w);
}

struct Case {
  const char *name;
  std::vector<double> vals;
};

TEST_F(SqxAcc, EveryAggregateAgainstTheReference) {
  const std::vector<Case> cases = {
      {"empty", {}},
      {"one row", {5}},
      {"one, two, three", {1, 2, 3}},
      {"large values, small spread", {1e10, 1e10 + 1, 1e10 + 2}},
      {"larger still", {1e15 + 1, 1e15 + 3, 1e15 + 2, 1e15 + 6}},
      {"missing of every kind", {M(), 4, M('A'), 7, 1, M('_'), M('Z'), 2.5}},
      {"all missing", {M(), M('B'), M('_')}},
      {"negative mean", {-3, -1, -8}},
      {"mean zero", {-2, 2, -1, 1}},
      {"small magnitudes", {1.5e-5, 2.5e-5, 1.25e-5, 3e-5}},
      {"CSS below the threshold", {1000, 1000 + 1e-6}},
      {"CSS above the threshold", {1, 1 + 1e-6}},
      {"two values", {2, 3}},
      {"spread for PRT", {1, 2, 4, 3.5, 0.5, 2.25}},
      {"constant", {4, 4, 4}},
  };
  for (const Case &c : cases) {
    Summary s;
    make(s, kAll);
    for (double x : c.vals) add(s, x);
    ASSERT_EQ(sqxaccfin(&s.st), 0) << c.name;
    for (int32_t code : kAll) {
      const Opt want = refstat(code, c.vals);
      const double g = got(s, static_cast<size_t>(code));
      if (code == 5 || code == 6) {
        if (!want) {
          EXPECT_TRUE(hsismiss(g)) << c.name << " code " << code;
          continue;
        }
      }
      if (!want)
        EXPECT_TRUE(hsismiss(g)) << c.name << " code " << code << " got " << g;
      else
        EXPECT_TRUE(!hsismiss(g) && close(g, *want, code))
            << c.name << " code " << code << " got " << g << " want " << *want;
    }
    EXPECT_TRUE(lines.empty()) << c.name << testing::PrintToString(lines);
    ASSERT_EQ(sqxaccfree(ctx, s.st.ndist, s.st.dents), 0);
  }
}

// The edge values of the statistics, as exact as the arithmetic gives them.
TEST_F(SqxAcc, KnownValues) {
  struct K {
    std::vector<double> vals;
    int32_t code;
    double want;
  };
  const std::vector<K> ks = {
      {{1, 2, 3}, 9, 1.0},
      {{1e10, 1e10 + 1, 1e10 + 2}, 4, 1.0},
      {{1e10, 1e10 + 1, 1e10 + 2}, 11, 2.0},
      {{1000, 1000 + 1e-6}, 9, 0.0},   // CSS 5e-13 below 1000 x 1.11e-13: zero
      {{1000, 1000 + 1e-6}, 12, 0.0},
      {{2, 3}, 15, 1 - 2 / M_PI * std::atan(5.0)},  // one degree of freedom: t = 5
      {{1, 2, 3}, 15, 1 - (2 * std::sqrt(3.0)) / std::sqrt(12.0 + 2)},  // two: t = 2 sqrt 3
  };
  for (const K &k : ks) {
    Summary s;
    make(s, {k.code});
    for (double x : k.vals) add(s, x);
    ASSERT_EQ(sqxaccfin(&s.st), 0);
    EXPECT_NEAR(got(s, 0), k.want, k.code == 15 ? 1e-9 : 1e-12) << "code " << k.code;
  }
  // Just above the threshold the spread is kept.
  Summary s;
  make(s, {9, 14});
  add(s, 1);
  add(s, 1 + 1e-6);
  ASSERT_EQ(sqxaccfin(&s.st), 0);
  EXPECT_NEAR(got(s, 0), 5e-13, 1e-18);
  // A spread zeroed by the threshold leaves no T.
  Summary z;
  make(z, {14, 15});
  add(z, 1000);
  add(z, 1000 + 1e-6);
  ASSERT_EQ(sqxaccfin(&z.st), 0);
  EXPECT_TRUE(hsismiss(got(z, 0)));
  EXPECT_TRUE(hsismiss(got(z, 1)));
}

TEST_F(SqxAcc, MillionRowsWithMissingValues) {
  std::mt19937_64 rng(15107);
  std::normal_distribution<double> norm(2.5e6, 1.5e3);
  const char kinds[] = "._ABZ";
  std::vector<double> vals(1000000);
  for (double &x : vals) x = rng() % 10 == 0 ? M(kinds[rng() % 5]) : norm(rng);
  Summary s;
  make(s, kAll);
  for (double x : vals) {
    std::memcpy(s.row.data(), &x, 8);
    ASSERT_EQ(sqxaccadd(&s.st), 0);
  }
  ASSERT_EQ(sqxaccfin(&s.st), 0);
  for (int32_t code : kAll) {
    const Opt want = refstat(code, vals);
    ASSERT_TRUE(want.has_value());
    EXPECT_TRUE(close(got(s, static_cast<size_t>(code)), *want, code))
        << "code " << code << " got " << got(s, static_cast<size_t>(code)) << " want " << *want;
  }
  EXPECT_TRUE(lines.empty());
}

// Missing values: counted by COUNT(*) and NMISS, the extremes keep the highest (MAX) and the lowest (MIN)
// kind until a number comes.
TEST_F(SqxAcc, MissingExtremesByKind) {
  Summary s;
  make(s, {5, 6, 0, 1, 2, 3, 8, 4});
  for (double x : {M('B'), M('_'), M('Z'), M(), M('C')}) add(s, x);
  ASSERT_EQ(sqxaccfin(&s.st), 0);
  EXPECT_EQ(hsmisstyp(got(s, 0)), hsmisstyp(M('Z')));
  EXPECT_EQ(hsmisstyp(got(s, 1)), hsmisstyp(M('_')));
  EXPECT_EQ(got(s, 2), 5);
  EXPECT_EQ(got(s, 3), 0);
  EXPECT_EQ(got(s, 4), 5);
  for (size_t i = 5; i < 8; ++i) EXPECT_TRUE(hsismiss(got(s, i)));
  EXPECT_EQ(hsmisstyp(got(s, 5)), hsmisstyp(M()));  // statistics without a value: the ordinary missing
  add(s, 3);
  add(s, M('Z'));
  ASSERT_EQ(sqxaccfin(&s.st), 0);
  EXPECT_EQ(got(s, 0), 3);
  EXPECT_EQ(got(s, 1), 3);
}

// Past the limits of the double range: message 500 with the aggregate's spelling and a missing value, once
// per statistic; the statistics that stay in range are given.
TEST_F(SqxAcc, OverflowLimits) {
  struct O {
    const char *name;
    std::vector<double> vals;
    std::set<int32_t> out;            // statistics out of range
    std::map<int32_t, double> fine;   // statistics given, with their values
  };
  const double big = 1.5e308;
  const std::vector<O> os = {
      {"sum near the largest double", {big, big}, {8, 4, 9, 10, 11, 12, 13, 14, 15}, {{3, big}, {5, big}, {7, 0.0}}},
      {"deviation past the largest double", {-big, big}, {3, 7, 8, 4, 9, 10, 11, 12, 13, 14, 15}, {{1, 2}}},
      {"deviation past the root of the largest double", {-0.7e154, 0.7e154}, {4, 9, 10, 11, 12, 13, 14, 15},
       {{3, 0.0}, {8, 0.0}, {7, 1.4e154}}},
      {"shift past the root", {2e154, 2e154}, {4, 9, 10, 11, 12, 13, 14, 15}, {{3, 2e154}, {8, 4e154}}},
      {"quotients out of range", {3e-300, -1e10, 1e10}, {12, 14, 15}, {{9, 1e20}, {4, 1e10}}},
  };
  for (const O &o : os) {
    lines.clear();
    Summary s;
    make(s, kAll);
    for (double x : o.vals) add(s, x);
    ASSERT_EQ(sqxaccfin(&s.st), 0) << o.name;
    for (int32_t code : kAll) {
      const std::string m = msg(500, static_cast<int32_t>(spell(code).size()), spell(code).c_str());
      ASSERT_NE(m.find(spell(code)), std::string::npos) << m;  // the catalog has the message and its argument
      const double g = got(s, static_cast<size_t>(code));
      if (o.out.count(code) != 0) {
        EXPECT_TRUE(hsismiss(g)) << o.name << " code " << code;
        EXPECT_EQ(count(m), 1) << o.name << " code " << code << testing::PrintToString(lines);
      } else {
        EXPECT_EQ(count(m), 0) << o.name << " code " << code;
      }
      if (auto f = o.fine.find(code); f != o.fine.end()) {
        EXPECT_NEAR(g, f->second, std::fabs(f->second) * 1e-12) << o.name << " code " << code;
      }
    }
    EXPECT_EQ(lines.size(), o.out.size()) << o.name << testing::PrintToString(lines);
  }
}

TEST_F(SqxAcc, CharacterArguments) {
  Summary s;
  make(s, {5, 6, 1, 2, 0}, false, 2, SQL_KIND_CHAR);
  auto put = [&](const char *v) {
    std::memcpy(s.row.data(), v, 2);
    ASSERT_EQ(sqxaccadd(&s.st), 0);
  };
  ASSERT_EQ(sqxaccfin(&s.st), 0);  // nothing seen: blanks
  EXPECT_EQ(std::string(reinterpret_cast<char *>(s.out.data()), 2), "  ");
  EXPECT_EQ(std::string(reinterpret_cast<char *>(s.out.data() + 8), 2), "  ");
  put("B ");
  put("  ");
  put("AZ");
  ASSERT_EQ(sqxaccfin(&s.st), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(s.out.data()), 2), "B ");
  EXPECT_EQ(std::string(reinterpret_cast<char *>(s.out.data() + 8), 2), "AZ");
  EXPECT_EQ(got(s, 2), 2);
  EXPECT_EQ(got(s, 3), 1);
  EXPECT_EQ(got(s, 4), 3);
}

// Values of fewer than 8 bytes are their high-order bytes.
TEST_F(SqxAcc, TruncatedNumbers) {
  Summary s;
  make(s, {8, 5, 6, 2}, false, 4);
  for (double x : {1.5, -2.25, 1024.0, M('A')}) {
    ASSERT_EQ(hsnumtrunc(x, s.row.data(), 4), 0);
    ASSERT_EQ(sqxaccadd(&s.st), 0);
  }
  ASSERT_EQ(sqxaccfin(&s.st), 0);
  EXPECT_EQ(got(s, 0), 1023.25);
  EXPECT_EQ(got(s, 1), 1024.0);
  EXPECT_EQ(got(s, 2), -2.25);
  EXPECT_EQ(got(s, 3), 1);
}

TEST_F(SqxAcc, DistinctValues) {
  {
    Summary s;
    make(s, {1, 8}, true);
    for (double x : {0.0, -0.0, 0.0}) add(s, x);
    ASSERT_EQ(sqxaccfin(&s.st), 0);
    EXPECT_EQ(got(s, 0), 1);  // COUNT(DISTINCT) of 0, -0, 0
    EXPECT_EQ(got(s, 1), 0);
    EXPECT_EQ(xcientries(), 1);
    ASSERT_EQ(sqxaccfree(ctx, s.st.ndist, s.st.dents), 0);
    EXPECT_EQ(xcientries(), 0);
  }
  // Many repeats and missing kinds against a set of the values seen.
  std::mt19937_64 rng(9);
  const char kinds[] = "._ABZ";
  std::vector<double> vals(20000);
  for (double &x : vals) x = rng() % 8 == 0 ? M(kinds[rng() % 5]) : static_cast<double>(rng() % 700) * 0.5 - 60;
  Summary s;
  make(s, kAll, true);
  std::vector<double> uniq;
  std::set<uint64_t> seen;
  for (double x : vals) {
    add(s, x);
    uint64_t b;
    std::memcpy(&b, &x, 8);
    if (seen.insert(x == 0 ? 0 : b).second) uniq.push_back(x);
  }
  ASSERT_EQ(sqxaccfin(&s.st), 0);
  for (int32_t code : kAll) {
    const Opt want = refstat(code, uniq);
    ASSERT_TRUE(want.has_value());
    EXPECT_TRUE(close(got(s, static_cast<size_t>(code)), *want, code)) << "code " << code;
  }
  EXPECT_EQ(got(s, 2), 5);  // one of each missing kind
  ASSERT_EQ(sqxaccfree(ctx, s.st.ndist, s.st.dents), 0);
}

TEST_F(SqxAcc, DistinctCharacters) {
  Summary s;
  make(s, {1, 2, 0, 5}, true, 3, SQL_KIND_CHAR);
  for (const char *v : {"ab ", "b  ", "ab ", "   ", "   ", "b  ", "abc"}) {
    std::memcpy(s.row.data(), v, 3);
    ASSERT_EQ(sqxaccadd(&s.st), 0);
  }
  ASSERT_EQ(sqxaccfin(&s.st), 0);
  EXPECT_EQ(got(s, 0), 3);
  EXPECT_EQ(got(s, 1), 1);
  EXPECT_EQ(got(s, 2), 4);  // the DISTINCT rows: one per value
  EXPECT_EQ(std::string(reinterpret_cast<char *>(s.out.data() + 24), 3), "b  ");
  ASSERT_EQ(sqxaccfree(ctx, s.st.ndist, s.st.dents), 0);
}

// Kept per group, a key begins with the group columns: one value counts once in each group, and the groups
// 0 and -0 are one.
TEST_F(SqxAcc, DistinctPerGroup) {
  Summary s;
  s.gkeys.push_back(sqx_sortkey_t{0, 8, SQX_SKEY_NUM, 1, {}});
  make(s, {1, 8}, true);
  EXPECT_EQ(s.st.dents[0].keylen, 16);
  auto row = [&](double g, double x) {
    std::memcpy(s.row.data(), &g, 8);
    add(s, x);
  };
  row(1, 5);
  row(2, 5);
  row(1, 5);
  row(0.0, 7);
  row(-0.0, 7);
  row(M(), 7);
  row(M('A'), 7);
  ASSERT_EQ(sqxaccfin(&s.st), 0);
  EXPECT_EQ(got(s, 0), 5);
  EXPECT_EQ(got(s, 1), 5 + 5 + 7 + 7 + 7);
  ASSERT_EQ(sqxaccfree(ctx, s.st.ndist, s.st.dents), 0);
}

// A new group: the accumulators reset and the DISTINCT tables emptied; the same state serves again.
TEST_F(SqxAcc, ResetAndReuse) {
  Summary s;
  sqx_accitem_t p{};
  p.rec = 1;
  p.width = 8;
  p.type = SQL_KIND_NUM;
  p.stats = allbits();
  s.plain.push_back(p);
  make(s, {1, 8, 5, 9}, true, 8, SQL_KIND_NUM, 0,
       {sqx_aggitem_t{codeword(0), 0, 0, 8, 32}, sqx_aggitem_t{codeword(8), 0, 0, 8, 40}});
  for (double x : {1.0, 2.0, 2.0, 9.0}) add(s, x);
  ASSERT_EQ(sqxaccfin(&s.st), 0);
  EXPECT_EQ(got(s, 0), 3);
  EXPECT_EQ(got(s, 1), 12);
  EXPECT_EQ(got(s, 4), 4);
  EXPECT_EQ(got(s, 5), 14);
  for (int g = 0; g < 3; ++g) {
    ASSERT_EQ(sqxaccinit(&s.st, nullptr, 0), 0);
    ASSERT_EQ(sqxaccreset(ctx, &s.st, 7), 7);
    ASSERT_EQ(sqxaccfin(&s.st), 0);  // an empty group
    EXPECT_EQ(got(s, 0), 0);
    EXPECT_TRUE(hsismiss(got(s, 1)));
    EXPECT_TRUE(hsismiss(got(s, 2)));
    EXPECT_EQ(got(s, 4), 0);
    for (double x : {2.0, 3.0, 3.0}) add(s, x);
    ASSERT_EQ(sqxaccfin(&s.st), 0);
    EXPECT_EQ(got(s, 0), 2);
    EXPECT_EQ(got(s, 1), 5);
    EXPECT_EQ(got(s, 2), 3);
    EXPECT_NEAR(got(s, 3), 0.5, 1e-15);
    EXPECT_EQ(got(s, 4), 3);
    EXPECT_EQ(got(s, 5), 8);
  }
  EXPECT_EQ(xcientries(), 1);
  ASSERT_EQ(sqxaccfree(ctx, s.st.ndist, s.st.dents), 0);
  EXPECT_EQ(xcientries(), 0);
  EXPECT_TRUE(lines.empty()) << testing::PrintToString(lines);
}

TEST_F(SqxAcc, FailureMessages) {
  {
    // No work table for a DISTINCT aggregate: 501 and -3.
    const std::string bad = dir + "/absent/dir";
    setenv("TMPDIR", bad.c_str(), 1);
    Summary s;
    sqx_accitem_t a{0, 1, 8, SQL_KIND_NUM, allbits()};
    s.dist.push_back(a);
    s.aggs.push_back(sqx_aggitem_t{codeword(1), 1, 0, 8, 0});
    s.st.ctx = ctx;
    s.st.aggitems = s.aggs.data();
    s.st.naggs = 1;
    s.st.distitems = s.dist.data();
    s.st.ndist = 1;
    EXPECT_EQ(sqxaccinit(&s.st, nullptr, 1), -3);
    ASSERT_FALSE(msg(501).empty());
    EXPECT_EQ(count(msg(501)), 1) << testing::PrintToString(lines);
    setenv("TMPDIR", dir.c_str(), 1);
  }
  {
    // An unknown statistic code: 504 with the code, -1.
    lines.clear();
    Summary s;
    make(s, {3});
    s.st.descs[0].code = 17;
    add(s, 1);
    EXPECT_EQ(sqxaccfin(&s.st), -1);
    EXPECT_EQ(count(msg(504, 17)), 1) << testing::PrintToString(lines);
  }
  {
    // A DISTINCT table that cannot be asked or emptied: 502 and 505, -3.
    lines.clear();
    Summary s;
    make(s, {1}, true);
    sqx_dtab_t *t = s.st.dents[0].tab;
    s.st.dents[0].tab = nullptr;
    std::memcpy(s.row.data(), "\0\0\0\0\0\0\xf0\x3f", 8);
    EXPECT_EQ(sqxaccadd(&s.st), -3);
    EXPECT_EQ(count(msg(502)), 1) << testing::PrintToString(lines);
    EXPECT_EQ(sqxaccreset(ctx, &s.st, 0), -3);
    EXPECT_EQ(count(msg(505)), 1) << testing::PrintToString(lines);
    s.st.dents[0].tab = t;
    EXPECT_EQ(sqxaccfree(ctx, s.st.ndist, s.st.dents), 0);
    EXPECT_EQ(s.st.dents[0].tab, nullptr);
    EXPECT_EQ(sqxaccfree(ctx, s.st.ndist, s.st.dents), 0);  // dropped once only
  }
  {
    // An aggregate naming an accumulator its array lacks is a plan fault.
    Summary s;
    s.aggs.push_back(sqx_aggitem_t{codeword(1), 0, 0, 8, 0});
    s.st.ctx = ctx;
    s.st.aggitems = s.aggs.data();
    s.st.naggs = 1;
    EXPECT_EQ(sqxaccinit(&s.st, nullptr, 1), -1);
  }
  {
    // No memory for the set-up: -4.
    Summary s;
    s.aggs.push_back(sqx_aggitem_t{codeword(1), 0, 0, 8, 0});
    s.plain.push_back(sqx_accitem_t{0, 1, 8, SQL_KIND_NUM, allbits()});
    s.st.ctx = ctx;
    s.st.aggitems = s.aggs.data();
    s.st.naggs = 1;
    s.st.plainitems = s.plain.data();
    s.st.nplain = 1;
    failfrom(1);
    EXPECT_EQ(sqxaccinit(&s.st, nullptr, 1), -4);
    ctx->allocfail = nullptr;
  }
}

}  // namespace
