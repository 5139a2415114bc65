// ACL handles of the operator connections: shared library entries, the resumable scan of a library's
// resource ACLs, keys from request fields, and adds.
#include "hpacl.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "dabuf.h"
#include "dafidops.h"
#include "dariom.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "hsutil.h"
#include "sqlops.h"

namespace {

hpac_mgr_t *g_mgr = nullptr;
std::mutex g_initlock;

void copyname(char out[9], const hp_usertok_t *tok) {
  std::memset(out, 0, 9);
  hp_usertok_t c = *tok;
  if (hptokdec(&c, out) != 0) std::memset(out, 0, 9);
}

// The SQL service starts the list when an SQL environment is made and ends it at its service end.
[[maybe_unused]] const bool g_sqlhook = [] {
  sql_svchook_t *h = sqlsvchook();
  h->acinit = [] { return hpacinit(); };
  h->acterm = [] { return hpacterm(); };
  return true;
}();

void freeentry(hpac_lib_t *e) {
  if (e->resfid != nullptr) (void)DACLOSE(e->resfid);
  if (e->store != nullptr) (void)acstop(e->store);
  std::free(e->path);
  delete e;
}

}  // namespace

hs_rc_t hpacinit() {
  std::lock_guard<std::mutex> g(g_initlock);
  if (g_mgr != nullptr) return 0;
  auto *m = new (std::nothrow) hpac_mgr_t;
  if (m == nullptr) return HPAC_RC_NOMEM;
  m->head.next = m->head.prev = &m->head;
  if (hptokmake("*HXNBVF*", nullptr, &m->token) != 0) {
    delete m;
    return HPAC_RC_NOMEM;
  }
  g_mgr = m;
  return 0;
}

hpac_mgr_t *hpacmgr() { return g_mgr; }

hs_rc_t hpacterm() {
  std::lock_guard<std::mutex> g(g_initlock);
  hpac_mgr_t *m = g_mgr;
  if (m == nullptr) return 0;
  {
    // An entry on the list is one an open handle still uses (the last close frees it): the list stays.
    std::lock_guard<std::mutex> l(m->lock);
    if (m->head.next != &m->head) return HS_RC_INVALID;
  }
  g_mgr = nullptr;
  delete m;
  return 0;
}

hs_rc_t hpacopen(const char *path, const hp_usertok_t *optok, const hp_usertok_t *usertok, int32_t special,
                 hpac_hdl_t **out) {
  *out = nullptr;
  hs_rc_t rc = hpacinit();
  if (rc != 0) return rc;
  hpac_mgr_t *m = g_mgr;
  auto *h = new (std::nothrow) hpac_hdl_t;
  if (h == nullptr) return HPAC_RC_NOMEM;
  {
    std::lock_guard<std::mutex> g(m->lock);
    hpac_lib_t *e = nullptr;
    for (hpac_lib_t *p = m->head.next; p != &m->head; p = p->next)
      if (std::strcmp(p->path, path) == 0) {
        e = p;
        break;
      }
    if (e != nullptr) {
      ++e->refs;
    } else {
      e = new (std::nothrow) hpac_lib_t;
      char *copy = e != nullptr ? strdup(path) : nullptr;
      if (copy == nullptr) {
        delete e;
        delete h;
        return HPAC_RC_NOMEM;
      }
      e->path = copy;
      e->refs = 1;
      if ((rc = acstart(&e->store, path, &m->token, 0)) != 0) {
        e->store = nullptr;
        freeentry(e);
        delete h;
        return rc;
      }
      e->prev = m->head.prev;
      e->next = &m->head;
      m->head.prev->next = e;
      m->head.prev = e;
    }
    h->lib = e;
    h->store = e->store;
  }
  h->optok = *optok;
  copyname(h->opname, optok);
  h->usertok = *usertok;
  copyname(h->username, usertok);
  h->special = special;
  *out = h;
  return 0;
}

void hpacclose(hpac_hdl_t *h) {
  if (h == nullptr) return;
  if (h->cur != nullptr) (void)DAFREEIOCB(h->cur);
  daxfree(h->blk);
  hpac_mgr_t *m = g_mgr;
  hpac_lib_t *gone = nullptr;
  {
    std::lock_guard<std::mutex> g(m->lock);
    hpac_lib_t *e = h->lib;
    if (--e->refs == 0) {
      e->prev->next = e->next;
      e->next->prev = e->prev;
      gone = e;
    }
  }
  if (gone != nullptr) freeentry(gone);
  delete h;
}

