// The WHERE planner on real tables with real B-tree and hybrid indexes: whinit's outcomes and strategies, the
// split and the pruning, the reuse of a probe's open index, the segment plans of the INDEX tree, the yield
// step, and every plan run by a small executor against a plain full scan of the same table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <thread>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../../ix/tests/ixtest.h"
#include "daidx.h"
#include "daiocb.h"
#include "daiom.h"
#include "daliom.h"
#include "dapub.h"
#include "dariom.h"
#include "hsenc64.h"
#include "hsnls.h"
#include "hsutil.h"
#include "ixfile.h"
#include "vnwhere.h"
#include "whexec.h"
#include "whidxuse.h"
#include "whinit.h"
#include "whixkeep.h"
#include "whplan.h"
#include "whstore.h"
#include "whtree.h"

hs_rc_t whtotext(void *holder, char **out);

using namespace whtest;

namespace {

// Columns: ID, K, G, V numeric 8 bytes, S character 8.
constexpr int cID = 1, cK = 2, cG = 3, cS = 4, cV = 5;
constexpr int32_t kRow = 40;
const int32_t kPos[5] = {0, 8, 16, 24, 32};
const char *kNames[5] = {"ID", "K", "G", "S", "V"};
const char *kWords[6] = {"alpha", "beta", "gamma", "delta", "eps", ""};

wh_node_t *colref(int c) {
  wh_node_t *n = col(kNames[c - 1], kPos[c - 1], c == cS ? 8 : -8);
  n->u.name.colnum = c;
  return n;
}
wh_node_t *cmp(int kind, int c, wh_node_t *v) { return op(kind, {colref(c), v}); }
wh_node_t *in(int kind, int c, std::vector<wh_node_t *> vals) { return op(kind, {colref(c), opv(WH_SET, vals)}); }
wh_node_t *rng(int kind, wh_node_t *lo, wh_node_t *hi) { return op(kind, {lo, hi}); }
wh_node_t *fname(const std::string &name) {
  wh_node_t *n = node(WH_FUNC);
  std::memcpy(n->u.func.name, name.data(), name.size());
  n->u.func.namelen = static_cast<int16_t>(name.size());
  return n;
}
wh_node_t *call(const std::string &name, std::vector<wh_node_t *> args) {
  args.insert(args.begin(), fname(name));
  return opv(WH_FLST, args);
}
double miss() { return hsmissval('.'); }

// The values of row i (from 1): K has 50 values and a missing value every 37th row, G even values below 1000
// spread over the table, S a word, V hundredths with a missing value every 53rd row.
struct RowVals {
  double k, g, v;
  std::string s;
};
// Rows from this number on hold values outside every earlier range (rows added after statistics were stored).
int64_t g_newfrom = INT64_MAX;
// The rows from g_oddrow on whose V holds these values instead of their own (none when g_oddrow is 0).
int64_t g_oddrow = 0;
std::vector<double> g_oddv;
// The large table's values: K 1,000 values with a missing value every 101st row, G 100,000 values, S one of
// 20 words, V hundredths with a missing value every 71st row.
bool g_big = false;
const char *kBigWords[20] = {"ash",  "birch", "cedar", "elm",    "fir",  "hazel", "holly", "larch", "lime", "maple",
                             "oak",  "pine",  "plane", "poplar", "rowan", "spruce", "teak", "walnut", "willow", "yew"};
RowVals bigvals(int64_t i) {
  RowVals r;
  const uint64_t h = static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ull;
  r.k = i % 101 == 0 ? miss() : static_cast<double>((h >> 20) % 1000);
  r.g = static_cast<double>((h >> 32) % 100000);
  r.s = kBigWords[(h >> 12) % 20];
  r.v = i % 71 == 0 ? miss() : static_cast<double>((h >> 40) % 10000) / 100.0;
  return r;
}
// The yield table: G = 7777 on the first 30 rows of each of the first 10 segments of 100 rows.
bool g_yield = false;
RowVals rowvals(int64_t i) {
  if (g_big) return bigvals(i);
  RowVals r;
  if (g_yield) {
    r.k = static_cast<double>(i % 50);
    r.g = (i - 1) / 100 < 10 && (i - 1) % 100 < 30 ? 7777 : static_cast<double>(10000 + i % 97);
    r.s = "beta";
    r.v = 1;
    return r;
  }
  if (i >= g_newfrom) {
    r.k = i % 4 == 0 ? miss() : static_cast<double>(100 + i % 3);
    r.g = static_cast<double>(5000 + 2 * (i % 5));
    r.s = "zeta";
    r.v = i % 3 == 0 ? miss() : 50.0 + static_cast<double>(i % 7);
    return r;
  }
  r.k = i % 37 == 0 ? miss() : static_cast<double>((i * 7919) % 50);
  r.g = static_cast<double>(2 * ((i * 104729) % 500));
  r.s = kWords[(i * 31) % 6];
  r.v = i % 53 == 0 ? miss() : static_cast<double>((i * 13) % 1000) / 100.0;
  if (g_oddrow > 0 && i >= g_oddrow && i - g_oddrow < static_cast<int64_t>(g_oddv.size())) {
    r.v = g_oddv[static_cast<size_t>(i - g_oddrow)];
  }
  return r;
}

class WhInit : public ixtest::TableTest {
 protected:
  void SetUp() override {
    TableTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(hsnlsinit(), 0);
    g_newfrom = INT64_MAX;
    g_oddrow = 0;
    g_big = false;
    g_yield = false;
  }
  void TearDown() override {
    for (wh_plan_t *p : plans) {
      if (p != nullptr) vnwhfree(p);
    }
    plans.clear();
    if (fid != nullptr) {
      EXPECT_EQ(darclos(fid), 0);
    }
    g_big = false;
    g_yield = false;
    TableTest::TearDown();
  }
  // Creates the table with `rows` rows in segments of `segsize`.
  void make(int64_t rows, int64_t segsize = 64, const char *name = "t") {
    da_namestr_t v[5];
    for (int i = 0; i < 5; ++i) {
      dataset::column(v[i], kNames[i], i + 1 == cS ? DA_VT_CHAR : DA_VT_NUM, kPos[i], 8, i + 1);
    }
    v[cV - 1].flags = DA_VF_MINMAX;
    da_openreq_t r = datest::request(name, 1);
    r.dmrows = segsize;
    ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    ASSERT_EQ(dadefvars(fid, 5, v), 0);
    addrows(1, rows);
  }
  void addrows(int64_t first, int64_t count) {
    da_iocb_t *cb = nullptr;
    ASSERT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS, &cb), 0);
    const int32_t batch = 4096;
    std::vector<uint8_t> buf(static_cast<size_t>(batch) * kRow, ' ');
    da_iovec_t el;
    el.buf = buf.data();
    ASSERT_EQ(DASETBUF(cb, &el, batch * kRow), 0);
    for (int64_t row = first; row < first + count;) {
      const int32_t n = static_cast<int32_t>(std::min<int64_t>(batch, first + count - row));
      for (int32_t i = 0; i < n; ++i) {
        uint8_t *p = buf.data() + static_cast<size_t>(i) * kRow;
        const RowVals rv = rowvals(row + i);
        dale_putdbl(p, static_cast<double>(row + i));
        dale_putdbl(p + 8, rv.k);
        dale_putdbl(p + 16, rv.g);
        std::memset(p + 24, ' ', 8);
        std::memcpy(p + 24, rv.s.data(), rv.s.size());
        dale_putdbl(p + 32, rv.v);
      }
      el.count = n;
      el.pos = -1;
      ASSERT_EQ(DAWRITEV(cb, 1), 0);
      row += n;
    }
    ASSERT_EQ(DAFREEIOCB(cb), 0);
  }
  // A finished index over the table's rows, with key statistics of its rows stored as the index layer does.
  void build(const char *name, std::vector<int32_t> cols, uint32_t flags) {
    da_idxname_t ix;
    ix.len = static_cast<uint16_t>(std::strlen(name));
    std::memcpy(ix.name, name, ix.len);
    ix_upd_t *h = nullptr;
    ASSERT_EQ(ixcreat(fid, &ix, flags, static_cast<int32_t>(cols.size()), cols.data(), nullptr, nullptr, 64, &h), 0);
    const int64_t n = fid->hdr->rows;
    const int32_t batch = 4096;
    std::vector<uint8_t> buf(static_cast<size_t>(batch) * kRow);
    da_iocb_t *cb = nullptr;
    ASSERT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS | DA_IOF_RANDOM, &cb), 0);
    da_iovec_t el;
    el.buf = buf.data();
    for (int64_t first = 1; first <= n; first += batch) {
      const int32_t m = static_cast<int32_t>(std::min<int64_t>(batch, n - first + 1));
      ASSERT_EQ(DASETBUF(cb, &el, m * kRow), 0);
      el.count = m;
      el.pos = first;
      ASSERT_EQ(DAREADV(cb, 1), 0);
      int32_t count = m;
      ASSERT_EQ(h->IXADD(h, buf.data(), first, &count), 0);
    }
    ASSERT_EQ(DAFREEIOCB(cb), 0);
    ix_stat_t st;
    ASSERT_EQ(h->IXFINISH(h, n, &st), 0);
    if (cols.size() == 1 && cols[0] != cS) {
      // Lowest and highest key, rows and distinct keys, as the index layer stores them.
      std::set<double> d;
      double lo = 0, hi = 0;
      bool any = false, missing = false;
      for (int64_t i = 1; i <= n; ++i) {
        const RowVals rv = rowvals(i);
        const double x = cols[0] == cK ? rv.k : cols[0] == cG ? rv.g : rv.v;
        if (std::isnan(x)) {
          missing = true;
          continue;
        }
        d.insert(x);
        lo = any ? std::min(lo, x) : x;
        hi = any ? std::max(hi, x) : x;
        any = true;
      }
      if (!any) return;
      std::vector<uint8_t> lk(8), hk(8);
      const double lov = missing ? miss() : lo;
      std::memcpy(lk.data(), &lov, 8);
      std::memcpy(hk.data(), &hi, 8);
      hsdkey(lk.data(), 8);
      hsdkey(hk.data(), 8);
      da_keystatrec_t s;
      s.low = lk.data();
      s.high = hk.data();
      s.statA = n;
      s.statB = static_cast<int64_t>(d.size()) + (missing ? 1 : 0);
      ASSERT_EQ(dasetkeystat(fid, name, static_cast<int>(std::strlen(name)), &s), 0);
    }
  }
  // Appends the rows from `before` + 1 on to an existing index.
  void append(const char *name, int64_t before) {
    const int64_t after = fid->hdr->rows;
    std::vector<uint8_t> buf(static_cast<size_t>(after - before) * kRow);
    da_iocb_t *cb = nullptr;
    ASSERT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS | DA_IOF_RANDOM, &cb), 0);
    da_iovec_t el;
    el.buf = buf.data();
    ASSERT_EQ(DASETBUF(cb, &el, static_cast<int32_t>(buf.size())), 0);
    el.count = static_cast<int32_t>(after - before);
    el.pos = before + 1;
    ASSERT_EQ(DAREADV(cb, 1), 0);
    ASSERT_EQ(DAFREEIOCB(cb), 0);
    da_idxname_t ix;
    ix.len = static_cast<uint16_t>(std::strlen(name));
    std::memcpy(ix.name, name, ix.len);
    ix_upd_t *u = nullptr;
    ASSERT_EQ(ixappnd(fid, &ix, 0, nullptr, 64, &u), 0);
    int32_t count = static_cast<int32_t>(after - before);
    ASSERT_EQ(u->IXADD(u, buf.data(), before + 1, &count), 0);
    ix_stat_t st;
    ASSERT_EQ(u->IXFINISH(u, after, &st), 0);
  }
  struct Run {
    hs_rc_t rc = 0;
    uint32_t flags = 0;
    int32_t threads = 0;
    wh_plan_t *plan = nullptr;
    std::string trace;
  };
  // Plans tree (stored and read back) with whinit.
  Run plan(wh_node_t *tree, uint32_t request, int32_t threads = 4, wh_plan_t *prev = nullptr,
           wh_probe_t *probe = nullptr, bool withtrace = true) {
    Run r;
    std::vector<uint8_t> b;
    if (tree != nullptr) b = stored(tree);
    wh_stored_t w{b.data(), b.size()};
    char *text = nullptr;
    size_t len = 0;
    FILE *tr = withtrace ? open_memstream(&text, &len) : nullptr;
    r.threads = threads;
    wh_plan_t *p = prev;
    r.rc = whinit(nullptr, tree != nullptr ? &w : nullptr, fid, request, &r.threads, &r.flags, tr, 0, nullptr,
                  nullptr, probe, &p);
    if (tr != nullptr) {
      std::fclose(tr);
      r.trace = text;
      std::free(text);
    }
    r.plan = p;
    if (p != nullptr) plans.push_back(p);
    return r;
  }
  // Forgets a plan that a later whinit released.
  void released(wh_plan_t *p) {
    for (wh_plan_t *&q : plans) {
      if (q == p) q = nullptr;
    }
  }
  static std::string text(wh_node_t *root) {
    if (root == nullptr) return "-";
    char *t = nullptr;
    if (whtotext(&root, &t) != 0 || t == nullptr) return "?";
    std::string s(t);
    hsfree(t);
    return s;
  }
  // The plan's rows by the executor, and the rows of a full scan of the original tree.
  void samerows(const Run &r, wh_node_t *tree, const char *what) {
    whexec::Exec ex(fid, r.plan, r.flags, r.threads, tree);
    const std::vector<int64_t> got = ex.run();
    const wh_ctx_t ctx{nullptr, nullptr};
    ASSERT_EQ(whexec::prepare(tree, fid), 0) << what;
    const std::vector<int64_t> want = whexec::scan(fid, &ctx, tree);
    EXPECT_EQ(got, want) << what << " flags " << std::hex << r.flags << std::dec << "\n" << r.trace;
  }

  da_fid_t *fid = nullptr;
  std::vector<wh_plan_t *> plans;
};

