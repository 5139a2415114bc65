// BY-order delivery over real tables: rows appended through a cursor to a table of a scratch library, then
// delivered by one or several BY columns, ascending and descending, with missing values and ties, from memory
// and from spilled runs, within a row range, restricted by row sets, past deleted rows, as row numbers or
// whole rows, with cancel and delivery failures; the index walk's calls through a read handle, and real B-tree
// indexes walked with BYINDEX against the sort of the same rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "../../sda/tests/dacdf_test.h"
#include "../../sda/tests/datest.h"
#include "byorder.h"
#include "daidx.h"
#include "daiocb.h"
#include "daliom.h"
#include "dariom.h"
#include "hsglobal.h"
#include "hsnls.h"
#include "hsopt.h"
#include "hsutil.h"
#include "ixfile.h"
#include "ixrowset.h"
#include "optdef.h"
#include "../../hs/tests/testopts.h"
#include "ppsbyidx.h"

namespace fs = std::filesystem;

namespace {

using vorntest::Options;

// The rows of the test table: ID (numeric, the row number), NAME (character 6), GRP and AMT (numeric).
constexpr int32_t kRowLen = 30;
constexpr int32_t kPos[4] = {0, 8, 14, 22}, kLen[4] = {8, 6, 8, 8};
struct Row {
  double id = 0;
  std::string name;  // 6 bytes, blank-padded
  double grp = 0, amt = 0;
};

std::vector<uint8_t> encode(const Row &r) {
  std::vector<uint8_t> b(kRowLen, ' ');
  std::memcpy(&b[0], &r.id, 8);
  std::memcpy(&b[8], r.name.data(), std::min<size_t>(6, r.name.size()));
  std::memcpy(&b[14], &r.grp, 8);
  std::memcpy(&b[22], &r.amt, 8);
  return b;
}

// The system's order of numbers: missing values first ("._", then ".", then ".A" to ".Z"), then by value.
int numcmp(double a, double b) {
  const int ra = hsismiss(a) ? hsmisstyp(a) : 100, rb = hsismiss(b) ? hsmisstyp(b) : 100;
  if (ra != rb) return ra < rb ? -1 : 1;
  if (ra != 100) return 0;
  return a < b ? -1 : a > b ? 1 : 0;
}

// Row numbers of `rows` (1-based, from `pick`) in the order of the BY columns, ties in row order.
std::vector<int64_t> expected(const std::vector<Row> &rows, const std::vector<int32_t> &by, std::vector<int64_t> pick,
                              const uint8_t *xlate = nullptr) {
  auto name = [&](const Row &r) {
    std::string s = r.name;
    s.resize(6, ' ');
    if (xlate != nullptr)
      for (char &c : s) c = static_cast<char>(xlate[static_cast<uint8_t>(c)]);
    return s;
  };
  std::stable_sort(pick.begin(), pick.end(), [&](int64_t x, int64_t y) {
    const Row &a = rows[static_cast<size_t>(x - 1)], &b = rows[static_cast<size_t>(y - 1)];
    for (int32_t c : by) {
      const int32_t col = c < 0 ? -c : c;
      int d = 0;
      if (col == 1) d = numcmp(a.id, b.id);
      if (col == 2) d = name(a).compare(name(b)) < 0 ? -1 : name(a) == name(b) ? 0 : 1;
      if (col == 3) d = numcmp(a.grp, b.grp);
      if (col == 4) d = numcmp(a.amt, b.amt);
      if (d != 0) return c < 0 ? d > 0 : d < 0;
    }
    return false;
  });
  return pick;
}

std::vector<int64_t> all_rows(int64_t n) {
  std::vector<int64_t> v(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = i + 1;
  return v;
}

// Rows with many ties: names from a few values (in mixed case), groups 0..4 with missing values among them.
std::vector<Row> make_rows(int64_t n, uint32_t seed) {
  std::mt19937 g(seed);
  static const char *names[] = {"delta", "Alpha", "alpha", "bravo", "Bravo", "", "charli"};
  const double miss[] = {hsmissval('.'), hsmissval('_'), hsmissval('A')};
  std::vector<Row> v(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    Row &r = v[static_cast<size_t>(i)];
    r.id = static_cast<double>(i + 1);
    r.name = names[g() % 7];
    const uint32_t k = g() % 12;
    r.grp = k < 3 ? miss[k] : static_cast<double>(static_cast<int>(k % 5) - 2);
    r.amt = (g() % 1000) / 8.0 - 40;
  }
  return v;
}

// Collects the row numbers delivered; can fail on a chosen batch and records the table's share mode.
struct Sink {
  std::vector<int64_t> rows;
  std::vector<int64_t> buf;
  int batches = 0;
  int fail_on = 0;
  hs_rc_t fail_with = 0;
  int cancel_on = 0;           // sets *cancel after this batch
  int32_t *cancel = nullptr;
  da_fid_t *fid = nullptr;
  int shheld = -1;
  std::string workdir;  // when set: the files in it while the first batch is delivered
  size_t files_seen = 0;
  // Full-row delivery: the ID of each row, read at `rowoff` in the entries.
  std::vector<int64_t> ids;
  int32_t rowoff = 0;
};
hs_rc_t collect(const int64_t *rows, int32_t n, void *arg) {
  Sink *s = static_cast<Sink *>(arg);
  ++s->batches;
  if (s->batches == 1 && !s->workdir.empty())
    s->files_seen = static_cast<size_t>(std::distance(fs::directory_iterator(s->workdir), fs::directory_iterator()));
  if (s->fid != nullptr) s->shheld = s->fid->shheld;
  if (s->batches == s->fail_on) return s->fail_with;
  s->rows.insert(s->rows.end(), rows, rows + n);
  // The sort reads the cancel word on its own threads.
  if (s->batches == s->cancel_on) __atomic_store_n(s->cancel, 1, __ATOMIC_RELAXED);
  return 0;
}

class ByOrder : public datest::LibTest {
 protected:
  void SetUp() override {
    datest::LibTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(hsgblinit(), 0);
    work = tmp.sub("work");
    opts.text("WORKPATH", work);
  }
  // Creates table `name` holding `rows`; the handle stays open.
  // `compressed`: stored in compressed variable-length blocks.
  da_fid_t *create(const char *name, const std::vector<Row> &rows, int64_t segsize = 0, bool compressed = false) {
    static const char *names[4] = {"ID", "NAME", "GRP", "AMT"};
    da_namestr_t v[4];
    for (int i = 0; i < 4; ++i) {
      dataset::column(v[i], names[i], i == 1 ? DA_VT_CHAR : DA_VT_NUM, kPos[i], kLen[i], i + 1);
    }
    da_openreq_t r = datest::request(name, 1);
    r.dmrows = segsize;
    if (compressed) {
      r.org = 3;
      r.options |= DA_OPT_COMPRESS;
      std::memcpy(r.conv, "VORNRLC2", 8);
    }
    da_fid_t *fid = nullptr;
    EXPECT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    if (fid == nullptr) return nullptr;
    EXPECT_EQ(dadefvars(fid, 4, v), 0);
    append(fid, rows);
    return fid;
  }
  static void append(da_fid_t *fid, const std::vector<Row> &rows) {
    da_iocb_t *cb = nullptr;
    ASSERT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS, &cb), 0);
    const int32_t batch = 50;
    std::vector<uint8_t> buf(static_cast<size_t>(batch * kRowLen));
    da_iovec_t el;
    el.buf = buf.data();
    ASSERT_EQ(DASETBUF(cb, &el, batch * kRowLen), 0);
    for (size_t at = 0; at < rows.size();) {
      const int32_t n = static_cast<int32_t>(std::min<size_t>(batch, rows.size() - at));
      for (int32_t i = 0; i < n; ++i) {
        std::vector<uint8_t> b = encode(rows[at + static_cast<size_t>(i)]);
        std::memcpy(&buf[static_cast<size_t>(i * kRowLen)], b.data(), kRowLen);
      }
      el.count = n;
      el.pos = -1;
      ASSERT_EQ(DAWRITEV(cb, 1), 0);
      at += static_cast<size_t>(n);
    }
    ASSERT_EQ(DAFREEIOCB(cb), 0);
  }
  da_fid_t *reopen(da_fid_t *fid, const char *name, int mode) {
    EXPECT_EQ(darclos(fid), 0);
    da_openreq_t r = datest::request(name, mode);
    da_fid_t *out = nullptr;
    EXPECT_EQ(daropen(lib, &r, nullptr, &out), 0);
    return out;
  }
  by_dlv_t dlv_for(Sink &s, int32_t cap) {
    s.buf.assign(static_cast<size_t>(cap), 0);
    by_dlv_t d;
    d.rowfn = collect;
    d.rowbuf = s.buf.data();
    d.rowcap = cap;
    d.arg = &s;
    return d;
  }
  size_t work_files() const {
    size_t n = 0;
    for (auto it = fs::directory_iterator(work); it != fs::directory_iterator(); ++it) ++n;
    return n;
  }

