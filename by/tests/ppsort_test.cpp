// The parallel sort object over real tables: several key lists (ascending, descending with row copies,
// presorted) sorted in one pass within a budget small enough to spill, every list in order with ties in row
// order and each row once; the stop word set from the delivery; a run file cut short while the outputs merge;
// the planning edge cases and the key list capacity.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "../../sda/tests/dacdf_test.h"
#include "../../sda/tests/datest.h"
#include "daiocb.h"
#include "daliom.h"
#include "dariom.h"
#include "hsglobal.h"
#include "hsnls.h"
#include "hsopt.h"
#include "optdef.h"
#include "../../hs/tests/testopts.h"
#include "ppsort.h"

namespace fs = std::filesystem;

namespace {

using vorntest::Options;

// Rows: ID (numeric, the row number), K (numeric, few values), G (numeric), NAME (character 6).
constexpr int32_t kRowLen = 30;
constexpr int32_t kPos[4] = {0, 8, 16, 24}, kLen[4] = {8, 8, 8, 6};
struct Row {
  double id, k, g;
  char name[6];
};

std::vector<Row> make_rows(int64_t n, uint32_t seed) {
  std::mt19937 r(seed);
  static const char *names[] = {"delta ", "alpha ", "bravo ", "      ", "charli"};
  std::vector<Row> v(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    Row &x = v[static_cast<size_t>(i)];
    x.id = static_cast<double>(i + 1);
    x.k = static_cast<double>(r() % 1000);
    x.g = static_cast<double>(static_cast<int>(r() % 200) - 100) / 4;
    std::memcpy(x.name, names[r() % 5], 6);
  }
  return v;
}

// What a list delivered: row numbers in delivery order.
struct Got {
  std::vector<int64_t> rows;
  int32_t rowidoff = 0;
  bool host = false;
  int batches = 0;
  int after_stop = 0;
  std::atomic<int32_t> *stop = nullptr;
  int stop_at = 0;             // sets the stop word at this batch
  std::string cut_dir;         // cuts every run file of this directory at the first batch
  int32_t rowoff = -1;         // row copy: its ID is checked against the row number
  int bad_copies = 0;
};

hs_rc_t deliver(pps_parms_t *, pps_keylist_t *kl, const unsigned char *e, int64_t n, int32_t zero) {
  Got *g = static_cast<Got *>(kl->data);
  EXPECT_EQ(zero, 0);
  if (g->stop != nullptr && g->stop->load() != 0) ++g->after_stop;
  ++g->batches;
  for (int64_t i = 0; i < n; ++i) {
    const unsigned char *x = e + i * kl->entlen;
    uint64_t row = 0;
    if (g->host) {
      std::memcpy(&row, x + g->rowidoff, 8);
    } else {
      for (int b = 0; b < 8; ++b) row = row << 8 | x[g->rowidoff + b];
    }
    g->rows.push_back(static_cast<int64_t>(row));
    if (g->rowoff >= 0) {
      double id = 0;
      std::memcpy(&id, x + g->rowoff, 8);
      if (id != static_cast<double>(row)) ++g->bad_copies;
    }
  }
  if (g->batches == g->stop_at) g->stop->store(1);
  if (g->batches == 1 && !g->cut_dir.empty()) {
    for (auto &f : fs::directory_iterator(g->cut_dir)) fs::resize_file(f.path(), 0);
  }
  return 0;
}

class Pps : public datest::LibTest {
 protected:
  void SetUp() override {
    datest::LibTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(hsgblinit(), 0);
    work = tmp.sub("work");
    opts.text("WORKPATH", work);
  }
  da_fid_t *create(const char *name, const std::vector<Row> &rows) {
    static const char *names[4] = {"ID", "K", "G", "NAME"};
    da_namestr_t v[4];
    for (int i = 0; i < 4; ++i) {
      dataset::column(v[i], names[i], i == 3 ? DA_VT_CHAR : DA_VT_NUM, kPos[i], kLen[i], i + 1);
    }
    da_openreq_t r = datest::request(name, 1);
    da_fid_t *fid = nullptr;
    EXPECT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    if (fid == nullptr) return nullptr;
    EXPECT_EQ(dadefvars(fid, 4, v), 0);
    da_iocb_t *cb = nullptr;
    EXPECT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS, &cb), 0);
    const int32_t batch = 1000;
    std::vector<uint8_t> buf(static_cast<size_t>(batch * kRowLen));
    da_iovec_t el;
    el.buf = buf.data();
    EXPECT_EQ(DASETBUF(cb, &el, batch * kRowLen), 0);
    for (size_t at = 0; at < rows.size();) {
      const int32_t n = static_cast<int32_t>(std::min<size_t>(batch, rows.size() - at));
      for (int32_t i = 0; i < n; ++i) {
        const Row &x = rows[at + static_cast<size_t>(i)];
        uint8_t *b = &buf[static_cast<size_t>(i * kRowLen)];
        std::memcpy(b + 0, &x.id, 8);
        std::memcpy(b + 8, &x.k, 8);
        std::memcpy(b + 16, &x.g, 8);
        std::memcpy(b + 24, x.name, 6);
      }
      el.count = n;
      el.pos = -1;
      EXPECT_EQ(DAWRITEV(cb, 1), 0);
      at += static_cast<size_t>(n);
    }
    EXPECT_EQ(DAFREEIOCB(cb), 0);
    return fid;
  }
  size_t work_files() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(work), fs::directory_iterator()));
  }
  Options opts;
  std::string work;
};

