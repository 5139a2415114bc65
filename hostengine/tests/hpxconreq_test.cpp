// Operator records against the fake peer, byte for byte: a console's open-table records (a path longer than
// the length byte can tell cut at 255 bytes, ')' with count and position 1 and the caller's key), a listing
// and a description left unfinished and read out before the next command, the following records of a
// description; the bodies of the control commands ('U' with the whole member name and a 64-bit row, 'V',
// 'b', 'A' and its proxy state, operator mode); and the supervisor's framing of '&': the scrambled body
// behind a plain header, the scrambled reply, and an error reply that comes plain.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../eng/tests/fakepeer.h"
#include "hostenv.h"
#include "hpxconn.h"
#include "hpxlib.h"
#include "hpxoper.h"
#include "hpxsock.h"
#include "hsbodyrd.h"
#include "hsenc64.h"
#include "mcnctx.h"
#include "mcutil.h"
#include "zorhost.h"

namespace {

using fakepeer::BIG;
using fakepeer::Bytes;
using fakepeer::LITTLE;

Bytes be32(int32_t v) {
  Bytes b;
  fakepeer::put32(b, static_cast<uint32_t>(v), BIG);
  return b;
}
Bytes text(const std::string &t) {
  Bytes b = be32(static_cast<int32_t>(t.size()));
  fakepeer::puttext(b, t);
  return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes &p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}
Bytes str(const std::string &s) { return Bytes(s.begin(), s.end()); }

// A console reply in the server's (little-endian) order.
Bytes reply(int32_t kind, const Bytes &body, int32_t status = 0, int32_t severity = 0) {
  return fakepeer::reply(static_cast<uint32_t>(kind), body, static_cast<uint32_t>(status),
                         static_cast<uint32_t>(severity), LITTLE);
}

// The test host, a connection record on 127.0.0.1 (platform "NT") and a library handle on it, and a session
// record standing for the supervisor's, from which console records are opened on the fake peer.
struct HpxOperFake : ::testing::Test {
  zorhost::Host host;
  hpxconn_t *conn = nullptr;
  hpxlib_t lib{};
  hpxoper_t sess{};
  void SetUp() override {
    mcnctxset(host.ctx(), nullptr);
    std::string err;
    host.loadmsg(hostenv::bindir() + "/../lib/msgtab.so", &err);
    conn = static_cast<hpxconn_t *>(mcnalloc(sizeof(hpxconn_t)));
    std::memcpy(conn->platform, "NT      ", 8);
    std::memcpy(conn->host, "127.0.0.1", 10);
    conn->hostlen = 9;
    conn->sock = hpxsocknew(nullptr, nullptr, conn->host, nullptr, HPX_MINBUF);
    lib.conn = conn;
    lib.sock = conn->sock;
    lib.libid = 77;
    lib.tokenlen = 28;
    sess.lib = &lib;
    sess.srvsock = lib.sock;
    sess.nonce = 0x1234;
  }
  void TearDown() override {
    hpxsockrelease(conn->sock);
    mcnfree(conn);
    EXPECT_EQ(host.liveblocks(), 0);
    mcnctxset(nullptr, nullptr);
  }
  // A console record on the peer (its token and "ACK" exchanged).
  hpxoper_t *console(fakepeer::Peer &peer) {
    hpxoper_t *op = nullptr;
    EXPECT_EQ(hpxoperopen2(&sess, peer.port(), &op), 0);
    return op;
  }
  std::vector<std::string> inserts() {
    std::lock_guard<std::mutex> l(host.mu);
    return host.inserts_;
  }
};

// One open-table record of '(': count, position, the path, name, access word, key, a word not kept.
Bytes openrec(int32_t count, int32_t pos, const std::string &path, const std::string &key) {
  return reply(39, cat({be32(count), be32(pos), text(path), str("OWNER   "), be32(0x47), str(key), be32(9)}));
}

TEST_F(HpxOperFake, OpenTableRecordsAndAListingReadOut) {
  const std::string longpath(300, 'p'), shortpath = "/data/lib1";
  fakepeer::Peer peer;
  peer.accept().recv(28).send(str("ACK"));
  peer.recvframe(LITTLE).send(openrec(2, 1, longpath, "KEYAAAAA")).send(openrec(2, 2, shortpath, "KEYBBBBB"));
  // ')': a word, the path, a text, three groups of a word and a text, a word, the name and the access word.
  peer.recvframe(LITTLE)
      .send(reply(39, cat({be32(0), text(shortpath), text("m"), be32(0), text("d"), be32(0), text("i"), be32(0),
                           text("w"), be32(0), str("OWNER2  "), be32(0x11)})));
  peer.recvall();
  peer.start();
  hpxoper_t *op = console(peer);
  ASSERT_NE(op, nullptr);
  hpxconopen_t r{};
  ASSERT_EQ(hpxconopens(op, &r, "ALICE   ", 1), 0);
  EXPECT_EQ(r.count, 2);
  EXPECT_EQ(r.pos, 1);
  EXPECT_EQ(r.pathlen, 255);
  EXPECT_EQ(std::string(r.path, 255), longpath.substr(0, 255));
  EXPECT_EQ(std::string(r.name, 8), "OWNER   ");
  EXPECT_EQ(r.access, 0x47);
  EXPECT_EQ(std::string(r.key, 8), "KEYAAAAA");
  // The second record is still on the connection: ')' reads it out before it goes.
  hpxconopen_t t{};
  ASSERT_EQ(hpxcontable(op, &t, "MYKEY001"), 0);
  EXPECT_EQ(t.count, 1);
  EXPECT_EQ(t.pos, 1);
  EXPECT_EQ(t.pathlen, shortpath.size());
  EXPECT_EQ(std::string(t.path, t.pathlen), shortpath);
  EXPECT_EQ(std::string(t.name, 8), "OWNER2  ");
  EXPECT_EQ(t.access, 0x11);
  EXPECT_EQ(std::string(t.key, 8), "MYKEY001");
  EXPECT_EQ(hpxconopens(op, &r, "ALICE   ", 0), 1);  // nothing is open
  EXPECT_EQ(hpxoperclose(op), 0);
  peer.join();
  const auto got = peer.received();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1], cat({Bytes{40, 0, 0, 0, 20, 0, 0, 0}, str("METH"), str("ALICE   ")}));
  EXPECT_EQ(got[2], cat({Bytes{41, 0, 0, 0, 20, 0, 0, 0}, str("METH"), str("MYKEY001")}));
  EXPECT_TRUE(got[3].empty());
}

