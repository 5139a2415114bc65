// Row writes against scripted peers (a request peer and a data peer): the places of a block append at a
// blocking factor of 3, coded and raw blocks at the length boundary, synchronous adds as single-row
// requests without a data connection, a lost block reported as a failure with the server's row count, the
// record-lock refusal of an update, deletes and unlocks that send nothing, and the row notes.
#include <gtest/gtest.h>

#include "hpcoewrt.h"
#include "hpdememb.h"
#include "hpdereq.h"
#include "hpdeuncomp.h"
#include "realserver.h"
#include "peerconn.h"

namespace {

using fakepeer::LITTLE;
using fakepeer::Peer;

constexpr int32_t RECLEN = 8, FACTOR = 3;

int64_t be64(const uint8_t *p) {
  return static_cast<int64_t>((static_cast<uint64_t>(fakepeer::get32(p, BIG)) << 32) | fakepeer::get32(p + 4, BIG));
}

Bytes ok(uint32_t kind) { return fakepeer::reply(kind, {}, 0, 0, LITTLE); }
// A status reply: the message block and the row count.
Bytes status(int64_t rows, uint32_t st = 0, uint32_t sev = 0, const std::string &text = "") {
  Bytes b = fakepeer::msgblock(text);
  fakepeer::put64(b, static_cast<uint64_t>(rows));
  return fakepeer::reply(12, b, st, sev, LITTLE);
}

class RowWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vvinit(), 0);
    xpsetsink(xpcurpcb(), collect, &lines_);
    pendingtext();
  }
  void TearDown() override {
    for (hpde_conn_t *c : {mem_.wr.conn, conn_}) {
      if (c == nullptr) continue;
      hpdesockclose(c);
      if (c != conn_ && c->service != nullptr) xmfree(XM_POOL_PROCESS, c->service, -1);
      xmfree(XM_POOL_PROCESS, c, -1);
    }
    xpsetsink(xpcurpcb(), nullptr, nullptr);
  }
  // A member handle as an open for output leaves it, its request connection on `peer` and its append
  // data connection to be opened on `data`.
  void open(Peer &peer, Peer *data, int32_t comp = 1) {
    service_ = peer.service();
    conn_ = fakepeer::peerconn(host_, service_);
    ASSERT_NE(conn_, nullptr);
    std::memcpy(server_.platform, "LNX     ", 8);
    lib_.server = &server_;
    lib_.conn = conn_;
    lib_.level = 52;
    mem_.lib = &lib_;
    mem_.conn = conn_;
    mem_.memid = 7;
    mem_.attr = &attr_;
    mem_.rply = &rply_;
    mem_.dataport = data != nullptr ? data->port() : 1;
    mem_.reclen = RECLEN;
    mem_.comp = comp;
    mem_.blkfactor = FACTOR;
    mem_.blksize = FACTOR * (RECLEN + 8);
    mem_.blkbuf = block_;
    mem_.mode = 4;
    std::memset(mem_.openrec, ' ', 80);
    std::memcpy(mem_.openrec, "MYLIB   ", 8);
  }
  // The frames the request peer took: method and the body.
  struct Frame {
    uint32_t method;
    Bytes body;
  };
  static std::vector<Frame> frames(Peer &peer) {
    std::vector<Frame> out;
    for (const Bytes &f : peer.received())
      if (f.size() >= 12) out.push_back({fakepeer::get32(f.data(), LITTLE), Bytes(f.begin() + 12, f.end())});
    return out;
  }
  std::string all() const {
    std::string t;
    for (const auto &l : lines_) t += l + "\n";
    return t;
  }
  void closedata() {
    if (mem_.wr.conn != nullptr) hpdesockclose(mem_.wr.conn);
  }

  std::vector<std::string> lines_;
  char host_[128] = "127.0.0.1";
  std::string service_;
  hpde_conn_t *conn_ = nullptr;
  hpde_server_t server_{};
  hpde_lib_t lib_{};
  hpde_memattr_t attr_{};
  hpde_openrply_t rply_{};
  hpde_mem_t mem_{};
  char block_[FACTOR * (RECLEN + 8)] = {};
};

