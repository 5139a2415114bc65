// The executor's dispatcher over hand-built plans whose steps carry test methods: the frame protocol (post
// calls, last results, private codes, the trace), the LOOPS limit over several runs, the stops and status
// bits of negative answers, a cancel from another thread, the frame blocks, the method slots, the close
// of pass-through result tables and the pass-through state services.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sqlctxfix.h"
#include "sqlexec.h"
#include "sqlphase.h"
#include "sqppass.h"
#include "sqxdisp.h"
#include "sqxstep.h"
#include "xpline.h"

namespace {

std::vector<std::string> g_calls;

void collect(void *user, int, const char *text, int32_t len) {
  std::string s(text + (len > 0 ? 1 : 0), static_cast<size_t>(len > 0 ? len - 1 : 0));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  static_cast<std::vector<std::string> *>(user)->push_back(s);
}

// The plan of the protocol test: a root over one input. The root's getrec pushes its own post call and then
// the input's getrec; the post call hands on what the input answered. The input answers rows, then 1.
int g_rows = 0;
sql_node_t *g_input = nullptr;

hs_rc_t rootm(int32_t action, sql_node_t *node, hs_rc_t last) {
  g_calls.push_back("root " + std::to_string(action) + " " + std::to_string(last));
  sql_stmtctx_t *ctx = static_cast<sqx_step_t *>(node->data)->stepctx;
  if (action == SQX_GETREC) {
    sqxpush(ctx, node, -SQX_GETREC);
    sqxpush(ctx, g_input, SQX_GETREC);
    return 0;
  }
  if (action == -SQX_GETREC) return last;
  if (action == 1028) sqxpush(ctx, g_input, 1028);
  return 0;
}

hs_rc_t inputm(int32_t action, sql_node_t *, hs_rc_t last) {
  g_calls.push_back("input " + std::to_string(action) + " " + std::to_string(last));
  if (action == SQX_GETREC) return g_rows-- > 0 ? 0 : 1;
  return 0;
}

// Answers whatever g_answer says (counted).
hs_rc_t g_answer = 0;
hs_rc_t answerm(int32_t action, sql_node_t *, hs_rc_t last) {
  g_calls.push_back(std::to_string(action) + " " + std::to_string(last));
  return g_answer;
}

class SqxDisp : public SqlCtxFix {
 protected:
  void SetUp() override {
    sqlphaseinit();
    saved_ = *sqlphasevec();
    SqlCtxFix::SetUp();
    g_calls.clear();
    xpsinkget(&olds_, &oldu_);
    xpsinkset(collect, &lines);
  }
  void TearDown() override {
    xpsinkset(olds_, oldu_);
    SqlCtxFix::TearDown();
    *sqlphasevec() = saved_;
  }
  sql_node_t *plannode(sqx_method_t m, const char *name) {
    sql_node_t *n = sqtnew(ctx, SQL_SRC);
    sqx_step_t *s = sqxstepnew(ctx, n);
    std::strncpy(s->methname, name, 8);
    s->method = m;
    return n;
  }
  bool saw(const std::string &part) const {
    for (const std::string &l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  int freeframes() const {
    int n = 0;
    for (sqx_frame_t *f = ctx->freeframes; f != nullptr; f = f->link) ++n;
    return n;
  }
  std::vector<std::string> lines;
  sql_phasevec_t saved_{};
  xp_sink_t olds_{};
  void *oldu_ = nullptr;
};

TEST_F(SqxDisp, EmptyStackRunsNothing) {
  hs_rc_t last = 77;
  EXPECT_EQ(xdisp(ctx, &last), SQX_DISP_EMPTY);
  EXPECT_EQ(last, 0);
  EXPECT_EQ(xdisp(ctx, nullptr), SQX_DISP_EMPTY);
  EXPECT_EQ(ctx->cancel.load(), SQL_CANCEL_NONE);
}

TEST_F(SqxDisp, PostCallsGetTheInputsAnswerAndTheTraceNamesActions) {
  sql_node_t *root = plannode(rootm, "sqxslct");
  g_input = plannode(inputm, "sqxsrc");
  g_rows = 1;
  std::strcpy(ctx->opts.traceopts, "xdisp$");
  hs_rc_t last = -99;
  sqxpush(ctx, root, SQX_GETREC);
  EXPECT_EQ(xdisp(ctx, &last), SQX_DISP_EMPTY);
  EXPECT_EQ(last, 0);  // a row
  sqxpush(ctx, root, SQX_GETREC);
  EXPECT_EQ(xdisp(ctx, &last), SQX_DISP_EMPTY);
  EXPECT_EQ(last, 1);  // the end of the data
  // A private code reaches the methods unchanged.
  sqxpush(ctx, root, 1028);
  EXPECT_EQ(xdisp(ctx, &last), SQX_DISP_EMPTY);
  std::vector<std::string> want = {"root 3 0", "input 3 0", "root -3 0", "root 3 0", "input 3 0", "root -3 1",
                                   "root 1028 0", "input 1028 0"};
  EXPECT_EQ(g_calls, want);
  EXPECT_TRUE(saw("sqx: calling sqxslct, action = getrec (pre) 3 0.")) << testing::PrintToString(lines);
  EXPECT_TRUE(saw("sqx: calling sqxslct, action = getrec (post) -3 0."));
  EXPECT_TRUE(saw("sqx: calling sqxsrc, action = ????   (pre) 1028 0."));
  EXPECT_TRUE(saw("After action: lastrc=1"));
  // Pushed and popped in turn, the frames of one block are enough.
  EXPECT_EQ(freeframes(), 10);
  EXPECT_EQ(ctx->actcount, 8);
  EXPECT_EQ(ctx->status, 0);
}

TEST_F(SqxDisp, NoTraceWithoutTheWord) {
  sql_node_t *n = plannode(answerm, "sqxfil");
  sqxpush(ctx, n, SQX_OPEN);
  EXPECT_EQ(xdisp(ctx, nullptr), SQX_DISP_EMPTY);
  EXPECT_TRUE(lines.empty()) << testing::PrintToString(lines);
  ctx->opts.optflags |= SQL_OPT_TRACE;
  sqxpush(ctx, n, SQX_OPEN);
  EXPECT_EQ(xdisp(ctx, nullptr), SQX_DISP_EMPTY);
  EXPECT_TRUE(saw("sqx: calling sqxfil, action = open   (pre) 2 0."));
}

TEST_F(SqxDisp, ActionNames) {
  EXPECT_STREQ(sqxactname(3), "getrec ");
  EXPECT_STREQ(sqxactname(-3), "getrec ");
  EXPECT_STREQ(sqxactname(8), "objeval");
  EXPECT_STREQ(sqxactname(21), "delete ");
  EXPECT_STREQ(sqxactname(22), "????   ");
  EXPECT_STREQ(sqxactname(0), "????   ");
  EXPECT_STREQ(sqxactname(999), "????   ");
}

// LOOPS counts the actions over every run of the statement; a stopped statement's close and term still run.
TEST_F(SqxDisp, LoopsLimitsActionsOverTheStatement) {
  struct row {
    int64_t loops;
    int runs_before_stop;  // actions dispatched before the refusal
  };
  for (row r : {row{0, 0}, row{1, 1}, row{2, 2}, row{5, 5}}) {
    SCOPED_TRACE(r.loops);
    sqlctxreset(ctx);
    ASSERT_EQ(sqlctxpools(ctx), 0);
    g_calls.clear();
    lines.clear();
    ctx->opts.loops = r.loops;
    sql_node_t *n = plannode(answerm, "sqxsrc");
    g_answer = 0;
    int ran = 0;
    hs_rc_t res = SQX_DISP_EMPTY, last = 0;
    for (int i = 0; i < 10 && res == SQX_DISP_EMPTY; ++i) {
      sqxpush(ctx, n, SQX_GETREC);
      res = xdisp(ctx, &last);
      if (res == SQX_DISP_EMPTY) ++ran;
    }
    EXPECT_EQ(res, SQX_DISP_STOPPED);
    EXPECT_EQ(ran, r.runs_before_stop);
    EXPECT_EQ(static_cast<int>(g_calls.size()), r.runs_before_stop);
    EXPECT_EQ(ctx->status & SQL_ST_WARN, SQL_ST_WARN);
    EXPECT_EQ(ctx->disp.count, r.loops);
    EXPECT_TRUE(saw("after " + std::to_string(r.loops) + " actions")) << testing::PrintToString(lines);
    EXPECT_EQ(ctx->frames, nullptr);
    EXPECT_EQ(ctx->cancel.load(), SQL_CANCEL_STOPPED);
    // Close and term of the stopped statement are not limited again.
    sqxpush(ctx, n, SQX_TERM);
    sqxpush(ctx, n, SQX_CLOSE);
    EXPECT_EQ(xdisp(ctx, &last), SQX_DISP_EMPTY);
    ASSERT_GE(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[g_calls.size() - 2], "4 0");
    EXPECT_EQ(g_calls.back(), "5 0");
  }
}

TEST_F(SqxDisp, NegativeAnswersStopWithTheirStatusBits) {
  struct row {
    hs_rc_t answer;
    int32_t status;
    bool msg343;
    bool inconsistency;
  };
  const row rows[] = {
    {-1, SQL_ST_BUG, true, true}, {-2, SQL_ST_BUG, true, true}, {-3, SQL_ST_NOMEM, true, false},
    {-5, 0x8, false, false},      {-7, 0, true, false},         {-100, 0, true, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.answer);
    sqlctxreset(ctx);
    ASSERT_EQ(sqlctxpools(ctx), 0);
    g_calls.clear();
    lines.clear();
    ctx->opts.optflags |= SQL_OPT_TRACE;  // 343 is given when traced, never for -5
    sql_node_t *n = plannode(answerm, "sqxjm");
    g_answer = r.answer;
    // The failing action runs first; the frames below it are dropped, so no post call is made.
    sqxpush(ctx, n, -SQX_OPEN);
    sqxpush(ctx, n, SQX_OPEN);
    hs_rc_t last = 0;
    EXPECT_EQ(xdisp(ctx, &last), SQX_DISP_STOPPED);
    EXPECT_EQ(last, r.answer);
    EXPECT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(ctx->status, r.status);
    EXPECT_EQ(saw("executor method sqxjm failed"), r.msg343) << testing::PrintToString(lines);
    EXPECT_EQ(saw("SQL detected an internal inconsistency"), r.inconsistency);
    EXPECT_EQ(ctx->frames, nullptr);
    EXPECT_EQ(freeframes(), 10);
    EXPECT_EQ(ctx->cancel.load(), SQL_CANCEL_STOPPED);
  }
}

TEST_F(SqxDisp, NoMessage343WithoutTrace) {
  sql_node_t *n = plannode(answerm, "sqxjm");
  g_answer = -3;
  sqxpush(ctx, n, SQX_OPEN);
  EXPECT_EQ(xdisp(ctx, nullptr), SQX_DISP_STOPPED);
  EXPECT_FALSE(saw("failed"));
  EXPECT_EQ(ctx->status, SQL_ST_NOMEM);
}

void nomemwork(sql_stmtctx_t *ctx, void *arg) {
  sqxpush(ctx, static_cast<sql_node_t *>(arg), -SQX_INIT);
  sqxpush(ctx, static_cast<sql_node_t *>(arg), SQX_INIT);
  xdisp(ctx, nullptr);
  ADD_FAILURE() << "the out-of-memory answer returned";
}

TEST_F(SqxDisp, OutOfMemoryAnswerAbortsTheStatement) {
  sql_node_t *n = plannode(answerm, "sqxsort");
  g_answer = SQX_RC_NOMEM;
  EXPECT_EQ(sqlstmtrun(ctx, nomemwork, n), SQL_RC_NOMEM);
  EXPECT_EQ(ctx->status & SQL_ST_NOMEM, SQL_ST_NOMEM);
  EXPECT_EQ(ctx->frames, nullptr);
  EXPECT_EQ(g_calls.size(), 1u);
}

TEST_F(SqxDisp, NodeWithoutMethodStops) {
  sql_node_t *bare = sqtnew(ctx, SQL_SRC);  // no step at all
  sql_node_t *nometh = plannode(nullptr, "sqxuniq");
  for (sql_node_t *n : {bare, nometh}) {
    ctx->status = 0;
    lines.clear();
    sqxpush(ctx, n, SQX_INIT);
    hs_rc_t last = 0;
    EXPECT_EQ(xdisp(ctx, &last), SQX_DISP_STOPPED);
    EXPECT_EQ(last, -1);
    EXPECT_EQ(ctx->status, SQL_ST_EXECFAIL);
    EXPECT_TRUE(saw("no executor method")) << testing::PrintToString(lines);
  }
}

TEST_F(SqxDisp, FrameBlocks) {
  sqx_frame_t *f = sqxfrblk(ctx);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(f[i].link, &f[i + 1]);
  EXPECT_EQ(f[9].link, nullptr);
  // Eleven pushes without a pop take a second block.
  sql_node_t *n = plannode(answerm, "sqxsrc");
  for (int i = 0; i < 10; ++i) sqxpush(ctx, n, SQX_GETREC);
  EXPECT_EQ(ctx->freeframes, nullptr);
  sqx_frame_t *first = ctx->frames;
  sqxpush(ctx, n, SQX_GETREC);
  EXPECT_EQ(freeframes(), 9);
  EXPECT_EQ(ctx->frames->link, first);
  g_answer = 0;
  EXPECT_EQ(xdisp(ctx, nullptr), SQX_DISP_EMPTY);
  EXPECT_EQ(g_calls.size(), 11u);
  EXPECT_EQ(freeframes(), 20);
}

// The other thread's cancel is stored while the method runs; the next action is not dispatched, while the
// close and term pushed afterwards run, and a cancel then leaves the stopped statement alone.
std::mutex g_mu;
std::condition_variable g_cv;
bool g_inmethod = false, g_cancelled = false;

hs_rc_t waitcancel(int32_t action, sql_node_t *node, hs_rc_t) {
  g_calls.push_back(std::to_string(action));
  if (action != SQX_GETREC) return 0;
  sqxpush(static_cast<sqx_step_t *>(node->data)->stepctx, node, SQX_GETREC);  // would run forever
  std::unique_lock<std::mutex> lk(g_mu);
  g_inmethod = true;
  g_cv.notify_all();
  g_cv.wait_for(lk, std::chrono::seconds(30), [] { return g_cancelled; });
  return 0;
}

TEST_F(SqxDisp, CancelFromAnotherThreadStopsAtTheNextAction) {
  sql_node_t *n = plannode(waitcancel, "sqxsrc");
  g_inmethod = g_cancelled = false;
  std::thread canceller([this] {
    std::unique_lock<std::mutex> lk(g_mu);
    g_cv.wait_for(lk, std::chrono::seconds(30), [] { return g_inmethod; });
    sqlcancelask(ctx);
    g_cancelled = true;
    g_cv.notify_all();
  });
  sqxpush(ctx, n, SQX_GETREC);
  hs_rc_t last = -9;
  EXPECT_EQ(xdisp(ctx, &last), SQX_DISP_STOPPED);
  canceller.join();
  EXPECT_EQ(g_calls, std::vector<std::string>{"3"});
  EXPECT_EQ(last, 0);
  EXPECT_TRUE(saw("cancelled")) << testing::PrintToString(lines);
  EXPECT_EQ(ctx->cancel.load(), SQL_CANCEL_STOPPED);
  EXPECT_EQ(ctx->frames, nullptr);
  sqlcancelask(ctx);  // too late: the statement is stopped and stays so
  EXPECT_EQ(ctx->cancel.load(), SQL_CANCEL_STOPPED);
  sqxpush(ctx, n, SQX_CLOSE);
  EXPECT_EQ(xdisp(ctx, &last), SQX_DISP_EMPTY);
  sqxpush(ctx, n, SQX_TERM);
  EXPECT_EQ(xdisp(ctx, &last), SQX_DISP_EMPTY);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"3", "4", "5"}));
  // New pools make the statement runnable again.
  sqlctxreset(ctx);
  ASSERT_EQ(sqlctxpools(ctx), 0);
  EXPECT_EQ(ctx->cancel.load(), SQL_CANCEL_NONE);
}

