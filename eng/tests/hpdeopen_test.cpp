// Member open, reopen, force and close against a scripted peer (the open request's bytes, the open reply and
// its column, index and list replies, member statuses, the close, force and status sequences, asynchronous
// index completion, reopen and the information codes), then open and close against a real data server.
#include <gtest/gtest.h>

#include <cmath>

#include "../../sda/tests/dacdf_test.h"
#include "datran.h"
#include "hpcoegtr.h"
#include "hpdemem.h"
#include "hpdememb.h"
#include "hpdeuncomp.h"
#include "hpdereq.h"
#include "memtest.h"

#include "hserrtxt.h"
#include "peerconn.h"
#include "vnlib.h"
#include "vnlocal.h"

namespace {

using fakepeer::LITTLE;
using fakepeer::Peer;
using fakepeer::order_t;
using fakepeer::put32;
using fakepeer::put64;
using fakepeer::puttext;

void put16(Bytes &b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void raw(Bytes &b, const std::string &s) { puttext(b, s); }
void zero(Bytes &b, size_t n) { b.insert(b.end(), n, 0); }
void text(Bytes &b, const std::string &s) {
  put32(b, static_cast<uint32_t>(s.size()), BIG);
  puttext(b, s);
}
uint32_t be32(const Bytes &b, size_t at) { return fakepeer::get32(b.data() + at, BIG); }
uint64_t be64(const Bytes &b, size_t at) { return uint64_t{be32(b, at)} << 32 | be32(b, at + 4); }
std::string str(const Bytes &b, size_t at, size_t n) { return std::string(b.begin() + at, b.begin() + at + n); }
size_t count(const std::string &text, const std::string &needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) n++;
  return n;
}

struct Column {
  std::string name;
  uint8_t type;  // 1 numeric, 2 character
  int32_t offset, length;
  int32_t ordinal = 0;  // 0: its place
  std::string label = "";
};

struct IndexSpec {
  std::string name;
  uint32_t flags;
  std::vector<int32_t> cols;
};

// What the scripted server answers to an open.
struct OpenSpec {
  std::string msg;
  int32_t id = 7;
  int64_t rows = 100;
  int32_t reclen = 24;
  int32_t blocking = 10;
  std::string label = "the label";
  int64_t deleted = 0;
  std::vector<int32_t> list;
  int32_t listcount = -1;  // -1: the list's size
  std::string comp = "        ";
  int64_t yesno = 1;
  std::string keys;  // 12 bytes: the key words
  int32_t partial = 0;
  int32_t thirdword = 0, thirdcount = 0;
  uint32_t flags = 0;
  std::string t4;
  std::vector<Column> cols;
  std::vector<IndexSpec> idx;
  int32_t fourth = 0;
};

Bytes openbody(const OpenSpec &s) {
  Bytes b = fakepeer::msgblock(s.msg);
  put32(b, static_cast<uint32_t>(s.id), BIG);
  put64(b, static_cast<uint64_t>(s.rows));
  put32(b, static_cast<uint32_t>(s.reclen), BIG);
  put32(b, 111, BIG);
  put32(b, static_cast<uint32_t>(s.blocking), BIG);
  put32(b, 4242, BIG);  // the data port
  put32(b, static_cast<uint32_t>(s.cols.size()), BIG);
  put32(b, static_cast<uint32_t>(s.idx.size()), BIG);
  for (uint32_t w : {1u, 2u, 3u, 4u, 5u}) put32(b, w, BIG);
  raw(b, "DATA    ");
  raw(b, "CREATED.MODIFIED");
  text(b, s.label);
  put64(b, 61);
  put64(b, 62);
  text(b, "");
  text(b, std::string("srv\0txt", 7));
  put64(b, static_cast<uint64_t>(s.deleted));
  raw(b, "RAWVALUE");
  put16(b, 0x0102);
  put32(b, static_cast<uint32_t>(s.listcount >= 0 ? s.listcount : static_cast<int32_t>(s.list.size())), BIG);
  put32(b, static_cast<uint32_t>(4 * s.list.size()), BIG);
  for (int32_t w : s.list) put32(b, static_cast<uint32_t>(w), BIG);
  put32(b, 11, BIG);
  put32(b, 12, BIG);
  put32(b, 13, BIG);
  raw(b, "OWNER   USER    ");
  put32(b, static_cast<uint32_t>(s.fourth), BIG);
  raw(b, "RAW4");
  put32(b, 36, BIG);
  zero(b, 8);
  raw(b, s.comp);
  put64(b, static_cast<uint64_t>(s.yesno));
  zero(b, 16);
  put32(b, 80, BIG);
  zero(b, 28);
  put64(b, 0x100000077);
  zero(b, 12);
  put32(b, s.keys.empty() ? 0 : 12, BIG);
  std::string k = s.keys;
  k.resize(40, '\0');
  raw(b, k);
  put32(b, 0, BIG);
  put32(b, static_cast<uint32_t>(s.partial), BIG);
  put32(b, static_cast<uint32_t>(s.thirdword), BIG);
  put32(b, static_cast<uint32_t>(s.thirdcount), BIG);
  put32(b, s.flags, BIG);
  zero(b, 40);
  text(b, "");
  put32(b, 0, BIG);
  text(b, s.t4);
  for (uint32_t w : {91u, 92u, 93u, 94u, 95u}) put32(b, w, BIG);
  return b;
}

Bytes colbody(const Column &c, int32_t place) {
  Bytes b;
  put32(b, static_cast<uint32_t>(c.ordinal != 0 ? c.ordinal : place), BIG);
  raw(b, "NAME");
  std::string n = c.name;
  n.resize(32, ' ');
  raw(b, n);
  const uint8_t a[8] = {c.type, 0, 0, 0, 0, 9, 0, 0};
  b.insert(b.end(), a, a + 8);
  text(b, c.label);
  put32(b, 0x40, BIG);
  put32(b, static_cast<uint32_t>(c.offset), BIG);
  put16(b, static_cast<uint16_t>(c.length));
  put32(b, static_cast<uint32_t>(place), BIG);
  std::string f = "BEST";
  f.resize(32, ' ');
  raw(b, f);
  put16(b, 12);
  put16(b, 2);
  raw(b, f);
  put16(b, 0);
  put16(b, 0);
  zero(b, 4 + 12 + 16 + 4 + 1);
  put32(b, 0, BIG);
  put32(b, 0, BIG);
  return b;
}

Bytes idxbody(const IndexSpec &x, order_t o) {
  Bytes b;
  std::string n = x.name;
  n.resize(32, ' ');
  raw(b, n);
  put64(b, 55);
  put32(b, x.flags, BIG);
  put32(b, static_cast<uint32_t>(x.cols.size()), BIG);
  text(b, "lo");
  text(b, "hi");
  put32(b, static_cast<uint32_t>(4 * x.cols.size()), BIG);
  for (int32_t c : x.cols) put32(b, static_cast<uint32_t>(c), o);
  return b;
}

// The replies of a whole open after its request (the peer has accepted the connection): the open reply, then (after the acknowledgement byte) the
// column, index, third-list and fourth-list replies.
void scriptopen(Peer &peer, const OpenSpec &s, order_t o, uint32_t status = 0, uint32_t severity = 0) {
  peer.recvframe(o).send(fakepeer::reply(136, openbody(s), status, severity, o));
  peer.recv(1);
  for (size_t i = 0; i < s.cols.size(); ++i)
    peer.send(fakepeer::reply(7, colbody(s.cols[i], static_cast<int32_t>(i + 1)), 0, 0, o));
  for (const IndexSpec &x : s.idx) peer.send(fakepeer::reply(37, idxbody(x, o), 0, 0, o));
  if (s.thirdword > 0)
    for (int32_t i = 0; i < s.thirdcount; ++i) {
      Bytes b;
      put64(b, static_cast<uint64_t>(100 + i));
      put32(b, static_cast<uint32_t>(i + 1), BIG);
      put64(b, 200);
      put64(b, 0x0001000200030004);
      peer.send(fakepeer::reply(103, b, 0, 0, o));
    }
  for (int32_t i = 0; i < s.fourth; ++i) {
    Bytes b;
    raw(b, "ENTRY" + std::to_string(i) + "  ");
    put32(b, static_cast<uint32_t>(10 + i), BIG);
    peer.send(fakepeer::reply(38, b, 0, 0, o));
  }
}

Bytes closereply(int64_t rejected, double gain, order_t o, const std::string &msg = "", uint32_t sev = 0) {
  Bytes b = fakepeer::msgblock(msg);
  put64(b, 100);
  put64(b, static_cast<uint64_t>(rejected));
  std::string names(40, ' ');
  std::string ix = "UNIQIX";
  ix.resize(32, ' ');
  raw(b, names + ix);
  uint64_t bits;
  std::memcpy(&bits, &gain, 8);
  put64(b, bits);
  return fakepeer::reply(8, b, 0, sev, o);
}

OpenSpec threecols() {
  OpenSpec s;
  s.cols = {{"ID", 1, 0, 8}, {"NAME", 2, 8, 8, 0, "Name of it"}, {"V", 1, 16, 8}};
  s.idx = {{"IXID", 0x41, {1}}, {"IXNV", 0x82, {2, 3}}};
  s.thirdword = 1;
  s.thirdcount = 2;
  s.fourth = 2;
  s.list = {3, 1};
  return s;
}

class MemOpen : public ::testing::Test {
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
  void connect(Peer &peer, const char *platform = "LNX     ", int32_t level = 52) {
    closeconn();
    service_ = peer.service();
    conn_ = fakepeer::peerconn(host_, service_);
    ASSERT_NE(conn_, nullptr);
    std::memcpy(server_.platform, platform, 8);
    server_.level = level;
    server_.uses = 1;
    lib_.server = &server_;
    lib_.conn = conn_;
    lib_.id = 42;
    lib_.level = level;
    lib_.vornwhere = 1;
    lib_.encoding = 20;
  }
  xo_openrec_t rec(const char *name, uint32_t flags) { return memtest::openrec(&lib_, "LIB", name, flags); }
  std::vector<Bytes> frames(Peer &peer) {
    hpdesockclose(conn_);
    return peer.received();
  }
  std::string all() const {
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

// A settings-list entry: integer (flag 0x1), YES/NO (0x2), optionally disabled (0x8).
hpde_setting_t entry(const char *name, uint32_t flags, int32_t value) {
  hpde_setting_t e{};
  std::memcpy(e.name, name, 8);
  Bytes f, v;
  put32(f, flags, BIG);
  put32(v, static_cast<uint32_t>(value), BIG);
  std::memcpy(e.flags, f.data(), 4);
  std::memcpy(e.value, v.data(), 4);
  return e;
}
hpde_setting_t endentry() {
  hpde_setting_t e{};
  std::memset(e.name, ' ', 8);
  return e;
}

// The request bytes of an open with a fixed settings list and data set options, field by field, the
// date-time fields excepted (they are checked to be equal and recent).
TEST_F(MemOpen, RequestBytes) {
  Peer peer;
  peer.accept();
  OpenSpec s;
  scriptopen(peer, s, LITTLE);
  peer.recvframe(LITTLE).send(closereply(0, 0, LITTLE));
  peer.start();
  connect(peer);
  const hpde_setting_t settings[] = {
      entry("VORNGENM", 1, 5),  entry("VORNSOBS", 1, 3),  entry("VORNEOBS", 1, 900), entry("VORNSTYP", 1, 7),
      entry("VORNMMAP", 2, 0),  entry("VORNVERB", 2, 1),  entry("VORNCOMP", 2, 0),   entry("VORNWDEB", 2, 1),
      entry("VORNIASY", 2, 1),  entry("VORNISRT", 2, 0),  entry("VORNSTAG", 2, 1),   entry("VORNCMPF", 1, 6),
      entry("VORNEV1T", 1, 3),  entry("VORNTCNT", 1, 4),  entry("VORNIRAT", 1, 101), entry("VORNSIZE", 1, 2),
      entry("VORNUSCO", 2, 1),  entry("VORNNIDX", 10, 1), endentry()};
  auto *ds = static_cast<hpde_dsopt_t *>(hpdepalloc(sizeof(hpde_dsopt_t)));
  std::memcpy(ds->tag, "HPDS", 4);
  ds->generation = -1000;
  ds->memmap = -1;
  ds->firstobs = ds->lastobs = ds->partsize = -1;
  ds->ioblocksize = 40000;
  ds->segsize = 100;
  ds->flags = HPDE_DS_ACLREAD | HPDE_DS_NOACLALTER | HPDE_DS_ACLCONTROL;
  ds->encoding = 29;
  ds->sortsize = 123456789;
  ds->gendate = 1.5e9;
  ds->accelwhere = 2;
  std::memcpy(ds->type, "SPECIAL ", 8);
  xo_openrec_t r = rec("MEMBER1", XO_OF_INPUT);
  r.settings = settings;
  r.dsopt = ds;
  r.reqword = 9;
  std::memcpy(r.text1, "TEXTONE ", 8);
  r.labellen = 5;
  std::memcpy(r.label, "LABEL", 5);
  hpde_mem_t *m = nullptr;
  ASSERT_EQ(hpcoeopn(nullptr, &m, &r, nullptr), 0) << all() << pendingtext();
  EXPECT_EQ(r.dsopt, nullptr);  // the handle owns the record now
  EXPECT_EQ(hpcoecls(m, 0), 0) << pendingtext();
  auto f = frames(peer);
  ASSERT_EQ(f.size(), 3u);
  const Bytes &q = f[0];
  ASSERT_EQ(q.size(), 485u);
  EXPECT_EQ(fakepeer::get32(q.data(), LITTLE), 118u);
  EXPECT_EQ(fakepeer::get32(q.data() + 4, LITTLE), 485u);
  EXPECT_EQ(str(q, 8, 4), "METH");
  EXPECT_EQ(be32(q, 12), 42u);
  EXPECT_EQ(str(q, 16, 40), "MEMBER1" + std::string(25, ' ') + "DATA    ");
  EXPECT_EQ(be32(q, 56), 0x404C01u);  // input, always, ISRT=NO, STAG, USCO
  EXPECT_EQ(be32(q, 60), 0u);
  EXPECT_EQ(be32(q, 64), 32756u);
  EXPECT_EQ(str(q, 68, 8), "SPECIAL ");
  EXPECT_EQ(be32(q, 76), 5u);
  EXPECT_EQ(str(q, 80, 5), "LABEL");
  const size_t D = 85;
  EXPECT_EQ(str(q, D, 8), "        ");
  double t1, t2;
  uint64_t b1 = be64(q, D + 8), b2 = be64(q, D + 16);
  std::memcpy(&t1, &b1, 8);
  std::memcpy(&t2, &b2, 8);
  EXPECT_EQ(b1, b2);
  EXPECT_GT(t1, 0);
  const uint32_t words[] = {1, 1024, 1, 0, 40000, 0, 0xFFFFFFFF, 0, 0, 0, 0x1 | 0x20 | 0x40, 0};
  for (size_t i = 0; i < std::size(words); ++i) EXPECT_EQ(be32(q, D + 24 + 4 * i), words[i]) << "word " << i;
  const size_t G = D + 72;
  EXPECT_EQ(be32(q, G), 1u);       // verbose
  EXPECT_EQ(be32(q, G + 4), 0u);   // no-index: its entry is disabled
  EXPECT_EQ(be64(q, G + 12), 3u);  // first row
  EXPECT_EQ(be64(q, G + 20), 900u);
  EXPECT_EQ(be32(q, G + 28), 1u);
  EXPECT_EQ(be32(q, G + 40), 1u);
  EXPECT_EQ(str(q, G + 56, 8), "        ");
  EXPECT_EQ(be32(q, G + 64), 0u);
  EXPECT_EQ(be32(q, G + 108), 2u);  // WHERE debug
  EXPECT_EQ(be32(q, G + 112), 6u);
  EXPECT_EQ(be64(q, G + 124), 2u * 1048576u);
  EXPECT_EQ(be32(q, G + 132), 4u);
  EXPECT_EQ(be32(q, G + 136), 2u);
  EXPECT_EQ(be32(q, G + 140), 3u);
  EXPECT_EQ(str(q, G + 144, 16), "TEXTONE         ");
  EXPECT_EQ(be32(q, G + 160), 0xFFFFFFFFu);  // 101 is not a ratio
  EXPECT_EQ(be32(q, G + 164), static_cast<uint32_t>(-1000));
  EXPECT_EQ(be32(q, G + 168), 5u);
  uint64_t gd = be64(q, G + 172);
  double gdate;
  std::memcpy(&gdate, &gd, 8);
  EXPECT_EQ(gdate, 1.5e9);
  EXPECT_EQ((be32(q, G + 196) >> 8) & 0xFFFFu, 20u);  // the session encoding in the 16 bits at G+197
  EXPECT_EQ(be32(q, G + 224), 29u);
  EXPECT_EQ(be64(q, G + 228), 123456789u);
  EXPECT_EQ(be32(q, G + 240), 0u);
  EXPECT_EQ(be32(q, G + 320), 2u);
  EXPECT_EQ(be32(q, G + 324), 0u);
  EXPECT_EQ(q.size(), G + 328);
  EXPECT_EQ(f[1], Bytes{0});  // the acknowledgement byte
}

// A whole open: the attribute block, columns, indexes, the two further lists and the transcoders, for a
// little-endian server, a big-endian one and one whose rows need no conversion.
TEST_F(MemOpen, ColumnsIndexesAndLists) {
  struct Case {
    const char *platform;
    order_t order;
    bool conv;
  };
  for (const Case &c : {Case{"LNX     ", LITTLE, true}, Case{"SOL-x64Z", BIG, true}, Case{"NT      ", LITTLE, false}}) {
    SCOPED_TRACE(c.platform);
    lines_.clear();
    Peer peer;
    peer.accept();
    OpenSpec s = threecols();
    s.keys = std::string("\x01\x02\x03\x04\0\0\0\0\x09\x09\x09\x09", 12);
    scriptopen(peer, s, c.order);
    peer.recvframe(c.order).send(closereply(0, 0, c.order));
    peer.start();
    connect(peer, c.platform);
    void *slots[4] = {};
    xo_openrec_t r = rec("T3", XO_OF_INPUT);
    r.hostslots = slots;
    hpde_mem_t *m = nullptr;
    ASSERT_EQ(hpcoeopn(nullptr, &m, &r, nullptr), 0) << all() << pendingtext();
    EXPECT_EQ(m->memid, 7);
    EXPECT_EQ(m->nrows, 100);
    EXPECT_EQ(m->reclen, 24);
    EXPECT_EQ(m->blkfactor, 10);
    EXPECT_EQ(m->blksize, 320);
    EXPECT_EQ(m->dataport, 4242);
    EXPECT_EQ(std::string(m->srvtext, 7), "srv txt");
    ASSERT_EQ(m->ncols, 3);
    EXPECT_EQ(std::string(m->cols[1].name, m->cols[1].namelen), "NAME");
    EXPECT_EQ(std::string(m->cols[1].label, m->cols[1].labellen), "Name of it");
    EXPECT_EQ(m->cols[2].offset, 16);
    EXPECT_EQ(m->cols[2].length, 8);
    EXPECT_EQ(m->cols[1].flag[0], 2);
    EXPECT_EQ(m->cols[1].flag[1], 9);
    EXPECT_EQ(m->cols[2].pos, 3);
    EXPECT_EQ(m->cols[0].desc[0][0], 'B');
    EXPECT_EQ(m->cols[0].aw[0], 12);
    ASSERT_EQ(m->nidx, 2);
    const auto *ix2 = static_cast<const hpde_memidx_t *>(m->idxslots[1].rec);
    ASSERT_NE(ix2, nullptr);
    EXPECT_EQ(std::string(ix2->name, 4), "IXNV");
    EXPECT_EQ(ix2->nkeys, 2);
    EXPECT_EQ(ix2->keycols[1], 3);
    EXPECT_EQ(std::string(ix2->text, 2), "lo");
    EXPECT_EQ(m->idxlist, ix2);  // newest first
    EXPECT_EQ(m->syncadd, 1);    // the first index has flag 0x1
    ASSERT_EQ(m->nthird, 2);
    EXPECT_EQ(m->third[1].a, 101);
    EXPECT_EQ(m->third[1].c, 2);
    EXPECT_EQ(m->third[1].w[3], 4);
    ASSERT_NE(m->fourthslots, nullptr);
    EXPECT_EQ(std::string(m->fourthslots[1].head, 8), "ENTRY1  ");
    EXPECT_EQ(static_cast<hpde_fourth_t *>(m->fourthslots[1].rec)->word, 11);
    ASSERT_EQ(m->listcount, 2);
    EXPECT_EQ(m->list[0], 3);
    // Code 56: the sort information, every byte set: the raw value, the 16-bit word, zero bytes, the
    // list's count at offset 12 and the list at 16.
    unsigned char si[24];
    std::memset(si, 0xAB, sizeof si);
    ASSERT_EQ(hpdememinfo(m, 56, si), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(si), 8), "RAWVALUE");
    int16_t w16 = 0;
    std::memcpy(&w16, si + 8, 2);
    EXPECT_EQ(w16, m->word16);
    EXPECT_EQ(si[10], 0);
    EXPECT_EQ(si[11], 0);
    int32_t cnt = -1;
    const int32_t *lp = nullptr;
    std::memcpy(&cnt, si + 12, 4);
    std::memcpy(&lp, si + 16, 8);
    EXPECT_EQ(cnt, 2);
    EXPECT_EQ(lp, m->list);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.keys[0].word), 4), "\x01\x02\x03\x04");
    EXPECT_EQ(r.keys[0].present, 0xFF);
    EXPECT_EQ(r.keys[1].present, 0);
    EXPECT_EQ(slots[0], reinterpret_cast<void *>(m->rtgetrow));
    EXPECT_EQ(slots[2], reinterpret_cast<void *>(m->rtobsio));
    EXPECT_EQ(m->blkbuf, nullptr);  // input: no row-block buffer
    EXPECT_NE(m->blkbuf2, nullptr);
    EXPECT_EQ(m->conv1 != 0, c.conv);
    EXPECT_EQ(m->xlfrom != nullptr && m->xlto2 != nullptr, c.conv);
    unsigned char a[624];
    ASSERT_EQ(hpdememinfo(m, 1, a), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(a) + 42, 8), std::string("ZORVORN\0", 8));
    int64_t v64;
    std::memcpy(&v64, a + 350, 8);
    EXPECT_EQ(v64, 24);
    std::memcpy(&v64, a + 374, 8);
    EXPECT_EQ(v64, 0x2D | 0x40);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(a) + 96, 9), "the label");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(a) + 390, 8), "NO      ");
    EXPECT_EQ(hpcoecls(m, 0), 0) << pendingtext();
    auto f = frames(peer);
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(fakepeer::get32(f[2].data(), c.order), 12u);
    EXPECT_EQ(all(), "");
  }
}

