// Read streams against the real supervisor and data server: a large table made through table storage in a
// scratch domain, streamed whole through the local bridge, over the wire with and without coded blocks and
// in synchronous mode; every stream's count and checksum equal an in-process scan of the table. Row locks
// of another connection come back per row with the holder named.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../../hp/tests/hpswtest.h"
#include "hpcoegtr.h"
#include "hpdememb.h"
#include "hpdeobsio.h"
#include "realserver.h"

namespace {

// Rows of the large table (fewer under a sanitizer build, where every byte costs).
int64_t bigrows() {
  const char *e = std::getenv("VORN_READ_ROWS");
  return e != nullptr ? std::atoll(e) : 1000000;
}

uint64_t rowsum(const unsigned char *p, int64_t r) {
  uint64_t h = 1469598103934665603ULL ^ static_cast<uint64_t>(r);
  for (int i = 0; i < hpsw::kRowLen; ++i) h = (h ^ p[i]) * 1099511628211ULL;
  return h;
}

struct Scan {
  int64_t rows = 0;
  uint64_t sum = 0;
  uint64_t anysum = 0;  // the same without the rows' places: for streams in no set order
};

// The table read in process through table storage.
Scan scan(const std::string &dir, const char *name) {
  Scan s;
  da_libparm_t lp;
  lp.path = dir;
  da_lib_t *lib = nullptr;
  if (daoplib(&lp, &lib) < 0) return s;
  da_openreq_t rq = hpsw::request(name, 0, "alice   ");
  da_fid_t *fid = nullptr;
  if (daropen(lib, &rq, nullptr, &fid) == 0) {
    constexpr int32_t kBatch = 4096;
    std::vector<uint8_t> buf(static_cast<size_t>(kBatch) * hpsw::kRowLen);
    da_iovec_t el;
    el.buf = buf.data();
    da_iocb_t *cb = nullptr;
    if (DAGETIOCB(fid, DA_IOF_ROWPOS, &cb) == 0 && DASETBUF(cb, &el, kBatch * hpsw::kRowLen) == 0) {
      for (;;) {
        const hs_rc_t rc = DAREADV(cb, 1);
        if (rc != 0 && rc != DA_RC_ENDTAB) break;
        for (int32_t i = 0; i < el.count; ++i) {
          s.rows++;
          s.sum += rowsum(buf.data() + static_cast<size_t>(i) * hpsw::kRowLen, s.rows);
          s.anysum += rowsum(buf.data() + static_cast<size_t>(i) * hpsw::kRowLen, 0);
        }
        if (rc == DA_RC_ENDTAB || cb->laststat == DA_RC_ENDTAB || el.count <= 0) break;
      }
      DAFREEIOCB(cb);
    }
    darclos(fid);
  }
  dafrlib(lib);
  return s;
}

class ReadServer : public RealServer {
 protected:
  static void SetUpTestSuite() {
    RealServer::SetUpTestSuite();
    if (HasFatalFailure()) return;
    datest::init();
    da_libparm_t lp;
    lp.path = *dir_ + "/d1";
    da_lib_t *lib = nullptr;
    ASSERT_GE(daoplib(&lp, &lib), 0);
    ASSERT_EQ(hpsw::make_table(lib, "BIG", bigrows(), 0, 0, false, 1000000, false, "alice   "), 0);
    ASSERT_EQ(hpsw::make_table(lib, "SMALL", 40, 0, 0, false, 1000000, false, "alice   "), 0);
    ASSERT_EQ(dafrlib(lib), 0);
    scan_ = new Scan(scan(*dir_ + "/d1", "BIG"));
    ASSERT_EQ(scan_->rows, bigrows());
  }
  static void TearDownTestSuite() {
    delete scan_;
    scan_ = nullptr;
    RealServer::TearDownTestSuite();
  }
  void TearDown() override {
    for (hpde_mem_t *m : open_) {
      auto close = hpde_slot<hpde_close_fn>(static_cast<hpde_vector_t *>(vector_), HPDE_CLOSE);
      if (close != nullptr) (void)close(m, 0);
    }
    open_.clear();
    RealServer::TearDown();
  }
  // Assigns DOM1 under `libref` with the extra LIBNAME options.
  void lib(const char *libref, const std::string &more) {
    hpde_conopt_t *o = options("USER='alice' PASSWORD='Alice123' " + more);
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(assign(libref, "DOM1", o), 0) << all();
  }
  hpde_lib_t *libhandle(const char *libref) {
    char ref[9] = "        ";
    std::memcpy(ref, libref, std::strlen(libref));
    for (hpde_lib_t *l = anchor_->libs; l != nullptr; l = l->next)
      if (std::memcmp(l->libref, ref, 8) == 0) return l;
    return nullptr;
  }
  // Opens member `name` of the library for input; the host slots are `slots`.
  hpde_mem_t *open(const char *libref, const char *name, std::vector<void *> &slots,
                   const hpde_setting_t *settings = nullptr, uint16_t lockword = 0) {
    xo_openrec_t rec{};
    std::memset(rec.libref, ' ', 8);
    std::memcpy(rec.libref, libref, std::strlen(libref));
    rec.lib = libhandle(libref);
    rec.namelen = static_cast<int16_t>(std::strlen(name));
    std::memset(rec.name, ' ', 32);
    std::memcpy(rec.name, name, std::strlen(name));
    std::memcpy(rec.type, "DATA    ", 8);
    std::memset(rec.typeattr, ' ', 8);
    rec.flags = XO_OF_INPUT;
    rec.lockword = lockword;
    slots.assign(8, nullptr);
    rec.hostslots = slots.data();
    rec.settings = settings;
    hpde_mem_t *m = nullptr;
    EXPECT_EQ(hpcoeopn(anchor_, &m, &rec, nullptr), 0) << all() << pendingtext();
    if (m != nullptr) open_.push_back(m);
    return m;
  }
  // A settings list of one switch set to YES, ended by a blank name.
  static void yes(hpde_setting_t (&set)[2], const char *name) {
    std::memcpy(set[0].name, name, 8);
    set[0].flags[3] = 0x2;
    set[0].value[3] = 1;
    std::memset(set[1].name, ' ', 8);
  }
  struct Got {
    int64_t rows = 0;
    uint64_t sum = 0, anysum = 0;
    bool inorder = true;
    hs_rc_t last = 0;
  };
  // Reads to the end through the host's read slot.
  static Got readall(hpde_mem_t *m, std::vector<void *> &slots) {
    Got g;
    for (;;) {
      void *row = nullptr;
      auto read = reinterpret_cast<hpde_rdfn_t>(slots[0] != nullptr ? slots[0] : reinterpret_cast<void *>(hpcoegtr));
      const hs_rc_t rc = read(m, &row);
      if (rc != 0) {
        g.last = rc;
        return g;
      }
      g.rows++;
      if (m->rd.currow != g.rows) g.inorder = false;
      g.sum += rowsum(static_cast<const unsigned char *>(row), g.rows);
      g.anysum += rowsum(static_cast<const unsigned char *>(row), 0);
    }
  }

