// Server connections and the login: against the fake peer (the login request field by field, reply kinds,
// the greeting ladder, a short nonce, a peer closing after the login, password-change results, the scramble
// against the host layer's transform) and against a real supervisor with its data servers (a good user, a
// wrong password, an expired one with and without prompting, LOCKING=YES at the record-level proxy, the
// credential check of a shared connection).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "../../eng/tests/realserver.h"
#include "hostenv.h"
#include <pwd.h>
#include <unistd.h>

#include "hpxconn.h"
#include "hpxdsock.h"
#include "hpxlib.h"
#include "hsbodyrd.h"
#include "hpxlogin.h"
#include "hpxopts.h"
#include "hsenc64.h"
#include "mcnctx.h"
#include "zorhost.h"

namespace {

// The test host in process with the message module's texts, and options parsed from a LIBNAME text.
struct HostSide {
  zorhost::Host host;
  hpxconopt_t *o = nullptr;
  hpxlibrec_t librec{};
  HostSide() {
    mcnctxset(host.ctx(), nullptr);
    host.decoder = false;  // passwords as written
    std::string err;
    host.loadmsg(hostenv::bindir() + "/../lib/msgtab.so", &err);
  }
  ~HostSide() {
    hpxlibfree(o);
    mcnctxset(nullptr, nullptr);
  }
  bool options(const std::string &text) {
    hpxlibfree(o);
    o = nullptr;
    zorhost::TokenStream *ts = host.tokens(text);
    while (ts->toks[ts->pos].kind != HPX_TK_END) {
      int32_t n = 0;
      if (hpxlibopts(nullptr, &librec, ts, &n, &o) != 0) return false;
      ts->pos += static_cast<size_t>(n);
    }
    return o != nullptr;
  }
  // The numbers of the set-611 messages issued, formatted or logged, in order.
  std::vector<int32_t> msgs() {
    std::vector<int32_t> out;
    for (const auto &m : host.messages())
      if (m.set == 611 && m.service != 95) out.push_back(m.number);
    return out;
  }
  std::string logtext() {
    std::string t;
    for (const auto &l : host.log()) t += l + "\n";
    return t;
  }
};

// ---------------------------------------------------------------------------------------------------------
// Against the fake peer.

using fakepeer::BIG;
using fakepeer::Bytes;

Bytes lentext(const std::string &s) {
  Bytes b;
  fakepeer::put32(b, static_cast<uint32_t>(s.size()), BIG);
  fakepeer::puttext(b, s);
  return b;
}

void append(Bytes &a, const Bytes &b) { a.insert(a.end(), b.begin(), b.end()); }

// A login reply body of a kind: the text, five words (the fifth the expired flag), group, proxy port, token,
// then by kind the grid host and service and the share words.
Bytes replybody(int32_t kind, int32_t expired, const std::string &group = "GRP1") {
  Bytes b = lentext("hello");
  for (int i = 0; i < 4; ++i) fakepeer::put32(b, 0, BIG);
  fakepeer::put32(b, static_cast<uint32_t>(expired), BIG);
  append(b, lentext(group));
  fakepeer::put32(b, 0, BIG);
  append(b, lentext(std::string(32, 't')));
  if (kind != 26) {
    append(b, lentext("gridhost"));
    append(b, lentext("5999"));
    if (kind != 129) {
      fakepeer::put32(b, 77, BIG);
      fakepeer::put32(b, 1, BIG);
    }
  }
  return b;
}

Bytes greeting(const std::string &version, int32_t maint, int32_t level) {
  Bytes g(60, 0);
  std::copy(version.begin(), version.end(), g.begin());
  const std::string plat = "LNX     ";
  std::copy(plat.begin(), plat.end(), g.begin() + 8);
  auto at = [&](size_t off, int32_t v) {
    for (int i = 0; i < 4; ++i) g[off + static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (24 - 8 * i));
  };
  at(32, maint);
  at(36, 3);
  at(40, level);
  at(44, 4242);
  return g;
}

struct HpxPeerLogin : ::testing::Test, HostSide {
  fakepeer::Peer peer;
  hpxconn_t *conn = nullptr;
  void TearDown() override {
    hpxconnfree(conn);
    peer.join();
  }
  std::string opts(const std::string &more) {
    return "HOST='127.0.0.1' SERV='" + peer.service() + "' USER='ann' PASSWORD='Pw12345' " + more;
  }
  // A peer that takes one login and answers it with a reply of `kind` and a greeting.
  void script(int32_t kind, const Bytes &greet, int32_t expired = 0, uint32_t result = 0) {
    peer.accept().nonce(0x01020304).recvenc().send(fakepeer::encreply(static_cast<uint32_t>(kind), replybody(kind, expired), result));
    if (greet.empty()) {
      peer.hangup();  // the server closes after the login
    } else {
      peer.send(greet).recvall();
    }
  }
};

TEST_F(HpxPeerLogin, LoginRequestFieldsAndWhatTheReplyLeaves) {
  script(24, greeting("5.2 ", 0, 52));
  peer.start();
  ASSERT_TRUE(options(opts("ACLSPECIAL=YES SHARE=NO")));
  ASSERT_EQ(hpxversion(nullptr, o, &conn), 0) << logtext();
  // The request as the supervisor reads it.
  hpxconnfree(conn);
  conn = nullptr;
  peer.join();
  const auto got = peer.received();
  ASSERT_GE(got.size(), 1u);
  const Bytes &r = got[0];
  ASSERT_GE(r.size(), 12u);
  EXPECT_EQ(fakepeer::get32(r.data(), BIG), 24u);
  hs_bodyrd_t b{r.data() + 12, static_cast<int64_t>(r.size()) - 12};
  int32_t n = 0;
  auto text = [&]() {
    const char *t = b.text(&n);
    return std::string(t, static_cast<size_t>(n));
  };
  EXPECT_EQ(text(), "ann");
  EXPECT_EQ(b.i32(), 0x50000);
  EXPECT_EQ(text(), "Pw12345");
  EXPECT_EQ(b.i32(), 0x01020304);
  b.text(&n);
  EXPECT_EQ(b.i32(), 0x01020304);
  EXPECT_EQ(b.i32(), 1);  // ACL special
  EXPECT_EQ(b.i32(), 0);  // registration nonce
  b.text(&n);
  EXPECT_EQ(n, 0);
  b.text(&n);
  EXPECT_EQ(b.i32(), 0);  // mode
  const unsigned char *os = b.bytes(8);
  ASSERT_NE(os, nullptr);
  const passwd *pw = getpwuid(geteuid());
  std::string expectos = pw != nullptr ? std::string(pw->pw_name).substr(0, 8) : std::string();
  expectos.resize(8, ' ');
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(os), 8), expectos);
  EXPECT_EQ(b.i32(), 0);  // SHARE=NO
  EXPECT_TRUE(b.ok);
  EXPECT_EQ(b.left, 0);
  EXPECT_EQ(static_cast<int64_t>(fakepeer::get32(r.data() + 4, BIG)), static_cast<int64_t>(r.size()));
  EXPECT_STREQ(o->aclgrp, "GRP1");
  EXPECT_EQ(o->tokenlen, 32);
  EXPECT_EQ(o->sharekey, 77);
  EXPECT_EQ(o->level, 52);
}