// The local open takes what the open reply gave: its negated third-list count as the generation (for an
// open that named a generation, the negated slot of the member the server opened) and its key words as the
// key block. In a library on this machine a cluster CL (members of 2, 3 and 4 rows) and a table SEC
// encrypted with the key words: the local member is that of the reply's generation, SEC is opened with the
// reply's key words, and without them it stays on the server path.
TEST_F(MemOpen, TheLocalOpenTakesTheRepliesGenerationAndKeyWords) {
  static const char kKey[] = "key1word2xyz";
  datest::init();
  datest::TmpDir tmp;
  const std::string dir = tmp.sub("lib");
  {
    da_libparm_t lp;
    lp.path = dir;
    da_lib_t *lib = nullptr;
    ASSERT_GE(daoplib(&lp, &lib), 0);
    dactest::generations(lib, "CL");
    da_fid_t *f = nullptr;
    dactest::Cols c;
    da_openreq_t e = datest::request("SEC", 1);
    e.options |= DA_OPT_ENCRYPT;
    std::memcpy(e.conv, "VORNCRYP", 8);
    e.acclen = 12;
    std::memcpy(e.access, kKey, 12);
    ASSERT_EQ(DAOPEN(lib, &e, nullptr, &f), 0);
    ASSERT_EQ(DADEFVARS(f, 2, c.d.data()), 0);
    dactest::append(f, 1, 40);
    ASSERT_EQ(DACLOSE(f), 0);
    ASSERT_EQ(dafrlib(lib), 0);
  }
  void *local = nullptr;
  ASSERT_EQ(vnassign(dir.c_str(), &local), 0);
  struct Case {
    const char *member;
    int32_t thirdword, thirdcount;
    std::string keys;
    int64_t rows;  // rows of the local member; -1: no local member
  } cases[] = {{"CL", 3, -2, "", 3}, {"CL", 3, -1, "", 2}, {"CL", 3, 3, "", 9},
               {"SEC", 0, 0, std::string(kKey, 12), 40}, {"SEC", 0, 0, "", -1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.member) + " " + std::to_string(c.thirdcount) + (c.keys.empty() ? "" : " keyed"));
    Peer peer;
    peer.accept();
    OpenSpec s = threecols();
    s.reclen = dactest::kRowLen;
    s.cols = {{"ID", 1, 0, 8}, {"TAG", 2, 8, 8}};
    s.idx.clear();
    s.thirdword = c.thirdword;
    s.thirdcount = c.thirdcount;
    s.keys = c.keys;
    scriptopen(peer, s, LITTLE);
    peer.recvframe(LITTLE).send(closereply(0, 0, LITTLE));
    peer.start();
    connect(peer);
    lib_.local = local;
    xo_openrec_t r = rec(c.member, XO_OF_INPUT);
    hpde_mem_t *m = nullptr;
    ASSERT_EQ(hpcoeopn(nullptr, &m, &r, nullptr), 0) << all() << pendingtext();
    if (c.rows < 0) {
      EXPECT_EQ(m->locmem, nullptr);
    } else {
      ASSERT_NE(m->locmem, nullptr) << pendingtext();
      EXPECT_EQ(m->locmem->fid->hdr->rows, c.rows);
    }
    EXPECT_EQ(hpcoecls(m, 0), 0) << pendingtext();
    (void)frames(peer);
    lib_.local = nullptr;
    pendingtext();
    lines_.clear();
  }
}

