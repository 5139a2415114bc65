// The planner's decisions before any row is read, on a real table with real index records: key classes,
// candidate and composite indexes, decisions from constants, column minimum and maximum (read while another
// thread writes rows) and index key statistics, the cost counters, the strategy and the probe decision.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../../ix/tests/ixtest.h"
#include "daidx.h"
#include "daiocb.h"
#include "daliom.h"
#include "dapub.h"
#include "dariom.h"
#include "hsenc64.h"
#include "hsnls.h"
#include "ixfile.h"
#include "hsnlsops.h"
#include "hsutil.h"
#include "wheval.h"
#include "whidxuse.h"
#include "whmkkey.h"
#include "whmmeval.h"
#include "whstrat.h"
#include "whtotext.h"
#include "whtree.h"

using namespace whtest;

namespace {

// Columns: A, B, D numeric 8 (A keeps a minimum and maximum), C character 6 (minimum and maximum), E
// character 4.
constexpr int kA = 1, kB = 2, kC = 3, kD = 4, kE = 5;
// The row ends where E does: position 30 plus length 4 gives 34. A new or resized column has to
// change this, kPos, the type table in colref and the length table in SetUp together, because
// nothing derives one from another.
constexpr int kRow = 34;
// Columns are packed without alignment gaps. C takes 6 bytes from 16, so the number D starts at
// 22, which is no multiple of 8. Access to a numeric field by a plain double pointer would not be
// portable here.
const int32_t kPos[5] = {0, 8, 16, 22, 30};

// Builds a new column node for column number c, which counts from 1, hence the c - 1 in the array
// lookups. In vt a numeric column is written as its negated length and a character column as its
// plain length, so A is -8 and C is 6.
wh_node_t *colref(int c) {
  static const char *names[5] = {"A", "B", "C", "D", "E"};
  const int vt[5] = {-8, -8, 6, -8, 4};
  wh_node_t *n = col(names[c - 1], kPos[c - 1], vt[c - 1]);
  n->u.name.colnum = c;
  return n;
}
// The column goes in as child 0 and the value as child 1. Tests further down rely on that order
// when they fetch or release the literal as child 1.
wh_node_t *cmp(int kind, int c, wh_node_t *v) { return op(kind, {colref(c), v}); }
// The values are not direct children of the IN node. They hang under one WH_SET node that is child
// 1, so in(WH_IN, kA, {num(1), num(2)}) has two children and its set has two more.
wh_node_t *in(int kind, int c, std::vector<wh_node_t *> vals) { return op(kind, {colref(c), opv(WH_SET, vals)}); }
// The kind carries which ends belong to the range. In the cases below WH_RANB takes both ends,
// WH_RANH leaves the low end out and WH_RANL leaves the high end out.
wh_node_t *rng(int kind, wh_node_t *lo, wh_node_t *hi) { return op(kind, {lo, hi}); }
double missval() { return hsmissval('.'); }

// Gives every test its own table with the five columns and an empty plan bound to it. Tests add
// indexes, statistics and rows as they need them, so a test that calls no row helper runs against
// a table without rows.
class WhPlan : public ixtest::TableTest {
 protected:
  void SetUp() override {
    TableTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function only. Without this check the
    // code below would go on with a library that was never set up.
    if (HasFatalFailure()) return;
    static const char *names[5] = {"A", "B", "C", "D", "E"};
    const uint8_t types[5] = {DA_VT_NUM, DA_VT_NUM, DA_VT_CHAR, DA_VT_NUM, DA_VT_CHAR};
    const int32_t len[5] = {8, 8, 6, 8, 4};
    da_namestr_t v[5];
    for (int i = 0; i < 5; ++i) {
      dataset::column(v[i], names[i], types[i], kPos[i], len[i], i + 1);
    }
    // Only A and C keep a minimum and maximum. B is left without on purpose: the case "b keeps no
    // minimum" needs a numeric column about which nothing can be decided before rows are read.
    v[0].flags = v[2].flags = DA_VF_MINMAX;
    da_openreq_t r = datest::request("t", 1);
    r.dmrows = 64;
    ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    ASSERT_EQ(dadefvars(fid, 5, v), 0);
    ASSERT_EQ(whplanalloc(&plan), 0);
    plan->table = fid;
  }
  // Order matters: the nodes' planning areas point at index records of the open table, so the
  // trees go first, then the plan, and the table is closed last. The null checks cover a SetUp
  // that stopped halfway.
  void TearDown() override {
    trees.clear();
    if (plan != nullptr) whplanfree(plan);
    if (fid != nullptr) {
      EXPECT_EQ(darclos(fid), 0);
    }
    TableTest::TearDown();
  }
  // Creates an index record without feeding any keys to it, which is enough for classification and
  // strategy. Tests that open an index and build keys use build() of WhKeys. A failed ASSERT in
  // this helper ends the helper, not the calling test.
  void index(const char *name, std::vector<int32_t> cols, uint32_t flags = DA_IXF_IDX) {
    ASSERT_EQ(dacridx(fid, name, static_cast<int>(std::strlen(name)), flags, static_cast<int32_t>(cols.size()),
                      cols.data()),
              0);
  }
  // Key statistics: lowest and highest key, rows and distinct keys.
  void keystat(const char *name, const std::vector<uint8_t> &low, const std::vector<uint8_t> &high, int64_t rows,
               int64_t distinct) {
    // No key length is set beside the two pointers, so callers pass keys of the full key length: 8
    // bytes from numkey for a number, 6 blank padded bytes for C. The figures are stored as given
    // and need not agree with the rows in the table.
    da_keystatrec_t s;
    s.low = low.data();
    s.high = high.data();
    s.statA = rows;
    s.statB = distinct;
    ASSERT_EQ(dasetkeystat(fid, name, static_cast<int>(std::strlen(name)), &s), 0);
  }
  // Copies the bytes of the double and lets hsdkey turn them in place into the form index keys
  // have, whose byte order follows numeric order. Raw double bytes would not sort correctly as low
  // and high keys.
  static std::vector<uint8_t> numkey(double d) {
    std::vector<uint8_t> k(8);
    std::memcpy(k.data(), &d, 8);
    hsdkey(k.data(), 8);
    return k;
  }
  // Appends rows that carry values for A and C only. The buffer starts as blanks, which pads short
  // texts to 6 bytes; longer ones are cut there. B and D end up as eight blank bytes, an arbitrary
  // number, so no test should depend on their stored values.
  void rows(const std::vector<std::pair<double, std::string>> &rs) {
    da_iocb_t *cb = nullptr;
    ASSERT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS, &cb), 0);
    std::vector<uint8_t> buf(rs.size() * kRow, ' ');
    for (size_t i = 0; i < rs.size(); ++i) {
      dale_putdbl(&buf[i * kRow], rs[i].first);
      std::memcpy(&buf[i * kRow + kPos[2]], rs[i].second.data(), std::min<size_t>(rs[i].second.size(), 6));
    }
    da_iovec_t el;
    el.buf = buf.data();
    el.count = static_cast<int32_t>(rs.size());
    ASSERT_EQ(DASETBUF(cb, &el, static_cast<int32_t>(buf.size())), 0);
    ASSERT_EQ(DAWRITEV(cb, 1), 0);
    ASSERT_EQ(DAFREEIOCB(cb), 0);
  }
  // Hands the tree to the fixture and returns the same pointer, which stays usable until TearDown.
  // It suits calls that leave the root in place. Where a call may replace or release the root, as
  // whidxstat does, the test wraps what is left in its own Tree instead.
  wh_node_t *keep(wh_node_t *t) {
    trees.emplace_back(new Tree(t));
    return t;
  }
  // The name is built with its stored length rather than up to a terminating zero. A null pointer
  // becomes "-", the mark the case tables use for "no index".
  std::string idxname(const da_icbpub_t *ix) { return ix != nullptr ? std::string(ix->name, ix->namelen) : "-"; }

  da_fid_t *fid = nullptr;
  wh_plan_t *plan = nullptr;
  std::vector<std::unique_ptr<Tree>> trees;
};

// ---- Key classes, candidates and composite keys -----------------------------------------------------------

