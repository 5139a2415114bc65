// The executor sort on real work pages and the real sort library: rows with numeric and character keys,
// missing values of several kinds, -0 and 0 and infinities, sorted from a table source, from gathered pages
// and from a work file equal std::stable_sort under the executor's value order, ascending and descending
// (three million rows through two memory pages among them); the longest sortable row; empty and one-row
// inputs; failing sources and work files; and a cancel from another thread stopping the sort.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "dapub.h"
#include "hsengvec.h"
#include "hsutil.h"
#include "sqxworkfix.h"
#include "sqlexec.h"
#include "sqlphase.h"
#include "sqlrow.h"
#include "sqxsort.h"
#include "sqxwpage.h"
#include "xomem.h"
#include "xpline.h"

namespace {

// The rows a table source hands out, and the row-area pointer the sort points at its own buffer.
struct Source {
  std::vector<std::vector<unsigned char>> rows;
  size_t at = 0;
  size_t failafter = SIZE_MAX;
  hs_rc_t failrc = -3;
  size_t cancelat = SIZE_MAX;  // the row before which another thread cancels the statement
  sql_stmtctx_t *ctx = nullptr;
  unsigned char *outrec = nullptr;
};

// A work file of the byte-stream interface over a real file: the engine's read (which hands out at most
// `piece` bytes a call, so rows come in pieces) and its positioning, each able to fail.
struct WorkFile {
  int fd = -1;
  int64_t pos = 0;
  int32_t piece = 1000;
  int64_t failat = -1;  // a read at this offset fails
  bool pointfails = false;
  hpde_vector_t vec{};
  xc_cursor_t cursor{};
  static hs_rc_t read(void *h, void *buf, int64_t *len) {
    auto *f = static_cast<WorkFile *>(h);
    if (f->failat >= 0 && f->pos >= f->failat) return hs_rc(0x8004000B);
    const int64_t want = std::min<int64_t>(*len, f->piece);
    const ssize_t n = ::pread(f->fd, buf, static_cast<size_t>(want), f->pos);
    if (n < 0) return hs_rc(0x8004000B);
    *len = n;
    f->pos += n;
    return n == 0 ? 65537 : 0;
  }
  static hs_rc_t point(void *h, int64_t at) {
    auto *f = static_cast<WorkFile *>(h);
    if (f->pointfails) return hs_rc(0x8004000C);
    f->pos = at;
    return 0;
  }
  // The file `path` holding the bytes, positioned anywhere but its start.
  WorkFile(const std::string &path, const std::vector<unsigned char> &bytes) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    pos = 77;
    vec.slot[HPDE_UFREAD] = reinterpret_cast<hpde_fn_t>(read);
    vec.slot[59] = reinterpret_cast<hpde_fn_t>(point);
    std::memcpy(cursor.tag, "CFID", 4);
    cursor.handle = this;
    cursor.vector = &vec;
  }
  ~WorkFile() { ::close(fd); }
};
Source *g_src = nullptr;

hs_rc_t srcmethod(int32_t action, sql_node_t *, hs_rc_t) {
  if (action != SQX_GETREC) return -1;
  Source &s = *g_src;
  if (s.at == s.failafter) return s.failrc;
  if (s.at == s.cancelat) {
    // The connection's cancel, from another thread, while the sort reads this source.
    std::thread t(sqlcancelask, s.ctx);
    t.join();
  }
  if (s.at == s.rows.size()) return SQX_RC_EOF;
  std::memcpy(s.outrec, s.rows[s.at].data(), s.rows[s.at].size());
  ++s.at;
  return 0;
}

// Row layout of the generated rows: a double, a 6-byte text, a 4-byte truncated number, the row number.
constexpr int32_t kRowLen = 30;
constexpr int32_t kNum = 0, kText = 8, kShort = 14, kId = 18;