namespace {

// Opens the entry's resource ACL table for reading, once: 0 with no table when the library has none.
hs_rc_t scantable(hpac_lib_t *e) {
  std::unique_lock<std::shared_mutex> g(e->lock);
  if (e->resfid != nullptr) return 0;
  da_openreq_t req;
  acsysreq(&req);
  req.namelen = 8;
  // The table layer's member names cannot hold a dot: a system table's member has "_" in its place.
  std::memcpy(req.name, AC_RESTABLE, 8);
  req.name[0] = '_';
  req.mode = AC_INPUT;
  da_fid_t *fid = nullptr;
  hs_rc_t rc = DAOPEN(e->store->tbl.lib, &req, nullptr, &fid);
  if (rc == AC_RC_NOTABLE) return 0;
  if (rc != 0) return rc;
  e->resfid = fid;
  return 0;
}

// Whether the handle's caller sees a record: an unrestricted scan sees all; otherwise the record must be the
// acting user's (or the acting user "_ALL_"), and the caller special, the record's owner, or holding CONTROL
// over it by the access decision.
bool visible(hpac_hdl_t *h, const uint8_t *row, const hp_usertok_t *owner) {
  if (h->special < 0) return true;
  const char *rowner = reinterpret_cast<const char *>(row + AC_RS_OWNER);
  if (std::memcmp(h->username, "_ALL_", 5) != 0 && std::memcmp(h->username, rowner, 8) != 0) return false;
  if (h->special > 0 || std::memcmp(h->opname, rowner, 8) == 0) return true;
  ac_store_t *s = h->store;
  int32_t v = 0;
  hs_rc_t rc;
  {
    std::lock_guard<std::mutex> g(h->lib->storelock);
    char *name = static_cast<char *>(std::malloc(static_cast<size_t>(s->w) + 1));
    if (name == nullptr) return false;
    std::memcpy(name, row + AC_RS_RESID, static_cast<size_t>(s->w));
    name[s->w] = '\0';
    rc = acaccess(s, &h->optok, owner, row[AC_RS_CLASSID], name, &v);
    std::free(name);
  }
  return rc >= 0 && (v & AC_CONTROL) != 0;
}

}  // namespace

hs_rc_t hpacscan(hpac_hdl_t *h, int32_t cls, uint32_t flags, hpac_scanfn_t fn, void *data, int32_t *count) {
  *count = 0;
  hpac_lib_t *e = h->lib;
  if (e->resfid == nullptr) {
    hs_rc_t rc = scantable(e);
    if (rc != 0) return rc;
    if (e->resfid == nullptr) return 0;  // no resource ACL table: nothing to pass
  }
  // Every row is read up to the end of its resource name, the store's width after the fixed fields: a table
  // of shorter rows (made with another width) would be read past each row, and past the block at its end.
  if (static_cast<int64_t>(e->resfid.load()->hdr->rowlen) < 40 + int64_t{h->store->w}) return AC_RC_BADREQ;
  bool restart = (flags & HPAC_SCAN_RESTART) != 0 || h->cur == nullptr || h->blk == nullptr;
  const bool excl = restart || (flags & HPAC_SCAN_EXCL) != 0;
  std::unique_lock<std::shared_mutex> xg(e->lock, std::defer_lock);
  std::shared_lock<std::shared_mutex> sg(e->lock, std::defer_lock);
  if (excl) xg.lock();
  else sg.lock();
  hs_rc_t rc = 0;
  if (h->cur == nullptr) {
    if ((rc = DAGETIOCB(e->resfid, DA_IOF_ROWPOS | DA_IOF_SEQ, &h->cur)) != 0) {
      h->cur = nullptr;
      return rc;
    }
    h->rowlen = static_cast<int32_t>(e->resfid.load()->hdr->rowlen);
    restart = true;
  }
  if (h->blk == nullptr) {
    const int32_t rows = h->rowlen > 0 && HPAC_SCAN_BLOCK / h->rowlen > 0 ? HPAC_SCAN_BLOCK / h->rowlen : 1;
    int32_t size = 0;
    if ((rc = dabufvec(h->rowlen, rows, 1, 1, &h->blk, &size)) != 0) {
      h->blk = nullptr;
      return rc;
    }
    if ((rc = DASETBUF(h->cur, h->blk, size)) != 0) {
      daxfree(h->blk);
      h->blk = nullptr;
      return rc;
    }
    restart = true;
  }
  if (restart) {
    if ((rc = DASETLOC(h->cur, 1)) != 0) return rc;
    h->left = 0;
  }
  const int32_t L = h->rowlen;
  for (;;) {
    if (h->left <= 0) {
      h->blk[0].count = 0;
      h->blk[0].pos = -1;
      rc = DAREADV(h->cur, 1);
      const int32_t n = h->blk[0].count;
      if (rc != 0 && rc != DA_RC_ENDTAB) return rc;
      if (n <= 0) return 0;  // end of the table
      h->left = n;
      h->row = static_cast<uint8_t *>(h->blk[0].buf);
    }
    const uint8_t *r = h->row;
    if (cls < 0 || r[AC_RS_CLASSID] == static_cast<uint8_t>(cls)) {
      hp_usertok_t owner{};
      if ((rc = hptokmake(reinterpret_cast<const char *>(r + AC_RS_OWNER),
                          reinterpret_cast<const char *>(r + AC_RS_GROUP), &owner)) != 0)
        return rc;
      if (visible(h, r, &owner)) {
        // A stopping callback leaves its row the current one, so the next scan starts with it.
        if ((rc = fn(data, h, r, &owner)) != 0) return rc;
        ++*count;
      }
    }
    h->row += L;
    --h->left;
  }
}