TEST_F(WhPlan, CompositeKeysOfAnAnd) {
  // With IAB beside IA and IB, an AND of equalities on A and B can be served by one two-column key
  // or by two single-column indexes. ID covers a column that is in no composite index, so it can
  // never extend a key that starts with A.
  index("IA", {kA});
  index("IB", {kB});
  index("IAB", {kA, kB});
  index("ID", {kD});
  struct Case {
    const char *what;
    std::function<wh_node_t *()> make;
    // In these cases the AND gets 3 when every child can go to an index, which includes a child
    // with usability 1 that is absorbed by a composite key, and 2 when at least one child, such as
    // the one on E, has to be checked on the rows.
    int andusable;
    // Per child: usability, chosen index, key columns, flags of interest (0x1, 0x2, 0x4).
    std::vector<std::tuple<int, std::string, int, uint32_t>> kids;
  };
  // Short names for the table. H marks the child that heads a composite key. T alone does not
  // prove that a composite is in use: in the nine value case both children carry T, yet neither
  // has H and each keeps one key column of its own index.
  const uint32_t E = WH_PF_EQUAL, H = WH_PF_COMPHEAD, T = WH_PF_COMPUSED;
  const std::vector<Case> cases = {
      {"a = 1 and b = 2 take the composite", [] { return op(WH_LAND, {cmp(WH_CEQ, kA, num(1)), cmp(WH_CEQ, kB, num(2))}); },
       3, {{3, "IAB", 2, E | H | T}, {1, "IB", 0, E | T}}},
      {"a = 1 and d > 5: one matched column, a keeps its own index",
       [] { return op(WH_LAND, {cmp(WH_CEQ, kA, num(1)), cmp(WH_CGT, kD, num(5))}); }, 3,
       {{3, "IA", 1, E}, {3, "ID", 1, 0}}},
      {"a in nine values and b = 1: the multiplier passes the composite over",
       [] {
         // Nine values for A and one for B would make 9 x 1 = 9 composite keys. The expected row
         // shows the planner turning that down: A stays on IA and B on IB, each with usability 3
         // and one key column.
         std::vector<wh_node_t *> v;
         for (int i = 1; i <= 9; ++i) v.push_back(num(i));
         return op(WH_LAND, {in(WH_IN, kA, v), cmp(WH_CEQ, kB, num(1))});
       },
       3, {{3, "IA", 1, E | T}, {3, "IB", 1, E | T}}},
      {"a = 1 and a function: partly usable",
       [] { return op(WH_LAND, {cmp(WH_CEQ, kA, num(1)), cmp(WH_CEQ, kE, str("x"))}); }, 2,
       {{3, "IA", 1, E}, {0, "-", 0, 0}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    wh_node_t *t = keep(c.make());
    // Classification writes its result into each node's planning area, so the checks below read
    // the children's plan and not a returned structure.
    uint32_t req = 0;
    ASSERT_EQ(whclassify(plan, t, &req), 0);
    EXPECT_EQ(t->plan->usable, c.andusable);
    for (size_t i = 0; i < c.kids.size(); ++i) {
      const wh_nodeplan_t *p = whgetkid(t, static_cast<int32_t>(i))->plan;
      const auto &[u, ix, keys, flags] = c.kids[i];
      EXPECT_EQ(p->usable, u) << i;
      // A child with usability 1 still has its own index in chosen and names the composite that
      // absorbed it in composite. For b = 2 these are IB and IAB. If composite were missing, the
      // expression gives "-" and the comparison fails.
      EXPECT_EQ(idxname(u == 1 ? p->composite != nullptr ? p->chosen : nullptr : p->chosen), ix) << i;
      if (u == 1) {
        EXPECT_EQ(idxname(p->composite), "IAB");
      }
      EXPECT_EQ(p->nkeycols, keys) << i;
      // The mask drops other planning flags, so a new flag elsewhere in the planner does not
      // disturb this table.
      EXPECT_EQ(p->flags & (E | H | T), flags) << i;
    }
  }
}

// The expected key classes are 1 for a comparison with a literal, 2 for IN with single values, 3
// for IN with a range, 4 and 5 for the same two under NOT IN, 6 for a value list, and 0 where no
// key can be formed, as with column against column.
TEST_F(WhPlan, KeyClassesAndCandidates) {
  index("IA", {kA});
  index("IAB", {kA, kB});
  index("IC", {kC});
  struct Case {
    const char *what;
    std::function<wh_node_t *()> make;
    // Nonzero says that the two encodings sort differently. That rules out a range on text, since
    // key order no longer matches, but equality on text and any comparison on numbers keep their
    // index.
    int notordered;
    bool excludeIA;
    hs_rc_t rc;
    int keyclass;
    int usable;
    std::string chosen;
    // Counts the indexes that could serve the column: IA and IAB for A, so 2, and only IC for C.
    // It may be above zero while usable is 0: the eight character literal on C has a candidate,
    // but the literal does not fit the 6 byte key.
    int ncands;
  };
  const std::vector<Case> cases = {
      {"equality", [] { return cmp(WH_CEQ, kA, num(1)); }, 0, false, 0, 1, 3, "IA", 2},
      {"an excluded index is never a candidate", [] { return cmp(WH_CEQ, kA, num(1)); }, 0, true, 0, 1, 3, "IAB", 1},
      {"IN of literals", [] { return in(WH_IN, kA, {num(1), num(2)}); }, 0, false, 0, 2, 3, "IA", 2},
      {"IN with a range", [] { return in(WH_IN, kA, {rng(WH_RANB, num(1), num(5))}); }, 0, false, 0, 3, 3, "IA", 2},
      {"NOT IN", [] { return in(WH_NIN, kA, {num(1)}); }, 0, false, 0, 4, 3, "IA", 2},
      {"NOT IN with a range", [] { return in(WH_NIN, kA, {rng(WH_RANL, num(1), num(5))}); }, 0, false, 0, 5, 3, "IA", 2},
      {"IN of a value list", [] { return in(WH_IN, kA, {setn({1, 2, 3})}); }, 0, false, 0, 6, 3, "IA", 2},
      {"a value list beside another value", [] { return in(WH_IN, kA, {setn({1, 2}), num(3)}); }, 0, false,
       WH_RC_BADTREE, 0, 0, "-", 0},
      {"a value list under NOT IN", [] { return in(WH_NIN, kA, {setn({1, 2})}); }, 0, false, WH_RC_BADTREE, 0, 0, "-", 0},
      {"range on text, encodings not order-compatible", [] { return cmp(WH_CGT, kC, str("x")); }, 1, false, 0, 1, 0,
       "-", 0},
      {"equality on text, encodings not order-compatible", [] { return cmp(WH_CEQ, kC, str("x")); }, 1, false, 0, 1,
       3, "IC", 1},
      {"range on a number, encodings not order-compatible", [] { return cmp(WH_CGT, kA, num(1)); }, 1, false, 0, 1, 3,
       "IA", 2},
      {"literal longer than the key column", [] { return cmp(WH_CEQ, kC, str("abcdefgh")); }, 0, false, 0, 1, 0, "-",
       1},
      {"literal longer only by blanks", [] { return cmp(WH_CEQ, kC, str("abc      ")); }, 0, false, 0, 1, 3, "IC", 1},
      {"column against column", [] { return op(WH_CEQ, {colref(kA), colref(kB)}); }, 0, false, 0, 0, 0, "-", 0},
      {"AND of one child", [] { return op(WH_LAND, {cmp(WH_CEQ, kA, num(1))}); }, 0, false, WH_RC_BADARGS, 0, 0, "-", 0},
      {"a missing operand", [] {
         // whfree sets the child slot to null but does not touch the parent's count, which stays
         // at 2. The classifier therefore meets a counted child that is not there and has to
         // refuse the tree, not follow the null pointer.
         wh_node_t *n = cmp(WH_CEQ, kA, num(1));
         whfree(&n->u.op.kids[1], nullptr, nullptr);
         return n;
       }, 0, false, WH_RC_BADTREE, 0, 0, "-", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    wh_node_t *t = keep(c.make());
    plan->notordered = c.notordered;
    // The name is given in lower case while the index is IA, so the case also shows that exclusion
    // ignores letter case. The struct lives on this iteration's stack, and the plan only borrows
    // its address.
    wh_exclidx_t ex{2, "ia"};
    plan->nexcl = c.excludeIA ? 1 : 0;
    plan->excl = c.excludeIA ? &ex : nullptr;
    uint32_t req = 0;
    // An EXPECT and not an ASSERT, so that a wrong return code still reaches the two lines below
    // that detach the exclusion list.
    EXPECT_EQ(whclassify(plan, t, &req), c.rc);
    // Must come before the continue. Otherwise a case that expects an error would leave the plan
    // pointing at ex after its scope has ended.
    plan->nexcl = 0;
    plan->excl = nullptr;
    if (c.rc != 0) continue;
    EXPECT_EQ(t->plan->keyclass, c.keyclass);
    EXPECT_EQ(t->plan->usable, c.usable);
    EXPECT_EQ(idxname(t->plan->chosen), c.chosen);
    EXPECT_EQ(t->plan->ncands, c.ncands);
  }
  // The cut literal keeps the column's length; a value list turns probing into costing; a set as first read
  // becomes a set without candidates.
  wh_node_t *cut = keep(cmp(WH_CEQ, kC, str("abc      ")));
  // The request word is both input and output, and the same variable runs through the next three
  // calls. The first call leaves WH_REQ_PROBE alone, which gives the value list call a probing
  // request to turn into WH_REQ_COST.
  uint32_t req = WH_REQ_PROBE;
  ASSERT_EQ(whclassify(plan, cut, &req), 0);
  // The literal has 3 letters and 6 blanks, 9 bytes in all. Only blanks lie beyond byte 6, so the
  // classifier shortens the literal node itself to 6 instead of giving up the index.
  EXPECT_EQ(whgetkid(cut, 1)->u.litc.len, 6);
  EXPECT_EQ(req, WH_REQ_PROBE);
  wh_node_t *vl = keep(in(WH_IN, kA, {setn({1, 2})}));
  ASSERT_EQ(whclassify(plan, vl, &req), 0);
  EXPECT_EQ(req, WH_REQ_COST);
  wh_node_t *stnx = keep(in(WH_IN, kA, {num(1)}));
  // The kind is set by hand because the helpers build WH_SET directly. The classifier rewrites it
  // to WH_SET but gives the condition no candidates in that pass, so it has usability 0 although
  // IA exists.
  whgetkid(stnx, 1)->kind = WH_STNX;
  ASSERT_EQ(whclassify(plan, stnx, &req), 0);
  EXPECT_EQ(whgetkid(stnx, 1)->kind, WH_SET);
  EXPECT_EQ(stnx->plan->ncands, 0);
  EXPECT_EQ(stnx->plan->usable, 0);
}

// ---- Minimum and maximum --------------------------------------------------------------------------------

TEST_F(WhPlan, ConditionsAgainstMinimumAndMaximum) {
  // T and F mean that the range alone settles the condition for every row; U means that the rows
  // have to be read. For x <= 10 on [10, 20] the row holding 10 passes and the one holding 20 does
  // not, so U is the only correct answer.
  const int32_t T = WH_ALWAYS_TRUE, F = WH_ALWAYS_FALSE, U = WH_POTENTIAL_TRUE;
  struct Case {
    const char *what;
    int kind;
    std::function<wh_node_t *()> val;
    double min, max;
    int32_t outcome;
  };
  // Missing sorts below every number. With a numeric minimum of 1, x = . can match nothing and is
  // false. With a missing minimum some row is missing, and the expected answer for x > . and x < 3
  // is to leave the decision to the rows. In a set, one undecided element keeps the whole set
  // undecided unless another is true: for (5, 1) on [4, 9], 5 may occur and 1 cannot.
  const std::vector<Case> cases = {
      {"x = 5 on [5, 5]", WH_CEQ, [] { return num(5); }, 5, 5, T},
      {"x ne 5 on [5, 5]", WH_CNE, [] { return num(5); }, 5, 5, F},
      {"x = 4 on [5, 9]", WH_CEQ, [] { return num(4); }, 5, 9, F},
      {"x = 6 on [5, 9]", WH_CEQ, [] { return num(6); }, 5, 9, U},
      {"x ne 10 on [5, 9]", WH_CNE, [] { return num(10); }, 5, 9, T},
      {"x < 10 on max 9", WH_CLT, [] { return num(10); }, 0, 9, T},
      {"x < 10 on min 10", WH_CLT, [] { return num(10); }, 10, 20, F},
      {"x <= 10 on [10, 20]", WH_CLE, [] { return num(10); }, 10, 20, U},
      {"x <= 20 on [10, 20]", WH_CLE, [] { return num(20); }, 10, 20, T},
      {"x <= 9 on [10, 20]", WH_CLE, [] { return num(9); }, 10, 20, F},
      {"x > 9 on [10, 20]", WH_CGT, [] { return num(9); }, 10, 20, T},
      {"x > 20 on [10, 20]", WH_CGT, [] { return num(20); }, 10, 20, F},
      {"x >= 10 on [10, 20]", WH_CGE, [] { return num(10); }, 10, 20, T},
      {"x >= 21 on [10, 20]", WH_CGE, [] { return num(21); }, 10, 20, F},
      {"x = . on a numeric minimum", WH_CEQ, [] { return num(missval()); }, 1, 5, F},
      {"x > . with a missing minimum", WH_CGT, [] { return num(missval()); }, missval(), 5, U},
      {"x < 3 with a missing minimum", WH_CLT, [] { return num(3); }, missval(), 5, U},
      {"x in (1, 2, 3) on [4, 9]", WH_IN, [] { return opv(WH_SET, {num(1), num(2), num(3)}); }, 4, 9, F},
      {"x in (1, 2, 3) on [3, 3]", WH_IN, [] { return opv(WH_SET, {num(1), num(2), num(3)}); }, 3, 3, T},
      {"x in (5, 1) on [4, 9]: undecided, then false", WH_IN, [] { return opv(WH_SET, {num(5), num(1)}); }, 4, 9, U},
      {"range [1, 3] on [4, 9]", WH_IN, [] { return opv(WH_SET, {rng(WH_RANB, num(1), num(3))}); }, 4, 9, F},
      {"range [4, 9] on [4, 9]", WH_IN, [] { return opv(WH_SET, {rng(WH_RANB, num(4), num(9))}); }, 4, 9, T},
      {"range (4, 9] on [4, 9]", WH_IN, [] { return opv(WH_SET, {rng(WH_RANH, num(4), num(9))}); }, 4, 9, U},
      {"range [1, 4) on [4, 9]", WH_IN, [] { return opv(WH_SET, {rng(WH_RANL, num(1), num(4))}); }, 4, 9, F},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Tree v(c.val());
    // Starts at -1, which is none of the expected outcomes, so a call that returns 0 without
    // storing an answer fails the check.
    int32_t out = -1;
    // The function is tested by itself: no plan, and the column's minimum and maximum handed over
    // as pointers to raw values. For a numeric column they point at doubles and the length is 8.
    ASSERT_EQ(whmmeval(nullptr, c.kind, v.root, &c.min, &c.max, 8, &out), 0);
    EXPECT_EQ(out, c.outcome);
  }
  // Texts compare blank padded to the column's length.
  struct TCase {
    int kind;
    const char *lit, *min, *max;
    int32_t outcome;
  };
  // The limits are 6 byte blank padded texts while the literals are shorter. Without padding,
  // "abc" would differ from "abc   " and the first case could not be true. "zzz" lies above the
  // maximum "yyy", so nothing can be greater than it.
  for (const TCase &c : {TCase{WH_CEQ, "abc", "abc   ", "abc   ", T}, TCase{WH_CGT, "zzz", "aaa   ", "yyy   ", F},
                         TCase{WH_CLT, "b", "aaa   ", "yyy   ", U}, TCase{WH_CNE, "q", "r     ", "s     ", T}}) {
    SCOPED_TRACE(c.lit);
    Tree v(str(c.lit));
    int32_t out = -1;
    // For text the same two pointers address characters, and the length 6 says how many bytes of
    // them count.
    ASSERT_EQ(whmmeval(nullptr, c.kind, v.root, c.min, c.max, 6, &out), 0);
    EXPECT_EQ(out, c.outcome);
  }
}

TEST_F(WhPlan, PreEvaluationFromConstantsAndTheTablesMinimumAndMaximum) {
  // These rows give A the range 3 to 7 and C the range 'apple' to 'pear'. The answers below follow
  // from those four values: a > 7 is false because 7 is the maximum, and a >= 3 is true because 3
  // is the minimum.
  rows({{3, "carrot"}, {7, "apple"}, {5, "pear"}});
  struct Case {
    const char *what;
    std::function<wh_node_t *()> make;
    // 1 means false for every row, 2 means true for every row and 0 means undecided. These are
    // separate from the WH_ALWAYS_ outcomes that whmmeval reports, so the two should not be mixed.
    int32_t answer;
  };
  // AND and OR combine answers in the usual three-valued way. a > 7 is false and a = 5 is
  // undecided, so their OR is 0 and their AND is 1. In a >= 3 or b = 5 the first part is true,
  // which settles the OR although B has no minimum.
  const std::vector<Case> cases = {
      {"0", [] { return num(0); }, 1},
      {"missing", [] { return num(missval()); }, 1},
      {"2", [] { return num(2); }, 2},
      {"blanks", [] { return str("   "); }, 1},
      {"text", [] { return str("x"); }, 2},
      {"1 = 1", [] { return op(WH_CEQ, {num(1), num(1)}); }, 2},
      {"1 = 2", [] { return op(WH_CEQ, {num(1), num(2)}); }, 1},
      {"a > 7", [] { return cmp(WH_CGT, kA, num(7)); }, 1},
      {"a >= 3", [] { return cmp(WH_CGE, kA, num(3)); }, 2},
      {"a = 5", [] { return cmp(WH_CEQ, kA, num(5)); }, 0},
      {"a = .", [] { return cmp(WH_CEQ, kA, num(missval())); }, 1},
      {"a in (1, 2)", [] { return in(WH_IN, kA, {num(1), num(2)}); }, 1},
      {"a not in (1, 2) is left to the rows", [] { return in(WH_NIN, kA, {num(1), num(2)}); }, 0},
      {"c < 'apple'", [] { return cmp(WH_CLT, kC, str("apple")); }, 1},
      {"c <= 'pear'", [] { return cmp(WH_CLE, kC, str("pear")); }, 2},
      {"b keeps no minimum", [] { return cmp(WH_CGT, kB, num(1000)); }, 0},
      {"a > 7 or a = 5", [] { return op(WH_LOR, {cmp(WH_CGT, kA, num(7)), cmp(WH_CEQ, kA, num(5))}); }, 0},
      {"a > 7 and a = 5", [] { return op(WH_LAND, {cmp(WH_CGT, kA, num(7)), cmp(WH_CEQ, kA, num(5))}); }, 1},
      {"a >= 3 or b = 5", [] { return op(WH_LOR, {cmp(WH_CGE, kA, num(3)), cmp(WH_CEQ, kB, num(5))}); }, 2},
      {"a >= 3 and c >= 'apple'", [] { return op(WH_LAND, {cmp(WH_CGE, kA, num(3)), cmp(WH_CGE, kC, str("apple"))}); }, 2},
  };
  char trace[4096] = {};
  // The stream gets one byte less than the array, so the last byte stays zero and the trace can be
  // read as a C string even if the planner fills the buffer.
  FILE *tr = fmemopen(trace, sizeof trace - 1, "w");
  plan->trace = tr;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    wh_node_t *t = keep(c.make());
    int32_t a = -1;
    ASSERT_EQ(whpreeval(plan, t, &a), 0);
    EXPECT_EQ(a, c.answer);
  }
  // Closing flushes the buffered trace into the array, so it has to happen before the two searches
  // below. The plan's pointer is cleared next, because the calls after this would otherwise write
  // to a closed stream.
  std::fclose(tr);
  plan->trace = nullptr;
  EXPECT_NE(std::string(trace).find("whinit: minmax prevalue on col A is FALSE\n"), std::string::npos);
  EXPECT_NE(std::string(trace).find("whinit: minmax prevalue on col C is TRUE\n"), std::string::npos);
  // Rows added later widen what the planner sees.
  rows({{100, "zebra"}});
  // The same condition was false while 7 was the maximum. With 100 in the table the range is 3 to
  // 100 and it becomes undecided, which shows that the planner reads the current range on each
  // call and keeps no earlier answer.
  wh_node_t *t = keep(cmp(WH_CGT, kA, num(7)));
  int32_t a = -1;
  ASSERT_EQ(whpreeval(plan, t, &a), 0);
  EXPECT_EQ(a, 0);
}

// A writer widens the column's maximum while the planner decides against it: the planner reads the pair
// under the table's lock and never calls a condition false that a written row satisfies.
TEST_F(WhPlan, PreEvaluationWhileRowsAreWritten) {
  rows({{1, "a"}});
  // The highest value known to be in the table. It starts at 1 to match the row written before the
  // thread begins.
  std::atomic<double> written{1};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 2; i <= 300; ++i) {
      rows({{static_cast<double>(i), "b"}});
      // Published only after rows() has returned, so whenever the planner's side reads a value, a
      // row holding it is already in the table. Storing it first would let the main thread ask for
      // a row not yet written, and "false" could then be a correct answer.
      written = i;
    }
    done = true;
  });
  int checks = 0;
  // The second condition guarantees ten checks even when the writer finishes before the main
  // thread gets going.
  while (!done || checks < 10) {
    const double seen = written;
    Tree t(cmp(WH_CGE, kA, num(seen)));
    int32_t a = -1;
    ASSERT_EQ(whpreeval(plan, t.root, &a), 0);
    // Only 1, false for every row, is wrong here, because a row equal to seen exists. Both 0 and 2
    // are allowed: with seen = 1 the condition a >= 1 holds for all rows, while later values are
    // normally undecided.
    ASSERT_NE(a, 1) << seen;
    ++checks;
  }
  // The writer uses the fixture's table, so it has to be finished before TearDown closes that
  // table.
  writer.join();
}

