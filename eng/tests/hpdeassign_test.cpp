// Library assign and deassign against the fake peer: the assign request field by field, the reply's texts in
// the handle and the outputs, the library's own connection with the check value, sharing of server records
// (use counts, DISCONNECT), re-assign, refusals before any request, termination with a library assigned.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakepeer.h"
#include "hpdeassign.h"
#include "hpdeentry.h"
#include "hpdeopt.h"
#include "hpdereq.h"
#include "hsglobal.h"
#include "optlex.h"
#include "vvgcb.h"
#include "xhlib.h"
#include "xpprint.h"

namespace {

using fakepeer::BIG;
using fakepeer::Bytes;
using fakepeer::LITTLE;
using fakepeer::Peer;

void collect(void *user, int, const char *text, int32_t length) {
  static_cast<std::vector<std::string> *>(user)->emplace_back(text + 1, static_cast<size_t>(length - 1));
}

void text(Bytes &b, const std::string &s) {
  fakepeer::put32(b, static_cast<uint32_t>(s.size()), BIG);
  fakepeer::puttext(b, s);
}

Bytes loginreply() {
  Bytes b;
  text(b, "hi");
  for (int i = 0; i < 5; i++) fakepeer::put32(b, 0, BIG);
  text(b, "GRPX");
  fakepeer::put32(b, 0, BIG);
  text(b, "TOK");
  text(b, "");
  text(b, "");
  fakepeer::put32(b, 0, BIG);
  fakepeer::put32(b, 0, BIG);
  return fakepeer::encreply(144, b, 0);
}

Bytes greeting() {
  Bytes g(60, 0);
  std::string v = "5.2 ", p = "LNX     ";
  std::copy(v.begin(), v.end(), g.begin());
  std::copy(p.begin(), p.end(), g.begin() + 8);
  g[43] = 52;
  return g;
}

// The assign reply: message block, id, texts, free space, words, number, server text, port, words, trailer.
Bytes assignreply(int32_t id, int32_t port, bool trailer) {
  Bytes b = fakepeer::msgblock("");
  fakepeer::put32(b, static_cast<uint32_t>(id), BIG);
  text(b, "/data/dom");
  text(b, "/m");
  text(b, "/i");
  text(b, "/d");
  fakepeer::put64(b, 12345);
  fakepeer::put32(b, 1, BIG);
  fakepeer::put32(b, 2, BIG);
  fakepeer::put32(b, 5400, BIG);
  text(b, "SRVTEXT");
  fakepeer::put32(b, static_cast<uint32_t>(port), BIG);
  fakepeer::put32(b, 0, BIG);
  fakepeer::put32(b, 77, BIG);
  if (trailer) text(b, "TRAIL");
  return fakepeer::reply(trailer ? 143 : 0, b, 0, 0, LITTLE);
}

Bytes okreply() { return fakepeer::reply(143, fakepeer::msgblock(""), 0, 0, LITTLE); }

struct Assigned {
  hs_rc_t rc = -1;
  char *path = nullptr;
  int32_t pathlen = 0, flags = 0, caps = 0, traillen = 0;
  void *attrs = nullptr;
  int64_t srvtext = 0, trail = 0;
};

class Assign : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vvinit(), 0);
    ASSERT_EQ(hsgblinit(), 0);
    xpsetsink(xpcurpcb(), collect, &lines_);
    xh_engblk_t block{};
    int32_t result = 0;
    block.result = &result;
    ASSERT_EQ(vorneng(12, &block), 0);
    anchor_ = static_cast<hpde_anchor_t *>(block.anchor);
    vector_ = block.vector;
  }
  void TearDown() override {
    if (anchor_ != nullptr) hpdeterm(anchor_);
    xmfree(XM_POOL_PROCESS, vector_, -1);
    xpsetsink(xpcurpcb(), nullptr, nullptr);
  }
  hpde_conopt_t *options(const std::string &text) {
    hpde_conopt_t *o = nullptr;
    optlex_t *lex = optlexnew();
    optlexset(lex, text.c_str());
    EXPECT_EQ(hpdeoptloop(lex, &o, anchor_, nullptr), 0) << text;
    optlexfree(lex);
    return o;
  }
  Assigned assign(const char *libref, const std::string &path, hpde_conopt_t *o, int32_t flags = 0) {
    Assigned a;
    std::string p = path;
    a.path = p.empty() ? nullptr : p.data();
    a.pathlen = static_cast<int32_t>(p.size());
    a.flags = flags;
    a.attrs = const_cast<int16_t *>(hpde_engattr);
    a.rc = hpdeassign(anchor_, libref, "VORN", &a.path, &a.pathlen, o, &a.flags, &a.attrs, &a.srvtext, &a.caps,
                      &a.trail, &a.traillen);
    return a;
  }
  bool saw(const std::string &t) const {
    for (const auto &l : lines_)
      if (l.find(t) != std::string::npos) return true;
    return false;
  }

  std::vector<std::string> lines_;
  hpde_anchor_t *anchor_ = nullptr;
  void *vector_ = nullptr;
};

