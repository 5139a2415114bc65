// The fake-peer kit: a scripted peer on 127.0.0.1 that the engine's connections talk to. A script is a list
// of steps run on a thread of its own: accept the next connection, send bytes (a nonce, words in either
// byte order, reply headers, damaged bodies), receive a number of bytes or everything up to the end, wait
// until the client has taken what was sent, close early. What the peer received is kept per receive step.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <linux/sockios.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hsenc64.h"

namespace fakepeer {

using Bytes = std::vector<uint8_t>;

// Byte order of the words a step writes.
enum order_t { BIG, LITTLE };

inline void put32(Bytes &b, uint32_t v, order_t o) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(o == BIG ? v >> (24 - 8 * i) : v >> (8 * i)));
}
inline void put64(Bytes &b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (56 - 8 * i)));
}
inline void puttext(Bytes &b, const std::string &s) { b.insert(b.end(), s.begin(), s.end()); }
inline uint32_t get32(const uint8_t *p, order_t o) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (o == BIG ? 24 - 8 * i : 8 * i);
  return v;
}

// A reply header: kind, total length (header included), "RPLY", status, severity.
inline Bytes replyhdr(uint32_t kind, uint32_t total, uint32_t status, uint32_t severity, order_t o) {
  Bytes b;
  put32(b, kind, o);
  put32(b, total, o);
  puttext(b, "RPLY");
  put32(b, status, o);
  put32(b, severity, o);
  return b;
}
// A whole reply: the header and the body.
inline Bytes reply(uint32_t kind, const Bytes &body, uint32_t status, uint32_t severity, order_t o) {
  Bytes b = replyhdr(kind, static_cast<uint32_t>(20 + body.size()), status, severity, o);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
// A login-style reply: a big-endian header (kind, 20 + plain length, "REPL", status, 0) and the enciphered
// plain body (nothing follows the header when the body is empty and `bare`).
inline Bytes encreply(uint32_t kind, const Bytes &plain, uint32_t status, bool bare = true) {
  Bytes b;
  put32(b, kind, BIG);
  put32(b, static_cast<uint32_t>(20 + plain.size()), BIG);
  puttext(b, "REPL");
  put32(b, status, BIG);
  put32(b, 0, BIG);
  if (plain.empty() && bare) return b;
  Bytes body(static_cast<size_t>(hsenc64len(static_cast<int64_t>(plain.size()))));
  std::copy(plain.begin(), plain.end(), body.begin());
  hsenc64k(body.data(), static_cast<int>(plain.size()), static_cast<int>(body.size()));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// A message block: int32 big-endian length and the text.
inline Bytes msgblock(const std::string &text) {
  Bytes b;
  put32(b, static_cast<uint32_t>(text.size()), BIG);
  puttext(b, text);
  return b;
}

class Peer {
 public:
  Peer() {
    lsock_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(lsock_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bind(lsock_, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    listen(lsock_, 16);
    socklen_t len = sizeof sa;
    getsockname(lsock_, reinterpret_cast<sockaddr *>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~Peer() {
    join();
    if (csock_ >= 0) close(csock_);
    if (lsock_ >= 0) close(lsock_);
  }
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;

  int port() const { return port_; }
  std::string service() const { return std::to_string(port_); }

  // Script steps.
  Peer &accept() { return step([this] { acceptone(); }); }
  Peer &send(const Bytes &b) {
    return step([this, b] { sendall(b); });
  }
  Peer &nonce(uint32_t v) {
    Bytes b;
    put32(b, v, BIG);
    return send(b);
  }
  // Receives exactly n bytes (fewer when the client closes first) as the next received item.
  Peer &recv(size_t n) {
    return step([this, n] { keep(recvn(n)); });
  }
  // Receives a request frame (header in the given order: its length word says how much follows).
  Peer &recvframe(order_t o) {
    return step([this, o] {
      Bytes h = recvn(12);
      Bytes all = h;
      if (h.size() == 12) {
        uint32_t total = get32(h.data() + 4, o);
        Bytes body = recvn(total >= 12 ? total - 12 : 0);
        all.insert(all.end(), body.begin(), body.end());
      }
      keep(all);
    });
  }
  // Receives a login-style request: a 12-byte header (big-endian unless told otherwise) whose length word
  // counts the plain body, then the enciphered body, deciphered. Kept as the header followed by the plain
  // body.
  Peer &recvenc(order_t o = BIG) {
    return step([this, o] {
      Bytes h = recvn(12);
      Bytes all = h;
      if (h.size() == 12) {
        uint32_t total = get32(h.data() + 4, o);
        int plain = total >= 12 ? static_cast<int>(total - 12) : 0;
        Bytes body = recvn(static_cast<size_t>(hsenc64len(plain)));
        if (hsdec64k(body.data(), static_cast<int>(body.size()), plain) == 0) {
          all.insert(all.end(), body.begin(), body.begin() + plain);
        }
      }
      keep(all);
    });
  }
  // Receives everything up to the client's end of the connection.
  Peer &recvall() {
    return step([this] {
      Bytes all;
      uint8_t buf[4096];
      for (;;) {
        ssize_t n = ::recv(csock_, buf, sizeof buf, 0);
        if (n <= 0) break;
        all.insert(all.end(), buf, buf + n);
      }
      keep(all);
    });
  }
  // Waits until every byte sent so far has reached the client and the client has read it from its socket
  // (client descriptor given): the next send then arrives in a receive of its own.
  Peer &drained(const std::function<int()> &clientsock) {
    return step([this, clientsock] {
      for (;;) {
        int out = 0, in = 0;
        ioctl(csock_, SIOCOUTQ, &out);
        int cs = clientsock();
        if (cs > 0) ioctl(cs, FIONREAD, &in);
        if (out == 0 && cs > 0 && in == 0) return;
        sched_yield();
      }
    });
  }
  // Runs a function of the test on the peer's thread.
  Peer &call(const std::function<void()> &fn) { return step(fn); }
  // Closes the connection (an early close when the client still expects bytes).
  Peer &hangup() {
    return step([this] {
      if (csock_ >= 0) close(csock_);
      csock_ = -1;
    });
  }

  // Starts the script on the peer's thread.
  void start() {
    thread_ = std::thread([this] {
      for (auto &s : steps_) s();
    });
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // What the receive steps took, in order (after join).
  std::vector<Bytes> received() {
    join();
    std::lock_guard<std::mutex> hold(m_);
    return got_;
  }

 private:
  Peer &step(std::function<void()> fn) {
    steps_.push_back(std::move(fn));
    return *this;
  }
  void acceptone() {
    if (csock_ >= 0) close(csock_);
    csock_ = ::accept4(lsock_, nullptr, nullptr, SOCK_CLOEXEC);
    int one = 1;
    setsockopt(csock_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  void sendall(const Bytes &b) {
    size_t off = 0;
    while (off < b.size()) {
      ssize_t n = ::send(csock_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  Bytes recvn(size_t n) {
    Bytes b(n);
    size_t off = 0;
    while (off < n) {
      ssize_t k = ::recv(csock_, b.data() + off, n - off, 0);
      if (k <= 0) break;
      off += static_cast<size_t>(k);
    }
    b.resize(off);
    return b;
  }
  void keep(Bytes b) {
    std::lock_guard<std::mutex> hold(m_);
    got_.push_back(std::move(b));
  }

  int lsock_ = -1, csock_ = -1, port_ = 0;
  std::vector<std::function<void()>> steps_;
  std::thread thread_;
  std::mutex m_;
  std::vector<Bytes> got_;
};

}  // namespace fakepeer