// ---- Index key statistics -------------------------------------------------------------------------------

TEST_F(WhPlan, IndexKeyStatisticsDecideAndPruneTheIndexTree) {
  index("IA", {kA});
  index("IB", {kB});
  index("IC", {kC});
  // Ten rows match the row count of 10 given to the statistics below. The ranges for B are made
  // up, since rows() stores only blanks there. whidxstat works from the index record, and the
  // table supplies just the count it is compared with.
  std::vector<std::pair<double, std::string>> ten(10, {1.0, "dog"});
  rows(ten);
  keystat("IA", numkey(1), numkey(1), 10, 1);
  keystat("IB", numkey(10), numkey(20), 10, 10);
  keystat("IC", {'d', 'o', 'g', ' ', ' ', ' '}, {'m', 'o', 'u', 's', 'e', ' '}, 10, 5);
  const int32_t T = WH_ALWAYS_TRUE, F = WH_ALWAYS_FALSE, U = WH_POTENTIAL_TRUE;
  struct Case {
    const char *what;
    std::function<wh_node_t *()> make;
    int32_t outcome;
    // Decided conditions leave no tree, so the text is empty for T and F. For U it shows what
    // remains after pruning: an always true part drops out of an AND, an always false part drops
    // out of an OR, and impossible values drop out of an IN list.
    const char *left;  // the INDEX tree left, as text
  };
  // A holds only 1 and B runs from 10 to 20 here. In b in (1, 12, 30) the values 1 and 30 lie
  // outside and vanish. The range (20, 30] is false since 20 itself is excluded, [20, 30] stays
  // open because of that one key, and [5, 25] covers every key and is true.
  const std::vector<Case> cases = {
      {"a = 1 and b = 2: a is always true", [] { return op(WH_LAND, {cmp(WH_CEQ, kA, num(1)), cmp(WH_CEQ, kB, num(2))}); },
       F, ""},
      {"a = 1 and b = 12 becomes b = 12",
       [] { return op(WH_LAND, {cmp(WH_CEQ, kA, num(1)), cmp(WH_CEQ, kB, num(12))}); }, U, "(B=12)"},
      {"a = 2 or b = 12 becomes b = 12", [] { return op(WH_LOR, {cmp(WH_CEQ, kA, num(2)), cmp(WH_CEQ, kB, num(12))}); },
       U, "(B=12)"},
      {"a = 1 or b = 12 is always true", [] { return op(WH_LOR, {cmp(WH_CEQ, kA, num(1)), cmp(WH_CEQ, kB, num(12))}); },
       T, ""},
      {"b in (1, 12, 30) keeps 12", [] { return in(WH_IN, kB, {num(1), num(12), num(30)}); }, U, "B in (12)"},
      {"b in (1, 30)", [] { return in(WH_IN, kB, {num(1), num(30)}); }, F, ""},
      {"a in (1, 5)", [] { return in(WH_IN, kA, {num(1), num(5)}); }, T, ""},
      {"b in [21, 30]", [] { return in(WH_IN, kB, {rng(WH_RANB, num(21), num(30))}); }, F, ""},
      {"b in (20, 30]", [] { return in(WH_IN, kB, {rng(WH_RANH, num(20), num(30))}); }, F, ""},
      {"b in [20, 30]", [] { return in(WH_IN, kB, {rng(WH_RANB, num(20), num(30))}); }, U, "B in (20 thru 30)"},
      {"b in [5, 25]", [] { return in(WH_IN, kB, {rng(WH_RANB, num(5), num(25))}); }, T, ""},
      {"b < 10", [] { return cmp(WH_CLT, kB, num(10)); }, F, ""},
      {"b >= 10", [] { return cmp(WH_CGE, kB, num(10)); }, T, ""},
      {"c = 'cat'", [] { return cmp(WH_CEQ, kC, str("cat")); }, F, ""},
      {"c = 'emu'", [] { return cmp(WH_CEQ, kC, str("emu")); }, U, "(C='emu')"},
      {"c = '' stays", [] { return cmp(WH_CEQ, kC, str("")); }, U, "(C='')"},
  };
  // Statistics counted over fewer rows than the table holds, or holding no range, decide nothing.
  {
    // An eleventh row makes the stored count of 10 too small. b = 2 lies below the low key 10 and
    // would be false by the range, but the uncounted row might hold 2, so the outcome has to stay
    // open.
    rows({{1, "dog"}});
    Tree t(cmp(WH_CEQ, kB, num(2)));
    uint32_t req = 0;
    ASSERT_EQ(whclassify(plan, t.root, &req), 0);
    // whidxstat may replace the root, so it gets a copy of the pointer. With an undecided single
    // condition the node stays where it is, which is why t can still release it and the second
    // call can use it again.
    wh_node_t *n = t.root;
    int32_t out = -1;
    ASSERT_EQ(whidxstat(plan, &n, &out), 0);
    EXPECT_EQ(out, U);
    // The row count is now right at 11, so only the reversed range, low key 20 above high key 10,
    // is left to stop a decision.
    keystat("IB", numkey(20), numkey(10), 11, 10);
    ASSERT_EQ(whidxstat(plan, &n, &out), 0);
    EXPECT_EQ(out, U);
    // All three indexes get statistics counted over 11 rows. The case loop below needs this: with
    // the old count of 10 each of its outcomes would be undecided.
    keystat("IA", numkey(1), numkey(1), 11, 1);
    keystat("IB", numkey(10), numkey(20), 11, 10);
    keystat("IC", {'d', 'o', 'g', ' ', ' ', ' '}, {'m', 'o', 'u', 's', 'e', ' '}, 11, 5);
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Held as a bare pointer until whidxstat has run, since that call can release parts of the
    // tree and set t to null. A Tree made earlier would keep the old root and release it a second
    // time.
    wh_node_t *t = c.make();
    uint32_t req = 0;
    ASSERT_EQ(whclassify(plan, t, &req), 0);
    int32_t out = -1;
    ASSERT_EQ(whidxstat(plan, &t, &out), 0);
    // Takes over whatever the pruning left, which may be a lone child of the former root or
    // nothing.
    Tree left(t);
    EXPECT_EQ(out, c.outcome);
    EXPECT_EQ(t == nullptr, std::string(c.left).empty());
    if (t != nullptr) {
      char *text = nullptr;
      ASSERT_EQ(whtotext(&t, &text), 0);
      EXPECT_EQ(std::string(text), c.left);
      hsfree(text);
    }
  }
}

