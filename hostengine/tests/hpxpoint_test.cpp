// Direct gets, positioned starts, the index point reset and the column fetch against the fake peer: the
// YOEGER statuses (a row held by another user with its holder, the place statuses), YOEPNT 1512, the
// YIEPNT body without keys and its re-arming after a reposition, slot 89's columns, and the update and
// delete of a row an index-point stream holds in its block.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../eng/tests/fakepeer.h"
#include "datapair.h"
#include "hpxconn.h"
#include "hpxfetch.h"
#include "hpxlib.h"
#include "hpxmem.h"
#include "hpxmember.h"
#include "hpxpoint.h"
#include "hpxsock.h"
#include "hpxwrite.h"
#include "mcnctx.h"
#include "peerlib.h"

namespace {

using fakepeer::BIG;
using fakepeer::Bytes;
using fakepeer::LITTLE;

constexpr int32_t kRowlen = 16, kBufsize = 4 * (kRowlen + 8);

Bytes row16(const std::string &text) {
  Bytes b(text.begin(), text.end());
  b.resize(kRowlen, ' ');
  return b;
}
// A YOEGER reply body: the row, names A and B, the connection number, the row number.
Bytes getbody(const std::string &row, int64_t rownum) {
  Bytes b;
  const Bytes r = row16(row);
  fakepeer::put32(b, static_cast<uint32_t>(r.size()), BIG);
  b.insert(b.end(), r.begin(), r.end());
  fakepeer::puttext(b, "USERA   USERB   ");
  fakepeer::put32(b, 42, BIG);
  fakepeer::put64(b, static_cast<uint64_t>(rownum));
  return b;
}

// A YOEPNT reply body: names A and B and the connection number.
Bytes pointbody() {
  Bytes b;
  fakepeer::puttext(b, "USERA   USERB   ");
  fakepeer::put32(b, 0, BIG);
  return b;
}

struct HpxPoint : peerlib::PeerLib {
  hpxmem_t *m = nullptr;
  hpxmrec_t rec{};
  void *cell[4] = {};
  int dpeer = -1;
  hpxcol_t cols[2]{};
  void SetUp() override {
    PeerLib::SetUp();
    m = static_cast<hpxmem_t *>(mcnalloc(sizeof(hpxmem_t)));
    std::memset(m, 0, sizeof *m);
    m->lib = &lib;
    m->mid = 7;
    m->rowlen = kRowlen;
    m->blkrows = 4;
    m->nobs = 100;
    m->xfer.bufsize = kBufsize;
    m->rowbuf2 = static_cast<char *>(mcnalloc(kBufsize));
    m->hostrd = cell;
    cols[0].offset = 0;
    cols[0].length = 8;
    cols[0].type = HPX_COL_NUM;
    cols[1].offset = 8;
    cols[1].length = 8;
    cols[1].type = HPX_COL_CHAR;
    m->xfer.cols = cols;
    m->xfer.ncols = 2;
    hpxrdinit(m);
    rec.mem = m;
    ixname();
  }
  // The member's data connection, whose other end the test writes.
  void dataconn() {
    m->xfer.datasock = datapair::make(kBufsize + 4, &dpeer);
    ASSERT_NE(m->xfer.datasock, nullptr);
  }
  void TearDown() override {
    hpxrddrop(m);
    if (dpeer >= 0) close(dpeer);
    mcnfree(m->rowbuf2);
    mcnfree(m->obsarr);
    mcnfree(m->xscr);
    mcnfree(m);
    PeerLib::TearDown();
  }
  uint8_t *getpos(int64_t row, int32_t dir = 0) {
    std::memset(pos_, 0, sizeof pos_);
    pos_[0] = 102;
    std::memcpy(pos_ + 8, &row, 8);
    std::memcpy(pos_ + 40, &dir, 4);
    return pos_;
  }
  uint8_t pos_[48] = {};
  // The index point without keys slot 92 arms: index KEYIDX of the member.
  hpxixrec_t ix{};
  void ixname() {
    std::memset(ix.name, ' ', 32);
    std::memcpy(ix.name, "KEYIDX", 6);
    ix.mem = m;
  }
};

TEST_F(HpxPoint, DirectGetStatusesAndTheHolderOfALockedRow) {
  struct Case {
    uint32_t status;
    uint32_t lockwarn;
    hs_rc_t rc;
    int64_t currow;
  } const cases[] = {
      {0, 0, 0, 5},
      {1000, 0, HPX_RC_GOTLOCKED, 5},
      {1000, 1, HPX_RC_GOTLOCKEDW, 5},
      {1502, 0, HPX_RC_EOF, 101},
      {1510, 0, HPX_RC_PT1510, 5},
      {1511, 0, HPX_RC_NOSUCHROW, 5},
      {1512, 0, HPX_RC_BEFORE1, 0},
  };
  for (const Case &c : cases)
    peer.recvframe(LITTLE).send(fakepeer::reply(37, getbody("abcdefgh", 5), c.status, 0, LITTLE));
  connect();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.status);
    m->lockwarn = c.lockwarn;
    m->savedobs = 0;
    const size_t before = inserts().size();
    char *row = nullptr;
    EXPECT_EQ(hpxoeger(&rec, getpos(5), &row), c.rc);
    EXPECT_EQ(m->currow, c.currow);
    if (c.rc == 0 || c.status == 1000) {
      ASSERT_EQ(row, m->xscr);
      EXPECT_EQ(std::string(row, 8), "abcdefgh");
      EXPECT_EQ(m->updrow, 5);
      EXPECT_EQ(m->savedobs, c.rc == 0 ? 5 : 0);
    }
    if (c.status == 1000) {
      ASSERT_FALSE(inserts().empty());
      const std::string line = std::string(c.lockwarn != 0 ? "%2z" : "%1z") +
                               "USERA   (USERB    connection id 42) is using this observation";
      EXPECT_EQ(inserts().back().substr(0, line.size()), line.substr(0, 69));
    } else {
      EXPECT_EQ(inserts().size(), before);
    }
  }
  const auto got = requests();
  ASSERT_EQ(got.size(), sizeof cases / sizeof cases[0]);
  Bytes want;
  fakepeer::put32(want, 37, LITTLE);
  fakepeer::put32(want, 28, LITTLE);
  fakepeer::puttext(want, "METH");
  fakepeer::put32(want, 7, BIG);
  fakepeer::put64(want, 5);
  fakepeer::put32(want, 0, BIG);
  EXPECT_EQ(got[0], want);
}

