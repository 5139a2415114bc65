// The write side of an open member against a real supervisor and data server: rows appended through the
// block buffer in place and by copy, forced and closed, then counted by the server on a new open; single
// rows while the data connection is forced; the slots that answer without a request.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "../../eng/tests/fakepeer.h"
#include "hpxdsopts.h"
#include "hpxlib.h"
#include "hpxmem.h"
#include "hpxoecls.h"
#include "hpxoefor.h"
#include "hpxoeopn.h"
#include "hpxsock.h"
#include "hpxwrite.h"
#include "hserrtxt.h"
#include "reallib.h"
#include "realtable.h"
#include "vnlib.h"
#include "vnlocal.h"

namespace {

constexpr int32_t ROWLEN = 16;

// Tables NUMS, BIGS, UPDS, DELS and NOSEG of domain DOM2: ID (numeric) and TAG (8 characters), no rows,
// owned by alice. DELS has a segment size of 64 rows; the others are made without one.
void makenums(const std::string &dir) {
  for (const char *name : {"NUMS", "BIGS", "UPDS", "DELS", "NOSEG"}) {
    da_namestr_t v[2]{};
    dataset::column(v[0], "ID", DA_VT_NUM, 0, 8, 1);
    dataset::column(v[1], "TAG", DA_VT_CHAR, 8, 8, 2);
    realtable::make(dir, name, v, 2, nullptr, std::strcmp(name, "DELS") == 0 ? 64 : 0);
  }
}

// A checksum of rows that does not depend on their order: the sum of a hash of each row.
uint64_t rowhash(const char *p) {
  uint64_t h = 1469598103934665603ULL;
  for (int32_t i = 0; i < ROWLEN; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ULL;
  return h;
}

struct Tally {
  int64_t rows = 0;
  uint64_t sum = 0;
};

// The rows of a table of DOM2 as table storage holds them (deleted rows left out), read in process.
Tally tally(const std::string &dir, const std::string &name) {
  Tally t;
  void *l = nullptr;
  EXPECT_EQ(vnassign((dir + "/d2").c_str(), &l), 0);
  auto *lib = static_cast<da_lib_t *>(l);
  if (lib == nullptr) return t;
  vn_mem_t *m = nullptr;
  EXPECT_EQ(vornopen(lib, name.data(), static_cast<int32_t>(name.size()), "DATA    ", nullptr, 0, nullptr, -1, 0, &m),
            0);
  if (m != nullptr) {
    vn_rd_t *r = nullptr;
    EXPECT_EQ(vnwhopen(m, 4096 * int64_t{ROWLEN}, &r), 0);
    for (;;) {
      int32_t n = 0;
      const uint8_t *rows = nullptr;
      const int64_t *nums = nullptr;
      if (r == nullptr || vnreadv(r, &n, &rows, &nums) != 0 || n == 0) break;
      for (int32_t i = 0; i < n; ++i) t.sum += rowhash(reinterpret_cast<const char *>(rows) + int64_t{i} * ROWLEN);
      t.rows += n;
    }
    if (r != nullptr) vnwhclose(r);
    vornclose(m);
  }
  dafrlib(lib);
  return t;
}

class HpxWriteReal : public reallib::RealLib {
 protected:
  static void SetUpTestSuite() {
    prestart_ = makenums;
    RealServer::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    RealServer::TearDownTestSuite();
    prestart_ = nullptr;
  }
  void SetUp() override {
    RealLib::SetUp();
    assign("NUMLIB");
  }
  // Opens a table (NUMS unless named) with the host's flags word into rec: the handle.
  hpxmem_t *open(hpxmrec_t &rec, uint32_t flags, const char *name = "NUMS") {
    hpxmemreq_t req = realtable::memreq("NUMLIB  ", lib_->lib, name, flags, hostrd_);
    rec = hpxmrec_t{};
    const hs_rc_t rc = hpxoeopn(nullptr, &rec, &req);
    EXPECT_EQ(rc, 0) << side_->logtext() << vs_->out();
    return rc == 0 ? rec.mem : nullptr;
  }
  // The server's row count of NUMS, through an input open.
  int64_t rows() {
    hpxmrec_t rec;
    hpxmem_t *m = open(rec, 0x1);
    if (m == nullptr) return -1;
    const int64_t n = m->nobs;
    EXPECT_EQ(hpxoecls(&rec, 0), 0) << side_->logtext();
    return n;
  }
  static void row(char *p, int64_t i) {
    const double v = static_cast<double>(i);
    std::memcpy(p, &v, 8);
    std::memcpy(p + 8, "TAG     ", 8);
    p[11] = static_cast<char>('0' + i % 10);
  }
  // A row whose tag is its number too: every row of a large table differs from the others.
  static void bigrow(char *p, int64_t i) {
    const double v = static_cast<double>(i);
    std::memcpy(p, &v, 8);
    char tag[9];
    std::snprintf(tag, sizeof tag, "%08llu", static_cast<unsigned long long>(i) % 100000000u);
    std::memcpy(p + 8, tag, 8);
  }
  // Opens table `name` for update into rec and appends rows 1 to n through slot 50, the host writing each
  // into the block buffer: their checksum.
  uint64_t load(hpxmrec_t &rec, const char *name, int64_t n) {
    hpxmem_t *m = open(rec, 0x10000008, name);
    if (m == nullptr) return 0;
    EXPECT_EQ(hpxoeloa(&rec), 0) << side_->logtext();
    hpxwreq_t w{};
    w.rec = &rec;
    uint64_t sum = 0;
    for (int64_t i = 1; i <= n; ++i) {
      char *p = hpxrowcell(&rec);
      bigrow(p, i);
      sum += rowhash(p);
      if (hpxoeast(&w) != 0) {
        ADD_FAILURE() << "row " << i << ": " << side_->logtext();
        return 0;
      }
    }
    EXPECT_EQ(m->nobs, n);
    return sum;
  }
  void *hostrd_[4] = {};
};

TEST_F(HpxWriteReal, BlocksAppendedInPlaceAndByCopyAreCountedByTheServer) {
  hpxmrec_t rec;
  hpxmem_t *m = open(rec, 0x10000008);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(hpxoeloa(&rec), 0) << side_->logtext();
  ASSERT_GT(m->blkrows, 0);
  ASSERT_EQ(hpxrowcell(&rec), m->rowbuf);
  // Two and a half blocks written straight into the block buffer.
  const int64_t n50 = m->blkrows * 5 / 2;
  hpxwreq_t w{};
  w.rec = &rec;
  for (int64_t i = 1; i <= n50; ++i) {
    row(hpxrowcell(&rec), i);
    ASSERT_EQ(hpxoeast(&w), 0) << i << side_->logtext();
    ASSERT_EQ(w.row, i);
    ASSERT_EQ(w.pos[0], 2);
  }
  EXPECT_EQ(m->npend, n50 - 2 * m->blkrows);
  EXPECT_EQ(m->pendforce, 1);
  // The force sends the half block, the end marker, the status and the force: the server's count.
  ASSERT_EQ(hpxoeflush(&rec), 0) << side_->logtext();
  EXPECT_EQ(m->nobs, n50);
  EXPECT_EQ(m->xfer.datasock, nullptr);
  EXPECT_EQ(m->npend, 0);
  EXPECT_EQ(hpxoecls(&rec, 0), 0) << side_->logtext();
  EXPECT_EQ(rec.mem, nullptr);
  EXPECT_EQ(rows(), n50);

  // By copy: a block and a few rows more, closed without a force of the host's.
  m = open(rec, 0x10000008);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(hpxoeloa(&rec), 0) << side_->logtext();
  const int64_t n49 = m->blkrows + 3;
  char one[16];
  hpxsetcell(&rec, one);
  for (int64_t i = 1; i <= n49; ++i) {
    row(one, 1000 + i);
    ASSERT_EQ(hpxwrite(&w), 0) << i << side_->logtext();
  }
  EXPECT_EQ(m->npend, 3);
  EXPECT_EQ(hpxoecls(&rec, 0), 0) << side_->logtext();
  EXPECT_EQ(rows(), n50 + n49);
}

TEST_F(HpxWriteReal, SingleRowsAndSlotsWithoutRequests) {
  const int64_t before = rows();
  hpxmrec_t rec;
  hpxmem_t *m = open(rec, 0x10000008);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(hpxoeloa(&rec), 0) << side_->logtext();
  // Single-row appends: one request each, counted at once.
  m->sadd = 1;
  char one[16];
  hpxsetcell(&rec, one);
  hpxwreq_t w{};
  w.rec = &rec;
  for (int64_t i = 1; i <= 5; ++i) {
    row(one, 5000 + i);
    ASSERT_EQ(hpxwrite(&w), 0) << side_->logtext();
    EXPECT_EQ(m->nobs, i);
  }
  EXPECT_EQ(m->xfer.datasock, nullptr);  // no data connection was needed
  // Slot 70 refuses the buffer while single rows are asked for.
  hpxbufreq_t b{&rec, 1, 0, 0};
  EXPECT_EQ(hpxoebuf(&b), HPX_RC_BUFINUSE);
  // Slot 57 reports the current row.
  uint8_t pos[48];
  hpxnotereq_t nr{};
  nr.rec = &rec;
  nr.pos = pos;
  EXPECT_EQ(hpxoenote(&nr), 0);
  EXPECT_EQ(nr.row, 5);
  EXPECT_EQ(pos[0], 2);
  // Delete without a current row, unlock without record-level locks: no request.
  const int64_t cur = m->currow;
  m->currow = 0;
  EXPECT_EQ(hpxoedel(&rec), HPX_RC_NOCUR);
  EXPECT_EQ(hpxoenote(&nr), HPX_RC_NOROW);
  m->currow = cur;
  EXPECT_EQ(hpxoeulk(&w), 0);
  EXPECT_EQ(hpxoecls(&rec, 0), 0) << side_->logtext();
  EXPECT_EQ(rows(), before + 5);
}

TEST_F(HpxWriteReal, ReopenToUpdateAppendsAndBackToInputForces) {
  const int64_t before = rows();
  hpxmrec_t rec;
  hpxmem_t *m = open(rec, 0x1);
  ASSERT_NE(m, nullptr);
  // Input to update: nothing to force; the server keeps the member open under its ID.
  const int32_t mid = m->mid;
  ASSERT_EQ(hpxoerop(&rec, 0x10000008, nullptr, nullptr), 0) << side_->logtext();
  EXPECT_EQ(m->mid, mid);
  EXPECT_EQ(m->oflags & 0xf, 4u);
  ASSERT_NE(m->rowbuf, nullptr);
  char one[16];
  hpxsetcell(&rec, one);
  hpxwreq_t w{};
  w.rec = &rec;
  for (int64_t i = 1; i <= 7; ++i) {
    row(one, 9000 + i);
    ASSERT_EQ(hpxwrite(&w), 0) << side_->logtext();
  }
  EXPECT_EQ(m->pendforce, 1);
  // Update to input: the rows are forced first and the server's count comes back.
  ASSERT_EQ(hpxoerop(&rec, 0x1, nullptr, nullptr), 0) << side_->logtext();
  EXPECT_EQ(m->npend, 0);
  EXPECT_EQ(m->xfer.datasock, nullptr);
  EXPECT_EQ(m->nobs, before + 7);
  EXPECT_EQ(hpxoecls(&rec, 0), 0) << side_->logtext();
  EXPECT_EQ(rows(), before + 7);
}

// A million rows through the block buffer, closed without a force of the host's: the server counts them and
// table storage holds every one of them.
TEST_F(HpxWriteReal, MillionRowsAppendedInPlaceAreStoredWhole) {
  constexpr int64_t N = 1000000;
  hpxmrec_t rec;
  const uint64_t sum = load(rec, "BIGS", N);
  ASSERT_EQ(hpxoecls(&rec, 0), 0) << side_->logtext();
  const Tally t = tally(*dir_, "BIGS");
  EXPECT_EQ(t.rows, N);
  EXPECT_EQ(t.sum, sum);
}

// Rows appended, then one of them written over through slot 62: the server's rows are the ones the host left.
TEST_F(HpxWriteReal, UpdatedRowReplacesTheStoredOne) {
  hpxmrec_t rec;
  uint64_t sum = load(rec, "UPDS", 10);
  ASSERT_EQ(hpxoecls(&rec, 0), 0) << side_->logtext();
  // Opened again to change rows: row 3 written over, the current row as a read would have made it.
  hpxmem_t *m = open(rec, 0x10000008, "UPDS");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->nobs, 10);
  char changed[ROWLEN], old[ROWLEN];
  bigrow(changed, 333);
  bigrow(old, 3);
  hpxsetcell(&rec, changed);
  m->currow = 3;
  hpxwreq_t w{};
  w.rec = &rec;
  ASSERT_EQ(hpxoeupd(&w), 0) << side_->logtext();
  sum += rowhash(changed) - rowhash(old);
  ASSERT_EQ(hpxoecls(&rec, 0), 0) << side_->logtext();
  const Tally t = tally(*dir_, "UPDS");
  EXPECT_EQ(t.rows, 10);
  EXPECT_EQ(t.sum, sum);
}

// Rows appended, then some of them deleted through slot 51 (row 1, both sides of a segment boundary, the
// last row): the server's rows are the ones left. The delete map groups rows in segments of the table's
// segment size, which only the create request sets: a table made without one has no place for a delete
// mark, the server refuses every delete and the table keeps all its rows.
TEST_F(HpxWriteReal, DeletedRowsLeaveTheStoredTable) {
  constexpr int64_t N = 200;
  const int64_t gone[] = {1, 64, 65, 130, N};
  for (const char *name : {"DELS", "NOSEG"}) {
    SCOPED_TRACE(name);
    const bool takes = std::strcmp(name, "DELS") == 0;
    hpxmrec_t rec;
    uint64_t sum = load(rec, name, N);
    ASSERT_EQ(hpxoecls(&rec, 0), 0) << side_->logtext();
    hpxmem_t *m = open(rec, 0x10000008, name);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->nobs, N);
    for (int64_t r : gone) {
      m->currow = r;
      const hs_rc_t rc = hpxoedel(&rec);
      if (takes) {
        EXPECT_EQ(rc, 0) << r << side_->logtext();
        char old[ROWLEN];
        bigrow(old, r);
        sum -= rowhash(old);
      } else {
        EXPECT_NE(rc, 0) << r;
        EXPECT_NE(side_->logtext().find(hserrtxt(hs_rc(0x80000216))), std::string::npos) << side_->logtext();
      }
    }
    ASSERT_EQ(hpxoecls(&rec, 0), 0) << side_->logtext();
    const Tally t = tally(*dir_, name);
    EXPECT_EQ(t.rows, takes ? N - 5 : N);
    EXPECT_EQ(t.sum, sum);
  }
}

}  // namespace
