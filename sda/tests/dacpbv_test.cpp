// Partition-by-value ranges: WHERE trees over the columns of a real table turned into partition columns and
// member bounds, with the refusals and the order of the members' ranges.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "dacdf_test.h"
#include "dacpbv.h"
#include "dacrng.h"
#include "hsnlsops.h"
#include "hsmem.h"
#include "hsnls.h"
#include "vvgcb.h"
#include "whfntab.h"
#include "whnode.h"

using namespace dactest;

namespace {

// Tree builders: nodes come from the WHERE pool and are freed with the tree.
wh_node_t *leaf(int16_t kind) {
  // The node is returned even when whnewnode reports an error: the EXPECT only records the
  // failure, and the next line already writes to the node.
  wh_node_t *n = nullptr;
  EXPECT_EQ(whnewnode(&n), 0);
  n->kind = kind;
  return n;
}
// The name's length is kept beside it, so the copy carries no terminating zero. Case is left as
// given, and the cases look up "id" as well as "ID".
wh_node_t *col(const char *name) {
  wh_node_t *n = leaf(WH_NAME);
  n->u.name.namelen = static_cast<int16_t>(std::strlen(name));
  std::memcpy(n->u.name.name, name, static_cast<size_t>(n->u.name.namelen));
  return n;
}
wh_node_t *num(double v) {
  wh_node_t *n = leaf(WH_LITN);
  n->u.litn.value = v;
  // The literal's type shows in the sign of vtype: -8 for a number here, and the positive byte
  // length for a text in chr.
  n->vtype = -8;
  return n;
}
wh_node_t *chr(const char *t) {
  wh_node_t *n = leaf(WH_LITC);
  n->u.litc.len = static_cast<int32_t>(std::strlen(t));
  std::memcpy(n->u.litc.buf, t, static_cast<size_t>(n->u.litc.len));
  // text points at the node's own copy, so the literal does not depend on the caller's string.
  n->u.litc.text = n->u.litc.buf;
  n->vtype = static_cast<int16_t>(n->u.litc.len);
  return n;
}
// Kids are set in list order, which is operand order, so 20 > ID and ID < 20 are different trees.
// A chained comparison has a third kid that holds only its right operand: 5 < ID < 9 is a WH_CLT
// of 5, ID and another WH_CLT whose one kid is 9.
wh_node_t *op(int16_t kind, std::initializer_list<wh_node_t *> kids) {
  wh_node_t *n = leaf(kind);
  int32_t i = 0;
  for (wh_node_t *k : kids) EXPECT_EQ(whsetkid(n, i++, k), 0);
  return n;
}
// A negative constant is a negation over a positive literal, so -5 is WH_ANEG over 5, and whoever
// reads a bound has to look through that node.
wh_node_t *neg(wh_node_t *k) { return op(WH_ANEG, {k}); }
// Frees the node with all the kids hung under it. whfree gets the address of this function's own
// copy, so the caller's pointer keeps its old value and must not be used again.
void drop(wh_node_t *t) { whfree(&t, nullptr, nullptr); }

// Copies the bytes because the bounds sit in plain byte arrays, which need not be aligned for a
// double.
double dbl(const void *p) {
  double d;
  std::memcpy(&d, p, 8);
  return d;
}

// Gives each test an open, empty table T with two columns: ID, numeric and column 1, and TAG,
// character of width 8 and column 2. The tests use it for its column definitions and its encoding
// and write no rows to it.
class DacPbv : public datest::LibTest {
 protected:
  void SetUp() override {
    datest::LibTest::SetUp();
    // A fatal failure in the base SetUp only leaves that function, so it has to be asked for here
    // before lib is used.
    if (HasFatalFailure()) return;
    da_openreq_t r = datest::request("T", 1);
    ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
    Cols c;
    ASSERT_EQ(DADEFVARS(fid, 2, c.d.data()), 0);
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped early, and then fid may still be null. The table is
    // closed before the base class takes its own state down.
    if (fid != nullptr) {
      EXPECT_EQ(DACLOSE(fid), 0);
    }
    datest::LibTest::TearDown();
  }
  da_fid_t *fid = nullptr;
};

// One member's clause: the columns it names, then its bounds.
TEST_F(DacPbv, OneClauseCases) {
  struct Case {
    const char *name;
    wh_node_t *tree;
    // The status expected from whichever of dacpvcols and dacpvrange stops first; the test does
    // not tell which of the two refused.
    hs_rc_t want;
    // Flags of each bound, as the cases show them: low 0x10 for >=, 0x20 for >; high 0x2 for <,
    // 0x4 for <=; 0x1 on either side for no bound. Equality sets both sides with 0x8 added, so ID
    // = 5 gives low 0x18 and high 0xc.
    int32_t low = 0, high = 0;
    double lowv = 0, highv = 0;
    const char *text = nullptr;  // the bound text of a character column
  } cases[] = {
      {"ID >= 10 AND ID < 20", op(WH_LAND, {op(WH_CGE, {col("ID"), num(10)}), op(WH_CLT, {col("ID"), num(20)})}), 0,
       0x10, 0x2, 10, 20, nullptr},
      {"20 > ID AND ID >= 10", op(WH_LAND, {op(WH_CGT, {num(20), col("id")}), op(WH_CGE, {col("ID"), num(10)})}), 0,
       0x10, 0x2, 10, 20, nullptr},
      {"ID = 5", op(WH_CEQ, {col("ID"), num(5)}), 0, 0x18, 0xc, 5, 5, nullptr},
      {"ID > -5", op(WH_CGT, {col("ID"), neg(num(5))}), 0, 0x20, 0x1, -5, 0, nullptr},
      {"ID = -5", op(WH_CEQ, {col("ID"), neg(num(5))}), 0, 0x18, 0xc, -5, -5, nullptr},
      {"5 < ID < 9", op(WH_CLT, {num(5), col("ID"), op(WH_CLT, {num(9)})}), 0, 0x20, 0x2, 5, 9, nullptr},
      {"TAG = 'ABCDEFGHIJK' is cut to the column", op(WH_CEQ, {col("TAG"), chr("ABCDEFGHIJK")}), 0, 0x18, 0xc, 0, 0,
       "ABCDEFGH"},
      {"TAG <= 'AB' is blank-padded", op(WH_CLE, {col("TAG"), chr("AB")}), 0, 0x1, 0x4, 0, 0, "AB      "},
      {"ID > 10 AND ID > 12", op(WH_LAND, {op(WH_CGT, {col("ID"), num(10)}), op(WH_CGT, {col("ID"), num(12)})}),
       DA_RC_PVCLAUSE},
      {"ID >= 20 AND ID < 10", op(WH_LAND, {op(WH_CGE, {col("ID"), num(20)}), op(WH_CLT, {col("ID"), num(10)})}),
       DA_RC_PVRANGE},
      {"ID > 10 AND ID < 10", op(WH_LAND, {op(WH_CGT, {col("ID"), num(10)}), op(WH_CLE, {col("ID"), num(10)})}),
       DA_RC_PVRANGE},
      {"ID < 10 OR ID > 20", op(WH_LOR, {op(WH_CLT, {col("ID"), num(10)}), op(WH_CGT, {col("ID"), num(20)})}),
       DA_RC_PVCLAUSE},
      {"ID <> 3", op(WH_CNE, {col("ID"), num(3)}), DA_RC_PVCLAUSE},
      {"ID = ID", op(WH_CEQ, {col("ID"), col("ID")}), DA_RC_PVCLAUSE},
      {"NOPE = 1", op(WH_CEQ, {col("NOPE"), num(1)}), DA_RC_PVCOLUMN},
      {"ID = 'x'", op(WH_CEQ, {col("ID"), chr("x")}), DA_RC_PVTYPE},
      {"TAG = 1", op(WH_CEQ, {col("TAG"), num(1)}), DA_RC_PVTYPE},
      {"ID = 1 < 2 (a chain after equality)", op(WH_CEQ, {num(1), col("ID"), op(WH_CLT, {num(2)})}), DA_RC_PVCLAUSE},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    int32_t n = 0;
    da_pvcol_t *cols = nullptr;
    // The first step finds the partition columns of the clause. Only when it succeeds is there a
    // column array to build a range with, and rc is then replaced by the status of the range.
    hs_rc_t rc = dacpvcols(fid, c.tree, &n, &cols);
    if (rc == 0) {
      ASSERT_EQ(n, 1);
      uint8_t lowv[16] = {}, highv[16] = {};
      da_pvrange_t r;
      // dacpvrange writes the bound values through these pointers, so the storage must be in place
      // before the call.
      r.low = lowv;
      r.high = highv;
      da_pvctx_t ctx;
      ctx.table = fid;
      ctx.ncols = 1;
      ctx.cols = cols;
      ctx.ranges = &r;
      char *text = nullptr;
      rc = dacpvrange(&ctx, c.tree, 0, &text);
      // Bounds are looked at only when success was both wanted and got; any other mix is reported
      // by the comparison of rc with want below.
      if (rc == 0 && c.want == 0) {
        EXPECT_EQ(r.lowflags, c.low);
        EXPECT_EQ(r.highflags, c.high);
        if (c.text != nullptr) {
          EXPECT_EQ(cols[0].type, 2);
          EXPECT_EQ(cols[0].width, 8);
          // A clause without a low bound has its text in the high one: TAG <= 'AB' has low flags
          // 0x1, so highv is read, while TAG = 'ABCDEFGHIJK' has 0x18 and lowv is read.
          const void *v = (c.low & 1) ? highv : lowv;
          // The value fills the column's 8 bytes and has no terminating zero, so the length is
          // given and the padding is compared too.
          EXPECT_EQ(std::string(static_cast<const char *>(v), 8), c.text);
        } else {
          EXPECT_EQ(cols[0].type, 1);
          EXPECT_EQ(cols[0].width, 8);
          // Bit 0x1 means this side has no bound, so its value is not compared. ID > -5 has high
          // flags 0x1 and only its low value of -5 is checked.
          if (!(c.low & 1)) {
            EXPECT_EQ(dbl(lowv), c.lowv);
          }
          if (!(c.high & 1)) {
            EXPECT_EQ(dbl(highv), c.highv);
          }
        }
        ASSERT_NE(text, nullptr);
        EXPECT_GT(std::strlen(text), 0u);
      }
      if (text != nullptr) hsfree(text);
      // The finish comes before the delete because ctx.cols still points at the array. Both run
      // after a refused range as well, since dacpvcols had already handed the array over.
      dacpvfinish(&ctx);
      delete[] cols;
    }
    EXPECT_EQ(rc, c.want);
    drop(c.tree);
  }
}

// A function of the column: ID(name, column) with exactly the function name and the column.
wh_node_t *fcall(const char *fname, std::initializer_list<wh_node_t *> args) {
  // The function name is a node of its own kind and becomes kid 0 of the list, with the arguments
  // from kid 1 on: UPCASE(TAG) is a WH_FLST of UPCASE and TAG.
  wh_node_t *fn = leaf(WH_FNAM);
  fn->u.name.namelen = static_cast<int16_t>(std::strlen(fname));
  std::memcpy(fn->u.name.name, fname, static_cast<size_t>(fn->u.name.namelen));
  wh_node_t *n = leaf(WH_FLST);
  EXPECT_EQ(whsetkid(n, 0, fn), 0);
  int32_t i = 1;
  for (wh_node_t *k : args) EXPECT_EQ(whsetkid(n, i++, k), 0);
  return n;
}

// Partition columns given by a WHERE function of the column: the call is prepared, and its result class gives
// the partition value's type; the refusals of the other forms.
TEST_F(DacPbv, FunctionColumnCases) {
  struct Case {
    const char *name;
    wh_node_t *tree;
    hs_rc_t want;
    // Compared whenever dacpvcols succeeds, even if the range is refused later, which is why the
    // ABS(ID) = 'x' case gives 1 and 8 beside its refusal.
    int32_t type = 0, width = 0;
    const char *bound = nullptr;  // a character bound, else the numeric low bound
    double low = 0;
  } cases[] = {
      {"UPCASE(TAG) = 'ab'", op(WH_CEQ, {fcall("UPCASE", {col("TAG")}), chr("ab")}), 0, 2, 8, "ab      "},
      {"ABS(ID) >= 5", op(WH_CGE, {fcall("ABS", {col("ID")}), num(5)}), 0, 1, 8, nullptr, 5},
      {"ABS(ID) >= 1 AND ABS(ID) < 9",
       op(WH_LAND, {op(WH_CGE, {fcall("ABS", {col("ID")}), num(1)}), op(WH_CLT, {fcall("ABS", {col("ID")}), num(9)})}),
       0, 1, 8, nullptr, 1},
      {"ABS(ID) >= 0 AND ID < 10 (two forms of one column)",
       op(WH_LAND, {op(WH_CGE, {fcall("ABS", {col("ID")}), num(0)}), op(WH_CLT, {col("ID"), num(10)})}),
       DA_RC_PVCLAUSE},
      {"UPCASE(NOPE) = 'a'", op(WH_CEQ, {fcall("UPCASE", {col("NOPE")}), chr("a")}), DA_RC_PVCOLUMN},
      {"UPCASE(TAG, TAG) = 'a'", op(WH_CEQ, {fcall("UPCASE", {col("TAG"), col("TAG")}), chr("a")}), DA_RC_PVFUNC},
      {"UPCASE('a') = 'a'", op(WH_CEQ, {fcall("UPCASE", {chr("a")}), chr("a")}), DA_RC_PVFUNC},
      {"NOSUCHFN(ID) = 1", op(WH_CEQ, {fcall("NOSUCHFN", {col("ID")}), num(1)}), hs_rc(0x702)},
      {"ABS(ID) = 'x'", op(WH_CEQ, {fcall("ABS", {col("ID")}), chr("x")}), DA_RC_PVTYPE, 1, 8},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    int32_t n = 0;
    da_pvcol_t *cols = nullptr;
    hs_rc_t rc = dacpvcols(fid, c.tree, &n, &cols);
    if (rc == 0) {
      ASSERT_EQ(n, 1);
      // Bit 0x1 of the column's flags marks a partition value computed by a function, and fncode
      // then says which one.
      EXPECT_EQ(cols[0].flags & 0x1, 0x1);
      EXPECT_NE(cols[0].fncode, 0);
      EXPECT_EQ(cols[0].type, c.type);
      EXPECT_EQ(cols[0].width, c.width);
      uint8_t lowv[16] = {}, highv[16] = {};
      da_pvrange_t r;
      r.low = lowv;
      r.high = highv;
      da_pvctx_t ctx;
      ctx.table = fid;
      ctx.ncols = 1;
      ctx.cols = cols;
      ctx.ranges = &r;
      // The clause text is optional: a null pointer in its place asks for none.
      rc = dacpvrange(&ctx, c.tree, 0, nullptr);
      if (rc == 0) {
        if (c.bound != nullptr) {
          // The constant is stored as written and only padded; the function is not applied to it.
          // UPCASE(TAG) = 'ab' therefore keeps "ab" in lower case with six blanks.
          EXPECT_EQ(std::string(reinterpret_cast<const char *>(lowv), 8), c.bound);
        } else {
          EXPECT_EQ(dbl(lowv), c.low);
        }
      }
      dacpvfinish(&ctx);
      delete[] cols;
    }
    EXPECT_EQ(rc, c.want);
    drop(c.tree);
  }
}

// Members in slot order and their ranges' order.
TEST_F(DacPbv, MemberOrderCases) {
  using R = std::pair<double, double>;  // [low, high); a high of 1e300 means no bound
  struct Case {
    const char *name;
    std::vector<R> members;
    bool inclusive_high_first;  // the first member's high bound is inclusive
    hs_rc_t want;
    // Expected column flags: 0x4 for ascending slots, 0x8 for descending and 0x2 when the ranges
    // leave no gap. The last does not depend on slot order: [10,20) [0,10) [20,30) covers 0 to 30
    // and gives 0x2 alone.
    int32_t flags;
  } cases[] = {
      {"[0,10) [10,20) [20,-) ascending and contiguous", {{0, 10}, {10, 20}, {20, 1e300}}, false, 0, 0x6},
      {"[20,30) [10,20) [0,10) descending and contiguous", {{20, 30}, {10, 20}, {0, 10}}, false, 0, 0xa},
      {"[0,10) [20,30) ascending with a gap", {{0, 10}, {20, 30}}, false, 0, 0x4},
      {"[10,20) [0,10) [20,30) neither", {{10, 20}, {0, 10}, {20, 30}}, false, 0, 0x2},
      {"[0,10] [10,20) overlap", {{0, 10}, {10, 20}}, true, DA_RC_PVRANGE, 0},
      {"[0,10) [5,8) overlap", {{0, 10}, {5, 8}}, false, DA_RC_PVRANGE, 0},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    const size_t m = c.members.size();
    // Member i has its low value at 2i and its high value at 2i + 1. The ranges hold pointers into
    // this vector, so it gets its full size here and must not grow.
    std::vector<double> vals(2 * m);
    std::vector<da_pvrange_t> ranges(m);
    for (size_t i = 0; i < m; ++i) {
      ranges[i].low = &vals[2 * i];
      ranges[i].high = &vals[2 * i + 1];
    }
    da_pvcol_t colv;
    colv.colnum = 1;
    colv.width = 8;
    colv.type = 1;
    da_pvctx_t ctx;
    ctx.table = fid;
    ctx.ncols = 1;
    ctx.cols = &colv;
    ctx.ranges = ranges.data();
    hs_rc_t rc = 0;
    // Members go in by slot number and the loop stops at the first refusal, so an overlap must be
    // reported by dacpvrange for the later of the two members.
    for (size_t i = 0; i < m && rc == 0; ++i) {
      const R &r = c.members[i];
      wh_node_t *lo = op(WH_CGE, {col("ID"), num(r.first)});
      // With a high bound, lo becomes a kid of the WH_LAND node; without one, t is lo itself.
      // Either way a single drop of t frees everything. An inclusive first member gives [0,10],
      // which shares the value 10 with [10,20) and so overlaps it.
      wh_node_t *t = r.second >= 1e300
                         ? lo
                         : op(WH_LAND, {lo, op(i == 0 && c.inclusive_high_first ? WH_CLE : WH_CLT,
                                               {col("ID"), num(r.second)})});
      rc = dacpvrange(&ctx, t, static_cast<int32_t>(i), nullptr);
      // The tree goes before the next member is added, so the context has to work from the stored
      // bounds and not from earlier trees.
      drop(t);
    }
    EXPECT_EQ(rc, c.want);
    dacpvfinish(&ctx);
    if (c.want == 0) {
      // The flags are read after dacpvfinish, and only for members that were all accepted.
      EXPECT_EQ(colv.flags, c.flags);
    }
  }
}

TEST_F(DacPbv, MissingValuesSortLowest) {
  da_pvcol_t c;
  c.type = 1;
  c.width = 8;
  // Missing values are NaN bit patterns, for which <, > and == are all false, so dacpvcmp has to
  // order them itself. They sort below even -1e300, and two different ones compare equal.
  uint64_t bits = 0xffffd10000000000ull;  // "."
  double miss, miss2, one = 1, minus = -1e300;
  std::memcpy(&miss, &bits, 8);
  bits = 0xffffbe0000000000ull;  // "A"
  std::memcpy(&miss2, &bits, 8);
  EXPECT_EQ(dacpvcmp(c, &miss, &minus), -1);
  EXPECT_EQ(dacpvcmp(c, &one, &miss), 1);
  EXPECT_EQ(dacpvcmp(c, &miss, &miss2), 0);
  EXPECT_EQ(dacpvcmp(c, &one, &one), 0);
}

// A collation that orders letters without regard to case and pads with '_': character bounds must be ordered,
// checked and padded through the encoding's collation, never by their bytes.
int ci_compare(const qv_nlssm_t *, const void *a, int alen, const void *b, int blen, int) {
  // The bytes are taken as unsigned because tolower is undefined for negative values other than
  // EOF.
  const auto *x = static_cast<const unsigned char *>(a), *y = static_cast<const unsigned char *>(b);
  for (int i = 0; i < std::max(alen, blen); ++i) {
    // The shorter text is read as if padded with '_', so "ab" and "AB__" compare equal.
    const int cx = std::tolower(i < alen ? x[i] : '_'), cy = std::tolower(i < blen ? y[i] : '_');
    // The sign gives the order and the size is the 1-based position of the first difference: "abc"
    // against "abD" gives -3.
    if (cx != cy) return cx < cy ? -(i + 1) : i + 1;
  }
  return 0;
}
void under_fill(const qv_nlssm_t *, void *buf, size_t len) { std::memset(buf, '_', len); }
// Only comparing and filling are provided; the other entries are null, so code handed this
// collation may use just these two.
const qv_nlssm_ops kCiOps = {ci_compare, under_fill, nullptr, nullptr, nullptr, nullptr};
const qv_nlssm_t kCi = {&kCiOps, 20};

TEST_F(DacPbv, CharacterBoundsFollowTheCollation) {
  struct M {
    const char *low, *high;  // TAG >= low AND TAG < high (high null: no high bound)
  };
  // Under kCi, "M" equals "m", so [a,M) ends where [m,z) begins. By bytes 'a' (0x61) lies above
  // 'M' (0x4D), and the first range is already empty.
  struct Case {
    const char *name;
    std::vector<M> members;
    const qv_nlssm_t *coll;
    hs_rc_t want;
    int32_t flags;
  } cases[] = {
      {"[a,M) [m,z) by collation: ascending, contiguous", {{"a", "M"}, {"m", "z"}}, &kCi, 0, 0x6},
      {"[a,M) by bytes: empty", {{"a", "M"}, {"m", "z"}}, nullptr, DA_RC_PVRANGE, 0},
      {"[a,c) [B,D) by collation: overlap", {{"a", "c"}, {"B", "D"}}, &kCi, DA_RC_PVRANGE, 0},
      {"[a,c) [B,D) by bytes: apart, descending", {{"a", "c"}, {"B", "D"}}, nullptr, 0, 0x8},
      {"[A,b) [B,-) by collation: contiguous", {{"A", "b"}, {"B", nullptr}}, &kCi, 0, 0x6},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    const size_t m = c.members.size();
    // Each member takes 16 bytes: the low value in the first 8, the high value in the next 8,
    // matching the column's width.
    std::vector<char> vals(16 * m);
    std::vector<da_pvrange_t> ranges(m);
    for (size_t i = 0; i < m; ++i) {
      ranges[i].low = &vals[16 * i];
      ranges[i].high = &vals[16 * i + 8];
    }
    da_pvcol_t colv;
    colv.colnum = 2;
    colv.width = 8;
    colv.type = 2;
    da_pvctx_t ctx;
    ctx.table = fid;
    ctx.ncols = 1;
    ctx.cols = &colv;
    ctx.ranges = ranges.data();
    // A collation set beforehand is the one the bounds are padded and compared with; the cases
    // with null expect byte order.
    ctx.coll = c.coll;
    hs_rc_t rc = 0;
    for (size_t i = 0; i < m && rc == 0; ++i) {
      const M &r = c.members[i];
      wh_node_t *lo = op(WH_CGE, {col("TAG"), chr(r.low)});
      wh_node_t *t = r.high == nullptr ? lo : op(WH_LAND, {lo, op(WH_CLT, {col("TAG"), chr(r.high)})});
      rc = dacpvrange(&ctx, t, static_cast<int32_t>(i), nullptr);
      drop(t);
    }
    EXPECT_EQ(rc, c.want);
    if (c.want == 0 && c.coll != nullptr) {
      // The first low bound is one character, so seven pad characters fill the column: "a" is
      // stored as "a_______".
      EXPECT_EQ(std::string(&vals[0], 8), std::string(c.members[0].low) + "_______");  // the encoding's pad
    }
    dacpvfinish(&ctx);
    if (c.want == 0) {
      EXPECT_EQ(colv.flags, c.flags);
    }
  }
}

// With the language services running, the table encoding's collation is found: an encoding that orders its
// text by bytes has none (and nothing is kept), another one its string-manipulation object, given back after.
TEST_F(DacPbv, TableEncodingCollation) {
  ASSERT_EQ(vvinit(), 0);
  ASSERT_NE(hsnlssess(), nullptr);
  struct Case {
    uint32_t encnum;
    bool has;
  } cases[] = {{28, false}, {20, true}};
  // The encoding number is changed on the open table itself, so the old one is kept and put back
  // before the fixture closes the table.
  const uint32_t keep = fid->fcb->encnum;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.encnum);
    fid->fcb->encnum = c.encnum;
    hs_nlsenc_t *enc = nullptr;
    const qv_nlssm_t *coll = nullptr;
    ASSERT_EQ(dacpvcoll(fid, &enc, &coll), 0);
    EXPECT_EQ(coll != nullptr, c.has);
    EXPECT_EQ(enc != nullptr, c.has);
    if (coll != nullptr) {
      da_pvcol_t colv;
      colv.type = 2;
      colv.width = 3;
      // dacpvcmp gives just the sign, -1, although the texts first differ at their third
      // character.
      EXPECT_EQ(dacpvcmp(colv, "abc", "abd", coll), -1);
      EXPECT_EQ(dacpvcmp(colv, "abc", "abc", coll), 0);
    }
    // The object found by dacpvcoll belongs to the caller, who releases it once the collation is
    // no longer used.
    if (enc != nullptr) enc->release(enc);
    // A member range over a character column takes the collation itself and gives it back at the finish.
    char lo[8], hi[8];
    da_pvrange_t r;
    r.low = lo;
    r.high = hi;
    da_pvcol_t colv;
    colv.colnum = 2;
    colv.width = 8;
    colv.type = 2;
    da_pvctx_t ctx;
    ctx.table = fid;
    ctx.ncols = 1;
    ctx.cols = &colv;
    ctx.ranges = &r;
    wh_node_t *t = op(WH_CGE, {col("TAG"), chr("m")});
    // ctx.coll was not set, so the range call looks the collation up through ctx.table and keeps
    // the encoding object in ctx.enc.
    EXPECT_EQ(dacpvrange(&ctx, t, 0, nullptr), 0);
    drop(t);
    EXPECT_EQ(ctx.enc != nullptr, c.has);
    dacpvfinish(&ctx);
    // The finish also clears the pointer, so nothing is left in the context to release a second
    // time.
    EXPECT_EQ(ctx.enc, nullptr);
    // A single member counts as both ascending and without gaps, 0x4 and 0x2.
    EXPECT_EQ(colv.flags, 0x6);
  }
  fid->fcb->encnum = keep;
}

