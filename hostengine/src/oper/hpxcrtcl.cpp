// The dynamic cluster requests of the operator interface, slots 220 to 228, on the libref's data-server
// connection (not the operator connection): one method request, one reply, and for a verbose listing one
// further reply per range variable. Every count and length of a reply is bounded by the reply before
// anything is sized by it.
#include "hpxcrtcl.h"

#include <cstring>

#include "hpdereq.h"
#include "hpxconn.h"
#include "hpxlib.h"
#include "hpxoper.h"
#include "hpxsock.h"
#include "hpxws.h"
#include "hpxxchg.h"
#include "hsbodyrd.h"
#include "hstserv.h"
#include "mcmacvar.h"
#include "mcnctx.h"
#include "mcutil.h"

namespace {

using uchar = unsigned char;

constexpr int32_t M_CRTCL = 100, M_CRTCL0 = 93, M_ADDCL = 95, M_UNDOCL = 94, M_LISTCL = 102, M_LISTCL0 = 96,
                  M_MODCL = 101, M_DELCL = 116, M_REPCL = 119, M_FIXMEM = 120, M_HETRUNC = 97;
constexpr int32_t KEYAREA = 40;

uchar *ub(char *p) { return reinterpret_cast<uchar *>(p); }

char *put32(char *p, int32_t v) {
  hpdeput32(ub(p), v);
  return p + 4;
}

char *putn(char *p, const char *from, int64_t n) {
  if (n > 0) std::memcpy(p, from, static_cast<size_t>(n));
  return p + n;
}

hpxlib_t *libof(const hpxoper_t *op) { return op != nullptr ? op->lib : nullptr; }

// The server's version number of the connection (W) and its greeting's release word (R); a handle without
// its connection answers with its own copy (V) and release 0.
int32_t serverw(const hpxlib_t *lib) { return lib->conn != nullptr ? lib->conn->level : lib->level; }
int32_t serverr(const hpxlib_t *lib) { return lib->conn != nullptr ? lib->conn->release : 0; }

// An earlier server: V 12 or more and either W below 12, or V and W both 12 with release below `release`.
bool earlier(const hpxlib_t *lib, int32_t release) {
  const int32_t v = lib->level, w = serverw(lib), r = serverr(lib);
  return v >= 12 && (w < 12 || (v == 12 && w == 12 && r < release));
}

// A request of one reply whose error mapping is the shared one: 0 or the mapped status.
template <typename Fill>
hs_rc_t simple(hpxlib_t *lib, int32_t method, int64_t bodylen, Fill fill, hpxxchg_t *x) {
  hs_rc_t rc = 0;
  char *b = hpxclbegin(lib, x, lib->libid, bodylen, &rc);
  if (b == nullptr) return rc;
  fill(b);
  return hpxxdo(x, method);
}

hs_rc_t badreply() {
  hstmsg(611, 75);
  return HPX_RC_FAILED;
}

}  // namespace

char *hpxclbegin(hpxlib_t *lib, hpxxchg_t *x, int32_t first, int64_t bodylen, hs_rc_t *rc) {
  if (lib == nullptr || lib->sock == nullptr) {
    *rc = HPX_RC_FAILED;
    return nullptr;
  }
  hpxxinit(x, lib, HPX_XF_NOCHECK | HPX_XF_OWNSOCK | HPX_XF_RECVTO | HPX_XF_OWNERR);
  char *b = hpxxbody(x, bodylen + 4, rc);
  if (b == nullptr) return nullptr;
  put32(b, first);
  return b + 4;
}

hs_rc_t hpxcltext(const hpxxchg_t *x, int64_t at, char **text, int32_t *len, int32_t flags, int32_t extra) {
  hs_bodyrd_t r{reinterpret_cast<const uchar *>(x->body), x->bodylen};
  if (at > 0) r.bytes(at);
  int32_t n = 0;
  const char *t = r.text(&n);
  if (!r.ok) return badreply();
  if (n == 0 && extra == 0) return 0;
  auto *copy = static_cast<char *>(mcalloc(mcnctx()->pool2, static_cast<size_t>(n + extra), flags));
  if (copy == nullptr) return HPX_RC_NOMEM;
  std::memcpy(copy, t, static_cast<size_t>(n));
  if (extra > 0) std::memset(copy + n, 0, static_cast<size_t>(extra));
  *text = copy;
  *len = n;
  return 0;
}

