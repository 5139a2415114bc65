// Table open, column definitions, kept columns and table close over a real loopback connection: a table
// created with an aligned row, closed with sort information and a label, filled and indexed through table
// storage, opened again and described field by field; access statuses by mode, substitute users, the system
// tables, the open block's edge values, the acknowledgement byte, close outcomes and malformed bodies.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <initializer_list>
#include <cstdlib>
#include <memory>
#include <set>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include "hpbkcols.h"
#include "hpchild.h"
#include "hpdomtest.h"
#include "hpoetest.h"
#include "hpmreq.h"
#include "hplkmsg.h"
#include "hpoeopn.h"
#include "hpgetstart.h"
#include "hpsock.h"
#include "daidx.h"
#include "daiocb.h"
#include "dariom.h"
#include "datemp.h"
#include "hpmemq.h"
#include "hsenc64.h"
#include "hsrlc2.h"
#include "../../sda/tests/dacdf_test.h"
#include "../../wh/tests/whstore.h"
#include "../../wh/tests/whtree.h"
#include "dacrng.h"

namespace {

using hpdom::Assign;
using hpdom::Body;
using hpdom::Conn;
using hpdom::Reply;
using hpoe::Col;
using hpoe::Open;
using hpoe::closebody;
using hpoe::coldef;

// A library of the test directory opened through table storage.
struct Lib {
  da_lib_t *lib = nullptr;
  explicit Lib(const std::string &dir) {
    da_libparm_t lp;
    lp.path = dir;
    EXPECT_GE(daoplib(&lp, &lib), 0);
  }
  ~Lib() {
    if (lib != nullptr) (void)dafrlib(lib);
  }
  da_fid_t *open(const char *name, int mode) {
    da_openreq_t r = datest::request(name, mode);
    da_fid_t *f = nullptr;
    EXPECT_EQ(DAOPEN(lib, &r, nullptr, &f), 0);
    return f;
  }
};

// Appends `count` rows of `rows` to a table open for update through table storage.
void appendrows(da_fid_t *f, std::vector<uint8_t> &rows, int32_t count) {
  da_iocb_t *cb = nullptr;
  ASSERT_EQ(DAGETIOCB(f, DA_IOF_ROWPOS, &cb), 0);
  da_iovec_t el;
  el.buf = rows.data();
  ASSERT_EQ(DASETBUF(cb, &el, static_cast<int32_t>(rows.size())), 0);
  el.count = count;
  el.pos = -1;
  ASSERT_EQ(DAWRITEV(cb, 1), 0);
  ASSERT_EQ(DAFREEIOCB(cb), 0);
}

// The size of a table's data file in a domain directory (-1 when there is none); `lname` in lower case.
int64_t dpfsize(const std::string &dir, const std::string &lname) {
  int64_t size = -1;
  for (const std::string &n : hpdom::names_in(dir))
    if (n.rfind(lname + ".dpf.", 0) == 0) size = static_cast<int64_t>(std::filesystem::file_size(dir + "/" + n));
  return size;
}

uint64_t be64(const std::string &s, size_t at) {
  return (uint64_t{hptest::be32(s, at)} << 32) | hptest::be32(s, at + 4);
}
int32_t ibe(const std::string &s, size_t at) { return static_cast<int32_t>(hptest::be32(s, at)); }

// The k block of an open reply.
size_t kblock(const std::string &b) {
  const size_t g = 24 + static_cast<size_t>(ibe(b, 20));
  const size_t h = g + 84 + static_cast<size_t>(ibe(b, g + 80));
  const size_t i = h + 20 + static_cast<size_t>(ibe(b, h + 16));
  const size_t j = i + 4 + static_cast<size_t>(ibe(b, i));
  return j + 26 + static_cast<size_t>(ibe(b, j + 22));
}

class OpenTest : public ::testing::Test {
 protected:
  datest::TmpDir tmp;
  Conn c;
  int32_t dom = 0;
  std::string dir;
  void SetUp() override {
    Assign a;
    dir = tmp.sub("dom");
    a.path = dir;
    dom = c.assign(a);
    ASSERT_GT(dom, 0);
  }
  // Sends an open and, when the open reply comes, the acknowledgement byte; the replies until the next
  // request (reply 136 first).
  std::vector<Reply> open(Open o, char ack = 0, int more = -1) {
    if (o.dom == 0) o.dom = dom;
    c.send(YOEOPN, o.body());
    // The server waits for the acknowledgement after its open reply, so it runs on a thread of its own.
    int rc = -99;
    std::thread server([&] { rc = hpdispatch(c.c.gcb); });
    std::vector<Reply> out;
    out.push_back(c.reply());
    if (out[0].kind() == 136) {
      hptest::writeall(c.c.peer, &ack, 1);
      if (ack == 0) {
        // Column, index and access-list records follow; their count is known from the open reply.
        const std::string &r = out[0].raw;
        const size_t g = 24 + hptest::be32(r, 20);
        const int n = more >= 0 ? more : ibe(r, g + 28) + ibe(r, g + 32);
        for (int i = 0; i < n; ++i) out.push_back(c.reply());
      }
    }
    server.join();
    EXPECT_EQ(rc, HP_REQ_DONE);
    return out;
  }
  // The open reply's handle ID (0 when the open failed).
  static int32_t idof(const Reply &r) {
    if (r.kind() != 136) return 0;
    return ibe(r.raw, 24 + hptest::be32(r.raw, 20));
  }
  Reply close(const std::string &body) {
    EXPECT_EQ(c.call(YOECLS, body), HP_REQ_DONE);
    return c.reply();
  }
  Reply close(int32_t id) { return close(closebody(id)); }
  std::vector<Reply> define(int32_t id, int32_t rowlen, const std::vector<Col> &cols) {
    std::vector<Reply> out;
    for (size_t i = 0; i < cols.size(); ++i) {
      EXPECT_EQ(c.call(YVEDEF, coldef(id, rowlen, static_cast<int32_t>(cols.size()), static_cast<int32_t>(i + 1), cols[i])),
                HP_REQ_DONE);
      out.push_back(c.reply());
      if (out.back().kind() != 137) return out;
    }
    // The aligned layout answers once more per column after the last one.
    return out;
  }
  Reply more() { return c.reply(); }
  hp_yoehdl_t *handle(int32_t id) { return hpyoeget(c.c.gcb, id, "test", 0); }
  // A table of one 100-byte character column made through the open with the codec name `codec` (blank:
  // stored as it is), its definition and close.
  void maketext(const std::string &name, const std::string &codec) {
    Open o;
    o.name = name;
    o.flags = 0x2;
    o.cipher = codec;
    auto r = open(o);
    const int32_t id = idof(r[0]);
    ASSERT_GT(id, 0) << std::hex << r[0].status();
    ASSERT_EQ(define(id, 100, {Col("TEXT", 2, 100)})[0].kind(), 137);
    ASSERT_EQ(close(id).status(), 0);
  }
  // A table of one numeric column made through the open, its definition and close.
  void maketable(const std::string &name) {
    Open o;
    o.name = name;
    o.flags = 0x2;
    auto r = open(o);
    ASSERT_EQ(r[0].kind(), 136) << std::hex << r[0].status();
    const int32_t id = idof(r[0]);
    Col x{"X", 1, 8};
    ASSERT_EQ(define(id, 8, {x})[0].kind(), 137);
    ASSERT_EQ(close(id).status(), 0);
  }
};

// The main path: create with an aligned row, close with sort information from the sort bytes and a label,
// fill and index through table storage, open for input and read every field of the description.
TEST_F(OpenTest, AlignedTableDescribedAfterReopen) {
  Open o;
  o.flags = 0x2 | 0x100000;  // the storage option of this flag gives the new table's header the aligned row
  auto r = open(o);
  ASSERT_EQ(r[0].kind(), 136) << std::hex << r[0].status();
  ASSERT_EQ(r.size(), 1u);
  const int32_t id = idof(r[0]);
  ASSERT_GT(id, 0);
  hp_yoehdl_t *t = handle(id);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->state & 0x241u, 0x241u);
  const std::vector<Col> cols = {{"C1", 2, 3, 0, 0x01, false, "first"},
                                 {"N8", 1, 8, 0, 0x82, true, ""},
                                 {"N4", 1, 4},
                                 {"C5", 2, 5, 0, 0, false, "fifth column"}};
  auto d = define(id, 20, cols);
  ASSERT_EQ(d.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(d[i].kind(), 137);
    EXPECT_EQ(d[i].length(), 28);
    EXPECT_EQ(ibe(d[i].raw, 20), 0);
    EXPECT_EQ(ibe(d[i].raw, 24), 0);
  }
  // The last column is answered once per column with the row length and the column's place.
  const int32_t offsets[4] = {12, 0, 8, 15};
  std::vector<Reply> lay = {d[3], more(), more(), more()};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(lay[i].kind(), 137);
    EXPECT_EQ(ibe(lay[i].raw, 20), 24) << i;
    EXPECT_EQ(ibe(lay[i].raw, 24), offsets[i]) << i;
  }
  Reply cl = close(closebody(id, 0, 2, {}, "MYTYPE  ", "My label"));
  ASSERT_EQ(cl.kind(), 8) << std::hex << cl.status();
  EXPECT_EQ(cl.status(), 0);
  EXPECT_EQ(ibe(cl.raw, 20), 0);
  EXPECT_EQ(be64(cl.raw, 24), 0u);

  // Ten rows and two indexes through table storage.
  {
    Lib l(dir);
    da_fid_t *f = l.open("T", 2);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->hdr->rowlen, 24u);
    std::vector<uint8_t> rows(240, ' ');
    for (int i = 0; i < 10; ++i) {
      const double v = 1.5 * (i + 1);
      std::memcpy(&rows[static_cast<size_t>(24 * i)], &v, 8);
      const int32_t n4 = i;
      std::memcpy(&rows[static_cast<size_t>(24 * i + 8)], &n4, 4);
      rows[static_cast<size_t>(24 * i + 12)] = static_cast<char>('a' + i);
    }
    ASSERT_NO_FATAL_FAILURE(appendrows(f, rows, 10));
    ASSERT_EQ(DACLOSE(f), 0);
    f = l.open("T", 4);
    ASSERT_NE(f, nullptr);
    const int32_t one[1] = {1}, two[2] = {1, 2};
    ASSERT_EQ(dacridx(f, "IXA", 3, DA_IXF_IDX, 1, one), 0);
    ASSERT_EQ(dacridx(f, "IXB", 3, DA_IXF_IDX, 2, two), 0);
    ASSERT_EQ(DACLOSE(f), 0);
  }

  Open in;
  in.flags = 0x1;
  in.bufsize = 240;
  auto rr = open(in);
  ASSERT_EQ(rr[0].kind(), 136) << std::hex << rr[0].status();
  const std::string &b = rr[0].raw;
  EXPECT_EQ(rr[0].status(), 0);
  EXPECT_EQ(rr[0].severity(), 0);
  EXPECT_EQ(ibe(b, 20), 0);  // no warning text
  const size_t g = 24;
  const int32_t id2 = ibe(b, g);
  EXPECT_GT(id2, 0);
  EXPECT_EQ(be64(b, g + 4), 10u);
  EXPECT_EQ(ibe(b, g + 12), 24);
  EXPECT_EQ(ibe(b, g + 16), 240);  // block bytes
  EXPECT_EQ(ibe(b, g + 20), 10);   // block rows
  EXPECT_GT(ibe(b, g + 24), 0);    // data-path port
  EXPECT_EQ(ibe(b, g + 28), 4);
  EXPECT_EQ(ibe(b, g + 32), 2);
  EXPECT_EQ(be64(b, g + 48), 0u);
  EXPECT_EQ(b.substr(g + 56, 8), "MYTYPE  ");
  EXPECT_EQ(ibe(b, g + 80), 8);
  EXPECT_EQ(b.substr(g + 84, 8), "My label");
  const size_t h = g + 84 + 8, i = h + 20, j = i + 4;
  EXPECT_EQ(ibe(b, h + 16), 0);
  EXPECT_EQ(ibe(b, i), 0);
  EXPECT_EQ(be64(b, j), 0u);  // deleted rows
  EXPECT_EQ(ibe(b, j + 18), 2);
  EXPECT_EQ(ibe(b, j + 22), 8);
  EXPECT_EQ(ibe(b, j + 26), 1);
  EXPECT_EQ(ibe(b, j + 30), -2);
  const size_t k = j + 26 + 8;
  EXPECT_EQ(hptest::be32(b, k + 4), 0x47u);  // the owner: READ, WRITE, ALTER and CONTROL
  EXPECT_EQ(ibe(b, k + 8), 0);
  EXPECT_EQ(b.substr(k + 12, 8), "TESTER  ");
  EXPECT_EQ(b.substr(k + 20, 8), "TESTER  ");
  EXPECT_EQ(ibe(b, k + 28), 0);
  EXPECT_EQ(b.substr(k + 48, 8), "        ");  // not compressed
  EXPECT_EQ(ibe(b, k + 56), 0);
  EXPECT_EQ(b.substr(k + 100, 8), "        ");  // the owner token names no group
  EXPECT_EQ(ibe(b, k + 192) & 1, 1);  // the aligned row
  EXPECT_EQ(ibe(b, k + 236), 0);      // no member names
  const size_t l = k + 240;
  EXPECT_EQ(ibe(b, l + 4), 0);
  const size_t m = l + 8;
  EXPECT_EQ(ibe(b, m), 1);  // one column keeps its minimum and maximum
  EXPECT_EQ(ibe(b, m + 8), 0);
  EXPECT_EQ(static_cast<size_t>(rr[0].length()), m + 20);
  EXPECT_EQ(rr[0].length(), 426 + 8 + 8);

  // The column records.
  ASSERT_EQ(rr.size(), 1u + 4u + 2u);
  struct Want {
    const char *name;
    int type, offset, length, sortbyte;
    const char *label;
  } want[4] = {{"C1", 2, 12, 3, 0x01, "first"}, {"N8", 1, 0, 8, 0x82, ""}, {"N4", 1, 8, 4, 0, ""},
               {"C5", 2, 15, 5, 0, "fifth column"}};
  for (int n = 0; n < 4; ++n) {
    const std::string &x = rr[1 + n].raw;
    ASSERT_EQ(rr[1 + n].kind(), 7) << n;
    const size_t o0 = 20;
    EXPECT_EQ(ibe(x, o0), n + 1);
    EXPECT_EQ(x.substr(o0 + 4, 4), "NAME");
    EXPECT_EQ(x.substr(o0 + 8, 32), (std::string(want[n].name) + std::string(32 - std::strlen(want[n].name), ' ')));
    EXPECT_EQ(x[o0 + 40], want[n].type);
    EXPECT_EQ(x[o0 + 42], n == 0 ? 3 : n == 1 ? 2 : 0) << "index mark of column " << n + 1;
    EXPECT_EQ(static_cast<uint8_t>(x[o0 + 45]), want[n].sortbyte);
    const int32_t ll = ibe(x, o0 + 48);
    EXPECT_EQ(x.substr(o0 + 52, static_cast<size_t>(ll)), want[n].label);
    const size_t p = o0 + 52 + static_cast<size_t>(ll);
    EXPECT_EQ(ibe(x, p + 4), want[n].offset);
    EXPECT_EQ((static_cast<uint8_t>(x[p + 8]) << 8) | static_cast<uint8_t>(x[p + 9]), want[n].length);
    EXPECT_EQ(ibe(x, p + 10), n + 1);
    EXPECT_EQ(x.substr(p + 14, 4), "BEST");
    EXPECT_EQ(x[p + 47], 12);  // format width
    if (n == 1) {
      EXPECT_NE(hptest::be32(x, p) & 0x1000u, 0u);
      EXPECT_EQ(ibe(x, p + 86), 1);
      ASSERT_EQ(ibe(x, p + 123), 8);
      // The stored extremes as order-preserving keys: 1.5 and 15.0.
      double lo = 1.5, hi = 15.0;
      uint8_t klo[8], khi[8];
      std::memcpy(klo, &lo, 8);
      std::memcpy(khi, &hi, 8);
      hsdkey(klo, 8);
      hsdkey(khi, 8);
      EXPECT_EQ(x.substr(p + 127, 8), std::string(reinterpret_cast<char *>(klo), 8));
      EXPECT_EQ(ibe(x, p + 135), 8);
      EXPECT_EQ(x.substr(p + 139, 8), std::string(reinterpret_cast<char *>(khi), 8));
      EXPECT_EQ(static_cast<size_t>(rr[1 + n].length()), p + 147);
    } else {
      EXPECT_EQ(ibe(x, p + 86), 0);
      EXPECT_EQ(ibe(x, p + 123), 0);
      EXPECT_EQ(ibe(x, p + 127), 0);
      EXPECT_EQ(static_cast<size_t>(rr[1 + n].length()), p + 131);
    }
  }
  // The index records: a simple and a composite index, key columns in the server's byte order.
  for (int n = 0; n < 2; ++n) {
    const std::string &x = rr[5 + n].raw;
    ASSERT_EQ(rr[5 + n].kind(), 37);
    EXPECT_EQ(x.substr(20, 32), std::string(n == 0 ? "IXA" : "IXB") + std::string(29, ' '));
    const uint32_t fl = hptest::be32(x, 60);
    EXPECT_EQ(fl & 0xC0u, n == 0 ? 0x40u : 0x80u);
    EXPECT_EQ(ibe(x, 64), n + 1);
    const int32_t lk = ibe(x, 68);
    EXPECT_GT(lk, 0);
    const size_t r2 = 72 + static_cast<size_t>(lk);
    EXPECT_EQ(ibe(x, r2), lk);
    const size_t s = r2 + 4 + static_cast<size_t>(lk);
    EXPECT_EQ(ibe(x, s), 4 * (n + 1));
    for (int q = 0; q <= n; ++q) EXPECT_EQ(hptest::le32(x, s + 4 + 4 * q), q + 1);
    EXPECT_EQ(static_cast<size_t>(rr[5 + n].length()), s + 4 + 4 * (n + 1));
  }
  // An input close changes nothing and reports the rows.
  Reply c2 = close(id2);
  EXPECT_EQ(c2.kind(), 8);
  EXPECT_EQ(c2.status(), 0);
  EXPECT_EQ(be64(c2.raw, 24), 10u);
  uint64_t bits = be64(c2.raw, 24 + 88);
  double ratio;
  std::memcpy(&ratio, &bits, 8);
  EXPECT_EQ(ratio, 0.0);  // an uncompressed table
}

