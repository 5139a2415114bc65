// Member maintenance against a scripted peer: the repair's replies (an undamaged member, a warning without
// damaged indexes, repaired and unrepaired indexes, a repair stopped by a full disk with the connection kept
// in step, error replies and a peer that hangs up), an order on a prefix of the known order sending nothing
// and another sent, a group-by request with its item frames, and the printing
// of group-by notes.
#include <gtest/gtest.h>

#include "hpcoemnt.h"
#include "hpdereq.h"
#include "hpdememb.h"
#include "hsutil.h"
#include "realserver.h"
#include "peerconn.h"

namespace {

using fakepeer::LITTLE;
using fakepeer::Peer;

// The first reply of a repair: the count of indexes to repair in the place of the text length.
Bytes fixcount(uint32_t n, uint32_t severity = 0) {
  Bytes b;
  fakepeer::put32(b, n, BIG);
  return fakepeer::reply(50, b, 0, severity, LITTLE);
}
// One index reply: the outcome as its status, a message block and the 32-byte index name.
Bytes fixindex(uint32_t status, uint32_t severity, const std::string &text, const std::string &name) {
  Bytes b = fakepeer::msgblock(text);
  std::string n = name;
  n.resize(32, ' ');
  fakepeer::puttext(b, n);
  return fakepeer::reply(50, b, status, severity, LITTLE);
}

class Maint : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vvinit(), 0);
    xpsetsink(xpcurpcb(), collect, &lines_);
    pendingtext();
  }
  void TearDown() override {
    closeconn();
    xpsetsink(xpcurpcb(), nullptr, nullptr);
  }
  void closeconn() {
    fakepeer::peerclose(conn_);
  }
  void connect(Peer &peer) {
    closeconn();
    service_ = peer.service();
    conn_ = fakepeer::peerconn(host_, service_);
    ASSERT_NE(conn_, nullptr);
    std::memcpy(server_.platform, "LNX     ", 8);
    server_.uses = 1;
    lib_.server = &server_;
    lib_.conn = conn_;
    lib_.id = 42;
    lib_.level = 52;
  }
  std::vector<Bytes> frames(Peer &peer) {
    hpdesockclose(conn_);
    std::vector<Bytes> out;
    for (Bytes &f : peer.received())
      if (f.size() >= 12) out.push_back(f);
    return out;
  }
  std::string text() const {
    std::string t;
    for (const auto &l : lines_) t += l + "\n";
    return t;
  }

  std::vector<std::string> lines_;
  char host_[128] = "127.0.0.1";
  std::string service_;
  hpde_conn_t *conn_ = nullptr;
  hpde_server_t server_{};
  hpde_lib_t lib_{};
};

