// Executor step records and the executor start and end: the step list newest first, steps off the list,
// set-operation counts, the step trace, and sqlexec with the executor's dispatcher and with one that
// runs the frames (term reaches listed steps with a node and a method, newest first).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqlctxfix.h"
#include "sqlexec.h"
#include "sqlphase.h"
#include "sqxstep.h"
#include "vvgcb.h"
#include "xpline.h"

namespace {

std::vector<std::string> g_calls;

hs_rc_t method(int32_t action, sql_node_t *node, hs_rc_t last) {
  g_calls.push_back(std::to_string(action) + ":" + std::to_string(node->vtype) + ":" + std::to_string(last));
  return 100 + node->vtype;
}

// A dispatcher that runs every pending frame through its node's step.
hs_rc_t rundisp(sql_stmtctx_t *ctx, hs_rc_t *lastrc) {
  while (ctx->frames != nullptr) {
    sqx_frame_t *f = ctx->frames;
    ctx->frames = f->link;
    f->link = ctx->freeframes;
    ctx->freeframes = f;
    auto *s = static_cast<sqx_step_t *>(f->node->data);
    *lastrc = s->method(f->action, f->node, *lastrc);
  }
  return *lastrc;
}

hs_rc_t failbind(sql_stmtctx_t *) { return hs_rc(0x8001000f); }

class SqxStep : public SqlCtxFix {
 protected:
  void SetUp() override {
    sqlphaseinit();
    saved_ = *sqlphasevec();
    SqlCtxFix::SetUp();
    g_calls.clear();
  }
  void TearDown() override {
    SqlCtxFix::TearDown();
    *sqlphasevec() = saved_;
  }
  sql_node_t *node(int id) {
    sql_node_t *n = sqtnew(ctx, SQL_SRC);
    n->vtype = static_cast<int16_t>(id);
    return n;
  }
  sql_phasevec_t saved_{};
};

TEST_F(SqxStep, StepsHangOffTheirNodesAndListNewestFirst) {
  sql_node_t *a = node(1), *b = node(2), *c = node(3), *f = node(4), *s = node(5);
  sqx_step_t *sa = sqxstepnew(ctx, a), *sb = sqxstepnew(ctx, b), *sc = sqxstepnew(ctx, c);
  sqx_step_t *sf = sqxfstepnew(ctx, f), *ss = sqxstepnew2(ctx, s);
  EXPECT_EQ(ctx->steps, sc);
  EXPECT_EQ(sc->nextstep, sb);
  EXPECT_EQ(sb->nextstep, sa);
  EXPECT_EQ(sa->nextstep, nullptr);
  for (auto [st, n] : {std::pair{sa, a}, {sb, b}, {sc, c}, {sf, f}, {ss, s}}) {
    EXPECT_EQ(st->stepnode, n);
    EXPECT_EQ(n->data, st);
    EXPECT_EQ(st->stepctx, ctx);
  }
  EXPECT_EQ(std::string(sf->steptag, 4), "FxSt");
  EXPECT_EQ(std::string(ss->steptag, 4), "QxSt");
  EXPECT_EQ(std::string(sa->steptag, 4), "QxSt");
  EXPECT_EQ(sf->nextstep, nullptr);
  EXPECT_EQ(ss->nextstep, nullptr);
  sqxsetcnt(ctx, b, 3);
  EXPECT_EQ(sb->setcnt, 2);
}

TEST_F(SqxStep, ExecuteWithTheExecutorDispatcher) {
  ctx->stmt = node(1);
  sqxstepnew(ctx, ctx->stmt)->method = method;
  EXPECT_EQ(sqlexec(ctx, SQL_EXEC_FIRST | SQL_EXEC_END, 0), 101);
  EXPECT_NE(ctx->subqblk, nullptr);
  EXPECT_EQ(ctx->subqcnt, 10);
  EXPECT_EQ(ctx->frames, nullptr);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"1:1:0", "5:1:0"}));
  // Without a dispatcher in the vector no frame runs and the last result says so.
  sqlphasevec()->xdisp = nullptr;
  EXPECT_EQ(sqlexec(ctx, 0, 0), SQL_RC_NODISP);
  // A failing bind ends the first call before any frame.
  sqlphasevec()->sqxcgbd = failbind;
  EXPECT_EQ(sqlexec(ctx, SQL_EXEC_FIRST, 0), SQL_RC_BIND);
}