// The local path hands out rows at the open reply's record length: a local member whose rows are as long is
// read locally, every row whole; one whose rows have another length stays on the server path rather than
// having its rows delivered cut up (and read past the bridge's buffers).
TEST_F(MemOpen, ALocalMemberOfAnotherRecordLengthStaysOnTheServerPath) {
  datest::init();
  datest::TmpDir tmp;
  const std::string dir = tmp.sub("lib");
  {
    da_libparm_t lp;
    lp.path = dir;
    da_lib_t *lib = nullptr;
    ASSERT_GE(daoplib(&lp, &lib), 0);
    da_fid_t *f = nullptr;
    dactest::Cols c;
    da_openreq_t e = datest::request("PL", 1);
    ASSERT_EQ(DAOPEN(lib, &e, nullptr, &f), 0);
    ASSERT_EQ(DADEFVARS(f, 2, c.d.data()), 0);
    dactest::append(f, 1, 40);
    ASSERT_EQ(DACLOSE(f), 0);
    ASSERT_EQ(dafrlib(lib), 0);
  }
  void *local = nullptr;
  ASSERT_EQ(vnassign(dir.c_str(), &local), 0);
  for (int32_t reclen : {dactest::kRowLen, dactest::kRowLen + 8, dactest::kRowLen - 8}) {
    SCOPED_TRACE(reclen);
    const bool same = reclen == dactest::kRowLen;
    Peer peer;
    peer.accept();
    OpenSpec s;
    s.reclen = reclen;
    s.rows = 40;
    s.cols = {{"ID", 1, 0, 8}};
    scriptopen(peer, s, LITTLE);
    peer.recvframe(LITTLE).send(closereply(0, 0, LITTLE));
    peer.start();
    connect(peer);
    lib_.local = local;
    xo_openrec_t r = rec("PL", XO_OF_INPUT);
    hpde_mem_t *m = nullptr;
    ASSERT_EQ(hpcoeopn(nullptr, &m, &r, nullptr), 0) << all() << pendingtext();
    EXPECT_EQ(m->locmem != nullptr, same);
    if (m->locmem != nullptr) {
      std::vector<double> ids;
      void *row = nullptr;
      while (ids.size() < 50 && hpcoegtr(m, &row) == 0) {
        std::vector<uint8_t> copy(static_cast<size_t>(reclen));
        std::memcpy(copy.data(), row, copy.size());  // the host takes the whole record
        double id;
        std::memcpy(&id, copy.data(), 8);
        ids.push_back(id);
      }
      ASSERT_EQ(ids.size(), 40u);
      for (size_t i = 0; i < ids.size(); i++) EXPECT_EQ(ids[i], static_cast<double>(i + 1));
    }
    EXPECT_EQ(hpcoecls(m, 0), 0) << pendingtext();
    (void)frames(peer);
    lib_.local = nullptr;
    pendingtext();
    lines_.clear();
  }
}