void hpxclmemid(char *out80, const char *libref8, const char *name32) {
  std::memset(out80, 0, 80);
  std::memcpy(out80, libref8, 8);
  const auto n = static_cast<int16_t>(strnlen(name32, 32));
  std::memcpy(out80 + 32, &n, 2);
  std::memcpy(out80 + 34, name32, static_cast<size_t>(n));
  std::memcpy(out80 + 66, "DATA    ", 8);
}

hs_rc_t hpxcllock(const hpxlib_t *lib, const hpxxchg_t *x, const char *name32, int32_t number) {
  char id[80];
  hpxclmemid(id, lib->libref, name32);
  char holder[300];
  int32_t n = 0;
  const char *t = nullptr;
  int32_t tl = 0;
  if (hstmsgtext(611, number, &t, &tl) == 0 && t != nullptr && tl > 0) {
    n = tl > 200 ? 200 : tl;
    std::memcpy(holder, t, static_cast<size_t>(n));
  }
  holder[n++] = ' ';
  if (std::memcmp(x->platform, "NT      ", 8) == 0) {
    std::memcpy(holder + n, "N/A", 3);
    n += 3;
  } else {
    hs_bodyrd_t r{reinterpret_cast<const uchar *>(x->body), x->bodylen};
    int32_t sl = 0;
    const char *s = r.text(&sl);
    const int32_t k = static_cast<int32_t>(strnlen(s, static_cast<size_t>(sl > 95 ? 95 : sl)));
    std::memcpy(holder + n, s, static_cast<size_t>(k));
    n += k;
  }
  holder[n++] = '\0';
  hstmsgargs(3, "MEMBER  ", 8, id, 80, holder, n);
  return HPX_RC_CLLOCK;
}

hs_rc_t hpxcrtcl(hpxoper_t *op, const char *name32, int32_t count, const char *names, int32_t maxslot,
                 int32_t options) {
  hpxlib_t *lib = libof(op);
  if (lib == nullptr || count < 0) return HPX_RC_FAILED;
  const bool old = earlier(lib, 2);
  // The earlier form carries no option bits: a request that needs UNIQUEINDEX=NO is not sent.
  if (old && (options & HPX_CL_NOUNIQUE) != 0) return 1;
  const int64_t list = int64_t{32} * count;
  hpxxchg_t x;
  hs_rc_t rc = simple(lib, old ? M_CRTCL0 : M_CRTCL, 44 + list, [&](char *b) {
    b = putn(b, name32, 32);
    b = put32(b, maxslot);
    b = put32(b, static_cast<int32_t>(list));
    b = putn(b, names, list);
    put32(b, old ? 0 : options & (HPX_CL_NOUNIQUE | HPX_CL_DELETE));
  }, &x);
  return rc != 0 ? rc : hpxxerror(&x);
}

hs_rc_t hpxaddcl(hpxoper_t *op, const char *name32, int32_t count, const char *names) {
  hpxlib_t *lib = libof(op);
  if (lib == nullptr || count < 0) return HPX_RC_FAILED;
  const int64_t list = int64_t{32} * count;
  hpxxchg_t x;
  hs_rc_t rc = simple(lib, M_ADDCL, 36 + list, [&](char *b) {
    b = putn(b, name32, 32);
    b = put32(b, static_cast<int32_t>(list));
    putn(b, names, list);
  }, &x);
  if (rc != 0) return rc;
  if (x.status == 2548) return hpxcllock(lib, &x, name32, 127);
  return hpxxerror(&x);
}

