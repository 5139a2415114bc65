// The read side of an open member against a real supervisor and data server: rows written through the
// block path are read back through slot 53 plain and coded, with per-block acknowledgement, in parallel;
// repositioning inside the block in hand and by a positioned start, direct gets, and a member without rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "hpxdsopts.h"
#include "hpxfetch.h"
#include "hpxlib.h"
#include "hpxmem.h"
#include "hpxoecls.h"
#include "hpxoefor.h"
#include "hpxoeopn.h"
#include "hpxpoint.h"
#include "hpxsock.h"
#include "hpxwrite.h"
#include "mcmacvar.h"
#include "reallib.h"
#include "realtable.h"

namespace {

constexpr int64_t kRows = 60000;

uint64_t rowhash(const unsigned char *row, int32_t len);
void storagescan(const std::string &dir, const char *name, int64_t *rows, uint64_t *sum);

void maketables(const std::string &dir) {
  for (const char *name : {"ROWS", "EMPTY"}) {
    da_namestr_t v[2]{};
    dataset::column(v[0], "ID", DA_VT_NUM, 0, 8, 1);
    dataset::column(v[1], "TAG", DA_VT_CHAR, 8, 8, 2);
    realtable::make(dir, name, v, 2);
  }
}

// The row of ID i: the number and a tag that varies with it (runs of equal bytes, so that coding pays).
void makerow(char *p, int64_t i) {
  const double v = static_cast<double>(i);
  std::memcpy(p, &v, 8);
  std::memcpy(p + 8, "TAG     ", 8);
  p[15] = static_cast<char>('A' + i % 26);
}
double idof(const char *row) {
  double v;
  std::memcpy(&v, row, 8);
  return v;
}

class HpxFetchReal : public reallib::RealLib {
 protected:
  static void SetUpTestSuite() {
    prestart_ = maketables;
    RealServer::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    RealServer::TearDownTestSuite();
    prestart_ = nullptr;
  }
  void SetUp() override {
    RealLib::SetUp();
    ASSERT_NO_FATAL_FAILURE(assign("ROWLIB"));
    if (!written_) {
      fill();
      written_ = true;
    }
  }
  hpxmem_t *open(hpxmrec_t &rec, const char *name, uint32_t flags) {
    hpxmemreq_t req = realtable::memreq("ROWLIB  ", lib_->lib, name, flags, hostrd_);
    rec = hpxmrec_t{};
    const hs_rc_t rc = hpxoeopn(nullptr, &rec, &req);
    EXPECT_EQ(rc, 0) << side_->logtext() << vs_->out();
    return rc == 0 ? rec.mem : nullptr;
  }
  // Table ROWS gets its rows once, through the block path.
  void fill() {
    hpxmrec_t rec;
    hpxmem_t *m = open(rec, "ROWS", 0x10000008);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(hpxoeloa(&rec), 0) << side_->logtext();
    hpxwreq_t w{};
    w.rec = &rec;
    for (int64_t i = 1; i <= kRows; ++i) {
      makerow(hpxrowcell(&rec), i);
      ASSERT_EQ(hpxoeast(&w), 0) << i << side_->logtext();
    }
    ASSERT_EQ(hpxoecls(&rec, 0), 0) << side_->logtext();
  }
  // A fetch request of a type on the member.
  hpxfreq_t request(hpxmrec_t &rec, uint32_t type, int64_t row = 0) {
    hpxfreq_t r{};
    r.rec = &rec;
    r.type = type;
    r.rownum = row;
    return r;
  }
  // Reads to the end through the host's cell as the host does: the rows' IDs and the row numbers given.
  struct Scan {
    std::vector<int64_t> ids, nums;
    hs_rc_t end = 0;
    bool rowsok = true;
  };
  Scan scan(hpxmrec_t &rec) {
    Scan s;
    for (;;) {
      hpxfreq_t r = request(rec, 9);
      auto cell = reinterpret_cast<hs_rc_t (*)(void *)>(hostrd_[0]);
      const hs_rc_t rc = cell(&r);
      if (rc != 0) {
        s.end = rc;
        return s;
      }
      const double id = idof(r.row);
      s.ids.push_back(static_cast<int64_t>(id));
      s.nums.push_back(r.rownum);
      char want[16];
      makerow(want, static_cast<int64_t>(id));
      if (std::memcmp(want, r.row, 16) != 0 || r.answer == nullptr || r.answer[0] != 2) s.rowsok = false;
    }
  }
  void setvar(const char *name, const char *value) {
    ASSERT_EQ(mcsetmacvar(name, value, static_cast<int32_t>(std::strlen(value))), 0);
  }
  void *hostrd_[4] = {};
  static bool written_;
};
bool HpxFetchReal::written_ = false;

TEST_F(HpxFetchReal, PlainAndCodedScansDeliverEveryRowInOrder) {
  for (const char *comp : {"NO", "YES"}) {
    SCOPED_TRACE(comp);
    setvar("VORNCOMP", comp);
    hpxmrec_t rec;
    hpxmem_t *m = open(rec, "ROWS", 0x1);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->nobs, kRows);
    EXPECT_EQ(hostrd_[0], reinterpret_cast<void *>(hpxfetch));
    const Scan s = scan(rec);
    EXPECT_EQ(s.end, HPX_RC_EOF) << side_->logtext();
    ASSERT_EQ(static_cast<int64_t>(s.ids.size()), kRows);
    EXPECT_TRUE(s.rowsok);
    bool ordered = true;
    for (int64_t i = 0; i < kRows; ++i) ordered = ordered && s.ids[i] == i + 1 && s.nums[i] == i + 1;
    EXPECT_TRUE(ordered);
    // The stream ended on the server and here: a further read answers end of file at once.
    EXPECT_EQ(m->streamend, 1);
    EXPECT_EQ(m->xfer.datasock, nullptr);
    EXPECT_EQ(m->currow, kRows + 1);
    hpxfreq_t again = request(rec, 9);
    EXPECT_EQ(hpxfetch(&again), HPX_RC_EOF);
    // A rewind starts the stream again.
    hpxfreq_t first = request(rec, 1);
    ASSERT_EQ(hpxfetch(&first), 0) << side_->logtext();
    EXPECT_EQ(idof(first.row), 1.0);
    EXPECT_EQ(hpxoecls(&rec, 0), 0) << side_->logtext();
  }
  setvar("VORNCOMP", "NO");
}

