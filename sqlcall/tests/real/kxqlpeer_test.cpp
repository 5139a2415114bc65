// The SQL call interface against the fake peer for what a real server never answers: a server that refuses
// the alignment request of a new connection ("reset align"), and one whose connect reply refuses the SQL
// connection with its own text.
#include <gtest/gtest.h>

#include <string>

#include "../../../eng/tests/fakepeer.h"
#include "../../src/kxqltok.h"

namespace {

using fakepeer::BIG;
using fakepeer::Bytes;
using fakepeer::LITTLE;
using fakepeer::Peer;

void text(Bytes &b, const std::string &s) {
  fakepeer::put32(b, static_cast<uint32_t>(s.size()), BIG);
  fakepeer::puttext(b, s);
}

Bytes loginreply() {
  Bytes b;
  text(b, "hi");
  for (int i = 0; i < 5; i++) fakepeer::put32(b, 0, BIG);
  text(b, "GRPX");
  fakepeer::put32(b, 0, BIG);
  text(b, "TOK");
  text(b, "");
  text(b, "");
  fakepeer::put32(b, 0, BIG);
  fakepeer::put32(b, 0, BIG);
  return fakepeer::encreply(144, b, 0);
}

Bytes greeting(const std::string &platform) {
  Bytes g(60, 0);
  const std::string v = "5.2 ";
  std::copy(v.begin(), v.end(), g.begin());
  std::copy(platform.begin(), platform.end(), g.begin() + 8);
  g[43] = 52;
  return g;
}

// The assign reply naming no port of its own: the library's requests go on the login connection.
Bytes assignreply() {
  Bytes b = fakepeer::msgblock("");
  fakepeer::put32(b, 31, BIG);
  text(b, "/data/dom");
  text(b, "/m");
  text(b, "/i");
  text(b, "/d");
  fakepeer::put64(b, 12345);
  fakepeer::put32(b, 1, BIG);
  fakepeer::put32(b, 2, BIG);
  fakepeer::put32(b, 5400, BIG);
  text(b, "SRVTEXT");
  fakepeer::put32(b, 0, BIG);
  fakepeer::put32(b, 0, BIG);
  fakepeer::put32(b, 77, BIG);
  text(b, "TRAIL");
  return fakepeer::reply(143, b, 0, 0, LITTLE);
}

Bytes okreply() { return fakepeer::reply(143, fakepeer::msgblock(""), 0, 0, LITTLE); }

// A message counted with its final NUL.
Bytes sqlmsg(const std::string &m) {
  Bytes b;
  fakepeer::put32(b, static_cast<uint32_t>(m.size() + 1), BIG);
  fakepeer::puttext(b, m);
  b.push_back(0);
  return b;
}

Bytes conreply(int32_t id, const std::string &msg, uint32_t severity) {
  Bytes b;
  fakepeer::put32(b, static_cast<uint32_t>(id), BIG);
  Bytes m = sqlmsg(msg);
  b.insert(b.end(), m.begin(), m.end());
  return fakepeer::reply(79, b, 0, severity, LITTLE);
}

class KxqlPeer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(kxqlinit(), 0); }
  void TearDown() override { EXPECT_EQ(kxqlterm(), 0); }
  static std::string constr(const Peer &sup) {
    return "HOST='127.0.0.1' SERV='" + sup.service() + "' USER='u1' PASSWD='pw' DBQ='/data/dom' DISCONNECT=YES";
  }
};

