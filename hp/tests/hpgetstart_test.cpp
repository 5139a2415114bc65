// Row delivery over real loopback connections: methods dispatched by the server's dispatcher on the control
// connection, blocks read by a test client on the data path (expanding run-length blocks, answering with
// acknowledgement bytes, checking the end word). The driver chosen for what the handle carries, compressed
// and incompressible blocks, acknowledgements and the client's stop, a stop in mid-delivery, the bounded
// drain of the data path, record locks, and the status, BY order, force and load preparation methods; a BY
// request over a clause marked for the Hadoop cluster, kept in the server with its trace note.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "daiocb.h"
#include "dafidops.h"
#include "daliom.h"
#include "dariom.h"
#include "hpdomtest.h"
#include "hpdlvinit.h"
#include "hpfryoe.h"
#include "hpgetstart.h"
#include "hpgetterm.h"
#include "hplmt.h"
#include "hpmreq.h"
#include "hpoeopn.h"
#include "hpoetest.h"
#include "hpsayj.h"
#include "hpswby.h"
#include "hpswdrive.h"
#include "hptktrans.h"
#include "hptok.h"
#include "dacdf.h"
#include "dacrng.h"
#include "zdate.h"
#include "hsfile.h"
#include "hshdfsops.h"
#include "hsglobal.h"
#include "hshdjnl.h"
#include "hsrle.h"
#include "hsmempool.h"
#include "hsnls.h"
#include "hshdjnops.h"
#include "rltest.h"
#include "whinitj.h"
#include "../../wh/tests/whstore.h"

namespace {

using hpdom::Assign;
using hpdom::Body;
using hpdom::Conn;
using hpdom::Reply;
using hpoe::Open;

int32_t ibe(const std::string &s, size_t at) { return static_cast<int32_t>(hptest::be32(s, at)); }

constexpr int32_t kRowLen = 20;  // ID (numeric 8), S (character 12)

// What the client read from the data path.
struct Stream {
  std::vector<int32_t> words;             // every length word, the end word included
  std::map<int64_t, std::string> rows;    // row number -> row (rows that carry their numbers)
  std::vector<std::string> raw;           // rows of raw blocks (no numbers)
  int blocks = 0;
  bool end = false;                       // the end word came
  bool closed = false;                    // the stream ended without it
};

// Reads blocks until the end word (or the end of the stream); `ack` answers each block (-1: no answer).
// With row numbers each row is 8 + rowlen bytes (rows of the table's length unless kept columns make them
// shorter). After the end word an acknowledging client sends 1.
Stream readstream(int fd, bool numbered, const std::function<int(int)> &ack = nullptr, int32_t rowlen = kRowLen) {
  Stream s;
  const size_t stride = static_cast<size_t>(rowlen) + (numbered ? 8 : 0);
  for (;;) {
    std::string w = hptest::readn(fd, 4);
    if (w.size() < 4) {
      s.closed = true;
      return s;
    }
    int32_t L;
    std::memcpy(&L, w.data(), 4);
    s.words.push_back(L);
    if (L == 0) {
      s.end = true;
      if (ack) {
        char one = 1;
        hptest::writeall(fd, &one, 1);
      }
      return s;
    }
    std::string payload = hptest::readn(fd, static_cast<size_t>(L > 0 ? L : -L));
    if (L > 0) {
      std::string out(1 << 20, '\0');
      const int64_t n = hsrle(1, out.data(), payload.data(), static_cast<int64_t>(out.size()), L);
      EXPECT_GT(n, 0);
      out.resize(static_cast<size_t>(n));
      payload = out;
    }
    EXPECT_EQ(payload.size() % stride, 0u) << "block " << s.blocks << " word " << L;
    for (size_t at = 0; at + stride <= payload.size(); at += stride) {
      if (numbered) {
        int64_t num;
        std::memcpy(&num, payload.data() + at, 8);
        s.rows[num] = payload.substr(at + 8, static_cast<size_t>(rowlen));
      } else {
        s.raw.push_back(payload.substr(at, static_cast<size_t>(rowlen)));
      }
    }
    const int answer = ack ? ack(s.blocks) : -1;
    ++s.blocks;
    if (answer >= 0) {
      char b = static_cast<char>(answer);
      hptest::writeall(fd, &b, 1);
      if (answer != 0) return s;  // the client stopped
    }
  }
}

// Row i of a table: ID = i, S twelve equal letters (compressible) or random bytes.
std::string rowof(int64_t i, bool random) {
  std::string r(kRowLen, '\0');
  const double d = static_cast<double>(i);
  std::memcpy(r.data(), &d, 8);
  if (random) {
    std::mt19937_64 g(static_cast<uint64_t>(i) * 7919u);
    for (int k = 0; k < kRowLen; ++k) r[static_cast<size_t>(k)] = static_cast<char>(g());
  } else {
    std::memset(r.data() + 8, 'a' + static_cast<int>(i % 3), 12);
  }
  return r;
}

// Reads raw blocks of numbered rows (no codec) to the end word, each row checked against its number: the
// row numbers in the order they came.
void inorder(int fd, std::vector<int64_t> *order) {
  for (;;) {
    const std::string w = hptest::readn(fd, 4);
    ASSERT_EQ(w.size(), 4u);
    int32_t L;
    std::memcpy(&L, w.data(), 4);
    if (L == 0) return;
    ASSERT_LT(L, 0);
    const std::string p = hptest::readn(fd, static_cast<size_t>(-L));
    ASSERT_EQ(p.size() % (8 + kRowLen), 0u);
    for (size_t at = 0; at < p.size(); at += 8 + kRowLen) {
      int64_t num;
      std::memcpy(&num, p.data() + at, 8);
      EXPECT_EQ(p.substr(at + 8, kRowLen), rowof(num, false));
      order->push_back(num);
    }
  }
}

struct Gst {
  int32_t kind = 0, status = 0, fmt = -99;
};

class Dlv : public ::testing::Test {
 protected:
  datest::TmpDir tmp;
  Conn c;
  int32_t dom = 0;
  std::string dir;
  std::vector<int> fds;
  void SetUp() override {
    Assign a;
    dir = tmp.sub("dom");
    a.path = dir;
    dom = c.assign(a);
    ASSERT_GT(dom, 0);
  }
  void TearDown() override {
    for (int f : fds) ::close(f);
  }
  // Table `name` of `rows` rows (ID, S), owned by the connection's user, made through table storage.
  void mktable(const char *name, int64_t rows, bool random = false, int32_t slen = 12, int64_t segrows = 0,
               const std::function<std::string(int64_t)> &make = nullptr) {
    datest::init();
    da_libparm_t lp;
    lp.path = dir;
    da_lib_t *lib = nullptr;
    ASSERT_GE(daoplib(&lp, &lib), 0);
    da_openreq_t r = datest::request(name, 1);
    std::memcpy(r.memtype, "DATA    ", 8);
    r.dmrows = segrows;  // the segment size a delete map needs
    hp_usertok_t tok;
    ASSERT_EQ(hptokmake("TESTER  ", nullptr, &tok), 0);
    std::memcpy(r.owner, tok.b, 28);
    da_fid_t *f = nullptr;
    ASSERT_EQ(DAOPEN(lib, &r, nullptr, &f), 0);
    da_namestr_t v[2]{};
    dataset::column(v[0], "ID", DA_VT_NUM, 0, 8, 1);
    dataset::column(v[1], "S", DA_VT_CHAR, 8, slen, 2);
    ASSERT_EQ(DADEFVARS(f, 2, v), 0);
    if (rows > 0) {
      da_iocb_t *cb = nullptr;
      ASSERT_EQ(DAGETIOCB(f, DA_IOF_ROWPOS, &cb), 0);
      std::string all;
      for (int64_t i = 1; i <= rows; ++i) all += make ? make(i) : rowof(i, random);
      da_iovec_t el;
      el.buf = all.data();
      ASSERT_EQ(DASETBUF(cb, &el, static_cast<int32_t>(all.size())), 0);
      el.count = static_cast<int32_t>(rows);
      el.pos = -1;
      ASSERT_EQ(DAWRITEV(cb, 1), 0);
      ASSERT_EQ(DAFREEIOCB(cb), 0);
    }
    ASSERT_EQ(DACLOSE(f), 0);
    ASSERT_EQ(dafrlib(lib), 0);
  }
  // Opens a table for input and connects its data path; the client's end of the data path in *fd.
  int32_t open(const char *name, int *fd, uint32_t flags = 0x1) {
    Open o;
    o.dom = dom;
    o.name = name;
    o.flags = flags;
    const hpoe::Opened op = hpoe::open(c, o);
    const hpdom::Reply &r = op.reply;
    int32_t id = op.id;
    EXPECT_EQ(r.kind(), 136) << std::hex << r.status();
    if (id <= 0) return 0;
    hp_yoehdl_t *t = handle(id);
    // The data path: the client connects to the table's port; the server end is accepted as the
    // dispatcher's loop does.
    const int cl = hptest::connect_to(t->dataport);
    EXPECT_GE(cl, 0);
    const int sv = ::accept(t->listensock, nullptr, nullptr);
    EXPECT_GE(sv, 0);
    t->datasock = sv;
    fds.push_back(cl);
    *fd = cl;
    return id;
  }
  hp_yoehdl_t *handle(int32_t id) { return hpyoeget(c.c.gcb, id, "test", 0); }
  Gst gst(int32_t id, int64_t first = 0, int32_t options = 0, int64_t last = 0) {
    Body b;
    b.i32(static_cast<uint32_t>(id)).i32(0).i64(static_cast<uint64_t>(first)).i32(static_cast<uint32_t>(options));
    b.i64(static_cast<uint64_t>(last));
    EXPECT_EQ(c.call(YOEGST, b.b), HP_REQ_DONE);
    Reply r = c.reply();
    Gst g;
    g.kind = r.kind();
    g.status = r.status();
    if (g.kind == 120) {
      g.fmt = ibe(r.raw, 24);
      EXPECT_EQ(ibe(r.raw, 20), 0);
    }
    return g;
  }
  // YOESTS: the reply.
  Reply sts(int32_t id) {
    Body b;
    b.i32(static_cast<uint32_t>(id));
    EXPECT_EQ(c.call(YOESTS, b.b), HP_REQ_DONE);
    return c.reply();
  }
  std::string where(wh_node_t *tree) {
    whtest::Tree hold(tree);
    std::vector<uint8_t> s = whtest::stored(tree);
    return std::string(s.begin(), s.end());
  }
  void wse(int32_t id, const std::string &tree) {
    Body b;
    b.i32(static_cast<uint32_t>(id)).i32(static_cast<uint32_t>(tree.size()));
    Body rest;
    rest.i32(0).i32(0);
    ASSERT_EQ(c.call(YOEWSE, b.b + tree + rest.b), HP_REQ_DONE);
    ASSERT_EQ(c.reply().kind(), 25);
  }
};

}  // namespace