// Failures of the open: member statuses, error replies, a column out of its place or outside the record,
// damaged replies, the last row before the first. Everything the open made is freed (ASan sees the leaks), and the connection
// is broken exactly when the exchange was cut short.
TEST_F(MemOpen, Failures) {
  struct Case {
    const char *what;
    const char *platform;
    uint32_t status, severity;
    Bytes body;
    int badcol;  // 1: a column out of its place; 2, 3: a column past the record's end, before its start
    hs_rc_t rc;
    std::string pending;
    bool broken;
  };
  Bytes holder = fakepeer::msgblock(std::string("17\0", 3));
  Bytes other = fakepeer::msgblock("the member is gone");
  std::vector<Case> cases = {
      {"conflict", "LNX     ", 2550, 2, fakepeer::msgblock(""), 0, HPDE_RC_MEMLOCKED,
       std::string("conflicting use\0", 16), false},
      {"locked", "LNX     ", 2548, 2, holder, 0, HPDE_RC_MEMLOCKED, std::string("process 17\0", 11), false},
      {"locked NT", "NT      ", 2548, 2, holder, 0, HPDE_RC_MEMLOCKED, std::string("process N/A\0", 12), false},
      {"locked text", "LNX     ", 2551, 2, fakepeer::msgblock("held by job 9"), 0, HPDE_RC_MEMLOCKED,
       std::string("held by job 9\0", 14), false},
      {"in use", "LNX     ", 2104, 2, fakepeer::msgblock(""), 0, HPDE_RC_INUSE, "", false},
      {"2549", "LNX     ", 2549, 2, fakepeer::msgblock(""), 0, HPDE_RC_STATUS2549, "", false},
      {"other", "LNX     ", 1234, 2, other, 0, HPDE_RC_FAILED, "the member is gone", false},
      {"column order", "LNX     ", 0, 0, {}, 1, HPDE_RC_COLORDER, "", true},
      // A server of the client's own number form has no transcoder that would refuse such a column.
      {"column past the record", "NT      ", 0, 0, {}, 2, HPDE_RC_FAILED, "", true},
      {"column before the record", "NT      ", 0, 0, {}, 3, HPDE_RC_FAILED, "", true},
      {"damaged", "LNX     ", 0, 0, fakepeer::msgblock("cut"), 0, HPDE_RC_FAILED, "", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    lines_.clear();
    pendingtext();
    Peer peer;
    peer.accept();
    OpenSpec s = threecols();
    if (c.badcol != 0) {
      if (c.badcol == 1) s.cols[1].ordinal = 5;
      if (c.badcol == 2) s.cols[2].offset = 17;  // 8 bytes from 17 in a record of 24
      if (c.badcol == 3) s.cols[2].offset = -1;
      scriptopen(peer, s, LITTLE);
    } else if (c.status == 0) {
      peer.recvframe(LITTLE).send(fakepeer::reply(136, c.body, 0, 0, LITTLE));
    } else {
      peer.recvframe(LITTLE).send(fakepeer::reply(136, c.body, c.status, c.severity, LITTLE));
    }
    peer.start();
    connect(peer, c.platform);
    xo_openrec_t r = rec("T3", XO_OF_NEW);
    r.dsopt = static_cast<hpde_dsopt_t *>(hpdepalloc(sizeof(hpde_dsopt_t)));
    std::memcpy(r.dsopt->tag, "HPDS", 4);
    r.dsopt->generation = -1000;
    hpde_mem_t *m = reinterpret_cast<hpde_mem_t *>(&r);  // left unchanged on failure
    EXPECT_EQ(hpcoeopn(nullptr, &m, &r, nullptr), c.rc);
    EXPECT_EQ(m, reinterpret_cast<hpde_mem_t *>(&r));
    std::string p = pendingtext();
    if (c.status == 2550 || c.status == 2548 || c.status == 2551) {
      EXPECT_EQ(p.substr(0, 8), "MEMBER  ");
      EXPECT_EQ(p.substr(88), c.pending);
    } else {
      EXPECT_EQ(p, c.pending);
    }
    EXPECT_EQ(conn_->eos != 0, c.broken);
    frames(peer);
  }
}

// A server that closes anywhere inside an open: in the open reply's header or body, before or inside any of
// the column, index, third- and fourth-list replies that follow it. Each open fails, frees what it made
// (ASan sees the leaks) and leaves the connection broken, whatever number form the server has.
TEST_F(MemOpen, ServerClosesInsideTheOpen) {
  const OpenSpec s = threecols();
  for (const char *platform : {"LNX     ", "NT      "}) {
    SCOPED_TRACE(platform);
    // The open reply, and what follows the acknowledgement byte, as scriptopen sends them.
    const Bytes first = fakepeer::reply(136, openbody(s), 0, 0, LITTLE);
    Bytes rest;
    auto add = [&](const Bytes &b) { rest.insert(rest.end(), b.begin(), b.end()); };
    for (size_t i = 0; i < s.cols.size(); ++i)
      add(fakepeer::reply(7, colbody(s.cols[i], static_cast<int32_t>(i + 1)), 0, 0, LITTLE));
    for (const IndexSpec &x : s.idx) add(fakepeer::reply(37, idxbody(x, LITTLE), 0, 0, LITTLE));
    for (int32_t i = 0; i < s.thirdcount; ++i) {
      Bytes b;
      put64(b, static_cast<uint64_t>(100 + i));
      put32(b, static_cast<uint32_t>(i + 1), BIG);
      put64(b, 200);
      put64(b, 0x0001000200030004);
      add(fakepeer::reply(103, b, 0, 0, LITTLE));
    }
    for (int32_t i = 0; i < s.fourth; ++i) {
      Bytes b;
      raw(b, "ENTRY" + std::to_string(i) + "  ");
      put32(b, static_cast<uint32_t>(10 + i), BIG);
      add(fakepeer::reply(38, b, 0, 0, LITTLE));
    }
    const size_t whole = first.size() + rest.size();
    for (size_t cut = 0; cut < whole; cut += cut < 24 || whole - cut < 24 ? 1 : 7) {
      SCOPED_TRACE(cut);
      Peer peer;
      peer.accept().recvframe(LITTLE);
      if (cut < first.size()) {
        peer.send(Bytes(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(cut)));
      } else {
        peer.send(first).recv(1);
        peer.send(Bytes(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(cut - first.size())));
      }
      peer.hangup();
      peer.start();
      connect(peer, platform);
      xo_openrec_t r = rec("T3", XO_OF_INPUT);
      hpde_mem_t *m = reinterpret_cast<hpde_mem_t *>(&r);  // left unchanged on failure
      EXPECT_NE(hpcoeopn(nullptr, &m, &r, nullptr), 0);
      EXPECT_EQ(m, reinterpret_cast<hpde_mem_t *>(&r));
      EXPECT_EQ(conn_->eos, 1);
      pendingtext();
      peer.join();
    }
  }
}

// Opens that never reach the wire: the null member, an open record without a library, a broken connection,
// the last row before the first.
TEST_F(MemOpen, NoTraffic) {
  Peer peer;
  peer.accept().recvall();
  peer.start();
  connect(peer);
  xo_openrec_t r = rec("_NULL_", XO_OF_INPUT);
  std::memcpy(r.name, "_NULL_  ", 8);
  r.namelen = 8;
  hpde_mem_t *m = nullptr;
  ASSERT_EQ(hpcoeopn(nullptr, &m, &r, nullptr), 0);
  int32_t isnull = 0;
  EXPECT_EQ(hpdememinfo(m, 59, &isnull), 0);
  EXPECT_EQ(isnull, 1);
  unsigned char a[624];
  ASSERT_EQ(hpdememinfo(m, 1, a), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(a), 8), "LIB     ");
  EXPECT_EQ(std::string(reinterpret_cast<char *>(a) + 10, 8), "_NULL_  ");
  EXPECT_EQ(std::string(reinterpret_cast<char *>(a) + 42, 8), std::string("ZORVORN\0", 8));
  EXPECT_EQ(hpcoerop(m, XO_OF_MODIFY), 0);
  EXPECT_EQ(hpcoefor(m, 0), 0);
  EXPECT_EQ(hpcoecls(m, 0), 0);

  const hpde_setting_t backwards[] = {entry("VORNSOBS", 1, 10), entry("VORNEOBS", 1, 5), endentry()};
  r = rec("T1", XO_OF_INPUT);
  r.settings = backwards;
  EXPECT_EQ(hpcoeopn(nullptr, &m, &r, nullptr), HPDE_RC_FAILED);
  EXPECT_NE(pendingtext().find("last row to read lies before the first row for member LIB.T1"), std::string::npos);

  r = rec("T1", XO_OF_INPUT);
  r.lib = nullptr;
  EXPECT_EQ(hpcoeopn(nullptr, &m, &r, nullptr), HPDE_RC_OPENNOLIB);

  conn_->eos = 1;
  r = rec("T1", XO_OF_INPUT);
  EXPECT_EQ(hpcoeopn(nullptr, &m, &r, nullptr), HPDE_RC_FAILED);
  EXPECT_NE(pendingtext().find("disconnected"), std::string::npos);
  conn_->eos = 0;
  auto f = frames(peer);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_TRUE(f[0].empty());
}

