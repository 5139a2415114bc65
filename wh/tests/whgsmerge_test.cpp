// Group-by merge and delivery: eight threads spilling real bins merged into rows equal to a reference for
// every statistic (distinct ones included), output ordered by a statistic through a sort that spills runs,
// the row of an empty input and a HAVING condition dropping it, the read-buffer refusal, and the notes text
// with its overflow warnings cut at its buffer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daliom.h"
#include "dapub.h"
#include "hsfile.h"
#include "hsglobal.h"
#include "hsmempool.h"
#include "hsopt.h"
#include "hsutil.h"
#include "optdef.h"
#include "whgs.h"
#include "whgssel.h"
#include "whgsfree.h"
#include "whgsmerge.h"
#include "whgsnotes.h"
#include "whtree.h"

namespace {

bool ismiss(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return (b >> 48) == 0xFFFF;
}
double miss() {
  const uint64_t b = 0xFFFFD10000000000ULL;
  double d;
  std::memcpy(&d, &b, 8);
  return d;
}
double at(const std::string &row, size_t off) {
  double d;
  std::memcpy(&d, row.data() + off, 8);
  return d;
}

// A process option table with the given values, installed for the life of the object.
class Options {
 public:
  Options() {
    block_.resize(optblksz());
    tab_ = reinterpret_cast<hs_opttab_t *>(block_.data());
    EXPECT_EQ(optlayout(tab_), 0);
    EXPECT_EQ(optdefi(tab_), 0);
    saved_ = hsopttab();
    hsoptset(tab_);
  }
  ~Options() { hsoptset(saved_); }
  void dbl(const char *name, double v) { EXPECT_EQ(hsoptput(tab_, name, &v, 8), 0) << name; }
  void i32(const char *name, int32_t v) { EXPECT_EQ(hsoptput(tab_, name, &v, 4), 0) << name; }

 private:
  std::vector<uint64_t> block_;
  hs_opttab_t *tab_ = nullptr;
  hs_opttab_t *saved_ = nullptr;
};

// Rows of 24 bytes: G (numeric group), X (numeric, sometimes missing), C (character, 8).
constexpr int32_t kG = 0, kX = 8, kC = 16, kRow = 24;
struct Cols {
  std::vector<da_namestr_t> v;
  Cols() {
    const char *names[3] = {"G", "X", "C"};
    const int32_t pos[3] = {kG, kX, kC}, len[3] = {8, 8, 8};
    const uint8_t type[3] = {1, 1, 2};
    for (int i = 0; i < 3; ++i) {
      da_namestr_t c;
      c.name = names[i];
      c.namelen = 1;
      c.npos = pos[i];
      c.nlng = len[i];
      c.type = type[i];
      c.nvar0 = i + 1;
      v.push_back(c);
    }
  }
};

using whgstest::sel;

struct Collected {
  std::vector<std::string> rows;
  int32_t fail_after = -1;  // a deliver routine that fails once this many rows were taken
};
hs_rc_t collect(const void *records, int32_t count, const int32_t layout[2], void *arg) {
  auto *c = static_cast<Collected *>(arg);
  const auto *p = static_cast<const char *>(records);
  for (int32_t i = 0; i < count; ++i) {
    if (c->fail_after >= 0 && static_cast<int32_t>(c->rows.size()) >= c->fail_after) return hs_rc(0x80000391);
    c->rows.emplace_back(p + static_cast<size_t>(i) * (layout[0] + layout[1]) + layout[0], layout[1]);
  }
  return 0;
}

class Merge : public ::testing::Test {
 protected:
  void SetUp() override {
    // Spill bins are temporary files of the host file layer.
    ASSERT_EQ(hsgblinit(), 0);
    ASSERT_EQ(hsfileinit(0), 0);
    ASSERT_EQ(dainit(), 0);
    ASSERT_EQ(whgskeyinit(), 0);
  }
  void TearDown() override {
    (void)whgsfree(gs);
    hsmemfre(msg);
  }
  hs_rc_t make(const whgs_req_t &req, const std::vector<whgs_sel_t> &s, const std::vector<int32_t> &group,
               const std::vector<int32_t> &order, int32_t threads, wh_node_t *having = nullptr) {
    return whgsinitsq(nullptr, &req, s.data(), static_cast<int32_t>(cols.v.size()), cols.v.data(), group.data(),
                      order.data(), having, threads, &gs, &msg);
  }
  // Rows of `threads` threads, `per` rows each, groups 0..groups-1; fed from that many threads at once.
  void feed(int threads, int per, int groups, std::vector<std::vector<unsigned char>> *rows) {
    rows->assign(static_cast<size_t>(threads), {});
    for (int t = 0; t < threads; ++t) {
      std::mt19937 rng(77 + t);
      auto &v = (*rows)[static_cast<size_t>(t)];
      v.assign(static_cast<size_t>(per) * kRow, ' ');
      for (int r = 0; r < per; ++r) {
        unsigned char *p = v.data() + static_cast<size_t>(r) * kRow;
        const double g = static_cast<double>(rng() % static_cast<unsigned>(groups));
        const double x = rng() % 11 == 0 ? miss() : static_cast<double>(rng() % 50);
        std::memcpy(p + kG, &g, 8);
        std::memcpy(p + kX, &x, 8);
        if (rng() % 5 != 0) {
          const char cv[8] = {static_cast<char>('a' + rng() % 26), 'z', 'z', 'z', ' ', ' ', ' ', ' '};
          std::memcpy(p + kC, cv, 8);
        }
      }
    }
    std::vector<std::thread> th;
    std::vector<hs_rc_t> rcs(static_cast<size_t>(threads), -1);
    for (int t = 0; t < threads; ++t)
      th.emplace_back([&, t] {
        hs_rc_t rc = 0;
        const auto &v = (*rows)[static_cast<size_t>(t)];
        for (int r = 0; r < per && rc == 0; r += 250) rc = whgsgetr(gs, t, v.data() + static_cast<size_t>(r) * kRow, kRow, 250);
        rcs[static_cast<size_t>(t)] = rc;
      });
    for (std::thread &x : th) x.join();
    for (int t = 0; t < threads; ++t) ASSERT_EQ(rcs[static_cast<size_t>(t)], 0) << t;
  }
  Cols cols;
  whgs_t *gs = nullptr;
  char *msg = nullptr;
};

struct Ref {
  double count = 0, nmiss = 0, sum = 0, uss = 0, min = 0, max = 0;
  bool any = false;
  std::set<double> distinct;
  std::string maxc;
};

std::map<double, Ref> reference(const std::vector<std::vector<unsigned char>> &rows) {
  std::map<double, Ref> ref;
  for (const auto &v : rows) {
    for (size_t at = 0; at + kRow <= v.size(); at += kRow) {
      double g, x;
      std::memcpy(&g, v.data() + at + kG, 8);
      std::memcpy(&x, v.data() + at + kX, 8);
      Ref &f = ref[g];
      if (ismiss(x)) {
        f.nmiss += 1;
      } else {
        f.count += 1;
        f.sum += x;
        f.uss += x * x;
        f.distinct.insert(x);
        if (!f.any || x < f.min) f.min = x;
        if (!f.any || x > f.max) f.max = x;
        f.any = true;
      }
      const std::string c(reinterpret_cast<const char *>(v.data() + at + kC), 8);
      if (c != "        " && c > f.maxc) f.maxc = c;
    }
  }
  return ref;
}

}  // namespace