TEST_F(Assign, RequestRepliesAndOwnConnection) {
  Peer lib;
  lib.accept().send({1}).recv(4).recvframe(LITTLE).send(okreply()).recvall();
  lib.start();
  Peer sup;
  sup.accept().nonce(5).recvenc().send(loginreply()).send(greeting()).recvframe(LITTLE);
  sup.send(assignreply(31, lib.port(), true)).recvall();
  sup.start();
  hpde_conopt_t *o = options("HOST='127.0.0.1' SERV='" + sup.service() +
                             "' USER='u1' DISCONNECT=YES BACKUP=YES CREATE=YES ENCODING=20 TRUNCWARN=YES ACLRES='r1' ACLREAD=YES "
                             "INDEXPATH=('/ix') LOCALE='de_DE'");
  o->check = 0x1234;  // as a lookup would have left it
  Assigned a = assign("MYLIB", "/data/dom", o);
  ASSERT_EQ(a.rc, 0) << (lines_.empty() ? "" : lines_.back());
  EXPECT_EQ(std::string(a.path, a.pathlen).substr(std::string(a.path, a.pathlen).find(':')), ":5400/data/dom");
  EXPECT_EQ(a.flags, 5);
  EXPECT_EQ(a.caps, 0x200);
  EXPECT_STREQ(reinterpret_cast<const char *>(a.srvtext), "SRVTEXT");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(a.trail), a.traillen), "TRAIL");
  hpde_lib_t *h = hpdelibfind(anchor_, "MYLIB");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(a.attrs, static_cast<void *>(h->attrs));
  EXPECT_EQ(h->encoding, 20);
  EXPECT_EQ(h->id, 31);
  EXPECT_EQ(h->wordC, 77);
  EXPECT_EQ(h->consport, 77);  // the word names the console of the library's own server
  EXPECT_EQ(h->consknown, 1);
  EXPECT_EQ(h->ownconn, 1);
  EXPECT_EQ(h->samemachine, 1);  // 127.0.0.1 on both ends
  EXPECT_EQ(h->server->uses, 1);
  EXPECT_NE(h->conn, h->server->login);
  EXPECT_TRUE(saw("is connected to the")) << lines_.back();
  EXPECT_EQ(hpchelda(anchor_, "MYLIB"), 0);
  EXPECT_EQ(hpdelibfind(anchor_, "MYLIB"), nullptr);
  hpdeconfree(o);

  // The assign request as the server reads it.
  auto s = sup.received();
  ASSERT_EQ(s.size(), 3u);
  const Bytes &q = s[1];
  EXPECT_EQ(fakepeer::get32(q.data(), LITTLE), 0u);  // method 0 in the server's byte order
  EXPECT_EQ(fakepeer::get32(q.data() + 4, LITTLE), q.size());
  size_t off = 12;
  auto i32 = [&]() {
    uint32_t v = fakepeer::get32(q.data() + off, BIG);
    off += 4;
    return static_cast<int32_t>(v);
  };
  auto txt = [&]() {
    int32_t n = i32();
    std::string t(q.begin() + static_cast<long>(off), q.begin() + static_cast<long>(off) + n);
    off += static_cast<size_t>(n);
    return t;
  };
  auto raw = [&](size_t n) {
    std::string t(q.begin() + static_cast<long>(off), q.begin() + static_cast<long>(off + n));
    off += n;
    return t;
  };
  EXPECT_EQ(raw(8), "MYLIB   ");
  EXPECT_EQ(txt(), "/data/dom");
  EXPECT_EQ(txt(), "( '/ix' )");
  EXPECT_EQ(txt(), "");
  EXPECT_EQ(txt(), "");
  EXPECT_EQ(i32(), 2736);
  EXPECT_EQ(i32(), 2);  // CREATE
  EXPECT_EQ(i32(), 1);  // ACLREAD=YES
  EXPECT_EQ(i32(), 0);
  EXPECT_EQ(i32(), 32);
  EXPECT_EQ(raw(32), std::string("r1      ") + std::string(24, '\0'));
  EXPECT_EQ(raw(8), std::string(8, '\0'));
  EXPECT_EQ(i32(), 1);
  EXPECT_EQ(i32(), 1);  // backup
  raw(8);               // the process's user
  EXPECT_EQ(i32(), 8 | 0x10);
  EXPECT_EQ(raw(32), std::string(32, ' '));
  EXPECT_EQ(i32(), 0);
  EXPECT_EQ(i32(), 20);
  EXPECT_EQ(raw(32), "de_DE" + std::string(27, ' '));
  EXPECT_EQ(txt(), "");
  EXPECT_EQ(txt(), "TOK");
  EXPECT_EQ(i32(), 0);
  EXPECT_EQ(i32(), 0);
  for (int i = 0; i < 6; i++) EXPECT_EQ(txt(), "");
  EXPECT_EQ(i32(), 0x1234);  // the connection token: the check value, sent again on the library connection
  EXPECT_EQ(off, q.size());
  EXPECT_EQ(q.size(), 200u + 9 + 9 + 32 + 3);
  // The library connection: the check value, then the deassign with the handle id.
  auto l = lib.received();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(fakepeer::get32(l[0].data(), BIG), 0x1234u);
  ASSERT_EQ(l[1].size(), 16u);
  EXPECT_EQ(fakepeer::get32(l[1].data(), LITTLE), 1u);
  EXPECT_EQ(fakepeer::get32(l[1].data() + 12, BIG), 31u);
}