TEST_F(HpxPeerLogin, ReplyKind26LeavesGridAndShareEmpty) {
  script(26, greeting("5.2 ", 0, 52));
  peer.start();
  ASSERT_TRUE(options(opts("")));
  ASSERT_EQ(hpxversion(nullptr, o, &conn), 0) << logtext();
  EXPECT_EQ(conn->gridhostlen, 0);
  EXPECT_EQ(conn->gridservlen, 0);
  EXPECT_EQ(o->sharekey, 0);
  EXPECT_EQ(o->sharedefault, 0);
  EXPECT_EQ(std::string(conn->platform, 8), "LNX     ");
  EXPECT_EQ(conn->pid, 4242);
  EXPECT_EQ(std::string(conn->service), peer.service());
}

TEST_F(HpxPeerLogin, GreetingLadder) {
  struct Case {
    const char *version;
    int32_t maint, level;
    int32_t want;  // the level kept; -1 a mismatch
  };
  const Case cases[] = {{"5.2 ", 0, 52, 52}, {"5.2 ", 0, 1, 1},    {"5.2 ", 0, 53, -1}, {"5.2 ", 0, -1, -1},
                        {"4.40", 1, 0, -1},  {"4.40", 2, 0, 12},   {"4.50", 0, 0, 13},  {"4.30", 9, 0, -1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + std::to_string(c.maint) + " " + std::to_string(c.level));
    fakepeer::Peer p;
    p.accept().nonce(9).recvenc().send(fakepeer::encreply(26, replybody(26, 0), 0)).send(greeting(c.version, c.maint, c.level)).recvall();
    p.start();
    ASSERT_TRUE(options("HOST='127.0.0.1' SERV='" + p.service() + "' USER='ann' PASSWORD='x'"));
    const size_t before = host.messages().size();
    hpxconn_t *k = nullptr;
    const hs_rc_t rc = hpxversion(nullptr, o, &k);
    if (c.want < 0) {
      EXPECT_EQ(rc, HPX_RC_FAILED);
      EXPECT_EQ(k, nullptr);
      const auto m = host.messages();
      ASSERT_GT(m.size(), before);
      EXPECT_EQ(m.back().number, 95);
      EXPECT_NE(logtext().find(std::string("Protocol mismatch between proxy version ") + c.version +
                               " and engine version 5.2 "),
                std::string::npos)
          << logtext();
    } else {
      ASSERT_EQ(rc, 0) << logtext();
      EXPECT_EQ(k->level, c.want);
      EXPECT_EQ(o->level, c.want);
      EXPECT_EQ(k->maint, c.maint);
    }
    hpxconnfree(k);
    p.join();
  }
}

