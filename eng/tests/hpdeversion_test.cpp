// Server connection and login against the fake peer: the login request deciphered field by field for each
// login kind and method word, reply kinds, the level ladder, password-change outcomes, a rejected login,
// the record-level proxy and the validation login.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakepeer.h"
#include "hpdeopt.h"
#include "hpdereq.h"
#include "hpdeversion.h"
#include "optlex.h"
#include "vvgcb.h"
#include "xpprint.h"

namespace {

using fakepeer::BIG;
using fakepeer::Bytes;
using fakepeer::Peer;

void collect(void *user, int, const char *text, int32_t length) {
  static_cast<std::vector<std::string> *>(user)->emplace_back(text + 1, static_cast<size_t>(length - 1));
}

std::string pendingtext() {
  std::string all;
  const char *p;
  int32_t n;
  while (xpargnext(&p, &n) == 0) all.append(p, static_cast<size_t>(n));
  return all;
}

// The login request as the supervisor reads it.
struct Login {
  int32_t code = 0, total = 0;
  std::string user, password, host, newpw, group, osuser;
  int32_t flags = 0, nonce1 = 0, nonce2 = 0, method = 0, check = 0, kind = 0, last = -1;
  bool ok = false;
};

Login decode(const Bytes &b) {
  Login l;
  if (b.size() < 12) return l;
  l.code = static_cast<int32_t>(fakepeer::get32(b.data(), BIG));
  l.total = static_cast<int32_t>(fakepeer::get32(b.data() + 4, BIG));
  size_t off = 12;
  auto i32 = [&]() {
    int32_t v = off + 4 <= b.size() ? static_cast<int32_t>(fakepeer::get32(b.data() + off, BIG)) : 0;
    off += 4;
    return v;
  };
  auto text = [&]() {
    int32_t n = i32();
    if (n < 0 || off + static_cast<size_t>(n) > b.size()) return std::string("<bad>");
    std::string s(b.begin() + static_cast<long>(off), b.begin() + static_cast<long>(off) + n);
    off += static_cast<size_t>(n);
    return s;
  };
  l.user = text();
  l.flags = i32();
  l.password = text();
  l.nonce1 = i32();
  l.host = text();
  l.nonce2 = i32();
  l.method = i32();
  l.check = i32();
  l.newpw = text();
  l.group = text();
  l.kind = i32();
  if (off + 8 <= b.size()) l.osuser.assign(b.begin() + static_cast<long>(off), b.begin() + static_cast<long>(off) + 8);
  off += 8;
  l.last = i32();
  l.ok = off == b.size() && static_cast<size_t>(l.total) - 12 == b.size() - 12;
  return l;
}

Bytes text(const std::string &s) {
  Bytes b;
  fakepeer::put32(b, static_cast<uint32_t>(s.size()), BIG);
  fakepeer::puttext(b, s);
  return b;
}

// A login reply body of the given kind.
Bytes loginbody(uint32_t kind, int32_t expired, const std::string &group, int32_t proxyport,
                const std::string &token, int32_t connid) {
  Bytes b = text("welcome");
  for (int i = 0; i < 4; i++) fakepeer::put32(b, 7, BIG);
  fakepeer::put32(b, static_cast<uint32_t>(expired), BIG);
  Bytes g = text(group), t = text(token);
  b.insert(b.end(), g.begin(), g.end());
  fakepeer::put32(b, static_cast<uint32_t>(proxyport), BIG);
  b.insert(b.end(), t.begin(), t.end());
  if (kind != 26) {
    Bytes x = text("x"), y = text("yy");
    b.insert(b.end(), x.begin(), x.end());
    b.insert(b.end(), y.begin(), y.end());
    if (kind != 129) {
      fakepeer::put32(b, static_cast<uint32_t>(connid), BIG);
      fakepeer::put32(b, 0, BIG);
    }
  }
  return b;
}

Bytes greeting(const std::string &version, int32_t maint, int32_t level, const std::string &platform = "LNX     ") {
  Bytes g(60, 0);
  std::copy(version.begin(), version.end(), g.begin());
  std::copy(platform.begin(), platform.end(), g.begin() + 8);
  auto at = [&](size_t off, int32_t v) {
    for (int i = 0; i < 4; i++) g[off + static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (24 - 8 * i));
  };
  at(32, maint);
  at(36, 3);
  at(40, level);
  at(44, 4242);
  return g;
}

class Ver : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vvinit(), 0);
    xpsetsink(xpcurpcb(), collect, &lines_);
    pendingtext();
  }
  void TearDown() override {
    hpdesrvfree(server_);
    hpdeconfree(opts_);
    xpsetsink(xpcurpcb(), nullptr, nullptr);
  }
  // Options parsed from a LIBNAME string, HOST and SERV naming the peer.
  hpde_conopt_t *options(const Peer &peer, const std::string &more) {
    hpdeconfree(opts_);
    opts_ = nullptr;
    std::string all = "HOST='127.0.0.1' SERV='" + peer.service() + "' " + more;
    optlex_t *lex = optlexnew();
    optlexset(lex, all.c_str());
    EXPECT_EQ(hpdeoptloop(lex, &opts_, nullptr, nullptr), 0) << all;
    optlexfree(lex);
    return opts_;
  }
  hs_rc_t version(hpde_conopt_t *o) {
    hpdesrvfree(server_);
    server_ = nullptr;
    return hpdeversion(&anchor_, o, &server_);
  }
  bool saw(const std::string &t) const {
    for (const auto &l : lines_)
      if (l.find(t) != std::string::npos) return true;
    return false;
  }

  std::vector<std::string> lines_;
  hpde_anchor_t anchor_{};
  hpde_conopt_t *opts_ = nullptr;
  hpde_server_t *server_ = nullptr;
};