// Slot 34 at a blocking factor of 3: the first two calls hand out the second and third places, the third
// sends one block of the three rows and hands out the start again; the stream starts once.
TEST_F(RowWrite, AppendPlacesAndBlocks) {
  Peer peer, data;
  peer.accept().recvframe(LITTLE).send(ok(35)).recvall();
  data.accept().send(Bytes{1}).recvall();
  peer.start();
  data.start();
  open(peer, &data, 0);
  void *place = mem_.blkbuf;
  std::vector<void *> places;
  for (int64_t r = 1; r <= 7; ++r) {
    std::memcpy(place, &r, 8);
    ASSERT_EQ(hpcoeast(&mem_, &place), 0) << r;
    places.push_back(place);
  }
  EXPECT_EQ(places[0], block_ + RECLEN);
  EXPECT_EQ(places[1], block_ + 2 * RECLEN);
  EXPECT_EQ(places[2], block_);
  EXPECT_EQ(places[5], block_);
  EXPECT_EQ(places[6], block_ + RECLEN);
  EXPECT_EQ(mem_.nrows, 7);
  EXPECT_EQ(mem_.wr.pending, 1);
  EXPECT_EQ(mem_.rd.currow, 1);
  closedata();
  hpdesockclose(conn_);
  auto f = frames(peer);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].method, 35u);
  EXPECT_EQ(fakepeer::get32(f[0].body.data(), BIG), 7u);
  // Two raw blocks of three rows each: header (-24, 0) as it stands in memory, then the rows 1..6.
  auto got = data.received();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].size(), 2u * (8 + 3 * RECLEN));
  for (int b = 0; b < 2; ++b) {
    const uint8_t *p = got[0].data() + b * (8 + 3 * RECLEN);
    EXPECT_EQ(static_cast<int32_t>(fakepeer::get32(p, LITTLE)), -3 * RECLEN);
    EXPECT_EQ(fakepeer::get32(p + 4, LITTLE), 0u);
    for (int k = 0; k < 3; ++k) {
      int64_t v;
      std::memcpy(&v, p + 8 + k * RECLEN, 8);
      EXPECT_EQ(v, b * 3 + k + 1);
    }
  }
}

// A block whose code is exactly as long as its rows travels coded (positive length); one byte more and it
// travels raw (negative length); without compressed transfer it is always raw. Headers are byte-reversed
// for a server of the other byte order.
TEST_F(RowWrite, CodedAndRawAtTheLengthBoundary) {
  const int32_t n = 3 * RECLEN;
  Bytes exact(n), over(n);
  for (int i = 0; i < n; ++i) exact[i] = over[i] = static_cast<uint8_t>(0x40 + i);
  exact[0] = over[0] = 0x19;           // an escape byte: two bytes of code
  exact[5] = exact[6] = exact[7] = 0;  // a run of three zeros: two bytes of code
  struct Case {
    const Bytes *rows;
    int32_t comp, reverse;
    int32_t length;  // the header's length word
  } cases[] = {{&exact, 1, 0, n}, {&over, 1, 0, -n}, {&exact, 0, 0, -n}, {&exact, 1, 1, n}, {&over, 1, 1, -n}};
  for (const Case &c : cases) {
    Peer data;
    data.accept().send(Bytes{1}).recvall();
    data.start();
    hpde_conn_t from{};
    char host[128] = "127.0.0.1";
    from.host = host;
    hpde_conn_t *d = nullptr;
    ASSERT_EQ(hpdeappconn(&from, data.port(), 64, &d), 0);
    ASSERT_EQ(hpdeblksend(d, c.rows->data(), n, c.comp, 0, c.reverse), 0);
    hpdesockclose(d);
    xmfree(XM_POOL_PROCESS, d->service, -1);
    xmfree(XM_POOL_PROCESS, d, -1);
    Bytes got = data.received()[0];
    ASSERT_GE(got.size(), 8u);
    const auto order = c.reverse != 0 ? BIG : LITTLE;
    const auto len = static_cast<int32_t>(fakepeer::get32(got.data(), order));
    EXPECT_EQ(len, c.length) << c.comp << c.reverse;
    ASSERT_EQ(got.size(), 8u + static_cast<size_t>(len < 0 ? -len : len));
    Bytes rows(n);
    if (len > 0)
      EXPECT_EQ(hpdeuncomp(1, rows.data(), got.data() + 8, n, len), n);
    else
      std::memcpy(rows.data(), got.data() + 8, n);
    EXPECT_EQ(rows, *c.rows);
  }
}

