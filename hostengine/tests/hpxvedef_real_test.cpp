// Column definitions and index requests against a real supervisor and data server: a member created with
// its columns through slots 39, 38 and 40, appended and seen again on a reopen; a renamed column; indexes
// defined, refused locally, listed and dropped all at once on a fresh open.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../../eng/tests/realserver.h"
#include "assignside.h"
#include "hpxdsopts.h"
#include "hpxiedef.h"
#include "hpxlib.h"
#include "hpxmem.h"
#include "hpxmeminfo.h"
#include "hpxoecls.h"
#include "hpxoeopn.h"
#include "hpxvedef.h"
#include "hpxwrite.h"
#include "realtable.h"

namespace {

using assigntest::AssignSide;

class HpxVedefReal : public RealServer {
 protected:
  void SetUp() override {
    RealServer::SetUp();
    side_ = new AssignSide;
    hpxconopt_t *o = side_->options("SERVER=localhost." + std::to_string(nsport()) + " USER='alice' PASSWORD='Alice123'");
    ASSERT_NE(o, nullptr);
    lr_ = side_->libref("VDLIB");
    ASSERT_EQ(side_->assign(lr_, "dom2", o).rc, 0) << side_->logtext() << vs_->out();
  }
  void TearDown() override {
    delete side_;
    RealServer::TearDown();
  }
  // Opens member `name` with the host's flags word into rec (host column arrays attached): the handle.
  hpxmem_t *open(hpxmrec_t &rec, const char *name, uint32_t flags) {
    hpxmemreq_t req = realtable::memreq("VDLIB   ", lr_->lib, name, flags, hostrd_);
    rec = hpxmrec_t{};
    hpxhcol_t *h = hcols_;
    hpxcol_t **p = ptrs_;
    std::memcpy(reinterpret_cast<char *>(&rec) + 104, &h, 8);
    std::memcpy(reinterpret_cast<char *>(&rec) + 112, &p, 8);
    const hs_rc_t rc = hpxoeopn(nullptr, &rec, &req);
    EXPECT_EQ(rc, 0) << side_->logtext() << vs_->out();
    return rc == 0 ? rec.mem : nullptr;
  }
  // Opens `name` for output and defines ID (numeric 8), TAG (character 8) and C (numeric 8) through slots
  // 39, 38 and 40: the handle.
  hpxmem_t *define(hpxmrec_t &rec, const char *name) {
    hpxmem_t *m = open(rec, name, 0x2);
    if (m == nullptr) return nullptr;
    rec.ncols = 3;
    EXPECT_EQ(hpxvebegin(&rec, nullptr), HPX_RC_VEBEGIN);
    const char *names[3] = {"ID", "TAG", "C"};
    for (int i = 0; i < 3; ++i) {
      hpxcol_t c{};
      c.name = const_cast<char *>(names[i]);
      c.namelen = static_cast<int16_t>(std::strlen(names[i]));
      c.type = i == 1 ? HPX_COL_CHAR : HPX_COL_NUM;
      c.length = 8;
      c.offset = 8 * i;
      EXPECT_EQ(hpxveadd(&rec, &c), 0);
    }
    EXPECT_EQ(hpxveend(&rec, nullptr, nullptr, nullptr), 0) << side_->logtext() << vs_->out();
    EXPECT_EQ(m->rowlen, 24);
    return m;
  }
  // Row i of n (ID i, TAG, C n - i) into p.
  static void fill(char *p, int64_t i, int64_t n) {
    const double v = static_cast<double>(i), c = static_cast<double>(n - i);
    std::memcpy(p, &v, 8);
    std::memcpy(p + 8, "TAG     ", 8);
    p[11] = static_cast<char>('0' + i % 10);
    std::memcpy(p + 16, &c, 8);
  }
  // Appends rows 1..n of fill() through slot 50 in rec's open, then closes it: the rows' checksum.
  uint64_t append(hpxmrec_t &rec, int64_t n) {
    uint64_t sum = 0;
    EXPECT_EQ(hpxoeloa(&rec), 0) << side_->logtext();
    hpxwreq_t w{};
    w.rec = &rec;
    for (int64_t i = 1; i <= n; ++i) {
      char *p = hpxrowcell(&rec);
      fill(p, i, n);
      sum += rowsum(reinterpret_cast<const unsigned char *>(p), 24);
      const hs_rc_t rc = hpxoeast(&w);
      EXPECT_EQ(rc, 0) << i << side_->logtext() << vs_->out();
      if (rc != 0) break;
    }
    EXPECT_EQ(hpxoecls(&rec, 0), 0) << side_->logtext() << vs_->out();
    return sum;
  }
  // Creates `name` with define()'s columns and n rows appended through an update open.
  void create(const char *name, int64_t n) {
    hpxmrec_t rec;
    ASSERT_NE(define(rec, name), nullptr);
    ASSERT_EQ(hpxoecls(&rec, 0), 0) << side_->logtext() << vs_->out();
    ASSERT_NE(open(rec, name, 0x10000008), nullptr);
    (void)append(rec, n);
  }
  // An order-free checksum of one row.
  static uint64_t rowsum(const unsigned char *row, int32_t len) {
    uint64_t h = 1469598103934665603ull;
    for (int32_t i = 0; i < len; ++i) h = (h ^ row[i]) * 1099511628211ull;
    return h;
  }
  AssignSide *side_ = nullptr;
  hpxlibrec_t *lr_ = nullptr;
  void *hostrd_[4] = {};
  hpxhcol_t hcols_[8]{};
  hpxcol_t *ptrs_[8]{};
};

TEST_F(HpxVedefReal, DefinedColumnsAndARenameAreSeenOnAReopen) {
  create("VDEF1", 1000);
  hpxmrec_t rec;
  hpxmem_t *m = open(rec, "VDEF1", 0x1);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->nobs, 1000);
  ASSERT_EQ(m->xfer.ncols, 3);
  EXPECT_EQ(std::string(m->xfer.cols[1].name, 3), "TAG");
  EXPECT_EQ(m->xfer.cols[2].offset, 16);
  EXPECT_EQ(m->rowlen, 24);
  int64_t live = 0;
  EXPECT_EQ(hpxmeminfo(&rec, 2, &live), 0);
  EXPECT_EQ(live, 1000);
  ASSERT_EQ(hpxoecls(&rec, 0), 0) << side_->logtext();

