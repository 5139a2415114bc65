// Value-partitioned cluster writes: ranges defined from stored WHERE clauses, rows routed to their members
// through the cluster cursor, and every member read back as a plain table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dacdf_test.h"
#include "dacrng.h"
#include "hslocalops.h"
#include "whstore.h"

using namespace dactest;

namespace {

using whtest::op;

wh_node_t *idcol() {
  wh_node_t *n = whtest::node(WH_NAME);
  n->u.name.namelen = 2;
  std::memcpy(n->u.name.name, "ID", 2);
  return n;
}

double missing_value() {
  uint64_t bits = 0xffffd10000000000ull;
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

class DacRng : public datest::LibTest {
 protected:
  // Creates value-partitioned cluster V with one member per clause and one for the rest, its ranges defined
  // from the stored clauses; the handle stays open in create mode.
  void create(const std::vector<wh_node_t *> &clauses, hs_rc_t want = 0) {
    // A partition count equal to the slot count gains the slot that takes the other rows.
    da_openreq_t r = create_req("V", 0, static_cast<int32_t>(clauses.size()), 0);
    r.nparts = static_cast<int32_t>(clauses.size());
    ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
    ASSERT_EQ(fid->cfcb->nslots(), static_cast<int32_t>(clauses.size()) + 1);
    Cols c;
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
    ASSERT_EQ(DADEFRANGES(fid, &def), want);
  }
  // Writes the ids through one cursor, in elements of the given sizes (cycled).
  void write(const std::vector<double> &ids, const std::vector<int> &sizes) {
    da_iocb_t *cb = nullptr;
    ASSERT_EQ(DAGETIOCB(fid, DA_IOF_SEQ | DA_IOF_ROWPOS, &cb), 0);
    const int per = 512;
    std::vector<uint8_t> buf(static_cast<size_t>(8 * per) * kRowLen);
    std::vector<da_iovec_t> v(8);
    ASSERT_EQ(DASETBUF(cb, v.data(), per * kRowLen), 0);
    size_t at = 0, k = 0;
    while (at < ids.size()) {
      int nel = 0;
      for (; nel < 8 && at < ids.size(); ++nel) {
        const int want = std::min<int>(sizes[k++ % sizes.size()], per);
        const int cnt = static_cast<int>(std::min<size_t>(static_cast<size_t>(want), ids.size() - at));
        uint8_t *b = buf.data() + static_cast<size_t>(nel) * per * kRowLen;
        for (int i = 0; i < cnt; ++i) row(b + i * kRowLen, ids[at + static_cast<size_t>(i)], "r");
        v[static_cast<size_t>(nel)].buf = b;
        v[static_cast<size_t>(nel)].count = cnt;
        v[static_cast<size_t>(nel)].pos = -1;
        at += static_cast<size_t>(cnt);
      }
      ASSERT_EQ(DAWRITEV(cb, nel), 0);
    }
    EXPECT_EQ(DAFREEIOCB(cb), 0);
  }
  // The ids of member table V#nnn, read as a plain table.
  std::vector<double> member(int num) {
    std::vector<double> ids;
    char name[16];
    std::snprintf(name, sizeof name, "V#%03d", num);
    da_openreq_t r = datest::request(name, 0);
    da_fid_t *m = nullptr;
    EXPECT_EQ(DAOPEN(lib, &r, nullptr, &m), 0);
    if (m == nullptr) return ids;
    da_iocb_t *cb = nullptr;
    EXPECT_EQ(DAGETIOCB(m, DA_IOF_SEQ | DA_IOF_ROWPOS, &cb), 0);
    std::vector<uint8_t> buf(256 * kRowLen);
    da_iovec_t v;
    v.buf = buf.data();
    EXPECT_EQ(DASETBUF(cb, &v, 256 * kRowLen), 0);
    v.pos = 1;
    for (;;) {
      hs_rc_t rc = DAREADV(cb, 1);
      if (rc != 0 || v.count <= 0) break;
      for (int i = 0; i < v.count; ++i) ids.push_back(row_id(buf.data() + i * kRowLen));
      v.pos = -1;
    }
    EXPECT_EQ(DAFREEIOCB(cb), 0);
    EXPECT_EQ(DACLOSE(m), 0);
    return ids;
  }
  void TearDown() override {
    if (fid != nullptr) {
      EXPECT_EQ(DACLOSE(fid), 0);
    }
    datest::LibTest::TearDown();
  }
  da_fid_t *fid = nullptr;
};

// [0, 10) and [10, 20]: 10 goes to slot 1, 25 and a missing value to the last slot; the rows of one call
// reach each member once, in slot order, and the cluster numbers them member after member.
TEST_F(DacRng, RowsGoToTheFirstMatchingSlot) {
  ASSERT_NO_FATAL_FAILURE(create({op(WH_LAND, {op(WH_CGE, {idcol(), whtest::num(0)}), op(WH_CLT, {idcol(), whtest::num(10)})}),
                                  op(WH_LAND, {op(WH_CGE, {idcol(), whtest::num(10)}), op(WH_CLE, {idcol(), whtest::num(20)})})}));
  da_cfcb_t *c = fid->cfcb;
  ASSERT_EQ(c->rng.size(), static_cast<size_t>(40 + 2 * 256 + 2 * 2 * 8));
  EXPECT_EQ(dale_get32(c->rng.data() + 20), 1u);       // column ID
  EXPECT_EQ(dale_get32(c->rng.data() + 32) & 0x6, 0x6u);  // ascending, contiguous
  EXPECT_NE(c->mems[0].rngtext, nullptr);
  const double miss = missing_value();
  ASSERT_NO_FATAL_FAILURE(write({10, 25, miss, 5, 20, 0, -1, 9.5, 20.5}, {2, 3, 4}));
  EXPECT_EQ(fid->hdr->rows, 9);
  EXPECT_EQ(c->mems[0].first, 1);
  EXPECT_EQ(c->mems[0].last, 3);
  EXPECT_EQ(c->mems[1].first, 4);
  EXPECT_EQ(c->mems[2].last, 9);
  ASSERT_EQ(DACLOSE(fid), 0);
  fid = nullptr;
  EXPECT_EQ(member(1), (std::vector<double>{5, 0, 9.5}));
  EXPECT_EQ(member(2), (std::vector<double>{10, 20}));
  std::vector<double> rest = member(3);
  ASSERT_EQ(rest.size(), 4u);
  EXPECT_EQ(rest[0], 25);
  EXPECT_TRUE(std::isnan(rest[1]));
  EXPECT_EQ(rest[2], -1);
  EXPECT_EQ(rest[3], 20.5);
  // Reopened for update, the ranges come from the records: new rows join their members behind the old ones.
  da_openreq_t r = datest::request("V", 2);
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  ASSERT_NO_FATAL_FAILURE(write({3, 15, 99}, {3}));
  EXPECT_EQ(fid->hdr->rows, 12);
  EXPECT_EQ(fid->cfcb->mems[1].first, 5);
  EXPECT_EQ(fid->cfcb->mems[2].first, 8);
  ASSERT_EQ(DACLOSE(fid), 0);
  fid = nullptr;
  EXPECT_EQ(member(1), (std::vector<double>{5, 0, 9.5, 3}));
  EXPECT_EQ(member(2), (std::vector<double>{10, 20, 15}));
  EXPECT_EQ(member(3).size(), 5u);
}

// Many random rows in elements of mixed sizes, more rows for one member in a later element than the element
// that first reached it: every member holds exactly the rows of its range.
TEST_F(DacRng, RandomRowsLeaveEachMemberItsRange) {
  std::vector<wh_node_t *> clauses;
  const double bounds[] = {0, 100, 250, 260, 600, 1000};
  for (int i = 0; i + 1 < 6; ++i)
    clauses.push_back(op(WH_LAND, {op(WH_CGE, {idcol(), whtest::num(bounds[i])}),
                                   op(WH_CLT, {idcol(), whtest::num(bounds[i + 1])})}));
  ASSERT_NO_FATAL_FAILURE(create(clauses));
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-100, 1100);
  std::vector<double> ids(1000000);
  for (double &d : ids) d = std::floor(u(rng));
  // The first element sends one row to the narrow range, a later one many.
  ids[0] = 255;
  for (int i = 1; i < 400; ++i) ids[static_cast<size_t>(600 + i)] = 250 + (i % 10);
  ASSERT_NO_FATAL_FAILURE(write(ids, {1, 512, 37, 200, 5}));
  EXPECT_EQ(fid->hdr->rows, static_cast<int64_t>(ids.size()));
  ASSERT_EQ(DACLOSE(fid), 0);
  fid = nullptr;
  std::vector<std::vector<double>> want(6);
  for (double d : ids) {
    int s = 5;
    for (int i = 0; i < 5; ++i)
      if (d >= bounds[i] && d < bounds[i + 1]) s = i;
    want[static_cast<size_t>(s)].push_back(d);
  }
  for (int s = 0; s < 6; ++s) EXPECT_EQ(member(s + 1), want[static_cast<size_t>(s)]) << "slot " << s;
}

TEST_F(DacRng, DefinitionRefusals) {
  // A monthly cluster has no ranges.
  da_openreq_t r = create_req("M", DA_COPT_MONTHLY, 3, zmdy(1, 1, 2020));
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  Cols c;
  ASSERT_EQ(DADEFVARS(fid, 2, c.d.data()), 0);
  da_rangedef_t def;
  EXPECT_EQ(DADEFRANGES(fid, &def), hs_rc(0x8000022E));
  ASSERT_EQ(DACLOSE(fid), 0);
  fid = nullptr;
  // A count other than the slots less one.
  ASSERT_NO_FATAL_FAILURE(create({op(WH_CLT, {idcol(), whtest::num(10)})}));
  def.count = 2;
  EXPECT_EQ(DADEFRANGES(fid, &def), hs_rc(0x80000220));
}

// Ranges of a function of the column: the rows go by the function's value of their column, at definition and
// after a reopen, when the function comes back from the stored column descriptor.
TEST_F(DacRng, RowsAreRoutedByTheFunctionOfTheColumn) {
  auto absid = [] {
    wh_node_t *fn = whtest::node(WH_FUNC);
    fn->u.func.namelen = 3;
    std::memcpy(fn->u.func.name, "ABS", 3);
    wh_node_t *call = whtest::node(WH_FLST);
    EXPECT_EQ(whsetkid(call, 0, fn), 0);
    EXPECT_EQ(whsetkid(call, 1, idcol()), 0);
    return call;
  };
  ASSERT_NO_FATAL_FAILURE(create({op(WH_CLT, {absid(), whtest::num(10)}),
                                  op(WH_LAND, {op(WH_CGE, {absid(), whtest::num(10)}), op(WH_CLT, {absid(), whtest::num(20)})})}));
  EXPECT_EQ(dale_get32(fid->cfcb->rng.data() + 32) & 0x1, 0x1u);  // a function of the column
  EXPECT_NE(dale_get32(fid->cfcb->rng.data() + 36), 0u);           // its code
  ASSERT_NO_FATAL_FAILURE(write({-15, 3, -4, 12, 25, -30, 9.5}, {3, 4}));
  ASSERT_EQ(DACLOSE(fid), 0);
  fid = nullptr;
  EXPECT_EQ(member(1), (std::vector<double>{3, -4, 9.5}));
  EXPECT_EQ(member(2), (std::vector<double>{-15, 12}));
  EXPECT_EQ(member(3), (std::vector<double>{25, -30}));
  da_openreq_t r = datest::request("V", 2);
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  ASSERT_NO_FATAL_FAILURE(write({-5, -19, 20}, {3}));
  ASSERT_EQ(DACLOSE(fid), 0);
  fid = nullptr;
  EXPECT_EQ(member(1), (std::vector<double>{3, -4, 9.5, -5}));
  EXPECT_EQ(member(2), (std::vector<double>{-15, 12, -19}));
  EXPECT_EQ(member(3), (std::vector<double>{25, -30, 20}));
}

}  // namespace

