// Page buffers on a real dump file in a scratch temporary directory: a one-slot buffer over three pages read
// back in order and by number through the dump, the growth and shrinking of the slots under the in-memory
// allowance, dump pages reserved once and returned at the release, and the reports of misuse.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dapub.h"
#include "sqxworkfix.h"
#include "sqlexec.h"
#include "sqlphase.h"
#include "sqxwpage.h"
#include "sqxxbuf.h"
#include "xpline.h"

namespace {

class SqxXbuf : public SqxWorkFix {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SqxWorkFix::SetUp());
    step.stepctx = ctx;
    ctx->buffersize = 32767;
  }
  static void fill(unsigned char *p, int64_t len, int seed) {
    for (int64_t i = 0; i < len; ++i) p[i] = static_cast<unsigned char>((i * 13 + seed * 71) & 0xFF);
  }
  static bool same(const unsigned char *p, int64_t len, int seed) {
    for (int64_t i = 0; i < len; ++i)
      if (p[i] != static_cast<unsigned char>((i * 13 + seed * 71) & 0xFF)) return false;
    return true;
  }
  // Writes pages 1..n, each filled with its own pattern; false when a page could not be had.
  bool writepages(sqx_xbuf_t *b, int n, int64_t len) {
    unsigned char *u = sqxbstart(b, 1);
    for (int k = 1; k <= n; ++k) {
      if (k > 1 && (u = sqxbnext(b)) == nullptr) return false;
      fill(u, len, k);
      sqxbwrt(b);
    }
    return true;
  }
  // The dump pages reserved now.
  int held() const {
    int n = 0;
    for (int64_t i = 0; i < 64; ++i) n += sqxmrls(ctx, i, 0);
    return n;
  }
  sqx_step_t step{};
};

TEST_F(SqxXbuf, OneSlotOverThreePagesReadsBackInOrderThroughTheDump) {
  ASSERT_EQ(sqxminit(ctx), 0);
  int64_t len = 0;
  sqx_xbuf_t *b = sqxbnew(&step, 1, &len);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(len, 32767 - 12);
  EXPECT_EQ(sqxbfirst(b), nullptr);  // nothing written yet
  ASSERT_TRUE(writepages(b, 3, len));
  EXPECT_EQ(sqxbpos(b), 3);
  EXPECT_EQ(held(), 2);  // pages 1 and 2 left the slot; page 3 is still in it
  // Read back twice: each page comes from the dump, the dirty page 3 going out first.
  for (int pass = 0; pass < 2; ++pass) {
    unsigned char *u = sqxbfirst(b);
    for (int k = 1; k <= 3; ++k) {
      ASSERT_NE(u, nullptr) << k;
      EXPECT_EQ(sqxbpos(b), k);
      EXPECT_TRUE(same(u, len, k)) << k;
      u = sqxbnextr(b);
    }
    EXPECT_EQ(u, nullptr);  // past the last written page
  }
  EXPECT_EQ(held(), 3);  // each page got one dump page, kept across rereads
  EXPECT_EQ(sqxmdsize(ctx), 3 * (32767 - 4));
  // By number, in any order.
  for (int k : {2, 3, 1, 1, 3}) {
    unsigned char *u = sqxbseek(b, k);
    ASSERT_NE(u, nullptr);
    EXPECT_TRUE(same(u, len, k)) << k;
  }
  EXPECT_EQ(sqxbseek(b, 4), nullptr);
  EXPECT_EQ(sqxbseek(b, 0), nullptr);
  // Started over and written again, the pages reuse their dump pages.
  ASSERT_TRUE(writepages(b, 3, len));
  unsigned char *u = sqxbseek(b, 1);
  ASSERT_NE(u, nullptr);
  EXPECT_TRUE(same(u, len, 1));
  EXPECT_EQ(held(), 3);
  sqxbfree(b);
  EXPECT_EQ(held(), 0);
  EXPECT_TRUE(lines.empty()) << testing::PrintToString(lines);
}

