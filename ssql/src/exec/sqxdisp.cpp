// The executor's dispatcher, method slots, frame blocks and work-object close, in the least form the
// statement services need until the operator methods exist.
#include "sqxdisp.h"

namespace {
constexpr int kFrames = 10;
}

hs_rc_t xdisp(sql_stmtctx_t *ctx, hs_rc_t *lastrc) {
  while (ctx->frames != nullptr) {
    sqx_frame_t *f = ctx->frames;
    ctx->frames = f->link;
    f->link = ctx->freeframes;
    ctx->freeframes = f;
  }
  *lastrc = SQL_RC_NODISP;
  return *lastrc;
}

hs_rc_t sqxregm(sql_stmtctx_t *) { return 0; }

hs_rc_t sqxfrblk(sql_stmtctx_t *ctx) {
  auto *f = static_cast<sqx_frame_t *>(sqlalloc(ctx, kFrames * sizeof(sqx_frame_t), 0));
  for (int i = 0; i < kFrames; ++i) {
    f[i].link = ctx->freeframes;
    ctx->freeframes = &f[i];
  }
  return 0;
}

hs_rc_t sqxocls(sql_stmtctx_t *, void *) { return 0; }
