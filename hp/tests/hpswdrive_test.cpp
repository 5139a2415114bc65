// The WHERE delivery threads end to end on a connection block over a real loopback connection: a table of
// 200,000 rows over three data directories with a hybrid index on k and a B-tree index on g made through
// index storage, opened and planned by the request methods, delivered by DriveEval's workers on a real
// data-path socket and read back by a client that expands run-length blocks. For 1 % and 50 % of the rows,
// with and without the indexes, with 1 and 8 workers, by units and by data partitions, the delivered
// (row number, row) multiset equals the brute-force answer; observation ranges that cut units deliver exactly
// their rows; the delivery's own contexts, a member with no strategy bits, and a WHERE false everywhere.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hpdlvinit.h"
#include "hpdomtest.h"
#include "hpfryoe.h"
#include "hpgetstart.h"
#include "hpgetterm.h"
#include "hpmreq.h"
#include "hpoeopn.h"
#include "hpoetest.h"
#include "hpsock.h"
#include "hpswby.h"
#include "hpswdrive.h"
#include "hpswtest.h"
#include "hpwhplan.h"
#include "hsrle.h"
#include "ixrowset.h"
#include "../../hs/tests/testopts.h"

namespace {

using hpdom::Assign;
using hpdom::Body;
using hpdom::Conn;
using hpdom::Reply;
using hpoe::Open;

constexpr int64_t kRows = 200000;
constexpr int64_t kUnit = 1024;
constexpr int64_t kPartRows = 16384;  // rows of one data partition: a whole number of units
constexpr int64_t kSortedRows = 50000;

int32_t ibe(const std::string &s, size_t at) { return static_cast<int32_t>(hptest::be32(s, at)); }

// The library directories and the two tables, made once for the suite: "P" with data partitions spread over
// three data directories, "U" in one partition; both with the hybrid index on k and the B-tree index on g;
// "H" as "U" with hybrid indexes on both (g = 4242 then holds a few units: a segment list).
struct Tables {
  datest::TmpDir tmp;
  std::string dir, datapath;
  bool ok = false;
  Tables() {
    dir = tmp.sub("lib");
    const std::string d1 = tmp.sub("d1"), d2 = tmp.sub("d2"), d3 = tmp.sub("d3");
    datapath = "('" + d1 + "' '" + d2 + "' '" + d3 + "')";
    datest::init();
    da_libparm_t lp;
    lp.path = dir;
    lp.datapath = datapath;
    da_lib_t *lib = nullptr;
    if (daoplib(&lp, &lib) < 0) return;
    ok = hpsw::make_table(lib, "P", kRows, kUnit, kPartRows * hpsw::kRowLen, true, 65536) == 0 &&
         hpsw::make_table(lib, "U", kRows, kUnit, 0, true, 65536) == 0 &&
         hpsw::make_table(lib, "S", kSortedRows, kUnit, 0, true, 65536, true) == 0 &&
         hpsw::make_table(lib, "H", kRows, kUnit, 0, true, 65536, false, "TESTER  ", IX_CR_HYBRID) == 0;
    (void)dafrlib(lib);
  }
};

Tables *tables = nullptr;

struct Delivered {
  hs_rc_t start = -1, term = -1;
  int32_t threads = 0;  // WHERE threads after the start
  hpsw::Got got;
  uint32_t state = 0;
  bool unnumbered = false;  // a parallel read: rows without their numbers
};

class DriveEvalTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (tables == nullptr) tables = new Tables;
  }
  Conn c;
  int32_t dom = 0;
  void SetUp() override {
    ASSERT_TRUE(tables->ok);
    c.c.gcb->maxwhthreads = 8;
    Assign a;
    a.path = tables->dir;
    a.datapath = tables->datapath;
    dom = c.assign(a);
    ASSERT_GT(dom, 0);
  }
  int32_t openin(const std::string &name) {
    Open o;
    o.dom = dom;
    o.name = name;
    const hpoe::Opened op = hpoe::open(c, o);
    const int rc = op.rc;
    const hpdom::Reply &r = op.reply;
    int32_t id = op.id;
    EXPECT_EQ(rc, HP_REQ_DONE);
    EXPECT_GT(id, 0) << std::hex << r.status();
    return id;
  }
  hp_yoehdl_t *handle(int32_t id) { return hpyoeget(c.c.gcb, id, "test", 0); }
  // YOEWSE with the stored tree; the outcome.
  int32_t wse(int32_t id, const std::string &tree) {
    Body b;
    b.i32(static_cast<uint32_t>(id)).i32(static_cast<uint32_t>(tree.size()));
    std::string body = b.b + tree;
    Body rest;
    rest.i32(0).i32(0);
    body += rest.b;
    EXPECT_EQ(c.call(YOEWSE, body), HP_REQ_DONE);
    Reply r = c.reply();
    EXPECT_EQ(r.kind(), 25) << std::hex << r.status();
    return r.kind() == 25 ? ibe(r.raw, 24) : -1;
  }
  void close(int32_t id) {
    ASSERT_EQ(c.call(YOECLS, hpoe::closebody(id)), HP_REQ_DONE);
    (void)c.reply();
  }
  // One delivery on a fresh data path: started, read to its end by the client, ended.
  Delivered deliver(hp_yoehdl_t *t, int32_t mode, int32_t options = 0) {
    Delivered d;
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    t->datasock = sv[0];
    d.state = t->wh_state;
    d.start = hpgetstart(t, mode, options);
    d.threads = t->wh_threads;
    // A parallel read sends its rows without numbers: each row is known by its ID column.
    d.unnumbered = d.start == 0 && (t->state & HP_OS_ROWSMODE2) != 0;
    if (d.start == 0) d.got = hpsw::readblocks(sv[1], hpsw::kRowLen, d.unnumbered);
    if (d.unnumbered) {
      for (auto &[num, row] : d.got.rows) {
        double id = 0;
        std::memcpy(&id, row.data(), 8);
        num = static_cast<int64_t>(id);
      }
    }
    ::close(sv[1]);
    d.term = hpgetterm(t);
    if (t->datasock == sv[0]) {
      ::close(sv[0]);
      t->datasock = -1;
    }
    return d;
  }
};