TEST_F(HpxFetchReal, SynchronousDeliveryKeepsTheDataConnectionForTheNextStream) {
  setvar("VORNSYRD", "YES");
  hpxmrec_t rec;
  hpxmem_t *m = open(rec, "ROWS", 0x1);
  setvar("VORNSYRD", "NO");
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->syncrd, 1);
  Scan s = scan(rec);
  EXPECT_EQ(s.end, HPX_RC_EOF) << side_->logtext();
  EXPECT_EQ(static_cast<int64_t>(s.ids.size()), kRows);
  // The stop byte went, the data connection stays for the next stream.
  EXPECT_EQ(m->stopsent, 1);
  hpxsock_t *d = m->xfer.datasock;
  ASSERT_NE(d, nullptr);
  hpxfreq_t first = request(rec, 1);
  ASSERT_EQ(hpxfetch(&first), 0) << side_->logtext();
  EXPECT_EQ(m->xfer.datasock, d);
  EXPECT_EQ(first.rownum, 1);
  s = scan(rec);
  EXPECT_EQ(s.end, HPX_RC_EOF) << side_->logtext();
  EXPECT_EQ(static_cast<int64_t>(s.ids.size()), kRows - 1);
  EXPECT_TRUE(s.rowsok);
  EXPECT_EQ(hpxoecls(&rec, 0), 0) << side_->logtext();
}