// Eight threads whose row cache makes each of them write several bins: the merged rows come in group order,
// one per group, and every statistic equals the reference (the derived and distinct ones included).
TEST_F(Merge, SpilledBinsMergeIntoTheReference) {
  Options o;
  o.dbl("GRPBYROWCACHE", 1);
  const std::vector<whgs_sel_t> s = {
      sel("", 1, 0),         sel("COUNT", 2, 8),  sel("NMISS", 2, 16), sel("SUM", 2, 24),  sel("MIN", 2, 32),
      sel("MAX", 2, 40),     sel("AVG", 2, 48),   sel("VAR", 2, 56),   sel("COUNTD", 2, 64), sel("SUMD", 2, 72),
      sel("MAX", 3, 80, 8, 2), sel("RANGE", 2, 88), sel("USS", 2, 96)};
  const int32_t n = static_cast<int32_t>(s.size());
  ASSERT_EQ(make({n, 0, n, 104, 1, 0, 0}, s, {1}, {}, 8), 0) << (msg ? msg : "");
  std::vector<std::vector<unsigned char>> rows;
  feed(8, 60000, 40000, &rows);
  int32_t bins = 0;
  for (int32_t t = 0; t < gs->nthreads; ++t) bins += gs->slots[t].nbins;
  EXPECT_GT(bins, 8) << "every thread spills";
  Collected got;
  ASSERT_EQ(whgsmerge(gs, collect, &got), 0);
  const std::map<double, Ref> ref = reference(rows);
  ASSERT_EQ(got.rows.size(), ref.size());
  size_t i = 0;
  for (const auto &[g, f] : ref) {
    const std::string &r = got.rows[i++];
    SCOPED_TRACE(g);
    ASSERT_EQ(at(r, 0), g);
    EXPECT_EQ(at(r, 8), f.count);
    EXPECT_EQ(at(r, 16), f.nmiss);
    if (f.any) {
      EXPECT_EQ(at(r, 24), f.sum);
      EXPECT_EQ(at(r, 32), f.min);
      EXPECT_EQ(at(r, 40), f.max);
      EXPECT_DOUBLE_EQ(at(r, 48), f.sum / f.count);
      if (f.count > 1) {
        EXPECT_NEAR(at(r, 56), (f.uss - f.sum * f.sum / f.count) / (f.count - 1), 1e-9 * (1 + f.uss));
      } else {
        EXPECT_TRUE(ismiss(at(r, 56)));
      }
      double sumd = 0;
      for (double x : f.distinct) sumd += x;
      EXPECT_EQ(at(r, 72), sumd);
      EXPECT_EQ(at(r, 88), f.max - f.min);
      EXPECT_EQ(at(r, 96), f.uss);
    } else {
      EXPECT_TRUE(ismiss(at(r, 24)));
      EXPECT_TRUE(ismiss(at(r, 32)));
      EXPECT_TRUE(ismiss(at(r, 88)));
    }
    EXPECT_EQ(at(r, 64), static_cast<double>(f.distinct.size()));
    EXPECT_EQ(r.substr(80, 8), f.maxc.empty() ? std::string(8, ' ') : f.maxc);
  }
  EXPECT_EQ(gs->delivered, static_cast<int32_t>(ref.size()));
  const char *text = nullptr;
  int32_t len = 0;
  whgsnotes(gs, &text, &len);
  EXPECT_EQ(len, 0);
}