  Options opts;
  std::string work;
};

struct OrderCase {
  const char *what;
  std::vector<int32_t> by;
  double sortsize;  // 0: the default
  int32_t cap;      // rows per delivery batch
  bool quick;       // sort with quicksort (flag 0x1)
  bool mtmerge;
};

TEST_F(ByOrder, SortOrdersByColumnsLikeAStableSort) {
  const int64_t n = 3000;
  const std::vector<Row> rows = make_rows(n, 7);
  da_fid_t *fid = create("orders", rows);
  ASSERT_NE(fid, nullptr);
  const OrderCase cases[] = {
      {"one numeric column with missing values", {3}, 0, 100, false, true},
      {"one character column", {2}, 0, 1, false, true},
      {"two columns", {2, 3}, 0, 64, false, true},
      {"first column descending", {-3, 2}, 0, 1000, false, true},
      {"second column descending", {2, -3}, 0, 7, true, true},
      {"all four, mixed", {-2, 3, -4, 1}, 0, 4096, false, true},
      {"spilled runs, merged by reader threads", {3, -2}, 4096, 33, false, true},
      {"spilled runs, merged inline", {-3}, 4096, 33, false, false},
      {"spilled, pointer mode (22-byte entries)", {2, 4}, 2048, 500, true, false},
  };
  for (const OrderCase &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.sortsize > 0) opts.dbl("SORTSIZE", c.sortsize);
    else opts.dbl("SORTSIZE", 64.0 * 1024 * 1024);
    opts.yes("MTMERGE", c.mtmerge);
    Sink s;
    s.workdir = work;
    by_dlv_t d = dlv_for(s, c.cap);
    if (c.quick) d.flags |= BY_F_QUICK;
    ASSERT_EQ(byorder(nullptr, fid, c.by.data(), static_cast<int32_t>(c.by.size()), nullptr, 0, &d), 0);
    EXPECT_EQ(s.rows, expected(rows, c.by, all_rows(n)));
    EXPECT_EQ(s.batches, static_cast<int>((n + c.cap - 1) / c.cap));
    EXPECT_EQ((d.flags & BY_F_DESC) != 0, c.by[0] < 0);
    // Runs go to a work file when the rows do not fit the sort's memory, and always in pointer mode (entries
    // of the key and the 8-byte row number above 24 bytes or not a multiple of 4).
    int32_t entlen = 8;
    for (int32_t col : c.by) entlen += kLen[(col < 0 ? -col : col) - 1];
    const bool pointer = entlen > 24 || entlen % 4 != 0;
    EXPECT_EQ(s.files_seen, c.sortsize > 0 || pointer ? 1u : 0u);
    EXPECT_EQ(work_files(), 0u);
  }
  EXPECT_EQ(darclos(fid), 0);
}