class SqxSort : public SqxWorkFix {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SqxWorkFix::SetUp());
    step.stepctx = ctx;
    std::memcpy(srcstep.methname, "sqxsrc  ", 8);
    srcstep.stepctx = ctx;
    srcstep.method = srcmethod;
    src.ctx = ctx;
    g_src = &src;
    ASSERT_EQ(sqxminit(ctx), 0);  // as an execution starts
  }
  void TearDown() override {
    g_src = nullptr;
    SqxWorkFix::TearDown();
  }
  // A sort record reading the table source.
  sqx_sort_t fromsource(int32_t rowlen, const std::vector<sqx_sortkey_t> &keys) {
    sqx_sort_t s{};
    s.ctx = ctx;
    s.srcstep = &srcstep;
    s.srcrow = &src.outrec;
    s.rowlen = rowlen;
    s.keys = keys.data();
    s.nkeys = static_cast<int32_t>(keys.size());
    return s;
  }
  // Gathers the source's rows into a one-slot page buffer as an operator does.
  sqx_xbuf_t *gather(int32_t rowlen, int64_t *count) {
    int64_t usable = 0;
    sqx_xbuf_t *b = sqxbnew(&step, 1, &usable);
    const int32_t slot = (rowlen + 7) & ~7;
    const int64_t per = (usable - 8) / slot;
    unsigned char *p = sqxbstart(b, 1);
    *reinterpret_cast<int32_t *>(p) = 0;
    for (const auto &r : src.rows) {
      int32_t &n = *reinterpret_cast<int32_t *>(p);
      if (n == per) {
        sqxbwrt(b);
        p = sqxbnext(b);
        EXPECT_NE(p, nullptr);
        *reinterpret_cast<int32_t *>(p) = 0;
      }
      int32_t &m = *reinterpret_cast<int32_t *>(p);
      std::memcpy(p + 8 + static_cast<int64_t>(m) * slot, r.data(), r.size());
      ++m;
    }
    *count = static_cast<int64_t>(src.rows.size());
    return b;
  }
  // The rows in the order sqxsortnext gives them.
  std::vector<std::vector<unsigned char>> drain(sqx_sort_t *s, int32_t rowlen) {
    std::vector<std::vector<unsigned char>> out;
    unsigned char *row = nullptr;
    int rc;
    while ((rc = sqxsortnext(s, &row)) == 0) out.emplace_back(row, row + rowlen);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(s->end, 1);
    EXPECT_EQ(sqxsortnext(s, &row), 1);
    return out;
  }
  // The source's rows stable-sorted by the executor's value order.
  std::vector<std::vector<unsigned char>> expected(const std::vector<sqx_sortkey_t> &keys) {
    auto rows = src.rows;
    std::stable_sort(rows.begin(), rows.end(), [&](const auto &a, const auto &b) {
      for (const sqx_sortkey_t &k : keys) {
        int r = sqlcmpkey(ctx, a.data() + k.offset, b.data() + k.offset, k.width, k.width,
                          k.type == SQX_SKEY_CHAR ? SQL_KIND_CHAR : SQL_KIND_NUM);
        if (k.dir == SQX_SKEY_DESC) r = -r;
        if (r != 0) return r < 0;
      }
      return false;
    });
    return rows;
  }
  // Rows drawn from small sets of values, so that many keys tie and the order among ties shows.
  void generate(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<double> nums = {0.0, -0.0, 1.0, -1.0, 2.5, -2.5, 1e300, -1e300, INFINITY, -INFINITY,
                                hsmissval('.'), hsmissval('_'), hsmissval('A'), hsmissval('Z')};
    // A missing value with other low-order bits is still of its kind.
    double odd = hsmissval('A');
    uint64_t bits;
    std::memcpy(&bits, &odd, 8);
    bits |= 0x12345;
    std::memcpy(&odd, &bits, 8);
    nums.push_back(odd);
    const char *texts[] = {"A     ", "B     ", "AB    ", "b     ", "      ", "A\x01    ", "\xff\xfe    "};
    src.rows.clear();
    for (size_t i = 0; i < n; ++i) {
      std::vector<unsigned char> r(kRowLen, 0);
      double d = nums[rng() % nums.size()];
      std::memcpy(r.data() + kNum, &d, 8);
      std::memcpy(r.data() + kText, texts[rng() % 7], 6);
      double e = nums[rng() % nums.size()];
      EXPECT_EQ(hsnumtrunc(e, r.data() + kShort, 4), 0);
      const uint64_t id = i;
      std::memcpy(r.data() + kId, &id, 8);
      src.rows.push_back(r);
    }
  }

  sqx_step_t step{}, srcstep{};
  Source src;
};

sqx_sortkey_t key(int32_t offset, int16_t width, int16_t type, int16_t dir) {
  return sqx_sortkey_t{offset, width, type, dir, {}};
}

