// The request exchange against the fake peer: the header in the server's order (the seven platform names
// keep this machine's order, any other name reverses the header only), the error table by status and
// version with the server's text as the insert, an empty body, reply lengths no reply has, a killed server
// reported once and then refused without a socket call, the companion marked (or not, by option), and an
// area that cannot grow leaving the connection untouched.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../eng/tests/fakepeer.h"
#include "hpxconn.h"
#include "hpxdsock.h"
#include "hpxlib.h"
#include "hpxsock.h"
#include "hpxxchg.h"
#include "mcnctx.h"
#include "peerlib.h"
#include "zorhost.h"

namespace {

using fakepeer::BIG;
using fakepeer::Bytes;
using fakepeer::LITTLE;

Bytes text(const std::string &t) {
  Bytes b;
  fakepeer::put32(b, static_cast<uint32_t>(t.size()), BIG);
  fakepeer::puttext(b, t);
  return b;
}

struct Xchg : peerlib::PeerLib {
  // One exchange of method 41 with a 6-byte body.
  hs_rc_t once(hpxxchg_t *x, int32_t flags = 0) {
    hpxxinit(x, &lib, flags);
    hs_rc_t rc = 0;
    char *body = hpxxbody(x, 6, &rc);
    if (body == nullptr) return rc;
    std::memcpy(body, "\x00\x00\x00\x07zz", 6);
    return hpxxdo(x, 41);
  }
};

Bytes request(fakepeer::order_t o) {
  Bytes b;
  fakepeer::put32(b, 41, o);
  fakepeer::put32(b, 18, o);
  fakepeer::puttext(b, "METH");
  b.insert(b.end(), {0, 0, 0, 7, 'z', 'z'});
  return b;
}

using HpxXchg = Xchg;

TEST_F(HpxXchg, SevenPlatformsKeepTheHeaderInHostOrderAnyOtherReversesOnlyTheHeader) {
  const char *const names[] = {"NT      ", "LNX     ", "ALPHAVMS", "ALPHAOSF", "SOL-x64 ", "LAX     ", "LIX     "};
  for (const char *n : names) EXPECT_TRUE(hpxxhostorder(n)) << n;
  EXPECT_FALSE(hpxxhostorder("HP-UX   "));
  EXPECT_FALSE(hpxxhostorder("NT"));  // the name is compared as its 8 blank-padded characters
  // A server named by no platform of the list: header reversed both ways, the body as written.
  std::memcpy(conn->platform, "OS390   ", 8);
  peer.recvframe(BIG).send(fakepeer::reply(77, text("ok"), 0, 0, BIG));
  connect();
  hpxxchg_t x;
  ASSERT_EQ(once(&x), 0);
  EXPECT_EQ(x.kind, 77);
  EXPECT_EQ(x.total, 26);
  EXPECT_EQ(x.bodylen, 6);
  EXPECT_EQ(std::string(x.body + 4, 2), "ok");
  const auto got = requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], request(BIG));
}

TEST_F(HpxXchg, ErrorRepliesByStatusAndVersion) {
  struct Case {
    int32_t status, severity, version;
    hs_rc_t rc;
    const char *insert;  // the server's text handed over, or null when nothing is
  };
  const Case cases[] = {
      {2104, 2, 52, HPX_RC_NOOBJ, nullptr},
      {773, 2, 3, HPX_RC_NOOBJ, nullptr},
      {773, 2, 2, HPX_RC_FAILED, "No such thing"},  // versions 2 and 3 tell 773 apart
      {2549, 2, 52, HPX_RC_W2549, nullptr},
      {1234, 2, 52, HPX_RC_FAILED, "No such thing"},
      {1234, 3, 52, HPX_RC_FAILED, "No such thing"},
      {1234, 1, 52, 0, nullptr},  // a warning is success: the operation reads its own body
      {2104, 4, 52, 0, nullptr},
  };
  for (const Case &c : cases) peer.recvframe(LITTLE).send(fakepeer::reply(16, text("No such thing"), c.status, c.severity, LITTLE));
  connect();
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + "/" + std::to_string(c.severity) + " v" + std::to_string(c.version));
    {
      std::lock_guard<std::mutex> l(host.mu);
      host.inserts_.clear();
    }
    lib.level = c.version;
    hpxxchg_t x;
    EXPECT_EQ(once(&x), c.rc);
    if (c.insert != nullptr) EXPECT_EQ(inserts(), std::vector<std::string>{c.insert});
    else EXPECT_TRUE(inserts().empty());
    // An error reply leaves the connection usable.
    EXPECT_EQ(lib.sock->broken, 0);
  }
  EXPECT_TRUE(msgs().empty());
  EXPECT_EQ(requests().size(), std::size(cases));
}

TEST_F(HpxXchg, ScrambledBodyAndRepliesThroughTheFramedReceive) {
  peer.recvenc(LITTLE).send(fakepeer::reply(77, text("sec"), 0, 0, LITTLE));
  peer.recvframe(LITTLE).send(fakepeer::reply(16, text("Refused"), 99, 2, LITTLE));
  connect();
  hpxxchg_t x;
  ASSERT_EQ(once(&x, HPX_XF_SECURE), 0);
  EXPECT_EQ(std::string(x.body + 4, 3), "sec");
  EXPECT_EQ(once(&x, HPX_XF_RECVTO), HPX_RC_FAILED);
  EXPECT_EQ(inserts(), std::vector<std::string>{"Refused"});
  const auto got = requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], request(LITTLE));  // the header plain, the body as it was before scrambling
  EXPECT_EQ(got[1], request(LITTLE));
}

