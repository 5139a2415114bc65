// Utility files: the mode word, buffered writes against a scripted peer (which requests go out, with which
// positions and counts), block reads with the read-ahead block and the end of the file, truncation and
// the end the client keeps, locks, refused opens, local scratch streams, and a 10 MB file on a real data
// server written in 100-byte pieces, read back, truncated, locked and deleted on close.
#include <gtest/gtest.h>

#include <filesystem>

#include "hpcce.h"
#include "hpdereq.h"
#include "realserver.h"
#include "vnstream.h"
#include "peerconn.h"

namespace {

using fakepeer::LITTLE;
using fakepeer::Peer;

constexpr int32_t BLOCK = 1000;

// The byte at a position of the peer's file.
uint8_t at(int64_t pos) { return static_cast<uint8_t>(pos % 251); }

Bytes opened(int32_t block, int32_t id, int64_t size, const std::string &owner = "alice   ") {
  Bytes b = fakepeer::msgblock("");
  fakepeer::put32(b, static_cast<uint32_t>(block), BIG);
  fakepeer::put32(b, static_cast<uint32_t>(id), BIG);
  fakepeer::put64(b, static_cast<uint64_t>(size));
  fakepeer::puttext(b, owner);
  fakepeer::puttext(b, std::string(8, '\0'));
  return fakepeer::reply(59, b, 0, 0, LITTLE);
}
Bytes ok() { return fakepeer::reply(63, fakepeer::msgblock(""), 0, 0, LITTLE); }
// One YCERED reply: the message block, the length and the bytes of the peer's file from `from`.
Bytes block(int64_t from, int32_t len) {
  Bytes b = fakepeer::msgblock("");
  fakepeer::put32(b, static_cast<uint32_t>(len), BIG);
  for (int32_t i = 0; i < len; i++) b.push_back(at(from + i));
  return fakepeer::reply(62, b, 0, 0, LITTLE);
}

int64_t get64(const uint8_t *p) {
  return static_cast<int64_t>((static_cast<uint64_t>(fakepeer::get32(p, BIG)) << 32) | fakepeer::get32(p + 4, BIG));
}

// A request as the peer saw it: method, and the words that say where and how much.
struct Req {
  uint32_t method;
  int64_t pos;    // YCEWRT, YCERED, YCETRC: the position or length; else -1
  int64_t count;  // YCEWRT, YCERED: the byte count; YCECLO, YCELOK: the second word
};
Req decode(const Bytes &f) {
  Req r{fakepeer::get32(f.data(), LITTLE), -1, -1};
  const uint8_t *b = f.data() + 12;
  switch (r.method) {
    case 55: r.pos = get64(b + 4), r.count = fakepeer::get32(b + 12, BIG); break;
    case 54: r.count = fakepeer::get32(b + 4, BIG), r.pos = get64(b + 8); break;
    case 57: r.pos = get64(b + 4); break;
    case 53: case 66: case 52: r.count = fakepeer::get32(b + 4, BIG); break;
    default: break;
  }
  return r;
}

class UtilFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vvinit(), 0);
    xpsetsink(xpcurpcb(), collect, &lines_);
    pendingtext();
  }
  void TearDown() override {
    if (conn_ != nullptr) {
      hpdesockclose(conn_);
      xmfree(XM_POOL_PROCESS, conn_, -1);
    }
    xpsetsink(xpcurpcb(), nullptr, nullptr);
  }
  void connect(Peer &peer) {
    service_ = peer.service();
    conn_ = fakepeer::peerconn(host_, service_);
    ASSERT_NE(conn_, nullptr);
    std::memcpy(server_.platform, "LNX     ", 8);
    lib_.server = &server_;
    lib_.conn = conn_;
    lib_.id = 42;
    lib_.level = 52;
  }
  hpde_ceopen_t record(const std::string &name, int32_t flags, int64_t option = 0) {
    hpde_ceopen_t r{};
    std::memset(r.libref, ' ', 8);
    r.lib = &lib_;
    r.namelen = static_cast<int16_t>(name.size());
    std::memset(r.name, ' ', 32);
    std::memcpy(r.name, name.data(), name.size());
    std::memcpy(r.type, "UTILITY ", 8);
    r.flags = flags;
    r.option = option;
    return r;
  }
  std::vector<Req> requests(Peer &peer) {
    hpdesockclose(conn_);
    std::vector<Req> out;
    for (const Bytes &f : peer.received())
      if (f.size() >= 12) out.push_back(decode(f));
    return out;
  }

  std::vector<std::string> lines_;
  char host_[128] = "127.0.0.1";
  std::string service_;
  hpde_conn_t *conn_ = nullptr;
  hpde_server_t server_{};
  hpde_lib_t lib_{};
};