TEST_F(Ver, LoginRequestFieldByField) {
  char me[129];
  hpdeusername(me, sizeof me);
  std::string me8 = std::string(me).substr(0, 8);
  me8.resize(8, ' ');
  struct Case {
    std::string opts;
    int32_t kind, method, flags;
    std::string user, password, newpw, group, osuser;
  } cases[] = {
      {"USER='alice' PASSWORD='pw1'", 0, 0, 0x50000, "alice", "pw1", "", "", me8},
      {"USER='bob' PASSWORD='p' LOCKING=YES", 1, 0, 0x50000, "bob", "p", "", "", me8},
      {"USER='c' ACLSPECIAL=YES ACLGRP='grp' OSUSER='osu'", 0, 1, 0x50000, "c", "", "", "GRP", "osu     "},
      {"ACLSPECIAL=YES TRUST=YES", 0, -1, 0x50000, me, "", "", "", me8},
      {"USER='d' TRUST=YES", 0, -2, 0x50000, "d", "", "", "", me8},
      {"USER='e' DEBUG=YES", 0, 0, 0x50001, "e", "", "", "", me8},
      {"USER='f' DEBUG=CORE ALTPATH=YES", 0, 0, 0x50007, "f", "", "", "", me8},
      {"USER='g' PASSWORD='old' NEWPASSWORD='new'", 0, 0, 0x50000, "g", "old", "new", "", me8},
  };
  for (const auto &c : cases) {
    Peer peer;
    peer.accept().nonce(0x5A5A1234).recvenc();
    peer.send(fakepeer::encreply(144, loginbody(144, 0, "EFFGRP", 0, "tok", 77), 0));
    peer.send(greeting("5.2 ", 0, 52));
    peer.start();
    hpde_conopt_t *o = options(peer, c.opts);
    ASSERT_EQ(version(o), 0) << c.opts;
    auto got = peer.received();
    ASSERT_EQ(got.size(), 1u);
    Login l = decode(got[0]);
    EXPECT_TRUE(l.ok) << c.opts;
    EXPECT_EQ(l.code, 24);
    EXPECT_EQ(l.kind, c.kind) << c.opts;
    EXPECT_EQ(l.method, c.method) << c.opts;
    EXPECT_EQ(l.flags, c.flags) << c.opts;
    EXPECT_EQ(l.user, c.user) << c.opts;
    EXPECT_EQ(l.password, c.password) << c.opts;
    EXPECT_EQ(l.newpw, c.newpw) << c.opts;
    EXPECT_EQ(l.group, c.group) << c.opts;
    EXPECT_EQ(l.osuser, c.osuser) << c.opts;
    EXPECT_EQ(l.nonce1, 0x5A5A1234);
    EXPECT_EQ(l.nonce2, 0x5A5A1234);
    EXPECT_EQ(l.check, 0);
    EXPECT_EQ(l.last, 0);
    EXPECT_FALSE(l.host.empty());
    // What the reply and the greeting leave.
    EXPECT_STREQ(o->aclgrp, "EFFGRP");
    EXPECT_EQ(std::string(o->token, o->tokenlen), "tok");
    EXPECT_EQ(o->connid, 77);
    EXPECT_EQ(o->level, 52);
    EXPECT_EQ(server_->level, 52);
    EXPECT_EQ(std::string(server_->platform, 8), "LNX     ");
    EXPECT_EQ(std::string(o->version, 4), "5.2 ");
    EXPECT_EQ(server_->recordlevel, c.kind == 1 ? 1 : 0);
    EXPECT_EQ(server_->mismatch, 0);
    EXPECT_NE(server_->login, nullptr);
  }
  EXPECT_TRUE(saw("VORNBASE will be loaded from ALTBINPATH"));
}

