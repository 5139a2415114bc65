// Function-call evaluation of prepared WH_FLST nodes: formats and informats (PUT, INPUT), WHERE functions
// through whfncall and kernel-library functions through a per-thread entry of the table's function cache.
// The argument descriptor and every buffer are made by the first call of a node and reused for later rows.
#include <cmath>
#include <cstring>
#include <mutex>

#include "hslog.h"
#include "hsmem.h"
#include "hsnls.h"
#include "hsthread.h"
#include "hsnlsops.h"
#include "wheval.h"
#include "whfntab.h"
#include "whkfn.h"
#include "whprepfn.h"
#include "xfmt.h"

namespace {

// Binding kernel-library entries to threads: rare (once per node and thread), so one lock.
std::mutex &bindlock() {
  static std::mutex *m = new std::mutex;
  return *m;
}

double whmissing_value() {
  const uint64_t bits = 0xFFFFD10000000000ull;
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}
bool whismissing_value(double x) {
  uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return (bits >> 48) == 0xFFFF;
}

bool isname(const wh_node_t *fn, const char *what) {
  const int32_t len = whtrimlen(fn->u.func.name, fn->u.func.namelen);
  return len == static_cast<int32_t>(std::strlen(what)) && std::memcmp(fn->u.func.name, what, static_cast<size_t>(len)) == 0;
}

const char *textof(const wh_node_t &v) { return v.u.litc.text != nullptr ? v.u.litc.text : v.u.litc.buf; }

bool allblank(const char *p, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    if (p[i] != ' ') return false;
  }
  return true;
}

// A text record of at least cap characters in *slot (grown, never shrunk below what it held before).
hs_rc_t ensuretext(wh_text_t **slot, int32_t cap) {
  if (cap > WH_TEXTMAX) cap = WH_TEXTMAX;
  wh_text_t *t = *slot;
  if (t != nullptr && t->cap >= cap) return 0;
  auto *g = static_cast<wh_text_t *>(hsrealloc(t, whtbsize(cap)));
  if (g == nullptr) return HSTRACE(WH_RC_NOMEM);
  g->cap = static_cast<int16_t>(cap);
  g->len = 0;
  g->data = whtbarea(g);
  *slot = g;
  return 0;
}

// Text to 16-bit characters in the record's own 16-bit area: through the table encoding's pipeline, or
// byte by byte without one. The text pointer moves to the 16-bit text and the length counts its characters.
hs_rc_t towide(const hs_nlsenc_t *enc, wh_text_t *t) {
  char *area = whtbarea(t);
  char *wide = whtbwide(t);
  const size_t room = 2 * static_cast<size_t>(t->cap);
  size_t used = 0, out = 0;
  if (enc != nullptr && enc->tokernel != nullptr) {
    const qv_rc_t rc = hsnlsconvert(enc->tokernel, area, static_cast<size_t>(t->len), wide, room, &used, &out);
    if (rc != 0 && rc != HS_NLS_FULL) return HSTRACE(WH_RC_BADTREE);
  } else {
    for (int32_t i = 0; i < t->len && out + 2 <= room; ++i, out += 2) {
      const uint16_t c = static_cast<unsigned char>(area[i]);
      std::memcpy(wide + out, &c, 2);
    }
  }
  t->data = wide;
  t->len = static_cast<int16_t>(out / 2);
  return 0;
}

// 16-bit text (at the record's text pointer, len characters) back into the text area (room: capacity).
void fromwide(const hs_nlsenc_t *enc, wh_text_t *t) {
  char *area = whtbarea(t);
  const char *wide = t->data;
  const size_t n = t->len < 0 ? 0 : static_cast<size_t>(t->len);
  size_t used = 0, out = 0;
  if (enc != nullptr && enc->fromkernel != nullptr) {
    hsnlsconvert(enc->fromkernel, wide, 2 * n, area, static_cast<size_t>(t->cap), &used, &out);
  } else {
    for (size_t i = 0; i < n && out < static_cast<size_t>(t->cap); ++i) {
      uint16_t c;
      std::memcpy(&c, wide + 2 * i, 2);
      area[out++] = c < 0x100 ? static_cast<char>(c) : '?';
    }
  }
  t->data = area;
  t->len = static_cast<int16_t>(out);
}

