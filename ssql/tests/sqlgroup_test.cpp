// Asynchronous statement groups on real worker threads: order under CONCURRENCY 1, the report of END ASYNC
// OPERATION, failures before and after queueing, END and BEGIN where they change nothing, the most workers
// a group starts (counted in /proc/self/task) with cancel through the queue, LIBNAME statements run in every
// worker; and the statement interface vector.
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sqlops.h"
#include "sqlsemfix.h"
#include "sqlsvc.h"
#include "sqtnode.h"
#include "sqxstep.h"

namespace {

// What the handlers of the statements saw: per run the statement's number and the worker thread.
struct StmtRun {
  int32_t seq;
  std::thread::id thread;
  size_t nlibs;  // LIBNAME statements the thread had run by then
};
std::mutex g_mu;
std::vector<StmtRun> g_runs;
std::map<std::thread::id, std::vector<sql_stmtctx_t *>> g_libruns;  // LIBNAME contexts run, per thread
std::atomic<int> g_inside{0}, g_most{0};
std::atomic<bool> g_block{false};
hp_sqlsess_t *g_sess = nullptr;

// The number of the queued statement whose context this is (0 when it is not queued).
int32_t seqof(sql_stmtctx_t *c) {
  int32_t seq = 0;
  (void)hslock(&g_sess->lock);
  for (sql_qstmt_t *q = g_sess->group.head; q != nullptr; q = q->next)
    if (&q->ctx == c) seq = q->seq;
  (void)hsunlock(&g_sess->lock);
  return seq;
}

int tasks() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/task"); d != nullptr) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

class SqlGroup : public SqlSemFix {
 protected:
  void SetUp() override {
    SqlSemFix::SetUp();
    saved_ = *sqlstmtvec();
    sess.encnum = -1;
    g_sess = &sess;
    g_runs.clear();
    g_libruns.clear();
    g_inside = 0;
    g_most = 0;
    g_block = false;
    // DROP records its run; with g_block it waits for a cancel and fails.
    sqlstmtvec()->sqpdrop = [](sql_stmtctx_t *c, hp_sqlsess_t *) -> hs_rc_t {
      const int in = ++g_inside;
      for (int m = g_most.load(); in > m && !g_most.compare_exchange_weak(m, in);) {
      }
      {
        std::lock_guard<std::mutex> g(g_mu);
        const std::thread::id me = std::this_thread::get_id();
        g_runs.push_back({seqof(c), me, g_libruns.count(me) ? g_libruns[me].size() : 0});
      }
      if (g_block) {
        while (c->cancel.load(std::memory_order_acquire) == SQL_CANCEL_NONE) std::this_thread::yield();
        c->status |= SQL_ST_ERROR;
        c->lastrc = hs_rc(0x80010009);
      }
      --g_inside;
      return 0;
    };
    sqlstmtvec()->sqplibr = [](sql_stmtctx_t *c, hp_sqlsess_t *, const char *, const char *, int32_t,
                               char *libref) -> hs_rc_t {
      std::lock_guard<std::mutex> g(g_mu);
      g_libruns[std::this_thread::get_id()].push_back(c);
      std::memcpy(libref, "LIBX    ", 8);
      return 0;
    };
    sqlstmtvec()->sqlrwprep = [](sql_stmtctx_t *, uint32_t) -> hs_rc_t { return 0; };
    sqlstmtvec()->sqpreset = [](sql_stmtctx_t *c, hp_sqlsess_t *) -> hs_rc_t {
      c->opts.optflags2 |= SQL_OPT2_NOEXEC;
      return 0;
    };
  }
  void TearDown() override {
    if (sess.mem != nullptr) (void)sqlsessend(&sess);
    *sqlstmtvec() = saved_;
    SqlSemFix::TearDown();
  }
  hs_rc_t exec(const std::string &text) { return sqlexectxt2(&sess, text.data(), static_cast<int64_t>(text.size())); }
  bool said(const std::string &part) const {
    for (const std::string &l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  int count(const std::string &part) const {
    int n = 0;
    for (const std::string &l : lines)
      if (l.find(part) != std::string::npos) ++n;
    return n;
  }
  std::string all() const {
    std::string s;
    for (const std::string &l : lines) s += l + "\n";
    return s;
  }
  hp_sqlsess_t sess{};
  sql_stmtvec_t saved_{};
};

TEST_F(SqlGroup, ConcurrencyOneRunsInSubmissionOrderOnOneWorker) {
  sess.concurrency = 1;
  ASSERT_EQ(sqlsessbeg(&sess), 0);
  ASSERT_EQ(exec("BEGIN ASYNC OPERATION;"), 0);
  EXPECT_EQ(sess.group.ingroup, 1);
  EXPECT_NE(sess.flags & SQL_SESS_PPSTATE, 0) << "an open group is state the session holds";
  for (int i = 1; i <= 8; ++i) {
    EXPECT_EQ(exec("DROP TABLE t" + std::to_string(i) + ";"), 0);
    EXPECT_EQ(sess.msglen, 0);
  }
  lines.clear();
  ASSERT_EQ(exec("END ASYNC OPERATION;"), 0) << all();
  ASSERT_EQ(g_runs.size(), 8u);
  for (size_t i = 0; i < g_runs.size(); ++i) {
    EXPECT_EQ(g_runs[i].seq, static_cast<int32_t>(i + 1));
    EXPECT_EQ(g_runs[i].thread, g_runs[0].thread);
  }
  EXPECT_NE(g_runs[0].thread, std::this_thread::get_id());
  EXPECT_TRUE(said("The statements of the asynchronous group:")) << all();
  EXPECT_TRUE(said("Statement: DROP TABLE t1;"));
  EXPECT_TRUE(said("Statement: DROP TABLE t8;"));
  EXPECT_EQ(count("It ran successfully."), 8);
  EXPECT_TRUE(said("8 statements in the group: 8 succeeded, 0 failed.")) << all();
  EXPECT_EQ(sess.group.ingroup, 0);
  EXPECT_EQ(sess.group.workers, nullptr);
  EXPECT_EQ(sess.flags & SQL_SESS_PPSTATE, 0);
}

// Eight inserts prepared under NOEXEC (the saved options of the session reach the queued statements).
TEST_F(SqlGroup, EightInsertsAllSucceed) {
  sess.concurrency = 4;
  ASSERT_EQ(sqlsessbeg(&sess), 0);
  ASSERT_EQ(exec("RESET NOEXEC;"), 0);
  ASSERT_EQ(exec("BEGIN ASYNC OPERATION;"), 0);
  for (int i = 1; i <= 8; ++i) EXPECT_EQ(exec("INSERT INTO t VALUES (" + std::to_string(i) + ");"), 0);
  lines.clear();
  EXPECT_EQ(exec("END ASYNC OPERATION;"), 0) << all();
  EXPECT_TRUE(said("8 statements in the group: 8 succeeded, 0 failed.")) << all();
  EXPECT_EQ(count("Statement: INSERT INTO t VALUES ("), 8);
}

// A syntax error, a query and a CONNECT fail at once and are listed failed; END answers 0x8001000F.
TEST_F(SqlGroup, FailuresBeforeQueueingAreReturnedAndReported) {
  sess.concurrency = 2;
  ASSERT_EQ(sqlsessbeg(&sess), 0);
  ASSERT_EQ(exec("BEGIN ASYNC OPERATION;"), 0);
  EXPECT_EQ(exec("DROP TABLE a;"), 0);
  EXPECT_EQ(exec("DROP TABLE ((( b;"), SQL_RC_STMTFAIL);
  EXPECT_STREQ(sess.status, "-2147221392");
  EXPECT_EQ(exec("SELECT a FROM t;"), SQL_RC_EXECQUERY);
  EXPECT_EQ(exec("CONNECT TO ora AS o;"), SQL_RC_EXECQUERY);
  EXPECT_EQ(exec("DROP TABLE c;"), 0);
  EXPECT_EQ(exec("   "), 0);  // nothing: not queued
  lines.clear();
  EXPECT_EQ(exec("END ASYNC OPERATION;"), SQL_RC_GROUPFAIL) << all();
  EXPECT_TRUE(said("5 statements in the group: 2 succeeded, 3 failed.")) << all();
  EXPECT_EQ(count("It failed:"), 3);
  EXPECT_TRUE(said("A CONNECT statement cannot be run inside an asynchronous group.")) << all();
  EXPECT_EQ(g_runs.size(), 2u) << "statements that failed before queueing never run";
  // The parse's own messages were kept in the statement's log and come out in the report.
  std::string text = all();
  EXPECT_LT(text.find("Statement: DROP TABLE ((( b;"), text.find("5 statements in the group"));
}

TEST_F(SqlGroup, EndWithoutBeginAndBeginInsideAGroupChangeNothing) {
  ASSERT_EQ(sqlsessbeg(&sess), 0);
  lines.clear();
  EXPECT_EQ(exec("END ASYNC OPERATION;"), 0);
  EXPECT_TRUE(lines.empty()) << all();
  EXPECT_EQ(sess.group.ingroup, 0);
  ASSERT_EQ(exec("BEGIN ASYNC OPERATION;"), 0);
  ASSERT_EQ(exec("DROP TABLE a;"), 0);
  hs_thread_t **workers = sess.group.workers;
  EXPECT_EQ(exec("BEGIN ASYNC OPERATION;"), 0);
  EXPECT_EQ(sess.group.seq, 1);
  EXPECT_EQ(sess.group.workers, workers);
  lines.clear();
  EXPECT_EQ(exec("END ASYNC OPERATION;"), 0);
  EXPECT_TRUE(said("1 statements in the group: 1 succeeded, 0 failed.")) << all();
  // CONCURRENCY 0 (unset) still runs a group, on one worker.
  EXPECT_EQ(sess.concurrency, 0);
  EXPECT_EQ(g_runs.size(), 1u);
}

// Eight statements that wait for a cancel: three run at once and no more threads than three appear; the
// cancel reaches the running and the queued statements, which all fail.
TEST_F(SqlGroup, AtMostConcurrencyWorkersAndCancelReachesTheQueue) {
  sess.concurrency = 3;
  ASSERT_EQ(sqlsessbeg(&sess), 0);
  g_block = true;
  const int before = tasks();
  ASSERT_EQ(exec("BEGIN ASYNC OPERATION;"), 0);
  for (int i = 1; i <= 8; ++i) ASSERT_EQ(exec("DROP TABLE t" + std::to_string(i) + ";"), 0);
  while (g_inside.load() < 3) std::this_thread::yield();
  EXPECT_LE(tasks() - before, 3);
  EXPECT_EQ(sess.group.nworkers, 3);
  EXPECT_EQ(sqlcancel(&sess), 0);
  lines.clear();
  EXPECT_EQ(exec("END ASYNC OPERATION;"), SQL_RC_GROUPFAIL);
  EXPECT_TRUE(said("8 statements in the group: 0 succeeded, 8 failed.")) << all();
  EXPECT_EQ(g_most.load(), 3);
  std::set<std::thread::id> threads;
  for (const StmtRun &r : g_runs) threads.insert(r.thread);
  EXPECT_EQ(threads.size(), 3u);
}

// LIBNAME statements are not queued: every worker runs each of them once, in its own thread, before the
// next statement it runs, also those submitted after the workers started.
TEST_F(SqlGroup, LibnamesRunInEveryWorkerBeforeItsNextStatement) {
  sess.concurrency = 2;
  ASSERT_EQ(sqlsessbeg(&sess), 0);
  ASSERT_EQ(exec("BEGIN ASYNC OPERATION;"), 0);
  ASSERT_EQ(exec("LIBREF a;"), 0);
  ASSERT_NE(sess.group.libhead, nullptr);
  sql_stmtctx_t *liba = &sess.group.libhead->ctx;
  for (int i = 1; i <= 4; ++i) ASSERT_EQ(exec("DROP TABLE t" + std::to_string(i) + ";"), 0);
  EXPECT_EQ(sess.group.seq, 4) << "a LIBNAME takes no number";
  ASSERT_EQ(exec("LIBREF b;"), 0);
  sql_stmtctx_t *libb = &sess.group.libtail->ctx;
  ASSERT_NE(libb, liba);
  for (int i = 5; i <= 8; ++i) ASSERT_EQ(exec("DROP TABLE t" + std::to_string(i) + ";"), 0);
  lines.clear();
  // The report holds the eight queued statements only.
  ASSERT_EQ(exec("END ASYNC OPERATION;"), 0) << all();
  EXPECT_TRUE(said("8 statements in the group: 8 succeeded, 0 failed.")) << all();
  ASSERT_EQ(g_runs.size(), 8u);
  for (const auto &[thread, libs] : g_libruns) {
    ASSERT_FALSE(libs.empty());
    EXPECT_EQ(libs[0], liba);
    EXPECT_LE(libs.size(), 2u);
    if (libs.size() == 2) {
      EXPECT_EQ(libs[1], libb);
    }
  }
  for (const StmtRun &r : g_runs) {
    EXPECT_GE(r.nlibs, 1u) << "statement " << r.seq << " ran before LIBNAME a";
    if (r.seq > 4) {
      EXPECT_EQ(r.nlibs, 2u) << "statement " << r.seq << " ran before LIBNAME b";
    }
  }
}

// The session's pass-through state goes to one running statement at a time and is back in the session
// after END ASYNC OPERATION.
TEST_F(SqlGroup, OneStatementAtATimeHoldsThePassThroughState) {
  static int dummy = 0;
  static std::atomic<int> holders{0}, mostholders{0}, held{0};
  holders = mostholders = held = 0;
  sqlstmtvec()->sqpdrop = [](sql_stmtctx_t *c, hp_sqlsess_t *) -> hs_rc_t {
    if (c->ppstate == nullptr) return 0;
    EXPECT_EQ(c->ppstate, &dummy);
    ++held;
    const int in = ++holders;
    for (int m = mostholders.load(); in > m && !mostholders.compare_exchange_weak(m, in);) {
    }
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();
    --holders;
    return 0;
  };
  sess.concurrency = 4;
  ASSERT_EQ(sqlsessbeg(&sess), 0);
  sess.mem->ppstate = &dummy;
  ASSERT_EQ(exec("BEGIN ASYNC OPERATION;"), 0);
  for (int i = 1; i <= 16; ++i) ASSERT_EQ(exec("DROP TABLE t" + std::to_string(i) + ";"), 0);
  ASSERT_EQ(exec("END ASYNC OPERATION;"), 0) << all();
  EXPECT_GE(held.load(), 1);
  EXPECT_EQ(mostholders.load(), 1);
  EXPECT_EQ(sess.mem->ppstate, &dummy);
  EXPECT_NE(sess.flags & SQL_SESS_PPSTATE, 0);
  sess.mem->ppstate = nullptr;
}

TEST_F(SqlGroup, AnOpenGroupEndsWithTheSession) {
  sess.concurrency = 2;
  ASSERT_EQ(sqlsessbeg(&sess), 0);
  ASSERT_EQ(exec("BEGIN ASYNC OPERATION;"), 0);
  for (int i = 1; i <= 4; ++i) ASSERT_EQ(exec("DROP TABLE t" + std::to_string(i) + ";"), 0);
  EXPECT_EQ(sqlsessend(&sess), 0);
  EXPECT_EQ(g_runs.size(), 4u);
  EXPECT_EQ(sess.mem, nullptr);
}

// A row change the dispatcher runs starts at its root step's init (a row change runs to its end from there)
// and is never asked for a row; its close comes with the statement end.
TEST_F(SqlGroup, ARowChangeRunsFromItsInit) {
  static std::vector<int32_t> actions;
  actions.clear();
  sqlstmtvec()->sqlrwprep = [](sql_stmtctx_t *c, uint32_t) -> hs_rc_t {
    sql_node_t *n = sqtnew(c, SQL_SRC);
    sqx_step_t *st = sqxstepnew(c, n);
    std::strncpy(st->methname, "sqxdlt", 8);
    st->method = [](int32_t action, sql_node_t *, hs_rc_t last) -> hs_rc_t {
      actions.push_back(action);
      return last;
    };
    c->stmt = n;
    return 0;
  };
  ASSERT_EQ(sqlsessbeg(&sess), 0);
  EXPECT_EQ(exec("DELETE FROM t;"), 0) << all();
  ASSERT_FALSE(actions.empty());
  EXPECT_EQ(actions.front(), SQX_ACT_INIT);
  EXPECT_EQ(std::count(actions.begin(), actions.end(), 3), 0);
  EXPECT_EQ(std::count(actions.begin(), actions.end(), 4), 1);
}

TEST_F(SqlGroup, TheStatementInterfaceVector) {
  hp_sqlops_t ops{};
  ASSERT_EQ(sqlenvinit(&ops), 0);
  EXPECT_EQ(ops.sessbeg, &sqlsessbeg);
  EXPECT_EQ(ops.sessend, &sqlsessend);
  EXPECT_EQ(ops.svcterm, &sqlsvcterm);
  EXPECT_EQ(ops.prepsel, &sqlprepsel);
  EXPECT_EQ(ops.fetch, &sqlfetch);
  EXPECT_EQ(ops.stmtclose, &sqlstmtclose);
  EXPECT_EQ(ops.exectxt2, &sqlexectxt2);
  EXPECT_EQ(ops.cancel, &sqlcancel);
  EXPECT_EQ(ops.call, nullptr);
  ASSERT_NE(ops.sort1, nullptr);
  EXPECT_EQ(ops.sort1(), 0);
  EXPECT_EQ(ops.sort2(), 0);
  // A session through the vector alone.
  ASSERT_EQ(ops.sessbeg(&sess), 0);
  EXPECT_EQ(ops.exectxt2(&sess, "DROP TABLE a;", 13), 0);
  EXPECT_EQ(ops.exectxt2(&sess, "SELECT a FROM t;", -1), SQL_RC_EXECQUERY);
  EXPECT_EQ(ops.cancel(&sess), 0);
  EXPECT_EQ(ops.sessend(&sess), 0);
  EXPECT_EQ(ops.svcterm(), 0);
  // A failing start-up is returned and leaves the slots empty.
  sql_svchook_t keep = *sqlsvchook();
  sqlsvchook()->acinit = [] { return hs_rc(0x8000034c); };
  hp_sqlops_t none{};
  EXPECT_EQ(sqlenvinit(&none), hs_rc(0x8000034c));
  EXPECT_EQ(none.sessbeg, nullptr);
  *sqlsvchook() = keep;
}

}  // namespace
