// The grid cluster listing (one reply for the cluster, then one a member, every count and length bounded
// by its reply before anything is sized by it) and the library's grid node listing, which asks nothing of
// the server.
#include "hpxlistclgrd.h"

#include <cstdio>
#include <cstring>

#include "hpxcrtcl.h"
#include "hpxdsock.h"
#include "hpxlib.h"
#include "hpxoper.h"
#include "hpxxchg.h"
#include "hsbodyrd.h"
#include "hstserv.h"
#include "mcnctx.h"
#include "mcutil.h"

namespace {

using uchar = unsigned char;

constexpr int32_t M_LISTCLGRD = 108;
constexpr int32_t ENTRYMIN = 32 + 4 + 5 * 4 + 4;  // the least body of a member reply

// A module-pool copy of n bytes (none for n 0): false when memory runs out.
bool textcopy(const void *p, int32_t n, char **out, int32_t *len) {
  *out = nullptr;
  *len = n;
  if (n <= 0) {
    *len = 0;
    return true;
  }
  *out = static_cast<char *>(mcalloc(mcnctx()->pool, static_cast<size_t>(n), 4));
  if (*out == nullptr) return false;
  std::memcpy(*out, p, static_cast<size_t>(n));
  return true;
}

// A listing record and n zeroed entries from the result pool, or null.
hpxgrdlst_t *newlist(int32_t n) {
  mcnpool_t *pool = mcnctx()->pool2;
  auto *l = static_cast<hpxgrdlst_t *>(mcalloc(pool, sizeof(hpxgrdlst_t), 0x2006));
  auto *e = static_cast<hpxgrdent_t *>(mcalloc(pool, sizeof(hpxgrdent_t) * static_cast<size_t>(n > 0 ? n : 1), 0x2006));
  if (l == nullptr || e == nullptr) {
    if (l != nullptr) mcfree(pool, l);
    if (e != nullptr) mcfree(pool, e);
    return nullptr;
  }
  std::memset(l, 0, sizeof *l);
  std::memset(e, 0, sizeof(hpxgrdent_t) * static_cast<size_t>(n > 0 ? n : 1));
  l->ents = e;
  return l;
}

hs_rc_t badreply() {
  hstmsg(611, 75);
  return HPX_RC_FAILED;
}

// One member reply into its entry.
hs_rc_t entry(const hpxxchg_t &x, hpxgrdent_t *e) {
  hs_bodyrd_t r{reinterpret_cast<const uchar *>(x.body), x.bodylen};
  const uchar *name = r.bytes(32);
  const int32_t nloc = r.i32();
  int32_t len[5] = {};
  const char *part[5] = {};
  for (int i = 0; i < 5; ++i) part[i] = r.text(&len[i]);
  const int32_t final = r.i32();
  if (!r.ok) return badreply();
  std::memcpy(e->name, name, 32);
  e->nloc = nloc;
  if (!textcopy(part[0], len[0], &e->domain, &e->domainlen) || !textcopy(part[1], len[1], &e->serv, &e->servlen) ||
      !textcopy(part[2], len[2], &e->host, &e->hostlen) || !textcopy(part[3], len[3], &e->path, &e->pathlen))
    return HPX_RC_NOMEM;
  e->fifthlen = len[4];
  e->final = final;
  return 0;
}

}  // namespace

void hpxgrdlstfree(hpxgrdlst_t *l) {
  if (l == nullptr) return;
  mcnpool_t *mod = mcnctx()->pool;
  auto drop = [mod](char *p) {
    if (p != nullptr) mcfree(mod, p);
  };
  for (int32_t i = 0; i < l->count && l->ents != nullptr; ++i) {
    hpxgrdent_t &e = l->ents[i];
    drop(e.domain);
    drop(e.serv);
    drop(e.host);
    drop(e.path);
  }
  drop(l->path);
  if (l->ents != nullptr) mcfree(mcnctx()->pool2, l->ents);
  mcfree(mcnctx()->pool2, l);
}

