// The index strategies on a real table of 300,000 rows with a hybrid index on AMOUNT (values 0 to 999) and
// one row in 97 deleted after the index was built (the index still names those rows): per-segment
// evaluation over all segments and whole-table evaluation against a brute force over the rows, for an
// equality, a not-equal, an IN list with a range, two bounds and a key no row holds; a plan without an INDEX
// tree; the key-order scan in batches of 7 over three values; the statistics scan and its refusals; large
// value lists over two indexes (AMOUNT and ID, on a second table) ANDed and pre-evaluated together.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "../../ix/tests/ixupd_test.h"
#include "dafidops.h"
#include "dariom.h"
#include "ixrowset.h"
#include "vnwhere.h"
#include "wheval1.h"
#include "wheval3.h"
#include "wheval4.h"
#include "wheval5.h"
#include "whinit.h"
#include "whplan.h"
#include "whstore.h"

using namespace whtest;

namespace {

constexpr int64_t kN = 300000, kS = 4096;
const int32_t kAmount[1] = {3};
double val(int64_t r) { return static_cast<double>((r * 7919) % 1000); }
bool deleted(int64_t r) { return r % 97 == 3; }

wh_node_t *x() {
  wh_node_t *n = col("AMOUNT", 12, -8);
  n->u.name.colnum = 3;
  return n;
}

std::vector<int64_t> rowsof(ix_rowset_t *set) {
  std::vector<int64_t> out;
  if (set == nullptr || ixslrewind(set) == 0) return out;
  int64_t buf[512];
  for (;;) {
    int32_t n = 512;
    const hs_rc_t rc = ixslnext(set, buf, &n);
    out.insert(out.end(), buf, buf + n);
    if (rc != 0 || n < 512) break;
  }
  return out;
}

// The live rows whose AMOUNT passes (a brute force over the values).
std::vector<int64_t> liverows(const std::function<bool(double)> &pass) {
  std::vector<int64_t> out;
  for (int64_t r = 1; r <= kN; ++r) {
    if (!deleted(r) && pass(val(r))) out.push_back(r);
  }
  return out;
}

class WhIdxEval : public ixupdtest::IxTable {
 protected:
  static void SetUpTestSuite() {}
  void SetUp() override {
    IxTable::SetUp();
    if (HasFatalFailure()) return;
    da_fid_t *c = create("t", kS);
    ASSERT_NE(c, nullptr);
    fill(c, kN, val);
    ASSERT_NO_FATAL_FAILURE(index(c, "X", kAmount));
    ASSERT_EQ(darclos(c), 0);
    da_fid_t *d = open("t", 2);
    ASSERT_NE(d, nullptr);
    for (int64_t r = 1; r <= kN; ++r) {
      if (deleted(r)) {
        ASSERT_EQ(DADELOBS(d, r), 0);
      }
    }
    ASSERT_EQ(darclos(d), 0);
    fid = open("t", 0);
    ASSERT_NE(fid, nullptr);
    ASSERT_GT(fid->hdr->deleted, 0);
  }
  // A hybrid index `name` on column cols[0] of the new table c over its kN rows.
  static void index(da_fid_t *c, const char *name, const int32_t *cols) {
    da_idxname_t ix = idxname(name);
    ix_upd_t *h = nullptr;
    ASSERT_EQ(ixcreat(c, &ix, IX_CR_HYBRID | IX_CR_MAIN, 1, cols, nullptr, nullptr, 4096, &h), 0) << name;
    for (int64_t r = 1; r <= kN; r += 8192) {
      const int64_t n = std::min<int64_t>(8192, kN - r + 1);
      std::vector<uint8_t> b = rows(r, n, val);
      int32_t k = static_cast<int32_t>(n);
      ASSERT_EQ(h->IXADD(h, b.data(), r, &k), 0);
    }
    ix_stat_t st;
    ASSERT_EQ(h->IXFINISH(h, kN, &st), 0);
  }
  void TearDown() override {
    for (wh_plan_t *p : plans) vnwhfree(p);
    if (fid != nullptr) {
      EXPECT_EQ(darclos(fid), 0);
    }
    IxTable::TearDown();
  }
  // A plan of the tree (which the test then owns) with its INDEX tree; `threads` slots.
  wh_plan_t *plan(wh_node_t *tree, int32_t threads = 4, uint32_t request = 0) {
    Tree hold(tree);
    std::vector<uint8_t> b = stored(tree);
    wh_stored_t w{b.data(), b.size()};
    uint32_t flags = 0;
    wh_plan_t *p = nullptr;
    EXPECT_EQ(whinit(nullptr, &w, fid, request, &threads, &flags, nullptr, 0, nullptr, nullptr, nullptr, &p), 0);
    if (p != nullptr) plans.push_back(p);
    return p;
  }
  // The union of wheval1 over every segment, threads taking segments in turn by slot.
  std::vector<int64_t> persegment(wh_plan_t *p) {
    std::vector<int64_t> all;
    const int64_t segs = (kN + kS - 1) / kS;
    for (int64_t s = 0; s < segs; ++s) {
      ix_rowset_t *set = reinterpret_cast<ix_rowset_t *>(1);
      EXPECT_EQ(wheval1(p, s, static_cast<int32_t>(s % p->threads), &set), 0) << s;
      if (set == nullptr) continue;
      std::vector<int64_t> r = rowsof(set);
      EXPECT_FALSE(r.empty()) << "an empty set instead of none, segment " << s;
      for (int64_t row : r) EXPECT_TRUE(row > s * kS && row <= (s + 1) * kS) << row << " outside segment " << s;
      all.insert(all.end(), r.begin(), r.end());
      ixslfree(set);
    }
    return all;
  }
  std::vector<int64_t> whole(wh_plan_t *p) {
    p->flags |= EVAL4;
    ix_rowset_t *set = nullptr;
    EXPECT_EQ(wheval4(p, &set), 0);
    std::vector<int64_t> r = rowsof(set);
    if (set != nullptr) ixslfree(set);
    return r;
  }
  da_fid_t *fid = nullptr;
  std::vector<wh_plan_t *> plans;
};

}  // namespace

