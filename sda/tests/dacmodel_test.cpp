// A cluster against a plain table of the same rows: random deletes (some of rows already deleted), in-place
// rewrites across member boundaries and appends go to both, and after each step the two give the same counts,
// the same rows and row numbers on sequential reads of several element sizes, and the same answers to random
// reads; both are closed and reopened on the way.
#include <gtest/gtest.h>

#include <random>
#include <tuple>

#include "dacdf_test.h"
#include "hslocalops.h"

using namespace dactest;

namespace {

double month_mid(int k) { return zmdy(1 + k % 12, 15, 2020 + k / 12); }

class DacModel : public datest::LibTest {
 protected:
  da_fid_t *cl = nullptr, *plain = nullptr;
  char cname[8] = "", pname[8] = "";

  void open_both(int mode) {
    da_openreq_t r = datest::request(cname, mode);
    ASSERT_EQ(DAOPEN(lib, &r, nullptr, &cl), 0);
    da_openreq_t p = datest::request(pname, mode);
    ASSERT_EQ(DAOPEN(lib, &p, nullptr, &plain), 0);
  }
  void close_both() {
    EXPECT_EQ(DACLOSE(cl), 0);
    EXPECT_EQ(DACLOSE(plain), 0);
    cl = plain = nullptr;
  }
  // Every row a sequential cursor gives, `per` rows per element, with its row number.
  static std::vector<std::pair<double, int64_t>> read_seq(da_fid_t *fid, int per) {
    std::vector<std::pair<double, int64_t>> out;
    da_iocb_t *cb = nullptr;
    EXPECT_EQ(DAGETIOCB(fid, DA_IOF_SEQ | DA_IOF_ROWPOS, &cb), 0);
    if (cb == nullptr) return out;
    std::vector<uint8_t> buf(2 * static_cast<size_t>(per) * kRowLen);
    std::vector<int64_t> rn(2 * static_cast<size_t>(per));
    da_iovec_t v[2];
    for (int e = 0; e < 2; ++e) {
      v[e].buf = buf.data() + e * per * kRowLen;
      v[e].rownums = rn.data() + e * per;
    }
    EXPECT_EQ(DASETBUF(cb, v, per * kRowLen), 0);
    for (int guard = 0; guard < 10000; ++guard) {
      hs_rc_t rc = DAREADV(cb, 2);
      if (rc != 0) {
        EXPECT_EQ(rc, DA_RC_ENDTAB);
        break;
      }
      for (int e = 0; e <= cb->lastdone; ++e)
        for (int i = 0; i < v[e].count; ++i)
          out.emplace_back(row_id(static_cast<uint8_t *>(v[e].buf) + i * kRowLen), v[e].rownums[i]);
      if (cb->lastdone < 1) break;
    }
    EXPECT_EQ(DAFREEIOCB(cb), 0);
    return out;
  }
  // One random read of `n` rows at row `pos`: the status, the rows and their numbers.
  static std::tuple<hs_rc_t, std::vector<std::pair<double, int64_t>>> read_at(da_fid_t *fid, int64_t pos, int n) {
    std::vector<std::pair<double, int64_t>> out;
    da_iocb_t *cb = nullptr;
    EXPECT_EQ(DAGETIOCB(fid, DA_IOF_RANDOM | DA_IOF_ROWPOS, &cb), 0);
    if (cb == nullptr) return {-1, out};
    std::vector<uint8_t> buf(static_cast<size_t>(n) * kRowLen);
    std::vector<int64_t> rn(static_cast<size_t>(n));
    da_iovec_t v;
    v.buf = buf.data();
    v.rownums = rn.data();
    v.pos = pos;
    EXPECT_EQ(DASETBUF(cb, &v, n * kRowLen), 0);
    hs_rc_t rc = DAREADV(cb, 1);
    if (rc == 0)
      for (int i = 0; i < v.count; ++i) out.emplace_back(row_id(buf.data() + i * kRowLen), rn[static_cast<size_t>(i)]);
    EXPECT_EQ(DAFREEIOCB(cb), 0);
    return {rc, out};
  }
  // Writes `n` rows with ids from `id` at row `pos` (total + 1 appends).
  static hs_rc_t write_at(da_fid_t *fid, int64_t pos, int n, double id) {
    da_iocb_t *cb = nullptr;
    hs_rc_t rc = DAGETIOCB(fid, DA_IOF_ROWPOS, &cb);
    if (rc != 0) return rc;
    std::vector<uint8_t> buf(static_cast<size_t>(n) * kRowLen);
    for (int i = 0; i < n; ++i) row(buf.data() + i * kRowLen, id + i, "w");
    da_iovec_t v;
    v.buf = buf.data();
    v.count = n;
    v.pos = pos;
    if ((rc = DASETBUF(cb, &v, n * kRowLen)) == 0) rc = DAWRITEV(cb, 1);
    EXPECT_EQ(DAFREEIOCB(cb), 0);
    return rc;
  }
  void compare(std::mt19937 &rng) {
    ASSERT_EQ(cl->hdr->rows, plain->hdr->rows);
    ASSERT_EQ(cl->hdr->deleted, plain->hdr->deleted);
    for (int per : {1, 3, 8}) {
      SCOPED_TRACE(per);
      ASSERT_EQ(read_seq(cl, per), read_seq(plain, per));
    }
    const int64_t total = plain->hdr->rows;
    for (int k = 0; k < 6 && total > 0; ++k) {
      const int64_t pos = std::uniform_int_distribution<int64_t>(1, total)(rng);
      const int n = std::uniform_int_distribution<int>(1, 6)(rng);
      SCOPED_TRACE(testing::Message() << "random read at " << pos << " of " << n);
      ASSERT_EQ(read_at(cl, pos, n), read_at(plain, pos, n));
    }
  }
};

TEST_F(DacModel, RandomOperationsMatchAPlainTable) {
  for (unsigned seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    std::snprintf(cname, sizeof cname, "C%u", seed);
    std::snprintf(pname, sizeof pname, "P%u", seed);
    // A monthly cluster of four members of 0 to 6 rows and a plain table of the same rows.
    da_openreq_t r = create_req(cname, DA_COPT_MONTHLY, 4, month_mid(0));
    ASSERT_EQ(DAOPEN(lib, &r, nullptr, &cl), 0);
    Cols c;
    ASSERT_EQ(DADEFVARS(cl, 2, c.d.data()), 0);
    ASSERT_EQ(DACLOSE(cl), 0);
    da_openreq_t p = datest::request(pname, 1);
    p.dmrows = 64;
    ASSERT_EQ(DAOPEN(lib, &p, nullptr, &plain), 0);
    ASSERT_EQ(DADEFVARS(plain, 2, c.d.data()), 0);
    double id = 1;
    for (int k = 0; k < 4; ++k) {
      da_openreq_t u = datest::request(cname, 2);
      u.partdate = month_mid(k);
      ASSERT_EQ(DAOPEN(lib, &u, nullptr, &cl), 0);
      const int n = std::uniform_int_distribution<int>(0, 6)(rng);
      if (n > 0) {
        ASSERT_EQ(write_at(cl, cl->hdr->rows + 1, n, id), 0);
        ASSERT_EQ(write_at(plain, plain->hdr->rows + 1, n, id), 0);
      }
      id += n;
      ASSERT_EQ(DACLOSE(cl), 0);
    }
    ASSERT_EQ(DACLOSE(plain), 0);
    open_both(2);
    compare(rng);
    for (int step = 0; step < 60 && !HasFatalFailure(); ++step) {
      SCOPED_TRACE(testing::Message() << "step " << step);
      const int64_t total = plain->hdr->rows;
      const int op = std::uniform_int_distribution<int>(0, 9)(rng);
      if (op < 4 && total > 0) {
        const int64_t row = std::uniform_int_distribution<int64_t>(1, total)(rng);
        ASSERT_EQ(DADELOBS(cl, row), DADELOBS(plain, row)) << "delete of row " << row;
      } else if (op < 7 && total > 0) {
        const int64_t pos = std::uniform_int_distribution<int64_t>(1, total)(rng);
        const int n = std::uniform_int_distribution<int>(1, 5)(rng);  // may run on past the end
        // A rewrite over a deleted row is refused by both, and writes nothing.
        ASSERT_EQ(write_at(cl, pos, n, id), write_at(plain, pos, n, id)) << "rewrite at " << pos;
        id += n;
      } else if (op < 9) {
        const int n = std::uniform_int_distribution<int>(1, 4)(rng);
        ASSERT_EQ(write_at(cl, total + 1, n, id), 0);
        ASSERT_EQ(write_at(plain, total + 1, n, id), 0);
        id += n;
      } else {
        close_both();
        open_both(std::uniform_int_distribution<int>(0, 1)(rng) * 2);
      }
      compare(rng);
      if (cl->mode == 0) {
        close_both();
        open_both(2);
      }
    }
    close_both();
  }
}

}  // namespace

