// Operator debug commands of a halted per-user server: the debug table (traceio, xstr, xlib, xdat, xutl),
// which writes the owning connection's handles (the caller found it in the connection list and holds that
// list's mutex, so the block stays) to the server log or switches the host file layer's I/O
// tracing. Addresses are printed with %p, so 64-bit pointers are shown whole.
#include <cctype>
#include <cstring>

#include "hpixh.h"
#include "hphdl.h"
#include "hpop.h"
#include "hsfile.h"
#include "hslog.h"

namespace {

// The command line: a cursor over the text (only the bytes of the received body).
struct line_t {
  // The text has no terminator to rely on, so p only moves forward together with an equal drop in
  // n, and n is tested before p is read.
  const char *p;
  int32_t n;
};

// The next argument of the rest of the text, split at '.'; false when none is left.
bool nextarg(line_t *l, const char **arg, int32_t *len) {
  while (l->n > 0 && (*l->p == ' ' || *l->p == '\t')) {
    ++l->p;
    --l->n;
  }
  if (l->n <= 0 || *l->p == 0) return false;
  int32_t i = 0;
  while (i < l->n && l->p[i] != '.' && l->p[i] != 0) ++i;
  // Blanks before the dot are cut, blanks inside the argument stay. With "work . a b" left, the
  // first call finds i = 5 and e = 4 and yields "work", the second yields "a b". The cursor moves
  // by i, not e, so that it lands on the dot.
  int32_t e = i;
  while (e > 0 && (l->p[e - 1] == ' ' || l->p[e - 1] == '\t')) --e;
  *arg = l->p;
  *len = e;
  l->p += i;
  l->n -= i;
  if (l->n > 0 && *l->p == '.') {
    ++l->p;
    --l->n;
  }
  // An empty argument, as between two dots, counts as none, so the handlers answer HP_RC_OPDBGMISS
  // for it.
  return e > 0;
}

// An argument upper-cased and blank-padded to `width`; '*' means all. Its length kept in *len.
bool field(const char *arg, int32_t n, int32_t width, char *out, int32_t *len, bool *all) {
  *all = n > 0 && arg[0] == '*';
  // The padding lets callers compare the whole width with memcmp: "work" at width 8 becomes "WORK"
  // and four blanks. No NUL is added, so out must not be used as a C string.
  std::memset(out, ' ', static_cast<size_t>(width));
  // Only the first character decides, so "*abc" also means all. Callers go by the flag, not by the
  // text stored here, which needs a width of at least 5.
  if (*all) {
    std::memcpy(out, "_ALL_", 5);
    *len = 5;
    return true;
  }
  // A longer argument is refused, not cut: the copy below would run past out, and a shortened name
  // could match a different handle.
  if (n > width) return false;
  for (int32_t i = 0; i < n; ++i) out[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(arg[i])));
  *len = n;
  return true;
}

// Gives the precision for printing fixed-width fields with %.*s: they may fill all n bytes and
// have no terminator.
int32_t upto_blank(const char *p, int32_t n) {
  int32_t i = 0;
  while (i < n && p[i] != ' ' && p[i] != 0) ++i;
  return i;
}

