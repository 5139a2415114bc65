// WHERE requests against a scripted peer: the frame (the stored form laid end to end, the excluded index
// names by protocol level), the result words, a second clause dropping the first, the error replies and a
// damaged reply, the text block printed line by line, and the switch that keeps WHERE clauses on the host
// (one note, no traffic).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../wh/tests/whtree.h"
#include "dtwhpack.h"
#include "fakepeer.h"
#include "hpcoewse.h"
#include "hpdemem.h"
#include "hpdememb.h"
#include "hpdeopt.h"
#include "hpdereq.h"
#include "hsmem.h"
#include "optlex.h"
#include "vvgcb.h"
#include "whnode.h"
#include "xpprint.h"
#include "peerconn.h"

namespace {

using fakepeer::BIG;
using fakepeer::Bytes;
using fakepeer::LITTLE;
using fakepeer::Peer;
using whtest::Tree;

void collect(void *user, int, const char *text, int32_t length) {
  static_cast<std::vector<std::string> *>(user)->emplace_back(text + 1, static_cast<size_t>(length - 1));
}

// A YOEWSE reply: message block, result word, text block.
Bytes answer(int32_t result, const std::string &text = "", const std::string &msg = "", uint32_t severity = 0) {
  Bytes b = fakepeer::msgblock(msg);
  fakepeer::put32(b, static_cast<uint32_t>(result), BIG);
  fakepeer::put32(b, static_cast<uint32_t>(text.size()), BIG);
  fakepeer::puttext(b, text);
  return fakepeer::reply(25, b, 0, severity, LITTLE);
}

// x > 1 on column X.
wh_node_t *clause(double v = 1) {
  wh_node_t *x = whtest::col("X", 0, -8);
  x->u.name.colnum = 1;
  return whtest::op(WH_CGT, {x, whtest::num(v)});
}

// A clause whose stored form spans several pieces: x = 'a long text'.
wh_node_t *longclause() {
  wh_node_t *x = whtest::col("S", 0, 1200);
  x->u.name.colnum = 2;
  return whtest::op(WH_CEQ, {x, whtest::str(std::string(1200, 'q'))});
}

Bytes storedof(const wh_node_t *t) {
  dt_blk_t *head = nullptr;
  EXPECT_EQ(dtwhpack(t, XM_POOL_PROCESS, &head), 0);
  Bytes b(static_cast<size_t>(dtblklen(head)));
  dtblkcopy(head, b.data());
  dtblkfree(XM_POOL_PROCESS, head);
  return b;
}

struct Frame {
  uint32_t method = 0, total = 0, id = 0;
  Bytes clause;
  std::vector<std::string> names;
  uint32_t tail = 1;
  bool whole = false;
};

Frame parse(const Bytes &f) {
  Frame r;
  if (f.size() < 28) return r;
  r.method = fakepeer::get32(f.data(), LITTLE);
  r.total = fakepeer::get32(f.data() + 4, LITTLE);
  r.id = fakepeer::get32(f.data() + 12, BIG);
  const uint32_t n = fakepeer::get32(f.data() + 16, BIG);
  if (20 + n + 8 > f.size()) return r;
  r.clause.assign(f.begin() + 20, f.begin() + 20 + n);
  const uint32_t l = fakepeer::get32(f.data() + 20 + n, BIG);
  if (24 + n + l + 4 != f.size() || l % 32 != 0) return r;
  for (uint32_t i = 0; i < l / 32; i++)
    r.names.emplace_back(f.begin() + 24 + n + 32 * i, f.begin() + 24 + n + 32 * (i + 1));
  r.tail = fakepeer::get32(f.data() + 24 + n + l, BIG);
  r.whole = r.total == f.size();
  return r;
}

std::string pad32(const std::string &s) {
  std::string t = s;
  t.resize(32, ' ');
  return t;
}

class WhereReq : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vvinit(), 0);
    xpsetsink(xpcurpcb(), collect, &lines_);
  }
  void TearDown() override {
    hpdepfree(mem_.rd.whnames);
    hpdedsfree(mem_.dsopt);
    closeconn();
    xpsetsink(xpcurpcb(), nullptr, nullptr);
  }
  void closeconn() {
    fakepeer::peerclose(conn_);
  }
  // A member whose library's request connection reaches the peer.
  void connect(Peer &peer, int32_t level = 52) {
    closeconn();
    service_ = peer.service();
    conn_ = fakepeer::peerconn(host_, service_);
    ASSERT_NE(conn_, nullptr);
    std::memcpy(server_.platform, "LNX     ", 8);
    server_.level = level;
    lib_.server = &server_;
    lib_.conn = conn_;
    lib_.level = level;
    lib_.vornwhere = 1;
    mem_.lib = &lib_;
    mem_.conn = conn_;
    mem_.memid = 77;
    mem_.reclen = 8;
  }
  // The data set options of the member (WHERENOINDEX).
  void dsoptions(const char *text) {
    optlex_t *lex = optlexnew();
    optlexset(lex, text);
    int32_t used = 0;
    EXPECT_EQ(hpdedsopt(nullptr, nullptr, lex, &used, &mem_.dsopt), 0) << text;
    optlexfree(lex);
  }
  std::vector<Frame> frames(Peer &peer) {
    closeconn();
    std::vector<Frame> out;
    for (const Bytes &f : peer.received())
      if (!f.empty()) out.push_back(parse(f));
    return out;
  }
  size_t count(const std::string &needle) const {
    size_t n = 0;
    for (const auto &l : lines_)
      if (l.find(needle) != std::string::npos) n++;
    return n;
  }

  std::vector<std::string> lines_;
  char host_[128] = "127.0.0.1";
  std::string service_;
  hpde_conn_t *conn_ = nullptr;
  hpde_server_t server_{};
  hpde_lib_t lib_{};
  hpde_mem_t mem_{};
};

