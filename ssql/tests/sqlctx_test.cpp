// Statement context services: defaults, trace words and values, status checks that abort on memory, row
// limits as the dispatcher and operators use them, value and key comparison (missing classes, blank
// padding, collating in pieces), columns set missing, and the row and value traces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hsutil.h"
#include "sqlctxfix.h"
#include "sqlrow.h"
#include "vvexit.h"
#include "vvgcb.h"
#include "xpline.h"

namespace {

// Each test runs on its own context, which SqlCtxFix has given its stacks and pools, so status,
// options and the collating table can be changed without affecting the next test. Most tests call
// a service directly and compare its result and what it leaves in the context. Two need more care:
// the memory test builds contexts of its own, and the trace test swaps the print sink, which is
// set without a context and so must be put back by hand.
class SqlCtx : public SqlCtxFix {};

TEST_F(SqlCtx, InitGivesTheDefaults) {
  EXPECT_EQ(std::memcmp(ctx->tag, "ESPT  ", 6), 0);
  EXPECT_EQ(ctx->opts.inobs, -1);
  EXPECT_EQ(ctx->opts.outobs, -1);
  EXPECT_EQ(ctx->opts.loops, -1);
  EXPECT_EQ(ctx->opts.optflags, 0x20000);
  EXPECT_EQ(ctx->opts.optflags2, 0x5ca200);
  EXPECT_EQ(ctx->opts.dvalue, -1.0);
  EXPECT_EQ(ctx->opts.ivalue, 1);
  EXPECT_EQ(ctx->undopolicy, SQL_UNDO_NONE);
  EXPECT_EQ(ctx->wcap, 30);
  EXPECT_EQ(ctx->wtop, -1);
  EXPECT_NE(ctx->lock, nullptr);
  EXPECT_NE(ctx->treepool, nullptr);
  EXPECT_NE(ctx->stmtpool, nullptr);
  // Pins the byte position of the trace text, so a field added or resized ahead of it fails here.
  EXPECT_EQ(offsetof(sql_opts_t, traceopts), 68u);
  // Statement pool blocks are zero-filled.
  auto *p = static_cast<unsigned char *>(sqlalloc(ctx, 300, 0));
  for (int i = 0; i < 300; ++i) ASSERT_EQ(p[i], 0);
  // A reset drops the pools and every pointer into them; new pools start clean.
  sqlctxreset(ctx);
  EXPECT_EQ(ctx->treepool, nullptr);
  EXPECT_EQ(ctx->stmtpool, nullptr);
  EXPECT_EQ(ctx->nodefree, nullptr);
  // Making pools again is a separate step after a reset, and it must work without a second
  // sqlctxinit.
  ASSERT_EQ(sqlctxpools(ctx), 0);
}

TEST_F(SqlCtx, InitWithoutMemoryForAStackFails) {
  // With n = 2 the hook lets one allocation pass and fails the second and all later ones. The case
  // n = 3 also requires sqlctxinit to make at least three allocations; with fewer it would
  // succeed.
  for (long n : {1, 2, 3}) {
    auto *c = static_cast<sql_stmtctx_t *>(std::calloc(1, sizeof(sql_stmtctx_t)));
    struct H {
      long at, calls;
    } h{n, 0};
    // The hook must be in place before sqlctxinit runs, and its state travels through allocuser
    // because a plain function pointer cannot capture.
    c->allocuser = &h;
    c->allocfail = [](void *u) -> int {
      auto *p = static_cast<H *>(u);
      return ++p->calls >= p->at ? 1 : 0;
    };
    EXPECT_EQ(sqlctxinit(c), HS_RC_NOMEM) << n;  // the stacks made before are freed (ASan: no leak)
    EXPECT_EQ(c->wnodes, nullptr);
    EXPECT_EQ(c->wnext, nullptr);
    std::free(c);
  }
}

TEST_F(SqlCtx, TraceWords) {
  EXPECT_EQ(sqltrace(ctx, "$all$"), 0);
  EXPECT_EQ(sqltrace(ctx, "util$"), 0);
  // This word turns on every word asked for, even one that does not occur in the text.
  std::strcpy(ctx->opts.traceopts, "$all$");
  EXPECT_EQ(sqltrace(ctx, "util$"), 1);
  EXPECT_EQ(sqltrace(ctx, "anything"), 1);
  std::strcpy(ctx->opts.traceopts, "util$ why_join$");
  EXPECT_EQ(sqltrace(ctx, "util$"), 1);
  EXPECT_EQ(sqltrace(ctx, "why_join$"), 1);
  EXPECT_EQ(sqltrace(ctx, "$parse"), 0);

  // The number is found anywhere in the text and ends at the blank, so "a xmempages=12 b" gives
  // 12. A missing name, no digits, or a value too large for 64 bits gives the caller's default, 7.
  struct {
    const char *opts;
    int64_t want;
  } vals[] = {{"", 7}, {"xmempages=12", 12}, {"a xmempages=12 b", 12}, {"xmempages=", 7},
              {"xmempages=x1", 7}, {"other=5", 7}, {"xmempages=99999999999999999999", 7}};
  for (const auto &v : vals) {
    std::strcpy(ctx->opts.traceopts, v.opts);
    EXPECT_EQ(sqltraceval(ctx, "xmempages=", 7), v.want) << v.opts;
  }
}

TEST_F(SqlCtx, StatusChecksAbortOnMemoryOnly) {
  EXPECT_EQ(sqlrcchk(ctx, 0), 0);
  EXPECT_EQ(sqlrcchk(ctx, 65537), 0);
  EXPECT_EQ(sqlrcmsg(hs_rc(0x80000406)), 1);
  EXPECT_EQ(sqlrcmsg(1), 0);
  // Still 0 after the run, this shows that sqlrcchk left the callback without returning to it.
  // Both variables are static so that the lambda can use them without a capture.
  static int after;
  after = 0;
  for (uint32_t rc : {0x80010003u, 0x81010003u}) {
    ctx->status = 0;
    static hs_rc_t code;
    code = hs_rc(rc);
    hs_rc_t got = sqlstmtrun(ctx, [](sql_stmtctx_t *c, void *) {
      sqlrcchk(c, code);
      after = 1;
    }, nullptr);
    EXPECT_EQ(got, SQL_RC_NOMEM);
    EXPECT_EQ(after, 0);
    EXPECT_EQ(ctx->status, SQL_ST_NOMEM);
  }
  // sqlnomem without a context still aborts.
  EXPECT_EQ(hsthrctxrun([](void *) { sqlnomem(nullptr); }, nullptr), SQL_RC_NOMEM);
}

TEST_F(SqlCtx, RowLimits) {
  // As the dispatcher uses it: the count has reached the recorded limit when it asks.
  struct {
    // Answering 1 goes with taking one off the count and setting the warning bit: {5, 0, 3} leaves
    // 4. A first call with the count at the limit normally answers 1, as {3, 0, 3} does, but {1,
    // 0, 1} only records the limit and answers 0.
    int64_t count, recorded, limit;
    int want;
    int64_t count_after;
    bool warn;
  } cases[] = {
      {0, 0, 0, 1, -1, true},   // a limit of 0 stops at once
      {1, 0, 1, 0, 1, false},   // a limit of 1 answers 0 when recorded
      {5, 0, 3, 1, 4, true},    // reached
      {3, 0, 3, 1, 2, true},    // reached exactly
      {2, 0, 10, 0, 2, false},  // not reached
      {10, 10, 10, 1, 9, true}, // a record that holds a limit answers 1
  };
  for (const auto &c : cases) {
    ctx->status = 0;
    sql_rowlim_t r{c.count, c.recorded};
    EXPECT_EQ(sqlrowlimit(ctx, "LOOPS", c.limit, &r), c.want) << c.count << "/" << c.limit;
    EXPECT_EQ(r.count, c.count_after);
    EXPECT_EQ((ctx->status & SQL_ST_WARN) != 0, c.warn);
    if (c.recorded == 0 && c.limit != 0) {
      EXPECT_EQ(r.limit, c.limit);
    }
  }
}

double missing(char k) { return hsmissval(k); }

TEST_F(SqlCtx, ValueComparison) {
  double m = missing('.'), u = missing('_'), a = missing('A'), z = missing('Z');
  double lo = -1e300, one = 1, two = 2;
  // Missing values sort below every number, even -1e300, and among themselves as '_', '.', 'A' to
  // 'Z'. Results are exactly -1, 0 or 1.
  struct {
    double x, y;
    int want;
  } nums[] = {{m, lo, -1}, {lo, m, 1}, {u, m, -1}, {m, a, -1}, {z, a, 1}, {a, a, 0}, {one, two, -1},
              {two, two, 0}, {-0.0, 0.0, 0}};
  for (const auto &n : nums) {
    EXPECT_EQ(sqlcmpval(&n.x, &n.y, 8, 8, 1), n.want);
    EXPECT_EQ(sqlcmpkey(ctx, &n.x, &n.y, 8, 8, 1), n.want);
  }
  // Shorter numbers are their high-order bytes.
  unsigned char t4[4];
  // The low four bytes of 2.0 are zero, so the cut loses nothing and equality with the full value
  // is exact.
  ASSERT_EQ(hsnumtrunc(2.0, t4, 4), 0);
  EXPECT_EQ(sqlcmpval(t4, &two, 4, 8, 1), 0);
  EXPECT_EQ(sqlcmpval(t4, &one, 4, 8, 1), 1);
  EXPECT_EQ(sqlcmpval("abc", "abc  ", 3, 5, 2), 0);
  EXPECT_EQ(sqlcmpval("abc", "abd", 3, 3, 2), -1);
  // The shorter text counts as blank-padded, so here 'd' meets a blank and is greater.
  EXPECT_EQ(sqlcmpval("abcd", "abc", 4, 3, 2), 1);
  // A length of -1 makes the terminating zero end the key, and either side can use it alone.
  EXPECT_EQ(sqlcmpkey(ctx, "abc", "abc  ", -1, -1, 2), 0);
  EXPECT_EQ(sqlcmpkey(ctx, "abc", "abd", -1, 3, 2), -1);
}

TEST_F(SqlCtx, CollatingKeysCompareInPiecesAsOneComparisonWould) {
  unsigned char tab[256];
  for (int i = 0; i < 256; ++i) tab[i] = static_cast<unsigned char>(i >= 'a' && i <= 'z' ? i - 32 : i);
  ctx->opts.colltab = tab;
  // The reference result: both keys are translated completely, then compared once.
  auto whole = [&](const std::string &x, const std::string &y) {
    std::string tx = x, ty = y;
    for (auto &c : tx) c = static_cast<char>(tab[static_cast<unsigned char>(c)]);
    for (auto &c : ty) c = static_cast<char>(tab[static_cast<unsigned char>(c)]);
    int r = sqlcmpval(tx.data(), ty.data(), static_cast<int32_t>(tx.size()), static_cast<int32_t>(ty.size()), 2);
    return r;
  };
  std::string base(250, 'q');
  for (int i = 0; i < 250; ++i) base[i] = static_cast<char>('a' + (i * 7) % 26);
  std::vector<std::pair<std::string, std::string>> pairs;
  // Differences are placed at both ends and closely around 100 and 200, where a piecewise
  // comparison could lose or repeat a byte.
  for (int at : {0, 99, 100, 101, 180, 199, 200, 249}) {
    std::string x = base, y = base;
    // At position 0 the base holds 'a', so y gets 'B': translated, 'A' sorts before 'B', while the
    // raw bytes would order them the other way.
    y[at] = static_cast<char>(y[at] == 'a' ? 'B' : 'A');  // case differs from x's and the order
    pairs.emplace_back(x, y);
    std::string up = base;
    up[at] = static_cast<char>(up[at] - 32);  // the same letter in the other case
    pairs.emplace_back(base, up);
  }
  pairs.emplace_back(base, base + "   ");
  pairs.emplace_back(base + "x", base);
  // The two blanks match the padding, then 'Y' beats a blank, so the difference lies wholly past
  // the end of the shorter key.
  pairs.emplace_back(base, base + "  y");
  for (const auto &p : pairs) {
    int want = whole(p.first, p.second);
    EXPECT_EQ(sqlcmpkey(ctx, p.first.data(), p.second.data(), static_cast<int32_t>(p.first.size()),
                        static_cast<int32_t>(p.second.size()), 2),
              want);
  }
  EXPECT_EQ(sqlcmpkey(ctx, "ABC", "abc", 3, 3, 2), 0);
  // The table is a local array, so the context must let go of it before the test returns and
  // TearDown runs.
  ctx->opts.colltab = nullptr;
  EXPECT_EQ(sqlcmpkey(ctx, "ABC", "abc", 3, 3, 2), -1);
}

TEST_F(SqlCtx, ColumnsSetMissing) {
  unsigned char row[32];
  // The filler shows stray writes: the columns take bytes 0-7, 8-10 and 12-16, so bytes 11 and 17
  // must keep 0x11.
  std::memset(row, 0x11, sizeof row);
  sqx_keycol_t cols[3] = {};
  cols[0].kind = 1;
  cols[0].length = 8;
  cols[0].offset = 0;
  cols[1].kind = 1;
  cols[1].length = 3;
  cols[1].offset = 8;
  cols[2].kind = 2;
  cols[2].length = 5;
  cols[2].offset = 12;
  ASSERT_EQ(sqlsetmiss(row, cols, 3), 0);
  uint64_t bits;
  std::memcpy(&bits, row, 8);
  // Compared as bits because the pattern is a NaN, which is unequal even to itself.
  EXPECT_EQ(bits, 0xffffd10000000000ull);
  double w;
  ASSERT_EQ(hsnumexp(row + 8, 3, &w), 0);
  EXPECT_EQ(hsmisstyp(w), 2);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(row + 12), 5), "     ");
  EXPECT_EQ(row[11], 0x11);
  EXPECT_EQ(row[17], 0x11);
  sqx_keycol_t bad = cols[1];
  // A number has at most 8 bytes; the row itself would have room for 9.
  bad.length = 9;
  EXPECT_EQ(sqlsetmiss(row, &bad, 1), -1);
}