// Table and file names are stored with a length, so that is compared first and no padding is
// needed. Case is ignored, unlike in the memcmp tests on librefs and file types.
bool samename(const char *a, int32_t alen, const char *b, int32_t blen) {
  if (alen != blen) return false;
  for (int32_t i = 0; i < alen; ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

hs_rc_t traceio(hp_ocb_t *, HPDGCB *, line_t *l) {
  const char *a = nullptr;
  int32_t n = 0;
  if (!nextarg(l, &a, &n)) return HP_RC_OPDBGMISS;
  char w[8] = {};
  // At most 7 characters are copied, which leaves the last byte of w zero for strcmp.
  if (n > 7) return HP_RC_OPDBGBAD;
  for (int32_t i = 0; i < n; ++i) w[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(a[i])));
  if (std::strcmp(w, "on") == 0) return hsfileinit(1);
  if (std::strcmp(w, "off") == 0) return hsfileinit(0);
  return HP_RC_OPDBGBAD;
}

// Does not use nextarg, as its argument is optional: without one, "gcb" is assumed. The word is
// compared in lower case as typed; any other word logs nothing and still returns 0.
hs_rc_t xstr(hp_ocb_t *, HPDGCB *g, line_t *l) {
  const char *a = "gcb";
  int32_t n = 3;
  while (l->n > 0 && (*l->p == ' ' || *l->p == '\t')) {
    ++l->p;
    --l->n;
  }
  if (l->n > 0 && *l->p != 0) {
    a = l->p;
    n = upto_blank(l->p, l->n);
  }
  if (n == 3 && std::strncmp(a, "gcb", 3) == 0) hslog("HPDGCB=%p\n", static_cast<void *>(g));
  return 0;
}

hs_rc_t xlib(hp_ocb_t *, HPDGCB *g, line_t *l) {
  const char *a = nullptr;
  int32_t n = 0, len = 0;
  bool all = false;
  char libref[8];
  if (!nextarg(l, &a, &n)) return HP_RC_OPDBGMISS;
  if (!field(a, n, 8, libref, &len, &all)) return HP_RC_OPDBGBAD;
  bool shown = false;
  // Held for the whole walk so that no library leaves the list while it is printed. Each library's
  // own lock is taken inside it, in the same order as in xdat and xutl.
  hslock(&g->libmutex);
  for (hp_yhehdl_t *lib = g->libs; lib != nullptr; lib = lib->next) {
    if (!all && std::memcmp(lib->libref, libref, 8) != 0) continue;
    shown = true;
    hslog("LIBREF=%.8s\n", lib->libref);
    hslog("-hp_yhehdl_t=%p\n", static_cast<void *>(lib));
    hslog("-acl_handle=%p\n", lib->acl);
    hslock(&lib->tablock);
    if (lib->tables != nullptr) hslog("-Open data sets\n");
    for (hp_yoehdl_t *t = lib->tables; t != nullptr; t = t->next) {
      hslog("-DATASET=%.*s.%.*s hp_yoehdl_t=%p\n", t->namelen, t->name, upto_blank(t->memtype, 8), t->memtype,
            static_cast<void *>(t));
    }
    hsunlock(&lib->tablock);
    // The table lock is released before this one is taken, so the two are not held together. The
    // pointer can be null, hence the test at both lock and unlock.
    if (lib->filelock != nullptr) hslock(&lib->filelock);
    if (lib->files != nullptr) hslog("-Open utility files\n");
    for (hp_ycehdl_t *f = lib->files; f != nullptr; f = f->next) {
      hslog("-FILE=%.*s.%.*s hp_ycehdl_t=%p\n", f->namelen, f->name, upto_blank(f->type, 8), f->type,
            static_cast<void *>(f));
    }
    if (lib->filelock != nullptr) hsunlock(&lib->filelock);
    // Both inner locks are free by now, so leaving the loop needs only the unlock of libmutex
    // below.
    if (!all) break;
  }
  hsunlock(&g->libmutex);
  // A libref that matches nothing gives the same status as an argument that is too long.
  return shown ? 0 : HP_RC_OPDBGBAD;
}

// Takes libref.table, either of which may be '*'. "work.*" logs each open table of the library
// WORK, "*.a" the first table named A in each library.
hs_rc_t xdat(hp_ocb_t *, HPDGCB *g, line_t *l) {
  const char *a = nullptr, *b = nullptr;
  int32_t an = 0, bn = 0, llen = 0, nlen = 0;
  bool liball = false, taball = false;
  char libref[8], name[32];
  if (!nextarg(l, &a, &an) || !nextarg(l, &b, &bn)) return HP_RC_OPDBGMISS;
  if (!field(a, an, 8, libref, &llen, &liball) || !field(b, bn, 32, name, &nlen, &taball)) return HP_RC_OPDBGBAD;
  bool shown = false, done = false;
  hslock(&g->libmutex);
  for (hp_yhehdl_t *lib = g->libs; lib != nullptr && !done; lib = lib->next) {
    if (!liball && std::memcmp(lib->libref, libref, 8) != 0) continue;
    hslock(&lib->tablock);
    for (hp_yoehdl_t *t = lib->tables; t != nullptr; t = t->next) {
      if (!taball && !samename(t->name, t->namelen, name, nlen)) continue;
      shown = true;
      hslog("DATASET=%.*s.%.*s\n", upto_blank(lib->libref, 8), lib->libref, t->namelen, t->name);
      hslog("-hp_yhehdl_t=%p\n", static_cast<void *>(lib));
      hslog("-hp_yoehdl_t=%p\n", static_cast<void *>(t));
      hslog("-da_fid_t=%p\n", t->table);
      if (t->indexes != nullptr) hslog("-hp_yoehdl_t index list\n");
      for (hp_ixhdl_t *x = t->indexes; x != nullptr; x = x->next) {
        void *file = static_cast<void *>(x->upd);
        // The first pointer-sized word of the index file object is logged as its private pointer.
        // This relies on that object beginning with a pointer, as do the reads through wherectx
        // and ixreadctx below.
        void *priv = file != nullptr ? *static_cast<void **>(file) : nullptr;
        hslog("-INDEX=%.*s hp_ixhdl_t=%p ix_file_t=%p(ix_private=%p)\n", x->namelen, x->name, static_cast<void *>(x),
              file, priv);
      }
      if (t->wherectx != nullptr) {
        hslog("-WHERE clause information:\n");
        hslog("-hp_whctx_t=%p where_handle=%p\n", t->wherectx, *static_cast<void **>(t->wherectx));
      }
      if (t->byctx != nullptr) {
        hslog("-BY clause information:\n");
        hslog("-hp_byctx_t=%p\n", t->byctx);
      }
      if (t->ixreadctx != nullptr) {
        void *ix = *static_cast<void **>(t->ixreadctx);
        hslog("-YIEPNT information:\n");
        hslog("-hp_ixctx_t=%p ix_index_t=%p(ix_private=%p)\n", t->ixreadctx, ix,
              ix != nullptr ? *static_cast<void **>(ix) : nullptr);
      }
      if (!taball) {
        // The search ends through a flag instead of a return, so that tablock and then libmutex
        // are still released on the way out.
        if (!liball) done = true;
        break;
      }
    }
    hsunlock(&lib->tablock);
  }
  hsunlock(&g->libmutex);
  return shown ? 0 : HP_RC_OPDBGBAD;
}

// Works like xdat on the utility files, with a third argument for the type and the library's
// filelock, when it has one, in place of tablock.
hs_rc_t xutl(hp_ocb_t *, HPDGCB *g, line_t *l) {
  const char *a = nullptr, *b = nullptr, *c = nullptr;
  int32_t an = 0, bn = 0, cn = 0, llen = 0, nlen = 0, tlen = 0;
  bool liball = false, nameall = false, typeall = false;
  char libref[8], name[32], type[8];
  if (!nextarg(l, &a, &an) || !nextarg(l, &b, &bn) || !nextarg(l, &c, &cn)) return HP_RC_OPDBGMISS;
  if (!field(a, an, 8, libref, &llen, &liball) || !field(b, bn, 32, name, &nlen, &nameall) ||
      !field(c, cn, 8, type, &tlen, &typeall)) {
    return HP_RC_OPDBGBAD;
  }
  bool shown = false, done = false;
  hslock(&g->libmutex);
  for (hp_yhehdl_t *lib = g->libs; lib != nullptr && !done; lib = lib->next) {
    if (!liball && std::memcmp(lib->libref, libref, 8) != 0) continue;
    if (lib->filelock != nullptr) hslock(&lib->filelock);
    for (hp_ycehdl_t *f = lib->files; f != nullptr; f = f->next) {
      if (!nameall && !samename(f->name, f->namelen, name, nlen)) continue;
      if (!typeall && std::memcmp(f->type, type, 8) != 0) continue;
      shown = true;
      hslog("FILE=%.*s.%.*s.%.*s\n", upto_blank(lib->libref, 8), lib->libref, f->namelen, f->name,
            upto_blank(f->type, 8), f->type);
      hslog("-hp_yhehdl_t=)x%p\n", static_cast<void *>(lib));
      hslog("-hp_ycehdl_t=%p\n", static_cast<void *>(f));
      hslog("-da_fd_t=%p\n", f->file);
      // Only a full name and type end the search in a library. With "work.a.*" the walk goes on,
      // since files named A may exist with several types.
      if (!nameall && !typeall) {
        if (!liball) done = true;
        break;
      }
    }
    if (lib->filelock != nullptr) hsunlock(&lib->filelock);
  }
  hsunlock(&g->libmutex);
  return shown ? 0 : HP_RC_OPDBGBAD;
}

struct dbgent_t {
  const char *name;
  hs_rc_t (*fn)(hp_ocb_t *, HPDGCB *, line_t *);
};
// Order matters because commands may be shortened and the first match wins: "x" runs xstr, while
// "xl", "xd" and "xu" reach the other three.
const dbgent_t hpopdbgtab[] = {
    {"traceio", traceio}, {"xstr", xstr}, {"xlib", xlib}, {"xdat", xdat}, {"xutl", xutl},
};

}  // namespace