TEST_F(KxqlPeer, ARefusedAlignmentRequestWarnsAndKeepsTheToken) {
  Peer sup;
  sup.accept().nonce(5).recvenc().send(loginreply()).send(greeting("NT      "));
  sup.recvframe(LITTLE).send(assignreply()).recvenc(LITTLE).send(conreply(7, "", 0));
  // The execute of "reset align" fails with the server's text.
  Bytes b = sqlmsg("ERROR: The option ALIGN is not known.");
  fakepeer::put32(b, 0, BIG);
  fakepeer::put32(b, 0, BIG);
  sup.recvframe(LITTLE).send(fakepeer::reply(85, b, 0, 2, LITTLE));
  sup.recvframe(LITTLE).send(fakepeer::reply(80, {}, 0, 0, LITTLE));  // disconnect
  sup.recvframe(LITTLE).send(okreply()).recvall();                    // the library's deassign
  sup.start();
  ASSERT_EQ(kxqlconf(KXQL_ALIGN | KXQL_ODBC), 0);
  kxqlcontok_t *t = nullptr;
  testing::internal::CaptureStderr();
  const int32_t rc = kxqlconnect(constr(sup).c_str(), &t);
  const std::string warned = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(warned.find("WARNING: Server does NOT support KXQL_ALIGN option\n"), std::string::npos) << warned;
  EXPECT_EQ(t->shead, nullptr);
  EXPECT_EQ(kxqldisconnect(t), 0);
  auto got = sup.received();
  ASSERT_GE(got.size(), 4u);
  // The request after the connect is the execute (76) of the 11 characters "reset align".
  const Bytes &exe = got[3];
  ASSERT_GE(exe.size(), 12u + 8u + 11u);
  EXPECT_EQ(fakepeer::get32(exe.data(), LITTLE), 76u);
  EXPECT_EQ(fakepeer::get32(exe.data() + 16, BIG), 11u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(exe.data()) + 20, 11), "reset align");
}

TEST_F(KxqlPeer, ARefusedConnectGivesTheServersText) {
  Peer sup;
  sup.accept().nonce(5).recvenc().send(loginreply()).send(greeting("NT      "));
  sup.recvframe(LITTLE).send(assignreply()).recvenc(LITTLE).send(conreply(0, "ERROR: No SQL for you.", 2));
  sup.recvframe(LITTLE).send(okreply()).recvall();  // the library's deassign
  sup.start();
  // Capture mode keeps the server's own text as the connection's error message.
  ASSERT_EQ(kxqlconf(KXQL_CAPTURE), 0);
  kxqlcontok_t *t = reinterpret_cast<kxqlcontok_t *>(1);
  EXPECT_EQ(kxqlconnect(constr(sup).c_str(), &t), -3);
  EXPECT_EQ(t, nullptr);
  char *m = nullptr;
  const int32_t n = kxqlgmsg(&m);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(m, static_cast<size_t>(n)), "ERROR: No SQL for you.");
}

