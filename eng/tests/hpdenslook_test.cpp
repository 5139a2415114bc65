// Name-server lookup against the fake peer: the request deciphered (no trailing blanks, no password), the
// reply's fields by status and kind, the project directory of PUBLIC domains, and the failures' messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakepeer.h"
#include "hpdenslook.h"
#include "hpdeopt.h"
#include "optlex.h"
#include "vvgcb.h"
#include "xpprint.h"

namespace {

using fakepeer::BIG;
using fakepeer::Bytes;
using fakepeer::Peer;

// Drops the first character of each printed line, so the collected text starts at its second one.
// The length must be at least 1, or the size would wrap around.
void collect(void *user, int, const char *text, int32_t length) {
  static_cast<std::vector<std::string> *>(user)->emplace_back(text + 1, static_cast<size_t>(length - 1));
}

// Reading empties the queue: each call returns only what was queued since the last one. SetUp uses
// this to discard leftovers, and the loop in Failures to see one case's message at a time.
std::string pendingtext() {
  std::string all;
  const char *p;
  int32_t n;
  while (xpargnext(&p, &n) == 0) all.append(p, static_cast<size_t>(n));
  return all;
}

// An empty string still takes four zero bytes, its length, so the fields after it keep their
// places.
void text(Bytes &b, const std::string &s) {
  fakepeer::put32(b, static_cast<uint32_t>(s.size()), BIG);
  fakepeer::puttext(b, s);
}

// A lookup reply body; `full` adds the fields after the attribute flags.
Bytes body(const std::string &path, uint32_t attrs, bool full) {
  // The fields carry no tags, so their order here is the layout. A path of "/d" becomes the length
  // 2 and two bytes.
  Bytes b;
  text(b, path);
  text(b, "sup.host");
  fakepeer::put32(b, 5190, BIG);
  text(b, "SOPT");
  text(b, "PROMPT=YES");
  fakepeer::put32(b, 0x0BADCAFE, BIG);  // check value
  // Fixed at eight bytes with no length in front, unlike the strings around it.
  fakepeer::puttext(b, "DOMVALUE");
  fakepeer::put32(b, 9, BIG);   // the name server's level
  fakepeer::put32(b, 17, BIG);  // lookup word
  fakepeer::put32(b, 21, BIG);  // word A
  fakepeer::put32(b, 2, BIG);   // backup
  fakepeer::put32(b, attrs, BIG);
  if (full) {
    fakepeer::put32(b, 1, BIG);   // Hadoop domain
    fakepeer::put32(b, 33, BIG);  // word B
    text(b, "conf");
    // An empty text is expected back as a null pointer, not as "": of the six texts, numbers 1, 3
    // and 4, counted from 0, are empty.
    text(b, "");
    text(b, "huser");
    text(b, "");
    text(b, "");
    text(b, "/acl");
  }
  return b;
}

class Ns : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vvinit(), 0);
    xpsetsink(xpcurpcb(), collect, &lines_);
    pendingtext();
  }
  // The sink holds the address of lines_, which dies with the fixture, so it is detached here.
  void TearDown() override {
    hpdelookfree(&l_);
    hpdeconfree(o_);
    xpsetsink(xpcurpcb(), nullptr, nullptr);
  }
  // Can be called repeatedly in one test: the last result and options are freed first, and l_ is
  // reset so that no field of an earlier reply can pass for a new one. The domain goes in with
  // length -1 and any trailing blanks left on. The reply's host name lands in host_.
  hs_rc_t lookup(Peer &peer, const std::string &opts, const char *domain) {
    hpdelookfree(&l_);
    hpdeconfree(o_);
    o_ = nullptr;
    std::string all = "HOST='127.0.0.1' SERV='" + peer.service() + "' " + opts;
    optlex_t *lex = optlexnew();
    optlexset(lex, all.c_str());
    EXPECT_EQ(hpdeoptloop(lex, &o_, nullptr, nullptr), 0);
    optlexfree(lex);
    l_ = hpde_lookup_t{};
    l_.domain = domain;
    l_.domainlen = -1;
    l_.group = "GRP";
    l_.host = host_;
    return hpdenscon(nullptr, o_, &l_);
  }
  // lines_ is not emptied between lookups, so a match may come from any earlier lookup of the same
  // test.
  bool saw(const std::string &t) const {
    for (const auto &l : lines_)
      if (l.find(t) != std::string::npos) return true;
    return false;
  }

  std::vector<std::string> lines_;
  hpde_conopt_t *o_ = nullptr;
  hpde_lookup_t l_{};
  char host_[129] = {};
};