// Splits off the command word and hands the rest of the line to its handler, whose status is
// returned. proxy_on calls it after finding that ocb holds operator mode and the target is halted.
hs_rc_t hpopdebug(hp_ocb_t *ocb, HPDGCB *target, const char *text, int32_t length) {
  line_t l{text, length};
  while (l.n > 0 && (*l.p == ' ' || *l.p == '\t')) {
    ++l.p;
    --l.n;
  }
  int32_t w = 0;
  while (w < l.n && l.p[w] != ' ' && l.p[w] != '\t' && l.p[w] != 0) ++w;
  // A text without a word selects nothing.
  if (w == 0 || w > 16) return HP_RC_OPDBGNAME;
  // One byte more than the longest word accepted above, so the lower-cased copy stays terminated.
  char word[17] = {};
  for (int32_t i = 0; i < w; ++i) word[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(l.p[i])));
  l.p += w;
  l.n -= w;
  for (const dbgent_t &e : hpopdbgtab) {
    // Comparing only w characters is what allows the short forms: "trace" has w = 5 and matches
    // "traceio", but "traces" matches nothing.
    if (std::strncmp(e.name, word, static_cast<size_t>(w)) == 0 && std::strlen(e.name) >= static_cast<size_t>(w)) {
      return e.fn(ocb, target, &l);
    }
  }
  return HP_RC_OPDBGNAME;
}
