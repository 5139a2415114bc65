// Out of memory anywhere in a statement ends it cleanly: a statement that builds a 500-node tree (wide
// nodes with overflow blocks and a chain deeper than the walk stacks), walks it, copies it, gives it steps
// and frees both trees is run once for every allocation it makes, that allocation failing; each run ends
// with the memory status and bit 0x10, and the context's reset and end give everything back (the ASan
// build checks that nothing leaks).
#include <gtest/gtest.h>

#include <cstring>

#include "hsglobal.h"
#include "sqlctx.h"
#include "sqlexec.h"
#include "sqtnode.h"
#include "sqtwalk.h"
#include "sqxstep.h"
#include "xmkpool.h"

namespace {

struct Hook {
  long failat = 0, calls = 0;
};

int hook(void *user) {
  auto *h = static_cast<Hook *>(user);
  return ++h->calls >= h->failat ? 1 : 0;
}

int g_visits = 0;

void statement(sql_stmtctx_t *ctx, void *) {
  char *text = static_cast<char *>(sqlalloc(ctx, 100, 0));
  std::memset(text, 'x', 99);
  sql_node_t *root = sqtnew(ctx, SQL_CLST);
  int nodes = 1;
  for (int i = 0; i < 30; ++i) {
    sql_node_t *in = sqtnew(ctx, SQL_LAND);
    ++nodes;
    for (int j = 0; j < 14; ++j) {
      sql_node_t *l = sqtnew(ctx, SQL_LITC);
      l->litc.text = text;
      l->litc.length = 99;
      sqtsetchild(ctx, in, -1, l);
      ++nodes;
    }
    sqtsetchild(ctx, root, -1, in);
  }
  sql_node_t *at = root;
  while (nodes < 500) {
    sql_node_t *n = sqtnew(ctx, SQL_LNOT);
    sqtsetchild(ctx, at, -1, n);
    at = n;
    ++nodes;
  }
  sqt_walk_t w{ctx, root, -3, 0};
  g_visits = 0;
  while (sqtwalk(&w) != nullptr) ++g_visits;
  sql_node_t *copy = sqtdup(ctx, root);
  for (int i = 0; i < 5; ++i) sqxstepnew(ctx, sqtchild(copy, i));
  sqlfileent(ctx, nullptr);
  sqtfreetree(ctx, &copy);
  sqtfreetree(ctx, &root);
  ctx->stmt = sqtnew(ctx, SQL_SLCT);
}

// One statement run with allocation `failat` failing (0x7fffffff: none); its result, status and calls.
struct StmtRun {
  hs_rc_t rc;
  int32_t status;
  long calls;
};

StmtRun runstatement(long failat) {
  auto *ctx = static_cast<sql_stmtctx_t *>(std::calloc(1, sizeof(sql_stmtctx_t)));
  EXPECT_EQ(sqlctxinit(ctx), 0);
  EXPECT_EQ(sqlctxpools(ctx), 0);
  ctx->live = 1;
  Hook h;
  h.failat = failat;
  ctx->allocfail = hook;
  ctx->allocuser = &h;
  StmtRun r{};
  r.rc = sqlstmtrun(ctx, statement, nullptr);
  r.status = ctx->status;
  r.calls = h.calls;
  sqlclose(ctx, 0);
  sqlctxreset(ctx);
  sqlctxterm(ctx);
  std::free(ctx);
  return r;
}

TEST(SqlNoMem, EveryAllocationOfAStatementFailingEndsItCleanly) {
  ASSERT_EQ(hsgblinit(), 0);
  ASSERT_NE(xmkinit(), nullptr);
  StmtRun full = runstatement(0x7fffffff);
  ASSERT_EQ(full.rc, 0);
  EXPECT_EQ(full.status, 0);
  EXPECT_EQ(g_visits, 2 * 80 + 420);  // the 80 inner nodes twice, the 420 leaves once
  // The tree pool's blocks of 25, overflow blocks, walk stack growth, the text, steps and the file entry.
  ASSERT_GT(full.calls, 40);
  for (long n = 1; n <= full.calls; ++n) {
    StmtRun r = runstatement(n);
    ASSERT_EQ(r.rc, SQL_RC_NOMEM) << "failing call " << n;
    ASSERT_NE(r.status & SQL_ST_NOMEM, 0) << "failing call " << n;
    ASSERT_EQ(r.calls, n) << "nothing allocates after the failure";
  }
}

}  // namespace