// ---- Counters and strategy ------------------------------------------------------------------------------

// The key-order strategies (EVAL3, EVAL4) read their indexes in key order over the whole table, which the
// indexes here do through their hybrid part.
TEST_F(WhPlan, CountersAndStrategies) {
  index("IA", {kA}, DA_IXF_IDX | DA_IXF_HYB);
  index("IB", {kB}, DA_IXF_IDX | DA_IXF_HYB);
  // No rows are written in this test, so these figures are what tells the two indexes apart: IA
  // has 100 keys for 100 rows, one row a key, and IB has 10 keys, about ten rows each.
  keystat("IA", numkey(0), numkey(100), 100, 100);  // nearly unique
  keystat("IB", numkey(0), numkey(100), 100, 10);
  struct Case {
    const char *what;
    std::function<wh_node_t *()> make;
    uint32_t request;
    uint32_t flags;
    // nconds counts the conditions in the index tree. nsingle leaves out a ne 5 but includes
    // ranges and IN lists, and nsingleeq counts only plain equalities. For a = 5 or b in (1, 2)
    // that makes 2, 2 and 1.
    int nconds, nsingle, nsingleeq;
    // The tree answered through indexes and the tree left for checking row by row. In the costing
    // case a = 5 stays with the index and b = 7 moves to the residual, because following a second
    // index gains little after a nearly unique key.
    const char *idx, *residual;
  };
  const std::vector<Case> cases = {
      {"a = 5 alone, probing asked", [] { return cmp(WH_CEQ, kA, num(5)); }, WH_REQ_PROBE, EVAL3 | WH_IDXPLAN, 1, 1, 1,
       "(A=5)", ""},
      {"a = 5 and b < 3, probing asked", [] { return op(WH_LAND, {cmp(WH_CEQ, kA, num(5)), cmp(WH_CLT, kB, num(3))}); },
       WH_REQ_PROBE, EVAL4 | WH_IDXPLAN, 2, 2, 1, "((A=5) and (B<3))", ""},
      {"a = 5 or b in (1, 2)", [] { return op(WH_LOR, {cmp(WH_CEQ, kA, num(5)), in(WH_IN, kB, {num(1), num(2)})}); }, 0,
       EVAL1 | WH_IDXPLAN | WH_SEGLIST, 2, 2, 1, "((A=5) or B in (1, 2))", ""},
      {"a ne 5", [] { return cmp(WH_CNE, kA, num(5)); }, 0, EVAL1 | WH_IDXPLAN, 1, 0, 0, "(A not = 5)", ""},
      {"costing: a = 5 and b = 7 keeps the nearly unique a",
       [] { return op(WH_LAND, {cmp(WH_CEQ, kA, num(5)), cmp(WH_CEQ, kB, num(7))}); }, WH_REQ_COST,
       EVAL3 | EVAL2 | WH_IDXPLAN, 1, 1, 1, "(A=5)", "(B=7)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    wh_node_t *t = c.make();
    uint32_t req = c.request;
    ASSERT_EQ(whclassify(plan, t, &req), 0);
    // Puts the plan into the state the strategy step starts from: the whole clause as index tree
    // and no residual. The one plan serves every case, so flags and probe are cleared too, or bits
    // of an earlier case would show up in the comparison.
    plan->idxtree = t;
    plan->root = nullptr;
    plan->flags = 0;
    plan->probe = nullptr;
    ASSERT_EQ(whstrategy(plan, &req, nullptr), 0);
    // The strategy may have split or replaced the tree, so ownership is taken from the plan's two
    // pointers and not from t. The next line clears them, leaving each tree with one owner.
    Tree idx(plan->idxtree), res(plan->root);
    plan->idxtree = plan->root = nullptr;
    EXPECT_EQ(plan->flags, c.flags);
    EXPECT_EQ(idx->plan->nconds, c.nconds);
    EXPECT_EQ(idx->plan->nsingle, c.nsingle);
    EXPECT_EQ(idx->plan->nsingleeq, c.nsingleeq);
    auto text = [](wh_node_t *n) {
      if (n == nullptr) return std::string();
      char *s = nullptr;
      // An EXPECT, because ASSERT returns without a value and cannot be used in a lambda that
      // returns a string. The null check below keeps a failed call from building a string out of a
      // null pointer.
      EXPECT_EQ(whtotext(&n, &s), 0);
      std::string r(s != nullptr ? s : "");
      hsfree(s);
      return r;
    };
    EXPECT_EQ(text(idx.root), c.idx);
    EXPECT_EQ(text(res.root), c.residual);
    if ((c.flags & EVAL3) != 0) {
      // For EVAL3 the plan's probe points at the root of the index tree itself and does not own a
      // separate node. It is compared while idx still holds that tree.
      EXPECT_EQ(plan->probe, idx.root);
    }
  }
  // A leaf without usability cannot be counted.
  Tree bad(cmp(WH_CEQ, kE, str("x")));
  uint32_t req = 0;
  // Classification accepts the condition on E and merely gives it usability 0, as E has no index.
  // The counting step is the one that refuses it, so such leaves have to be moved out of the index
  // tree before counting.
  ASSERT_EQ(whclassify(plan, bad.root, &req), 0);
  EXPECT_EQ(whcount(plan, bad.root, 0), WH_RC_BADTREE);
}

// A segmented B-tree alone is searched segment by segment only (it has no key order over the whole table), so
// a clause on it stays with the segment strategy EVAL1 even where probing or costing would choose a key-order
// one; a clause that also needs it, next to a hybrid index, likewise.
TEST_F(WhPlan, KeyOrderStrategiesNeedAnIndexReadInKeyOrder) {
  index("IA", {kA}, DA_IXF_IDX | DA_IXF_HYB);
  index("IB", {kB});
  // Both indexes get the same figures, one row a key. A difference in strategy between them then
  // comes from the kind of index and not from cost.
  keystat("IA", numkey(0), numkey(100), 100, 100);
  keystat("IB", numkey(0), numkey(100), 100, 100);
  struct Case {
    const char *what;
    std::function<wh_node_t *()> make;
    // The last case is the control: the same probing request on the hybrid IA does get EVAL3. In a
    // = 5 and b < 3 the hybrid index does not help, as the segmented IB is needed as well and
    // pulls the whole clause to EVAL1.
    uint32_t request, flags;
  } cases[] = {
      {"b = 5, probing asked", [] { return cmp(WH_CEQ, kB, num(5)); }, WH_REQ_PROBE, EVAL1 | WH_IDXPLAN | WH_SEGLIST},
      {"b = 5, costing", [] { return cmp(WH_CEQ, kB, num(5)); }, WH_REQ_COST, EVAL1 | WH_IDXPLAN | WH_SEGLIST},
      {"a = 5 and b < 3, probing asked", [] { return op(WH_LAND, {cmp(WH_CEQ, kA, num(5)), cmp(WH_CLT, kB, num(3))}); },
       WH_REQ_PROBE, EVAL1 | WH_IDXPLAN | WH_SEGLIST},
      {"a = 5, probing asked", [] { return cmp(WH_CEQ, kA, num(5)); }, WH_REQ_PROBE, EVAL3 | WH_IDXPLAN},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    wh_node_t *t = c.make();
    uint32_t req = c.request;
    ASSERT_EQ(whclassify(plan, t, &req), 0);
    plan->idxtree = t;
    plan->root = nullptr;
    plan->flags = 0;
    plan->probe = nullptr;
    ASSERT_EQ(whstrategy(plan, &req, nullptr), 0);
    // Only the flags are compared here, but both trees still have to be taken from the plan and
    // released before the next case puts in its own.
    Tree idx(plan->idxtree), res(plan->root);
    plan->idxtree = plan->root = nullptr;
    EXPECT_EQ(plan->flags, c.flags);
  }
}

// Calls the probe decision directly with hand-made requests. In the cases that start undecided,
// WH_PROBE_CHOSEN needs WH_PROBE_POSSIBLE, a condition on the probe column, a zero count and no
// residual tree; failing one of them sets WH_PROBE_DECIDED alone.
TEST_F(WhPlan, ProbeDecision) {
  index("IA", {kA});
  struct Case {
    const char *what;
    uint32_t flags;
    int32_t column, count;
    bool residual;
    std::function<wh_node_t *()> make;
    // The return value does not say by itself that probing was chosen. A request with only
    // WH_PROBE_ASKED also returns 1, yet it comes back with WH_PROBE_REFUSED and the plan gets no
    // EVAL5. Code that uses the result has to look at the flags.
    int answer;
    uint32_t after;
    bool eval5;
  };
  // The last case enters with the decision already made. It keeps the choice and sets EVAL5 in the
  // plan again even though a residual tree is present, while the same residual tree prevents the
  // choice in the case before it.
  const std::vector<Case> cases = {
      {"not asked", 0, kA, 0, false, [] { return cmp(WH_CEQ, kA, num(1)); }, 0, 0, false},
      {"possible, on the probe column", WH_PROBE_POSSIBLE, kA, 0, false, [] { return cmp(WH_CEQ, kA, num(1)); }, 1,
       WH_PROBE_POSSIBLE | WH_PROBE_CHOSEN | WH_PROBE_DECIDED, true},
      {"possible, another column", WH_PROBE_POSSIBLE, kB, 0, false, [] { return cmp(WH_CEQ, kA, num(1)); }, 0,
       WH_PROBE_POSSIBLE | WH_PROBE_DECIDED, false},
      {"possible, a count", WH_PROBE_POSSIBLE, kA, 1, false, [] { return cmp(WH_CEQ, kA, num(1)); }, 0,
       WH_PROBE_POSSIBLE | WH_PROBE_DECIDED, false},
      {"asked only: refused", WH_PROBE_ASKED, kA, 0, false, [] { return cmp(WH_CEQ, kA, num(1)); }, 1,
       WH_PROBE_ASKED | WH_PROBE_REFUSED | WH_PROBE_DECIDED, false},
      {"a residual tree leaves it undecided", WH_PROBE_POSSIBLE, kA, 0, true, [] { return cmp(WH_CEQ, kA, num(1)); },
       0, WH_PROBE_POSSIBLE | WH_PROBE_DECIDED, false},
      {"chosen before", WH_PROBE_POSSIBLE | WH_PROBE_CHOSEN | WH_PROBE_DECIDED, kA, 0, true,
       [] { return cmp(WH_CEQ, kA, num(1)); }, 1, WH_PROBE_POSSIBLE | WH_PROBE_CHOSEN | WH_PROBE_DECIDED, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Tree t(c.make());
    Tree r(c.residual ? num(1) : nullptr);
    uint32_t req = 0;
    ASSERT_EQ(whclassify(plan, t.root, &req), 0);
    // whstrategy, after which the counters were found filled in the strategy test, is not run
    // here, so they are filled by a direct call before the decision.
    ASSERT_EQ(whcount(plan, t.root, 0), 0);
    // The plan only borrows the two trees; t and r release them at the end of the iteration. The
    // pointers are therefore cleared again at the bottom of the loop.
    plan->idxtree = t.root;
    plan->root = r.root;
    plan->flags = 0;
    wh_probe_t p{c.flags, c.column, c.count};
    EXPECT_EQ(whprobedec(&p, plan), c.answer);
    EXPECT_EQ(p.flags, c.after);
    EXPECT_EQ((plan->flags & EVAL5) != 0, c.eval5);
    plan->idxtree = plan->root = nullptr;
  }
}

}  // namespace

// ---- Index opening and keys -----------------------------------------------------------------------------

class WhKeys : public WhPlan {
 protected:
  // Adds 40 rows and two threads to the planner fixture. A runs through i % 7, so it holds 0 to 6
  // with each value five or six times, and C alternates between x and y. The character set
  // services are started for the test that transcodes literals.
  void SetUp() override {
    WhPlan::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(hsnlsinit(), 0);
    std::vector<std::pair<double, std::string>> rs;
    for (int i = 1; i <= 40; ++i) rs.push_back({static_cast<double>(i % 7), i % 2 ? "x" : "y"});
    rows(rs);
    plan->threads = 2;
  }
  // The converter hangs on the plan, so it has to be released before the base TearDown frees the
  // plan. The plan may be null if SetUp failed early.
  void TearDown() override {
    if (plan != nullptr && plan->xcoder != nullptr) {
      qv_ext_t *nls = hsnlssess();
      hsnlsconvfree(nls, plan->xcoder);
      plan->xcoder = nullptr;
    }
    WhPlan::TearDown();
  }
  // A finished index over the table's rows (a segmented B-tree unless flags say otherwise).
  void build(const char *name, const std::vector<int32_t> &cols, uint32_t flags = IX_CR_BTREE | IX_CR_MAIN) {
    da_idxname_t ix;
    ix.len = static_cast<uint16_t>(std::strlen(name));
    std::memcpy(ix.name, name, ix.len);
    ix_upd_t *h = nullptr;
    ASSERT_EQ(ixcreat(fid, &ix, flags, static_cast<int32_t>(cols.size()), cols.data(), nullptr, nullptr, 64, &h), 0);
    const int64_t n = fid->hdr->rows;
    std::vector<uint8_t> buf(static_cast<size_t>(n) * kRow);
    da_iocb_t *cb = nullptr;
    ASSERT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS, &cb), 0);
    da_iovec_t el;
    el.buf = buf.data();
    ASSERT_EQ(DASETBUF(cb, &el, static_cast<int32_t>(buf.size())), 0);
    el.count = static_cast<int32_t>(n);
    // Row positions count from 1. The same 1 goes to IXADD as the number of the first row, and the
    // two have to agree or the keys would point at the wrong rows.
    el.pos = 1;
    ASSERT_EQ(DAREADV(cb, 1), 0);
    ASSERT_EQ(DAFREEIOCB(cb), 0);
    int32_t count = static_cast<int32_t>(n);
    ASSERT_EQ(h->IXADD(h, buf.data(), 1, &count), 0);
    ix_stat_t st;
    ASSERT_EQ(h->IXFINISH(h, n, &st), 0);
  }
  // Returns its argument so that building, classifying and wrapping in a Tree fit into one
  // expression. It uses EXPECT because a function with a return value cannot use ASSERT.
  wh_node_t *classified(wh_node_t *t) {
    uint32_t req = 0;
    EXPECT_EQ(whclassify(plan, t, &req), 0);
    return t;
  }
  // A thread's key buffer holds the low or only key at offset 0 and the high key at the key length
  // rounded by whkeyround. Reading the second key at the bare key length would go wrong whenever
  // rounding adds bytes.
  std::string key(wh_node_t *leaf, int thread, int which) {
    const auto *b = static_cast<const uint8_t *>(leaf->plan->work[thread].keybuf);
    const int32_t off = which == 0 ? 0 : whkeyround(leaf->plan->keylen);
    return std::string(reinterpret_cast<const char *>(b + off), static_cast<size_t>(leaf->plan->keylen));
  }
  // Built from iterators, since a numeric key may contain zero bytes that would end a C string. As
  // a std::string it can be joined with text to form the expected composite key.
  static std::string nk(double d) {
    std::vector<uint8_t> k = numkey(d);
    return std::string(k.begin(), k.end());
  }
};