TEST_F(UtilFile, ModeWord) {
  struct Case {
    int32_t flags;
    int64_t option;
    int32_t mode, locking;
  } cases[] = {
      {0x1, 0, 0x81, 0},          {0x2 | 0x2000, 0, 0x84, 0}, {0x2, 0, 0x82, 0},
      {0x8 | 0x1000, 0, 0x90, 0}, {0x8 | 0x4000, 0, 0xA0, 0}, {0x8, 0, 0x88, 0},
      {0, 0, 0x80, 0},            {0x1 | 0x400, 0, 0x41, 0},  {0x2, 8, 0x482, 0},
      {0x2, -1, 0x282 + 0x400, 1},  // -1 has the bit of value 8 too
      {0x1 | 0x2, 0, 0x81, 0},    // read wins
  };
  for (const Case &c : cases) {
    int32_t locking = -1;
    EXPECT_EQ(hpdecemode(c.flags, c.option, &locking), c.mode) << std::hex << c.flags << " " << c.option;
    EXPECT_EQ(locking, c.locking);
  }
}

// Small writes gather into whole blocks; a write that is not contiguous sends what is pending first; the
// close sends the rest and then YCECLO with the delete word.
TEST_F(UtilFile, WritesGoOutAsWholeBlocks) {
  Peer peer;
  peer.accept().recvframe(LITTLE).send(opened(BLOCK, 9, 0));
  for (int i = 0; i < 5; i++) peer.recvframe(LITTLE).send(ok());  // the five writes
  peer.recvframe(LITTLE).send(ok()).recvall();                     // the close
  peer.start();
  connect(peer);
  hpde_ceopen_t rec = record("UF1", 0x2 | 0x2000);
  hpde_ce_t *h = nullptr;
  ASSERT_EQ(hpcceopn(nullptr, &h, &rec), 0) << pendingtext();
  EXPECT_EQ(std::string(rec.owner, 8), "alice   ");
  EXPECT_EQ(std::string(rec.group, 8), "        ");  // a NUL name comes back blank
  char piece[2500];
  for (int i = 0; i < 2500; i++) piece[i] = static_cast<char>(i);
  for (int i = 0; i < 10; i++) {
    int64_t n = 100;
    ASSERT_EQ(hpccewrt(h, piece, &n), 0);
    EXPECT_EQ(n, 100);
  }
  int64_t n = 2500;  // fills the emptied buffer, sends one block directly, keeps 500
  ASSERT_EQ(hpccewrt(h, piece, &n), 0);
  EXPECT_EQ(h->pcount, 500);
  ASSERT_EQ(hpdeceseek(h, 100), 0);
  n = 10;
  ASSERT_EQ(hpccewrt(h, piece, &n), 0);
  int64_t pos = 0;
  EXPECT_EQ(hpdecetell(h, &pos), 0);
  EXPECT_EQ(pos, 110);
  EXPECT_EQ(hpdeceseek(h, -1), 0);
  double d = 0;
  EXPECT_EQ(hpdecetelld(h, &d), 0);
  EXPECT_EQ(d, 3500.0);
  EXPECT_EQ(hpcceclo(h, 1, 0, 0), 0) << pendingtext();
  const std::vector<Req> want = {
      {51, -1, -1},     {55, 0, 1000},   {55, 1000, 1000}, {55, 2000, 1000},
      {55, 3000, 500},  {55, 100, 10},   {53, -1, 1},
  };
  auto got = requests(peer);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(got[i].method, want[i].method) << i;
    EXPECT_EQ(got[i].pos, want[i].pos) << i;
    EXPECT_EQ(got[i].count, want[i].count) << i;
  }
}