// A key text longer than the 40 characters the request holds is refused, not cut.
TEST_F(MemOpen, KeyText) {
  char key[40];
  int32_t len = -1;
  EXPECT_EQ(hpdeopenkey("secret", 6, key, &len), 0);
  EXPECT_EQ(len, 6);
  EXPECT_EQ(std::string(key, 7), std::string("secret\0", 7));
  const std::string forty(40, 'k');
  EXPECT_EQ(hpdeopenkey(forty.data(), 40, key, &len), 0);
  EXPECT_EQ(len, 40);
  const std::string longer(41, 'k');
  EXPECT_EQ(hpdeopenkey(longer.data(), 41, key, &len), HPDE_RC_FAILED);
  EXPECT_NE(all().find("longer than 40"), std::string::npos);
}

// Settings and library level: method 8 below level 50, a server at protocol level 0 refusing a
// compression name, the experimental-compression note once per library.
TEST_F(MemOpen, LevelsAndCompression) {
  struct Case {
    int32_t level;
    uint32_t method;
    const char *sentcomp;
    size_t notes228, notes232;
  };
  const hpde_setting_t dcmp[] = {entry("VORNDCMP", 2, 1), endentry()};
  for (const Case &c : {Case{52, 118, "DEFAULT ", 0, 0}, Case{0, 8, "        ", 2, 0}, Case{3, 8, "DEFAULT ", 0, 1}}) {
    SCOPED_TRACE(c.level);
    lines_.clear();
    lib_.dcmpnoted = 0;
    Peer peer;
    peer.accept();
    OpenSpec s;
    for (int i = 0; i < 2; ++i) {
      scriptopen(peer, s, LITTLE);
      peer.recvframe(LITTLE).send(closereply(0, 0, LITTLE));
    }
    peer.start();
    connect(peer, "LNX     ", c.level);
    for (int i = 0; i < 2; ++i) {
      xo_openrec_t r = rec("T1", XO_OF_INPUT);
      r.settings = dcmp;
      hpde_mem_t *m = nullptr;
      ASSERT_EQ(hpcoeopn(nullptr, &m, &r, nullptr), 0) << pendingtext();
      ASSERT_EQ(hpcoecls(m, 0), 0);
    }
    auto f = frames(peer);
    ASSERT_EQ(f.size(), 6u);
    EXPECT_EQ(fakepeer::get32(f[0].data(), LITTLE), c.method);
    EXPECT_EQ(str(f[0], 152 + 56, 8), c.sentcomp);
    EXPECT_EQ(count(all(), "not support compression"), c.notes228);
    EXPECT_EQ(count(all(), "experimental"), c.notes232);
  }
}

}  // namespace

