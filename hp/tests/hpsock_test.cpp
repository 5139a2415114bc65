// The socket layer over real loopback connections: port ranges, select-set limits, exact receives and
// chunked sends, data-path accepts (the client's address only, 127.0.0.2 standing for a foreign peer), the
// async assign's token, the end of a data path, and the data-path table.
#include <gtest/gtest.h>
#include <poll.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hphdl.h"
#include "hpsock.h"
#include "hptest.h"
#include "hssock.h"

using namespace hptest;

namespace {

// A listener on 0.0.0.0:port, -1 when the port is taken.
int take(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 4) != 0) {
    close(s);
    return -1;
  }
  return s;
}

TEST(HpSock, PortRanges) {
  conn c;
  // Three consecutive free ports above 32767, all taken by other listeners.
  int base = 0;
  int held[3] = {-1, -1, -1};
  for (int b = 40000; b < 60000 && base == 0; b += 3) {
    for (int i = 0; i < 3; ++i) held[i] = take(b + i);
    if (held[0] >= 0 && held[1] >= 0 && held[2] >= 0) {
      base = b;
    } else {
      for (int &h : held)
        if (h >= 0) close(h), h = -1;
    }
  }
  ASSERT_NE(base, 0);
  c.gcb->minportno = base;
  c.gcb->maxportno = base + 2;
  int s = -1, port = 0;
  EXPECT_EQ(hpinsoc(c.gcb, &s, &port), hs_rc(0x80000382));
  close(held[1]);
  ASSERT_EQ(hpinsoc(c.gcb, &s, &port), 0);
  EXPECT_EQ(port, base + 1);
  close(s);
  close(held[0]);
  close(held[2]);
  // No range: the system's port, in host order.
  c.gcb->minportno = c.gcb->maxportno = -1;
  ASSERT_EQ(hpinsoc(c.gcb, &s, &port), 0);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
  EXPECT_EQ(port, ntohs(a.sin_port));
  EXPECT_GT(port, 0);
  int client = connect_to(port);  // it listens
  EXPECT_GE(client, 0);
  close(client);
  close(s);
  // A range whose last port lies below the first.
  c.gcb->minportno = 40010;
  c.gcb->maxportno = -1;
  EXPECT_EQ(hpinsoc(c.gcb, &s, &port), hs_rc(0x80000382));
}

TEST(HpSock, SelectSetHolds256Sockets) {
  std::vector<int64_t> area(HP_FDSET_MAX + 1);
  auto *set = reinterpret_cast<hp_fdset_t *>(area.data());
  SocketFDZero(set);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(SocketFDSet(1000 + i, set), 0);
  EXPECT_EQ(SocketFDSet(1000, set), 0);  // present already: nothing changes
  EXPECT_EQ(set->count, 256);
  EXPECT_EQ(SocketFDSet(5, set), hs_rc(0x80000408));
  EXPECT_EQ(set->count, 256);
  EXPECT_EQ(SocketFDClr(1001, set), 0);
  EXPECT_EQ(set->count, 255);
  EXPECT_EQ(set->fd[1], 1002);  // later handles moved down
  EXPECT_FALSE(SocketFDIsSet(1001, set));
  EXPECT_EQ(SocketFDSet(5, set), 0);
  EXPECT_TRUE(SocketFDIsSet(5, set));
}

TEST(HpSock, ExactReceivesAndChunkedSends) {
  conn c;
  std::thread writer([&] {
    for (int i = 0; i < 10; ++i) {
      char piece[7];
      std::memset(piece, 'a' + i, sizeof piece);
      writeall(c.peer, piece, sizeof piece);
    }
  });
  char buf[70];
  EXPECT_EQ(hpsnrecv(c.gcb, buf, 70), 70);
  writer.join();
  EXPECT_EQ(buf[69], 'j');
  EXPECT_EQ(hpsnrecv(c.gcb, buf, 0), 0);
  std::string big(300000, 'x');
  for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>(i);
  for (int64_t chunk : {0, 4096, 65536}) {
    std::string got;
    std::thread reader([&] { got = readn(c.peer, big.size()); });
    EXPECT_EQ(hpsnsends(c.gcb->sock, chunk, big.data(), static_cast<int64_t>(big.size())),
              static_cast<int64_t>(big.size()));
    reader.join();
    EXPECT_EQ(got, big) << chunk;
  }
  // The peer goes away: a receive sees 0, a send sees the reset as 0.
  close(c.peer);
  c.peer = -1;
  EXPECT_EQ(hpsnrecvs(c.gcb->sock, buf, 4), 0);
  int64_t r = 1;
  for (int i = 0; i < 100 && r != 0; ++i) r = hpsnsends(c.gcb->sock, 0, big.data(), 1000);
  EXPECT_EQ(r, 0);
}

