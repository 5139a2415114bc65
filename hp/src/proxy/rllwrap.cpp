// The record-level lock layer: the layer state with its index hooks, libraries shared by path, members
// shared by name with one storage handle per member, the open, reopen and close of members, and the
// sharing locks by which a thread keeps a member's access lock across calls.
#include "rllwrap.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "dafprim.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "hsmempool.h"

namespace {

struct rl_global_t {
  hs_holder_t lock;     // the layer lock: the library list
  rl_shrlib_t *libs;
  int32_t threads;      // passed to every index append
  uint32_t options;     // bit 0: a fatal sharing-lock error aborts
};
rl_global_t *g_rl = nullptr;

void assert_line(int line) { hslog("Assertion failed: %s/%d\n", "rllwrap", line); }

}  // namespace

hs_rc_t rlinit(const int32_t config[2]) {
  static hs_holder_t once = [] {
    hs_holder_t l = nullptr;
    hsmutexinit(&l, nullptr, "rl_init");
    return l;
  }();
  if (once == nullptr) return RL_RC_NOSTATE;
  hslock(&once);
  hs_rc_t rc = 0;
  if (g_rl == nullptr) {
    auto *g = static_cast<rl_global_t *>(hsmemcal(1, sizeof(rl_global_t)));
    if (g == nullptr || hsmutexinit(&g->lock, nullptr, "rl_layer") != 0) {
      hsmemfre(g);
      rc = RL_RC_NOSTATE;
    } else {
      g->threads = config != nullptr ? config[0] : 1;
      g->options = config != nullptr ? static_cast<uint32_t>(config[1]) : 0;
      g_rl = g;
    }
  }
  hsunlock(&once);
  return rc;
}

int32_t rlthreads(void) { return g_rl != nullptr && g_rl->threads > 0 ? g_rl->threads : 1; }

namespace {
// A library object is a shared library when its close slot is the layer's.
rl_shrlib_t *shared(void *lib) {
  auto *s = static_cast<rl_shrlib_t *>(lib);
  return lib != nullptr && s->ops.frlib == rllibclose ? s : nullptr;
}
}  // namespace

da_lib_t *rlstorelib(void *lib) {
  if (lib == nullptr) return nullptr;
  if (rl_shrlib_t *s = shared(lib)) return s->store;
  return static_cast<da_lib_t *>(lib);
}

const char *rllibident(void *lib) {
  if (lib == nullptr) return "";
  if (rl_shrlib_t *s = shared(lib)) return s->ident != nullptr ? s->ident : s->path;
  return static_cast<da_lib_t *>(lib)->primary.text.c_str();
}

hs_rc_t rldiropen(void *lib, uint32_t flags, da_dirlist_t **out) {
  if (rl_shrlib_t *s = shared(lib)) return s->ops.diropen(s, flags, out);
  return dadiropen(static_cast<da_lib_t *>(lib), flags, out);
}

hs_rc_t rldirnext(void *lib, da_dirlist_t *list, da_memname_t *name, char type[8], char *owner, int32_t *ownerlen,
                  uint32_t *info, int32_t *level) {
  if (rl_shrlib_t *s = shared(lib)) return s->ops.dirnext(s, list, name, type, owner, ownerlen, info, level);
  return dadirnext(static_cast<da_lib_t *>(lib), list, name, type, owner, ownerlen, info, level);
}

hs_rc_t rldirclose(void *lib, da_dirlist_t *list) {
  if (rl_shrlib_t *s = shared(lib)) return s->ops.dirclose(s, list);
  return dadirclose(static_cast<da_lib_t *>(lib), list);
}

hs_rc_t rlmdfren(void *lib, const da_memname_t *oldname, const char oldtype[8], const da_memname_t *newname,
                 const char newtype[8], mdf_encparms *access) {
  if (rl_shrlib_t *s = shared(lib)) return s->ops.mdfren(s, oldname, oldtype, newname, newtype, access);
  return damdfren(static_cast<da_lib_t *>(lib), oldname, oldtype, newname, newtype, access);
}