// The messages of each kind of repair outcome, in order, and the result.
TEST_F(Maint, RepairRepliesAndTheirMessages) {
  struct Case {
    const char *what;
    std::vector<Bytes> replies;
    hs_rc_t rc;
    std::vector<std::string> expect;  // fragments of the lines, in order
  } cases[] = {
      {"undamaged", {fixcount(0)}, 0, {"Member T1 is not damaged."}},
      {"warning without damaged indexes",
       {fixcount(0, 1)},
       0,
       {"Member T1 has 0 damaged indexes.", "repair of member T1 has started", "repair of member T1 is complete"}},
      {"repaired and unrepaired",
       {fixcount(2), fixindex(0, 0, "", "IXA"), fixindex(7, 1, "index file is damaged", "IXB")},
       0,
       {"has 2 damaged", "has started", "Index IXA was repaired.", "Index IXB could not be repaired.",
        "index file is damaged", "is complete"}},
      {"out of disk space",
       {fixcount(3), fixindex(0, 0, "", "IXA"), fixindex(1, 2, "", "IXB"), fixindex(0, 0, "", "IXC")},
       HPDE_RC_NODISK,
       {"has 3 damaged", "has started", "Index IXA was repaired.", "out of space while index IXB",
        "repair of member T1 was not completed"}},
  };
  for (const Case &c : cases) {
    lines_.clear();
    Peer peer;
    peer.accept().recvframe(LITTLE);
    for (const Bytes &b : c.replies) peer.send(b);
    // A second request on the same connection must get its own reply, whatever the first one left.
    peer.recvframe(LITTLE).send(fixcount(0)).recvall();
    peer.start();
    connect(peer);
    EXPECT_EQ(hpdefix(&lib_, "T1", 2, "DATA    "), c.rc) << c.what;
    const std::string first = text();
    size_t at = 0;
    for (const std::string &e : c.expect) {
      size_t p = first.find(e, at);
      EXPECT_NE(p, std::string::npos) << c.what << ": " << e << " in\n" << first;
      if (p != std::string::npos) at = p;
    }
    EXPECT_EQ(first.find("IXC"), std::string::npos) << c.what;
    EXPECT_EQ(lines_.size(), c.expect.size()) << c.what << "\n" << first;
    lines_.clear();
    EXPECT_EQ(hpdefix(&lib_, "T1", 2, "DATA    "), 0) << c.what;
    EXPECT_NE(text().find("Member T1 is not damaged."), std::string::npos) << c.what << "\n" << text();
    auto f = frames(peer);
    ASSERT_EQ(f.size(), 2u) << c.what;
    ASSERT_EQ(f[0].size(), 64u);
    EXPECT_EQ(fakepeer::get32(f[0].data(), LITTLE), 50u);
    EXPECT_EQ(fakepeer::get32(f[0].data() + 12, BIG), 42u);
    EXPECT_EQ(std::string(f[0].begin() + 16, f[0].begin() + 56), "T1" + std::string(30, ' ') + "DATA    ");
    // The date-time: a big-endian double of seconds since 1960, within a day of now.
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = (bits << 8) | f[0][56 + i];
    double when;
    std::memcpy(&when, &bits, 8);
    EXPECT_NEAR(when, hsdatetime(), 86400.0) << c.what;
  }
}

// An error reply takes the common mapping; a peer that hangs up inside the index replies breaks the
// connection after (2,75); no library at all is refused before anything is sent.
TEST_F(Maint, RepairFailures) {
  {
    Peer peer;
    peer.accept().recvframe(LITTLE).send(fakepeer::reply(16, fakepeer::msgblock("no such member"), 0x80000320u, 2,
                                                          LITTLE));
    peer.recvall();
    peer.start();
    connect(peer);
    EXPECT_EQ(hpdefix(&lib_, "T9", 2, "DATA    "), HPDE_RC_FAILED);
    EXPECT_EQ(pendingtext(), "no such member");
    EXPECT_EQ(conn_->eos, 0);
    frames(peer);
  }
  {
    lines_.clear();
    Peer peer;
    peer.accept().recvframe(LITTLE).send(fixcount(2)).send(fixindex(0, 0, "", "IXA")).hangup();
    peer.start();
    connect(peer);
    EXPECT_EQ(hpdefix(&lib_, "T1", 2, "DATA    "), HPDE_RC_FAILED);
    EXPECT_NE(text().find("Index IXA was repaired."), std::string::npos) << text();
    EXPECT_NE(text().find("request connection of the library failed"), std::string::npos) << text();
    EXPECT_NE(conn_->eos, 0);
    pendingtext();
    EXPECT_EQ(hpdefix(&lib_, "T1", 2, "DATA    "), HPDE_RC_FAILED);
    EXPECT_NE(pendingtext().find("disconnected"), std::string::npos);
    frames(peer);
  }
  EXPECT_EQ(hpdefix(nullptr, "T1", 2, "DATA    "), hs_rc(0x80040013));
}

