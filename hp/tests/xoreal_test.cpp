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
#include "xikobtn.h"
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
    ASSERT_EQ(assigndom2(kLib), 0) << all() << pendingtext();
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

namespace {

// The key of a numeric value as the engine's index keys hold it (order-preserving bytes).
std::vector<unsigned char> numkey(double v) {
  std::vector<unsigned char> k(8);
  std::memcpy(k.data(), &v, 8);
  hsdkey(k.data(), 8);
  return k;
}

std::string name32(const char *n) {
  std::string s(32, ' ');
  std::memcpy(s.data(), n, std::strlen(n));
  return s;
}

}  // namespace

// An index made through the layer (engine operation 63) over K, a permutation of the row numbers: the
// member's index list (operation 65) hands out that very handle with its key column; attached to the reads,
// pointed at the keys 100 .. 199 and read key by key, it gives the 100 rows of those keys in key order, each
// key as the row's K, then 65537. Over the whole key range the order request (operation 52) asks the server
// for the rows by K as well: every row in key order, then 65537. Reopened, the index list and its statistics
// (slots 65 and 66) read as the engine keeps them.
TEST_F(XoRealLib, KeyedReadsOfARealIndexInKeyOrder) {
  constexpr int32_t n = 2000;
  ASSERT_NO_FATAL_FAILURE(maketable("KEYED", n));
  xo_member_t *m = open("KEYED", 0xC008);
  ASSERT_NE(m, nullptr) << all() << pendingtext();
  const int32_t kcol[1] = {2};
  void *ix = nullptr;
  ASSERT_EQ(xicreate(m, name32("KX").data(), 0, 1, kcol, &ix), 0) << pendingtext();
  ASSERT_NE(ix, nullptr);
  EXPECT_EQ(xilaststat(), 0);
  xik_key_t *list = nullptr;
  ASSERT_EQ(xikobtn(m, &list), 0) << pendingtext();
  const xik_key_t *kx = nullptr;
  for (const xik_key_t *k = list; k != nullptr; k = k->next)
    if (std::string(k->name, static_cast<size_t>(k->namelen)) == "KX") kx = k;
  ASSERT_EQ(kx, static_cast<const xik_key_t *>(ix));
  EXPECT_NE(kx->kind, XIK_COMPOSITE);
  ASSERT_EQ(kx->ncols, 1);
  EXPECT_EQ(kx->slot()[0].colnum, 2);
  EXPECT_EQ(kx->keylen, 8);

  ASSERT_EQ(xiuse(m, ix), 0) << pendingtext();
  const std::vector<unsigned char> lo = numkey(100), hi = numkey(199);
  ASSERT_EQ(xikeyset(m, ix, lo.data(), 69, hi.data(), 69), 0) << pendingtext();
  std::vector<double> keys;
  unsigned char key[8], note[48];
  hs_rc_t rc;
  while ((rc = xiread(m, ix, key, note, nullptr)) == 0) {
    // The key built from the row read is the K that row was written with.
    int64_t rownum = 0;
    std::memcpy(&rownum, note + 8, 8);
    EXPECT_EQ(std::memcmp(key, numkey(keyof(rownum, n)).data(), 8), 0) << rownum;
    keys.push_back(keyof(rownum, n));
    ASSERT_LE(keys.size(), 200u);
  }
  EXPECT_EQ(rc, 65537) << pendingtext();
  EXPECT_EQ(xilaststat(), 65537);
  std::vector<double> want(100);
  std::iota(want.begin(), want.end(), 100.0);
  EXPECT_EQ(keys, want);
  ASSERT_EQ(xoclose(m, 0), 0);

  // Reopened, the member's index list and the index's statistics (slots 65 and 66) read as the engine keeps
  // them: the lowest and the highest key and the count of distinct keys.
  m = open("KEYED", 0x1);
  ASSERT_NE(m, nullptr);
  list = nullptr;
  ASSERT_EQ(xikobtn(m, &list), 0) << pendingtext();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(std::string(list->name, static_cast<size_t>(list->namelen)), "KX");
  EXPECT_EQ(list->slot()[0].colnum, 2);
  xik_stat_t st{};
  ASSERT_EQ(xikstat(m, list, &st), 0) << pendingtext();
  ASSERT_NE(st.low, nullptr);
  ASSERT_NE(st.high, nullptr);
  EXPECT_EQ(std::memcmp(st.low, numkey(1).data(), 8), 0);
  EXPECT_EQ(std::memcmp(st.high, numkey(n).data(), 8), 0);
  EXPECT_EQ(st.distinct, n);
  EXPECT_EQ(st.local, 1);  // an index defined without the global flag
  // The order request: every row by K.
  const int32_t by[1] = {2};
  int32_t applied = -1;
  ASSERT_EQ(xoorder(m, 2, 1, by, &applied), 0) << pendingtext();
  std::vector<double> ks;
  void *row = nullptr;
  while ((rc = xoread(m, &row)) == 0) ks.push_back(kof(row));
  EXPECT_EQ(rc, 65537);
  std::vector<double> all(n);
  std::iota(all.begin(), all.end(), 1.0);
  EXPECT_EQ(ks, all);
  ASSERT_EQ(xoclose(m, 0), 0);
}

