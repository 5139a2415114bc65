// Function-call preparation: format and informat applications, the kernel's function library through the
// table's function cache (one entry per evaluation instance), and the WHERE function table.
#include "whprepfn.h"

#include <cstring>

#include "hslog.h"
#include "hsmem.h"
#include "whkfn.h"
#include "xfmt.h"
#include "xpprint.h"

namespace {

bool isname(const char *n, int32_t len, const char *what) {
  return len == static_cast<int32_t>(std::strlen(what)) && std::memcmp(n, what, static_cast<size_t>(len)) == 0;
}

// A name as 8 blank-padded bytes for the message inserts.
struct name8 {
  char b[8];
  name8(const char *n, int32_t len) {
    for (int i = 0; i < 8; ++i) b[i] = i < len ? n[i] : ' ';
  }
};

hs_rc_t say(hs_rc_t rc, const char *name, int32_t len) {
  name8 n(name, len);
  xpwrite(1, n.b, 8);
  return rc;
}
hs_rc_t say(hs_rc_t rc, const char *name, int32_t len, int32_t a) {
  name8 n(name, len);
  xpwrite(2, n.b, 8, reinterpret_cast<const char *>(&a), 4);
  return rc;
}
hs_rc_t say(hs_rc_t rc, const char *name, int32_t len, int32_t a, int32_t b) {
  name8 n(name, len);
  xpwrite(3, n.b, 8, reinterpret_cast<const char *>(&a), 4, reinterpret_cast<const char *>(&b), 4);
  return rc;
}

int16_t capvtype(int64_t len) { return static_cast<int16_t>(len > WH_TEXTMAX ? WH_TEXTMAX : len < 0 ? 0 : len); }

// The name node becomes a prepared WH_FUNC node: the payload past the name is cleared when it was another
// kind of name node before.
void tofunc(wh_node_t *fn) {
  if (fn->kind != WH_FUNC) {
    fn->kind = WH_FUNC;
    fn->u.func.code = 0;
    fn->u.func.resclass = 0;
    fn->u.func.result = nullptr;
    fn->u.func.args = nullptr;
    fn->u.func.seed = 0;
  }
}

// Sets the result of a prepared call: class, vtype and a result buffer of cap characters (none for a
// numeric result). A buffer the node held from an earlier preparation goes first.
hs_rc_t setresult(wh_node_t *call, wh_node_t *fn, int32_t cls, int16_t vtype, int32_t cap, hs_rc_t nomem) {
  wh_text_t *buf = nullptr;
  if (vtype >= 0) {
    buf = whtbnew(cap < 1 ? 1 : cap);
    if (buf == nullptr) return HSTRACE(nomem);
  }
  hsfree(fn->u.func.result);
  fn->u.func.result = buf;
  fn->u.func.resclass = cls;
  fn->vtype = vtype;
  call->vtype = vtype;
  return 0;
}

hs_rc_t prepfmt(wh_node_t *call, wh_node_t *fn, bool put) {
  wh_node_t *val = whgetkid(call, 1), *fmt = whgetkid(call, 2);
  if (val == nullptr || fmt == nullptr || fmt->kind != WH_FMT || whkidcount(call) != 3) {
    return HSTRACE(WH_RC_BADTREE);
  }
  const char *fname = fmt->u.fmt.name;
  int32_t flen = fmt->u.fmt.namelen;
  if (flen <= 0 || whtrimlen(fname, flen) == 0) {
    fname = "F";
    flen = 1;
  }
  flen = whtrimlen(fname, flen);
  xf_fmtattr_t attr{};
  XF_FMTCODE code = 0;
  // A name that begins with "@" finds an informat even as a format name; PUT has no format of that name (an
  // informat writes its 8-byte value whatever the width).
  if ((put && fname[0] == '@') || xffind(fname, flen, put ? 'F' : 'I', &attr, &code) != 0) {
    return say(WH_RC_NOFMT, fname, flen);
  }
  int32_t w = fmt->u.fmt.width, d = fmt->u.fmt.decimals;
  if (w <= 0) w = attr.defw > 0 ? attr.defw : attr.maxw;
  if (w < attr.minw || w > attr.maxw) return say(HSTRACE(WH_RC_FMTWIDTH), fname, flen, attr.minw, attr.maxw);
  if (d <= 0) d = attr.defd > 0 ? attr.defd : attr.mind;
  if (d < attr.mind || d > attr.maxd) return say(HSTRACE(WH_RC_FMTDEC), fname, flen, attr.mind, attr.maxd);
  fmt->u.fmt.width = static_cast<int16_t>(w);
  fmt->u.fmt.decimals = static_cast<int16_t>(d);
  const bool chr = fname[0] == '$';
  const bool numval = val->vtype < 0;
  int32_t cls;
  if (put) {
    if (chr && numval) return say(HSTRACE(WH_RC_CHARFMT), fname, flen);
    if (!chr && !numval) return say(HSTRACE(WH_RC_NUMFMT), fname, flen);
    cls = chr ? 8 : 4;
  } else {
    if (numval) return HSTRACE(WH_RC_INFNUM);
    cls = chr ? 32 : 16;
  }
  // A numeric informat's result is a double; every other application gives text of the width.
  tofunc(fn);
  hs_rc_t rc = setresult(call, fn, cls, cls == 16 ? -8 : capvtype(w), w, WH_RC_RESNOMEM);
  if (rc != 0) return rc;
  fn->u.func.code = static_cast<uint32_t>(code);
  return 0;
}

// The built-in WHERE function table.
hs_rc_t prepbuiltin(wh_node_t *call, wh_node_t *fn, const char *name, int32_t len, int32_t nargs) {
  wh_fninfo_t info{};
  XF_FMTCODE code = 0;
  if (xffind(name, len, 'U', &info, &code) != 0 || code == 0) return say(WH_RC_NOFUNC, name, len);
  uint8_t kinds[256];
  uint8_t *k = nargs <= 256 ? kinds : static_cast<uint8_t *>(hsmalloc(static_cast<size_t>(nargs)));
  if (k == nullptr) return HSTRACE(WH_RC_RESNOMEM);
  uint64_t marks = 0;
  for (int32_t i = 0; i < nargs; ++i) {
    const wh_node_t *a = whgetkid(call, i + 1);
    k[i] = a != nullptr && a->vtype < 0 ? WH_ARGNUM : WH_ARGCHAR;
    if (a != nullptr) marks |= a->marks;
  }
  const wh_node_t *first = whgetkid(call, 1);
  int32_t firstlen = first != nullptr ? first->vtype : 0;
  int32_t cap = 0, argno = 0;
  hs_rc_t rc = whfnprepx(&info, nargs, k, firstlen, &cap, &argno);
  if (k != kinds) hsfree(k);
  if (rc == WH_RC_NOWHERE) return say(rc, name, len);
  if (rc == WH_RC_FEWARGS) return say(rc, name, len, info.minimum);
  if (rc == WH_RC_MANYARGS) return say(rc, name, len, info.maximum);
  if (rc == WH_RC_WANTNUM || rc == WH_RC_WANTCHAR) return say(rc, name, len, argno);
  if (rc != 0) return rc;
  // A result as long as a numeric first argument is numeric.
  const bool chr = (info.flags & WHF_CHAR) != 0 && !((info.flags & WHF_LENARG1) && !(info.flags & WHF_LEN200) && firstlen < 0);
  tofunc(fn);
  rc = setresult(call, fn, chr ? 2 : 1, chr ? capvtype(cap) : -8, cap, WH_RC_RESNOMEM);
  if (rc != 0) return rc;
  fn->marks = marks;
  fn->u.func.code = static_cast<uint32_t>(code);
  return 0;
}

// The checks of a kernel-library function and its result.
hs_rc_t prepkernel(wh_node_t *call, wh_node_t *fn, const char *name, int32_t len, int32_t nargs,
                   const wh_kfndesc_t *d) {
  if (d->flags & WH_KF_NOWHERE) return HSTRACE(WH_RC_KREFUSED);
  if (nargs < d->minimum) return say(HSTRACE(WH_RC_FEWARGS), name, len, d->minimum);
  if (d->maximum != 0 && nargs > d->maximum) return say(HSTRACE(WH_RC_MANYARGS), name, len, d->maximum);
  if (d->argtypes == nullptr || d->ntypes <= 0) return HSTRACE(WH_RC_KNOTYPES);
  for (int32_t i = 0; i < nargs; ++i) {
    const int32_t t = d->argtypes[i < d->ntypes ? i : d->ntypes - 1];
    const wh_node_t *a = whgetkid(call, i + 1);
    const bool num = a != nullptr && a->vtype < 0;
    if (t == 1 && !num) return say(HSTRACE(WH_RC_WANTNUM), name, len, i + 1);
    if (t == 2 && num) return say(HSTRACE(WH_RC_WANTCHAR), name, len, i + 1);
  }
  const wh_node_t *first = whgetkid(call, 1);
  int64_t rlen = -8;
  if (d->flags & WH_KF_CHAR) {
    if (d->flags & WH_KF_LEN1) {
      rlen = 1;
    } else if (d->flags & WH_KF_LEN20) {
      rlen = 20;
    } else if ((d->flags & WH_KF_LEN200) || !(d->flags & WH_KF_LENARG1)) {
      rlen = 200;
    } else {
      rlen = first != nullptr ? first->vtype : 0;
    }
  }
  const wh_node_t *cnt = whgetkid(call, 2);
  if (isname(name, len, "REPEAT") && cnt != nullptr && cnt->kind == WH_LITN && first != nullptr) {
    const double n = cnt->u.litn.value;
    const double flen = first->vtype < 0 ? 0 : first->vtype;
    if ((flen + 1) * n > 2147483647.0) return WH_RC_TOOLONG;
    // No text record holds more than 32767 characters: a longer REPEAT result is cut to it.
    const double prod = flen * static_cast<double>(static_cast<int64_t>(1 + (n > -1e18 ? n : -1e18)));
    if (prod != 0) rlen = prod > WH_TEXTMAX ? WH_TEXTMAX : prod < 0 ? 0 : static_cast<int64_t>(prod);
  }
  const bool chr = rlen >= 0;
  tofunc(fn);
  hs_rc_t rc = setresult(call, fn, chr ? 2 : 1, chr ? capvtype(rlen) : -8, static_cast<int32_t>(chr ? capvtype(rlen) : 0),
                         WH_RC_KNOMEM);
  if (rc != 0) return rc;
  fn->u.func.code = WH_FC_THREAD | WH_FC_KERNEL;
  return 0;
}

// A cache entry for the name that no node holds; for PRXMATCH only one holding the same constant pattern.
int32_t findentry(const wh_fnstate_t *fs, const uint16_t *w, int32_t wlen, bool prx, const wh_node_t *pat) {
  for (int32_t i = 0; i < fs->count; ++i) {
    const wh_fncache_t &e = fs->cache[i];
    if ((e.flags & WH_FC_INUSE) != 0 || e.namelen != wlen ||
        std::memcmp(e.name, w, sizeof(uint16_t) * static_cast<size_t>(wlen)) != 0) {
      continue;
    }
    if (prx) {
      if (e.pattern == nullptr || pat == nullptr || pat->kind != WH_LITC || pat->u.litc.len != e.patlen) continue;
      const char *t = pat->u.litc.text != nullptr ? pat->u.litc.text : pat->u.litc.buf;
      if (std::memcmp(t, e.pattern, static_cast<size_t>(e.patlen)) != 0) continue;
    }
    return i;
  }
  return -1;
}

// Releases the compiled pattern of a kernel entry's call block.
void entryfreepat(wh_fncache_t *e) { whkcalldrop(static_cast<wh_kcall_t *>(e->argstate)); }

// Grows the cache by one entry per instance of the function looked up by key.
hs_rc_t addentries(wh_fnstate_t *fs, const uint16_t *w, int32_t wlen, const uint16_t *key, int32_t keylen,
                   const wh_kfndesc_t *d, int32_t nargs, bool prx, const wh_node_t *pat) {
  const int32_t inst = fs->instances > 0 ? fs->instances : 1;
  auto *grown = static_cast<wh_fncache_t *>(hsrealloc(fs->cache, sizeof(wh_fncache_t) * static_cast<size_t>(fs->count + inst)));
  if (grown == nullptr) return HSTRACE(WH_RC_KNOMEM);
  fs->cache = grown;
  bool failed = false;
  for (int32_t j = 0; j < inst; ++j) {
    wh_fncache_t &e = fs->cache[fs->count];
    std::memset(static_cast<void *>(&e), 0, sizeof e);
    std::memcpy(e.name, w, sizeof(uint16_t) * static_cast<size_t>(wlen));
    e.namelen = wlen;
    e.freepat = entryfreepat;
    e.fnobj = whkfnlookup(key, keylen);
    if (e.fnobj == nullptr) {
      failed = true;
      break;
    }
    ++fs->count;
    if ((d->flags & WH_KF_DIRECT) == 0) {
      e.argstate = whkcallnew(nargs);
      if (e.argstate == nullptr) {
        failed = true;
        break;
      }
    }
    if (prx && pat != nullptr && pat->kind == WH_LITC && pat->u.litc.len >= 0) {
      const char *t = pat->u.litc.text != nullptr ? pat->u.litc.text : pat->u.litc.buf;
      e.pattern = static_cast<char *>(hsmalloc(static_cast<size_t>(pat->u.litc.len) + 1));
      if (e.pattern == nullptr) {
        failed = true;
        break;
      }
      std::memcpy(e.pattern, t, static_cast<size_t>(pat->u.litc.len));
      e.patlen = pat->u.litc.len;
    }
  }
  if (failed) {
    // An entry without its state would be a trap for the evaluator: the whole cache goes.
    whfnstatefree(fs);
    return HSTRACE(WH_RC_KNOMEM);
  }
  return 0;
}

hs_rc_t prepnamed(wh_node_t *call, wh_node_t *fn, wh_fnstate_t *fs) {
  const char *name = fn->u.func.name;
  const int32_t len = whtrimlen(name, fn->u.func.namelen);
  const int32_t nargs = whkidcount(call) - 1;
  const bool prx = isname(name, len, "PRXMATCH");
  if (len >= 3 && std::memcmp(name, "PRX", 3) == 0 && !prx) return prepbuiltin(call, fn, name, len, nargs);
  if (isname(name, len, "COMPRESS") && nargs == 3) return say(WH_RC_NOFUNC, name, len);
  if (fs == nullptr) return prepbuiltin(call, fn, name, len, nargs);
  uint16_t w[33];
  int32_t wlen = 0;
  if (whkfnname(name, len, w, &wlen) != 0) return HSTRACE(WH_RC_KREFUSED);
  const wh_node_t *pat = whgetkid(call, 1);
  int32_t at = findentry(fs, w, wlen, prx, pat);
  if (at < 0) {
    uint16_t key[34];
    int32_t keylen = wlen;
    std::memcpy(key, w, sizeof(uint16_t) * static_cast<size_t>(wlen));
    wh_kfnobj_t *probe = whkfnlookup(key, keylen);
    if (probe == nullptr) {
      key[keylen++] = '#';
      probe = whkfnlookup(key, keylen);
    }
    if (probe == nullptr) return prepbuiltin(call, fn, name, len, nargs);
    const wh_kfndesc_t *d = probe->desc;
    whkfnfree(probe);
    at = fs->count;
    hs_rc_t rc = addentries(fs, w, wlen, key, keylen, d, nargs, prx, pat);
    if (rc != 0) return rc;
  }
  return prepkernel(call, fn, name, len, nargs, static_cast<wh_kfnobj_t *>(fs->cache[at].fnobj)->desc);
}

}  // namespace

