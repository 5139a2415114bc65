// The statement interface of a connection and the statement dispatcher: SQLOPTS at session start, options
// that last for the session, queries refused by execute, masked log lines, validation, a failing handler's
// status, the dialect copy after RESET, unrouted and refused statements, cancel from another thread.
#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "sqlsemfix.h"
#include "sqlsvc.h"
#include "sqpstmts.h"

namespace {

std::atomic<int> g_rwprep{0};
std::function<void(sql_stmtctx_t *)> g_reset;
std::function<hs_rc_t(sql_stmtctx_t *)> g_drop;

class SqlSvc : public SqlSemFix {
 protected:
  void SetUp() override {
    SqlSemFix::SetUp();
    saved_ = *sqlstmtvec();
    sess.encnum = -1;
    g_rwprep = 0;
    g_reset = nullptr;
    g_drop = nullptr;
  }
  void TearDown() override {
    if (sess.mem != nullptr) (void)sqlsessend(&sess);
    *sqlstmtvec() = saved_;
    SqlSemFix::TearDown();
  }
  // RESET replaced by a handler that applies g_reset to the statement's options.
  void resethook() {
    sqlstmtvec()->sqpreset = [](sql_stmtctx_t *c, hp_sqlsess_t *) -> hs_rc_t {
      if (g_reset) g_reset(c);
      return 0;
    };
  }
  // The prepare wrapper replaced by a counter that leaves the status word at 0.
  void rwcounter() {
    sqlstmtvec()->sqlrwprep = [](sql_stmtctx_t *, uint32_t) -> hs_rc_t {
      ++g_rwprep;
      return 0;
    };
  }
  hs_rc_t begin(const char *sqlopts = nullptr) {
    sess.sqlopts = sqlopts;
    sess.optslen = sqlopts != nullptr ? static_cast<int32_t>(std::strlen(sqlopts)) : 0;
    return sqlsessbeg(&sess);
  }
  hs_rc_t exec(const std::string &text) { return sqlexectxt2(&sess, text.data(), static_cast<int64_t>(text.size())); }
  bool said(const std::string &part) const {
    for (const std::string &l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::string all() const {
    std::string s;
    for (const std::string &l : lines) s += l + "\n";
    return s;
  }
  hp_sqlsess_t sess{};
  sql_stmtvec_t saved_{};
};

TEST_F(SqlSvc, SqloptsRunAtSessionStartAndABadTextFailsIt) {
  EXPECT_EQ(begin("RESET (((;"), SQL_RC_STMTFAIL);
  EXPECT_STREQ(sess.status, "-2147221392");
  EXPECT_GT(sess.msglen, 0);
  (void)sqlsessend(&sess);
  sess = hp_sqlsess_t{};
  sess.encnum = -1;
  resethook();
  g_reset = [](sql_stmtctx_t *c) { c->opts.optflags2 |= SQL_OPT2_NOEXEC; };
  EXPECT_EQ(begin("RESET NOPRINT;"), 0) << all();
  EXPECT_EQ(sess.statuslen, 1);
  EXPECT_STREQ(sess.status, "0");
  EXPECT_EQ(sess.msglen, 0);
  ASSERT_NE(sess.mem, nullptr);
  EXPECT_EQ(sess.mem->optsaved, 1);
  EXPECT_NE(sess.mem->opts.optflags2 & SQL_OPT2_NOEXEC, 0);
}

TEST_F(SqlSvc, OptionsOfOneStatementApplyToTheNext) {
  resethook();
  ASSERT_EQ(begin(), 0);
  g_reset = [](sql_stmtctx_t *c) { c->opts.optflags2 |= SQL_OPT2_NOEXEC; };
  ASSERT_EQ(exec("RESET NOPRINT;"), 0);
  // The next statement's context starts with the saved options: NOEXEC prepares without running.
  static int64_t seen = 0;
  g_reset = [](sql_stmtctx_t *c) { seen = c->opts.optflags2; };
  ASSERT_EQ(exec("RESET INOBS=10;"), 0);
  EXPECT_NE(seen & SQL_OPT2_NOEXEC, 0);
  rwcounter();
  EXPECT_EQ(exec("UPDATE t SET a = 1;"), 0);
  EXPECT_EQ(g_rwprep.load(), 1);
}

TEST_F(SqlSvc, ExecuteRefusesAQueryAndABlankTextIsNothing) {
  ASSERT_EQ(begin(), 0);
  EXPECT_EQ(exec("SELECT a FROM t;"), SQL_RC_EXECQUERY);
  EXPECT_STREQ(sess.status, "-2147221390");
  EXPECT_EQ(exec("   "), 0);
  EXPECT_EQ(sess.msglen, 0);
}

// Every password option's value is masked in the log line, in either quote kind or bare, with blanks
// around "=", inside raw pass-through texts and in the line of a text that did not parse.
TEST_F(SqlSvc, LoggedTextsAreMasked) {
  resethook();
  ASSERT_EQ(begin(), 0);
  g_reset = [](sql_stmtctx_t *c) { c->opts.optflags |= SQL_OPT_PRINTLOG; };
  ASSERT_EQ(exec("RESET NOPRINT;"), 0);
  struct Case {
    const char *text, *line, *secret;
  } cases[] = {
      {"CONNECT TO ora AS o (user=u password='se cret');", "Execute SQL(CONNECT TO ora AS o (user=u password=********)",
       "se cret"},
      {"CONNECT TO ora AS o (PWD = \"abc\" path=x);", "(PWD = ******** path=x)", "abc"},
      {"CONNECT TO ora AS o (pw=bare1 passwd='x1');", "(pw=******** passwd=********)", "bare1"},
      {"EXECUTE (alter user u newpassword='n3w' read=r1) BY o;", "newpassword=******** read=********", "n3w"},
      {"CONNECT TO ora AS o (user=u Password='s3' (((", "Execute SQL Parse Failure(", "s3"},
  };
  for (const Case &c : cases) {
    lines.clear();
    (void)exec(c.text);
    EXPECT_TRUE(said(c.line)) << c.text;
    EXPECT_FALSE(said(c.secret)) << c.text;
  }
}

TEST_F(SqlSvc, ValidateIsPreparedAndReportedButNeverRun) {
  rwcounter();
  ASSERT_EQ(begin(), 0);
  // The executor would answer SQL_RC_NODISP: a validated statement never reaches it.
  lines.clear();
  EXPECT_EQ(exec("VALIDATE SELECT a FROM t;"), 0);
  EXPECT_EQ(g_rwprep.load(), 1);
  EXPECT_TRUE(said("The statement is valid; it was not run."));
}

TEST_F(SqlSvc, AFailingHandlerReportsTheContextsLastStatus) {
  ASSERT_EQ(begin(), 0);
  sqlstmtvec()->sqpdrop = [](sql_stmtctx_t *c, hp_sqlsess_t *) -> hs_rc_t {
    c->status |= SQL_ST_ERROR;
    c->lastrc = hs_rc(0x80010020);
    return 0;  // the dispatcher does not look at this answer
  };
  EXPECT_EQ(exec("DROP TABLE a;"), hs_rc(0x80010020));
  sqlstmtvec()->sqpdrop = [](sql_stmtctx_t *c, hp_sqlsess_t *) -> hs_rc_t {
    c->status |= SQL_ST_ERROR;
    return 0;
  };
  EXPECT_EQ(exec("DROP TABLE a;"), SQL_RC_STMTFAIL);
  // A DESCRIBE of a table that cannot be opened fails the statement rather than pass it.
  *sqlstmtvec() = saved_;
  EXPECT_LT(exec("DESCRIBE TABLE a;"), 0);
  // CONNECT to an engine that cannot be loaded fails the statement with its message.
  EXPECT_EQ(exec("CONNECT TO ora o;"), SQL_RC_STMTFAIL);
}

TEST_F(SqlSvc, DialectCopyKeepsExactlyTheShorterText) {
  resethook();
  ASSERT_EQ(begin(), 0);
  g_reset = [](sql_stmtctx_t *c) {
    c->opts.dialect = 3;
    c->opts.reconnect = 1;
    std::snprintf(c->opts.dialectopts, sizeof c->opts.dialectopts, "%s",
                  "a long dialect connection option text that is cut");
  };
  ASSERT_EQ(exec("RESET NOPRINT;"), 0);
  EXPECT_EQ(sess.dialect, 3);
  EXPECT_EQ(sess.reconnect, 1);
  EXPECT_EQ(std::string(sess.dialectopts), std::string("a long dialect connection option text that is cut", 47));
  g_reset = [](sql_stmtctx_t *c) { std::snprintf(c->opts.dialectopts, sizeof c->opts.dialectopts, "%s", "ab"); };
  ASSERT_EQ(exec("RESET NOPRINT;"), 0);
  EXPECT_STREQ(sess.dialectopts, "ab");
}

// The RESET handler itself: the dialect, the changed flag and the FORMATXML text reach the connection; a
// RESET of an unknown word fails the statement.
TEST_F(SqlSvc, ResetCopiesDialectAndFormatxmlIntoTheConnection) {
  ASSERT_EQ(begin(), 0);
  ASSERT_EQ(exec("RESET DIALECT=MoxSql FORMATXML='<row/>';"), 0) << all();
  EXPECT_EQ(sess.dialect, 1);
  EXPECT_EQ(sess.reconnect, 1);
  EXPECT_STREQ(sess.dialectopts, "<row/>");
  // A FORMATXML longer than 41 characters arrives cut to 41.
  ASSERT_EQ(exec("RESET FORMATXML='" + std::string(50, 'x') + "';"), 0) << all();
  EXPECT_EQ(std::string(sess.dialectopts), std::string(41, 'x'));
  EXPECT_EQ(sess.dialect, 1);
  // A RESET that changes no dialect clears the flag.
  ASSERT_EQ(exec("RESET INOBS=5;"), 0) << all();
  EXPECT_EQ(sess.reconnect, 0);
  EXPECT_EQ(exec("RESET NOSUCHOPTION;"), SQL_RC_STMTFAIL);
}

// The RESET settings kept outside the option block last for the session: later statements, a failing
// RESET's applied items and a nested statement see them; what a statement's own run changes (the page size
// the work pages write into BUFFERSIZE) does not carry over; a later RESET replaces them.
TEST_F(SqlSvc, ResetSettingsOutsideTheOptionBlockLastForTheSession) {
  ASSERT_EQ(begin(), 0);
  ASSERT_EQ(exec("RESET JTECH_PREF=hash HASHINSETSIZE=2000 BUFFERSIZE=65536 MAXHASHJOIN=7 MAXPAGES=9 "
                 "CONCURRENCY=3 STARPHS1FSCANSZ=11 SQLMAGIC='1 2 3' UNDO_POLICY=REQUIRED TMPDOMAIN='WRK';"),
            0)
      << all();
  ASSERT_EQ(exec("RESET INOBS=5;"), 0) << all();
  int seen = -1;
  std::function<void(sql_stmtctx_t *)> check = [&](sql_stmtctx_t *c) {
    seen = 0;
    EXPECT_EQ(c->jtech, 103);
    EXPECT_EQ(c->hashinset, 2000);
    EXPECT_EQ(c->buffersize, 65536);
    EXPECT_EQ(c->maxhashjoin, 7);
    EXPECT_EQ(c->maxpages, 9);
    EXPECT_EQ(c->concurrency, 3);
    EXPECT_EQ(c->starphs1, 11);
    EXPECT_STREQ(c->sqlmagic, "1 2 3");
    EXPECT_EQ(c->undopolicy, SQL_UNDO_REQUIRED);
    EXPECT_EQ(c->tmpdomlen, 3);
    EXPECT_STREQ(c->tmpdomain, "WRK");
    EXPECT_EQ(c->opts.inobs, 5);
  };
  // A later statement of another kind, whose run overwrites BUFFERSIZE as the work pages do.
  static std::function<void(sql_stmtctx_t *)> *g_check;
  g_check = &check;
  sqlstmtvec()->sqpdrop = [](sql_stmtctx_t *c, hp_sqlsess_t *) -> hs_rc_t {
    (*g_check)(c);
    c->buffersize = 4096;
    c->jtech = 0;
    return 0;
  };
  ASSERT_EQ(exec("DROP TABLE a;"), 0) << all();
  EXPECT_EQ(seen, 0);
  seen = -1;
  ASSERT_EQ(exec("DROP TABLE a;"), 0) << all();
  EXPECT_EQ(seen, 0);
  // A nested statement of a running one.
  sql_stmtctx_t *c = sqlsessctx(&sess);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(parse_string(&sess, c, "SELECT a FROM t;", 0, 1), 0);
  c->session = &sess;
  seen = -1;
  int64_t rows = 0;
  (void)sqlexecimm(c, "DROP TABLE a;", 0, &rows);
  EXPECT_EQ(seen, 0);
  sqlstmtend(c);
  // A failing RESET keeps the items it applied; a later RESET replaces a setting.
  EXPECT_EQ(exec("RESET JTECH_PREF=merge NOSUCHOPTION;"), SQL_RC_STMTFAIL);
  ASSERT_EQ(exec("RESET BUFFERSIZE=1048576;"), 0) << all();
  check = [&](sql_stmtctx_t *x) {
    seen = 0;
    EXPECT_EQ(x->jtech, 102);
    EXPECT_EQ(x->buffersize, 1048576);
    EXPECT_EQ(x->hashinset, 2000);
  };
  seen = -1;
  ASSERT_EQ(exec("DROP TABLE a;"), 0) << all();
  EXPECT_EQ(seen, 0);
  *sqlstmtvec() = saved_;
}

TEST_F(SqlSvc, RefusedAndUnsupportedStatements) {
  ASSERT_EQ(begin(), 0);
  // A statement the dispatcher gets that it does not route: message 18 and the tree.
  sql_stmtctx_t *c = sqlsessctx(&sess);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(parse_string(&sess, c, "SELECT a FROM t;", 0, 1), 0);
  c->stmt = c->parsetree;
  lines.clear();
  EXPECT_EQ(sqldispatch(c, c, &sess), SQL_RC_STMTFAIL);
  EXPECT_TRUE(said("The statement kind 600 ("));
  sqlstmtend(c);
}

// A cancel from another thread reaches the statement that is running: the handler waits for it.
TEST_F(SqlSvc, CancelFromAnotherThreadReachesTheRunningStatement) {
  ASSERT_EQ(begin(), 0);
  sqlstmtvec()->sqpdrop = [](sql_stmtctx_t *c, hp_sqlsess_t *) -> hs_rc_t {
    while (c->cancel.load(std::memory_order_acquire) == SQL_CANCEL_NONE) std::this_thread::yield();
    c->status |= SQL_ST_CANCEL | SQL_ST_ERROR;
    c->lastrc = hs_rc(0x80010009);
    return 0;
  };
  std::thread t([this] {
    for (;;) {
      (void)hslock(&sess.lock);
      const bool running = sess.running != nullptr;
      (void)hsunlock(&sess.lock);
      if (running) break;
      std::this_thread::yield();
    }
    EXPECT_EQ(sqlcancel(&sess), 0);
  });
  EXPECT_EQ(exec("DROP TABLE a;"), hs_rc(0x80010009));
  t.join();
  EXPECT_EQ(sess.running, nullptr);
  EXPECT_EQ(sqlcancel(&sess), 0);  // nothing running: nothing to do
}

}  // namespace

namespace {

TEST_F(SqlSvc, PrepareRefusesANonQueryWithoutTheOdbcGrammar) {
  ASSERT_EQ(begin(), 0);
  sql_stmtctx_t *c = reinterpret_cast<sql_stmtctx_t *>(1);
  int32_t n = 7;
  EXPECT_EQ(sqlprepsel(&sess, "DROP TABLE a;", 13, &c, &n), SQL_RC_PREPNONQ);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(sqlprepsel(&sess, "", 0, &c, &n), SQL_RC_STMTFAIL);
  // Under the "odbc" grammar flag the statement goes to the dispatcher instead.
  sess.grammar = 1;
  rwcounter();
  EXPECT_EQ(sqlprepsel(&sess, "VALIDATE SELECT a FROM t;", -1, &c, &n), 0);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(g_rwprep.load(), 1);
}

TEST_F(SqlSvc, APrepareOnlyQueryIsHandedBackAndFetchUnderNoexecEndsAtOnce) {
  rwcounter();
  resethook();
  ASSERT_EQ(begin(), 0);
  g_reset = [](sql_stmtctx_t *c) { c->opts.optflags2 |= SQL_OPT2_NOEXEC; };
  ASSERT_EQ(exec("RESET NOEXEC;"), 0);
  sess.flags |= SQL_SESS_PREPONLY;
  sql_stmtctx_t *c = nullptr;
  int32_t n = -1;
  ASSERT_EQ(sqlprepsel(&sess, "SELECT a FROM t;", -1, &c, &n), 0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(g_rwprep.load(), 1);
  EXPECT_EQ(sqlfetch(c, nullptr), SQL_RC_EOD);
  EXPECT_EQ(sqlstmtclose(c), 0);
}

}  // namespace

namespace {

TEST(SqlPreparse, ParenthesesAroundSelectsBecomeBlanks) {
  struct Case {
    const char *text;
    int32_t keepfirst;
    const char *want;
  } cases[] = {
      {"CREATE TABLE t AS (SELECT a FROM b);", 1, "CREATE TABLE t AS  SELECT a FROM b ;"},
      {"  create view v as ( select a from b);", 1, "  create view v as   select a from b ;"},
      {"SELECT a FROM ((SELECT b FROM c));", 1, "SELECT a FROM ( SELECT b FROM c );"},
      {"SELECT a FROM (SELECT b FROM c);", 1, "SELECT a FROM (SELECT b FROM c);"},
      {"(SELECT a FROM b);", 0, " SELECT a FROM b ;"},
      {"(SELECT a FROM b WHERE c IN (1, 2));", 0, " SELECT a FROM b WHERE c IN (1, 2) ;"},
      {"CREATE TABLE t AS (selected);", 1, "CREATE TABLE t AS (selected);"},
      {"CREATE TABLE t AS (\\select a);", 1, "CREATE TABLE t AS (\\select a);"},
      {"(SELECT ')' FROM b);", 0, " SELECT ')' FROM b ;"},
      {"SELECT a) FROM (SELECT b);", 0, "SELECT a) FROM (SELECT b);"},
  };
  for (const Case &c : cases) {
    std::string t = c.text;
    sqlpreparse(t.data(), c.keepfirst);
    EXPECT_EQ(t, c.want) << c.text;
  }
}

}  // namespace
