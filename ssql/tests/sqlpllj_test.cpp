// The parallel join's merge method without a server: the choice of workers, streamed and split table, the
// slices of the split table, and the worker merge loop counting pairs over rows in memory.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "sqlctx.h"
#include "sqlplljut.h"

namespace {

struct MethodCase {
  int64_t n0, n1;
  int32_t flags, requested;
  int32_t threads, streamed;
  bool empty;
};

TEST(SqlPlljMethod, WorkersStreamAndSplitTable) {
  const MethodCase cases[] = {
      {10, 5000, PLLJ_INNER, 8, 2, 0, false},     // a small first table is streamed
      {5000, 10, PLLJ_INNER, 8, 2, 1, false},     // a small second table is streamed
      {5000, 3000, PLLJ_INNER, 8, 2, 1, false},   // the smaller estimate is streamed
      {3000, 3000, PLLJ_INNER, 1, 1, 0, false},   // one thread asked for
      {5000, 5000, PLLJ_ONESIDED, 8, 1, 0, false},  // outer joins use one worker
      {5000, 5000, PLLJ_FULL, 8, 1, 0, false},
      {100, 200, PLLJ_INNER, 8, 1, 0, false},     // small joins use one worker
      {0, 5000, PLLJ_INNER, 8, 1, 0, true},       // an empty first table empties an inner join
      {5000, 0, PLLJ_INNER, 8, 1, 1, true},
      {0, 5000, PLLJ_ONESIDED, 8, 1, 0, false},   // the kept second table still gives its rows
  };
  for (const MethodCase &c : cases) {
    SCOPED_TRACE(testing::Message() << c.n0 << " x " << c.n1 << " flags " << c.flags);
    auto st = std::make_unique<pllj_state_t>();
    st->flags.store(c.flags);
    st->preserved = 1;
    st->tab[0].rowcount = c.n0;
    st->tab[1].rowcount = c.n1;
    ASSERT_EQ(PllMrgInit(st.get(), c.requested), 0);
    EXPECT_EQ(st->threads, c.threads);
    EXPECT_EQ(st->streamed, c.streamed);
    EXPECT_EQ(st->split, 1 - c.streamed);
    EXPECT_EQ(st->readorder[0], st->split);
    EXPECT_EQ(st->tab[st->streamed].getrow, PllMrgGetRow);
    EXPECT_EQ((st->flags.load() & PLLJ_EMPTY) != 0, c.empty);
  }
}

TEST(SqlPlljMethod, SlicesOfTheSplitTable) {
  int64_t f = 0, l = 0;
  PllMrgSlice(11, 2, 0, &f, &l);
  EXPECT_EQ(f, 0);
  EXPECT_EQ(l, 5);  // rows 1 to 5
  PllMrgSlice(11, 2, 1, &f, &l);
  EXPECT_EQ(f, 5);
  EXPECT_EQ(l, 11);  // rows 6 to the end
  PllMrgSlice(5, 1, 0, &f, &l);
  EXPECT_EQ(f, 0);
  EXPECT_EQ(l, 5);
}

TEST(SqlPlljMethod, GroupBufferRows) {
  EXPECT_EQ(pllj_grouprows(3000), 32);
  EXPECT_EQ(pllj_grouprows(100), 655);
  EXPECT_EQ(pllj_grouprows(8), 8192);
}

// Count-only merges of rows holding one numeric key: every pair of equal keys once, and for outer joins one
// pair with the row of missing values for each key of the kept side without a partner.
TEST(SqlPlljMethod, MergeLoopCountsPairs) {
  static sql_stmtctx_t ctx{};
  const std::vector<double> k0 = {3, 1, 2, 3, 1, 3}, k1 = {4, 3, 1, 3};
  struct Kind {
    int32_t flags, preserved;
    double pairs;
  } kinds[] = {{PLLJ_INNER, 1, 8}, {PLLJ_ONESIDED, 1, 9}, {PLLJ_ONESIDED, 0, 9}, {PLLJ_FULL, 1, 10}};
  for (const Kind &k : kinds) {
    SCOPED_TRACE(k.flags);
    auto st = std::make_unique<pllj_state_t>();
    st->ctx = &ctx;
    st->nkeys = 1;
    st->flags.store(k.flags | PLLJ_COUNT);
    st->preserved = k.preserved;
    const std::vector<double> *keys[2] = {&k0, &k1};
    std::vector<const char *> order[2];
    for (int t = 0; t < 2; ++t) {
      pllj_table_t &tb = st->tab[t];
      tb.keys[0] = {0, 8, 1};
      tb.rowlen = 8;
      tb.rowcount = static_cast<int64_t>(keys[t]->size());
      tb.rows.assign(reinterpret_cast<const char *>(keys[t]->data()),
                     reinterpret_cast<const char *>(keys[t]->data() + keys[t]->size()));
      tb.nullrow.assign(8, 0);
      tb.getrow = PllJoinGetRow;
      tb.putrow = PllJoinPutRow;
      for (int64_t r = 0; r < tb.rowcount; ++r) order[t].push_back(tb.rows.data() + r * 8);
      pllj_sort(st.get(), t, order[t]);
    }
    st->readorder[0] = 0;
    st->readorder[1] = 1;
    pllj_worker_t w{};
    w.st = st.get();
    for (int t = 0; t < 2; ++t) {
      pllj_side_t &sd = w.side[t];
      sd.fd = -1;
      sd.rowlen = 8;
      sd.order = order[t].data();
      sd.last = static_cast<int64_t>(order[t].size());
      ASSERT_EQ(PllJoinAllocBuf(st.get(), &sd, t), 0);
    }
    EXPECT_EQ(PllJoinMerge(&w), 0);
    EXPECT_EQ(w.pairs, k.pairs);
    PllJoinThreadEnd(&w);
  }
}

}  // namespace