TEST_F(HpxPeerLogin, PeerClosingAfterTheLoginOrAShortNonceFails) {
  // The greeting never comes: (611, 75), no connection, everything released.
  const int64_t live = host.liveblocks();
  script(26, {});
  peer.start();
  ASSERT_TRUE(options(opts("")));
  const int64_t withopts = host.liveblocks();
  EXPECT_EQ(hpxversion(nullptr, o, &conn), HPX_RC_FAILED);
  EXPECT_EQ(conn, nullptr);
  EXPECT_EQ(msgs().back(), 75);
  EXPECT_EQ(host.liveblocks(), withopts);
  peer.join();
  // Two bytes of the nonce, then the end: the login fails at once with (611, 75).
  fakepeer::Peer p;
  Bytes half = {0, 1};
  p.accept().send(half).hangup();
  p.start();
  ASSERT_TRUE(options("HOST='127.0.0.1' SERV='" + p.service() + "' USER='ann' PASSWORD='x'"));
  EXPECT_NE(hpxversion(nullptr, o, &conn), 0);
  EXPECT_EQ(conn, nullptr);
  EXPECT_EQ(msgs().back(), 75);
  p.join();
  hpxlibfree(o);
  o = nullptr;
  EXPECT_EQ(host.liveblocks(), live);
}