// The argument descriptor of a node with n arguments, made on first use.
hs_rc_t descriptor(wh_node_t *fn, int32_t n, wh_callargs_t **out) {
  wh_callargs_t *a = fn->u.func.args;
  if (a != nullptr && a->count == n && a->hdrflag == 1) {
    *out = a;
    return 0;
  }
  if (a != nullptr) return HSTRACE(WH_RC_BADTREE);  // the node changed its arguments under its descriptor
  a = static_cast<wh_callargs_t *>(hscalloc(1, sizeof(wh_callargs_t)));
  if (a == nullptr) return HSTRACE(WH_RC_NOMEM);
  a->args = static_cast<wh_callarg_t *>(hscalloc(static_cast<size_t>(n > 0 ? n : 1), sizeof(wh_callarg_t)));
  a->rec = static_cast<wh_callrec_t *>(hscalloc(1, sizeof(wh_callrec_t)));
  if (a->rec != nullptr) {
    a->rec->slots = static_cast<wh_argslot_t *>(hscalloc(static_cast<size_t>(n > 0 ? n : 1), sizeof(wh_argslot_t)));
  }
  if (a->args == nullptr || a->rec == nullptr || a->rec->slots == nullptr) {
    hsfree(a->args);
    if (a->rec != nullptr) hsfree(a->rec->slots);
    hsfree(a->rec);
    hsfree(a);
    return HSTRACE(WH_RC_NOMEM);
  }
  a->count = n;
  a->hdrflag = 1;
  a->rec->kind = 1;
  a->rec->mode = 1;
  a->rec->count = n;
  a->rec->context = a->pair;
  fn->u.func.args = a;
  *out = a;
  return 0;
}

// Binds the node's kernel-library entry to the calling thread: 1-based slot, or 0 when none is left.
int32_t bindslot(wh_node_t *fn, wh_fnstate_t *fs) {
  uint32_t &code = fn->u.func.code;
  if ((code & 0xFFFF) != 0) return static_cast<int32_t>(code & 0xFFFF);
  if ((code & WH_FC_THREAD) == 0) return 0;
  uint16_t w[33];
  int32_t wlen = 0;
  if (whkfnname(fn->u.func.name, whtrimlen(fn->u.func.name, fn->u.func.namelen), w, &wlen) != 0) return -1;
  void *me = hsthrid();
  std::lock_guard<std::mutex> g(bindlock());
  for (int32_t i = 0; i < fs->count && i < 0xFFFF; ++i) {
    wh_fncache_t &e = fs->cache[i];
    if (e.namelen != wlen || std::memcmp(e.name, w, sizeof(uint16_t) * static_cast<size_t>(wlen)) != 0) continue;
    if (!whfnclaim(&e, me)) continue;
    code = static_cast<uint32_t>(i + 1) | WH_FC_THREAD | WH_FC_KERNEL;
    return i + 1;
  }
  return 0;
}