// ',': the description announces two following records; each continuation reads one, then none is read.
// '/' left after its description is read out before the next command.
TEST_F(HpxOperFake, DescriptionsAndTheirFollowingRecords) {
  auto desc = [](int32_t following) {
    return reply(43, cat({str(std::string(32, 'M')), be32(0), be32(500), be32(1), be32(2), be32(3), be32(4),
                          be32(5), str("DATA    "), str(std::string(40, 'L')), str("OWNER   "), be32(7),
                          text("/meta"), be32(8), text(""), be32(9), be32(following), be32(1)}));
  };
  auto follow = [](const std::string &name) {
    return reply(44, cat({str(name + std::string(32 - name.size(), ' ')), text("/ix"), be32(1), text("/hy"),
                          be32(2), text("lo"), text("hi"), be32(0), be32(42), be32(1), be32(3), text("cols")}));
  };
  auto memdesc = [](int32_t following) {
    return reply(50, cat({str(std::string(32, 'M')), be32(0), be32(500), be32(1), str(std::string(56, 'X')),
                          be32(7), text("/meta"), be32(8), text("/data"), be32(9), be32(following)}));
  };
  fakepeer::Peer peer;
  peer.accept().recv(28).send(str("ACK"));
  peer.recvframe(LITTLE).send(desc(2)).send(follow("IX1")).send(follow("IX2"));
  peer.recvframe(LITTLE).send(memdesc(2)).send(follow("IX1")).send(follow("IX2"));
  peer.recvframe(LITTLE).send(reply(97, {}));
  peer.recvall();
  peer.start();
  hpxoper_t *op = console(peer);
  ASSERT_NE(op, nullptr);
  const std::string member = "LOCKS" + std::string(27, ' ');
  hpxconopndesc_t d{};
  hpxconfollow_t f{};
  ASSERT_EQ(hpxconopendesc(op, &d, "KEY00001", member.c_str(), &f, 1), 0);
  EXPECT_EQ(d.hdr.kind, 43);
  EXPECT_EQ(d.rows, 500);
  EXPECT_EQ(d.v[4], 5);
  EXPECT_EQ(d.access, 7);
  EXPECT_EQ(std::string(d.t1.text, static_cast<size_t>(d.t1.len)), "/meta");
  EXPECT_EQ(d.t2.len, 0);
  EXPECT_EQ(d.t2.text, nullptr);
  EXPECT_EQ(d.w[1], 2);
  for (const char *name : {"IX1", "IX2"}) {
    ASSERT_EQ(hpxconopendesc(op, &d, "KEY00001", member.c_str(), &f, 0), 0);
    EXPECT_EQ(f.hdr.kind, 44);
    EXPECT_EQ(std::string(f.name, 3), name);
    EXPECT_EQ(std::string(f.t3.text, 2), "lo");
    EXPECT_EQ(f.value, 42);
    EXPECT_EQ(f.d, 3);
    EXPECT_EQ(std::string(f.t5.text, 4), "cols");
  }
  f = hpxconfollow_t{};
  EXPECT_EQ(hpxconopendesc(op, &d, "KEY00001", member.c_str(), &f, 0), 0);  // none left: nothing read
  EXPECT_EQ(f.hdr.kind, 0);
  hpxconmemdesc_t m{};
  ASSERT_EQ(hpxconmemdesc(op, &m, "KEY00001", member.c_str(), &f, 1), 0);
  EXPECT_EQ(m.hdr.kind, 50);
  EXPECT_EQ(m.w[1], 2);
  EXPECT_EQ(std::string(m.t2.text, 5), "/data");
  // Left: the kill below still gets its own reply.
  EXPECT_EQ(hpxopkill(op, 5, 1), 0);
  EXPECT_EQ(hpxoperclose(op), 0);
  peer.join();
  const auto got = peer.received();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[1], cat({Bytes{44, 0, 0, 0, 52, 0, 0, 0}, str("METH"), str("KEY00001"), str(member)}));
  EXPECT_EQ(got[2], cat({Bytes{47, 0, 0, 0, 56, 0, 0, 0}, str("METH"), str("KEY00001"), str(member), be32(0)}));
  EXPECT_EQ(got[3], cat({Bytes{86, 0, 0, 0, 20, 0, 0, 0}, str("METH"), be32(5), be32(1)}));
}