TEST_F(WhIdxEval, SegmentsAndWholeTableAgreeWithABruteForce) {
  struct Case {
    const char *what;
    std::function<wh_node_t *()> tree;
    std::function<bool(double)> pass;
  } cases[] = {
      {"x = 5", [] { return op(WH_CEQ, {x(), num(5)}); }, [](double v) { return v == 5; }},
      {"x ne 5", [] { return op(WH_CNE, {x(), num(5)}); }, [](double v) { return v != 5; }},
      {"x in (1, 3 thru 7)", [] { return op(WH_IN, {x(), op(WH_SET, {num(1), op(WH_RANB, {num(3), num(7)})})}); },
       [](double v) { return v == 1 || (v >= 3 && v <= 7); }},
      {"x not in (1, 3 thru 7)",
       [] { return op(WH_NIN, {x(), op(WH_SET, {num(1), op(WH_RANB, {num(3), num(7)})})}); },
       [](double v) { return !(v == 1 || (v >= 3 && v <= 7)); }},
      {"x between 10 and 20 (both bounds)",
       [] { return op(WH_LAND, {op(WH_CGE, {x(), num(10)}), op(WH_CLE, {x(), num(20)})}); },
       [](double v) { return v >= 10 && v <= 20; }},
      {"x < 3 or x > 996", [] { return op(WH_LOR, {op(WH_CLT, {x(), num(3)}), op(WH_CGT, {x(), num(996)})}); },
       [](double v) { return v < 3 || v > 996; }},
      {"x = 500.5 (no row)", [] { return op(WH_CEQ, {x(), num(500.5)}); }, [](double) { return false; }},
  };
  for (const Case &c : cases) {
    wh_plan_t *p = plan(c.tree());
    ASSERT_NE(p, nullptr) << c.what;
    ASSERT_NE(p->idxtree, nullptr) << c.what;
    const std::vector<int64_t> want = liverows(c.pass);
    EXPECT_EQ(persegment(p), want) << c.what;
    EXPECT_EQ(whole(p), want) << c.what;
  }
}