// Ordered by descending COUNT (a statistic): the rows pass through a sort whose 64 KB memory makes it write
// runs; they come out by count, every group once.
TEST_F(Merge, OrderByStatisticThroughSpillingSort) {
  Options o;
  o.dbl("GRPBYROWCACHE", 1);
  o.dbl("SORTSIZE", 65536);
  const std::vector<whgs_sel_t> s = {sel("", 1, 0), sel("COUNT", 2, 8), sel("SUM", 2, 16)};
  ASSERT_EQ(make({3, 0, 3, 24, 1, 1, 0}, s, {1}, {-2}, 8), 0);
  EXPECT_NE(gs->flags & WHGS_F_SORT, 0u);
  std::vector<std::vector<unsigned char>> rows;
  feed(8, 30000, 30000, &rows);
  Collected got;
  ASSERT_EQ(whgsmerge(gs, collect, &got), 0);
  const std::map<double, Ref> ref = reference(rows);
  ASSERT_EQ(got.rows.size(), ref.size());
  double prev = 1e300;
  std::set<double> seen;
  for (const std::string &r : got.rows) {
    const double g = at(r, 0), c = at(r, 8);
    EXPECT_LE(c, prev);
    prev = c;
    ASSERT_TRUE(ref.count(g));
    EXPECT_EQ(c, ref.at(g).count);
    EXPECT_TRUE(seen.insert(g).second);
  }
}

// No group columns and no rows: one row (COUNT, NMISS, COUNTD 0, the rest missing, characters blank); a
// HAVING condition drops it. A failing deliver routine ends the merge with its status.
TEST_F(Merge, EmptyInputRowHavingAndFailingDeliver) {
  const std::vector<whgs_sel_t> s = {sel("COUNT", 0, 0), sel("SUM", 2, 8), sel("MIN", 3, 16, 8, 2),
                                     sel("NMISS", 2, 24), sel("COUNTD", 2, 32), sel("STD", 2, 40)};
  struct Case {
    const char *what;
    bool having;
    int32_t fail_after;
    hs_rc_t rc;
    size_t rows;
  };
  const Case cases[] = {
      {"the row", false, -1, 0, 1},
      {"HAVING drops it", true, -1, 0, 0},
      {"the deliver routine fails", false, 0, hs_rc(0x80000391), 0},
  };
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.what);
    (void)whgsfree(gs);
    gs = nullptr;
    wh_node_t *h = cs.having ? whtest::op(WH_CGT, {whtest::col("N", 0, -8), whtest::num(0)}) : nullptr;
    ASSERT_EQ(make({6, 0, 6, 48, 0, 0, cs.having ? 0xC8 : 0x80}, s, {}, {}, 4, h), 0);
    Collected got;
    got.fail_after = cs.fail_after;
    EXPECT_EQ(whgsmerge(gs, collect, &got), cs.rc);
    ASSERT_EQ(got.rows.size(), cs.rows);
    if (cs.rows == 1) {
      const std::string &r = got.rows[0];
      EXPECT_EQ(at(r, 0), 0.0);
      EXPECT_TRUE(ismiss(at(r, 8)));
      EXPECT_EQ(r.substr(16, 8), std::string(8, ' '));
      EXPECT_EQ(at(r, 24), 0.0);
      EXPECT_EQ(at(r, 32), 0.0);
      EXPECT_TRUE(ismiss(at(r, 40)));
    }
    if (h != nullptr) whfree(&h, nullptr, nullptr);
  }
}