// The control commands' bodies.
TEST_F(HpxOperFake, ControlCommandBodies) {
  fakepeer::Peer peer;
  peer.accept().recv(28).send(str("ACK"));
  const Bytes lock = reply(96, cat({be32(201), str("ALICE   "), str("osalice ")}));
  peer.recvframe(LITTLE).send(lock).recvframe(LITTLE).send(lock);
  peer.recvframe(LITTLE).send(reply(97, {})).recvframe(LITTLE).send(reply(97, {}));
  peer.recvframe(LITTLE).send(reply(111, {}, 0, 1));
  peer.recvframe(LITTLE).send(reply(74, {})).recvframe(LITTLE).send(reply(74, {}));
  peer.recvframe(LITTLE).send(reply(73, {}));
  peer.recvall();
  peer.start();
  hpxoper_t *op = console(peer);
  ASSERT_NE(op, nullptr);
  hpxconlock_t k{};
  const std::string longname = "QUARTERLY_SALES_2024";
  ASSERT_EQ(hpxopunlock(op, longname.c_str(), 0x100000002LL, 2, &k), 0);
  EXPECT_EQ(k.id, 201);
  EXPECT_EQ(std::string(k.name1, 8), "ALICE   ");
  EXPECT_EQ(std::string(k.name2, 8), "osalice ");
  ASSERT_EQ(hpxopunlock(op, "QUARTERL", 5, 1, &k), 0);
  EXPECT_EQ(hpxopkill(op, 9, 1), 0);
  EXPECT_EQ(hpxopkill(op, 9, 10), 0);
  EXPECT_EQ(hpxconselect(op, "LONGUSERNAME", 5), 1);  // severity 1
  struct {
    hpxproxyrec_t r;
    char more[8];
  } target{{1, 2, 3, {'\0'}}, {}};
  conn->proxystate = -1;
  EXPECT_EQ(hpxopproxy(op, 1, &target.r, 44), 0);
  EXPECT_EQ(conn->proxystate, -1);  // a halt keeps it
  std::memcpy(target.r.text, "bob@h", 6);
  EXPECT_EQ(hpxopproxy(op, 32, &target.r, 44), 0);
  EXPECT_EQ(conn->proxystate, 44);
  EXPECT_EQ(hpxopermode(op, 1), 0);
  EXPECT_EQ(hpxoperclose(op), 0);
  peer.join();
  const auto got = peer.received();
  ASSERT_EQ(got.size(), 10u);
  auto hdr = [](uint8_t code, uint8_t total) { return cat({Bytes{code, 0, 0, 0, total, 0, 0, 0}, str("METH")}); };
  Bytes name32 = str(longname);
  name32.resize(32, 0);
  Bytes row = {0, 0, 0, 1, 0, 0, 0, 2};
  EXPECT_EQ(got[1], cat({hdr('U', 60), be32(77), name32, be32(2), row}));
  Bytes short32 = str("QUARTERL");
  short32.resize(32, 0);
  EXPECT_EQ(got[2], cat({hdr('U', 60), be32(77), short32, be32(1), Bytes{0, 0, 0, 0, 0, 0, 0, 5}}));
  EXPECT_EQ(got[3], cat({hdr('V', 20), be32(9), be32(1)}));
  EXPECT_EQ(got[4], cat({hdr('V', 20), be32(9), be32(2)}));
  EXPECT_EQ(got[5], cat({hdr('b', 32), be32(77), be32(8), str("LONGUSER"), be32(5)}));
  EXPECT_EQ(got[6], cat({hdr('A', 33), be32(1), be32(2), be32(1), be32(3), be32(1), Bytes{0}}));
  EXPECT_EQ(got[7], cat({hdr('A', 38), be32(32), be32(2), be32(1), be32(3), be32(6), str("bob@h"), Bytes{0}}));
  EXPECT_EQ(got[8], cat({hdr(64, 16), be32(1)}));
}