// ---- Outcomes before and after the split -------------------------------------------------------------------

// K's index has a hybrid part, which the key-order strategies (EVAL3, EVAL4) read in key order.
TEST_F(WhInit, OutcomesAndStrategies) {
  make(2000);
  build("K", {cK}, IX_CR_HYBRID | IX_CR_MAIN);
  build("G", {cG}, IX_CR_HYBRID | IX_CR_MAIN);
  struct Case {
    const char *what;
    std::function<wh_node_t *()> make;
    uint32_t request;
    uint32_t flags;      // exactly
    std::string root;    // residual tree text
    std::string index;   // INDEX tree text
    std::string traced;  // part of the result line
  };
  const uint32_t IDX = WH_IDXPLAN;
  const std::vector<Case> cases = {
      {"the literal 1",
       [] {
         wh_node_t *one = num(1);
         one->vtype = 0;
         return one;
       }, 0, WH_ALWAYS_TRUE | WH_CONSTONE, "1", "-", "whinit returns: TRUE\n"},
      {"beyond the column statistics of an index", [] { return cmp(WH_CEQ, cG, num(5000)); }, 0, WH_ALWAYS_FALSE,
       "-", "-", "whinit returns: FALSE\n"},
      {"no index asked for", [] { return cmp(WH_CEQ, cK, num(3)); }, WH_REQ_NOINDEX, EVAL2 | WH_SEGALL, "K=3", "-",
       "whinit returns: ALL EVAL2\n"},
      {"one equality probed", [] { return cmp(WH_CEQ, cK, num(3)); }, 0x2, EVAL3 | IDX | WH_SEGALL, "-", "K=3",
       " ALL EVAL3\n"},
      {"one equality per segment", [] { return cmp(WH_CEQ, cK, num(3)); }, 0, EVAL1 | IDX | WH_SEGALL, "-", "K=3",
       " ALL EVAL1\n"},
      {"two single-column conditions", [] { return op(WH_LAND, {cmp(WH_CEQ, cK, num(3)), cmp(WH_CGT, cG, num(100))}); },
       0x2, EVAL4 | IDX | WH_SEGALL, "-", "K=3 and G>100", " ALL EVAL4\n"},
      {"an index part and a residual part",
       [] { return op(WH_LAND, {cmp(WH_CEQ, cG, num(10)), cmp(WH_CLT, cV, num(5))}); }, 0,
       EVAL1 | EVAL2 | IDX | WH_SEGLIST | WH_SEGALL, "V<5", "G=10", " ALL EVAL1(w/SEGLIST) EVAL2\n"},
      {"LIKE with an escape and y = 1: pruned to y = 1",
       [] {
         return op(WH_LAND, {op(WH_LIKE, {colref(cS), str("a%"), str("\\")}), cmp(WH_CEQ, cV, num(1))});
       },
       0, EVAL2 | WH_SEGSOME, "V=1", "-", " SOME EVAL2\n"},
      {"an OR of LIKE with an escape: nothing left",
       [] {
         return op(WH_LOR, {op(WH_LIKE, {colref(cS), str("a%"), str("\\")}), cmp(WH_CEQ, cV, num(1))});
       },
       0, WH_SEGNONE, "-", "-", " NONE\n"},
      {"an unknown function pruned, its AND kept",
       [] {
         return op(WH_LAND, {cmp(WH_CEQ, cV, call("NOSUCHFN", {colref(cV)})), cmp(WH_CGE, cV, num(2))});
       },
       0, EVAL2 | WH_SEGSOME, "V>=2", "-", " SOME EVAL2\n"},
      {"a known function kept", [] { return cmp(WH_CEQ, cV, call("ABS", {colref(cV)})); }, 0, EVAL2 | WH_SEGALL,
       "V=ABS(V)", "-", " ALL EVAL2\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Tree t(c.make());
    Run r = plan(t.root, c.request);
    ASSERT_EQ(r.rc, 0) << r.trace;
    EXPECT_EQ(r.flags, c.flags) << std::hex << r.flags << "\n" << r.trace;
    EXPECT_EQ(r.plan->flags, r.flags);
    auto squeeze = [](std::string s) {
      s.erase(std::remove_if(s.begin(), s.end(), [](char ch) { return ch == ' ' || ch == '(' || ch == ')'; }),
              s.end());
      return s;
    };
    const std::string want = squeeze(c.root), wantix = squeeze(c.index);
    EXPECT_EQ(squeeze(text(r.plan->root)), want);
    EXPECT_EQ(squeeze(text(r.plan->idxtree)), wantix);
    EXPECT_NE(r.trace.find(c.traced), std::string::npos) << r.trace;
    EXPECT_NE(r.trace.find("whinit: WHERE "), std::string::npos) << r.trace;
    if ((c.flags & (WH_SEGSOME | WH_SEGNONE)) == 0) samerows(r, t.root, c.what);
  }
}

TEST_F(WhInit, ArgumentsBindingAndThePreviousPlan) {
  make(300);
  Tree t(cmp(WH_CEQ, cK, num(1)));
  const std::vector<uint8_t> b = stored(t.root);
  wh_stored_t w{b.data(), b.size()};
  int32_t threads = 2, zero = 0;
  uint32_t flags = 7;
  wh_plan_t *p = nullptr;
  struct Case {
    const char *what;
    const wh_stored_t *where;
    da_fid_t *table;
    int32_t *threads;
    uint32_t *flags;
  };
  const std::vector<Case> cases = {
      {"no table", &w, nullptr, &threads, &flags},
      {"no thread count", &w, fid, nullptr, &flags},
      {"a thread count of 0", &w, fid, &zero, &flags},
      {"no result word", &w, fid, &threads, nullptr},
      {"no WHERE at all", nullptr, fid, &threads, &flags},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    flags = 7;
    EXPECT_EQ(whinit(nullptr, c.where, c.table, 0, c.threads, c.flags, nullptr, 0, nullptr, nullptr, nullptr, &p),
              WH_RC_BADARGS);
    EXPECT_EQ(p, nullptr);
    if (c.flags != nullptr) {
      EXPECT_EQ(flags, 0u);
    }
  }
  // A column number the table does not have: the error releases the previous plan too.
  Run first = plan(t.root, 0);
  ASSERT_EQ(first.rc, 0);
  Tree bad(cmp(WH_CEQ, cK, num(1)));
  whgetkid(bad.root, 0)->u.name.colnum = 9;
  Run r = plan(bad.root, 0, 2, first.plan);
  released(first.plan);
  EXPECT_EQ(r.rc, WH_RC_BADCOL);
  EXPECT_EQ(r.flags, 0u);
  EXPECT_EQ(r.plan, nullptr);
  // A damaged stored tree.
  std::vector<uint8_t> cut(b.begin(), b.begin() + static_cast<long>(b.size() / 2));
  wh_stored_t wc{cut.data(), cut.size()};
  threads = 2;
  EXPECT_EQ(whinit(nullptr, &wc, fid, 0, &threads, &flags, nullptr, 0, nullptr, nullptr, nullptr, &p), WH_RC_BADKIND);
  EXPECT_EQ(p, nullptr);
}

TEST_F(WhInit, DecidedAtOnce) {
  // An empty table: its row count equals its deleted-row count, whatever the WHERE.
  make(0);
  Tree t(cmp(WH_CEQ, cK, num(1)));
  Run r = plan(t.root, 0);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.flags, WH_ALWAYS_FALSE);
  EXPECT_NE(r.trace.find("whinit returns: FALSE\n"), std::string::npos) << r.trace;
}

