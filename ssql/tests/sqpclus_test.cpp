// The cluster and distributed-cluster statements over the stub engine module: what each statement hands to
// the engine of the cluster's library (operation, names, options, and the distributed list as NUL-separated
// items with its length), and the operands refused before any engine call.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "hsglobal.h"
#include "sqlctx.h"
#include "sqlparse.h"
#include "sqpclus.h"
#include "stubroot.h"
#include "xhlsess.h"
#include "xmkpool.h"

namespace {

class SqpClus : public stubroot::Fixture {
 protected:
  void SetUp() override {
    ASSERT_EQ(hsgblinit(), 0);
    ASSERT_NE(xmkinit(), nullptr);
    stubroot::Fixture::SetUp();
    ctx = static_cast<sql_stmtctx_t *>(std::calloc(1, sizeof(sql_stmtctx_t)));
    ASSERT_EQ(sqlctxinit(ctx), 0);
    ASSERT_EQ(sqlctxpools(ctx), 0);
    ASSERT_EQ(sqlparseinit(ctx), 0);
    sqlparserset(yyparse);  // the SQL grammar (the test binary also links a small test grammar)
    ASSERT_EQ(sqlgrammar("vorn", nullptr), 0);
    ASSERT_EQ(xhlassign("CLIB    ", "VORNENG ", nullptr, 0, 0, nullptr), 0);
    eng->clus_on = 1;
  }
  void TearDown() override {
    sqlctxreset(ctx);
    sqlctxterm(ctx);
    std::free(ctx);
    EXPECT_EQ(xhldasgn("CLIB    "), 0);
    stubroot::Fixture::TearDown();
  }
  // Parses the statement and runs its handler: the handler's answer.
  hs_rc_t run(const std::string &text, hs_rc_t (*handler)(sql_stmtctx_t *, hp_sqlsess_t *)) {
    int32_t present = 0;
    hs_rc_t rc = 0;
    sqlparsetxt(ctx, text.c_str(), &present, &rc, nullptr);
    EXPECT_EQ(rc, 0) << text;
    if (rc != 0 || ctx->parsetree == nullptr) return rc;
    ctx->stmt = ctx->parsetree;
    return handler(ctx, nullptr);
  }
  std::string member() const { return std::string(eng->clus_member); }
  sql_stmtctx_t *ctx = nullptr;
};

std::string name32(const char *s) {
  std::string n(s);
  n.resize(32, ' ');
  return n;
}

TEST_F(SqpClus, ClusterStatementsHandTheirOperationToTheEngine) {
  struct Case {
    const char *text;
    hs_rc_t (*handler)(sql_stmtctx_t *, hp_sqlsess_t *);
    int32_t op;
    const char *member;  // null: none
  };
  const Case cases[] = {
      {"cluster create clib.c with table clib.m1;", sqpclcre, 1, "M1"},
      {"cluster add clib.c with table clib.m2;", sqpcladd, 2, "M2"},
      {"cluster remove table clib.m1 from clib.c;", sqpclrem, 8, "M1"},
      {"cluster undo clib.c;", sqpclund, 4, nullptr},
      {"distributed cluster undo clib.c;", sqpdclund, 4, nullptr},
      {"distributed cluster remove table clib.m1 from clib.c;", sqpdclrem, 8, "M1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    const int before = eng->clus_calls;
    EXPECT_EQ(run(c.text, c.handler), 0);
    EXPECT_EQ(eng->clus_calls, before + 1);
    EXPECT_EQ(eng->clus_op, c.op);
    EXPECT_EQ(std::string(eng->clus_cluster), name32("C"));
    EXPECT_EQ(member(), c.member != nullptr ? name32(c.member) : std::string());
    EXPECT_EQ(eng->clus_had_options, 0);
    EXPECT_EQ(ctx->status & SQL_ST_ERROR, 0);
  }
}

// The list of member paths goes as NUL-separated items with a NUL at its end and its length plus one.
TEST_F(SqpClus, DistributedListBecomesNulSeparatedItems) {
  EXPECT_EQ(run("distributed cluster create clib.c with table clib.m dbqopt='a,b,c';", sqpdclcre), 0);
  EXPECT_EQ(eng->clus_op, 1);
  EXPECT_EQ(eng->clus_listlen, 6);
  EXPECT_EQ(std::string(eng->clus_list, 6), std::string("a\0b\0c\0", 6));
  EXPECT_EQ(run("distributed cluster add clib.c with table clib.m2 dbqopt='p/x';", sqpdcladd), 0);
  EXPECT_EQ(eng->clus_op, 2);
  EXPECT_EQ(eng->clus_listlen, 4);
  EXPECT_EQ(std::string(eng->clus_list, 4), std::string("p/x\0", 4));
}

// Refusals before any engine call: a member of another libref, a distributed create without its list. An
// engine failure becomes the statement's status and last status.
TEST_F(SqpClus, OperandsAreCheckedFirst) {
  const int before = eng->clus_calls;
  EXPECT_EQ(run("cluster add clib.c with table other.m3;", sqpcladd), hs_rc(0x80040070));
  EXPECT_NE(ctx->status & SQL_ST_ERROR, 0);
  EXPECT_EQ(ctx->lastrc, hs_rc(0x80040070));
  EXPECT_EQ(run("cluster replace table clib.a with other.b from clib.c;", sqpclrep), hs_rc(0x80040070));
  EXPECT_EQ(run("distributed cluster create clib.c with table clib.m;", sqpdclcre), hs_rc(0x80040070));
  EXPECT_EQ(eng->clus_calls, before);
  eng->clus_on = 0;  // the engine lacks the operation
  EXPECT_EQ(run("cluster create clib.c with table clib.m1;", sqpclcre), hs_rc(0x8001000B));
  EXPECT_EQ(ctx->lastrc, hs_rc(0x8001000B));
}

}  // namespace
