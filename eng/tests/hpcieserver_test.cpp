// Index requests against the real data server: a member with composite indexes on (2,5) and (5,2) side by
// side lists both, each in its own column order; repeats of them are answered from the list without a byte
// on the wire; and the index read by key range through the local bridge with keys of the client's own form
// equals a filter over the rows' values (negative and missing values among them).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "../../sda/tests/dataset.h"
#include "hpcie.h"
#include "hpdemem.h"
#include "hsutil.h"
#include "dafidops.h"
#include "daiocb.h"
#include "daliom.h"
#include "dapub.h"
#include "dariom.h"
#include "hpdememb.h"
#include "hptok.h"
#include "realserver.h"
#include "ixfile.h"
#include "vnlib.h"
#include "vnlocal.h"

namespace {

constexpr int32_t kRows = 2000, kLen = 40;

double value(int64_t r, int which) {
  static const double vals[] = {-7.5, -1, 0, 0.25, 3, 1e6, -2e9};
  const uint64_t h = (static_cast<uint64_t>(r) * (which == 1 ? 2654435761u : 40503u)) >> 7;
  if (h % 11 == 0) return hsmissval('.');
  if (h % 13 == 0) return hsmissval('_');
  return vals[h % 7];
}

void fill(int64_t r, uint8_t *p) {
  const double a = static_cast<double>(r), b = value(r, 1), c = 1, d = 2, e = value(r, 2);
  std::memcpy(p, &a, 8);
  std::memcpy(p + 8, &b, 8);
  std::memcpy(p + 16, &c, 8);
  std::memcpy(p + 24, &d, 8);
  std::memcpy(p + 32, &e, 8);
}

int cmpval(double x, double y) {
  const bool mx = hsismiss(x), my = hsismiss(y);
  if (mx || my) {
    if (!my) return -1;
    if (!mx) return 1;
    return hsmisstyp(x) < hsmisstyp(y) ? -1 : hsmisstyp(x) > hsmisstyp(y) ? 1 : 0;
  }
  return x < y ? -1 : x > y ? 1 : 0;
}

// The real server of RealServer with a scratch domain IXDOM (owned by alice) holding the table IXT.
class IndexServer : public RealServer {
 protected:
  static void SetUpTestSuite() {
    RealServer::SetUpTestSuite();
    std::filesystem::create_directories(domdir());
    ns_->domain("IXDOM", domdir());
    // The table, owned by the domain's user, with hybrid composite indexes on (2,5) and (5,2) whose keys
    // index storage makes from the rows.
    void *l = nullptr;
    ASSERT_EQ(vnassign(domdir().c_str(), &l), 0);
    static const char *names[5] = {"A", "B", "C", "D", "E"};
    da_namestr_t v[5];
    for (int i = 0; i < 5; ++i) dataset::column(v[i], names[i], DA_VT_NUM, 8 * i, 8, i + 1);
    da_openreq_t r = dataset::request("IXT", 1);
    r.dmrows = 8192;
    std::memcpy(r.memtype, "DATA    ", 8);
    hp_usertok_t tok;
    ASSERT_EQ(hptokmake("alice   ", nullptr, &tok), 0);
    std::memcpy(r.owner, tok.b, 28);
    da_fid_t *fid = nullptr;
    ASSERT_EQ(daropen(static_cast<da_lib_t *>(l), &r, nullptr, &fid), 0);
    ASSERT_EQ(dadefvars(fid, 5, v), 0);
    std::vector<uint8_t> buf(static_cast<size_t>(kRows) * kLen);
    for (int64_t i = 0; i < kRows; ++i) fill(i + 1, buf.data() + i * kLen);
    da_iocb_t *cb = nullptr;
    da_iovec_t el;
    el.buf = buf.data();
    ASSERT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS, &cb), 0);
    ASSERT_EQ(DASETBUF(cb, &el, kRows * kLen), 0);
    el.count = kRows;
    el.pos = -1;
    ASSERT_EQ(DAWRITEV(cb, 1), 0);
    DAFREEIOCB(cb);
    for (auto [name, cols2] : {std::pair<const char *, std::array<int32_t, 2>>{"IX25", {2, 5}}, {"IX52", {5, 2}}}) {
      da_idxname_t ixn;
      ixn.len = 4;
      std::memcpy(ixn.name, name, 4);
      ix_upd_t *h = nullptr;
      ASSERT_EQ(ixcreat(fid, &ixn, IX_CR_HYBRID | IX_CR_MAIN, 2, cols2.data(), nullptr, nullptr, kRows, &h), 0);
      int32_t n = kRows;
      ASSERT_EQ(h->IXADD(h, buf.data(), 1, &n), 0);
      ix_stat_t st;
      ASSERT_EQ(h->IXFINISH(h, kRows, &st), 0);
    }
    ASSERT_EQ(darclos(fid), 0);
  }
  static std::string domdir() { return *dir_ + "/ixdom"; }
  void TearDown() override {
    if (!libref_.empty()) hpchelda(anchor_, libref_.c_str());
    if (opts_ != nullptr) hpdeconfree(opts_);
    RealServer::TearDown();
  }
  hpde_lib_t *library(const char *libref) {
    opts_ = options("USER='alice' PASSWORD='Alice123'");
    if (assign(libref, "ixdom", opts_) != 0) return nullptr;
    libref_ = libref;
    return hpdelibfind(anchor_, libref);
  }
  hpde_mem_t *open(hpde_lib_t *lib, const char *name, hs_rc_t *rc) {
    xo_openrec_t r{};
    std::memset(r.libref, ' ', 8);
    std::memcpy(r.libref, libref_.data(), libref_.size());
    r.lib = lib;
    r.namelen = static_cast<int16_t>(std::strlen(name));
    std::memset(r.name, ' ', 32);
    std::memcpy(r.name, name, std::strlen(name));
    std::memcpy(r.type, "DATA    ", 8);
    r.flags = XO_OF_INPUT;
    std::memset(r.typeattr, ' ', 8);
    hpde_mem_t *m = nullptr;
    *rc = hpcoeopn(anchor_, &m, &r, nullptr);
    return *rc == 0 ? m : nullptr;
  }
  std::string libref_;
  hpde_conopt_t *opts_ = nullptr;
  static hpde_index_t *named(hpde_index_t *list, const std::string &name) {
    for (; list != nullptr; list = list->next)
      if (std::string(list->name, static_cast<size_t>(list->namelen)) == name) return list;
    return nullptr;
  }
  static std::vector<int32_t> columns(const hpde_index_t *ix) {
    std::vector<int32_t> v;
    for (int32_t i = 0; i < ix->ncols; ++i) v.push_back(ix->slot()[i].colnum);
    return v;
  }
};