TEST_F(SqxXbuf, SlotsTakeMemoryPagesUntilTheAllowanceEnds) {
  std::strcpy(ctx->opts.traceopts, "xmempages=3");
  ASSERT_EQ(sqxminit(ctx), 0);
  int64_t len = 0;
  // Without the wrap flag the buffer stops when no memory page is left...
  sqx_xbuf_t *b = sqxbnew(&step, 5, &len);
  sqxbstart(b, 0);
  sqxbwrt(b);
  for (int k = 2; k <= 3; ++k) {
    ASSERT_NE(sqxbnext(b), nullptr);
    sqxbwrt(b);
  }
  EXPECT_EQ(sqxbnext(b), nullptr);
  EXPECT_EQ(b->nslots, 3);
  EXPECT_EQ(held(), 0);  // nothing left memory
  // ...and once all its slots are used.
  sqxbfree(b);
  b = sqxbnew(&step, 2, &len);
  sqxbstart(b, 0);
  sqxbwrt(b);
  ASSERT_NE(sqxbnext(b), nullptr);
  sqxbwrt(b);
  EXPECT_EQ(sqxbnext(b), nullptr);
  sqxbfree(b);
  // With it, a shrunken buffer goes on through the dump.
  b = sqxbnew(&step, 8, &len);
  ASSERT_TRUE(writepages(b, 7, len));
  EXPECT_EQ(b->nslots, 3);
  unsigned char *u = sqxbfirst(b);
  for (int k = 1; k <= 7; ++k, u = sqxbnextr(b)) {
    ASSERT_NE(u, nullptr) << k;
    EXPECT_TRUE(same(u, len, k)) << k;
  }
  sqxbfree(b);
  EXPECT_EQ(held(), 0);
  EXPECT_EQ(ctx->xmempages, 3);  // every memory page came back
}

TEST_F(SqxXbuf, MoreThanTwentyPagesGrowTheDumpMap) {
  ASSERT_EQ(sqxminit(ctx), 0);
  int64_t len = 0;
  sqx_xbuf_t *b = sqxbnew(&step, 2, &len);
  ASSERT_TRUE(writepages(b, 45, len));
  EXPECT_GE(b->mapcap, 45);
  for (int k : {45, 1, 21, 40, 2}) {
    unsigned char *u = sqxbseek(b, k);
    ASSERT_NE(u, nullptr) << k;
    EXPECT_TRUE(same(u, len, k)) << k;
  }
  sqxbfree(b);
  EXPECT_EQ(held(), 0);
}

TEST_F(SqxXbuf, MisuseIsReported) {
  ASSERT_EQ(sqxminit(ctx), 0);
  int64_t len = 0;
  sqx_xbuf_t *b = sqxbnew(&step, 2, &len);
  sqxbstart(b, 1);
  b->pos = 2;  // a position whose slot has no page yet
  sqxbwrt(b);
  EXPECT_TRUE(saw("sqxbwrt: write a NULL page?")) << testing::PrintToString(lines);
  EXPECT_EQ(b->written, 0);
  b->pos = 1;
  std::memcpy(b->tag, "XBUX", 4);
  sqxbfree(b);
  EXPECT_TRUE(saw("not a page buffer")) << testing::PrintToString(lines);
  std::memcpy(b->tag, "XBUF", 4);
  sqxbfree(b);
}

TEST_F(SqxXbuf, NoMemoryPageForTheFirstSlotAbortsTheStatement) {
  std::strcpy(ctx->opts.traceopts, "xmempages=0");
  ASSERT_EQ(sqxminit(ctx), 0);
  hs_rc_t rc = sqlstmtrun(
      ctx, [](sql_stmtctx_t *, void *arg) { (void)sqxbnew(static_cast<sqx_step_t *>(arg), 1, nullptr); }, &step);
  EXPECT_NE(rc, 0);
  EXPECT_NE(ctx->status & SQL_ST_NOMEM, 0);
}

}  // namespace