using Pred = std::function<bool(int64_t)>;

std::vector<std::pair<int64_t, std::string>> expect(int64_t first, int64_t last, const Pred &p) {
  std::vector<std::pair<int64_t, std::string>> v;
  for (int64_t r = first; r <= last; ++r) {
    if (p(r)) v.emplace_back(r, hpsw::row_of(r));
  }
  return v;
}

// Compares without order (blocks of several workers interleave) and says where they differ.
::testing::AssertionResult same(std::vector<std::pair<int64_t, std::string>> got,
                                const std::vector<std::pair<int64_t, std::string>> &want) {
  std::sort(got.begin(), got.end());
  if (got == want) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  auto r = ::testing::AssertionFailure() << got.size() << " rows delivered, " << want.size() << " wanted; first difference at "
                                         << i;
  if (i < got.size()) r << ": delivered row " << got[i].first;
  if (i < want.size()) r << ", wanted row " << want[i].first;
  return r;
}

}  // namespace

TEST_F(DriveEvalTest, DeliveredRowsEqualBruteForce) {
  struct Case {
    const char *what;
    const char *table;
    int kind;           // WH_CLT or WH_CEQ on k, or WH_CEQ on g
    const char *col;
    double value;
    bool index;
    int32_t threads;
    uint32_t strategy;  // the strategy bit the plan must hold
    Pred pred;
    bool keyorder = false;  // plan for reading in key order (EVAL3 for one equality, EVAL4 for single columns)
  };
  const Pred k1 = [](int64_t r) { return hpsw::kval(r) < 10; };
  const Pred k50 = [](int64_t r) { return hpsw::kval(r) < 500; };
  const Pred g = [](int64_t r) { return hpsw::gval(r) == 4242; };
  const Case cases[] = {
      {"1 %, index, 1 worker, partitions", "P", WH_CLT, "K", 10, true, 1, EVAL1, k1},
      {"1 %, index, 8 workers, partitions", "P", WH_CLT, "K", 10, true, 8, EVAL1, k1},
      {"50 %, index, 8 workers, partitions", "P", WH_CLT, "K", 500, true, 8, 0, k50},
      {"1 %, no index, 1 worker, partitions", "P", WH_CLT, "K", 10, false, 1, EVAL2, k1},
      {"1 %, no index, 8 workers, partitions", "P", WH_CLT, "K", 10, false, 8, EVAL2, k1},
      {"50 %, no index, 8 workers, partitions", "P", WH_CLT, "K", 500, false, 8, EVAL2, k50},
      {"50 %, no index, 1 worker, units", "U", WH_CLT, "K", 500, false, 1, EVAL2, k50},
      {"50 %, no index, 8 workers, units", "U", WH_CLT, "K", 500, false, 8, EVAL2, k50},
      {"1 %, index, 8 workers, units", "U", WH_CLT, "K", 10, true, 8, EVAL1, k1},
      {"50 %, index, 1 worker, units", "U", WH_CLT, "K", 500, true, 1, 0, k50},
      {"g = 4242, B-tree index, 1 worker, partitions", "P", WH_CEQ, "G", 4242, true, 1, EVAL1, g},
      {"g = 4242, B-tree index, 1 worker, units", "U", WH_CEQ, "G", 4242, true, 1, EVAL1, g},
      // Several workers' views of one B-tree share its record of the image pages already checked.
      {"g = 4242, B-tree index, 8 workers, partitions", "P", WH_CEQ, "G", 4242, true, 8, EVAL1, g},
      {"g < 3000, B-tree index, 8 workers, units", "U", WH_CLT, "G", 3000, true, 8, 0,
       [](int64_t r) { return hpsw::gval(r) < 3000; }},
      {"k = 7, index in key order, 8 workers", "P", WH_CEQ, "K", 7, true, 8, EVAL3,
       [](int64_t r) { return hpsw::kval(r) == 7; }, true},
      {"k = 7, index in key order, 1 worker", "U", WH_CEQ, "K", 7, true, 1, EVAL3,
       [](int64_t r) { return hpsw::kval(r) == 7; }, true},
      {"1 %, one row-id set, 8 workers", "P", WH_CLT, "K", 10, true, 8, EVAL4, k1, true},
      {"50 %, one row-id set, 1 worker", "U", WH_CLT, "K", 500, true, 1, EVAL4, k50, true},
  };
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.what);
    const int32_t id = openin(cs.table);
    ASSERT_GT(id, 0);
    hp_yoehdl_t *t = handle(id);
    t->wh_threads = cs.threads;
    if (!cs.index) t->state |= HP_OS_NOINDEX;
    if (cs.keyorder) t->wh_options |= 0x1;
    const bool k = cs.col[0] == 'K';
    hpsw::Stored st(cs.kind, cs.col, k ? 2 : 3, k ? 8 : 16, cs.value);
    ASSERT_GE(wse(id, st.text()), 0);
    if (cs.strategy != 0) {
      EXPECT_NE(t->wh_state & cs.strategy, 0u) << std::hex << t->wh_state;
    }
    const Delivered d = deliver(t, 0);
    ASSERT_EQ(d.start, 0) << std::hex << d.start;
    EXPECT_EQ(d.term, 0) << std::hex << d.term;
    EXPECT_TRUE(d.got.eod);
    EXPECT_FALSE(d.got.bad);
    EXPECT_TRUE(same(d.got.rows, expect(1, kRows, cs.pred))) << "state " << std::hex << d.state;
    close(id);
  }
}

