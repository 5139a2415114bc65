// Enciphered-row storage: the stored-row form of single rows (lengths, round trips, rows that do not give
// back their length), and the cursor of organisation 2 on real tables: appends read back after a reopen,
// no row readable in the clear in the data file, buffer sizes, damaged stored rows, positioned reads, and
// updates that skip and refuse deleted rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <vector>

#include "dacrpio.h"
#include "dariom.h"
#include "datest.h"
#include "hsenc64.h"

namespace {

constexpr hs_rc_t RC_BADARG = hs_rc(0x80000220);

TEST(DaRowForm, LengthsAndRoundTrips) {
  EXPECT_EQ(dacrpstoredlen(10), 20);
  EXPECT_EQ(dacrpstoredlen(1), 8);
  EXPECT_EQ(dacrpstoredlen(0), -1);
  EXPECT_EQ(dacrpstoredlen(65536), -1);
  for (int32_t len : {1, 2, 3, 10, 77, 1000}) {
    std::vector<uint8_t> rows = datest::pattern(static_cast<size_t>(len) * 5, static_cast<uint32_t>(len));
    std::vector<uint8_t> stored(static_cast<size_t>(dacrpstoredlen(len)) * 5), back(rows.size());
    ASSERT_EQ(dacrpobscure(rows.data(), 5, len, stored.data()), 0) << len;
    EXPECT_EQ(std::search(stored.begin(), stored.end(), rows.begin(), rows.begin() + len), stored.end()) << len;
    ASSERT_EQ(dacrpreveal(stored.data(), 5, len, back.data()), 0) << len;
    EXPECT_EQ(back, rows) << len;
  }
}

TEST(DaRowForm, RowsThatDoNotGiveBackTheirLengthAreRefused) {
  // A stored row of 10-byte rows that holds a 9-byte text.
  std::vector<uint8_t> plain(10, 0x41), slot(20, 0), back(10);
  ASSERT_EQ(hsenc64(plain.data(), 9, slot.data(), 20), 16);
  EXPECT_EQ(dacrpreveal(slot.data(), 1, 10, back.data()), DA_RC_ROWFORM);
  // A damaged stored row.
  ASSERT_EQ(dacrpobscure(plain.data(), 1, 10, slot.data()), 0);
  slot[9] ^= 0x10;
  EXPECT_EQ(dacrpreveal(slot.data(), 1, 10, back.data()), DA_RC_ROWFORM);
}

// Row r: its number, then bytes drawn from it and a salt.
void fill_row(uint8_t *p, int32_t len, int64_t r, uint32_t salt = 0) {
  for (int32_t i = 0; i < len; ++i) p[i] = static_cast<uint8_t>(r * 13 + i * 7 + salt);
  std::memcpy(p, &r, std::min<size_t>(8, static_cast<size_t>(len)));
}

class DaCrpCursor : public datest::LibTest {
 protected:
  void SetUp() override {
    LibTest::SetUp();
    if (HasFatalFailure()) return;
    da_openreq_t r = request(1);
    da_fid_t *fid = nullptr;
    ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    da_dshdr_t &h = fid->fcb->hdr;
    h.rowlen = h.rowlen2 = static_cast<uint32_t>(rowlen);
    h.storedrowlen = static_cast<uint32_t>(dacrpstoredlen(rowlen));
    h.rowsperblock = 16;
    h.blocklen = static_cast<uint32_t>(rowlen * 16);
    h.dmrows = 32;
    fid->fcb->dirty |= DA_DIRTY_DSHDR;
    ASSERT_EQ(darclos(fid), 0);
  }
  da_openreq_t request(int mode) const {
    da_openreq_t r = datest::request("crp", mode);
    r.org = 2;
    return r;
  }
  da_fid_t *open(int mode) {
    da_openreq_t r = request(mode);
    da_fid_t *fid = nullptr;
    EXPECT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    return fid;
  }
  // Appends rows first..first+n-1 in elements of `per` rows.
  void append(da_fid_t *fid, int64_t first, int32_t n, int32_t per) {
    da_iocb_t *cb = nullptr;
    ASSERT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS, &cb), 0);
    std::vector<uint8_t> buf(static_cast<size_t>(per) * rowlen);
    da_iovec_t el;
    el.buf = buf.data();
    ASSERT_EQ(DASETBUF(cb, &el, per * rowlen), 0);
    for (int32_t done = 0; done < n;) {
      const int32_t k = std::min(per, n - done);
      for (int32_t i = 0; i < k; ++i) fill_row(&buf[static_cast<size_t>(i) * rowlen], rowlen, first + done + i);
      el.count = k;
      el.pos = -1;
      ASSERT_EQ(DAWRITEV(cb, 1), 0);
      done += k;
    }
    ASSERT_EQ(DAFREEIOCB(cb), 0);
  }
  int32_t rowlen = 30;
};

}  // namespace