// The parallel read is asked for with start row -1 and announced by (611, 289); the server's workers send
// their blocks in any order, rows without their numbers, which are numbered here by their count. Plain and
// coded, every row arrives once: count and checksum equal table storage's own scan of the member.
TEST_F(HpxFetchReal, ParallelReadIsAskedForAndItsRowsAreNumberedByCount) {
  int64_t want = 0;
  uint64_t wantsum = 0;
  storagescan(*dir_, "ROWS", &want, &wantsum);
  ASSERT_EQ(want, kRows);
  for (const char *comp : {"NO", "YES"}) {
    SCOPED_TRACE(comp);
    setvar("VORNCOMP", comp);
    setvar("VORNPARR", "YES");
    hpxmrec_t rec;
    hpxmem_t *m = open(rec, "ROWS", 0x1);
    ASSERT_NE(m, nullptr);
    side_->clear();
    uint64_t sum = 0;
    int64_t rows = 0;
    bool counted = true;
    hs_rc_t rc = 0;
    for (;;) {
      hpxfreq_t r = request(rec, 9);
      if ((rc = reinterpret_cast<hs_rc_t (*)(void *)>(hostrd_[0])(&r)) != 0) break;
      sum += rowhash(reinterpret_cast<const unsigned char *>(r.row), 16);
      counted = counted && r.rownum == ++rows;
    }
    setvar("VORNPARR", "NO");
    EXPECT_EQ(rc, HPX_RC_EOF) << side_->logtext();
    EXPECT_EQ(m->noobs, -1);
    EXPECT_NE(side_->msg(289), nullptr);
    EXPECT_EQ(rows, want);
    EXPECT_EQ(sum, wantsum);
    EXPECT_TRUE(counted);
    EXPECT_EQ(m->streamend, 1);
    EXPECT_EQ(hpxoecls(&rec, 0), 0) << side_->logtext();
  }
  setvar("VORNCOMP", "NO");
}

// Two parallel streams one after the other on one open member, acknowledged block by block or not: the
// rewind after the first starts the second as the first started (on the data connection the first kept when
// acknowledged), and each delivers every row once.
TEST_F(HpxFetchReal, SecondParallelStartAfterTheFirstStreamEnds) {
  int64_t want = 0;
  uint64_t wantsum = 0;
  storagescan(*dir_, "ROWS", &want, &wantsum);
  ASSERT_EQ(want, kRows);
  for (bool sync : {true, false}) {
    SCOPED_TRACE(sync ? "acknowledged" : "unacknowledged");
    setvar("VORNSYRD", sync ? "YES" : "NO");
    setvar("VORNPARR", "YES");
    hpxmrec_t rec;
    hpxmem_t *m = open(rec, "ROWS", 0x1);
    setvar("VORNSYRD", "NO");
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->syncrd, sync ? 1 : 0);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "first start" : "second start");
      uint64_t sum = 0;
      int64_t rows = 0;
      hs_rc_t rc = 0;
      for (;;) {
        hpxfreq_t r = request(rec, round == 1 && rows == 0 ? 1 : 9);
        auto cell = round == 1 && rows == 0 ? hpxfetch : reinterpret_cast<hs_rc_t (*)(void *)>(hostrd_[0]);
        if ((rc = cell(&r)) != 0) break;
        sum += rowhash(reinterpret_cast<const unsigned char *>(r.row), 16);
        ++rows;
      }
      EXPECT_EQ(rc, HPX_RC_EOF) << side_->logtext();
      EXPECT_EQ(m->noobs, -1);
      EXPECT_EQ(rows, want);
      EXPECT_EQ(sum, wantsum);
      EXPECT_EQ(m->xfer.datasock != nullptr, sync);
    }
    setvar("VORNPARR", "NO");
    EXPECT_EQ(hpxoecls(&rec, 0), 0) << side_->logtext();
  }
}

TEST_F(HpxFetchReal, MemberWithoutRowsAnswersEndOfFileWithoutARequest) {
  hpxmrec_t rec;
  hpxmem_t *m = open(rec, "EMPTY", 0x1);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->nobs, 0);
  hpxfreq_t r = request(rec, 9);
  EXPECT_EQ(hpxfetch(&r), HPX_RC_EOF);
  EXPECT_EQ(m->xfer.datasock, nullptr);  // no stream was asked for
  EXPECT_EQ(hpxoecls(&rec, 0), 0) << side_->logtext();
}