// A method that never ends the run on its own: only the cancel stops it, at whatever action it lands.
std::atomic<int64_t> g_spins{0};
hs_rc_t spinm(int32_t, sql_node_t *node, hs_rc_t) {
  if (g_spins.fetch_add(1, std::memory_order_relaxed) > 200000000) return -7;  // a bound on a broken cancel
  sqxpush(static_cast<sqx_step_t *>(node->data)->stepctx, node, SQX_GETREC);
  return 0;
}

TEST_F(SqxDisp, CancelRacingARunningStatement) {
  sql_node_t *n = plannode(spinm, "sqxsrc");
  g_spins = 0;
  sqxpush(ctx, n, SQX_GETREC);
  std::thread canceller([this] {
    while (g_spins.load(std::memory_order_relaxed) < 1000) std::this_thread::yield();
    sqlcancelask(ctx);
  });
  EXPECT_EQ(xdisp(ctx, nullptr), SQX_DISP_STOPPED);
  canceller.join();
  EXPECT_LE(g_spins.load(), 200000000);
  EXPECT_TRUE(saw("cancelled"));
  EXPECT_EQ(ctx->status, 0);
}

// Through the statement entry: the first execute runs init, a failing init stops, and the statement end
// still sends term to every step.
TEST_F(SqxDisp, ExecuteAndEndThroughTheDispatcher) {
  sql_node_t *root = plannode(answerm, "sqxslct");
  ctx->stmt = root;
  g_answer = -3;
  EXPECT_EQ(sqlexec(ctx, SQL_EXEC_FIRST, 0), -3);
  g_answer = 0;
  EXPECT_EQ(sqlexec(ctx, SQL_EXEC_END, SQX_CLOSE), 0);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"1 0", "4 0", "5 0"}));
}