// The driver each request reaches: its row format, what arrives on the data path, and the status.
TEST_F(Dlv, DriverRules) {
  mktable("T", 300);
  struct Case {
    const char *what;
    std::function<void(int32_t)> prepare;
    int64_t first;
    int32_t fmt;
    bool numbered;
    int64_t lo, hi;  // rows expected (none when lo > hi)
  } cases[] = {
      {"WHERE false with one thread: only the end word",
       [this](int32_t id) {
         wse(id, where(whtest::op(WH_CEQ, {whtest::num(1), whtest::num(2)})));
         handle(id)->wh_threads = 1;
       },
       0, 0, true, 1, 0},
      {"whole table: raw blocks without row numbers", nullptr, 0, 1, false, 1, 300},
      {"first row 5: every row with its number from 5", nullptr, 5, 0, true, 5, 300},
      {"first row 5, last row 20", [this](int32_t id) { handle(id)->obs_last = 20; }, 5, 0, true, 5, 20},
  };
  for (const Case &k : cases) {
    int fd = -1;
    const int32_t id = open("T", &fd);
    ASSERT_GT(id, 0) << k.what;
    if (k.prepare) k.prepare(id);
    const Gst g = gst(id, k.first);
    ASSERT_EQ(g.kind, 120) << k.what << std::hex << " status " << g.status;
    EXPECT_EQ(g.status, 0) << k.what;
    EXPECT_EQ(g.fmt, k.fmt) << k.what;
    const Stream s = readstream(fd, k.numbered);
    EXPECT_TRUE(s.end) << k.what;
    const size_t n = k.lo > k.hi ? 0 : static_cast<size_t>(k.hi - k.lo + 1);
    if (k.numbered) {
      ASSERT_EQ(s.rows.size(), n) << k.what;
      for (auto &[num, row] : s.rows) {
        EXPECT_GE(num, k.lo);
        EXPECT_LE(num, k.hi);
        EXPECT_EQ(row, rowof(num, false)) << k.what << " row " << num;
      }
    } else {
      ASSERT_EQ(s.raw.size(), n) << k.what;
      for (size_t i = 0; i < n; ++i) EXPECT_EQ(s.raw[i], rowof(k.lo + static_cast<int64_t>(i), false)) << k.what;
    }
    if (n == 0) {
      EXPECT_EQ(s.words, std::vector<int32_t>{0}) << k.what;
    }
    ::close(fd);
    fds.pop_back();
    const Reply r = sts(id);
    EXPECT_EQ(r.kind(), 12) << k.what;
    EXPECT_EQ(r.status(), 0) << k.what;
    ASSERT_EQ(c.call(YOECLS, hpoe::closebody(id)), HP_REQ_DONE);
    (void)c.reply();
  }
}

namespace {
// The open's client reads in Latin-1 (encoding 29), so the rows of a UTF-8 table are transcoded for it; the
// caller releases the encoding (*enc) at the end.
void latin1_client(hp_yoehdl_t *t, hs_nlsenc_t **enc) {
  ASSERT_EQ(hsnlsinit(), 0);
  ASSERT_EQ(hsnlsgetenc(29, nullptr, 0, nullptr, enc), 0);
  t->clientenc = *enc;
  hptrnmode(t);
}
}  // namespace

// A client in another encoding that changes its kept columns between two deliveries: each delivery converts
// the character column where its rows hold it. First S alone (12 bytes a row), then the whole row again, whose
// numbers (33.0 and 35.0 hold the byte 0x80, which is no UTF-8 character) are delivered as stored.
TEST_F(Dlv, KeptColumnsChangedBetweenDeliveriesOfAClientInAnotherEncoding) {
  mktable("T", 40);
  int fd = -1;
  const int32_t id = open("T", &fd);
  ASSERT_GT(id, 0);
  hp_yoehdl_t *t = handle(id);
  hs_nlsenc_t *latin1 = nullptr;
  ASSERT_NO_FATAL_FAILURE(latin1_client(t, &latin1));
  ASSERT_NE(t->trnmode & HP_TRN_READ, 0u);
  c.c.gcb->keepallow = 1;
  auto keep = [&](bool list, int32_t want) {
    Body k;
    const int32_t entry[2] = {0, 2};  // S at offset 0, in the server's byte order
    k.i32(static_cast<uint32_t>(id)).i32(list ? 1 : 0).i32(list ? 1 : 0);
    if (list) k.b.append(reinterpret_cast<const char *>(entry), 8);
    ASSERT_EQ(c.call(YVEKEEP, k.b), HP_REQ_DONE);
    const Reply r = c.reply();
    ASSERT_EQ(r.kind(), 98) << std::hex << r.status();
    EXPECT_EQ(static_cast<int32_t>(r.be(20)), want);
  };
  ASSERT_NO_FATAL_FAILURE(keep(true, 12));
  Gst g = gst(id, 5);
  ASSERT_EQ(g.kind, 120) << std::hex << g.status;
  const Stream ks = readstream(fd, true, nullptr, 12);
  ASSERT_TRUE(ks.end);
  const std::map<int64_t, std::string> &kept = ks.rows;
  ASSERT_EQ(kept.size(), 36u);
  for (auto &[num, s] : kept) EXPECT_EQ(s, rowof(num, false).substr(8)) << num;
  EXPECT_EQ(sts(id).status(), 0);
  ASSERT_NO_FATAL_FAILURE(keep(false, kRowLen));
  // The delivery's end closed the data path: the client connects again.
  fd = hptest::connect_to(t->dataport);
  ASSERT_GE(fd, 0);
  fds.push_back(fd);
  t->datasock = ::accept(t->listensock, nullptr, nullptr);
  ASSERT_GE(t->datasock, 0);
  g = gst(id, 5);
  ASSERT_EQ(g.kind, 120) << std::hex << g.status;
  const Stream s = readstream(fd, true);
  EXPECT_TRUE(s.end);
  EXPECT_EQ(s.rows.size(), 36u);
  for (auto &[num, row] : s.rows) EXPECT_EQ(row, rowof(num, false)) << num;
  EXPECT_EQ(sts(id).status(), 0);
  ASSERT_EQ(c.call(YOECLS, hpoe::closebody(id)), HP_REQ_DONE);
  (void)c.reply();
  latin1->release(latin1);
}

// A client in another encoding whose kept columns first hold no character column (no row needs transcoding)
// and then do again: S, alone or in the whole row, comes in the client's encoding.
TEST_F(Dlv, KeptCharacterColumnAfterAListWithoutOne) {
  const std::string utf8 = std::string("caf\xc3\xa9") + std::string(7, ' ');
  const std::string latin1s = std::string("caf\xe9") + std::string(8, ' ');
  mktable("E", 6, false, 12, 0, [&](int64_t i) {
    std::string r(kRowLen, '\0');
    const double d = static_cast<double>(i);
    std::memcpy(r.data(), &d, 8);
    r.replace(8, 12, utf8);
    return r;
  });
  int fd = -1;
  const int32_t id = open("E", &fd);
  ASSERT_GT(id, 0);
  hp_yoehdl_t *t = handle(id);
  hs_nlsenc_t *latin1 = nullptr;
  ASSERT_NO_FATAL_FAILURE(latin1_client(t, &latin1));
  c.c.gcb->keepallow = 1;
  auto keep = [&](int32_t col, int32_t want) {
    Body k;
    const int32_t entry[2] = {0, col};  // at offset 0, in the server's byte order
    k.i32(static_cast<uint32_t>(id)).i32(col > 0 ? 1 : 0).i32(col > 0 ? 1 : 0);
    if (col > 0) k.b.append(reinterpret_cast<const char *>(entry), 8);
    ASSERT_EQ(c.call(YVEKEEP, k.b), HP_REQ_DONE);
    const Reply r = c.reply();
    ASSERT_EQ(r.kind(), 98) << std::hex << r.status();
    EXPECT_EQ(static_cast<int32_t>(r.be(20)), want);
  };
  // The rows of one delivery from row 2 (each with its number): row number -> delivered row of `len` bytes.
  auto deliver = [&](int32_t len) {
    std::map<int64_t, std::string> rows;
    if (fd < 0) {
      fd = hptest::connect_to(t->dataport);
      EXPECT_GE(fd, 0);
      fds.push_back(fd);
      t->datasock = ::accept(t->listensock, nullptr, nullptr);
      EXPECT_GE(t->datasock, 0);
    }
    const Gst g = gst(id, 2);
    EXPECT_EQ(g.kind, 120) << std::hex << g.status;
    const Stream got = readstream(fd, true, nullptr, len);
    EXPECT_TRUE(got.end);
    rows = got.rows;
    EXPECT_EQ(sts(id).status(), 0);
    fd = -1;  // the delivery's end closed the data path
    return rows;
  };
  ASSERT_NO_FATAL_FAILURE(keep(1, 8));
  ASSERT_NO_FATAL_FAILURE(keep(2, 12));
  std::map<int64_t, std::string> rows = deliver(12);
  EXPECT_EQ(rows.size(), 5u);
  for (auto &[num, s] : rows) EXPECT_EQ(s, latin1s) << num;
  ASSERT_NO_FATAL_FAILURE(keep(1, 8));
  ASSERT_NO_FATAL_FAILURE(keep(0, kRowLen));
  rows = deliver(kRowLen);
  EXPECT_EQ(rows.size(), 5u);
  for (auto &[num, row] : rows) EXPECT_EQ(row.substr(8), latin1s) << num;
  ASSERT_EQ(c.call(YOECLS, hpoe::closebody(id)), HP_REQ_DONE);
  (void)c.reply();
  latin1->release(latin1);
}