TEST_F(WhInit, StoredBoundsOfAColumnHoldingAnInfinityDecideNothing) {
  // Table storage orders infinities and NaNs below every number when it widens a column's minimum and
  // maximum, so V's stored minimum becomes the first such value and its maximum leaves out a positive
  // infinity; a NaN counts as equal to every number in the WHERE's order.
  struct Case {
    const char *what;
    std::vector<double> odd;
    std::function<wh_node_t *()> make;
  };
  const std::vector<Case> cases = {
      {"V < 5 beside a positive infinity", {INFINITY}, [] { return cmp(WH_CLT, cV, num(5)); }},
      {"V > 9.99 beside a positive infinity", {INFINITY}, [] { return cmp(WH_CGT, cV, num(9.99)); }},
      {"V > 9.99 beside both infinities", {-INFINITY, INFINITY}, [] { return cmp(WH_CGT, cV, num(9.99)); }},
      {"V in 20 to 30 beside a NaN", {std::nan("")},
       [] { return in(WH_IN, cV, {rng(WH_RANB, num(20), num(30))}); }},
  };
  int k = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    g_oddrow = 150;
    g_oddv = c.odd;
    const std::string name = "odd" + std::to_string(k++);
    make(300, 64, name.c_str());
    Tree t(c.make());
    Run r = plan(t.root, 0);
    ASSERT_EQ(r.rc, 0) << r.trace;
    EXPECT_EQ(r.flags & WH_ALWAYS_FALSE, 0u) << r.trace;
    samerows(r, t.root, c.what);
    vnwhfree(r.plan);
    released(r.plan);
    ASSERT_EQ(darclos(fid), 0);
    fid = nullptr;
  }
}

