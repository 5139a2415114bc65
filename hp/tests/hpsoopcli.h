// An operator-port client for the tests: the nonce, HPSO_INIT built field by field, requests with host-order
// headers and encoded bodies, and the status, encoded and plain replies the supervisor sends.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "hpslogcli.h"
#include "hpsoper.h"
#include "hsenc64.h"
#include "hptok.h"

namespace hpsoopcli {

using hpslogcli::Client;
using hpslogcli::put32;
using hpslogcli::text;

inline int32_t host32(const uint8_t *p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The fields of an HPSO_INIT request.
struct OpInit {
  std::string user = "", password = "", group = "";
  int32_t special = 0, trusted = 0, echo_delta = 0;
  bool group_nul = true;  // the group text ends with its NUL (counted in its length)
};

// An operator client: the nonce, requests with host-order headers and encoded bodies, and the replies.
class Oper {
 public:
  explicit Oper(int port) : c_(port) {}
  Oper(int sock, bool) : c_(sock, true) {}
  bool ok() const { return c_.ok(); }
  int32_t nonce() const { return c_.nonce(); }
  Client &client() { return c_; }

  bool request(int32_t code, const std::vector<uint8_t> &plain) {
    std::vector<uint8_t> b(plain);
    size_t enc = static_cast<size_t>(hsenc64len(static_cast<int64_t>(plain.size())));
    b.resize(enc + 8);
    if (hsenc64k(b.data(), static_cast<int>(plain.size()), static_cast<int>(enc)) != 0) return false;
    uint8_t h[12];
    const int32_t total = static_cast<int32_t>(12 + plain.size());
    std::memcpy(h, &code, 4);
    std::memcpy(h + 4, &total, 4);
    std::memcpy(h + 8, "METH", 4);
    return c_.sendraw(h, 12) && c_.sendraw(b.data(), enc);
  }
  std::vector<uint8_t> initbody(const OpInit &i) {
    std::vector<uint8_t> b;
    text(b, i.user);
    put32(b, nonce());
    text(b, i.password);
    put32(b, nonce() + i.echo_delta);
    text(b, "opnode");
    put32(b, nonce());
    put32(b, i.special);
    put32(b, i.trusted);
    std::string g = i.group;
    if (i.group_nul && !g.empty()) g.push_back('\0');
    text(b, g);
    return b;
  }
  bool init(const OpInit &i) { return request(HPSO_INIT, initbody(i)); }
  // The HPSO_INIT reply: its token when every field is as it must be.
  bool initreply(hp_usertok_t *token, int32_t *logger) {
    uint8_t h[20];
    if (!readn(h, 20)) return false;
    EXPECT_EQ(host32(h), 46);
    EXPECT_EQ(host32(h + 4), 64);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(h + 8), 4), "REPL");
    EXPECT_EQ(host32(h + 12), 0);
    uint8_t b[72];
    if (!readn(b, 64) || hsdec64k(b, 64, 44) != 0) return false;
    EXPECT_EQ(hpslogcli::get32(b), 0);
    EXPECT_EQ(hpslogcli::get32(b + 4), 28);
    EXPECT_EQ(hpslogcli::get32(b + 36), 0);
    std::memcpy(token->b, b + 8, 28);
    *logger = hpslogcli::get32(b + 40);
    return true;
  }
  bool login(const OpInit &i) {
    hp_usertok_t t;
    int32_t lg = 0;
    return init(i) && initreply(&t, &lg);
  }
  // A status reply: status field, severity and text (with its NUL).
  bool status(int32_t *st, int32_t *sev, std::string *txt) {
    uint8_t h[24];
    if (!readn(h, 24)) return false;
    EXPECT_EQ(host32(h), 16);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(h + 8), 4), "RPLY");
    *st = host32(h + 12);
    *sev = host32(h + 16);
    int32_t t = hpslogcli::get32(h + 20);
    EXPECT_EQ(host32(h + 4), 24 + t);
    txt->assign(static_cast<size_t>(t), 0);
    return t >= 0 && readn(txt->data(), static_cast<size_t>(t));
  }
  // A reply with a plain header and an encoded body: its kind and plain body.
  bool encreply(int32_t *kind, std::vector<uint8_t> *body) {
    uint8_t h[20];
    if (!readn(h, 20)) return false;
    *kind = host32(h);
    int32_t total = host32(h + 4);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(h + 8), 4), "RPLY");
    EXPECT_EQ(host32(h + 12), 0);
    EXPECT_EQ(host32(h + 16), 0);
    if (total < 20) return false;
    size_t enc = static_cast<size_t>(hsenc64len(total - 20));
    body->assign(enc + 8, 0);
    if (!readn(body->data(), enc) || hsdec64k(body->data(), static_cast<int>(enc), total - 20) != 0) return false;
    body->resize(static_cast<size_t>(total - 20));
    return true;
  }
  // A reply sent plain (header in host order, body as is): all of its bytes, header included.
  bool plainreply(std::vector<uint8_t> *whole) {
    uint8_t h[20];
    if (!readn(h, 20)) return false;
    const int32_t total = host32(h + 4);
    if (total < 20 || total > (1 << 20)) return false;
    whole->assign(h, h + 20);
    whole->resize(static_cast<size_t>(total));
    return readn(whole->data() + 20, static_cast<size_t>(total - 20));
  }
  // '&': the listed (user, pid, port) entries.
  struct Ent {
    std::string user;
    int32_t pid, port;
  };
  bool listing(std::vector<Ent> *out, int32_t *total = nullptr) {
    std::vector<uint8_t> b;
    put32(b, nonce());
    int32_t kind = 0;
    std::vector<uint8_t> body;
    if (!request('&', b) || !encreply(&kind, &body) || kind != 47 || body.size() < 4) return false;
    int32_t n = hpslogcli::get32(body.data());
    if (total != nullptr) *total = static_cast<int32_t>(20 + body.size());
    if (n % 16 != 0 || static_cast<size_t>(n) + 4 != body.size()) return false;
    out->clear();
    for (int32_t i = 0; i < n / 16; i++) {
      const uint8_t *e = body.data() + 4 + 16 * i;
      out->push_back({std::string(reinterpret_cast<const char *>(e), 8), hpslogcli::get32(e + 8),
                      hpslogcli::get32(e + 12)});
    }
    return true;
  }
  bool readn(void *p, size_t n) {
    auto *c = static_cast<char *>(p);
    while (n > 0) {
      ssize_t r = recv(c_.sock(), c, n, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      c += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }

 private:
  Client c_;
};

// A request whose body is one text field (a big-endian length and the bytes).
inline bool textreq(Oper &o, int32_t code, const std::string &t) {
  std::vector<uint8_t> b;
  text(b, t);
  return o.request(code, b);
}

// A plain reply of one text: the header's fields, then the big-endian text length and the text (of any size).
struct PlainText {
  int32_t kind = 0, total = 0, status = 0, severity = 0;
  std::string magic, text;
};
inline bool plaintext(Oper &o, PlainText *p) {
  uint8_t h[24];
  if (!o.readn(h, 24)) return false;
  p->kind = host32(h);
  p->total = host32(h + 4);
  p->magic.assign(reinterpret_cast<char *>(h + 8), 4);
  p->status = host32(h + 12);
  p->severity = host32(h + 16);
  const int32_t t = hpslogcli::get32(h + 20);
  if (t < 0 || p->total != 24 + t) return false;
  p->text.assign(static_cast<size_t>(t), '\0');
  return o.readn(p->text.data(), static_cast<size_t>(t));
}

}  // namespace hpsoopcli