// A BY request is delivered in BY order (descending ID: every row, last first, with its number) and leaves
// the BY context for the next request; a first row of -1 asks for mode 2 (row-format word -1).
TEST_F(Dlv, RequestsWithoutTheirDriver) {
  mktable("T", 50);
  int fd = -1;
  const int32_t id = open("T", &fd);
  ASSERT_GT(id, 0);
  Body ord;
  ord.i32(static_cast<uint32_t>(id)).i32(1).i32(4);
  int32_t key = -1;
  ord.b.append(reinterpret_cast<const char *>(&key), 4);
  ASSERT_EQ(c.call(YOEORD, ord.b), HP_REQ_DONE);
  ASSERT_EQ(c.reply().kind(), 24);
  handle(id)->xferrows = 7;
  const Gst by = gst(id);
  ASSERT_EQ(by.kind, 120) << std::hex << by.status;
  EXPECT_EQ(by.fmt, 0);
  // Rows arrive in BY order: the stream's row numbers descend.
  std::vector<int64_t> order;
  ASSERT_NO_FATAL_FAILURE(inorder(fd, &order));
  ASSERT_EQ(order.size(), 50u);
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], 50 - static_cast<int64_t>(i));
  EXPECT_EQ(hpgetterm(handle(id)), 0);
  EXPECT_NE(handle(id)->byctx, nullptr);
  (void)hpclsbyc(handle(id));
  ::close(fd);
  fds.pop_back();
  ASSERT_EQ(c.call(YOECLS, hpoe::closebody(id)), HP_REQ_DONE);
  (void)c.reply();
  const int32_t id2 = open("T", &fd);
  ASSERT_GT(id2, 0);
  const Gst m2 = gst(id2, -1);
  ASSERT_EQ(m2.kind, 120);
  EXPECT_EQ(m2.fmt, -1);
}

// A BY order of no columns (the order cleared) delivers every row, as a request without an order does, and
// ends with the end word and status 0.
TEST_F(Dlv, EmptyByOrderDeliversEveryRow) {
  mktable("E", 30);
  int fd = -1;
  const int32_t id = open("E", &fd);
  ASSERT_GT(id, 0);
  Body ord;
  ord.i32(static_cast<uint32_t>(id)).i32(0).i32(0);
  ASSERT_EQ(c.call(YOEORD, ord.b), HP_REQ_DONE);
  ASSERT_EQ(c.reply().kind(), 24);
  const Gst g = gst(id);
  ASSERT_EQ(g.kind, 120) << std::hex << g.status;
  const Stream s = readstream(fd, g.fmt != 1);
  EXPECT_TRUE(s.end);
  std::vector<std::string> rows = s.raw;
  for (const auto &[num, row] : s.rows) rows.push_back(row);
  ASSERT_EQ(rows.size(), 30u);
  for (int64_t i = 1; i <= 30; ++i) EXPECT_EQ(rows[static_cast<size_t>(i - 1)], rowof(i, false)) << i;
  EXPECT_EQ(hpgetterm(handle(id)), 0);
  EXPECT_EQ(sts(id).status(), 0);
  ASSERT_EQ(c.call(YOECLS, hpoe::closebody(id)), HP_REQ_DONE);
  (void)c.reply();
}

// Compressed blocks (positive length words) and incompressible ones (negative words followed by the raw
// rows), with and without the codec, in rows with their numbers and in raw blocks; every row arrives once,
// whole.
TEST_F(Dlv, CompressedAndIncompressibleBlocks) {
  mktable("C", 2000, false);
  mktable("R", 2000, true);
  struct Case {
    const char *name;
    int32_t codec;
    bool random;
    int64_t first;     // 2: rows with their numbers from row 2; 0: raw blocks of every row
    int32_t xferrows;  // rows per block (0: the open's)
    int positive;      // 1: every data block is compressed, 0: none is, -1: either
  } cases[] = {
      {"C", 1, false, 2, 0, 1}, {"C", 1, false, 0, 0, 1}, {"R", 1, true, 0, 0, -1},
      {"C", 0, false, 2, 0, 0}, {"R", 0, true, 0, 0, 0},
  };
  for (const Case &k : cases) {
    int fd = -1;
    const int32_t id = open(k.name, &fd);
    ASSERT_GT(id, 0);
    handle(id)->net_codec = k.codec;
    if (k.xferrows > 0) handle(id)->xferrows = k.xferrows;
    const Gst g = gst(id, k.first);
    ASSERT_EQ(g.kind, 120) << std::hex << g.status;
    const bool numbered = k.first != 0;
    const Stream s = readstream(fd, numbered);
    EXPECT_TRUE(s.end);
    if (numbered) {
      ASSERT_EQ(s.rows.size(), static_cast<size_t>(2001 - k.first)) << k.name << k.codec;
      for (auto &[num, row] : s.rows) ASSERT_EQ(row, rowof(num, k.random)) << k.name << " row " << num;
    } else {
      ASSERT_EQ(s.raw.size(), 2000u) << k.name << k.codec;
      for (size_t i = 0; i < s.raw.size(); ++i) ASSERT_EQ(s.raw[i], rowof(static_cast<int64_t>(i) + 1, k.random)) << k.name;
    }
    ASSERT_GE(s.words.size(), 2u);
    for (size_t i = 0; k.positive >= 0 && i + 1 < s.words.size(); ++i)
      ASSERT_EQ(s.words[i] > 0, k.positive == 1) << k.name << k.codec << " block " << i;
    ::close(fd);
    fds.pop_back();
    EXPECT_EQ(sts(id).status(), 0);
    ASSERT_EQ(c.call(YOECLS, hpoe::closebody(id)), HP_REQ_DONE);
    (void)c.reply();
  }
}

// With acknowledgements the client answers every block: 0 goes on to the end word (answered with a
// non-zero byte); 1 stops the delivery with 775 and no end word, and the data path stays open.
TEST_F(Dlv, AcknowledgementsAndTheClientsStop) {
  mktable("T", 3000);
  struct Case {
    int stop_at;  // block answered with 1 (-1 none)
    hs_rc_t status;
  } cases[] = {{-1, 0}, {0, 775}, {2, 775}};
  for (const Case &k : cases) {
    int fd = -1;
    const int32_t id = open("T", &fd);
    ASSERT_GT(id, 0);
    handle(id)->xferrows = 100;
    const Gst g = gst(id, 2, HP_GS_ACK);
    ASSERT_EQ(g.kind, 120) << std::hex << g.status;
    const Stream s = readstream(fd, true, [&](int b) { return b == k.stop_at ? 1 : 0; });
    Reply r = sts(id);
    EXPECT_EQ(r.status(), k.status) << k.stop_at;
    if (k.stop_at < 0) {
      EXPECT_TRUE(s.end);
      EXPECT_EQ(s.rows.size(), 2999u);
    } else {
      // No end word comes after the stop: the next bytes the client sees are the end of the stream, when
      // YOESTS closes the data path.
      EXPECT_EQ(s.blocks, k.stop_at + 1);
      EXPECT_EQ(r.severity(), 1);
      EXPECT_EQ(hptest::readn(fd, 4).size(), 0u);
    }
    ASSERT_EQ(c.call(YOECLS, hpoe::closebody(id)), HP_REQ_DONE);
    (void)c.reply();
  }
}

// A stop while the driver waits for the client: hpgetterm raises the stop flag, joins the thread and answers
// 0x8000033e; YOESTS then reports the failure with its text (severity 2).
TEST_F(Dlv, StopInMidDelivery) {
  mktable("T", 3000);
  int fd = -1;
  const int32_t id = open("T", &fd);
  ASSERT_GT(id, 0);
  hp_yoehdl_t *t = handle(id);
  t->xferrows = 10;
  ASSERT_EQ(gst(id, 2, HP_GS_ACK).kind, 120);
  // One block read and answered; the driver goes on and waits for the next answer.
  std::string w = hptest::readn(fd, 4);
  int32_t L;
  std::memcpy(&L, w.data(), 4);
  (void)hptest::readn(fd, static_cast<size_t>(L < 0 ? -L : L));
  char zero = 0;
  hptest::writeall(fd, &zero, 1);
  // The stop flag is seen at the next block: the answer to the second block comes only after the stop.
  // (The driver may also see the stop before it waits again: then the flag is down again once hpgetterm
  // returns, and the answer comes after that.)
  std::atomic<bool> back{false};
  std::thread late([&] {
    while (t->dlv_stop.load() == 0 && !back.load()) std::this_thread::yield();
    hptest::writeall(fd, &zero, 1);
  });
  EXPECT_EQ(static_cast<uint32_t>(hpgetterm(t)), 0x8000033eu);
  back.store(true);
  late.join();
  EXPECT_EQ(t->dlv_ctl, nullptr);
  EXPECT_EQ(t->dlv_stop.load(), 0);
  const Reply r = sts(id);
  EXPECT_EQ(static_cast<uint32_t>(r.status()), 0x8000033eu);
  EXPECT_EQ(r.severity(), 2);
  EXPECT_GT(ibe(r.raw, 20), 0);  // the status text
}