// Row numbers in the order of the columns (1 ID, 2 K, 3 G, 4 NAME; negative descending), ties in row order.
std::vector<int64_t> expected(const std::vector<Row> &rows, const std::vector<int32_t> &by, int64_t first,
                              int64_t last) {
  std::vector<int64_t> v;
  for (int64_t i = first; i <= last; ++i) v.push_back(i);
  std::stable_sort(v.begin(), v.end(), [&](int64_t x, int64_t y) {
    const Row &a = rows[static_cast<size_t>(x - 1)], &b = rows[static_cast<size_t>(y - 1)];
    for (int32_t c : by) {
      const int32_t col = c < 0 ? -c : c;
      int d = 0;
      auto num = [](double p, double q) { return p < q ? -1 : p > q ? 1 : 0; };
      if (col == 1) d = num(a.id, b.id);
      if (col == 2) d = num(a.k, b.k);
      if (col == 3) d = num(a.g, b.g);
      if (col == 4) d = std::memcmp(a.name, b.name, 6) < 0 ? -1 : std::memcmp(a.name, b.name, 6) > 0 ? 1 : 0;
      if (d != 0) return c < 0 ? d > 0 : d < 0;
    }
    return false;
  });
  return v;
}

struct ListCase {
  const char *what;
  std::vector<int32_t> cols;
  int32_t flags;
  bool presorted;
};