TEST_F(HpxFetchReal, PositionedStartsAndMovesInsideTheirBlocks) {
  hpxmrec_t rec;
  hpxmem_t *m = open(rec, "ROWS", 0x1);
  ASSERT_NE(m, nullptr);
  // A plain sequential stream carries no row numbers: a move goes to a positioned start (YOEPNT), whose
  // rows carry them.
  hpxfreq_t r = request(rec, 9);
  ASSERT_EQ(hpxfetch(&r), 0) << side_->logtext();
  EXPECT_EQ(m->seqmode, 1);
  hpxfreq_t to = request(rec, 4, 100);
  ASSERT_EQ(hpxfetch(&to), 0) << side_->logtext();
  EXPECT_EQ(to.rownum, 100);
  EXPECT_EQ(idof(to.row), 100.0);
  EXPECT_EQ(m->seqmode, 0);
  for (int64_t want = 101; want <= 110; ++want) {
    ASSERT_EQ(hpxfetch(&r), 0) << side_->logtext();
    ASSERT_EQ(r.rownum, want);
    EXPECT_EQ(idof(r.row), static_cast<double>(want));
  }
  ASSERT_GT(m->obscount, 1) << m->npend;
  {
    // Inside the positioned block in hand: by number, previous, the current row again; no request.
    hpxsock_t *d = m->xfer.datasock;
    const int64_t sends = m->lib->sock->sends;
    struct Move {
      uint32_t type;
      int64_t row;
      int64_t want;
    } const moves[] = {{4, 105, 105}, {5, 0, 104}, {7, 0, 104}, {4, 109, 109}};
    for (const Move &mv : moves) {
      hpxfreq_t p = request(rec, mv.type, mv.row);
      ASSERT_EQ(hpxpoint(&p), 0) << mv.type;
      hpxfreq_t n = request(rec, 9);
      ASSERT_EQ(hpxfetch(&n), 0) << mv.type;
      EXPECT_EQ(n.rownum, mv.want) << mv.type;
      EXPECT_EQ(idof(n.row), static_cast<double>(mv.want)) << mv.type;
    }
    EXPECT_EQ(m->xfer.datasock, d);
    EXPECT_EQ(m->lib->sock->sends, sends);
  }
  // A number outside the block: a positioned start (direction 0) at that row, then the rows after it.
  const int64_t far = kRows - 3;
  hpxfreq_t p = request(rec, 4, far);
  ASSERT_EQ(hpxpoint(&p), 0);
  EXPECT_EQ(m->pospend, 1);
  EXPECT_EQ(m->pendpos[0], 0);
  EXPECT_EQ(hpxrdpendrow(m), far);
  for (int64_t want = far; want <= kRows; ++want) {
    hpxfreq_t n = request(rec, 9);
    ASSERT_EQ(hpxfetch(&n), 0) << want << side_->logtext();
    EXPECT_EQ(n.rownum, want);
    EXPECT_EQ(idof(n.row), static_cast<double>(want));
  }
  hpxfreq_t n = request(rec, 9);
  EXPECT_EQ(hpxfetch(&n), HPX_RC_EOF) << side_->logtext();
  // The previous row of row 1 is refused without a request.
  hpxfreq_t one = request(rec, 4, 1);
  ASSERT_EQ(hpxfetch(&one), 0) << side_->logtext();
  EXPECT_EQ(one.rownum, 1);
  const int64_t before = m->lib->sock->sends;
  hpxfreq_t prev = request(rec, 5);
  EXPECT_EQ(hpxpoint(&prev), HPX_RC_BEFORE1);
  EXPECT_EQ(m->lib->sock->sends, before);
  EXPECT_EQ(hpxoecls(&rec, 0), 0) << side_->logtext();
}