TEST_F(OpenTest, AcknowledgementOtherThanZeroClosesTheTable) {
  maketable("T");
  Open in;
  auto r = open(in, 1);
  ASSERT_EQ(r[0].kind(), 136);
  const int32_t id = idof(r[0]);
  // Nothing more came: the next reply is the one of the next request, which finds no table of that ID.
  EXPECT_EQ(c.call(YOECLS, closebody(id)), HP_REQ_DONE);
  Reply x = c.reply();
  EXPECT_EQ(x.kind(), 16);
  EXPECT_EQ(static_cast<uint32_t>(x.status()), 0x8000032cu);
  EXPECT_EQ(c.c.gcb->libs->tablecount, 0);
}

// Access statuses by mode: an owner opens in every mode, another user in none, and the rules of members
// whose name begins with ".".
TEST_F(OpenTest, AccessStatusesByMode) {
  hpdom::mktable(dir, "MINE", false, "TESTER");
  hpdom::mktable(dir, "THEIRS", false, "OTHER");
  hpdom::mktable(dir, "_X", false, "OTHER");
  hpdom::mktable(dir, "_VNPWD11", false, "OTHER");
  struct Case {
    const char *what;
    std::string name;
    uint32_t flags;
    uint32_t status;  // 0: the open succeeds
  } cases[] = {
      {"owner input", "MINE", 0x1, 0},
      {"owner update", "MINE", 0x4, 0},
      {"owner update in place", "MINE", 0x8, 0},
      {"owner output over the member", "MINE", 0x2, 0},
      {"other input", "THEIRS", 0x1, 0x8000031b},
      {"other output", "THEIRS", 0x2, 0x8000031f},
      {"other update", "THEIRS", 0x4, 0x80000321},
      {"other update in place", "THEIRS", 0x8, 0x80000322},
      {"no mode bit", "MINE", 0x20, 0x80000319},
      {"input of a missing member", "NONE", 0x1, 0x80000225},
      {"dotted member readable by all", ".X", 0x1, 0},
      {"dotted member not writable by all", ".X", 0x4, 0x80000321},
      {"password table", ".VNPWD11", 0x1, 0x8000031b},
  };
  for (const Case &k : cases) {
    Open o;
    o.name = k.name;
    o.flags = k.flags;
    auto r = open(o, 0, 0);
    if (k.status == 0) {
      ASSERT_EQ(r[0].kind(), 136) << k.what << " " << std::hex << r[0].status();
      // The records of the member follow the acknowledgement; read them before the close.
      const std::string &b = r[0].raw;
      const int n = ibe(b, 24 + 28) + ibe(b, 24 + 32);
      for (int i = 0; i < n; ++i) (void)c.reply();
      // An aborted output goes; any other close keeps the member.
      EXPECT_EQ(close(closebody(idof(r[0]), (k.flags & 0x2) ? 1 : 0)).kind(), 8) << k.what;
    } else {
      EXPECT_EQ(r[0].kind(), 16) << k.what;
      EXPECT_EQ(static_cast<uint32_t>(r[0].status()), k.status == 0x80000225 ? 2104u : k.status) << k.what;
    }
  }
  EXPECT_EQ(c.c.gcb->libs->tablecount, 0);
}

// A substitute user needs CONTROL of the connection's own user on the member in every mode; with it the
// checks run as the substitute.
TEST_F(OpenTest, SubstituteUserNeedsControl) {
  hpdom::mktable(dir, "OWNED", false, "BOSS");
  hpdom::mktable(dir, "MINE", false, "TESTER");
  for (uint32_t flags : {0x1u, 0x2u, 0x4u, 0x8u}) {
    Open o;
    o.name = "OWNED";
    o.flags = flags;
    o.subst_a = "BOSS";
    auto r = open(o, 0, 0);
    EXPECT_EQ(r[0].kind(), 16) << flags;
    EXPECT_EQ(static_cast<uint32_t>(r[0].status()), 0x80000380u) << flags;
  }
  // The connection's user owns MINE (and so holds CONTROL): the check then runs as the substitute, who may
  // not read it.
  Open o;
  o.name = "MINE";
  o.subst_a = "VISITOR";
  auto r = open(o, 0, 0);
  EXPECT_EQ(r[0].kind(), 16);
  EXPECT_EQ(static_cast<uint32_t>(r[0].status()), 0x8000031bu);
  // A substitute of the connection's own name is no substitute.
  o.subst_a = "TESTER";
  r = open(o, 0, 0);
  ASSERT_EQ(r[0].kind(), 136);
  const std::string &b = r[0].raw;
  for (int i = 0; i < ibe(b, 24 + 28); ++i) (void)c.reply();
  EXPECT_EQ(close(idof(r[0])).status(), 0);
}

// The values the open keeps in its handle: generations, I/O block sizes and the first row.
TEST_F(OpenTest, OpenBlockEdgeValues) {
  maketable("T");
  struct Case {
    int32_t gennum, ioblock;
    int64_t first;
    uint32_t genbits;
    int32_t genvalue;
    int64_t io, obsfirst;
  } cases[] = {
      {999, 0, 0, 0x400000, 999, 4096, 1},
      {1000, 20, 5, 0x200000, 1, 32, 5},
      {0x7fffffff, 40, 0, 0x200000, 0x7fffffff, 32, 1},
      {-1000, 100, 0, 0, 0, 96, 1},
  };
  for (const Case &k : cases) {
    Open o;
    o.gennum = k.gennum;
    o.ioblock = k.ioblock;
    o.first = k.first;
    auto r = open(o);
    ASSERT_EQ(r[0].kind(), 136) << k.gennum << " " << std::hex << r[0].status();
    hp_yoehdl_t *t = handle(idof(r[0]));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->da_options & 0x600000u, k.genbits) << k.gennum;
    EXPECT_EQ(t->gen_value, k.genvalue) << k.gennum;
    EXPECT_EQ(t->io_blocksize, k.io) << k.ioblock;
    EXPECT_EQ(t->obs_first, k.obsfirst);
    EXPECT_EQ(t->obs_last, 0);
    EXPECT_EQ(t->cur_obs, 1);
    EXPECT_EQ(t->vdef_count, -1);
    EXPECT_EQ(t->keep, nullptr);
    EXPECT_EQ(close(idof(r[0])).status(), 0);
  }
  // ACL changes asked for with input are not made: warning 769 with the reason in the text.
  Open o;
  o.univ = 1;
  auto r = open(o);
  ASSERT_EQ(r[0].kind(), 136);
  EXPECT_EQ(r[0].status(), 769);
  EXPECT_EQ(r[0].severity(), 1);
  EXPECT_GT(ibe(r[0].raw, 20), 0);
  const size_t k = 24 + hptest::be32(r[0].raw, 20);
  EXPECT_EQ(handle(ibe(r[0].raw, k))->acl_upd_status, hs_rc(0x80000324));
  EXPECT_EQ(close(ibe(r[0].raw, k)).status(), 0);
  // A nonzero d undoes the open.
  o = Open();
  o.d = 1;
  r = open(o, 0, 0);
  EXPECT_EQ(r[0].kind(), 16);
  EXPECT_EQ(static_cast<uint32_t>(r[0].status()), 0x800003b1u);
  // Refusals before anything is made.
  o = Open();
  o.memsize = -1;
  r = open(o, 0, 0);
  EXPECT_EQ(static_cast<uint32_t>(r[0].status()), 0x80000383u);
  o = Open();
  o.binkey = 1;
  o.keyform = 2;
  r = open(o, 0, 0);
  EXPECT_EQ(static_cast<uint32_t>(r[0].status()), 0x800003b0u);
  o.keyform = 3;
  r = open(o, 0, 0);
  EXPECT_EQ(static_cast<uint32_t>(r[0].status()), 0x800003afu);
  EXPECT_EQ(c.c.gcb->libs->tablecount, 0);
}

// Truncated and oversized bodies and lengths out of range fail cleanly with 0x80000344.
TEST_F(OpenTest, MalformedBodiesRefused) {
  maketable("T");
  Open o;
  const std::string full = o.body();
  // Every cut of an open, a column definition and a close request (on an open table, so that only the
  // cut decides).
  auto in = open(Open());
  const int32_t tid = idof(in[0]);
  ASSERT_GT(tid, 0);
  Open withtexts;
  withtexts.pass = "pw";
  withtexts.optname = "OPT";
  withtexts.opttext = "some option text";
  withtexts.acl = "X(Y,N,N,N)";
  const std::string def = coldef(tid, 8, 1, 1, Col("A", 1, 8, 0, 0, false, "label")),
                    cls = closebody(tid, 0, 1, {1}, "NAME    ", "label");
  struct Req {
    int id;
    std::string body;
  } reqs[] = {{YOEOPN, full}, {YOEOPN, withtexts.body()}, {YVEDEF, def}, {YVENMU, def}, {YOECLS, cls}};
  for (const Req &q : reqs) {
    for (size_t cut = 1; cut < q.body.size(); ++cut) {
      // Header and body in one write, so that no delayed acknowledgement slows the round.
      hp_methhdr_t h{q.id, static_cast<int32_t>(12 + cut), {'M', 'E', 'T', 'H'}};
      std::string w(reinterpret_cast<const char *>(&h), sizeof h);
      w += q.body.substr(0, cut);
      hptest::writeall(c.c.peer, w.data(), w.size());
      ASSERT_EQ(hpdispatch(c.c.gcb), HP_REQ_DONE);
      Reply r = c.reply();
      EXPECT_EQ(r.kind(), 16) << q.id << " " << cut;
      EXPECT_EQ(static_cast<uint32_t>(r.status()), 0x80000344u) << q.id << " " << cut;
    }
  }
  EXPECT_EQ(close(tid).status(), 0);
  // Lengths: the table password, the option name, the option text, the ACL list and the key text.
  struct Case {
    const char *what;
    size_t at;  // offset of the length field in the full body
    uint32_t value;
  } cases[] = {
      {"password length above 256", 64, 257},
      {"negative password length", 64, 0xffffffffu},
      {"option name above 8", 68 + 52, 9},
      {"option text beyond the body", 68 + 56, 0x7fffffff},
      {"negative ACL list length", 68 + 56 + 4 + 8, 0x80000000u},
  };
  for (const Case &k : cases) {
    std::string b = full;
    hpput32(&b[k.at], k.value);
    c.send(YOEOPN, b);
    EXPECT_EQ(hpdispatch(c.c.gcb), HP_REQ_DONE);
    Reply r = c.reply();
    EXPECT_EQ(static_cast<uint32_t>(r.status()), 0x80000344u) << k.what;
  }
  Open kt;
  kt.keytext = "abc";
  kt.keylen = 41;
  c.send(YOEOPN, kt.body());
  EXPECT_EQ(hpdispatch(c.c.gcb), HP_REQ_DONE);
  EXPECT_EQ(static_cast<uint32_t>(c.reply().status()), 0x80000344u);
  // An oversized body (sections end before it does) opens normally.
  Open big;
  big.opttext = std::string(1000, 'z');
  big.extra = std::string(5000, 'q');
  auto r = open(big);
  ASSERT_EQ(r[0].kind(), 136);
  EXPECT_EQ(handle(idof(r[0]))->opt_textlen, 1000);
  EXPECT_EQ(close(idof(r[0])).status(), 0);
  EXPECT_EQ(c.c.gcb->libs->tablecount, 0);
}