// YOESTS after a delivery the client broke off: its status with the text, severity 2, and the row count;
// a second YOESTS reports the same.
TEST_F(Dlv, StatusAfterAFailedDelivery) {
  mktable("T", 5000, true);
  int fd = -1;
  const int32_t id = open("T", &fd);
  ASSERT_GT(id, 0);
  handle(id)->xferrows = 50;
  ::shutdown(fd, SHUT_RDWR);  // the client goes away before the rows come
  ASSERT_EQ(gst(id, 2).kind, 120);
  for (int i = 0; i < 2; ++i) {
    const Reply r = sts(id);
    EXPECT_LT(r.status(), 0) << i;
    EXPECT_EQ(r.severity(), 2);
    const int32_t ml = ibe(r.raw, 20);
    ASSERT_GT(ml, 0);
    EXPECT_EQ(r.raw[24 + static_cast<size_t>(ml) - 1], '\0');
    const uint64_t rows = (static_cast<uint64_t>(r.be(24 + ml)) << 32) | r.be(28 + ml);
    EXPECT_EQ(rows, 5000u);
  }
}

// After a complete delivery without acknowledgements the server drains what the client still sends, but
// no more than 1 MiB: a client that never closes its end still sees the data path closed.
TEST_F(Dlv, DrainIsBounded) {
  mktable("T", 10);
  int fd = -1;
  const int32_t id = open("T", &fd);
  ASSERT_GT(id, 0);
  ASSERT_EQ(gst(id, 2).kind, 120);
  const Stream s = readstream(fd, true);
  ASSERT_TRUE(s.end);
  // The client writes on and on: the server stops reading and closes, so a write finally fails.
  std::string junk(64 * 1024, 'j');
  int64_t sent = 0;
  while (sent < 256 * HP_DRAIN_BYTES) {
    const ssize_t n = ::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += n;
  }
  EXPECT_LT(sent, 256 * HP_DRAIN_BYTES);
  EXPECT_GE(sent, HP_DRAIN_BYTES);
  char b;
  EXPECT_LE(::recv(fd, &b, 1, 0), 0);  // the server closed its end
  EXPECT_EQ(sts(id).status(), 0);
}

// YOEORD: the BY context of the key columns (lengths 8 and 20: key bytes 28, sort key 36, entry the row
// length), a second order replacing the first, n = 0 leaving an empty context, and the key list checked
// against n and against the table's columns.
TEST_F(Dlv, ByOrder) {
  mktable("B", 0, false, 20);
  int fd = -1;
  const int32_t id = open("B", &fd);
  ASSERT_GT(id, 0);
  auto ord = [&](int32_t n, int32_t L, std::vector<int32_t> keys) {
    Body b;
    b.i32(static_cast<uint32_t>(id)).i32(static_cast<uint32_t>(n)).i32(static_cast<uint32_t>(L));
    for (int32_t k : keys) b.b.append(reinterpret_cast<const char *>(&k), 4);
    EXPECT_EQ(c.call(YOEORD, b.b), HP_REQ_DONE);
    return c.reply();
  };
  struct Case {
    int32_t n, L;
    std::vector<int32_t> keys;
    uint32_t status;
    int32_t key_bytes, sort_key_len;
  } cases[] = {
      {2, 8, {1, -2}, 0, 28, 36},
      {1, 4, {2}, 0, 20, 28},
      {0, 0, {}, 0, 0, 8},
      {2, 4, {1, 2}, 0x8000032cu, 0, 0},    // L shorter than the n keys
      {1, 8, {1, 2}, 0x8000032cu, 0, 0},    // L longer than the n keys
      {2, 0, {}, 0x8000032cu, 0, 0},        // n keys without a list
      {1, 4, {3}, 0x8000032cu, 0, 0},       // no such column
      {1, 4, {0}, 0x8000032cu, 0, 0},
      {1, 4, {-3}, 0x8000032cu, 0, 0},
      {1, 4, {INT32_MIN}, 0x8000032cu, 0, 0},  // a key whose descending form has no column number
  };
  for (const Case &k : cases) {
    const Reply r = ord(k.n, k.L, k.keys);
    const auto *c2 = static_cast<hp_byctx_t *>(handle(id)->byctx);
    if (k.status != 0) {
      EXPECT_EQ(static_cast<uint32_t>(r.status()), k.status) << k.n << "/" << k.L;
      EXPECT_EQ(c2, nullptr) << k.n << "/" << k.L;  // a failure leaves no BY context
      continue;
    }
    ASSERT_EQ(r.kind(), 24);
    EXPECT_EQ(r.length(), 24);
    EXPECT_EQ(r.status(), 0);
    ASSERT_NE(c2, nullptr);
    EXPECT_EQ(c2->key_count, k.n);
    for (int32_t i = 0; i < k.n; ++i) EXPECT_EQ(c2->keys[i], k.keys[static_cast<size_t>(i)]);
    EXPECT_EQ(c2->key_bytes, k.key_bytes);
    EXPECT_EQ(c2->sort_key_len, k.sort_key_len);
    EXPECT_EQ(c2->sort_entry_len, 28);
    EXPECT_EQ(c2->sort_method, 0);
  }
}

// YOELOA answers the rows per block and the row length in 28 bytes; YOEFOR forces the table and answers its
// row count (modes 999 and -999 set the table's grid membership instead, and -999 on a table that is no
// member is refused with 0x80000216); YOEGTR without a delivery sends
// nothing; YOESTS after a complete delivery answers 0 without text.
TEST_F(Dlv, LoadForceAndStop) {
  mktable("T", 40);
  int fd = -1;
  const int32_t id = open("T", &fd);
  ASSERT_GT(id, 0);
  Body b;
  b.i32(static_cast<uint32_t>(id));
  ASSERT_EQ(c.call(YOELOA, b.b), HP_REQ_DONE);
  Reply r = c.reply();
  ASSERT_EQ(r.kind(), 10);
  EXPECT_EQ(r.length(), 28);
  EXPECT_EQ(r.status(), 0);
  EXPECT_EQ(static_cast<int32_t>(r.be(20)), handle(id)->xferrows);
  EXPECT_EQ(r.be(24), static_cast<uint32_t>(kRowLen));
  struct Force {
    int32_t mode;
    uint32_t status;
    bool member;
  } forces[] = {{0, 0, false}, {999, 0, true}, {-999, 0, false}, {-999, 0x80000216u, false}};
  const da_dshdr_t *hdr = static_cast<da_fid_t *>(handle(id)->table)->hdr;
  for (const Force &x : forces) {
    SCOPED_TRACE(x.mode);
    Body f;
    f.i32(static_cast<uint32_t>(id)).i64(0).i32(static_cast<uint32_t>(x.mode));
    ASSERT_EQ(c.call(YOEFOR, f.b), HP_REQ_DONE);
    r = c.reply();
    EXPECT_EQ(static_cast<uint32_t>(r.status()), x.status);
    if (x.status == 0) {
      ASSERT_EQ(r.kind(), 13);
      EXPECT_EQ(ibe(r.raw, 20), 0);
      EXPECT_EQ(r.be(28), 40u);
    }
    EXPECT_EQ((hdr->flags & DA_HF_GRIDMEM) != 0, x.member);
    EXPECT_EQ(hdr->gridrefs, x.member ? 1u : 0u);
  }
  // A header with flag 0x10000 answers the row count with its reused-row counter added.
  {
    da_dshdr_t *h = static_cast<da_fid_t *>(handle(id)->table)->hdr;
    const uint32_t flags = h->flags, reuse = h->reuse;
    h->flags |= 0x10000;
    h->reuse = 3;
    Body f;
    f.i32(static_cast<uint32_t>(id)).i64(0).i32(0);
    ASSERT_EQ(c.call(YOEFOR, f.b), HP_REQ_DONE);
    r = c.reply();
    h->flags = flags;
    h->reuse = reuse;
    ASSERT_EQ(r.kind(), 13);
    EXPECT_EQ(r.length(), 32);
    EXPECT_EQ(r.be(28), 43u);
  }
  // YOEGTR sends nothing: the next reply read is the one of the request after it.
  ASSERT_EQ(c.call(YOEGTR, b.b), HP_REQ_DONE);
  ASSERT_EQ(gst(id, 2).kind, 120);
  EXPECT_TRUE(readstream(fd, true).end);
  ::close(fd);
  fds.pop_back();
  r = sts(id);
  EXPECT_EQ(r.kind(), 12);
  EXPECT_EQ(r.status(), 0);
  EXPECT_EQ(r.severity(), 0);
  EXPECT_EQ(ibe(r.raw, 20), 0);
  EXPECT_EQ(r.be(28), 40u);
  // The data path is closed now: a new start has none.
  EXPECT_EQ(static_cast<uint32_t>(gst(id, 2).status), 0x80000348u);
}