int32_t hpacwire(uint8_t b) {
  return ((b & AC_READ) ? 1 : 8) | ((b & AC_WRITE) ? 2 : 16) | ((b & AC_MODIFY) ? 4 : 32) |
         ((b & AC_CONTROL) ? 64 : 128) | ((b & AC_UNIV) ? 65536 : 0);
}

// The length of a 32-byte name field without its padding: clients pad with blanks or with zero bytes.
static int32_t namelen(const char name[32]) {
  int32_t n = 32;
  while (n > 0 && (name[n - 1] == ' ' || name[n - 1] == '\0')) --n;
  return n;
}

int32_t hpacmkkey(int32_t cls, const char name[32], const char memtype[8], const char name2[32], char *key,
                  int32_t *wild) {
  *wild = 0;
  const int32_t len1 = namelen(name);
  const bool all1 = len1 == 5 && std::memcmp(name, "_ALL_", 5) == 0;
  if (cls != AC_KIND_COLUMN) {
    if (all1) {
      *wild = 1;
      return 0;
    }
    return acpkres(name, len1, memtype, key);
  }
  const int32_t len2 = namelen(name2);
  const bool all2 = len2 == 5 && std::memcmp(name2, "_ALL_", 5) == 0;
  if (all1 && all2) return 0;
  if (all1) *wild |= 1;
  if (all2) *wild |= 2;
  return acpkpro(name, len1, memtype, name2, len2, key);
}

void hpacunkey(int32_t cls, const char *key, char name[32], char memtype[8], char name2[32]) {
  char a[AC_NAMEMAX], b[AC_NAMEMAX];
  int32_t al = 0, bl = 0;
  std::memset(name, ' ', 32);
  std::memset(name2, ' ', 32);
  if (cls == AC_KIND_COLUMN) {
    acunpkpro(key, a, &al, memtype, b, &bl);
    std::memcpy(name2, b, static_cast<size_t>(bl));
  } else {
    acunpkres(key, a, &al, memtype);
  }
  std::memcpy(name, a, static_cast<size_t>(al));
}