TEST_F(WhKeys, SharedOpensAndTheirOwner) {
  // Both halves of the OR use the same index, which is what makes sharing possible. The caller
  // supplies the list of opens, and whidxprep looks there before it opens an index again.
  build("IA", {kA});
  Tree t(classified(op(WH_LOR, {cmp(WH_CEQ, kA, num(1)), cmp(WH_CEQ, kA, num(3))})));
  wh_openidx_t opens[WH_MAXOPENS];
  int32_t nopens = 0;
  ASSERT_EQ(whidxprep(plan, t.root, 1, opens, &nopens), 0);
  const wh_nodeplan_t *a = whgetkid(t.root, 0)->plan, *b = whgetkid(t.root, 1)->plan;
  EXPECT_EQ(nopens, 1);
  EXPECT_NE(a->openidx, nullptr);
  EXPECT_EQ(a->openidx, b->openidx);
  // Exactly one of the users carries WH_PF_OWNIDX, here the first, and the other borrows the same
  // pointer. With the flag on both, one open index would have two owners.
  EXPECT_NE(a->flags & WH_PF_OWNIDX, 0u);
  EXPECT_EQ(b->flags & WH_PF_OWNIDX, 0u);
  EXPECT_EQ(a->openseq, 1);
  EXPECT_EQ(b->openseq, 2);
  // This counts the conditions that use an index, not the real opens: it is 2 here while nopens is
  // 1. The sequence numbers 1 and 2 follow the same count.
  EXPECT_EQ(plan->idxopens, 2);
  EXPECT_EQ(a->nthreads, 2);
  // Keys per thread, in the order-preserving form.
  int32_t nkeys = 0;
  // Uses thread 1, the second of the two, and the second leaf, which only borrows the index. A key
  // of 3 shows that key building depends on the leaf's own literal and not on who owns the open.
  ASSERT_EQ(whmkkey(whgetkid(t.root, 1), 1, nullptr, &nkeys), 0);
  EXPECT_EQ(nkeys, 1);
  EXPECT_EQ(key(whgetkid(t.root, 1), 1, 0), nk(3));
}