TEST_F(WhInit, ACompositeKeyNeverTakesALiteralLongerThanItsColumn) {
  // "alpha   x" cut to S's 8 bytes would name the key of every alpha row; no row holds the literal itself.
  make(500);
  build("KS", {cK, cS}, IX_CR_BTREE | IX_CR_MAIN);
  build("K", {cK}, IX_CR_BTREE | IX_CR_MAIN);
  struct Case {
    const char *what;
    std::function<wh_node_t *()> make;
  };
  const std::vector<Case> cases = {
      {"K = 3 and S = 'alpha   x'", [] { return op(WH_LAND, {cmp(WH_CEQ, cK, num(3)), cmp(WH_CEQ, cS, str("alpha   x"))}); }},
      {"S = 'alpha   x' and K = 3", [] { return op(WH_LAND, {cmp(WH_CEQ, cS, str("alpha   x")), cmp(WH_CEQ, cK, num(3))}); }},
      {"K in (3, 4) and S in ('alpha   x', 'beta')",
       [] { return op(WH_LAND, {in(WH_IN, cK, {num(3), num(4)}), in(WH_IN, cS, {str("alpha   x"), str("beta")})}); }},
      {"K = 3 and S = 'alpha     ' (blanks past the column)",
       [] { return op(WH_LAND, {cmp(WH_CEQ, cK, num(3)), cmp(WH_CEQ, cS, str("alpha     "))}); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Tree t(c.make());
    Run r = plan(t.root, 0);
    ASSERT_EQ(r.rc, 0) << r.trace;
    samerows(r, t.root, c.what);
  }
}

TEST_F(WhInit, TheTablesOwnWhere) {
  make(500);
  // The table's own WHERE is bound by name, ANDed after the caller's, and alone sets the thread count to 1.
  Tree own(op(WH_LAND, {cmp(WH_CGE, cK, num(10)), cmp(WH_CEQ, cS, str("beta"))}));
  for (int i = 0; i < 2; ++i) whgetkid(whgetkid(own.root, i), 0)->u.name.colnum = 0;
  const std::vector<uint8_t> b = stored(own.root);
  fid->fcb->stext.assign(reinterpret_cast<const char *>(b.data()), b.size());
  fid->hdr->flags |= 0x40000;
  Run alone = plan(nullptr, 0, 6);
  ASSERT_EQ(alone.rc, 0) << alone.trace;
  EXPECT_EQ(alone.threads, 1);
  EXPECT_EQ(alone.plan->threads, 6);
  samerows(alone, own.root, "own");
  Tree mine(cmp(WH_CLT, cV, num(3)));
  Run both = plan(mine.root, 0, 6);
  ASSERT_EQ(both.rc, 0);
  EXPECT_EQ(both.threads, 6);
  ASSERT_EQ(both.plan->root->kind, WH_LAND);
  EXPECT_EQ(whgetkid(both.plan->root, 0)->kind, WH_CLT);
  Tree all(op(WH_LAND, {cmp(WH_CLT, cV, num(3)), cmp(WH_CGE, cK, num(10)), cmp(WH_CEQ, cS, str("beta"))}));
  samerows(both, all.root, "both");
  fid->fcb->stext.clear();
  fid->hdr->flags &= ~0x40000u;
}

TEST_F(WhInit, SplitKeepsWhatIndexesCannotAnswer) {
  make(200);
  build("K", {cK}, IX_CR_BTREE | IX_CR_MAIN);
  build("G", {cG}, IX_CR_BTREE | IX_CR_MAIN);
  struct Case {
    const char *what;
    std::function<wh_node_t *()> make;
    std::string root, index;
  };
  const std::vector<Case> cases = {
      {"a usable and an unusable condition",
       [] { return op(WH_LAND, {cmp(WH_CEQ, cK, num(1)), cmp(WH_CEQ, cV, num(2))}); }, "V=2", "K=1"},
      {"a nested AND split in turn",
       [] {
         return op(WH_LAND, {cmp(WH_CEQ, cK, num(1)),
                             op(WH_LAND, {cmp(WH_CGT, cG, num(500)), cmp(WH_CEQ, cV, num(2))}),
                             cmp(WH_CLT, cV, num(9))});
       },
       "V=2 and V<9", "K=1 and G>500"},
      {"an OR with an unusable child stays whole",
       [] {
         return op(WH_LAND, {op(WH_LOR, {cmp(WH_CEQ, cK, num(1)), cmp(WH_CEQ, cV, num(2))}), cmp(WH_CEQ, cG, num(8))});
       },
       "(K=1 or V=2)", "G=8"},
      {"everything usable", [] { return op(WH_LOR, {cmp(WH_CEQ, cK, num(1)), cmp(WH_CEQ, cG, num(500))}); }, "-",
       "K=1 or G=500"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Tree t(c.make());
    Run r = plan(t.root, 0);
    ASSERT_EQ(r.rc, 0) << r.trace;
    auto squeeze = [](std::string s) {
      s.erase(std::remove_if(s.begin(), s.end(), [](char ch) { return ch == ' ' || ch == '(' || ch == ')'; }),
              s.end());
      return s;
    };
    EXPECT_EQ(squeeze(text(r.plan->root)), squeeze(c.root)) << r.trace;
    EXPECT_EQ(squeeze(text(r.plan->idxtree)), squeeze(c.index)) << r.trace;
    EXPECT_NE(r.trace.find("whinit: wh-tree after split"), std::string::npos);
    samerows(r, t.root, c.what);
  }
}

TEST_F(WhInit, AProbesOpenIndexIsReused) {
  make(300);
  build("K", {cK}, IX_CR_HYBRID | IX_CR_MAIN);
  Tree a(cmp(WH_CEQ, cK, num(3))), b(cmp(WH_CEQ, cK, num(4)));
  Run first = plan(a.root, 0x2);
  ASSERT_EQ(first.rc, 0);
  ASSERT_NE(first.flags & EVAL3, 0u);
  ix_file_t *open = first.plan->probe->plan->openidx;
  ASSERT_NE(open, nullptr);
  Run second = plan(b.root, 0x2, 4, first.plan);
  released(first.plan);
  ASSERT_EQ(second.rc, 0);
  EXPECT_EQ(second.plan->probe->plan->openidx, open);
  EXPECT_NE(second.plan->probe->plan->flags & WH_PF_OWNIDX, 0u);
  EXPECT_NE(second.trace.find(" EVAL3(reuse)\n"), std::string::npos) << second.trace;
  samerows(second, b.root, "reused");
  // Another index is opened anew.
  build("G", {cG}, IX_CR_HYBRID | IX_CR_MAIN);
  Tree c(cmp(WH_CEQ, cG, num(4)));
  Run third = plan(c.root, 0x2, 4, second.plan);
  released(second.plan);
  ASSERT_EQ(third.rc, 0);
  EXPECT_EQ(third.trace.find("reuse"), std::string::npos);
  samerows(third, c.root, "new");
}

TEST_F(WhInit, ProbeDecisionTakenBeforeEndsPlanning) {
  make(100);
  build("K", {cK}, IX_CR_BTREE | IX_CR_MAIN);
  Tree t(cmp(WH_CEQ, cV, num(3)));
  wh_probe_t probe{WH_PROBE_POSSIBLE | WH_PROBE_REFUSED | WH_PROBE_DECIDED, cK, 0};
  Run r = plan(t.root, 0, 4, nullptr, &probe);
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.plan, nullptr);
  EXPECT_EQ(r.flags, 0u);
}

// ---- Segment plans ----------------------------------------------------------------------------------------

class WhSeg : public WhInit {
 protected:
  // The segments (from 0) whose rows satisfy pred.
  std::set<int64_t> segsof(const std::function<bool(const RowVals &)> &pred) {
    std::set<int64_t> s;
    for (int64_t i = 1; i <= fid->hdr->rows; ++i) {
      if (pred(rowvals(i))) s.insert((i - 1) / fid->hdr->dmrows);
    }
    return s;
  }
  static std::set<int64_t> listed(ix_rowset_t *l) {
    std::set<int64_t> s;
    ixslrewind(l);
    int64_t b[64];
    for (;;) {
      int32_t n = 64;
      const hs_rc_t rc = ixslnext(l, b, &n);
      for (int32_t i = 0; i < n; ++i) s.insert(b[i] - 1);
      if (rc != 0 || n < 64) break;
    }
    ixslrewind(l);
    return s;
  }
};

TEST_F(WhSeg, SegmentListsOfLeavesAndTheirCombinations) {
  make(6400);  // 100 segments of 64 rows
  build("G", {cG}, IX_CR_HYBRID | IX_CR_MAIN);
  build("K", {cK}, IX_CR_BTREE | IX_CR_MAIN);
  struct Case {
    const char *what;
    std::function<wh_node_t *()> make;
    std::function<bool(const RowVals &)> pred;  // null: no segment list
    bool costonly = false;                       // a list asked for only under costing, or never
  };
  const std::vector<Case> cases = {
      {"one value", [] { return cmp(WH_CEQ, cG, num(10)); }, [](const RowVals &r) { return r.g == 10; }},
      {"three values: their union",
       [] { return in(WH_IN, cG, {num(10), num(500), num(998)}); },
       [](const RowVals &r) { return r.g == 10 || r.g == 500 || r.g == 998; }},
      {"a range of values", [] { return in(WH_IN, cG, {rng(WH_RANL, num(100), num(104))}); },
       [](const RowVals &r) { return r.g >= 100 && r.g < 104; }, true},
      {"a value no row holds: no segment", [] { return cmp(WH_CEQ, cG, num(11)); },
       [](const RowVals &) { return false; }},
      {"AND of two lists", [] { return op(WH_LAND, {in(WH_IN, cG, {num(10), num(12)}), cmp(WH_CEQ, cG, num(12))}); },
       [](const RowVals &r) { return r.g == 12; }},
      {"AND with a child that has no list",
       [] { return op(WH_LAND, {cmp(WH_CEQ, cG, num(12)), cmp(WH_CGT, cG, num(2))}); },
       [](const RowVals &r) { return r.g == 12; }},
      {"a value list", [] { return in(WH_IN, cG, {setn({4, 6, 8})}); },
       [](const RowVals &r) { return r.g == 4 || r.g == 6 || r.g == 8; }},
      {"too many segments: no list", [] { return cmp(WH_CGT, cG, num(100)); }, nullptr},
      {"not equal: no list, never pre-evaluated", [] { return cmp(WH_CNE, cG, num(10)); }, nullptr, true},
      {"NOT IN: no list, never pre-evaluated", [] { return in(WH_NIN, cG, {num(10), num(12)}); }, nullptr, true},
      {"NOT IN a range", [] { return in(WH_NIN, cG, {rng(WH_RANN, num(10), num(900))}); }, nullptr, true},
      {"an AND holding NOT IN: the other child's list",
       [] { return op(WH_LAND, {in(WH_NIN, cG, {num(10)}), cmp(WH_CLE, cG, num(12))}); },
       [](const RowVals &r) { return r.g <= 12; }},
      {"an OR whose other child has no list (a B-tree)",
       [] { return op(WH_LOR, {cmp(WH_CEQ, cG, num(10)), cmp(WH_CEQ, cK, num(2))}); }, nullptr},
  };
  for (uint32_t request : {0u, 0x8u, 0x28u}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.what) + (request ? " (costing)" : ""));
      Tree t(c.make());
      Run r = plan(t.root, request, 8);
      ASSERT_EQ(r.rc, 0) << r.trace;
      if (c.pred == nullptr || (c.costonly && request == 0)) {
        EXPECT_EQ(r.plan->seglist, nullptr);
        EXPECT_EQ(r.flags & WH_SEGLIST, 0u) << r.trace;
        if ((r.flags & EVAL1) != 0 && !c.costonly) {
          EXPECT_NE(r.trace.find("whinit: checking all index segments\n"), std::string::npos) << r.trace;
        }
      } else if (request == 0x8 && segsof(c.pred).empty()) {
        EXPECT_EQ(r.flags & WH_ALWAYS_FALSE, WH_ALWAYS_FALSE) << r.trace;
        EXPECT_NE(r.trace.find("TRIVIALLY FALSE"), std::string::npos) << r.trace;
      } else if ((r.flags & EVAL1) != 0) {
        ASSERT_NE(r.plan->seglist, nullptr) << r.trace;
        EXPECT_EQ(listed(r.plan->seglist), segsof(c.pred)) << r.trace;
        EXPECT_NE(r.trace.find("whinit: INDEX G uses "), std::string::npos) << r.trace;
      }
      samerows(r, t.root, c.what);
    }
  }
}