// YOEFOR on a table without columns stores the request's row count in its header; a count below zero is
// refused and the header keeps its count, so that the table still opens (table storage opens no table that
// counts rows below zero).
TEST_F(Dlv, ForceOfATableWithoutColumnsStoresOnlyACountItCanHave) {
  {
    datest::init();
    da_libparm_t lp;
    lp.path = dir;
    da_lib_t *lib = nullptr;
    ASSERT_GE(daoplib(&lp, &lib), 0);
    da_openreq_t r = datest::request("Z", 1);
    std::memcpy(r.memtype, "DATA    ", 8);
    hp_usertok_t tok;
    ASSERT_EQ(hptokmake("TESTER  ", nullptr, &tok), 0);
    std::memcpy(r.owner, tok.b, 28);
    da_fid_t *f = nullptr;
    ASSERT_EQ(DAOPEN(lib, &r, nullptr, &f), 0);
    ASSERT_EQ(DACLOSE(f), 0);
    ASSERT_EQ(dafrlib(lib), 0);
  }
  struct Case {
    int64_t count;
    uint32_t status;
    int64_t rows;  // the header's count afterwards
  } cases[] = {{50, 0, 50}, {-5, 0x80000220u, 50}, {0, 0, 0}, {-1, 0x80000220u, 0}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.count);
    int fd = -1;
    const int32_t id = open("Z", &fd, 0x4);
    ASSERT_GT(id, 0);
    Body f;
    f.i32(static_cast<uint32_t>(id)).i64(static_cast<uint64_t>(k.count)).i32(0);
    ASSERT_EQ(c.call(YOEFOR, f.b), HP_REQ_DONE);
    const Reply r = c.reply();
    EXPECT_EQ(static_cast<uint32_t>(r.status()), k.status);
    if (k.status == 0) {
      ASSERT_EQ(r.kind(), 13);
      EXPECT_EQ((static_cast<int64_t>(r.be(24)) << 32) | r.be(28), k.rows);
    }
    ASSERT_EQ(c.call(YOECLS, hpoe::closebody(id)), HP_REQ_DONE);
    EXPECT_EQ(c.reply().status(), 0);
    // A new open finds the count.
    const int32_t again = open("Z", &fd);
    ASSERT_GT(again, 0) << "the table still opens";
    EXPECT_EQ(static_cast<da_fid_t *>(handle(again)->table)->hdr->rows, k.rows);
    ASSERT_EQ(c.call(YOECLS, hpoe::closebody(again)), HP_REQ_DONE);
    EXPECT_EQ(c.reply().status(), 0);
  }
}

// Record-level locks with acknowledgements: every block holds one row; a row another connection holds
// arrives with its number negated.
TEST_F(Dlv, RecordLocksOneRowPerBlock) {
  rltest::start();
  mktable("L", 12);
  int fd = -1;
  const int32_t id = open("L", &fd);
  ASSERT_GT(id, 0);
  hp_yoehdl_t *t = handle(id);
  t->openflags |= 0x10000;  // skip rows held by others
  t->blkfactor = 4;
  ASSERT_EQ(hpoplmt(t), 0);
  // Another connection holds row 3.
  HPDGCB *g2 = hpgcbnew();
  ASSERT_NE(g2, nullptr);
  std::memcpy(g2->user, "OTHER   ", 8);
  auto other = std::make_unique<hp_yoehdl_t>();
  other->gcb = g2;
  other->lib = t->lib;
  other->namelen = t->namelen;
  std::memcpy(other->name, t->name, sizeof t->name);
  std::memcpy(other->memtype, t->memtype, 8);
  other->openflags = 0x8000;
  other->blkfactor = 4;
  ASSERT_EQ(hpoplmt(other.get()), 0);
  ASSERT_EQ(other->lmt.lock(other.get(), 3), 0);
  // The start: rows 2 on, one per block. A parallel read (first row -1) of rows locked as they go needs
  // their numbers: it is served as a numbered read of every row (row-format word 0).
  for (const int64_t first : {int64_t{2}, int64_t{-1}}) {
    SCOPED_TRACE(first);
    const Gst g = gst(id, first, HP_GS_ACK);
    ASSERT_EQ(g.kind, 120) << std::hex << g.status;
    EXPECT_EQ(g.fmt, 0);
    EXPECT_NE(t->dpflags & HP_DP_LOCKROWS, 0u);
    const Stream s = readstream(fd, true, [](int) { return 0; });
    EXPECT_TRUE(s.end);
    EXPECT_EQ(s.blocks, static_cast<int>(s.rows.size()));  // one row per block
    EXPECT_EQ(s.rows.count(-3), 1u);
    EXPECT_EQ(s.rows.count(3), 0u);
    EXPECT_EQ(s.rows.size(), 11u);  // 2..12 (the first start raised the range's start), row 3 as -3
    for (auto &[num, row] : s.rows) EXPECT_EQ(row, rowof(num < 0 ? -num : num, false)) << num;
    EXPECT_EQ(sts(id).status(), 0);
    ::close(fd);
    fds.pop_back();
    if (first == 2) {
      // A new data path for the next stream, accepted as the dispatcher's loop does.
      fd = hptest::connect_to(t->dataport);
      ASSERT_GE(fd, 0);
      fds.push_back(fd);
      t->datasock = ::accept(t->listensock, nullptr, nullptr);
      ASSERT_GE(t->datasock, 0);
    }
  }
  (void)hpcllmt(other.get());
  hpgcbfree(g2);
}

namespace {

// A monthly cluster of `members` members (ID, S) owned by the connection's user: member k holds the ids of
// `ids[k]` in that stored order.
void mkcluster(const std::string &dir, const char *name, const std::vector<std::vector<int64_t>> &ids) {
  datest::init();
  da_libparm_t lp;
  lp.path = dir;
  da_lib_t *lib = nullptr;
  ASSERT_GE(daoplib(&lp, &lib), 0);
  hp_usertok_t tok;
  ASSERT_EQ(hptokmake("TESTER  ", nullptr, &tok), 0);
  auto month = [](int k) { return zmdy(1 + k % 12, 15, 2020 + k / 12); };
  da_openreq_t r = datest::request(name, 1);
  std::memcpy(r.memtype, "DATA    ", 8);
  std::memcpy(r.owner, tok.b, 28);
  r.options = DA_COPT_CLUSTER | DA_COPT_MONTHLY;
  r.nslots = 12;
  r.partdate = month(0);
  r.dmrows = 64;
  da_fid_t *f = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &f), 0);
  da_namestr_t v[2]{};
  dataset::column(v[0], "ID", DA_VT_NUM, 0, 8, 1);
  dataset::column(v[1], "S", DA_VT_CHAR, 8, 12, 2);
  ASSERT_EQ(DADEFVARS(f, 2, v), 0);
  ASSERT_EQ(DACLOSE(f), 0);
  for (size_t k = 0; k < ids.size(); ++k) {
    da_openreq_t u = datest::request(name, 2);
    std::memcpy(u.memtype, "DATA    ", 8);
    u.partdate = month(static_cast<int>(k));
    ASSERT_EQ(DAOPEN(lib, &u, nullptr, &f), 0);
    std::string all;
    for (int64_t id : ids[k]) all += rowof(id, false);
    da_iocb_t *cb = nullptr;
    ASSERT_EQ(DAGETIOCB(f, DA_IOF_ROWPOS, &cb), 0);
    da_iovec_t el;
    el.buf = all.data();
    el.count = static_cast<int32_t>(ids[k].size());
    el.pos = f->hdr->rows + 1;
    ASSERT_EQ(DASETBUF(cb, &el, static_cast<int32_t>(all.size())), 0);
    ASSERT_EQ(DAWRITEV(cb, 1), 0);
    ASSERT_EQ(DAFREEIOCB(cb), 0);
    ASSERT_EQ(DACLOSE(f), 0);
  }
  ASSERT_EQ(dafrlib(lib), 0);
}

}  // namespace