TEST_F(ByOrder, RangeRowSetsAndEmptyInputs) {
  const int64_t n = 1000;
  const std::vector<Row> rows = make_rows(n, 11);
  da_fid_t *fid = create("ranged", rows, 256);
  ASSERT_NE(fid, nullptr);
  const std::vector<int32_t> by = {2, -4};
  {
    SCOPED_TRACE("range [5, 10]");
    Sink s;
    by_dlv_t d = dlv_for(s, 4);
    d.first = 5;
    d.last = 10;
    ASSERT_EQ(byorder(nullptr, fid, by.data(), 2, nullptr, 0, &d), 0);
    EXPECT_EQ(s.rows, expected(rows, by, {5, 6, 7, 8, 9, 10}));
  }
  {
    SCOPED_TRACE("range past the end of the table and an empty range");
    Sink s;
    by_dlv_t d = dlv_for(s, 50);
    d.first = 990;
    d.last = 5000;
    ASSERT_EQ(byorder(nullptr, fid, by.data(), 2, nullptr, 0, &d), 0);
    EXPECT_EQ(s.rows, expected(rows, by, {990, 991, 992, 993, 994, 995, 996, 997, 998, 999, 1000}));
    Sink e;
    by_dlv_t d2 = dlv_for(e, 50);
    d2.first = 1001;
    ASSERT_EQ(byorder(nullptr, fid, by.data(), 2, nullptr, 0, &d2), 0);
    EXPECT_TRUE(e.rows.empty());
    EXPECT_EQ(e.batches, 0);
  }
  {
    SCOPED_TRACE("two row sets, rows over many blocks, spilled");
    opts.dbl("SORTSIZE", 2048);
    ix_rowset_t *a = nullptr, *b = nullptr;
    ASSERT_EQ(ixslnew(&a), 0);
    ASSERT_EQ(ixslnew(&b), 0);
    std::vector<int64_t> pick;
    for (int64_t r = 1; r <= 600; r += 3) pick.push_back(r);
    for (int64_t r : {601, 602, 777, 1000}) pick.push_back(r);
    for (int64_t r : pick) ASSERT_EQ(ixsladd(r <= 600 ? a : b, r, 256), 0);
    ix_rowset_t *sets[2] = {a, b};
    Sink s;
    by_dlv_t d = dlv_for(s, 16);
    ASSERT_EQ(byorder(nullptr, fid, by.data(), 2, sets, 2, &d), 0);
    EXPECT_EQ(s.rows, expected(rows, by, pick));
    // Given sets with a count of 0: nothing.
    Sink e;
    by_dlv_t d2 = dlv_for(e, 16);
    ASSERT_EQ(byorder(nullptr, fid, by.data(), 2, sets, 0, &d2), 0);
    EXPECT_TRUE(e.rows.empty());
    ixslfree(a);
    ixslfree(b);
    EXPECT_EQ(work_files(), 0u);
  }
  {
    SCOPED_TRACE("a row set naming rows beyond the table");
    ix_rowset_t *a = nullptr;
    ASSERT_EQ(ixslnew(&a), 0);
    for (int64_t r : {3, 4, 999, 1000, 1001, 1002}) ASSERT_EQ(ixsladd(a, r, 256), 0);
    Sink s;
    by_dlv_t d = dlv_for(s, 16);
    ASSERT_EQ(byorder(nullptr, fid, by.data(), 2, &a, 1, &d), 0);
    EXPECT_EQ(s.rows, expected(rows, by, {3, 4, 999, 1000}));
    ixslfree(a);
  }
  {
    SCOPED_TRACE("rows far beyond the table, read with rows of the table, and a set after them");
    ix_rowset_t *a = nullptr, *b = nullptr;
    ASSERT_EQ(ixslnew(&a), 0);
    ASSERT_EQ(ixslnew(&b), 0);
    for (int64_t r : {3, 4, 50000, 50001, 900000}) ASSERT_EQ(ixsladd(a, r, 256), 0);
    for (int64_t r : {7, 8, 1000}) ASSERT_EQ(ixsladd(b, r, 256), 0);
    ix_rowset_t *sets[2] = {a, b};
    Sink s;
    by_dlv_t d = dlv_for(s, 16);
    ASSERT_EQ(byorder(nullptr, fid, by.data(), 2, sets, 2, &d), 0);
    EXPECT_EQ(s.rows, expected(rows, by, {3, 4, 7, 8, 1000}));
    ixslfree(a);
    ixslfree(b);
  }
  EXPECT_EQ(darclos(fid), 0);
  {
    SCOPED_TRACE("an empty table");
    da_fid_t *empty = create("empty", {});
    ASSERT_NE(empty, nullptr);
    Sink s;
    by_dlv_t d = dlv_for(s, 16);
    ASSERT_EQ(byorder(nullptr, empty, by.data(), 2, nullptr, 0, &d), 0);
    EXPECT_TRUE(s.rows.empty());
    EXPECT_EQ(darclos(empty), 0);
  }
}

TEST_F(ByOrder, DeletedRowsAreNotDelivered) {
  const int64_t n = 2000;
  const std::vector<Row> rows = make_rows(n, 3);
  da_fid_t *fid = create("gaps", rows, 256);
  ASSERT_NE(fid, nullptr);
  fid = reopen(fid, "gaps", 2);
  ASSERT_NE(fid, nullptr);
  std::vector<int64_t> live;
  for (int64_t r = 1; r <= n; ++r) {
    if (r % 7 == 0 || (r > 100 && r < 180) || r == 1) {
      ASSERT_EQ(DADELOBS(fid, r), 0);
    } else {
      live.push_back(r);
    }
  }
  fid = reopen(fid, "gaps", 0);
  ASSERT_NE(fid, nullptr);
  const std::vector<int32_t> by = {-3, 2};
  for (double sortsize : {64.0 * 1024 * 1024, 4096.0}) {
    opts.dbl("SORTSIZE", sortsize);
    Sink s;
    by_dlv_t d = dlv_for(s, 100);
    ASSERT_EQ(byorder(nullptr, fid, by.data(), 2, nullptr, 0, &d), 0);
    EXPECT_EQ(s.rows, expected(rows, by, live)) << sortsize;
    // A row set naming deleted rows among live ones, and rows beyond the table: the live rows of the set.
    ix_rowset_t *set = nullptr;
    ASSERT_EQ(ixslnew(&set), 0);
    std::vector<int64_t> pick, want;
    for (int64_t r = 1; r <= n + 40; r += (r < 300 ? 1 : 13)) {
      pick.push_back(r);
      if (std::binary_search(live.begin(), live.end(), r)) want.push_back(r);
    }
    for (int64_t r : pick) ASSERT_EQ(ixsladd(set, r, 256), 0);
    Sink t;
    by_dlv_t d2 = dlv_for(t, 100);
    ASSERT_EQ(byorder(nullptr, fid, by.data(), 2, &set, 1, &d2), 0);
    EXPECT_EQ(t.rows, expected(rows, by, want)) << sortsize;
    ixslfree(set);
  }
  EXPECT_EQ(darclos(fid), 0);
}

TEST_F(ByOrder, CollatingTable) {
  const int64_t n = 500;
  const std::vector<Row> rows = make_rows(n, 5);
  da_fid_t *fid = create("names", rows);
  ASSERT_NE(fid, nullptr);
  const std::vector<int32_t> by = {2};
  uint8_t ident[256], upper[256];
  for (int i = 0; i < 256; ++i) {
    ident[i] = static_cast<uint8_t>(i);
    upper[i] = static_cast<uint8_t>(i >= 'a' && i <= 'z' ? i - 32 : i);
  }
  Sink none, id, up;
  by_dlv_t d1 = dlv_for(none, 64), d2 = dlv_for(id, 64), d3 = dlv_for(up, 64);
  d2.xlate = ident;
  d3.xlate = upper;
  ASSERT_EQ(byorder(nullptr, fid, by.data(), 1, nullptr, 0, &d1), 0);
  ASSERT_EQ(byorder(nullptr, fid, by.data(), 1, nullptr, 0, &d2), 0);
  ASSERT_EQ(byorder(nullptr, fid, by.data(), 1, nullptr, 0, &d3), 0);
  EXPECT_EQ(none.rows, expected(rows, by, all_rows(n)));
  EXPECT_EQ(id.rows, none.rows);
  // Folding case puts "Alpha" and "alpha" together, in row order.
  EXPECT_EQ(up.rows, expected(rows, by, all_rows(n), upper));
  EXPECT_NE(up.rows, none.rows);
  EXPECT_EQ(darclos(fid), 0);
}