namespace {

Bytes msgreply(uint32_t kind, const Bytes &fields, order_t o, uint32_t status = 0, uint32_t sev = 0,
               const std::string &msg = "") {
  Bytes b = fakepeer::msgblock(msg);
  b.insert(b.end(), fields.begin(), fields.end());
  return fakepeer::reply(kind, b, status, sev, o);
}
Bytes count64(int64_t n) {
  Bytes b;
  put64(b, static_cast<uint64_t>(n));
  return b;
}
Bytes ixstatus(const std::string &name, bool last, const std::string &text, uint32_t sev, order_t o) {
  Bytes b;
  std::string n = name;
  n.resize(32, ' ');
  raw(b, n);
  put32(b, last ? 1 : 0, BIG);
  put32(b, static_cast<uint32_t>(text.size()), BIG);
  puttext(b, text);
  return fakepeer::reply(20, b, sev != 0 ? 99 : 0, sev, o);
}

using MemClose = MemOpen;

// The close of an output member with pending rows on its write connection and two asynchronous index builds:
// the index completion, the last block and the end of the stream on the data connection, then the status,
// force and close requests, in that order; the close reply's notes come before the handle is freed.
TEST_F(MemClose, OutputSequence) {
  for (bool comp : {false, true}) {
    SCOPED_TRACE(comp);
    lines_.clear();
    Peer peer, data;
    peer.accept();
    OpenSpec s;
    s.cols = {{"ID", 1, 0, 8}, {"NAME", 2, 8, 8}, {"V", 1, 16, 8}};
    scriptopen(peer, s, LITTLE);
    peer.recvframe(LITTLE)
        .send(ixstatus("IXA", false, "", 0, LITTLE))
        .send(ixstatus("IXB", true, "no room", 2, LITTLE));
    peer.recvframe(LITTLE).send(msgreply(12, count64(103), LITTLE));
    peer.recvframe(LITTLE).send(msgreply(11, count64(103), LITTLE, 0, 4, "forced"));
    peer.recvframe(LITTLE).send(closereply(2, 12.5, LITTLE, "closed", 1));
    peer.start();
    data.accept().send(Bytes{0}).recvall();
    data.start();
    connect(peer, "NT      ");
    const hpde_setting_t nocomp[] = {entry("VORNCOMP", 2, comp ? 1 : 0), endentry()};
    xo_openrec_t r = rec("OUT", XO_OF_MODIFY);
    r.settings = nocomp;
    hpde_mem_t *m = nullptr;
    ASSERT_EQ(hpcoeopn(nullptr, &m, &r, nullptr), 0) << pendingtext();
    ASSERT_NE(m->blkbuf, nullptr);
    ASSERT_EQ(hpdedataopen(conn_, data.port(), m->blksize, &m->wr.conn), 0);
    for (int i = 0; i < 72; ++i) m->blkbuf[i] = static_cast<char>(i < 48 ? 'a' : i);
    m->wr.pending = 3;
    m->wr.wstream = 1;
    m->asyncpending = 2;
    const int64_t raw = 0x1122334455667788;
    ASSERT_EQ(hpdememinfo(m, 21, const_cast<int64_t *>(&raw)), 0);
    char extra[8] = {'E', 'X', 'T', 'R', 'A', 'T', 'X', 'T'};
    ASSERT_EQ(hpdememinfo(m, 22, extra), 0);
    int32_t keys[2] = {4, 2};
    struct {
      int32_t count;
      const int32_t *list;
      int64_t raw;
      int16_t word;
    } in{2, keys, raw, 0x0506};
    // Code 56 without a list: the 24-byte sort information with every byte set, the key count (offset 12,
    // behind the 16-bit word) 0 and no key list.
    unsigned char si[24];
    std::memset(si, 0xAB, sizeof si);
    ASSERT_EQ(hpdememinfo(m, 56, si), 0);
    int32_t cnt = -1;
    int32_t *lp = &cnt;
    std::memcpy(&cnt, si + 12, 4);
    std::memcpy(&lp, si + 16, 8);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(si), 8), "RAWVALUE");
    EXPECT_EQ(si[10], 0);
    EXPECT_EQ(si[11], 0);
    EXPECT_EQ(cnt, 0);
    EXPECT_EQ(lp, nullptr);
    ASSERT_EQ(hpdememinfo(m, 57, &in), 0);
    EXPECT_EQ(hpcoecls(m, 5), 0) << pendingtext();
    auto f = frames(peer);
    ASSERT_EQ(f.size(), 6u);
    const uint32_t methods[] = {118, 0, 19, 14, 13, 12};
    for (size_t i = 2; i < 6; ++i) EXPECT_EQ(fakepeer::get32(f[i].data(), LITTLE), methods[i]) << i;
    EXPECT_EQ(be32(f[2], 12), 7u);
    EXPECT_EQ(be64(f[4], 16), 103u);  // the force carries the count the status gave
    EXPECT_EQ(be32(f[4], 24), 0u);
    const Bytes &c = f[5];
    ASSERT_EQ(c.size(), 50u + 8 + 8);
    EXPECT_EQ(be32(c, 12), 7u);
    EXPECT_EQ(be32(c, 16), 0u);  // close code 5 goes as 0
    EXPECT_EQ(str(c, 20, 8), std::string(reinterpret_cast<const char *>(&raw), 8));
    EXPECT_EQ(str(c, 28, 2), "\x05\x06");
    EXPECT_EQ(be32(c, 30), 2u);
    EXPECT_EQ(be32(c, 34), 8u);
    EXPECT_EQ(be32(c, 38), 4u);
    EXPECT_EQ(be32(c, 42), 2u);
    EXPECT_EQ(be32(c, 54), 8u);
    EXPECT_EQ(str(c, 58, 8), "EXTRATXT");
    Bytes d = data.received()[0];
    ASSERT_GE(d.size(), 16u);
    const int32_t len = static_cast<int32_t>(fakepeer::get32(d.data(), LITTLE));
    EXPECT_EQ(fakepeer::get32(d.data() + 4, LITTLE), 1u);
    std::vector<char> rows(72);
    if (comp) {
      ASSERT_GT(len, 0);
      ASSERT_EQ(d.size(), 8u + static_cast<size_t>(len) + 8u);
      EXPECT_EQ(hpdeuncomp(1, rows.data(), d.data() + 8, 72, len), 72);
    } else {
      ASSERT_EQ(len, -72);
      ASSERT_EQ(d.size(), 8u + 72u + 8u);
      std::memcpy(rows.data(), d.data() + 8, 72);
    }
    for (int i = 0; i < 72; ++i) EXPECT_EQ(rows[static_cast<size_t>(i)], static_cast<char>(i < 48 ? 'a' : i));
    EXPECT_EQ(Bytes(d.end() - 8, d.end()), Bytes(8, 0));
    const std::string out = all();
    EXPECT_NE(out.find("Index IXB could not be created when the asynchronous operation closed: no room"),
              std::string::npos);
    EXPECT_EQ(out.find("ASSERTION"), std::string::npos);
    EXPECT_NE(out.find("forced"), std::string::npos);
    EXPECT_NE(out.find("closed"), std::string::npos);
    EXPECT_NE(out.find("LIB.OUT by 12.50 percent"), std::string::npos) << out;
    EXPECT_NE(out.find("Unique index UNIQIX of member OUT refused 2 rows"), std::string::npos) << out;
  }
}

// Index completion whose replies disagree with the pending count: the assertion message once, the count
// reset; a receive failure breaks the connection.
TEST_F(MemClose, IndexCompletion) {
  struct Case {
    int32_t pending;
    int replies;
    size_t assertions;
  };
  for (const Case &c : {Case{2, 2, 0}, Case{3, 2, 1}, Case{1, 2, 1}}) {
    SCOPED_TRACE(c.pending);
    lines_.clear();
    Peer peer;
    peer.accept();
    OpenSpec s;
    scriptopen(peer, s, LITTLE);
    peer.recvframe(LITTLE);
    for (int i = 0; i < c.replies; ++i) peer.send(ixstatus("IX" + std::to_string(i), i + 1 == c.replies, "", 0, LITTLE));
    peer.recvframe(LITTLE).send(closereply(0, 0, LITTLE));
    peer.start();
    connect(peer);
    xo_openrec_t r = rec("T1", XO_OF_INPUT);
    hpde_mem_t *m = nullptr;
    ASSERT_EQ(hpcoeopn(nullptr, &m, &r, nullptr), 0) << pendingtext();
    m->asyncpending = c.pending;
    EXPECT_EQ(hpdeassert(&lib_, m), 0);
    EXPECT_EQ(count(all(), "ASSERTION FAILED: eng/src/hpdeo at 11508"), c.assertions);
    EXPECT_EQ(m->asyncpending, c.assertions != 0 ? 0 : c.pending - c.replies);
    EXPECT_EQ(hpcoecls(m, 0), 0);
    auto f = frames(peer);
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[2].size(), 16u);
    EXPECT_EQ(fakepeer::get32(f[2].data(), LITTLE), 19u);
  }
}