// Reads: one reply per block, the last partly used block kept for the next read, the end of the file.
TEST_F(UtilFile, ReadsThroughTheReadAheadBlock) {
  Peer peer;
  peer.accept().recvframe(LITTLE).send(opened(BLOCK, 9, 2500));
  peer.recvframe(LITTLE).send(block(0, 1000));
  peer.recvframe(LITTLE).send(block(1000, 1000)).send(block(2000, 500));
  peer.recvframe(LITTLE).send(block(2500, 0));
  peer.recvframe(LITTLE).send(block(2500, 0));
  peer.recvframe(LITTLE).send(ok()).recvall();
  peer.start();
  connect(peer);
  hpde_ceopen_t rec = record("UF2", 0x1);
  hpde_ce_t *h = nullptr;
  ASSERT_EQ(hpcceopn(nullptr, &h, &rec), 0) << pendingtext();
  std::vector<uint8_t> buf(4000);
  int64_t delivered = 0;
  auto check = [&](int64_t from, int64_t n) {
    for (int64_t i = 0; i < n; i++)
      if (buf[static_cast<size_t>(i)] != at(from + i)) return false;
    return true;
  };
  struct Step {
    int64_t ask, got;
    hs_rc_t rc;
  } steps[] = {
      {0, 0, 0},                   // nothing asked: no request
      {300, 300, 0},               // one block fetched, 700 bytes kept
      {500, 500, 0},               // from the kept block
      {1500, 1500, 0},             // 200 kept, then two blocks (the second short: the end)
      {500, 200, HPDE_RC_SHORT},   // the last 200, then nothing
      {100, 0, HPDE_RC_SHORT},     // at the end
  };
  for (const Step &s : steps) {
    int64_t n = s.ask;
    EXPECT_EQ(hpccered(h, buf.data(), &n), s.rc) << s.ask;
    EXPECT_EQ(n, s.got) << s.ask;
    EXPECT_TRUE(check(delivered, n)) << s.ask;
    delivered += n;
  }
  EXPECT_EQ(hpcceclo(h, 0, 0, 0), 0);
  const std::vector<Req> want = {{51, -1, -1}, {54, 0, 300}, {54, 1000, 1300}, {54, 2500, 300},
                                 {54, 2500, 100}, {53, -1, 0}};
  auto got = requests(peer);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(got[i].method, want[i].method) << i;
    EXPECT_EQ(got[i].pos, want[i].pos) << i;
    EXPECT_EQ(got[i].count, want[i].count) << i;
  }
}

// A truncation sets the end the client keeps, so a seek to the end goes to the new end; a lock of a file
// opened for reading sends nothing, of one opened for update YCELOK.
TEST_F(UtilFile, TruncationAndLocks) {
  Peer peer;
  peer.accept().recvframe(LITTLE).send(opened(BLOCK, 9, 5000));
  peer.recvframe(LITTLE).send(ok());  // the pending bytes
  peer.recvframe(LITTLE).send(ok());  // YCETRC 1200
  peer.recvframe(LITTLE).send(ok());  // YCETRC 700
  peer.recvframe(LITTLE).send(ok());  // YCELOK 1
  peer.recvframe(LITTLE).send(ok()).recvall();
  peer.start();
  connect(peer);
  hpde_ceopen_t rec = record("UF3", 0x2);
  hpde_ce_t *h = nullptr;
  ASSERT_EQ(hpcceopn(nullptr, &h, &rec), 0) << pendingtext();
  char b[50] = {};
  int64_t n = 50;
  ASSERT_EQ(hpdeceseek(h, 1150), 0);
  ASSERT_EQ(hpccewrt(h, b, &n), 0);  // pending up to 1200
  n = 0;
  ASSERT_EQ(hpccewrt(h, b, &n), 0);  // truncates at 1200
  int64_t pos = 0;
  ASSERT_EQ(hpdeceseek(h, -1), 0);
  ASSERT_EQ(hpdecetell(h, &pos), 0);
  EXPECT_EQ(pos, 1200);
  ASSERT_EQ(hpccetrc(h, 700), 0);
  ASSERT_EQ(hpdecetell(h, &pos), 0);
  EXPECT_EQ(pos, 700);
  ASSERT_EQ(hpdeceseek(h, -1), 0);
  ASSERT_EQ(hpdecetell(h, &pos), 0);
  EXPECT_EQ(pos, 700);
  EXPECT_EQ(hpccelok(h, 1), 0);
  h->mode |= 0x1;  // as if opened for reading
  EXPECT_EQ(hpccelok(h, 0), 0);
  EXPECT_EQ(hpcceclo(h, 0, 0, 0), 0);
  const std::vector<Req> want = {{51, -1, -1}, {55, 1150, 50}, {57, 1200, -1}, {57, 700, -1},
                                 {66, -1, 1},  {53, -1, 0}};
  auto got = requests(peer);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(got[i].method, want[i].method) << i;
    EXPECT_EQ(got[i].pos, want[i].pos) << i;
    EXPECT_EQ(got[i].count, want[i].count) << i;
  }
}