int hpacmatch(int32_t cls, int32_t wild, const char *reqkey, int32_t keylen, const char *stored) {
  if (wild == 0) return std::memcmp(reqkey, stored, static_cast<size_t>(keylen)) == 0;
  char rn[AC_NAMEMAX], rn2[AC_NAMEMAX], sn[AC_NAMEMAX], sn2[AC_NAMEMAX], rt[8], st[8];
  int32_t rl = 0, rl2 = 0, sl = 0, sl2 = 0;
  if (cls == AC_KIND_COLUMN) {
    acunpkpro(reqkey, rn, &rl, rt, rn2, &rl2);
    acunpkpro(stored, sn, &sl, st, sn2, &sl2);
  } else {
    acunpkres(reqkey, rn, &rl, rt);
    acunpkres(stored, sn, &sl, st);
  }
  if (std::memcmp(rt, st, 8) != 0) return 0;
  if ((wild & 1) == 0 && (rl != sl || hsmemicmp(rn, sn, static_cast<size_t>(rl)) != 0)) return 0;
  if (cls == AC_KIND_COLUMN && (wild & 2) == 0 && (rl2 != sl2 || hsmemicmp(rn2, sn2, static_cast<size_t>(rl2)) != 0))
    return 0;
  return 1;
}

int hpacsameuser(const hp_usertok_t *a, const hp_usertok_t *b) {
  char x[8], y[8];
  if (hptokdec(a, x) != 0 || hptokdec(b, y) != 0) return 0;
  return std::memcmp(x, y, 8) == 0;
}

void hpacerr(const hpac_hdl_t *h, const char *text, hs_rc_t status) {
  hslog("%s: User=%s Lib=%s Reason=%s\n", text, h->username, h->lib->path, hserrtxt(status));
}

hs_rc_t hpacadd(hpac_hdl_t *h, int32_t cls, const char *key, int32_t word, int32_t gword) {
  std::unique_lock<std::shared_mutex> g(h->lib->lock);
  const auto k = static_cast<uint8_t>(cls);
  hs_rc_t rc = acrsexists(h->store, &h->usertok, &h->usertok, k, key);
  if (rc != 0) return rc;
  rc = acrsapd(h->store, &h->usertok, &h->usertok, k, key, word, gword);
  if (rc != 0) hslog("hpacadd: acrsapd failed: Lib=%s Resid=%s Reason=%s\n", h->lib->path, key, hserrtxt(rc));
  return rc;
}

hs_rc_t hpacaddmodel(hpac_hdl_t *h, int32_t cls, const char *key, const char *model) {
  std::unique_lock<std::shared_mutex> g(h->lib->lock);
  const auto k = static_cast<uint8_t>(cls);
  ac_store_t *s = h->store;
  hs_rc_t rc = acrsexists(s, &h->usertok, &h->usertok, k, key);
  if (rc != 0) return rc;
  uint8_t p = 0, gp = 0;
  char grp[8];
  rc = acrsunv(s, &h->usertok, &h->usertok, k, model, &p, grp, &gp);
  if (rc == AC_RC_NOACL) return HPAC_RC_NOMODEL;
  if (rc != 0) {
    hslog("hpacaddmodel: acrsunv failed: Lib=%s Resid=%s Reason=%s\n", h->lib->path, model, hserrtxt(rc));
    return rc;
  }
  rc = acrsapd(s, &h->usertok, &h->usertok, k, key, hpacwire(p), hpacwire(gp));
  if (rc != 0) {
    hslog("hpacaddmodel: acrsapd failed: Lib=%s Resid=%s Reason=%s\n", h->lib->path, key, hserrtxt(rc));
    return rc;
  }
  uint8_t *b = nullptr;
  rc = acprget(s, &h->usertok, &h->usertok, k, model, &b);
  if (rc == AC_RC_NOACL) return 0;  // no profile entries to copy
  if (rc != 0) {
    // The resource ACL is in place but the model's profile entries could not be read: a copy in part.
    hpacerr(h, "hpacaddmodel: acprget failed", rc);
    return HPAC_RC_PARTIAL;
  }
  int32_t n = 0;
  std::memcpy(&n, b, 4);
  hs_rc_t out = 0;
  for (int32_t i = 0; i < n; ++i) {
    char user[9] = {};
    std::memcpy(user, b + 8 + i * 9, 8);
    rc = acprapd(s, &h->usertok, &h->usertok, k, key, user, hpacwire(b[8 + i * 9 + 8]));
    if (rc != 0) {
      hslog("hpacaddmodel: acprapd failed: Lib=%s Resid=%s User=%s Reason=%s\n", h->lib->path, key, user,
            hserrtxt(rc));
      out = HPAC_RC_PARTIAL;
      break;
    }
  }
  std::free(b);
  return out;
}