TEST_F(OpenTest, ColumnDefinitionRefusals) {
  Open o;
  o.flags = 0x2;
  auto r = open(o);
  const int32_t id = idof(r[0]);
  ASSERT_GT(id, 0);
  Col a{"A", 1, 8}, b{"B", 1, 8, 8};
  struct Case {
    const char *what;
    std::string body;
    uint32_t status;
  } cases[] = {
      {"column 2 before column 1", coldef(id, 16, 2, 2, b), 0x80000342},
      {"label above 256 bytes", coldef(id, 16, 2, 1, Col{"A", 1, 8, 0, 0, false, std::string(300, 'l')}), 0x8000032c},
      {"label length beyond the body", coldef(id, 16, 2, 1, a, 200), 0x80000344},
      {"column beyond the row", coldef(id, 16, 2, 1, Col{"A", 1, 8, 12}), 0x8000032c},
      {"unknown handle", coldef(id + 50, 16, 2, 1, a), 0x8000032c},
  };
  for (const Case &k : cases) {
    EXPECT_EQ(c.call(YVEDEF, k.body), HP_REQ_DONE);
    Reply x = c.reply();
    EXPECT_EQ(x.kind(), 16) << k.what;
    EXPECT_EQ(static_cast<uint32_t>(x.status()), k.status) << k.what;
  }
  // The columns defined in order go to the table.
  EXPECT_EQ(c.call(YVEDEF, coldef(id, 16, 2, 1, a)), HP_REQ_DONE);
  EXPECT_EQ(c.reply().kind(), 137);
  EXPECT_EQ(c.call(YVEDEF, coldef(id, 16, 2, 2, b)), HP_REQ_DONE);
  EXPECT_EQ(c.reply().kind(), 137);
  EXPECT_EQ(close(id).status(), 0);
}

// A domain assigned with the backup-column switch creates tables whose header carries the backup flag: the
// last column definition adds the three backup columns after the client's, so their values, filled on every
// write, never land on the client's own columns.
TEST_F(OpenTest, BackupDomainTablesGetTheBackupColumns) {
  Assign a;
  const std::string bkdir = tmp.sub("bk");
  a.path = bkdir;
  a.ctl2 = 1;
  const int32_t bk = c.assign(a);
  ASSERT_GT(bk, 0);
  Open o;
  o.dom = bk;
  o.name = "BKT";
  o.flags = 0x2;
  auto r = open(o);
  const int32_t id = idof(r[0]);
  ASSERT_GT(id, 0) << std::hex << r[0].status();
  ASSERT_EQ(define(id, 12, {Col("X", 1, 8), Col("S", 2, 4, 8)}).back().kind(), 137);
  ASSERT_EQ(close(id).status(), 0);
  Lib lib(bkdir);
  da_fid_t *f = lib.open("BKT", 0);
  ASSERT_NE(f, nullptr);
  ASSERT_NE(f->hdr->flags & HP_HDR_BKCOLS, 0u);
  ASSERT_EQ(f->ncols, 5);
  const char *names[] = {"X", "S", "_BK0001_", "_BK0003_", "_BK0002_"};
  const int32_t pos[] = {0, 8, 12, 20, 28};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(std::string(f->vars[i].name, static_cast<size_t>(f->vars[i].namelen)), names[i]);
    EXPECT_EQ(f->vars[i].npos, pos[i]) << names[i];
  }
  EXPECT_EQ(f->hdr->rowlen, 29u);
  EXPECT_TRUE(hphasbkcols(f));
  EXPECT_EQ(DACLOSE(f), 0);
  // A table of a plain domain gets none.
  o.dom = 0;
  o.name = "PLAIN";
  r = open(o);
  const int32_t pid = idof(r[0]);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(define(pid, 12, {Col("X", 1, 8), Col("S", 2, 4, 8)}).back().kind(), 137);
  ASSERT_EQ(close(pid).status(), 0);
  Lib plain(dir);
  f = plain.open("PLAIN", 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->ncols, 2);
  EXPECT_FALSE(hphasbkcols(f));
  EXPECT_EQ(DACLOSE(f), 0);
}

TEST_F(OpenTest, CloseOutcomes) {
  // An aborted output is removed; with open flag 0x1000 it is kept and marked damaged.
  for (uint32_t keep : {0u, 0x1000u}) {
    Open o;
    o.name = "AB";
    o.flags = 0x2 | keep;
    auto r = open(o);
    const int32_t id = idof(r[0]);
    ASSERT_GT(id, 0);
    Col x{"X", 1, 8};
    ASSERT_EQ(define(id, 8, {x})[0].kind(), 137);
    Reply cl = close(closebody(id, 1));
    EXPECT_EQ(cl.kind(), 8);
    Lib l(dir);
    if (keep == 0) {
      EXPECT_EQ(hpdaexs(l.lib, "AB", 2, "DATA    ", nullptr), hs_rc(0x80000225));
    } else {
      da_fid_t *f = l.open("AB", 0);
      ASSERT_NE(f, nullptr);
      EXPECT_NE(f->hdr->flags & 0x8u, 0u);
      EXPECT_EQ(DACLOSE(f), 0);
    }
  }
  // The sort record holds 128 keys; the key list is empty or n words.
  maketable("T");
  Open o;
  o.flags = 0x4;
  auto r = open(o);
  const int32_t id = idof(r[0]);
  ASSERT_GT(id, 0);
  struct Case {
    const char *what;
    std::string body;
  } cases[] = {
      {"129 keys", closebody(id, 0, 129, {}, std::string(8, '\0'), "", 0)},
      {"key list of another length", closebody(id, 0, 2, {1})},
      {"label above 256", closebody(id, 0, 0, {}, std::string(8, '\0'), std::string(257, 'x'))},
  };
  for (const Case &k : cases) {
    EXPECT_EQ(c.call(YOECLS, k.body), HP_REQ_DONE);
    Reply x = c.reply();
    EXPECT_EQ(x.kind(), 16) << k.what;
    EXPECT_EQ(static_cast<uint32_t>(x.status()), 0x8000032cu) << k.what;
  }
  // The handle is still there: a close with keys given sets them.
  Reply cl = close(closebody(id, 0, 1, {-1}));
  EXPECT_EQ(cl.kind(), 8);
  EXPECT_EQ(cl.status(), 0);
}

TEST_F(OpenTest, KeptColumns) {
  // T: C1 char 3 at 12, N8 at 0, N4 at 8, C5 char 5 at 15 (the aligned row of 24).
  Open o;
  o.flags = 0x2 | 0x100000;
  auto r = open(o);
  const int32_t id = idof(r[0]);
  ASSERT_GT(id, 0);
  const std::vector<Col> cols = {{"C1", 2, 3}, {"N8", 1, 8}, {"N4", 1, 4}, {"C5", 2, 5}};
  (void)define(id, 24, cols);
  for (int i = 0; i < 3; ++i) (void)more();
  ASSERT_EQ(close(id).status(), 0);
  Open in;
  in.bufsize = 120;
  auto rr = open(in);
  const int32_t tid = idof(rr[0]);
  ASSERT_GT(tid, 0);
  c.c.gcb->keepallow = 1;
  auto keep = [&](std::vector<std::pair<int32_t, int32_t>> e, int32_t withlist = 1) {
    Body x;
    x.i32(static_cast<uint32_t>(tid)).i32(static_cast<uint32_t>(e.size())).i32(static_cast<uint32_t>(withlist));
    for (auto &[off, col] : e) {
      x.b.append(reinterpret_cast<const char *>(&off), 4);
      x.b.append(reinterpret_cast<const char *>(&col), 4);
    }
    EXPECT_EQ(c.call(YVEKEEP, x.b), HP_REQ_DONE);
    return c.reply();
  };
  struct Case {
    const char *what;
    std::vector<std::pair<int32_t, int32_t>> entries;
    int32_t withlist;
    int32_t kind, rowlen, rows;
    uint32_t status;
  } cases[] = {
      {"ascending offsets", {{0, 2}, {8, 1}}, 1, 98, 11, 10, 0},
      {"descending offsets", {{8, 2}, {0, 1}}, 1, 16, 0, 0, 0x8000032c},
      {"overlapping", {{0, 2}, {4, 3}}, 1, 16, 0, 0, 0x8000032c},
      {"column beyond the table", {{0, 5}}, 1, 16, 0, 0, 0x8000032c},
      {"more entries than columns", {{0, 1}, {3, 1}, {6, 1}, {9, 1}, {12, 1}}, 1, 16, 0, 0, 0x8000032c},
      // A delivered row is the kept row and its 8-byte row number, whose length fits 32 bits.
      {"kept row with its row number at the 32-bit limit", {{0x7fffffef, 2}}, 1, 98, 0x7ffffff7, 1, 0},
      {"kept row with its row number past the 32-bit limit", {{0x7ffffff0, 2}}, 1, 16, 0, 0, 0x8000032c},
      {"no list", {}, 0, 98, 24, 5, 0},
      {"one column", {{0, 3}}, 1, 98, 4, 30, 0},
  };
  for (const Case &k : cases) {
    Reply x = keep(k.entries, k.withlist);
    EXPECT_EQ(x.kind(), k.kind) << k.what;
    if (k.kind == 98) {
      EXPECT_EQ(ibe(x.raw, 20), k.rowlen) << k.what;
      EXPECT_EQ(ibe(x.raw, 24), k.rows) << k.what;
    } else {
      EXPECT_EQ(static_cast<uint32_t>(x.status()), k.status) << k.what;
    }
  }
  // A connection that does not allow kept columns answers -1 twice and changes nothing.
  c.c.gcb->keepallow = 0;
  Reply x = keep({{0, 2}});
  EXPECT_EQ(ibe(x.raw, 20), -1);
  EXPECT_EQ(ibe(x.raw, 24), -1);
  EXPECT_EQ(handle(tid)->dlvlen, 4);
  EXPECT_EQ(close(tid).status(), 0);
}

}  // namespace

namespace {

// The table password, the key text and the binary key of an open are wiped from the received body, whether
// the open succeeds or fails.
TEST_F(OpenTest, SecretsWipedFromTheReceivedBody) {
  maketable("T");
  auto holds = [&](const std::string &s) {
    const std::string buf(c.c.gcb->rcvbuf, static_cast<size_t>(c.c.gcb->rcvsize));
    return buf.find(s) != std::string::npos;
  };
  struct Case {
    const char *what;
    std::string name;
    uint32_t flags;
  } cases[] = {{"open of a table", "T", 0x1}, {"failing open", "NONE", 0x1}, {"refused output", "T", 0x2 | 0x20}};
  for (const Case &k : cases) {
    Open o;
    o.name = k.name;
    o.flags = k.flags;
    o.pass = "SECRETPW";
    o.keytext = "KEYTEXT123";
    o.memsize = k.flags & 0x20 ? -1 : 0;
    auto r = open(o);
    EXPECT_FALSE(holds("SECRETPW")) << k.what;
    EXPECT_FALSE(holds("KEYTEXT123")) << k.what;
    if (r[0].kind() == 136) {
      EXPECT_EQ(close(idof(r[0])).kind(), 8);
    }
  }
  Open b;
  b.binkey = 1;
  b.keyform = 1;
  auto r = open(b);
  EXPECT_FALSE(holds(std::string(64, 'k')));
  if (r[0].kind() == 136) {
    EXPECT_EQ(close(idof(r[0])).kind(), 8);
  }
}

}  // namespace

namespace {

// A compressed table reports the stored share of its rows at close, and its codec and block count at open.
TEST_F(OpenTest, CompressedTableRatioAndDescription) {
  ASSERT_NO_FATAL_FAILURE(maketext("CZ", "DEFAULT"));
  {
    Lib l(dir);
    da_fid_t *f = l.open("CZ", 2);
    ASSERT_NE(f, nullptr);
    EXPECT_NE(f->hdr->flags & 0x1u, 0u);
    std::vector<uint8_t> rows(1000, 'a');
    ASSERT_NO_FATAL_FAILURE(appendrows(f, rows, 10));
    ASSERT_EQ(DACLOSE(f), 0);
  }
  // The rows' stored bytes: the size of the table's data file on disk.
  const int64_t stored = dpfsize(dir, "cz");
  ASSERT_GT(stored, 0);
  ASSERT_LT(stored, 1000);
  Open u;
  u.name = "CZ";
  u.flags = 0x4;
  auto r = open(u);
  ASSERT_EQ(r[0].kind(), 136);
  const std::string &b = r[0].raw;
  const size_t k = 24 + 84 + hptest::be32(b, 24 + 80) + 20 + 4 + 26 + 4 * hptest::be32(b, 24 + 84 + hptest::be32(b, 24 + 80) + 20 + 4 + 18);
  EXPECT_EQ(b.substr(k + 48, 8), "DEFAULT ");  // the server's standard codec
  EXPECT_GT(ibe(b, k + 80), 0);                 // block length
  EXPECT_GE(be64(b, k + 84), 1u);               // blocks of the ten rows
  Reply cl = close(idof(r[0]));
  ASSERT_EQ(cl.kind(), 8);
  uint64_t bits = be64(cl.raw, 24 + 88);
  double ratio;
  std::memcpy(&ratio, &bits, 8);
  EXPECT_DOUBLE_EQ(ratio, (1.0 - static_cast<double>(stored) / 1000.0) * 100.0);
  EXPECT_EQ(be64(cl.raw, 24), 10u);
}

}  // namespace