// Full-row delivery: the entries of the sort (key, then the whole row) in order.
hs_rc_t full_dlv(sor_pull_t pull, sor_dlv_t *dlv, void *arg) {
  Sink *s = static_cast<Sink *>(arg);
  for (;;) {
    void *batch = nullptr;
    int64_t n = 0;
    hs_rc_t rc = pull(&batch, &n, dlv);
    if (rc != 0) return rc;
    if (n == 0) return 0;
    for (int64_t i = 0; i < n; ++i) {
      const uint8_t *e = dlv->pointer ? static_cast<uint8_t *const *>(batch)[i]
                                      : static_cast<const uint8_t *>(batch) + i * dlv->rq.reclen;
      double id;
      std::memcpy(&id, e + s->rowoff, 8);
      s->ids.push_back(static_cast<int64_t>(id));
    }
  }
}

TEST_F(ByOrder, FullSortHandsOutWholeRows) {
  const int64_t n = 1500;
  const std::vector<Row> rows = make_rows(n, 9);
  da_fid_t *fid = create("full", rows);
  ASSERT_NE(fid, nullptr);
  const std::vector<int32_t> by = {3, -2};
  for (double sortsize : {64.0 * 1024 * 1024, 3000.0}) {
    SCOPED_TRACE(sortsize);
    opts.dbl("SORTSIZE", sortsize);
    // The key is GRP (8 bytes) and NAME (6): the row follows at 14.
    Sink s;
    s.rowoff = 14;
    by_dlv_t d = dlv_for(s, 32);
    d.fullfn = full_dlv;
    ASSERT_EQ(byorder(nullptr, fid, by.data(), 2, nullptr, 0, &d), 0);
    EXPECT_TRUE(s.rows.empty());
    const std::vector<int64_t> &got = s.ids;
    // Whole rows keep no row number, so ties may come in any order: compare the keys of each place.
    const std::vector<int64_t> want = expected(rows, by, all_rows(n));
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      const Row &a = rows[static_cast<size_t>(got[i] - 1)], &b = rows[static_cast<size_t>(want[i] - 1)];
      ASSERT_TRUE(numcmp(a.grp, b.grp) == 0 && a.name == b.name) << i;
    }
    std::vector<int64_t> sorted = got;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, all_rows(n));
    // Flag 0x10 asks for the tag sort even with a full-row function; so does TAGSORT.
    Sink t;
    by_dlv_t d2 = dlv_for(t, 32);
    d2.fullfn = full_dlv;
    d2.flags = BY_F_TAG;
    ASSERT_EQ(byorder(nullptr, fid, by.data(), 2, nullptr, 0, &d2), 0);
    EXPECT_EQ(t.rows, want);
    opts.yes("TAGSORT", true);
    Sink t2;
    by_dlv_t d3 = dlv_for(t2, 32);
    d3.fullfn = full_dlv;
    ASSERT_EQ(byorder(nullptr, fid, by.data(), 2, nullptr, 0, &d3), 0);
    EXPECT_TRUE(t2.ids.empty());
    EXPECT_EQ(t2.rows, want);
    opts.yes("TAGSORT", false);
  }
  EXPECT_EQ(darclos(fid), 0);
}

TEST_F(ByOrder, CompressedTableInVariableLengthBlocks) {
  const int64_t n = 2500;
  const std::vector<Row> rows = make_rows(n, 23);
  da_fid_t *fid = create("packed", rows, 0, true);
  ASSERT_NE(fid, nullptr);
  fid = reopen(fid, "packed", 0);
  ASSERT_NE(fid, nullptr);
  ASSERT_EQ(fid->hdr->org, 3u);
  ASSERT_NE(fid->hdr->flags & 0x1, 0u);
  const std::vector<int32_t> by = {-2, 4};
  for (double sortsize : {64.0 * 1024 * 1024, 4096.0}) {
    SCOPED_TRACE(sortsize);
    opts.dbl("SORTSIZE", sortsize);
    Sink s;
    by_dlv_t d = dlv_for(s, 77);
    ASSERT_EQ(byorder(nullptr, fid, by.data(), 2, nullptr, 0, &d), 0);
    EXPECT_EQ(s.rows, expected(rows, by, all_rows(n)));
    // A range, and row sets.
    Sink r;
    by_dlv_t d2 = dlv_for(r, 77);
    d2.first = 1000;
    d2.last = 1400;
    ASSERT_EQ(byorder(nullptr, fid, by.data(), 2, nullptr, 0, &d2), 0);
    std::vector<int64_t> part;
    for (int64_t i = 1000; i <= 1400; ++i) part.push_back(i);
    EXPECT_EQ(r.rows, expected(rows, by, part));
    ix_rowset_t *set = nullptr;
    ASSERT_EQ(ixslnew(&set), 0);
    std::vector<int64_t> pick;
    for (int64_t i = 5; i <= n; i += 11) pick.push_back(i);
    for (int64_t i : pick) ASSERT_EQ(ixsladd(set, i, fid->hdr->dmrows), 0);
    Sink t;
    by_dlv_t d3 = dlv_for(t, 77);
    ASSERT_EQ(byorder(nullptr, fid, by.data(), 2, &set, 1, &d3), 0);
    EXPECT_EQ(t.rows, expected(rows, by, pick));
    ixslfree(set);
    // The full sort of a compressed table keeps the row number between the key and the row: equal keys come
    // in row order, and the row starts 8 bytes after the key (NAME 6 and AMT 8).
    Sink f;
    f.rowoff = 14 + 8;
    by_dlv_t d4 = dlv_for(f, 77);
    d4.fullfn = full_dlv;
    ASSERT_EQ(byorder(nullptr, fid, by.data(), 2, nullptr, 0, &d4), 0);
    EXPECT_EQ(f.ids, expected(rows, by, all_rows(n)));
  }
  EXPECT_EQ(darclos(fid), 0);
}

