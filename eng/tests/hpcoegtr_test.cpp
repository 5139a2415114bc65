// Read streams against fake peers: a request connection and a data connection, each a scripted peer. Whole
// streams in every block form (numbered or not, coded or not, synchronous or not), a second stream on the
// same synchronous data connection, point reads with their statuses and lock conflicts, a server of the
// other byte order whose rows are transcoded, and damaged blocks that must break the data connection
// instead of running past a buffer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "datran.h"
#include "fakepeer.h"
#include "hpcoegtr.h"
#include "hpcve.h"
#include "hpdemem.h"
#include "hpdereq.h"
#include "hpdeuncomp.h"
#include "hsmem.h"
#include "vvgcb.h"
#include "xpprint.h"
#include "peerconn.h"

namespace {

using fakepeer::BIG;
using fakepeer::Bytes;
using fakepeer::LITTLE;
using fakepeer::Peer;

constexpr int32_t kRec = 52;  // id, k, g, v (doubles), s (20 characters)
const dt_col_t kCols[] = {{0, 8, 1}, {8, 8, 1}, {16, 8, 1}, {24, 8, 1}, {32, 20, 2}};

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

void makerow(unsigned char *p, int64_t r) {
  const double id = static_cast<double>(r), k = static_cast<double>(r % 1000), g = static_cast<double>(r * 7 % 997),
               v = static_cast<double>(r) * 0.25;
  std::memcpy(p, &id, 8);
  std::memcpy(p + 8, &k, 8);
  std::memcpy(p + 16, &g, 8);
  std::memcpy(p + 24, &v, 8);
  std::memset(p + 32, 'a' + static_cast<int>(r % 26), 20);
}

// A checksum over every byte of a row and its place.
uint64_t rowsum(const unsigned char *p, int64_t r) {
  uint64_t h = 1469598103934665603ULL ^ static_cast<uint64_t>(r);
  for (int i = 0; i < kRec; ++i) h = (h ^ p[i]) * 1099511628211ULL;
  return h;
}

struct BlockForm {
  bool numbered = true;  // each row after its 8-byte number
  bool coded = false;    // run-length coded
  bool swapped = false;  // lengths and numbers byte-reversed (a big-endian server)
  dt_xlat_t *to = nullptr;  // rows converted to the server's form
};

// The rows first .. first + n - 1 as one block on the data connection.
Bytes block(const BlockForm &f, int64_t first, int64_t n, const std::vector<int64_t> &numbers = {}) {
  const int64_t size = kRec + (f.numbered ? 8 : 0);
  std::vector<unsigned char> rows(static_cast<size_t>(n * size));
  for (int64_t i = 0; i < n; ++i) {
    unsigned char *p = rows.data() + i * size;
    if (f.numbered) {
      int64_t num = i < static_cast<int64_t>(numbers.size()) ? numbers[static_cast<size_t>(i)] : first + i;
      if (f.swapped) num = hpdebswap64(num);
      std::memcpy(p, &num, 8);
      p += 8;
    }
    unsigned char native[kRec];
    makerow(native, first + i);
    if (f.to != nullptr) f.to->move(reinterpret_cast<char *>(native), reinterpret_cast<char *>(p), kRec, 1);
    else std::memcpy(p, native, kRec);
  }
  Bytes b;
  int32_t len = -static_cast<int32_t>(rows.size());
  std::vector<unsigned char> coded(rows.size() * 2 + 64);
  if (f.coded) {
    const int64_t c = hpdeuncomp(0, coded.data(), rows.data(), static_cast<int64_t>(coded.size()),
                                 static_cast<int64_t>(rows.size()));
    if (c > 0) len = static_cast<int32_t>(c);
  }
  fakepeer::put32(b, static_cast<uint32_t>(len), f.swapped ? BIG : LITTLE);
  if (len >= 0) b.insert(b.end(), coded.begin(), coded.begin() + len);
  else b.insert(b.end(), rows.begin(), rows.end());
  return b;
}

Bytes emptyblock(fakepeer::order_t o) {
  Bytes b;
  fakepeer::put32(b, 0, o);
  return b;
}

// The reply of a stream start: message block, row-number mode, note text.
Bytes started(int32_t mode, const std::string &note, fakepeer::order_t o) {
  Bytes b = fakepeer::msgblock("");
  fakepeer::put32(b, static_cast<uint32_t>(mode), BIG);
  fakepeer::put32(b, static_cast<uint32_t>(note.size()), BIG);
  fakepeer::puttext(b, note);
  return fakepeer::reply(120, b, 0, 0, o);
}

// The reply of a point: status, holder names B and A, holder connection id.
Bytes pointed(int32_t status, const std::string &b8, const std::string &a8, int32_t id, fakepeer::order_t o) {
  Bytes b;
  fakepeer::puttext(b, b8);
  fakepeer::puttext(b, a8);
  fakepeer::put32(b, static_cast<uint32_t>(id), BIG);
  return fakepeer::reply(54, b, static_cast<uint32_t>(status), 0, o);
}

class ReadPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vvinit(), 0);
    xpsetsink(xpcurpcb(), collect, &lines_);
    pendingtext();
  }
  void TearDown() override {
    if (m_ != nullptr) {
      hpdeconnfree(m_->data);
      dtfree(m_->xlfrom);
      dtfree(m_->xlfrom2);
      hpdepfree(m_->rply);
      hpdepfree(m_);
    }
    dtfree(to_);
    dtfree(to2_);
    if (conn_ != nullptr) {
      hpdesockclose(conn_);
      xmfree(XM_POOL_PROCESS, conn_, -1);
    }
    xpsetsink(xpcurpcb(), nullptr, nullptr);
  }
  // A member of `nrows` rows with `bf` rows a block, its request connection at `req` and its data port at
  // `data`, on a server of platform `platform` (rows transcoded when `transcoded`).
  void open(Peer &req, Peer &data, int64_t nrows, int64_t bf, const char *platform = "NT      ",
            bool transcoded = false) {
    service_ = req.service();
    conn_ = fakepeer::peerconn(host_, service_);
    ASSERT_NE(conn_, nullptr);
    std::memcpy(server_.platform, platform, 8);
    server_.level = 52;
    lib_.server = &server_;
    lib_.conn = conn_;
    lib_.id = 42;
    lib_.level = 52;
    m_ = static_cast<hpde_mem_t *>(hpdepalloc(sizeof(hpde_mem_t)));
    ASSERT_NE(m_, nullptr);
    m_->lib = &lib_;
    m_->conn = conn_;
    m_->memid = 7;
    m_->reclen = kRec;
    m_->nrows = nrows;
    m_->blkfactor = bf;
    m_->blksize = static_cast<int32_t>((kRec + 8) * bf);
    m_->mode = HPDE_MODE_INPUT;
    m_->rply = static_cast<hpde_openrply_t *>(hpdepalloc(sizeof(hpde_openrply_t)));
    m_->dataport = data.port();
    m_->rply->blkfactor = static_cast<int32_t>(bf);
    buf2_.assign(static_cast<size_t>(m_->blksize), 0);
    m_->blkbuf2 = buf2_.data();
    std::memset(m_->openrec, ' ', 80);
    std::memcpy(m_->openrec + 34, "BIG", 3);
    slots_.assign(8, nullptr);
    slots_[0] = reinterpret_cast<void *>(hpcoegtr);
    slots_[5] = reinterpret_cast<void *>(hpdereadnext);
    m_->hostslots = slots_.data();
    m_->rd.rownums = nums_;
    if (transcoded) {
      m_->conv1 = m_->conv2 = 1;
      ASSERT_EQ(hpdexlinit(platform, kRec, kCols, 5, 1, &m_->xlfrom, 0, nullptr), 0);
      ASSERT_EQ(hpdexlinit2(platform, kRec, kCols, 5, 1, &m_->xlfrom2, 0, nullptr), 0);
      ASSERT_EQ(hpdexlinit(platform, kRec, kCols, 5, 0, &to_, 0, nullptr), 0);
      ASSERT_EQ(hpdexlinit2(platform, kRec, kCols, 5, 0, &to2_, 0, nullptr), 0);
      xlbuf_.assign(static_cast<size_t>(m_->blksize), 0);
      m_->xlbuf = xlbuf_.data();
      m_->xlbufsize = m_->blksize;
    }
  }
  hs_rc_t read(void **row) { return reinterpret_cast<hpde_rdfn_t>(slots_[0])(m_, row); }
  hs_rc_t readnext(void **row, int64_t *num) {
    return reinterpret_cast<hpde_rdnfn_t>(slots_[5])(m_, row, num);
  }
  struct Got {
    int64_t rows = 0;
    uint64_t sum = 0;
    bool inorder = true;
    hs_rc_t last = 0;
  };
  // Reads to the end through the host's read slot (or the read-next slot), checking each row.
  Got readall(bool withnext = false) {
    Got g;
    for (int guard = 0; guard < 10000000; ++guard) {
      void *row = nullptr;
      int64_t num = 0;
      hs_rc_t rc = withnext ? readnext(&row, &num) : read(&row);
      if (rc != 0) {
        g.last = rc;
        break;
      }
      g.rows++;
      const auto *p = static_cast<const unsigned char *>(row);
      double id;
      std::memcpy(&id, p, 8);
      if (static_cast<int64_t>(id) != g.rows || m_->rd.currow != g.rows || (withnext && num != g.rows))
        g.inorder = false;
      g.sum += rowsum(p, static_cast<int64_t>(id));
    }
    return g;
  }
  // Reads to the end and expects rows 1 to n in order, the stream ended.
  void expectall(int64_t n) {
    Got g = readall();
    EXPECT_EQ(g.rows, n);
    EXPECT_TRUE(g.inorder);
    EXPECT_EQ(g.sum, expected(n));
    EXPECT_EQ(g.last, HPDE_RC_EOD);
  }
  // The fixture made anew for the next case.
  void again() {
    TearDown();
    m_ = nullptr;
    conn_ = nullptr;
    to_ = to2_ = nullptr;
    SetUp();
  }
  static uint64_t expected(int64_t n) {
    uint64_t s = 0;
    unsigned char p[kRec];
    for (int64_t r = 1; r <= n; ++r) {
      makerow(p, r);
      s += rowsum(p, r);
    }
    return s;
  }
  // The lines printed so far, then the pending message line.
  std::string printed() {
    std::string all;
    for (const auto &l : lines_) all += l + "|";
    return all + pendingtext();
  }
  fakepeer::order_t order() const { return hpdelittle(server_.platform) ? LITTLE : BIG; }
  // The data peer's greeting: accepted and acknowledged.
  static void acceptdata(Peer &data) { data.accept().send(Bytes{1}); }

  std::vector<std::string> lines_;
  char host_[16] = "127.0.0.1";
  std::string service_;
  hpde_conn_t *conn_ = nullptr;
  hpde_server_t server_{};
  hpde_lib_t lib_{};
  hpde_mem_t *m_ = nullptr;
  std::vector<char> buf2_, xlbuf_;
  std::vector<void *> slots_;
  int64_t nums_[4096] = {};
  dt_xlat_t *to_ = nullptr, *to2_ = nullptr;
};

