// Index requests against the real data server: a member with composite indexes on (2,5) and (5,2) side by
// side lists both, each in its own column order; repeats of them are answered from the list without a byte
// on the wire; and the index read by key range through the local bridge with keys of the client's own form
// equals a filter over the rows' values (negative and missing values among them); key ranges set through
// the engine's index slots read the same rows in process and over the wire.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>

#include "../../sda/tests/dataset.h"
#include "hpcie.h"
#include "hpcoewrt.h"
#include "hpcoegtr.h"
#include "hpdeobsio.h"
#include "hpdemem.h"
#include "hsutil.h"
#include "dafidops.h"
#include "daidx.h"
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
      // The record says which rows the index covers, as a writer's close stores it.
      da_keystatrec_t ks;
      ks.statA = st.bt.rows;
      ks.statB = st.bt.entries;
      ASSERT_EQ(DASETKEYSTAT(fid, ixn.name, ixn.len, &ks), 0);
    }
    ASSERT_EQ(darclos(fid), 0);
  }
  static std::string domdir() { return *dir_ + "/ixdom"; }
  void TearDown() override {
    for (const std::string &l : librefs_) hpchelda(anchor_, l.c_str());
    for (hpde_conopt_t *o : opts_) hpdeconfree(o);
    RealServer::TearDown();
  }
  hpde_lib_t *library(const char *libref, const std::string &more = "") {
    opts_.push_back(options("USER='alice' PASSWORD='Alice123' " + more));
    if (assign(libref, "ixdom", opts_.back()) != 0) return nullptr;
    librefs_.push_back(libref);
    return hpdelibfind(anchor_, libref);
  }
  hpde_mem_t *open(hpde_lib_t *lib, const char *name, hs_rc_t *rc, uint32_t flags = XO_OF_INPUT) {
    const std::string libref = librefs_.back();
    xo_openrec_t r{};
    std::memset(r.libref, ' ', 8);
    std::memcpy(r.libref, libref.data(), libref.size());
    r.lib = lib;
    r.namelen = static_cast<int16_t>(std::strlen(name));
    std::memset(r.name, ' ', 32);
    std::memcpy(r.name, name, std::strlen(name));
    std::memcpy(r.type, "DATA    ", 8);
    r.flags = flags;
    std::memset(r.typeattr, ' ', 8);
    r.hostslots = slots_.emplace_back().data();
    hpde_mem_t *m = nullptr;
    *rc = hpcoeopn(anchor_, &m, &r, nullptr);
    return *rc == 0 ? m : nullptr;
  }
  std::vector<std::string> librefs_;
  std::vector<hpde_conopt_t *> opts_;
  std::deque<std::array<void *, 8>> slots_;  // the host's operation slots, one set per open
  static hpde_index_t *named(hpde_index_t *list, const std::string &name) {
    for (; list != nullptr; list = list->nextix())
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

// Key ranges through the engine's slots: the index attached by slot 67 and pointed by slot 68 at ranges
// with negative and missing values, included and excluded bounds, open ends and an inverted range, read
// through slot 69 in process (the bridge) and over the wire (FASTOPT=YES, the server's index point, on the
// request connection and, while a stream holds it, on the data connection). Both paths give the rows a
// filter over the values gives, each with its key; an attached index reads every row.
TEST_F(IndexServer, KeyRangesReadTheSameRowsInProcessAndOverTheWire) {
  struct Path {
    const char *libref, *options;
    bool local;
    hpde_mem_t *m = nullptr;
    hpde_index_t *ix25 = nullptr, *ix52 = nullptr;
    int datapoints = 0;  // points sent while a stream held the data connection
  } paths[] = {{"IXLOC", "", true}, {"IXWIRE", "FASTOPT=YES", false}};
  for (Path &p : paths) {
    hpde_lib_t *lib = library(p.libref, p.options);
    ASSERT_NE(lib, nullptr) << pendingtext();
    hs_rc_t rc = 0;
    p.m = open(lib, "IXT", &rc);
    ASSERT_NE(p.m, nullptr) << std::hex << rc << " " << pendingtext();
    ASSERT_EQ(p.m->locmem != nullptr, p.local) << p.libref;
    hpde_index_t *list = nullptr;
    ASSERT_EQ(hpcieobt(p.m, &list), 0) << pendingtext();
    p.ix25 = named(list, "IX25");
    p.ix52 = named(list, "IX52");
    ASSERT_NE(p.ix25, nullptr);
    ASSERT_NE(p.ix52, nullptr);
  }
  // Reads to the end through slot 69: each row's number (from its note) and its key.
  auto readall = [](hpde_index_t *ix, std::vector<int64_t> *rows, std::vector<std::string> *keys) {
    rows->clear();
    keys->clear();
    unsigned char key[16], note[48];
    hs_rc_t rc;
    while ((rc = hpdeixnext(ix, key, note, nullptr)) == 0) {
      int64_t num;
      std::memcpy(&num, note + 8, 8);
      rows->push_back(num);
      keys->emplace_back(reinterpret_cast<char *>(key), 16);
    }
    return rc;
  };
  const double M = hsmissval('.'), U = hsmissval('_');
  constexpr int32_t I = HPDE_IXINCL;
  struct Case {
    bool lo, hi;             // the ends given
    double lb, le, hb, he;   // B and E of the low and the high key (IX25: B then E)
    int32_t loop, hiop;
  } cases[] = {
      {true, true, -1, -7.5, 3, 0, I, I},     {true, true, -1, -7.5, 3, 0, 0, 0},
      {true, true, U, U, M, 1e6, I, 'L'},     {false, true, 0, 0, -1, M, I, I},
      {true, false, 3, 0, 0, 0, 'G', I},      {true, true, 3, 0, -1, 0, I, I},  // inverted: no row
      {true, true, 0.25, -1, 0.25, -1, I, I}, {true, true, 0.25, -1, 0.25, -1, I, 0},
      {true, true, -2e9, M, 0, 0.25, I, 0},   {false, false, 0, 0, 0, 0, I, I},
  };
  // The index attached by slot 67 reads every row, on both paths.
  for (Path &p : paths) {
    ASSERT_EQ(hpdeixopen(p.m, p.ix25), 0) << p.libref << pendingtext();
    EXPECT_EQ(p.m->rd.ix, p.ix25);
    EXPECT_EQ(p.m->rd.localix, p.local ? 1 : 0);
    std::vector<int64_t> rows;
    std::vector<std::string> keys;
    EXPECT_EQ(readall(p.ix25, &rows, &keys), HPDE_RC_EOD) << p.libref << pendingtext();
    EXPECT_EQ(rows.size(), static_cast<size_t>(kRows)) << p.libref;
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << p.libref;
  }
  for (const Case &c : cases) {
    uint8_t lorow[kLen] = {}, hirow[kLen] = {};
    std::memcpy(lorow + 8, &c.lb, 8);
    std::memcpy(lorow + 32, &c.le, 8);
    std::memcpy(hirow + 8, &c.hb, 8);
    std::memcpy(hirow + 32, &c.he, 8);
    std::vector<int64_t> want;
    for (int64_t r = 1; r <= kRows; ++r) {
      int l = cmpval(value(r, 1), c.lb), h = cmpval(value(r, 1), c.hb);
      if (l == 0) l = cmpval(value(r, 2), c.le);
      if (h == 0) h = cmpval(value(r, 2), c.he);
      if ((!c.lo || l > 0 || (l == 0 && c.loop == I)) && (!c.hi || h < 0 || (h == 0 && c.hiop == I)))
        want.push_back(r);
    }
    std::vector<int64_t> seen[2];
    for (int k = 0; k < 2; ++k) {
      Path &p = paths[k];
      SCOPED_TRACE(std::string(p.libref) + " " + std::to_string(c.lb) + "," + std::to_string(c.le) + " .. " +
                   std::to_string(c.hb) + "," + std::to_string(c.he));
      unsigned char lokey[16], hikey[16];
      hpdeixkey(p.ix25, lorow, lokey);
      hpdeixkey(p.ix25, hirow, hikey);
      if (p.m->rd.streamon != 0 && p.m->data != nullptr) p.datapoints++;
      ASSERT_EQ(hpdeixpnt(p.ix25, c.lo ? lokey : nullptr, c.loop, c.hi ? hikey : nullptr, c.hiop), 0)
          << pendingtext();
      // A point on the server detaches the index; the bridge's keeps it attached.
      EXPECT_EQ(p.m->rd.ix, p.local ? p.ix25 : nullptr);
      std::vector<std::string> keys;
      EXPECT_EQ(readall(p.ix25, &seen[k], &keys), HPDE_RC_EOD) << pendingtext();
      for (const std::string &key : keys) {
        const auto *kb = reinterpret_cast<const unsigned char *>(key.data());
        if (c.lo) {
          EXPECT_GE(std::memcmp(kb, lokey, 16), c.loop == I ? 0 : 1);
        }
        if (c.hi) {
          EXPECT_LE(std::memcmp(kb, hikey, 16), c.hiop == I ? 0 : -1);
        }
      }
      std::sort(seen[k].begin(), seen[k].end());
      EXPECT_EQ(seen[k], want);
    }
    EXPECT_EQ(seen[0], seen[1]);
  }
  // The other index after this one: the bridge changes its local index; the stream of the first index's
  // point ends and the point goes on the request connection.
  for (Path &p : paths) {
    uint8_t row[kLen] = {};
    const double e = -1, b = 3;
    std::memcpy(row + 8, &b, 8);
    std::memcpy(row + 32, &e, 8);
    unsigned char key[16];
    hpdeixkey(p.ix52, row, key);
    ASSERT_EQ(hpdeixpnt(p.ix52, key, I, key, I), 0) << p.libref << pendingtext();
    std::vector<int64_t> rows, want;
    std::vector<std::string> keys;
    EXPECT_EQ(readall(p.ix52, &rows, &keys), HPDE_RC_EOD) << p.libref;
    for (int64_t r = 1; r <= kRows; ++r)
      if (cmpval(value(r, 1), b) == 0 && cmpval(value(r, 2), e) == 0) want.push_back(r);
    std::sort(rows.begin(), rows.end());
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(rows, want) << p.libref;
  }
  EXPECT_GT(paths[1].datapoints, 0);
  // Slot 67 with no index detaches it.
  for (Path &p : paths) {
    EXPECT_EQ(hpdeixopen(p.m, nullptr), 0);
    EXPECT_EQ(p.m->rd.ix, nullptr);
    EXPECT_EQ(p.m->rd.ixread, 0);
    ASSERT_EQ(hpcoecls(p.m, 0), 0) << pendingtext();
  }
}

// A row deleted while the index is read, in an update open: the server deletes it, and a new read of the
// index does not deliver it again, whether the index is read in process or over the wire.
TEST_F(IndexServer, ARowDeletedInAnUpdateOpenIsNotReadAgainThroughTheIndex) {
  struct Path {
    const char *libref, *options;
    bool local;
  } paths[] = {{"IXDLOC", "", true}, {"IXDWIRE", "FASTOPT=YES", false}};
  // The rows of a whole read of the index, by their notes.
  auto readall = [](hpde_index_t *ix) {
    std::vector<int64_t> rows;
    unsigned char key[16], note[48];
    while (hpdeixnext(ix, key, note, nullptr) == 0) {
      int64_t num;
      std::memcpy(&num, note + 8, 8);
      rows.push_back(num);
    }
    return rows;
  };
  int64_t gone = 0;
  for (const Path &p : paths) {
    SCOPED_TRACE(p.libref);
    hpde_lib_t *lib = library(p.libref, p.options);
    ASSERT_NE(lib, nullptr) << pendingtext();
    hs_rc_t rc = 0;
    hpde_mem_t *m = open(lib, "IXT", &rc, 0x4008);
    ASSERT_NE(m, nullptr) << std::hex << rc << " " << pendingtext();
    ASSERT_EQ(m->locmem != nullptr, p.local);
    hpde_index_t *list = nullptr;
    ASSERT_EQ(hpcieobt(m, &list), 0) << pendingtext();
    hpde_index_t *ix = named(list, "IX25");
    ASSERT_NE(ix, nullptr);
    ASSERT_EQ(hpdeixopen(m, ix), 0) << pendingtext();
    EXPECT_EQ(m->rd.localix, p.local ? 1 : 0);
    std::vector<int64_t> before = readall(ix);
    ASSERT_FALSE(before.empty());
    // A row in the middle of the index's order, another one on the second path.
    gone = before[before.size() / 2 + (p.local ? 0 : 1)];
    m->rd.currow = gone;
    ASSERT_EQ(hpcoedel(m), 0) << pendingtext();
    ASSERT_EQ(hpdeixopen(m, ix), 0) << pendingtext();
    std::vector<int64_t> after = readall(ix);
    EXPECT_EQ(after.size(), before.size() - 1);
    EXPECT_EQ(std::count(after.begin(), after.end(), gone), 0) << "row " << gone << " was read again";
    ASSERT_EQ(hpcoecls(m, 0), 0) << pendingtext();
  }
}

}  // namespace