hs_rc_t rlmdfdel(void *lib, const da_memname_t *name, const char type[8], mdf_encparms *access) {
  if (rl_shrlib_t *s = shared(lib)) return s->ops.mdfdel(s, name, type, access);
  return damdfdel(static_cast<da_lib_t *>(lib), name, type, access);
}

hs_rc_t rlmemqry(void *lib, const da_memname_t *name, const char type[8], uint32_t flags, char *owner,
                 int32_t *ownerlen, int32_t *level, mdf_encparms *access, uint32_t *info, char *acctext,
                 int32_t *acclen) {
  if (rl_shrlib_t *s = shared(lib))
    return s->ops.memqry(s, name, type, flags, owner, ownerlen, level, access, info, acctext, acclen);
  return damemqry(static_cast<da_lib_t *>(lib), name, type, flags, owner, ownerlen, level, access, info, acctext,
                  acclen);
}

hs_rc_t rloputil(void *lib, void *name, const char *type8, da_owner_t *owner, uint32_t flags, da_util_t **out) {
  if (rl_shrlib_t *s = shared(lib)) return s->ops.oputil(s, name, type8, owner, flags, out);
  return daoputil(static_cast<da_lib_t *>(lib), name, type8, owner, flags, out);
}

namespace {
// The layer's level of a lock asked in storage's terms: an update lock without the share flag makes its
// owner the member's only user (level 1), as storage's update lock keeps other tasks out.
int lklevel(int kind, uint32_t flags) { return kind == 2 && (flags & DA_LKF_SHARE) == 0 ? 1 : 0; }
}  // namespace

hs_rc_t rllkmem(void *lib, const void *name, const char type[8], int openkind, int kind, uint32_t task,
                uint32_t flags, void **out, int *holder, const mdf_encparms *enc) {
  *out = nullptr;
  if (holder != nullptr) *holder = 0;
  if (rl_shrlib_t *s = shared(lib)) {
    rl_memlock_t *rec = nullptr;
    const hs_rc_t rc = s->ops.lkmem(s, name, type, lklevel(kind, flags), kind, task, 0, &rec, holder, enc);
    if (rc == 0) *out = rec;
    return rc;
  }
  da_lock_t *rec = nullptr;
  const hs_rc_t rc = dalkmem(static_cast<da_lib_t *>(lib), name, type, openkind, kind, task, flags, &rec, holder, enc);
  if (rc >= 0) *out = rec;
  return rc;
}

hs_rc_t rlunlkmem(void *lib, void *lock, int kind, uint32_t task) {
  if (lock == nullptr) return 0;
  if (rl_shrlib_t *s = shared(lib)) return s->ops.unlkmem(s, static_cast<rl_memlock_t *>(lock), 0, kind, task);
  return daunlkmem(static_cast<da_lib_t *>(lib), static_cast<da_lock_t *>(lock), 0, kind, task);
}

hs_rc_t rlrelkmem(void *lib, void *lock, int openkind, int oldkind, int newkind, uint32_t task, uint32_t flags,
                  int *holder) {
  if (holder != nullptr) *holder = 0;
  if (rl_shrlib_t *s = shared(lib))
    return s->ops.relkmem(s, static_cast<rl_memlock_t *>(lock), lklevel(newkind, flags), oldkind, newkind, task,
                          nullptr, holder);
  return darelkmem(static_cast<da_lib_t *>(lib), static_cast<da_lock_t *>(lock), openkind, oldkind, newkind, task,
                   nullptr, holder);
}

da_lock_t *rlstorelock(void *lib, void *lock) { return shared(lib) != nullptr ? nullptr : static_cast<da_lock_t *>(lock); }

// ---- libraries -----------------------------------------------------------------------------------------