// A stream of 250 rows in blocks of 100, then an empty block, in each block form; what each peer received
// tells the start request, the block requests and the end of the stream.
TEST_F(ReadPeer, StreamsEveryBlockFormToTheEnd) {
  struct Case {
    bool numbered, coded, sync, readnext;
  } cases[] = {
      {true, false, false, false}, {true, true, false, false}, {false, false, false, false},
      {false, true, true, false},  {true, false, true, true},  {true, true, true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "numbered " << c.numbered << " coded " << c.coded << " sync " << c.sync
                                    << " readnext " << c.readnext);
    Peer req, data;
    open(req, data, 250, 100);
    m_->syncread = c.sync ? 1 : 0;
    BlockForm f;
    f.numbered = c.numbered;
    f.coded = c.coded;
    acceptdata(data);
    data.send(block(f, 1, 100));
    if (c.sync) data.recv(1);
    data.send(block(f, 101, 100));
    if (c.sync) data.recv(1);
    data.send(block(f, 201, 50));
    if (c.sync) data.recv(1);
    data.send(emptyblock(LITTLE));
    if (c.sync) data.recv(1);
    else data.recvall();
    req.accept().recvframe(LITTLE).send(started(c.numbered ? 0 : 1, "", LITTLE)).recvframe(LITTLE);
    req.start();
    data.start();
    Got g = readall(c.readnext);
    EXPECT_EQ(g.rows, 250);
    EXPECT_TRUE(g.inorder);
    EXPECT_EQ(g.sum, expected(250));
    EXPECT_EQ(g.last, HPDE_RC_EOD);
    EXPECT_EQ(m_->rd.eof, 1);
    EXPECT_EQ(m_->rd.currow, 251);
    // Reads after the end send nothing.
    void *row = nullptr;
    EXPECT_EQ(read(&row), HPDE_RC_EOD);
    auto rq = req.received();
    ASSERT_EQ(rq.size(), 2u);
    // The start: id, no text, start row 0, the synchronous flag, 0.
    ASSERT_EQ(rq[0].size(), 40u);
    EXPECT_EQ(fakepeer::get32(rq[0].data(), LITTLE), 17u);
    EXPECT_EQ(fakepeer::get32(rq[0].data() + 12, BIG), 7u);
    EXPECT_EQ(fakepeer::get32(rq[0].data() + 16, BIG), 0u);
    EXPECT_EQ(fakepeer::get32(rq[0].data() + 28, BIG), c.sync ? 1u : 0u);
    // The stop.
    ASSERT_EQ(rq[1].size(), 16u);
    EXPECT_EQ(fakepeer::get32(rq[1].data(), LITTLE), 16u);
    EXPECT_EQ(fakepeer::get32(rq[1].data() + 12, BIG), 7u);
    auto dq = data.received();
    if (c.sync) {
      // One request byte per further block, then one stop byte; the connection stays open.
      ASSERT_EQ(dq.size(), 4u);
      for (int i = 0; i < 3; ++i) EXPECT_EQ(dq[static_cast<size_t>(i)], Bytes{0});
      EXPECT_EQ(dq[3], Bytes{1});
      EXPECT_NE(m_->data, nullptr);
    } else {
      ASSERT_EQ(dq.size(), 1u);
      EXPECT_TRUE(dq[0].empty());  // closed at the end of the stream
      EXPECT_EQ(m_->data, nullptr);
    }
  }
}