// Reopen in another mode: the request's mode and block size, buffers kept when the blocking factor stays and
// made again when it changes, member statuses.
TEST_F(MemClose, Reopen) {
  struct Case {
    int32_t factor;
    uint32_t status;
    hs_rc_t rc;
  };
  for (const Case &c : {Case{10, 0, 0}, Case{20, 0, 0}, Case{10, 2550, HPDE_RC_MEMLOCKED}, Case{10, 2104, HPDE_RC_INUSE}}) {
    SCOPED_TRACE(c.factor);
    SCOPED_TRACE(c.status);
    Peer peer;
    peer.accept();
    OpenSpec s;
    s.cols = {{"ID", 1, 0, 8}, {"NAME", 2, 8, 8}, {"V", 1, 16, 8}};
    scriptopen(peer, s, BIG);
    Bytes fb;
    put32(fb, static_cast<uint32_t>(c.factor), BIG);
    peer.recvframe(BIG).send(msgreply(25, fb, BIG, c.status, c.status != 0 ? 2 : 0));
    peer.recvframe(BIG).send(closereply(0, 0, BIG));
    peer.start();
    connect(peer, "SOL-x64Z");
    xo_openrec_t r = rec("T1", XO_OF_INPUT | XO_OF_NOSORT);
    hpde_mem_t *m = nullptr;
    ASSERT_EQ(hpcoeopn(nullptr, &m, &r, nullptr), 0) << pendingtext();
    char *buf2 = m->blkbuf2;
    dt_xlat_t *xl = m->xlfrom;
    // A stream start left by a reposition, and a row-number array of the open's blocking factor.
    m->rd.startrow = 500;
    m->rd.rownums = static_cast<int64_t *>(hpdepalloc(8 * 10));
    int64_t *nums = m->rd.rownums;
    EXPECT_EQ(hpcoerop(m, XO_OF_MODIFY | XO_OF_NOSORT), c.rc);
    if (c.rc == 0) {
      // The next stream starts at the first row; the row numbers of the old factor's blocks are not kept
      // for blocks of another factor.
      EXPECT_EQ(m->rd.startrow, 0);
      EXPECT_EQ(m->rd.rownums == nums, c.factor == 10);
      EXPECT_EQ(m->mode & 0xF, HPDE_MODE_MODIFY);
      EXPECT_NE(m->blkbuf, nullptr);
      EXPECT_EQ(m->blkfactor, c.factor);
      EXPECT_EQ(m->blksize, 32 * c.factor);
      if (c.factor == 10) {
        EXPECT_EQ(m->blkbuf2, buf2);
        EXPECT_EQ(m->xlfrom, xl);
      } else {
        EXPECT_NE(m->xlfrom, nullptr);
      }
    } else if (c.status == 2550) {
      EXPECT_EQ(pendingtext().substr(88), std::string("conflicting use\0", 16));
    }
    EXPECT_EQ(hpcoecls(m, 0), 0) << pendingtext();
    auto f = frames(peer);
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(fakepeer::get32(f[2].data(), BIG), 25u);
    EXPECT_EQ(f[2].size(), 28u);
    EXPECT_EQ(be32(f[2], 12), 7u);
    EXPECT_EQ(be32(f[2], 16), HPDE_MODE_MODIFY | 0x20u);
    EXPECT_EQ(be32(f[2], 20), 240u);
    EXPECT_EQ(fakepeer::get32(f[3].data(), BIG), 12u);
  }
}

// A blocking factor whose block (its rows of 24 bytes, each with its 8-byte number) is beyond the 32-bit block
// size is a damaged reply, of the open and of the reopen: 134217729 rows of 32 bytes are 2^32 + 32 bytes,
// which the block size would hold as 32, the buffers made that small while the local key reads fill them
// by the factor. The connection is broken, and a reopen keeps the member's blocking.
TEST_F(MemClose, ABlockBeyondTheBlockSizeIsADamagedReply) {
  for (int32_t factor : {134217729, INT32_MAX}) {
    for (bool reopen : {false, true}) {
      SCOPED_TRACE(factor);
      SCOPED_TRACE(reopen ? "reopen" : "open");
      lines_.clear();
      pendingtext();
      Peer peer;
      peer.accept();
      OpenSpec s;
      s.cols = {{"ID", 1, 0, 8}, {"NAME", 2, 8, 8}, {"V", 1, 16, 8}};
      // What a client that took the factor would go on with: the column replies, the reopen, the close.
      if (!reopen) s.blocking = factor;
      scriptopen(peer, s, BIG);
      if (reopen) {
        Bytes fb;
        put32(fb, static_cast<uint32_t>(factor), BIG);
        peer.recvframe(BIG).send(msgreply(25, fb, BIG));
      }
      peer.recvframe(BIG).send(closereply(0, 0, BIG));
      peer.recvall();
      peer.start();
      connect(peer, "SOL-x64Z");
      xo_openrec_t r = rec("T1", XO_OF_INPUT | XO_OF_NOSORT);
      hpde_mem_t *m = nullptr;
      if (!reopen) {
        EXPECT_EQ(hpcoeopn(nullptr, &m, &r, nullptr), HPDE_RC_FAILED);
        EXPECT_EQ(m, nullptr);
        if (m != nullptr) (void)hpcoecls(m, 0);
      } else {
        ASSERT_EQ(hpcoeopn(nullptr, &m, &r, nullptr), 0) << pendingtext();
        EXPECT_EQ(hpcoerop(m, XO_OF_MODIFY | XO_OF_NOSORT), HPDE_RC_FAILED);
        EXPECT_EQ(m->blkfactor, 10);
        EXPECT_EQ(m->blksize, 320);
        (void)hpcoecls(m, 0);
      }
      EXPECT_NE(conn_->eos, 0);
      pendingtext();
      frames(peer);
    }
  }
}

// The information codes answered from the handle.
TEST_F(MemClose, InformationCodes) {
  OpenSpec s = threecols();
  s.t4 = "fourth text";
  s.deleted = 4;
  Peer real;
  real.accept();
  scriptopen(real, s, LITTLE);
  real.recvframe(LITTLE).send(closereply(0, 0, LITTLE));
  real.start();
  connect(real, "NT      ");
  xo_openrec_t r = rec("T3", XO_OF_INPUT);
  r.lockkind = 2;
  hpde_mem_t *m = nullptr;
  ASSERT_EQ(hpcoeopn(nullptr, &m, &r, nullptr), 0) << pendingtext();
  struct Case {
    int32_t code;
    int64_t value;  // compared over `size` bytes
    size_t size;
  };
  const Case cases[] = {{2, 96, 8},  {4, 3, 4},   {5, 4, 8},    {79, 4, 8},  {6, 61, 8},  {7, 62, 8},
                        {8, 24, 8},  {9, 48, 4},  {17, 1, 4},   {38, 2, 4},  {44, 0, 4},  {51, 240, 8},
                        {59, 0, 4},  {64, 1, 4},  {65, 1, 8},   {66, 0, 8},  {70, 0, 4},  {71, 0, 4},
                        {73, 2, 4},  {75, 36, 4}, {76, 111, 4}, {77, 1, 4},  {80, 92, 4}, {78, 100, 8}};
  for (const Case &c : cases) {
    int64_t v = -1;
    ASSERT_EQ(hpdememinfo(m, c.code, &v), 0) << c.code;
    int64_t got = 0;
    std::memcpy(&got, &v, c.size);
    if (c.size == 4) got = static_cast<int32_t>(got);
    EXPECT_EQ(got, c.value) << c.code;
  }
  char t[32];
  ASSERT_EQ(hpdememinfo(m, 13, t), 0);
  EXPECT_EQ(std::string(t, 8), "DATA    ");
  ASSERT_EQ(hpdememinfo(m, 49, t), 0);
  EXPECT_EQ(std::string(t, 8), "NO      ");
  ASSERT_EQ(hpdememinfo(m, 83, t), 0);
  EXPECT_EQ(std::string(t, 6), "LOCAL ");
  int16_t w[2];
  ASSERT_EQ(hpdememinfo(m, 26, w), 0);
  EXPECT_EQ(w[0], 2);
  EXPECT_EQ(w[1], 2);
  w[0] = 8;
  w[1] = 1;
  ASSERT_EQ(hpdememinfo(m, 27, w), 0);
  ASSERT_EQ(hpdememinfo(m, 26, w), 0);
  EXPECT_EQ(w[1], 1);
  struct {
    int32_t len;
    const char *text;
  } t4{};
  ASSERT_EQ(hpdememinfo(m, 82, &t4), 0);
  EXPECT_EQ(std::string(t4.text, static_cast<size_t>(t4.len)), "fourth text");
  char ix[200] = {};
  ASSERT_EQ(hpdememinfo(m, 72, ix), 0);
  int16_t nl, kind;
  int32_t nk, k1;
  std::memcpy(&nl, ix, 2);
  std::memcpy(&kind, ix + 34, 2);
  std::memcpy(&nk, ix + 36, 4);
  std::memcpy(&k1, ix + 40, 4);
  EXPECT_EQ(std::string(ix + 2, static_cast<size_t>(nl)), "IXID");
  EXPECT_EQ(kind, 2);
  EXPECT_EQ(nk, 1);
  EXPECT_EQ(k1, 1);
  std::memcpy(&kind, ix + 44 + 34, 2);
  EXPECT_EQ(kind, 4);
  int32_t dummy = 0;
  EXPECT_EQ(hpdememinfo(m, 999, &dummy), HPDE_RC_NOINFO);
  EXPECT_EQ(hpcoecls(m, 0), 0);
  frames(real);
}