TEST_F(ByOrder, CancelFailuresAndBadRequests) {
  const int64_t n = 800;
  const std::vector<Row> rows = make_rows(n, 13);
  da_fid_t *fid = create("fails", rows);
  ASSERT_NE(fid, nullptr);
  const std::vector<int32_t> by = {3};
  for (double sortsize : {64.0 * 1024 * 1024, 2048.0}) {
    SCOPED_TRACE(sortsize);
    opts.dbl("SORTSIZE", sortsize);
    // Cancelled before the reading starts: nothing delivered.
    int32_t cancel = 1;
    Sink c;
    by_dlv_t d = dlv_for(c, 10);
    d.cancel = &cancel;
    EXPECT_EQ(byorder(nullptr, fid, by.data(), 1, nullptr, 0, &d), SOR_RC_CANCEL);
    EXPECT_TRUE(c.rows.empty());
    // Cancelled by the delivery of the second batch: no further batch, from memory (where one pull hands out
    // every row) as from spilled runs.
    cancel = 0;
    Sink b;
    b.cancel = &cancel;
    b.cancel_on = 2;
    by_dlv_t db = dlv_for(b, 10);
    db.cancel = &cancel;
    EXPECT_EQ(byorder(nullptr, fid, by.data(), 1, nullptr, 0, &db), SOR_RC_CANCEL);
    EXPECT_EQ(b.batches, 2);
    const std::vector<int64_t> all = expected(rows, by, all_rows(n));
    EXPECT_EQ(b.rows, std::vector<int64_t>(all.begin(), all.begin() + 20));
    // A delivery failure on the third batch stops the delivery and is answered.
    Sink f;
    f.fail_on = 3;
    f.fail_with = hs_rc(0x80001234);
    by_dlv_t d2 = dlv_for(f, 10);
    EXPECT_EQ(byorder(nullptr, fid, by.data(), 1, nullptr, 0, &d2), hs_rc(0x80001234));
    EXPECT_EQ(f.batches, 3);
    EXPECT_EQ(f.rows.size(), 20u);
    EXPECT_EQ(work_files(), 0u);
  }
  Sink s;
  by_dlv_t d = dlv_for(s, 10);
  const int32_t zero[1] = {0}, beyond[1] = {5}, neg_beyond[2] = {1, -9}, most_negative[2] = {3, INT32_MIN};
  EXPECT_EQ(byorder(nullptr, fid, by.data(), 1, nullptr, 0, nullptr), BY_RC_NODLV);
  EXPECT_EQ(by_sort_obs(nullptr, 0, fid, by.data(), 1, nullptr, 0, nullptr, nullptr, nullptr), BY_RC_NODLV);
  EXPECT_EQ(byorder(nullptr, fid, zero, 1, nullptr, 0, &d), HS_RC_INVALID);
  EXPECT_EQ(byorder(nullptr, fid, beyond, 1, nullptr, 0, &d), HS_RC_INVALID);
  EXPECT_EQ(byorder(nullptr, fid, neg_beyond, 2, nullptr, 0, &d), HS_RC_INVALID);
  // INT32_MIN, whose magnitude has no 32-bit value, names no column either (first or later, so descending).
  EXPECT_EQ(byorder(nullptr, fid, most_negative + 1, 1, nullptr, 0, &d), HS_RC_INVALID);
  EXPECT_EQ(byorder(nullptr, fid, most_negative, 2, nullptr, 0, &d), HS_RC_INVALID);
  by_dlv_t nobuf = dlv_for(s, 10);
  nobuf.rowbuf = nullptr;
  EXPECT_EQ(byorder(nullptr, fid, by.data(), 1, nullptr, 0, &nobuf), HS_RC_INVALID);
  EXPECT_TRUE(s.rows.empty());
  EXPECT_EQ(darclos(fid), 0);
}

TEST_F(ByOrder, IndexThatCannotBeWalkedFallsBackToTheSort) {
  const int64_t n = 700;
  const std::vector<Row> rows = make_rows(n, 17);
  da_fid_t *fid = create("indexed", rows);
  ASSERT_NE(fid, nullptr);
  const int32_t grp[2] = {3, 2};
  ASSERT_EQ(dacridx(fid, "GRPNAME", 7, DA_IXF_IDX | DA_IXF_AUX, 2, grp), 0);
  fid = reopen(fid, "indexed", 0);
  ASSERT_NE(fid, nullptr);
  int32_t count = 0;
  da_icbpub_t *const *list = nullptr;
  ASSERT_EQ(daidxinfo(fid, 3, &count, &list), 0);
  ASSERT_EQ(count, 1);
  // With BYINDEX the index is chosen, but its files hold no finished index: the rows are sorted.
  const std::vector<int32_t> by = {3, 2};
  for (bool byindex : {false, true}) {
    opts.yes("BYINDEX", byindex);
    Sink s;
    by_dlv_t d = dlv_for(s, 50);
    ASSERT_EQ(byorder(nullptr, fid, by.data(), 2, nullptr, 0, &d), 0) << byindex;
    EXPECT_EQ(s.rows, expected(rows, by, all_rows(n))) << byindex;
  }
  opts.yes("BYINDEX", false);
  EXPECT_EQ(darclos(fid), 0);
}

// Builds a finished global B-tree index `name` of the table over `cols` holding every row of `rows`.
void build_index(da_fid_t *fid, const char *name, const std::vector<int32_t> &cols, const std::vector<Row> &rows) {
  da_idxname_t ix;
  ix.len = static_cast<uint16_t>(std::strlen(name));
  std::memcpy(ix.name, name, ix.len);
  ix_upd_t *h = nullptr;
  ASSERT_EQ(ixcreat(fid, &ix, IX_CR_GLOBAL | IX_CR_TABLE100, static_cast<int32_t>(cols.size()), cols.data(), nullptr,
                    nullptr, 256, &h),
            0);
  std::vector<uint8_t> buf;
  for (size_t at = 0; at < rows.size(); at += 256) {
    const size_t k = std::min<size_t>(256, rows.size() - at);
    buf.clear();
    for (size_t i = 0; i < k; ++i) {
      const std::vector<uint8_t> b = encode(rows[at + i]);
      buf.insert(buf.end(), b.begin(), b.end());
    }
    int32_t count = static_cast<int32_t>(k);
    ASSERT_EQ(h->IXADD(h, buf.data(), static_cast<int64_t>(at) + 1, &count), 0);
  }
  ix_stat_t st;
  ASSERT_EQ(h->IXFINISH(h, static_cast<int64_t>(rows.size()), &st), 0);
}