namespace {

// An update open of one generation of a cluster keeps the cluster's totals aside. A row deleted there, or a
// flush of the header, writes the cluster's totals but leaves the open's rows numbered as the member's own, so
// that later appends go to the member's end and every row stays readable; the cluster's totals are right
// once it is closed.
TEST_F(DacModel, OneMemberUpdateKeepsItsRowsAcrossDeletesAndFlushes) {
  using R = std::vector<std::pair<double, int64_t>>;
  const struct {
    const char *what;
    bool del;
  } cases[] = {{"delete", true}, {"flush", false}};
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    const char *name = k.del ? "GD" : "GF";
    generations(lib, name);  // members of 2, 3 and 4 rows: ids 101.., 201.., 301..
    da_openreq_t u = datest::request(name, 2);
    u.options |= DA_COPT_ABSMEM;
    u.memnum = 3;
    ASSERT_EQ(DAOPEN(lib, &u, nullptr, &cl), 0);
    ASSERT_EQ(cl->hdr->rows, 4);
    if (k.del) ASSERT_EQ(DADELOBS(cl, 2), 0);  // id 302
    else ASSERT_EQ(DAFLUSH(cl, 1), 0);
    EXPECT_EQ(cl->hdr->rows, 4);
    EXPECT_EQ(cl->hdr->deleted, k.del ? 1 : 0);
    {
      Records written(lib, name);  // the header written holds the cluster's total
      ASSERT_EQ(written.rc, 0);
      EXPECT_EQ(written.rows(), 9);
    }
    ASSERT_EQ(write_at(cl, cl->hdr->rows + 1, 2, 900), 0);
    EXPECT_EQ(cl->hdr->rows, 6);
    R mine = {{301, 1}, {302, 2}, {303, 3}, {304, 4}, {900, 5}, {901, 6}};
    if (k.del) mine.erase(mine.begin() + 1);
    EXPECT_EQ(read_seq(cl, 3), mine);
    if (k.del) ASSERT_EQ(DADELOBS(cl, 6), 0);  // id 901
    else ASSERT_EQ(DAFLUSH(cl, 1), 0);
    ASSERT_EQ(DACLOSE(cl), 0);
    cl = nullptr;
    da_openreq_t r = datest::request(name, 0);
    ASSERT_EQ(DAOPEN(lib, &r, nullptr, &cl), 0);
    EXPECT_EQ(cl->hdr->rows, 11);
    EXPECT_EQ(cl->hdr->deleted, k.del ? 2 : 0);
    R all = {{101, 1}, {102, 2}, {201, 3}, {202, 4}, {203, 5}, {301, 6}, {302, 7}, {303, 8}, {304, 9}, {900, 10}, {901, 11}};
    if (k.del) {
      all.pop_back();
      all.erase(all.begin() + 6);
    }
    EXPECT_EQ(read_seq(cl, 4), all);
    ASSERT_EQ(DACLOSE(cl), 0);
    cl = nullptr;
    // The header a closed cluster's listing reads holds the same total.
    Records rec(lib, name);
    ASSERT_EQ(rec.rc, 0);
    EXPECT_EQ(rec.rows(), 11);
  }
}

}  // namespace

