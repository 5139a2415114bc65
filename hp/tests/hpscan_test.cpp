// The scan object over real tables: plain and compressed tables with deleted rows read in one- and two-buffer
// mode, whole and up to an end observation inside a block; the open handle's stop flag; a memory shortage that
// halves the buffers; an empty table; the kept-column transfer plan.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../../sda/tests/datest.h"
#include "daiocb.h"
#include "daliom.h"
#include "dariom.h"
#include "hpgcb.h"
#include "hphdl.h"
#include "hpscan.h"
#include "hsglobal.h"
#include "xgtran.h"

namespace {

constexpr int32_t kRowLen = 16;  // ID (numeric, the row number), VAL (numeric)

struct Seen {
  std::vector<int64_t> obs;  // observation of every row handed out, from the row's ID
  int blocks = 0;
  // take counts a block before it compares, so blocks is at least 1 there and the default 0 never
  // asks for a stop.
  int stop_at = 0;
  hp_yoehdl_t *t = nullptr;
  bool gaps_ok = true;       // every block's first observation is its first row's
};

// Block routine handed to run; arg is the test's Seen. It identifies rows by the ID stored in the
// data, so a wrong observation number from the scan cannot hide itself.
hs_rc_t take(void *arg, int64_t first, hp_scanblk_t *blk, int64_t) {
  Seen *s = static_cast<Seen *>(arg);
  ++s->blocks;
  for (int32_t i = 0; i < blk->count; ++i) {
    double id = 0;
    // The value is copied out because a row inside the byte buffer need not be aligned for a
    // double.
    std::memcpy(&id, blk->rows + static_cast<size_t>(i) * kRowLen, 8);
    s->obs.push_back(static_cast<int64_t>(id));
    if (blk->obs != nullptr && blk->obs[i] != static_cast<int64_t>(id)) s->gaps_ok = false;
  }
  // An empty block has no first row to compare with, and its rows must not be read.
  if (blk->count > 0) {
    double id = 0;
    std::memcpy(&id, blk->rows, 8);
    if (first != static_cast<int64_t>(id)) s->gaps_ok = false;
  }
  // The stop is asked for through the handle alone: the routine still returns 0, so a nonzero
  // result of run in the stop test cannot come from here.
  if (s->blocks == s->stop_at) s->t->dlv_stop.store(1, std::memory_order_release);
  return 0;
}

// The allocator hook takes nothing but a size, so the limit has to be a global. Set it before
// installing limited_alloc; with the initial 0 every nonzero request fails.
size_t g_alloc_limit = 0;
void *limited_alloc(size_t n) { return n > g_alloc_limit ? nullptr : std::malloc(n); }

class HpScan : public datest::LibTest {
 protected:
  void SetUp() override {
    datest::LibTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so the failure has to
    // be checked here before going on.
    if (HasFatalFailure()) return;
    ASSERT_EQ(hsgblinit(), 0);
  }
  void TearDown() override {
    // Repeated here for a test that leaves early, since the hook is global and would starve the
    // tests that follow.
    hp_scan_alloc = std::malloc;
    datest::LibTest::TearDown();
  }
  // A table of n rows; rows whose number `gone` names are deleted; reopened for reading.
  da_fid_t *create(const char *name, int64_t n, bool compressed, bool (*gone)(int64_t)) {
    da_namestr_t v[2];
    static const char *names[2] = {"ID", "VAL"};
    for (int i = 0; i < 2; ++i) {
      // ID lies at offset 0 and VAL at offset 8, which together make the 16 bytes of kRowLen.
      dataset::column(v[i], names[i], DA_VT_NUM, 8 * i, 8, i + 1);
    }
    da_openreq_t r = datest::request(name, 1);
    r.dmrows = 1024;  // rows per delete-map segment
    if (compressed) {
      r.org = 3;
      r.options |= DA_OPT_COMPRESS;
      std::memcpy(r.conv, "VORNRLC2", 8);
    }
    da_fid_t *fid = nullptr;
    EXPECT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    if (fid == nullptr) return nullptr;
    EXPECT_EQ(dadefvars(fid, 2, v), 0);
    da_iocb_t *cb = nullptr;
    EXPECT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS, &cb), 0);
    std::vector<uint8_t> buf(static_cast<size_t>(500 * kRowLen));
    da_iovec_t el;
    el.buf = buf.data();
    EXPECT_EQ(DASETBUF(cb, &el, 500 * kRowLen), 0);
    // Rows are written in batches of up to 500, so 20000 rows take 40 calls and 50 rows take one.
    // With n of 0 the loop is skipped and the table stays empty.
    for (int64_t at = 0; at < n;) {
      const int32_t k = static_cast<int32_t>(std::min<int64_t>(500, n - at));
      for (int32_t i = 0; i < k; ++i) {
        // IDs count from 1, like observation numbers, which lets take compare the two directly.
        const double id = static_cast<double>(at + i + 1), val = id * 3;
        std::memcpy(&buf[static_cast<size_t>(i * kRowLen)], &id, 8);
        std::memcpy(&buf[static_cast<size_t>(i * kRowLen + 8)], &val, 8);
      }
      el.count = k;
      el.pos = -1;
      EXPECT_EQ(DAWRITEV(cb, 1), 0);
      at += k;
    }
    EXPECT_EQ(DAFREEIOCB(cb), 0);
    // Deleting is done under a separate open of the finished table, so the writing handle is
    // closed first and fid is replaced.
    if (gone != nullptr) {
      EXPECT_EQ(darclos(fid), 0);
      da_openreq_t u = datest::request(name, 2);
      EXPECT_EQ(daropen(lib, &u, nullptr, &fid), 0);
      for (int64_t row = 1; row <= n; ++row) {
        if (gone(row)) {
          EXPECT_EQ(DADELOBS(fid, row), 0);
        }
      }
    }
    EXPECT_EQ(darclos(fid), 0);
    da_openreq_t q = datest::request(name, 0);
    EXPECT_EQ(daropen(lib, &q, nullptr, &fid), 0);
    return fid;
  }
  // Binds t to the fixture's one gcb. A second call changes maxobsbuf for handles bound earlier as
  // well, so call it right before the open that should see the value.
  void handle(hp_yoehdl_t &t, da_fid_t *fid, int32_t maxobsbuf) {
    gcb.maxobsbuf = maxobsbuf;
    t.table = fid;
    t.gcb = &gcb;
  }
  HPDGCB gcb{};
};