// A member whose segment list holds fewer units than there are WHERE threads asks for one worker per listed
// unit, and the units its workers take without the unit mutex are exactly the listed ones: every qualifying
// row once, also when the observation range starts and ends inside listed units.
TEST_F(DriveEvalTest, SegmentListUnitsFewerThanWorkers) {
  const Pred g = [](int64_t r) { return hpsw::gval(r) == 4242; };
  struct Case {
    const char *what;
    int64_t first, last;  // observation range (0: the whole table)
    int32_t demand;
  };
  // g = 4242 holds rows 17522 (unit 17) and 117522 (unit 114). Two listed units ask for one worker: a
  // member asks for a worker per 64 listed units at most, never for more than it has units.
  const Case cases[] = {
      {"whole table", 0, 0, 1},
      {"a range that starts and ends inside the listed units", 17500, 117600, 1},
      {"a range inside the listed units that leaves out their rows", 17523, 117521, 1},
      {"a range without a listed unit", 20000, 100000, 0},
  };
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.what);
    const int32_t id = openin("H");
    ASSERT_GT(id, 0);
    hp_yoehdl_t *t = handle(id);
    t->wh_threads = 8;
    hpsw::Stored st(WH_CEQ, "G", 3, 16, 4242);
    ASSERT_GE(wse(id, st.text()), 0);
    ASSERT_NE(t->wh_state & EVAL1, 0u) << std::hex << t->wh_state;
    ASSERT_NE(t->wh_state & WH_SEGLIST, 0u) << std::hex << t->wh_state;
    t->wh_threads = 8;  // the planning lowers it for a short segment list
    t->obs_first = cs.first;
    t->obs_last = cs.last;
    const int64_t first = cs.first > 0 ? cs.first : 1, last = cs.last > 0 ? cs.last : kRows;
    // The plan of the member: the listed units are those of its range that hold a qualifying row.
    ASSERT_EQ(hpwhcrange(t), 0);
    auto *c = static_cast<hp_whctx_t *>(t->wherectx);
    hp_whctx_t &m = c[t->wh_first_member];
    int32_t demand = 0, falses = 0;
    t->dlv_units_n = 0;
    ASSERT_EQ(hpswmplan(t, &m, &demand, &falses), 0);
    ASSERT_EQ(m.workkind, HP_WK_UNIT);
    ASSERT_NE(m.units_listed, 0);
    std::vector<int32_t> listed(t->dlv_units + m.units_at, t->dlv_units + m.units_at + m.units_n), want;
    for (int64_t r = (first - 1) / kUnit * kUnit + 1; r <= kRows && (r - 1) / kUnit <= (last - 1) / kUnit; ++r)
      if (g(r) && (want.empty() || want.back() != (r - 1) / kUnit)) want.push_back(static_cast<int32_t>((r - 1) / kUnit));
    EXPECT_EQ(listed, want);
    EXPECT_EQ(demand, cs.demand);
    const Delivered d = deliver(t, 0);
    ASSERT_EQ(d.start, 0) << std::hex << d.start;
    EXPECT_EQ(d.term, 0) << std::hex << d.term;
    EXPECT_TRUE(d.got.eod);
    EXPECT_FALSE(d.got.bad);
    EXPECT_TRUE(same(d.got.rows, expect(first, last, g)));
    // A second delivery of the same plan lists the same units and delivers the same rows.
    t->wh_threads = 8;
    const Delivered again = deliver(t, 0);
    ASSERT_EQ(again.start, 0) << std::hex << again.start;
    EXPECT_EQ(again.term, 0) << std::hex << again.term;
    EXPECT_TRUE(again.got.eod);
    EXPECT_FALSE(again.got.bad);
    EXPECT_TRUE(same(again.got.rows, expect(first, last, g))) << "second delivery";
    close(id);
  }
}