TEST_F(DaCrpCursor, AppendedRowsComeBackAfterReopen) {
  da_fid_t *fid = open(3);
  ASSERT_NE(fid, nullptr);
  append(fid, 1, 100, 7);
  ASSERT_EQ(darclos(fid), 0);
  fid = open(0);
  ASSERT_NE(fid, nullptr);
  EXPECT_EQ(fid->fcb->hdr.rows, 100);
  da_fdinfo_t info{};
  ASSERT_EQ(fid->fcb->dpf->ops.info(fid->fcb->dpf, &info), 0);
  EXPECT_EQ(info.size, 100 * dacrpstoredlen(rowlen));
  // No row is stored in the clear.
  std::vector<uint8_t> row(static_cast<size_t>(rowlen));
  fill_row(row.data(), rowlen, 42);
  for (const auto &e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::vector<uint8_t> b = datest::file_bytes(e.path().string());
    EXPECT_EQ(std::search(b.begin(), b.end(), row.begin(), row.end()), b.end());
  }
  da_iocb_t *cb = nullptr;
  ASSERT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS, &cb), 0);
  std::vector<uint8_t> buf(static_cast<size_t>(rowlen) * 9), want(static_cast<size_t>(rowlen));
  da_iovec_t el[2];
  el[0].buf = buf.data();
  // A size that is not whole rows is refused; the cursor has no private element yet and reads nothing.
  EXPECT_EQ(DASETBUF(cb, el, 9 * rowlen - 1), RC_BADARG);
  ASSERT_EQ(DASETBUF(cb, el, 9 * rowlen), 0);
  EXPECT_EQ(DASETBUF(cb, el, 9 * rowlen + 3), RC_BADARG);  // the previous element stays
  int64_t next = 1;
  for (;;) {
    hs_rc_t rc = DAREADV(cb, 1);
    if (rc == 518) break;
    ASSERT_EQ(rc, 0);
    ASSERT_GT(el[0].count, 0);
    for (int32_t i = 0; i < el[0].count; ++i, ++next) {
      fill_row(want.data(), rowlen, next);
      ASSERT_EQ(std::memcmp(&buf[static_cast<size_t>(i) * rowlen], want.data(), want.size()), 0) << next;
    }
  }
  EXPECT_EQ(next, 101);
  ASSERT_EQ(DAFREEIOCB(cb), 0);

  // Positioned reads by row number.
  ASSERT_EQ(DAGETIOCB(fid, DA_IOF_RANDOM | DA_IOF_ROWPOS, &cb), 0);
  std::vector<uint8_t> buf2(static_cast<size_t>(rowlen) * 9);
  el[1].buf = buf2.data();
  ASSERT_EQ(DASETBUF(cb, el, 9 * rowlen), 0);
  el[0].pos = 95;
  el[1].pos = 3;
  ASSERT_EQ(DAREADV(cb, 2), 0);
  EXPECT_EQ(el[0].count, 6);
  EXPECT_EQ(el[1].count, 9);
  fill_row(want.data(), rowlen, 95);
  EXPECT_EQ(std::memcmp(buf.data(), want.data(), want.size()), 0);
  fill_row(want.data(), rowlen, 3);
  EXPECT_EQ(std::memcmp(buf2.data(), want.data(), want.size()), 0);
  el[0].pos = 101;
  EXPECT_EQ(DAREADV(cb, 1), DA_RC_BADPOS);
  // Writes are not offered on an input open.
  EXPECT_EQ(DAWRITEV(cb, 1), DA_RC_UNSUPP);
  ASSERT_EQ(DAFREEIOCB(cb), 0);
  ASSERT_EQ(darclos(fid), 0);
}