TEST_F(HpxPoint, PointAnsweredWith1512IsBeforeTheFirstRow) {
  peer.recvframe(LITTLE).send(fakepeer::reply(36, pointbody(), 1512, 0, LITTLE));
  connect();
  dataconn();
  m->currow = 3;
  m->pospend = 1;
  hpxrdpend(m, 3, 2);
  hpxfreq_t r{};
  r.rec = &rec;
  r.type = 9;
  EXPECT_EQ(hpxfetch(&r), HPX_RC_BEFORE1);
  EXPECT_EQ(m->currow, 0);
  const auto got = requests();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].size(), 28u);
  EXPECT_EQ(fakepeer::get32(got[0].data(), LITTLE), 36u);
  EXPECT_EQ(fakepeer::get32(got[0].data() + 24, BIG), 3u);  // the direction: before the number
}

TEST_F(HpxPoint, IndexPointWithoutKeysIsReArmedAfterAReposition) {
  Bytes ab;
  fakepeer::put32(ab, 0, BIG);
  fakepeer::put32(ab, 0, BIG);
  for (int i = 0; i < 2; ++i) peer.recvframe(LITTLE).send(fakepeer::reply(29, ab, 0, 0, LITTLE));
  connect();
  ASSERT_EQ(hpxrdreset(&rec, &ix), 0);
  EXPECT_EQ(m->ixrec, &ix);
  EXPECT_EQ(m->ixmode, 1);
  EXPECT_EQ(m->ixfirst, 1);
  EXPECT_EQ(m->ixnone, 0);
  // A reposition re-arms it once and forgets the record.
  uint8_t pos[48] = {};
  pos[0] = 1;
  ASSERT_EQ(hpxsetpos(&rec, pos), 0);
  EXPECT_EQ(m->ixrec, nullptr);
  EXPECT_EQ(m->ixmode, 1);
  const auto got = requests();
  ASSERT_EQ(got.size(), 2u);
  Bytes want;
  fakepeer::put32(want, 29, LITTLE);
  fakepeer::put32(want, 68, LITTLE);
  fakepeer::puttext(want, "METH");
  fakepeer::put32(want, 7, BIG);
  fakepeer::puttext(want, "KEYIDX                          ");
  for (uint32_t v : {0u, 69u, 0u, 69u, 0u}) fakepeer::put32(want, v, BIG);
  EXPECT_EQ(got[0], want);
  EXPECT_EQ(got[1], want);
}