hs_rc_t hpxundocl(hpxoper_t *op, const char *name32, char **text, int32_t *textlen) {
  hpxlib_t *lib = libof(op);
  if (lib == nullptr) return HPX_RC_FAILED;
  hpxxchg_t x;
  hs_rc_t rc = simple(lib, M_UNDOCL, 32, [&](char *b) { putn(b, name32, 32); }, &x);
  if (rc != 0) return rc;
  if (x.severity == 2 && (x.status == 2548 || x.status == 2550))
    return hpxcllock(lib, &x, name32, x.status == 2548 ? 127 : 344);
  // An error reply is an error whether or not it carries a text: the text goes to the host as its insert.
  // A note or warning text reaches the caller.
  if ((x.severity & 2) != 0) return hpxxerror(&x);
  return hpxcltext(&x, 0, text, textlen, 0x2004, 0);
}

void hpxclvarfree(int32_t nvars, hpxclvar_t *vars, hpxclmm_t *mms) {
  mcnpool_t *pool = mcnctx()->pool2;
  if (mms != nullptr) {
    for (int32_t i = 0; i < nvars; ++i) {
      if (mms[i].block1 != nullptr) mcfree(mcnctx()->pool, mms[i].block1);
      if (mms[i].block2 != nullptr) mcfree(mcnctx()->pool, mms[i].block2);
    }
    mcfree(pool, mms);
  }
  if (vars != nullptr) mcfree(pool, vars);
}

namespace {

// The member names of a listing into a result-pool block: 0 with *names, or HPX_RC_NOMEM.
hs_rc_t listnames(const uchar *p, int32_t len, char **names) {
  auto *copy = static_cast<char *>(mcalloc(mcnctx()->pool2, static_cast<size_t>(len > 0 ? len : 1), 0x2004));
  if (copy == nullptr) return HPX_RC_NOMEM;
  std::memcpy(copy, p, static_cast<size_t>(len));
  *names = copy;
  return 0;
}

// A block of the module pool holding n bytes of the reply (null for n 0): false when memory runs out.
bool modcopy(const uchar *p, int32_t n, char **out) {
  *out = nullptr;
  if (n == 0) return true;
  *out = static_cast<char *>(mcalloc(mcnctx()->pool, static_cast<size_t>(n), 4));
  if (*out == nullptr) return false;
  std::memcpy(*out, p, static_cast<size_t>(n));
  return true;
}

// The range replies of a verbose listing, one a variable, into the two arrays.
hs_rc_t ranges(hpxxchg_t *x, int32_t nvars, int32_t members, hpxclvar_t *vars, hpxclmm_t *mms) {
  for (int32_t i = 0; i < nvars; ++i) {
    hs_rc_t rc = hpxxrecv(x);
    if (rc != 0) return rc;
    if ((x->severity & 2) != 0) return hpxxerror(x);
    hs_bodyrd_t r{reinterpret_cast<const uchar *>(x->body), x->bodylen};
    const uchar *name = r.bytes(32);
    const uchar *type = r.bytes(1);
    const int32_t a = r.i32();
    const uchar *ablk = r.bytes(a);
    const int32_t b = r.i32();
    const uchar *bblk = r.bytes(b);
    if (!r.ok) return badreply();
    std::memcpy(vars[i].name, name, 32);
    hstupcase(vars[i].name, 32);
    vars[i].mm = &mms[i];
    mms[i].type = *type;
    mms[i].width1 = a / members;
    mms[i].width2 = b / members;
    if (!modcopy(ablk, a, &mms[i].block1) || !modcopy(bblk, b, &mms[i].block2)) return HPX_RC_NOMEM;
  }
  return 0;
}

// The reply to the earlier listing form (method 96).
hs_rc_t listold(const hpxlib_t *lib, hpxxchg_t *x, char **names, int32_t *count, int32_t *maxslot,
                int32_t *state) {
  if ((x->severity & 2) != 0) return hpxxerror(x);
  hs_bodyrd_t r{reinterpret_cast<const uchar *>(x->body), x->bodylen};
  r.bytes(32);
  if (lib->level == 12 && serverr(lib) < 5) {
    *maxslot = -1;
    *state = -1;
  } else {
    *maxslot = r.i32();
    *state = r.i32();
  }
  const int32_t len = r.i32();
  const uchar *list = r.bytes(len);
  if (!r.ok) return badreply();
  *count = len / 32;
  if (*count == 0) return 0;
  return listnames(list, len, names);
}

}  // namespace

