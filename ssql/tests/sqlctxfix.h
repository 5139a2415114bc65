// A statement context made as a statement entry makes one, for the tests of the statement services, and a
// pool hook that fails the context's allocations from a chosen call on.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "hsglobal.h"
#include "sqlctx.h"
#include "xmkpool.h"

class SqlCtxFix : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(hsgblinit(), 0);
    ASSERT_NE(xmkinit(), nullptr);
    ctx = static_cast<sql_stmtctx_t *>(std::calloc(1, sizeof(sql_stmtctx_t)));
    std::memcpy(ctx->tag, "ESPT  ", 6);
    ASSERT_EQ(sqlctxinit(ctx), 0);
    ASSERT_EQ(sqlctxpools(ctx), 0);
    ctx->live = 1;
  }
  void TearDown() override {
    if (ctx->live) sqlctxreset(ctx);
    sqlctxterm(ctx);
    std::free(ctx);
  }
  // Fails every allocation of the context's pools from call `n` on (1: the first), counting the calls.
  void failfrom(long n) {
    failat_ = n;
    calls_ = 0;
    ctx->allocfail = [](void *user) -> int {
      auto *self = static_cast<SqlCtxFix *>(user);
      return ++self->calls_ >= self->failat_ ? 1 : 0;
    };
    ctx->allocuser = this;
  }
  // Counts the allocations without failing any.
  void countcalls() { failfrom(0x7fffffff); }
  long calls() const { return calls_; }

  sql_stmtctx_t *ctx = nullptr;

 private:
  long failat_ = 0;
  long calls_ = 0;
};