TEST_F(HpxPoint, ColumnFetchCopiesTheListedColumnsAndConvertsCharacterOnes) {
  peer.recvframe(LITTLE).send(fakepeer::reply(36, pointbody(), 0, 0, LITTLE));
  connect();
  dataconn();
  // The block the positioned start brings: row 5, "12345678" and "abcdefgh".
  Bytes blk;
  fakepeer::put32(blk, static_cast<uint32_t>(-(kRowlen + 8)), LITTLE);
  for (int i = 0; i < 8; ++i) blk.push_back(i == 0 ? 5 : 0);
  fakepeer::puttext(blk, "12345678abcdefgh");
  ASSERT_EQ(write(dpeer, blk.data(), blk.size()), static_cast<ssize_t>(blk.size()));
  m->currow = 5;
  alignas(8) uint8_t reqbytes[112] = {};
  auto *req = reinterpret_cast<hpxcolreq_t *>(reqbytes);
  req->mem = m;
  req->ncols = 2;
  req->cols[0] = 2;
  reinterpret_cast<int64_t *>(reqbytes + 88)[1] = 1;
  char dest[17] = {};
  uint8_t pos[48] = {};
  ASSERT_EQ(hpxfetch2(req, dest, pos), 0);
  EXPECT_EQ(std::string(dest, 16), "ABCDEFGH12345678");
  EXPECT_EQ(pos[0], 2);
  int64_t at = 0;
  std::memcpy(&at, pos + 8, 8);
  EXPECT_EQ(at, 5);
  const auto got = requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(fakepeer::get32(got[0].data() + 24, BIG), 0u);  // the row itself
}

TEST_F(HpxPoint, LockedFirstRowOfASequentialStreamIsFetchedAgainByNumber) {
  // YOEGST: no text, rows with numbers, no note; then the get of row 3, held by USERA.
  Bytes start;
  fakepeer::put32(start, 0, BIG);
  fakepeer::put32(start, 0, BIG);
  fakepeer::put32(start, 0, BIG);
  peer.recvframe(LITTLE).send(fakepeer::reply(17, start, 0, 0, LITTLE));
  peer.recvframe(LITTLE).send(fakepeer::reply(37, getbody("lockedrw", 3), 1000, 0, LITTLE));
  connect();
  dataconn();
  Bytes blk;
  fakepeer::put32(blk, static_cast<uint32_t>(-2 * (kRowlen + 8)), LITTLE);
  for (int64_t n : {-3, 4}) {
    for (int i = 0; i < 8; ++i) blk.push_back(static_cast<uint8_t>(static_cast<uint64_t>(n) >> (8 * i)));
    const Bytes r = row16("row" + std::to_string(n < 0 ? -n : n));
    blk.insert(blk.end(), r.begin(), r.end());
  }
  ASSERT_EQ(write(dpeer, blk.data(), blk.size()), static_cast<ssize_t>(blk.size()));
  hpxfreq_t r{};
  r.rec = &rec;
  r.type = 9;
  EXPECT_EQ(hpxfetch(&r), HPX_RC_LOCKED);
  EXPECT_EQ(r.rownum, 3);
  EXPECT_EQ(std::string(r.row, 4), "row3");  // the row of the block, not the get's
  const auto ins = inserts();
  ASSERT_EQ(ins.size(), 3u);
  EXPECT_EQ(ins[0], "RECORD  ");
  EXPECT_EQ(cell[0], reinterpret_cast<void *>(hpxobsstep));
  EXPECT_EQ(hpxfetch(&r), 0);
  EXPECT_EQ(r.rownum, 4);
  const auto got = requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(fakepeer::get32(got[1].data(), LITTLE), 37u);
  EXPECT_EQ(got[1][23], 3);  // the row number asked for
}