// Three lists sorted in one pass with spilled runs: ascending without a row copy (move mode), descending with
// a row copy (pointer mode), and the table's stored sort order (delivered in row order without sorting).
TEST_F(Pps, SeveralListsInOnePassWithSpilledRuns) {
  const int64_t n = 300000;
  const std::vector<Row> rows = make_rows(n, 5);
  da_fid_t *fid = create("big", rows);
  ASSERT_NE(fid, nullptr);
  uint8_t info[104] = {};
  const int32_t one = 1, idcol = 1;
  std::memcpy(info + 8, &one, 2);
  std::memcpy(info + 12, &one, 4);
  std::memcpy(info + 16, &idcol, 4);
  ASSERT_EQ(dasetsort(fid, info), 0);
  const ListCase lists[] = {
      {"ascending K, no row copy", {2}, 0x50, false},
      {"descending G then NAME, row copy", {-3, 4}, 0x40, false},
      {"the stored order", {1}, 0x50, true},
  };
  struct Run {
    const char *what;
    uint64_t memory;
    int32_t threads;
    uint64_t first, last;
  };
  const Run runs[] = {
      {"spilled, four threads", 1 << 20, 4, 0, 0},
      {"in memory, three threads", 0, 3, 0, 0},
      {"a row range, one thread", 1 << 19, 1, 1001, 250000},
  };
  for (const Run &run : runs) {
    SCOPED_TRACE(run.what);
    pps_parms_t pm;
    pm.table = fid;
    pm.callback = deliver;
    pm.memory = run.memory;
    pm.threads = run.threads;
    pm.capacity = 3;
    pm.first = run.first;
    pm.last = run.last;
    pps_t *p = nullptr;
    ASSERT_EQ(ppscreate(&pm, &p), 0);
    Got got[3];
    for (int i = 0; i < 3; ++i) ASSERT_EQ(p->ops->addkey(p, lists[i].flags, static_cast<int32_t>(lists[i].cols.size()), lists[i].cols.data(), &got[i]), 0);
    for (int i = 0; i < 3; ++i) {
      pps_keylist_t *kl = nullptr;
      sor_req_t *rq = nullptr;
      ASSERT_EQ(p->ops->getpart(p, i, &kl, &rq), 0);
      EXPECT_EQ(kl->presorted != 0, lists[i].presorted) << lists[i].what;
      got[i].rowidoff = kl->rowidoff;
      got[i].rowoff = kl->rowoff;
      EXPECT_EQ(kl->rowoff >= 0, (lists[i].flags & 0x12) == 0);
    }
    ASSERT_EQ(p->ops->sort(p), 0);
    if (run.memory != 0) {
      EXPECT_GT(p->lists[0].workers[0].sorter->runs->count, 1) << "the budget spills runs";
    }
    ASSERT_EQ(p->ops->free(p), 0);
    EXPECT_EQ(work_files(), 0u);
    const int64_t first = run.first ? static_cast<int64_t>(run.first) : 1;
    const int64_t last = run.last ? static_cast<int64_t>(run.last) : n;
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(lists[i].what);
      EXPECT_EQ(got[i].rows, expected(rows, lists[i].cols, first, last));
      EXPECT_EQ(got[i].bad_copies, 0);
    }
  }
  EXPECT_EQ(darclos(fid), 0);
}

// One list sorted by several workers, in memory (move mode: pointer mode writes every run to the file) or with
// runs spilled to the work files: the runs are merged by several threads slice by slice. Each
// case must come out exactly as a one-thread merge would give it: keys in order, equal keys in row order,
// each row once; a stop set by the delivery ends the merge with nothing more delivered.
TEST_F(Pps, InMemoryRunsMergedInParallel) {
  const int64_t n = 300000;
  const std::vector<Row> rows = make_rows(n, 21);
  da_fid_t *fid = create("par", rows);
  ASSERT_NE(fid, nullptr);
  struct Case {
    const char *what;
    std::vector<int32_t> cols;
    int32_t flags;
    int32_t threads;
    int stop_at;
    uint64_t memory;  // 0: in memory
  };
  const Case cases[] = {
      {"K ascending, many ties, 8 threads", {2}, 0x50, 8, 0, 0},
      {"G descending then NAME, row copy in move mode, 6 threads", {-3, 4}, 0x44, 6, 0, 0},
      {"NAME then ID, 5 threads", {4, 1}, 0x50, 5, 0, 0},
      {"K ascending, stopped at the second slice", {2}, 0x50, 8, 2, 0},
      {"K ascending, spilled runs, 8 threads", {2}, 0x50, 8, 0, 1 << 20},
      {"G descending then NAME, row copy, pointer mode, spilled, 6 threads", {-3, 4}, 0x40, 6, 0, 4 << 20},
      {"G ascending, spilled, stopped at the third slice", {3}, 0x50, 8, 3, 1 << 20},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<int32_t> stop{0};
    pps_parms_t pm;
    pm.table = fid;
    pm.callback = deliver;
    pm.threads = c.threads;
    pm.capacity = 1;
    pm.stop = &stop;
    pm.memory = c.memory;
    pps_t *p = nullptr;
    ASSERT_EQ(ppscreate(&pm, &p), 0);
    Got g;
    g.stop = &stop;
    g.stop_at = c.stop_at;
    ASSERT_EQ(p->ops->addkey(p, c.flags, static_cast<int32_t>(c.cols.size()), c.cols.data(), &g), 0);
    g.rowidoff = p->lists[0].rowidoff;
    g.rowoff = p->lists[0].rowoff;
    ASSERT_EQ(p->ops->sort(p), 0);
    EXPECT_GT(p->lists[0].nworkers, 1);
    for (int32_t w = 0; w < p->lists[0].nworkers; ++w) {
      if (c.memory == 0) EXPECT_EQ(p->lists[0].workers[w].sorter->runs->count, 0);
      else EXPECT_GT(p->lists[0].workers[w].sorter->runs->count, 1);
      // The parallel merge reads the runs in place: the sorters' own output was never opened.
      EXPECT_EQ(p->lists[0].workers[w].sorter->out.reader, nullptr);
    }
    ASSERT_EQ(p->ops->free(p), 0);
    EXPECT_EQ(work_files(), 0u);
    if (c.stop_at != 0) {
      EXPECT_EQ(g.batches, c.stop_at);
      EXPECT_EQ(g.after_stop, 0);
      EXPECT_LT(g.rows.size(), rows.size());
      continue;
    }
    EXPECT_GT(g.batches, 1);  // delivered slice by slice
    EXPECT_EQ(g.rows, expected(rows, c.cols, 1, n));
    EXPECT_EQ(g.bad_copies, 0);
  }
  EXPECT_EQ(darclos(fid), 0);
}