namespace {

// The close's compression ratio, (1 - stored bytes / (row length x rows)) x 100: 0.0 for a table stored as it
// is; 60.0 for ten rows of 100 bytes that the server's standard block codec stores in 400 bytes (the rows
// begin with bytes that do not repeat and end in blanks, as many of each as make the block 400 bytes).
TEST_F(OpenTest, CloseRatioOfTenRowsStoredInFourHundredBytes) {
  std::vector<uint8_t> rows(1000, ' ');
  int64_t packed = -1;
  for (size_t lead = 0; lead <= rows.size() && packed != 400; ++lead) {
    std::fill(rows.begin(), rows.end(), ' ');
    uint32_t x = 12345;
    for (size_t i = 0; i < lead; ++i) {
      x = x * 1103515245u + 12345u;
      rows[i] = static_cast<uint8_t>('A' + (x >> 16) % 26);
    }
    std::vector<uint8_t> out(rows.size());
    packed = hsrlc2(0, out.data(), rows.data(), static_cast<int64_t>(out.size()), static_cast<int64_t>(rows.size()));
  }
  ASSERT_EQ(packed, 400);
  struct Case {
    const char *name, *codec;
    int64_t stored;  // the size of the data file, -1: not compared
    double ratio;
  } cases[] = {
      {"PLAIN", "", -1, 0.0},
      {"PACKED", "DEFAULT", 400, 60.0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_NO_FATAL_FAILURE(maketext(k.name, k.codec));
    {
      Lib l(dir);
      da_fid_t *f = l.open(k.name, 2);
      ASSERT_NE(f, nullptr);
      ASSERT_NO_FATAL_FAILURE(appendrows(f, rows, 10));
      ASSERT_EQ(DACLOSE(f), 0);
    }
    if (k.stored >= 0) {
      std::string lower(k.name);
      for (char &ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_EQ(dpfsize(dir, lower), k.stored);
    }
    Open u;
    u.name = k.name;
    u.flags = 0x4;
    auto r = open(u);
    ASSERT_EQ(r[0].kind(), 136);
    Reply cl = close(idof(r[0]));
    ASSERT_EQ(cl.kind(), 8);
    EXPECT_EQ(be64(cl.raw, 24), 10u);
    uint64_t bits = be64(cl.raw, 24 + 88);
    double ratio;
    std::memcpy(&ratio, &bits, 8);
    EXPECT_DOUBLE_EQ(ratio, k.ratio);
  }
}

// A column's name, label and format changed on a table opened for update in place, seen at the next open.
TEST_F(OpenTest, ColumnChangeSeenAtNextOpen) {
  maketable("T");
  Open o;
  o.flags = 0x8;
  auto r = open(o);
  const int32_t id = idof(r[0]);
  ASSERT_GT(id, 0) << std::hex << r[0].status();
  Col x("RENAMED", 1, 8, 0, 0, false, "a new label");
  x.format = "COMMA";
  EXPECT_EQ(c.call(YVENMU, coldef(id, 8, 1, 1, x)), HP_REQ_DONE);
  Reply m = c.reply();
  EXPECT_EQ(m.kind(), 32) << std::hex << m.status();
  EXPECT_EQ(m.length(), 20);
  // A column the table does not have is refused.
  EXPECT_EQ(c.call(YVENMU, coldef(id, 8, 1, 2, x)), HP_REQ_DONE);
  EXPECT_EQ(static_cast<uint32_t>(c.reply().status()), 0x8000032cu);
  EXPECT_EQ(close(id).status(), 0);
  r = open(Open());
  ASSERT_EQ(r.size(), 2u);
  const std::string &b = r[1].raw;
  EXPECT_EQ(b.substr(28, 7), "RENAMED");
  EXPECT_EQ(ibe(b, 68), 11);
  EXPECT_EQ(b.substr(72, 11), "a new label");
  EXPECT_EQ(b.substr(72 + 11 + 14, 5), "COMMA");
  EXPECT_EQ(close(idof(r[0])).status(), 0);
}

}  // namespace

// A monthly cluster of three members made through table storage, opened for input: the open reply counts
// its members and gives the next member number; after the column records one member record per member
// number carries the slot's stamp, position + 1, date and the member's live rows.
TEST_F(OpenTest, ClusterMembersDescribed) {
  maketable("OWNERSRC");
  {
    Lib l(dir);
    da_fid_t *src = l.open("OWNERSRC", 0);
    ASSERT_NE(src, nullptr);
    da_openreq_t r = dactest::create_req("CL", DA_COPT_MONTHLY, 6, zmdy(1, 15, 2020));
    std::memcpy(r.owner, src->owner, 28);  // the owner the test user is
    r.valE = 77.5;
    ASSERT_EQ(DACLOSE(src), 0);
    da_fid_t *fid = nullptr;
    ASSERT_EQ(DAOPEN(l.lib, &r, nullptr, &fid), 0);
    dactest::Cols cols;
    ASSERT_EQ(DADEFVARS(fid, 2, cols.d.data()), 0);
    ASSERT_EQ(DACLOSE(fid), 0);
    for (int m = 0; m < 3; ++m) {
      da_openreq_t u = datest::request("CL", 2);
      u.partdate = zmdy(1 + m, 15, 2020);
      ASSERT_EQ(DAOPEN(l.lib, &u, nullptr, &fid), 0);
      da_iocb_t *cb = nullptr;
      ASSERT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS, &cb), 0);
      const int n = 2 + m;
      std::vector<uint8_t> buf(static_cast<size_t>(n) * dactest::kRowLen);
      for (int i = 0; i < n; ++i) dactest::row(buf.data() + i * dactest::kRowLen, 10 * m + i, "x");
      da_iovec_t v;
      v.buf = buf.data();
      v.count = n;
      v.pos = fid->hdr->rows + 1;
      ASSERT_EQ(DASETBUF(cb, &v, n * dactest::kRowLen), 0);
      ASSERT_EQ(DAWRITEV(cb, 1), 0);
      ASSERT_EQ(DAFREEIOCB(cb), 0);
      ASSERT_EQ(DACLOSE(fid), 0);
    }
  }
  Open in;
  in.name = "CL";
  in.flags = 0x1;
  auto r = open(in, 0, 2 + 3);
  ASSERT_EQ(r[0].kind(), 136) << std::hex << r[0].status();
  const std::string &b = r[0].raw;
  const size_t g = 24 + static_cast<size_t>(ibe(b, 20));
  const size_t h = g + 84 + static_cast<size_t>(ibe(b, g + 80));
  const size_t i = h + 20 + static_cast<size_t>(ibe(b, h + 16));
  const size_t j = i + 4 + static_cast<size_t>(ibe(b, i));
  const size_t k = j + 26 + static_cast<size_t>(ibe(b, j + 22));
  EXPECT_EQ(ibe(b, k + 184), 3);  // members
  EXPECT_EQ(ibe(b, k + 188), 3);  // highest member number + 1
  EXPECT_EQ(ibe(b, k + 192) & 0x10, 0);
  const size_t l = k + 240 + static_cast<size_t>(ibe(b, k + 236));
  EXPECT_EQ(ibe(b, l + 4), 0);  // a monthly cluster sends no member names
  EXPECT_EQ(b.size(), l + 8 + 20);
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[1].kind(), 7);
  EXPECT_EQ(r[2].kind(), 7);
  for (int m = 0; m < 3; ++m) {
    SCOPED_TRACE(m);
    const Reply &x = r[static_cast<size_t>(3 + m)];
    ASSERT_EQ(x.kind(), 103);
    ASSERT_EQ(x.raw.size(), 48u);
    uint64_t stamp = be64(x.raw, 20), date = be64(x.raw, 32);
    double sd, dd;
    std::memcpy(&sd, &stamp, 8);
    std::memcpy(&dd, &date, 8);
    EXPECT_EQ(ibe(x.raw, 28), m + 1);
    EXPECT_EQ(dd, zmdy(1 + m, 1, 2020));
    EXPECT_EQ(static_cast<int64_t>(be64(x.raw, 40)), 2 + m);
    (void)sd;
  }
  EXPECT_EQ(close(idof(r[0])).status(), 0);
}

// A cluster partitioned by the values of ID into [0, 10), [10, 20] and the rest, made through table storage
// and opened for input: the open reply carries the range text of every partition by member number, each
// ended by a zero byte (an empty one for the partition of the other rows), as table storage reports them,
// with feature bit 2; a plain table sends no such block.
TEST_F(OpenTest, ValueClusterRangeTextsListed) {
  maketable("OWNERSRC");
  std::vector<std::string> want;
  int32_t members = 0;
  {
    Lib l(dir);
    da_fid_t *src = l.open("OWNERSRC", 0);
    ASSERT_NE(src, nullptr);
    da_openreq_t r = dactest::create_req("VC", 0, 2, 0);
    r.nparts = 2;  // as many partitions as slots: the cluster gains the slot of the other rows
    std::memcpy(r.owner, src->owner, 28);
    ASSERT_EQ(DACLOSE(src), 0);
    da_fid_t *fid = nullptr;
    ASSERT_EQ(DAOPEN(l.lib, &r, nullptr, &fid), 0);
    dactest::Cols cols;
    ASSERT_EQ(DADEFVARS(fid, 2, cols.d.data()), 0);
    auto id = [] {
      wh_node_t *n = whtest::node(WH_NAME);
      n->u.name.namelen = 2;
      std::memcpy(n->u.name.name, "ID", 2);
      return n;
    };
    using whtest::op;
    std::vector<std::vector<uint8_t>> stored;
    for (wh_node_t *t : {op(WH_LAND, {op(WH_CGE, {id(), whtest::num(0)}), op(WH_CLT, {id(), whtest::num(10)})}),
                         op(WH_LAND, {op(WH_CGE, {id(), whtest::num(10)}), op(WH_CLE, {id(), whtest::num(20)})})}) {
      stored.push_back(whtest::stored(t));
      whfree(&t, nullptr, nullptr);
    }
    std::vector<const uint8_t *> ptrs;
    std::vector<int32_t> lens;
    for (auto &x : stored) {
      ptrs.push_back(x.data());
      lens.push_back(static_cast<int32_t>(x.size()));
    }
    da_rangedef_t def;
    def.count = 2;
    def.clause = ptrs.data();
    def.len = lens.data();
    ASSERT_EQ(DADEFRANGES(fid, &def), 0);
    ASSERT_EQ(DACLOSE(fid), 0);
    // What table storage itself says of the partitions when the cluster is opened again.
    da_openreq_t in = datest::request("VC", 0);
    ASSERT_EQ(DAOPEN(l.lib, &in, nullptr, &fid), 0);
    ASSERT_EQ(in.nparts, 3);
    members = fid->cfcb->high() + 1;
    for (int32_t i = 0; i < 3; ++i) {
      alignas(8) unsigned char rec[sizeof(const char *)] = {};
      std::memcpy(rec, &i, 4);
      ASSERT_EQ(DAINFO(fid, 11, rec, nullptr), 0);
      const char *t = nullptr;
      std::memcpy(&t, rec, sizeof t);
      want.push_back(t != nullptr ? t : "");
    }
    ASSERT_EQ(DACLOSE(fid), 0);
  }
  ASSERT_FALSE(want[0].empty());
  ASSERT_FALSE(want[1].empty());
  EXPECT_NE(want[0], want[1]);
  EXPECT_NE(want[0].find("ID"), std::string::npos) << want[0];
  EXPECT_EQ(want[2], "");
  std::string block;
  for (const std::string &w : want) block += w + std::string(1, '\0');

  // The reply's k block of an open: its offset, its feature bits and its member-text block.
  struct Desc {
    int32_t feat = 0;
    std::string texts;
    size_t size = 0, l = 0;
  };
  auto describe = [](const Reply &rp) {
    const std::string &b = rp.raw;
    const size_t k = kblock(b);
    Desc d;
    d.feat = ibe(b, k + 192);
    const size_t le = static_cast<size_t>(ibe(b, k + 236));
    d.texts = b.substr(k + 240, le);
    d.l = k + 240 + le;
    d.size = b.size();
    return d;
  };
  Open vc;
  vc.name = "VC";
  // Two column records, then one member record per member number.
  auto r = open(vc, 0, 2 + members);
  ASSERT_EQ(r[0].kind(), 136) << std::hex << r[0].status();
  ASSERT_EQ(r.size(), static_cast<size_t>(3 + members));
  EXPECT_EQ(r.back().kind(), 103);
  Desc d = describe(r[0]);
  EXPECT_EQ(d.texts, block);
  EXPECT_EQ(d.feat & 0x2, 0x2);
  // The rest of the reply follows the block: no member names (not a dynamic cluster) and the last section.
  EXPECT_EQ(ibe(r[0].raw, d.l + 4), 0);
  EXPECT_EQ(d.size, d.l + 8 + 20);
  EXPECT_EQ(r[0].length(), static_cast<int32_t>(d.size));
  EXPECT_EQ(close(idof(r[0])).status(), 0);

  Open plain;
  plain.name = "OWNERSRC";
  r = open(plain);
  ASSERT_EQ(r[0].kind(), 136) << std::hex << r[0].status();
  d = describe(r[0]);
  EXPECT_EQ(d.texts, "");
  EXPECT_EQ(d.feat & 0x2, 0);
  EXPECT_EQ(close(idof(r[0])).status(), 0);
}