// A plan whose index conditions were pre-evaluated answers every segment again in a second pass over the
// table once it is restarted (each segment's gathered rows are given out once), for a single comparison, a
// range between two bounds and an IN list; a restart before any segment was taken keeps the gathering.
TEST_F(WhIdxEval, PreEvaluatedPlanAnswersAgainAfterARestart) {
  struct Case {
    const char *what;
    std::function<wh_node_t *()> tree;
    std::function<bool(double)> pass;
  } cases[] = {
      {"x = 5", [] { return op(WH_CEQ, {x(), num(5)}); }, [](double v) { return v == 5; }},
      {"x between 10 and 20 (both bounds)",
       [] { return op(WH_LAND, {op(WH_CGE, {x(), num(10)}), op(WH_CLE, {x(), num(20)})}); },
       [](double v) { return v >= 10 && v <= 20; }},
      {"x in (1, 3 thru 7)", [] { return op(WH_IN, {x(), op(WH_SET, {num(1), op(WH_RANB, {num(3), num(7)})})}); },
       [](double v) { return v == 1 || (v >= 3 && v <= 7); }},
  };
  std::function<bool(const wh_node_t *)> gathered = [&](const wh_node_t *n) {
    if (n == nullptr) return false;
    if (n->plan != nullptr && n->plan->preevaluated != 0 && n->plan->prehandle != 0) return true;
    for (int32_t i = 0; i < whkidcount(n); ++i)
      if (gathered(whgetkid(n, i))) return true;
    return false;
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    wh_plan_t *p = plan(c.tree(), 4, WH_REQ_COSTING | WH_REQ_PREEVAL);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(p->idxtree, nullptr);
    ASSERT_TRUE(gathered(p->idxtree));
    const std::vector<int64_t> want = liverows(c.pass);
    EXPECT_EQ(wheval1start(p), 0);
    EXPECT_EQ(persegment(p), want);
    for (int pass = 1; pass <= 2; ++pass) {
      SCOPED_TRACE(pass);
      EXPECT_EQ(wheval1start(p), 0);
      EXPECT_TRUE(gathered(p->idxtree));
      EXPECT_EQ(persegment(p), want);
    }
  }
  EXPECT_EQ(wheval1start(nullptr), WH_RC_BADARGS);
}

// Large value lists over two indexes ANDed, as a star join's IN sets reach the table: pre-evaluated together
// (the conditions of different indexes gather at once), every segment's rows equal a brute force over the
// rows, in the first pass and after restarts, with one thread and with several.
TEST_F(WhIdxEval, LargeValueListsOverTwoIndexesPreEvaluatedTogether) {
  // A table of the same rows, none deleted, with an index on ID beside the one on AMOUNT.
  ASSERT_EQ(darclos(fid), 0);
  fid = nullptr;
  da_fid_t *c = create("u", kS);
  ASSERT_NE(c, nullptr);
  fill(c, kN, val);
  const int32_t kId[1] = {1};
  ASSERT_NO_FATAL_FAILURE(index(c, "X", kAmount));
  ASSERT_NO_FATAL_FAILURE(index(c, "ID", kId));
  ASSERT_EQ(darclos(c), 0);
  fid = open("u", 0);
  ASSERT_NE(fid, nullptr);
  std::vector<double> amounts, ids;
  for (int v = 0; v < 1000; v += 3) amounts.push_back(v);  // a third of the rows
  for (int64_t r = 5; r <= kN; r += 7) ids.push_back(static_cast<double>(r));  // 42,857 ids
  std::vector<int64_t> want;
  for (int64_t r = 1; r <= kN; ++r) {
    if (static_cast<int64_t>(val(r)) % 3 == 0 && r % 7 == 5) want.push_back(r);
  }
  ASSERT_FALSE(want.empty());
  for (const int32_t threads : {1, 4}) {
    SCOPED_TRACE(threads);
    wh_node_t *id = col("ID", 0, -8);
    id->u.name.colnum = 1;
    wh_plan_t *p = plan(op(WH_LAND, {op(WH_IN, {x(), op(WH_SET, {setn(amounts)})}),
                                     op(WH_IN, {id, op(WH_SET, {setn(ids)})})}),
                        threads, WH_REQ_COSTING | WH_REQ_PREEVAL);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(p->idxtree, nullptr);
    ASSERT_EQ(p->idxtree->kind, WH_LAND);
    for (int32_t i = 0; i < 2; ++i) EXPECT_NE(whgetkid(p->idxtree, i)->plan->prehandle, 0u) << i;
    for (int pass = 0; pass < 3; ++pass) {
      SCOPED_TRACE(pass);
      EXPECT_EQ(wheval1start(p), 0);
      EXPECT_EQ(persegment(p), want);
    }
  }
}