namespace {

// An append whose member write fails, before or after the member took the rows (its data write, or its header
// write after the data): the cluster counts every row the member holds, so the next append goes behind them
// instead of over them, the rows read are those a new open finds, and the closed cluster's header holds
// their total. With every member open, and with one member open (its totals aside).
TEST_F(DacModel, AFailedAppendLeavesTheRowsTheMemberTook) {
  using R = std::vector<std::pair<double, int64_t>>;
  int no = 0;
  for (bool one : {false, true}) {
    for (int failing : {1, 2}) {
      SCOPED_TRACE(testing::Message() << (one ? "one member" : "all members") << ", write " << failing << " fails");
      char name[16];
      std::snprintf(name, sizeof name, "F%d", no++);
      generations(lib, name);  // members of 2, 3 and 4 rows
      da_openreq_t u = datest::request(name, 2);
      if (one) {
        u.options |= DA_COPT_ABSMEM;
        u.memnum = 3;
      }
      ASSERT_EQ(DAOPEN(lib, &u, nullptr, &cl), 0);
      hsfailwrites(failing);
      EXPECT_NE(write_at(cl, cl->hdr->rows + 1, 3, 900), 0);
      hsfaultwrites(0);
      int64_t end = 0;
      for (const da_cmem_t &m : cl->cfcb->mems) {
        if (m.fid == nullptr) continue;
        EXPECT_EQ(m.last - m.first + 1, m.fid->hdr->rows) << "slot " << m.slot;
        end = m.last;
      }
      EXPECT_EQ(cl->hdr->rows, end);
      ASSERT_EQ(write_at(cl, cl->hdr->rows + 1, 1, 950), 0);
      const R mine = read_seq(cl, 3);
      EXPECT_EQ(mine.back().first, 950);
      ASSERT_EQ(DACLOSE(cl), 0);
      cl = nullptr;
      da_openreq_t r = datest::request(name, 0);
      ASSERT_EQ(DAOPEN(lib, &r, nullptr, &cl), 0);
      const R all = read_seq(cl, 3);
      // The member's rows are the rows the open read, behind the other members' 5.
      ASSERT_GE(all.size(), 5u);
      R tail(all.begin() + (one ? 5 : 0), all.end());
      for (auto &p : tail) p.second -= one ? 5 : 0;
      EXPECT_EQ(tail, mine);
      const int64_t rows = cl->hdr->rows;
      EXPECT_EQ(rows, static_cast<int64_t>(all.size()));
      ASSERT_EQ(DACLOSE(cl), 0);
      cl = nullptr;
      Records rec(lib, name);
      ASSERT_EQ(rec.rc, 0);
      EXPECT_EQ(rec.rows(), rows);
    }
  }
}

// A delete whose member writes fail at each of the writes it makes: the cluster's deleted count is the sum of
// its members', whether the member kept the row or counted it deleted before the failure.
TEST_F(DacModel, AFailedDeleteKeepsTheDeletedCountOfTheMembers) {
  for (int failing = 1; failing <= 6; ++failing) {
    SCOPED_TRACE(testing::Message() << "write " << failing << " fails");
    char name[16];
    std::snprintf(name, sizeof name, "D%d", failing);
    generations(lib, name);
    da_openreq_t u = datest::request(name, 2);
    ASSERT_EQ(DAOPEN(lib, &u, nullptr, &cl), 0);
    ASSERT_EQ(DADELOBS(cl, 4), 0);  // a first delete of the member, with its map made
    hsfailwrites(failing);
    (void)DADELOBS(cl, 5);
    hsfaultwrites(0);
    int64_t deleted = 0;
    for (const da_cmem_t &m : cl->cfcb->mems)
      if (m.fid != nullptr) deleted += m.fid->hdr->deleted;
    EXPECT_EQ(cl->hdr->deleted, deleted);
    ASSERT_EQ(DACLOSE(cl), 0);
    cl = nullptr;
  }
}

}  // namespace