// Statistics delivered in fewer than 8 bytes: a distinct count of 4 bytes leaves the count stored right
// behind it as it was written.
TEST_F(Merge, ShortOutputsOfDistinctStatisticsStayInTheirPlace) {
  const std::vector<whgs_sel_t> s = {sel("COUNTD", 2, 0, 4), sel("COUNT", 2, 4, 4), sel("SUMD", 2, 8, 6)};
  ASSERT_EQ(make({3, 0, 3, 14, 0, 0, 0}, s, {}, {}, 1), 0) << (msg ? msg : "");
  std::vector<std::vector<unsigned char>> rows;
  feed(1, 1000, 1, &rows);
  const Ref ref = reference(rows).begin()->second;
  Collected got;
  ASSERT_EQ(whgsmerge(gs, collect, &got), 0);
  ASSERT_EQ(got.rows.size(), 1u);
  const std::string &r = got.rows[0];
  ASSERT_EQ(r.size(), 14u);
  double distinct = 0, count = 0, sumd = 0;
  ASSERT_EQ(hsnumexp(r.data(), 4, &distinct), 0);
  ASSERT_EQ(hsnumexp(r.data() + 4, 4, &count), 0);
  ASSERT_EQ(hsnumexp(r.data() + 8, 6, &sumd), 0);
  EXPECT_EQ(distinct, static_cast<double>(ref.distinct.size()));
  EXPECT_EQ(count, ref.count);
  double want = 0;
  for (double x : ref.distinct) want += x;
  EXPECT_EQ(sumd, want);
}

// Spill bins whose read buffers would not hold one record each: the merge refuses with 0x80000608.
TEST_F(Merge, BinBuffersBelowTheRecordSizeAreRefused) {
  Options o;
  o.dbl("GRPBYROWCACHE", 1);
  o.i32("BINBUFSIZE", 16);
  const std::vector<whgs_sel_t> s = {sel("", 1, 0), sel("COUNT", 2, 8)};
  ASSERT_EQ(make({2, 0, 2, 16, 1, 0, 0}, s, {1}, {}, 8), 0);
  std::vector<std::vector<unsigned char>> rows;
  feed(8, 60000, 1000000, &rows);
  int32_t bins = 0;
  for (int32_t t = 0; t < gs->nthreads; ++t) bins += gs->slots[t].nbins;
  ASSERT_GT(bins, 0);
  Collected got;
  EXPECT_EQ(whgsmerge(gs, collect, &got), hs_rc(0x80000608));
  EXPECT_TRUE(got.rows.empty());
}

// A SUM that leaves the double range: its value is missing, and the notes name it once; with thousands of
// such entries the text stops at its 64 KB buffer with its closing NUL.
TEST_F(Merge, OverflowNotesAreCutAtTheirBuffer) {
  struct Case {
    int32_t entries;
    bool cut;
  };
  for (const Case &cs : {Case{1, false}, Case{2000, true}}) {
    SCOPED_TRACE(cs.entries);
    (void)whgsfree(gs);
    gs = nullptr;
    std::vector<whgs_sel_t> s;
    for (int32_t i = 0; i < cs.entries; ++i) s.push_back(sel("SUM", 2, 8 * i));
    ASSERT_EQ(make({cs.entries, 0, cs.entries, 8 * cs.entries, 0, 0, 0}, s, {}, {}, 1), 0);
    unsigned char rows[2 * kRow] = {};
    const double big = 1.5e308;
    for (int r = 0; r < 2; ++r) std::memcpy(rows + r * kRow + kX, &big, 8);
    ASSERT_EQ(whgsgetr(gs, 0, rows, kRow, 2), 0);
    Collected got;
    ASSERT_EQ(whgsmerge(gs, collect, &got), 0);
    ASSERT_EQ(got.rows.size(), 1u);
    EXPECT_TRUE(ismiss(at(got.rows[0], 0)));
    const char *text = nullptr;
    int32_t len = 0;
    whgsnotes(gs, &text, &len);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text[len - 1], '\0');
    const std::string t(text, static_cast<size_t>(len - 1));
    const std::string w = "\nVORN_WARNING:  SUM(X) could not be computed because of an overflow/underflow.  A missing "
                          "value is being returned as its result.\n";
    if (cs.cut) {
      EXPECT_EQ(len, 65536);
      EXPECT_EQ(t.substr(0, w.size()), w);
    } else {
      EXPECT_EQ(t, w + "\n");
      // Reported once: a second call says nothing more of it.
      whgsnotes(gs, &text, &len);
      EXPECT_EQ(std::string(text, static_cast<size_t>(len - 1)), "\n");
    }
  }
}