TEST_F(HpxFetchReal, FirstRowAfterAppendsEndsTheAppendStreamFirst) {
  hpxmrec_t rec;
  hpxmem_t *m = open(rec, "EMPTY", 0x10000008);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(hpxoeloa(&rec), 0) << side_->logtext();
  hpxwreq_t w{};
  w.rec = &rec;
  for (int64_t i = 1; i <= 10; ++i) {
    makerow(hpxrowcell(&rec), i);
    ASSERT_EQ(hpxoeast(&w), 0) << side_->logtext();
  }
  // The last row written is the current one: the next row is the end. The first row forces the rows to the
  // server, ends the append stream and reads them on a data connection of the read's own.
  hpxfreq_t r = request(rec, 9);
  EXPECT_EQ(hpxfetch(&r), HPX_RC_EOF);
  r = request(rec, 1);
  ASSERT_EQ(hpxfetch(&r), 0) << side_->logtext();
  EXPECT_EQ(idof(r.row), 1.0);
  EXPECT_EQ(m->appstarted, 0);
  Scan s = scan(rec);
  EXPECT_EQ(s.end, HPX_RC_EOF) << side_->logtext();
  ASSERT_EQ(s.ids.size(), 9u) << side_->logtext();
  for (int64_t i = 0; i < 9; ++i) EXPECT_EQ(s.ids[i], i + 2);
  EXPECT_TRUE(s.rowsok);
  EXPECT_EQ(hpxoecls(&rec, 0), 0) << side_->logtext();
}

TEST_F(HpxFetchReal, DirectGetsByNumberAndTheRowKeptForTheNextGet) {
  hpxmrec_t rec;
  hpxmem_t *m = open(rec, "ROWS", 0x1);
  ASSERT_NE(m, nullptr);
  uint8_t pos[48] = {};
  pos[0] = 102;
  const int64_t row = 777;
  std::memcpy(pos + 8, &row, 8);
  char *got = nullptr;
  ASSERT_EQ(hpxoeger(&rec, pos, &got), 0) << side_->logtext();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(idof(got), 777.0);
  EXPECT_EQ(m->currow, 777);
  EXPECT_EQ(m->updrow, 777);
  EXPECT_EQ(m->savedobs, 777);
  // The same row again: from xscr, no request.
  const int64_t sends = m->lib->sock->sends;
  got = nullptr;
  ASSERT_EQ(hpxoeger(&rec, pos, &got), 0);
  EXPECT_EQ(got, m->xscr);
  EXPECT_EQ(m->lib->sock->sends, sends);
  // A row beyond the last: end of file.
  const int64_t beyond = kRows + 10;
  std::memcpy(pos + 8, &beyond, 8);
  const hs_rc_t rc = hpxoeger(&rec, pos, &got);
  EXPECT_TRUE(rc == HPX_RC_EOF || rc == HPX_RC_NOSUCHROW) << std::hex << rc << side_->logtext();
  // Slot 53 type 102 and the last row (type 3).
  hpxfreq_t last = request(rec, 3);
  ASSERT_EQ(hpxfetch(&last), 0) << side_->logtext();
  EXPECT_EQ(last.rownum, kRows);
  EXPECT_EQ(idof(last.row), static_cast<double>(kRows));
  EXPECT_EQ(hpxoecls(&rec, 0), 0) << side_->logtext();
}

}  // namespace