// Notes lines end at line feeds; an empty line is a skipped line; the server's closing NUL is not printed,
// and a last line without a line feed keeps all its characters.
TEST_F(Maint, GroupNotesPrintLineByLine) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {std::string("a\n\nb\n", 5), {"a", "", "b"}},
      {std::string("a\n\nb\n\0", 6), {"a", "", "b"}},
      {std::string("\nVORN_NOTE: used.\nxy\0", 21), {"", "VORN_NOTE: used.", "xy"}},
      {std::string("xy", 2), {"xy"}},
      {std::string("\0", 1), {}},
  };
  for (const Case &c : cases) {
    lines_.clear();
    hpdegrpnotes(c.text.data(), static_cast<int32_t>(c.text.size()));
    std::vector<std::string> got;
    for (const std::string &l : lines_) got.push_back(l);
    EXPECT_EQ(got, c.lines) << c.text;
  }
}

// A member of the fake peer for the order and group-by requests.
class MaintMem : public Maint {
 protected:
  void attach() {
    mem_.lib = &lib_;
    mem_.conn = conn_;
    mem_.memid = 9;
    mem_.sortflag = 1;
    mem_.list = known_;
    mem_.listcount = 3;
  }
  int32_t known_[3] = {3, 1, 2};
  hpde_mem_t mem_{};
};

// An order on a prefix of the order the open reported sends nothing; another is sent with its keys in the
// server's order, its note issued, and the member marked ordered; flag 0x1 and a member without the server
// sort ask nothing (0x80040022 only when flag 0x2 asks for it).
TEST_F(MaintMem, OrderRequests) {
  Peer peer;
  peer.accept().recvframe(LITTLE).send(fakepeer::reply(22, fakepeer::msgblock("sorted by C"), 0, 4, LITTLE)).recvall();
  peer.start();
  connect(peer);
  attach();
  struct Case {
    int32_t flags;
    std::vector<int32_t> keys;
    int32_t sortflag;
    hs_rc_t rc;
    int32_t applied;
  } cases[] = {
      {0, {3, 1}, 1, 0, 0},
      {0, {3, 1, 2}, 1, 0, 0},
      {0x1, {1}, 1, 0, 0},
      {0x2, {1}, 0, HPDE_RC_NOSORT, 0},
      {0, {1}, 0, 0, 0},
      {0x4, {1, 3}, 1, 0, 2},
  };
  for (const Case &c : cases) {
    mem_.sortflag = c.sortflag;
    int32_t applied = -1;
    EXPECT_EQ(hpcoeord(&mem_, c.flags, static_cast<int32_t>(c.keys.size()), c.keys.data(), &applied), c.rc);
    EXPECT_EQ(applied, c.applied);
  }
  EXPECT_EQ(mem_.rd.ordered, 1);
  EXPECT_EQ(mem_.ordhint, 1);
  EXPECT_NE(text().find("sorted by C"), std::string::npos) << text();
  auto f = frames(peer);
  ASSERT_EQ(f.size(), 1u);
  ASSERT_EQ(f[0].size(), 32u);
  EXPECT_EQ(fakepeer::get32(f[0].data(), LITTLE), 22u);
  EXPECT_EQ(fakepeer::get32(f[0].data() + 12, BIG), 9u);
  EXPECT_EQ(fakepeer::get32(f[0].data() + 16, BIG), 2u);
  EXPECT_EQ(fakepeer::get32(f[0].data() + 20, BIG), 8u);
  EXPECT_EQ(fakepeer::get32(f[0].data() + 24, LITTLE), 1u);
  EXPECT_EQ(fakepeer::get32(f[0].data() + 28, LITTLE), 3u);
}