// A stream the server sends on by itself: a block's rows are received together with whatever has come of
// the next length word. The same stream arrives cut at every kind of place (inside the rows, right after a
// block, inside and right after the next length word, inside the end word) and reads the same.
TEST_F(ReadPeer, StreamCutAnywhereReadsTheSame) {
  BlockForm f;
  const Bytes b1 = block(f, 1, 100), b2 = block(f, 101, 100), b3 = block(f, 201, 50), e = emptyblock(LITTLE);
  Bytes all = b1;
  for (const Bytes *b : {&b2, &b3, &e}) all.insert(all.end(), b->begin(), b->end());
  const size_t l1 = b1.size(), l12 = l1 + b2.size(), l123 = l12 + b3.size();
  const std::vector<std::vector<size_t>> cuts = {
      {}, {10}, {l1}, {l1 + 2}, {l1 + 4}, {l1 + 1, l1 + 3}, {l12 + 3, l123 + 1}, {l123}, {l123 + 2},
      {2, l1 + 1, l1 + 2, l1 + 3, l12, l123 + 3}};
  for (const auto &cut : cuts) {
    SCOPED_TRACE(testing::Message() << "cuts " << cut.size() << " first " << (cut.empty() ? 0 : cut[0]));
    Peer req, data;
    open(req, data, 250, 100);
    acceptdata(data);
    size_t at = 0;
    for (size_t to : cut) {
      data.send(Bytes(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(to)))
          .call([] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
      at = to;
    }
    data.send(Bytes(all.begin() + static_cast<long>(at), all.end())).recvall();
    req.accept().recvframe(LITTLE).send(started(0, "", LITTLE)).recvframe(LITTLE);
    req.start();
    data.start();
    expectall(250);
    EXPECT_EQ(m_->data, nullptr);
    data.join();
    ASSERT_EQ(req.received().size(), 2u);
    again();
  }
}

// A synchronous data connection carries a second stream after the first one's stop byte.
TEST_F(ReadPeer, SecondStreamOnTheSameSynchronousConnection) {
  Peer req, data;
  open(req, data, 30, 20);
  m_->syncread = 1;
  BlockForm f;
  acceptdata(data);
  for (int s = 0; s < 2; ++s) {
    data.send(block(f, 1, 20)).recv(1).send(block(f, 21, 10)).recv(1).send(emptyblock(LITTLE)).recv(1);
  }
  req.accept();
  for (int s = 0; s < 2; ++s) req.recvframe(LITTLE).send(started(0, "", LITTLE)).recvframe(LITTLE);
  req.start();
  data.start();
  Got g = readall();
  EXPECT_EQ(g.rows, 30);
  EXPECT_EQ(g.last, HPDE_RC_EOD);
  hpde_conn_t *first = m_->data;
  ASSERT_NE(first, nullptr);
  // A rewind's state: the next read starts a new stream on the same connection.
  m_->rd.eof = 0;
  m_->rd.currow = 0;
  m_->rd.nread = 0;
  Got h = readall();
  EXPECT_EQ(h.rows, 30);
  EXPECT_TRUE(h.inorder);
  EXPECT_EQ(h.sum, expected(30));
  EXPECT_EQ(m_->data, first);
  auto dq = data.received();
  ASSERT_EQ(dq.size(), 6u);
  EXPECT_EQ(dq[2], Bytes{1});
  EXPECT_EQ(dq[5], Bytes{1});
  EXPECT_EQ(req.received().size(), 4u);
}

// The note text of a start is printed line by line; a parallel read is announced and streams unnumbered rows.
TEST_F(ReadPeer, ParallelReadAndStartNotes) {
  Peer req, data;
  open(req, data, 5, 10);
  hpde_setting_t set[2] = {};
  std::memcpy(set[0].name, "VORNPARR", 8);
  set[0].flags[3] = 0x2;
  set[0].value[3] = 1;
  std::memset(set[1].name, ' ', 8);
  m_->settings = set;
  BlockForm f;
  f.numbered = false;
  acceptdata(data);
  data.send(block(f, 1, 5)).send(emptyblock(LITTLE)).recvall();
  req.accept().recvframe(LITTLE).send(started(-1, "first line\n\nlast", LITTLE)).recvframe(LITTLE);
  req.start();
  data.start();
  Got g = readall();
  EXPECT_EQ(g.rows, 5);
  EXPECT_TRUE(g.inorder);
  auto rq = req.received();
  ASSERT_FALSE(rq.empty());
  // Start row -1: a parallel sequential read.
  EXPECT_EQ(fakepeer::get32(rq[0].data() + 20, BIG), 0xFFFFFFFFu);
  EXPECT_EQ(fakepeer::get32(rq[0].data() + 24, BIG), 0xFFFFFFFFu);
  std::string all;
  for (const auto &l : lines_) all += l + "|";
  EXPECT_NE(all.find("A parallel sequential read is performed."), std::string::npos) << all;
  EXPECT_NE(all.find("first line|"), std::string::npos) << all;
  EXPECT_NE(all.find("last|"), std::string::npos) << all;
}

// A big-endian server of another number form: lengths and row numbers are reversed and the rows converted
// block by block; what the host gets equals the native rows.
TEST_F(ReadPeer, TranscodedRowsFromABigEndianServer) {
  for (bool coded : {false, true}) {
    SCOPED_TRACE(coded);
    Peer req, data;
    open(req, data, 1000, 128, "SOL-x64Z", true);
    BlockForm f;
    f.coded = coded;
    f.swapped = true;
    f.to = to_;
    acceptdata(data);
    for (int64_t at = 1; at <= 1000; at += 128) data.send(block(f, at, std::min<int64_t>(128, 1001 - at)));
    data.send(emptyblock(BIG)).recvall();
    req.accept().recvframe(BIG).send(started(0, "", BIG)).recvframe(BIG);
    req.start();
    data.start();
    Got g = readall();
    EXPECT_EQ(g.rows, 1000);
    EXPECT_TRUE(g.inorder);
    EXPECT_EQ(g.sum, expected(1000));
    EXPECT_EQ(g.last, HPDE_RC_EOD);
    auto rq = req.received();
    ASSERT_EQ(rq.size(), 2u);
    EXPECT_EQ(fakepeer::get32(rq[0].data(), BIG), 17u);
    TearDown();
    m_ = nullptr;
    conn_ = nullptr;
    to_ = to2_ = nullptr;
    SetUp();
  }
}

// Damaged blocks break the data connection with 0x80010005 and never read or expand past a buffer.
TEST_F(ReadPeer, DamagedBlocksBreakTheDataConnection) {
  enum Kind { TOOLONG, EXPANDS, CUTCODE, SHORTBODY, MINLEN, MINROW, PARTROW, CODEDPART };
  struct Case {
    Kind kind;
    const char *message;
  } cases[] = {
      {TOOLONG, "request connection of the library failed"},
      {EXPANDS, "could not be decompressed"},
      {CUTCODE, "could not be decompressed"},
      {SHORTBODY, "request connection of the library failed"},
      {MINLEN, "request connection of the library failed"},
      {MINROW, "request connection of the library failed"},
      {PARTROW, "request connection of the library failed"},
      {CODEDPART, "request connection of the library failed"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.kind);
    lines_.clear();
    Peer req, data;
    open(req, data, 100, 10);
    acceptdata(data);
    Bytes b;
    switch (c.kind) {
      case TOOLONG:  // raw rows beyond the block buffer
        fakepeer::put32(b, static_cast<uint32_t>(-(m_->blksize + 60)), LITTLE);
        b.resize(b.size() + static_cast<size_t>(m_->blksize) + 60, 'x');
        break;
      case EXPANDS: {  // a code expanding to twice the second buffer
        std::vector<unsigned char> zeros(static_cast<size_t>(m_->blksize) * 2, 0), out(4096);
        const int64_t n = hpdeuncomp(0, out.data(), zeros.data(), 4096, static_cast<int64_t>(zeros.size()));
        ASSERT_GT(n, 0);
        fakepeer::put32(b, static_cast<uint32_t>(n), LITTLE);
        b.insert(b.end(), out.begin(), out.begin() + n);
        break;
      }
      case CUTCODE:  // a code ending inside its escape
        fakepeer::put32(b, 1, LITTLE);
        b.push_back(0x19);
        break;
      case SHORTBODY:  // fewer bytes than the length says, then the end
        fakepeer::put32(b, static_cast<uint32_t>(-120), LITTLE);
        b.resize(b.size() + 50, 'y');
        break;
      case MINLEN:  // the smallest word: its magnitude is no small positive number
        fakepeer::put32(b, 0x80000000u, LITTLE);
        break;
      case MINROW:  // a row number (the third) that no absolute value of a held row stands for
        b = block(BlockForm{}, 1, 10, {1, 2, INT64_MIN});
        break;
      case PARTROW:  // two rows and a part of a third
      case CODEDPART: {
        Bytes whole = block(BlockForm{}, 1, 3);
        std::vector<unsigned char> rows(whole.begin() + 4, whole.end() - (kRec + 8 - 5));
        if (c.kind == PARTROW) {
          fakepeer::put32(b, static_cast<uint32_t>(-static_cast<int32_t>(rows.size())), LITTLE);
          b.insert(b.end(), rows.begin(), rows.end());
        } else {
          std::vector<unsigned char> out(rows.size() * 2 + 64);
          const int64_t n = hpdeuncomp(0, out.data(), rows.data(), static_cast<int64_t>(out.size()),
                                       static_cast<int64_t>(rows.size()));
          ASSERT_GT(n, 0);
          fakepeer::put32(b, static_cast<uint32_t>(n), LITTLE);
          b.insert(b.end(), out.begin(), out.begin() + n);
        }
        break;
      }
    }
    data.send(b);
    if (c.kind == SHORTBODY) data.hangup();
    req.accept().recvframe(LITTLE).send(started(0, "", LITTLE));
    req.start();
    data.start();
    void *row = nullptr;
    EXPECT_EQ(read(&row), HPDE_RC_FAILED);
    EXPECT_EQ(row, nullptr);
    ASSERT_NE(m_->data, nullptr);
    EXPECT_EQ(m_->data->eos, 1);
    const std::string all = printed();
    EXPECT_NE(all.find(c.message), std::string::npos) << all;
    req.join();
    data.join();
  }
}

// A stream of rows without numbers (a parallel read) holds its blocks to whole rows too: a block of numbered
// rows, a length beyond the buffer or without a magnitude fails at once with (2, 75) and 0x80010005, on the
// first block or a later one, and the broken connection fails every later read at once; whole blocks read.
TEST_F(ReadPeer, UnnumberedStreamRefusesBlocksOfPartRows) {
  constexpr int32_t kShort = 16;  // the rows of this member: an id (double) and 8 bytes
  enum Kind { WHOLE, NUMBERED, LATERNUMBERED, CODEDPART, MINLEN, TOOLONG };
  // `n` unnumbered rows of kShort bytes from `first`, or with `numbered` each after its 8-byte number.
  auto rows = [](int64_t first, int64_t n, bool numbered) {
    std::vector<unsigned char> r;
    for (int64_t i = 0; i < n; ++i) {
      unsigned char row[8 + kShort] = {};
      const int64_t num = first + i;
      const double id = static_cast<double>(num);
      int at = 0;
      if (numbered) {
        std::memcpy(row, &num, 8);
        at = 8;
      }
      std::memcpy(row + at, &id, 8);
      std::memset(row + at + 8, 'a' + static_cast<int>(num % 26), 8);
      r.insert(r.end(), row, row + at + kShort);
    }
    return r;
  };
  auto raw = [](const std::vector<unsigned char> &r) {
    Bytes b;
    fakepeer::put32(b, static_cast<uint32_t>(-static_cast<int32_t>(r.size())), LITTLE);
    b.insert(b.end(), r.begin(), r.end());
    return b;
  };
  for (Kind kind : {WHOLE, NUMBERED, LATERNUMBERED, CODEDPART, MINLEN, TOOLONG}) {
    SCOPED_TRACE(kind);
    again();
    lines_.clear();
    Peer req, data;
    open(req, data, 100, 10);
    m_->reclen = kShort;
    acceptdata(data);
    int64_t good = 0;  // rows delivered before the damaged block
    switch (kind) {
      case WHOLE:
        data.send(raw(rows(1, 2, false))).send(raw(rows(3, 3, false))).send(emptyblock(LITTLE)).recvall();
        break;
      case NUMBERED:  // one numbered row: 24 bytes for 16-byte rows
        data.send(raw(rows(1, 1, true)));
        break;
      case LATERNUMBERED:  // a whole first block, then the numbered row
        data.send(raw(rows(1, 2, false))).send(raw(rows(3, 1, true)));
        good = 2;
        break;
      case CODEDPART: {  // the numbered row run-length coded: it expands to 24 bytes
        const std::vector<unsigned char> r = rows(1, 1, true);
        std::vector<unsigned char> out(r.size() * 2 + 64);
        const int64_t n = hpdeuncomp(0, out.data(), r.data(), static_cast<int64_t>(out.size()),
                                     static_cast<int64_t>(r.size()));
        ASSERT_GT(n, 0);
        Bytes b;
        fakepeer::put32(b, static_cast<uint32_t>(n), LITTLE);
        b.insert(b.end(), out.begin(), out.begin() + n);
        data.send(b);
        break;
      }
      case MINLEN: {  // the smallest negative word
        Bytes b;
        fakepeer::put32(b, 0x80000000u, LITTLE);
        data.send(b);
        break;
      }
      case TOOLONG: {  // raw rows one row beyond the block buffer
        Bytes b;
        fakepeer::put32(b, static_cast<uint32_t>(-(m_->blksize + kShort)), LITTLE);
        b.resize(b.size() + static_cast<size_t>(m_->blksize + kShort), 'x');
        data.send(b);
        break;
      }
    }
    auto &r = req.accept().recvframe(LITTLE).send(started(-1, "", LITTLE));
    if (kind == WHOLE) r.recvframe(LITTLE);
    req.start();
    data.start();
    int64_t got = 0;
    hs_rc_t rc = 0;
    void *row = nullptr;
    for (int guard = 0; guard < 100 && rc == 0; ++guard) {
      row = nullptr;
      rc = read(&row);
      if (rc != 0) break;
      double id;
      std::memcpy(&id, row, 8);
      EXPECT_EQ(static_cast<int64_t>(id), got + 1);
      got++;
    }
    if (kind == WHOLE) {
      EXPECT_EQ(got, 5);
      EXPECT_EQ(rc, HPDE_RC_EOD);
      req.join();
      data.join();
      continue;
    }
    EXPECT_EQ(got, good);
    EXPECT_EQ(rc, HPDE_RC_FAILED);
    EXPECT_EQ(row, nullptr);
    ASSERT_NE(m_->data, nullptr);
    EXPECT_EQ(m_->data->eos, 1);
    const std::string all = printed();
    EXPECT_NE(all.find("request connection of the library failed"), std::string::npos) << all;
    // The broken connection is not read again: the next read fails at once.
    row = nullptr;
    EXPECT_EQ(read(&row), HPDE_RC_FAILED);
    EXPECT_EQ(row, nullptr);
    req.join();
    data.join();
  }
}

// A data connection that ends before a block's length: the member's status is asked for and its error
// text passed on.
TEST_F(ReadPeer, LostBlockHeaderAsksForTheStatus) {
  Peer req, data;
  open(req, data, 100, 10);
  acceptdata(data);
  data.hangup();
  Bytes text = fakepeer::msgblock("ERROR: the table is damaged.");
  req.accept().recvframe(LITTLE).send(started(0, "", LITTLE)).recvframe(LITTLE).send(
      fakepeer::reply(12, text, 0x80000345u, 2, LITTLE));
  req.start();
  data.start();
  void *row = nullptr;
  EXPECT_EQ(read(&row), HPDE_RC_FAILED);
  EXPECT_NE(pendingtext().find("the table is damaged"), std::string::npos);
  auto rq = req.received();
  ASSERT_EQ(rq.size(), 2u);
  EXPECT_EQ(fakepeer::get32(rq[1].data(), LITTLE), 14u);
  EXPECT_EQ(m_->conn->eos, 0);  // an error reply leaves the request connection usable
}

// Point reads: the statuses of the reply, and a block whose first row is locked by another connection.
TEST_F(ReadPeer, PointStatusesAndLockConflicts) {
  struct Case {
    int32_t status;
    int64_t row;
    hs_rc_t rc;
    int64_t currow;
  } cases[] = {
      {1502, 5, HPDE_RC_EOD, 101},
      {1510, 5, HPDE_RC_BADROW, 5},
      {1511, (int64_t{1} << 33) + 5, HPDE_RC_NOROW, (int64_t{1} << 33) + 5},
      {1512, 5, HPDE_RC_BEFORE1, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.status);
    Peer req, data;
    open(req, data, 100, 10);
    acceptdata(data);
    req.accept().recvframe(LITTLE).send(pointed(c.status, "        ", "        ", 0, LITTLE));
    req.start();
    data.start();
    m_->rd.point.kind = 0;
    m_->rd.point.row = c.row;
    m_->rd.pointpend = 1;
    void *row = nullptr;
    EXPECT_EQ(read(&row), c.rc);
    EXPECT_EQ(m_->rd.currow, c.currow);
    auto rq = req.received();
    ASSERT_EQ(rq.size(), 1u);
    ASSERT_EQ(rq[0].size(), 28u);
    EXPECT_EQ(fakepeer::get32(rq[0].data(), LITTLE), 36u);
    EXPECT_EQ(fakepeer::get32(rq[0].data() + 16, BIG), static_cast<uint32_t>(c.row >> 32));
    EXPECT_EQ(fakepeer::get32(rq[0].data() + 20, BIG), static_cast<uint32_t>(c.row));
    TearDown();
    m_ = nullptr;
    conn_ = nullptr;
    SetUp();
  }
  // Row 7 locked elsewhere as the first row of the point's block: the holder line, 0xC0040015 (0x40040008
  // with the lock-kind word), the row still delivered; the next row of the block comes without a request.
  for (int warn = 0; warn < 2; ++warn) {
    SCOPED_TRACE(warn);
    lines_.clear();
    Peer req, data;
    open(req, data, 100, 10);
    m_->lockkind = warn;
    BlockForm f;
    acceptdata(data);
    data.send(block(f, 7, 2, {-7, 8}));
    req.accept().recvframe(LITTLE).send(pointed(0, "HOLDERB ", "HOLDERA ", 31, LITTLE));
    req.start();
    data.start();
    m_->rd.point.kind = 0;
    m_->rd.point.row = 7;
    m_->rd.pointpend = 1;
    void *row = nullptr;
    EXPECT_EQ(read(&row), warn ? hs_rc(0x40040008) : hs_rc(0xC0040015));
    ASSERT_NE(row, nullptr);
    double id;
    std::memcpy(&id, row, 8);
    EXPECT_EQ(id, 7.0);
    EXPECT_EQ(m_->rd.currow, -7);
    // Holder name A, holder name B and the id, formatted into at most 70 characters.
    EXPECT_EQ(pendingtext(), warn ? "VORN_WARNING: HOLDERA(HOLDERB connection id 31) is using this observat"
                                  : "VORN_ERROR: HOLDERA(HOLDERB connection id 31) is using this observatio");
    EXPECT_EQ(read(&row), 0);
    std::memcpy(&id, row, 8);
    EXPECT_EQ(id, 8.0);
    EXPECT_EQ(m_->rd.currow, 8);
    // The block is used up: the next read sends a new point after row 8.
    EXPECT_EQ(m_->rd.pointpend, 1);
    EXPECT_EQ(m_->rd.point.kind, 4);
    EXPECT_EQ(m_->rd.point.row, 8);
    req.join();
    data.join();
    TearDown();
    m_ = nullptr;
    conn_ = nullptr;
    SetUp();
  }
}

}  // namespace