TEST_F(HpxPeerLogin, PasswordChangeResults) {
  struct Case {
    uint32_t result;
    std::vector<int32_t> msgs;
    hs_rc_t rc;
  };
  const Case cases[] = {{1, {99, 105, 75}, HPX_RC_FAILED}, {4, {291, 105, 75}, HPX_RC_FAILED},
                        {5, {464, 105, 75}, HPX_RC_FAILED}, {0, {101}, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.result);
    fakepeer::Peer p;
    p.accept().nonce(9).recvenc().send(fakepeer::encreply(26, replybody(26, 0), c.result)).send(greeting("5.2 ", 0, 52)).recvall();
    p.start();
    ASSERT_TRUE(options("HOST='127.0.0.1' SERV='" + p.service() + "' USER='ann' PASSWORD='Old123' NEWPASSWORD='New456'"));
    host.messages_.clear();
    hpxconn_t *k = nullptr;
    EXPECT_EQ(hpxversion(nullptr, o, &k), c.rc);
    EXPECT_EQ(msgs(), c.msgs) << logtext();
    EXPECT_EQ(o->newpassword[0], '\0');  // wiped once sent
    hpxconnfree(k);
    p.join();
  }
}

// Who logs in: VORNUSER (with a period: user and password; without: ignored), a user asked for, the
// operating-system user for an empty one, prompted passwords, and a new password whose two answers differ.
TEST_F(HpxPeerLogin, UserAndPasswordsFromTheHost) {
  const passwd *pw = getpwuid(geteuid());
  const std::string me = pw != nullptr ? std::string(pw->pw_name).substr(0, 8) : std::string();
  struct Case {
    const char *options;
    const char *vornuser;  // null: not set
    std::vector<std::string> answers;
    std::string user, password;
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {"USER='ann' PASSWORD='Pw1'", "bob.Secret1", {}, "bob", "Secret1", {}},
      {"USER='ann' PASSWORD='Pw1'", "bobSecret1", {}, "ann", "Pw1", {}},
      {"USER='*' PASSWORD='Pw1'", nullptr, {"carl"}, "carl", "Pw1", {"User:"}},
      {"PASSWORD='Pw1'", nullptr, {}, me, "Pw1", {}},
      {"USER='ann' PROMPT=YES", nullptr, {"Typed9"}, "ann", "Typed9", {"Password:"}},
      {"USER='ann'", nullptr, {"never"}, "ann", "", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.options);
    fakepeer::Peer p;
    p.accept().nonce(9).recvenc().send(fakepeer::encreply(26, replybody(26, 0), 0)).send(greeting("5.2 ", 0, 52)).recvall();
    p.start();
    host.settings.erase("VORNUSER");
    if (c.vornuser != nullptr) host.settings["VORNUSER"] = c.vornuser;
    host.answers = c.answers;
    host.asked.clear();
    ASSERT_TRUE(options("HOST='127.0.0.1' SERV='" + p.service() + "' " + c.options));
    hpxconn_t *k = nullptr;
    ASSERT_EQ(hpxversion(nullptr, o, &k), 0) << logtext();
    EXPECT_EQ(o->userprompted, c.asked == std::vector<std::string>{"User:"} ? 1 : 0);
    hpxconnfree(k);
    p.join();
    const auto got = p.received();
    ASSERT_FALSE(got.empty());
    hs_bodyrd_t b{got[0].data() + 12, static_cast<int64_t>(got[0].size()) - 12};
    int32_t n = 0;
    const char *t = b.text(&n);
    EXPECT_EQ(std::string(t, static_cast<size_t>(n)), c.user);
    b.i32();
    t = b.text(&n);
    EXPECT_EQ(std::string(t, static_cast<size_t>(n)), c.password);
    EXPECT_EQ(host.asked, c.asked);
  }
  // CHNGPASS=YES whose two answers differ: (611, 98), (611, 105) to the log, and nothing is sent.
  peer.accept().recvall();
  peer.start();
  host.answers = {"New111", "New222"};
  host.messages_.clear();
  ASSERT_TRUE(options(opts("CHNGPASS=YES")));
  hpxconn_t *k = nullptr;
  EXPECT_EQ(hpxversion(nullptr, o, &k), HPX_RC_FAILED);
  EXPECT_EQ(k, nullptr);
  EXPECT_EQ(msgs(), (std::vector<int32_t>{98, 105, 75}));
  peer.join();
  ASSERT_EQ(peer.received().size(), 1u);
  EXPECT_TRUE(peer.received()[0].empty());
}

