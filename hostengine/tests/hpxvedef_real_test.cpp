// Column definitions and index requests against a real supervisor and data server: a member created with
// its columns through slots 39, 38 and 40, appended and seen again on a reopen; a renamed column; indexes
// defined, refused locally, listed and dropped all at once on a fresh open; index points on key ranges
// against a filtered scan, rows in a requested order, kept columns read back and an index repaired after
// damage on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "hpxdsopts.h"
#include "hpxfetch.h"
#include "hpxiedef.h"
#include "hpxlib.h"
#include "hpxmem.h"
#include "hpxmeminfo.h"
#include "hpxoecls.h"
#include "hpxoeopn.h"
#include "hpxvedef.h"
#include "hpxwrite.h"
#include "hsenc64.h"
#include "mcmacvar.h"
#include "reallib.h"
#include "realtable.h"

namespace {

class HpxVedefReal : public reallib::RealLib {
 protected:
  void SetUp() override {
    RealLib::SetUp();
    assign("VDLIB");
  }
  // Opens member `name` with the host's flags word into rec (host column arrays attached): the handle.
  hpxmem_t *open(hpxmrec_t &rec, const char *name, uint32_t flags, hpxdsopt_t *ds = nullptr) {
    hpxmemreq_t req = realtable::memreq("VDLIB   ", lib_->lib, name, flags, hostrd_);
    req.dsopt = ds;
    rec = hpxmrec_t{};
    // The host's column pointers belong to the open they were made for: an earlier open's are gone.
    for (hpxcol_t *&c : ptrs_) c = nullptr;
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
  hpxmem_t *define(hpxmrec_t &rec, const char *name, hpxdsopt_t *ds = nullptr) {
    hpxmem_t *m = open(rec, name, 0x2, ds);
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
  void create(const char *name, int64_t n, hpxdsopt_t *ds = nullptr) {
    hpxmrec_t rec;
    ASSERT_NE(define(rec, name, ds), nullptr);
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
  // Defines the simple index C (on column C) of member `name` through an update open.
  void indexc(const char *name) { index(name, "C", 3); }
  // Defines the simple index `ix` on column `column` of member `name` through an update open.
  void index(const char *name, const char *ix, int32_t column) {
    hpxmrec_t rec;
    ASSERT_NE(open(rec, name, 0x18000008), nullptr);
    hpxidxdef_t d{};
    d.name = ix;
    d.namelen = static_cast<int16_t>(std::strlen(ix));
    const int32_t col[1] = {column};
    d.cols = col;
    d.ncols = 1;
    ASSERT_EQ(hpxiedef(&rec, &d), 0) << side_->logtext() << vs_->out();
    ASSERT_EQ(hpxoecls(&rec, 0), 0) << side_->logtext();
  }
  // Reads to the end through the host's cell: the delivered rows (len bytes each) and the end code.
  std::vector<std::string> scan(hpxmrec_t &rec, size_t len, hs_rc_t *end = nullptr) {
    std::vector<std::string> rows;
    for (;;) {
      hpxfreq_t r{};
      r.rec = &rec;
      r.type = 9;
      auto cell = reinterpret_cast<hs_rc_t (*)(void *)>(hostrd_[0]);
      const hs_rc_t rc = cell(&r);
      if (rc != 0) {
        if (end != nullptr) *end = rc;
        return rows;
      }
      rows.emplace_back(r.row, len);
    }
  }
  // The column of a row (numeric, 8 bytes at off).
  static double num(const std::string &row, size_t off) {
    double v;
    std::memcpy(&v, row.data() + off, 8);
    return v;
  }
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
  ASSERT_NE(define(rec, "VDEF10"), nullptr);
  const uint64_t sum = append(rec, 1000);
  hpxmem_t *m = open(rec, "VDEF10", 0x1);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->nobs, 1000);
  ASSERT_EQ(hpxoecls(&rec, 0), 0) << side_->logtext();
  uint64_t got = 0;
  const int64_t rows =
      realtable::scan(*dir_, "VDEF10", 24, [&](const unsigned char *row) { got += rowsum(row, 24); });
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
  f.lib = lib_->lib;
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

// An index point on a key range delivers exactly the rows a full scan filtered by that range holds.
TEST_F(HpxVedefReal, IndexPointDeliversTheRowsOfAScanFilteredByTheRange) {
  create("VDEF4", 3000);
  indexc("VDEF4");
  hpxmrec_t rec;
  hpxmem_t *m = nullptr;

  m = open(rec, "VDEF4", 0x1);
  ASSERT_NE(m, nullptr);
  const std::vector<std::string> all = scan(rec, 24);
  ASSERT_EQ(all.size(), 3000u) << side_->logtext();
  ASSERT_EQ(hpxoecls(&rec, 0), 0) << side_->logtext();

  // Keys in the index's key form; 'G' and 'L' are strict bounds, any other operator includes the key.
  struct Case {
    double lo, hi;
    int32_t loop, hiop;
    bool keys;
  };
  for (const Case &k : {Case{500, 700, 'G', 'L', true}, Case{500, 700, 'E', 'E', true},
                        Case{2990, 5000, 'G', 'E', true}, Case{10, 12, 'E', 'L', true}, Case{0, 0, 'E', 'E', false}}) {
    SCOPED_TRACE(testing::Message() << k.lo << static_cast<char>(k.loop) << k.hi << static_cast<char>(k.hiop));
    m = open(rec, "VDEF4", 0x1);
    ASSERT_NE(m, nullptr);
    hpxidx_t *head = nullptr;
    ASSERT_EQ(hpxieobt(&rec, &head), 0) << side_->logtext();
    ASSERT_NE(head, nullptr);
    double lo = k.lo, hi = k.hi;
    hsdkey(&lo, 8);
    hsdkey(&hi, 8);
    ASSERT_EQ(hpxiepnt(head, k.keys ? &lo : nullptr, k.loop, k.keys ? &hi : nullptr, k.hiop), 0)
        << side_->logtext() << vs_->out();
    std::vector<double> got, want;
    for (const std::string &r : scan(rec, 24)) got.push_back(num(r, 0));
    for (const std::string &r : all) {
      const double c = num(r, 16);
      const bool in = !k.keys || ((k.loop == 'G' ? c > k.lo : c >= k.lo) && (k.hiop == 'L' ? c < k.hi : c <= k.hi));
      if (in) want.push_back(num(r, 0));
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    ASSERT_EQ(hpxoecls(&rec, 0), 0) << side_->logtext();
  }
}

// Index points in a row on one open, each read to its end, on one index and then on another, with ranges
// of less and of more than a block: each delivers the rows of a scan filtered by its range.
TEST_F(HpxVedefReal, IndexPointsInARowOnOneOpenDeliverTheirRanges) {
  create("VDEF11", 3000);
  indexc("VDEF11");
  index("VDEF11", "ID", 1);
  hpxmrec_t rec;
  hpxmem_t *m = open(rec, "VDEF11", 0x1);
  ASSERT_NE(m, nullptr);
  const std::vector<std::string> all = scan(rec, 24);
  ASSERT_EQ(all.size(), 3000u) << side_->logtext();
  hpxidx_t *head = nullptr;
  ASSERT_EQ(hpxieobt(&rec, &head), 0) << side_->logtext();
  hpxidx_t *byc = nullptr, *byid = nullptr;
  for (hpxidx_t *x = head; x != nullptr; x = x->next) {
    if (std::memcmp(x->name, "C ", 2) == 0) byc = x;
    if (std::memcmp(x->name, "ID ", 3) == 0) byid = x;
  }
  ASSERT_NE(byc, nullptr);
  ASSERT_NE(byid, nullptr);
  struct Case {
    bool onc;
    double lo, hi;
  };
  for (const Case &k : {Case{true, 500, 599}, Case{true, 2000, 2099}, Case{false, 10, 19}, Case{false, 100, 2899},
                        Case{true, 1, 3000}, Case{false, 7, 7}}) {
    SCOPED_TRACE(testing::Message() << (k.onc ? "C " : "ID ") << k.lo << ".." << k.hi);
    double lo = k.lo, hi = k.hi;
    hsdkey(&lo, 8);
    hsdkey(&hi, 8);
    ASSERT_EQ(hpxiepnt(k.onc ? byc : byid, &lo, 'E', &hi, 'E'), 0) << side_->logtext() << vs_->out();
    hs_rc_t end = 0;
    std::vector<double> got, want;
    for (const std::string &r : scan(rec, 24, &end)) got.push_back(num(r, 0));
    EXPECT_EQ(end, HPX_RC_EOF);
    for (const std::string &r : all) {
      const double v = num(r, k.onc ? 16 : 0);
      if (v >= k.lo && v <= k.hi) want.push_back(num(r, 0));
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << side_->logtext() << vs_->out();
  }
  ASSERT_EQ(hpxoecls(&rec, 0), 0) << side_->logtext();
}

// Rows asked for in the order of a column the member is not sorted by come in that order.
TEST_F(HpxVedefReal, RowsComeInTheOrderAskedFor) {
  create("VDEF5", 2000);
  hpxmrec_t rec;
  hpxmem_t *m = open(rec, "VDEF5", 0x1);
  ASSERT_NE(m, nullptr);
  int32_t io = 0;
  const int32_t keys[1] = {3};
  ASSERT_EQ(hpxoeord(&rec, 0, 1, keys, &io), 0) << side_->logtext() << vs_->out();
  const std::vector<std::string> rows = scan(rec, 24);
  ASSERT_EQ(rows.size(), 2000u) << side_->logtext();
  for (size_t i = 1; i < rows.size(); ++i) ASSERT_LE(num(rows[i - 1], 16), num(rows[i], 16)) << i;
  EXPECT_EQ(num(rows.front(), 0), 2000);
  ASSERT_EQ(hpxoecls(&rec, 0), 0) << side_->logtext();
}

// Only the kept column travels: each row delivered holds ID alone, and every row is there.
TEST_F(HpxVedefReal, KeptColumnsAreTheRowsReadBack) {
  create("VDEF6", 1500);
  ASSERT_EQ(mcsetmacvar("VORNKEEP", "80", 2), 0);
  hpxmrec_t rec;
  hpxmem_t *m = open(rec, "VDEF6", 0x1);
  ASSERT_NE(m, nullptr);
  // The host's descriptors of the member's columns (ID, TAG, C: numbers 1 to 3, 8 bytes each), C kept.
  hpxcol_t cols[3]{};
  for (int i = 0; i < 3; ++i) {
    cols[i].length = 8;
    cols[i].number = i + 1;
    ptrs_[i] = &cols[i];
    hcols_[i].flag = i == 2 ? 8 : 0;
  }
  int32_t len = 0;
  ASSERT_EQ(hpxvekeep(&rec, &len), 0) << side_->logtext() << vs_->out();
  EXPECT_EQ(len, 8);
  const std::vector<std::string> rows = scan(rec, 8);
  ASSERT_EQ(rows.size(), 1500u) << side_->logtext();
  for (size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(num(rows[i], 0), static_cast<double>(1500 - 1 - i)) << i;
  ASSERT_EQ(hpxoecls(&rec, 0), 0) << side_->logtext();
  for (hpxhcol_t &h : hcols_) h.flag = 0;
  for (hpxcol_t *&c : ptrs_) c = nullptr;
}

// The index file overwritten on disk between the close and the repair: the repair rebuilds it, and an index
// point afterwards delivers the right rows.
TEST_F(HpxVedefReal, RepairRebuildsADamagedIndex) {
  create("VDEF7", 800);
  const std::string d2 = *dir_ + "/d2";
  std::set<std::string> before;
  for (const auto &e : std::filesystem::directory_iterator(d2)) before.insert(e.path().string());
  indexc("VDEF7");
  hpxmrec_t rec;
  hpxmem_t *m = nullptr;
  std::vector<std::string> added;
  for (const auto &e : std::filesystem::directory_iterator(d2))
    if (before.count(e.path().string()) == 0) added.push_back(e.path().string());
  // The index directory and the index itself; the second loses its tail, and what is left of its pages is
  // overwritten.
  std::string body;
  for (const auto &a : added)
    if (a.find(".hbxc.") != std::string::npos) body = a;
  ASSERT_EQ(added.size(), 2u);
  ASSERT_FALSE(body.empty());
  ASSERT_GT(std::filesystem::file_size(body), 16384u);
  {
    std::fstream f(body, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(24);
    const std::string junk(8192, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    ASSERT_TRUE(f.good());
  }
  std::filesystem::resize_file(body, 16384);
  hpxfixrec_t fx{};
  fx.lib = lib_->lib;
  fx.namelen = 5;
  std::memcpy(fx.name, "VDEF7", 5);
  std::memcpy(fx.type, "DATA    ", 8);
  ASSERT_EQ(hpxoefix(nullptr, &fx), 0) << side_->logtext() << vs_->out();
  int repaired = 0;
  for (const auto &msg : side_->host.messages()) repaired += msg.set == 611 && msg.number == 115;
  EXPECT_EQ(repaired, 1) << side_->logtext();

  m = open(rec, "VDEF7", 0x1);
  ASSERT_NE(m, nullptr);
  hpxidx_t *head = nullptr;
  ASSERT_EQ(hpxieobt(&rec, &head), 0) << side_->logtext();
  ASSERT_NE(head, nullptr);
  double lo = 100, hi = 199;
  hsdkey(&lo, 8);
  hsdkey(&hi, 8);
  ASSERT_EQ(hpxiepnt(head, &lo, 'E', &hi, 'E'), 0) << side_->logtext() << vs_->out();
  std::vector<double> got;
  for (const std::string &r : scan(rec, 24)) got.push_back(num(r, 16));
  std::sort(got.begin(), got.end());
  ASSERT_EQ(got.size(), 100u) << side_->logtext();
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], 100.0 + static_cast<double>(i));
  ASSERT_EQ(hpxoecls(&rec, 0), 0) << side_->logtext();
}

// ALIGN=YES on a server that does not align the member: the definitions end at once with the positions
// given, and the rows written read back whole.
TEST_F(HpxVedefReal, AlignOnAServerThatKeepsTheLayoutEndsTheDefinitions) {
  hpxdsopt_t ds{};
  ds.align = 1;
  hpxmrec_t rec;
  hpxmem_t *m = define(rec, "VDEF12", &ds);
  ASSERT_NE(m, nullptr);
  ASSERT_GE(m->lib->level, 50);  // a server that is asked to align
  EXPECT_EQ(m->xfer.cols[1].offset, 8);
  EXPECT_EQ(m->xfer.cols[2].offset, 16);
  const uint64_t sum = append(rec, 200);
  m = open(rec, "VDEF12", 0x1);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->nobs, 200);
  EXPECT_EQ(m->xfer.cols[2].offset, 16);
  uint64_t got = 0;
  for (const std::string &r : scan(rec, 24)) got += rowsum(reinterpret_cast<const unsigned char *>(r.data()), 24);
  EXPECT_EQ(got, sum);
  ASSERT_EQ(hpxoecls(&rec, 0), 0) << side_->logtext();
}

// MINMAXVARLIST=C marks column C alone; the mark and the extremes the rows give stay with the table when it
// is opened again and appended to.
TEST_F(HpxVedefReal, MinMaxColumnsStayMarkedAcrossAReopen) {
  hpxdsopt_t ds{};
  hpxdsname_t mm{};
  std::memset(mm.name, ' ', 32);
  mm.name[0] = 'C';
  ds.minmax = &mm;
  ds.minmaxcount = 1;
  create("VDEF8", 100, &ds);
  hpxmrec_t rec;
  hpxmem_t *m = open(rec, "VDEF8", 0x10000008);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(hpxoeloa(&rec), 0) << side_->logtext();
  hpxwreq_t w{};
  w.rec = &rec;
  char *p = hpxrowcell(&rec);
  const double id = 101, c = -5;
  std::memcpy(p, &id, 8);
  std::memcpy(p + 8, "TAG     ", 8);
  std::memcpy(p + 16, &c, 8);
  ASSERT_EQ(hpxoeast(&w), 0) << side_->logtext();
  ASSERT_EQ(hpxoecls(&rec, 0), 0) << side_->logtext();

  datest::init();
  da_libparm_t lp;
  lp.path = *dir_ + "/d2";
  da_lib_t *lib = nullptr;
  ASSERT_GE(daoplib(&lp, &lib), 0);
  da_openreq_t r = realtable::request("VDEF8", 0);
  da_fid_t *f = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &f), 0);
  ASSERT_NE(f->vars, nullptr);
  EXPECT_EQ(f->vars[0].flags & DA_VF_MINMAX, 0u);
  EXPECT_EQ(f->vars[1].flags & DA_VF_MINMAX, 0u);
  EXPECT_EQ(f->vars[2].flags & DA_VF_MINMAX, DA_VF_MINMAX);
  ASSERT_NE(f->vars[2].min, nullptr);
  ASSERT_NE(f->vars[2].max, nullptr);
  {
    double lo, hi;
    std::memcpy(&lo, f->vars[2].min, 8);
    std::memcpy(&hi, f->vars[2].max, 8);
    EXPECT_EQ(lo, -5);
    EXPECT_EQ(hi, 99);
  }
  EXPECT_EQ(DACLOSE(f), 0);
  EXPECT_EQ(dafrlib(lib), 0);
}

// Indexes on a million rows: a unique one and a composite one defined, listed after a reopen, and points on
// both deliver the rows of their ranges.
TEST_F(HpxVedefReal, IndexesOnAMillionRowsAreDefinedAndUsed) {
  constexpr int64_t kRows = 1000000;
  create("VDEF9", kRows);
  hpxmrec_t rec;
  hpxmem_t *m = open(rec, "VDEF9", 0x18000008);
  ASSERT_NE(m, nullptr);
  hpxidxdef_t u{};
  u.name = "ID";
  u.namelen = 2;
  const int32_t one[1] = {1};
  u.cols = one;
  u.ncols = 1;
  u.flags = 2;
  ASSERT_EQ(hpxiedef(&rec, &u), 0) << side_->logtext() << vs_->out();
  hpxidxdef_t c{};
  c.name = "CT";
  c.namelen = 2;
  const int32_t two[2] = {3, 2};
  c.cols = two;
  c.ncols = 2;
  ASSERT_EQ(hpxiedef(&rec, &c), 0) << side_->logtext() << vs_->out();
  ASSERT_EQ(hpxoecls(&rec, 0), 0) << side_->logtext();

  m = open(rec, "VDEF9", 0x1);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->nobs, kRows);
  hpxidx_t *head = nullptr;
  ASSERT_EQ(hpxieobt(&rec, &head), 0) << side_->logtext();
  hpxidx_t *id = nullptr, *ct = nullptr;
  for (hpxidx_t *x = head; x != nullptr; x = x->next) {
    if (std::memcmp(x->name, "ID ", 3) == 0) id = x;
    if (std::memcmp(x->name, "CT ", 3) == 0) ct = x;
  }
  ASSERT_NE(id, nullptr);
  ASSERT_NE(ct, nullptr);
  EXPECT_EQ(ct->keylen, 16);
  // ID from 400000 to 400099 inclusive.
  double lo = 400000, hi = 400099;
  hsdkey(&lo, 8);
  hsdkey(&hi, 8);
  ASSERT_EQ(hpxiepnt(id, &lo, 'E', &hi, 'E'), 0) << side_->logtext() << vs_->out();
  std::vector<std::string> rows = scan(rec, 24);
  ASSERT_EQ(rows.size(), 100u) << side_->logtext();
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(num(rows[i], 0), 400000.0 + static_cast<double>(i));
    EXPECT_EQ(num(rows[i], 16), static_cast<double>(kRows - 400000 - static_cast<int64_t>(i)));
  }
  // The composite key, on the same open: C in key form, then the tag; C above 999990 is IDs 1 to 9.
  char klo[16], khi[16];
  double clo = 999990, chi = 1e9;
  hsdkey(&clo, 8);
  hsdkey(&chi, 8);
  std::memcpy(klo, &clo, 8);
  std::memcpy(klo + 8, "TAG     ", 8);
  std::memcpy(khi, &chi, 8);
  std::memcpy(khi + 8, "TAG     ", 8);
  ASSERT_EQ(hpxiepnt(ct, klo, 'G', khi, 'L'), 0) << side_->logtext() << vs_->out();
  rows = scan(rec, 24);
  std::vector<double> ids;
  for (const std::string &r : rows) ids.push_back(num(r, 0));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  ASSERT_EQ(hpxoecls(&rec, 0), 0) << side_->logtext();
}

}  // namespace