namespace {

// Kept columns whose reply raises the blocking factor (10 to 100 rows a block) on a member that keeps its
// blocks' row numbers: the array of row numbers follows the new factor, so a whole block of 100 numbered
// rows is read without writing past it.
TEST_F(ReadPeer, KeptColumnsWithAHigherBlockingFactor) {
  Peer req, data;
  open(req, data, 100, 10);
  Bytes kept;
  fakepeer::put32(kept, static_cast<uint32_t>(kRec), BIG);
  fakepeer::put32(kept, 100, BIG);
  req.accept().recvframe(LITTLE).send(fakepeer::reply(98, kept, 0, 0, LITTLE));
  req.recvframe(LITTLE).send(started(0, "", LITTLE)).recvframe(LITTLE);
  acceptdata(data);
  data.send(block(BlockForm{}, 1, 100)).send(emptyblock(LITTLE)).recvall();
  req.start();
  data.start();
  // The buffers the column request makes again, and the row-number array of the old factor, as a reopen
  // for update leaves them.
  m_->blkbuf2 = static_cast<char *>(hpdepalloc(static_cast<size_t>(m_->blksize)));
  m_->rd.rownums = static_cast<int64_t *>(hpdepalloc(8 * 10));
  hpde_memattr_t attr{};
  attr.ncols = 5;
  m_->attr = &attr;
  hpde_col_t cols[5] = {};
  for (int i = 0; i < 5; ++i) {
    cols[i].offset = kCols[i].offset;
    cols[i].length = kCols[i].length;
    cols[i].flag[0] = static_cast<unsigned char>(kCols[i].type);
  }
  m_->cols = cols;
  hpde_col_t *host[5] = {&cols[0], &cols[1], &cols[2], &cols[3], &cols[4]};
  const int32_t nums[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(hpcvekeep(m_, 5, nums, host, nullptr), 0) << pendingtext();
  EXPECT_EQ(m_->blkfactor, 100);
  expectall(100);
  hpdepfree(m_->blkbuf2);
  hpdepfree(m_->rd.rownums);
  m_->blkbuf2 = nullptr;
  m_->rd.rownums = nullptr;
  m_->attr = nullptr;
  m_->cols = nullptr;
}

}  // namespace