// A group-by request: the descriptor words, both lists in this host's order, no second tree, then one
// 84-byte item frame per item with no reply in between; the reply's rows per result block and the
// descriptor's record length and column count stay with the member.
TEST_F(MaintMem, GroupRequestAndItemFrames) {
  Peer peer;
  Bytes per;
  fakepeer::put32(per, 100, BIG);
  peer.accept().recvframe(LITTLE).recvframe(LITTLE).recvframe(LITTLE).send(fakepeer::reply(91, per, 0, 0, LITTLE)).recvall();
  peer.start();
  connect(peer);
  attach();
  const int32_t desc[7] = {2, 0, 2, 16, 1, 2, 0};
  const int32_t list1[1] = {3}, list2[2] = {1, 2};
  hpde_grpitem_t items[2] = {};
  for (int i = 0; i < 2; ++i) {
    std::memcpy(items[i].raw, i == 0 ? "SUM     " : "N       ", 8);
    items[i].w[0] = 2 + i;
    items[i].w[1] = 0;
    items[i].w[2] = 8 * i;
    items[i].w[3] = 8;
    items[i].type = 1;
    items[i].namelen = 3;
    std::memcpy(items[i].name, i == 0 ? "TOT" : "CNT", 3);
    items[i].v[0] = 12;
    items[i].v[1] = -1;
  }
  ASSERT_EQ(hpcoegrp(&mem_, desc, items, list1, list2, nullptr, nullptr), 0);
  EXPECT_EQ(mem_.grpperblock, 100);
  EXPECT_EQ(mem_.grpreclen, 16);
  EXPECT_EQ(mem_.grpncols, 2);
  EXPECT_EQ(mem_.grpitems, items);
  auto f = frames(peer);
  ASSERT_EQ(f.size(), 3u);
  const Bytes &g = f[0];
  ASSERT_EQ(g.size(), 56u + 4 + 8);
  EXPECT_EQ(fakepeer::get32(g.data(), LITTLE), 79u);
  EXPECT_EQ(fakepeer::get32(g.data() + 12, BIG), 9u);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(fakepeer::get32(g.data() + 16 + 4 * i, BIG), static_cast<uint32_t>(desc[i]));
  EXPECT_EQ(fakepeer::get32(g.data() + 44, BIG), 4u);
  EXPECT_EQ(fakepeer::get32(g.data() + 48, LITTLE), 3u);
  EXPECT_EQ(fakepeer::get32(g.data() + 52, BIG), 8u);
  EXPECT_EQ(fakepeer::get32(g.data() + 56, LITTLE), 1u);
  EXPECT_EQ(fakepeer::get32(g.data() + 60, LITTLE), 2u);
  EXPECT_EQ(fakepeer::get32(g.data() + 64, BIG), 0u);
  for (int i = 0; i < 2; ++i) {
    const Bytes &it = f[1 + i];
    ASSERT_EQ(it.size(), 84u);
    EXPECT_EQ(fakepeer::get32(it.data(), LITTLE), 80u);
    EXPECT_EQ(fakepeer::get32(it.data() + 4, LITTLE), 84u);
    EXPECT_EQ(std::string(it.begin() + 12, it.begin() + 20), i == 0 ? "SUM     " : "N       ");
    EXPECT_EQ(fakepeer::get32(it.data() + 20, BIG), static_cast<uint32_t>(2 + i));
    EXPECT_EQ(fakepeer::get32(it.data() + 28, BIG), static_cast<uint32_t>(8 * i));
    EXPECT_EQ(fakepeer::get32(it.data() + 32, BIG), 8u);
    EXPECT_EQ(fakepeer::get32(it.data() + 36, BIG), 1u);
    EXPECT_EQ(std::string(it.begin() + 40, it.begin() + 72), (i == 0 ? std::string("TOT") : std::string("CNT")) + std::string(29, '\0'));
    EXPECT_EQ(fakepeer::get32(it.data() + 72, BIG), 3u);
    EXPECT_EQ(fakepeer::get32(it.data() + 76, BIG), 12u);
    EXPECT_EQ(fakepeer::get32(it.data() + 80, BIG), 0xFFFFFFFFu);
  }
}

}  // namespace