TEST_F(Ns, RequestCarriesNoPasswordNorTrailingBlanks) {
  Peer peer;
  peer.accept().nonce(0x01020304).recvenc();
  peer.send(fakepeer::encreply(144, body("/d", 0, true), 3)).recvall();
  peer.start();
  ASSERT_EQ(lookup(peer, "USER='nsuser' PASSWORD='topsecret'", "DOM   "), 0);
  auto got = peer.received();
  ASSERT_EQ(got.size(), 2u);
  const Bytes &q = got[0];
  EXPECT_EQ(fakepeer::get32(q.data(), BIG), 91u);
  // The fields are read from byte 12 on. Both lambdas move off forward, so the expectations below
  // must stay in the order of the fields. The first field is the peer's nonce, sent back.
  size_t off = 12;
  auto i32 = [&]() {
    uint32_t v = fakepeer::get32(q.data() + off, BIG);
    off += 4;
    return v;
  };
  auto txt = [&]() {
    uint32_t n = i32();
    std::string s(q.begin() + static_cast<long>(off), q.begin() + static_cast<long>(off + n));
    off += n;
    return s;
  };
  EXPECT_EQ(i32(), 0x01020304u);
  EXPECT_EQ(txt(), "DOM");
  EXPECT_EQ(txt(), "GRP");
  EXPECT_EQ(txt(), "nsuser");
  EXPECT_EQ(txt(), "");  // the password is not sent
  // The last text only has to be present; its content is not fixed. The next check then shows that
  // no bytes follow it.
  EXPECT_FALSE(txt().empty());
  EXPECT_EQ(off, q.size());
  EXPECT_EQ(std::string(q.begin(), q.end()).find("topsecret"), std::string::npos);
  EXPECT_TRUE(got[1].empty());  // closed after the lookup
}