// Rows go to a member by the same collation: "B" lies in [a, c) under it and outside by bytes.
TEST_F(DacPbv, RowsAreRoutedByTheCollation) {
  da_pvcol_t colv;
  colv.colnum = 2;
  colv.width = 8;
  colv.type = 2;
  char lo[8], hi[8];
  // These bounds do not pass through dacpvrange, so they are padded by hand to the full width with
  // the collation's '_'.
  std::memcpy(lo, "a_______", 8);
  std::memcpy(hi, "c_______", 8);
  da_pvrange_t r;
  r.lowflags = DA_PV_GE;
  r.low = lo;
  r.highflags = DA_PV_LT;
  r.high = hi;
  da_rngacc_t *acc = nullptr;
  ASSERT_EQ(dacrngnew(fid, 1, 1, &colv, &r, &acc), 0);
  uint8_t row[kRowLen];
  dactest::row(row, 1, "B");
  struct Case {
    const qv_nlssm_t *coll;
    const char *tag;
    int32_t match;
  } cases[] = {{&kCi, "B", 1}, {nullptr, "B", 0}, {&kCi, "C", 0}, {nullptr, "b", 1}, {&kCi, "A", 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.tag);
    // The same accessor serves all the cases; just its collation is exchanged between row tests.
    acc->coll = c.coll;
    // TAG follows the 8-byte ID in the row. It is refilled with the pad that goes with the order
    // in use, so under kCi "C" equals "c_______" over all 8 bytes.
    std::memset(row + 8, c.coll != nullptr ? '_' : ' ', 8);
    row[8] = static_cast<uint8_t>(c.tag[0]);
    // Starts at -1, neither a match nor a miss, so a row test that leaves it unset fails the
    // comparison.
    int32_t match = -1;
    ASSERT_EQ(dacrngval(acc, 0, 0, row, &match), 0);
    EXPECT_EQ(match, c.match);
  }
  dacrngfree(acc);
}