TEST(HpSock, SendOnTheClientConnectionInChunks) {
  conn c;
  c.gcb->methflag = 1;
  std::string data(10000, 'z');
  std::string got;
  std::thread reader([&] { got = readn(c.peer, data.size()); });
  hpsnsend(c.gcb, data.data(), static_cast<int64_t>(data.size()));
  reader.join();
  EXPECT_EQ(got, data);
  EXPECT_EQ(c.gcb->methflag, 0);
}

bool closed_by_server(int s) {
  char b;
  pollfd p{s, POLLIN, 0};
  if (poll(&p, 1, 10000) != 1) return false;
  return recv(s, &b, 1, 0) == 0;
}

TEST(HpSock, DataPathAcceptsOnlyTheClientsAddress) {
  conn c;
  int l = -1, port = 0;
  ASSERT_EQ(hpinsoc(c.gcb, &l, &port), 0);
  int foreign = connect_to(port, "127.0.0.2");
  if (foreign < 0) GTEST_SKIP() << "127.0.0.2 is not usable here";
  int mine = connect_to(port, "127.0.0.1");
  ASSERT_GE(mine, 0);
  int s = -1;
  ASSERT_EQ(hpaccpt(c.gcb, c.gcb->sock, l, 10, &s), 0);
  std::string ack = readn(mine, 1);
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_EQ(static_cast<unsigned char>(ack[0]), static_cast<unsigned char>(s & 0xFF));
  EXPECT_TRUE(closed_by_server(foreign));
  writeall(mine, "row", 3);
  EXPECT_EQ(readn(s, 3), "row");
  close(s);
  close(mine);
  close(foreign);
  // The client talks on its main connection instead of connecting: 0x8000035d.
  writeall(c.peer, "M", 1);
  EXPECT_EQ(hpaccpt(c.gcb, c.gcb->sock, l, 10, &s), hs_rc(0x8000035d));
  char m;
  ASSERT_EQ(recv(c.gcb->sock, &m, 1, 0), 1);
  // Nobody connects within the time-out.
  EXPECT_EQ(hpaccpt(c.gcb, c.gcb->sock, l, 0, &s), hs_rc(0x8000035d));
  close(l);
}

// Stream after stream on one client connection: every data connection from the client's address is
// taken, every foreign one refused, also once the client's address is known from an earlier accept, and
// a client connection that is replaced has its own peer asked for.
TEST(HpSock, DataPathAcceptsStreamAfterStream) {
  conn c;
  int l = -1, port = 0;
  ASSERT_EQ(hpinsoc(c.gcb, &l, &port), 0);
  const char *const from[] = {"127.0.0.1", "127.0.0.2", "127.0.0.1", "127.0.0.2", "127.0.0.1"};
  for (const char *addr : from) {
    SCOPED_TRACE(addr);
    const bool mine = std::strcmp(addr, "127.0.0.1") == 0;
    int peer = connect_to(port, addr);
    if (peer < 0) GTEST_SKIP() << addr << " is not usable here";
    if (mine) {
      int s = -1;
      ASSERT_EQ(hpaccpt(c.gcb, c.gcb->sock, l, 10, &s), 0);
      EXPECT_EQ(readn(peer, 1).size(), 1u);
      close(s);
    } else {
      // Refused and closed; the accept goes on waiting and times out.
      int s = -1;
      EXPECT_EQ(hpaccpt(c.gcb, c.gcb->sock, l, 1, &s), hs_rc(0x8000035d));
      EXPECT_TRUE(closed_by_server(peer));
    }
    close(peer);
  }
  // A client connection of its own from 127.0.0.2 (accepted here on the same listener): its peer is asked
  // for anew, so the data connections are now taken from 127.0.0.2 and refused from 127.0.0.1.
  int client = connect_to(port, "127.0.0.2");
  ASSERT_GE(client, 0);
  const int main = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(main, 0);
  const int keep = c.gcb->sock;
  c.gcb->sock = main;
  int s = -1;
  int refused = connect_to(port, "127.0.0.1");
  ASSERT_GE(refused, 0);
  EXPECT_EQ(hpaccpt(c.gcb, main, l, 1, &s), hs_rc(0x8000035d));
  EXPECT_TRUE(closed_by_server(refused));
  int data = connect_to(port, "127.0.0.2");
  ASSERT_GE(data, 0);
  EXPECT_EQ(hpaccpt(c.gcb, main, l, 10, &s), 0);
  EXPECT_EQ(readn(data, 1).size(), 1u);
  c.gcb->sock = keep;
  for (int fd : {s, data, refused, main, client, l}) close(fd);
}