hs_rc_t hpxlistcl(hpxoper_t *op, const char *name32, char **names, int32_t *count, int32_t *maxslot,
                  int32_t *state, int32_t verbose, int32_t *nvars, hpxclvar_t **vars, hpxclmm_t **mms) {
  if (vars != nullptr) *vars = nullptr;
  if (mms != nullptr) *mms = nullptr;
  hpxlib_t *lib = libof(op);
  if (lib == nullptr || names == nullptr || count == nullptr || maxslot == nullptr || state == nullptr)
    return HPX_RC_FAILED;
  const bool old = serverw(lib) == 12 && serverr(lib) < 7;
  hpxxchg_t x;
  hs_rc_t rc = simple(lib, old ? M_LISTCL0 : M_LISTCL, old ? 32 : 36, [&](char *b) {
    b = putn(b, name32, 32);
    if (!old) put32(b, verbose != 0 ? 8 : 0);
  }, &x);
  if (rc != 0) return rc;
  if (old) return listold(lib, &x, names, count, maxslot, state);
  // Only severity 2 is an error here, and a missing table comes with the server's own words.
  if (x.severity == 2) {
    if (x.status == 2104) {
      hpxxchg_t y = x;
      y.status = 0;
      return hpxxerror(&y);
    }
    return hpxxerror(&x);
  }
  hs_bodyrd_t r{reinterpret_cast<const uchar *>(x.body), x.bodylen};
  r.bytes(32);
  const int32_t slots = r.i32();
  const int32_t word = r.i32();
  const int32_t len = r.i32();
  const uchar *list = r.bytes(len);
  const int32_t n = r.i32();
  if (!r.ok || n < 0) return badreply();
  *maxslot = slots;
  *state = word;
  *count = len / 32;
  if (*count == 0) return 0;
  if ((rc = listnames(list, len, names)) != 0) return rc;
  if (nvars != nullptr) *nvars = n;
  if (n == 0) return 0;
  // Each range reply is at least its 61 bytes: a count the connection cannot carry is refused before the
  // arrays are sized by it.
  if (n > HPX_XCHGMAX / 61 || vars == nullptr || mms == nullptr) return badreply();
  mcnpool_t *pool = mcnctx()->pool2;
  auto *v = static_cast<hpxclvar_t *>(mcalloc(pool, sizeof(hpxclvar_t) * static_cast<size_t>(n), 0x2006));
  auto *m = static_cast<hpxclmm_t *>(mcalloc(pool, sizeof(hpxclmm_t) * static_cast<size_t>(n), 0x2006));
  if (v == nullptr || m == nullptr) {
    hpxclvarfree(0, v, m);
    return HPX_RC_NOMEM;
  }
  std::memset(v, 0, sizeof(hpxclvar_t) * static_cast<size_t>(n));
  std::memset(m, 0, sizeof(hpxclmm_t) * static_cast<size_t>(n));
  // The server sends the range replies once it has this byte.
  const char zero = 0;
  hpxsock_t *s = lib->sock;
  if (hpxwssend(s->datasock != -1 ? s->datasock : s->sock, &zero, 1, s->node) != 1) {
    hpxxbreak(&x);
    hpxclvarfree(n, v, m);
    return HPX_RC_FAILED;
  }
  if ((rc = ranges(&x, n, *count, v, m)) != 0) {
    // Nothing of the arrays reaches the caller; the member names already handed back stay.
    hpxclvarfree(n, v, m);
    return rc;
  }
  *vars = v;
  *mms = m;
  return 0;
}

hs_rc_t hpxmodcl(hpxoper_t *op, const char *name32, int32_t count, const char *names, int32_t selector) {
  hpxlib_t *lib = libof(op);
  if (lib == nullptr || count < 0) return HPX_RC_FAILED;
  if (earlier(lib, 3)) return 1;
  const int64_t list = int64_t{32} * count;
  hpxxchg_t x;
  hs_rc_t rc = simple(lib, M_MODCL, 40 + list, [&](char *b) {
    b = putn(b, name32, 32);
    b = put32(b, selector == 1 ? 2 : 0);
    b = put32(b, static_cast<int32_t>(list));
    putn(b, names, list);
  }, &x);
  if (rc != 0) return rc;
  if ((x.severity & 2) == 0) return 0;
  hs_bodyrd_t r{reinterpret_cast<const uchar *>(x.body), x.bodylen};
  int32_t n = 0;
  const char *t = r.text(&n);
  if (!r.ok || n == 0) return HPX_RC_FAILED;
  char line[512];
  const auto k = static_cast<int32_t>(strnlen(t, static_cast<size_t>(n < 511 ? n : 511)));
  std::memcpy(line, t, static_cast<size_t>(k));
  line[k] = '\0';
  hstprint("%1z%s.", line);
  return 2;
}