  m = open(rec, "VDEF1", 0x18000008);
  ASSERT_NE(m, nullptr);
  std::memcpy(m->xfer.cols[1].name, "LABEL", 5);
  m->xfer.cols[1].namelen = 5;
  ASSERT_EQ(hpxvenmu(&rec, 2), 0) << side_->logtext() << vs_->out();
  ASSERT_EQ(hpxoecls(&rec, 0), 0) << side_->logtext();
  m = open(rec, "VDEF1", 0x1);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(std::string(m->xfer.cols[1].name, 5), "LABEL");
  EXPECT_EQ(std::string(m->xfer.cols[0].name, 2), "ID");  // the other columns as they were
  EXPECT_EQ(m->xfer.cols[0].type, HPX_COL_NUM);
  ASSERT_EQ(hpxoecls(&rec, 0), 0) << side_->logtext();
}

// Rows appended in the open that created the member, right after its columns, are all kept: counted by the
// server on a new open and by table storage, with the same checksum.
TEST_F(HpxVedefReal, RowsAppendedInTheCreatingOpenAreKept) {
  hpxmrec_t rec;
  ASSERT_NE(define(rec, "VDEF4"), nullptr);
  const uint64_t sum = append(rec, 1000);
  hpxmem_t *m = open(rec, "VDEF4", 0x1);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->nobs, 1000);
  ASSERT_EQ(hpxoecls(&rec, 0), 0) << side_->logtext();
  uint64_t got = 0;
  const int64_t rows =
      realtable::scan(*dir_, "VDEF4", 24, [&](const unsigned char *row) { got += rowsum(row, 24); });
  EXPECT_EQ(rows, 1000);
  EXPECT_EQ(got, sum);
}

