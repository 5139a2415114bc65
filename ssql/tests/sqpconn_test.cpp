// Pass-through connections through the statement interface: CONNECT, EXECUTE and DISCONNECT against the
// stub engine module (loaded as vorndsv, keeping the data server's query tests, and as vorneng, replacing
// them), aliases, implicit connections, module unload and reload, refused names, and the query tests.
#include <string>
#include <vector>

#include "sqlsemfix.h"
#include "sqlsvc.h"
#include "sqlexec.h"
#include "sqlrsem.h"
#include "sqpconn.h"
#include "sqprslv.h"
#include "stubroot.h"
#include "xmkpool.h"

namespace {

class SqpConn : public SqlSemFix {
 protected:
  void SetUp() override {
    SqlSemFix::SetUp();
    setenv("VORNROOT", stubroot::root().c_str(), 1);
    // The engines stay loaded for the process: load both once so their states can be reached.
    xh_engent_t *e = nullptr;
    ASSERT_EQ(xhloadeng("VORNDSV ", &e), 0);
    ASSERT_EQ(xhloadeng("VORNENG ", &e), 0);
    dsv = stubroot::state("vorndsv");
    eng = stubroot::state("vorneng");
    ASSERT_NE(dsv, nullptr);
    ASSERT_NE(eng, nullptr);
    eng->sq_replace_tests = 1;
    sess.encnum = -1;
    ASSERT_EQ(sqlsessbeg(&sess), 0);
  }
  void TearDown() override {
    if (sess.mem != nullptr) (void)sqlsessend(&sess);
    SqlSemFix::TearDown();
  }
  hs_rc_t exec(const std::string &text) { return sqlexectxt2(&sess, text.data(), static_cast<int64_t>(text.size())); }
  bool said(const std::string &part) const {
    for (const std::string &l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  // The session's pass-through state (between statements it is kept in the session memory), or the one
  // of the fixture's own statement context once that has one.
  sqp_state_t *state() const {
    if (ctx->ppstate != nullptr) return static_cast<sqp_state_t *>(ctx->ppstate);
    return sess.mem != nullptr ? static_cast<sqp_state_t *>(sess.mem->ppstate) : nullptr;
  }
  int modules() const {
    int n = 0;
    for (sqp_module_t *m = state() != nullptr ? state()->modules : nullptr; m != nullptr; m = m->next) ++n;
    return n;
  }
  int conns() const {
    int n = 0;
    for (sqp_module_t *m = state() != nullptr ? state()->modules : nullptr; m != nullptr; m = m->next)
      for (sqp_conn_t *c = m->conns; c != nullptr; c = c->next) ++n;
    return n;
  }
  // Lends the session's pass-through state to the fixture's context for direct calls, and takes it back.
  void lend() {
    ctx->ppstate = sess.mem->ppstate;
    sess.mem->ppstate = nullptr;
  }
  void giveback() {
    sess.mem->ppstate = ctx->ppstate;
    ctx->ppstate = nullptr;
  }
  std::string lastmsg() const { return state() != nullptr ? std::string(state()->msg, state()->msglen) : ""; }
  hp_sqlsess_t sess{};
  stub_state *dsv = nullptr;
  stub_state *eng = nullptr;
};

TEST_F(SqpConn, ConnectTwiceGives625AndKeepsTheFirstConnection) {
  EXPECT_EQ(exec("connect to vorndsv as far (HOST=h SERV=s DBQ='d' USER=u PASSWORD=secret);"), 0);
  EXPECT_EQ(dsv->sq_fills, 1);
  EXPECT_EQ(dsv->sq_connects, 1);
  EXPECT_STREQ(dsv->sq_last_alias, "far");
  EXPECT_NE(std::string(dsv->sq_last_opts).find("PASSWORD=secret"), std::string::npos);
  ASSERT_EQ(modules(), 1);
  sqp_conn_t *c = state()->modules->conns;
  EXPECT_EQ(std::memcmp(c->tag, "SQPCONN!", 8), 0);
  EXPECT_EQ(std::memcmp(state()->modules->tag, "SQPMODUL", 8), 0);
  EXPECT_EQ(std::memcmp(state()->modules->name, "vorndsv ", 8), 0);
  EXPECT_EQ(c->conntext[c->connlen], '\0');
  lines.clear();
  EXPECT_NE(exec("connect to vorndsv as FAR;"), 0);
  EXPECT_TRUE(said("connected already as FAR")) << lastmsg();
  EXPECT_NE(lastmsg().find("connected already"), std::string::npos);
  EXPECT_EQ(dsv->sq_connects, 1);
  EXPECT_EQ(conns(), 1);
  EXPECT_EQ(state()->modules->conns, c);
}

TEST_F(SqpConn, ExecuteRunsTextAndRefusesAQueryWithTheServersTest) {
  ASSERT_EQ(exec("connect to vorndsv as far;"), 0);
  EXPECT_EQ(exec("execute (create table t (a num)) by far;"), 0);
  EXPECT_EQ(dsv->sq_executes, 1);
  EXPECT_STREQ(dsv->sq_last_exec, "create table t (a num)");
  lines.clear();
  EXPECT_NE(exec("execute ( (Select * from t) ) by far;"), 0);
  EXPECT_EQ(dsv->sq_executes, 1);
  EXPECT_TRUE(said("EXECUTE cannot run a query"));
  // A module that replaces the query test runs the query text.
  ASSERT_EQ(exec("connect to vorneng as near;"), 0);
  EXPECT_EQ(exec("execute (select * from t) by NEAR;"), 0);
  EXPECT_EQ(eng->sq_executes, 1);
  EXPECT_STREQ(eng->sq_last_exec, "select * from t");
  // The engine's statuses: a warning is a warning, an error fails the statement.
  dsv->sq_exec_status = 5;
  EXPECT_EQ(exec("execute (drop table t) by far;"), 0);
  dsv->sq_exec_status = hs_rc(0x80010020);
  EXPECT_NE(exec("execute (drop table t) by far;"), 0);
}

TEST_F(SqpConn, ExecuteByAnUnknownAliasMakesOrReusesAnImplicitConnection) {
  EXPECT_EQ(exec("execute (create table t (a num)) by vorndsv;"), 0);
  EXPECT_EQ(dsv->sq_connects, 1);
  EXPECT_EQ(dsv->sq_executes, 1);
  EXPECT_EQ(conns(), 1);
  // The implicit connection has the DBMS name as its alias: it is found again.
  EXPECT_EQ(exec("execute (drop table t) by VORNDSV;"), 0);
  EXPECT_EQ(dsv->sq_connects, 1);
  EXPECT_EQ(dsv->sq_executes, 2);
  // An implicit request of the module reuses a connection without options.
  lend();
  sql_stmtctx_t *c = ctx;
  sqp_conn_t *got = nullptr;
  ASSERT_EQ(sqpcget(c, "vorndsv", 7, "other", 5, nullptr, 0, &got), 1);
  EXPECT_EQ(got, state()->modules->conns);
  EXPECT_EQ(dsv->sq_connects, 1);
  // Other options make a new connection; a blank DBMS name takes the alias.
  ASSERT_EQ(sqpcget(c, " ", 1, "vorndsv", 7, "USER=u", 6, &got), 1);
  EXPECT_EQ(dsv->sq_connects, 2);
  EXPECT_EQ(conns(), 2);
  EXPECT_EQ(std::string(got->conntext, got->connlen), "USER=u");
  // A module that never shares its connections makes one each time.
  eng->sq_noshare = 1;
  ASSERT_EQ(sqpcget(c, "vorneng", 7, "e1", 2, nullptr, 0, &got), 1);
  ASSERT_EQ(sqpcget(c, "vorneng", 7, "e2", 2, nullptr, 0, &got), 1);
  EXPECT_EQ(eng->sq_connects, 2);
  giveback();
}

TEST_F(SqpConn, LastDisconnectUnloadsTheModuleAndConnectLoadsItAgain) {
  ASSERT_EQ(exec("connect to vorndsv as a;"), 0);
  ASSERT_EQ(exec("connect to vorndsv as b;"), 0);
  EXPECT_EQ(dsv->sq_fills, 1);
  EXPECT_EQ(exec("disconnect from A;"), 0);
  EXPECT_EQ(dsv->sq_disconnects, 1);
  EXPECT_EQ(dsv->sq_terminates, 0);
  EXPECT_EQ(modules(), 1);
  EXPECT_EQ(exec("disconnect from b;"), 0);
  EXPECT_EQ(dsv->sq_terminates, 1);
  EXPECT_EQ(modules(), 0);
  lines.clear();
  EXPECT_NE(exec("disconnect from b;"), 0);
  EXPECT_TRUE(said("There is no connection b"));
  ASSERT_EQ(exec("connect to vorndsv as b;"), 0);
  EXPECT_EQ(dsv->sq_fills, 2);
  EXPECT_EQ(modules(), 1);
  // The session end closes what is left.
  ASSERT_EQ(sqlsessend(&sess), 0);
  EXPECT_EQ(dsv->sq_disconnects, 3);
  EXPECT_EQ(dsv->sq_terminates, 2);
}

TEST_F(SqpConn, NamesOutsideTheEnginesOrWithAPathAreRefused) {
  for (const char *name : {"ora", "vornengx", "x9"}) {
    lines.clear();
    EXPECT_NE(exec(std::string("connect to ") + name + ";"), 0) << name;
    EXPECT_TRUE(said("could not be loaded")) << name;
    EXPECT_EQ(conns(), 0);
  }
  // Names that reach the module lookup from elsewhere (a pass-through source) are refused the same way.
  sqp_conn_t *got = nullptr;
  lend();
  for (const char *name : {"../vorndsv", "lib/vorndsv", "vorn dsv", ""}) {
    lines.clear();
    EXPECT_EQ(sqpcget(ctx, name, static_cast<int32_t>(std::strlen(name)), "x", 1, nullptr, 0, &got), 0) << name;
    EXPECT_TRUE(said("could not be loaded")) << name;
    EXPECT_EQ(got, nullptr);
  }
  EXPECT_EQ(modules(), 0);
  giveback();
  // A module whose fill fails is not kept.
  dsv->sq_fill_status = hs_rc(0x80010020);
  EXPECT_NE(exec("connect to vorndsv;"), 0);
  EXPECT_EQ(modules(), 0);
  dsv->sq_fill_status = 0;
  // A failed connect leaves no connection; the module stays until the session ends.
  dsv->sq_connect_status = hs_rc(0x80010020);
  EXPECT_NE(exec("connect to vorndsv;"), 0);
  EXPECT_EQ(conns(), 0);
  EXPECT_EQ(modules(), 1);
}

TEST_F(SqpConn, TheTraceMasksThePassword) {
  // The session's saved options carry the trace switch into the next statement.
  sess.mem->opts = ctx->opts;
  sess.mem->opts.optflags |= 0x2000;
  sess.mem->optsaved = 1;
  lines.clear();
  EXPECT_EQ(exec("connect to vorndsv as far (USER=u PASSWORD=secret);"), 0);
  std::string all;
  for (const std::string &l : lines) all += l + "\n";
  EXPECT_NE(all.find("NOTE: CONNECT this one."), std::string::npos) << all;
  EXPECT_EQ(all.find("secret"), std::string::npos) << all;
}

// Pass-through sources of a FROM list, rewritten by the normalisation walk and resolved one by one as name
// resolution does, on the fixture's own statement context.
class SqpSrc : public SqpConn {
 protected:
  void TearDown() override {
    sqpcfreeall(ctx);
    xmkfree(nullptr, ctx->ppstate, -1);
    ctx->ppstate = nullptr;
    SqpConn::TearDown();
  }
  // Parses the statement, runs the walk and resolves every source in FROM order.
  std::vector<sql_node_t *> resolve(const std::string &text) {
    sql_node_t *tree = parse(text.c_str());
    EXPECT_NE(tree, nullptr);
    if (tree == nullptr) return {};
    EXPECT_EQ(sqlrsem(ctx, tree), 0);
    std::vector<sql_node_t *> out;
    sqt_walk_t w{ctx, tree, -SQT_PRE, 0};
    while (sql_node_t *n = sqtwalk(&w))
      if (n->code == SQL_EXTR) out.push_back(n);
    for (sql_node_t *n : out) EXPECT_EQ(sqprslv(ctx, n), 0);
    return out;
  }
  static const sql_extlleaf_t &leaf(const sql_node_t *x) { return sqtchild(x, 1)->extl; }
  static std::string colname(const sql_node_t *x, int32_t i) {
    const sql_sym_t *s = sqlsymof(sqtchild(sqtchild(x, 0), i));
    return s != nullptr ? std::string(s->name, static_cast<size_t>(s->namelen)) : "<none>";
  }
  int count(const std::string &part) const {
    int n = 0;
    for (const std::string &l : lines) n += l.find(part) != std::string::npos;
    return n;
  }
};

TEST_F(SqpSrc, SixteenSourcesResolveAndTheSeventeenthFailsWithOneMessage) {
  dsv->sq_ncols = 1;
  std::string text = "select * from ";
  for (int i = 1; i <= 18; ++i) text += (i > 1 ? ", " : "") + std::string("connection to vorndsv (select 1) as t") + std::to_string(i);
  text += ";";
  lines.clear();
  const std::vector<sql_node_t *> srcs = resolve(text);
  ASSERT_EQ(srcs.size(), 18u);
  for (int i = 0; i < 16; ++i) {
    ASSERT_NE(leaf(srcs[i]).table, nullptr) << i;
    EXPECT_EQ(leaf(srcs[i]).table->tabbit, 1 << i);
    EXPECT_EQ(std::memcmp(leaf(srcs[i]).table->tag, "SQPTABLE", 8), 0);
    EXPECT_EQ(colname(srcs[i], 0), "COL1");
  }
  EXPECT_EQ(leaf(srcs[16]).table, nullptr);
  EXPECT_EQ(leaf(srcs[17]).table, nullptr);
  EXPECT_EQ(count("16 CONNECTION TO sources"), 1);
  EXPECT_EQ(ctx->status & (SQL_ST_ERROR | SQL_ST_STOPRSLV), SQL_ST_ERROR | SQL_ST_STOPRSLV);
  // One implicit connection serves them all; the statement's end frees each engine statement.
  EXPECT_EQ(dsv->sq_connects, 1);
  EXPECT_EQ(dsv->sq_prepares, 16);
  sqlclose(ctx, 0);
  EXPECT_EQ(dsv->sq_frees, 16);
}

TEST_F(SqpSrc, ColumnListNamesTheFirstColumnsAndWarnsWhenShort) {
  dsv->sq_ncols = 3;
  lines.clear();
  auto srcs = resolve("select * from connection to vorndsv (select a, b, c from t) as q (x, y);");
  ASSERT_EQ(srcs.size(), 1u);
  EXPECT_TRUE(saw("The column name list of q does not name as many columns"));
  EXPECT_NE(ctx->status & SQL_ST_WARN, 0);
  EXPECT_EQ(ctx->status & SQL_ST_ERROR, 0);
  EXPECT_EQ(colname(srcs[0], 0), "x");
  EXPECT_EQ(colname(srcs[0], 1), "y");
  EXPECT_EQ(colname(srcs[0], 2), "COL3");
  EXPECT_EQ(text(leaf(srcs[0]).tabname, leaf(srcs[0]).tabnamelen), "q");
  EXPECT_EQ(sqlsymof(sqtchild(sqtchild(srcs[0], 0), 1))->type, 2);
  EXPECT_EQ(sqtchild(srcs[0], 4), nullptr);
  EXPECT_STREQ(dsv->sq_last_query, "select a, b, c from t");
  // A list as long as the described columns gives no warning.
  ctx->status = 0;
  lines.clear();
  srcs = resolve("select * from connection to vorndsv (select a, b, c from t) as q (x, y, z);");
  EXPECT_FALSE(saw("does not name as many columns"));
  EXPECT_EQ(ctx->status, 0);
}

TEST_F(SqpSrc, ASourceWithoutAsIsNoNameAndANonQueryFails670) {
  dsv->sq_ncols = 2;
  auto srcs = resolve("select * from connection to vorndsv (select 1);");
  ASSERT_EQ(srcs.size(), 1u);
  EXPECT_EQ(text(leaf(srcs[0]).tabname, leaf(srcs[0]).tabnamelen), "NO-NAME");
  EXPECT_EQ(ctx->status, 0);
  lines.clear();
  srcs = resolve("select * from connection to vorndsv (insert into t values (1)) as z;");
  ASSERT_EQ(srcs.size(), 1u);
  EXPECT_TRUE(saw("The text given to CONNECTION TO is not a query."));
  EXPECT_EQ(leaf(srcs[0]).table, nullptr);
  EXPECT_NE(ctx->status & SQL_ST_ERROR, 0);
  EXPECT_NE(std::string(state()->msg).find("not a query"), std::string::npos);
  // A module that replaces the non-query test hands the text on.
  ctx->status = 0;
  srcs = resolve("select * from connection to vorneng (insert into t values (1)) as z;");
  EXPECT_NE(leaf(srcs[0]).table, nullptr);
}

TEST_F(SqpSrc, AnAliasOfAnEarlierConnectionIsUsedWithItsOptions) {
  dsv->sq_ncols = 1;
  sqp_conn_t *far = nullptr;
  ASSERT_EQ(sqpcget(ctx, "vorndsv", 7, "far", 3, "USER=u PASSWORD=pw", 18, &far), 1);
  sql_node_t *tree = parse("select * from connection to FAR (select 1) as t;");
  ASSERT_EQ(sqlrsem(ctx, tree), 0);
  sql_node_t *x = nullptr;
  sqt_walk_t w{ctx, tree, -SQT_PRE, 0};
  while (sql_node_t *n = sqtwalk(&w))
    if (n->code == SQL_EXTR) x = n;
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(sqtchild(x, 0)->code, SQL_OBJ);
  const sql_extlleaf_t &l = leaf(x);
  EXPECT_EQ(l.conn, far);
  EXPECT_EQ(text(l.dbms, l.dbmslen), "vorndsv");
  EXPECT_EQ(text(l.alias, l.aliaslen), "FAR");
  EXPECT_EQ(text(l.options, l.optlen), "USER=u PASSWORD=pw");
  EXPECT_EQ(text(l.query, l.querylen), "select 1");
  // The tree print never shows the options.
  EXPECT_EQ(print(x).find("pw"), std::string::npos);
  // The walk leaves a rewritten source alone.
  EXPECT_EQ(sqprsem(ctx, x), 1);
  EXPECT_EQ(&leaf(x), &l);
  EXPECT_EQ(sqprslv(ctx, x), 0);
  EXPECT_EQ(dsv->sq_connects, 1);
  ASSERT_NE(l.table, nullptr);
  EXPECT_EQ(l.table->conn, far);
  // An unknown engine name fails the source.
  ctx->status = 0;
  lines.clear();
  auto srcs = resolve("select * from connection to nosuch (select 1);");
  EXPECT_TRUE(saw("could not be loaded"));
  EXPECT_EQ(ctx->status & (SQL_ST_ERROR | SQL_ST_STOPRSLV), SQL_ST_ERROR | SQL_ST_STOPRSLV);
}

TEST(SqpIsQry, QueryTestTable) {
  struct {
    const char *text;
    int32_t want;
  } cases[] = {
      {"select * from t", 1}, {"  (SELECT a", 1}, {"\n((sElEcT*", 1}, {"select", 1},
      {"selection", 0},      {"selects", 0},     {"insert into t", 0}, {"", 0},
      {"  12 select", 1},    {"sel", 0},         {"select_x", 1},
  };
  for (const auto &k : cases) {
    const auto n = static_cast<int32_t>(std::strlen(k.text));
    EXPECT_EQ(sqpisqry(k.text, n), k.want) << k.text;
    EXPECT_EQ(sqpnoqry(k.text, n), 1 - k.want) << k.text;
  }
  // Only the given length is read.
  EXPECT_EQ(sqpisqry("selectx", 6), 1);
}

}  // namespace