TEST_F(WhIdxEval, APlanWithoutAnIndexTreeTakesWholeSegmentsWithoutDeletedRows) {
  wh_plan_t *p = nullptr;
  ASSERT_EQ(whplanalloc(&p), 0);
  plans.push_back(p);
  p->table = fid;
  p->threads = 1;
  EXPECT_EQ(persegment(p), liverows([](double) { return true; }));
  // The last segment stops at the row count; a segment past it is refused.
  ix_rowset_t *set = nullptr;
  EXPECT_EQ(wheval1(p, kN / kS + 1, 0, &set), WH_RC_BADARGS);
  EXPECT_EQ(wheval1(nullptr, 0, 0, &set), WH_RC_BADARGS);
  EXPECT_EQ(set, nullptr);
  EXPECT_EQ(wheval4(p, &set), WH_RC_NOSTRAT);
}

TEST_F(WhIdxEval, KeyOrderScanInBatchesThenExhaustion) {
  wh_plan_t *p = plan(op(WH_IN, {x(), op(WH_SET, {num(3), num(5), num(7)})}));
  ASSERT_NE(p, nullptr);
  ASSERT_NE(p->idxtree, nullptr);
  p->flags |= EVAL3;
  p->probe = p->idxtree;
  // The ranges in the list's (ascending) order; the index names every row of the three values, the ones
  // deleted after it was built included, by value and then by row.
  std::vector<int64_t> want;
  for (double v : {3.0, 5.0, 7.0}) {
    for (int64_t r = 1; r <= kN; ++r) {
      if (val(r) == v) want.push_back(r);
    }
  }
  std::vector<int64_t> got;
  int64_t batch[7];
  int calls = 0;
  for (int restart = 1;; restart = 0) {
    int32_t n = 7;
    ASSERT_EQ(wheval3(p, restart, batch, nullptr, &n), 0);
    ++calls;
    if (n == 0) break;
    got.insert(got.end(), batch, batch + n);
  }
  EXPECT_EQ(got, want);
  EXPECT_GT(calls, static_cast<int>(want.size() / 7));
  // Exhausted: further calls give nothing until a restart.
  int32_t n = 7;
  ASSERT_EQ(wheval3(p, 0, batch, nullptr, &n), 0);
  EXPECT_EQ(n, 0);
  n = 7;
  ASSERT_EQ(wheval3(p, 1, batch, nullptr, &n), 0);
  EXPECT_EQ(std::vector<int64_t>(batch, batch + n), std::vector<int64_t>(want.begin(), want.begin() + 7));
  // A row range limits what comes back.
  const int64_t range[2] = {100000, 200000};
  std::vector<int64_t> ranged;
  for (int restart = 1;; restart = 0) {
    n = 7;
    ASSERT_EQ(wheval3(p, restart, batch, range, &n), 0);
    if (n == 0) break;
    ranged.insert(ranged.end(), batch, batch + n);
  }
  std::vector<int64_t> wantranged;
  for (int64_t r : want) {
    if (r >= range[0] && r <= range[1]) wantranged.push_back(r);
  }
  EXPECT_EQ(ranged, wantranged);
  // Without the strategy bits, or without a plan.
  p->flags &= ~(EVAL3 | EVAL4);
  n = 7;
  EXPECT_EQ(wheval3(p, 1, batch, nullptr, &n), WH_RC_BADARGS);
  EXPECT_EQ(wheval3(nullptr, 1, batch, nullptr, &n), WH_RC_BADARGS);
}

