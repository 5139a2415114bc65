// Binding of a statement's generated code at its first execute: the run-time functions bound by name, the
// compile, the arithmetic-exception handler of the generated function, and the release of the state.
#include "sqxcgbd.h"

#include <cmath>
#include <cstring>

#include "hscgtrap.h"
#include "hskpool.h"
#include "hsqvg.h"
#include "hsutil.h"
#include "sqxlike.h"
#include "sqxlkup.h"
#include "wheval.h"
#include "xpprint.h"
#include "zbtext.h"

namespace {

constexpr hs_rc_t kRcGener = hs_rc(0x8001000f);

// The run-time functions that format and read values through the format layer, and the failed-call report,
// take call blocks of the function emitters; until those exist they answer a failure status the generated
// code never sees.
int putnum(void *, void *, void *, void *, double, void *) { return 1; }
int outputchar(void *, void *, void *, void *, void *) { return 1; }
int inputnum(void *, void *, void *, void *, void *, void *) { return 0; }
int inputchar(void *, void *, void *, void *, void *, void *) { return 0; }
int func_rc(int, void *, void *, void *) { return 0; }
int likepat(void *, const X_STRING *a, const X_STRING *pattern) {
  void *slot = nullptr;
  const int32_t r = sqxlike(a->data, a->curlen, pattern->data, pattern->curlen, 2, &slot);
  sqxlike(nullptr, 0, nullptr, 0, 3, &slot);
  return r;
}

}  // namespace

// A match at the first position counts (zindex is 0-based); the pattern's trailing blanks are not part of it,
// as in the interpreter.
int contains(const X_STRING *a, const X_STRING *b) {
  return zindex(a->data, a->curlen, b->data, zlentrim(b->data, b->curlen)) >= 0 ? 1 : 0;
}

int soundslik(const X_STRING *a, const X_STRING *b) { return whsoundslike(a->data, a->curlen, b->data, b->curlen); }

int32_t cgzstrcom(const char *a, int32_t alen, const char *b, int32_t blen) { return zstrcom(a, alen, b, blen); }

void pow_xyr(double x, double y, double *out) {
  uint64_t bx, by;
  std::memcpy(&bx, &x, 8);
  std::memcpy(&by, &y, 8);
  if ((bx >> 48) == 0xffff || (by >> 48) == 0xffff) {
    *out = missing_tbl.dbl_miss_tbl[static_cast<unsigned char>('.')];
    return;
  }
  *out = std::pow(x, y);
  // No real result (a negative base to a fractional power): the missing value.
  if (std::isnan(*out)) *out = missing_tbl.dbl_miss_tbl[static_cast<unsigned char>('.')];
}

void sq_prolog(sqx_step_t *step, sql_node_t *subq, void *val) {
  step->cgsqval = val;
  step->cgsqpend = 1;
  step->cgsqnode = subq;
  sql_stmtctx_t *ctx = step->stepctx;
  auto push = [ctx](sql_node_t *node, int16_t action) {
    sqx_frame_t *f = ctx->freeframes;
    if (f == nullptr && sqlphasevec()->sqxfrblk != nullptr) f = sqlphasevec()->sqxfrblk(ctx);
    if (f == nullptr) return;
    ctx->freeframes = f->link;
    f->node = node;
    f->action = action;
    f->link = ctx->frames;
    ctx->frames = f;
  };
  push(step->stepnode, 10);  // subqr: back to the calling step once the sub-query ran
  push(subq, 11);            // sub_x: runs the sub-query first
}

int32_t sq_matherr(void *thread, void *context, int32_t exception) {
  auto *ec = static_cast<QVG_EXCEPTION_CONTEXT *>(context);
  switch (exception) {
    case 1: case 2: case 3: case 4: case 5: case 10: case 11: {
      ec->code = exception;
      auto *t = static_cast<hs_cgthread_t *>(thread);
      t->resume(t, ec->context_buffer);
      return HS_CGH_RESETCONTEXT;
    }
    default: break;
  }
  auto *st = static_cast<sqxcg_state_t *>(ec->gcb);
  if (st != nullptr && st->qvgThreadHandle != nullptr) {
    auto *t = static_cast<hs_cgthread_t *>(st->qvgThreadHandle);
    t->pop(t, st->qvgExceptionHandler);
  }
  hscgfatal(exception + 100);
  return -1;
}

int32_t sqxcgcall(sqxcg_state_t *state, uint32_t thread, uint32_t resume) {
  const int32_t rc = state->entry(thread, resume);
  hscgpopall();
  return rc;
}

hs_rc_t sqxcgbd(sql_stmtctx_t *ctx) {
  auto *st = static_cast<sqxcg_state_t *>(ctx->cgstate);
  if (st == nullptr || st->generator == nullptr) return 0;
  if (st->entry != nullptr) return 0;
  const std::pair<const char *, void *> syms[] = {
      {"contains", reinterpret_cast<void *>(&contains)},
      {"soundslik", reinterpret_cast<void *>(&soundslik)},
      {"sqxlkup", reinterpret_cast<void *>(&sqxlkup)},
      {"likepat", reinterpret_cast<void *>(&likepat)},
      {"pow_xyr", reinterpret_cast<void *>(&pow_xyr)},
      {"sq_prolog", reinterpret_cast<void *>(&sq_prolog)},
      {"putnum", reinterpret_cast<void *>(&putnum)},
      {"outputchar", reinterpret_cast<void *>(&outputchar)},
      {"inputnum", reinterpret_cast<void *>(&inputnum)},
      {"inputchar", reinterpret_cast<void *>(&inputchar)},
      {"func_rc", reinterpret_cast<void *>(&func_rc)},
      {"sqxlkupm", reinterpret_cast<void *>(&sqxlkupm)},
      {"zstrcom", reinterpret_cast<void *>(&cgzstrcom)},
  };
  hs_rc_t rc = 0;
  for (const auto &s : syms)
    if (rc == 0) rc = hsqvgsym(st->generator, s.first, s.second);
  if (rc == 0 && hsqvgcompile(st->generator, "qvgProcessSQL", &st->module) == 0 && st->module != nullptr) {
    st->entry = reinterpret_cast<int (*)(unsigned, unsigned)>(hsqvglookup(st->module, "qvgProcessSQL"));
    if (st->entry != nullptr) return 0;
  }
  xpprintf("sqxcgbd(): Could not generate QVG code\n");
  xprcmsg(kRcGener);
  return kRcGener;
}

void sqlcgfree(sql_stmtctx_t *ctx) {
  auto *st = static_cast<sqxcg_state_t *>(ctx->cgstate);
  if (st == nullptr) return;
  if (st->pool != nullptr) hskpooldel(static_cast<hs_kpool_t *>(st->pool));
  st->pool = nullptr;
  if (st->module != nullptr) hsqvgmodfree(st->module);
  st->module = nullptr;
  st->entry = nullptr;
  if (st->generator != nullptr) hsqvgfree(st->generator);
  st->generator = nullptr;
  ctx->cgstate = nullptr;
}
