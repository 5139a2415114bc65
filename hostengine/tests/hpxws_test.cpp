// The message pump's nodes and handlers, and the engine's termination over its connection list, with the test
// host in process.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "../../eng/tests/fakepeer.h"
#include "hpxconn.h"
#include "hpxdesc.h"
#include "hpxsock.h"
#include "hpxws.h"
#include "mcnctx.h"
#include "zorhost.h"

namespace {

struct HpxPump : ::testing::Test {
  zorhost::Host host;
  void SetUp() override { mcnctxset(host.ctx(), nullptr); }
  void TearDown() override { mcnctxset(nullptr, nullptr); }
  static bool woken(hpxwsnode_t *n) {
    pollfd p{n->wakefd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }
};

TEST_F(HpxPump, NotificationsAndTicksReachOnlyTheirNode) {
  hpxwsnode_t *a = nullptr, *b = nullptr;
  ASSERT_EQ(hpxwsinit(nullptr, 0x7FFE, &a), 0);
  ASSERT_EQ(hpxwsinit(nullptr, 0x7FFE, &b), 0);
  EXPECT_NE(a->nwin, b->nwin);
  const int64_t posts = host.posts();
  // A timer message for a window of no node changes nothing.
  void *stray = reinterpret_cast<void *>(0x7777);
  EXPECT_EQ(hpxwstimer(stray), stray);
  EXPECT_EQ(host.posts(), posts);
  EXPECT_FALSE(woken(a) || woken(b));
  // A tick for a's timer window wakes a alone and marks it timed out.
  hpxwstimer(a->twin);
  EXPECT_EQ(a->timedout, 1);
  EXPECT_TRUE(woken(a));
  EXPECT_FALSE(woken(b));
  hpxwsdrain(a);
  // A notification for b's window; window 0 reaches no node unless one is current.
  hpxwsnotify(b->nwin, 0, nullptr);
  EXPECT_TRUE(woken(b));
  hpxwsdrain(b);
  hpxwsnotify(nullptr, 0, nullptr);
  EXPECT_FALSE(woken(a) || woken(b));
  hpxwscurrent(a);
  hpxwake();
  EXPECT_TRUE(woken(a));
  hpxwscurrent(nullptr);
  EXPECT_EQ(host.posts(), posts + 3);
  // Releasing a node further down the list, then the head.
  const int64_t live = host.liveblocks();
  hpxwsfree(a);
  hpxwsfree(b);
  EXPECT_EQ(host.liveblocks(), live - 2);
}

TEST_F(HpxPump, TerminationClosesEachConnectionWithASocketStateAndLeavesTheOthers) {
  fakepeer::Peer peer;
  peer.accept().recvall();
  peer.start();
  void *out[4] = {};
  int32_t status = -1;
  out[3] = &status;
  ASSERT_EQ(hpxinit(host.ctx(), out), 0);
  auto *desc = static_cast<hpxdesc_t *>(out[2]);
  const int64_t live = host.liveblocks();

  // Two connection records: the first with a socket state holding coalesced bytes, the second without.
  auto *c1 = static_cast<hpxconn_t *>(mcnalloc(sizeof(hpxconn_t)));
  auto *c2 = static_cast<hpxconn_t *>(mcnalloc(sizeof(hpxconn_t)));
  auto *s = static_cast<hpxsock_t *>(mcnalloc(sizeof(hpxsock_t)));
  c1->next = c2;
  c1->sock = s;
  c1->hadoop[1] = static_cast<char *>(mcnalloc(8));
  desc->conns = c1;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(peer.port()));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  s->sock = fd;
  s->datasock = -1;
  s->attn = &desc->attention;
  ASSERT_EQ(hpxwsinit(nullptr, 0x7FFE, &s->node), 0);
  ASSERT_EQ(hpxsockprep(s, 64), 0);
  s->coalcap = 16;
  s->coal = static_cast<char *>(mcnalloc(16));
  std::memcpy(s->coal, "tail", 4);
  s->coalpending = 4;

  EXPECT_EQ(hpxterm(desc), 0);
  peer.join();
  const auto got = peer.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::string(got[0].begin(), got[0].end()), "tail");  // flushed, then closed
  EXPECT_EQ(host.anchor(15), nullptr);
  // Gone: the descriptor, the work area, c1 with its socket state, node, buffers and text; c2 stays.
  EXPECT_EQ(host.liveblocks(), live - 2 + 1);
  mcnfree(c2);
}

TEST_F(HpxPump, SelectWaitReturnsForAReadableSocketAndReportsAFailure) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  hpxwsnode_t *n = nullptr;
  ASSERT_EQ(hpxwsinit(nullptr, 0x7FFE, &n), 0);
  ASSERT_EQ(write(sv[1], "x", 1), 1);
  hpxfdset_t set{};
  set.count = 1;
  set.fd[0] = sv[0];
  int32_t attn = -1;
  EXPECT_EQ(hpxselwait(sv[0] + 1, &set, &attn, n, 3), 0);
  EXPECT_EQ(attn, -1);
  // A handle that is no open socket: the failure is reported with its text and (566,210) with the count.
  close(sv[0]);
  close(sv[1]);
  EXPECT_EQ(hpxselwait(sv[0] + 1, &set, &attn, n, 3), static_cast<int32_t>(0x80000805));
  auto log = host.log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], "10009 - WSAEBADF");
  EXPECT_EQ(log.back(), "The wait for the server failed (3).");
  bool seen = false;
  for (const auto &m : host.messages()) seen |= m.set == 566 && m.number == 210 && m.args == std::vector<std::string>{"3"};
  EXPECT_TRUE(seen);
  hpxwsfree(n);
}

}  // namespace