TEST_F(Ver, ValidationLoginIsKindTwoAndClosed) {
  Peer peer;
  peer.accept().nonce(9).recvenc();
  peer.send(fakepeer::encreply(144, loginbody(144, 0, "", 0, "t", 4711), 0)).recvall();
  peer.start();
  hpde_conopt_t *o = options(peer, "USER='v'");
  hpde_server_t s{};
  std::snprintf(s.host, sizeof s.host, "127.0.0.1");
  std::snprintf(s.service, sizeof s.service, "%s", peer.service().c_str());
  EXPECT_EQ(hpdesrvcheck(o, &s), 0);
  auto got = peer.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(decode(got[0]).kind, 2);
  EXPECT_TRUE(got[1].empty());  // the connection was closed again
  EXPECT_EQ(o->validating, 0);
  EXPECT_EQ(o->connid, 4711);
}

TEST_F(Ver, ReplyKindsAndConnectionId) {
  struct {
    uint32_t kind;
    int32_t connid;
  } cases[] = {{26, 0}, {129, 0}, {144, 99}, {150, 99}};
  for (const auto &c : cases) {
    Peer peer;
    peer.accept().nonce(1).recvenc();
    peer.send(fakepeer::encreply(c.kind, loginbody(c.kind, 0, "G", 0, "tk", 99), 0));
    peer.send(greeting("5.2 ", 0, 52));
    peer.start();
    hpde_conopt_t *o = options(peer, "USER='u'");
    o->connid = 5;
    ASSERT_EQ(version(o), 0) << c.kind;
    EXPECT_EQ(o->connid, c.connid) << c.kind;
    EXPECT_EQ(std::string(o->token, o->tokenlen), "tk") << c.kind;
  }
}