TEST_F(WhKeys, CompositeKeysOverValueSets) {
  build("IAC", {kA, kC});
  Tree t(classified(op(WH_LAND, {in(WH_IN, kA, {num(1), num(2)}), in(WH_IN, kC, {str("x"), str("y"), str("z")})})));
  wh_node_t *head = whgetkid(t.root, 0);
  ASSERT_EQ(idxname(head->plan->chosen), "IAC");
  ASSERT_EQ(head->plan->nkeycols, 2);
  // Passing no list of opens is allowed when a test has no interest in sharing.
  ASSERT_EQ(whidxprep(plan, t.root, 1, nullptr, nullptr), 0);
  EXPECT_EQ(head->plan->setcols, 2);
  // Two values for A times three for C give 6 keys. The head of the composite holds this product
  // for all key columns, so the second condition needs no keys of its own.
  EXPECT_EQ(head->plan->combos, 6);
  // Every combination of the two sets, through the thread's counters.
  auto *ctr = static_cast<int32_t *>(head->plan->work[0].counters);
  // The counters come in pairs for each key column: the current position, then the last position.
  // Two values for A give a last position of 1, and three for C give 2. Positions count from 0.
  EXPECT_EQ(ctr[1], 1);
  EXPECT_EQ(ctr[3], 2);
  std::vector<std::string> keys;
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 3; ++j) {
      // The test moves the positions itself, and whmkkey builds the key they select. With the
      // second column running fastest, the entry for i and j lands at 3 * i + j, so keys[5] is i =
      // 1, j = 2, the value 2 followed by z.
      ctr[0] = i;
      ctr[2] = j;
      int32_t n = 0;
      ASSERT_EQ(whmkkey(head, 0, nullptr, &n), 0);
      keys.push_back(key(head, 0, 0));
    }
  }
  EXPECT_EQ(keys[0], nk(1) + "x     ");
  EXPECT_EQ(keys[5], nk(2) + "z     ");
  // A range may only be the first key column.
  wh_node_t *cond = whgetkid(t.root, 1);
  wh_node_t *set = whgetkid(cond, 1);
  for (int i = 0; i < 3; ++i) whfree(&set->u.op.kids[i], nullptr, nullptr);
  // Releasing the children leaves the count at 3. It has to be zero before the range goes into
  // slot 0, or the set would still claim two children that are now null.
  set->u.op.count = 0;
  ASSERT_EQ(whsetkid(set, 0, rng(WH_RANB, str("a"), str("m"))), 0);
  // The tree is not classified again after this change by hand, so the class is set to that of an
  // IN with a range. Otherwise key building would still treat the column as a set of single
  // values.
  cond->plan->keyclass = 3;
  // Position 0 is the only one that exists in the new set; the loop above left the second column
  // at 2.
  ctr[0] = ctr[2] = 0;
  int32_t n = 0;
  EXPECT_EQ(whmkkey(head, 0, nullptr, &n), WH_RC_NOKEY);
}