TEST_F(HpxVedefReal, IndexesDefinedListedAndAllDroppedOnAFreshOpen) {
  create("VDEF2", 5000);
  hpxmrec_t rec;
  hpxmem_t *m = open(rec, "VDEF2", 0x18000008);
  ASSERT_NE(m, nullptr);
  hpxidxdef_t d{};
  d.name = "ID";
  d.namelen = 2;
  const int32_t one[1] = {1};
  d.cols = one;
  d.ncols = 1;
  d.flags = 2;
  ASSERT_EQ(hpxiedef(&rec, &d), 0) << side_->logtext() << vs_->out();
  hpxidx_t *first = d.result;
  ASSERT_NE(first, nullptr);
  hpxidxdef_t c{};
  c.name = "TC";
  c.namelen = 2;
  const int32_t two[2] = {2, 3};
  c.cols = two;
  c.ncols = 2;
  ASSERT_EQ(hpxiedef(&rec, &c), 0) << side_->logtext() << vs_->out();
  EXPECT_EQ(m->nidx, 2);
  // The same name again is refused here, with the descriptor that has it.
  EXPECT_EQ(hpxiedef(&rec, &d), HPX_RC_IDXNAME);
  EXPECT_EQ(d.result, first);
  ASSERT_EQ(hpxoecls(&rec, 0), 0) << side_->logtext();

  m = open(rec, "VDEF2", 0x1);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->nidx, 2);
  hpxidx_t *head = nullptr;
  ASSERT_EQ(hpxieobt(&rec, &head), 0) << side_->logtext();
  int n = 0;
  for (hpxidx_t *x = head; x != nullptr; x = x->next) {
    ++n;
    if (std::memcmp(x->name, "TC ", 3) == 0) {
      EXPECT_EQ(x->kind, 3);
      EXPECT_EQ(x->keylen, 16);
    }
  }
  EXPECT_EQ(n, 2);
  ASSERT_EQ(hpxoecls(&rec, 0), 0) << side_->logtext();

  m = open(rec, "VDEF2", 0x18000008);
  ASSERT_NE(m, nullptr);
  hpxidx_t all{};
  std::memcpy(all.name, "_ALL_", 5);
  all.namelen = 5;
  ASSERT_EQ(hpxiedroall(&rec, &all), 0) << side_->logtext() << vs_->out();
  EXPECT_EQ(hpxieobt(&rec, &head), HPX_RC_IDXNONE);
  ASSERT_EQ(hpxoecls(&rec, 0), 0) << side_->logtext();
  m = open(rec, "VDEF2", 0x1);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->nidx, 0);
  EXPECT_EQ(hpxieobt(&rec, &head), HPX_RC_IDXNONE);
  ASSERT_EQ(hpxoecls(&rec, 0), 0) << side_->logtext();
}

TEST_F(HpxVedefReal, RepairOfAnUndamagedMemberSaysSoAndAnUnknownLibrefIsRefused) {
  create("VDEF3", 10);
  hpxfixrec_t f{};
  f.lib = lr_->lib;
  f.namelen = 5;
  std::memcpy(f.name, "VDEF3", 5);
  std::memcpy(f.type, "DATA    ", 8);
  ASSERT_EQ(hpxoefix(nullptr, &f), 0) << side_->logtext() << vs_->out();
  int notdamaged = 0;
  for (const auto &msg : side_->host.messages()) notdamaged += msg.set == 611 && msg.number == 119;
  EXPECT_EQ(notdamaged, 1) << side_->logtext();
  hpxfixrec_t g{};
  std::memcpy(g.libref, "NOSUCH  ", 8);
  EXPECT_EQ(hpxoefix(nullptr, &g), HPX_RC_NOTOURS);
}

}  // namespace