// Observation ranges that start and end inside units deliver exactly their rows, under index evaluation by
// units and by partitions, row-id batches in key order and row scans.
TEST_F(DriveEvalTest, ObservationRangesThatCutUnits) {
  struct Case {
    const char *what;
    const char *table;
    bool index;
    int32_t threads;
    int64_t first, last;
  } cases[] = {
      {"index by partitions", "P", true, 8, 1500, 70001},
      {"index by units", "U", true, 8, 1023, 1025},
      {"index, one worker", "P", true, 1, 16385, 199999},
      {"scan by partitions", "P", false, 8, 777, 150000},
      {"scan by units", "U", false, 8, 2049, 99999},
      {"scan inside one unit", "U", false, 1, 5000, 5003},
  };
  const Pred k1 = [](int64_t r) { return hpsw::kval(r) < 10; };
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.what);
    const int32_t id = openin(cs.table);
    ASSERT_GT(id, 0);
    hp_yoehdl_t *t = handle(id);
    t->wh_threads = cs.threads;
    if (!cs.index) t->state |= HP_OS_NOINDEX;
    hpsw::Stored st(WH_CLT, "K", 2, 8, 10);
    ASSERT_GE(wse(id, st.text()), 0);
    t->obs_first = cs.first;
    t->obs_last = cs.last;
    const Delivered d = deliver(t, 0);
    ASSERT_EQ(d.start, 0) << std::hex << d.start;
    EXPECT_EQ(d.term, 0) << std::hex << d.term;
    EXPECT_TRUE(d.got.eod);
    EXPECT_TRUE(same(d.got.rows, expect(cs.first, cs.last, k1))) << "state " << std::hex << d.state;
    close(id);
  }
  // Row-id batches in key order (EVAL3) and from one row-id set (EVAL4) over a range.
  struct Batch {
    const char *what;
    hpsw::Stored where;
    uint32_t strategy;
    Pred pred;
  } batches[] = {
      {"key order", hpsw::Stored(WH_CEQ, "K", 2, 8, 7), EVAL3, [](int64_t r) { return hpsw::kval(r) == 7; }},
      {"one row-id set", hpsw::Stored(WH_CLT, "K", 2, 8, 10), EVAL4, k1},
  };
  for (const Batch &b : batches) {
    SCOPED_TRACE(b.what);
    const int32_t id = openin("P");
    hp_yoehdl_t *t = handle(id);
    t->wh_threads = 8;
    t->wh_options |= 0x1;
    ASSERT_GE(wse(id, b.where.text()), 0);
    EXPECT_NE(t->wh_state & b.strategy, 0u) << std::hex << t->wh_state;
    t->obs_first = 30001;
    t->obs_last = 170000;
    const Delivered d = deliver(t, 0);
    ASSERT_EQ(d.start, 0);
    EXPECT_EQ(d.term, 0) << std::hex << d.term;
    EXPECT_TRUE(same(d.got.rows, expect(30001, 170000, b.pred)));
    close(id);
  }
}