namespace {

constexpr int64_t kScanRows = 10000000;

// FNV-1a over a row's bytes, summed over the rows: the same for any order of the same rows.
uint64_t rowhash(const unsigned char *row, int32_t len) {
  uint64_t h = 1469598103934665603ull;
  for (int32_t i = 0; i < len; ++i) h = (h ^ row[i]) * 1099511628211ull;
  return h;
}

// Table BIG of kScanRows rows of ROWS' layout, written through table storage.
void makebig(const std::string &dir) {
  da_namestr_t v[2]{};
  dataset::column(v[0], "ID", DA_VT_NUM, 0, 8, 1);
  dataset::column(v[1], "TAG", DA_VT_CHAR, 8, 8, 2);
  realtable::make(dir, "BIG", v, 2, [](da_fid_t *f) {
    constexpr int32_t kBatch = 8192;
    std::vector<char> buf(static_cast<size_t>(kBatch) * 16);
    da_iovec_t el;
    el.buf = buf.data();
    da_iocb_t *cb = nullptr;
    ASSERT_EQ(DAGETIOCB(f, DA_IOF_ROWPOS, &cb), 0);
    ASSERT_EQ(DASETBUF(cb, &el, kBatch * 16), 0);
    for (int64_t at = 1; at <= kScanRows; at += kBatch) {
      const auto n = static_cast<int32_t>(std::min<int64_t>(kBatch, kScanRows - at + 1));
      for (int32_t i = 0; i < n; ++i) makerow(buf.data() + int64_t{i} * 16, at + i);
      el.count = n;
      el.pos = -1;
      ASSERT_EQ(DAWRITEV(cb, 1), 0);
    }
    DAFREEIOCB(cb);
  });
}

// Table storage's own scan of a member of DOM2: the row count and the checksum.
void storagescan(const std::string &dir, const char *name, int64_t *rows, uint64_t *sum) {
  *rows = 0;
  *sum = 0;
  da_libparm_t lp;
  lp.path = dir + "/d2";
  da_lib_t *lib = nullptr;
  ASSERT_GE(daoplib(&lp, &lib), 0);
  da_openreq_t r = realtable::request(name, 0);
  da_fid_t *f = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &f), 0);
  constexpr int32_t kBatch = 4096;
  std::vector<unsigned char> buf(static_cast<size_t>(kBatch) * 16);
  da_iovec_t el;
  el.buf = buf.data();
  da_iocb_t *cb = nullptr;
  ASSERT_EQ(DAGETIOCB(f, DA_IOF_ROWPOS, &cb), 0);
  ASSERT_EQ(DASETBUF(cb, &el, kBatch * 16), 0);
  for (;;) {
    const hs_rc_t rc = DAREADV(cb, 1);
    ASSERT_TRUE(rc == 0 || rc == DA_RC_ENDTAB) << rc;
    for (int32_t i = 0; i < el.count; ++i) *sum += rowhash(buf.data() + int64_t{i} * 16, 16);
    if (el.count > 0) *rows += el.count;
    if (rc == DA_RC_ENDTAB || cb->laststat == DA_RC_ENDTAB || el.count <= 0) break;
  }
  DAFREEIOCB(cb);
  ASSERT_EQ(DACLOSE(f), 0);
  ASSERT_EQ(dafrlib(lib), 0);
}

class HpxFetchScan : public reallib::RealLib {
 protected:
  static void SetUpTestSuite() {
    prestart_ = makebig;
    RealServer::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    RealServer::TearDownTestSuite();
    prestart_ = nullptr;
  }
};

TEST_F(HpxFetchScan, TenMillionRowsPlainAndCodedMatchTableStoragesOwnScan) {
  int64_t want = 0;
  uint64_t wantsum = 0;
  storagescan(*dir_, "BIG", &want, &wantsum);
  ASSERT_EQ(want, kScanRows);
  hpxlibrec_t *lr = assigned("BIGLIB");
  ASSERT_NE(lr->lib, nullptr);
  for (const char *comp : {"NO", "YES"}) {
    SCOPED_TRACE(comp);
    ASSERT_EQ(mcsetmacvar("VORNCOMP", comp, static_cast<int32_t>(std::strlen(comp))), 0);
    void *cell[4] = {};
    hpxmemreq_t req = realtable::memreq("BIGLIB  ", lr->lib, "BIG", 0x1, cell);
    hpxmrec_t rec{};
    ASSERT_EQ(hpxoeopn(nullptr, &rec, &req), 0) << side_->logtext();
    ASSERT_EQ(rec.mem->rowlen, 16);
    EXPECT_EQ(rec.mem->nobs, kScanRows);
    hpxfreq_t f{};
    f.rec = &rec;
    f.type = 9;
    int64_t rows = 0;
    uint64_t sum = 0;
    hs_rc_t rc = 0;
    while ((rc = reinterpret_cast<hs_rc_t (*)(void *)>(cell[0])(&f)) == 0) {
      sum += rowhash(reinterpret_cast<const unsigned char *>(f.row), 16);
      ++rows;
    }
    EXPECT_EQ(rc, HPX_RC_EOF) << side_->logtext();
    EXPECT_EQ(rows, want);
    EXPECT_EQ(sum, wantsum);
    EXPECT_EQ(hpxoecls(&rec, 0), 0) << side_->logtext();
  }
  ASSERT_EQ(mcsetmacvar("VORNCOMP", "NO", 2), 0);
}

}  // namespace
