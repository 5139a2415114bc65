// The statement's work pages on a real dump file in a scratch temporary directory: the page size table,
// the in-memory allowance, lowest-first reservation with the bitmap's growth, pages written and read back
// through the dump, its size bound, a dump that nobody else can see or read and that is gone after the
// term or the statement's close, and the reports of bad reads and of a dump that cannot be made.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dapub.h"
#include "sqxworkfix.h"
#include "sqlexec.h"
#include "sqlphase.h"
#include "sqxwpage.h"
#include "winiowrap.h"
#include "xpline.h"

namespace {

class SqxWpage : public SqxWorkFix {
 protected:
  int dirfiles() const {
    int n = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
  }
  // Fills the dump bytes of a page with a pattern of its number.
  void fill(unsigned char *page, int64_t len, int seed) {
    for (int64_t i = 0; i < len; ++i) page[i] = static_cast<unsigned char>((i * 7 + seed * 131) & 0xFF);
  }
  bool same(const unsigned char *page, int64_t len, int seed) {
    for (int64_t i = 0; i < len; ++i)
      if (page[i] != static_cast<unsigned char>((i * 7 + seed * 131) & 0xFF)) return false;
    return true;
  }
};

TEST_F(SqxWpage, PageSizeFromBufferSize) {
  struct row {
    int64_t buffersize;
    int64_t page;
  };
  for (row r : {row{0, 65535}, row{-4, 65535}, row{1, 32767}, row{32767, 32767}, row{32768, 65535},
                row{65535, 65535}, row{65536, 131070}, row{131071, 196605}}) {
    SCOPED_TRACE(r.buffersize);
    sqlctxreset(ctx);
    ASSERT_EQ(sqlctxpools(ctx), 0);
    ctx->buffersize = r.buffersize;
    ASSERT_EQ(sqxminit(ctx), 0);
    EXPECT_EQ(ctx->buffersize, r.page);
    EXPECT_EQ(sqxmpsize(ctx), r.page - 4);
    EXPECT_EQ(sqxhpgsz(ctx), r.page - 12);
    // Fixed once per context: a later BUFFERSIZE does not change its pages.
    ctx->buffersize = 32767;
    ASSERT_EQ(sqxminit(ctx), 0);
    EXPECT_EQ(sqxmpsize(ctx), r.page - 4);
  }
}

TEST_F(SqxWpage, SizeAskedBeforeTheStartFixesTheDefault) {
  EXPECT_EQ(sqxmpsize(ctx), 65531);
  EXPECT_EQ(ctx->buffersize, 65535);
}

TEST_F(SqxWpage, InMemoryAllowance) {
  std::strcpy(ctx->opts.traceopts, "xmempages=2");
  ASSERT_EQ(sqxminit(ctx), 0);
  unsigned char *a = sqxmpget(ctx), *b = sqxmpget(ctx);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  for (int i = 1; i <= 16; ++i) EXPECT_EQ(a[-i], 0);
  EXPECT_EQ(sqxmpget(ctx), nullptr);
  EXPECT_EQ(sqxmpfree(ctx, a), 0);
  unsigned char *c = sqxmpget(ctx);
  EXPECT_NE(c, nullptr);
  EXPECT_EQ(sqxmpget(ctx), nullptr);
  sqxmpfree(ctx, b);
  sqxmpfree(ctx, c);
  // No limit by default; none at all with 0.
  ctx->opts.traceopts[0] = '\0';
  ASSERT_EQ(sqxminit(ctx), 0);
  std::vector<unsigned char *> many;
  for (int i = 0; i < 8; ++i) many.push_back(sqxmpget(ctx));
  for (unsigned char *p : many) EXPECT_NE(p, nullptr);
  for (unsigned char *p : many) sqxmpfree(ctx, p);
  EXPECT_EQ(ctx->xmempages, -1);
  std::strcpy(ctx->opts.traceopts, "sort$ xmempages=0");
  ASSERT_EQ(sqxminit(ctx), 0);
  EXPECT_EQ(sqxmpget(ctx), nullptr);
}

TEST_F(SqxWpage, NoMemoryForAPageIsNoPage) {
  ASSERT_EQ(sqxminit(ctx), 0);
  failfrom(1);
  EXPECT_EQ(sqxmpget(ctx), nullptr);
  ctx->allocfail = nullptr;
}

TEST_F(SqxWpage, ReservationLowestFirstAndTheBitmapGrows) {
  ASSERT_EQ(sqxminit(ctx), 0);
  EXPECT_EQ(sqxmrsv(ctx), 0);
  EXPECT_EQ(sqxmrsv(ctx), 1);
  EXPECT_EQ(sqxmrls(ctx, 0, 1), 1);
  EXPECT_EQ(sqxmrls(ctx, 0, 1), 0);
  EXPECT_EQ(sqxmrls(ctx, 1, 0), 1);
  EXPECT_EQ(sqxmrls(ctx, 1, 0), 1);  // still held: no release asked
  EXPECT_EQ(sqxmrsv(ctx), 0);
  EXPECT_EQ(sqxmrls(ctx, 99999, 1), 0);
  EXPECT_EQ(sqxmrls(ctx, -1, 1), 0);
  auto *c = static_cast<sqxm_ctl_t *>(ctx->wpctl);
  for (int64_t n = 2; n < 512; ++n) ASSERT_EQ(sqxmrsv(ctx), n);
  EXPECT_EQ(c->mapsize, 64);
  EXPECT_EQ(sqxmrsv(ctx), 512);
  EXPECT_EQ(c->mapsize, 128);
  for (int64_t n = 0; n <= 512; ++n) ASSERT_EQ(sqxmrls(ctx, n, 0), 1) << n;
  EXPECT_EQ(sqxmrls(ctx, 300, 1), 1);
  EXPECT_EQ(sqxmrsv(ctx), 300);
  EXPECT_EQ(sqxmrsv(ctx), 513);
}

TEST_F(SqxWpage, PagesGoThroughAnUnseenDumpAndAreReadBackInAnyOrder) {
  ctx->buffersize = 32767;
  ASSERT_EQ(sqxminit(ctx), 0);
  const int64_t len = sqxmpsize(ctx);
  EXPECT_EQ(sqxmdsize(ctx), -1);  // no page written, no dump
  EXPECT_TRUE(dumpfds().empty());
  unsigned char *page = sqxmpget(ctx);
  ASSERT_NE(page, nullptr);
  std::vector<int64_t> nums;
  for (int k = 0; k < 5; ++k) {
    fill(page, len, k);
    int64_t n = sqxmrsv(ctx);
    nums.push_back(n);
    ASSERT_EQ(sqxmwrite(ctx, page, n), 0);
  }
  EXPECT_EQ(sqxmdsize(ctx), 5 * len);
  for (int k = 4; k >= 0; --k) {
    std::memset(page, 0, static_cast<size_t>(len));
    ASSERT_EQ(sqxmread(ctx, page, nums[static_cast<size_t>(k)]), 0);
    EXPECT_TRUE(same(page, len, k)) << k;
  }
  // Nobody else sees it: no name in the directory, one descriptor of this process, mode 0600.
  EXPECT_EQ(dirfiles(), 0);
  std::vector<std::string> fds = dumpfds();
  ASSERT_EQ(fds.size(), 1u);
  struct stat st {};
  ASSERT_EQ(stat(fds[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_nlink, 0u);
  ASSERT_EQ(sqxmterm(ctx, 0), 0);
  EXPECT_TRUE(dumpfds().empty());
  EXPECT_EQ(sqxmdsize(ctx), -1);
  EXPECT_EQ(ctx->wpbitmap, nullptr);
  // The next execution starts a new bitmap and a new dump.
  ASSERT_EQ(sqxminit(ctx), 0);
  EXPECT_EQ(sqxmrsv(ctx), 0);
  EXPECT_EQ(sqxmrls(ctx, 1, 0), 0);
  sqxmpfree(ctx, page);
  EXPECT_TRUE(lines.empty()) << testing::PrintToString(lines);
}

// Pages held in turn, at most `peak` at one time, never make the dump larger than peak pages.
TEST_F(SqxWpage, DumpSizeStaysWithinThePeakOfPagesHeld) {
  ctx->buffersize = 32767;
  ASSERT_EQ(sqxminit(ctx), 0);
  const int64_t len = sqxmpsize(ctx);
  unsigned char *page = sqxmpget(ctx);
  ASSERT_NE(page, nullptr);
  const int peak = 4;
  std::vector<int64_t> held;
  for (int round = 0; round < 50; ++round) {
    if (static_cast<int>(held.size()) == peak) {
      // Drop one from the middle, as page buffers are dropped in any order.
      size_t at = static_cast<size_t>(round % peak);
      ASSERT_EQ(sqxmrls(ctx, held[at], 1), 1);
      held.erase(held.begin() + static_cast<long>(at));
    }
    int64_t n = sqxmrsv(ctx);
    ASSERT_LT(n, peak);
    fill(page, len, round);
    ASSERT_EQ(sqxmwrite(ctx, page, n), 0);
    held.push_back(n);
    EXPECT_LE(sqxmdsize(ctx), peak * len);
  }
  EXPECT_EQ(sqxmdsize(ctx), peak * len);
  sqxmpfree(ctx, page);
}

TEST_F(SqxWpage, BadReadsAreReported) {
  ASSERT_EQ(sqxminit(ctx), 0);
  unsigned char *page = sqxmpget(ctx);
  ASSERT_NE(page, nullptr);
  // Never reserved.
  EXPECT_EQ(sqxmread(ctx, page, 7), -1);
  EXPECT_TRUE(saw("Work page 7 is not held")) << testing::PrintToString(lines);
  // Released.
  int64_t n = sqxmrsv(ctx);
  ASSERT_EQ(sqxmwrite(ctx, page, n), 0);
  sqxmrls(ctx, n, 1);
  lines.clear();
  EXPECT_EQ(sqxmread(ctx, page, n), -1);
  EXPECT_TRUE(saw("Work page 0 is not held"));
  // Reserved but never written: the read is short.
  sqxmrsv(ctx);
  int64_t m = sqxmrsv(ctx);
  lines.clear();
  EXPECT_EQ(sqxmread(ctx, page, m), -1);
  EXPECT_TRUE(saw("dump file")) << testing::PrintToString(lines);
  sqxmpfree(ctx, page);
}

// A statement that ends before its term (an abort) loses no descriptor: its close closes the dump.
TEST_F(SqxWpage, StatementCloseClosesTheDump) {
  ASSERT_EQ(sqxminit(ctx), 0);
  unsigned char *page = sqxmpget(ctx);
  ASSERT_EQ(sqxmwrite(ctx, page, sqxmrsv(ctx)), 0);
  EXPECT_EQ(dumpfds().size(), 1u);
  sqlclose(ctx, SQL_CLOSE_DROP);
  EXPECT_TRUE(dumpfds().empty());
  EXPECT_EQ(sqxmterm(ctx, 0), 0);  // and the term after it finds nothing to close
  EXPECT_TRUE(lines.empty()) << testing::PrintToString(lines);
}

void writeone(sql_stmtctx_t *ctx, void *) {
  unsigned char *page = sqxmpget(ctx);
  sqxmwrite(ctx, page, sqxmrsv(ctx));
  ADD_FAILURE() << "the dump opened";
}

TEST_F(SqxWpage, ADumpThatCannotBeMadeAbortsTheStatement) {
  setenv("TMPDIR", (dir + "/absent").c_str(), 1);
  ASSERT_EQ(sqxminit(ctx), 0);
  EXPECT_EQ(sqlstmtrun(ctx, writeone, nullptr), hs_rc(0x80000407));
  EXPECT_TRUE(saw("dump file")) << testing::PrintToString(lines);
  EXPECT_TRUE(dumpfds().empty());
}

// The executor's start and end reach the work pages.
hs_rc_t okm(int32_t, sql_node_t *, hs_rc_t) { return 0; }

TEST_F(SqxWpage, ExecutionStartsAndEndsTheWorkPages) {
  sql_node_t *n = sqtnew(ctx, SQL_SRC);
  sqxstepnew(ctx, n)->method = okm;
  ctx->stmt = n;
  ctx->buffersize = 70000;
  EXPECT_EQ(sqlexec(ctx, SQL_EXEC_FIRST, 0), 0);
  EXPECT_EQ(ctx->buffersize, 131070);
  ASSERT_NE(ctx->wpbitmap, nullptr);
  unsigned char *page = sqxmpget(ctx);
  ASSERT_EQ(sqxmwrite(ctx, page, sqxmrsv(ctx)), 0);
  EXPECT_EQ(sqxmdsize(ctx), 131066);
  EXPECT_EQ(sqlexec(ctx, SQL_EXEC_END, SQX_ACT_TERM), 0);
  EXPECT_TRUE(dumpfds().empty());
  EXPECT_EQ(ctx->wpbitmap, nullptr);
}

}  // namespace