// Row 1 is deleted, so a whole scan must start at observation 2. The stretch 1001 to 1299 crosses
// the delete map's segment border at 1024 rows, and every seventh row leaves holes elsewhere.
bool gaps(int64_t r) { return r % 7 == 0 || (r > 1000 && r < 1300) || r == 1; }

// The rows a scan up to end must deliver, in order; an end of 0 means up to n. For end 1200 the
// last one is 1000, as 1001 to 1200 are all deleted.
std::vector<int64_t> live(int64_t n, int64_t end) {
  std::vector<int64_t> v;
  for (int64_t r = 1; r <= (end > 0 ? end : n); ++r)
    if (!gaps(r)) v.push_back(r);
  return v;
}

struct ScanCase {
  const char *what;
  bool compressed;
  int32_t nbufs;
  // An end of 0 stands for the whole table; start is 1-based.
  int64_t start, end;
};

// End observations that fall inside a block and on deleted rows, in both modes.
TEST_F(HpScan, BlocksUpToTheEndObservation) {
  const int64_t n = 20000;
  da_fid_t *plain = create("plain", n, false, gaps);
  da_fid_t *packed = create("packed", n, true, gaps);
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(packed, nullptr);
  const ScanCase cases[] = {
      {"one buffer, whole table", false, 1, 1, 0},
      {"one buffer, end inside a block", false, 1, 1, 7777},
      {"one buffer, end on a deleted row", false, 1, 1, 7000},
      {"one buffer, from a later start", false, 1, 5000, 15001},
      {"two buffers, whole table", true, 2, 1, 0},
      {"two buffers, end inside a block", true, 2, 1, 7777},
      {"two buffers, end on a deleted row", true, 2, 1, 7000},
      {"two buffers, end in the deleted stretch", true, 2, 1, 1200},
  };
  for (const ScanCase &c : cases) {
    SCOPED_TRACE(c.what);
    hp_yoehdl_t t{};
    // The buffer limit is kept well below the size of the table so that the scan needs several
    // blocks, which is checked after the run.
    handle(t, c.compressed ? packed : plain, 64 * 1024);
    hp_scan_t *s = nullptr;
    ASSERT_EQ(hpscanopen(&t, 100, &s), 0);
    // The number of buffers follows from the table: the plain one is read with one buffer, the
    // compressed one with two.
    EXPECT_EQ(s->nbufs, c.nbufs);
    EXPECT_TRUE(s->obsarray);
    // The range is set on the open scan object, after hpscanopen and before run.
    s->start = c.start;
    s->end = c.end;
    Seen seen;
    seen.t = &t;
    EXPECT_EQ(s->run(s, take, &seen, nullptr), 0);
    EXPECT_EQ(hpscanclose(s), 0);
    // live cuts at the end and the erase below cuts at the start. For 5000 to 15001 this leaves
    // the undeleted rows between those two, both included.
    std::vector<int64_t> want = live(n, c.end);
    want.erase(std::remove_if(want.begin(), want.end(), [&](int64_t r) { return r < c.start; }), want.end());
    // Comparing the whole vectors catches lost, repeated and reordered rows at once. For end 7000,
    // which is deleted, the last row must be 6999.
    EXPECT_EQ(seen.obs, want);
    EXPECT_GT(seen.blocks, 1);
    EXPECT_TRUE(seen.gaps_ok);
  }
  EXPECT_EQ(darclos(plain), 0);
  EXPECT_EQ(darclos(packed), 0);
}