// The assign request's last field is the connection token, and the library connection carries exactly that
// value: the lookup's check value, or 0 for a library found without a lookup (the server reads the 4 bytes
// in either case and compares them with the field).
TEST_F(Assign, ConnectionTokenMatchesTheLibraryConnection) {
  for (int32_t check : {0x1234, 0}) {
    Peer lib;
    lib.accept().send({1}).recv(4).recvframe(LITTLE).send(okreply()).recvall();
    lib.start();
    Peer sup;
    sup.accept().nonce(5).recvenc().send(loginreply()).send(greeting()).recvframe(LITTLE);
    sup.send(assignreply(31, lib.port(), true)).recvall();
    sup.start();
    hpde_conopt_t *o = options("HOST='127.0.0.1' SERV='" + sup.service() + "' USER='u1' DISCONNECT=YES");
    o->check = check;
    Assigned a = assign("MYLIB", "/data/dom", o);
    ASSERT_EQ(a.rc, 0) << check;
    EXPECT_EQ(hpchelda(anchor_, "MYLIB"), 0);
    hpdeconfree(o);
    auto s = sup.received();
    ASSERT_EQ(s.size(), 3u);
    const Bytes &q = s[1];
    ASSERT_GE(q.size(), 16u);
    EXPECT_EQ(static_cast<int32_t>(fakepeer::get32(q.data() + q.size() - 4, BIG)), check);
    auto l = lib.received();
    ASSERT_GE(l.size(), 1u);
    ASSERT_EQ(l[0].size(), 4u) << check;
    EXPECT_EQ(static_cast<int32_t>(fakepeer::get32(l[0].data(), BIG)), check);
  }
}

