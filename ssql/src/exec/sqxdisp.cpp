// The executor's dispatcher over the action frames of a statement, its frame blocks, the method slots and
// the close of pass-through result tables.
#include "sqxdisp.h"

#include <cstring>

#include "hscgtrap.h"
#include "sqltprint.h"
#include "xpline.h"
#include "xpprint.h"

namespace {

constexpr int kFrames = 10;

constexpr int32_t kMsgCancel = 341;
constexpr int32_t kMsgLoops = 342;
constexpr int32_t kMsgFailed = 343;
constexpr int32_t kMsgNoMethod = 346;

struct actent_t {
  int16_t code;
  char name[8];
};
// The action names printed by the trace, closed by the entry of unknown codes.
constexpr actent_t kActions[] = {
  {1, "init   "},  {2, "open   "},  {3, "getrec "},  {4, "close  "},  {5, "term   "},  {6, "early  "},
  {7, "where  "},  {8, "objeval"},  {9, "reopn  "},  {10, "subqr  "}, {11, "sub_x  "}, {12, "rewind "},
  {13, "ureopn "}, {14, "uopen  "}, {15, "upoint "}, {16, "unote  "}, {17, "urid2n "}, {18, "un2rid "},
  {19, "update "}, {20, "add    "}, {21, "delete "}, {999, "????   "},
};

// Operator methods registered by their rooms at start; copied into every new context.
sqx_method_t g_methods[SQX_SLOT_COUNT];

bool keptempty(int32_t slot) { return slot == 171 || slot == 188 || slot == 189; }

// The method name of a step as a C string.
void methname(const sqx_step_t *s, char out[9]) {
  std::memcpy(out, s->methname, 8);
  out[8] = '\0';
}

// Stops a run: the pending frames become free frames and the statement is marked stopped.
void stoprun(sql_stmtctx_t *ctx) {
  while (ctx->frames != nullptr) {
    sqx_frame_t *f = ctx->frames;
    ctx->frames = f->link;
    f->link = ctx->freeframes;
    ctx->freeframes = f;
  }
  ctx->cancel.store(SQL_CANCEL_STOPPED, std::memory_order_release);
}

// Counts one action against LOOPS; true when the limit is reached (message 342 given).
bool loopslimit(sql_stmtctx_t *ctx) {
  sql_rowlim_t &c = ctx->disp;
  if (c.count < c.limit) {
    ++c.count;
    return false;
  }
  ++c.count;
  if (sqlrowlimit(ctx, "LOOPS", ctx->opts.loops, &c) == 0) return false;
  xplistline();
  xpmsg(SQL_MSGGROUP, kMsgLoops, c.count);
  return true;
}

}  // namespace

const char *sqxactname(int32_t action) {
  int32_t a = action < 0 ? -action : action;
  size_t i = 0;
  while (kActions[i].code != 999 && kActions[i].code != a) ++i;
  return kActions[i].name;
}

