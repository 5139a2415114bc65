// The request exchange against scripted peers: header byte order, the status mapping, buffer growth, the
// broken connection, bad reply totals, message blocks, raw reads, further connections with their
// acknowledgement and check value, and the operator-port handshake.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "fakepeer.h"
#include "hpdereq.h"
#include "hsenc64.h"
#include "hsmem.h"
#include "vvgcb.h"
#include "xpprint.h"

namespace {

using fakepeer::BIG;
using fakepeer::Bytes;
using fakepeer::LITTLE;
using fakepeer::Peer;

void collect(void *user, int, const char *text, int32_t length) {
  static_cast<std::vector<std::string> *>(user)->emplace_back(text + 1, static_cast<size_t>(length - 1));
}

// The pending message pieces of the calling thread, joined.
std::string pendingtext() {
  std::string all;
  const char *p;
  int32_t n;
  while (xpargnext(&p, &n) == 0) all.append(p, static_cast<size_t>(n));
  return all;
}

class Req : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vvinit(), 0);
    xpsetsink(xpcurpcb(), collect, &lines_);
    host_.assign(128, '\0');
    host_.replace(0, 9, "127.0.0.1");
  }
  void TearDown() override {
    for (auto *c : conns_) {
      hpdesockclose(c);
      delete c;
    }
    xpsetsink(xpcurpcb(), nullptr, nullptr);
  }
  hpde_conn_t *conn(Peer &peer, int64_t size = 512) {
    auto *c = new hpde_conn_t{};
    conns_.push_back(c);
    services_.push_back(peer.service());
    c->host = host_.data();
    c->hostmax = 128;
    c->service = services_.back().data();
    c->bufflags = 3;
    c->rcvmode = HPDE_RM_LENGTH;
    c->recsize = size;
    c->stagereq = static_cast<int32_t>(size);
    c->intflag = &intword_;
    EXPECT_EQ(hpdesockopen(c), 0);
    return c;
  }
  bool saw(const std::string &text) const {
    for (const auto &l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // A request of method 7 with a 4-byte body.
  hs_rc_t request(hpde_conn_t *c, const char *platform, int32_t level, hpde_rply_t *r, int64_t *fields) {
    hs_rc_t rc = hpdereqbegin(c, 4);
    if (rc != 0) return rc;
    hpdeput32(reinterpret_cast<unsigned char *>(c->sendbuf) + 12, 0x01020304);
    return hpdereq(c, platform, level, 7, 4, r, fields);
  }

  std::string host_;
  std::vector<std::string> services_;
  std::vector<std::string> lines_;
  std::vector<hpde_conn_t *> conns_;
  int32_t intword_ = 0;
};

TEST_F(Req, HeaderOrderFollowsThePlatformName) {
  struct Case {
    const char *platform;
    fakepeer::order_t order;
  } cases[] = {{"SOL-x64 ", LITTLE}, {"SOL-x64Z", BIG}, {"NT      ", LITTLE}, {"LNX     ", LITTLE},
               {"HP-UX   ", BIG},     {"LIX     ", LITTLE}, {"nt      ", BIG}};
  for (const auto &cs : cases) {
    Peer peer;
    Bytes body = fakepeer::msgblock("");
    fakepeer::put32(body, 99, BIG);
    peer.accept().recvframe(cs.order).send(fakepeer::reply(5, body, 0, 0, cs.order));
    hpde_conn_t *c = conn(peer);
    peer.start();
    hpde_rply_t r{};
    int64_t fields = -1;
    ASSERT_EQ(request(c, cs.platform, 52, &r, &fields), 0) << cs.platform;
    EXPECT_EQ(r.kind, 5);
    EXPECT_EQ(r.total, 28);
    EXPECT_EQ(fields, 4);
    EXPECT_EQ(hpdeget32(c->recbuf + fields), 99);
    Bytes frame = peer.received().at(0);
    ASSERT_EQ(frame.size(), 16u);
    EXPECT_EQ(fakepeer::get32(frame.data(), cs.order), 7u) << cs.platform;
    EXPECT_EQ(fakepeer::get32(frame.data() + 4, cs.order), 16u);
    EXPECT_EQ(std::string(frame.begin() + 8, frame.begin() + 12), "METH");
    EXPECT_EQ(fakepeer::get32(frame.data() + 12, BIG), 0x01020304u);  // bodies are big-endian
  }
}

TEST_F(Req, StatusMapping) {
  struct Case {
    int32_t status, severity, level;
    hs_rc_t rc;
    const char *pending;
  } cases[] = {
      {2104, 2, 52, HPDE_RC_INUSE, ""},      {773, 2, 3, HPDE_RC_INUSE, ""},
      {773, 2, 2, HPDE_RC_FAILED, "busy"},   {2549, 2, 52, HPDE_RC_STATUS2549, ""},
      {1234, 2, 52, HPDE_RC_FAILED, "busy"}, {1234, 3, 52, HPDE_RC_FAILED, "busy"},
      {1234, 1, 52, 0, ""},                  {2104, 4, 52, 0, ""},
  };
  for (const auto &cs : cases) {
    Peer peer;
    peer.accept().recvframe(LITTLE).send(fakepeer::reply(5, fakepeer::msgblock("busy"), cs.status, cs.severity, LITTLE));
    hpde_conn_t *c = conn(peer);
    peer.start();
    hpde_rply_t r{};
    xpwrite(0);
    EXPECT_EQ(request(c, "NT      ", cs.level, &r, nullptr), cs.rc) << cs.status << " at " << cs.level;
    if (cs.rc == HPDE_RC_FAILED) {
      EXPECT_EQ(pendingtext(), cs.pending);
    }
    EXPECT_EQ(c->eos, 0);  // an error reply leaves the connection usable
    peer.join();
  }
}

TEST_F(Req, MessageBlocksOfSuccessfulReplies) {
  struct Case {
    std::string text;
    int32_t severity;
    const char *line;
  } cases[] = {{"", 1, nullptr}, {"careful", 1, "careful"}, {"fyi", 4, "fyi"}, {"quiet", 0, nullptr}};
  for (const auto &cs : cases) {
    lines_.clear();
    Peer peer;
    peer.accept().recvframe(BIG).send(fakepeer::reply(5, fakepeer::msgblock(cs.text), 0, cs.severity, BIG));
    hpde_conn_t *c = conn(peer);
    peer.start();
    hpde_rply_t r{};
    int64_t fields = 0;
    EXPECT_EQ(request(c, "HP-UX   ", 52, &r, &fields), 0);
    EXPECT_EQ(fields, 4 + static_cast<int64_t>(cs.text.size()));
    if (cs.line == nullptr) {
      EXPECT_TRUE(lines_.empty()) << cs.text;
    } else {
      EXPECT_TRUE(saw(cs.line)) << cs.text;
    }
    peer.join();
  }
}

TEST_F(Req, BuffersGrowToExactlyTheFrameAndTheReplyBody) {
  Peer peer;
  Bytes big(1000, 'z');
  Bytes body = fakepeer::msgblock("");
  body.insert(body.end(), big.begin(), big.end());
  peer.accept().recvframe(LITTLE).send(fakepeer::reply(5, fakepeer::msgblock(""), 0, 0, LITTLE))
      .recvframe(LITTLE).send(fakepeer::reply(5, body, 0, 0, LITTLE));
  hpde_conn_t *c = conn(peer, 512);
  peer.start();
  // A frame one byte longer than the capacity.
  ASSERT_EQ(hpdereqbegin(c, 501), 0);
  EXPECT_EQ(c->recsize, 513);
  hpde_rply_t r{};
  ASSERT_EQ(hpdereq(c, "NT      ", 52, 7, 501, &r, nullptr), 0);
  EXPECT_EQ(c->recsize, 513);
  // A reply body longer than the capacity.
  ASSERT_EQ(hpdereqbegin(c, 4), 0);
  ASSERT_EQ(hpdereq(c, "NT      ", 52, 7, 4, &r, nullptr), 0);
  EXPECT_EQ(c->recsize, 1004);
  EXPECT_EQ(c->delivered, 1004);
  EXPECT_EQ(std::string(c->recbuf + 4, 1000), std::string(1000, 'z'));
  peer.join();
}

TEST_F(Req, BadTotalsAndFailedReceivesBreakTheConnection) {
  struct Case {
    const char *what;
    Bytes answer;
  } cases[] = {
      {"total below the header", fakepeer::replyhdr(5, 19, 0, 0, LITTLE)},
      {"total beyond 256 MiB", fakepeer::replyhdr(5, (256u << 20) + 1, 0, 0, LITTLE)},
      {"negative total", fakepeer::replyhdr(5, 0x80000010u, 0, 0, LITTLE)},
      {"body cut short", fakepeer::replyhdr(5, 60, 0, 0, LITTLE)},
      {"header cut short", Bytes{1, 2, 3}},
  };
  for (const auto &cs : cases) {
    SCOPED_TRACE(cs.what);
    const bool cut = std::string(cs.what).find("cut") != std::string::npos;
    Peer peer;
    peer.accept().recvframe(LITTLE).send(cs.answer);
    if (cut) {
      peer.hangup();  // an early close inside the reply
    } else {
      peer.recvall();
    }
    hpde_conn_t *c = conn(peer);
    peer.start();
    hpde_rply_t r{};
    const int64_t cap = c->recsize;
    EXPECT_EQ(request(c, "NT      ", 52, &r, nullptr), HPDE_RC_FAILED);
    EXPECT_EQ(c->eos, 1);
    EXPECT_EQ(c->recsize, cap);  // nothing allocated for a total that is not believed
    // The next request stops at once with (2,79) and sends nothing.
    xpwrite(0);
    EXPECT_EQ(request(c, "NT      ", 52, &r, nullptr), HPDE_RC_FAILED);
    EXPECT_EQ(pendingtext(), "VORN_ERROR: The server has disconnected.");
    hpdesockclose(c);
    auto got = peer.received();
    if (!cut) {
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[1].size(), 0u);  // nothing after the first frame
    }
  }
}