TEST_F(HpxXchg, ReplyStagedByTheFramedReceiveIsReadNext) {
  // Two replies in one write: the framed receive of the first stages the second as well, and the next read
  // of a reply takes it from there.
  Bytes both = fakepeer::reply(77, text("one"), 0, 0, LITTLE);
  const Bytes second = fakepeer::reply(78, text("two"), 0, 0, LITTLE);
  both.insert(both.end(), second.begin(), second.end());
  peer.recvframe(LITTLE).send(both).hangup();
  connect();
  hpxxchg_t x;
  ASSERT_EQ(once(&x, HPX_XF_RECVTO), 0);
  EXPECT_EQ(std::string(x.body + 4, 3), "one");
  ASSERT_EQ(lib.sock->fill.left, static_cast<int64_t>(second.size()));
  x.flags = 0;
  ASSERT_EQ(hpxxrecv(&x), 0);
  EXPECT_EQ(x.kind, 78);
  EXPECT_EQ(std::string(x.body + 4, 3), "two");
  EXPECT_EQ(lib.sock->fill.left, 0);
  EXPECT_EQ(lib.sock->broken, 0);
  EXPECT_TRUE(msgs().empty());
}

TEST_F(HpxXchg, ReplyOfTwentyBytesHasAnEmptyBody) {
  peer.recvframe(LITTLE).send(fakepeer::reply(77, Bytes{}, 0, 0, LITTLE));
  connect();
  hpxxchg_t x;
  EXPECT_EQ(once(&x), 0);
  EXPECT_EQ(x.bodylen, 0);
  EXPECT_EQ(lib.sock->broken, 0);
}

TEST_F(HpxXchg, TotalLengthsNoReplyHasBreakTheConnection) {
  for (uint32_t total : {7u, 19u, 0x7fffffffu, 0x80000000u}) {
    SCOPED_TRACE(total);
    host.messages_.clear();
    conn->sock->broken = 0;
    fakepeer::Peer p;
    p.accept().send(Bytes{1}).recv(4).recvframe(LITTLE).send(fakepeer::replyhdr(77, total, 0, 0, LITTLE)).recvall();
    p.start();
    hpxlib_t l = lib;
    l.sock = conn->sock;
    ASSERT_EQ(hpxdatasock(&l, 5, p.port()), 0);
    hpxxchg_t x;
    hpxxinit(&x, &l, 0);
    hs_rc_t rc = 0;
    ASSERT_NE(hpxxbody(&x, 0, &rc), nullptr);
    EXPECT_EQ(hpxxdo(&x, 41), HPX_RC_FAILED);
    EXPECT_EQ(msgs(), std::vector<int32_t>{75});
    EXPECT_EQ(l.sock->broken, 1);
    EXPECT_EQ(conn->sock->broken, 1);
    hpxsockrelease(l.sock);
    p.join();
  }
  conn->sock->broken = 0;
  connect();
}

TEST_F(HpxXchg, KilledServerIsReportedOnceThenRefusedWithoutASocketCall) {
  peer.recvframe(LITTLE).hangup();
  connect();
  hpxxchg_t x;
  EXPECT_EQ(once(&x), HPX_RC_FAILED);
  EXPECT_EQ(msgs(), std::vector<int32_t>{75});
  EXPECT_EQ(lib.sock->broken, 1);
  EXPECT_EQ(conn->sock->broken, 1);  // the companion shares the connection's fate
  const int64_t sends = lib.sock->sends;
  const size_t calls = host.calls().size();
  host.messages_.clear();
  EXPECT_EQ(once(&x), HPX_RC_FAILED);
  EXPECT_EQ(lib.sock->sends, sends);
  // (611, 79) formatted and handed over as the one insert, with its zero byte; nothing else was called.
  const auto m = host.messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].service, 74);
  EXPECT_EQ(m[0].number, 79);
  const auto ins = inserts();
  ASSERT_EQ(ins.size(), 1u);
  EXPECT_EQ(ins[0], std::string("Server has disconnected") + '\0');
  std::vector<std::pair<int32_t, int32_t>> later;
  for (size_t i = calls; i < host.calls().size(); ++i) later.emplace_back(host.calls()[i].vector, host.calls()[i].slot);
  EXPECT_EQ(later, (std::vector<std::pair<int32_t, int32_t>>{{30, 74}, {0, 144}}));
  // Without the test (utility files, index point) the request goes to the socket again.
  EXPECT_EQ(once(&x, HPX_XF_NOCHECK), HPX_RC_FAILED);
  EXPECT_GT(lib.sock->sends, sends);
  conn->sock->broken = 0;
}

TEST_F(HpxXchg, OwnSocketOptionLeavesTheCompanionAlone) {
  peer.recvframe(LITTLE).hangup();
  connect();
  hpxxchg_t x;
  EXPECT_EQ(once(&x, HPX_XF_OWNSOCK), HPX_RC_FAILED);
  EXPECT_EQ(lib.sock->broken, 1);
  EXPECT_EQ(conn->sock->broken, 0);
}

TEST_F(HpxXchg, AreasThatCannotGrowSendNothingAndKeepTheConnection) {
  connect();
  hpxxchg_t x;
  hpxxinit(&x, &lib, 0);
  host.failalloc = host.liveblocks() >= 0 ? 1 : 0;
  {
    std::lock_guard<std::mutex> l(host.mu);
    host.failalloc = host.allocs_ + 1;
  }
  hs_rc_t rc = 0;
  EXPECT_EQ(hpxxbody(&x, 100000, &rc), nullptr);
  EXPECT_EQ(rc, HPX_RC_NOMEM);
  EXPECT_EQ(lib.sock->broken, 0);
  EXPECT_EQ(lib.sock->sends, 0);
  host.failalloc = 0;
  EXPECT_TRUE(requests().empty());
}

}  // namespace