TEST_F(HpScan, StopFlagEndsTheScan) {
  da_fid_t *plain = create("plain", 20000, false, nullptr);
  da_fid_t *packed = create("packed", 20000, true, nullptr);
  for (da_fid_t *fid : {plain, packed}) {
    hp_yoehdl_t t{};
    handle(t, fid, 16 * 1024);
    hp_scan_t *s = nullptr;
    ASSERT_EQ(hpscanopen(&t, 1, &s), 0);
    Seen seen;
    seen.t = &t;
    seen.stop_at = 2;
    // The buffer count is printed on failure because it tells which of the two tables, and so
    // which mode, went wrong.
    EXPECT_EQ(s->run(s, take, &seen, nullptr), HP_SCAN_RC_STOPPED) << s->nbufs;
    // The routine asks for the stop in its second block, long before the table ends; a full count
    // would mean that the flag was ignored.
    EXPECT_LT(seen.obs.size(), 20000u);
    EXPECT_EQ(hpscanclose(s), 0);
  }
  EXPECT_EQ(darclos(plain), 0);
  EXPECT_EQ(darclos(packed), 0);
}

// A failing block routine ends the scan with its status; in two-buffer mode the reader stops and is joined.
TEST_F(HpScan, BlockRoutineFailureEndsTheScan) {
  da_fid_t *packed = create("packed", 20000, true, nullptr);
  hp_yoehdl_t t{};
  handle(t, packed, 16 * 1024);
  hp_scan_t *s = nullptr;
  ASSERT_EQ(hpscanopen(&t, 1, &s), 0);
  // The rest is about joining the reader, which needs the two-buffer mode, so the test ends here
  // if the table was opened otherwise.
  ASSERT_EQ(s->nbufs, 2);
  // A lambda without captures converts to the plain function pointer that run takes.
  auto fail = [](void *, int64_t, hp_scanblk_t *, int64_t) -> hs_rc_t { return hs_rc(0x80000999); };
  EXPECT_EQ(s->run(s, fail, nullptr, nullptr), hs_rc(0x80000999));
  // The failing status is also left in the scan's shared stop field, not just returned.
  EXPECT_EQ(s->stop.load(), hs_rc(0x80000999));
  EXPECT_EQ(hpscanclose(s), 0);
  EXPECT_EQ(darclos(packed), 0);
}

// A memory shortage halves the rows per buffer down to one I/O block; below that the open fails.
TEST_F(HpScan, MemoryShortageHalvesTheBuffers) {
  da_fid_t *fid = create("big", 200000, false, nullptr);
  hp_yoehdl_t t{};
  handle(t, fid, 64 * 1024 * 1024);
  hp_scan_t *s = nullptr;
  ASSERT_EQ(hpscanopen(&t, 200000, &s), 0);
  // The sizes of an open without shortage are the yardstick for the limits and row counts in the
  // table below.
  const int32_t full = s->bufrows;
  const size_t fullsize = s->areasize;
  EXPECT_EQ(hpscanclose(s), 0);
  // Halving twice must still leave more than one I/O block per buffer, otherwise the quarter case
  // could not succeed.
  ASSERT_GT(full, 4 * fid->rowsperbuf);
  struct Case {
    size_t limit;
    int32_t rows;  // expected rows per buffer, 0: the open fails
  };
  // One byte less than the full size refuses the first attempt and lets the half pass. A quarter
  // plus 64 bytes refuses both the full and the half size. A limit of 64 bytes refuses them all.
  const Case cases[] = {
      {fullsize - 1, full / 2},
      {fullsize / 4 + 64, full / 4},
      {64, 0},
  };
  for (const Case &c : cases) {
    g_alloc_limit = c.limit;
    hp_scan_alloc = limited_alloc;
    hs_rc_t rc = hpscanopen(&t, 200000, &s);
    // The normal allocator comes back before any assertion can leave the test, and the run below
    // uses it too.
    hp_scan_alloc = std::malloc;
    if (c.rows == 0) {
      EXPECT_EQ(rc, HP_SCAN_RC_NOMEM);
      // A failed open leaves nothing to close, so s is not touched here.
      continue;
    }
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(s->bufrows, c.rows);
    Seen seen;
    seen.t = &t;
    EXPECT_EQ(s->run(s, take, &seen, nullptr), 0);
    // Smaller buffers may change the number of blocks but must not lose a row.
    EXPECT_EQ(seen.obs.size(), 200000u);
    EXPECT_EQ(hpscanclose(s), 0);
  }
  EXPECT_EQ(darclos(fid), 0);
}