TEST_F(ByOrder, IndexWalkGivesTheOrderOfTheSort) {
  // Indexes on (GRP, NAME) and on AMT, built over every row: with BYINDEX an index whose key columns are the BY
  // columns is walked, and it delivers the rows the sort delivers, in the same order (missing values first,
  // equal keys in row order); whatever no index serves is sorted either way.
  const int64_t n = 2500;
  const std::vector<Row> rows = make_rows(n, 23);
  da_fid_t *fid = create("bywalk", rows, 1024);
  ASSERT_NE(fid, nullptr);
  fid = reopen(fid, "bywalk", 4);
  ASSERT_NE(fid, nullptr);
  build_index(fid, "GRPNAME", {3, 2}, rows);
  build_index(fid, "AMOUNT", {4}, rows);
  if (HasFatalFailure()) {
    darclos(fid);
    return;
  }
  ASSERT_EQ(darclos(fid), 0);
  // Opened with share handling, so that a walk shows the read share mode it holds to the delivery.
  da_openreq_t r = datest::request("bywalk", 0);
  r.options |= DA_OPT_DYNLOCK;
  ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
  ix_rowset_t *set = nullptr;
  ASSERT_EQ(ixslnew(&set), 0);
  std::vector<int64_t> pick;
  for (int64_t row = 2; row <= n; row += 7) pick.push_back(row);
  for (int64_t row : pick) ASSERT_EQ(ixsladd(set, row, 256), 0);
  struct Case {
    const char *what;
    std::vector<int32_t> by;
    int64_t first, last;  // the row range (last 0: the table's end)
    bool sets;            // restricted to the row set
    bool walked;          // with BYINDEX an index serves
  } cases[] = {
      {"both key columns of an index", {3, 2}, 1, 0, false, true},
      {"the single key column of an index, many equal keys", {4}, 1, 0, false, true},
      {"a range [5, 10]", {3, 2}, 5, 10, false, true},
      {"a range in the middle", {4}, 700, 1900, false, true},
      {"the first column descending", {-3, 2}, 1, 0, false, false},
      {"the second column descending", {3, -2}, 1, 0, false, false},
      {"more columns than any index has", {3, 2, 4}, 1, 0, false, false},
      {"no index on the first column", {2, 3}, 1, 0, false, false},
      {"row sets", {3, 2}, 1, 0, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int64_t> pickrows;
    if (c.sets) {
      pickrows = pick;
    } else {
      for (int64_t row = c.first; row <= (c.last > 0 ? c.last : n); ++row) pickrows.push_back(row);
    }
    const std::vector<int64_t> want = expected(rows, c.by, pickrows);
    for (bool byindex : {true, false}) {
      SCOPED_TRACE(byindex ? "BYINDEX" : "NOBYINDEX");
      opts.yes("BYINDEX", byindex);
      Sink s;
      s.fid = fid;
      by_dlv_t d = dlv_for(s, 97);
      d.first = c.first;
      d.last = c.last;
      ASSERT_EQ(byorder(nullptr, fid, c.by.data(), static_cast<int32_t>(c.by.size()), c.sets ? &set : nullptr,
                        c.sets ? 1 : 0, &d),
                0);
      EXPECT_EQ(s.rows, want);
      EXPECT_EQ(s.shheld, byindex && c.walked ? 1 : 0);
    }
  }
  opts.yes("BYINDEX", false);
  ixslfree(set);
  EXPECT_EQ(work_files(), 0u);
  EXPECT_EQ(darclos(fid), 0);
}

// The keys of an index are the column bytes as stored: a collating table of the delivery orders character
// columns otherwise, so with BYINDEX such an order is still sorted (an identity table, and numeric columns,
// which no collating table changes, still walk the index).
TEST_F(ByOrder, CollatingTableOrderIsKeptWhenAnIndexCouldServe) {
  const int64_t n = 800;
  const std::vector<Row> rows = make_rows(n, 29);
  da_fid_t *fid = create("collix", rows, 256);
  ASSERT_NE(fid, nullptr);
  fid = reopen(fid, "collix", 4);
  ASSERT_NE(fid, nullptr);
  build_index(fid, "NAMEGRP", {2, 3}, rows);
  build_index(fid, "AMOUNT", {4}, rows);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(darclos(fid), 0);
  da_openreq_t r = datest::request("collix", 0);
  r.options |= DA_OPT_DYNLOCK;
  ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
  uint8_t ident[256], upper[256];
  for (int i = 0; i < 256; ++i) {
    ident[i] = static_cast<uint8_t>(i);
    upper[i] = static_cast<uint8_t>(i >= 'a' && i <= 'z' ? i - 32 : i);
  }
  struct Case {
    const char *what;
    std::vector<int32_t> by;
    const uint8_t *xlate;
    bool walked;
  } cases[] = {
      {"character key, case folded", {2, 3}, upper, false},
      {"character key, identity table", {2, 3}, ident, true},
      {"character key, no table", {2, 3}, nullptr, true},
      {"numeric key, case folded", {4}, upper, true},
  };
  opts.yes("BYINDEX", true);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Sink s;
    s.fid = fid;
    by_dlv_t d = dlv_for(s, 64);
    d.xlate = c.xlate;
    ASSERT_EQ(byorder(nullptr, fid, c.by.data(), static_cast<int32_t>(c.by.size()), nullptr, 0, &d), 0);
    EXPECT_EQ(s.rows, expected(rows, c.by, all_rows(n), c.xlate));
    EXPECT_EQ(s.shheld, c.walked ? 1 : 0);
  }
  opts.yes("BYINDEX", false);
  EXPECT_EQ(darclos(fid), 0);
}