namespace {

// A client of a data server child that opens tables.
struct AclClient : hpchild::ProxyClient {
  // An open: the open reply, then (after the acknowledgement) the column, index and `extra` more records.
  std::vector<Reply> open(hpoe::Open o, int extra = 0) {
    o.dom = dom;
    std::vector<Reply> out{ask(YOEOPN, o.body())};
    if (out[0].kind() != 136) return out;
    const char ack = 0;
    hptest::writeall(s, &ack, 1);
    const std::string &b = out[0].raw;
    const size_t g = 24 + hptest::be32(b, 20);
    const int n = ibe(b, g + 28) + ibe(b, g + 32) + extra;
    for (int i = 0; i < n; ++i) out.push_back(reply());
    return out;
  }
  // Creates `name` by an output open carrying universal rights and an ACL list, defines one column and
  // closes it: the open reply (a refusal, when the open was refused).
  Reply create(const char *name, int32_t univ, const std::string &acl) {
    hpoe::Open o;
    o.name = name;
    o.flags = 0x2;
    o.univ = univ;
    o.acl = acl;
    const std::vector<Reply> r = open(o);
    if (r[0].kind() != 136) return r[0];
    const int32_t id = ibe(r[0].raw, 24 + hptest::be32(r[0].raw, 20));
    EXPECT_EQ(ask(YVEDEF, coldef(id, 8, 1, 1, Col{"X", 1, 8})).kind(), 137);
    EXPECT_EQ(ask(YOECLS, closebody(id)).status(), 0);
    return r[0];
  }
};

// A data server child whose clients assign one domain directory of their own, its ACL tables kept in it.
struct AclChild {
  hpchild::Level level;
  hpchild::Child child{level, false};
  std::string dir;
  long oper = 0, rl = 0;
  explicit AclChild(const char *tag) {
    EXPECT_TRUE(child.handover(&oper, &rl)) << child.out();
    dir = ::testing::TempDir() + tag + std::to_string(getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  ~AclChild() {
    kill(static_cast<pid_t>(child.pid()), SIGTERM);
    child.wait();
    std::filesystem::remove_all(dir);
  }
  // Connects `x` as `user` of `group` (8 characters each).
  bool join(AclClient &x, const char *user, const char *group) {
    hp_initpkt_t p = hpchild::packet(user);
    hp_usertok_t tok;
    if (hptokmake(user, group, &tok) != 0) return false;
    std::memcpy(p.token, tok.b, 28);
    return x.join(child, rl, p);
  }
  // Assigns the directory on `x`'s connection; its handle ID goes to x->dom (0 when refused).
  void assign(AclClient *x) {
    Assign a;
    a.path = dir;
    const Reply r = x->ask(YHELAS, a.body());
    EXPECT_EQ(r.kind(), 143) << child.out();
    x->dom = r.kind() == 143 ? static_cast<int32_t>(r.be(24 + r.be(20))) : 0;
  }
  // Connects `x` as `user` of `group` and assigns the directory on its connection: whether both were done.
  bool enter(AclClient &x, const char *user, const char *group) {
    if (!join(x, user, group)) return false;
    assign(&x);
    return x.dom > 0;
  }
};

// Each client deassigns its directory and leaves.
void leave(std::initializer_list<AclClient *> clients) {
  for (AclClient *x : clients) {
    EXPECT_EQ(x->ask(1, Body().i32(static_cast<uint32_t>(x->dom)).b).kind(), 0);
    close(x->s);
  }
}

}  // namespace

// The ACL updates an output open carries, through a data server child whose domain keeps its ACL tables:
// ALICE creates each table with universal rights and an ACL list, and BOB's input open of it, on a
// connection of his own, is granted or refused by what was stored; an ACL list with no universal rights to
// hang on is refused with warning 769 and its status in the reply. ALICE's input open asking for the access
// list gets one kind-38 record per entry: the name and the rights summary.
TEST(OpenAclChild, UpdatesAtOutputOpenDecideAnotherUsersOpen) {
  AclChild srv("vornbase_oeacl_");
  hpchild::Child &child = srv.child;
  AclClient alice, bob;
  // BOB is not of ALICE's group: the group's rights of a table are not what the universal ones give.
  ASSERT_TRUE(srv.join(alice, "ALICE   ", "STAFF   ")) << child.out();
  ASSERT_TRUE(srv.join(bob, "BOB     ", "SALES   ")) << child.out();
  // Each user holds the domain only while it works on it.
  auto assign = [&](AclClient *x) { srv.assign(x); };
  auto deassign = [&](AclClient *x) { EXPECT_EQ(x->ask(1, Body().i32(static_cast<uint32_t>(x->dom)).b).kind(), 0); };
  struct Case {
    const char *name;
    int32_t univ;
    std::string acl;
    uint32_t warning;  // status of ALICE's output open
    bool bob_reads;
  } cases[] = {
      {"NONE", 0, "", 0, false},                                   // no ACL: the owner's table only
      {"ALLREAD", 0x1, "", 0, true},                               // READ for everyone
      {"BOBREAD", 0x8, "BOB(Y,N,N,N)", 0, true},                   // no READ for others, but for BOB
      {"BOBNOT", 0x1, "bob(N,N,N,N)", 0, false},                   // READ for others, not for BOB
      {"NOUNIV", 0, "BOB(Y,N,N,N)", 769, false},                   // a list with no universal rights
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    assign(&alice);
    const Reply r = alice.create(k.name, k.univ, k.acl);
    ASSERT_EQ(r.kind(), 136) << std::hex << r.status() << child.out();
    EXPECT_EQ(static_cast<uint32_t>(r.status()), k.warning);
    const uint32_t updstatus = hptest::be32(r.raw, kblock(r.raw) + 8);
    if (k.warning == 0) EXPECT_EQ(updstatus, 0u);
    else EXPECT_NE(updstatus & 0x80000000u, 0u) << std::hex << updstatus;
    deassign(&alice);
    assign(&bob);
    hpoe::Open in;
    in.name = k.name;
    auto b = bob.open(in);
    if (k.bob_reads) {
      ASSERT_EQ(b[0].kind(), 136) << std::hex << b[0].status() << child.out();
      ASSERT_EQ(bob.ask(YOECLS, closebody(ibe(b[0].raw, 24 + hptest::be32(b[0].raw, 20)))).status(), 0);
    } else {
      EXPECT_EQ(b[0].kind(), 16);
      EXPECT_EQ(static_cast<uint32_t>(b[0].status()), 0x8000031bu) << std::hex << b[0].status();
    }
    deassign(&bob);
  }
  // The access list of BOBREAD: one entry, BOB with READ only.
  assign(&alice);
  hpoe::Open in;
  in.name = "BOBREAD";
  in.acllist = 1;
  auto r = alice.open(in, 1);
  ASSERT_EQ(r[0].kind(), 136) << std::hex << r[0].status();
  EXPECT_EQ(ibe(r[0].raw, kblock(r[0].raw) + 28), 1);
  ASSERT_EQ(r.size(), 3u);  // the column record and the access-list record
  EXPECT_EQ(r[1].kind(), 7);
  const Reply &e = r[2];
  EXPECT_EQ(e.kind(), 38);
  ASSERT_EQ(e.raw.size(), 32u);
  EXPECT_EQ(e.raw.substr(20, 8), "BOB     ");
  EXPECT_EQ(hptest::be32(e.raw, 28), 0x1u | 0x10u | 0x20u | 0x80u);  // READ; no WRITE, ALTER, CONTROL
  EXPECT_EQ(alice.ask(YOECLS, closebody(ibe(r[0].raw, 24 + hptest::be32(r[0].raw, 20)))).status(), 0);
  // Without asking, no count and no records.
  in.acllist = 0;
  r = alice.open(in);
  ASSERT_EQ(r[0].kind(), 136);
  EXPECT_EQ(ibe(r[0].raw, kblock(r[0].raw) + 28), 0);
  EXPECT_EQ(alice.ask(YOECLS, closebody(ibe(r[0].raw, 24 + hptest::be32(r[0].raw, 20)))).status(), 0);
  close(alice.s);
  close(bob.s);
}

// While ALICE keeps the domain assigned (her ACL store opened first, the ACL tables made by her), BOB, on a
// connection of his own to the same data server child, creates a table with universal rights and an ACL
// list: the ACL is stored (no warning 769), and CAROL's open of the table is decided by it; BOB changes ACLs
// again later, his store never stuck in input mode. Then BOB and CAROL create tables with ACLs at the same
// moment from two threads: every table's ACL lands, and each decides the other users' opens.
TEST(OpenAclChild, AnotherConnectionChangesAclsWhileTheFirstHoldsTheDomain) {
  AclChild srv("vornbase_oeacl3_");
  hpchild::Child &child = srv.child;
  AclClient alice, bob, carol;
  AclClient *cl[3] = {&alice, &bob, &carol};
  // Three users of three groups, each assigned at once; ALICE first.
  const char *const who[3][2] = {{"ALICE   ", "STAFF   "}, {"BOB     ", "SALES   "}, {"CAROL   ", "OTHERS  "}};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(srv.join(*cl[i], who[i][0], who[i][1])) << child.out();
  for (AclClient *x : cl) {
    srv.assign(x);
    ASSERT_GT(x->dom, 0);
  }
  auto reads = [&](AclClient *x, const std::string &name) {
    hpoe::Open in;
    in.name = name.c_str();
    auto b = x->open(in);
    if (b[0].kind() != 136) {
      EXPECT_EQ(static_cast<uint32_t>(b[0].status()), 0x8000031bu) << name << std::hex << " " << b[0].status();
      return false;
    }
    EXPECT_EQ(x->ask(YOECLS, closebody(ibe(b[0].raw, 24 + hptest::be32(b[0].raw, 20)))).status(), 0);
    return true;
  };
  auto stored = [&](const Reply &r, const std::string &name) {
    ASSERT_EQ(r.kind(), 136) << name << std::hex << " " << r.status() << child.out();
    EXPECT_EQ(r.status(), 0) << name << " " << r.status();
    EXPECT_EQ(hptest::be32(r.raw, kblock(r.raw) + 8), 0u) << name;
  };
  // ALICE's table makes the ACL tables; her store has them open.
  stored(alice.create("ALICEALL", 0x1, ""), "ALICEALL");
  struct Case {
    AclClient *by;
    const char *name;
    int32_t univ;
    const char *acl;
    bool alice_reads, bob_reads, carol_reads;
  } cases[] = {
      {&bob, "BOBCAROL", 0x8, "CAROL(Y,N,N,N)", false, true, true},  // no READ for others, but for CAROL
      {&bob, "BOBALL", 0x1, "carol(N,N,N,N)", true, true, false},    // READ for others, not for CAROL
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    stored(k.by->create(k.name, k.univ, k.acl), k.name);
    EXPECT_EQ(reads(&alice, k.name), k.alice_reads);
    EXPECT_EQ(reads(&bob, k.name), k.bob_reads);
    EXPECT_EQ(reads(&carol, k.name), k.carol_reads);
  }
  // BOB and CAROL at once: each creates tables whose ACL lists give the other READ and ALICE none.
  constexpr int kTables = 6;
  auto burst = [&](AclClient *x, const char *prefix, const char *other) {
    for (int i = 0; i < kTables; ++i) {
      const std::string name = prefix + std::to_string(i);
      stored(x->create(name.c_str(), 0x8, std::string(other) + "(Y,N,N,N)"), name);
    }
  };
  std::thread tb(burst, &bob, "BOBT", "CAROL"), tc(burst, &carol, "CAROLT", "BOB");
  tb.join();
  tc.join();
  for (int i = 0; i < kTables; ++i) {
    const std::string b = "BOBT" + std::to_string(i), c = "CAROLT" + std::to_string(i);
    EXPECT_TRUE(reads(&carol, b)) << b;
    EXPECT_FALSE(reads(&alice, b)) << b;
    EXPECT_TRUE(reads(&bob, c)) << c;
    EXPECT_FALSE(reads(&alice, c)) << c;
  }
  // ALICE's own later change is still made.
  stored(alice.create("ALICELATER", 0x1, ""), "ALICELATER");
  EXPECT_TRUE(reads(&carol, "ALICELATER"));
  for (AclClient *x : cl) {
    EXPECT_EQ(x->ask(1, Body().i32(static_cast<uint32_t>(x->dom)).b).kind(), 0);
    close(x->s);
  }
}

// ACL changes through a domain that stays assigned decide the opens of other users' connections of the same
// data server child: BOB, assigned before any ACL table exists, and CAROL, assigned after ALICE's changes,
// each open every table ALICE created with the rights its ACL gives them, while ALICE keeps the domain (and
// its ACL handle) all along; ALICE's own later change is still made.
TEST(OpenAclChild, ChangesDecideOtherAssignedUsersOpens) {
  AclChild srv("vornbase_oeacl2_");
  hpchild::Child &child = srv.child;
  AclClient alice, bob, carol;
  AclClient *cl[3] = {&alice, &bob, &carol};
  ASSERT_TRUE(srv.join(alice, "ALICE   ", "STAFF   ")) << child.out();
  ASSERT_TRUE(srv.join(bob, "BOB     ", "SALES   ")) << child.out();
  ASSERT_TRUE(srv.join(carol, "CAROL   ", "SALES   ")) << child.out();
  auto assign = [&](AclClient *x) {
    srv.assign(x);
    ASSERT_GT(x->dom, 0);
  };
  // An input open by `x`: granted (and closed again) or refused for want of READ.
  auto reads = [&](AclClient *x, const char *name) {
    hpoe::Open in;
    in.name = name;
    auto b = x->open(in);
    if (b[0].kind() != 136) {
      EXPECT_EQ(b[0].kind(), 16);
      EXPECT_EQ(static_cast<uint32_t>(b[0].status()), 0x8000031bu) << name << std::hex << " " << b[0].status();
      return false;
    }
    EXPECT_EQ(x->ask(YOECLS, closebody(ibe(b[0].raw, 24 + hptest::be32(b[0].raw, 20)))).status(), 0);
    return true;
  };
  ASSERT_NO_FATAL_FAILURE(assign(&alice));
  ASSERT_NO_FATAL_FAILURE(assign(&bob));
  struct Case {
    const char *name;
    int32_t univ;
    std::string acl;
    bool bob_reads, carol_reads;
  } cases[] = {
      {"ALLREAD", 0x1, "", true, true},                // READ for everyone: makes the resource ACL table
      {"BOBREAD", 0x8, "BOB(Y,N,N,N)", true, false},   // no READ for others, but for BOB: the profile table
      {"BOBNOT", 0x1, "bob(N,N,N,N)", false, true},    // READ for others, not for BOB
      {"NONE", 0, "", false, false},                   // no ACL: the owner's table only
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    const Reply r = alice.create(k.name, k.univ, k.acl);
    ASSERT_EQ(r.kind(), 136) << std::hex << r.status() << child.out();
    EXPECT_EQ(r.status(), 0);
    EXPECT_EQ(hptest::be32(r.raw, kblock(r.raw) + 8), 0u);
    EXPECT_EQ(reads(&bob, k.name), k.bob_reads) << child.out();
  }
  ASSERT_NO_FATAL_FAILURE(assign(&carol));
  for (const Case &k : cases) {
    EXPECT_EQ(reads(&carol, k.name), k.carol_reads) << k.name;
    EXPECT_EQ(reads(&bob, k.name), k.bob_reads) << k.name;
    EXPECT_TRUE(reads(&alice, k.name)) << k.name;
  }
  // ALICE's store still changes ACLs after the others read them: a new table for everyone to read.
  const Reply r = alice.create("LATER", 0x1, "");
  ASSERT_EQ(r.kind(), 136) << std::hex << r.status();
  EXPECT_EQ(r.status(), 0);
  EXPECT_EQ(hptest::be32(r.raw, kblock(r.raw) + 8), 0u);
  EXPECT_TRUE(reads(&bob, "LATER"));
  EXPECT_TRUE(reads(&carol, "LATER"));
  // Each domain given back (its reply follows every earlier request's work) before the child stops.
  for (AclClient *x : cl) {
    EXPECT_EQ(x->ask(1, Body().i32(static_cast<uint32_t>(x->dom)).b).kind(), 0);
    close(x->s);
  }
}

namespace {

// Member names of a listing of `x`'s domain, read in batches of three to the end.
std::vector<std::string> listing(AclClient &x) {
  std::vector<std::string> names;
  const Reply o = x.ask(3, Body().i32(static_cast<uint32_t>(x.dom)).b);
  EXPECT_EQ(o.kind(), 3) << std::hex << o.status();
  if (o.kind() != 3) return names;
  const int32_t lid = ibe(o.raw, 24 + hptest::be32(o.raw, 20));
  for (int reads = 0; reads < 100; ++reads) {
    const Reply r = x.ask(4, Body().i32(static_cast<uint32_t>(lid)).i32(3).b);
    EXPECT_EQ(r.kind(), 4) << std::hex << r.status();
    if (r.kind() != 4) break;
    const size_t bytes = hptest::be32(r.raw, 24);
    for (size_t at = 28; at + 40 <= 28 + bytes && at + 40 <= r.raw.size(); at += 40) {
      std::string n = r.raw.substr(at, 32);
      n.erase(n.find_last_not_of(' ') + 1);
      if (r.raw.compare(at + 32, 8, "DATA    ") == 0) names.push_back(n);
    }
    if (r.status() == 518) break;
  }
  EXPECT_EQ(x.ask(5, Body().i32(static_cast<uint32_t>(lid)).b).kind(), 5);
  return names;
}

bool listed(const std::vector<std::string> &names, const std::string &n) {
  return std::find(names.begin(), names.end(), n) != names.end();
}

// A data server child run with the preloaded library that kills it at its first removal (`var`
// VORNKILLUNLINK) or rename (VORNKILLRENAME) of a file of SECRET.
std::unique_ptr<AclChild> killing_child(const char *tag, const char *var) {
  const std::string shim = hpstest::standindir() + "/libunlinkkill.so";
  const char *preload = std::getenv("LD_PRELOAD");
  const std::string kept = preload != nullptr ? preload : "";
  setenv("LD_PRELOAD", (kept.empty() ? shim : shim + ":" + kept).c_str(), 1);
  setenv(var, "secret", 1);
  // A sanitizer build's runtime is then not the first library of the child, which is harmless here.
  const char *asan = std::getenv("ASAN_OPTIONS");
  const std::string asankept = asan != nullptr ? asan : "";
  setenv("ASAN_OPTIONS", (asankept + (asankept.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
  auto child = std::make_unique<AclChild>(tag);
  if (kept.empty()) unsetenv("LD_PRELOAD");
  else setenv("LD_PRELOAD", kept.c_str(), 1);
  if (asan == nullptr) unsetenv("ASAN_OPTIONS");
  else setenv("ASAN_OPTIONS", asankept.c_str(), 1);
  unsetenv(var);
  return child;
}

// Whether `x` may open `name` for input; a refusal must be that of an ACL that refuses the user.
bool reads_member(AclClient &x, const char *name) {
  Open o;
  o.name = name;
  const std::vector<Reply> r = x.open(o);
  if (r[0].kind() != 136) {
    EXPECT_EQ(static_cast<uint32_t>(r[0].status()), 0x8000031bu) << name << std::hex << " " << r[0].status();
    return false;
  }
  EXPECT_EQ(x.ask(YOECLS, closebody(ibe(r[0].raw, 24 + hptest::be32(r[0].raw, 20)))).status(), 0);
  return true;
}

}  // namespace

// Two connections of the record-level proxy on one domain, whose library the proxy shares between them:
// while ALICE has a member open, BOB's delete and rename of it are refused by the shared library's member
// lock with the status of a lock another connection holds, naming ALICE's connection, and the member stays; a member BOB creates is in ALICE's listing at once; once
// ALICE closes hers, BOB renames and deletes it and ALICE's listing follows.
TEST(ProxyMembers, OpenMemberDeleteRenameAndListingAcrossConnections) {
  AclChild srv("vornbase_rlmem_");
  hpchild::Child &child = srv.child;
  hpdom::mktable(srv.dir, "T", false, "ANONYMOU");  // every user may alter it
  AclClient alice, bob;
  ASSERT_TRUE(srv.join(alice, "ALICE   ", "STAFF   ")) << child.out();
  // BOB is not of ALICE's group, so that the universal rights of the member he creates are ALICE's.
  ASSERT_TRUE(srv.join(bob, "BOB     ", "SALES   ")) << child.out();
  srv.assign(&alice);
  srv.assign(&bob);
  ASSERT_GT(alice.dom, 0);
  ASSERT_GT(bob.dom, 0);
  auto member = [](int32_t dom, const char *name) {
    return Body().i32(static_cast<uint32_t>(dom)).fixed(name, 32).fixed("DATA", 8).b;
  };
  auto rename = [&](const char *from, const char *to) {
    return member(bob.dom, from) + Body().fixed(to, 32).fixed("DATA", 8).b;
  };

  for (uint32_t flags : {0x1u, 0x8u}) {  // open for input, for update
    SCOPED_TRACE(flags);
    Open o;
    o.flags = flags;
    const std::vector<Reply> held = alice.open(o);
    ASSERT_EQ(held[0].kind(), 136) << std::hex << held[0].status() << child.out();
    const int32_t id = ibe(held[0].raw, 24 + hptest::be32(held[0].raw, 20));
    for (const std::string &body : {member(bob.dom, "T"), rename("T", "T2")}) {
      const Reply r = bob.ask(body.size() == 44 ? 6 : 7, body);
      EXPECT_EQ(r.kind(), 16);
      EXPECT_EQ(r.status(), hpwirestat(HP_RC_LKHELD)) << std::hex << r.status();
      EXPECT_NE(r.raw.find("(ALICE) connection ID "), std::string::npos) << "names the holder: " << r.raw.substr(24);
    }
    EXPECT_TRUE(listed(listing(bob), "T"));
    EXPECT_FALSE(listed(listing(bob), "T2"));
    EXPECT_EQ(alice.ask(YOECLS, closebody(id)).status(), 0);
  }

  // A member made on BOB's connection through the shared library is in ALICE's listing.
  const Reply made = bob.create("NEW", 0x1, "");
  ASSERT_EQ(made.kind(), 136) << std::hex << made.status() << child.out();
  EXPECT_TRUE(listed(listing(alice), "NEW"));

  // Nobody has T open now: BOB renames it and deletes it under its new name.
  Reply r = bob.ask(7, rename("T", "T2"));
  EXPECT_EQ(r.kind(), 15);
  EXPECT_EQ(r.status(), 0) << std::hex << r.status();
  std::vector<std::string> names = listing(alice);
  EXPECT_FALSE(listed(names, "T"));
  EXPECT_TRUE(listed(names, "T2"));
  r = bob.ask(6, member(bob.dom, "T2"));
  EXPECT_EQ(r.kind(), 14);
  EXPECT_EQ(r.status(), 0) << std::hex << r.status();
  names = listing(alice);
  EXPECT_FALSE(listed(names, "T2"));
  EXPECT_TRUE(listed(names, "NEW"));
  leave({&alice, &bob});
}

// A data server killed in the middle of a member delete never leaves the member without its ACL. The guest
// ANONYMOU owns SECRET, whose ACL gives everyone READ but BOB none; a table of ANONYMOU without an ACL would
// be every user's. The first server child runs with a preloaded library that kills it at its first removal
// of a file of SECRET, inside the delete ANONYMOU asks for. A second server on the same directory finds
// SECRET still there, and BOB's open of it is still refused while CAROL's is granted.
TEST(ProxyMembers, ServerKilledInsideAMemberDeleteLeavesTheAcl) {
  const std::string shim = hpstest::standindir() + "/libunlinkkill.so";
  ASSERT_EQ(access(shim.c_str(), R_OK), 0) << shim;
  auto first = killing_child("vornbase_rldelacl_", "VORNKILLUNLINK");
  const std::string dir = first->dir;

  auto reads = [](AclClient &x) {
    Open o;
    o.name = "SECRET";
    const std::vector<Reply> r = x.open(o);
    if (r[0].kind() != 136) {
      EXPECT_EQ(static_cast<uint32_t>(r[0].status()), 0x8000031bu) << std::hex << r[0].status();
      return false;
    }
    EXPECT_EQ(x.ask(YOECLS, closebody(ibe(r[0].raw, 24 + hptest::be32(r[0].raw, 20)))).status(), 0);
    return true;
  };
  {
    AclClient anon, bob;
    ASSERT_TRUE(first->enter(anon, "ANONYMOU", "GUESTS  ")) << first->child.out();
    ASSERT_TRUE(first->enter(bob, "BOB     ", "SALES   ")) << first->child.out();
    const Reply made = anon.create("SECRET", 0x1, "bob(N,N,N,N)");
    ASSERT_EQ(made.kind(), 136) << std::hex << made.status() << first->child.out();
    ASSERT_EQ(made.status(), 0);
    EXPECT_FALSE(reads(bob));
    (void)anon.ask(6, Body().i32(static_cast<uint32_t>(anon.dom)).fixed("SECRET", 32).fixed("DATA", 8).b);
    EXPECT_EQ(first->child.wait(), 128 + SIGKILL) << first->child.out();
    EXPECT_NE(first->child.out().find("unlinkkill: killed at the removal of "), std::string::npos)
        << first->child.out();
    close(anon.s);
    close(bob.s);
  }
  first->dir = ::testing::TempDir() + "vornbase_rldelacl_gone_";  // the second server's removes the directory
  first.reset();

  AclChild second("vornbase_rldelacl2_");
  std::filesystem::remove_all(second.dir);
  second.dir = dir;
  AclClient bob, carol;
  ASSERT_TRUE(second.enter(bob, "BOB     ", "SALES   ")) << second.child.out();
  ASSERT_TRUE(second.enter(carol, "CAROL   ", "OTHERS  ")) << second.child.out();
  EXPECT_TRUE(reads(carol));  // SECRET is still there
  EXPECT_FALSE(reads(bob));
  leave({&bob, &carol});
}

// A member rename never leaves the member without its ACL. ANONYMOU owns SECRET, whose ACL gives everyone
// READ but BOB none; TAKEN is ANONYMOU's table without an ACL, which every user may read. A rename of
// SECRET onto TAKEN fails, whether or not CAROL has TAKEN open: SECRET keeps its ACL and TAKEN gets none. A
// rename onto a free name moves the ACL with the member.
TEST(ProxyMembers, MemberRenameKeepsTheMemberItsAcl) {
  AclChild srv("vornbase_rlrenacl_");
  hpchild::Child &child = srv.child;
  AclClient anon, bob, carol;
  ASSERT_TRUE(srv.enter(anon, "ANONYMOU", "GUESTS  ")) << child.out();
  ASSERT_TRUE(srv.enter(bob, "BOB     ", "SALES   ")) << child.out();
  ASSERT_TRUE(srv.enter(carol, "CAROL   ", "OTHERS  ")) << child.out();
  hpdom::mktable(srv.dir, "TAKEN", false, "ANONYMOU");
  const Reply made = anon.create("SECRET", 0x1, "bob(N,N,N,N)");
  ASSERT_EQ(made.kind(), 136) << std::hex << made.status() << child.out();
  auto rename = [&](const char *from, const char *to) {
    return anon.ask(7, Body()
                           .i32(static_cast<uint32_t>(anon.dom))
                           .fixed(from, 32)
                           .fixed("DATA", 8)
                           .fixed(to, 32)
                           .fixed("DATA", 8)
                           .b);
  };
  struct Case {
    const char *what;
    bool takenopen;  // CAROL holds TAKEN open through the rename
  } cases[] = {{"TAKEN exists", false}, {"TAKEN open by another connection", true}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    int32_t held = 0;
    if (k.takenopen) {
      Open o;
      o.name = "TAKEN";
      const std::vector<Reply> r = carol.open(o);
      ASSERT_EQ(r[0].kind(), 136) << std::hex << r[0].status();
      held = ibe(r[0].raw, 24 + hptest::be32(r[0].raw, 20));
    }
    const Reply r = rename("SECRET", "TAKEN");
    EXPECT_EQ(r.kind(), 16) << "the rename fails";
    EXPECT_LT(r.status(), 0) << std::hex << r.status();
    if (held != 0) {
      EXPECT_EQ(carol.ask(YOECLS, closebody(held)).status(), 0);
    }
    EXPECT_FALSE(reads_member(bob, "SECRET")) << "SECRET keeps its ACL";
    EXPECT_TRUE(reads_member(carol, "SECRET"));
    EXPECT_TRUE(reads_member(bob, "TAKEN")) << "TAKEN got no ACL";
  }
  const Reply r = rename("SECRET", "MOVED");
  EXPECT_EQ(r.kind(), 15) << std::hex << r.status();
  EXPECT_EQ(r.status(), 0) << std::hex << r.status();
  EXPECT_FALSE(reads_member(bob, "MOVED"));
  EXPECT_TRUE(reads_member(carol, "MOVED"));
  leave({&anon, &bob, &carol});
}

// A data server killed in the middle of a member rename never leaves the member without its ACL: the first
// server child is killed at its first rename of a file of SECRET, inside ANONYMOU's rename of SECRET to
// MOVED. A second server on the same directory finds the member under one of the two names, and BOB's open
// of it is still refused while CAROL's is granted.
TEST(ProxyMembers, ServerKilledInsideAMemberRenameLeavesTheAcl) {
  const std::string shim = hpstest::standindir() + "/libunlinkkill.so";
  ASSERT_EQ(access(shim.c_str(), R_OK), 0) << shim;
  auto first = killing_child("vornbase_rlrenkill_", "VORNKILLRENAME");
  const std::string dir = first->dir;
  {
    AclClient anon, bob;
    ASSERT_TRUE(first->enter(anon, "ANONYMOU", "GUESTS  ")) << first->child.out();
    ASSERT_TRUE(first->enter(bob, "BOB     ", "SALES   ")) << first->child.out();
    const Reply made = anon.create("SECRET", 0x1, "bob(N,N,N,N)");
    ASSERT_EQ(made.kind(), 136) << std::hex << made.status() << first->child.out();
    EXPECT_FALSE(reads_member(bob, "SECRET"));
    (void)anon.ask(7, Body()
                          .i32(static_cast<uint32_t>(anon.dom))
                          .fixed("SECRET", 32)
                          .fixed("DATA", 8)
                          .fixed("MOVED", 32)
                          .fixed("DATA", 8)
                          .b);
    EXPECT_EQ(first->child.wait(), 128 + SIGKILL) << first->child.out();
    EXPECT_NE(first->child.out().find("unlinkkill: killed at the rename of "), std::string::npos)
        << first->child.out();
    close(anon.s);
    close(bob.s);
  }
  first->dir = ::testing::TempDir() + "vornbase_rlrenkill_gone_";  // the second server's removes the directory
  first.reset();

  AclChild second("vornbase_rlrenkill2_");
  std::filesystem::remove_all(second.dir);
  second.dir = dir;
  AclClient bob, carol;
  ASSERT_TRUE(second.enter(bob, "BOB     ", "SALES   ")) << second.child.out();
  ASSERT_TRUE(second.enter(carol, "CAROL   ", "OTHERS  ")) << second.child.out();
  Reply found = bob.ask(2, Body().i32(static_cast<uint32_t>(bob.dom)).fixed("SECRET", 32).fixed("DATA", 8).b);
  const char *name = found.status() == 0 ? "SECRET" : "MOVED";
  SCOPED_TRACE(name);
  EXPECT_TRUE(reads_member(carol, name)) << "the member is there";
  EXPECT_FALSE(reads_member(bob, name));
  leave({&bob, &carol});
}

namespace {

// Two clients of one record-level proxy on one domain each, with client identifiers of their own, and the
// requests the lock tests send.
struct ProxyPair {
  AclChild srv{"vornbase_rllock_"};
  AclClient alice, bob;
  bool up() {
    if (!srv.join(alice, "ALICE   ", "STAFF   ") || !srv.join(bob, "BOB     ", "SALES   ")) return false;
    for (auto [x, id] : {std::pair{&alice, "APPA"}, std::pair{&bob, "APPB"}}) {
      Assign a;
      a.path = srv.dir;
      a.clientid = id;
      const Reply r = x->ask(YHELAS, a.body());
      x->dom = r.kind() == 143 ? static_cast<int32_t>(r.be(24 + r.be(20))) : 0;
      if (x->dom <= 0) return false;
    }
    return true;
  }
  static std::string member(int32_t dom, const char *name, const char *type = "DATA") {
    return Body().i32(static_cast<uint32_t>(dom)).fixed(name, 32).fixed(type, 8).b;
  }
  // YHELOK: action 0 lock, 1 release, 2 query.
  static Reply lock(AclClient &x, const char *name, int32_t action) {
    return x.ask(83, member(x.dom, name) + Body().i32(static_cast<uint32_t>(action)).b);
  }
  // An open of table `name` with `flags`: its handle ID, or 0 with the refusal in *refused.
  static int32_t open(AclClient &x, const char *name, uint32_t flags, Reply *refused = nullptr) {
    Open o;
    o.name = name;
    o.flags = flags;
    const std::vector<Reply> r = x.open(o);
    if (r[0].kind() != 136) {
      if (refused != nullptr) *refused = r[0];
      return 0;
    }
    return ibe(r[0].raw, 24 + hptest::be32(r[0].raw, 20));
  }
  static int32_t close(AclClient &x, int32_t id) { return x.ask(YOECLS, closebody(id)).status(); }
};

// The holder fields of a YHELOK reply that names ALICE's connection.
void names_alice(const Reply &r) {
  EXPECT_EQ(r.kind(), 94) << std::hex << r.status();
  EXPECT_EQ(ibe(r.raw, 20), 0x10);
  EXPECT_EQ(r.raw.substr(24, 8), "ALICE   ");
  EXPECT_EQ(r.raw.substr(32, 8), "APPA    ");
}

}  // namespace

// Member locks of the proxy's connections go through the shared library's lock slot, which grants them
// between connections and names the holder by its connection: a table one connection has open (input,
// update, exclusive) decides the other connection's opens by the layer's rule, its YHELOK lock and query
// meet the open with the holder's user name and client identifier (the same member named in another case),
// and a refused open names the holder's connection; with nothing open every request goes through.
TEST(ProxyMembers, MemberLocksBetweenConnectionsThroughTheSharedLibrary) {
  ProxyPair p;
  hpdom::mktable(p.srv.dir, "T", false, "ANONYMOU");  // every user may alter it
  ASSERT_TRUE(p.up()) << p.srv.child.out();
  const int32_t held = hpwirestat(HP_RC_LKHELD);
  struct Case {
    const char *what;
    uint32_t alice;      // ALICE's open of T: 0x1 input, 0x4 update, 0x8 exclusive; 0 none
    bool input, update;  // BOB's opens of "t" that go through
  } cases[] = {
      {"nothing open", 0, true, true},
      {"ALICE reads", 0x1, true, false},
      {"ALICE updates", 0x4, false, false},
      {"ALICE has it exclusively", 0x8, false, false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const int32_t mine = k.alice != 0 ? ProxyPair::open(p.alice, "T", k.alice) : 0;
    if (k.alice != 0) {
      ASSERT_GT(mine, 0) << p.srv.child.out();
      // ALICE's own explicit lock meets her own open: not another connection's lock.
      const Reply own = ProxyPair::lock(p.alice, "T", 0);
      EXPECT_EQ(own.kind(), 16) << ibe(own.raw, 20);
      EXPECT_TRUE(own.status() == hpwirestat(hs_rc(0x8000023E)) || own.status() == hpwirestat(hs_rc(0x80000248)))
          << std::hex << own.status();  // the probe's refusal by her own thread
    }
    for (uint32_t flags : {0x1u, 0x4u}) {
      SCOPED_TRACE(flags);
      Reply refused;
      const int32_t id = ProxyPair::open(p.bob, "t", flags, &refused);
      if (flags == 0x1 ? k.input : k.update) {
        ASSERT_GT(id, 0) << std::hex << refused.status();
        EXPECT_EQ(ProxyPair::close(p.bob, id), 0);
      } else {
        EXPECT_EQ(id, 0);
        EXPECT_EQ(refused.status(), held) << std::hex << refused.status();
        EXPECT_NE(refused.raw.find("(ALICE) connection ID "), std::string::npos) << refused.raw.substr(24);
      }
    }
    // BOB's explicit lock and query probe the member lock: an open of ALICE's is named as the holder.
    for (int32_t action : {0, 2}) {
      const Reply r = ProxyPair::lock(p.bob, "t", action);
      if (k.alice != 0) {
        names_alice(r);
      } else {
        EXPECT_EQ(ibe(r.raw, 20), action == 0 ? 0 : 0x4) << "locked, then BOB's own";
      }
    }
    if (k.alice == 0) {
      EXPECT_EQ(ibe(ProxyPair::lock(p.bob, "T", 1).raw, 20), 0) << "released";
    } else {
      EXPECT_EQ(ProxyPair::close(p.alice, mine), 0);
    }
  }
}

// An explicit lock of one proxy connection refuses the other connection's open, delete, rename and lock
// with the holder named, and goes with its holder's release, its deassign and its disconnect.
TEST(ProxyMembers, ExplicitLockHeldUntilReleaseDeassignOrDisconnect) {
  ProxyPair p;
  hpdom::mktable(p.srv.dir, "T", false, "ANONYMOU");
  ASSERT_TRUE(p.up()) << p.srv.child.out();
  const int32_t inuse = hpwirestat(HP_RC_LKINUSE);
  auto refuses = [&](const char *how) {
    SCOPED_TRACE(how);
    names_alice(ProxyPair::lock(p.bob, "t", 0));
    names_alice(ProxyPair::lock(p.bob, "T", 2));
    Reply r;
    EXPECT_EQ(ProxyPair::open(p.bob, "t", 0x1, &r), 0);
    EXPECT_EQ(r.status(), inuse) << std::hex << r.status();
    r = p.bob.ask(6, ProxyPair::member(p.bob.dom, "T"));
    EXPECT_EQ(r.status(), inuse) << std::hex << r.status();
    r = p.bob.ask(7, ProxyPair::member(p.bob.dom, "T") + Body().fixed("T2", 32).fixed("DATA", 8).b);
    EXPECT_EQ(r.status(), inuse) << std::hex << r.status();
    EXPECT_GT(r.raw.size(), 24u) << "names the holder";
  };
  auto free_for_bob = [&](const char *how) {
    SCOPED_TRACE(how);
    EXPECT_EQ(ibe(ProxyPair::lock(p.bob, "T", 0).raw, 20), 0);
    EXPECT_EQ(ibe(ProxyPair::lock(p.bob, "T", 1).raw, 20), 0);
  };
  ASSERT_EQ(ibe(ProxyPair::lock(p.alice, "T", 0).raw, 20), 0);
  refuses("locked");
  EXPECT_EQ(ibe(ProxyPair::lock(p.alice, "t", 1).raw, 20), 0);
  free_for_bob("released");

  ASSERT_EQ(ibe(ProxyPair::lock(p.alice, "T", 0).raw, 20), 0);
  refuses("locked again");
  EXPECT_EQ(p.alice.ask(1, Body().i32(static_cast<uint32_t>(p.alice.dom)).b).kind(), 0);
  free_for_bob("deassigned");

  Assign a;
  a.path = p.srv.dir;
  a.clientid = "APPA";
  const Reply ar = p.alice.ask(YHELAS, a.body());
  ASSERT_EQ(ar.kind(), 143);
  p.alice.dom = static_cast<int32_t>(ar.be(24 + ar.be(20)));
  ASSERT_EQ(ibe(ProxyPair::lock(p.alice, "T", 0).raw, 20), 0);
  refuses("locked on the new assign");
  close(p.alice.s);
  // The proxy ends ALICE's connection on its own thread once it reads the end of the stream: BOB asks
  // until the lock is gone (a bounded number of times).
  int32_t flags = -1;
  for (int i = 0; i < 500 && flags != 0; ++i) {
    flags = ibe(ProxyPair::lock(p.bob, "T", 0).raw, 20);
    if (flags != 0) usleep(10000);
  }
  EXPECT_EQ(flags, 0) << "the lock went with ALICE's connection";
}

// A table's close that deletes it (the discard flag) goes through the shared library's delete, as YDEDEL
// does: while another connection has the member open the delete is refused and the member stays; once
// nobody else has it open the close deletes it.
TEST(ProxyMembers, DiscardingCloseRespectsAnotherConnectionsOpen) {
  ProxyPair p;
  hpdom::mktable(p.srv.dir, "T", false, "ANONYMOU");  // every user may alter it
  ASSERT_TRUE(p.up()) << p.srv.child.out();
  const int32_t a = ProxyPair::open(p.alice, "T", 0x1);
  ASSERT_GT(a, 0) << p.srv.child.out();
  int32_t b = ProxyPair::open(p.bob, "T", 0x1);
  ASSERT_GT(b, 0) << p.srv.child.out();
  EXPECT_EQ(p.bob.ask(YOECLS, closebody(b, 1)).status(), hpwirestat(hs_rc(0x80000202))) << p.srv.child.out();
  EXPECT_TRUE(listed(listing(p.alice), "T")) << "ALICE has it open: it stays";
  EXPECT_EQ(ProxyPair::close(p.alice, a), 0);
  b = ProxyPair::open(p.bob, "T", 0x1);
  ASSERT_GT(b, 0) << p.srv.child.out();
  EXPECT_EQ(p.bob.ask(YOECLS, closebody(b, 1)).status(), 0) << p.srv.child.out();
  EXPECT_FALSE(listed(listing(p.alice), "T"));
}

// An output over a member, completed by a reopen (method 25) or by its close, never replaces the member
// behind another connection's open: the output's member lock refuses it while ALICE has the member open
// (naming her connection), and refuses ALICE's open while the output is under way (naming BOB's); the
// completion's renames and delete then go through the shared library, and the new table has the name with
// no old copy or scratch member left in the listing.
TEST(ProxyMembers, ReplaceNeverBehindAnotherConnectionsOpen) {
  ProxyPair p;
  for (const char *name : {"T", "U"})
    hpdom::mktable(p.srv.dir, name, false, "ANONYMOU");  // one column; every user may alter it
  ASSERT_TRUE(p.up()) << p.srv.child.out();
  const int32_t held = hpwirestat(HP_RC_LKHELD);
  // The number of columns of `name` a new open of ALICE's sees (closed again): 1 for the old member, 2 for
  // BOB's.
  auto columns = [&](const char *name) {
    Open o;
    o.name = name;
    const std::vector<Reply> r = p.alice.open(o);
    if (r[0].kind() != 136) return -1;
    const size_t g = 24 + hptest::be32(r[0].raw, 20);
    EXPECT_EQ(ProxyPair::close(p.alice, ibe(r[0].raw, g)), 0);
    return ibe(r[0].raw, g + 28);
  };
  auto refused_naming = [&](const Reply &r, const char *who) {
    EXPECT_EQ(r.status(), held) << std::hex << r.status();
    EXPECT_NE(r.raw.find(std::string("(") + who + ") connection ID "), std::string::npos) << r.raw.substr(24);
  };
  for (const bool reopen : {true, false}) {
    SCOPED_TRACE(reopen ? "completed by a reopen" : "completed by the close");
    const char *name = reopen ? "T" : "U";
    ASSERT_EQ(columns(name), 1);
    Reply refused;
    const int32_t a = ProxyPair::open(p.alice, name, 0x1);
    ASSERT_GT(a, 0) << p.srv.child.out();
    EXPECT_EQ(ProxyPair::open(p.bob, name, 0x2, &refused), 0) << "ALICE has it open";
    refused_naming(refused, "ALICE");
    EXPECT_EQ(ProxyPair::close(p.alice, a), 0);

    const int32_t id = ProxyPair::open(p.bob, name, 0x2, &refused);
    ASSERT_GT(id, 0) << std::hex << refused.status() << p.srv.child.out();
    EXPECT_EQ(ProxyPair::open(p.alice, name, 0x1, &refused), 0) << "BOB's output is under way";
    refused_naming(refused, "BOB");
    EXPECT_EQ(p.bob.ask(YVEDEF, coldef(id, 16, 2, 1, Col{"A", 1, 8})).kind(), 137);
    EXPECT_EQ(p.bob.ask(YVEDEF, coldef(id, 16, 2, 2, Col{"B", 1, 8, 8})).kind(), 137);
    if (reopen) {
      const Reply r = p.bob.ask(YOEROP, Body().i32(static_cast<uint32_t>(id)).i32(0x1).i32(0).i32(0).b);
      EXPECT_EQ(r.kind(), 27) << std::hex << r.status() << p.srv.child.out();
      EXPECT_EQ(r.status(), 0);
      EXPECT_EQ(columns(name), 2) << "the reopen put the new table in place";
    }
    EXPECT_EQ(ProxyPair::close(p.bob, id), 0) << p.srv.child.out();
    EXPECT_EQ(columns(name), 2);
  }
  std::vector<std::string> names = listing(p.alice);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"T", "U"})) << "no old copy or scratch member is left";
}

// A record-level update reached by a reopen shares the member as a record-level update open does: with
// ALICE reading T, BOB gets there by an open or by a reopen of his input open, and ALICE can then open T for
// record-level update and for input; once BOB is back to input, ALICE's record-level update can be had too.
TEST(ProxyMembers, RecordLevelUpdateByReopenSharesTheMember) {
  constexpr uint32_t kRecordLevel = 0x4 | 0x200 | 0x10000;
  for (const bool byreopen : {false, true}) {
    SCOPED_TRACE(byreopen ? "by a reopen" : "by an open");
    ProxyPair p;
    hpdom::mktable(p.srv.dir, "T", false, "ANONYMOU");
    ASSERT_TRUE(p.up()) << p.srv.child.out();
    const int32_t reading = ProxyPair::open(p.alice, "T", 0x1);
    ASSERT_GT(reading, 0) << p.srv.child.out();
    Reply refused;
    int32_t bob = 0;
    if (byreopen) {
      bob = ProxyPair::open(p.bob, "T", 0x1);
      ASSERT_GT(bob, 0);
      const Reply r = p.bob.ask(YOEROP, Body().i32(static_cast<uint32_t>(bob)).i32(0x4 | 0x200).i32(0).i32(0).b);
      EXPECT_EQ(r.kind(), 27) << std::hex << r.status() << " " << r.raw.substr(std::min<size_t>(24, r.raw.size()));
    } else {
      bob = ProxyPair::open(p.bob, "T", kRecordLevel, &refused);
      EXPECT_GT(bob, 0) << std::hex << refused.status();
    }
    const int32_t updating = ProxyPair::open(p.alice, "T", kRecordLevel, &refused);
    EXPECT_GT(updating, 0) << std::hex << refused.status() << " " << refused.raw.substr(24);
    const int32_t another = ProxyPair::open(p.alice, "T", 0x1, &refused);
    EXPECT_GT(another, 0) << std::hex << refused.status() << " " << refused.raw.substr(24);
    for (int32_t id : {updating, another})
      if (id > 0) {
        EXPECT_EQ(ProxyPair::close(p.alice, id), 0);
      }
    if (byreopen && bob > 0) {
      const Reply r = p.bob.ask(YOEROP, Body().i32(static_cast<uint32_t>(bob)).i32(0x1).i32(0).i32(0).b);
      EXPECT_EQ(r.kind(), 27) << std::hex << r.status();
      const int32_t again = ProxyPair::open(p.alice, "T", kRecordLevel, &refused);
      EXPECT_GT(again, 0) << std::hex << refused.status();
      if (again > 0) {
        EXPECT_EQ(ProxyPair::close(p.alice, again), 0);
      }
    }
    if (bob > 0) {
      EXPECT_EQ(ProxyPair::close(p.bob, bob), 0);
    }
    EXPECT_EQ(ProxyPair::close(p.alice, reading), 0);
  }
}

// Utility files of the proxy's connections are opened through the shared library's utility-file slot and
// locked through its lock slot: while ALICE has a catalog open for update, BOB's replace and read opens are
// refused naming ALICE, an open without the member lock shares ALICE's open (and sees what she wrote); a
// replace ALICE then makes does not take the name while BOB has the old file open (the close answers
// 0x202 and BOB still reads the old bytes), and takes it once BOB closed it.
TEST(ProxyMembers, UtilityFilesThroughTheSharedLibrary) {
  ProxyPair p;
  {
    // The catalog, made empty through table storage, every user's to alter.
    datest::init();
    da_libparm_t lp;
    lp.path = p.srv.dir;
    da_lib_t *lib = nullptr;
    ASSERT_GE(daoplib(&lp, &lib), 0);
    hp_usertok_t tok;
    ASSERT_EQ(hptokmake("ANONYMOU", nullptr, &tok), 0);
    da_owner_t owner;
    std::memcpy(owner.text, tok.b, 28);
    struct {
      uint16_t len = 1;
      char text[32] = {'C'};
    } name;
    da_util_t *u = nullptr;
    ASSERT_GE(daoputil(lib, &name, "CATALOG ", &owner, DAF_RDWR | DAF_CREATE, &u), 0);
    EXPECT_EQ(u->ops.close(u, 0), 0);
    EXPECT_EQ(dafrlib(lib), 0);
  }
  ASSERT_TRUE(p.up()) << p.srv.child.out();
  auto uopen = [](AclClient &x, uint32_t flags, Reply *r) {
    *r = x.ask(51, ProxyPair::member(x.dom, "C", "CATALOG") + Body().i32(flags).i32(4096).i32(0).b);
    return r->kind() == 59 ? ibe(r->raw, 28) : 0;
  };
  auto uwrite = [](AclClient &x, int32_t f, const std::string &data) {
    const Reply r = x.ask(55, Body().i32(static_cast<uint32_t>(f)).i64(0).i32(static_cast<uint32_t>(data.size())).b + data);
    EXPECT_EQ(r.kind(), 63);
    EXPECT_EQ(r.status(), 0);
  };
  auto uread = [](AclClient &x, int32_t f) {
    const Reply r = x.ask(54, Body().i32(static_cast<uint32_t>(f)).i32(4096).i64(0).b);
    EXPECT_EQ(r.kind(), 62) << std::hex << r.status();
    const size_t at = 24 + static_cast<size_t>(ibe(r.raw, 20));
    return r.raw.size() >= at + 4 ? r.raw.substr(at + 4, static_cast<size_t>(ibe(r.raw, at))) : std::string();
  };
  auto uclose = [](AclClient &x, int32_t f) { return x.ask(53, Body().i32(static_cast<uint32_t>(f)).i32(0).b).status(); };

  Reply r;
  const int32_t upd = uopen(p.alice, 0x8, &r);  // update, made when missing
  ASSERT_GT(upd, 0) << std::hex << r.status() << p.srv.child.out();
  uwrite(p.alice, upd, "hello");
  const int32_t held = hpwirestat(HP_RC_LKHELD);
  for (uint32_t flags : {0x2u, 0x1u}) {  // replace, read
    SCOPED_TRACE(flags);
    EXPECT_EQ(uopen(p.bob, flags, &r), 0);
    EXPECT_EQ(r.status(), held) << std::hex << r.status();
    EXPECT_NE(r.raw.find("(ALICE) connection ID "), std::string::npos) << r.raw.substr(24);
  }
  const int32_t shared = uopen(p.bob, 0x1 | 0x200, &r);  // read without the member lock
  ASSERT_GT(shared, 0) << std::hex << r.status();
  EXPECT_EQ(uread(p.bob, shared), "hello");
  EXPECT_EQ(uclose(p.alice, upd), 0);

  auto files = [&] {
    std::set<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(p.srv.dir)) names.insert(e.path().filename().string());
    return names;
  };
  const std::set<std::string> before = files();
  const int32_t repl = uopen(p.alice, 0x2, &r);  // BOB holds no member lock: the replace is granted
  ASSERT_GT(repl, 0) << std::hex << r.status();
  uwrite(p.alice, repl, "other");
  EXPECT_NE(files(), before) << "the replace writes a temporary file";
  EXPECT_EQ(uclose(p.alice, repl), 0x202) << "BOB has the old file open: it keeps its name";
  EXPECT_EQ(files(), before) << "the refused replace's temporary file is removed";
  EXPECT_EQ(uread(p.bob, shared), "hello");
  EXPECT_EQ(uclose(p.bob, shared), 0);