// BY ID over a cluster whose members each record the order (ID): the members' streams are merged (hpswbcm),
// and the rows come in BY order with their table-wide row numbers, the same rows as a sort would give; a
// member whose rows are not in BY order after all ends the delivery with 0x800003a1 and no end word.
TEST_F(Dlv, ByOrderOfMembersStoredInOrder) {
  struct Case {
    const char *what;
    bool outoforder;  // member 1 stored descending
    bool recorded;    // the members record the order (else the rows are sorted)
    bool ties = false;  // every member holds the ids 1 .. 20,000: equal keys come in table order
  } cases[] = {
      {"members in BY order, merged", false, true},
      {"no recorded order: sorted", false, false},
      {"a member out of BY order", true, true},
      {"equal keys in every member, merged", false, true, true},
  };
  int n = 0;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    // Three members of interleaved ids (member m: m, m + 3, m + 6, ...), 20,000 rows each.
    constexpr int64_t kPer = 20000;
    std::vector<std::vector<int64_t>> ids(3);
    for (int m = 0; m < 3; ++m)
      for (int64_t i = 0; i < kPer; ++i) ids[static_cast<size_t>(m)].push_back(k.ties ? 1 + i : 1 + m + 3 * i);
    if (k.outoforder) std::reverse(ids[1].begin(), ids[1].end());
    const std::string name = "CL" + std::to_string(n++);
    mkcluster(dir, name.c_str(), ids);
    int fd = -1;
    const int32_t id = open(name.c_str(), &fd);
    ASSERT_GT(id, 0);
    hp_yoehdl_t *t = handle(id);
    // The members' recorded sort order: one ascending column, ID.
    uint8_t sortrec[104] = {};
    const int32_t one = 1;
    std::memcpy(sortrec + 12, &one, 4);
    std::memcpy(sortrec + 16, &one, 4);
    int32_t members = 0;
    ASSERT_EQ(DAINFO(static_cast<da_fid_t *>(t->table), 10, &members, nullptr), 0);
    ASSERT_GE(members, 3);
    std::vector<const uint8_t *> saved;
    for (int32_t i = 0; i < members; ++i) {
      uint8_t rec[88] = {};
      std::memcpy(rec, &i, 4);
      ASSERT_EQ(DAINFO(static_cast<da_fid_t *>(t->table), 5, rec, nullptr), 0);
      da_fid_t *m = nullptr;
      std::memcpy(&m, rec + 64, sizeof m);
      saved.push_back(m != nullptr ? m->sortinfo : nullptr);
      if (m != nullptr && k.recorded) m->sortinfo = sortrec;
    }
    Body ord;
    ord.i32(static_cast<uint32_t>(id)).i32(1).i32(4);
    ord.b.append(reinterpret_cast<const char *>(&one), 4);
    ASSERT_EQ(c.call(YOEORD, ord.b), HP_REQ_DONE);
    {
      // A cluster's open may leave a message packet (103) ahead of the reply.
      Reply rr = c.reply();
      while (rr.kind() == 103) rr = c.reply();
      ASSERT_EQ(rr.kind(), 24) << std::hex << rr.status();
    }
    t->xferrows = 500;
    const Gst g = gst(id, 0, HP_GS_NOBYINDEX);
    ASSERT_EQ(g.kind, 120) << std::hex << g.status;
    // Rows in arrival order (row number, ID).
    std::vector<std::pair<int64_t, int64_t>> got;
    bool end = false;
    for (;;) {
      std::string w = hptest::readn(fd, 4);
      if (w.size() < 4) break;
      int32_t L;
      std::memcpy(&L, w.data(), 4);
      if (L == 0) {
        end = true;
        break;
      }
      ASSERT_LT(L, 0);
      const std::string p = hptest::readn(fd, static_cast<size_t>(-L));
      for (size_t at = 0; at + 8 + kRowLen <= p.size(); at += 8 + kRowLen) {
        int64_t num;
        double d;
        std::memcpy(&num, p.data() + at, 8);
        std::memcpy(&d, p.data() + at + 8, 8);
        EXPECT_EQ(p.substr(at + 8, kRowLen), rowof(static_cast<int64_t>(d), false));
        got.emplace_back(num, static_cast<int64_t>(d));
      }
    }
    const hs_rc_t st = hpgetterm(t);
    EXPECT_EQ(t->dlv_entry == hpswbcm, k.recorded) << k.what;
    if (k.outoforder) {
      EXPECT_EQ(static_cast<uint32_t>(st), 0x800003a1u);
      EXPECT_FALSE(end);
    } else {
      EXPECT_EQ(st, 0) << std::hex << st;
      EXPECT_TRUE(end);
      ASSERT_EQ(got.size(), static_cast<size_t>(3 * kPer));
      for (size_t i = 0; i < got.size(); ++i) {
        // ids 1, 2, 3, ... from members 0, 1, 2, 0, ...; with ties ids 1, 1, 1, 2, ... from members 0, 1, 2.
        const int64_t want = k.ties ? static_cast<int64_t>(i) / 3 + 1 : static_cast<int64_t>(i) + 1;
        ASSERT_EQ(got[i].second, want) << "row " << i;
        const int64_t m = static_cast<int64_t>(i) % 3, local = static_cast<int64_t>(i) / 3 + 1;
        // (Rows DriveEval's workers read from members carry the numbers the row append gives them.)
        if (k.recorded) {
          ASSERT_EQ(got[i].first, m * kPer + local) << "table-wide row number of id " << want;
        }
      }
    }
    for (int32_t i = 0; i < members; ++i) {
      uint8_t rec[88] = {};
      std::memcpy(rec, &i, 4);
      ASSERT_EQ(DAINFO(static_cast<da_fid_t *>(t->table), 5, rec, nullptr), 0);
      da_fid_t *m = nullptr;
      std::memcpy(&m, rec + 64, sizeof m);
      if (m != nullptr) m->sortinfo = saved[static_cast<size_t>(i)];
    }
    ::close(fd);
    fds.pop_back();
    ASSERT_EQ(c.call(YOECLS, hpoe::closebody(id)), HP_REQ_DONE);
    (void)c.reply();
  }
}

// BY ID over a cluster partitioned by ID ranges (the members' ranges not in member-number order, their rows
// in no order): the members are delivered one after the other in range order, each sorted (hpswpbv), with 1
// and 4 workers; every row arrives once, in BY order.
TEST_F(Dlv, ByOrderOfAClusterPartitionedByTheKey) {
  auto idname = [] {
    wh_node_t *n = whtest::node(WH_NAME);
    n->u.name.namelen = 2;
    std::memcpy(n->u.name.name, "ID", 2);
    return n;
  };
  constexpr int64_t kRows = 60000;
  // Member 0: ID >= 40001; member 1: ID < 20001; member 2: 20001 <= ID < 40001.
  std::vector<wh_node_t *> clauses = {
      whtest::op(WH_CGE, {idname(), whtest::num(40001)}),
      whtest::op(WH_CLT, {idname(), whtest::num(20001)}),
      whtest::op(WH_LAND, {whtest::op(WH_CGE, {idname(), whtest::num(20001)}),
                           whtest::op(WH_CLT, {idname(), whtest::num(40001)})}),
  };
  datest::init();
  {
    da_libparm_t lp;
    lp.path = dir;
    da_lib_t *lib = nullptr;
    ASSERT_GE(daoplib(&lp, &lib), 0);
    hp_usertok_t tok;
    ASSERT_EQ(hptokmake("TESTER  ", nullptr, &tok), 0);
    da_openreq_t r = datest::request("PV", 1);
    std::memcpy(r.memtype, "DATA    ", 8);
    std::memcpy(r.owner, tok.b, 28);
    r.options = DA_COPT_CLUSTER;
    r.nslots = static_cast<int32_t>(clauses.size());
    r.nparts = static_cast<int32_t>(clauses.size());
    r.dmrows = 64;
    da_fid_t *f = nullptr;
    ASSERT_EQ(DAOPEN(lib, &r, nullptr, &f), 0);
    da_namestr_t v[2]{};
    dataset::column(v[0], "ID", DA_VT_NUM, 0, 8, 1);
    dataset::column(v[1], "S", DA_VT_CHAR, 8, 12, 2);
    ASSERT_EQ(DADEFVARS(f, 2, v), 0);
    std::vector<std::vector<uint8_t>> stored;
    for (wh_node_t *n : clauses) {
      stored.push_back(whtest::stored(n));
      whfree(&n, nullptr, nullptr);
    }
    std::vector<const uint8_t *> ptrs;
    std::vector<int32_t> lens;
    for (auto &st : stored) {
      ptrs.push_back(st.data());
      lens.push_back(static_cast<int32_t>(st.size()));
    }
    da_rangedef_t def;
    def.count = static_cast<int32_t>(stored.size());
    def.clause = ptrs.data();
    def.len = lens.data();
    ASSERT_EQ(DADEFRANGES(f, &def), 0);
    // The rows in a scrambled order.
    std::vector<int64_t> ids;
    for (int64_t i = 1; i <= kRows; ++i) ids.push_back(i);
    std::mt19937_64 g(7);
    std::shuffle(ids.begin(), ids.end(), g);
    std::string all;
    for (int64_t id : ids) all += rowof(id, false);
    da_iocb_t *cb = nullptr;
    ASSERT_EQ(DAGETIOCB(f, DA_IOF_SEQ | DA_IOF_ROWPOS, &cb), 0);
    da_iovec_t el;
    el.buf = all.data();
    el.count = static_cast<int32_t>(ids.size());
    el.pos = -1;
    ASSERT_EQ(DASETBUF(cb, &el, static_cast<int32_t>(all.size())), 0);
    ASSERT_EQ(DAWRITEV(cb, 1), 0);
    ASSERT_EQ(DAFREEIOCB(cb), 0);
    ASSERT_EQ(DACLOSE(f), 0);
    ASSERT_EQ(dafrlib(lib), 0);
  }
  for (int32_t threads : {1, 4}) {
    SCOPED_TRACE(threads);
    int fd = -1;
    const int32_t id = open("PV", &fd);
    ASSERT_GT(id, 0);
    hp_yoehdl_t *t = handle(id);
    t->wh_threads = threads;
    t->xferrows = 700;
    Body ord;
    ord.i32(static_cast<uint32_t>(id)).i32(1).i32(4);
    const int32_t one = 1;
    ord.b.append(reinterpret_cast<const char *>(&one), 4);
    ASSERT_EQ(c.call(YOEORD, ord.b), HP_REQ_DONE);
    {
      // A cluster's open may leave a message packet (103) ahead of the reply.
      Reply rr = c.reply();
      while (rr.kind() == 103) rr = c.reply();
      ASSERT_EQ(rr.kind(), 24) << std::hex << rr.status();
    }
    const Gst g = gst(id, 0, HP_GS_NOBYINDEX);
    ASSERT_EQ(g.kind, 120) << std::hex << g.status;
    std::vector<std::pair<int64_t, int64_t>> got;
    bool end = false;
    for (;;) {
      std::string w = hptest::readn(fd, 4);
      if (w.size() < 4) break;
      int32_t L;
      std::memcpy(&L, w.data(), 4);
      if (L == 0) {
        end = true;
        break;
      }
      const std::string p = hptest::readn(fd, static_cast<size_t>(L < 0 ? -L : L));
      ASSERT_LT(L, 0);
      for (size_t at = 0; at + 8 + kRowLen <= p.size(); at += 8 + kRowLen) {
        int64_t num;
        double d;
        std::memcpy(&num, p.data() + at, 8);
        std::memcpy(&d, p.data() + at + 8, 8);
        EXPECT_EQ(p.substr(at + 8, kRowLen), rowof(static_cast<int64_t>(d), false));
        got.emplace_back(num, static_cast<int64_t>(d));
      }
    }
    EXPECT_EQ(hpgetterm(t), 0);
    EXPECT_EQ(t->dlv_entry, hpswpbv);
    EXPECT_TRUE(end);
    ASSERT_EQ(got.size(), static_cast<size_t>(kRows));
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].second, static_cast<int64_t>(i) + 1) << "row " << i;
      ASSERT_GE(got[i].first, 1);
    }
    ::close(fd);
    fds.pop_back();
    ASSERT_EQ(c.call(YOECLS, hpoe::closebody(id)), HP_REQ_DONE);
    (void)c.reply();
  }
  // BY ID with WHERE ID > 5000: the members hold ranges of ID, not single values, and one member is only
  // partly selected, so the range penalty decides. 100 keeps the member order (hpswpbv), a switched-off
  // penalty drops it for the parallel sort; both give the selected rows in BY order.
  for (int32_t penalty : {100, -1}) {
    SCOPED_TRACE(penalty);
    int fd = -1;
    const int32_t id = open("PV", &fd);
    ASSERT_GT(id, 0);
    hp_yoehdl_t *t = handle(id);
    t->wh_threads = 4;
    t->xferrows = 700;
    c.c.gcb->byrangepenalty = penalty;
    {
      wh_node_t *idcol = whtest::col("ID", 0, -8);
      idcol->u.name.colnum = 1;
      const std::string tree = where(whtest::op(WH_CGT, {idcol, whtest::num(5000)}));
      Body b;
      b.i32(static_cast<uint32_t>(id)).i32(static_cast<uint32_t>(tree.size()));
      Body rest;
      rest.i32(0).i32(0);
      ASSERT_EQ(c.call(YOEWSE, b.b + tree + rest.b), HP_REQ_DONE);
      // The cluster's planning may leave a message packet (103) ahead of the reply.
      Reply rr = c.reply();
      while (rr.kind() == 103) rr = c.reply();
      ASSERT_EQ(rr.kind(), 25) << std::hex << rr.status();
    }
    Body ord;
    ord.i32(static_cast<uint32_t>(id)).i32(1).i32(4);
    const int32_t idkey = 1;
    ord.b.append(reinterpret_cast<const char *>(&idkey), 4);
    ASSERT_EQ(c.call(YOEORD, ord.b), HP_REQ_DONE);
    {
      Reply rr = c.reply();
      while (rr.kind() == 103) rr = c.reply();
      ASSERT_EQ(rr.kind(), 24) << std::hex << rr.status();
    }
    const Gst g = gst(id, 0, HP_GS_NOBYINDEX);
    ASSERT_EQ(g.kind, 120) << std::hex << g.status;
    std::vector<int64_t> got;
    bool end = false;
    for (;;) {
      std::string w = hptest::readn(fd, 4);
      if (w.size() < 4) break;
      int32_t L;
      std::memcpy(&L, w.data(), 4);
      if (L == 0) {
        end = true;
        break;
      }
      const std::string p = hptest::readn(fd, static_cast<size_t>(L < 0 ? -L : L));
      ASSERT_LT(L, 0);
      for (size_t at = 0; at + 8 + kRowLen <= p.size(); at += 8 + kRowLen) {
        double d;
        std::memcpy(&d, p.data() + at + 8, 8);
        EXPECT_EQ(p.substr(at + 8, kRowLen), rowof(static_cast<int64_t>(d), false));
        got.push_back(static_cast<int64_t>(d));
      }
    }
    EXPECT_EQ(hpgetterm(t), 0);
    EXPECT_EQ(t->dlv_entry, penalty >= 0 ? hpswpbv : DriveEval);
    EXPECT_TRUE(end);
    ASSERT_EQ(got.size(), static_cast<size_t>(kRows - 5000));
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<int64_t>(i) + 5001) << "row " << i;
    ::close(fd);
    fds.pop_back();
    ASSERT_EQ(c.call(YOECLS, hpoe::closebody(id)), HP_REQ_DONE);
    (void)c.reply();
  }
  c.c.gcb->byrangepenalty = 25;
}