hs_rc_t xdisp(sql_stmtctx_t *ctx, hs_rc_t *lastrc) {
  const bool trace = (ctx->opts.optflags & SQL_OPT_TRACE) != 0 || sqltrace(ctx, "xdisp$") != 0;
  hs_rc_t last = 0;
  hs_rc_t result = SQX_DISP_EMPTY;
  while (ctx->frames != nullptr) {
    const int32_t state = ctx->cancel.load(std::memory_order_acquire);
    if (state == SQL_CANCEL_ASKED) {
      xplistline();
      xpmsg(SQL_MSGGROUP, kMsgCancel);
      result = SQX_DISP_STOPPED;
      break;
    }
    if (state != SQL_CANCEL_STOPPED && ctx->opts.loops >= 0 && loopslimit(ctx)) {
      result = SQX_DISP_STOPPED;
      break;
    }
    // The frame is free before its method runs: a method that pushes one follow-up reuses it.
    sqx_frame_t *f = ctx->frames;
    sql_node_t *node = f->node;
    const int32_t action = f->action;
    ctx->frames = f->link;
    f->link = ctx->freeframes;
    ctx->freeframes = f;
    ++ctx->actcount;
    auto *step = node != nullptr ? static_cast<sqx_step_t *>(node->data) : nullptr;
    // The method's name is made only for the trace and a failure's message (not once an action).
    char name[9] = "";
    if (trace && step != nullptr) methname(step, name);
    if (trace)
      xpnote("sqx: calling %s, action = %s(%s) %d %d.", static_cast<const char *>(name), sqxactname(action),
             action > 0 ? "pre" : "post", action, last);
    if (step == nullptr || step->method == nullptr) {
      xpmsg(SQL_MSGGROUP, kMsgNoMethod);
      ctx->status |= SQL_ST_EXECFAIL;
      last = -1;
      result = SQX_DISP_STOPPED;
      break;
    }
    last = step->method(action, node, last);
    if (trace) xpnote("After action: lastrc=%d", last);
    if (last >= 0) continue;
    methname(step, name);
    if (last != SQX_RC_REPORTED && ((ctx->opts.optflags & SQL_OPT_TRACE) != 0 || sqltrace(ctx, "trace$") != 0))
      xpmsg(SQL_MSGGROUP, kMsgFailed, static_cast<const char *>(name));
    switch (last) {
      case SQX_RC_REPORTED:
        ctx->status |= SQL_ST_CANCEL;  // bit 8: the method reported the failure itself
        break;
      case SQX_RC_NOMEM:
        stoprun(ctx);
        if (lastrc != nullptr) *lastrc = last;
        sqlnomem(ctx);
      case SQX_RC_FAIL:
        ctx->status |= SQL_ST_NOMEM;  // bit 0x10: the statement is aborted
        break;
      case -2:
      case SQX_RC_BUG:
        xpnote("SQL detected an internal inconsistency");
        ctx->status |= SQL_ST_BUG;
        break;
      default:
        break;
    }
    result = SQX_DISP_STOPPED;
    break;
  }
  // Generated calls of the run left the arithmetic traps on between them: the caller gets its own state back.
  hscgpopall();
  if (result == SQX_DISP_STOPPED) stoprun(ctx);
  if (lastrc != nullptr) *lastrc = last;
  return result;
}

sqx_frame_t *sqxfrblk(sql_stmtctx_t *ctx) {
  auto *f = static_cast<sqx_frame_t *>(sqlalloc(ctx, kFrames * sizeof(sqx_frame_t), 0));
  for (int i = 0; i + 1 < kFrames; ++i) f[i].link = &f[i + 1];
  f[kFrames - 1].link = nullptr;
  return f;
}

int sqxsetm(int32_t slot, sqx_method_t method) {
  if (slot < SQX_SLOT_FIRST || slot >= SQX_SLOT_FIRST + SQX_SLOT_COUNT || keptempty(slot)) return -1;
  g_methods[slot - SQX_SLOT_FIRST] = method;
  return 0;
}

hs_rc_t sqxregm(sql_stmtctx_t *ctx) {
  std::memcpy(ctx->methods, g_methods, sizeof g_methods);
  return 0;
}

sqx_method_t sqxslot(const sql_stmtctx_t *ctx, int32_t slot) {
  if (slot < SQX_SLOT_FIRST || slot >= SQX_SLOT_FIRST + SQX_SLOT_COUNT) return nullptr;
  return ctx->methods[slot - SQX_SLOT_FIRST];
}

hs_rc_t sqxocls(sql_stmtctx_t *ctx, void *table) {
  auto *t = static_cast<sqx_ptab_t *>(table);
  if (t == nullptr || t->close == nullptr) return 0;
  hs_rc_t rc = t->close(t->cursor);
  if (rc != 0) {
    xprcmsg(rc);
    ctx->status |= rc < 0 ? SQL_ST_ERROR : SQL_ST_WARN;
  }
  return 0;
}
