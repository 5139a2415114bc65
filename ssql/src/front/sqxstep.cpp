// Executor step records: the three constructors (listed, parallel group-by, star-join sub-plan), the
// set-operation count and the step trace.
#include "sqxstep.h"

#include <cstring>

#include "sqltprint.h"
#include "xpprint.h"

namespace {

// Common part of the three constructors. The tag is four bytes with no terminator, so compare it
// by length. The step and its plan node point at each other through stepnode and data; a null node
// gives a step that hangs on nothing.
sqx_step_t *make(sql_stmtctx_t *ctx, sql_node_t *node, const char *tag) {
  auto *s = static_cast<sqx_step_t *>(sqlalloc(ctx, sizeof(sqx_step_t), 0));
  std::memcpy(s->steptag, tag, 4);
  s->stepctx = ctx;
  s->stepnode = node;
  if (node != nullptr) node->data = s;
  return s;
}

}  // namespace

// The new step goes in front, so following nextstep visits steps from the newest to the oldest.
sqx_step_t *sqxstepnew(sql_stmtctx_t *ctx, sql_node_t *node) {
  sqx_step_t *s = make(ctx, node, "QxSt");
  s->nextstep = ctx->steps;
  ctx->steps = s;
  return s;
}

sqx_step_t *sqxfstepnew(sql_stmtctx_t *ctx, sql_node_t *node) { return make(ctx, node, "FxSt"); }

sqx_step_t *sqxstepnew2(sql_stmtctx_t *ctx, sql_node_t *node) { return make(ctx, node, "QxSt"); }

// A node without a step is left alone. Three operands store 2.
void sqxsetcnt(sql_stmtctx_t *, sql_node_t *node, int32_t n) {
  auto *s = static_cast<sqx_step_t *>(node->data);
  if (s != nullptr) s->setcnt = n - 1;
}

void sqxsteptrace(const sqx_step_t *step) {
  const sql_stmtctx_t *ctx = step->stepctx;
  if ((ctx->opts.optflags & SQL_OPT_UTIL) == 0 && sqltrace(ctx, "util$") == 0) return;
  xpmsg(SQL_MSGGROUP, 531, step->stepno, step->stepno2, step->related != nullptr ? step->related->stepno : 0);
  xpmsg(SQL_MSGGROUP, 532, step->desc != nullptr ? step->desc : "");
  for (int32_t i = 0; i < step->nkeycols && step->keycols != nullptr; ++i) {
    const sqx_keycol_t &k = step->keycols[i];
    char name[33] = "????????";
    if (k.col != nullptr && k.col->name != nullptr) {
      // Column names are handled as 32 bytes padded with blanks; the 33rd byte holds the
      // terminator, and the loop cuts the padding from the right.
      std::memcpy(name, k.col->name, 32);
      name[32] = '\0';
      for (int j = 31; j >= 0 && name[j] == ' '; --j) name[j] = '\0';
    }
    int64_t slot;
    std::memcpy(&slot, k.slot, 8);
    xpmsg(SQL_MSGGROUP, 533, static_cast<const char *>(name), static_cast<int32_t>(k.attr), slot,
          static_cast<int32_t>(k.length), static_cast<int32_t>(k.kind), k.offset);
  }
}