// A callback's status stops its list's output whatever the status is, also 1, which the parallel merge of the
// workers' runs otherwise answers when it does not apply: the rows are not merged a second time in one stream
// and handed to the callback again from the first.
struct Refuser {
  int calls = 0;
  hs_rc_t status = 0;
};
hs_rc_t refuse(pps_parms_t *, pps_keylist_t *kl, const unsigned char *, int64_t, int32_t) {
  Refuser *r = static_cast<Refuser *>(kl->data);
  ++r->calls;
  return r->status;
}

TEST_F(Pps, CallbackStatusStopsTheParallelMerge) {
  const int64_t n = 100000;
  const std::vector<Row> rows = make_rows(n, 41);
  da_fid_t *fid = create("refused", rows);
  ASSERT_NE(fid, nullptr);
  for (const hs_rc_t status : {hs_rc_t{1}, hs_rc_t{2}, hs_rc(0x80001234)}) {
    for (const uint64_t memory : {uint64_t{0}, uint64_t{1} << 20}) {
      SCOPED_TRACE(std::to_string(status) + (memory ? " spilled" : " in memory"));
      pps_parms_t pm;
      pm.table = fid;
      pm.callback = refuse;
      pm.threads = 6;
      pm.capacity = 1;
      pm.memory = memory;
      pps_t *p = nullptr;
      ASSERT_EQ(ppscreate(&pm, &p), 0);
      Refuser r;
      r.status = status;
      const int32_t k = 2;
      ASSERT_EQ(p->ops->addkey(p, 0x50, 1, &k, &r), 0);
      const hs_rc_t rc = p->ops->sort(p);
      EXPECT_GT(p->lists[0].nworkers, 1);
      EXPECT_EQ(r.calls, 1);
      EXPECT_EQ(p->status.load(), status);
      if (status < 0) {
        EXPECT_EQ(rc, status);
      }
      ASSERT_EQ(p->ops->free(p), 0);
      EXPECT_EQ(work_files(), 0u);
    }
  }
  EXPECT_EQ(darclos(fid), 0);
}