TEST_F(Ver, LevelLadder) {
  struct {
    const char *version;
    int32_t maint, level, want;
  } cases[] = {{"4.40", 1, 0, -1}, {"4.40", 2, 0, 12}, {"4.50", 0, 0, 13}, {"4.50", 9, 0, 13},
               {"4.30", 5, 0, -1}, {"5.2 ", 0, 52, 52}, {"5.2 ", 0, 53, -1}, {"5.1 ", 0, 40, 40},
               {"5.2 ", 0, -1, -1}};
  for (const auto &c : cases) {
    hpde_greeting_t g{};
    Bytes raw = greeting(c.version, c.maint, c.level);
    hpdegreeting(raw.data(), &g);
    EXPECT_EQ(hpdelevel(&g), c.want) << c.version << ' ' << c.maint << ' ' << c.level;
  }
  // A mismatch is a warning: (2,95) names both versions, the record is made with level -1.
  Peer peer;
  peer.accept().nonce(1).recvenc();
  peer.send(fakepeer::encreply(144, loginbody(144, 0, "", 0, "", 0), 0));
  peer.send(greeting("6.0 ", 0, 53));
  peer.start();
  hpde_conopt_t *o = options(peer, "USER='u'");
  ASSERT_EQ(version(o), 0);
  EXPECT_EQ(server_->mismatch, 1);
  EXPECT_EQ(server_->level, -1);
  EXPECT_EQ(o->level, -1);
  EXPECT_TRUE(saw("version 6.0")) << lines_.back();
  EXPECT_TRUE(saw("version 5.2")) << lines_.back();
}

// Outcomes of a new password sent with the login, and of the password-change request after an expired one.
TEST_F(Ver, PasswordChangeOutcomes) {
  struct Case {
    std::string opts;
    bool expired;
    int32_t status;
    hs_rc_t rc;
    std::vector<std::string> msgs;
  } cases[] = {
      {"NEWPASSWORD='n'", false, 1, HPDE_RC_FAILED, {"same as the old", "was not changed"}},
      {"NEWPASSWORD='n'", false, 2, HPDE_RC_FAILED, {"failed to change", "was not changed"}},
      {"NEWPASSWORD='n'", false, 3, HPDE_RC_FAILED, {"no write access", "was not changed"}},
      {"NEWPASSWORD='n'", false, 4, HPDE_RC_FAILED, {"password rules", "was not changed"}},
      {"NEWPASSWORD='n'", false, 0, 0, {"password was changed"}},
      {"PROMPT=YES NEWPASSWORD='n'", true, 1, HPDE_RC_FAILED, {"same as the old", "expired password was not"}},
      {"PROMPT=YES NEWPASSWORD='n'", true, 2, HPDE_RC_FAILED, {"failed to change", "expired password was not"}},
      {"PROMPT=YES NEWPASSWORD='n'", true, 3, HPDE_RC_FAILED, {"no write access", "password was not changed"}},
      {"PROMPT=YES NEWPASSWORD='n'", true, 4, HPDE_RC_FAILED, {"password rules", "password was not changed"}},
      {"PROMPT=YES NEWPASSWORD='n'", true, 0, 0, {"password was changed"}},
  };
  for (const auto &c : cases) {
    lines_.clear();
    Peer peer;
    peer.accept().nonce(3).recvenc();
    if (c.expired) {
      // The login reply says the password expired; its status is not an outcome here.
      peer.send(fakepeer::encreply(144, loginbody(144, 1, "", 0, "", 0), 0));
      peer.recvenc();
      // The change reply as the supervisor sends it: the 20-byte header and the enciphered empty body (4
      // bytes), then the greeting, which must be read from its first byte.
      peer.send(fakepeer::encreply(49, {}, static_cast<uint32_t>(c.status), false));
    } else {
      peer.send(fakepeer::encreply(144, loginbody(144, 0, "", 0, "", 0), static_cast<uint32_t>(c.status)));
    }
    if (c.rc == 0) {
      peer.send(greeting("5.2 ", 0, 52));
    } else {
      peer.recvall();
    }
    peer.start();
    hpde_conopt_t *o = options(peer, "USER='pat' PASSWORD='old' " + c.opts);
    hpde_server_t *s = nullptr;
    hs_rc_t rc = hpdeversion(&anchor_, o, &s);
    EXPECT_EQ(rc, c.rc) << c.opts << ' ' << c.status;
    hpdesrvfree(s);
    for (const auto &m : c.msgs) EXPECT_TRUE(saw(m)) << c.opts << ' ' << c.status << ": " << m;
    auto got = peer.received();
    if (c.expired) {
      ASSERT_GE(got.size(), 2u);
      // The change request: nonce, user, new password; the old password is cleared from the options.
      const Bytes &q = got[1];
      ASSERT_EQ(q.size(), 12u + 4 + 4 + 3 + 4 + 1);
      EXPECT_EQ(fakepeer::get32(q.data(), BIG), 49u);
      EXPECT_EQ(fakepeer::get32(q.data() + 12, BIG), 3u);
      EXPECT_EQ(std::string(q.begin() + 20, q.begin() + 23), "pat");
      EXPECT_EQ(std::string(q.begin() + 27, q.end()), "n");
      EXPECT_STREQ(o->password, "");
    }
  }
}