void collect(void *user, int, const char *text, int32_t len) {
  // Drops the first character of each printed line and then the trailing blanks; an empty line
  // stays an empty string.
  std::string s(text + (len > 0 ? 1 : 0), static_cast<size_t>(len > 0 ? len - 1 : 0));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  static_cast<std::vector<std::string> *>(user)->push_back(s);
}

TEST_F(SqlCtx, RowDumpAndValueTrace) {
  ASSERT_EQ(vvinit(), 0);
  std::vector<std::string> lines;
  xp_sink_t olds;
  void *oldu;
  // The old sink is saved here and restored before the comparison, since the new one writes into a
  // local vector.
  xpsinkget(&olds, &oldu);
  xpsinkset(collect, &lines);
  xv_var_t c1{}, c2{};
  char n1[33] = "AMOUNT                          ", n2[33] = "CITY                            ";
  c1.name = n1;
  c2.name = n2;
  sqx_keycol_t cols[2] = {};
  cols[0].col = &c1;
  cols[0].kind = 1;
  cols[0].length = 8;
  cols[1].col = &c2;
  cols[1].kind = 2;
  cols[1].length = 8;
  cols[1].offset = 8;
  unsigned char row[16];
  double v = 12.5;
  std::memcpy(row, &v, 8);
  std::memcpy(row + 8, "Oslo    ", 8);
  sqlrowdump("Row 1", cols, 2, row);
  sqlvaltrace("key", &v, 8, 1);
  sqlvaltrace("key", "abc", 3, 2);
  xpsinkset(olds, oldu);
  // One title line, one line per column, then one per traced value; padding is gone from names and
  // text, and only text is quoted.
  std::vector<std::string> want = {"Row 1", "AMOUNT=12.5", "CITY='Oslo'", "key=12.5", "key='abc'"};
  EXPECT_EQ(lines, want);
}

}  // namespace