// Synchronous adds: every row of slot 40 is a YOEUPD with row -1 and the row; no data connection is made,
// and the row count and current row advance.
TEST_F(RowWrite, SyncAddSendsSingleRows) {
  Peer peer;
  peer.accept();
  for (int i = 0; i < 3; ++i) peer.recvframe(LITTLE).send(fakepeer::reply(33, fakepeer::msgblock(""), 0, 0, LITTLE));
  peer.recvall();
  peer.start();
  open(peer, nullptr);
  mem_.syncadd = 1;
  for (int64_t r = 1; r <= 3; ++r) {
    int64_t row = r * 100;
    ASSERT_EQ(hpdewrite(&mem_, &row), 0);
    EXPECT_EQ(mem_.nrows, r);
    EXPECT_EQ(mem_.rd.currow, r);
  }
  EXPECT_EQ(mem_.wr.conn, nullptr);
  hpdesockclose(conn_);
  auto f = frames(peer);
  ASSERT_EQ(f.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(f[i].method, 33u);
    ASSERT_EQ(f[i].body.size(), 20u + RECLEN);
    EXPECT_EQ(fakepeer::get32(f[i].body.data(), BIG), 7u);
    EXPECT_EQ(be64(f[i].body.data() + 4), -1);
    EXPECT_EQ(fakepeer::get32(f[i].body.data() + 12, BIG), static_cast<uint32_t>(RECLEN));
    int64_t v;
    std::memcpy(&v, f[i].body.data() + 16, 8);
    EXPECT_EQ(v, (i + 1) * 100);
    EXPECT_EQ(fakepeer::get32(f[i].body.data() + 16 + RECLEN, BIG), 0u);
  }
}

// A block that cannot be sent: the data connection is broken, the server is asked for its row count,
// which becomes the handle's, and the append fails after (2,81): the lost rows are never reported as
// stored. The next block fails at once with (2,79).
TEST_F(RowWrite, LostBlockIsAFailure) {
  Peer peer, data;
  peer.accept().recvframe(LITTLE).send(ok(35)).recvframe(LITTLE).send(status(4)).recvall();
  data.accept().send(Bytes{1}).hangup();
  peer.start();
  data.start();
  open(peer, &data, 0);
  hs_rc_t rc = 0;
  int64_t r = 0;
  // The peer's close is seen by a later send; rows keep going until a block fails. The data peer reads
  // nothing, so more rows than the sockets buffer block the sends until it has closed its end, however
  // late its thread runs.
  for (r = 1; r <= 10000000 && rc == 0; ++r) rc = hpdewrite(&mem_, &r);
  EXPECT_EQ(rc, HPDE_RC_FAILED);
  EXPECT_EQ(mem_.nrows, 4);
  EXPECT_NE(mem_.wr.conn->eos, 0);
  EXPECT_NE(all().find("A write to the member failed; 4 rows were written."), std::string::npos) << all();
  for (int k = 0; k < FACTOR; ++k) (void)hpdewrite(&mem_, &r);
  EXPECT_EQ(hpdewrite(&mem_, &r), HPDE_RC_FAILED);
  EXPECT_EQ(pendingtext(), "VORN_ERROR: The server has disconnected.");
  hpdesockclose(conn_);
  auto f = frames(peer);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[1].method, 14u);
}