const std::vector<std::vector<sqx_sortkey_t>> kKeySets = {
    {key(kNum, 8, SQX_SKEY_NUM, 0)},
    {key(kNum, 8, SQX_SKEY_NUM, SQX_SKEY_DESC)},
    {key(kText, 6, SQX_SKEY_CHAR, 0), key(kShort, 4, SQX_SKEY_NUM, SQX_SKEY_DESC)},
    {key(kShort, 4, SQX_SKEY_NUM, 0), key(kText, 6, SQX_SKEY_CHAR, SQX_SKEY_DESC), key(kNum, 8, SQX_SKEY_NUM, 0)},
};

TEST_F(SqxSort, ByteKeysOrderAsTheValueComparison) {
  // Every pair of the values: the byte keys' order is sqlcmpkey's order, descending its reverse.
  generate(60, 7);
  for (int16_t width : {8, 4}) {
    for (const auto &a : src.rows) {
      for (const auto &b : src.rows) {
        unsigned char va[8], vb[8];
        double da, db;
        std::memcpy(&da, a.data() + kNum, 8);
        std::memcpy(&db, b.data() + kNum, 8);
        ASSERT_EQ(hsnumtrunc(da, va, width), 0);
        ASSERT_EQ(hsnumtrunc(db, vb, width), 0);
        const int want = sqlcmpkey(ctx, va, vb, width, width, SQL_KIND_NUM);
        for (bool desc : {false, true}) {
          unsigned char ka[8], kb[8];
          sqxbkey(va, width, SQX_SKEY_NUM, desc, nullptr, ka);
          sqxbkey(vb, width, SQX_SKEY_NUM, desc, nullptr, kb);
          int got = std::memcmp(ka, kb, static_cast<size_t>(width));
          got = got < 0 ? -1 : (got > 0 ? 1 : 0);
          ASSERT_EQ(got, desc ? -want : want) << da << " " << db << " width " << width;
        }
      }
    }
  }
}

TEST_F(SqxSort, TableSourceRowsSortLikeAStableSort) {
  generate(5000, 11);
  for (size_t i = 0; i < kKeySets.size(); ++i) {
    SCOPED_TRACE(i);
    src.at = 0;
    sqx_sort_t s = fromsource(kRowLen, kKeySets[i]);
    ASSERT_EQ(sqxsortrun(&step, &s), 5000);
    EXPECT_EQ(drain(&s, kRowLen), expected(kKeySets[i]));
    EXPECT_EQ(sqxsortdrop(&s), 0);
    EXPECT_EQ(s.out, nullptr);
  }
  EXPECT_TRUE(lines.empty()) << testing::PrintToString(lines);
}

TEST_F(SqxSort, SmallSortMemoryMergesRunsAndKeepsTiesInOrder) {
  // Sort memory for a few hundred entries: the rows go through the sort library's runs and merge.
  generate(20000, 23);
  for (size_t i : {size_t{1}, size_t{3}}) {
    SCOPED_TRACE(i);
    src.at = 0;
    sqx_sort_t s = fromsource(kRowLen, kKeySets[i]);
    s.rq.memsize = 32768;
    ASSERT_EQ(sqxsortrun(&step, &s), 20000);
    EXPECT_EQ(drain(&s, kRowLen), expected(kKeySets[i]));
    sqxsortdrop(&s);
  }
  EXPECT_TRUE(lines.empty()) << testing::PrintToString(lines);
}

TEST_F(SqxSort, GatheredPagesSortThroughTheDumpWithTwoMemoryPages) {
  std::strcpy(ctx->opts.traceopts, "xmempages=2");
  ASSERT_EQ(sqxminit(ctx), 0);
  generate(6000, 5);  // 6000 rows in 32-byte slots: three pages in and three out
  for (size_t i = 0; i < kKeySets.size(); ++i) {
    SCOPED_TRACE(i);
    int64_t n = 0;
    sqx_xbuf_t *in = gather(kRowLen, &n);
    sqx_sort_t s{};
    s.ctx = ctx;
    s.inbuf = in;
    s.ingathered = n;
    s.rowlen = kRowLen;
    s.keys = kKeySets[i].data();
    s.nkeys = static_cast<int32_t>(kKeySets[i].size());
    ASSERT_EQ(sqxsortrun(&step, &s), 6000);
    EXPECT_EQ(drain(&s, kRowLen), expected(kKeySets[i]));
    sqxsortdrop(&s);
    sqxbfree(in);
    EXPECT_EQ(ctx->xmempages, 2);
  }
  EXPECT_GT(sqxmdsize(ctx), 0);  // the pages went through the dump
  // Each page got one dump page, reused by the later sorts: the dump holds at most the peak's pages.
  const int64_t per = (sqxhpgsz(ctx) - 8) / 32;
  const int64_t pages = 2 * ((6000 + per - 1) / per);
  EXPECT_LE(sqxmdsize(ctx), pages * sqxmpsize(ctx));
  EXPECT_TRUE(lines.empty()) << testing::PrintToString(lines);
}