  static Scan *scan_;
  std::vector<hpde_mem_t *> open_;
};
inline Scan *ReadServer::scan_ = nullptr;

// The whole table through the bridge, over the wire with coded and plain blocks, and synchronously: each
// stream's count and checksum equal the in-process scan.
TEST_F(ReadServer, LargeStreamEqualsTheInProcessScan) {
  struct Case {
    const char *libref, *options;
    bool local, sync;
  } cases[] = {
      {"LOC", "", true, false},
      {"WIRE", "FASTOPT=YES", false, false},
      {"WIREN", "FASTOPT=YES NETCOMP=NO", false, false},
      {"WIRES", "FASTOPT=YES", false, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.libref);
    lib(c.libref, c.options);
    hpde_setting_t set[2] = {};
    yes(set, "VORNSYRD");
    std::vector<void *> slots;
    hpde_mem_t *m = open(c.libref, "BIG", slots, c.sync ? set : nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->locwh[0] != nullptr, c.local);
    EXPECT_EQ(m->syncread, c.sync ? 1 : 0);
    Got g = readall(m, slots);
    EXPECT_EQ(g.last, HPDE_RC_EOD) << all() << pendingtext();
    EXPECT_EQ(g.rows, scan_->rows);
    EXPECT_EQ(g.sum, scan_->sum);
    EXPECT_TRUE(g.inorder);
    EXPECT_EQ(m->data != nullptr, c.sync);  // a synchronous stream keeps its data connection
  }
}

// A parallel read over the wire, plain and coded: the server's workers send their blocks in any order, rows
// without their numbers; each row is counted in its turn, and count and checksum equal the in-process scan.
TEST_F(ReadServer, ParallelReadEqualsTheInProcessScan) {
  struct Case {
    const char *libref, *options;
  } cases[] = {
      {"PAR", "FASTOPT=YES"},
      {"PARN", "FASTOPT=YES NETCOMP=NO"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.libref);
    lib(c.libref, c.options);
    hpde_setting_t set[2] = {};
    yes(set, "VORNPARR");
    std::vector<void *> slots;
    hpde_mem_t *m = open(c.libref, "BIG", slots, set);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->locwh[0], nullptr);
    Got g = readall(m, slots);
    EXPECT_EQ(g.last, HPDE_RC_EOD) << all() << pendingtext();
    EXPECT_EQ(m->rd.nonum, -1);
    EXPECT_EQ(g.rows, scan_->rows);
    EXPECT_EQ(g.anysum, scan_->anysum);
    EXPECT_TRUE(g.inorder) << "rows are numbered by their count";
    EXPECT_NE(all().find("A parallel sequential read is performed."), std::string::npos) << all();
  }
}