// A cluster's range record names its partition column and the column's type and width. A record whose width
// differs from the column's (damaged, or copied from another cluster) would compare bytes beyond the column,
// and beyond the row: every write is refused as damage and no row reaches a member.
TEST_F(DacRng, ARangeColumnWiderThanTheTableColumnIsRefused) {
  ASSERT_NO_FATAL_FAILURE(create({op(WH_CLT, {idcol(), whtest::num(10)}),
                                  op(WH_LAND, {op(WH_CGE, {idcol(), whtest::num(10)}), op(WH_CLT, {idcol(), whtest::num(20)})})}));
  ASSERT_EQ(DACLOSE(fid), 0);
  fid = nullptr;
  int64_t rngoff = -1;
  {
    Records rec(lib, "V");
    ASSERT_EQ(rec.rc, 0);
    rngoff = rec.dir.slot[DA_CS_RNG];
  }
  ASSERT_GT(rngoff, 0);
  const std::string path = mdf_path(dir, "v");
  const std::vector<uint8_t> good = datest::file_bytes(path);
  auto put = [&](const std::vector<uint8_t> &b) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fwrite(b.data(), 1, b.size(), f), b.size());
    fclose(f);
  };
  // Record fields: the value width at 8, the column descriptor at 20 (number, width, type).
  const uint8_t *r = good.data() + rngoff;
  ASSERT_EQ(dale_get32(r + 8), 8u);
  ASSERT_EQ(dale_get32(r + 20), 1u);
  ASSERT_EQ(dale_get32(r + 28), 1u);
  const struct {
    const char *what;
    uint32_t colnum, width, type;
  } cases[] = {
      {"the TAG column compared over 136 bytes", 2, 136, 2},
      {"the ID column compared as text over 100 bytes", 1, 100, 2},
      {"the TAG column compared as text over 9 bytes", 2, 9, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bad = good;
    uint8_t *b = bad.data() + rngoff;
    dale_put32(b + 8, c.width);
    dale_put32(b + 20, c.colnum);
    dale_put32(b + 24, c.width);
    dale_put32(b + 28, c.type);
    put(bad);
    da_openreq_t o = datest::request("V", 2);
    ASSERT_EQ(DAOPEN(lib, &o, nullptr, &fid), 0);
    da_iocb_t *cb = nullptr;
    ASSERT_EQ(DAGETIOCB(fid, DA_IOF_SEQ | DA_IOF_ROWPOS, &cb), 0);
    std::vector<uint8_t> one(kRowLen);  // exactly one row: a compare past it leaves the buffer
    row(one.data(), 5, "r");
    da_iovec_t v;
    v.buf = one.data();
    ASSERT_EQ(DASETBUF(cb, &v, kRowLen), 0);
    v.count = 1;
    v.pos = -1;
    EXPECT_EQ(DAWRITEV(cb, 1), hs_rc(0x80000216));
    EXPECT_EQ(DAFREEIOCB(cb), 0);
    ASSERT_EQ(DACLOSE(fid), 0);
    fid = nullptr;
    EXPECT_TRUE(member(1).empty());
  }
  put(good);
  da_openreq_t o = datest::request("V", 2);
  ASSERT_EQ(DAOPEN(lib, &o, nullptr, &fid), 0);
  ASSERT_NO_FATAL_FAILURE(write({5, 15, 25}, {3}));
  ASSERT_EQ(DACLOSE(fid), 0);
  fid = nullptr;
  EXPECT_EQ(member(1), (std::vector<double>{5}));
  EXPECT_EQ(member(2), (std::vector<double>{15}));
  EXPECT_EQ(member(3), (std::vector<double>{25}));
}