// A kernel-library call with the arguments already in the descriptor.
hs_rc_t callkernel(const wh_ctx_t *ctx, wh_node_t *call, wh_node_t *fn, wh_fnstate_t *fs, wh_callargs_t *a,
                   double *numres) {
  const int32_t slot = bindslot(fn, fs);
  if (slot < 0) return HSTRACE(WH_RC_KREFUSED);
  if (slot == 0 || slot > fs->count) return HSTRACE(WH_RC_BADTREE);
  wh_fncache_t &e = fs->cache[slot - 1];
  auto *obj = static_cast<wh_kfnobj_t *>(e.fnobj);
  if (obj == nullptr || obj->desc == nullptr || obj->entry == nullptr) return HSTRACE(WH_RC_BADTREE);
  const uint32_t ff = obj->desc->flags;
  const bool prx = isname(fn, "PRXMATCH");
  if (prx) {
    const wh_node_t *p = whgetkid(call, 1);
    if (p != nullptr && p->kind == WH_LITC) e.flags |= WH_FC_COMPILED;
  }
  const hs_nlsenc_t *enc = ctx != nullptr ? ctx->tabenc : nullptr;
  auto *res = static_cast<wh_text_t *>(fn->u.func.result);
  if ((ff & WH_KF_DIRECT) != 0 && (ff & WH_KF_CHAR) == 0) {
    if (a->count < 1 || a->args[0].type != 1) return HSTRACE(WH_RC_BADTREE);
    const int32_t st = reinterpret_cast<wh_kdirect_fn>(obj->entry)(*static_cast<double *>(a->args[0].buf), numres);
    if (st >= WH_KST_FIRSTMISS && st <= WH_KST_LASTMISS) *numres = whmissing_value();
    return 0;
  }
  // The call block, grown to the argument count when a node calls with more arguments than it was made for.
  auto *blk = static_cast<wh_kcall_t *>(e.argstate);
  if (blk == nullptr || blk->room < a->count) {
    wh_kcall_t *nb = whkcallnew(a->count);
    if (nb == nullptr) return HSTRACE(WH_RC_NOMEM);
    if (blk != nullptr) {
      nb->constpat = blk->constpat;
      nb->patcopy = blk->patcopy;
      nb->compiled = blk->compiled;
      nb->freecompiled = blk->freecompiled;
      hsfree(blk);
    }
    e.argstate = blk = nb;
  }
  blk->hdrflag = a->hdrflag;
  blk->nargs = a->count;
  blk->slot0.type = 1;
  blk->slot0.flag = 0;
  blk->slot0.buf = nullptr;
  hs_rc_t rc = 0;
  for (int32_t i = 0; i < a->count; ++i) {
    wh_callarg_t &arg = a->args[i];
    wh_kslot_t &s = blk->slots[i];
    s.type = static_cast<uint8_t>(arg.type);
    s.flag = 0;
    s.buf = arg.buf;
    if (arg.type != 2) continue;
    auto *t = static_cast<wh_text_t *>(arg.buf);
    if ((rc = towide(enc, t)) != 0) break;
    if (i == 0 && prx) {
      // The block keeps its own copy of the pattern; a changed pattern drops the compiled one.
      wh_text_t *pc = blk->patcopy;
      const size_t bytes = 2 * static_cast<size_t>(t->len);
      if (pc == nullptr || pc->len != t->len || std::memcmp(pc->data, t->data, bytes) != 0) {
        whkcalldrop(blk);
        if ((rc = ensuretext(&blk->patcopy, t->len)) != 0) break;
        pc = blk->patcopy;
        pc->data = whtbwide(pc);
        std::memcpy(pc->data, t->data, bytes);
        pc->len = t->len;
      }
      s.buf = pc;
    }
  }
  int32_t st = 0;
  if (rc == 0) {
    if ((ff & WH_KF_CHAR) == 0) {
      if ((e.flags & WH_FC_COMPILED) != 0) blk->constpat = 1;
      st = reinterpret_cast<wh_kblock_fn>(obj->entry)(blk, numres, obj);
      if (st >= WH_KST_FIRSTMISS && st <= WH_KST_LASTMISS) *numres = whmissing_value();
    } else if (res == nullptr) {
      rc = HSTRACE(WH_RC_BADTREE);
    } else {
      const bool collate = isname(fn, "COLLATE");
      if (!collate) res->data = whtbwide(res);
      // The result's room in 16-bit characters is its capacity, as the text area's is in bytes.
      res->len = 0;
      if ((ff & WH_KF_TEXT1) != 0) {
        st = a->count >= 1 && a->args[0].type == 2
                 ? reinterpret_cast<wh_ktext_fn>(obj->entry)(static_cast<wh_text_t *>(blk->slots[0].buf), res)
                 : 1;
      } else {
        st = reinterpret_cast<wh_kblock_fn>(obj->entry)(blk, res, obj);
      }
      if (res->len < 0) res->len = 0;
      if (res->len > res->cap) res->len = res->cap;
      bool back = st == 0;
      if (st != 0 && isname(fn, "SUBSTR")) {
        if (a->count >= 2 && (blk->slots[1].flag & 1) != 0) {
          blk->slots[1].flag &= static_cast<uint8_t>(~1u);
        } else {
          back = true;
        }
      }
      if (!collate) {
        if (back) {
          fromwide(enc, res);
        } else {
          res->data = whtbarea(res);
          res->len = 0;
        }
      } else if (!back) {
        res->len = 0;
      }
    }
  }
  // Every text argument points at its text area again; rejected arguments carry the mark into the descriptor.
  for (int32_t i = 0; i < a->count; ++i) {
    wh_callarg_t &arg = a->args[i];
    if (arg.type == 2) {
      auto *t = static_cast<wh_text_t *>(arg.buf);
      t->data = whtbarea(t);
      t->len = static_cast<int16_t>(arg.len);
    }
    if ((blk->slots[i].flag & 1) != 0) a->rec->slots[i].flag |= 1;
  }
  return rc;
}

}  // namespace