// Result words 1 and 2: the server filters; 3: no row qualifies; any other: the host filters.
TEST_F(WhereReq, ResultWords) {
  struct Case {
    int32_t word;
    hs_rc_t rc;
    int32_t whnone;
  } cases[] = {{1, 0, 0}, {2, 0, 0}, {3, 0, 1}, {0, HPDE_RC_HOSTWHERE, 0}, {4, HPDE_RC_HOSTWHERE, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.word);
    Peer peer;
    peer.accept().recvframe(LITTLE).send(answer(c.word)).recvall();
    peer.start();
    connect(peer);
    mem_.rd = {};
    Tree t(clause());
    EXPECT_EQ(hpcoewse(&mem_, t.root), c.rc);
    EXPECT_EQ(mem_.rd.whnone, c.whnone);
    EXPECT_EQ(mem_.rd.where, t.root);
    std::vector<Frame> f = frames(peer);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].method, 23u);
    EXPECT_TRUE(f[0].whole);
    mem_.rd.where = nullptr;
  }
}

// The frame: member id, the stored form (several pieces laid end to end for a long clause), the names of
// WHERENOINDEX at protocol level 1 and above only, 4 zero bytes; a second clause first drops the first.
TEST_F(WhereReq, FramesAndTheDropOfThePreviousClause) {
  struct Case {
    int32_t level;
    bool longone;
    std::vector<std::string> names;
  } cases[] = {
      {52, false, {pad32("IXB"), pad32("IXA")}},
      {1, true, {pad32("IXB"), pad32("IXA")}},
      {0, true, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.level);
    Peer peer;
    peer.accept();
    for (int i = 0; i < 3; i++) peer.recvframe(LITTLE).send(answer(1));
    peer.recvall();
    peer.start();
    connect(peer, c.level);
    mem_.rd = {};
    dsoptions("WHERENOINDEX=(ixa ixb)");
    Tree first(c.longone ? longclause() : clause());
    Tree second(clause(7));
    ASSERT_EQ(hpcoewse(&mem_, first.root), 0);
    ASSERT_EQ(hpcoewse(&mem_, second.root), 0);
    EXPECT_EQ(mem_.rd.where, second.root);
    std::vector<Frame> f = frames(peer);
    ASSERT_EQ(f.size(), 3u);
    const Bytes one = storedof(first.root), two = storedof(second.root);
    if (c.longone) {
      EXPECT_GT(one.size(), static_cast<size_t>(DT_BLKDATA));
    }
    for (const Frame &x : f) {
      EXPECT_EQ(x.method, 23u);
      EXPECT_EQ(x.id, 77u);
      EXPECT_TRUE(x.whole);
      EXPECT_EQ(x.tail, 0u);
      EXPECT_EQ(x.names, c.names);
    }
    EXPECT_EQ(f[0].clause, one);
    EXPECT_TRUE(f[1].clause.empty());  // the drop
    EXPECT_EQ(f[2].clause, two);
    hpdepfree(mem_.rd.whnames);
    mem_.rd.whnames = nullptr;
    hpdedsfree(mem_.dsopt);
    mem_.dsopt = nullptr;
  }
}