TEST_F(HpScan, EmptyTableAndStartBeyondTheEnd) {
  da_fid_t *empty = create("empty", 0, false, nullptr);
  da_fid_t *some = create("some", 50, true, nullptr);
  for (da_fid_t *fid : {empty, some}) {
    hp_yoehdl_t t{};
    handle(t, fid, 0);
    hp_scan_t *s = nullptr;
    ASSERT_EQ(hpscanopen(&t, 10, &s), 0);
    // 51 is the first observation past the 50 rows. The scan must end normally with nothing
    // delivered, just as on the empty table.
    if (fid == some) s->start = 51;
    Seen seen;
    seen.t = &t;
    EXPECT_EQ(s->run(s, take, &seen, nullptr), 0);
    EXPECT_TRUE(seen.obs.empty());
    EXPECT_EQ(hpscanclose(s), 0);
  }
  EXPECT_EQ(darclos(empty), 0);
  EXPECT_EQ(darclos(some), 0);
}

TEST_F(HpScan, KeptColumnPlan) {
  da_fid_t *fid = create("keep", 3, false, nullptr);
  hp_yoehdl_t t{};
  handle(t, fid, 0);
  xg_plan_t *plan = nullptr;
  EXPECT_EQ(hpkeepplan(&t, &plan), 0);
  EXPECT_EQ(plan, nullptr);  // nothing kept: no plan
  // As the checks below show, an entry holds the column number, its offset in the output, its type
  // and its length: column 2 goes to offset 0 and column 1 to offset 8.
  hp_keepcol_t keep[2] = {{2, 0, 1, 8}, {1, 8, 1, 8}};  // VAL first, then ID
  t.nkeep = 2;
  t.keep = keep;
  ASSERT_EQ(hpkeepplan(&t, &plan), 0);
  ASSERT_NE(plan, nullptr);
  // The two moves swap the columns' order, so they cannot be merged.
  EXPECT_EQ(xgmoves(plan)->count, 2);
  const double row[2] = {4, 12};
  double out[2] = {};
  xgtranrun(plan, row, out);
  // Input {4, 12} comes out as {12, 4}.
  EXPECT_EQ(out[0], 12);
  EXPECT_EQ(out[1], 4);
  // The plan belongs to the caller, who frees it after use.
  xmfreeobj(plan);
  // Adjacent moves become one; a bad type frees the plan.
  hp_keepcol_t both[2] = {{1, 0, 1, 8}, {2, 8, 1, 8}};
  t.keep = both;
  ASSERT_EQ(hpkeepplan(&t, &plan), 0);
  // Both columns keep their offsets, 0 to 0 and 8 to 8, so two moves of 8 bytes become one of 16.
  EXPECT_NE(std::string(xgtext(plan)).find("   __builtin_memcpy( baseto + 0, basefrom + 0, 16 );\n}"), std::string::npos)
      << xgtext(plan);
  xmfreeobj(plan);
  hp_keepcol_t bad[1] = {{1, 0, 3, 8}};
  t.nkeep = 1;
  t.keep = bad;
  EXPECT_EQ(hpkeepplan(&t, &plan), XG_RC_BADTYPE);
  // plan still held the address freed above, so a null here shows that the failing call resets the
  // caller's pointer.
  EXPECT_EQ(plan, nullptr);
  t.nkeep = 0;
  t.keep = nullptr;
  EXPECT_EQ(darclos(fid), 0);
}

}  // namespace
