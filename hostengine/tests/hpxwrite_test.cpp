// The write side and the reopen against fake peers (the libref's connection and the member's data
// connection, each with its own script): the data path of a zero rows-per-block load, a data connection
// dropped during a load, the reopen's new block buffers filled by a whole numbered block, and the reopen
// of a member with a WHERE clause.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "hpxdsock.h"
#include "hpxdsopts.h"
#include "hpxmem.h"
#include "hpxoefor.h"
#include "hpxoeopn.h"
#include "hpxoewse.h"
#include "hpxsock.h"
#include "hpxwrite.h"
#include "oereply.h"
#include "peerlib.h"

namespace {

using fakepeer::Bytes;
using fakepeer::LITTLE;
using oereply::i32;
using oereply::i64;

constexpr int32_t ROWLEN = 16;

struct HpxWritePeer : peerlib::PeerLib {
  fakepeer::Peer data;  // the member's data connection
  hpxmrec_t rec{};
  hpxmem_t *m = nullptr;
  void SetUp() override {
    PeerLib::SetUp();
    m = static_cast<hpxmem_t *>(mcnalloc(sizeof(hpxmem_t)));
    std::memset(m, 0, sizeof *m);
    m->lib = &lib;
    m->xfer.lib = &lib;
    m->xfer.dataport = data.port();
    m->mid = 7;
    m->oflags = 4;
    m->rowlen = ROWLEN;
    std::memcpy(m->memid, "LIB     ", 8);
    rec.mem = m;
  }
  void TearDown() override {
    hpxmemfree(m);
    data.join();
    PeerLib::TearDown();
  }
  void connect() {
    data.start();
    PeerLib::connect();
  }
  // Replies of the libref's connection: a status-only reply, and one with a text and a row count.
  static Bytes ok(int32_t kind) { return fakepeer::reply(static_cast<uint32_t>(kind), Bytes{}, 0, 0, LITTLE); }
  static Bytes counted(int32_t kind, int64_t rows) {
    Bytes b;
    i32(b, 0);
    i64(b, rows);
    return fakepeer::reply(static_cast<uint32_t>(kind), b, 0, 0, LITTLE);
  }
  static Bytes load(int32_t rows, int32_t len) {
    Bytes b;
    i32(b, rows);
    i32(b, len);
    return fakepeer::reply(10, b, 0, 0, LITTLE);
  }
  static void row(char *p, int64_t i) {
    std::memset(p, 'a' + static_cast<int>(i % 26), ROWLEN);
    std::memcpy(p, &i, 8);
  }
  static int32_t word(const Bytes &b, size_t at) { return static_cast<int32_t>(fakepeer::get32(b.data() + at, LITTLE)); }
};

// A server answering 0 rows per block: every row still reaches it, one a block, through both append slots;
// each force sends the rows it holds (kind 1), the end marker, the status and the force request.
TEST_F(HpxWritePeer, ZeroRowsPerBlockLosesNoRow) {
  peer.recvframe(LITTLE).send(load(0, ROWLEN))                           // YOELOA
      .recvframe(LITTLE).send(ok(35))                                    // YOEAST, slot 50
      .recvframe(LITTLE).send(counted(14, 3))                            // YOESTS
      .recvframe(LITTLE).send(counted(13, 3))                            // YOEFOR
      .recvframe(LITTLE).send(ok(35))                                    // YOEAST, slot 49
      .recvframe(LITTLE).send(counted(14, 6))
      .recvframe(LITTLE).send(counted(13, 6));
  const size_t block = 8 + ROWLEN;
  data.accept().send(Bytes{0}).recv(3 * block + 8).accept().send(Bytes{0}).recv(3 * block + 8);
  connect();
  ASSERT_EQ(hpxoeloa(&rec), 0);
  EXPECT_EQ(m->blkrows, 1);
  hpxwreq_t w{};
  w.rec = &rec;
  for (int64_t i = 1; i <= 3; ++i) {
    row(hpxrowcell(&rec), i);
    ASSERT_EQ(hpxoeast(&w), 0) << i;
    EXPECT_EQ(w.row, i);
  }
  ASSERT_EQ(hpxoeflush(&rec), 0);
  EXPECT_EQ(m->nobs, 3);
  char one[ROWLEN];
  hpxsetcell(&rec, one);
  for (int64_t i = 4; i <= 6; ++i) {
    row(one, i);
    ASSERT_EQ(hpxwrite(&w), 0) << i;
  }
  ASSERT_EQ(hpxoeflush(&rec), 0);
  EXPECT_EQ(m->nobs, 6);
  EXPECT_EQ(requests().size(), 7u);
  const auto got = data.received();
  ASSERT_EQ(got.size(), 2u);
  // Slot 50: three full blocks of one plain row (kind 0), then the end marker.
  // Slot 49: two full blocks, the forced block of the last row (kind 1), then the end marker.
  for (size_t s = 0; s < 2; ++s) {
    const Bytes &b = got[s];
    ASSERT_EQ(b.size(), 3 * block + 8) << s;
    for (size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(word(b, k * block), -ROWLEN) << s << " " << k;
      EXPECT_EQ(word(b, k * block + 4), s == 1 && k == 2 ? 1 : 0) << s << " " << k;
      int64_t n = 0;
      std::memcpy(&n, b.data() + k * block + 8, 8);
      EXPECT_EQ(n, static_cast<int64_t>(3 * s + k + 1));
    }
    EXPECT_TRUE(std::all_of(b.end() - 8, b.end(), [](uint8_t c) { return c == 0; }));
  }
}

// Two and a half blocks through slot 50 and a force: two full blocks (kind 0), the forced half block (kind
// 1), the end marker; then the status and the force requests, and the member's count is the server's.
TEST_F(HpxWritePeer, ForceSendsTheHalfBlockTheMarkerStatusAndForce) {
  constexpr int32_t R = 4;
  peer.recvframe(LITTLE).send(load(R, ROWLEN))
      .recvframe(LITTLE).send(ok(35))
      .recvframe(LITTLE).send(counted(14, 10))
      .recvframe(LITTLE).send(counted(13, 10));
  const size_t full = 8 + size_t{R} * ROWLEN, half = 8 + 2 * size_t{ROWLEN};
  data.accept().send(Bytes{0}).recv(2 * full + half + 8);
  connect();
  ASSERT_EQ(hpxoeloa(&rec), 0);
  hpxwreq_t w{};
  w.rec = &rec;
  for (int64_t i = 1; i <= 10; ++i) {
    row(hpxrowcell(&rec), i);
    ASSERT_EQ(hpxoeast(&w), 0) << i;
  }
  EXPECT_EQ(m->npend, 2);
  ASSERT_EQ(hpxoeflush(&rec), 0);
  EXPECT_EQ(m->nobs, 10);
  EXPECT_EQ(m->xfer.datasock, nullptr);
  const auto got = data.received();
  ASSERT_EQ(got.size(), 1u);
  const Bytes &b = got[0];
  ASSERT_EQ(b.size(), 2 * full + half + 8);
  EXPECT_EQ(word(b, 0), -R * ROWLEN);
  EXPECT_EQ(word(b, 4), 0);
  EXPECT_EQ(word(b, full), -R * ROWLEN);
  EXPECT_EQ(word(b, full + 4), 0);
  EXPECT_EQ(word(b, 2 * full), -2 * ROWLEN);
  EXPECT_EQ(word(b, 2 * full + 4), 1);
  EXPECT_TRUE(std::all_of(b.end() - 8, b.end(), [](uint8_t c) { return c == 0; }));
  const auto reqs = requests();
  ASSERT_EQ(reqs.size(), 4u);
  const uint32_t methods[] = {10, 35, 14, 13};
  for (size_t k = 0; k < 4; ++k) EXPECT_EQ(fakepeer::get32(reqs[k].data(), LITTLE), methods[k]) << k;
}

// A plain block longer than one socket transfer (32767 bytes) arrives whole: its header in the first
// transfer with the first rows, the rest behind it.
TEST_F(HpxWritePeer, LongPlainBlockArrivesWhole) {
  constexpr int32_t R = 3000;
  peer.recvframe(LITTLE).send(load(R, ROWLEN)).recvframe(LITTLE).send(ok(35));
  data.accept().send(Bytes{0}).recv(8 + size_t{R} * ROWLEN);
  connect();
  ASSERT_EQ(hpxoeloa(&rec), 0);
  hpxwreq_t w{};
  w.rec = &rec;
  for (int64_t i = 1; i <= R; ++i) {
    row(hpxrowcell(&rec), i);
    ASSERT_EQ(hpxoeast(&w), 0) << i;
  }
  EXPECT_EQ(m->npend, 0);
  const auto got = data.received();
  ASSERT_EQ(got.size(), 1u);
  const Bytes &b = got[0];
  ASSERT_EQ(b.size(), 8 + size_t{R} * ROWLEN);
  EXPECT_EQ(word(b, 0), -R * ROWLEN);
  EXPECT_EQ(word(b, 4), 0);
  for (int64_t i = 1; i <= R; ++i) {
    char want[ROWLEN];
    row(want, i);
    ASSERT_EQ(std::memcmp(b.data() + 8 + (i - 1) * ROWLEN, want, ROWLEN), 0) << i;
  }
  EXPECT_EQ(requests().size(), 2u);
}

// The data connection dropped during a load: the block that does not reach the server is reported with the
// server's count in (611, 81), and the append fails.
TEST_F(HpxWritePeer, DroppedDataConnectionReportsTheServersCount) {
  peer.recvframe(LITTLE).send(load(4, ROWLEN))
      .recvframe(LITTLE).send(ok(35))
      .recvframe(LITTLE).send(counted(14, 8));
  data.accept().send(Bytes{0}).recv(2 * (8 + 4 * ROWLEN)).hangup();
  connect();
  ASSERT_EQ(hpxoeloa(&rec), 0);
  hpxwreq_t w{};
  w.rec = &rec;
  hs_rc_t rc = 0;
  int64_t i = 0;
  // Two blocks reach the server; after its close a later block write fails.
  while (rc == 0 && i < 400) {
    row(hpxrowcell(&rec), ++i);
    rc = hpxoeast(&w);
    if (i == 8) data.join();
    if (i > 8 && i % 4 == 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(rc, HPX_RC_FAILED);
  EXPECT_GT(i, 8);
  EXPECT_EQ(m->nobs, 8);
  const auto ms = msgs();
  EXPECT_NE(std::find(ms.begin(), ms.end(), 81), ms.end());
  bool counted8 = false;
  for (const auto &x : host.messages())
    if (x.set == 611 && x.number == 81) counted8 = std::find(x.args.begin(), x.args.end(), "8") != x.args.end();
  EXPECT_TRUE(counted8);
  EXPECT_EQ(requests().size(), 3u);
}

// A reopen to input whose reply changes the rows per block: the new buffers hold a whole block of numbered
// rows (8-byte row number before each row), read from the data connection in one piece.
TEST_F(HpxWritePeer, ReopenedBuffersHoldAWholeNumberedBlock) {
  constexpr int32_t R = 50;
  Bytes rop;
  i32(rop, 0);
  i32(rop, R);
  Bytes blk;
  for (int64_t r = 1; r <= R; ++r) {
    fakepeer::put64(blk, static_cast<uint64_t>(r));
    blk.insert(blk.end(), ROWLEN, static_cast<uint8_t>('A' + r % 26));
  }
  peer.recvframe(LITTLE).send(fakepeer::reply(25, rop, 0, 0, LITTLE));
  data.accept().send(Bytes{0}).send(blk);
  connect();
  m->oflags = 4;
  m->xfer.bufsize = 4 * (ROWLEN + 8);
  m->blkrows = 4;
  ASSERT_EQ(hpxoerop(&rec, 0x1, nullptr, nullptr), 0);
  EXPECT_EQ(m->blkrows, R);
  ASSERT_EQ(m->xfer.bufsize, R * (ROWLEN + 8));
  ASSERT_NE(m->rowbuf2, nullptr);
  EXPECT_EQ(m->rowbuf, nullptr);  // an input member reads into buffers of its own
  ASSERT_EQ(hpxfetchsock(&m->xfer, data.port()), 0);
  ASSERT_EQ(hpxread(m->xfer.datasock, m->rowbuf2, R * (ROWLEN + 8), nullptr, nullptr, nullptr, 0), 0);
  int64_t last = 0;
  std::memcpy(&last, m->rowbuf2 + (R - 1) * (ROWLEN + 8), 8);
  EXPECT_EQ(__builtin_bswap64(static_cast<uint64_t>(last)), static_cast<uint64_t>(R));
  EXPECT_EQ(m->rowbuf2[R * (ROWLEN + 8) - 1], 'A' + R % 26);
  EXPECT_EQ(requests().size(), 1u);
}

// A member with a WHERE clause: the reopen sends it again through slot 66 before its own request. Slot 66
// cannot pack a host clause record, so the reopen fails there with "Not supported" and sends nothing.
TEST_F(HpxWritePeer, ReopenSendsTheWhereClauseFirst) {
  connect();
  int clause = 0;
  m->where = &clause;
  m->oflags = 1;
  EXPECT_EQ(hpxoerop(&rec, 0x10000008, nullptr, nullptr), HPX_RC_FAILED);
  EXPECT_TRUE(requests().empty());
  const auto log = host.log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "%2z- Not supported");
  m->where = nullptr;
}

// Slot 66 without a clause drops the member's clause on the server: YOEWSE naming the member with an empty
// clause, no index names and no options; the member then holds no clause and the host filters nothing.
// A clause record is refused before anything is sent.
TEST_F(HpxWritePeer, DroppedWhereClauseIsOneEmptyRequest) {
  Bytes body;
  i32(body, 0);
  i32(body, 1);
  i32(body, 0);
  peer.recvframe(LITTLE).send(fakepeer::reply(25, body, 0, 0, LITTLE));
  connect();
  int clause = 0;
  m->where = &clause;
  m->hostwhere = 1;
  m->wherenone = 1;
  EXPECT_EQ(hpcoewse(&rec, &clause), HPX_RC_FAILED);
  EXPECT_EQ(m->where, &clause);
  ASSERT_FALSE(host.log().empty());
  EXPECT_EQ(host.log().back(), "%2z- Not supported");
  ASSERT_EQ(hpcoewse(&rec, nullptr), 0);
  EXPECT_EQ(m->where, nullptr);
  EXPECT_EQ(m->hostwhere, 0);
  EXPECT_EQ(m->wherenone, 0);
  const auto got = requests();
  ASSERT_EQ(got.size(), 1u);
  Bytes want;
  fakepeer::put32(want, 23, LITTLE);
  fakepeer::put32(want, 28, LITTLE);
  fakepeer::puttext(want, "METH");
  for (uint32_t v : {7u, 0u, 0u, 0u}) fakepeer::put32(want, v, fakepeer::BIG);
  EXPECT_EQ(got[0], want);
}

// A row the server refuses (a unique index, status 1513 with high bits set): the host gets the server's text
// and the member as inserts of 0x8001F83A, and the current row number stays what it was.
TEST_F(HpxWritePeer, RefusedRowHandsTheServersText) {
  const std::string text = "Add/Update failed: duplicate key value on index ID.";
  Bytes body;
  oereply::text(body, text + '\0');
  peer.recvframe(LITTLE).send(fakepeer::reply(33, body, (5u << 22) | 1513u, 2, LITTLE));
  connect();
  m->sadd = 1;
  m->currow = 42;
  m->nobs = 42;
  char one[ROWLEN];
  row(one, 1);
  hpxsetcell(&rec, one);
  hpxwreq_t w{};
  w.rec = &rec;
  EXPECT_EQ(hpxwrite(&w), HPX_RC_ROWREFUSED);
  EXPECT_EQ(m->currow, 42);
  EXPECT_EQ(m->nobs, 42);
  const auto ins = inserts();
  ASSERT_EQ(ins.size(), 3u);
  EXPECT_EQ(ins[1], text);
  EXPECT_EQ(ins[2].substr(0, 8), "LIB     ");
  const auto got = requests();
  ASSERT_EQ(got.size(), 1u);
  // The single-row add: member 7, row number -1, the row length and the row, a zero word.
  ASSERT_EQ(got[0].size(), static_cast<size_t>(12 + 20 + ROWLEN));
  EXPECT_EQ(fakepeer::get32(got[0].data() + 16, fakepeer::BIG), 0xffffffffu);
  EXPECT_EQ(std::memcmp(got[0].data() + 28, one, ROWLEN), 0);
}

// Update and delete of the current row: each one request naming it, the delete counted among the member's
// deleted rows.
TEST_F(HpxWritePeer, UpdateAndDeleteNameTheCurrentRow) {
  peer.recvframe(LITTLE).send(counted(33, 0)).recvframe(LITTLE).send(ok(34));
  connect();
  m->mattr = static_cast<hpxmattr_t *>(mcnalloc(sizeof(hpxmattr_t)));
  std::memset(m->mattr, 0, sizeof(hpxmattr_t));
  char one[ROWLEN];
  row(one, 9);
  hpxsetcell(&rec, one);
  hpxwreq_t w{};
  w.rec = &rec;
  m->currow = 3;
  ASSERT_EQ(hpxoeupd(&w), 0);
  m->currow = 5;
  ASSERT_EQ(hpxoedel(&rec), 0);
  EXPECT_EQ(m->mattr->deleted, 1);
  const auto got = requests();
  ASSERT_EQ(got.size(), 2u);
  auto row64 = [](const Bytes &b) {
    return (uint64_t{fakepeer::get32(b.data() + 16, fakepeer::BIG)} << 32) | fakepeer::get32(b.data() + 20, fakepeer::BIG);
  };
  EXPECT_EQ(fakepeer::get32(got[0].data(), LITTLE), 33u);
  EXPECT_EQ(row64(got[0]), 3u);
  EXPECT_EQ(std::memcmp(got[0].data() + 28, one, ROWLEN), 0);
  ASSERT_EQ(got[1].size(), 24u);
  EXPECT_EQ(fakepeer::get32(got[1].data(), LITTLE), 34u);
  EXPECT_EQ(row64(got[1]), 5u);
}

}  // namespace