TEST_F(WhSeg, YieldLowersThreadsAndHandsConditionsBack) {
  make(6400);
  build("G", {cG}, IX_CR_HYBRID | IX_CR_MAIN);
  build("K", {cK}, IX_CR_HYBRID | IX_CR_MAIN);
  // G = 10 marks a few segments of two rows each: 8 threads become at most a quarter of them.
  {
    Tree t(cmp(WH_CEQ, cG, num(10)));
    Run r = plan(t.root, 0x8, 8);
    ASSERT_EQ(r.rc, 0) << r.trace;
    const int64_t s = static_cast<int64_t>(segsof([](const RowVals &v) { return v.g == 10; }).size());
    EXPECT_EQ(r.threads, std::min<int64_t>(8, (s + 3) / 4)) << r.trace;
    samerows(r, t.root, "g = 10");
  }
  // K < 45 holds most rows of every segment: no list, and the condition goes back to row evaluation.
  {
    Tree t(cmp(WH_CLT, cK, num(45)));
    Run r = plan(t.root, 0x8, 8);
    ASSERT_EQ(r.rc, 0) << r.trace;
    EXPECT_EQ(r.plan->idxtree, nullptr) << r.trace;
    EXPECT_NE(r.trace.find("whinit costing: high segment yield prunes all nodes\n"), std::string::npos) << r.trace;
    EXPECT_EQ(r.flags & (EVAL1 | EVAL2), EVAL2) << r.trace;
    samerows(r, t.root, "k < 45");
  }
  // In an AND the selective condition stays and the other goes back.
  {
    Tree t(op(WH_LAND, {cmp(WH_CEQ, cG, num(10)), cmp(WH_CLT, cK, num(30))}));
    Run r = plan(t.root, 0x8, 8);
    ASSERT_EQ(r.rc, 0) << r.trace;
    ASSERT_NE(r.plan->idxtree, nullptr) << r.trace;
    EXPECT_EQ(r.plan->idxtree->kind, WH_CEQ) << r.trace;
    EXPECT_NE(r.trace.find("whinit costing: prunes high yield node 1\n"), std::string::npos) << r.trace;
    samerows(r, t.root, "g = 10 and k < 30");
  }
}