hs_rc_t whfneval(const wh_ctx_t *ctx, wh_node_t *node, const void *row, wh_node_t *value, int ordered,
                 wh_fnstate_t *fs, int *truth) {
  wh_node_t *fn = whgetkid(node, 0);
  if (fn == nullptr || fn->kind != WH_FUNC || value == nullptr || truth == nullptr) return HSTRACE(WH_RC_BADTREE);
  auto &f = fn->u.func;
  const int32_t cls = f.resclass;
  auto *res = static_cast<wh_text_t *>(f.result);
  // Formats and WHERE functions take the pair with the table encoding first.
  void *pair[2] = {ctx != nullptr ? ctx->tabenc : nullptr, ctx != nullptr ? ctx->whenc : nullptr};
  double num = 0;
  hs_rc_t rc;
  switch (cls) {
    case 4:
    case 8:
    case 16:
    case 32: {
      wh_node_t *fmt = whgetkid(node, 2);
      if (fmt == nullptr || fmt->kind != WH_FMT || (cls != 16 && res == nullptr)) return HSTRACE(WH_RC_BADTREE);
      wh_node_t v;
      std::memset(static_cast<void *>(&v), 0, sizeof v);
      int t = 0;
      if ((rc = wheval(ctx, whgetkid(node, 1), row, &v, ordered, fs, &t)) != 0) return rc;
      const int32_t w = fmt->u.fmt.width, d = fmt->u.fmt.decimals;
      if ((cls == 4) != (v.kind == WH_LITN)) return HSTRACE(WH_RC_BADTREE);
      if (cls == 4) {
        const int r = xffmt(pair, &v.u.litn.value, 8, w, d, res->data, res->cap, f.code);
        if (r != 0 && r != 2) std::memset(res->data, '*', static_cast<size_t>(res->cap));
        res->len = res->cap;
      } else {
        const char *in = textof(v);
        int32_t inlen = v.u.litc.len < 0 ? 0 : v.u.litc.len;
        if (cls == 8) {
          xffmt(pair, in, inlen, res->cap, 0, res->data, res->cap, f.code);
          res->len = res->cap;
        } else if (cls == 16) {
          if (inlen > w) inlen = w;
          xffmt(pair, in, inlen, 8, d, reinterpret_cast<char *>(&num), 8, f.code);
        } else {
          if (inlen > w) inlen = w;
          // An informat that refuses the text leaves its output as it was (the previous row's value, or
          // nothing written at all): the value is then the missing one, all blanks.
          if (xffmt(pair, in, inlen, res->cap, 0, res->data, w, f.code) != 0) {
            std::memset(res->data, ' ', static_cast<size_t>(res->cap));
          }
          res->len = res->cap;
        }
      }
      break;
    }
    case 1:
    case 2: {
      const int32_t n = whkidcount(node) - 1;
      if (n < 0 || (cls == 2 && res == nullptr)) return HSTRACE(WH_RC_BADTREE);
      wh_callargs_t *a = nullptr;
      if ((rc = descriptor(fn, n, &a)) != 0) return rc;
      a->pair[0] = pair[0];
      a->pair[1] = pair[1];
      const bool repeat = isname(fn, "REPEAT"), prx = isname(fn, "PRXMATCH");
      // A WHERE function's handler reads each slot as the type its row names (3 bits per argument, the last
      // repeating). Preparation checked the arguments' value types, but those come with the stored tree: a
      // value of the other type is refused here, as the handler would read a number as a text or the reverse.
      int64_t want = 0;
      if (fs == nullptr || (f.code & WH_FC_KERNEL) == 0) {
        wh_fninfo_t info{};
        int32_t code = static_cast<int32_t>(f.code);
        if (whfnfind(nullptr, 0, &info, &code) == 0) want = info.argcode;
      }
      for (int32_t i = 0; i < n; ++i) {
        wh_node_t v;
        std::memset(static_cast<void *>(&v), 0, sizeof v);
        int t = 0;
        if ((rc = wheval(ctx, whgetkid(node, i + 1), row, &v, ordered, fs, &t)) != 0) return rc;
        const int64_t w = want & 7;
        if (((w & 1) != 0 && v.kind != WH_LITN) || ((w & 2) != 0 && v.kind == WH_LITN)) {
          return HSTRACE(WH_RC_BADTREE);
        }
        if (want >= 8) want >>= 3;
        wh_callarg_t &arg = a->args[i];
        wh_argslot_t &s = a->rec->slots[i];
        s.flag = 0;
        if (v.kind == WH_LITN) {
          if (arg.type == 2) {
            hsfree(arg.buf);
            arg.buf = nullptr;
          }
          if (arg.buf == nullptr && (arg.buf = hsmalloc(8)) == nullptr) return HSTRACE(WH_RC_NOMEM);
          std::memcpy(arg.buf, &v.u.litn.value, 8);
          arg.type = 1;
          arg.len = 8;
          s.kind = WH_ARGNUM;
          s.value = arg.buf;
          // REPEAT's result record grows to its count plus 1, at most to the largest record.
          const double c = v.u.litn.value;
          if (repeat && i == 1 && res != nullptr && std::isfinite(c) && c + 1 > res->cap && res->cap < WH_TEXTMAX) {
            const int32_t cap = c + 1 > WH_TEXTMAX ? WH_TEXTMAX : static_cast<int32_t>(c + 1);
            auto *g = static_cast<wh_text_t *>(hsrealloc(res, whtbsize(cap)));
            if (g == nullptr) return HSTRACE(WH_RC_NOMEM);
            g->cap = static_cast<int16_t>(cap);
            g->len = static_cast<int16_t>(cap);
            g->data = whtbarea(g);
            f.result = res = g;
          }
        } else {
          if (arg.type == 1) {
            hsfree(arg.buf);
            arg.buf = nullptr;
          }
          int32_t len = v.u.litc.len < 0 ? 0 : v.u.litc.len > WH_TEXTMAX ? WH_TEXTMAX : v.u.litc.len;
          int32_t need = len;
          if (prx && i == 0 && need < 10) need = 10;
          auto *tb = static_cast<wh_text_t *>(arg.buf);
          if (tb == nullptr || tb->cap < need) {
            if ((rc = ensuretext(&tb, need)) != 0) return rc;
            arg.buf = tb;
          }
          tb->data = whtbarea(tb);
          tb->len = static_cast<int16_t>(len);
          if (len > 0) std::memcpy(tb->data, textof(v), static_cast<size_t>(len));
          arg.type = 2;
          arg.len = len;
          s.kind = WH_ARGCHAR;
          s.value = tb;
        }
      }
      if (fs == nullptr || (f.code & WH_FC_KERNEL) == 0) {
        if (cls == 2) {
          res->data = whtbarea(res);
          res->len = 0;
        }
        whfncall(static_cast<int32_t>(f.code), a->rec, cls == 1 ? static_cast<void *>(&num) : res);
      } else if ((rc = callkernel(ctx, node, fn, fs, a, &num)) != 0) {
        return rc;
      }
      break;
    }
    default:
      return HSTRACE(WH_RC_BADTREE);
  }
  if (cls == 1 || cls == 16) {
    value->kind = WH_LITN;
    value->u.litn.value = num;
    *truth = !(whismissing_value(num) || num == 0.0);
    return 0;
  }
  const int32_t len = res->len < 0 ? 0 : res->len;
  value->kind = WH_LITC;
  value->u.litc.len = len;
  if (len <= WH_INLINE) {
    if (len > 0) std::memcpy(value->u.litc.buf, res->data, static_cast<size_t>(len));
    value->u.litc.text = value->u.litc.buf;
  } else {
    value->u.litc.text = res->data;
  }
  *truth = !allblank(res->data, len);
  return 0;
}