// Peers that cannot be reached: the host or service unknown (their host messages in the log), the port
// closed (the socket error's text); each after (611, 74), nothing left allocated.
TEST_F(HpxPeerLogin, UnreachablePeers) {
  peer.accept();  // never reached: the peer is only there for the fixture
  const int64_t live = host.liveblocks();
  struct Case {
    std::string options, logline;
  };
  const Case cases[] = {
      {"HOST='no-such-host.invalid' SERV='5400'", "The host no-such-host.invalid could not be found."},
      {"HOST='127.0.0.1' SERV='no-such-service'", "The service no-such-service could not be found."},
      {"HOST='127.0.0.1' SERV='1'", "10061 - WSAECONNREFUSED"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.options);
    host.messages_.clear();
    host.log_.clear();
    ASSERT_TRUE(options(c.options + " USER='ann' PASSWORD='x'"));
    hpxconn_t *k = nullptr;
    EXPECT_EQ(hpxversion(nullptr, o, &k), HPX_RC_FAILED);
    EXPECT_EQ(k, nullptr);
    EXPECT_EQ(msgs(), std::vector<int32_t>{74});
    EXPECT_NE(logtext().find(c.logline), std::string::npos) << logtext();
    hpxlibfree(o);
    o = nullptr;
    EXPECT_EQ(host.liveblocks(), live);
  }
  // Release the peer's accept.
  hpxsock_t *s = hpxsocknew(nullptr, nullptr, const_cast<char *>("127.0.0.1"), nullptr, 0);
  std::string serv = peer.service();
  s->service = serv.data();
  ASSERT_EQ(hpxsockopen(s), 0);
  EXPECT_STREQ(s->fill.peeraddr, "127.0.0.1");
  EXPECT_EQ(s->fill.port, peer.port());
  EXPECT_EQ(s->outcap, 256);
  ASSERT_NE(s->selset, nullptr);
  EXPECT_EQ(s->selset->count, 1);
  hpxsockrelease(s);
}

TEST(HpxScramble, RoundTripEqualsTheHostLayersTransform) {
  zorhost::Host host;
  mcnctxset(host.ctx(), nullptr);
  for (int32_t n : {0, 1, 2, 3, 4, 56, 1000, 65535}) {
    SCOPED_TRACE(n);
    std::vector<unsigned char> plain(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) plain[static_cast<size_t>(i)] = static_cast<unsigned char>(i * 7 + 3);
    const auto full = static_cast<int32_t>(hsenc64len(n));
    std::vector<unsigned char> ref(static_cast<size_t>(full) + 1), mine(static_cast<size_t>(full) + 1);
    std::copy(plain.begin(), plain.end(), ref.begin());
    ASSERT_EQ(hsenc64k(ref.data(), n, full), 0);
    int32_t len = 0;
    hpxscramble(plain.data(), n, 0, mine.data(), full, &len);
    ASSERT_EQ(len, full);
    EXPECT_EQ(std::memcmp(ref.data(), mine.data(), static_cast<size_t>(full)), 0);
    std::vector<char> back(static_cast<size_t>(full) + 1);
    std::memcpy(back.data(), mine.data(), static_cast<size_t>(full));
    ASSERT_EQ(hpxrecvsec(back.data(), full, n), 0);
    EXPECT_EQ(std::vector<unsigned char>(back.begin(), back.begin() + n), plain);
    if (n > 0) {
      EXPECT_EQ(hpxrecvsec(back.data(), full - 1, n), 1);  // too short
    }
  }
  EXPECT_EQ(host.liveblocks(), 0);
  mcnctxset(nullptr, nullptr);
}