// A reply whose body the client cannot make room for (the process's memory held up to its limit) leaves
// that body unread on the connection: the connection is broken, so that the next request stops with (2,79)
// rather than taking the body's bytes (here a well-formed empty reply) for its own reply.
TEST_F(Req, ABodyThatCannotBeHeldBreaksTheConnection) {
  Peer peer;
  Bytes answer = fakepeer::replyhdr(5, (200u << 20) + 20, 0, 0, LITTLE);
  const Bytes inner = fakepeer::replyhdr(6, 24, 0, 0, LITTLE);
  answer.insert(answer.end(), inner.begin(), inner.end());
  answer.insert(answer.end(), 4, 0);  // the inner reply's empty message block
  peer.accept().recvframe(LITTLE).send(answer).recvall();
  hpde_conn_t *c = conn(peer);
  peer.start();
  // Ballast that leaves the memory manager 100 MiB below its limit (untouched, so it costs no memory).
  xm_stats_t st{};
  xmstats(&st);
  ASSERT_GT(st.limit, st.held + (150u << 20));
  void *ballast = xmalloc(XM_POOL_PROCESS, st.limit - st.held - (100u << 20), 0);
  ASSERT_NE(ballast, nullptr);
  hpde_rply_t r{};
  const hs_rc_t rc = request(c, "NT      ", 52, &r, nullptr);
  xmfree(XM_POOL_PROCESS, ballast, -1);
  EXPECT_EQ(rc, HPDE_RC_NOMEM);
  EXPECT_EQ(c->eos, 1);
  xpwrite(0);
  EXPECT_EQ(request(c, "NT      ", 52, &r, nullptr), HPDE_RC_FAILED);
  EXPECT_EQ(pendingtext(), "VORN_ERROR: The server has disconnected.");
  hpdesockclose(c);
  auto got = peer.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].size(), 0u);  // nothing after the first frame
}