TEST_F(SqxSort, NoRowAndOneRowNeedNoSort) {
  std::strcpy(ctx->opts.traceopts, "sort_nobs");
  const std::vector<sqx_sortkey_t> keys = {key(kNum, 8, SQX_SKEY_NUM, 0)};
  for (size_t n : {0, 1}) {
    SCOPED_TRACE(n);
    generate(n, 3);
    int64_t count = 0;
    sqx_xbuf_t *in = gather(kRowLen, &count);
    sqx_sort_t s{};
    s.ctx = ctx;
    s.inbuf = in;
    s.ingathered = count;
    s.rowlen = kRowLen;
    s.keys = keys.data();
    s.nkeys = 1;
    ASSERT_EQ(sqxsortrun(&step, &s), static_cast<int64_t>(n));
    EXPECT_EQ(drain(&s, kRowLen), src.rows);
    sqxsortdrop(&s);
    sqxbfree(in);
  }
  EXPECT_FALSE(saw("SORTOBS")) << testing::PrintToString(lines);  // the sort service never ran
  // Two rows do go through it, traced.
  generate(2, 3);
  src.at = 0;
  sqx_sort_t s = fromsource(kRowLen, keys);
  ASSERT_EQ(sqxsortrun(&step, &s), 2);
  EXPECT_TRUE(saw("SORTOBS(b)"));
  EXPECT_TRUE(saw("SORTOBS(a)"));
  sqxsortdrop(&s);
}

TEST_F(SqxSort, TheLongestSortableRow) {
  ASSERT_EQ(sqxminit(ctx), 0);
  ASSERT_EQ(ctx->buffersize, 65535);
  const std::vector<sqx_sortkey_t> keys = {key(0, 4, SQX_SKEY_CHAR, SQX_SKEY_DESC)};
  for (int32_t len : {65512, 65513}) {
    SCOPED_TRACE(len);
    src.rows.clear();
    src.at = 0;
    for (const char *k : {"BBBB", "AAAA", "CCCC"}) {
      std::vector<unsigned char> r(static_cast<size_t>(len), static_cast<unsigned char>(k[0]));
      std::memcpy(r.data(), k, 4);
      src.rows.push_back(r);
    }
    lines.clear();
    sqx_sort_t s = fromsource(len, keys);
    if (len == 65512) {
      ASSERT_EQ(sqxsortrun(&step, &s), 3);
      auto got = drain(&s, len);
      ASSERT_EQ(got.size(), 3u);
      EXPECT_EQ(got[0], src.rows[2]);  // descending: C, B, A
      EXPECT_EQ(got[1], src.rows[0]);
      EXPECT_EQ(got[2], src.rows[1]);
    } else {
      EXPECT_EQ(sqxsortrun(&step, &s), -1);
      EXPECT_TRUE(saw("65520")) << testing::PrintToString(lines);
      EXPECT_TRUE(saw("cannot be sorted"));
      EXPECT_EQ(src.at, 0u);  // nothing was read
    }
    sqxsortdrop(&s);
  }
}