// An index-point stream holds rows 3, 4 and 5 in its block: the update of row 4 puts the new row into the
// block, its delete turns the row's number there negative, so that a re-read of row 4 reports it gone and
// the stream then goes on with row 5. A row got by number (updrow) leaves the block alone.
TEST_F(HpxPoint, UpdateAndDeleteReachTheBlockAnIndexPointStreamHolds) {
  Bytes ab;
  fakepeer::put32(ab, 0, BIG);
  fakepeer::put32(ab, 0, BIG);
  Bytes start;
  for (int i = 0; i < 3; ++i) fakepeer::put32(start, 0, BIG);
  Bytes counted;
  fakepeer::put32(counted, 0, BIG);
  fakepeer::put64(counted, 0);
  peer.recvframe(LITTLE).send(fakepeer::reply(29, ab, 0, 0, LITTLE));
  peer.recvframe(LITTLE).send(fakepeer::reply(17, start, 0, 0, LITTLE));
  peer.recvframe(LITTLE).send(fakepeer::reply(33, counted, 0, 0, LITTLE));
  peer.recvframe(LITTLE).send(fakepeer::reply(34, Bytes{}, 0, 0, LITTLE));
  peer.recvframe(LITTLE).send(fakepeer::reply(34, Bytes{}, 0, 0, LITTLE));
  connect();
  ASSERT_EQ(hpxrdreset(&rec, &ix), 0);
  dataconn();
  Bytes blk;
  fakepeer::put32(blk, static_cast<uint32_t>(-3 * (kRowlen + 8)), LITTLE);
  for (int64_t n : {3, 4, 5}) {
    for (int i = 0; i < 8; ++i) blk.push_back(static_cast<uint8_t>(static_cast<uint64_t>(n) >> (8 * i)));
    const Bytes r = row16("row" + std::to_string(n));
    blk.insert(blk.end(), r.begin(), r.end());
  }
  ASSERT_EQ(write(dpeer, blk.data(), blk.size()), static_cast<ssize_t>(blk.size()));
  hpxfreq_t r{};
  r.rec = &rec;
  r.type = 9;
  ASSERT_EQ(hpxfetch(&r), 0);
  EXPECT_EQ(r.rownum, 3);
  ASSERT_EQ(hpxfetch(&r), 0);
  ASSERT_EQ(r.rownum, 4);
  char *const at = m->rowpos - (kRowlen + 8);  // row 4's slot in the block
  const Bytes fresh = row16("new4");
  hpxsetcell(&rec, fresh.data());
  hpxwreq_t w{};
  w.rec = &rec;
  ASSERT_EQ(hpxoeupd(&w), 0);
  EXPECT_EQ(std::memcmp(at + 8, fresh.data(), kRowlen), 0);
  ASSERT_EQ(hpxoedel(&rec), 0);
  int64_t no = 0;
  std::memcpy(&no, at, 8);
  EXPECT_EQ(no, -4);
  // The re-read of row 4 from the block.
  uint8_t pos[48] = {};
  ASSERT_EQ(hpxsetpos(&rec, pos), 0);
  EXPECT_EQ(hpxfetch(&r), HPX_RC_NOSUCHROW);
  EXPECT_EQ(r.rownum, 4);
  ASSERT_EQ(hpxfetch(&r), 0);
  EXPECT_EQ(r.rownum, 5);
  EXPECT_EQ(std::string(r.row, 4), "row5");
  // Row 5 as got by number: the server is told, the block keeps row 5.
  m->updrow = 5;
  ASSERT_EQ(hpxoedel(&rec), 0);
  std::memcpy(&no, m->rowpos - (kRowlen + 8), 8);
  EXPECT_EQ(no, 5);
  const auto got = requests();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(fakepeer::get32(got[3].data(), LITTLE), 34u);
  EXPECT_EQ(got[3][23], 4);
  EXPECT_EQ(got[4][23], 5);
}

}  // namespace