hs_rc_t hpxlistclgrd(const hpxgrdreq_t *req, const char *name32, hpxgrdlst_t **out) {
  if (out == nullptr) return HPX_RC_FAILED;
  *out = nullptr;
  hpxlib_t *lib = req != nullptr ? req->lib : nullptr;
  if (lib == nullptr || name32 == nullptr) return HPX_RC_FAILED;
  hpxxchg_t x;
  hs_rc_t rc = 0;
  char *b = hpxclbegin(lib, &x, lib->libid, 32, &rc);
  if (b == nullptr) return rc;
  std::memcpy(b, name32, 32);
  if ((rc = hpxxdo(&x, M_LISTCLGRD)) != 0) return rc;
  if ((x.severity & 2) != 0) return hpxxerror(&x);
  hs_bodyrd_t r{reinterpret_cast<const uchar *>(x.body), x.bodylen};
  const uchar *name = r.bytes(32);
  const int32_t n = r.i32();
  const int32_t w1 = r.i32();
  const int32_t w2 = r.i32();
  int32_t skip = 0;
  r.text(&skip);
  r.text(&skip);
  if (!r.ok || n < 0) return badreply();
  if (n == 0) return HPX_RC_FAILED;
  // Each member comes in a reply of its own: a count the connection cannot carry is refused unsized.
  if (n > HPX_XCHGMAX / (20 + ENTRYMIN)) return badreply();
  hpxgrdlst_t *l = newlist(n);
  if (l == nullptr) return HPX_RC_NOMEM;
  std::memcpy(l->name, name, 32);
  l->word1 = w1;
  l->word2 = w2;
  for (int32_t i = 0; i < n; ++i) {
    l->count = i;
    if ((rc = hpxxrecv(&x)) == 0 && (x.severity & 2) != 0) rc = hpxxerror(&x);
    if (rc == 0) {
      rc = entry(x, &l->ents[i]);
      l->count = i + 1;  // the entry's texts copied so far are freed with the listing
    }
    if (rc != 0) {
      hpxgrdlstfree(l);
      return rc;
    }
  }
  l->count = n;
  *out = l;
  return 0;
}

hs_rc_t hpxoplistbuf(hpxoper_t *op, void *, hpxgrdlst_t **out) {
  if (out == nullptr) return HPX_RC_FAILED;
  *out = nullptr;
  hpxlib_t *lib = op != nullptr ? op->lib : nullptr;
  if (lib == nullptr) return HPX_RC_FAILED;
  const int32_t n = lib->members != nullptr ? lib->nmembers : 0;
  if (n <= 0) return 1;
  hpxgrdlst_t *l = newlist(n);
  if (l == nullptr) return HPX_RC_NOMEM;
  bool ok = textcopy(lib->srvpath, lib->srvpath != nullptr ? lib->srvpathlen : 0, &l->path, &l->pathlen);
  l->count = n;
  for (int32_t i = 0; i < n && ok; ++i) {
    const hpxgrident_t *g = lib->members[i];
    hpxgrdent_t &e = l->ents[i];
    if (g == nullptr) continue;
    ok = textcopy(g->text[0], g->text[0] != nullptr ? g->textlen[0] : 0, &e.domain, &e.domainlen) &&
         textcopy(g->name, g->name != nullptr ? g->namelen : 0, &e.host, &e.hostlen) &&
         textcopy(g->text[1], g->text[1] != nullptr ? g->textlen[1] : 0, &e.path, &e.pathlen);
    if (ok && g->value != 0) {
      // The service port as text in an 8-byte block.
      e.serv = static_cast<char *>(mcalloc(mcnctx()->pool, 8, 6));
      ok = e.serv != nullptr;
      if (ok) {
        char t[16];
        const int k = std::snprintf(t, sizeof t, "%d", g->value);
        e.servlen = k < 8 ? k : 8;
        std::memcpy(e.serv, t, static_cast<size_t>(e.servlen));
      }
    }
  }
  if (!ok) {
    hpxgrdlstfree(l);
    return HPX_RC_NOMEM;
  }
  *out = l;
  return 0;
}

hs_rc_t hpxopresult(hpxoper_t *op, void **out) {
  if (out == nullptr) return HPX_RC_FAILED;
  *out = op != nullptr && op->lib != nullptr ? static_cast<void *>(op->lib->members) : nullptr;
  return 0;
}