// Two lists on the same column in opposite directions, with the row number in host order (not compared).
TEST_F(Pps, OppositeListsFromOneRead) {
  const std::vector<Row> rows = make_rows(20000, 9);
  da_fid_t *fid = create("opp", rows);
  ASSERT_NE(fid, nullptr);
  pps_parms_t pm;
  pm.table = fid;
  pm.callback = deliver;
  pm.threads = 4;
  pm.capacity = 2;
  pm.memory = 1 << 18;
  pps_t *p = nullptr;
  ASSERT_EQ(ppscreate(&pm, &p), 0);
  Got up, down;
  const int32_t a = 3, d = -3;
  ASSERT_EQ(p->ops->addkey(p, 0x50, 1, &a, &up), 0);
  ASSERT_EQ(p->ops->addkey(p, 0x51, 1, &d, &down), 0);
  // The capacity is full: one more list is refused and the registered ones stay.
  EXPECT_EQ(p->ops->addkey(p, 0x50, 1, &a, &up), PPS_RC_ASSERT);
  EXPECT_EQ(p->nlists, 2);
  up.rowidoff = p->lists[0].rowidoff;
  down.rowidoff = p->lists[1].rowidoff;
  down.host = true;
  EXPECT_EQ(p->lists[1].rowidoff, 8);  // after the padded key, outside the compared bytes
  EXPECT_EQ(p->lists[1].keybytes, 8);
  ASSERT_EQ(p->ops->sort(p), 0);
  ASSERT_EQ(p->ops->free(p), 0);
  EXPECT_EQ(up.rows, expected(rows, {3}, 1, 20000));
  // Descending keys; the tie order of host-order row numbers is not defined: compare the keys and the set.
  ASSERT_EQ(down.rows.size(), 20000u);
  for (size_t i = 1; i < down.rows.size(); ++i)
    ASSERT_GE(rows[static_cast<size_t>(down.rows[i - 1] - 1)].g, rows[static_cast<size_t>(down.rows[i] - 1)].g);
  std::vector<int64_t> s = down.rows;
  std::sort(s.begin(), s.end());
  EXPECT_EQ(s, expected(rows, {1}, 1, 20000));
  EXPECT_EQ(darclos(fid), 0);
}

// The stop word set by the delivery ends every thread; nothing more is delivered and the sort answers 0.
TEST_F(Pps, StopWordEndsTheSort) {
  const std::vector<Row> rows = make_rows(60000, 3);
  da_fid_t *fid = create("stop", rows);
  ASSERT_NE(fid, nullptr);
  std::atomic<int32_t> stop{0};
  pps_parms_t pm;
  pm.table = fid;
  pm.callback = deliver;
  pm.threads = 4;
  pm.capacity = 1;
  pm.memory = 1 << 18;
  pm.stop = &stop;
  pps_t *p = nullptr;
  ASSERT_EQ(ppscreate(&pm, &p), 0);
  Got g;
  g.stop = &stop;
  g.stop_at = 1;
  const int32_t c = 2;
  ASSERT_EQ(p->ops->addkey(p, 0x50, 1, &c, &g), 0);
  g.rowidoff = p->lists[0].rowidoff;
  EXPECT_EQ(p->ops->sort(p), 0);
  EXPECT_EQ(g.batches, 1);
  EXPECT_EQ(g.after_stop, 0);
  EXPECT_LT(g.rows.size(), rows.size());
  EXPECT_EQ(p->status.load(), PPS_RC_STOPPED);
  ASSERT_EQ(p->ops->free(p), 0);
  EXPECT_EQ(work_files(), 0u);
  EXPECT_EQ(darclos(fid), 0);
}

// Run files cut short while the workers' outputs merge: the sort fails instead of ending early as if whole.
TEST_F(Pps, RunFileCutShortFailsTheSort) {
  const std::vector<Row> rows = make_rows(200000, 4);
  opts.num("BINBUFSIZE", 4096);  // runs read back in many small pieces
  da_fid_t *fid = create("cut", rows);
  ASSERT_NE(fid, nullptr);
  for (int32_t threads : {1, 4}) {
    SCOPED_TRACE(threads);
    pps_parms_t pm;
    pm.table = fid;
    pm.callback = deliver;
    pm.threads = threads;
    pm.capacity = 1;
    pm.memory = 1 << 18;
    pps_t *p = nullptr;
    ASSERT_EQ(ppscreate(&pm, &p), 0);
    Got g;
    g.cut_dir = work;
    const int32_t c = 3;
    ASSERT_EQ(p->ops->addkey(p, 0x50, 1, &c, &g), 0);
    g.rowidoff = p->lists[0].rowidoff;
    const hs_rc_t rc = p->ops->sort(p);
    EXPECT_LT(rc, 0);
    EXPECT_LT(g.rows.size(), rows.size());
    ASSERT_EQ(p->ops->free(p), 0);
    EXPECT_EQ(work_files(), 0u);
  }
  EXPECT_EQ(darclos(fid), 0);
}