// Record-level locks with acknowledgements, rows 2 on: rows that another open of the table deletes while the
// delivery waits for the client's acknowledgement are not sent; the others come one per block.
TEST_F(Dlv, RowDeletedMeanwhileIsNotSent) {
  rltest::start();
  mktable("E", 12, false, 12, 8);
  int fd = -1;
  const int32_t id = open("E", &fd);
  ASSERT_GT(id, 0);
  hp_yoehdl_t *t = handle(id);
  t->openflags |= 0x10000;
  t->blkfactor = 4;
  ASSERT_EQ(hpoplmt(t), 0);
  ASSERT_EQ(gst(id, 2, HP_GS_ACK).kind, 120);
  // While block 0 (row 2) waits for its acknowledgement, rows 4, 5 and 12 are deleted through an update
  // open of the table in the same library (another connection's open).
  bool deleted = false;
  const Stream s = readstream(fd, true, [&](int block) {
    if (block != 0) return 0;
    da_lib_t *lib = static_cast<da_lib_t *>(t->lib->lib);
    da_openreq_t r = datest::request("E", 2);
    std::memcpy(r.memtype, "DATA    ", 8);
    hp_usertok_t tok;
    if (hptokmake("TESTER  ", nullptr, &tok) == 0) std::memcpy(r.owner, tok.b, 28);
    da_fid_t *f = nullptr;
    if (DAOPEN(lib, &r, nullptr, &f) == 0) {
      deleted = DADELOBS(f, 4) == 0 && DADELOBS(f, 5) == 0 && DADELOBS(f, 12) == 0;
      EXPECT_EQ(DACLOSE(f), 0);
    }
    return 0;
  });
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(s.end);
  EXPECT_EQ(s.blocks, static_cast<int>(s.rows.size()));  // one row per block, no empty block
  std::vector<int64_t> nums;
  for (auto &[num, row] : s.rows) {
    nums.push_back(num);
    EXPECT_EQ(row, rowof(num, false)) << num;
  }
  EXPECT_EQ(nums, (std::vector<int64_t>{2, 3, 6, 7, 8, 9, 10, 11}));
  ::close(fd);
  fds.pop_back();
  EXPECT_EQ(sts(id).status(), 0);
}

// A BY request over a clause the planner marked to run on the Hadoop cluster (a table of a library on the
// Hadoop file-system stand-in, the kernel extension's compiler present): the BY order needs the rows here,
// so the workers evaluate and sort them in the server (every qualifying row, in BY order), and the planning
// trace the open asked for says why the clause was not pushed down.
TEST_F(Dlv, ByOrderKeepsAPushableClauseInTheServer) {
  ASSERT_EQ(hsgblinit(), 0);
  ASSERT_EQ(hsfileinit(0), 0);
  ASSERT_EQ(hshdjnlget("hadoop.cfg"), 0);
  qv_ext_t *ext = hshdjnext();
  ASSERT_NE(ext, nullptr);
  qv_hdjnctl_t on{1, 1, 0, nullptr}, off{0, 0, 0, nullptr};
  hshdjncontrol(ext, &on);
  const std::string hfs = tmp.sub("hfs");
  qv_hconn_t *conn = nullptr;
  ASSERT_EQ(hshdfsconnect(hfs.c_str(), &conn), HS_OK);
  mktable("T", 50);
  int fd = -1;
  const int32_t id = open("T", &fd);
  ASSERT_GT(id, 0);
  hp_yoehdl_t *t = handle(id);
  auto *f = static_cast<da_fid_t *>(t->table);
  // The library on the stand-in, and the open's acceleration block as a Hadoop domain's open makes it.
  f->lib->hconn = conn;
  t->lib->hfs = conn;
  ASSERT_EQ(t->hadoop, nullptr);
  auto *acc = static_cast<hp_hdacc_t *>(hsmemcal(1, sizeof(hp_hdacc_t)));
  acc->mode = HP_HDA_FORCED;
  t->hadoop = acc;
  t->wh_options |= 0x2;  // the planning trace
  wh_node_t *idcol = whtest::col("ID", 0, -8);
  idcol->u.name.colnum = 1;
  wse(id, where(whtest::op(WH_CGT, {idcol, whtest::num(3)})));
  const auto *wc = static_cast<const hp_whctx_t *>(t->wherectx);
  ASSERT_NE(wc, nullptr);
  ASSERT_NE(wc[0].where_handle, nullptr);
  ASSERT_NE(wc[0].where_handle->pushpath, nullptr) << "a plan the gate marked";
  ASSERT_NE(t->wh_state & 0x2u, 0u);
  Body ord;
  ord.i32(static_cast<uint32_t>(id)).i32(1).i32(4);
  const int32_t key = -1;  // descending ID
  ord.b.append(reinterpret_cast<const char *>(&key), 4);
  ASSERT_EQ(c.call(YOEORD, ord.b), HP_REQ_DONE);
  ASSERT_EQ(c.reply().kind(), 24);
  const Gst g = gst(id);
  ASSERT_EQ(g.kind, 120) << std::hex << g.status;
  std::vector<int64_t> order;
  ASSERT_NO_FATAL_FAILURE(inorder(fd, &order));
  std::vector<int64_t> want;
  for (int64_t i = 50; i > 3; --i) want.push_back(i);
  EXPECT_EQ(order, want);
  ::close(fd);  // first: the ended delivery waits for the client to let its data path go
  fds.pop_back();
  EXPECT_EQ(hpgetterm(t), 0);
  // The trace file of the connection, which the start writes its note into.
  FILE *out = c.c.gcb->out;
  ASSERT_NE(out, nullptr);
  std::fflush(out);
  std::rewind(out);
  std::string trace;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) trace.append(buf, n);
  EXPECT_NE(trace.find("Cannot do where pushed; Parallel BySort\n"), std::string::npos) << trace;
  (void)hpclsbyc(t);
  f->lib->hconn = nullptr;
  t->lib->hfs = nullptr;
  ASSERT_EQ(c.call(YOECLS, hpoe::closebody(id)), HP_REQ_DONE);
  (void)c.reply();
  hshdfsdisconnect(conn);
  hshdjncontrol(ext, &off);
}