hs_rc_t slotm(int32_t, sql_node_t *, hs_rc_t) { return 0; }

TEST_F(SqxDisp, MethodSlots) {
  EXPECT_EQ(sqxsetm(177, slotm), 0);
  EXPECT_EQ(sqxsetm(190, slotm), 0);
  for (int32_t bad : {160, 171, 188, 189, 191}) EXPECT_EQ(sqxsetm(bad, slotm), -1) << bad;
  auto *c = static_cast<sql_stmtctx_t *>(std::calloc(1, sizeof(sql_stmtctx_t)));
  ASSERT_EQ(sqlctxinit(c), 0);
  EXPECT_EQ(sqxslot(c, 177), slotm);
  EXPECT_EQ(sqxslot(c, 190), slotm);
  EXPECT_EQ(sqxslot(c, 171), nullptr);
  EXPECT_EQ(sqxslot(c, 160), nullptr);
  EXPECT_EQ(sqxslot(c, 191), nullptr);
  sqlctxterm(c);
  // A slot cleared again has no method in a context made afterwards (a context copies the slots when it is
  // made; the test process's own methods may fill any other slot).
  EXPECT_EQ(sqxsetm(177, nullptr), 0);
  EXPECT_EQ(sqxsetm(190, nullptr), 0);
  std::memset(static_cast<void *>(c), 0, sizeof *c);
  ASSERT_EQ(sqlctxinit(c), 0);
  EXPECT_EQ(sqxslot(c, 177), nullptr);
  EXPECT_EQ(sqxslot(c, 190), nullptr);
  sqlctxterm(c);
  std::free(c);
}