TEST_F(DaCrpCursor, DamagedStoredRowsAreRefused) {
  da_fid_t *fid = open(3);
  ASSERT_NE(fid, nullptr);
  append(fid, 1, 10, 10);
  // Row 4 loses a byte of its stored form.
  uint8_t b = 0;
  int32_t got = 0;
  da_fd_t *dpf = fid->fcb->dpf;
  const int64_t at = 3 * dacrpstoredlen(rowlen) + 6;
  ASSERT_EQ(dpf->ops.read(dpf, &b, 1, at, &got), 0);
  b ^= 0x40;
  int64_t pos = at;
  ASSERT_EQ(dpf->ops.write(dpf, &b, 1, &pos), 0);
  ASSERT_EQ(darclos(fid), 0);
  fid = open(0);
  ASSERT_NE(fid, nullptr);
  da_iocb_t *cb = nullptr;
  ASSERT_EQ(DAGETIOCB(fid, DA_IOF_RANDOM | DA_IOF_ROWPOS, &cb), 0);
  std::vector<uint8_t> buf(static_cast<size_t>(rowlen) * 2);
  da_iovec_t el;
  el.buf = buf.data();
  ASSERT_EQ(DASETBUF(cb, &el, 2 * rowlen), 0);
  el.pos = 1;
  EXPECT_EQ(DAREADV(cb, 1), 0);
  EXPECT_EQ(el.count, 2);
  el.pos = 3;
  EXPECT_EQ(DAREADV(cb, 1), DA_RC_ROWFORM);
  EXPECT_EQ(el.count, -1);
  ASSERT_EQ(DAFREEIOCB(cb), 0);
  ASSERT_EQ(darclos(fid), 0);
}

TEST_F(DaCrpCursor, UpdatesSkipAndRefuseDeletedRows) {
  da_fid_t *fid = open(3);
  ASSERT_NE(fid, nullptr);
  append(fid, 1, 40, 8);
  ASSERT_EQ(darclos(fid), 0);
  fid = open(2);
  ASSERT_NE(fid, nullptr);
  ASSERT_EQ(DADELOBS(fid, 5), 0);
  ASSERT_EQ(DADELOBS(fid, 6), 0);
  da_iocb_t *cb = nullptr;
  ASSERT_EQ(DAGETIOCB(fid, DA_IOF_RANDOM | DA_IOF_ROWPOS, &cb), 0);
  std::vector<uint8_t> buf(static_cast<size_t>(rowlen) * 8), want(static_cast<size_t>(rowlen));
  std::vector<int64_t> nums(8, 0);
  da_iovec_t el;
  el.buf = buf.data();
  el.rownums = nums.data();
  ASSERT_EQ(DASETBUF(cb, &el, 8 * rowlen), 0);
  el.pos = 1;
  ASSERT_EQ(DAREADV(cb, 1), 0);
  ASSERT_EQ(el.count, 8);
  EXPECT_EQ(nums, (std::vector<int64_t>{1, 2, 3, 4, 7, 8, 9, 10}));
  fill_row(want.data(), rowlen, 7);
  EXPECT_EQ(std::memcmp(&buf[4 * static_cast<size_t>(rowlen)], want.data(), want.size()), 0);
  // Rewriting rows 4 to 6 would write over deleted rows.
  for (int32_t i = 0; i < 3; ++i) fill_row(&buf[static_cast<size_t>(i) * rowlen], rowlen, 4 + i, 9);
  el.count = 3;
  el.pos = 4;
  el.rownums = nullptr;
  EXPECT_EQ(DAWRITEV(cb, 1), DA_RC_DELREWRITE);
  // Live rows are rewritten.
  for (int32_t i = 0; i < 2; ++i) fill_row(&buf[static_cast<size_t>(i) * rowlen], rowlen, 2 + i, 9);
  el.count = 2;
  el.pos = 2;
  ASSERT_EQ(DAWRITEV(cb, 1), 0);
  ASSERT_EQ(DAFREEIOCB(cb), 0);
  ASSERT_EQ(darclos(fid), 0);
  fid = open(0);
  ASSERT_NE(fid, nullptr);
  ASSERT_EQ(DAGETIOCB(fid, DA_IOF_RANDOM | DA_IOF_ROWPOS | DA_IOF_ALLROWS, &cb), 0);
  ASSERT_EQ(DASETBUF(cb, &el, 8 * rowlen), 0);
  el.pos = 1;
  ASSERT_EQ(DAREADV(cb, 1), 0);
  ASSERT_EQ(el.count, 8);
  for (int32_t i = 0; i < 8; ++i) {
    fill_row(want.data(), rowlen, i + 1, i == 1 || i == 2 ? 9 : 0);
    EXPECT_EQ(std::memcmp(&buf[static_cast<size_t>(i) * rowlen], want.data(), want.size()), 0) << i + 1;
  }
  ASSERT_EQ(DAFREEIOCB(cb), 0);
  ASSERT_EQ(darclos(fid), 0);
}