// Two libraries of one user share a server record; DISCONNECT=YES ends it with the last deassign; a reply of
// kind 0 has no trailer; re-assign shares the handle; an unknown libref and ACL options without ACLRES fail
// before any request.
TEST_F(Assign, SharingReassignAndRefusals) {
  Peer sup;
  sup.accept().nonce(5).recvenc().send(loginreply()).send(greeting());
  sup.recvframe(LITTLE).send(assignreply(1, 0, false));
  sup.recvframe(LITTLE).send(assignreply(2, 0, true));
  sup.recvframe(LITTLE).send(okreply());
  sup.recvframe(LITTLE).send(okreply()).recvall();
  sup.start();
  const std::string base = "HOST='127.0.0.1' SERV='" + sup.service() + "' USER='u2' DISCONNECT=YES";
  hpde_conopt_t *o1 = options(base), *o2 = options(base);
  Assigned a1 = assign("L1", "/a", o1);
  ASSERT_EQ(a1.rc, 0);
  EXPECT_EQ(a1.traillen, 0);
  Assigned a2 = assign("L2", "/b", o2);
  ASSERT_EQ(a2.rc, 0);
  hpde_lib_t *h1 = hpdelibfind(anchor_, "L1"), *h2 = hpdelibfind(anchor_, "L2");
  ASSERT_NE(h1, nullptr);
  ASSERT_NE(h2, nullptr);
  EXPECT_EQ(h1->server, h2->server);
  EXPECT_EQ(h1->server->uses, 2);
  EXPECT_EQ(h1->conn, h1->server->login);  // no own connection offered

  // Re-assign by libref: no request, the same server record, a third use.
  Assigned r = assign("L3", "L1", nullptr, 1);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.flags, 5);
  EXPECT_EQ(std::string(r.path, r.pathlen), std::string(a1.path, a1.pathlen));
  EXPECT_EQ(h1->server->uses, 3);
  EXPECT_EQ(assign("L4", "NOSUCH", nullptr, 2).rc, HPDE_RC_NOLIBREF);
  hpde_conopt_t *o3 = options("HOST='127.0.0.1' SERV='" + sup.service() + "' USER='u2' ACLWRITE=NO");
  EXPECT_EQ(assign("L5", "/c", o3).rc, HPDE_RC_FAILED);
  EXPECT_TRUE(saw("ACL permission options need ACLRES"));
  hpde_conopt_t *o4 = options("USER='u2'");
  EXPECT_EQ(assign("L6", "/c", o4).rc, HPDE_RC_FAILED);
  EXPECT_TRUE(saw("server node name is missing"));
  EXPECT_EQ(assign("L7", "", nullptr).rc, HPDE_RC_NOPATH);
  EXPECT_EQ(assign("L8", "(a b)", o4).rc, HPDE_RC_FAILED);

  // Deassigns: the original stays while its copy is assigned; the record goes with the last use.
  EXPECT_EQ(hpchelda(anchor_, "L1"), 0);
  EXPECT_EQ(hpdelibfind(anchor_, "L1"), nullptr);
  EXPECT_EQ(h2->server->uses, 3);
  EXPECT_EQ(hpchelda(anchor_, "L3"), 0);  // the copy: then the original's own deassign request
  EXPECT_EQ(h2->server->uses, 1);
  EXPECT_FALSE(saw("has been disconnected"));
  EXPECT_EQ(hpchelda(anchor_, "L2"), 0);
  EXPECT_TRUE(saw("User u2 has been disconnected from the server at 127.0.0.1"));
  EXPECT_EQ(anchor_->servers, nullptr);
  EXPECT_EQ(hpchelda(anchor_, "L2"), 0);  // nothing left: 0
  auto got = sup.received();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(fakepeer::get32(got[3].data() + 12, BIG), 1u);  // YHELDA of L1 (after L3 went)
  EXPECT_EQ(fakepeer::get32(got[4].data() + 12, BIG), 2u);
  EXPECT_TRUE(got[5].empty());
  for (auto *o : {o1, o2, o3, o4}) hpdeconfree(o);
}

TEST_F(Assign, TerminationLeavesTheDeassignOnlyTheHandle) {
  Peer sup;
  sup.accept().nonce(5).recvenc().send(loginreply()).send(greeting()).recvframe(LITTLE);
  sup.send(assignreply(9, 0, true)).recvall();
  sup.start();
  hpde_conopt_t *o = options("HOST='127.0.0.1' SERV='" + sup.service() + "' USER='t'");
  ASSERT_EQ(assign("TL", "/t", o).rc, 0);
  hpde_anchor_t *dead = anchor_;
  EXPECT_EQ(hpdeterm(anchor_), 0);
  anchor_ = nullptr;
  EXPECT_EQ(hpchelda(dead, "TL"), 0);  // no request: the connection went with the engine
  EXPECT_EQ(hpdelibfind(dead, "TL"), nullptr);
  auto got = sup.received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[2].empty());
  hpdeconfree(o);
}

}  // namespace