TEST_F(IndexServer, ListRefuseRepeatsAndReadByKeyRange) {
  hpde_lib_t *lib = library("IXL");
  ASSERT_NE(lib, nullptr);
  // The table has composite indexes on (2,5) and (5,2); the listing gives both, each in its own order.
  hs_rc_t rc = 0;
  hpde_mem_t *m = open(lib, "IXT", &rc);
  ASSERT_NE(m, nullptr) << std::hex << rc << " " << pendingtext();
  auto n32 = [](const char *s) {
    std::string t = s;
    t.resize(32, ' ');
    return t;
  };
  hpde_index_t *list = nullptr;
  ASSERT_EQ(hpcieobt(m, &list), 0) << pendingtext();
  ASSERT_NE(named(list, "IX25"), nullptr);
  ASSERT_NE(named(list, "IX52"), nullptr);
  EXPECT_EQ(columns(named(list, "IX25")), (std::vector<int32_t>{2, 5}));
  EXPECT_EQ(columns(named(list, "IX52")), (std::vector<int32_t>{5, 2}));
  hpde_index_t *ix = named(list, "IX25");
  EXPECT_EQ(ix->keylen, 16);

  // The server's index read by key range through the bridge, with keys the client builds.
  ASSERT_NE(lib->local, nullptr);
  vn_mem_t *lm = nullptr;
  ASSERT_EQ(vornopenenc(static_cast<da_lib_t *>(lib->local), "IXT", 3, "DATA    ", 0, nullptr, 0, nullptr, -1, 0, &lm),
            0);
  vn_ix_t *lx = nullptr;
  ASSERT_EQ(vnixopen(lm, "IX25", 4, 0, &lx), 0);
  const double M = hsmissval('.'), U = hsmissval('_');
  struct Case {
    double lb, le, hb, he;
    int32_t loop, hiop;
  } cases[] = {
      {-1, -7.5, 3, 0, HPDE_IXINCL, HPDE_IXINCL}, {-1, -7.5, 3, 0, 0, 0}, {U, U, M, 1e6, HPDE_IXINCL, 'L'},
      {M, -2e9, M, 3, 'G', HPDE_IXINCL},          {-2e9, M, 0, 0.25, HPDE_IXINCL, 0},
  };
  for (const Case &c : cases) {
    uint8_t lorow[kLen] = {}, hirow[kLen] = {};
    std::memcpy(lorow + 8, &c.lb, 8);
    std::memcpy(lorow + 32, &c.le, 8);
    std::memcpy(hirow + 8, &c.hb, 8);
    std::memcpy(hirow + 32, &c.he, 8);
    unsigned char lokey[16], hikey[16];
    hpdeixkey(ix, lorow, lokey);
    hpdeixkey(ix, hirow, hikey);
    vn_key_t lo, hi;
    hpdeixbounds(ix, lokey, c.loop, hikey, c.hiop, &lo, &hi);
    vn_cur_t *cur = nullptr;
    ASSERT_EQ(vncuropen(lm, int64_t{300} * (kLen + 8), 0, 0, &cur), 0);
    std::vector<int64_t> got;
    hs_rc_t st = vnptset(cur, lx, &lo, &hi);
    ASSERT_TRUE(st == 0 || st == VN_RC_RANGEEND) << st;
    std::vector<uint8_t> buf(static_cast<size_t>(cur->capacity) * (kLen + 8));
    while (st == 0) {
      int32_t n = 0;
      st = vnptget(cur, buf.data(), &n);
      ASSERT_TRUE(st == 0 || st == VN_RC_RANGEEND) << st;
      for (int32_t i = 0; i < n; ++i) {
        int64_t r;
        std::memcpy(&r, buf.data() + static_cast<size_t>(i) * (kLen + 8), 8);
        got.push_back(r);
      }
    }
    vnixfree(cur);
    std::sort(got.begin(), got.end());
    std::vector<int64_t> want;
    for (int64_t r = 1; r <= kRows; ++r) {
      int l = cmpval(value(r, 1), c.lb), h = cmpval(value(r, 1), c.hb);
      if (l == 0) l = cmpval(value(r, 2), c.le);
      if (h == 0) h = cmpval(value(r, 2), c.he);
      if ((l > 0 || (l == 0 && c.loop == HPDE_IXINCL)) && (h < 0 || (h == 0 && c.hiop == HPDE_IXINCL)))
        want.push_back(r);
    }
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(got, want) << c.lb << "," << c.le << " .. " << c.hb << "," << c.he;
  }
  EXPECT_EQ(vnixclose(lx), 0);
  EXPECT_EQ(vornclose(lm), 0);

  // Defines that repeat an index the listing gave are answered from the list: not a byte to or from the
  // server.
  const int64_t before = m->conn->totalbytes;
  const int32_t c25[2] = {2, 5}, c2[1] = {2};
  hpde_index_t *o = nullptr;
  EXPECT_EQ(hpciedef(m, n32("AGAIN").data(), 0, 2, c25, &o), HPDE_RC_IXCOLS);
  EXPECT_EQ(o, named(list, "IX25"));
  EXPECT_EQ(hpciedef(m, n32("IX52").data(), 0, 1, c2, &o), HPDE_RC_IXNAME);
  EXPECT_EQ(o, named(list, "IX52"));
  EXPECT_EQ(m->conn->totalbytes, before);
  ASSERT_EQ(hpcoecls(m, 0), 0);
}

}  // namespace
