// A raw login client of the supervisor for the tests and the login bench: reads the nonce, sends a
// SERVER_INIT request built field by field (every field can be set wrong on purpose), reads the login reply
// and the password-change reply, and can send the password-change request.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hsenc64.h"

namespace hpslogcli {

inline void put32(std::vector<uint8_t> &b, int32_t v) {
  uint32_t u = htonl(static_cast<uint32_t>(v));
  const auto *p = reinterpret_cast<const uint8_t *>(&u);
  b.insert(b.end(), p, p + 4);
}
inline void text(std::vector<uint8_t> &b, const std::string &t) {
  put32(b, static_cast<int32_t>(t.size()));
  b.insert(b.end(), t.begin(), t.end());
}
inline int32_t get32(const uint8_t *p) {
  uint32_t u;
  std::memcpy(&u, p, 4);
  return static_cast<int32_t>(ntohl(u));
}

// The fields of a SERVER_INIT request.
struct Init {
  std::string user = "", password = "", node = "testnode", newpw = "", group = "";
  int32_t flags = 0, method = 0, kind = 0, shared = 0;
  std::string osuser = "tester";
  int32_t echo_delta = 0, nsecho_delta = 0;  // added to the echoes (a wrong echo)
};

inline std::vector<uint8_t> body(const Init &i, int32_t nonce, int32_t nsnonce) {
  std::vector<uint8_t> b;
  text(b, i.user);
  put32(b, i.flags);
  text(b, i.password);
  put32(b, nonce + i.echo_delta);
  text(b, i.node);
  put32(b, nonce);
  put32(b, i.method);
  put32(b, nsnonce + i.nsecho_delta);
  text(b, i.newpw);
  text(b, i.group);
  put32(b, i.kind);
  std::string os = i.osuser;
  os.resize(8, ' ');
  b.insert(b.end(), os.begin(), os.end());
  put32(b, i.shared);
  return b;
}

// The decoded login reply.
struct Reply {
  int32_t type = 0, total = 0, status = 0;
  std::string repl;
  int32_t zero1 = -1, regA = 0, zero2 = -1, zero3 = -1, regB = 0, mustchange = -1;
  std::string group;
  int32_t rlport = 0;
  std::string packet, gridnode, gridport;
  int32_t level = -1, shared = -1;
};

class Client {
 public:
  explicit Client(int port) {
    s_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(s_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      ::close(s_);
      s_ = -1;
    }
    greet();
  }
  // A client on a socket already connected (made by another account).
  explicit Client(int sock, bool) : s_(sock) { greet(); }
  ~Client() {
    if (s_ >= 0) ::close(s_);
  }
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  bool ok() const { return s_ >= 0 && greeted_; }
  int32_t nonce() const { return nonce_; }
  int sock() const { return s_; }

  bool sendraw(const void *p, size_t n) { return ::send(s_, p, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n); }
  // A request: the 12-byte header {code, 12 + plain length, "METH"} and the encoded body.
  bool request(const std::vector<uint8_t> &plain, int32_t code = 24) {
    std::vector<uint8_t> b(plain);
    size_t enc = static_cast<size_t>(hsenc64len(static_cast<int64_t>(plain.size())));
    b.resize(enc + 8);
    if (hsenc64k(b.data(), static_cast<int>(plain.size()), static_cast<int>(enc)) != 0) return false;
    std::vector<uint8_t> h;
    put32(h, code);
    put32(h, static_cast<int32_t>(12 + plain.size()));
    h.insert(h.end(), {'M', 'E', 'T', 'H'});
    return sendraw(h.data(), h.size()) && sendraw(b.data(), enc);
  }
  bool login(const Init &i, int32_t nsnonce) { return request(body(i, nonce_, nsnonce)); }
  bool pwchange(const std::string &user, const std::string &newpw, int32_t echo_delta = 0) {
    std::vector<uint8_t> b;
    put32(b, nonce_ + echo_delta);
    text(b, user);
    text(b, newpw);
    return request(b, 50);
  }

  // Reads a reply header and its encoded body; false when the connection closed first.
  bool replyraw(int32_t *type, int32_t *status, std::string *repl, std::vector<uint8_t> *plain) {
    uint8_t h[20];
    if (!readn(h, 20)) return false;
    *type = get32(h);
    int32_t total = get32(h + 4);
    *repl = std::string(reinterpret_cast<char *>(h + 8), 4);
    *status = get32(h + 12);
    if (total < 20 || total > 65536) return false;
    int n = total - 20;
    size_t enc = static_cast<size_t>(hsenc64len(n));
    plain->assign(enc + 8, 0);
    if (!readn(plain->data(), enc) || hsdec64k(plain->data(), static_cast<int>(enc), n) != 0) return false;
    plain->resize(static_cast<size_t>(n));
    total_ = total;
    return true;
  }
  bool reply(Reply *r) {
    std::vector<uint8_t> b;
    if (!replyraw(&r->type, &r->status, &r->repl, &b)) return false;
    r->total = total_;
    size_t at = 0;
    bool good = true;
    auto i32 = [&]() {
      if (at + 4 > b.size()) {
        good = false;
        return 0;
      }
      int32_t v = get32(b.data() + at);
      at += 4;
      return v;
    };
    auto txt = [&]() {
      int32_t n = i32();
      if (!good || n < 0 || at + static_cast<size_t>(n) > b.size()) {
        good = false;
        return std::string();
      }
      std::string t(reinterpret_cast<char *>(b.data() + at), static_cast<size_t>(n));
      at += static_cast<size_t>(n);
      return t;
    };
    r->zero1 = i32();
    r->regA = i32();
    r->zero2 = i32();
    r->zero3 = i32();
    r->regB = i32();
    r->mustchange = i32();
    r->group = txt();
    r->rlport = i32();
    r->packet = txt();
    r->gridnode = txt();
    r->gridport = txt();
    r->level = i32();
    r->shared = i32();
    return good && at == b.size();
  }
  // True when the supervisor closed the connection without sending anything more (waits at most `ms`); a
  // close with unread request bytes arrives as a reset.
  bool closed(int ms = 60000) {
    pollfd p{s_, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return false;
    char c;
    ssize_t r = recv(s_, &c, 1, 0);
    return r == 0 || (r < 0 && errno == ECONNRESET);
  }
  void shutwrite() { shutdown(s_, SHUT_WR); }

 private:
  void greet() {
    uint8_t n[4];
    greeted_ = s_ >= 0 && readn(n, 4);
    if (greeted_) nonce_ = get32(n);
  }
  bool readn(void *p, size_t n) {
    auto *c = static_cast<char *>(p);
    while (n > 0) {
      ssize_t r = recv(s_, c, n, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      c += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  int s_ = -1;
  bool greeted_ = false;
  int32_t nonce_ = 0;
  int32_t total_ = 0;
};

inline std::string hex(const std::string &s) {
  std::string h;
  char b[3];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02x", c);
    h += b;
  }
  return h;
}

}  // namespace hpslogcli