// Error replies map as every request's; a reply whose lengths run past its body breaks the connection, and
// the next request stops at once.
TEST_F(WhereReq, ErrorsAndADamagedReply) {
  struct Case {
    uint32_t status;
    int32_t level;
    hs_rc_t rc;
    bool text;
  } cases[] = {
      {2104, 52, HPDE_RC_INUSE, false},
      {773, 3, HPDE_RC_INUSE, false},
      {773, 2, HPDE_RC_FAILED, true},
      {2549, 52, HPDE_RC_STATUS2549, false},
      {1234, 52, HPDE_RC_FAILED, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.status);
    Peer peer;
    peer.accept().recvframe(LITTLE).send(fakepeer::reply(25, fakepeer::msgblock("refused here"), c.status, 2, LITTLE));
    peer.recvall();
    peer.start();
    connect(peer, c.level);
    mem_.rd = {};
    Tree t(clause());
    const char *p;
    int32_t n;
    while (xpargnext(&p, &n) == 0) {
    }
    EXPECT_EQ(hpcoewse(&mem_, t.root), c.rc);
    std::string pending;
    while (xpargnext(&p, &n) == 0) pending.append(p, static_cast<size_t>(n));
    EXPECT_EQ(pending.find("refused here") != std::string::npos, c.text) << pending;
    EXPECT_EQ(mem_.rd.where, nullptr);
    EXPECT_EQ(conn_->eos, 0);
    frames(peer);
  }
  // The text block's length runs past the body.
  Bytes bad = fakepeer::msgblock("");
  fakepeer::put32(bad, 1, BIG);
  fakepeer::put32(bad, 500, BIG);
  fakepeer::puttext(bad, "short");
  Peer peer;
  peer.accept().recvframe(LITTLE).send(fakepeer::reply(25, bad, 0, 0, LITTLE)).recvall();
  peer.start();
  connect(peer);
  mem_.rd = {};
  Tree t(clause());
  lines_.clear();
  EXPECT_EQ(hpcoewse(&mem_, t.root), HPDE_RC_FAILED);
  EXPECT_NE(conn_->eos, 0);
  EXPECT_EQ(count("request connection of the library failed"), 1u);
  EXPECT_EQ(hpcoewse(&mem_, t.root), HPDE_RC_FAILED);
  EXPECT_EQ(frames(peer).size(), 1u);
}

// The server's message and its text block: a note line, then one line per line of the block (an empty
// line as an empty line, a last line without its newline whole).
TEST_F(WhereReq, TextBlockLineByLine) {
  Peer peer;
  peer.accept().recvframe(LITTLE).send(answer(1, "plan one\n\nplan two\nlast", "a server note", 4)).recvall();
  peer.start();
  connect(peer);
  Tree t(clause());
  lines_.clear();
  ASSERT_EQ(hpcoewse(&mem_, t.root), 0);
  ASSERT_EQ(lines_.size(), 5u);
  EXPECT_NE(lines_[0].find("a server note"), std::string::npos);
  EXPECT_EQ(lines_[1], "plan one");
  EXPECT_EQ(lines_[3], "plan two");
  EXPECT_EQ(lines_[4], "last");
  frames(peer);
}

// With server WHERE evaluation switched off every clause is the host's: one note per member, no traffic.
TEST_F(WhereReq, SwitchedOffNotesOnceAndSendsNothing) {
  Peer peer;
  peer.accept().recvall();
  peer.start();
  connect(peer);
  lib_.vornwhere = 0;
  Tree t(clause());
  lines_.clear();
  for (int i = 0; i < 3; i++) EXPECT_EQ(hpcoewse(&mem_, i == 1 ? nullptr : t.root), HPDE_RC_HOSTWHERE);
  EXPECT_EQ(count("VORNWHERE"), 1u);
  EXPECT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(frames(peer).empty());
}

}  // namespace