TEST_F(WhKeys, RangesValueListsAndLiteralsThatCannotBeTranscoded) {
  build("IA", {kA});
  build("IC", {kC});
  // A range on a single-column index: a low and a high key.
  Tree r(classified(in(WH_IN, kA, {rng(WH_RANB, num(2), num(5))})));
  ASSERT_EQ(whidxprep(plan, r.root, 1, nullptr, nullptr), 0);
  int32_t n = 0;
  ASSERT_EQ(whmkkey(r.root, 0, nullptr, &n), 0);
  // One call yields both ends of the range, and the count tells the caller that the second key in
  // the buffer is valid. For a single value the count is 1, as seen above.
  EXPECT_EQ(n, 2);
  EXPECT_EQ(key(r.root, 0, 0), nk(2));
  EXPECT_EQ(key(r.root, 0, 1), nk(5));
  // A value list walks one element per call.
  Tree vl(classified(in(WH_IN, kC, {setc({"p", "qq"}, 4)})));
  ASSERT_EQ(whidxprep(plan, vl.root, 1, nullptr, nullptr), 0);
  // The calls advance through the list without any counter set by the test: p, then qq, then
  // WH_RC_NOKEY as the end mark. The elements are 4 bytes wide in the list and come out padded to
  // the 6 bytes of the column.
  ASSERT_EQ(whmkkey(vl.root, 1, nullptr, &n), 0);
  EXPECT_EQ(key(vl.root, 1, 0), "p     ");
  ASSERT_EQ(whmkkey(vl.root, 1, nullptr, &n), 0);
  EXPECT_EQ(key(vl.root, 1, 0), "qq    ");
  EXPECT_EQ(whmkkey(vl.root, 1, nullptr, &n), WH_RC_NOKEY);
  // Text literals in another encoding are transcoded into the table's; one that has no form there names no
  // key and is refused rather than turned into a key of zeros.
  plan->notordered = 1;
  plan->whencnum = 20;
  plan->tabencnum = 29;
  Tree ok(classified(cmp(WH_CEQ, kC, str("caf\xC3\xA9"))));
  ASSERT_EQ(whidxprep(plan, ok.root, 1, nullptr, nullptr), 0);
  ASSERT_EQ(whmkkey(ok.root, 0, nullptr, &n), 0);
  // The last letter takes two bytes in the literal and one in the key. Padding therefore has to
  // follow transcoding: four bytes of text plus two blanks make the 6 byte key.
  EXPECT_EQ(key(ok.root, 0, 0), "caf\xE9  ");
  Tree bad(classified(cmp(WH_CEQ, kC, str("\xE2\x82\xAC"))));
  // The refusal comes from whidxprep, before any key is asked for, so a caller has to check the
  // result of preparation and must not go on to whmkkey.
  EXPECT_EQ(whidxprep(plan, bad.root, 1, nullptr, nullptr), WH_RC_NOKEY);
}