// A utility file of 1 MB written through the layer in pieces of odd sizes, positioned by a double offset
// (operation 70) and read back whole: every byte as written; positioned at 512 KB it reads the second half.
TEST_F(XoRealLib, AOneMegabyteByteStreamRoundTrip) {
  constexpr int32_t kSize = 1 << 20;
  std::vector<unsigned char> data(kSize);
  for (int32_t i = 0; i < kSize; ++i) data[static_cast<size_t>(i)] = static_cast<unsigned char>((i * 131 + i / 7) & 0xff);
  xo_nameblk_t id{};
  std::memcpy(id.libref, kLib, 8);
  id.namelen = 4;
  std::memset(id.name, ' ', 32);
  std::memcpy(id.name, "BLOB", 4);
  std::memcpy(id.type, "UTILITY ", 8);
  xc_cursor_t *f = nullptr;
  ASSERT_EQ(xcfopen(&f, &id, 0x2), 0) << all() << pendingtext();
  ASSERT_NE(f, nullptr);
  for (int32_t at = 0, piece = 1; at < kSize; at += piece, piece = piece * 3 % 65521 + 1) {
    const int32_t len = std::min(piece, kSize - at);
    ASSERT_EQ(xcwrite(f, data.data() + at, len), 0) << at << " " << pendingtext();
  }
  ASSERT_EQ(xcclose(f, 0), 0) << pendingtext();

  f = nullptr;
  ASSERT_EQ(xcfopen(&f, &id, 0x1), 0) << pendingtext();
  auto readall = [&](std::vector<unsigned char> *out) {
    unsigned char buf[40000];
    for (;;) {
      int32_t len = sizeof buf;
      const hs_rc_t rc = xcread(f, buf, &len);
      if (len > 0) out->insert(out->end(), buf, buf + len);
      if (rc != 0) return rc;
      if (len == 0) return hs_rc(0);
    }
  };
  std::vector<unsigned char> back;
  const hs_rc_t end = readall(&back);
  EXPECT_TRUE(end == 65537 || end == hs_rc(0x00040017) || end == 0) << std::hex << end;
  ASSERT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data);
  ASSERT_EQ(xcpointd(f, 512.0 * 1024), 0) << pendingtext();
  std::vector<unsigned char> half;
  (void)readall(&half);
  ASSERT_EQ(half.size(), data.size() / 2);
  EXPECT_TRUE(std::equal(half.begin(), half.end(), data.begin() + kSize / 2));
  ASSERT_EQ(xcclose(f, 0), 0);
}

// A WHERE clause handed to the member (operation 48): the server filters the rows it delivers, here the 10
// rows whose K is above n - 10, and the member remembers the clause.
TEST_F(XoRealLib, TheServerFiltersTheRowsOfAClause) {
  constexpr int32_t n = 5000;
  ASSERT_NO_FATAL_FAILURE(maketable("FILT", n));
  xo_member_t *m = open("FILT", 0x1);
  ASSERT_NE(m, nullptr) << all() << pendingtext();
  wh_node_t *k = whtest::col("K", 8, -8);
  k->u.name.colnum = 2;
  whtest::Tree tree(whtest::op(WH_CGT, {k, whtest::num(n - 10)}));
  ASSERT_EQ(xowhere(m, tree.root), 0) << pendingtext();
  EXPECT_EQ(m->where, tree.root);
  std::vector<double> ks;
  void *row = nullptr;
  hs_rc_t rc;
  while ((rc = xoread(m, &row)) == 0) ks.push_back(kof(row));
  EXPECT_EQ(rc, 65537);
  std::sort(ks.begin(), ks.end());
  std::vector<double> want(10);
  std::iota(want.begin(), want.end(), static_cast<double>(n - 9));
  EXPECT_EQ(ks, want);
  ASSERT_EQ(xoclose(m, 0), 0);
}