// The yield step's thread counts and a table too small for costing.
TEST_F(WhSeg, ThreadsFollowTheYield) {
  g_yield = true;
  make(2000, 100);
  build("G", {cG}, IX_CR_HYBRID | IX_CR_MAIN);
  struct Case {
    int32_t threads, want;
  };
  // 10 of 20 segments selected, 30 of their 100 rows each: a yield of 0.3 allows ceil(10 / 2) threads.
  for (const Case &c : std::vector<Case>{{8, 5}, {4, 4}, {1, 1}}) {
    SCOPED_TRACE(c.threads);
    Tree t(cmp(WH_CEQ, cG, num(7777)));
    Run r = plan(t.root, 0x8, c.threads);
    ASSERT_EQ(r.rc, 0) << r.trace;
    EXPECT_EQ(r.threads, c.want) << r.trace;
    if (c.want < c.threads) {
      EXPECT_NE(r.trace.find("whinit costing: 10 segs with est 30% yield reduces whthreads from 8 to 5\n"),
                std::string::npos)
          << r.trace;
    }
    ASSERT_NE(r.plan->seglist, nullptr);
    EXPECT_EQ(listed(r.plan->seglist).size(), 10u);
    samerows(r, t.root, "g = 7777");
  }
  // No segment at all (the planner's own check of an empty table comes first, so the segment planning is
  // called directly): the thread count becomes 0 and no list is made.
  Tree t(cmp(WH_CEQ, cG, num(7777)));
  Run r = plan(t.root, 0, 8);
  ASSERT_EQ(r.rc, 0);
  ASSERT_NE(r.flags & EVAL1, 0u);
  char *text = nullptr;
  size_t len = 0;
  FILE *tr = open_memstream(&text, &len);
  r.plan->trace = tr;
  const int64_t rows = fid->hdr->rows;
  fid->hdr->rows = 0;
  int32_t threads = 8;
  const hs_rc_t rc = whsegplan(r.plan, 0x8, &threads);
  fid->hdr->rows = rows;
  r.plan->trace = nullptr;
  std::fclose(tr);
  const std::string out(text);
  std::free(text);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(threads, 0);
  EXPECT_EQ(r.plan->seglist, nullptr);
  EXPECT_NE(out.find("whinit costing: Table size (0 segs) to small for costing\n"), std::string::npos) << out;
  EXPECT_NE(out.find("whinit costing: Table size reduces whthrds from 8 to 0\n"), std::string::npos) << out;
}

// Rows added and indexed after the index statistics were stored, with values beyond every earlier range and
// missing values: no pruning by minimum and maximum or by key statistics drops one of them.
TEST_F(WhSeg, PruningNeverDropsRowsAddedAfterTheStatistics) {
  make(3200);
  build("G", {cG}, IX_CR_HYBRID | IX_CR_MAIN);
  build("K", {cK}, IX_CR_HYBRID | IX_CR_MAIN);
  build("V", {cV}, IX_CR_BTREE | IX_CR_MAIN);
  const int64_t before = fid->hdr->rows;
  g_newfrom = before + 1;
  addrows(before + 1, 700);
  for (const char *ix : {"G", "K", "V"}) append(ix, before);
  const std::vector<std::pair<const char *, std::function<wh_node_t *()>>> cases = {
      {"k = 101", [] { return cmp(WH_CEQ, cK, num(101)); }},
      {"k > 60", [] { return cmp(WH_CGT, cK, num(60)); }},
      {"k missing", [] { return cmp(WH_CEQ, cK, num(miss())); }},
      {"k in (3, 101)", [] { return in(WH_IN, cK, {num(3), num(101)}); }},
      {"g = 5002", [] { return cmp(WH_CEQ, cG, num(5002)); }},
      {"g >= 4000", [] { return cmp(WH_CGE, cG, num(4000)); }},
      {"g between 4990 and 5010", [] { return in(WH_IN, cG, {rng(WH_RANB, num(4990), num(5010))}); }},
      {"v > 40", [] { return cmp(WH_CGT, cV, num(40)); }},
      {"v missing", [] { return cmp(WH_CEQ, cV, num(miss())); }},
      {"v <= 9.99 is not always true", [] { return cmp(WH_CLE, cV, num(9.99)); }},
      {"g = 5004 and v > 52", [] { return op(WH_LAND, {cmp(WH_CEQ, cG, num(5004)), cmp(WH_CGT, cV, num(52))}); }},
      {"k = 102 or g = 10", [] { return op(WH_LOR, {cmp(WH_CEQ, cK, num(102)), cmp(WH_CEQ, cG, num(10))}); }},
  };
  for (uint32_t request : {0u, 0x2u, 0x8u, 0x28u}) {
    for (const auto &[what, make] : cases) {
      SCOPED_TRACE(std::string(what) + " request " + std::to_string(request));
      Tree t(make());
      Run r = plan(t.root, request, 4);
      ASSERT_EQ(r.rc, 0) << r.trace;
      EXPECT_EQ(r.flags & WH_ALWAYS_FALSE, 0u) << r.trace;
      samerows(r, t.root, what);
    }
  }
}