hs_rc_t g_closerc = 0;
void *g_closed = nullptr;
hs_rc_t ptclose(void *cursor) {
  g_closed = cursor;
  return g_closerc;
}

TEST_F(SqxDisp, PassThroughResultTablesCloseAtStatementClose) {
  struct row {
    hs_rc_t rc;
    int32_t status;
  };
  int cursor = 0;
  for (row r : {row{0, 0}, row{hs_rc(0x80000407), SQL_ST_ERROR}, row{0x40002, SQL_ST_WARN}}) {
    SCOPED_TRACE(r.rc);
    ctx->status = 0;
    g_closed = nullptr;
    g_closerc = r.rc;
    sqx_ptab_t t{ptclose, &cursor};
    sql_fileent_t *e = sqlfileent(ctx, nullptr);
    e->kind = SQL_FILE_WORK;
    e->handle = &t;
    sqlclose(ctx, SQL_CLOSE_DROP);  // closed even when the other files are dropped
    EXPECT_EQ(g_closed, &cursor);
    EXPECT_EQ(ctx->status, r.status);
    EXPECT_EQ(e->kind, SQL_FILE_FREE);
  }
  EXPECT_EQ(sqxocls(ctx, nullptr), 0);
}

TEST_F(SqxDisp, PassThroughStateServices) {
  sqp_state_t *s = sqppsinit(ctx);
  s->msglen = 7;
  sqpsetrc(s, "rc", nullptr);
  EXPECT_EQ(s->msglen, 0);
  sqpsetrc(nullptr, nullptr, nullptr);
  auto *p = static_cast<unsigned char *>(sqpalloc(s, 300));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(p[i], 0);
  xmkfree(nullptr, p, -1);
}

}  // namespace