// Open and close against the real server: columns, indexes and rows of a table made in process, the local
// read path when the library reaches the table's files, a member in use by another library, a missing
// member.
class MemServerOpen : public memtest::MemServer {
 protected:
  static void SetUpTestSuite() {
    MemServer::SetUpTestSuite();
    memtest::table(
        domdir(), "PEOPLE", {{"ID", DA_VT_NUM, 8}, {"NAME", DA_VT_CHAR, 12}, {"V", DA_VT_NUM, 8}}, 1000,
        [](int64_t row, uint8_t *p) {
          const double id = static_cast<double>(row), v = row * 0.5;
          std::memcpy(p, &id, 8);
          std::memset(p + 8, ' ', 12);
          std::memcpy(p + 8, "N", 1);
          std::memcpy(p + 20, &v, 8);
        },
        {{"IXID", {1}}, {"IXNV", {2, 3}}});
  }
};

TEST_F(MemServerOpen, ColumnsIndexesAndLocalPath) {
  struct Case {
    const char *libref;
    const char *options;
    bool local;
  };
  for (const Case &c : {Case{"LOC", "", true}, Case{"WIRE", "FASTOPT=YES", false}}) {
    SCOPED_TRACE(c.libref);
    hpde_lib_t *lib = library(c.libref, c.options);
    ASSERT_NE(lib, nullptr) << all() << pendingtext();
    hs_rc_t rc = 0;
    hpde_mem_t *m = open(lib, c.libref, "PEOPLE", XO_OF_INPUT, &rc);
    ASSERT_NE(m, nullptr) << std::hex << rc << " " << all() << pendingtext();
    EXPECT_EQ(m->nrows, 1000);
    EXPECT_EQ(m->reclen, 28);
    ASSERT_EQ(m->ncols, 3);
    EXPECT_EQ(std::string(m->cols[1].name, m->cols[1].namelen), "NAME");
    EXPECT_EQ(m->cols[1].offset, 8);
    EXPECT_EQ(m->cols[1].length, 12);
    EXPECT_EQ(m->cols[1].flag[0], 2);
    EXPECT_EQ(m->cols[2].flag[0], 1);
    ASSERT_EQ(m->nidx, 2);
    std::set<std::string> names;
    for (const hpde_memidx_t *x = m->idxlist; x != nullptr; x = x->next) names.insert(std::string(x->name, 4));
    EXPECT_EQ(names, (std::set<std::string>{"IXID", "IXNV"}));
    EXPECT_GT(m->blkfactor, 0);
    EXPECT_GT(m->dataport, 0);
    // The local path follows the library's local handle (a same-machine library without FASTOPT has one).
    if (c.local) {
      EXPECT_NE(lib->local, nullptr);
    }
    EXPECT_EQ(m->locmem != nullptr, lib->local != nullptr);
    EXPECT_EQ(close(m), 0) << pendingtext();
    EXPECT_EQ(lib->conn->eos, 0);
  }
}

TEST_F(MemServerOpen, MemberInUseAndMissing) {
  hpde_lib_t *a = library("LA");
  hpde_lib_t *b = library("LB", "FASTOPT=YES");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  hs_rc_t rc = 0;
  hpde_mem_t *m = open(a, "LA", "PEOPLE", XO_OF_MODIFY, &rc);
  ASSERT_NE(m, nullptr) << std::hex << rc << pendingtext();
  EXPECT_EQ(open(b, "LB", "PEOPLE", XO_OF_MODIFY, &rc), nullptr);
  EXPECT_EQ(rc, HPDE_RC_MEMLOCKED);
  EXPECT_EQ(pendingtext().substr(0, 8), "MEMBER  ");
  EXPECT_EQ(close(m), 0) << pendingtext();
  m = open(b, "LB", "PEOPLE", XO_OF_MODIFY, &rc);
  ASSERT_NE(m, nullptr) << std::hex << rc << pendingtext();
  EXPECT_EQ(close(m), 0) << pendingtext();
  EXPECT_EQ(open(b, "LB", "NOSUCH", XO_OF_INPUT, &rc), nullptr);
  EXPECT_NE(rc, 0);
  EXPECT_EQ(b->conn->eos, 0);
  pendingtext();
}

}  // namespace

namespace {

// An input member's force with code 0 sends nothing; code 999 asks the server without a flush and joins the
// member to a grid, -999 leaves it, and a second -999 is refused (no grid member) with its text, leaving the
// connection usable; the information codes of a real member.
TEST_F(MemServerOpen, ForceAndInformation) {
  hpde_lib_t *lib = library("FLIB", "FASTOPT=YES");
  ASSERT_NE(lib, nullptr) << all() << pendingtext();
  hs_rc_t rc = 0;
  hpde_mem_t *m = open(lib, "FLIB", "PEOPLE", XO_OF_INPUT, &rc);
  ASSERT_NE(m, nullptr) << std::hex << rc << pendingtext();
  EXPECT_EQ(hpcoefor(m, 0), 0);
  EXPECT_EQ(hpcoefor(m, 999), 0) << pendingtext();
  EXPECT_EQ(hpcoefor(m, -999), 0) << pendingtext();
  pendingtext();
  EXPECT_EQ(hpcoefor(m, -999), HPDE_RC_FAILED);
  const std::string refused = hserrtxt(hs_rc(0x80000216));
  EXPECT_NE(pendingtext().find(refused.substr(0, std::min<size_t>(refused.size(), 30))), std::string::npos);
  EXPECT_EQ(lib->conn->eos, 0);
  EXPECT_EQ(m->nrows, 1000);
  unsigned char a[624];
  ASSERT_EQ(hpdememinfo(m, 1, a), 0);
  int64_t v = 0;
  std::memcpy(&v, a + 350, 8);
  EXPECT_EQ(v, 28);
  std::memcpy(&v, a + 358, 8);
  EXPECT_EQ(v, 1000);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(a) + 86, 8), "DATA    ");
  ASSERT_EQ(hpdememinfo(m, 2, &v), 0);
  EXPECT_EQ(v, 1000);
  int32_t n = 0;
  ASSERT_EQ(hpdememinfo(m, 38, &n), 0);
  EXPECT_EQ(n, 2);
  char ix[256] = {};
  ASSERT_EQ(hpdememinfo(m, 72, ix), 0);
  std::set<std::string> names;
  size_t at = 0;
  for (int i = 0; i < 2; ++i) {
    int16_t nl;
    int32_t nk;
    std::memcpy(&nl, ix + at, 2);
    std::memcpy(&nk, ix + at + 36, 4);
    names.insert(std::string(ix + at + 2, static_cast<size_t>(nl)) + ":" + std::to_string(nk));
    at += 40 + 4 * static_cast<size_t>(nk);
  }
  EXPECT_EQ(names, (std::set<std::string>{"IXID:1", "IXNV:2"}));
  EXPECT_EQ(close(m), 0) << pendingtext();
  EXPECT_EQ(lib->conn->eos, 0);
}

}  // namespace