// Updates: the row of the last direct get when one is locked, else the current row; a row another user
// holds gives 0x8004000E with the server's text and the member's descriptor; a delete without a current row
// and an unlock without record-level locking send nothing.
TEST_F(RowWrite, UpdatesLocksAndDeletes) {
  Peer peer;
  Bytes locked = fakepeer::reply(33, fakepeer::msgblock("Row 5 is locked by connection 12"), 1513, 2, LITTLE);
  peer.accept()
      .recvframe(LITTLE)
      .send(fakepeer::reply(33, fakepeer::msgblock(""), 0, 0, LITTLE))
      .recvframe(LITTLE)
      .send(locked)
      .recvframe(LITTLE)
      .send(ok(34))
      .recvframe(LITTLE)
      .send(ok(93))
      .recvall();
  peer.start();
  open(peer, nullptr);
  int64_t row = 42;
  mem_.rd.currow = 3;
  mem_.rd.lockedpos = 9;
  ASSERT_EQ(hpcoeupd(&mem_, &row), 0);
  EXPECT_EQ(mem_.rd.lockedpos, 0);
  mem_.rd.currow = 5;
  EXPECT_EQ(hpcoeupd(&mem_, &row), HPDE_RC_ROWLOCKED);
  const std::string text = pendingtext();
  EXPECT_EQ(text.substr(0, 32), "Row 5 is locked by connection 12");
  EXPECT_EQ(text.substr(32, 8), "MYLIB   ");
  // Deletes: none without a current row, then row 5.
  mem_.rd.currow = 0;
  EXPECT_EQ(hpcoedel(&mem_), HPDE_RC_NOCURROW);
  mem_.rd.currow = 5;
  ASSERT_EQ(hpcoedel(&mem_), 0);
  EXPECT_EQ(int64_t{attr_.ndeleted}, 1);
  // Unlocks: nothing without record-level locking on both the library and the member.
  EXPECT_EQ(hpcoeulk(&mem_), 0);
  lib_.recordlevel = 1;
  EXPECT_EQ(hpcoeulk(&mem_), 0);
  mem_.mode |= 0x200;
  mem_.rd.lockedpos = 8;
  ASSERT_EQ(hpcoeulk(&mem_), 0);
  hpdesockclose(conn_);
  auto f = frames(peer);
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0].method, 33u);
  EXPECT_EQ(be64(f[0].body.data() + 4), 9);
  EXPECT_EQ(be64(f[1].body.data() + 4), 5);
  EXPECT_EQ(f[2].method, 34u);
  EXPECT_EQ(f[2].body.size(), 12u);
  EXPECT_EQ(be64(f[2].body.data() + 4), 5);
  EXPECT_EQ(f[3].method, 82u);
  EXPECT_EQ(be64(f[3].body.data() + 4), 8);
}

// An update without a row to change sends nothing (row -1 on the wire would append a row): the current row
// is -1 after a direct get of row -1, 0 before any read, the negated row after a point read of a row held
// elsewhere. The peer would answer each request as a success.
TEST_F(RowWrite, UpdateWithoutARowSendsNothing) {
  Peer peer;
  const Bytes done = fakepeer::reply(33, fakepeer::msgblock(""), 0, 0, LITTLE);
  peer.accept()
      .recvframe(LITTLE)
      .send(done)
      .recvframe(LITTLE)
      .send(done)
      .recvframe(LITTLE)
      .send(done)
      .recvall();
  peer.start();
  open(peer, nullptr);
  int64_t row = 42;
  for (int64_t cur : {int64_t{-1}, int64_t{0}, int64_t{-7}}) {
    mem_.rd.currow = cur;
    mem_.rd.lockedpos = 0;
    EXPECT_EQ(hpcoeupd(&mem_, &row), HPDE_RC_NOCURROW) << cur;
  }
  hpdesockclose(conn_);
  EXPECT_EQ(frames(peer).size(), 0u);
}

// Row notes, the row a position request names, the read-mode mark and the record length: no request.
TEST_F(RowWrite, NotesAndMarks) {
  hpde_mem_t m{};
  m.rd.currow = 77;
  m.reclen = 24;
  hpde_note_t note;
  std::memset(&note, 0xAA, sizeof note);
  ASSERT_EQ(hpdenote(&m, &note), 0);
  EXPECT_EQ(note.row, 77);
  EXPECT_EQ(note.kind, 0);
  for (unsigned char b : note.rest) EXPECT_EQ(b, 0);
  ASSERT_EQ(hpdenoteset(&m, -5, &note), 0);
  EXPECT_EQ(note.row, -5);
  struct Case {
    unsigned char first;
    int64_t want;
  } cases[] = {{0, 123456789012LL}, {0x40, 123456789012LL}, {'n', 77}, {'p', 77}};
  for (const Case &c : cases) {
    unsigned char req[16] = {};
    req[0] = c.first;
    const int64_t key = 123456789012LL;
    std::memcpy(req + 4, &key, 8);
    int64_t out = 0;
    ASSERT_EQ(hpdenoterow(&m, req, &out), 0);
    EXPECT_EQ(out, c.want) << static_cast<int>(c.first);
  }
  ASSERT_EQ(hpdewhmode(&m, 0), 0);
  EXPECT_EQ(m.wr.whmode, 1);
  int64_t len = 0;
  ASSERT_EQ(hpdereclen(&m, &len), 0);
  EXPECT_EQ(len, 24);
  // A member without a library counts appends and nothing else.
  void *place = nullptr;
  ASSERT_EQ(hpcoeast(&m, &place), 0);
  EXPECT_EQ(m.nrows, 1);
}

}  // namespace