hs_rc_t rllibclose(rl_shrlib_t *lib) {
  if (lib == nullptr || g_rl == nullptr) return HSTRACE(RL_RC_BADARG);
  hslock(&g_rl->lock);
  if (--lib->refcnt <= 0) {
    if (lib->prev != nullptr) lib->prev->next = lib->next;
    else g_rl->libs = lib->next;
    if (lib->next != nullptr) lib->next->prev = lib->prev;
    hs_rc_t rc = dafrlib(lib->store);
    if (rc < 0) hslog("rllibclose: Library close failed: Reason=%s\n", hserrtxt(rc));
    hslockdel(&lib->lock);
    if (lib->ident != lib->path) hsmemfre(lib->ident);
    hsmemfre(lib->path);
    hsmemfre(lib);
  }
  hsunlock(&g_rl->lock);
  return 0;
}

namespace {

bool name_equal(const char *a, int alen, const char *b, int blen) {
  if (alen != blen) return false;
  for (int i = 0; i < alen; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const char kData[8] = {'D', 'A', 'T', 'A', ' ', ' ', ' ', ' '};

// ---- forwarded library operations ----------------------------------------------------------------------

hs_rc_t lib_diropen(rl_shrlib_t *lib, uint32_t, da_dirlist_t **out) { return dadiropen(lib->store, 0, out); }

hs_rc_t lib_dirnext(rl_shrlib_t *lib, da_dirlist_t *list, da_memname_t *name, char type[8], char *owner,
                    int32_t *ownerlen, uint32_t *info, int32_t *level) {
  hslock(&lib->lock);
  hs_rc_t rc = dadirnext(lib->store, list, name, type, owner, ownerlen, info, level);
  hsunlock(&lib->lock);
  return rc;
}

hs_rc_t lib_dirclose(rl_shrlib_t *lib, da_dirlist_t *list) { return dadirclose(lib->store, list); }

hs_rc_t lib_memqry(rl_shrlib_t *lib, const da_memname_t *name, const char type[8], uint32_t flags, char *owner,
                   int32_t *ownerlen, int32_t *level, mdf_encparms *access, uint32_t *info, char *acctext,
                   int32_t *acclen) {
  hslock(&lib->lock);
  hs_rc_t rc = damemqry(lib->store, name, type, flags, owner, ownerlen, level, access, info, acctext, acclen);
  hsunlock(&lib->lock);
  return rc;
}

hs_rc_t lib_mdfren(rl_shrlib_t *lib, const da_memname_t *oldname, const char oldtype[8], const da_memname_t *newname,
                   const char newtype[8], mdf_encparms *access) {
  hslock(&lib->lock);
  hs_rc_t rc = damdfren(lib->store, oldname, oldtype, newname, newtype, access);
  hsunlock(&lib->lock);
  return rc;
}

// A member another connection has open, or a utility file some caller has open, is not deleted.
hs_rc_t lib_mdfdel(rl_shrlib_t *lib, const da_memname_t *name, const char type[8], mdf_encparms *access) {
  hslock(&lib->lock);
  hs_rc_t rc = 0;
  if (std::memcmp(type, kData, 8) == 0) {
    for (rl_shrfid_t *m = lib->members; m != nullptr; m = m->next)
      if (name_equal(m->req->name, m->req->namelen, name->name, name->len)) rc = RL_RC_INUSE;
  } else {
    for (rl_shrutl_t *u = lib->utils; u != nullptr; u = u->next)
      if (name_equal(u->name, u->namelen, name->name, name->len) && std::memcmp(u->type, type, 8) == 0)
        rc = RL_RC_INUSE;
  }
  if (rc == 0) rc = damdfdel(lib->store, name, type, access);
  hsunlock(&lib->lock);
  return rc;
}

hs_rc_t lib_optemp(rl_shrlib_t *lib, uint32_t flags, da_fd_t **out) { return daoptemp(lib->store, flags, out); }

}  // namespace

hs_rc_t rllibopen(da_libparm_t *req, rl_shrlib_t **out) {
  *out = nullptr;
  if (g_rl == nullptr) return HSTRACE(RL_RC_NOSTATE);
  if (req == nullptr || req->path.empty()) return HSTRACE(RL_RC_BADARG);
  const std::string path = dafp_pathnorm(req->path);
  hslock(&g_rl->lock);
  rl_shrlib_t *last = nullptr;
  for (rl_shrlib_t *l = g_rl->libs; l != nullptr; l = l->next) {
    last = l;
    if (static_cast<size_t>(l->pathlen) == path.size() && std::memcmp(l->path, path.data(), path.size()) == 0) {
      ++l->refcnt;
      hsunlock(&g_rl->lock);
      *out = l;
      return 0;
    }
  }
  auto *l = static_cast<rl_shrlib_t *>(hsmemcal(1, sizeof(rl_shrlib_t)));
  char *p = static_cast<char *>(hsmemget(path.size() + 1));
  if (l == nullptr || p == nullptr || hsmutexinit(&l->lock, nullptr, "rl_library") != 0) {
    hsmemfre(l);
    hsmemfre(p);
    hsunlock(&g_rl->lock);
    return HSTRACE(RL_RC_NOMEM);
  }
  std::memcpy(p, path.data(), path.size() + 1);
  l->path = p;
  l->pathlen = static_cast<int32_t>(path.size());
  l->ident = p;
  l->refcnt = 1;
  hs_rc_t rc = daoplib(req, &l->store);
  if (rc < 0) {
    hslockdel(&l->lock);
    hsmemfre(p);
    hsmemfre(l);
    hsunlock(&g_rl->lock);
    return rc;
  }
  // Another spelling of the same directory (through a link) opens a library of its own; what is kept per
  // member across libraries (the explicit member locks) is matched by the directory's real path instead,
  // taken once the open has made sure the directory is there.
  if (req->hconn == nullptr) {
    if (char *real = ::realpath(p, nullptr); real != nullptr) {
      const size_t n = std::strlen(real);
      if (char *id = static_cast<char *>(hsmemget(n + 1)); id != nullptr) {
        std::memcpy(id, real, n + 1);
        l->ident = id;
      }
      std::free(real);
    }
  }
  l->ops = {rlopenfid,   rllibclose, lib_diropen, lib_dirnext, lib_dirclose, lib_memqry, lib_mdfren,
            lib_mdfdel,  rllockmem,  rlunlockmem, lib_optemp,  rlrelockmem,  rlutlopen};
  l->prev = last;
  if (last != nullptr) last->next = l;
  else g_rl->libs = l;
  hsunlock(&g_rl->lock);
  *out = l;
  return rc;
}

// ---- the access lock and sharing locks -----------------------------------------------------------------

bool rlholds(rl_fdwrap_t *w) {
  void *me = hsthrid();
  hslock(&w->wlock);
  bool found = false;
  for (rl_shrhold_t *n = w->holders; n != nullptr && !found; n = n->next) found = n->thread == me;
  hsunlock(&w->wlock);
  return found;
}

bool rlaccess(rl_fdwrap_t *w, bool exclusive) {
  if (rlholds(w)) return false;
  if (exclusive) hsrwwrlock(&w->shr->access);
  else hsrwrdlock(&w->shr->access);
  return true;
}

void rlrelease(rl_fdwrap_t *w, bool taken) {
  if (taken) hsrwunlock(&w->shr->access);
}

hs_rc_t rlsetshare(da_fid_t *fid, int mode) {
  auto *w = static_cast<rl_fdwrap_t *>(fid);
  void *me = hsthrid();
  if (mode == 1 || mode == 2) {
    hslock(&w->wlock);
    // A thread holds the access lock once for changing: a second hold over an exclusive one, or an exclusive
    // one over its own shared hold, would wait for itself, so it is refused as a storage handle refuses a
    // share mode taken over another. Shared holds over shared ones are counted.
    for (rl_shrhold_t *h = w->holders; h != nullptr; h = h->next) {
      if (h->thread == me && (mode == 2 || h->mode == 2)) {
        hsunlock(&w->wlock);
        return HSTRACE(RL_RC_BADARG);
      }
    }
    rl_shrhold_t *n = w->freeholders;
    if (n != nullptr) {
      w->freeholders = n->next;
    } else {
      n = static_cast<rl_shrhold_t *>(hsmemcal(1, sizeof(rl_shrhold_t)));
      if (n == nullptr) {
        hsunlock(&w->wlock);
        return HSTRACE(RL_RC_NOMEM);
      }
    }
    n->thread = me;
    n->mode = mode;
    // Appended at the end of the holder list.
    n->next = nullptr;
    rl_shrhold_t **p = &w->holders;
    rl_shrhold_t *prev = nullptr;
    while (*p != nullptr) {
      prev = *p;
      p = &(*p)->next;
    }
    n->prev = prev;
    *p = n;
    hsunlock(&w->wlock);
    if (mode == 1) hsrwrdlock(&w->shr->access);
    else hsrwwrlock(&w->shr->access);
    // The handle's share word says a share mode is held (as a storage handle's does), so that callers that
    // take none while one is held do not stack a second hold on the first.
    hslock(&w->wlock);
    w->shheld = mode;
    hsunlock(&w->wlock);
    return 0;
  }
  if (mode != 0) return HSTRACE(RL_RC_BADARG);
  if (!rlholds(w)) return 0;
  hslock(&w->wlock);
  rl_shrhold_t *n = w->holders;
  while (n != nullptr && n->thread != me) n = n->next;
  if (n != nullptr) {
    if (n->prev != nullptr) n->prev->next = n->next;
    else w->holders = n->next;
    if (n->next != nullptr) n->next->prev = n->prev;
    n->prev = nullptr;
    n->next = w->freeholders;
    w->freeholders = n;
  }
  if (w->holders == nullptr) w->shheld = 0;
  hsunlock(&w->wlock);
  if (n == nullptr) {
    assert_line(__LINE__);
    hslog("FATAL: Thread releasing sharing lock not owned: Table=%.*s\n", static_cast<int>(w->shr->req->namelen),
          w->shr->req->name);
    if (g_rl->options & 1) std::abort();
  }
  hsrwunlock(&w->shr->access);
  return 0;
}

// ---- members -------------------------------------------------------------------------------------------

namespace {

// Frees a shared member record made by a first open (the storage handle already closed or never opened).
void shr_free(rl_shrfid_t *m) {
  hslockdel(&m->mutex);
  hsrwdestroy(&m->access);
  delete m->req;
  m->~rl_shrfid_t();
  hsmemfre(m);
}

void wrap_free(rl_fdwrap_t *w) {
  while (w->freeholders != nullptr) {
    rl_shrhold_t *n = w->freeholders;
    w->freeholders = n->next;
    hsmemfre(n);
  }
  hslockdel(&w->wlock);
  delete[] w->privhdr;
  delete w;
}

// Sizes the caller's row buffer from the size it asked for.
void size_buffer(rl_fdwrap_t *w, da_openreq_t *req, int32_t asked) {
  const da_dshdr_t *h = w->store->hdr;
  const int64_t L = h->rowlen, K = h->rowsperblock, BL = h->blocklen;
  if (asked == 0) {
    w->rowsperbuf = w->store->rowsperbuf;
    w->bufbytes = w->store->bufbytes;
  } else if (L < 1) {
    w->rowsperbuf = 0;
    w->bufbytes = 0;
  } else {
    int64_t rows;
    if ((h->flags & 0x100003) && BL > 0) rows = std::max<int64_t>(1, asked / BL) * K;
    else rows = std::max<int64_t>(1, asked / L);
    w->rowsperbuf = static_cast<int32_t>(rows);
    w->bufbytes = static_cast<int32_t>(rows * L);
  }
  req->bufsize = w->bufbytes;
}

// Stores the request's update stamps into the shared header and writes it.
hs_rc_t store_stamps(da_fid_t *store, const da_openreq_t *req) {
  static const uint8_t zero8[8] = {};
  if (std::memcmp(req->moddt, zero8, 8) != 0) std::memcpy(store->hdr->moddt, req->moddt, 8);
  if (req->valE != -1) store->hdr->valE = req->valE;
  return DAFLUSH(store, 1);
}

}  // namespace

namespace {

// A wrapper's copy of a storage handle's public fields, with the layer's operations and index hooks.
void fill_wrapper(rl_fdwrap_t *w, da_fid_t *s) {
  w->fcb = s->fcb;
  w->lib = s->lib;
  w->mode = s->mode;
  w->kept = s->kept;
  w->hdr = s->hdr;
  w->hdrblk = s->hdrblk;
  w->owner = s->owner;
  w->flags = s->flags;
  w->level = s->level;
  w->sortinfo = s->sortinfo;
  w->ncols = s->ncols;
  w->vars = s->vars;
  w->segratio = s->segratio;
  w->segvalue = s->segvalue;
  w->cryptword = s->cryptword;
  w->strong = s->strong;
  w->cipher = s->cipher;
  w->cfcb = s->cfcb;
  w->ops = &rl_fidops;
  // The cursor, row-delete and delete-bitmap calls reach a handle through its own slots.
  w->getiocb = rl_fidops.getiocb;
  w->delobs = rl_fidops.delobs;
  w->delbmopen = rl_fidops.delbmopen;
  w->ixdisp = &rl_ixhooks;
}

// The member views of a cluster wrapper: one per member slot the cluster's information counts, each a
// wrapper of that member's storage handle with kind 4, the caller's mode, the cluster's shared record (so
// its operations take the cluster's access lock), its own wrapper lock and holder list. A slot whose member
// is not open has no view. The array has one entry more than the count.
hs_rc_t build_views(rl_fdwrap_t *w) {
  int32_t n[2] = {0, 0};
  hs_rc_t rc = DAINFO(w->store, 10, n, nullptr);
  if (rc < 0) return rc;
  const int32_t count = std::max(n[0], 0);
  w->views = new (std::nothrow) rl_fdwrap_t *[static_cast<size_t>(count) + 1]();
  if (w->views == nullptr) return HSTRACE(RL_RC_NOMEM);
  w->nviews = count;
  for (int32_t i = 0; i < count; ++i) {
    uint8_t rec[96] = {};
    std::memcpy(rec, &i, 4);
    if ((rc = DAINFO(w->store, 5, rec, nullptr)) < 0) return rc;
    da_fid_t *mf = nullptr;
    std::memcpy(&mf, rec + 64, sizeof mf);
    if (mf == nullptr) continue;
    auto *v = new (std::nothrow) rl_fdwrap_t;
    if (v == nullptr) return HSTRACE(RL_RC_NOMEM);
    fill_wrapper(v, mf);
    v->rowsperbuf = mf->rowsperbuf;
    v->bufbytes = mf->bufbytes;
    v->kind = RL_KIND_VIEW;
    v->cmode = w->cmode;
    v->shr = w->shr;
    v->store = mf;
    v->cluster = w;
    if (hsmutexinit(&v->wlock, nullptr, "rl_view") != 0) {
      delete v;
      return HSTRACE(RL_RC_NOMEM);
    }
    w->views[i] = v;
  }
  return 0;
}

// Gives back the sharing locks still listed in a wrapper (the access lock would otherwise stay taken for
// ever); the number given back.
int give_back(rl_fdwrap_t *w) {
  if (w->wlock == nullptr) return 0;
  hslock(&w->wlock);
  int given = 0;
  while (w->holders != nullptr) {
    rl_shrhold_t *n = w->holders;
    w->holders = n->next;
    n->next = w->freeholders;
    w->freeholders = n;
    ++given;
  }
  hsunlock(&w->wlock);
  for (int i = 0; i < given; ++i) hsrwunlock(&w->shr->access);
  return given;
}

}  // namespace

hs_rc_t rlopenfid(rl_shrlib_t *lib, da_openreq_t *req, const mdf_encparms *key, da_fid_t **out) {
  *out = nullptr;
  if (lib == nullptr || req == nullptr || req->namelen > 32) return HSTRACE(RL_RC_BADARG);
  auto *w = new (std::nothrow) rl_fdwrap_t;
  if (w == nullptr) return HSTRACE(RL_RC_NOMEM);
  const int32_t asked = req->bufsize;
  hslock(&lib->lock);
  rl_shrfid_t *m = lib->members;
  while (m != nullptr && !name_equal(m->req->name, m->req->namelen, req->name, req->namelen)) m = m->next;
  hs_rc_t rc = 0;
  if (m != nullptr) {
    ++m->opencnt;
    if (m->fid->hdr->flags & 0x100002) rc = DACHKKEY(m->fid, req, key);
    // An exclusive open of a member others have open would take it from under them.
    if (rc >= 0 && req->mode == 4) rc = RL_RC_INUSE;
    if (rc >= 0 && req->mode == 2) {
      hsrwwrlock(&m->access);
      rc = store_stamps(m->fid, req);
      hsrwunlock(&m->access);
    }
    if (rc < 0) {
      --m->opencnt;
      hsunlock(&lib->lock);
      delete w;
      return rc;
    }
    if (req->mode != 0) m->inputmark = 0;
  } else {
    if (req->mode == 1 && (req->options & 0x80000)) rc = RL_RC_REFUSED;
    if (rc == 0 && req->mode != 1) {
      da_memname_t name;
      name.len = req->namelen;
      std::memcpy(name.name, req->name, req->namelen);
      uint32_t info = 0;
      rc = damemqry(lib->store, &name, kData, 0, nullptr, nullptr, nullptr, nullptr, &info, nullptr, nullptr);
      // A cluster is shared through member views of its member tables; a grid cluster's members are not
      // tables of this library, so it has none and stays refused.
      if (rc == 0 && (info & 4) && (info & 0x40)) rc = RL_RC_REFUSED;
    }
    void *mem = rc == 0 ? hsmemcal(1, sizeof(rl_shrfid_t)) : nullptr;
    if (rc == 0 && mem == nullptr) rc = HSTRACE(RL_RC_NOMEM);
    if (rc < 0) {
      hsunlock(&lib->lock);
      delete w;
      return rc;
    }
    m = new (mem) rl_shrfid_t{};
    m->opencnt = 1;
    m->lib = lib;
    m->req = new (std::nothrow) da_openreq_t(*req);
    if (m->req == nullptr || hsmutexinit(&m->mutex, nullptr, "rl_member") != 0 || hsrwinit(&m->access, 0, nullptr) != 0) {
      shr_free(m);
      hsunlock(&lib->lock);
      delete w;
      return HSTRACE(RL_RC_NOMEM);
    }
    m->shmode = req->mode;
    if (req->mode == 0) {
      m->shmode = 2;
      m->req->mode = 2;
      std::memset(m->req->moddt, 0, 8);
      m->req->valE = -1.0;
      m->req->options |= 0x20;
    }
    rc = DAOPEN(lib->store, m->req, key, &m->fid);
    if (rc < 0) {
      shr_free(m);
      hsunlock(&lib->lock);
      delete w;
      return rc;
    }
    m->firstrc = rc;
    m->inputmark = req->mode == 0 ? 1 : 0;
    m->prev = nullptr;
    m->next = lib->members;
    if (lib->members != nullptr) lib->members->prev = m;
    lib->members = m;
  }
  hsunlock(&lib->lock);
  // The wrapper: the storage handle's public fields, the layer's operations and index hooks.
  da_fid_t *s = m->fid;
  fill_wrapper(w, s);
  w->cmode = req->mode;
  w->shr = m;
  w->store = s;
  // A cluster: the header's cluster flag, or the storage handle's cluster control block (the header the cluster
  // layer keeps does not carry the flag).
  w->kind = (s->hdr->flags & 0x80) || s->cfcb != nullptr ? RL_KIND_CLUSTER : RL_KIND_PLAIN;
  if (hsmutexinit(&w->wlock, nullptr, "rl_wrapper") != 0) {
    w->wlock = nullptr;
    rlclosefid(w);
    return HSTRACE(RL_RC_NOMEM);
  }
  req->level[0] = m->req->level[0];
  req->level[1] = m->req->level[1];
  if (req->mode == 1 && req->namelen == 0) {
    req->namelen = m->req->namelen;
    std::memcpy(req->name, m->req->name, 32);
  }
  size_buffer(w, req, asked);
  if (w->kind == RL_KIND_CLUSTER) {
    const hs_rc_t vrc = build_views(w);
    if (vrc < 0) {
      rlclosefid(w);
      return vrc;
    }
  }
  *out = w;
  return m->firstrc;
}

hs_rc_t rlclosefid(da_fid_t *fid) {
  auto *w = static_cast<rl_fdwrap_t *>(fid);
  rl_shrfid_t *m = w->shr;
  if (w->kind == RL_KIND_VIEW) {
    assert_line(__LINE__);
    hslog("FATAL: rlclosefid called for member FID: Table=%.*s\n", static_cast<int>(m->req->namelen), m->req->name);
    std::abort();
  }
  // Holds still listed are given back: the access lock would otherwise stay taken for ever.
  if (give_back(w) > 0) assert_line(__LINE__);
  // A cluster's member views go with it, each giving back what it still holds.
  if (w->views != nullptr) {
    for (int32_t i = 0; i < w->nviews; ++i) {
      rl_fdwrap_t *v = w->views[i];
      if (v == nullptr) continue;
      if (give_back(v) > 0) assert_line(__LINE__);
      if (v->mylayout != nullptr) {
        hslock(&m->mutex);
        dalayfree(v->mylayout);
        v->mylayout = nullptr;
        hsunlock(&m->mutex);
      }
      wrap_free(v);
    }
    delete[] w->views;
    w->views = nullptr;
    w->nviews = 0;
  }
  if (w->mylayout != nullptr) {
    hslock(&m->mutex);
    dalayfree(w->mylayout);
    w->mylayout = nullptr;
    hsunlock(&m->mutex);
  }
  rl_shrlib_t *lib = m->lib;
  hslock(&lib->lock);
  if (--m->opencnt == 0) {
    rlixcloseall(m);
    hs_rc_t rc = DACLOSE(m->fid);
    if (rc < 0) hslog("rlclosefid: Member close failed: Table=%.*s Reason=%s\n", static_cast<int>(m->req->namelen),
                      m->req->name, hserrtxt(rc));
    if (m->prev != nullptr) m->prev->next = m->next;
    else lib->members = m->next;
    if (m->next != nullptr) m->next->prev = m->prev;
    shr_free(m);
  }
  hsunlock(&lib->lock);
  wrap_free(w);
  return 0;
}

hs_rc_t rlreopen(da_fid_t *fid, da_openreq_t *req) {
  auto *w = static_cast<rl_fdwrap_t *>(fid);
  rl_shrfid_t *m = w->shr;
  rl_shrlib_t *lib = m->lib;
  const int32_t n = req->mode == 0 ? 2 : req->mode;
  hslock(&lib->lock);
  // Exclusive use of a member others have open would take it from under them.
  if (n == 4 && m->opencnt != 1) {
    hsunlock(&lib->lock);
    return RL_RC_INUSE;
  }
  hs_rc_t rc = 0;
  const bool taken = rlaccess(w, true);
  if (n == m->shmode) {
    if (req->mode4 != m->req->mode4) m->req->mode4 = req->mode4;
  } else {
    da_openreq_t saved = *m->req;
    const int32_t oldmode = m->shmode;
    *m->req = *req;
    m->req->mode = n;
    m->shmode = n;
    rc = DAREOPEN(m->fid, m->req);
    if (rc < 0) {
      m->shmode = oldmode;
      *m->req = saved;
    } else {
      w->mode = m->fid->mode;
    }
  }
  w->cmode = req->mode;
  if (rc >= 0 && (n == 2 || n == 4)) rc = store_stamps(m->fid, req);
  rlrelease(w, taken);
  hsunlock(&lib->lock);
  return rc;
}