// Streams one after the other on one open member, over the wire: parallel and serial, acknowledged
// (synchronous) or not, coded and plain. After a rewind each start is served as the first was, over the data
// connection the first one kept (acknowledged) or a new one, also after streams the client stopped after a
// few rows; the whole streams deliver every row.
TEST_F(ReadServer, SecondStartAfterAStreamEndsIsServed) {
  struct Case {
    const char *libref, *table, *options;
    bool parallel, sync;
  } cases[] = {
      {"TWOPS", "SMALL", "", true, true},    {"TWOPSN", "SMALL", "NETCOMP=NO", true, true},
      {"TWOP", "SMALL", "", true, false},    {"TWOS", "SMALL", "", false, true},
      {"TWO", "SMALL", "", false, false},    {"TWOBPS", "BIG", "", true, true},
      {"TWOBPSN", "BIG", "NETCOMP=NO", true, true}, {"TWOBP", "BIG", "", true, false},
  };
  const Scan small = scan(*dir_ + "/d1", "SMALL");
  ASSERT_EQ(small.rows, 40);
  for (const auto &c : cases) {
    const Scan &want = std::strcmp(c.table, "BIG") == 0 ? *scan_ : small;
    SCOPED_TRACE(c.libref);
    lib(c.libref, std::string("FASTOPT=YES ") + c.options);
    hpde_setting_t set[3] = {};
    int k = 0;
    for (const char *name : {"VORNPARR", "VORNSYRD"}) {
      if ((name[4] == 'P' && !c.parallel) || (name[4] == 'S' && !c.sync)) continue;
      std::memcpy(set[k].name, name, 8);
      set[k].flags[3] = 0x2;
      set[k].value[3] = 1;
      ++k;
    }
    std::memset(set[k].name, ' ', 8);
    std::vector<void *> slots;
    hpde_mem_t *m = open(c.libref, c.table, slots, set);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->syncread, c.sync ? 1 : 0);
    // A whole stream, streams stopped after a few rows, a whole stream again.
    constexpr int rounds = 6;
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE(round == 0 ? "first start" : round != rounds - 1 ? "start stopped after 5 rows" : "start after the stops");
      if (round > 0) {
        ASSERT_EQ(hpderewind(m), 0) << all() << pendingtext();
      }
      if (round > 0 && round < rounds - 1) {
        for (int i = 0; i < 5; ++i) {
          void *row = nullptr;
          auto read = reinterpret_cast<hpde_rdfn_t>(slots[0] != nullptr ? slots[0] : reinterpret_cast<void *>(hpcoegtr));
          ASSERT_EQ(read(m, &row), 0) << all() << pendingtext();
        }
        continue;
      }
      Got g = readall(m, slots);
      EXPECT_EQ(g.last, HPDE_RC_EOD) << all() << pendingtext();
      EXPECT_EQ(m->rd.nonum == -1, c.parallel);
      EXPECT_EQ(g.rows, want.rows);
      EXPECT_EQ(g.anysum, want.anysum);
      EXPECT_EQ(m->data != nullptr, c.sync);
    }
  }
}

}  // namespace