namespace {

// A cluster cursor read or written before a buffer was set (none given, or DASETBUF refused the one given)
// refuses the call, as a table's cursor does, instead of reading through a vector it has not got.
TEST_F(DacModel, ACursorWithoutABufferRefusesReadsAndWrites) {
  generations(lib, "G");
  da_openreq_t u = datest::request("G", 2);
  ASSERT_EQ(DAOPEN(lib, &u, nullptr, &cl), 0);
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "DASETBUF refused" : "no DASETBUF");
    for (uint32_t flags : {DA_IOF_SEQ, DA_IOF_RANDOM}) {
      da_iocb_t *cb = nullptr;
      ASSERT_EQ(DAGETIOCB(cl, flags | DA_IOF_ROWPOS, &cb), 0);
      da_iovec_t v;
      if (refused) {
        EXPECT_EQ(DASETBUF(cb, &v, kRowLen + 1), hs_rc(0x80000220));
      }
      EXPECT_EQ(DAREADV(cb, 1), hs_rc(0x80000220));
      EXPECT_EQ(DAWRITEV(cb, 1), hs_rc(0x80000220));
      EXPECT_EQ(DAFREEIOCB(cb), 0);
    }
  }
  EXPECT_EQ(cl->hdr->rows, 9);
  ASSERT_EQ(DACLOSE(cl), 0);
  cl = nullptr;
}

}  // namespace