// The supervisor's framing on a record: '&' sends the session value scrambled behind a plain header; its
// reply body comes scrambled, unless the reply is an error, which comes plain with the supervisor's text.
TEST_F(HpxOperFake, ConnectionListIsScrambledAndItsErrorsPlain) {
  Bytes plain = cat({be32(16), str("ALICE   "), be32(4321), be32(6001)});
  Bytes enc(static_cast<size_t>(hsenc64len(static_cast<int64_t>(plain.size()))));
  std::copy(plain.begin(), plain.end(), enc.begin());
  ASSERT_EQ(hsenc64k(enc.data(), static_cast<int>(plain.size()), static_cast<int>(enc.size())), 0);
  Bytes ok = fakepeer::replyhdr(47, static_cast<uint32_t>(20 + plain.size()), 0, 0, LITTLE);
  ok.insert(ok.end(), enc.begin(), enc.end());
  fakepeer::Peer peer;
  peer.accept().recv(28).send(str("ACK"));
  peer.recvenc(LITTLE).send(ok);
  peer.recvenc(LITTLE).send(reply(16, cat({text("Not allowed")}), static_cast<int32_t>(0x8000034c), 2));
  peer.recvall();
  peer.start();
  hpxoper_t *op = console(peer);
  ASSERT_NE(op, nullptr);
  op->nonce = 0x1234;
  char *list = nullptr;
  int32_t n = -1;
  ASSERT_EQ(hpxsoconn(op, &list, &n), 0);
  ASSERT_EQ(n, 16);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(std::string(list, 8), "ALICE   ");
  EXPECT_EQ(fakepeer::get32(reinterpret_cast<uint8_t *>(list) + 12, BIG), 6001u);
  mcfree(mcnctx()->pool2, list);
  EXPECT_EQ(hpxsoconn(op, &list, &n), HPX_RC_FAILED);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(inserts(), std::vector<std::string>{"Not allowed"});
  EXPECT_EQ(op->opsock->broken, 0);  // an error reply leaves the connection usable
  EXPECT_EQ(hpxoperclose(op), 0);
  peer.join();
  const auto got = peer.received();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1], cat({Bytes{'&', 0, 0, 0, 16, 0, 0, 0}, str("METH"), be32(0x1234)}));
}

}  // namespace