TEST_F(WhIdxEval, StatisticsScanOverTheKeyRanges) {
  struct Case {
    const char *what;
    std::function<wh_node_t *()> tree;
    hs_rc_t rc;
    std::function<bool(double)> pass;  // the index rows (deleted ones included) the scan counts
  } cases[] = {
      {"x in (3, 5 thru 6)", [] { return op(WH_IN, {x(), op(WH_SET, {num(3), op(WH_RANB, {num(5), num(6)})})}); }, 0,
       [](double v) { return v == 3 || v == 5 || v == 6; }},
      {"x < 4 and x >= 998 (each range adds)",
       [] { return op(WH_LAND, {op(WH_CLT, {x(), num(4)}), op(WH_CGE, {x(), num(998)})}); }, 0,
       [](double v) { return v < 4 || v >= 998; }},
      {"x ne 5", [] { return op(WH_CNE, {x(), num(5)}); }, WH_RC_BADTREE, nullptr},
      {"x not in (1, 2)", [] { return op(WH_NIN, {x(), op(WH_SET, {num(1), num(2)})}); }, WH_RC_BADTREE, nullptr},
  };
  for (const Case &c : cases) {
    wh_plan_t *p = plan(c.tree());
    ASSERT_NE(p, nullptr);
    ASSERT_NE(p->idxtree, nullptr) << c.what;
    ix_keystats_t acc;
    acc.flags = IX_KS_SUM;
    EXPECT_EQ(wheval5(p, &acc), WH_RC_NOSTRAT) << c.what;
    p->flags |= EVAL5;
    EXPECT_EQ(wheval5(p, &acc), c.rc) << c.what;
    if (c.rc != 0) continue;
    double rows = 0, sum = 0;
    for (int64_t r = 1; r <= kN; ++r) {
      if (c.pass(val(r))) {
        ++rows;
        sum += val(r);
      }
    }
    EXPECT_EQ(acc.rows, rows) << c.what;
    EXPECT_EQ(acc.sum, sum) << c.what;
  }
}

namespace {

// A table of four segments whose index was built over the first two and a quarter of the third (rows
// appended after the index without its maintenance, as another client's appender leaves them until its keys
// arrive), for a hybrid index and a segmented B-tree: the hybrid index answers 0x80000521 for the last
// segment, and the B-tree's directory has no subtree for it; the third segment is held in part only, its
// rows past the index's last one holding every value, those of the NOT IN list among them. The index's
// record tells the rows it covers, as the index builders set it after the build.
class WhStalePlan : public ixupdtest::IxTable, public ::testing::WithParamInterface<uint32_t> {
 protected:
  static constexpr int64_t kSeg = 64, kRows = 4 * kSeg, kIndexed = 2 * kSeg + kSeg / 4;
  static double v(int64_t r) { return static_cast<double>(r % 5); }
  void SetUp() override {
    IxTable::SetUp();
    if (HasFatalFailure()) return;
    da_fid_t *c = create("s", kSeg);
    ASSERT_NE(c, nullptr);
    fill(c, kIndexed, v);
    da_idxname_t ix = idxname("X");
    ix_upd_t *h = nullptr;
    ASSERT_EQ(ixcreat(c, &ix, GetParam(), 1, kAmount, nullptr, nullptr, 4096, &h), 0);
    std::vector<uint8_t> b = rows(1, kIndexed, v);
    int32_t k = static_cast<int32_t>(kIndexed);
    ASSERT_EQ(h->IXADD(h, b.data(), 1, &k), 0);
    ix_stat_t st;
    ASSERT_EQ(h->IXFINISH(h, kIndexed, &st), 0);
    ASSERT_EQ(st.bt.rows, kIndexed);
    da_keystatrec_t ks;
    ks.statA = st.bt.rows;
    ks.statB = st.bt.entries;
    ASSERT_EQ(DASETKEYSTAT(c, ix.name, ix.len, &ks), 0);
    ASSERT_EQ(darclos(c), 0);
    c = open("s", 3);
    ASSERT_NE(c, nullptr);
    fill(c, kRows - kIndexed, v);
    ASSERT_EQ(darclos(c), 0);
    fid = open("s", 0);
    ASSERT_NE(fid, nullptr);
    ASSERT_EQ(fid->hdr->rows, kRows);
  }
  void TearDown() override {
    if (p != nullptr) vnwhfree(p);
    if (fid != nullptr) {
      EXPECT_EQ(darclos(fid), 0);
    }
    IxTable::TearDown();
  }
  da_fid_t *fid = nullptr;
  wh_plan_t *p = nullptr;
};

}  // namespace

