// The owner of a connection's far end from the kernel's socket table: found for a local connection (this
// process's uid), and not found for ends no socket of this host has, nor for a listening socket that the
// kernel's lookup would otherwise fall back to.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "hssockown.h"

namespace {

struct Conn {
  int l = -1, c = -1, s = -1;
  sockaddr_in at{};
  Conn() {
    l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof at;
    EXPECT_EQ(bind(l, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    EXPECT_EQ(getsockname(l, reinterpret_cast<sockaddr *>(&at), &n), 0);
    EXPECT_EQ(listen(l, 1), 0);
    c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(c, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    s = accept(l, nullptr, nullptr);
  }
  ~Conn() {
    for (int f : {l, c, s})
      if (f >= 0) close(f);
  }
};

TEST(SockOwner, FindsTheLocalPeersOwnerOnly) {
  Conn k;
  ASSERT_GE(k.s, 0);
  uid_t uid = 99999;
  ASSERT_EQ(hssockpeeruid(k.s, &uid), 0);
  EXPECT_EQ(uid, geteuid());
  sockaddr_in peer{}, local{};
  socklen_t n = sizeof peer;
  ASSERT_EQ(getpeername(k.s, reinterpret_cast<sockaddr *>(&peer), &n), 0);
  n = sizeof local;
  ASSERT_EQ(getsockname(k.s, reinterpret_cast<sockaddr *>(&local), &n), 0);
  sockaddr_in otherport = peer, otheraddr = peer, listener = k.at;
  otherport.sin_port = htons(static_cast<uint16_t>(ntohs(peer.sin_port) == 1 ? 2 : 1));
  inet_pton(AF_INET, "127.0.0.2", &otheraddr.sin_addr);
  struct Case {
    const char *what;
    sockaddr_in p, l;
  } cases[] = {
      {"another port", otherport, local},
      {"another address", otheraddr, local},
      // The kernel's lookup falls back to a listening socket of the address; that is no connection's end.
      {"a listening socket", listener, otheraddr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hssockowner(&c.p, &c.l, &uid), ENOENT);
  }
  // Asked the other way round, the ends name the accepted socket itself.
  uid = 99999;
  EXPECT_EQ(hssockowner(&local, &peer, &uid), 0);
  EXPECT_EQ(uid, geteuid());
}

// Once the far end's last holder closed it, the end lingers (an orphan waiting for its peer, then a
// time-wait end that the table shows as uid 0): it is no one's, not root's.
TEST(SockOwner, AClosedFarEndHasNoOwner) {
  Conn k;
  ASSERT_GE(k.s, 0);
  close(k.c);
  k.c = -1;
  char b[4];
  EXPECT_EQ(recv(k.s, b, sizeof b, 0), 0);  // the close has arrived
  uid_t uid = 99999;
  EXPECT_EQ(hssockpeeruid(k.s, &uid), ENOENT);
  EXPECT_EQ(uid, 99999u);
}

}  // namespace