// The function code of a partition column comes from the cluster's stored ranges: the row test takes it only
// when its call, one argument with the partition column's value, is one the function makes. Another count
// or kind of argument would have the function read argument slots the call does not have.
TEST_F(DacPbv, StoredFunctionsTheRowTestCannotCallAreRefused) {
  struct Case {
    const char *what;
    const char *fn;
    int32_t colnum, type;  // the column (1 ID numeric, 2 TAG character) and the function's result type
    hs_rc_t want;
  } cases[] = {
      {"ABS of the numeric column", "ABS", 1, 1, 0},
      {"UPCASE of the character column", "UPCASE", 2, 2, 0},
      {"MDY takes three arguments", "MDY", 1, 1, DA_RC_PVFUNC},
      {"SUBSTR takes two or three", "SUBSTR", 2, 2, DA_RC_PVFUNC},
      {"UPCASE of the numeric column", "UPCASE", 1, 2, DA_RC_PVFUNC},
      {"ABS of the character column", "ABS", 2, 1, DA_RC_PVFUNC},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    wh_fninfo_t info{};
    int32_t code = 0;
    // The code is looked up by name and then put into the column by hand, which lets a function
    // reach dacrngnew without the checks dacpvcols makes on a clause.
    ASSERT_EQ(whfnfind(c.fn, static_cast<int32_t>(std::strlen(c.fn)), &info, &code), 0);
    da_pvcol_t colv;
    colv.colnum = c.colnum;
    colv.width = 8;
    colv.type = c.type;
    colv.flags = 0x1;
    colv.fncode = code;
    uint8_t lo[8] = {}, hi[8] = {};
    da_pvrange_t r;
    // With no bound on either side any value lies in the range, so an accepted function must give
    // a match whatever its result is.
    r.lowflags = DA_PV_NONE;
    r.low = lo;
    r.highflags = DA_PV_NONE;
    r.high = hi;
    da_rngacc_t *acc = nullptr;
    ASSERT_EQ(dacrngnew(fid, 1, 1, &colv, &r, &acc), c.want);
    // A refused call leaves acc null, so there is no row to test and nothing to free.
    if (acc == nullptr) continue;
    uint8_t row[kRowLen];
    dactest::row(row, 7, "b");
    int32_t match = -1;
    EXPECT_EQ(dacrngval(acc, 0, 0, row, &match), 0);
    EXPECT_EQ(match, 1);
    dacrngfree(acc);
  }
}

}  // namespace