// A cluster whose stored descriptor places a column outside the row (the partition column's position damaged)
// is refused by its opens, as a table is, instead of testing bytes beyond each row of a routed write.
TEST_F(DacRng, AColumnOutsideTheRowIsRefused) {
  ASSERT_NO_FATAL_FAILURE(create({op(WH_CLT, {idcol(), whtest::num(10)})}));
  ASSERT_NO_FATAL_FAILURE(write({1, 20}, {2}));
  ASSERT_EQ(DACLOSE(fid), 0);
  fid = nullptr;
  int64_t cols = -1;
  {
    Records rec(lib, "V");
    ASSERT_EQ(rec.rc, 0);
    cols = rec.dir.slot[DA_CS_COLS];
  }
  ASSERT_GT(cols, 0);
  const std::string path = mdf_path(dir, "v");
  const std::vector<uint8_t> orig = datest::file_bytes(path);
  for (const int32_t pos : {1000, 9, -2, 0x7fffffff}) {
    SCOPED_TRACE(pos);
    std::vector<uint8_t> b = orig;
    dale_put32(b.data() + cols, static_cast<uint32_t>(pos));  // ID's position in the row
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_EQ(fwrite(b.data(), 1, b.size(), f), b.size());
    fclose(f);
    for (const int mode : {0, 2}) {
      da_openreq_t r = datest::request("V", mode);
      EXPECT_EQ(DAOPEN(lib, &r, nullptr, &fid), hs_rc(0x80000216));
      EXPECT_EQ(fid, nullptr);
      EXPECT_TRUE(lib->list3.empty());
      fid = nullptr;
    }
  }
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_EQ(fwrite(orig.data(), 1, orig.size(), f), orig.size());
  fclose(f);
  EXPECT_EQ(member(1), (std::vector<double>{1}));
  da_openreq_t r = datest::request("V", 0);
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  EXPECT_EQ(fid->hdr->rows, 2);
}