// Block load against a peer that announces 4 rows of 100 bytes a block: the chunks the library sends on the
// data path, and the empty stream of a buffer that is not whole rows.
TEST_F(KxqlPeer, BlockLoadSendsChunksOfOneBlockThenAZero) {
  struct Case {
    int32_t buflen, rc;
    std::vector<uint32_t> chunks;
  } cases[] = {
      {1000, 0, {400, 400, 200, 0}},
      {800, 0, {400, 400, 0}},
      {0, 0, {0}},
      {250, -10, {0}},
  };
  for (const Case &c : cases) {
    Peer sup, data;
    data.accept().send({1}).recvall();
    sup.accept().nonce(5).recvenc().send(loginreply()).send(greeting("NT      "));
    sup.recvframe(LITTLE).send(assignreply()).recvenc(LITTLE).send(conreply(7, "", 0));
    Bytes layout;
    for (uint32_t v : {static_cast<uint32_t>(data.port()), 100u, 4u, 0u, 0u, 0u}) fakepeer::put32(layout, v, BIG);
    Bytes fin = sqlmsg("");
    fakepeer::put32(fin, static_cast<uint32_t>(c.buflen / 100), BIG);
    fakepeer::put32(fin, 9, BIG);
    sup.recvframe(LITTLE).send(fakepeer::reply(130, layout, 0, 0, LITTLE));
    sup.call([&data] { data.join(); }).send(fakepeer::reply(132, fin, 0, 0, LITTLE));
    sup.recvframe(LITTLE).send(fakepeer::reply(80, {}, 0, 0, LITTLE));  // disconnect
    sup.recvframe(LITTLE).send(okreply()).recvall();                    // the library's deassign
    sup.start();
    data.start();
    kxqlcontok_t *t = nullptr;
    ASSERT_EQ(kxqlconnect(constr(sup).c_str(), &t), 0);
    std::vector<char> rows(1000);
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<char>(i / 100);
    testing::internal::CaptureStderr();
    EXPECT_EQ(kxqlblockload(t, "blockload table x", -1, rows.data(), c.buflen), c.rc) << c.buflen;
    (void)testing::internal::GetCapturedStderr();
    int64_t vals[2] = {};
    EXPECT_EQ(kxqlgetsvals(t, vals), 2);
    EXPECT_EQ(vals[0], c.buflen / 100);
    EXPECT_EQ(vals[1], 9);
    EXPECT_EQ(kxqldisconnect(t), 0);
    auto got = data.received();
    ASSERT_EQ(got.size(), 1u);
    const Bytes &s = got[0];
    std::vector<uint32_t> chunks;
    size_t at = 0, sent = 0;
    bool same = true;
    while (at + 4 <= s.size()) {
      const uint32_t n = fakepeer::get32(s.data() + at, LITTLE);
      chunks.push_back(n);
      at += 4;
      for (uint32_t k = 0; k < n && at + k < s.size(); ++k) same = same && s[at + k] == static_cast<uint8_t>(rows[sent + k]);
      at += n;
      sent += n;
    }
    EXPECT_EQ(at, s.size());
    EXPECT_EQ(chunks, c.chunks) << c.buflen;
    EXPECT_TRUE(same) << "the rows go as the caller gave them";
    // The request: method 114, the statement and the flags word 0 (no conversion, no alignment).
    auto req = sup.received();
    ASSERT_GE(req.size(), 4u);
    const Bytes &r = req[3];
    ASSERT_EQ(r.size(), 12u + 12u + 17u);
    EXPECT_EQ(fakepeer::get32(r.data(), LITTLE), 114u);
    EXPECT_EQ(fakepeer::get32(r.data() + 4, LITTLE), 24u + 17u);
    EXPECT_EQ(fakepeer::get32(r.data() + 12, BIG), 7u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.data()) + 20, 17), "blockload table x");
    EXPECT_EQ(fakepeer::get32(r.data() + 37, BIG), 0u);
  }
}

// A layout reply whose sizes the library cannot trust breaks the connection before anything is sized by it:
// a chunk above 64 MiB, a column count past the row, a text longer than the body.
TEST_F(KxqlPeer, BlockLoadRefusesALayoutBeyondItsBounds) {
  const std::vector<std::vector<uint32_t>> layouts = {
      {5000, 100, 1u << 20, 0, 0, 0},   // 100 MiB chunks
      {5000, 100, 4, 101, 0, 0},        // more columns than row bytes
      {5000, 100, 4, 0, 1000, 0},       // a message past the body
      {5000, 0, 4, 0, 0, 0},            // no row length
  };
  for (const auto &l : layouts) {
    Peer sup;
    sup.accept().nonce(5).recvenc().send(loginreply()).send(greeting("NT      "));
    sup.recvframe(LITTLE).send(assignreply()).recvenc(LITTLE).send(conreply(7, "", 0));
    Bytes layout;
    for (uint32_t v : l) fakepeer::put32(layout, v, BIG);
    sup.recvframe(LITTLE).send(fakepeer::reply(130, layout, 0, 0, LITTLE)).recvall();
    sup.start();
    kxqlcontok_t *t = nullptr;
    ASSERT_EQ(kxqlconnect(constr(sup).c_str(), &t), 0);
    std::vector<char> rows(1000);
    EXPECT_EQ(kxqlblockload(t, "blockload table x", -1, rows.data(), 1000), -10) << l[2] << " " << l[3];
    // The broken connection sends nothing more: the next statement fails at once.
    int32_t actions = 0;
    kxqlstmttok_t *s = nullptr;
    EXPECT_LT(kxqlperform(t, "drop table x", -1, &actions, &s), 0);
    (void)kxqldisconnect(t);
    // The library's end closes the broken connection, which ends the peer's script.
    EXPECT_EQ(kxqlterm(), 0);
    auto got = sup.received();
    ASSERT_EQ(kxqlinit(), 0);
    ASSERT_GE(got.size(), 5u);
    EXPECT_TRUE(got[4].empty()) << "nothing after the block-load request";
  }
}

}  // namespace