TEST(HpSock, AsyncAssignTokenWrongThenShortThenRight) {
  conn c;
  int l = -1, port = 0;
  ASSERT_EQ(hpinsoc(c.gcb, &l, &port), 0);
  unsigned char wrong[4] = {0, 0, 0x30, 0x3A};
  unsigned char right[4] = {0, 0, 0x30, 0x39};  // 12345
  int a = connect_to(port);
  writeall(a, wrong, 4);
  int b = connect_to(port);
  writeall(b, right, 3);  // three bytes, then gone
  shutdown(b, SHUT_WR);
  int d = connect_to(port);
  writeall(d, right, 4);
  int s = -1;
  ASSERT_EQ(hpaccpt_asyncl(c.gcb, c.gcb->sock, l, 12345, 10, &s), 0);
  EXPECT_EQ(readn(d, 1).size(), 1u);  // the acknowledgement
  EXPECT_EQ(readn(a, 1).size(), 1u);
  EXPECT_TRUE(closed_by_server(a));
  EXPECT_EQ(readn(b, 1).size(), 1u);
  EXPECT_TRUE(closed_by_server(b));
  writeall(d, "x", 1);
  EXPECT_EQ(readn(s, 1), "x");
  close(s);
  close(a);
  close(b);
  close(d);
  // A byte on the watch socket ends the wait.
  writeall(c.peer, "W", 1);
  EXPECT_EQ(hpaccpt_asyncl(c.gcb, c.gcb->sock, l, 12345, 10, &s), hs_rc(0x8000035d));
  close(l);
}

TEST(HpSock, EndOfDataPath) {
  struct {
    uint32_t flags;
    std::string client;  // what the client sends after the zero word ("" then closes)
    bool closes;
    hs_rc_t rc;
  } cases[] = {
      {HP_DP_ACKEOD, std::string("\0\0\7", 3), false, 0},
      {0, "", false, 0},
      {HP_DP_ACKEOD, std::string("\0\0", 2), true, hs_rc(0x80000333)},
  };
  for (auto &k : cases) {
    conn c;
    hp_yoehdl_t t{};
    t.gcb = c.gcb;
    t.datasock = c.gcb->sock;
    t.dpflags = k.flags;
    std::string word;
    std::thread client([&] {
      word = readn(c.peer, 4);
      if (!k.client.empty()) writeall(c.peer, k.client.data(), k.client.size());
      if (k.closes) shutdown(c.peer, SHUT_WR);
    });
    EXPECT_EQ(hpdpeod(&t), k.rc) << k.flags << " " << k.client.size();
    client.join();
    EXPECT_EQ(word, std::string(4, '\0'));
  }
  // The client is gone before the zero word: a failure, no wait.
  conn c;
  hp_yoehdl_t t{};
  t.gcb = c.gcb;
  t.datasock = c.gcb->sock;
  t.dpflags = HP_DP_ACKEOD;
  close(c.peer);
  c.peer = -1;
  EXPECT_EQ(hpdpeod(&t), hs_rc(0x80000333));
}

TEST(HpSock, DataPathTable) {
  conn c;
  hp_yoehdl_t t[3]{};
  int socks[3];
  for (int i = 0; i < 3; ++i) {
    int port;
    ASSERT_EQ(hpinsoc(c.gcb, &socks[i], &port), 0);
    t[i].listensock = socks[i];
    EXPECT_EQ(hpdpreg(c.gcb, socks[i], &t[i]), i);
  }
  EXPECT_EQ(c.gcb->dpcap, 100);
  EXPECT_EQ(c.gcb->master->count, 3);
  hpdpunreg(c.gcb, socks[1]);
  EXPECT_EQ(c.gcb->dpcount, 2);
  EXPECT_EQ(c.gcb->dptab[0], &t[0]);
  EXPECT_EQ(c.gcb->dptab[1], &t[2]);
  EXPECT_FALSE(SocketFDIsSet(socks[1], c.gcb->master));
  hpdpunreg(c.gcb, 99999);  // not registered: the table is unchanged
  EXPECT_EQ(c.gcb->dpcount, 2);
  hpdpunreg(c.gcb, socks[0]);
  hpdpunreg(c.gcb, socks[2]);
  EXPECT_EQ(c.gcb->dpcount, 0);
  EXPECT_EQ(c.gcb->master->count, 0);
}

TEST(SnetAccept, AcceptsAndFailsOnANonSocket) {
  int port = 0;
  int l = listener("127.0.0.1", &port);
  int c = connect_to(port);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  int s = snetaccept(l, reinterpret_cast<sockaddr *>(&a), &len);
  EXPECT_GE(s, 0);
  EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  close(s);
  close(c);
  close(l);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(snetaccept(fds[0], nullptr, nullptr), -1);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