wh_text_t *whtbnew(int32_t cap) {
  if (cap > WH_TEXTMAX) cap = WH_TEXTMAX;
  if (cap < 0) cap = 0;
  auto *t = static_cast<wh_text_t *>(hsmalloc(whtbsize(cap)));
  if (t == nullptr) return nullptr;
  t->cap = static_cast<int16_t>(cap);
  t->len = 0;
  t->data = whtbarea(t);
  return t;
}

hs_rc_t whprepfn(wh_node_t *call, wh_fnstate_t *fs, da_fid_t *) {
  wh_node_t *fn = whgetkid(call, 0);
  if (call == nullptr || call->kind != WH_FLST || fn == nullptr || (fn->kind != WH_FUNC && fn->kind != WH_FNAM)) {
    return HSTRACE(WH_RC_BADTREE);
  }
  const char *name = fn->u.func.name;
  const int32_t len = whtrimlen(name, fn->u.func.namelen);
  if (isname(name, len, "PUT")) return prepfmt(call, fn, true);
  if (isname(name, len, "INPUT")) return prepfmt(call, fn, false);
  const int16_t kind = fn->kind;
  hs_rc_t rc = prepnamed(call, fn, fs);
  if (rc != 0 && rc != WH_RC_TOOLONG && fn->kind == WH_FUNC && kind == WH_FUNC) fn->u.func.code = 0;
  return rc;
}