TEST_F(SqxSort, PagesThatCannotBeReadBackAreReported) {
  const std::vector<sqx_sortkey_t> keys = {key(kNum, 8, SQX_SKEY_NUM, 0)};
  generate(20000, 9);  // several pages of 32-byte slots
  // Sorted output: the second page's dump copy is lost after the sort.
  sqx_sort_t s = fromsource(kRowLen, keys);
  ASSERT_EQ(sqxsortrun(&step, &s), 20000);
  ASSERT_GT(s.out->written, 2);
  ASSERT_EQ(sqxmrls(ctx, s.out->map[1], 1), 1);
  unsigned char *row = nullptr;
  int rc;
  int64_t got = 0;
  while ((rc = sqxsortnext(&s, &row)) == 0) ++got;
  EXPECT_EQ(rc, -3);
  EXPECT_EQ(got, s.perpage);
  EXPECT_TRUE(saw("sorted rows could not be read back")) << testing::PrintToString(lines);
  sqxsortdrop(&s);
  // Gathered input whose first page cannot be read again.
  lines.clear();
  int64_t n = 0;
  sqx_xbuf_t *in = gather(kRowLen, &n);
  ASSERT_GT(in->written, 1);
  in->map[0] = 4000;  // a dump page nobody reserved: the read of page 1 fails
  sqx_sort_t g{};
  g.ctx = ctx;
  g.inbuf = in;
  g.ingathered = n;
  g.rowlen = kRowLen;
  g.keys = keys.data();
  g.nkeys = 1;
  EXPECT_EQ(sqxsortrun(&step, &g), -1);
  EXPECT_TRUE(saw("could not be rewound")) << testing::PrintToString(lines);
  sqxsortdrop(&g);
  sqxbfree(in);
}

TEST_F(SqxSort, AFailingSourceFailsTheSortWithItsStatusBits) {
  struct Case {
    hs_rc_t rc;
    int32_t bit;
  };
  const std::vector<sqx_sortkey_t> keys = {key(kNum, 8, SQX_SKEY_NUM, 0)};
  for (Case c : {Case{-3, SQL_ST_NOMEM}, Case{-5, SQL_ST_CANCEL}, Case{-1, SQL_ST_BUG}}) {
    SCOPED_TRACE(c.rc);
    generate(100, 1);
    src.at = 0;
    src.failafter = 40;
    src.failrc = c.rc;
    ctx->status = 0;
    lines.clear();
    sqx_sort_t s = fromsource(kRowLen, keys);
    EXPECT_EQ(sqxsortrun(&step, &s), -3);
    EXPECT_TRUE(saw("sqxsrc")) << testing::PrintToString(lines);
    EXPECT_EQ(ctx->status & (SQL_ST_NOMEM | SQL_ST_CANCEL | SQL_ST_BUG), c.bit);
    sqxsortdrop(&s);
  }
}

TEST_F(SqxSort, WorkFileRowsSortLikeAStableSort) {
  generate(7000, 17);
  std::vector<unsigned char> bytes;
  for (const auto &r : src.rows) bytes.insert(bytes.end(), r.begin(), r.end());
  WorkFile f(dir + "/rows", bytes);
  for (size_t i : {size_t{0}, size_t{2}, size_t{3}}) {
    SCOPED_TRACE(i);
    sqx_sort_t s{};
    s.ctx = ctx;
    s.infile = &f.cursor;
    s.rowlen = kRowLen;
    s.keys = kKeySets[i].data();
    s.nkeys = static_cast<int32_t>(kKeySets[i].size());
    f.piece = i == 0 ? 1000 : 7;  // rows arrive in pieces that do not fall on row bounds
    ASSERT_EQ(sqxsortrun(&step, &s), 7000);  // from the file's start wherever it stood
    EXPECT_EQ(drain(&s, kRowLen), expected(kKeySets[i]));
    sqxsortdrop(&s);
  }
  EXPECT_TRUE(lines.empty()) << testing::PrintToString(lines);
}

TEST_F(SqxSort, AWorkFileThatFailsOrEndsInsideARowFailsTheSort) {
  generate(300, 2);
  std::vector<unsigned char> bytes;
  for (const auto &r : src.rows) bytes.insert(bytes.end(), r.begin(), r.end());
  const std::vector<sqx_sortkey_t> keys = {key(kNum, 8, SQX_SKEY_NUM, 0)};
  struct Case {
    const char *what;
    size_t cut;       // bytes of the file kept
    int64_t failat;   // offset of a failing read
    bool pointfails;
    const char *line;
  };
  for (Case c : {Case{"cut", bytes.size() - 11, -1, false, ""},
                 Case{"read", bytes.size(), 4000, false, ""}, Case{"point", bytes.size(), -1, true, ""}}) {
    SCOPED_TRACE(c.what);
    WorkFile f(dir + "/rows", std::vector<unsigned char>(bytes.begin(), bytes.begin() + static_cast<long>(c.cut)));
    f.failat = c.failat;
    f.pointfails = c.pointfails;
    lines.clear();
    sqx_sort_t s{};
    s.ctx = ctx;
    s.infile = &f.cursor;
    s.rowlen = kRowLen;
    s.keys = keys.data();
    s.nkeys = 1;
    EXPECT_EQ(sqxsortrun(&step, &s), -3);
    EXPECT_FALSE(lines.empty());
    EXPECT_TRUE(saw(c.line)) << testing::PrintToString(lines);
    sqxsortdrop(&s);
  }
}

