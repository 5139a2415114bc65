// Range pre-evaluation of the members of a value-partitioned cluster: the members' own ranges and the gaps
// of the default member, as one table of clauses and clusters (bounds inclusive and exclusive, single
// values, unbounded ends, stored orders ascending, descending and unordered, a one-value gap, missing
// literals, non-partition columns), the bound comparison, and the argument checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "dacpbv.h"
#include "hsutil.h"
#include "whprembreval.h"
#include "whtree.h"

using namespace whtest;

namespace {

constexpr double kInf = INFINITY;  // an unbounded end in the table below

// One member's range on column 1: bounds (infinite: none), inclusive flags, or a single value.
struct Rng {
  double lo, hi;
  bool loincl, hiincl;
  bool single = false;
};

// A cluster of the members (the last one is the default member, not listed) and its column flags.
struct Cluster {
  std::deque<double> vals;
  std::vector<da_pvrange_t> ranges;
  da_pvcol_t col;
  wh_rangekeys_t holder{};
  Cluster(const std::vector<Rng> &rs, int32_t flags, wh_node_t *tree) {
    col.colnum = 1;
    col.width = 8;
    col.type = 1;
    col.flags = flags;
    for (const Rng &r : rs) {
      da_pvrange_t e;
      if (r.single) {
        vals.push_back(r.lo);
        e.low = &vals.back();
        e.lowflags = WH_PV_SINGLE | DA_PV_GE;
        e.highflags = DA_PV_NONE;
      } else {
        if (std::isinf(r.lo)) {
          e.lowflags = DA_PV_NONE;
        } else {
          vals.push_back(r.lo);
          e.low = &vals.back();
          e.lowflags = r.loincl ? DA_PV_GE : DA_PV_GT;
        }
        if (std::isinf(r.hi)) {
          e.highflags = DA_PV_NONE;
        } else {
          vals.push_back(r.hi);
          e.high = &vals.back();
          e.highflags = r.hiincl ? DA_PV_LE : DA_PV_LT;
        }
      }
      ranges.push_back(e);
    }
    ranges.emplace_back();  // the default member's entry is never read
    holder.tree = tree;
    holder.members = static_cast<int32_t>(rs.size()) + 1;
    holder.columns = 1;
    holder.cols = &col;
    holder.ranges = ranges.data();
  }
};

wh_node_t *x(int colnum = 1) {
  wh_node_t *n = col("X", 0, -8);
  n->u.name.colnum = colnum;
  return n;
}
double miss() { return hsmissval('.'); }

constexpr uint32_t F = WH_ALWAYS_FALSE, T = WH_ALWAYS_TRUE, P = 0;
// [0, 10) and [10, 20]
const std::vector<Rng> kTwo = {{0, 10, true, false}, {10, 20, true, true}};

}  // namespace