TEST_F(WhKeys, TheTwentySixthIndexIsOpenedButNotShared) {
  std::vector<std::string> names;
  for (int i = 0; i < 26; ++i) {
    names.push_back("I" + std::to_string(i));
    build(names.back().c_str(), {kA});
  }
  // One leaf per index, and a second leaf on the last one.
  std::vector<wh_node_t *> leaves;
  // The literals only make the leaves distinct. With 26 indexes and 27 leaves, the first 25 leaves
  // fill the list of opens and leaves 25 and 26 are both left for the last index.
  for (int i = 0; i < 27; ++i) leaves.push_back(cmp(WH_CEQ, kA, num(i)));
  Tree t(classified(opv(WH_LOR, leaves)));
  // All 26 indexes are on A, so classification has no reason to spread the leaves over them. The
  // choice is set by hand, and std::min sends leaf 26 to the same index as leaf 25.
  for (int i = 0; i < 27; ++i) {
    da_icbpub_t *pub = nullptr;
    const std::string &nm = names[static_cast<size_t>(std::min(i, 25))];
    ASSERT_EQ(daqueryicb(fid, nm.c_str(), static_cast<int>(nm.size()), &pub), 0);
    whgetkid(t.root, i)->plan->chosen = pub;
  }
  wh_openidx_t opens[WH_MAXOPENS];
  int32_t nopens = 0;
  ASSERT_EQ(whidxprep(plan, t.root, 1, opens, &nopens), 0);
  EXPECT_EQ(nopens, WH_MAXOPENS);
  const wh_nodeplan_t *p25 = whgetkid(t.root, 25)->plan, *p26 = whgetkid(t.root, 26)->plan;
  // Both leaves name the same index, but the full list has no entry for it, so the second leaf
  // cannot find the first one's open. Each opens the index for itself and has to own it, unlike
  // the two leaves in the shared case.
  EXPECT_NE(p25->openidx, p26->openidx);
  EXPECT_NE(p25->flags & WH_PF_OWNIDX, 0u);
  EXPECT_NE(p26->flags & WH_PF_OWNIDX, 0u);
  EXPECT_EQ(plan->idxopens, 27);
}

// Rows added and indexed after an index's statistics were stored never get pruned by them: for every kind of
// index, conditions on the new values (a number above the old range, a missing value) stay open or true.
TEST_F(WhKeys, KeyStatisticsNeverPruneRowsAddedLater) {
  struct Kind {
    const char *name;
    uint32_t flags;
  };
  const Kind kinds[] = {{"SEG", IX_CR_BTREE | IX_CR_MAIN}, {"GLB", IX_CR_GLOBAL | IX_CR_TABLE100},
                        {"HYB", IX_CR_HYBRID | IX_CR_MAIN}};
  // Each index built, with the statistics of its rows (A from 0 to 6) stored as the table's index layer does.
  for (const Kind &k : kinds) {
    build(k.name, {kA}, k.flags);
    // The table has 40 rows with A from 0 to 6, so these figures describe it exactly: 7 distinct
    // keys over all rows. They are stored by hand after the index has been built.
    keystat(k.name, numkey(0), numkey(6), fid->hdr->rows, 7);
  }
  for (const Kind &k : kinds) {
    SCOPED_TRACE(k.name);
    da_icbpub_t *pub = nullptr;
    ASSERT_EQ(daqueryicb(fid, k.name, 3, &pub), 0);
    wh_node_t *t = classified(cmp(WH_CEQ, kA, num(50)));
    // All three indexes are on A and classification would settle on one of them. Setting the
    // choice by hand makes each kind go through the statistics check.
    t->plan->chosen = pub;
    int32_t out = -1;
    ASSERT_EQ(whidxstat(plan, &t, &out), 0);
    Tree left(t);
    // Before the append, 50 lies above the high key 6 and is rightly ruled out. This shows that
    // the statistics are in use, without which the later checks would pass even if pruning never
    // happened.
    EXPECT_EQ(out, WH_ALWAYS_FALSE) << pub->statA << " " << pub->statB;
  }
  // The new rows, then each index appended with them.
  const int64_t before = fid->hdr->rows;
  // Both new values fall outside the stored range of 0 to 6: 50 above it and the missing value
  // below it, since missing sorts before every number.
  rows({{50, "n"}, {missval(), "m"}});
  const int64_t after = fid->hdr->rows;
  std::vector<uint8_t> buf(static_cast<size_t>(after - before) * kRow);
  {
    da_iocb_t *cb = nullptr;
    ASSERT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS | DA_IOF_RANDOM, &cb), 0);
    da_iovec_t el;
    el.buf = buf.data();
    ASSERT_EQ(DASETBUF(cb, &el, static_cast<int32_t>(buf.size())), 0);
    el.count = static_cast<int32_t>(after - before);
    // With 40 rows before the append, the two new rows are 41 and 42. Only these are read, and the
    // same first row number goes to IXADD below.
    el.pos = before + 1;
    ASSERT_EQ(DAREADV(cb, 1), 0);
    ASSERT_EQ(DAFREEIOCB(cb), 0);
  }
  for (const Kind &k : kinds) {
    SCOPED_TRACE(k.name);
    da_idxname_t ix;
    ix.len = 3;
    std::memcpy(ix.name, k.name, 3);
    ix_upd_t *u = nullptr;
    ASSERT_EQ(ixappnd(fid, &ix, 0, nullptr, 64, &u), 0);
    int32_t count = static_cast<int32_t>(after - before);
    ASSERT_EQ(u->IXADD(u, buf.data(), before + 1, &count), 0);
    ix_stat_t st;
    // IXFINISH gets the table's total of 42 rows, not the 2 just added, the same meaning the count
    // has when an index is first built.
    ASSERT_EQ(u->IXFINISH(u, after, &st), 0);
  }
  for (const Kind &k : kinds) {
    SCOPED_TRACE(k.name);
    da_icbpub_t *pub = nullptr;
    ASSERT_EQ(daqueryicb(fid, k.name, 3, &pub), 0);
    // One value above the old range, one below it and one inside it. Each occurs in the table, so
    // false would lose rows, while undecided is acceptable whether or not the stored range has
    // been widened.
    for (double v : {50.0, missval(), 3.0}) {
      wh_node_t *t = classified(cmp(WH_CEQ, kA, num(v)));
      t->plan->chosen = pub;
      int32_t out = -1;
      ASSERT_EQ(whidxstat(plan, &t, &out), 0);
      Tree left(t);
      EXPECT_NE(out, WH_ALWAYS_FALSE) << v;
    }
    // A value no row holds may be decided false, but only from a range that covers every row.
    wh_node_t *t = classified(cmp(WH_CGT, kA, num(50)));
    t->plan->chosen = pub;
    int32_t out = -1;
    ASSERT_EQ(whidxstat(plan, &t, &out), 0);
    Tree left(t);
    EXPECT_NE(out, WH_ALWAYS_TRUE);
  }
}