TEST_F(SqxSort, ACancelFromAnotherThreadStopsTheSortWhileItReads) {
  generate(200000, 4);
  src.cancelat = 5000;
  sqx_sort_t s = fromsource(kRowLen, kKeySets[0]);
  EXPECT_EQ(sqxsortrun(&step, &s), -5);
  EXPECT_LT(src.at, 5000u + 2048u);  // stopped within a batch of the cancel, not at the source's end
  EXPECT_TRUE(saw("The statement was cancelled.")) << testing::PrintToString(lines);
  sqxsortdrop(&s);
  EXPECT_EQ(ctx->cancel.load(), SQL_CANCEL_ASKED);  // the dispatcher stops the statement at its next action
}

TEST_F(SqxSort, TheSortLibrarySeesACancelWhileItSorts) {
  // The cancel comes with the last row: the rows are all read, so only the sort library's own looks at the
  // statement's cancel word, in its in-memory sort and its merge, can stop it. Once with the rows in one
  // memory area, once with small sort memory (runs and a merge).
  for (uint64_t memsize : {uint64_t{0}, uint64_t{32768}}) {
    SCOPED_TRACE(memsize);
    ctx->cancel.store(SQL_CANCEL_NONE);  // as a new statement starts
    __atomic_store_n(&ctx->sortstop, 0, __ATOMIC_RELAXED);
    generate(3000, 8);
    src.at = 0;
    src.cancelat = 2999;
    lines.clear();
    sqx_sort_t s = fromsource(kRowLen, kKeySets[0]);
    s.rq.memsize = memsize;
    EXPECT_EQ(sqxsortrun(&step, &s), -5);
    EXPECT_EQ(src.at, 3000u);
    EXPECT_TRUE(saw("The statement was cancelled.")) << testing::PrintToString(lines);
    sqxsortdrop(&s);
  }
}

TEST_F(SqxSort, ACancelledStatementSortsNothing) {
  generate(100, 4);
  sqlcancelask(ctx);
  sqx_sort_t s = fromsource(kRowLen, kKeySets[0]);
  EXPECT_EQ(sqxsortrun(&step, &s), -5);
  EXPECT_EQ(src.at, 0u);
  sqxsortdrop(&s);
}

// Three million rows of 120 bytes from a table source, sorted with two memory pages: numbers (missing
// values of four kinds and one odd one, -0 and 0, infinities and spread values), texts and short numbers,
// ascending and with descending keys, equal the stable sort of their keys; the dump holds at most the
// output's pages; and it is gone when the work pages end.
class SqxSortLarge : public SqxSort {
 protected:
  static constexpr int32_t kLen = 120;
  static constexpr int32_t kN = 0, kT = 8, kS = 16, kI = 20;  // number, text, short number, row number
  struct Keys {
    unsigned char num[8], text[8], shrt[4];
  };
  static hs_rc_t method(int32_t action, sql_node_t *, hs_rc_t) {
    if (action != SQX_GETREC) return -1;
    SqxSortLarge *t = self;
    if (t->next == t->keys.size()) return SQX_RC_EOF;
    row(t->keys, t->next, t->outrec);
    ++t->next;
    return 0;
  }
  static void row(const std::vector<Keys> &keys, uint64_t i, unsigned char *r) {
    const Keys &k = keys[i];
    std::memcpy(r + kN, k.num, 8);
    std::memcpy(r + kT, k.text, 8);
    std::memcpy(r + kS, k.shrt, 4);
    std::memcpy(r + kI, &i, 8);
    for (int32_t j = kI + 8; j < kLen; ++j) r[j] = static_cast<unsigned char>(i * 131 + static_cast<uint64_t>(j));
  }
  void make(size_t n) {
    std::mt19937_64 rng(99);
    double odd = hsmissval('A');
    uint64_t bits;
    std::memcpy(&bits, &odd, 8);
    bits |= 0x777;
    std::memcpy(&odd, &bits, 8);
    const double special[] = {0.0, -0.0, INFINITY, -INFINITY, hsmissval('.'), hsmissval('_'),
                              hsmissval('A'), hsmissval('Z'), odd, 1e-300, -1e300};
    const char alpha[] = "AaB b\x01\xfe";
    keys.resize(n);
    for (Keys &k : keys) {
      const uint64_t r = rng();
      double d = (r & 3) == 0 ? special[(r >> 2) % 11] : static_cast<double>(static_cast<int64_t>((r >> 8) % 20001) - 10000) / 8;
      std::memcpy(k.num, &d, 8);
      std::memset(k.text, ' ', 8);
      for (int j = 0; j < 3; ++j) k.text[j] = static_cast<unsigned char>(alpha[(r >> (24 + 3 * j)) % 7]);
      const double e = (r >> 40) % 5 == 0 ? special[(r >> 44) % 11] : static_cast<double>((r >> 48) % 50);
      ASSERT_EQ(hsnumtrunc(e, k.shrt, 4), 0);
    }
  }
  int cmp(const Keys &a, const Keys &b, const std::vector<sqx_sortkey_t> &ks) {
    for (const sqx_sortkey_t &k : ks) {
      const unsigned char *pa = k.offset == kN ? a.num : k.offset == kT ? a.text : a.shrt;
      const unsigned char *pb = k.offset == kN ? b.num : k.offset == kT ? b.text : b.shrt;
      int r = sqlcmpkey(ctx, pa, pb, k.width, k.width, k.type == SQX_SKEY_CHAR ? SQL_KIND_CHAR : SQL_KIND_NUM);
      if (k.dir == SQX_SKEY_DESC) r = -r;
      if (r != 0) return r;
    }
    return 0;
  }
  static inline SqxSortLarge *self = nullptr;
  std::vector<Keys> keys;
  uint64_t next = 0;
  unsigned char *outrec = nullptr;
};