// Row ranges that start before row 1, end past the table, lie wholly past it or are reversed, up to the ends
// of the 64-bit range: the index walk delivers the rows the sort delivers (those of the range within the
// table, none for an empty range).
TEST_F(ByOrder, OutlyingRangesGiveTheSameRowsWalkedOrSorted) {
  const int64_t n = 600;
  const std::vector<Row> rows = make_rows(n, 37);
  da_fid_t *fid = create("outlying", rows, 256);
  ASSERT_NE(fid, nullptr);
  fid = reopen(fid, "outlying", 4);
  ASSERT_NE(fid, nullptr);
  build_index(fid, "GRPNAME", {3, 2}, rows);
  ASSERT_FALSE(HasFatalFailure());
  fid = reopen(fid, "outlying", 0);
  ASSERT_NE(fid, nullptr);
  const std::vector<int32_t> by = {3, 2};
  struct Case {
    int64_t first, last;
    int64_t lo, hi;  // the rows delivered: lo .. hi (none when lo > hi)
  } cases[] = {
      {-5, 10, 1, 10},
      {2, INT64_MIN, 2, n},
      {INT64_MIN, INT64_MAX, 1, n},
      {590, 5000, 590, n},
      {10, 5, 1, 0},
      {5000, 0, 1, 0},
      {601, 601, 1, 0},
      {INT64_MAX, 3, 1, 0},
      {INT64_MAX, INT64_MAX, 1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " .. " + std::to_string(c.last));
    std::vector<int64_t> pick;
    for (int64_t r = c.lo; r <= c.hi; ++r) pick.push_back(r);
    const std::vector<int64_t> want = expected(rows, by, pick);
    for (bool byindex : {true, false}) {
      SCOPED_TRACE(byindex ? "BYINDEX" : "NOBYINDEX");
      opts.yes("BYINDEX", byindex);
      Sink s;
      by_dlv_t d = dlv_for(s, 50);
      d.first = c.first;
      d.last = c.last;
      ASSERT_EQ(byorder(nullptr, fid, by.data(), 2, nullptr, 0, &d), 0);
      EXPECT_EQ(s.rows, want);
    }
  }
  opts.yes("BYINDEX", false);
  EXPECT_EQ(darclos(fid), 0);
}

// The table's read-ahead count sizes the sort's read buffer and row-set work vector; counts up to INT64_MAX
// are bounded before they size anything, and the rows come in order with or without row sets.
TEST_F(ByOrder, ReadAheadCountsOfAnySize) {
  const std::vector<Row> rows = make_rows(300, 43);
  static const char *names[4] = {"ID", "NAME", "GRP", "AMT"};
  da_namestr_t v[4];
  for (int i = 0; i < 4; ++i) dataset::column(v[i], names[i], i == 1 ? DA_VT_CHAR : DA_VT_NUM, kPos[i], kLen[i], i + 1);
  const std::vector<int32_t> by = {3, -2};
  int k = 0;
  for (int64_t readahead : {int64_t{1}, int64_t{1} << 40, INT64_MAX / 2, INT64_MAX}) {
    SCOPED_TRACE(readahead);
    const std::string name = "readahead" + std::to_string(k++);
    da_openreq_t r = datest::request(name.c_str(), 1);
    r.valD = readahead;
    da_fid_t *fid = nullptr;
    ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    ASSERT_EQ(dadefvars(fid, 4, v), 0);
    append(fid, rows);
    ASSERT_EQ(fid->hdr->valD, readahead);
    Sink s;
    by_dlv_t d = dlv_for(s, 50);
    EXPECT_EQ(byorder(nullptr, fid, by.data(), 2, nullptr, 0, &d), 0);
    EXPECT_EQ(s.rows, expected(rows, by, all_rows(300)));
    ix_rowset_t *set = nullptr;
    ASSERT_EQ(ixslnew(&set), 0);
    for (int64_t row : {3, 4, 200, 300}) ASSERT_EQ(ixsladd(set, row, 256), 0);
    Sink t;
    by_dlv_t d2 = dlv_for(t, 50);
    EXPECT_EQ(byorder(nullptr, fid, by.data(), 2, &set, 1, &d2), 0);
    EXPECT_EQ(t.rows, expected(rows, by, {3, 4, 200, 300}));
    ixslfree(set);
    EXPECT_EQ(darclos(fid), 0);
  }
}

