// Binding of a statement's generated code at its first execute: the run-time functions bound by name, the
// compile, the arithmetic-exception handler of the generated function, and the release of the state.
#include "sqxcgbd.h"

#include <cmath>
#include <cstring>

#include "cg_emit.h"
#include "hscgtrap.h"
#include "hskpool.h"
#include "hsqvg.h"
#include "hssrvlib.h"
#include "hsutil.h"
#include "sqlpbind.h"
#include "sqlsym.h"
#include "sqltprint.h"
#include "sqxlike.h"
#include "sqxlkup.h"
#include "wheval.h"
#include "xfmt.h"
#include "xpprint.h"
#include "zbtext.h"

namespace {

constexpr hs_rc_t kRcGener = hs_rc(0x8001000f);

double missingval() { return missing_tbl.dbl_miss_tbl[static_cast<unsigned char>('.')]; }

// PUT and INPUT of generated code: `node` the call node, `fnc` its call block, `fmt` the format leaf, the
// value, and the result (an X_STRING, or a double for INPUT of a number). A problem is reported once per
// node; the answer is 0.
int32_t putin(cg_fncall_t *f, const sql_node_t *fmt, double num, const X_STRING *in, void *blkres) {
  const int32_t width = fmt != nullptr ? fmt->fmt.width : 0, dec = fmt != nullptr ? fmt->fmt.decimals : 0;
  const int64_t code = f->sym != nullptr ? f->sym->calc.code : 0;
  int32_t len = 0;
  double d = missingval();
  auto *x = f->chres ? static_cast<X_STRING *>(blkres) : nullptr;
  const int32_t st = sqxfmtcall(f->kind, code, width, dec, num, in != nullptr ? in->data : nullptr,
                                in != nullptr ? in->curlen : 0, x != nullptr ? x->data : nullptr, f->cap, &len, &d);
  sqxfnreport(&f->reported, f->sym, st);
  if (x != nullptr) {
    x->maxlen = static_cast<int16_t>(f->cap);
    x->curlen = static_cast<int16_t>(len);
  } else {
    std::memcpy(blkres, &d, 8);
  }
  return 0;
}
int putnum(void *, void *, void *fnc, void *fmt, double data, void *blkres) {
  return putin(static_cast<cg_fncall_t *>(fnc), static_cast<const sql_node_t *>(fmt), data, nullptr, blkres);
}
int outputchar(void *, void *, void *fnc, void *t1, void *blkres) {
  auto *f = static_cast<cg_fncall_t *>(fnc);
  return putin(f, f->fmt, 0, static_cast<const X_STRING *>(t1), blkres);
}
int inputnum(void *, void *, void *fnc, void *fmt, void *t1, void *blkres) {
  return putin(static_cast<cg_fncall_t *>(fnc), static_cast<const sql_node_t *>(fmt), 0,
               static_cast<const X_STRING *>(t1), blkres);
}
int inputchar(void *, void *, void *fnc, void *fmt, void *t1, void *blkres) {
  return putin(static_cast<cg_fncall_t *>(fnc), static_cast<const sql_node_t *>(fmt), 0,
               static_cast<const X_STRING *>(t1), blkres);
}

// A library function's problem (its status, or 2 for an arithmetic exception inside it): reported once per
// call node; a numeric result becomes the missing value, a text keeps what the function left (at most its
// capacity). A failing function (negative status) is answered as it is.
int func_rc(int rc, void *fnc, void *blkres, void *) {
  if (rc < 0) return rc;
  auto *f = static_cast<cg_fncall_t *>(fnc);
  sqxfnreport(&f->reported, f->sym, rc);
  if (f->chres) {
    auto *x = static_cast<X_STRING *>(blkres);
    if (x->curlen < 0) x->curlen = 0;
    if (x->curlen > f->cap) x->curlen = static_cast<int16_t>(f->cap);
  } else {
    const double m = missingval();
    std::memcpy(blkres, &m, 8);
  }
  return 0;
}

// LIKE of generated code: `node` is the LIKE node, whose run-time buffer keeps the compiled pattern.
int likepat(void *node, const X_STRING *a, const X_STRING *pattern) {
  auto *kept = node != nullptr ? static_cast<sqlp_likebuf_t *>(sqtgetx(static_cast<sql_node_t *>(node))) : nullptr;
  return sqxlikenode(nullptr, kept, a->data, a->curlen, pattern->data, pattern->curlen);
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
  // A call that left early (for a sub-query) has its handler dropped; the traps stay on until the run of
  // calls ends (hscgpopall at the dispatcher's end).
  hscgleave();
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
  hscgpopall();  // the traps of the statement's calls go off with its code
  if (st->pool != nullptr) hskpooldel(static_cast<hs_kpool_t *>(st->pool));
  st->pool = nullptr;
  if (st->module != nullptr) hsqvgmodfree(st->module);
  st->module = nullptr;
  st->entry = nullptr;
  if (st->generator != nullptr) hsqvgfree(st->generator);
  st->generator = nullptr;
  ctx->cgstate = nullptr;
}

void sqxfnreport(uint8_t *reported, const sql_sym_t *s, int32_t status) {
  if (*reported != 0 || status == 0) return;
  *reported = 1;
  const int32_t len = s != nullptr ? zlentrim(s->name, s->namelen) : 0;
  const char *nm = s != nullptr ? s->name : "";
  if (status == 1) {
    xpmsg(SQL_MSGGROUP, 668, len, nm);
  } else if (status == 2) {
    xpmsg(SQL_MSGGROUP, 355, len, nm);
  } else if (status >= 256) {
    xpmsg(SQL_MSGGROUP, 354, status == 256 ? 1 : status - 256, len, nm);
  }
}

int32_t sqxfmtcall(int32_t kind, int64_t code, int32_t width, int32_t dec, double num, const char *text,
                   int32_t textlen, char *res, int32_t cap, int32_t *len, double *out) {
  int st = 0;
  *len = cap;
  if (kind == 4 || kind == 8) {
    if (kind == 4) {
      st = xffmtd(nullptr, num, width, dec, code, res);
      if (st == 2) st = 0;
    } else {
      st = text != nullptr ? xffmtv(nullptr, text, textlen, code, res, cap) : 1;
    }
    if (st != 0 && cap > 0) std::memset(res, '*', static_cast<size_t>(cap));
    return st;
  }
  int32_t n = textlen;
  if (width > 0 && n > width) n = width;
  if (kind == 16) {
    *len = 0;
    st = xffmtcode(nullptr, text, n, dec, code, reinterpret_cast<char *>(out));
    if (st != 0) *out = missingval();
    return st;
  }
  int32_t w = width > 0 && width < cap ? width : cap;
  st = xffmti(nullptr, text, n, code, res, w);
  if (st != 0) {
    if (cap > 0) std::memset(res, '*', static_cast<size_t>(cap));
    w = cap;
  }
  *len = w;
  return st;
}
