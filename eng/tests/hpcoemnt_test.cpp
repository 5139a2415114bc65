// Member maintenance against a scripted peer: the repair's replies (an undamaged member, a warning without
// damaged indexes, repaired and unrepaired indexes, a repair stopped by a full disk with the connection kept
// in step, error replies and a peer that hangs up), an order on a prefix of the known order sending nothing
// and another sent, the load request and the buffers its reply makes, a group-by request with its item
// frames, its result rows from a server of another number form and the notes that end them, and the
// printing of group-by notes.
#include <gtest/gtest.h>

#include "datran.h"
#include "hpcoegtr.h"
#include "hpcoemnt.h"
#include "hpdemem.h"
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
  void connect(Peer &peer, const char *platform = "LNX     ") {
    closeconn();
    service_ = peer.service();
    conn_ = fakepeer::peerconn(host_, service_);
    ASSERT_NE(conn_, nullptr);
    std::memcpy(server_.platform, platform, 8);
    server_.level = 52;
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

// The load request (16 bytes: header, member id) and what its reply makes of the member: the rows per block
// and record length of the reply, or the member's own length when the reply names none; the handle itself
// as the first row's place when no record length is known; the transcoding buffers for a member whose rows
// are transcoded; an error reply's text, and a reply too short for its two words, or whose record length
// does not hold the member's columns, breaking the connection.
TEST_F(MaintMem, LoadRequestAndItsBuffers) {
  struct Case {
    const char *what;
    Bytes reply;
    int32_t reclen, conv2;     // the member's before the load
    int32_t ncols = 0;         // columns of 8 bytes end to end, the member's column table
    hs_rc_t rc;
    int32_t wantlen, wantfactor, wantsize;
    bool handle;               // the place is the handle itself
    bool broken;
  };
  auto words = [](uint32_t rows, uint32_t len) {
    Bytes b;
    fakepeer::put32(b, rows, BIG);
    fakepeer::put32(b, len, BIG);
    return fakepeer::reply(10, b, 0, 0, LITTLE);
  };
  Bytes shortbody;
  fakepeer::put32(shortbody, 5, BIG);
  const Case cases[] = {
      {"rows and length", words(100, 24), 16, 0, 0, 0, 24, 100, 3200, false, false},
      {"rows only", words(50, 0), 16, 0, 0, 0, 16, 50, 1200, false, false},
      {"no length anywhere", words(50, 0), 0, 0, 0, 0, 0, 3, 0, true, false},
      {"transcoded rows", words(10, 24), 16, 1, 0, 0, 24, 10, 320, false, false},
      {"a longer record around the columns", words(10, 24), 16, 1, 2, 0, 24, 10, 320, false, false},
      {"error reply", fakepeer::reply(16, fakepeer::msgblock("member is not open"), 0x80000345u, 2, LITTLE), 16, 0,
       0, HPDE_RC_FAILED, 16, 3, 0, false, false},
      {"short reply", fakepeer::reply(10, shortbody, 0, 0, LITTLE), 16, 0, 0, HPDE_RC_FAILED, 16, 3, 0, false, true},
      // The transcoders and the host place every column in each row: a row shorter than the columns would
      // have them convert and read past the rows, and past the last row's buffer.
      {"a record shorter than the columns", words(10, 8), 16, 1, 2, HPDE_RC_FAILED, 16, 3, 0, false, true},
      {"the same, not transcoded", words(10, 8), 16, 0, 2, HPDE_RC_FAILED, 16, 3, 0, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Peer peer;
    peer.accept().recvframe(LITTLE).send(c.reply).recvall();
    peer.start();
    connect(peer);
    attach();
    mem_.list = nullptr;
    mem_.reclen = c.reclen;
    mem_.conv2 = c.conv2;
    mem_.blkfactor = 3;
    mem_.nrows = 12;
    mem_.attr = static_cast<hpde_memattr_t *>(hpdepalloc(sizeof(hpde_memattr_t)));
    mem_.rply = static_cast<hpde_openrply_t *>(hpdepalloc(sizeof(hpde_openrply_t)));
    if (c.ncols > 0) {
      mem_.coltabsize = static_cast<int64_t>(sizeof(hpde_col_t)) * c.ncols;
      mem_.cols = static_cast<hpde_col_t *>(hpdepalloc(static_cast<size_t>(mem_.coltabsize)));
      for (int32_t i = 0; i < c.ncols; ++i) {
        mem_.cols[i].offset = 8 * i;
        mem_.cols[i].length = 8;
        mem_.cols[i].flag[0] = 1;
      }
      mem_.ncols = mem_.attr->ncols = c.ncols;
    }
    void *place = nullptr;
    EXPECT_EQ(hpcoeloa(&mem_, &place), c.rc);
    EXPECT_EQ(conn_->eos != 0, c.broken);
    EXPECT_EQ(mem_.reclen, c.wantlen);
    EXPECT_EQ(mem_.blkfactor, c.wantfactor);
    if (c.rc == HPDE_RC_FAILED && !c.broken) { EXPECT_EQ(pendingtext(), "member is not open"); }
    if (c.rc == 0 && c.handle) {
      EXPECT_EQ(place, &mem_);
      EXPECT_EQ(mem_.blkbuf, nullptr);
    }
    if (c.rc == 0 && !c.handle) {
      EXPECT_EQ(mem_.blksize, c.wantsize);
      ASSERT_NE(mem_.blkbuf, nullptr);
      EXPECT_NE(mem_.blkbuf2, nullptr);
      EXPECT_EQ(place, static_cast<void *>(mem_.blkbuf));
      EXPECT_EQ(mem_.wr.rowptr, mem_.blkbuf);
      EXPECT_EQ(mem_.rply->blkfactor, c.wantfactor);
      EXPECT_EQ(int64_t{mem_.attr->reclen}, c.wantlen);
      EXPECT_EQ(mem_.nrows, 0);
      EXPECT_EQ(mem_.xlbuf != nullptr, c.conv2 != 0);
      EXPECT_EQ(mem_.rd.getbuf != nullptr, c.conv2 != 0);
      EXPECT_EQ(mem_.rowbuf[2] != nullptr, c.conv2 != 0);
      if (c.conv2 != 0) { EXPECT_EQ(mem_.xlbufsize, c.wantsize); }
    }
    auto f = frames(peer);
    ASSERT_EQ(f.size(), 1u);
    ASSERT_EQ(f[0].size(), 16u);
    EXPECT_EQ(fakepeer::get32(f[0].data(), LITTLE), 10u);
    EXPECT_EQ(fakepeer::get32(f[0].data() + 4, LITTLE), 16u);
    EXPECT_EQ(std::string(f[0].begin() + 8, f[0].begin() + 12), "METH");
    EXPECT_EQ(fakepeer::get32(f[0].data() + 12, BIG), 9u);
    hpdememfree(&mem_);
    mem_ = hpde_mem_t{};
  }
  // The null member: its own handle, nothing sent.
  hpde_mem_t null{};
  void *place = nullptr;
  EXPECT_EQ(hpcoeloa(&null, &place), 0);
  EXPECT_EQ(place, &null);
}

// The result rows of a group-by from a big-endian server of another number form: a result handle of the
// member's reads the blocks (3 result rows each, no row numbers, lengths reversed) on a data connection of
// its own and transcodes them by the result columns; the host gets the native rows, its read slot stays the
// member's reader; at their end the stop request and YOESGS go out and the notes print line by line; a
// further call asks for the notes again. A second group-by drops the result handle of the first.
TEST_F(MaintMem, GroupResultsFromAServerOfAnotherForm) {
  const char *platform = "SOL-x64Z";
  constexpr int32_t kLen = 16, kPer = 3, kResults = 7;
  const dt_col_t cols[2] = {{0, 8, 1}, {8, 8, 2}};
  dt_xlat_t *to = nullptr;
  ASSERT_EQ(hpdexlinit(platform, kLen, cols, 2, 0, &to, 0, nullptr), 0);
  auto native = [](int32_t i) {
    std::string row(kLen, ' ');
    const double v = 1.5 * i - 4;
    std::memcpy(row.data(), &v, 8);
    row.replace(8, 8, "grp" + std::to_string(i) + std::string(8 - 3 - std::to_string(i).size(), ' '));
    return row;
  };
  Peer req, data;
  Bytes per;
  fakepeer::put32(per, kPer, BIG);
  Bytes notes1 = fakepeer::msgblock(std::string("a\n\nb\n", 5)), notes2 = fakepeer::msgblock("");
  req.accept().recvframe(BIG).recvframe(BIG).recvframe(BIG).send(fakepeer::reply(91, per, 0, 0, BIG));
  Bytes start = fakepeer::msgblock("");
  fakepeer::put32(start, 1, BIG);
  fakepeer::put32(start, 0, BIG);
  req.recvframe(BIG).send(fakepeer::reply(120, start, 0, 0, BIG));
  req.recvframe(BIG).recvframe(BIG).send(fakepeer::reply(92, notes1, 0, 0, BIG));
  req.recvframe(BIG).send(fakepeer::reply(92, notes2, 0, 0, BIG));
  req.recvframe(BIG).send(fakepeer::reply(91, per, 0, 0, BIG)).recvall();
  data.accept().send(Bytes{1});
  for (int32_t first = 0; first < kResults; first += kPer) {
    const int32_t n = std::min(kPer, kResults - first);
    Bytes b;
    fakepeer::put32(b, static_cast<uint32_t>(-n * kLen), BIG);
    for (int32_t i = first; i < first + n; ++i) {
      std::string nat = native(i), wire(kLen, '\0');
      to->move(nat.data(), wire.data(), kLen, 1);
      fakepeer::puttext(b, wire);
    }
    data.send(b);
  }
  Bytes end;
  fakepeer::put32(end, 0, BIG);
  data.send(end).recvall();
  req.start();
  data.start();
  connect(req, platform);
  attach();
  mem_.dataport = data.port();
  mem_.conv1 = mem_.conv2 = 1;
  void *slots[8] = {reinterpret_cast<void *>(&hpcoegtr)};
  mem_.hostslots = slots;
  hpde_grpitem_t items[2] = {};
  for (int i = 0; i < 2; ++i) {
    std::memset(items[i].raw, ' ', 8);
    items[i].w[0] = i + 1;
    items[i].w[2] = 8 * i;
    items[i].w[3] = 8;
    items[i].type = static_cast<uint8_t>(i + 1);
  }
  const int32_t desc[7] = {2, 0, 2, kLen, 2, 0, 0};
  const int32_t groups[2] = {1, 2};
  ASSERT_EQ(hpcoegrp(&mem_, desc, items, groups, nullptr, nullptr, nullptr), 0) << pendingtext();
  lines_.clear();
  std::vector<std::string> got;
  void *row = nullptr;
  hs_rc_t rc;
  while ((rc = hpcoesgs(&mem_, &row)) == 0) got.emplace_back(static_cast<const char *>(row), kLen);
  EXPECT_EQ(rc, HPDE_RC_ROWEND) << std::hex << rc << pendingtext();
  ASSERT_EQ(got.size(), static_cast<size_t>(kResults));
  for (int32_t i = 0; i < kResults; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], native(i)) << i;
  EXPECT_EQ(lines_, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(slots[0], reinterpret_cast<void *>(&hpcoegtr));
  ASSERT_NE(mem_.grpresult, nullptr);
  EXPECT_EQ(mem_.grpresult->blksize, kLen * kPer);
  EXPECT_EQ(hpcoesgs(&mem_, &row), HPDE_RC_ROWEND);
  ASSERT_EQ(hpcoegrp(&mem_, desc, items, groups, nullptr, nullptr, nullptr), 0) << pendingtext();
  EXPECT_EQ(mem_.grpresult, nullptr);
  auto f = frames(req);
  data.join();
  ASSERT_EQ(f.size(), 9u);
  // The group-by and its items, the stream start and stop, the notes twice, the second group-by (its item
  // frames taken in one piece).
  const uint32_t methods[9] = {79, 80, 80, 17, 16, 81, 81, 79, 80};
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(fakepeer::get32(f[i].data(), BIG), methods[i]) << i;
  for (size_t i : {size_t{5}, size_t{6}}) {
    ASSERT_EQ(f[i].size(), 16u);
    EXPECT_EQ(fakepeer::get32(f[i].data() + 4, BIG), 16u);
    EXPECT_EQ(fakepeer::get32(f[i].data() + 12, BIG), 9u);
  }
  dtfree(to);
}

}  // namespace