  const int32_t again = uopen(p.alice, 0x2, &r);
  ASSERT_GT(again, 0) << std::hex << r.status();
  uwrite(p.alice, again, "newer");
  EXPECT_EQ(uclose(p.alice, again), 0);
  const int32_t rd = uopen(p.bob, 0x1, &r);
  ASSERT_GT(rd, 0) << std::hex << r.status();
  EXPECT_EQ(uread(p.bob, rd), "newer");
  EXPECT_EQ(uclose(p.bob, rd), 0);
}

namespace {

// Monthly cluster CL of ANONYMOU (every user may alter it) in `dir`: three members of 2, 3 and 4 rows.
void mkcluster(const std::string &dir) {
  datest::init();
  da_libparm_t lp;
  lp.path = dir;
  da_lib_t *lib = nullptr;
  ASSERT_GE(daoplib(&lp, &lib), 0);
  hp_usertok_t tok;
  ASSERT_EQ(hptokmake("ANONYMOU", nullptr, &tok), 0);
  da_openreq_t r = dactest::create_req("CL", DA_COPT_MONTHLY, 6, zmdy(1, 15, 2020));
  std::memcpy(r.owner, tok.b, 28);
  std::memcpy(r.memtype, "DATA    ", 8);
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  dactest::Cols cols;
  ASSERT_EQ(DADEFVARS(fid, 2, cols.d.data()), 0);
  ASSERT_EQ(DACLOSE(fid), 0);
  for (int m = 0; m < 3; ++m) {
    da_openreq_t u = datest::request("CL", 2);
    u.partdate = zmdy(1 + m, 15, 2020);
    ASSERT_EQ(DAOPEN(lib, &u, nullptr, &fid), 0);
    dactest::append(fid, 10.0 * m, 2 + m);
    ASSERT_EQ(DACLOSE(fid), 0);
  }
  ASSERT_EQ(dafrlib(lib), 0);
}

// Opens CL with `flags`: the table's ID (0 when refused, the refusal in *refused) and its data path's port.
// The open reply is followed by the column records and one member record (kind 103) per member.
int32_t open_cluster(AclClient &x, uint32_t flags, int32_t *port = nullptr, Reply *refused = nullptr) {
  Open o;
  o.name = "CL";
  o.flags = flags;
  const std::vector<Reply> r = x.open(o, 3);
  if (r[0].kind() != 136) {
    if (refused != nullptr) *refused = r[0];
    return 0;
  }
  EXPECT_EQ(r.size(), 6u);
  for (size_t i = 3; i < r.size(); ++i) EXPECT_EQ(r[i].kind(), 103) << "member record " << i - 3;
  const size_t g = 24 + hptest::be32(r[0].raw, 20);
  if (port != nullptr) *port = ibe(r[0].raw, g + 24);
  return ibe(r[0].raw, g);
}

// Reads an acknowledged stream on `data` to its end-of-data word (every block answered with 0 and the end
// with 1), or, with `leave`, only its first block: the blocks read, or -1 when the stream broke off or stayed
// silent for a minute.
int stream_blocks(int data, bool leave) {
  for (int blocks = 0;;) {
    pollfd p{data, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) return -1;
    const std::string word = hptest::readn(data, 4);
    if (word.size() != 4) return -1;
    int32_t n = 0;
    std::memcpy(&n, word.data(), 4);
    if (n == 0) {
      const char end = 1;
      hptest::writeall(data, &end, 1);
      return blocks;
    }
    const size_t len = static_cast<size_t>(n < 0 ? -static_cast<int64_t>(n) : n);
    if (hptest::readn(data, len).size() != len) return -1;
    if (++blocks == 1 && leave) return blocks;
    const char go = 0;
    hptest::writeall(data, &go, 1);
  }
}

}  // namespace

// A cluster through the record-level proxy: whatever BOB did with his open of CL (nothing, a stream read
// to its end or left after one block, requests that fail, a row get) and however he opened it (input,
// update, update with record locks), once he closed it ANONYMOU's update open with record locks is granted
// and reads a row; every reply comes in step. While BOB holds an update open without record locks,
// ANONYMOU's is refused with the status of a lock another connection holds, naming BOB's connection.
TEST(ProxyMembers, ClusterClosedByOneConnectionOpensForAnothersUpdate) {
  AclChild srv("vornbase_rlcluster_");
  hpchild::Child &child = srv.child;
  ASSERT_NO_FATAL_FAILURE(mkcluster(srv.dir));
  AclClient anon, bob;
  ASSERT_TRUE(srv.join(anon, "ANONYMOU", "GUESTS  ")) << child.out();
  ASSERT_TRUE(srv.join(bob, "BOB     ", "SALES   ")) << child.out();
  srv.assign(&anon);
  srv.assign(&bob);
  ASSERT_GT(anon.dom, 0);
  ASSERT_GT(bob.dom, 0);
  constexpr uint32_t kLocked = 0x408204;  // update, record-level locks, wait for a held row
  auto get = [](AclClient &x, int32_t id, int64_t row) {
    return x.ask(YOEGER, Body().i32(static_cast<uint32_t>(id)).i64(static_cast<uint64_t>(row)).i32(0).b);
  };
  enum Did { NOTHING, STREAM, LEFTSTREAM, FAILURES, GET };
  const struct {
    const char *what;
    Did did;
  } dids[] = {{"nothing", NOTHING}, {"a stream", STREAM}, {"a stream left after a block", LEFTSTREAM},
              {"failing requests", FAILURES}, {"a row get", GET}};
  for (uint32_t flags : {0x1u, 0x4u, kLocked}) {
    for (const auto &d : dids) {
      SCOPED_TRACE(std::to_string(flags) + ", " + d.what);
      int32_t port = 0;
      const int32_t id = open_cluster(bob, flags, &port);
      ASSERT_GT(id, 0) << child.out();
      if (d.did == STREAM || d.did == LEFTSTREAM) {
        const int data = hptest::connect_to(port);
        ASSERT_GE(data, 0);
        ASSERT_EQ(hptest::readn(data, 1).size(), 1u);
        bob.call(YOEGST, Body().i32(static_cast<uint32_t>(id)).i32(0).i64(0).i32(HP_GS_ACK).i64(0).b);
        EXPECT_EQ(bob.reply().kind(), 120);
        EXPECT_GT(stream_blocks(data, d.did == LEFTSTREAM), 0);
        close(data);
      } else if (d.did == FAILURES) {
        EXPECT_EQ(get(bob, id, 999).kind(), 36) << "a row past the end";
        const Reply u = bob.ask(YOEUPD, Body().i32(static_cast<uint32_t>(id)).i64(1).i32(3).b + "abc" + Body().i32(0).b);
        EXPECT_EQ(u.kind(), 16);
        EXPECT_LT(u.status(), 0) << "a row of the wrong length";
      } else if (d.did == GET) {
        const Reply r = get(bob, id, 1);
        EXPECT_EQ(r.kind(), 36);
        EXPECT_EQ(r.status(), 0) << std::hex << r.status();
      }
      const Reply closed = bob.ask(YOECLS, closebody(id));
      ASSERT_EQ(closed.kind(), 8);
      EXPECT_EQ(closed.status(), 0) << std::hex << closed.status();
      Reply refused;
      const int32_t a = open_cluster(anon, kLocked, nullptr, &refused);
      ASSERT_GT(a, 0) << std::hex << refused.status() << " " << refused.raw.substr(std::min<size_t>(24, refused.raw.size()));
      const Reply r = get(anon, a, 1);
      EXPECT_EQ(r.kind(), 36);
      EXPECT_EQ(r.status(), 0) << std::hex << r.status();
      EXPECT_EQ(anon.ask(YOECLS, closebody(a)).kind(), 8);
    }
  }
  const int32_t held = open_cluster(bob, 0x4);
  ASSERT_GT(held, 0);
  Reply refused;
  EXPECT_EQ(open_cluster(anon, kLocked, nullptr, &refused), 0);
  EXPECT_EQ(refused.kind(), 16);
  EXPECT_EQ(refused.status(), hpwirestat(HP_RC_LKHELD)) << std::hex << refused.status();
  EXPECT_NE(refused.raw.find("(BOB) connection ID "), std::string::npos) << refused.raw.substr(24);
  EXPECT_EQ(bob.ask(YOECLS, closebody(held)).kind(), 8);
  const int32_t a = open_cluster(anon, kLocked);
  EXPECT_GT(a, 0);
  if (a > 0) {
    EXPECT_EQ(anon.ask(YOECLS, closebody(a)).kind(), 8);
  }
  leave({&anon, &bob});
}