TEST(WhPremb, MembersAndDefaultMemberByTheirRanges) {
  struct Case {
    const char *what;
    std::function<wh_node_t *()> tree;
    std::vector<Rng> members;
    int32_t flags;
    std::vector<uint32_t> want;  // one per member, the default member last
  } cases[] = {
      {"x = 25", [] { return op(WH_CEQ, {x(), num(25)}); }, kTwo, DA_PV_ASC, {F, F, P}},
      {"x < 0", [] { return op(WH_CLT, {x(), num(0)}); }, kTwo, DA_PV_ASC, {F, F, P}},
      {"x < 0, stored descending", [] { return op(WH_CLT, {x(), num(0)}); },
       {{10, 20, true, true}, {0, 10, true, false}}, DA_PV_DESC, {F, F, P}},
      {"x = 25, stored unordered", [] { return op(WH_CEQ, {x(), num(25)}); },
       {{10, 20, true, true}, {0, 10, true, false}}, 0, {F, F, P}},
      {"x >= 10", [] { return op(WH_CGE, {x(), num(10)}); }, kTwo, DA_PV_ASC, {F, T, P}},
      {"x > 10 with 10 inclusive", [] { return op(WH_CGT, {x(), num(10)}); }, kTwo, DA_PV_ASC, {F, P, P}},
      {"x > 10 with 10 exclusive", [] { return op(WH_CGT, {x(), num(10)}); },
       {{0, 10, true, true}, {10, 20, false, true}}, DA_PV_ASC, {F, T, P}},
      {"x ne 5 on the single value 5", [] { return op(WH_CNE, {x(), num(5)}); },
       {{5, 5, true, true, true}, {10, 20, true, true}}, DA_PV_ASC, {F, T, T}},
      {"x in (1, 3 thru 7)",
       [] { return op(WH_IN, {x(), op(WH_SET, {num(1), op(WH_RANB, {num(3), num(7)})})}); }, kTwo, DA_PV_ASC,
       {P, F, F}},
      {"x in (12, 14 thru 19): inside one member", [] {
         return op(WH_IN, {x(), op(WH_SET, {num(12), op(WH_RANB, {num(14), num(19)})})});
       }, kTwo, DA_PV_ASC, {F, P, F}},
      {"x not in (0 thru 30)", [] { return op(WH_NIN, {x(), op(WH_SET, {op(WH_RANB, {num(0), num(30)})})}); },
       kTwo, DA_PV_ASC, {F, F, P}},
      {"x on another column", [] { return op(WH_CEQ, {x(2), num(25)}); }, kTwo, DA_PV_ASC, {P, P, P}},
      {"the literal on the left", [] { return op(WH_CEQ, {num(25), x()}); }, kTwo, DA_PV_ASC, {P, P, P}},
      {"x < . (missing)", [] { return op(WH_CLT, {x(), num(miss())}); }, kTwo, DA_PV_ASC, {F, F, P}},
      {"x > 25 or x < -1", [] { return op(WH_LOR, {op(WH_CGT, {x(), num(25)}), op(WH_CLT, {x(), num(-1)})}); },
       kTwo, DA_PV_ASC, {F, F, P}},
      {"x >= 0 and x <= 20: the default member's gaps are outside", [] {
         return op(WH_LAND, {op(WH_CGE, {x(), num(0)}), op(WH_CLE, {x(), num(20)})});
       }, kTwo, DA_PV_ASC, {T, T, F}},
      {"x > 20 or x < 0: every gap", [] {
         return op(WH_LOR, {op(WH_CGT, {x(), num(20)}), op(WH_CLT, {x(), num(0)})});
       }, kTwo, DA_PV_ASC, {F, F, T}},
      // Two members that both leave out 10: the default member holds the value 10 alone.
      {"x = 11 beside a one-value gap", [] { return op(WH_CEQ, {x(), num(11)}); },
       {{-kInf, 10, true, false}, {10, kInf, false, true}}, DA_PV_ASC, {F, P, F}},
      {"x = 10 beside a one-value gap", [] { return op(WH_CEQ, {x(), num(10)}); },
       {{-kInf, 10, true, false}, {10, kInf, false, true}}, DA_PV_ASC, {F, F, T}},
      {"adjacent members: the middle gap is passed over", [] { return op(WH_CEQ, {x(), num(10)}); },
       {{-kInf, 10, true, false}, {10, kInf, false, true}}, DA_PV_ASC | DA_PV_CONTIG, {F, F, T}},
      {"only the default member", [] { return op(WH_CEQ, {x(), num(1)}); }, {}, 0, {P}},
  };
  for (const Case &c : cases) {
    Tree t(c.tree());
    Cluster cl(c.members, c.flags, t.root);
    ASSERT_EQ(c.want.size(), c.members.size() + 1) << c.what;
    for (size_t m = 0; m < c.want.size(); ++m) {
      uint32_t r = 0xdead;
      ASSERT_EQ(whprembreval(&cl.holder, nullptr, static_cast<int32_t>(m), &r), 0) << c.what;
      EXPECT_EQ(r, c.want[m]) << c.what << ", member " << m;
    }
  }
}

TEST(WhPremb, ArgumentsAndDefaultMemberOfSeveralColumns) {
  Tree t(op(WH_CEQ, {x(), num(25)}));
  Cluster cl(kTwo, DA_PV_ASC, t.root);
  uint32_t r = 77;
  EXPECT_EQ(whprembreval(nullptr, nullptr, 0, &r), 0);
  EXPECT_EQ(r, 77u);
  EXPECT_EQ(whprembreval(&cl.holder, nullptr, -1, &r), WH_RC_BADARGS);
  wh_rangekeys_t h = cl.holder;
  h.ranges = nullptr;
  EXPECT_EQ(whprembreval(&h, nullptr, 0, &r), WH_RC_BADARGS);
  // A default member of a cluster on two columns is never decided.
  h = cl.holder;
  h.columns = 2;
  h.members = 1;
  EXPECT_EQ(whprembreval(&h, nullptr, 0, &r), 0);
  EXPECT_EQ(r, 0u);
  // A comparison without its literal child.
  Tree bad(op(WH_CEQ, {x()}));
  h = cl.holder;
  h.tree = bad.root;
  EXPECT_EQ(whprembreval(&h, nullptr, 0, &r), WH_RC_BADTREE);
}

TEST(WhPremb, BoundComparison) {
  const double m = miss(), five = 5, neg = -3;
  struct Case {
    double stored, literal;
    int want;
  } nums[] = {{five, 5, 0}, {five, 6, -1}, {five, 4, 1}, {m, 5, -1}, {five, m, 1}, {m, m, 0}, {neg, -kInf, 1}};
  for (const Case &c : nums) {
    EXPECT_EQ(whmbrcmp(nullptr, &c.stored, 8, &c.literal, 8, 1), c.want) << c.stored << " " << c.literal;
  }
  // A four-byte value is the high-order half of a double.
  const double v = 2.5;
  uint8_t high[4];
  std::memcpy(high, reinterpret_cast<const uint8_t *>(&v) + 4, 4);
  EXPECT_EQ(whmbrcmp(nullptr, high, 4, &v, 8, 1), 0);
  struct Txt {
    const char *stored;
    int32_t width;
    const char *literal;
    int want;
  } txts[] = {{"abc     ", 8, "abc", 0}, {"abc     ", 8, "abd", -1}, {"b       ", 8, "a", 1}};
  for (const Txt &c : txts) {
    EXPECT_EQ(whmbrcmp(nullptr, c.stored, c.width, c.literal, static_cast<int32_t>(std::strlen(c.literal)), 2), c.want)
        << c.stored << "/" << c.literal;
  }
}