// The contexts DriveEval makes itself (no WHERE, first observation -1), a WHERE true everywhere, a member
// planned with none of the strategy bits (read in full and evaluated row by row with its index part, never
// left out), and a WHERE false everywhere (no worker, only the end-of-data word).
TEST_F(DriveEvalTest, ContextsAndMembersWithoutStrategy) {
  const Pred all = [](int64_t) { return true; };
  const Pred k1 = [](int64_t r) { return hpsw::kval(r) < 10; };
  {
    SCOPED_TRACE("no WHERE, the delivery's own contexts");
    const int32_t id = openin("P");
    hp_yoehdl_t *t = handle(id);
    t->wh_threads = 8;
    t->obs_first = 99;
    const Delivered d = deliver(t, HP_GS_MODE2);
    ASSERT_EQ(d.start, 0) << std::hex << d.start;
    EXPECT_EQ(d.term, 0) << std::hex << d.term;
    EXPECT_TRUE(d.got.eod);
    EXPECT_TRUE(d.unnumbered);
    EXPECT_FALSE(d.got.bad) << "blocks of whole unnumbered rows";
    EXPECT_TRUE(same(d.got.rows, expect(99, kRows, all)));
    EXPECT_EQ(t->wherectx, nullptr);  // made by the delivery, freed at its end
    close(id);
  }
  {
    SCOPED_TRACE("a member with no strategy bits");
    const int32_t id = openin("P");
    hp_yoehdl_t *t = handle(id);
    t->wh_threads = 8;
    hpsw::Stored st(WH_CLT, "K", 2, 8, 10);
    ASSERT_GE(wse(id, st.text()), 0);
    auto *m = static_cast<hp_whctx_t *>(t->wherectx);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(m[0].wh_status & EVAL1, 0u);
    m[0].wh_status &= ~(EVAL1 | EVAL2 | EVAL3 | EVAL4 | WH_SEGLIST);
    t->wh_state &= ~(EVAL1 | EVAL2 | EVAL3 | EVAL4 | WH_SEGLIST);
    const Delivered d = deliver(t, HP_GS_MODE2);
    ASSERT_EQ(d.start, 0) << std::hex << d.start;
    EXPECT_EQ(d.term, 0) << std::hex << d.term;
    EXPECT_TRUE(d.got.eod);
    EXPECT_TRUE(same(d.got.rows, expect(1, kRows, k1)));
    close(id);
  }
  {
    SCOPED_TRACE("a WHERE false everywhere, 8 threads");
    const int32_t id = openin("U");
    hp_yoehdl_t *t = handle(id);
    t->wh_threads = 8;
    hpsw::Stored st(WH_CLT, "K", 2, 8, 10);
    ASSERT_GE(wse(id, st.text()), 0);
    auto *m = static_cast<hp_whctx_t *>(t->wherectx);
    m[0].wh_status = WH_ALWAYS_FALSE;
    t->wh_state = WH_ALWAYS_FALSE;
    const Delivered d = deliver(t, HP_GS_MODE2);
    ASSERT_EQ(d.start, 0) << std::hex << d.start;
    EXPECT_EQ(d.term, 0) << std::hex << d.term;
    EXPECT_TRUE(d.got.eod);
    EXPECT_EQ(d.got.blocks, 0);
    close(id);
  }
}

// The segment clip of a unit's row-id set: rows before the range's start in its first unit and after its end
// in its last unit go; other units and a range that covers the member stay whole.
TEST(DriveEvalClip, ObservationClipOfAUnitSet) {
  struct Case {
    const char *what;
    int64_t rows, first, last, unit;
    int64_t keepfrom, keepto;  // rows of the unit that stay
  } cases[] = {
      {"first unit cut at its start", 1000, 70, 1000, 1, 70, 128},
      {"last unit cut at its end", 1000, 1, 100, 1, 65, 100},
      {"one unit cut at both ends", 1000, 10, 20, 0, 10, 20},
      {"a middle unit stays whole", 1000, 10, 900, 5, 321, 384},
      {"the member's last, partial unit", 1000, 1, 1000, 15, 961, 1000},
  };
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.what);
    ix_rowset_t *s = nullptr;
    ASSERT_EQ(ixslnew(&s), 0);
    const int64_t lo = cs.unit * 64 + 1, hi = std::min((cs.unit + 1) * 64, cs.rows);
    for (int64_t r = lo; r <= hi; ++r) ASSERT_EQ(ixsladd(s, r, 64), 0);
    const int64_t range[2] = {cs.first, cs.last};
    hpswobsclip(cs.rows, 64, range, cs.unit, s);
    std::vector<int64_t> got(128);
    int32_t n = 128;
    ixslrewind(s);
    (void)ixslnext(s, got.data(), &n);
    got.resize(static_cast<size_t>(n));
    std::vector<int64_t> want;
    for (int64_t r = std::max(lo, cs.keepfrom); r <= std::min(hi, cs.keepto); ++r) want.push_back(r);
    EXPECT_EQ(got, want);
    ixslfree(s);
  }
}