// Random appends routed by value and random deletes (some of rows deleted already) against a model of the
// members' rows: the cluster's counts, its rows in cluster order with their row numbers, and random reads by
// row agree with the model after each step, across reopens.
TEST_F(DacRng, RandomAppendsAndDeletesMatchAModel) {
  ASSERT_NO_FATAL_FAILURE(create({op(WH_LAND, {op(WH_CGE, {idcol(), whtest::num(0)}), op(WH_CLT, {idcol(), whtest::num(10)})}),
                                  op(WH_LAND, {op(WH_CGE, {idcol(), whtest::num(10)}), op(WH_CLT, {idcol(), whtest::num(20)})}),
                                  op(WH_LAND, {op(WH_CGE, {idcol(), whtest::num(20)}), op(WH_CLE, {idcol(), whtest::num(30)})})}));
  ASSERT_EQ(DACLOSE(fid), 0);
  fid = nullptr;
  struct Row {
    double id;
    bool deleted;
  };
  std::vector<std::vector<Row>> model(4);
  auto slot_of = [](double d) { return d >= 0 && d < 10 ? 0 : d >= 10 && d < 20 ? 1 : d >= 20 && d <= 30 ? 2 : 3; };
  auto flat = [&] {
    std::vector<std::pair<double, int64_t>> v;
    int64_t n = 0;
    for (auto &m : model)
      for (auto &r : m) {
        ++n;
        if (!r.deleted) v.emplace_back(r.id, n);
      }
    return v;
  };
  auto cluster_rows = [&](uint32_t flags, int per) {
    std::vector<std::pair<double, int64_t>> v;
    da_iocb_t *cb = nullptr;
    EXPECT_EQ(DAGETIOCB(fid, flags | DA_IOF_ROWPOS, &cb), 0);
    if (cb == nullptr) return v;
    std::vector<uint8_t> buf(static_cast<size_t>(per) * kRowLen);
    std::vector<int64_t> rn(static_cast<size_t>(per));
    da_iovec_t e;
    e.buf = buf.data();
    e.rownums = rn.data();
    e.pos = 1;
    EXPECT_EQ(DASETBUF(cb, &e, per * kRowLen), 0);
    for (int guard = 0; guard < 10000; ++guard) {
      hs_rc_t rc = DAREADV(cb, 1);
      if (rc != 0) {
        EXPECT_EQ(rc, DA_RC_ENDTAB);
        break;
      }
      for (int i = 0; i < e.count; ++i) v.emplace_back(row_id(buf.data() + i * kRowLen), rn[static_cast<size_t>(i)]);
      // Random reads go on from the row after the last one read.
      e.pos = (flags & DA_IOF_RANDOM) ? rn[static_cast<size_t>(e.count - 1)] + 1 : -1;
      if (e.pos > fid->hdr->rows) break;
    }
    EXPECT_EQ(DAFREEIOCB(cb), 0);
    return v;
  };
  std::mt19937 rng(11);
  da_openreq_t r = datest::request("V", 2);
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  for (int step = 0; step < 80 && !HasFatalFailure(); ++step) {
    SCOPED_TRACE(testing::Message() << "step " << step);
    int64_t total = 0, deleted = 0;
    for (auto &m : model)
      for (auto &x : m) ++total, deleted += x.deleted;
    const int what = std::uniform_int_distribution<int>(0, 9)(rng);
    if (what < 4 || total == 0) {
      const int n = std::uniform_int_distribution<int>(1, 6)(rng);
      std::vector<double> ids;
      for (int i = 0; i < n; ++i) ids.push_back(std::uniform_int_distribution<int>(-5, 40)(rng));
      ASSERT_NO_FATAL_FAILURE(write(ids, {std::uniform_int_distribution<int>(1, 4)(rng)}));
      for (double d : ids) model[static_cast<size_t>(slot_of(d))].push_back({d, false});
    } else if (what < 9) {
      int64_t row = std::uniform_int_distribution<int64_t>(1, total)(rng);
      ASSERT_EQ(DADELOBS(fid, row), 0) << "row " << row;
      for (auto &m : model) {
        if (row <= static_cast<int64_t>(m.size())) {
          m[static_cast<size_t>(row - 1)].deleted = true;
          break;
        }
        row -= static_cast<int64_t>(m.size());
      }
    } else {
      ASSERT_EQ(DACLOSE(fid), 0);
      ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
    }
    total = deleted = 0;
    for (auto &m : model)
      for (auto &x : m) ++total, deleted += x.deleted;
    ASSERT_EQ(fid->hdr->rows, total);
    ASSERT_EQ(fid->hdr->deleted, deleted);
    const auto want = flat();
    for (int per : {1, 3, 7}) {
      SCOPED_TRACE(per);
      ASSERT_EQ(cluster_rows(DA_IOF_SEQ, per), want);
      ASSERT_EQ(cluster_rows(DA_IOF_RANDOM, per), want);
    }
  }
  ASSERT_EQ(DACLOSE(fid), 0);
  fid = nullptr;
}