// Planning: ranges that hold no row, one row too many past the end, rows counts at the ends of the 64-bit
// range, an empty table, no key list, a column number of INT32_MIN.
TEST_F(Pps, PlanningEdgeCases) {
  const std::vector<Row> rows = make_rows(500, 1);
  da_fid_t *fid = create("edge", rows);
  ASSERT_NE(fid, nullptr);
  {
    SCOPED_TRACE("INT32_MIN names no column");
    pps_parms_t pm;
    pm.table = fid;
    pm.callback = deliver;
    pm.capacity = 1;
    pps_t *p = nullptr;
    ASSERT_EQ(ppscreate(&pm, &p), 0);
    Got g;
    const int32_t most_negative = INT32_MIN;
    EXPECT_EQ(p->ops->addkey(p, 0x50, 1, &most_negative, &g), HS_RC_INVALID);
    EXPECT_EQ(p->nlists, 0);
    ASSERT_EQ(p->ops->free(p), 0);
  }
  struct Case {
    const char *what;
    uint64_t first, last;
    bool addkey;
    hs_rc_t want;
    size_t delivered;
  };
  const Case cases[] = {
      {"first one past the last", 501, 500, true, 0, 0},
      {"first two past the last", 502, 500, true, PPS_RC_ASSERT, 0},
      {"no key list", 1, 500, false, PPS_RC_ASSERT, 0},
      {"a first row beyond INT64_MAX: the row count overflows", uint64_t{1} << 63, 0, true, PPS_RC_ASSERT, 0},
      {"first and last rows beyond INT64_MAX", UINT64_MAX - 1, UINT64_MAX, true, PPS_RC_ASSERT, 0},
      {"a last row of INT64_MAX: more rows than memory holds", 1, uint64_t{INT64_MAX}, true, PPS_RC_NOMEM, 0},
      {"one row", 7, 7, true, 0, 1},
      {"whole table", 0, 0, true, 0, 500},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    pps_parms_t pm;
    pm.table = fid;
    pm.callback = deliver;
    pm.threads = 2;
    pm.capacity = 1;
    pm.first = c.first;
    pm.last = c.last;
    pps_t *p = nullptr;
    ASSERT_EQ(ppscreate(&pm, &p), 0);
    Got g;
    const int32_t col = 2;
    if (c.addkey) {
      ASSERT_EQ(p->ops->addkey(p, 0x50, 1, &col, &g), 0);
      g.rowidoff = p->lists[0].rowidoff;
    }
    EXPECT_EQ(p->ops->sort(p), c.want);
    EXPECT_EQ(g.rows.size(), c.delivered);
    pps_keylist_t *kl = nullptr;
    EXPECT_EQ(p->ops->getpart(p, 3, &kl, nullptr), PPS_RC_ASSERT);
    EXPECT_EQ(kl, nullptr);
    ASSERT_EQ(p->ops->free(p), 0);
  }
  EXPECT_EQ(darclos(fid), 0);
  da_fid_t *empty = create("empty", {});
  ASSERT_NE(empty, nullptr);
  pps_parms_t pm;
  pm.table = empty;
  pm.callback = deliver;
  pm.capacity = 1;
  pps_t *p = nullptr;
  ASSERT_EQ(ppscreate(&pm, &p), 0);
  Got g;
  const int32_t col = 2;
  ASSERT_EQ(p->ops->addkey(p, 0x50, 1, &col, &g), 0);
  EXPECT_EQ(p->ops->sort(p), 0);
  EXPECT_EQ(g.batches, 0);
  EXPECT_EQ(p->started, 0);
  ASSERT_EQ(p->ops->free(p), 0);
  EXPECT_EQ(darclos(empty), 0);
}

// Member by member over a monthly cluster of three members (ids 1000-1049, 2000-2049, 3000-3049 in cluster rows
// 1-50, 51-100, 101-150): a range covering the end of the first and the start of the second member sorts only
// those rows, each member apart, with member-relative row numbers and the member number in the key list.
struct MemberGot {
  std::vector<std::pair<int32_t, int64_t>> rows;  // (member, member-relative row)
  std::vector<double> ids;
};
hs_rc_t deliver_member(pps_parms_t *, pps_keylist_t *kl, const unsigned char *e, int64_t n, int32_t) {
  MemberGot *g = static_cast<MemberGot *>(kl->data);
  for (int64_t i = 0; i < n; ++i) {
    const unsigned char *x = e + i * kl->entlen;
    uint64_t row = 0;
    for (int b = 0; b < 8; ++b) row = row << 8 | x[kl->rowidoff + b];
    g->rows.emplace_back(kl->member, static_cast<int64_t>(row));
    double id = 0;
    std::memcpy(&id, x + kl->rowoff, 8);
    g->ids.push_back(id);
  }
  return 0;
}