// A table object that keeps its plans' index handles: a plan made while another holds the handle opens one of
// its own, the next plans borrow the handles given back (no new opens), see rows indexed after the handles
// were opened, and a plan wanting more workers gets a wider handle; an index dropped through the object is
// not held by its idle kept handles, and a table close closes the handles another object's drop would wait on.
TEST_F(WhSeg, KeptIndexHandlesServeLaterPlansAndSeeLaterRows) {
  make(3200);
  build("G", {cG}, IX_CR_HYBRID | IX_CR_MAIN);
  build("K", {cK}, IX_CR_HYBRID | IX_CR_MAIN);
  ASSERT_EQ(whixkeepon(fid), 0);
  auto openof = [](const Run &r) { return r.plan != nullptr && r.plan->idxtree != nullptr ? r.plan->idxtree->plan->openidx : nullptr; };
  auto drop = [&](Run &r) {
    vnwhfree(r.plan);
    released(r.plan);
    r.plan = nullptr;
  };
  Tree a(cmp(WH_CEQ, cG, num(10)));
  Run first = plan(a.root, 0, 8);
  ASSERT_EQ(first.rc, 0) << first.trace;
  ix_file_t *open = openof(first);
  ASSERT_NE(open, nullptr) << first.trace;
  samerows(first, a.root, "first");
  Run beside = plan(a.root, 0, 8);
  ASSERT_EQ(beside.rc, 0) << beside.trace;
  ASSERT_NE(openof(beside), nullptr);
  EXPECT_NE(openof(beside), open) << "a held handle is never shared by two plans";
  samerows(beside, a.root, "beside");
  EXPECT_EQ(whixkeepcount(fid), 2);
  drop(first);
  drop(beside);
  EXPECT_EQ(whixkeepcount(fid), 2) << "a dropped plan leaves its handle kept";

  const int64_t before = fid->hdr->rows;
  g_newfrom = before + 1;
  addrows(before + 1, 700);
  append("G", before);
  append("K", before);
  ix_file_t *fresh = nullptr;  // the handle the first plan after the change opened
  for (const auto &[what, make] : std::vector<std::pair<const char *, std::function<wh_node_t *()>>>{
           {"g = 5002, only among the new rows", [] { return cmp(WH_CEQ, cG, num(5002)); }},
           {"g in (10, 5004)", [] { return in(WH_IN, cG, {num(10), num(5004)}); }},
           {"g = 10 or k = 101", [] { return op(WH_LOR, {cmp(WH_CEQ, cG, num(10)), cmp(WH_CEQ, cK, num(101))}); }}}) {
    SCOPED_TRACE(what);
    Tree t(make());
    Run r = plan(t.root, 0, 8);
    ASSERT_EQ(r.rc, 0) << r.trace;
    samerows(r, t.root, what);
    if (fresh == nullptr) fresh = openof(r);
    drop(r);
  }
  EXPECT_EQ(whixkeepcount(fid), 2) << "the handles of G opened before the change are closed: one of G, one of K";
  Tree b(cmp(WH_CEQ, cG, num(5004)));
  Run again = plan(b.root, 0, 8);
  ASSERT_EQ(again.rc, 0);
  EXPECT_EQ(openof(again), fresh) << "the handle given back serves again";
  drop(again);
  Run wide = plan(b.root, 0, 16);
  ASSERT_EQ(wide.rc, 0);
  samerows(wide, b.root, "more workers");
  drop(wide);
  EXPECT_EQ(whixkeepcount(fid), 2) << "the narrower handle is replaced";

  // A second object of the table keeps handles of its own: they hold G against the first object's drop
  // until that object closes.
  da_openreq_t rq = datest::request("t", 0);
  da_fid_t *other = nullptr;
  ASSERT_EQ(daropen(lib, &rq, nullptr, &other), 0);
  ASSERT_EQ(whixkeepon(other), 0);
  {
    int32_t threads = 4;
    uint32_t flags = 0;
    const std::vector<uint8_t> bytes = stored(b.root);
    const wh_stored_t w{bytes.data(), bytes.size()};
    wh_plan_t *p = nullptr;
    ASSERT_EQ(whinit(nullptr, &w, other, 0, &threads, &flags, nullptr, 0, nullptr, nullptr, nullptr, &p), 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(whixkeepcount(other), 1);
    vnwhfree(p);
  }
  EXPECT_EQ(dadropidx(fid, "G", 1, IX_CR_MAIN | IX_CR_HYBRID), DA_RC_IDXINUSE);
  ASSERT_EQ(darclos(other), 0);
  EXPECT_EQ(dadropidx(fid, "G", 1, IX_CR_MAIN | IX_CR_HYBRID), 0) << "the object's own idle handles do not hold it";
  EXPECT_EQ(whixkeepcount(fid), 1) << "K's handle stays";
  Tree k(cmp(WH_CEQ, cK, num(101)));
  Run kr = plan(k.root, 0, 8);
  ASSERT_EQ(kr.rc, 0) << kr.trace;
  samerows(kr, k.root, "after the drop of G");
}

// ---- End to end: random WHEREs on a large table ------------------------------------------------------------

// Random WHERE trees over the large table: comparisons, IN and NOT IN with values, ranges and value lists,
// LIKE, function calls, missing values, under AND, OR and NOT. The same seed makes the same tree.
class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}
  wh_node_t *tree(int depth = 0) {
    if (depth >= 3 || r(5) < 2) return leaf();
    const int what = r(7);
    if (what == 0) return op(WH_LNOT, {tree(depth + 1)});
    std::vector<wh_node_t *> kids;
    const int n = 2 + r(2);
    for (int i = 0; i < n; ++i) kids.push_back(tree(depth + 1));
    return opv(what < 4 ? WH_LAND : WH_LOR, kids);
  }

 private:
  int r(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
  int cmpkind() { return WH_CEQ + r(6); }
  double kval() {
    const int x = r(25);
    return x == 0 ? miss() : x == 1 ? 1000 + r(50) : r(1000);
  }
  double gval() {
    const int x = r(30);
    return x == 0 ? miss() : x == 1 ? 100000 + r(50) : r(100000);
  }
  double vval() { return r(20) == 0 ? miss() : r(10000) / 100.0; }
  std::string word() { return kBigWords[r(20)]; }
  // An ascending set of n values (missing first), with ranges when asked for.
  wh_node_t *numset(std::function<double()> val, int n, bool ranges) {
    std::set<double> vs;
    bool hasmiss = false;
    for (int i = 0; i < n * (ranges ? 2 : 1); ++i) {
      const double d = val();
      if (std::isnan(d)) {
        hasmiss = !ranges;
      } else {
        vs.insert(d);
      }
    }
    std::vector<wh_node_t *> items;
    if (hasmiss) items.push_back(num(miss()));
    std::vector<double> v(vs.begin(), vs.end());
    if (!ranges) {
      for (double d : v) items.push_back(num(d));
    } else {
      static const int kinds[4] = {WH_RANB, WH_RANL, WH_RANH, WH_RANN};
      for (size_t i = 0; i + 1 < v.size(); i += 2) items.push_back(rng(kinds[r(4)], num(v[i]), num(v[i + 1])));
    }
    if (items.empty()) items.push_back(num(1));
    return opv(WH_SET, items);
  }
  wh_node_t *leaf() {
    switch (r(14)) {
      case 0:
      case 1:
        return cmp(cmpkind(), cK, num(kval()));
      case 2:
      case 3:
        return cmp(cmpkind(), cG, num(gval()));
      case 4:
        return cmp(cmpkind(), cV, num(vval()));
      case 5:
        return op(r(3) == 0 ? WH_NIN : WH_IN, {colref(cK), numset([this] { return kval(); }, 1 + r(5), r(3) == 0)});
      case 6:
        return op(r(4) == 0 ? WH_NIN : WH_IN, {colref(cG), numset([this] { return gval(); }, 1 + r(6), r(2) == 0)});
      case 7: {
        std::set<double> vs;
        for (int i = 0; i < 2 + r(30); ++i) vs.insert(static_cast<double>(r(1000)));
        return op(WH_IN, {colref(cK), op(WH_SET, {setn(std::vector<double>(vs.begin(), vs.end()))})});
      }
      case 8:
        return cmp(cmpkind(), cS, str(word()));
      case 9: {
        std::set<std::string> ws;
        for (int i = 0; i < 1 + r(4); ++i) ws.insert(word());
        std::vector<wh_node_t *> items;
        for (const std::string &w : ws) items.push_back(str(w));
        return op(r(3) == 0 ? WH_NIN : WH_IN, {colref(cS), opv(WH_SET, items)});
      }
      case 10: {
        static const char *pats[5] = {"p%", "%e", "_a%", "%ar%", "ash"};
        return op(r(4) == 0 ? WH_NLKE : WH_LIKE, {colref(cS), str(pats[r(5)])});
      }
      case 11: {
        wh_node_t *d = op(WH_ASUB, {colref(cV), num(50)});
        d->vtype = -8;
        return cmp(cmpkind(), cV, call("ABS", {d}));
      }
      case 12:
        return cmp(WH_CEQ, cK, call("MOD", {colref(cG), num(1000)}));
      default:
        return cmp(cmpkind(), cID, num(static_cast<double>(r(2000000))));
    }
  }
  std::mt19937_64 rng_;
};