// A routed write whose member write fails part way: the members keep the rows they took, and the cluster
// numbers every member's rows as the member holds them, the same rows a new open finds (the members after the
// failing one kept their old numbers, overlapping the rows before them, and the total lost their rows).
TEST_F(DacRng, AFailedMemberWriteLeavesTheRowsNumberedAsTheMembersHoldThem) {
  ASSERT_NO_FATAL_FAILURE(create({op(WH_LAND, {op(WH_CGE, {idcol(), whtest::num(0)}), op(WH_CLT, {idcol(), whtest::num(10)})}),
                                  op(WH_LAND, {op(WH_CGE, {idcol(), whtest::num(10)}), op(WH_CLT, {idcol(), whtest::num(20)})}),
                                  op(WH_LAND, {op(WH_CGE, {idcol(), whtest::num(20)}), op(WH_CLT, {idcol(), whtest::num(30)})})}));
  ASSERT_NO_FATAL_FAILURE(write({5, 15, 25, 35}, {4}));
  ASSERT_EQ(DACLOSE(fid), 0);
  fid = nullptr;
  auto ids = [this] {
    std::vector<double> v;
    da_iocb_t *cb = nullptr;
    EXPECT_EQ(DAGETIOCB(fid, DA_IOF_SEQ | DA_IOF_ROWPOS, &cb), 0);
    if (cb == nullptr) return v;
    std::vector<uint8_t> buf(3 * kRowLen);
    da_iovec_t e;
    e.buf = buf.data();
    e.pos = 1;
    EXPECT_EQ(DASETBUF(cb, &e, 3 * kRowLen), 0);
    while (DAREADV(cb, 1) == 0 && e.count > 0) {
      for (int i = 0; i < e.count; ++i) v.push_back(row_id(buf.data() + i * kRowLen));
      e.pos = -1;
    }
    EXPECT_EQ(DAFREEIOCB(cb), 0);
    return v;
  };
  da_openreq_t r = datest::request("V", 2);
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  // The call writes rows for every member, each member its rows and then its header: the third member's rows
  // fail, and the fourth member is not written.
  hsfailwrites(5);
  da_iocb_t *cb = nullptr;
  ASSERT_EQ(DAGETIOCB(fid, DA_IOF_SEQ | DA_IOF_ROWPOS, &cb), 0);
  std::vector<uint8_t> buf(4 * kRowLen);
  const double more[] = {6, 16, 26, 36};
  for (int i = 0; i < 4; ++i) row(buf.data() + i * kRowLen, more[i], "f");
  da_iovec_t v;
  v.buf = buf.data();
  v.count = 4;
  v.pos = -1;
  ASSERT_EQ(DASETBUF(cb, &v, 4 * kRowLen), 0);
  EXPECT_NE(DAWRITEV(cb, 1), 0);
  EXPECT_EQ(DAFREEIOCB(cb), 0);
  EXPECT_EQ(hsfaultcount(), 5);
  hsfaultwrites(0);
  da_cfcb_t *c = fid->cfcb;
  int64_t end = 0;
  for (const da_cmem_t &m : c->mems) {
    SCOPED_TRACE(m.slot);
    EXPECT_EQ(m.first, end + 1);
    EXPECT_EQ(m.last - m.first + 1, m.fid->hdr->rows);
    end = m.last;
  }
  EXPECT_EQ(fid->hdr->rows, end);
  const std::vector<double> now = ids();
  ASSERT_EQ(DACLOSE(fid), 0);
  fid = nullptr;
  r = datest::request("V", 0);
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  EXPECT_EQ(ids(), now);
  EXPECT_EQ(fid->hdr->rows, static_cast<int64_t>(now.size()));
}