TEST_F(Pps, MemberByMemberOverPartOfTwoMembers) {
  auto month = [](int k) { return zmdy(1 + k % 12, 15, 2020 + k / 12); };
  {
    da_openreq_t r = dactest::create_req("CL", DA_COPT_MONTHLY, 6, month(0));
    da_fid_t *fid = nullptr;
    ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
    dactest::Cols c;
    ASSERT_EQ(DADEFVARS(fid, 2, c.d.data()), 0);
    ASSERT_EQ(DACLOSE(fid), 0);
  }
  for (int k = 0; k < 3; ++k) {
    da_openreq_t r = datest::request("CL", 2);
    r.partdate = month(k);
    da_fid_t *fid = nullptr;
    ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
    da_iocb_t *cb = nullptr;
    ASSERT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS, &cb), 0);
    std::vector<uint8_t> buf(50 * dactest::kRowLen);
    // Ids descending within the member, so the sort reverses them.
    for (int i = 0; i < 50; ++i) dactest::row(buf.data() + i * dactest::kRowLen, (k + 1) * 1000 + 49 - i, "x");
    da_iovec_t v;
    v.buf = buf.data();
    v.count = 50;
    v.pos = fid->hdr->rows + 1;
    ASSERT_EQ(DASETBUF(cb, &v, 50 * dactest::kRowLen), 0);
    ASSERT_EQ(DAWRITEV(cb, 1), 0);
    ASSERT_EQ(DAFREEIOCB(cb), 0);
    ASSERT_EQ(DACLOSE(fid), 0);
  }
  da_openreq_t r = datest::request("CL", 0);
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  ASSERT_EQ(fid->hdr->rows, 150);
  pps_parms_t pm;
  pm.table = fid;
  pm.callback = deliver_member;
  pm.threads = 2;
  pm.memory = 1 << 16;
  pm.iounit = 4096;
  pm.capacity = 1;
  pm.first = 41;
  pm.last = 60;
  pm.flags = PPS_F_MEMBERS;
  pps_t *p = nullptr;
  ASSERT_EQ(ppscreate(&pm, &p), 0);
  EXPECT_EQ(p->ops, &ppsopsmembers);
  MemberGot g;
  const int32_t id = 1;
  ASSERT_EQ(p->ops->addkey(p, 0x40, 1, &id, &g), 0);
  pps_parms_t *live = reinterpret_cast<pps_parms_t *>(1);
  EXPECT_EQ(p->ops->plan(p, &live), 0);
  EXPECT_EQ(live, nullptr);  // planning happens per member
  ASSERT_EQ(p->ops->sort(p), 0);
  ASSERT_EQ(p->ops->free(p), 0);
  std::vector<std::pair<int32_t, int64_t>> want_rows;
  std::vector<double> want_ids;
  for (int64_t row = 50; row >= 41; --row) {  // member 0, rows 41-50: ids 1008 down to 1000 reversed
    want_rows.emplace_back(0, row);
    want_ids.push_back(1000 + 49 - static_cast<double>(row - 1));
  }
  for (int64_t row = 10; row >= 1; --row) {  // member 1, rows 1-10 (cluster rows 51-60)
    want_rows.emplace_back(1, row);
    want_ids.push_back(2000 + 49 - static_cast<double>(row - 1));
  }
  EXPECT_EQ(g.rows, want_rows);
  EXPECT_EQ(g.ids, want_ids);
  // A range naming a row beyond INT64_MAX is refused, as for one table, and sorts no member.
  for (const auto &[first, last] : {std::pair<uint64_t, uint64_t>{uint64_t{1} << 63, 0}, {1, UINT64_MAX}}) {
    SCOPED_TRACE(first);
    pm.first = first;
    pm.last = last;
    ASSERT_EQ(ppscreate(&pm, &p), 0);
    MemberGot none;
    ASSERT_EQ(p->ops->addkey(p, 0x40, 1, &id, &none), 0);
    EXPECT_EQ(p->ops->sort(p), PPS_RC_ASSERT);
    EXPECT_TRUE(none.rows.empty());
    ASSERT_EQ(p->ops->free(p), 0);
  }
  EXPECT_EQ(DACLOSE(fid), 0);
  EXPECT_EQ(work_files(), 0u);
}