// Rows of the table kept in memory for the brute-force evaluation.
std::vector<int64_t> brute(const std::vector<uint8_t> &rows, int64_t n, uint64_t seed, da_fid_t *fid, int threads) {
  std::vector<std::vector<int64_t>> parts(static_cast<size_t>(threads));
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      // Each thread evaluates its own copy of the tree: function calls keep per-node buffers.
      Gen g(seed);
      Tree tree(g.tree());
      const hs_rc_t prc = whexec::prepare(tree.root, fid);
      if (prc != 0) {
        std::fprintf(stderr, "preparing WHERE %llu: %x\n", static_cast<unsigned long long>(seed),
                     static_cast<unsigned>(prc));
        std::abort();
      }
      const wh_ctx_t ctx{nullptr, nullptr};
      for (int64_t i = t; i < n; i += threads) {
        int truth = 0;
        const hs_rc_t erc =
            wheval(&ctx, tree.root, rows.data() + static_cast<size_t>(i) * kRow, nullptr, 1, whtablefns(fid), &truth);
        if (erc != 0) {
          std::fprintf(stderr, "evaluating WHERE %llu: %x\n", static_cast<unsigned long long>(seed),
                       static_cast<unsigned>(erc));
          std::abort();
        }
        if (truth) parts[static_cast<size_t>(t)].push_back(i + 1);
      }
    });
  }
  for (auto &th : ts) th.join();
  std::vector<int64_t> all;
  for (auto &p : parts) all.insert(all.end(), p.begin(), p.end());
  std::sort(all.begin(), all.end());
  return all;
}

// 100,000 rows in 98 segments keep the test within CI time on a shared machine (each of the 500 WHEREs is
// evaluated over every row by the brute force and often by the plan's residual tree);
// VORN_WH_BIGROWS=2000000 runs it on two million rows.
int64_t bigrows() {
  const char *e = std::getenv("VORN_WH_BIGROWS");
  return e != nullptr && std::atoll(e) > 0 ? std::atoll(e) : 100000;
}

TEST_F(WhSeg, RandomWheresOnALargeTableGiveTheRowsOfABruteForceEvaluation) {
  g_big = true;
  const int64_t n = bigrows();
  make(n, 1024);
  build("K", {cK}, IX_CR_HYBRID | IX_CR_MAIN);
  build("G", {cG}, IX_CR_HYBRID | IX_CR_MAIN);
  build("S", {cS}, IX_CR_BTREE | IX_CR_MAIN);
  // The rows in memory, for the brute-force side.
  std::vector<uint8_t> rows(static_cast<size_t>(n) * kRow);
  {
    da_iocb_t *cb = nullptr;
    ASSERT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS | DA_IOF_RANDOM, &cb), 0);
    da_iovec_t el;
    for (int64_t first = 1; first <= n; first += 65536) {
      const int32_t m = static_cast<int32_t>(std::min<int64_t>(65536, n - first + 1));
      el.buf = rows.data() + static_cast<size_t>(first - 1) * kRow;
      ASSERT_EQ(DASETBUF(cb, &el, m * kRow), 0);
      el.count = m;
      el.pos = first;
      ASSERT_EQ(DAREADV(cb, 1), 0);
    }
    ASSERT_EQ(DAFREEIOCB(cb), 0);
  }
  const uint32_t requests[4] = {0, 0x2, 0x8, 0x28};
  std::map<uint32_t, int> strategies;
  int64_t matched = 0;
  for (int w = 0; w < 500; ++w) {
    const uint64_t seed = 1000 + static_cast<uint64_t>(w);
    Gen g(seed);
    Tree t(g.tree());
    const uint32_t request = requests[w % 4];
    Run r = plan(t.root, request, 1 + w % 4, nullptr, nullptr, false);
    ASSERT_EQ(r.rc, 0) << "WHERE " << w;
    const std::vector<int64_t> want = brute(rows, n, seed, fid, 4);
    whexec::Exec ex(fid, r.plan, r.flags, r.threads, t.root);
    const std::vector<int64_t> got = ex.run();
    ASSERT_EQ(got.size(), want.size()) << "WHERE " << w << " " << (r.plan->text != nullptr ? r.plan->text : "")
                                        << " request " << request << " flags " << std::hex << r.flags;
    ASSERT_TRUE(got == want) << "WHERE " << w;
    matched += static_cast<int64_t>(got.size());
    ++strategies[r.flags & (EVAL1 | EVAL2 | EVAL3 | EVAL4 | WH_SEGLIST | WH_ALWAYS_TRUE | WH_ALWAYS_FALSE)];
    vnwhfree(r.plan);
    released(r.plan);
  }
  // Every strategy the executor follows was met.
  int eval1 = 0, eval3 = 0, eval4 = 0, seglist = 0, eval2only = 0;
  for (const auto &[f, count] : strategies) {
    if (f & EVAL1) eval1 += count;
    if (f & EVAL3) eval3 += count;
    if (f & EVAL4) eval4 += count;
    if (f & WH_SEGLIST) seglist += count;
    if ((f & (EVAL1 | EVAL3 | EVAL4)) == 0 && (f & EVAL2)) eval2only += count;
  }
  EXPECT_GT(eval1, 0);
  EXPECT_GT(eval3, 0);
  EXPECT_GT(eval4, 0);
  EXPECT_GT(seglist, 0);
  EXPECT_GT(eval2only, 0);
  EXPECT_GT(matched, 0);
}

}  // namespace
