// The member access layer of the SQL engine over a real library: the storage engine module loaded by the
// library interface (lib/vorneng.so) reaches a supervisor and its data server on 127.0.0.1 (the fixture of
// realserver.h), and the layer's operations run on tables of the server's domain: a 100,000-row table with
// every third row deleted through xodelete, keyed reads of a real index in key order, a 1 MB byte stream
// written and read back, and a WHERE clause the server applies to the rows it delivers.
#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "../../eng/tests/realserver.h"
#include "../../wh/tests/whstore.h"
#include "dafidops.h"
#include "daiocb.h"
#include "dariom.h"
#include "dasample.h"
#include "../../sda/tests/datest.h"
#include "hptok.h"
#include "xcfile.h"
#include "xiindex.h"
#include "xomem.h"
#include "xomrow.h"
#include "xowhere.h"

namespace {

constexpr int32_t kRow = 16;  // ID and K, two numbers

class XoRealLib : public RealServer {
 protected:
  void SetUp() override {
    RealServer::SetUp();
    if (HasFatalFailure()) return;
    const std::string opts = "HOST='127.0.0.1' SERV='" + std::to_string(nsport()) + "' USER='alice' PASSWORD='Alice123'";
    std::string dom = "dom2";
    ASSERT_EQ(xhlassign(kLib, "VORNENG ", dom.data(), static_cast<int32_t>(dom.size()), 0, opts.c_str()), 0)
        << all() << pendingtext();
  }
  void TearDown() override {
    EXPECT_EQ(xhldasgn(kLib), 0);
    RealServer::TearDown();
  }
  // Table `name` of alice in the domain's directory: columns ID and K (numbers), n rows, ID = row number and
  // K a permutation of 1 .. n (so key order is not row order).
  static void maketable(const char *name, int32_t n) {
    datest::init();
    da_libparm_t lp;
    lp.path = *dir_ + "/d2";
    da_lib_t *lib = nullptr;
    ASSERT_GE(daoplib(&lp, &lib), 0);
    da_openreq_t r = datest::request(name, 1);
    std::memcpy(r.memtype, "DATA    ", 8);
    r.dmrows = 1024;  // the delete map's unit: rows can be deleted
    hp_usertok_t tok;
    ASSERT_EQ(hptokmake("alice   ", nullptr, &tok), 0);
    std::memcpy(r.owner, tok.b, 28);
    da_fid_t *f = nullptr;
    ASSERT_EQ(DAOPEN(lib, &r, nullptr, &f), 0);
    da_namestr_t v[2] = {};
    dasample::column(v[0], "ID", DA_VT_NUM, 0, 8, 1);
    dasample::column(v[1], "K", DA_VT_NUM, 8, 8, 2);
    ASSERT_EQ(DADEFVARS(f, 2, v), 0);
    da_iocb_t *cb = nullptr;
    ASSERT_EQ(DAGETIOCB(f, DA_IOF_ROWPOS, &cb), 0);
    constexpr int32_t kChunk = 5000;
    std::vector<uint8_t> buf(static_cast<size_t>(kChunk) * kRow);
    da_iovec_t iv;
    iv.buf = buf.data();
    ASSERT_EQ(DASETBUF(cb, &iv, kChunk * kRow), 0);
    for (int32_t at = 0; at < n; at += kChunk) {
      const int32_t m = std::min(kChunk, n - at);
      for (int32_t i = 0; i < m; ++i) {
        const double id = at + i + 1, k = keyof(at + i + 1, n);
        std::memcpy(buf.data() + static_cast<size_t>(i) * kRow, &id, 8);
        std::memcpy(buf.data() + static_cast<size_t>(i) * kRow + 8, &k, 8);
      }
      iv.count = m;
      iv.pos = at + 1;
      ASSERT_EQ(DAWRITEV(cb, 1), 0);
    }
    ASSERT_EQ(DAFREEIOCB(cb), 0);
    ASSERT_EQ(DACLOSE(f), 0);
    ASSERT_EQ(dafrlib(lib), 0);
  }
  // K of row i: 7919 is prime and does not divide n, so i -> i * 7919 mod n is a permutation.
  static double keyof(int64_t i, int64_t n) { return static_cast<double>((i * 7919) % n + 1); }
  static xo_member_t *open(const char *name, uint32_t flags) {
    xo_openreq_t req{};
    std::memcpy(req.nb.libref, kLib, 8);
    req.nb.namelen = static_cast<int16_t>(std::strlen(name));
    std::memset(req.nb.name, ' ', 32);
    std::memcpy(req.nb.name, name, std::strlen(name));
    std::memcpy(req.nb.type, "DATA    ", 8);
    req.flags = flags;
    req.one = 1;
    xo_member_t *m = nullptr;
    EXPECT_EQ(xoopen(&m, &req), 0) << name << " " << std::hex << flags;
    return m;
  }
  static double idof(const void *row) {
    double d;
    std::memcpy(&d, row, 8);
    return d;
  }
  static double kof(const void *row) {
    double d;
    std::memcpy(&d, static_cast<const char *>(row) + 8, 8);
    return d;
  }
  // The IDs of every row a member delivers, to the end of data (65537).
  static std::vector<double> ids(xo_member_t *m) {
    std::vector<double> out;
    void *row = nullptr;
    hs_rc_t rc;
    while ((rc = xoread(m, &row)) == 0) out.push_back(idof(row));
    EXPECT_EQ(rc, 65537);
    return out;
  }
  static constexpr char kLib[9] = "REALLIB ";
};

}  // namespace

// 100,000 rows, every third one (rows 3, 6, ...) deleted through the layer as it reads them: 33,333 deletes
// counted on the member, and the reopened table delivers the other 66,667 rows in order.
TEST_F(XoRealLib, EveryThirdRowDeletedLeaves66667) {
  ASSERT_NO_FATAL_FAILURE(maketable("BIG", 100000));
  xo_member_t *m = open("BIG", 0x4008);
  ASSERT_NE(m, nullptr) << all() << pendingtext();
  void *row = nullptr;
  int64_t seen = 0;
  hs_rc_t rc;
  while ((rc = xoread(m, &row)) == 0) {
    ++seen;
    ASSERT_EQ(idof(row), static_cast<double>(seen));
    if (seen % 3 == 0) {
      ASSERT_EQ(xodelete(m), 0) << seen << " " << pendingtext();
    }
  }
  EXPECT_EQ(rc, 65537);
  EXPECT_EQ(seen, 100000);
  EXPECT_EQ(m->deletes, 33333);
  EXPECT_EQ(m->updates, 0);
  ASSERT_EQ(xoclose(m, 0), 0);
  m = open("BIG", 0x1);
  ASSERT_NE(m, nullptr);
  const std::vector<double> left = ids(m);
  EXPECT_EQ(left.size(), 66667u);
  bool ok = true;
  for (size_t i = 0; i < left.size() && ok; ++i) ok = left[i] == static_cast<double>(i / 2 * 3 + i % 2 + 1);
  EXPECT_TRUE(ok);
  ASSERT_EQ(xoclose(m, 0), 0);
}