// A cluster's rows are in the cluster's encoding: keys made in the caller's encoding are transcoded from it,
// for the cluster as a whole and member by member, as for a plain table. The UTF-8 tags e-acute, L-stroke
// and z-caron order as their bytes in UTF-8 but the other way round in Latin-2 (0xE9, 0xA3, 0xBE).
TEST_F(Pps, ClusterKeysInTheCallersEncoding) {
  auto month = [](int k) { return zmdy(1 + k % 12, 15, 2020 + k / 12); };
  {
    da_openreq_t r = dactest::create_req("ENC", DA_COPT_MONTHLY, 4, month(0));
    da_fid_t *fid = nullptr;
    ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
    dactest::Cols c;
    ASSERT_EQ(DADEFVARS(fid, 2, c.d.data()), 0);
    ASSERT_EQ(DACLOSE(fid), 0);
  }
  const char *tags[2][3] = {{"\xc3\xa9", "z", "\xc5\x81"}, {"\xc5\xbe", "a", "\xc3\xa9"}};
  for (int k = 0; k < 2; ++k) {
    da_openreq_t r = datest::request("ENC", 2);
    r.partdate = month(k);
    da_fid_t *fid = nullptr;
    ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
    da_iocb_t *cb = nullptr;
    ASSERT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS, &cb), 0);
    std::vector<uint8_t> buf(3 * dactest::kRowLen);
    for (int i = 0; i < 3; ++i) dactest::row(buf.data() + i * dactest::kRowLen, 3 * k + i + 1, tags[k][i]);
    da_iovec_t v;
    v.buf = buf.data();
    v.count = 3;
    v.pos = fid->hdr->rows + 1;
    ASSERT_EQ(DASETBUF(cb, &v, 3 * dactest::kRowLen), 0);
    ASSERT_EQ(DAWRITEV(cb, 1), 0);
    ASSERT_EQ(DAFREEIOCB(cb), 0);
    ASSERT_EQ(DACLOSE(fid), 0);
  }
  da_openreq_t r = datest::request("ENC", 0);
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  ASSERT_EQ(fid->fcb, nullptr);
  ASSERT_NE(fid->cfcb, nullptr);
  ASSERT_EQ(fid->hdr->rows, 6);
  hs_nlsenc_t *latin2 = nullptr;
  ASSERT_EQ(hsnlsgetenc(30, nullptr, 0, nullptr, &latin2), 0);
  const int32_t tag = 2;
  for (const bool members : {false, true}) {
    SCOPED_TRACE(members ? "member by member" : "the cluster as one table");
    pps_parms_t pm;
    pm.enc = latin2;
    pm.table = fid;
    pm.callback = deliver_member;
    pm.threads = 2;
    pm.capacity = 1;
    pm.flags = members ? PPS_F_MEMBERS : 0;
    pps_t *p = nullptr;
    ASSERT_EQ(ppscreate(&pm, &p), 0);
    MemberGot g;
    ASSERT_EQ(p->ops->addkey(p, 0x40, 1, &tag, &g), 0);
    ASSERT_EQ(p->ops->sort(p), 0);
    ASSERT_EQ(p->ops->free(p), 0);
    // a, z, L-stroke, z-caron, e-acute: ids 5, 2, 3, 4, 1 and 6; member by member 2, 3, 1 and 5, 4, 6.
    EXPECT_EQ(g.ids, members ? (std::vector<double>{2, 3, 1, 5, 4, 6}) : (std::vector<double>{5, 2, 3, 4, 1, 6}));
  }
  latin2->release(latin2);
  EXPECT_EQ(DACLOSE(fid), 0);
}

}  // namespace