// Merged group-by results: the output row of every record (at the layout's offset, of its length) goes into
// the send area; every full block is sent, the last partial block at the end; rows carry no row numbers.
TEST_F(DriveEvalTest, GroupByResultsAreSentInBlocks) {
  const int32_t id = openin("U");
  ASSERT_GT(id, 0);
  hp_yoehdl_t *t = handle(id);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  t->datasock = sv[0];
  hp_dlvthr_t *st = nullptr;
  ASSERT_EQ(hpdlvinit(t, HP_DT_NOEXIT, &st), 0);
  // The group-by's geometry: 16-byte output rows, 4 to a block.
  st->flags &= ~HP_DT_ROWNUM;
  st->stride = 16;
  st->rows_per_send = 4;
  const int32_t geometry[2] = {8, 16};
  std::string records;
  for (int i = 0; i < 10; ++i) records += std::string(8, '#') + std::string(16, static_cast<char>('a' + i));
  hpsw::Got got;
  std::thread client([&] { got = hpsw::readblocks(sv[1], 16, true); });
  EXPECT_EQ(hpswgbrows(records.data(), 7, geometry, st), 0);
  EXPECT_EQ(hpswgbrows(records.data() + 7 * 24, 3, geometry, st), 0);
  EXPECT_EQ(hpdlvflush(st), 0);
  EXPECT_EQ(hpdpeod(t), 0);
  client.join();
  EXPECT_TRUE(got.eod);
  EXPECT_EQ(got.blocks, 3);
  ASSERT_EQ(got.rows.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(got.rows[static_cast<size_t>(i)].second, std::string(16, static_cast<char>('a' + i)));
  st->flags &= ~HP_DT_PREPARED;  // ended normally
  hpdlvexit(st);
  EXPECT_EQ(t->dlv_stop.load(), 0);
  ::close(sv[1]);
  if (t->datasock == sv[0]) {
    ::close(sv[0]);
    t->datasock = -1;
  }
  close(id);
}

// A stop in the middle of a delivery: the workers end at their next unit or window with 0x8000033e, which
// hpgetterm returns; no end-of-data word is sent, and every row that did arrive is whole and right.
TEST_F(DriveEvalTest, StopInMidDelivery) {
  const int32_t id = openin("P");
  ASSERT_GT(id, 0);
  hp_yoehdl_t *t = handle(id);
  t->wh_threads = 8;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  t->datasock = sv[0];
  std::atomic<int> first{0};
  std::vector<std::pair<int64_t, std::string>> rows;
  bool eod = false, whole = true;
  const size_t stride = hpsw::kRowLen;  // a parallel read: rows without their numbers
  std::thread client([&] {
    // Every block is acknowledged; the first acknowledgement waits until the stop has been raised.
    for (;;) {
      const std::string w = hptest::readn(sv[1], 4);
      if (w.size() != 4) return;
      const int32_t L = hptest::le32(w, 0);
      if (L == 0) {
        eod = true;
        return;
      }
      std::string b = hptest::readn(sv[1], static_cast<size_t>(L > 0 ? L : -L));
      if (L > 0) {
        std::string out(1 << 20, '\0');
        const int64_t k = hsrle(1, &out[0], b.data(), static_cast<int64_t>(out.size()), static_cast<int64_t>(b.size()));
        out.resize(static_cast<size_t>(k > 0 ? k : 0));
        b = out;
      }
      if (b.size() % stride != 0) whole = false;
      for (size_t at = 0; at + stride <= b.size(); at += stride) {
        double id = 0;
        std::memcpy(&id, b.data() + at, 8);
        rows.emplace_back(static_cast<int64_t>(id), b.substr(at, hpsw::kRowLen));
      }
      if (first.exchange(1) == 0) {
        while (t->dlv_stop.load() == 0) std::this_thread::yield();
      }
      const char ack = 0;
      if (send(sv[1], &ack, 1, MSG_NOSIGNAL) != 1) return;
    }
  });
  ASSERT_EQ(hpgetstart(t, HP_GS_MODE2, HP_GS_ACK), 0);
  while (first.load() == 0) std::this_thread::yield();
  const hs_rc_t rc = hpgetterm(t);
  // The acknowledged stream is in step after the stop: its data socket stays for the next stream. Its end
  // of sending lets the client see the end of the stream.
  EXPECT_EQ(t->datasock, sv[0]);
  ::shutdown(sv[0], SHUT_WR);
  client.join();
  EXPECT_EQ(static_cast<uint32_t>(rc), 0x8000033eu);
  EXPECT_FALSE(eod);
  EXPECT_TRUE(whole);
  EXPECT_GT(rows.size(), 0u);
  EXPECT_LT(rows.size(), static_cast<size_t>(kRows));
  for (const auto &r : rows) {
    ASSERT_EQ(r.second, hpsw::row_of(r.first)) << "row " << r.first;
  }
  EXPECT_EQ(t->dlv_stop.load(), 0);
  ::close(sv[1]);
  if (t->datasock == sv[0]) {
    ::close(sv[0]);
    t->datasock = -1;
  }
  close(id);
}

// The thread rule of an EVAL1 delivery on a table that records its sort order: setting 0 and setting 1 use one
// WHERE thread (1 also notes the serial evaluation for the close), setting 2 one thread only when the request
// keeps the sort order; with one thread the rows arrive in the stored order.
TEST_F(DriveEvalTest, ThreadRuleOnASortedTable) {
  struct Case {
    int32_t setting, options, threads;
    bool noted;
  } cases[] = {
      {0, 0, 1, false},
      {1, 0, 1, true},
      {2, HP_GS_KEEPSORT, 1, false},
      {2, 0, 8, false},
  };
  const Pred k1 = [](int64_t r) { return hpsw::kval(r) < 10; };
  for (const Case &cs : cases) {
    SCOPED_TRACE("setting " + std::to_string(cs.setting) + " options " + std::to_string(cs.options));
    const int32_t id = openin("S");
    ASSERT_GT(id, 0);
    hp_yoehdl_t *t = handle(id);
    t->wh_threads = 8;
    t->ev1_threads = cs.setting;
    hpsw::Stored st(WH_CLT, "K", 2, 8, 10);
    ASSERT_GE(wse(id, st.text()), 0);
    ASSERT_NE(t->wh_state & EVAL1, 0u) << std::hex << t->wh_state;
    const Delivered d = deliver(t, 0, cs.options);
    ASSERT_EQ(d.start, 0) << std::hex << d.start;
    EXPECT_EQ(d.term, 0) << std::hex << d.term;
    EXPECT_EQ(d.threads, cs.threads);
    EXPECT_EQ((t->state & HP_OS_WARN36F) != 0, cs.noted);
    EXPECT_TRUE(d.got.eod);
    if (cs.threads == 1) {
      EXPECT_TRUE(std::is_sorted(d.got.rows.begin(), d.got.rows.end())) << "the stored order";
    }
    EXPECT_TRUE(same(d.got.rows, expect(1, kSortedRows, k1)));
    close(id);
  }
}

// One ascending BY request on k (1,000 values, 200 rows each) over 200,000 rows served by every way that
// applies to a plain table: the parallel sort with 1 and 8 workers (runs of one block, so every sorter
// spills; and with a SORTSIZE budget smaller than a block for all workers), with a WHERE selecting every
// second row, and through the index on k. Each delivers exactly the rows in BY order, ties in table order.
TEST_F(DriveEvalTest, ByOrderOfEveryWayIsTheSame) {
  struct Case {
    const char *what;
    const char *table;
    int32_t threads;
    int32_t options;     // HP_GS_NOBYINDEX: sort even where an index gives the order
    double sortsize;     // SORTSIZE option (0: none)
    int32_t maxsort;     // MAXSORTTHREADS option (0: none)
    bool where;          // WHERE k < 500 (only the rows that satisfy it)
    void *(*driver)(void *);
  } cases[] = {
      {"sort, 1 worker", "P", 1, HP_GS_NOBYINDEX, 0, 0, false, DriveEval},
      {"sort, 8 workers", "P", 8, HP_GS_NOBYINDEX, 0, 0, false, DriveEval},
      {"sort, 8 workers, SORTSIZE below a block", "U", 8, HP_GS_NOBYINDEX, 20000, 0, false, DriveEval},
      {"sort, MAXSORTTHREADS 1", "P", 8, HP_GS_NOBYINDEX, 0, 1, false, DriveEval},
      {"index on k", "P", 8, 0, 0, 0, false, hpswbix},
      {"WHERE k < 500, 8 workers sorting", "P", 8, 0, 0, 0, true, DriveEval},
  };
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.what);
    vorntest::Options opts;
    opts.yes("NOBYINDEX", false);
    if (cs.sortsize > 0) opts.dbl("SORTSIZE", cs.sortsize);
    if (cs.maxsort > 0) opts.num("MAXSORTTHREADS", cs.maxsort);
    const int32_t id = openin(cs.table);
    ASSERT_GT(id, 0);
    hp_yoehdl_t *t = handle(id);
    t->wh_threads = cs.threads;
    t->xferrows = 1000;
    if (cs.where) {
      hpsw::Stored st(WH_CLT, "K", 2, 8, 500);
      t->state |= HP_OS_NOINDEX;
      ASSERT_GE(wse(id, st.text()), 0);
    }
    Body ord;
    ord.i32(static_cast<uint32_t>(id)).i32(1).i32(4);
    const int32_t key = 2;
    ord.b.append(reinterpret_cast<const char *>(&key), 4);
    ASSERT_EQ(c.call(YOEORD, ord.b), HP_REQ_DONE);
    ASSERT_EQ(c.reply().kind(), 24);
    const Delivered d = deliver(t, 0, cs.options);
    ASSERT_EQ(d.start, 0) << std::hex << d.start;
    EXPECT_EQ(t->dlv_entry, cs.driver);
    EXPECT_EQ(d.term, 0) << std::hex << d.term;
    EXPECT_TRUE(d.got.eod);
    EXPECT_FALSE(d.got.bad);
    std::vector<std::pair<int64_t, std::string>> want =
        expect(1, kRows, [&](int64_t r) { return !cs.where || hpsw::kval(r) < 500; });
    std::stable_sort(want.begin(), want.end(), [](const auto &a, const auto &b) {
      return hpsw::kval(a.first) < hpsw::kval(b.first);
    });
    ASSERT_EQ(d.got.rows.size(), want.size());
    size_t i = 0;
    while (i < want.size() && d.got.rows[i] == want[i]) ++i;
    EXPECT_EQ(i, want.size()) << "first row out of place: " << i << ", delivered row "
                              << (i < want.size() ? d.got.rows[i].first : 0) << ", wanted "
                              << (i < want.size() ? want[i].first : 0);
    close(id);
  }
}

