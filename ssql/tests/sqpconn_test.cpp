// Pass-through connections through the statement interface: CONNECT, EXECUTE and DISCONNECT against the
// stub engine module (loaded as vorndsv, keeping the data server's query tests, and as vorneng, replacing
// them), aliases, implicit connections, module unload and reload, refused names, and the query tests.
#include <string>

#include "sqlsemfix.h"
#include "sqlsvc.h"
#include "sqpconn.h"
#include "stubroot.h"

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
  ASSERT_EQ(exec("disconnect from nothing;"), 0 + exec("disconnect from nothing;"));
  sess.mem->opts.optflags |= 0x2000;
  lines.clear();
  EXPECT_EQ(exec("connect to vorndsv as far (USER=u PASSWORD=secret);"), 0);
  std::string all;
  for (const std::string &l : lines) all += l + "\n";
  EXPECT_NE(all.find("NOTE: CONNECT this one."), std::string::npos) << all;
  EXPECT_EQ(all.find("secret"), std::string::npos) << all;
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
