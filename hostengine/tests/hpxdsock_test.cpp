// The further sockets of a libref against the fake peer: hpxread by mode and its staged bytes first, the data
// socket's acknowledgement
// and nonce (and the old socket kept when no acknowledgement comes), the operator handshake 45 byte for byte
// in the server's order, the console's token and "ACK", and the grid member list with its bounds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../../eng/tests/fakepeer.h"
#include "hostenv.h"
#include "hpxconn.h"
#include "hpxdsock.h"
#include "hpxlib.h"
#include "hpxmember.h"
#include "hpxplan.h"
#include "hpxopts.h"
#include "hpxsock.h"
#include "hsbodyrd.h"
#include "hsenc64.h"
#include "mcnctx.h"
#include "zorhost.h"

namespace {

using fakepeer::BIG;
using fakepeer::Bytes;
using fakepeer::LITTLE;

// The test host, a connection record on 127.0.0.1 (platform "NT") and a library handle on it.
struct Side : ::testing::Test {
  zorhost::Host host;
  hpxconn_t *conn = nullptr;
  hpxlib_t lib{};
  void SetUp() override {
    mcnctxset(host.ctx(), nullptr);
    std::string err;
    host.loadmsg(hostenv::bindir() + "/../lib/msgtab.so", &err);
    conn = static_cast<hpxconn_t *>(mcnalloc(sizeof(hpxconn_t)));
    std::memcpy(conn->platform, "NT      ", 8);
    std::strcpy(conn->user, "connuser");
    std::memcpy(conn->host, "127.0.0.1", 10);
    conn->hostlen = 9;
    conn->sock = hpxsocknew(nullptr, nullptr, conn->host, nullptr, HPX_MINBUF);
    lib.conn = conn;
    lib.sock = conn->sock;
    std::memcpy(lib.domain, "GRIDDOM                         ", 32);
  }
  void TearDown() override {
    hpxgridfree(&lib);
    if (lib.sock != conn->sock) hpxsockrelease(lib.sock);
    hpxsockrelease(conn->sock);
    mcnfree(conn);
    mcnctxset(nullptr, nullptr);
  }
  std::vector<int32_t> msgs() {
    std::vector<int32_t> out;
    for (const auto &m : host.messages())
      if (m.set == 611 && m.service != 95) out.push_back(m.number);
    return out;
  }
  std::string logtext() {
    std::string t;
    for (const auto &x : host.log()) t += x + "\n";
    return t;
  }
};

using HpxRead = Side;

TEST_F(HpxRead, ByMode) {
  // n = 0 touches no socket.
  EXPECT_EQ(hpxread(-1, nullptr, 0, nullptr, nullptr, nullptr, 0), 0);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ASSERT_EQ(write(sv[1], "abcdef", 6), 6);
  char b[8] = {};
  // After the select wait (mode 4) on a set holding the socket.
  hpxfdset_t set{};
  set.count = 1;
  set.fd[0] = sv[0];
  EXPECT_EQ(hpxread(sv[0], b, 4, nullptr, nullptr, &set, 4), 0);
  EXPECT_EQ(std::string(b, 4), "abcd");
  // The peer ends early: the missing count, and no error to log.
  close(sv[1]);
  EXPECT_EQ(hpxread(sv[0], b, 5, nullptr, nullptr, nullptr, 0), 3);
  EXPECT_EQ(std::string(b, 2), "ef");
  close(sv[0]);
  EXPECT_TRUE(host.log().empty()) << logtext();
  // A socket error: mode -1 logs nothing, mode 0 logs it; both give the missing count.
  EXPECT_EQ(hpxread(sv[0], b, 2, nullptr, nullptr, nullptr, -1), 2);
  EXPECT_TRUE(host.log().empty()) << logtext();
  EXPECT_EQ(hpxread(sv[0], b, 2, nullptr, nullptr, nullptr, 0), 2);
  EXPECT_NE(logtext().find("error in hpcread "), std::string::npos) << logtext();
}

TEST_F(HpxRead, ModeMinusTwoTellsTheHostAroundTheRead) {
  // The service answers nothing, then a run mode without bit 0x10, then one with it: only the last read is
  // framed by (0, 200) and (0, 174).
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ASSERT_EQ(write(sv[1], "abc", 3), 3);
  char b[4] = {};
  auto framed = [&] {
    std::vector<int32_t> out;
    for (const auto &c : host.calls())
      if ((c.vector == 0 && (c.slot == 200 || c.slot == 174)) || (c.vector == 30 && c.slot == 166))
        out.push_back(c.vector * 1000 + c.slot);
    return out;
  };
  EXPECT_EQ(hpxread(sv[0], b, 1, nullptr, nullptr, nullptr, -2), 0);
  host.runmode = 0x20;
  EXPECT_EQ(hpxread(sv[0], b + 1, 1, nullptr, nullptr, nullptr, -2), 0);
  EXPECT_EQ(framed(), (std::vector<int32_t>{30166, 30166}));
  host.runmode = 0x31;
  EXPECT_EQ(hpxread(sv[0], b + 2, 1, nullptr, nullptr, nullptr, -2), 0);
  EXPECT_EQ(framed(), (std::vector<int32_t>{30166, 30166, 30166, 200, 174}));
  EXPECT_EQ(std::string(b, 3), "abc");
  // Like mode -1 it logs no socket error.
  close(sv[1]);
  EXPECT_EQ(hpxread(sv[0], b, 2, nullptr, nullptr, nullptr, -2), 2);
  close(sv[0]);
  EXPECT_EQ(hpxread(sv[0], b, 2, nullptr, nullptr, nullptr, -2), 2);
  EXPECT_TRUE(host.log().empty()) << logtext();
}

TEST_F(HpxRead, SocketStateGivesItsStagedBytesFirst) {
  // A framed receive of 4 bytes stages all the peer sent; the exact-length reads then take the staged bytes,
  // without the socket while they last, and only the rest from the socket.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  hpxsock_t *s = hpxsocknew(nullptr, nullptr, conn->host, nullptr, HPX_MINBUF);
  ASSERT_EQ(hpxsockprep(s, 512), 0);
  s->outbuf = static_cast<char *>(mcnalloc(HPX_MINBUF));
  s->sock = sv[0];
  ASSERT_EQ(write(sv[1], "headbody|next", 13), 13);
  s->mode = HPX_RM_COUNTED;
  s->explen = 4;
  ASSERT_EQ(hpxrecvto(s), 0);
  ASSERT_EQ(std::string(s->outbuf, 4), "head");
  ASSERT_EQ(s->fill.left, 9);
  char b[16] = {};
  EXPECT_EQ(hpxread(s, b, 4, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(std::string(b, 4), "body");
  EXPECT_EQ(s->consumed, 8);
  ASSERT_EQ(write(sv[1], "tail", 4), 4);
  EXPECT_EQ(hpxread(s, b, 9, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(std::string(b, 9), "|nexttail");
  EXPECT_EQ(s->fill.left, 0);
  // With nothing staged and the peer gone, the missing count as before.
  close(sv[1]);
  EXPECT_EQ(hpxread(s, b, 2, nullptr, nullptr, nullptr, 0), 2);
  hpxsockrelease(s);
}

// The exact-length read on a socket state leaves its socket blocking and keeps that in the state, so the
// mode is set once a socket and not asked around every reply: reads go on without it, a socket the state
// moves to is made blocking at its first read, and one made non-blocking behind the state's back is waited on
// at its EAGAIN and made blocking again.
TEST_F(HpxRead, SocketStateKeepsTheBlockingModeOfItsSocket) {
  int sv[2], sw[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sw), 0);
  auto nonblocking = [](int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; };
  hpxsock_t *s = hpxsocknew(nullptr, nullptr, conn->host, nullptr, HPX_MINBUF);
  ASSERT_EQ(hpxsockprep(s, 512), 0);
  s->sock = sv[0];
  EXPECT_EQ(s->blockfd, 0);
  ASSERT_EQ(fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK), 0);
  ASSERT_EQ(write(sv[1], "onetwo", 6), 6);
  char b[8] = {};
  // The first read finds its bytes without a wait and makes the socket blocking.
  EXPECT_EQ(hpxread(s, b, 3, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(std::string(b, 3), "one");
  EXPECT_FALSE(nonblocking(sv[0]));
  EXPECT_EQ(s->blockfd, sv[0] + 1);
  EXPECT_EQ(hpxread(s, b, 3, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(std::string(b, 3), "two");
  // Made non-blocking behind the state's back, with the bytes still on their way: waited for, read whole,
  // blocking again.
  ASSERT_EQ(fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK), 0);
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(write(sv[1], "late", 4), 4);
  });
  EXPECT_EQ(hpxread(s, b, 4, nullptr, nullptr, nullptr, 0), 0);
  late.join();
  EXPECT_EQ(std::string(b, 4), "late");
  EXPECT_FALSE(nonblocking(sv[0]));
  EXPECT_EQ(s->blockfd, sv[0] + 1);
  // Another socket in the state: its mode is set at its first read.
  ASSERT_EQ(fcntl(sw[0], F_SETFL, fcntl(sw[0], F_GETFL) | O_NONBLOCK), 0);
  s->sock = sw[0];
  ASSERT_EQ(write(sw[1], "next", 4), 4);
  EXPECT_EQ(hpxread(s, b, 4, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(std::string(b, 4), "next");
  EXPECT_FALSE(nonblocking(sw[0]));
  EXPECT_EQ(s->blockfd, sw[0] + 1);
  s->sock = -1;
  hpxsockrelease(s);
  for (int fd : {sv[0], sv[1], sw[0], sw[1]}) close(fd);
}

using HpxDataSock = Side;

TEST_F(HpxDataSock, AcknowledgementThenNonceAndTheHandleTakesTheSocket) {
  fakepeer::Peer peer;
  peer.accept().send(Bytes{1}).recv(4).recvall();
  peer.start();
  lib.shared = 1;
  ASSERT_EQ(hpxdatasock(&lib, 0x01020304, peer.port()), 0) << logtext();
  EXPECT_NE(lib.sock, conn->sock);
  EXPECT_EQ(lib.sock->twin, conn->sock);
  std::string serv = std::to_string(peer.port());
  serv.resize(10, ' ');  // the port text, left-justified in its ten-character field
  EXPECT_STREQ(lib.sock->service, serv.c_str());
  hpxsockrelease(lib.sock);
  lib.sock = conn->sock;
  const auto got = peer.received();
  ASSERT_GE(got.size(), 1u);
  EXPECT_EQ(got[0], (Bytes{1, 2, 3, 4}));
}

TEST_F(HpxDataSock, NoAcknowledgementKeepsTheOldSocket) {
  fakepeer::Peer peer;
  peer.accept().hangup();
  peer.start();
  EXPECT_EQ(hpxdatasock(&lib, 7, peer.port()), 1);
  EXPECT_EQ(lib.sock, conn->sock);
  EXPECT_EQ(msgs(), std::vector<int32_t>{97});
}

TEST_F(HpxDataSock, UnreachablePort) {
  int port = 0;
  {
    fakepeer::Peer gone;
    port = gone.port();
  }
  EXPECT_NE(hpxdatasock(&lib, 7, port), 0);
  EXPECT_EQ(lib.sock, conn->sock);
  EXPECT_EQ(msgs(), std::vector<int32_t>{82});
}

using HpxOper = Side;

// The handshake reply in the server's (little-endian) order: two texts, a word and the session value.
Bytes operreply(int32_t session, int32_t totaladd = 0) {
  Bytes plain;
  for (const char *t : {"hi", "there"}) {
    fakepeer::put32(plain, static_cast<uint32_t>(std::strlen(t)), BIG);
    fakepeer::puttext(plain, t);
  }
  fakepeer::put32(plain, 9, BIG);
  fakepeer::put32(plain, static_cast<uint32_t>(session), BIG);
  Bytes r = fakepeer::replyhdr(52, static_cast<uint32_t>(20 + plain.size() + static_cast<size_t>(totaladd)), 0, 0, LITTLE);
  const auto enc = static_cast<size_t>(hsenc64len(static_cast<int64_t>(plain.size())));
  Bytes body(enc + 8);
  std::memcpy(body.data(), plain.data(), plain.size());
  EXPECT_EQ(hsenc64k(body.data(), static_cast<int>(plain.size()), static_cast<int>(enc)), 0);
  r.insert(r.end(), body.begin(), body.begin() + static_cast<long>(enc));
  return r;
}

TEST_F(HpxOper, HandshakeGivesTheSessionValue) {
  fakepeer::Peer peer;
  peer.accept().nonce(4242).recvenc(LITTLE).send(operreply(0x5151)).recvall();
  peer.start();
  lib.shared = 1;
  std::strcpy(lib.user, "libuser");
  lib.aclspecial = 1;
  std::strcpy(lib.aclgrp, "GRP1");
  hpxopsess_t sess{&lib, nullptr, 0, 0};
  ASSERT_EQ(hpxoperconnect(&sess, peer.port()), 0) << logtext();
  EXPECT_EQ(sess.nonce, 4242);
  EXPECT_EQ(sess.session, 0x5151);
  hpxsockrelease(sess.sock);
  const auto got = peer.received();
  ASSERT_GE(got.size(), 1u);
  const Bytes &r = got[0];
  ASSERT_GE(r.size(), 12u);
  EXPECT_EQ(fakepeer::get32(r.data(), LITTLE), 45u);
  EXPECT_EQ(fakepeer::get32(r.data() + 4, LITTLE), r.size());
  hs_bodyrd_t b{r.data() + 12, static_cast<int64_t>(r.size()) - 12};
  int32_t n = 0;
  auto text = [&] {
    const char *t = b.text(&n);
    return std::string(t, static_cast<size_t>(n));
  };
  EXPECT_EQ(text(), "libuser");
  EXPECT_EQ(b.i32(), 4242);
  EXPECT_EQ(text(), "");
  EXPECT_EQ(b.i32(), 4242);
  EXPECT_FALSE(text().empty());  // the local host
  EXPECT_EQ(b.i32(), 4242);
  EXPECT_EQ(b.i32(), 1);
  EXPECT_EQ(b.i32(), 1);
  EXPECT_EQ(text(), std::string("GRP1", 5));  // with its terminating zero
  EXPECT_TRUE(b.ok);
  EXPECT_EQ(b.left, 0);
}

TEST_F(HpxOper, FailuresCloseTheSocket) {
  struct Case {
    const char *what;
    Bytes reply;
  } cases[] = {
      {"closed after the request", {}},
      {"length beyond every reply", fakepeer::replyhdr(52, 0x7fffff00, 0, 0, LITTLE)},
      {"body shorter than its length", operreply(1, 40)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fakepeer::Peer peer;
    peer.accept().nonce(1).recvenc(LITTLE);
    if (!c.reply.empty()) peer.send(c.reply);
    peer.hangup();
    peer.start();
    hpxopsess_t sess{&lib, nullptr, 0, 0};
    EXPECT_EQ(hpxoperconnect(&sess, peer.port()), HPX_RC_FAILED);
    EXPECT_EQ(sess.sock, nullptr);
    const auto m = msgs();
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.back(), 136);
    peer.join();
  }
}

using HpxConsole = Side;

TEST_F(HpxConsole, TokenThenAck) {
  for (int i = 0; i < 28; i++) lib.token[i] = static_cast<unsigned char>(i + 1);
  lib.tokenlen = 28;
  {
    fakepeer::Peer peer;
    peer.accept().recv(28).send(Bytes{'A', 'C', 'K'}).recvall();
    peer.start();
    hpxconsess_t sess{&lib, nullptr};
    ASSERT_EQ(hpxopersock(&sess, peer.port()), 0) << logtext();
    hpxsockrelease(sess.sock);
    const auto got = peer.received();
    ASSERT_GE(got.size(), 1u);
    EXPECT_EQ(got[0], Bytes(lib.token, lib.token + 28));
  }
  {
    fakepeer::Peer peer;
    peer.accept().recv(28).send(Bytes{'A'}).hangup();
    peer.start();
    hpxconsess_t sess{&lib, nullptr};
    EXPECT_EQ(hpxopersock(&sess, peer.port()), 2);  // two bytes of "ACK" missing
    EXPECT_EQ(sess.sock, nullptr);
    EXPECT_EQ(msgs(), std::vector<int32_t>{97});
  }
}

using HpxGrid = Side;

// A grid reply: header, count, then the entries as given.
Bytes gridreply(int32_t count, const std::vector<Bytes> &entries, int32_t totaladd = 0) {
  Bytes body;
  fakepeer::put32(body, static_cast<uint32_t>(count), BIG);
  for (const Bytes &e : entries) body.insert(body.end(), e.begin(), e.end());
  Bytes r = fakepeer::replyhdr(113, static_cast<uint32_t>(20 + body.size() + static_cast<size_t>(totaladd)), 0, 0, BIG);
  r.insert(r.end(), body.begin(), body.end());
  return r;
}
Bytes entry(const std::string &name, int32_t value, int32_t lenadd = 0) {
  Bytes b;
  auto text = [&](const std::string &t) {
    fakepeer::put32(b, static_cast<uint32_t>(t.size()), BIG);
    fakepeer::puttext(b, t);
  };
  text(name);
  fakepeer::put32(b, static_cast<uint32_t>(value), BIG);
  text("t1");
  text("");
  text("t3");
  text("DATA");
  Bytes e = fakepeer::replyhdr(1, static_cast<uint32_t>(20 + b.size() + static_cast<size_t>(lenadd)), 0, 0, BIG);
  e.insert(e.end(), b.begin(), b.end());
  return e;
}

struct HpxGridRun : Side {
  fakepeer::Peer peer;
  hpxconopt_t opts{};
  hs_rc_t run(const Bytes &reply) {
    const std::string port = peer.service();
    std::memcpy(conn->gridhost, "127.0.0.1", 9);
    conn->gridhostlen = 9;
    std::memcpy(conn->gridserv, port.data(), port.size());
    conn->gridservlen = static_cast<int32_t>(port.size());
    peer.accept().recv(24 + 7).send(reply).recvall();
    peer.start();
    return hpxreq113(nullptr, &opts, &lib);
  }
};

TEST_F(HpxGridRun, CountZeroGivesAnEmptyList) {
  ASSERT_EQ(run(gridreply(0, {})), 0) << logtext();
  EXPECT_EQ(lib.nmembers, 0);
  EXPECT_EQ(lib.members, nullptr);
  const auto got = peer.received();
  ASSERT_GE(got.size(), 1u);
  Bytes want;
  fakepeer::put32(want, 113, BIG);
  fakepeer::put32(want, 31, BIG);
  fakepeer::puttext(want, "METH");
  fakepeer::put32(want, 4, BIG);
  fakepeer::put32(want, 7, BIG);
  fakepeer::puttext(want, "GRIDDOM");
  fakepeer::put32(want, 0, BIG);
  EXPECT_EQ(got[0], want);
}

TEST_F(HpxGridRun, EntriesBecomeMembers) {
  ASSERT_EQ(run(gridreply(2, {entry("node1", 11), entry("node22", 22)})), 0) << logtext();
  ASSERT_EQ(lib.nmembers, 2);
  EXPECT_STREQ(lib.members[0]->name, "node1");
  EXPECT_EQ(lib.members[0]->value, 11);
  EXPECT_STREQ(lib.members[1]->name, "node22");
  EXPECT_EQ(lib.members[1]->namelen, 6);
  EXPECT_EQ(lib.members[1]->value, 22);
  EXPECT_STREQ(lib.members[1]->text[0], "t1");
  EXPECT_EQ(lib.members[1]->textlen[1], 0);
  EXPECT_STREQ(lib.members[1]->text[2], "t3");
  EXPECT_EQ(std::string(lib.members[1]->data, static_cast<size_t>(lib.members[1]->datalen)), "DATA");
}

// Counts and lengths from the peer are bounded by the reply before anything is allocated for them.
TEST_F(HpxGrid, BoundsComeFromTheReply) {
  struct Case {
    const char *what;
    Bytes reply;
  } cases[] = {
      {"count beyond the body", gridreply(1000000, {})},
      {"negative count", gridreply(-1, {})},
      {"entry longer than the body", gridreply(1, {entry("n", 1, 500)})},
      {"entry shorter than its header", gridreply(1, {fakepeer::replyhdr(1, 4, 0, 0, BIG)})},
      {"entry text past the entry", gridreply(1, {entry("n", 1, -10)})},
      {"reply longer than any", fakepeer::replyhdr(113, 0x7fffff00, 0, 0, BIG)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fakepeer::Peer peer;
    hpxconopt_t opts{};
    const std::string port = peer.service();
    std::memcpy(conn->gridhost, "127.0.0.1", 9);
    conn->gridhostlen = 9;
    std::memcpy(conn->gridserv, port.data(), port.size());
    conn->gridservlen = static_cast<int32_t>(port.size());
    peer.accept().recv(31).send(c.reply).hangup();
    peer.start();
    const int64_t before = host.liveblocks();
    EXPECT_EQ(hpxreq113(nullptr, &opts, &lib), HPX_RC_FAILED);
    EXPECT_EQ(lib.nmembers, 0);
    EXPECT_EQ(lib.members, nullptr);
    EXPECT_EQ(host.liveblocks(), before);
    const auto m = msgs();
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.back(), 75);
    peer.join();
  }
}

// A member handle on the library handle: a numeric and a character column, buffer size 100.
struct MemberSide : Side {
  hpxmember_t m{};
  hpxcoldesc_t cols[2]{};
  void SetUp() override {
    Side::SetUp();
    cols[0].type = HPX_COL_NUM;
    cols[0].length = 8;
    cols[1].type = HPX_COL_CHAR;
    cols[1].offset = 8;
    cols[1].length = 4;
    m.lib = &lib;
    m.bufsize = 100;
    m.ncols = 2;
    m.cols = cols;
  }
  void TearDown() override {
    for (hpxplan_t *&p : m.plans) {
      hpxcvtfree(p);
      p = nullptr;
    }
    hpxsockrelease(m.datasock);
    m.datasock = nullptr;
    Side::TearDown();
  }
};

using HpxFetchSock = MemberSide;

TEST_F(HpxFetchSock, AcknowledgedSocketBecomesTheMembersWithItsPortText) {
  fakepeer::Peer peer;
  peer.accept().send(Bytes{1}).recvall();
  peer.start();
  ASSERT_EQ(hpxfetchsock(&m, peer.port()), 0) << logtext();
  ASSERT_NE(m.datasock, nullptr);
  EXPECT_NE(m.datasock, lib.sock);
  std::string serv = std::to_string(peer.port());
  serv.resize(10, ' ');
  EXPECT_STREQ(m.porttext, serv.c_str());
  EXPECT_EQ(m.datasock->reqsize, 104);  // the member's buffer size and the block length word
  hpxsockrelease(m.datasock);
  m.datasock = nullptr;
  peer.join();
}

TEST_F(HpxFetchSock, NoAcknowledgementLeavesTheMemberWithout) {
  fakepeer::Peer peer;
  peer.accept().hangup();
  peer.start();
  EXPECT_EQ(hpxfetchsock(&m, peer.port()), 1);
  EXPECT_EQ(m.datasock, nullptr);
  EXPECT_EQ(msgs(), std::vector<int32_t>{97});
}

TEST_F(HpxFetchSock, AConnectedDataSocketOnlyAwaitsTheAcknowledgement) {
  fakepeer::Peer peer;
  peer.accept().send(Bytes{1}).send(Bytes{1}).recvall();
  peer.start();
  ASSERT_EQ(hpxfetchsock(&m, peer.port()), 0);
  hpxsock_t *first = m.datasock;
  m.flag2 = 12;
  ASSERT_EQ(hpxfetchsock(&m, peer.port()), 0);
  EXPECT_EQ(m.datasock, first);
  hpxsockrelease(m.datasock);
  m.datasock = nullptr;
  peer.join();
}

TEST_F(HpxFetchSock, AcknowledgementStagedByAFramedReceiveIsTaken) {
  // The byte after a reply, sent with it, lands in the staging buffer; the connected data socket's
  // acknowledgement is taken from there.
  Bytes both = fakepeer::reply(16, Bytes{0, 0, 0, 0}, 0, 0, BIG);
  both.push_back(1);
  fakepeer::Peer peer;
  peer.accept().send(Bytes{1}).send(both).hangup();
  peer.start();
  ASSERT_EQ(hpxfetchsock(&m, peer.port()), 0);
  hpxsock_t *s = m.datasock;
  s->mode = HPX_RM_COUNTED;
  s->explen = 24;
  ASSERT_EQ(hpxrecvto(s), 0);
  ASSERT_EQ(s->outcount, 24);
  ASSERT_EQ(s->fill.left, 1);
  m.flag2 = 12;
  EXPECT_EQ(hpxfetchsock(&m, peer.port()), 0) << logtext();
  EXPECT_EQ(m.datasock, s);
  EXPECT_TRUE(msgs().empty());
  hpxsockrelease(m.datasock);
  m.datasock = nullptr;
  peer.join();
}

using HpxWriteSock = MemberSide;

TEST_F(HpxWriteSock, TranscodingMemberGetsItsFourPlans) {
  fakepeer::Peer peer;
  peer.accept().send(Bytes{1}).recvall();
  peer.start();
  m.dataport = peer.port();
  m.transcode = 1;
  ASSERT_EQ(hpxwritesock(&m), 0) << logtext();
  ASSERT_NE(m.datasock, nullptr);
  for (hpxplan_t *p : m.plans) ASSERT_NE(p, nullptr);
  EXPECT_EQ(m.plans[HPX_PLAN_READ]->srcfmt, 144);
  EXPECT_EQ(m.plans[HPX_PLAN_READ]->tgtfmt, 1);
  EXPECT_EQ(m.plans[HPX_PLAN_WRITE]->srcfmt, 1);
  EXPECT_EQ(m.plans[HPX_PLAN_WRITE8]->tgtfmt, 144);
  // The prefixed plans copy the prefix, and the columns behind it are shifted by its 8 bytes.
  EXPECT_NE(host.listing(m.plans[HPX_PLAN_READ8]->builder)
                .find("76 16 3072 s1 0 8\n76 16 3072 s2 0 8\n79 128 0 - 0 -\n76 16 3072 s1 16 4\n"),
            std::string::npos) << host.listing(m.plans[HPX_PLAN_READ8]->builder);
  // A second set-up keeps the socket and the plans it has.
  hpxsock_t *s = m.datasock;
  hpxplan_t *p = m.plans[HPX_PLAN_READ];
  ASSERT_EQ(hpxwritesock(&m), 0);
  EXPECT_EQ(m.datasock, s);
  EXPECT_EQ(m.plans[HPX_PLAN_READ], p);
  hpxsockrelease(m.datasock);
  m.datasock = nullptr;
  peer.join();
}

TEST_F(HpxWriteSock, FailuresAnswerFailed) {
  int port = 0;
  {
    fakepeer::Peer gone;
    port = gone.port();
  }
  m.dataport = port;
  m.transcode = 1;
  EXPECT_EQ(hpxwritesock(&m), HPX_RC_FAILED);
  EXPECT_EQ(m.datasock, nullptr);
  EXPECT_EQ(m.plans[HPX_PLAN_READ], nullptr);
  EXPECT_EQ(msgs(), std::vector<int32_t>{82});
}

}  // namespace