TEST_F(Req, RawReadsAndWrites) {
  Peer peer;
  peer.accept().send(Bytes{1, 2, 3}).hangup();
  hpde_conn_t *c = conn(peer);
  peer.start();
  char buf[10];
  EXPECT_EQ(hpcread(c->sock, buf, 0, nullptr, nullptr, 0), 0);
  EXPECT_EQ(hpcread(c->sock, buf, 10, &intword_, &c->set, 1), 7);
  EXPECT_EQ(hpcwrite(c->sock, buf, 0), 0);
  peer.join();
}

// A header and a body sent in one call arrive whole and in order, also when the body is far larger than the
// socket takes at once (every partial send resumes where it stopped, inside the header or the body); a
// closed peer is a failure.
TEST_F(Req, TwoPieceWritesArriveWholeInOrder) {
  struct Case {
    int64_t head, body;
  } cases[] = {{8, 0}, {8, 52}, {8, 4 << 20}, {0, 1 << 20}};
  for (const auto &cs : cases) {
    SCOPED_TRACE(cs.body);
    Bytes head(static_cast<size_t>(cs.head)), body(static_cast<size_t>(cs.body));
    for (size_t i = 0; i < head.size(); ++i) head[i] = static_cast<unsigned char>(0xA0 + i);
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<unsigned char>(i * 7 + i / 251);
    Peer peer;
    peer.accept().recv(static_cast<size_t>(cs.head + cs.body));
    hpde_conn_t *c = conn(peer);
    int small = 4096;
    setsockopt(c->sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    peer.start();
    EXPECT_EQ(hpcwrite2(c->sock, head.data(), cs.head, body.data(), cs.body), 0);
    peer.join();
    Bytes want = head;
    want.insert(want.end(), body.begin(), body.end());
    ASSERT_EQ(peer.received().size(), 1u);
    EXPECT_TRUE(peer.received()[0] == want);
  }
  Peer gone;
  gone.accept().hangup();
  hpde_conn_t *c = conn(gone);
  gone.start();
  gone.join();
  Bytes big(1 << 20, 1);
  int32_t rc = 0;
  for (int i = 0; i < 64 && rc == 0; ++i) rc = hpcwrite2(c->sock, big.data(), 8, big.data(), 1 << 20);
  EXPECT_EQ(rc, 1);
}

TEST_F(Req, FurtherConnectionsAckAndCheckValue) {
  // The check value always travels as 4 bytes, 0 included: the server reads them before anything else.
  struct Case {
    int32_t check;
    bool ack;
    hs_rc_t rc;
    Bytes sent;
  } cases[] = {{0x0A0B0C0D, true, 0, {0x0A, 0x0B, 0x0C, 0x0D}}, {0, true, 0, {0, 0, 0, 0}}, {0x11, false, 1, {}}};
  Peer front;
  hpde_conn_t *req = conn(front);
  for (const auto &cs : cases) {
    lines_.clear();
    Peer lib;
    lib.accept();
    if (cs.ack) lib.send(Bytes{0}).recv(4);
    lib.hangup();
    lib.start();
    hpde_conn_t *out = nullptr;
    // The library connection goes to the host of the request connection, on the named port.
    hs_rc_t rc = hpdelibconn(req, cs.check, lib.port(), &out);
    EXPECT_EQ(rc, cs.rc);
    if (!cs.ack) {
      EXPECT_TRUE(saw("Error on the data connection"));
    }
    if (out != nullptr) {
      EXPECT_STREQ(out->service, std::to_string(lib.port()).c_str());
      EXPECT_EQ(out->recsize, 512);
      hpdesockclose(out);
      xmfree(XM_POOL_PROCESS, out->service, -1);
      xmfree(XM_POOL_PROCESS, out, -1);
    }
    lib.join();
    if (cs.ack) {
      ASSERT_EQ(lib.received().size(), 1u);
      EXPECT_EQ(lib.received().at(0), cs.sent);
    } else {
      EXPECT_TRUE(lib.received().empty());
    }
  }
  // The check value reaches the peer big-endian.
  Peer lib;
  lib.accept().send(Bytes{0}).recv(4);
  lib.start();
  hpde_conn_t *out = nullptr;
  ASSERT_EQ(hpdelibconn(req, 0x0A0B0C0D, lib.port(), &out), 0);
  EXPECT_EQ(lib.received().at(0), (Bytes{0x0A, 0x0B, 0x0C, 0x0D}));
  hpdesockclose(out);
  xmfree(XM_POOL_PROCESS, out->service, -1);
  xmfree(XM_POOL_PROCESS, out, -1);
  // A data connection reads its acknowledgement; a console connection sends the 28 token bytes.
  Peer data;
  data.accept().send(Bytes{1});
  data.start();
  ASSERT_EQ(hpdedataopen(req, data.port(), 1000, &out), 0);
  EXPECT_EQ(out->recsize, 1004);
  data.join();
  hpdesockclose(out);
  xmfree(XM_POOL_PROCESS, out->service, -1);
  xmfree(XM_POOL_PROCESS, out, -1);
  Peer cons;
  cons.accept().recv(28).send(Bytes{'O', 'K', '!'});
  cons.start();
  unsigned char token[28];
  for (int i = 0; i < 28; ++i) token[i] = static_cast<unsigned char>(i + 4);
  ASSERT_EQ(hpdeconsopen(req, cons.port(), token, &out), 0);
  EXPECT_EQ(std::string(out->recbuf, 3), "OK!");
  EXPECT_EQ(cons.received().at(0), Bytes(token, token + 28));
  hpdesockclose(out);
  xmfree(XM_POOL_PROCESS, out->service, -1);
  xmfree(XM_POOL_PROCESS, out, -1);
}

// A further connection goes to the address its request connection reached, whatever its host text says by
// then; a request connection that never opened has only its host text, which is resolved.
TEST_F(Req, FurtherConnectionsReachTheRequestConnectionsAddress) {
  Peer front;
  std::string host(128, '\0');
  host.replace(0, 9, "localhost");
  std::string service = front.service();
  auto *req = new hpde_conn_t{};
  conns_.push_back(req);
  req->host = host.data();
  req->hostmax = 128;
  req->service = service.data();
  req->bufflags = 3;
  req->rcvmode = HPDE_RM_LENGTH;
  req->intflag = &intword_;
  if (hpdesockopen(req) != 0) GTEST_SKIP() << "localhost does not resolve here";
  ASSERT_EQ(std::memcmp(req->addr, "\x7f\x00\x00\x01", 4), 0);
  host.assign(128, '\0');
  host.replace(0, 20, "no-such-host.invalid");
  Peer data;
  data.accept().send(Bytes{1});
  data.start();
  hpde_conn_t *out = nullptr;
  ASSERT_EQ(hpdedataopen(req, data.port(), 1000, &out), 0);
  EXPECT_STREQ(out->peeraddr, "127.0.0.1");
  EXPECT_STREQ(out->canonname, req->canonname);
  EXPECT_STREQ(out->localhost, req->localhost);
  data.join();
  hpdeconnfree(out);
  // The same host text on a record that never opened: nothing to take over, the name does not resolve.
  hpde_conn_t unopened{};
  unopened.host = host.data();
  unopened.hostmax = 128;
  Peer none;
  out = nullptr;
  EXPECT_NE(hpdedataopen(&unopened, none.port(), 1000, &out), 0);
  EXPECT_EQ(out, nullptr);
}

TEST_F(Req, OperatorHandshakeCountsThePlainBody) {
  char local[129] = {0};
  gethostname(local, 128);
  const int32_t l3 = static_cast<int32_t>(std::strlen(local));
  if (l3 > 60) GTEST_SKIP() << "host name too long for a 100-byte body";
  const std::string user(static_cast<size_t>(63 - l3), 'u');  // 37 + L1 + L3 + L4 = 100
  for (auto order : {LITTLE, BIG}) {
    // The reply: two texts, a word, the kept word; enciphered.
    Bytes plain = fakepeer::msgblock("hello");
    Bytes t2 = fakepeer::msgblock("x");
    plain.insert(plain.end(), t2.begin(), t2.end());
    fakepeer::put32(plain, 5, BIG);
    fakepeer::put32(plain, 4242, BIG);
    Bytes enc(static_cast<size_t>(hsenc64len(static_cast<int64_t>(plain.size()))));
    std::copy(plain.begin(), plain.end(), enc.begin());
    ASSERT_EQ(hsenc64k(enc.data(), static_cast<int>(plain.size()), static_cast<int>(enc.size())), 0);
    Bytes answer = fakepeer::replyhdr(45, static_cast<uint32_t>(20 + plain.size()), 0, 0, order);
    answer.insert(answer.end(), enc.begin(), enc.end());
    Peer oper;
    oper.accept().nonce(0x01020304).recv(12).recv(140).send(answer);
    oper.start();
    Peer front;
    hpde_conn_t *req = conn(front);
    hpde_operhs_t hs{order == LITTLE ? "NT      " : "HP-UX   ", user.c_str(), 1, "", nullptr, 0, 0};
    ASSERT_EQ(hpdeoperhs(req, oper.port(), &hs), 0);
    EXPECT_EQ(hs.nonce, 0x01020304);
    EXPECT_EQ(hs.word, 4242);
    auto got = oper.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(fakepeer::get32(got[0].data(), order), 45u);
    EXPECT_EQ(fakepeer::get32(got[0].data() + 4, order), 112u);
    ASSERT_EQ(got[1].size(), 140u);
    Bytes body = got[1];
    ASSERT_EQ(hsdec64k(body.data(), 140, 100), 0);
    EXPECT_EQ(fakepeer::get32(body.data(), BIG), static_cast<uint32_t>(user.size()));
    EXPECT_EQ(fakepeer::get32(body.data() + 4 + user.size(), BIG), 0x01020304u);
    EXPECT_EQ(body[99], 0);  // the ACL group's NUL ends the body
    hpdesockclose(hs.conn);
    xmfree(XM_POOL_PROCESS, hs.conn->service, -1);
    xmfree(XM_POOL_PROCESS, hs.conn, -1);
  }
}

}  // namespace