TEST_P(WhStalePlan, AnOutOfDatePlanToleratesASegmentTheIndexDoesNotHold) {
  struct Clause {
    const char *what;
    std::function<wh_node_t *()> tree;
    std::function<bool(double)> pass;
  } clauses[] = {
      {"x = 2", [] { return op(WH_CEQ, {x(), num(2)}); }, [](double a) { return a == 2; }},
      {"x > 2", [] { return op(WH_CGT, {x(), num(2)}); }, [](double a) { return a > 2; }},
      {"x in (1, 4)", [] { return op(WH_IN, {x(), op(WH_SET, {num(1), num(4)})}); },
       [](double a) { return a == 1 || a == 4; }},
      {"x ne 2", [] { return op(WH_CNE, {x(), num(2)}); }, [](double a) { return a != 2; }},
      {"x not in (1, 4)", [] { return op(WH_NIN, {x(), op(WH_SET, {num(1), num(4)})}); },
       [](double a) { return a != 1 && a != 4; }},
  };
  for (const Clause &cl : clauses) {
    SCOPED_TRACE(cl.what);
    if (p != nullptr) vnwhfree(p);
    p = nullptr;
    Tree hold(cl.tree());
    std::vector<uint8_t> b = stored(hold.root);
    wh_stored_t w{b.data(), b.size()};
    int32_t threads = 1;
    uint32_t flags = 0;
    ASSERT_EQ(whinit(nullptr, &w, fid, 0, &threads, &flags, nullptr, 0, nullptr, nullptr, nullptr, &p), 0);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(p->idxtree, nullptr) << std::hex << flags;
    uint32_t now1 = 0, now2 = 0;
    ASSERT_EQ(dagetdpfinfo(fid, &now1, &now2), 0);
    // The segments the index holds answer alike whatever the plan's age.
    std::vector<int64_t> want0;
    for (int64_t r = 1; r <= kSeg; ++r) {
      if (cl.pass(v(r))) want0.push_back(r);
    }
    std::vector<int64_t> want2;
    for (int64_t r = 2 * kSeg + 1; r <= kIndexed; ++r) {
      if (cl.pass(v(r))) want2.push_back(r);
    }
    struct Case {
      const char *what;
      bool shared;    // the table is a shared data file (open flag 0x10)
      bool changed;   // its data file changed since planning
      hs_rc_t last;   // wheval1 of the last segment
    } cases[] = {
        {"a plan of a private table is current: the failure is trapped", false, true, hs_rc(0x80000605)},
        {"a shared file unchanged since planning: current, trapped", true, false, hs_rc(0x80000605)},
        {"a shared file changed since planning: the segment contributes nothing", true, true, 0},
    };
    const uint32_t keep = fid->flags;
    for (const Case &c : cases) {
      fid->flags = c.shared ? (keep | 0x10u) : (keep & ~0x10u);
      p->dpf1 = static_cast<int32_t>(c.changed ? now1 + 1 : now1);
      p->dpf2 = static_cast<int32_t>(now2);
      ix_rowset_t *set = reinterpret_cast<ix_rowset_t *>(1);
      EXPECT_EQ(wheval1(p, 3, 0, &set), c.last) << c.what;
      EXPECT_EQ(set, nullptr) << c.what;
      set = nullptr;
      ASSERT_EQ(wheval1(p, 0, 0, &set), 0) << c.what;
      EXPECT_EQ(rowsof(set), want0) << c.what;
      if (set != nullptr) ixslfree(set);
      if (!c.shared || !c.changed) continue;
      // The segment held in part: its rows the index covers, never a row past the index's last, whose keys
      // the index has not seen (a complement over the whole segment would name them all).
      set = nullptr;
      ASSERT_EQ(wheval1(p, 2, 0, &set), 0) << c.what;
      EXPECT_EQ(rowsof(set), want2) << c.what;
      if (set != nullptr) ixslfree(set);
    }
    fid->flags = keep;
  }
}

INSTANTIATE_TEST_SUITE_P(IndexKinds, WhStalePlan,
                         ::testing::Values(IX_CR_HYBRID | IX_CR_MAIN, IX_CR_BTREE | IX_CR_MAIN),
                         [](const ::testing::TestParamInfo<uint32_t> &i) {
                           return std::string((i.param & IX_CR_HYBRID) != 0 ? "Hybrid" : "SegmentedBtree");
                         });