// Refused opens: the member messages (three pieces), the in-use mapping and a server text; no handle.
TEST_F(UtilFile, RefusedOpens) {
  Bytes held = fakepeer::msgblock("");
  fakepeer::put32(held, 6, BIG);
  fakepeer::puttext(held, "conn 7");
  // A message block whose length word runs past the body (the largest word): no holder text.
  Bytes overlong;
  fakepeer::put32(overlong, 0x7FFFFFFF, BIG);
  struct Case {
    Bytes reply;
    hs_rc_t rc;
    std::string text;  // the third piece, or the pending text
  } cases[] = {
      {fakepeer::reply(59, held, 2548, 2, LITTLE), HPDE_RC_MEMINUSE, "process conn 7"},
      {fakepeer::reply(59, overlong, 2548, 2, LITTLE), HPDE_RC_MEMINUSE, "process "},
      {fakepeer::reply(59, fakepeer::msgblock(""), 2550, 2, LITTLE), HPDE_RC_MEMINUSE,
       "is in use by another user."},
      {fakepeer::reply(59, fakepeer::msgblock(""), 2104, 2, LITTLE), HPDE_RC_INUSE, ""},
      {fakepeer::reply(59, fakepeer::msgblock("No such file."), 1234, 2, LITTLE), HPDE_RC_FAILED,
       "No such file."},
  };
  for (const Case &c : cases) {
    Peer peer;
    peer.accept().recvframe(LITTLE).send(c.reply).recvall();
    peer.start();
    connect(peer);
    hpde_ceopen_t rec = record("HELD", 0x1);
    hpde_ce_t *h = nullptr;
    EXPECT_EQ(hpcceopn(nullptr, &h, &rec), c.rc);
    EXPECT_EQ(h, nullptr);
    std::vector<std::string> pieces;
    const char *p;
    int32_t n;
    while (xpargnext(&p, &n) == 0) pieces.emplace_back(p, static_cast<size_t>(n));
    if (c.rc == HPDE_RC_MEMINUSE) {
      ASSERT_EQ(pieces.size(), 3u);
      EXPECT_EQ(pieces[0], "MEMBER  ");
      EXPECT_EQ(pieces[1], std::string(reinterpret_cast<const char *>(&rec), 80));
      EXPECT_EQ(pieces[2], c.text);
    } else if (!c.text.empty()) {
      ASSERT_EQ(pieces.size(), 1u);
      EXPECT_EQ(pieces[0], c.text);
    }
    requests(peer);
    xmfree(XM_POOL_PROCESS, conn_, -1);
    conn_ = nullptr;
  }
}

// An open without a name is a local scratch stream.
TEST_F(UtilFile, LocalScratchStream) {
  hpde_ceopen_t rec = record("", 0x2);
  hpde_ce_t *h = nullptr;
  ASSERT_EQ(hpcceopn(nullptr, &h, &rec), 0) << pendingtext();
  EXPECT_EQ(h->blocksize, 0);
  const std::string text = "a local stream of bytes";
  int64_t n = static_cast<int64_t>(text.size());
  ASSERT_EQ(hpccewrt(h, text.data(), &n), 0);
  EXPECT_EQ(n, static_cast<int64_t>(text.size()));
  ASSERT_EQ(hpdeceseek(h, 2), 0);
  char buf[64] = {};
  n = 5;
  EXPECT_EQ(hpccered(h, buf, &n), 0);
  EXPECT_EQ(std::string(buf, 5), "local");
  int64_t pos = 0;
  EXPECT_EQ(hpdecetell(h, &pos), 0);
  EXPECT_EQ(pos, 7);
  n = 60;
  EXPECT_EQ(hpccered(h, buf, &n), HPDE_RC_SHORT);
  EXPECT_EQ(n, static_cast<int64_t>(text.size()) - 7);
  EXPECT_EQ(hpdeceseek(h, -1), 0);
  EXPECT_EQ(hpdecetell(h, &pos), 0);
  EXPECT_EQ(pos, static_cast<int64_t>(text.size()));
  EXPECT_EQ(vnstseek(h->stream, 0, 3), -1);
  EXPECT_EQ(hpccetrc(h, 3), HPDE_RC_LOCALTRC);
  lines_.clear();
  EXPECT_EQ(hpccerop(h, 0x1), 0);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "we are in ropn");
  EXPECT_EQ(hpdecetell(h, &pos), 0);
  EXPECT_EQ(pos, static_cast<int64_t>(text.size()));  // nothing else changes
  EXPECT_EQ(hpcceclo(h, 0, 0, 0), 0);
}