// One plan delivered again and again: a second and a third delivery of the same open table with the clause
// set once, and one after the clause is set again, each deliver exactly the qualifying rows, by index
// evaluation per unit and per partition (a hybrid index's pre-evaluated rows are given once per gathering),
// with a segment list, through a B-tree, by row-id batches in key order and by row scans.
TEST_F(DriveEvalTest, RepeatedDeliveriesOfOnePlan) {
  struct Case {
    const char *what;
    const char *table;
    int kind;
    const char *col;
    double value;
    bool index;
    int32_t threads;
    bool keyorder;
    uint32_t strategy;
    Pred pred;
  };
  const Pred k1 = [](int64_t r) { return hpsw::kval(r) < 10; };
  const Pred g = [](int64_t r) { return hpsw::gval(r) == 4242; };
  const Pred k7 = [](int64_t r) { return hpsw::kval(r) == 7; };
  const Case cases[] = {
      {"segment list, hybrid index, 8 workers", "H", WH_CEQ, "G", 4242, true, 8, false, EVAL1 | WH_SEGLIST, g},
      {"segment list, hybrid index, 1 worker", "H", WH_CEQ, "G", 4242, true, 1, false, EVAL1 | WH_SEGLIST, g},
      {"hybrid index by units, 8 workers", "U", WH_CLT, "K", 10, true, 8, false, EVAL1, k1},
      {"hybrid index by partitions, 8 workers", "P", WH_CLT, "K", 10, true, 8, false, EVAL1, k1},
      {"hybrid index by partitions, 1 worker", "P", WH_CLT, "K", 10, true, 1, false, EVAL1, k1},
      {"B-tree index by units, 1 worker", "U", WH_CEQ, "G", 4242, true, 1, false, EVAL1, g},
      {"B-tree index by partitions, 8 workers", "P", WH_CEQ, "G", 4242, true, 8, false, EVAL1, g},
      {"row-id batches in key order, 8 workers", "P", WH_CEQ, "K", 7, true, 8, true, EVAL3, k7},
      {"row-id batches in key order, 1 worker", "U", WH_CEQ, "K", 7, true, 1, true, EVAL3, k7},
      {"one row-id set, 8 workers", "P", WH_CLT, "K", 10, true, 8, true, EVAL4, k1},
      {"scan by partitions", "P", WH_CLT, "K", 10, false, 8, false, EVAL2, k1},
      {"scan by units", "U", WH_CLT, "K", 10, false, 8, false, EVAL2, k1},
  };
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.what);
    const int32_t id = openin(cs.table);
    ASSERT_GT(id, 0);
    hp_yoehdl_t *t = handle(id);
    if (!cs.index) t->state |= HP_OS_NOINDEX;
    if (cs.keyorder) t->wh_options |= 0x1;
    const bool k = cs.col[0] == 'K';
    hpsw::Stored st(cs.kind, cs.col, k ? 2 : 3, k ? 8 : 16, cs.value);
    // Deliveries 0 to 2 of the clause set once, delivery 3 after it is set again.
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(round);
      if (round == 0 || round == 3) {
        t->wh_threads = cs.threads;
        ASSERT_GE(wse(id, st.text()), 0);
        ASSERT_EQ(t->wh_state & cs.strategy, cs.strategy) << std::hex << t->wh_state;
      }
      const Delivered d = deliver(t, 0);
      ASSERT_EQ(d.start, 0) << std::hex << d.start;
      EXPECT_EQ(d.term, 0) << std::hex << d.term;
      EXPECT_TRUE(d.got.eod);
      EXPECT_FALSE(d.got.bad);
      EXPECT_TRUE(same(d.got.rows, expect(1, kRows, cs.pred))) << "state " << std::hex << d.state;
    }
    close(id);
  }
}