// The range record read from disk is refused as damage (and nothing stays open) when it is shorter than its
// fixed part or when a range text runs to its end without its zero byte: the members' range texts, which
// callers read as C strings, and the column descriptor handed out from byte 20 would lie past the record.
TEST_F(DacRng, RangeRecordsWithoutTheirTextEndsAreRefused) {
  ASSERT_NO_FATAL_FAILURE(create({op(WH_LAND, {op(WH_CGE, {idcol(), whtest::num(0)}), op(WH_CLT, {idcol(), whtest::num(10)})}),
                                  op(WH_LAND, {op(WH_CGE, {idcol(), whtest::num(10)}), op(WH_CLE, {idcol(), whtest::num(20)})})}));
  ASSERT_NO_FATAL_FAILURE(write({5, 15, 25}, {3}));
  ASSERT_EQ(DACLOSE(fid), 0);
  fid = nullptr;
  int64_t rng = -1;
  {
    Records rec(lib, "V");
    ASSERT_EQ(rec.rc, 0);
    rng = rec.dir.slot[DA_CS_RNG];
  }
  ASSERT_GT(rng, 0);
  const std::string path = mdf_path(dir, "v");
  const std::vector<uint8_t> good = datest::file_bytes(path);
  const uint32_t len = dale_get32(good.data() + rng + 4), toff = dale_get32(good.data() + rng + 16);
  ASSERT_LT(toff + 3, len);
  ASSERT_NE(good[static_cast<size_t>(rng) + toff + 2], 0);  // inside the first text
  auto put = [&](const std::vector<uint8_t> &b) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fwrite(b.data(), 1, b.size(), f), b.size());
    fclose(f);
  };
  struct Case {
    const char *what;
    uint32_t len;        // the record's length word (0: as made)
    bool fill;           // every byte from the text offset to the record's end made 'x'
  } cases[] = {
      {"record ends inside the first text", toff + 3, false},
      {"record shorter than its fixed part", 16, false},
      {"record of its prefix only", 8, false},
      {"texts without zero bytes", 0, true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<uint8_t> bad = good;
    if (k.len != 0) dale_put32(bad.data() + rng + 4, k.len);
    if (k.fill) std::fill(bad.begin() + rng + toff, bad.begin() + rng + len, static_cast<uint8_t>('x'));
    put(bad);
    da_openreq_t r = datest::request("V", 0);
    EXPECT_EQ(DAOPEN(lib, &r, nullptr, &fid), hs_rc(0x80000216));
    EXPECT_EQ(fid, nullptr);
    fid = nullptr;
    EXPECT_TRUE(lib->list3.empty());
    EXPECT_TRUE(lib->tables.empty());
  }
  put(good);
  da_openreq_t r = datest::request("V", 0);
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  for (int32_t slot = 0; slot < 2; ++slot) {
    alignas(8) uint8_t rec[16] = {};
    std::memcpy(rec, &slot, 4);
    ASSERT_EQ(DAINFO(fid, 11, rec, nullptr), 0);
    const char *text = nullptr;
    std::memcpy(&text, rec, sizeof text);
    ASSERT_NE(text, nullptr);
    EXPECT_GT(std::strlen(text), 0u);
  }
  EXPECT_EQ(fid->hdr->rows, 3);
}