class UtilFileServer : public RealServer {};

// 10 MB (10^7 bytes) in 100-byte writes, read back in pieces of another size, truncated at 4 MB by a zero-length write
// (a seek to the end then finds 4 MB), locked and unlocked, deleted by the close.
TEST_F(UtilFileServer, TenMegabytesWrittenReadTruncatedAndDeleted) {
  hpde_conopt_t *o = options("USER='alice' PASSWORD='Alice123'");
  ASSERT_EQ(assign("UTIL", "dom4", o), 0) << all() << pendingtext();
  hpde_lib_t *lib = hpdelibfind(anchor_, "UTIL");
  ASSERT_NE(lib, nullptr);
  auto rec = [&](int32_t flags) {
    hpde_ceopen_t r{};
    std::memcpy(r.libref, "UTIL    ", 8);
    r.namelen = 5;
    std::memset(r.name, ' ', 32);
    std::memcpy(r.name, "BYTES", 5);
    std::memcpy(r.type, "UTILITY ", 8);
    r.flags = flags;
    return r;
  };
  hpde_ceopen_t r1 = rec(0x2 | 0x2000);
  hpde_ce_t *h = nullptr;
  ASSERT_EQ(hpcceopn(anchor_, &h, &r1), 0) << all() << pendingtext();
  ASSERT_GT(h->blocksize, 0);
  constexpr int64_t total = 10'000'000;
  char piece[100];
  for (int64_t off = 0; off < total; off += 100) {
    for (int i = 0; i < 100; i++) piece[i] = static_cast<char>(at(off + i));
    int64_t n = 100;
    ASSERT_EQ(hpccewrt(h, piece, &n), 0) << off << pendingtext();
  }
  ASSERT_EQ(hpcceflush(h), 0) << pendingtext();
  EXPECT_EQ(h->pending, 0);
  EXPECT_EQ(h->end, static_cast<double>(total));
  ASSERT_EQ(hpdeceseek(h, 0), 0);
  std::vector<uint8_t> buf(77777);
  int64_t got = 0;
  for (;;) {
    int64_t n = static_cast<int64_t>(buf.size());
    hs_rc_t rc = hpccered(h, buf.data(), &n);
    for (int64_t i = 0; i < n; i++)
      if (buf[static_cast<size_t>(i)] != at(got + i)) FAIL() << "byte " << got + i;
    got += n;
    if (rc == HPDE_RC_SHORT) break;
    ASSERT_EQ(rc, 0) << pendingtext();
  }
  EXPECT_EQ(got, total);
  ASSERT_EQ(hpdeceseek(h, 4 << 20), 0);
  int64_t n = 0;
  ASSERT_EQ(hpccewrt(h, piece, &n), 0) << pendingtext();
  ASSERT_EQ(hpdeceseek(h, -1), 0);
  int64_t pos = 0;
  ASSERT_EQ(hpdecetell(h, &pos), 0);
  EXPECT_EQ(pos, 4 << 20);
  n = 10;
  EXPECT_EQ(hpccered(h, buf.data(), &n), HPDE_RC_SHORT);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(hpccelok(h, 1), 0) << pendingtext();
  EXPECT_EQ(hpccelok(h, 0), 0) << pendingtext();
  EXPECT_EQ(hpcceclo(h, 0, 0, 0), 0) << pendingtext();

  // Opened again for reading: 4 MB are there; the close with mode 1 deletes the file.
  hpde_ceopen_t r2 = rec(0x1);
  ASSERT_EQ(hpcceopn(anchor_, &h, &r2), 0) << pendingtext();
  EXPECT_EQ(h->end, static_cast<double>(4 << 20));
  n = 100;
  EXPECT_EQ(hpccered(h, buf.data(), &n), 0);
  EXPECT_EQ(buf[99], at(99));
  EXPECT_EQ(hpccelok(h, 1), 0);  // opened for reading: nothing to lock
  EXPECT_EQ(hpcceclo(h, 1, 0, 0), 0) << pendingtext();
  hpde_ceopen_t r3 = rec(0x1);
  EXPECT_NE(hpcceopn(anchor_, &h, &r3), 0);
  pendingtext();
  EXPECT_EQ(hpchelda(anchor_, "UTIL"), 0) << pendingtext();
  hpdeconfree(o);
}

}  // namespace
