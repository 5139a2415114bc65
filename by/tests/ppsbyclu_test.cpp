// BY order from cluster member order on real value-partitioned clusters: the ranges are defined from stored
// clauses, rows written through the cluster, and the cluster reopened for reading, so the member order is
// worked out from the range records as they come back from disk.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <string>
#include <vector>

#include "../../sda/tests/dacdf_test.h"
#include "../../wh/tests/whstore.h"
#include "dacpbv.h"
#include "dacrng.h"
#include "hsglobal.h"
#include "ppsbyclu.h"

namespace {

using whtest::op;

wh_node_t *id() {
  wh_node_t *n = whtest::node(WH_NAME);
  n->u.name.namelen = 2;
  std::memcpy(n->u.name.name, "ID", 2);
  return n;
}
// lo <= ID <= hi, ID >= lo, ID < hi, ID = v.
wh_node_t *between(double lo, double hi) {
  return op(WH_LAND, {op(WH_CGE, {id(), whtest::num(lo)}), op(WH_CLE, {id(), whtest::num(hi)})});
}
wh_node_t *halfopen(double lo, double hi) {
  return op(WH_LAND, {op(WH_CGE, {id(), whtest::num(lo)}), op(WH_CLT, {id(), whtest::num(hi)})});
}
wh_node_t *atleast(double lo) { return op(WH_CGE, {id(), whtest::num(lo)}); }
wh_node_t *below(double hi) { return op(WH_CLT, {id(), whtest::num(hi)}); }
wh_node_t *equal(double v) { return op(WH_CEQ, {id(), whtest::num(v)}); }

class PpsByClu : public datest::LibTest {
 protected:
  void SetUp() override {
    datest::LibTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(hsgblinit(), 0);
  }
  void TearDown() override {
    if (fid != nullptr) {
      EXPECT_EQ(DACLOSE(fid), 0);
    }
    datest::LibTest::TearDown();
  }
  // Cluster `name` with one member per clause and one for the other rows, the given ids written through it;
  // then reopened for reading.
  void make(const char *name, const std::vector<wh_node_t *> &clauses, const std::vector<double> &ids) {
    da_openreq_t r = dactest::create_req(name, 0, static_cast<int32_t>(clauses.size()), 0);
    r.nparts = static_cast<int32_t>(clauses.size());
    ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
    dactest::Cols c;
    ASSERT_EQ(DADEFVARS(fid, 2, c.d.data()), 0);
    std::vector<std::vector<uint8_t>> stored;
    for (wh_node_t *t : clauses) {
      stored.push_back(whtest::stored(t));
      whfree(&t, nullptr, nullptr);
    }
    std::vector<const uint8_t *> ptrs;
    std::vector<int32_t> lens;
    for (auto &s : stored) {
      ptrs.push_back(s.data());
      lens.push_back(static_cast<int32_t>(s.size()));
    }
    da_rangedef_t def;
    def.count = static_cast<int32_t>(stored.size());
    def.clause = ptrs.data();
    def.len = lens.data();
    ASSERT_EQ(DADEFRANGES(fid, &def), 0);
    if (!ids.empty()) {
      da_iocb_t *cb = nullptr;
      ASSERT_EQ(DAGETIOCB(fid, DA_IOF_SEQ | DA_IOF_ROWPOS, &cb), 0);
      std::vector<uint8_t> buf(ids.size() * dactest::kRowLen);
      for (size_t i = 0; i < ids.size(); ++i) dactest::row(buf.data() + i * dactest::kRowLen, ids[i], "r");
      da_iovec_t v;
      v.buf = buf.data();
      v.count = static_cast<int32_t>(ids.size());
      v.pos = -1;
      ASSERT_EQ(DASETBUF(cb, &v, static_cast<int32_t>(buf.size())), 0);
      ASSERT_EQ(DAWRITEV(cb, 1), 0);
      ASSERT_EQ(DAFREEIOCB(cb), 0);
    }
    ASSERT_EQ(DACLOSE(fid), 0);
    fid = nullptr;
    da_openreq_t o = datest::request(name, 0);
    ASSERT_EQ(DAOPEN(lib, &o, nullptr, &fid), 0);
  }
  da_fid_t *fid = nullptr;
};

// The members a descriptor gives, in order, with their words; {} for no descriptor.
struct Walk {
  std::vector<int32_t> members, words;
  int32_t result = -1, matched = -1;
};
Walk walk(ppsbyclu_t *d) {
  Walk w;
  if (d == nullptr) return w;
  w.result = d->result;
  w.matched = d->matched;
  for (int i = 0; i < 64; ++i) {
    int32_t m = 0, word = 0;
    EXPECT_EQ(d->next(d, &m, &word), 0);
    if (m == -1) break;
    w.members.push_back(m);
    w.words.push_back(word);
  }
  int32_t m = 0, word = 0;
  EXPECT_EQ(ppsbyclunext(d, &m, &word), 0);  // stays at the end
  EXPECT_EQ(m, -1);
  d->free(d);
  return w;
}

struct CluCase {
  const char *what;
  std::vector<wh_node_t *> (*clauses)();
  std::vector<double> ids;
  std::vector<int32_t> by;
  bool order;                    // a descriptor is expected
  std::vector<int32_t> members;  // and the members it gives
  int32_t result;
  std::vector<int32_t> words;
};

const double kMiss = [] {
  uint64_t bits = 0xffffd10000000000ull;
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}();

TEST_F(PpsByClu, MemberOrders) {
  auto ranges3 = [] { return std::vector<wh_node_t *>{between(1, 10), between(11, 20), between(21, 30)}; };
  auto open_ends = [] { return std::vector<wh_node_t *>{halfopen(0, 10), halfopen(10, 20), atleast(20)}; };
  // Slots in descending range order, the outer ones unbounded and the middle one bounded by a value far below
  // every usual one: an unbounded low must order before -1e300 and an unbounded high after 1e300.
  auto reversed = [] { return std::vector<wh_node_t *>{atleast(1e300), halfopen(-1e300, 1e300), below(-1e300)}; };
  auto gap = [] { return std::vector<wh_node_t *>{between(1, 10), between(21, 30)}; };
  auto single = [] { return std::vector<wh_node_t *>{equal(3), equal(1), equal(2)}; };
  const CluCase cases[] = {
      {"ranges 1-10, 11-20, 21-30, ascending", ranges3, {5, 15, 25, 1, 30}, {1}, true, {0, 1, 2}, 0, {0, 0, 0}},
      {"the same ranges, descending", ranges3, {5, 15, 25}, {-1}, true, {2, 1, 0}, 0, {0, 0, 0}},
      {"BY on a column that is no member key", ranges3, {5}, {2}, false, {}, 0, {}},
      {"a member key and then another column", ranges3, {5}, {1, 2}, false, {}, 0, {}},
      {"mixed directions", ranges3, {5}, {-1, 2}, false, {}, 0, {}},
      {"column 0", ranges3, {5}, {0}, false, {}, 0, {}},
      {"a column number of INT32_MIN", ranges3, {5}, {INT32_MIN}, false, {}, 0, {}},
      // The other rows (below 0 and missing) lie below every range: first ascending, last descending.
      {"open top, rows in the last member, ascending", open_ends, {-5, 5, 15, 25, kMiss}, {1}, true, {3, 0, 1, 2}, 0,
       {0, 0, 0, 0}},
      {"open top, rows in the last member, descending", open_ends, {-5, 5, 15, 25}, {-1}, true, {2, 1, 0, 3}, 0,
       {0, 0, 0, 0}},
      {"open top, last member empty", open_ends, {5, 15, 25}, {1}, true, {0, 1, 2}, 0, {0, 0, 0}},
      {"unbounded outside every real bound, ascending", reversed, {-2e300, 0, 2e300}, {1}, true, {2, 1, 0}, 0,
       {0, 0, 0}},
      {"unbounded outside every real bound, descending", reversed, {0}, {-1}, true, {0, 1, 2}, 0, {0, 0, 0}},
      // Rows between the ranges: the last member has no place, the caller must not use the order.
      {"rows between closed ranges", gap, {5, 15, 25}, {1}, true, {0, 1}, PPS_CLU_LASTROWS, {0, 0}},
      {"one value per member", single, {1, 2, 3}, {1}, true, {1, 2, 0}, PPS_CLU_SINGLE, {1, 1, 1}},
  };
  int k = 0;
  for (const CluCase &c : cases) {
    const std::string name = "C" + std::to_string(k++);
    ASSERT_NO_FATAL_FAILURE(make(name.c_str(), c.clauses(), c.ids)) << c.what;
    ppsbyclu_t *d = reinterpret_cast<ppsbyclu_t *>(1);
    ASSERT_EQ(ppsbyclu(nullptr, fid, static_cast<int32_t>(c.by.size()), c.by.data(), &d), 0) << c.what;
    EXPECT_EQ(d != nullptr, c.order) << c.what;
    const Walk w = walk(d);
    if (c.order) {
      EXPECT_EQ(w.members, c.members) << c.what;
      EXPECT_EQ(w.words, c.words) << c.what;
      EXPECT_EQ(w.result, c.result) << c.what;
      EXPECT_EQ(w.matched, 1) << c.what;
    }
    ASSERT_EQ(DACLOSE(fid), 0);
    fid = nullptr;
  }
}

// Ranges whose low bounds and high bounds put the members in different orders (one range inside another)
// give no member order. The storage refuses to define such ranges, so the bounds of a real cluster are
// changed in memory after it opened.
TEST_F(PpsByClu, OverlappingRangesGiveNoOrder) {
  ASSERT_NO_FATAL_FAILURE(make("OV", {between(1, 10), between(11, 20), between(21, 30)}, {5, 15, 25}));
  const int32_t by = 1;
  ppsbyclu_t *d = nullptr;
  ASSERT_EQ(ppsbyclu(nullptr, fid, 1, &by, &d), 0);
  ASSERT_NE(d, nullptr);
  d->free(d);
  const da_pvrange_t *r = nullptr;
  ASSERT_EQ(DAINFO(fid, 9, &r, nullptr), 0);
  ASSERT_NE(r, nullptr);
  ASSERT_NE(r[1].low, nullptr);
  const double inside = 0;  // member 1 now 0-20: lowest low, middle high
  std::memcpy(r[1].low, &inside, 8);
  d = reinterpret_cast<ppsbyclu_t *>(1);
  EXPECT_EQ(ppsbyclu(nullptr, fid, 1, &by, &d), 0);
  EXPECT_EQ(d, nullptr);
}

// Tables that are not value-partitioned clusters give no member order without failing.
TEST_F(PpsByClu, OtherTablesGiveNoOrder) {
  const int32_t by = 1;
  {
    da_openreq_t r = dactest::create_req("MON", DA_COPT_MONTHLY, 3, zmdy(1, 15, 2020));
    ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
    dactest::Cols c;
    ASSERT_EQ(DADEFVARS(fid, 2, c.d.data()), 0);
    ppsbyclu_t *d = reinterpret_cast<ppsbyclu_t *>(1);
    EXPECT_EQ(ppsbyclu(nullptr, fid, 1, &by, &d), 0);
    EXPECT_EQ(d, nullptr);
    ASSERT_EQ(DACLOSE(fid), 0);
    fid = nullptr;
  }
  da_openreq_t r = datest::request("PLAIN", 1);
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  dactest::Cols c;
  ASSERT_EQ(DADEFVARS(fid, 2, c.d.data()), 0);
  ppsbyclu_t *d = reinterpret_cast<ppsbyclu_t *>(1);
  EXPECT_EQ(ppsbyclu(nullptr, fid, 1, &by, &d), 0);
  EXPECT_EQ(d, nullptr);
}

}  // namespace