TEST_F(Ver, RejectedAndExpiredWithoutPrompt) {
  {
    // The supervisor closes after the login: (2,91) with the user.
    Peer peer;
    peer.accept().nonce(3).recvenc().hangup();
    peer.start();
    hpde_conopt_t *o = options(peer, "USER='mallory' PASSWORD='wrong'");
    EXPECT_EQ(version(o), HPDE_RC_FAILED);
    EXPECT_NE(pendingtext().find("rejected the login of user mallory"), std::string::npos);
    EXPECT_EQ(server_, nullptr);
  }
  {
    Peer peer;
    peer.accept().nonce(3).recvenc();
    peer.send(fakepeer::encreply(144, loginbody(144, 1, "", 0, "", 0), 0)).recvall();
    peer.start();
    hpde_conopt_t *o = options(peer, "USER='old' PASSWORD='x'");
    EXPECT_EQ(version(o), HPDE_RC_FAILED);
    EXPECT_TRUE(saw("expired and no new password"));
    EXPECT_NE(pendingtext().find("rejected the login of user old"), std::string::npos);
  }
}

// LOCKING=YES with a proxy port: one byte to the supervisor, the session token to the proxy, whose
// connection then carries the greeting and replaces the supervisor's.
TEST_F(Ver, RecordLevelProxyRedirect) {
  Peer proxy;
  proxy.accept().send({1}).recv(5).send(greeting("5.2 ", 0, 52, "SOL-x64 "));
  proxy.start();
  Peer sup;
  sup.accept().nonce(3).recvenc();
  sup.send(fakepeer::encreply(144, loginbody(144, 0, "", proxy.port(), "TOKEN", 0), 0)).recv(1).recvall();
  sup.start();
  hpde_conopt_t *o = options(sup, "USER='r' LOCKING=YES");
  ASSERT_EQ(version(o), 0);
  auto s = sup.received();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(decode(s[0]).kind, 1);
  EXPECT_EQ(s[1].size(), 1u);
  auto p = proxy.received();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(std::string(p[0].begin(), p[0].end()), "TOKEN");
  EXPECT_EQ(std::string(server_->platform, 8), "SOL-x64 ");
  EXPECT_EQ(server_->recordlevel, 1);
}

TEST(VerConn, SupervisorConnectionSettings) {
  struct {
    int32_t rpcsize;
    int64_t want;
  } cases[] = {{0, 2736}, {1000, 2736}, {10000, 10000}};
  for (const auto &c : cases) {
    hpde_conopt_t o{};
    o.rpcsize = c.rpcsize;
    hpde_conn_t conn{};
    int32_t word = 0;
    char host[] = "h", serv[] = "s";
    hpdesupconn(&conn, host, serv, &o, &word, nullptr);
    EXPECT_EQ(conn.recsize, c.want);
    EXPECT_EQ(conn.stagereq, c.want);
    EXPECT_EQ(conn.rcvmode, HPDE_RM_LENGTH);
    EXPECT_EQ(conn.bufflags, 3);
    EXPECT_EQ(word, -1);
  }
}

}  // namespace