hs_rc_t hpxdelcl(hpxoper_t *op, const char *name32, int32_t count, int32_t listlen, const char *list,
                 int32_t *textlen, char **text) {
  hpxlib_t *lib = libof(op);
  if (lib == nullptr || listlen < 0) return HPX_RC_FAILED;
  hpxxchg_t x;
  hs_rc_t rc = simple(lib, M_DELCL, 40 + int64_t{listlen}, [&](char *b) {
    b = putn(b, name32, 32);
    b = put32(b, count);
    b = put32(b, listlen);
    putn(b, list, listlen);
  }, &x);
  if (rc != 0) return rc;
  if ((x.severity & 2) != 0) return hpxxerror(&x);
  return hpxcltext(&x, 0, text, textlen, 0x2004, 0);
}

hs_rc_t hpxrepcl(hpxoper_t *op, const char *name32, int32_t pairs, int32_t oldlen, const char *oldlist,
                 int32_t newlen, const char *newlist, int32_t *, char **) {
  hpxlib_t *lib = libof(op);
  if (lib == nullptr || oldlen < 0 || newlen < 0) return HPX_RC_FAILED;
  hpxxchg_t x;
  hs_rc_t rc = simple(lib, M_REPCL, 44 + int64_t{oldlen} + newlen, [&](char *b) {
    b = putn(b, name32, 32);
    b = put32(b, pairs);
    b = put32(b, oldlen);
    b = putn(b, oldlist, oldlen);
    b = put32(b, newlen);
    putn(b, newlist, newlen);
  }, &x);
  return rc != 0 ? rc : hpxxerror(&x);
}

hs_rc_t hpxfixmem(hpxoper_t *op, const char *name32, int32_t *, char **) {
  hpxlib_t *lib = libof(op);
  if (lib == nullptr) return HPX_RC_FAILED;
  hpxxchg_t x;
  hs_rc_t rc = simple(lib, M_FIXMEM, 32, [&](char *b) { putn(b, name32, 32); }, &x);
  return rc != 0 ? rc : hpxxerror(&x);
}

hs_rc_t hpxhetrunc(hpxoper_t *op, const char *name32) {
  hpxlib_t *lib = libof(op);
  if (lib == nullptr) return HPX_RC_FAILED;
  char key[256];
  int32_t n = 0;
  if (mcgetmacvar("VORNEKEY", key, sizeof key, &n) != 0 || n < 0) n = 0;
  if (n > KEYAREA) {
    // The key area holds 40 bytes: a longer key would truncate under another key than the one given.
    volatile char *w = key;
    for (size_t i = 0; i < sizeof key; ++i) w[i] = 0;
    hstprint("%%1zThe encryption key of the member is longer than 40 characters.");
    return HPX_RC_FAILED;
  }
  hpxxchg_t x;
  hs_rc_t rc = simple(lib, M_HETRUNC, 76, [&](char *b) {
    b = putn(b, name32, 32);
    b = put32(b, n);
    std::memset(b, 0, KEYAREA);
    putn(b, key, n);
  }, &x);
  // Neither the key's copy nor the sent frame keeps the key.
  volatile char *w = key;
  for (size_t i = 0; i < sizeof key; ++i) w[i] = 0;
  if (lib->sock != nullptr && lib->sock->frame != nullptr && lib->sock->framecap >= 92) {
    volatile char *f = lib->sock->frame + 52;
    for (int i = 0; i < KEYAREA; ++i) f[i] = 0;
  }
  return rc != 0 ? rc : hpxxerror(&x);
}
