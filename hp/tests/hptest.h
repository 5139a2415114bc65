// Test helpers of the data server core: a connection block over a real loopback TCP connection.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "hpgcb.h"

namespace hptest {

// A listening socket on addr:0 and its port.
inline int listener(const char *addr, int *port) {
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, addr, &a.sin_addr);
  if (bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(l, 16) != 0) {
    close(l);
    return -1;
  }
  socklen_t len = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr *>(&a), &len);
  *port = ntohs(a.sin_port);
  return l;
}

// Connects to 127.0.0.1:port from the given local address (null: any).
inline int connect_to(int port, const char *from = nullptr) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (from != nullptr) {
    sockaddr_in f{};
    f.sin_family = AF_INET;
    inet_pton(AF_INET, from, &f.sin_addr);
    if (bind(s, reinterpret_cast<sockaddr *>(&f), sizeof f) != 0) {
      close(s);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// Reads exactly n bytes (fewer at end of stream).
inline std::string readn(int s, size_t n) {
  std::string r(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t k = recv(s, &r[got], n - got, 0);
    if (k <= 0) break;
    got += static_cast<size_t>(k);
  }
  r.resize(got);
  return r;
}

inline void writeall(int s, const void *p, size_t n) {
  auto *b = static_cast<const char *>(p);
  while (n > 0) {
    ssize_t k = send(s, b, n, MSG_NOSIGNAL);
    if (k <= 0) return;
    b += k;
    n -= static_cast<size_t>(k);
  }
}

// A connection block whose client socket is the server end of a loopback connection; `peer` is the
// client's end.
struct conn {
  HPDGCB *gcb = nullptr;
  int peer = -1;
  conn() {
    gcb = hpgcbnew();
    EXPECT_NE(gcb, nullptr);
    EXPECT_EQ(hpgcbinit(gcb), 0);
    std::memcpy(gcb->tag, "HPGC", 4);
    gcb->owner = gcb;
    std::memcpy(gcb->user, "TESTER  ", 9);
    std::strcpy(gcb->label, "test connection");
    gcb->minportno = gcb->maxportno = -1;
    int port = 0;
    int l = listener("127.0.0.1", &port);
    peer = connect_to(port);
    gcb->sock = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    close(l);
  }
  ~conn() {
    if (peer >= 0) close(peer);
    if (gcb->sock >= 0) close(gcb->sock);
    hpgcbfree(gcb);
  }
};

inline int32_t le32(const std::string &s, size_t at) {
  int32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}
inline uint32_t be32(const std::string &s, size_t at) {
  auto *b = reinterpret_cast<const unsigned char *>(s.data() + at);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

}  // namespace hptest