// A cluster table sorted in the caller's encoding: the table's encoding comes from the cluster's control
// block (a cluster handle has no plain one), and the rows come as without an encoding.
TEST_F(ByOrder, ClusterSortedInTheCallersEncoding) {
  ASSERT_NO_FATAL_FAILURE(dactest::generations(lib, "GENS"));
  da_openreq_t r = datest::request("GENS", 0);
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
  ASSERT_EQ(fid->fcb, nullptr);
  ASSERT_NE(fid->cfcb, nullptr);
  hs_nlsenc_t *enc = nullptr;
  ASSERT_EQ(hsnlsgetenc(static_cast<int32_t>(fid->cfcb->encnum), fid->cfcb->encname, -1, nullptr, &enc), 0);
  const int32_t by[2] = {-1, 2};
  Sink plain, encoded;
  by_dlv_t d1 = dlv_for(plain, 4), d2 = dlv_for(encoded, 4);
  EXPECT_EQ(byorder(nullptr, fid, by, 2, nullptr, 0, &d1), 0);
  EXPECT_EQ(byorder(enc, fid, by, 2, nullptr, 0, &d2), 0);
  // Ids 101-102, 201-203 and 301-304 in cluster rows 1 to 9: descending ids are the rows backwards.
  EXPECT_EQ(plain.rows, (std::vector<int64_t>{9, 8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(encoded.rows, plain.rows);
  enc->release(enc);
  EXPECT_EQ(DACLOSE(fid), 0);
}

// A read handle whose walk serves a fixed key order, recording how byixread calls it.
struct Walk {
  std::vector<int64_t> order;  // row numbers in key order
  size_t at = 0;
  int sets = 0;
  int32_t lokind = -1, hikind = -1, lolen = -1, hilen = -1;
  std::vector<std::pair<int64_t, int64_t>> ranges;
  bool norange = false;
};
Walk *g_walk = nullptr;
hs_rc_t walk_set(ix_file_t *, const void *lokey, int32_t lokind, int32_t lolen, const void *hikey, int32_t hikind,
                 int32_t hilen, int64_t) {
  EXPECT_EQ(lokey, nullptr);
  EXPECT_EQ(hikey, nullptr);
  ++g_walk->sets;
  g_walk->lokind = lokind;
  g_walk->hikind = hikind;
  g_walk->lolen = lolen;
  g_walk->hilen = hilen;
  g_walk->at = 0;
  return 0;
}
hs_rc_t walk_get(ix_file_t *, const int64_t *range, void *, int64_t *rows, int32_t *count) {
  if (range == nullptr) g_walk->norange = true;
  else g_walk->ranges.emplace_back(range[0], range[1]);
  int32_t k = 0;
  while (k < *count && g_walk->at < g_walk->order.size()) rows[k++] = g_walk->order[g_walk->at++];
  *count = k;
  return 0;
}

TEST_F(ByOrder, IndexWalkCalls) {
  const int64_t n = 300;
  const std::vector<Row> rows = make_rows(n, 19);
  da_fid_t *fid = create("walked", rows);
  ASSERT_NE(fid, nullptr);
  const int32_t key[2] = {3, 2};
  ASSERT_EQ(dacridx(fid, "GRPNAME", 7, DA_IXF_IDX | DA_IXF_AUX, 2, key), 0);
  int32_t count = 0;
  da_icbpub_t *const *list = nullptr;
  ASSERT_EQ(daidxinfo(fid, 3, &count, &list), 0);
  ASSERT_EQ(count, 1);
  Walk w;
  w.order = expected(rows, {3, 2}, all_rows(n));
  g_walk = &w;
  ix_file_t f;
  ixfiledefaults(&f);
  f.fid = fid;
  f.IXGSETPNT = walk_set;
  f.IXGGETPNT = walk_get;
  struct Case {
    int64_t first, last;
    uint8_t flags;
    int32_t nmatch;
    bool range;
    int64_t r0, r1;
  };
  const Case cases[] = {
      {1, 0, 0, 2, false, 0, 0},            // the whole table: no range
      {1, n, 0, 1, false, 0, 0},            // the same, one key column: the key is 8 bytes
      {5, 10, 0, 2, true, 5, 10},           // a part: the range
      {5, 10, BY_F_DESC, 2, true, 10, 5},   // descending: reversed
      {1, 0, BY_F_DESC, 2, true, n, 1},     // the whole table descending: from the last row back
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.first * 1000 + c.last);
    w.ranges.clear();
    w.norange = false;
    Sink s;
    s.fid = fid;
    by_dlv_t d = dlv_for(s, 64);
    d.first = c.first;
    d.last = c.last;
    d.flags = c.flags;
    ASSERT_EQ(byixread(fid, list[0], c.nmatch, &f, &d), 0);
    EXPECT_EQ(s.rows, w.order);
    EXPECT_EQ(s.batches, static_cast<int>((n + 63) / 64));
    EXPECT_EQ(w.lokind, IX_GE);
    EXPECT_EQ(w.hikind, IX_LE);
    EXPECT_EQ(w.lolen, c.nmatch == 2 ? 14 : 8);
    EXPECT_EQ(w.hilen, w.lolen);
    if (c.range) {
      ASSERT_FALSE(w.ranges.empty());
      EXPECT_EQ(w.ranges[0], std::make_pair(c.r0, c.r1));
      EXPECT_FALSE(w.norange);
    } else {
      EXPECT_TRUE(w.norange);
      EXPECT_TRUE(w.ranges.empty());
    }
  }
  {
    SCOPED_TRACE("cancel between batches, and a delivery failure");
    int32_t cancel = 0;
    Sink s;
    s.fail_on = 2;
    s.fail_with = hs_rc(0x80004321);
    by_dlv_t d = dlv_for(s, 10);
    d.cancel = &cancel;
    EXPECT_EQ(byixread(fid, list[0], 2, &f, &d), hs_rc(0x80004321));
    EXPECT_EQ(s.batches, 2);
    cancel = 1;
    Sink c;
    by_dlv_t d2 = dlv_for(c, 10);
    d2.cancel = &cancel;
    EXPECT_EQ(byixread(fid, list[0], 2, &f, &d2), 0);
    EXPECT_EQ(c.batches, 0);
  }
  g_walk = nullptr;
  EXPECT_EQ(darclos(fid), 0);
}

}  // namespace

namespace {

// The index choice of BY order: an index whose key columns extend the BY columns is opened, one that covers
// only a prefix is not, of two equal indexes the first the table lists is used, and descending columns, the
// NOBYINDEX option or a caller that does not allow an index give the sort.
TEST_F(ByOrder, IndexChoiceForByOrder) {
  const std::vector<Row> rows = make_rows(600, 31);
  da_fid_t *fid = create("bychoice", rows, 256);
  ASSERT_NE(fid, nullptr);
  fid = reopen(fid, "bychoice", 4);
  ASSERT_NE(fid, nullptr);
  build_index(fid, "GRPNAME", {3, 2}, rows);
  build_index(fid, "GRPNAME2", {3, 2}, rows);
  build_index(fid, "AMOUNT", {4}, rows);
  ASSERT_FALSE(HasFatalFailure());
  fid = reopen(fid, "bychoice", 0);
  ASSERT_NE(fid, nullptr);
  int32_t count = 0;
  da_icbpub_t *const *list = nullptr;
  ASSERT_EQ(daidxinfo(fid, 3, &count, &list), 0);
  std::string firstlisted;
  for (int32_t k = 0; k < count && firstlisted.empty(); ++k)
    if (list[k] != nullptr && list[k]->ncols == 2) firstlisted.assign(list[k]->name, static_cast<size_t>(list[k]->namelen));
  ASSERT_FALSE(firstlisted.empty());
  struct Case {
    const char *what;
    std::vector<int32_t> by;
    bool byindex, allow;
    int32_t mode, matched, width;
    std::string name;
  };
  const Case cases[] = {
      {"an index extending the BY columns", {3}, true, true, PPS_BY_INDEX, 1, 8, firstlisted},
      {"two equal indexes: the first listed", {3, 2}, true, true, PPS_BY_INDEX, 2, 14, firstlisted},
      {"a single-column index", {4}, true, true, PPS_BY_INDEX, 1, 8, "AMOUNT"},
      {"an index covering only a prefix", {3, 2, 4}, true, true, PPS_BY_SORT, 0, -1, ""},
      {"a descending column", {-3}, true, true, PPS_BY_SORT, 0, -1, ""},
      {"no index on the first column", {2}, true, true, PPS_BY_SORT, 0, -1, ""},
      {"NOBYINDEX", {3, 2}, false, true, PPS_BY_SORT, 0, -1, ""},
      {"not allowed", {3, 2}, true, false, PPS_BY_SORT, 0, -1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    opts.yes("BYINDEX", c.byindex);
    ix_file_t *f = nullptr;
    int32_t matched = -5, width = -5, mode = 0;
    const da_icbpub_t *ix = nullptr;
    ASSERT_EQ(ppsbyidx(nullptr, fid, c.allow ? 1 : 0, 0, c.by.data(), static_cast<int32_t>(c.by.size()), &f, &matched,
                       &width, &ix, &mode),
              0);
    EXPECT_EQ(mode, c.mode);
    EXPECT_EQ(matched, c.matched);
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(f != nullptr, c.mode == PPS_BY_INDEX);
    if (ix != nullptr) {
      EXPECT_EQ(std::string(ix->name, static_cast<size_t>(ix->namelen)), c.name);
    } else {
      EXPECT_TRUE(c.name.empty());
    }
    if (f != nullptr) ixclose(f);
  }
  opts.yes("BYINDEX", false);
  EXPECT_EQ(darclos(fid), 0);
}

}  // namespace