TEST_F(SqxSortLarge, ThreeMillionRowsSortThroughTheDumpWithTwoMemoryPages) {
  constexpr size_t kRows = 3000000;
  std::strcpy(ctx->opts.traceopts, "xmempages=2");
  ASSERT_EQ(sqxminit(ctx), 0);
  ASSERT_NO_FATAL_FAILURE(make(kRows));
  self = this;
  srcstep.method = method;
  const std::vector<std::vector<sqx_sortkey_t>> sets = {
      {key(kT, 8, SQX_SKEY_CHAR, 0), key(kN, 8, SQX_SKEY_NUM, 0), key(kS, 4, SQX_SKEY_NUM, 0)},
      {key(kN, 8, SQX_SKEY_NUM, SQX_SKEY_DESC), key(kT, 8, SQX_SKEY_CHAR, 0), key(kS, 4, SQX_SKEY_NUM, SQX_SKEY_DESC)},
  };
  std::vector<unsigned char> want(kLen);
  for (size_t set = 0; set < sets.size(); ++set) {
    SCOPED_TRACE(set);
    std::vector<uint32_t> order(kRows);
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return cmp(keys[a], keys[b], sets[set]) < 0; });
    next = 0;
    sqx_sort_t s{};
    s.ctx = ctx;
    s.srcstep = &srcstep;
    s.srcrow = &outrec;
    s.rowlen = kLen;
    s.keys = sets[set].data();
    s.nkeys = static_cast<int32_t>(sets[set].size());
    ASSERT_EQ(sqxsortrun(&step, &s), static_cast<int64_t>(kRows));
    unsigned char *r = nullptr;
    size_t at = 0, bad = 0;
    int rc;
    while ((rc = sqxsortnext(&s, &r)) == 0) {
      if (at < kRows) {
        row(keys, order[at], want.data());
        if (std::memcmp(r, want.data(), kLen) != 0 && bad++ < 5) ADD_FAILURE() << "row " << at << " differs";
      }
      ++at;
    }
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(at, kRows);
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(ctx->xmempages, 1);  // the output buffer's one slot holds the second memory page
    // Each output page has its one dump page: the dump never holds more than the peak's pages.
    EXPECT_GT(s.out->written, 5000);
    EXPECT_LE(sqxmdsize(ctx), static_cast<int64_t>(s.out->written) * sqxmpsize(ctx));
    sqxsortdrop(&s);
  }
  self = nullptr;
  EXPECT_EQ(dumpfds().size(), 1u);
  sqxmterm(ctx, 0);
  EXPECT_TRUE(dumpfds().empty());
  EXPECT_TRUE(lines.empty()) << testing::PrintToString(lines);
}

}  // namespace