namespace {

// A clause the planner marked to run on the Hadoop cluster whose job cannot be prepared (the record reader
// generator is not there yet): the server log names the failing step, the client's planning trace says the
// delivery reverts to EVAL2, and every qualifying row still comes, evaluated in the server.
TEST_F(Dlv, FailedPushdownPreparationRevertsToEval2) {
  ASSERT_EQ(hsgblinit(), 0);
  ASSERT_EQ(hsfileinit(0), 0);
  ASSERT_EQ(hshdjnlget("hadoop.cfg"), 0);
  qv_ext_t *ext = hshdjnext();
  ASSERT_NE(ext, nullptr);
  if (std::system("command -v javac >/dev/null 2>&1") != 0 && std::getenv("JAVA_HOME") == nullptr)
    GTEST_SKIP() << "no javac: the gate finds no compiler and never marks the plan (install default-jdk-headless)";
  qv_hdjnctl_t on{1, 1, 0, nullptr}, off{0, 0, 0, nullptr};
  hshdjncontrol(ext, &on);
  const std::string hfs = tmp.sub("hfs");
  std::filesystem::create_directories(hfs + "/tmp");  // the cluster's work directory base
  qv_hconn_t *conn = nullptr;
  ASSERT_EQ(hshdfsconnect(hfs.c_str(), &conn), HS_OK);
  mktable("T", 50);
  int fd = -1;
  const int32_t id = open("T", &fd);
  ASSERT_GT(id, 0);
  hp_yoehdl_t *t = handle(id);
  auto *f = static_cast<da_fid_t *>(t->table);
  f->lib->hconn = conn;
  t->lib->hfs = conn;
  auto *acc = static_cast<hp_hdacc_t *>(hsmemcal(1, sizeof(hp_hdacc_t)));
  acc->mode = HP_HDA_FORCED;
  t->hadoop = acc;
  t->wh_options |= 0x2;  // the planning trace
  wh_node_t *idcol = whtest::col("ID", 0, -8);
  idcol->u.name.colnum = 1;
  wse(id, where(whtest::op(WH_CGT, {idcol, whtest::num(3)})));
  const auto *wc = static_cast<const hp_whctx_t *>(t->wherectx);
  ASSERT_NE(wc, nullptr);
  ASSERT_NE(wc[0].where_handle->pushpath, nullptr) << "a plan the gate marked";
  // The record reader cannot be generated (as for a clause the generator leaves to the delivery).
  hpsayjrrgen = [](hs_fsctx_t *, wh_node_t *, const char16_t *, hp_yoehdl_t *) -> hs_rc_t { return HP_RC_NOREADER; };
  testing::internal::CaptureStdout();
  const Gst g = gst(id);
  const std::string log = testing::internal::GetCapturedStdout();
  hpsayjrrgen = hpsayj_RecordReader;
  ASSERT_EQ(g.kind, 120) << std::hex << g.status;
  const Stream s = readstream(fd, true);
  EXPECT_TRUE(s.end);
  std::vector<int64_t> nums;
  for (auto &[num, row] : s.rows) {
    nums.push_back(num);
    EXPECT_EQ(row, rowof(num, false)) << num;
  }
  std::vector<int64_t> want;
  for (int64_t i = 4; i <= 50; ++i) want.push_back(i);
  EXPECT_EQ(nums, want);
  EXPECT_NE(log.find("hpswshd_prep (wh pushdown) error: hpsayj_RecordReader status=0x8000033d\n"), std::string::npos)
      << log;
  ::close(fd);
  fds.pop_back();
  EXPECT_EQ(hpgetterm(t), 0);
  FILE *out = c.c.gcb->out;
  ASSERT_NE(out, nullptr);
  std::fflush(out);
  std::rewind(out);
  std::string trace;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) trace.append(buf, n);
  EXPECT_NE(trace.find("WHERE pushdown setup failure on the Hadoop cluster, see VRN Server Log\n"
                       "WHERE processing reverts to ALL EVAL2\n"),
            std::string::npos)
      << trace;
  f->lib->hconn = nullptr;
  t->lib->hfs = nullptr;
  ASSERT_EQ(c.call(YOECLS, hpoe::closebody(id)), HP_REQ_DONE);
  (void)c.reply();
  hshdfsdisconnect(conn);
  hshdjncontrol(ext, &off);
}

// A numeric clause on a table of the Hadoop file system runs as a generated job: the delivery sends the rows
// the clause accepts with their row numbers, the same as its own evaluation, and the trace says so.
TEST_F(Dlv, NumericClauseRunsAsAGeneratedJob) {
  ASSERT_EQ(hsgblinit(), 0);
  ASSERT_EQ(hsfileinit(0), 0);
  ASSERT_EQ(hshdjnlget("hadoop.cfg"), 0);
  qv_ext_t *ext = hshdjnext();
  ASSERT_NE(ext, nullptr);
  if (std::system("command -v javac >/dev/null 2>&1") != 0 && std::getenv("JAVA_HOME") == nullptr)
    GTEST_SKIP() << "no javac: the gate finds no compiler and never marks the plan (install default-jdk-headless)";
  qv_hdjnctl_t on{1, 1, 0, nullptr}, off{0, 0, 0, nullptr};
  hshdjncontrol(ext, &on);
  // The stand-in over the whole local file system: the table's own files are the cluster's.
  qv_hconn_t *conn = nullptr;
  ASSERT_EQ(hshdfsconnect("/", &conn), HS_OK);
  const std::string stage = tmp.sub("stage");
  std::filesystem::create_directories(stage);
  mktable("T", 200);
  int fd = -1;
  const int32_t id = open("T", &fd);
  ASSERT_GT(id, 0);
  hp_yoehdl_t *t = handle(id);
  auto *f = static_cast<da_fid_t *>(t->table);
  f->lib->hconn = conn;
  t->lib->hfs = conn;
  t->lib->hworkpath = static_cast<char16_t *>(hsmemcal(stage.size() + 1, sizeof(char16_t)));
  for (size_t k = 0; k < stage.size(); ++k) t->lib->hworkpath[k] = static_cast<unsigned char>(stage[k]);
  auto *acc = static_cast<hp_hdacc_t *>(hsmemcal(1, sizeof(hp_hdacc_t)));
  acc->mode = HP_HDA_FORCED;
  t->hadoop = acc;
  t->wh_options |= 0x2;  // the planning trace
  wh_node_t *idcol = whtest::col("ID", 0, -8);
  idcol->u.name.colnum = 1;
  // (ID > 150 or ID <= 20) and not ID = 7
  wh_node_t *idcol2 = whtest::col("ID", 0, -8), *idcol3 = whtest::col("ID", 0, -8);
  idcol2->u.name.colnum = 1;
  idcol3->u.name.colnum = 1;
  wse(id, where(whtest::op(WH_LAND, {whtest::op(WH_LOR, {whtest::op(WH_CGT, {idcol, whtest::num(150)}),
                                                         whtest::op(WH_CLE, {idcol2, whtest::num(20)})}),
                                     whtest::op(WH_LNOT, {whtest::op(WH_CEQ, {idcol3, whtest::num(7)})})})));
  const auto *wc = static_cast<const hp_whctx_t *>(t->wherectx);
  ASSERT_NE(wc, nullptr);
  ASSERT_NE(wc[0].where_handle->pushpath, nullptr) << "a plan the gate marked";
  testing::internal::CaptureStdout();
  const Gst g = gst(id);
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_EQ(g.kind, 120) << std::hex << g.status << log;
  const Stream s = readstream(fd, true);
  EXPECT_TRUE(s.end);
  std::vector<int64_t> nums;
  for (auto &[num, row] : s.rows) {
    nums.push_back(num);
    EXPECT_EQ(row, rowof(num, false)) << num;
  }
  std::vector<int64_t> want;
  for (int64_t i = 1; i <= 200; ++i)
    if ((i > 150 || i <= 20) && i != 7) want.push_back(i);
  EXPECT_EQ(nums, want);
  EXPECT_EQ(log.find("hpsayj_RecordReader status="), std::string::npos) << log;
  ::close(fd);
  fds.pop_back();
  EXPECT_EQ(hpgetterm(t), 0);
  FILE *out = c.c.gcb->out;
  ASSERT_NE(out, nullptr);
  std::fflush(out);
  std::rewind(out);
  std::string trace;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) trace.append(buf, n);
  EXPECT_NE(trace.find("WHERE processing is optimized on the Hadoop cluster"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("reverts to"), std::string::npos) << trace;
  f->lib->hconn = nullptr;
  t->lib->hfs = nullptr;
  hsmemfre(t->lib->hworkpath);
  t->lib->hworkpath = nullptr;
  ASSERT_EQ(c.call(YOECLS, hpoe::closebody(id)), HP_REQ_DONE);
  (void)c.reply();
  hshdfsdisconnect(conn);
  hshdjncontrol(ext, &off);
}

}  // namespace