namespace {

// A write with DA_IOF_NODMCHK set for it on a cursor that already read the row rewrites a deleted row, as a
// table's cursor does (the data server writes the change-tracking columns over a row it deleted so); the
// flag taken away again, such a rewrite is refused.
TEST_F(DacModel, AWriteOverADeletedRowHonoursTheFlagOfTheCall) {
  generations(lib, "G");  // members of 2, 3 and 4 rows; row 4 is the second row of the second member
  da_openreq_t u = datest::request("G", 2);
  ASSERT_EQ(DAOPEN(lib, &u, nullptr, &cl), 0);
  da_iocb_t *cb = nullptr;
  ASSERT_EQ(DAGETIOCB(cl, DA_IOF_RANDOM | DA_IOF_ROWPOS, &cb), 0);
  std::vector<uint8_t> buf(kRowLen);
  da_iovec_t v;
  v.buf = buf.data();
  ASSERT_EQ(DASETBUF(cb, &v, kRowLen), 0);
  v.pos = 4;
  ASSERT_EQ(DAREADV(cb, 1), 0);
  EXPECT_EQ(row_id(buf.data()), 202);
  ASSERT_EQ(DADELOBS(cl, 4), 0);
  row(buf.data(), 777, "bk");
  v.pos = 4;
  v.count = 1;
  EXPECT_EQ(DAWRITEV(cb, 1), hs_rc(0x8000023B));
  const uint32_t flags = cb->flags;
  cb->flags |= DA_IOF_NODMCHK;
  v.pos = 4;
  v.count = 1;
  EXPECT_EQ(DAWRITEV(cb, 1), 0);
  cb->flags = flags;
  v.pos = 4;
  v.count = 1;
  EXPECT_EQ(DAWRITEV(cb, 1), hs_rc(0x8000023B));
  EXPECT_EQ(DAFREEIOCB(cb), 0);
  ASSERT_EQ(DACLOSE(cl), 0);
  cl = nullptr;
  // The row stays deleted, with the image written over it.
  da_openreq_t r = datest::request("G", 0);
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &cl), 0);
  EXPECT_EQ(cl->hdr->deleted, 1);
  const auto rows = read_seq(cl, 4);
  EXPECT_EQ(rows.size(), 8u);
  for (const auto &p : rows) EXPECT_NE(p.first, 777);
  ASSERT_EQ(DACLOSE(cl), 0);
  cl = nullptr;
}

}  // namespace