// ---------------------------------------------------------------------------------------------------------
// Against the real supervisor (the engine's fixture: alice/Alice123, carol whose password must change).

class HpxRealLogin : public RealServer {
 protected:
  void SetUp() override {
    RealServer::SetUp();
    side_ = new HostSide;
  }
  void TearDown() override {
    hpxconnfree(conn_);
    delete side_;
    RealServer::TearDown();
  }
  // Options as a LIBNAME gives them, with the registration nonce that the assignment's name-server lookup
  // finds (the supervisor refuses a login that does not echo it).
  bool opts(const std::string &more) {
    if (!side_->options("HOST='127.0.0.1' SERV='" + std::to_string(port_) + "' " + more)) return false;
    for (int i = 0; i < 3000 && !ns_->registered(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    side_->o->regnonce = ns_->nonce();
    return ns_->registered();
  }
  HostSide *side_ = nullptr;
  hpxconn_t *conn_ = nullptr;
};

// The supervisor's operator port: the handshake 45 of a logged-in connection gives the supervisor's nonce
// and a session value.
TEST_F(HpxRealLogin, OperatorHandshakeOnTheSupervisor) {
  ASSERT_GT(operport_, 0);
  ASSERT_TRUE(opts("USER='alice' PASSWORD='Alice123'"));
  ASSERT_EQ(hpxversion(nullptr, side_->o, &conn_), 0) << side_->logtext() << vs_->out();
  hpxlib_t lib{};
  lib.conn = conn_;
  lib.sock = conn_->sock;
  std::memcpy(lib.aclgrp, conn_->aclgrp, sizeof lib.aclgrp);
  hpxopsess_t sess{&lib, nullptr, 0, 0};
  ASSERT_EQ(hpxoperconnect(&sess, operport_), 0) << side_->logtext() << vs_->out();
  ASSERT_NE(sess.sock, nullptr);
  EXPECT_NE(sess.nonce, 0);
  EXPECT_NE(sess.session, 0);
  EXPECT_TRUE(side_->msgs().empty()) << side_->logtext();
  hpxsockrelease(sess.sock);
}

TEST_F(HpxRealLogin, GoodUserWrongPasswordAndTheCheckOfASharedConnection) {
  ASSERT_TRUE(opts("USER='alice' PASSWORD='Alice123'"));
  ASSERT_EQ(hpxversion(nullptr, side_->o, &conn_), 0) << side_->logtext() << vs_->out();
  EXPECT_EQ(conn_->level, 52);
  EXPECT_EQ(std::string(conn_->version, 4), "5.2 ");
  EXPECT_GT(conn_->pid, 0);
  EXPECT_EQ(conn_->recordlevel, 0);
  EXPECT_GT(side_->o->tokenlen, 0);
  EXPECT_STREQ(conn_->user, "alice");
  EXPECT_EQ(conn_->sock->fill.port, port_);

  // The credential check of a shared connection: accepted, then refused, the connection untouched.
  hpxsock_t *main = conn_->sock;
  const int fd = main->sock;
  EXPECT_EQ(hpxsrvconn(side_->o, conn_), 0) << side_->logtext();
  ASSERT_TRUE(opts("USER='alice' PASSWORD='Wrong999'"));
  side_->host.messages_.clear();
  EXPECT_EQ(hpxsrvconn(side_->o, conn_), HPX_RC_FAILED);
  EXPECT_EQ(side_->msgs(), (std::vector<int32_t>{91, 75})) << side_->logtext();
  // A socket layer that cannot start (its pump node's allocation fails): (611, 73), nothing else changes.
  side_->host.messages_.clear();
  side_->host.failalloc = side_->host.allocs_ + 2;
  EXPECT_NE(hpxsrvconn(side_->o, conn_), 0);
  side_->host.failalloc = 0;
  EXPECT_EQ(side_->msgs(), std::vector<int32_t>{73});
  EXPECT_EQ(conn_->sock, main);
  EXPECT_EQ(main->sock, fd);
  EXPECT_EQ(main->broken, 0);
  EXPECT_NE(fcntl(fd, F_GETFD), -1);
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "the data server still holds the connection open and quiet";
  ASSERT_TRUE(opts("USER='alice' PASSWORD='Alice123'"));
  EXPECT_EQ(hpxsrvconn(side_->o, conn_), 0) << side_->logtext();

  // A wrong password: (611, 91) with the user in the log, then (611, 75); no connection.
  hpxconnfree(conn_);
  conn_ = nullptr;
  ASSERT_TRUE(opts("USER='alice' PASSWORD='Wrong999'"));
  side_->host.messages_.clear();
  EXPECT_EQ(hpxversion(nullptr, side_->o, &conn_), HPX_RC_FAILED);
  EXPECT_EQ(conn_, nullptr);
  EXPECT_EQ(side_->msgs(), (std::vector<int32_t>{91, 75}));
  EXPECT_NE(side_->logtext().find("VRN server has rejected login from user alice"), std::string::npos) << side_->logtext();
  EXPECT_EQ(side_->logtext().find("Wrong999"), std::string::npos);
}

TEST_F(HpxRealLogin, ExpiredPasswordWithoutAndWithPrompting) {
  // PROMPT off: (611, 102) then (611, 91).
  ASSERT_TRUE(opts("USER='carol' PASSWORD='Carol123'"));
  EXPECT_EQ(hpxversion(nullptr, side_->o, &conn_), HPX_RC_FAILED);
  EXPECT_EQ(side_->msgs(), (std::vector<int32_t>{102, 91, 75})) << side_->logtext();
  // PROMPT on: the new password asked twice, changed (request 49), and the login goes on.
  side_->host.messages_.clear();
  side_->host.answers = {"Carol456", "Carol456"};
  ASSERT_TRUE(opts("USER='carol' PASSWORD='Carol123' PROMPT=YES"));
  ASSERT_EQ(hpxversion(nullptr, side_->o, &conn_), 0) << side_->logtext() << vs_->out();
  EXPECT_EQ(side_->msgs(), std::vector<int32_t>{101});
  EXPECT_EQ(side_->host.asked, (std::vector<std::string>{"Password has expired, enter New Password:",
                                                         "Reenter New Password for verification:"}));
  hpxconnfree(conn_);
  conn_ = nullptr;
  // The new password is the one that logs in now; the old one no longer does.
  ASSERT_TRUE(opts("USER='carol' PASSWORD='Carol456'"));
  ASSERT_EQ(hpxversion(nullptr, side_->o, &conn_), 0) << side_->logtext();
  hpxconnfree(conn_);
  conn_ = nullptr;
  ASSERT_TRUE(opts("USER='carol' PASSWORD='Carol123'"));
  EXPECT_EQ(hpxversion(nullptr, side_->o, &conn_), HPX_RC_FAILED);
  for (const auto &m : side_->host.messages())
    for (const auto &a : m.args) EXPECT_EQ(a.find("Carol4"), std::string::npos);
}

TEST_F(HpxRealLogin, LockingLoginMovesToTheRecordLevelProxy) {
  ASSERT_TRUE(opts("USER='alice' PASSWORD='Alice123' LOCKING=YES"));
  ASSERT_EQ(hpxversion(nullptr, side_->o, &conn_), 0) << side_->logtext() << vs_->out();
  EXPECT_EQ(conn_->recordlevel, 1);
  // The connection now talks to the proxy's port, not the supervisor's, and its greeting passed.
  EXPECT_NE(conn_->sock->fill.port, port_);
  EXPECT_GT(conn_->sock->fill.port, 0);
  EXPECT_EQ(conn_->level, 52);
  EXPECT_EQ(std::string(conn_->service), std::to_string(port_));
}

}  // namespace