TEST_F(SqxStep, StatementEndTerminatesListedStepsNewestFirst) {
  sqlphasevec()->xdisp = rundisp;
  sql_node_t *root = node(1), *mid = node(2), *leaf = node(3), *nomethod = node(4), *off = node(5);
  sqxstepnew(ctx, leaf)->method = method;
  sqxstepnew(ctx, mid)->method = method;
  sqxstepnew(ctx, nomethod);
  sqx_step_t *unlinked = sqxstepnew(ctx, off);
  unlinked->method = method;
  unlinked->stepnode = nullptr;  // a step whose plan node link is gone gets no term
  sqxstepnew(ctx, root)->method = method;
  ctx->stmt = root;
  hs_rc_t rc = sqlexec(ctx, SQL_EXEC_FIRST, 0);
  EXPECT_EQ(rc, 101);
  rc = sqlexec(ctx, SQL_EXEC_END, 17);
  EXPECT_EQ(rc, 101);
  std::vector<std::string> want = {"1:1:-2147483090", "17:1:-2147483090", "5:1:-2147483090", "5:2:-2147483090",
                                   "5:3:-2147483090"};
  EXPECT_EQ(g_calls, want);
  EXPECT_EQ(ctx->execd, 1);
  // Frames come back to the free list: ten were made, all are free again.
  int n = 0;
  for (sqx_frame_t *f = ctx->freeframes; f != nullptr; f = f->link) ++n;
  EXPECT_EQ(n, 10);
}

void collect(void *user, int, const char *text, int32_t len) {
  std::string s(text + (len > 0 ? 1 : 0), static_cast<size_t>(len > 0 ? len - 1 : 0));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  static_cast<std::vector<std::string> *>(user)->push_back(s);
}

TEST_F(SqxStep, StepTraceUnderTheUtilitySwitch) {
  ASSERT_EQ(vvinit(), 0);
  std::vector<std::string> lines;
  xp_sink_t olds;
  void *oldu;
  xpsinkget(&olds, &oldu);
  xpsinkset(collect, &lines);
  sqx_step_t *rel = sqxstepnew(ctx, node(1));
  rel->stepno = 4;
  sqx_step_t *s = sqxstepnew(ctx, node(2));
  s->stepno = 7;
  s->stepno2 = 2;
  s->related = rel;
  s->desc = "sort by key";
  xv_var_t col{};
  char name[33] = "REGION                          ";
  col.name = name;
  sqx_keycol_t keys[2] = {};
  keys[0].col = &col;
  keys[0].attr = 1;
  keys[0].length = 8;
  keys[0].kind = 2;
  keys[0].offset = 16;
  keys[1].length = 8;
  keys[1].kind = 1;
  s->keycols = keys;
  s->nkeycols = 2;
  sqxsteptrace(s);  // no switch: nothing
  EXPECT_TRUE(lines.empty());
  ctx->opts.optflags |= SQL_OPT_UTIL;
  sqxsteptrace(s);
  ctx->opts.optflags &= ~SQL_OPT_UTIL;
  std::strcpy(ctx->opts.traceopts, "util$");
  sqxsteptrace(rel);
  xpsinkset(olds, oldu);
  std::vector<std::string> want = {"Step 7 (2), related step 4:", "sort by key",
                                   "column REGION 1 slot 0 length 8 kind 2 offset 16",
                                   "column ???????? 0 slot 0 length 8 kind 1 offset 0", "Step 4 (0), related step 0:",
                                   ""};
  EXPECT_EQ(lines, want);
}

}  // namespace