// Bit 0x80 of attrs lets PROJDIR apply. It is appended without a separator: "/d" and "/p" give
// "/d/p", but "/d" and "p" give "/dp". Without the bit the path stays "/d" and a note is printed.
// With 0x41 dynlock and domswitch are both 1, with 0x80 alone both are 0.
TEST_F(Ns, RepliesByStatusAndKind) {
  struct Case {
    uint32_t kind, status, attrs;
    bool full;
    std::string projdir, path;
    int32_t wordA, backup, dynlock, domswitch, wordB;
    bool hadoop;
  } cases[] = {
      {144, 3, 0xC1, true, "", "/d", 21, 2, 1, 1, 33, true},
      {144, 3, 0x80, true, "PROJDIR='/p'", "/d/p", 21, 2, 0, 0, 33, true},
      {144, 3, 0x80, true, "PROJDIR='p'", "/dp", 21, 2, 0, 0, 33, true},
      {144, 3, 0x00, true, "PROJDIR='/p'", "/d", 21, 2, 0, 0, 33, true},
      {static_cast<uint32_t>(-28), 3, 0x41, false, "", "/d", 21, 2, 1, 1, 0, false},
      {144, 2, 0x41, true, "", "/d", 21, 0, 0, 0, 0, false},
  };
  for (const auto &c : cases) {
    Peer peer;
    peer.accept().nonce(1).recvenc();
    peer.send(fakepeer::encreply(c.kind, body("/d", c.attrs, c.full), c.status)).recvall();
    peer.start();
    ASSERT_EQ(lookup(peer, c.projdir, "dom"), 0) << c.kind << ' ' << c.status;
    EXPECT_EQ(std::string(l_.path, l_.pathlen), c.path) << c.projdir;
    EXPECT_STREQ(host_, "sup.host");
    EXPECT_EQ(l_.port, 5190);
    EXPECT_EQ(l_.check, 0x0BADCAFE);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(l_.domvalue), 8), "DOMVALUE");
    EXPECT_EQ(std::string(l_.ropt, l_.roptlen), "PROMPT=YES");
    EXPECT_EQ(l_.lookup, 17);
    EXPECT_EQ(l_.wordA, c.wordA);
    EXPECT_EQ(l_.backup, c.backup);
    EXPECT_EQ(l_.dynlock, c.dynlock);
    EXPECT_EQ(l_.domswitch, c.domswitch);
    EXPECT_EQ(l_.wordB, c.wordB);
    if (c.hadoop) {
      ASSERT_NE(l_.hadoop[0], nullptr);
      EXPECT_STREQ(l_.hadoop[0], "conf");
      EXPECT_EQ(l_.hadoop[1], nullptr);
      EXPECT_STREQ(l_.hadoop[2], "huser");
      EXPECT_STREQ(l_.hadoop[5], "/acl");
    } else {
      for (char *h : l_.hadoop) EXPECT_EQ(h, nullptr);
    }
    // Holds for the fourth case alone, the one with a PROJDIR and attrs 0.
    if (!c.projdir.empty() && !(c.attrs & 0x80)) {
      EXPECT_TRUE(saw("PROJDIR option ignored, domain is not marked PUBLIC"));
    }
  }
}

TEST_F(Ns, Failures) {
  struct {
    int script;  // 0 status 1, 1 status 0, 2 closed after the request, 3 status 1 as a bare header
    const char *msg;
  } cases[] = {{0, "was not found at the name server"}, {1, "lower level than the client"},
               {2, "Error communicating with the name server"}, {3, "was not found at the name server"}};
  for (const auto &c : cases) {
    Peer peer;
    peer.accept().nonce(1).recvenc();
    if (c.script == 0) peer.send(fakepeer::encreply(144, {}, 1, false)).recvall();
    // The body is complete here, so status 0 alone makes the lookup fail.
    if (c.script == 1) peer.send(fakepeer::encreply(144, body("/d", 0, true), 0)).recvall();
    if (c.script == 2) peer.hangup();
    // A name server's "not found" without a body (the stand-in's): the lookup ends, it waits for nothing.
    if (c.script == 3) peer.send(fakepeer::encreply(144, {}, 1, true)).recvall();
    peer.start();
    EXPECT_EQ(lookup(peer, "", "dom"), HPDE_RC_FAILED) << c.script;
    // Reading the text also clears it, so a message from one case cannot satisfy the next.
    EXPECT_NE(pendingtext().find(c.msg), std::string::npos) << c.script;
  }
  // Nobody listening: (2,84) with the host.
  int port;
  {
    // The inner block ends this peer before the lookup runs; only its port number is kept.
    Peer gone;
    port = gone.port();
  }
  hpde_conopt_t *o = nullptr;
  optlex_t *lex = optlexnew();
  std::string opts = "HOST='127.0.0.1' SERV='" + std::to_string(port) + "'";
  optlexset(lex, opts.c_str());
  hpdeoptloop(lex, &o, nullptr, nullptr);
  optlexfree(lex);
  // Built by hand because lookup() needs a live peer for its service. These locals are not the
  // fixture's, so the test frees them itself at the end.
  hpde_lookup_t l{};
  l.domain = "x";
  l.domainlen = -1;
  EXPECT_NE(hpdenscon(nullptr, o, &l), 0);
  // This message is looked for among the printed lines, not in the pending text as in the cases
  // above.
  EXPECT_TRUE(saw("name server cannot be reached at node 127.0.0.1"));
  hpdelookfree(&l);
  hpdeconfree(o);
}

}  // namespace
