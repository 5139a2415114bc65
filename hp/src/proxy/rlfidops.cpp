// The operations of the record-level layer's wrappers: the table wrapper's 27 slots (each forwarding to the
// shared storage handle under the member's access lock, with mode checks, per-caller views and the
// caller's own layout), the shared index update handles with their wrappers, the index read wrappers, the
// shared utility files with their wrappers, and hpstrpset.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "dacdfgrid.h"
#include "daidx.h"
#include "dalaycache.h"
#include "dastrpset.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "hsmempool.h"
#include "rllwrap.h"

namespace {

void assert_line(int line) { hslog("Assertion failed: %s/%d\n", "rlfidops", line); }

rl_fdwrap_t *W(da_fid_t *f) { return static_cast<rl_fdwrap_t *>(f); }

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

// Runs `call` on the storage handle under the access lock in the given mode (unless the calling thread
// holds it through a sharing lock).
template <class F>
auto under(rl_fdwrap_t *w, bool exclusive, F call) {
  const bool taken = rlaccess(w, exclusive);
  auto rc = call(w->store);
  rlrelease(w, taken);
  return rc;
}

// ---- the table wrapper's slots -------------------------------------------------------------------------

hs_rc_t t_flush(da_fid_t *f, uint32_t flags) {
  // The grid values set the grid membership of the shared storage table in place of a flush.
  if (flags == 999 || static_cast<int32_t>(flags) == -999)
    return under(W(f), true, [&](da_fid_t *s) { return dasetgrid(s, static_cast<int32_t>(flags)); });
  return under(W(f), true, [&](da_fid_t *s) { return DAFLUSH(s, flags); });
}

hs_rc_t t_unsupported(da_fid_t *) { return RL_RC_UNSUPP; }

hs_rc_t t_defvars(da_fid_t *f, int32_t n, const da_namestr_t *descs) {
  rl_fdwrap_t *w = W(f);
  if (w->cmode != 1 && w->cmode != 4) return RL_RC_BADARG;
  // The columns go to the shared metadata file: readers of other connections stay away meanwhile.
  hs_rc_t rc = under(w, true, [&](da_fid_t *s) { return DADEFVARS(s, n, descs); });
  if (rc >= 0) {
    w->ncols = w->store->ncols;
    w->vars = w->store->vars;
    w->rowsperbuf = w->store->rowsperbuf;
    w->bufbytes = w->store->bufbytes;
  }
  return rc;
}

hs_rc_t t_getiocb(da_fid_t *f, uint32_t flags, da_iocb_t **out) {
  return under(W(f), false, [&](da_fid_t *s) { return DAGETIOCB(s, flags, out); });
}

hs_rc_t t_creidx(da_fid_t *f, const da_idxname_t *name, uint32_t flags, int32_t ncols, const int32_t *cols) {
  rl_fdwrap_t *w = W(f);
  if (w->cmode != 4) return RL_RC_UNSUPP;
  return DACREIDX(w->store, name, flags, ncols, cols);
}

hs_rc_t t_dropidx(da_fid_t *f, const char *name, int namelen, uint32_t flags) {
  rl_fdwrap_t *w = W(f);
  if (w->cmode != 4) return RL_RC_UNSUPP;
  return DADROPIDX(w->store, name, namelen, flags);
}

hs_rc_t t_renidx(da_fid_t *, const char *, int, const char *, int, uint32_t) { return RL_RC_UNSUPP; }

hs_rc_t t_openidx(da_fid_t *f, const char *name, int namelen, uint32_t flags, da_ixh_t **out) {
  rl_fdwrap_t *w = W(f);
  if (w->shr->shmode == 2) flags |= 0x10;
  return DAOPENIDX(w->store, name, namelen, flags, out);
}

hs_rc_t t_idxinfo(da_fid_t *f, int32_t column, int32_t *count, da_icbpub_t *const **list) {
  rl_fdwrap_t *w = W(f);
  da_layent_t *lay = w->mylayout;
  if (lay == nullptr) return under(w, false, [&](da_fid_t *s) { return DAIDXINFO(s, column, count, list); });
  if (column < 1 || column > lay->ncols) return RL_RC_BADARG;
  *count = 0;
  *list = nullptr;
  if (lay->colidx != nullptr && lay->colidx[column - 1] != nullptr) {
    *count = lay->colidx[column - 1]->count;
    *list = lay->colidx[column - 1]->list.data();
  }
  return 0;
}

hs_rc_t t_queryicb(da_fid_t *f, const char *name, int namelen, da_icbpub_t **out) {
  rl_fdwrap_t *w = W(f);
  da_layent_t *lay = w->mylayout;
  if (lay != nullptr && lay->recs != nullptr) {
    *out = nullptr;
    for (int32_t i = 0; i < lay->nidx; ++i) {
      da_icbpub_t *p = &lay->recs[i]->pub;
      if (name_equal(p->name, p->namelen, name, namelen)) {
        *out = p;
        return 0;
      }
    }
    return RL_RC_NOTFOUND;
  }
  return DAQUERYICB(w->store, name, namelen, out);
}

hs_rc_t t_setkeystat(da_fid_t *f, const char *name, int namelen, const da_keystatrec_t *stats) {
  return under(W(f), true, [&](da_fid_t *s) { return DASETKEYSTAT(s, name, namelen, stats); });
}

hs_rc_t t_delobs(da_fid_t *f, int64_t row) {
  return under(W(f), true, [&](da_fid_t *s) { return dafidops(s)->delobs(s, row); });
}

hs_rc_t t_delbmopen(da_fid_t *f, da_delbm_t **out) {
  return under(W(f), false, [&](da_fid_t *s) { return dafidops(s)->delbmopen(s, out); });
}

hs_rc_t t_trunc(da_fid_t *f, int64_t rows) {
  return under(W(f), true, [&](da_fid_t *s) { return DATRUNC(s, rows); });
}

// An input-mode caller's header block is its own: the shared header is not touched.
hs_rc_t t_sethdrblk(da_fid_t *f, const uint8_t *block) {
  rl_fdwrap_t *w = W(f);
  if (w->cmode == 0) {
    if (w->privhdr == nullptr) {
      w->privhdr = new (std::nothrow) uint8_t[528];
      if (w->privhdr == nullptr) return HSTRACE(RL_RC_NOMEM);
    }
    std::memcpy(w->privhdr, block, 528);
    w->hdrblk = w->privhdr;
    return 0;
  }
  return under(w, true, [&](da_fid_t *s) { return DASETHDRBLK(s, block); });
}

hs_rc_t t_setlayout(da_fid_t *f, int32_t n, const int32_t *cols) {
  rl_fdwrap_t *w = W(f);
  if (n == 0) return 0;
  if (w->mylayout != nullptr) return RL_RC_BADARG;
  // A cluster has no layouts of its own (its storage handle has no file control block): its member views do.
  if (w->store->fcb == nullptr) return RL_RC_UNSUPP;
  rl_shrfid_t *m = w->shr;
  hslock(&m->mutex);
  da_layent_t *lay = nullptr;
  hs_rc_t rc = dalaycache(&w->store->fcb->laycache, w->store, n, cols, &lay);
  hsunlock(&m->mutex);
  if (rc < 0) return rc;
  w->mylayout = lay;
  w->layout = lay;
  w->ncols = lay->ncols;
  w->vars = lay->cols;
  return 0;
}

hs_rc_t t_setsort(da_fid_t *, const uint8_t *, int32_t) { return RL_RC_UNSUPP; }

hs_rc_t t_skiprec(da_fid_t *f, int64_t n) { return DASKIPREC(W(f)->store, n); }

hs_rc_t t_info(da_fid_t *f, int code, void *record, void *arg) {
  rl_fdwrap_t *w = W(f);
  if (code == 5 && w->kind == RL_KIND_CLUSTER && record != nullptr) {
    // A cluster's member i: the storage answers (the slot entry, the member's handle at offset 64 and its
    // first and last cluster rows), and the handle is replaced by the caller's member view i.
    auto *o = static_cast<uint8_t *>(record);
    int32_t i = 0;
    std::memcpy(&i, o, 4);
    if (i < 0 || i >= w->nviews) {
      const int64_t none = -1;
      std::memset(o + 64, 0, sizeof(void *));
      std::memcpy(o + 72, &none, 8);
      std::memcpy(o + 80, &none, 8);
      return RL_RC_BADARG;
    }
    const hs_rc_t rc = DAINFO(w->store, code, record, arg);
    if (rc == 0) {
      da_fid_t *v = w->views[i];
      std::memcpy(o + 64, &v, sizeof v);
    }
    return rc;
  }
  hs_rc_t rc = DAINFO(w->store, code, record, arg);
  // The member view of a plain table (or of a member view) is the table itself: the caller gets its own
  // wrapper back, never the shared storage handle.
  if (code == 5 && rc == 0) static_cast<int64_t *>(record)[1] = reinterpret_cast<intptr_t>(f);
  return rc;
}

intptr_t t_passthru(da_fid_t *f, intptr_t arg, intptr_t value) { return DAPASSTHRU(W(f)->store, arg, value); }

int64_t t_memrow(da_fid_t *f, int32_t slot, int64_t row) { return DAMEMROW(W(f)->store, slot, row); }

hs_rc_t t_chkkey(da_fid_t *f, const da_openreq_t *req, const mdf_encparms *key) {
  return DACHKKEY(W(f)->store, req, key);
}

hs_rc_t t_defranges(da_fid_t *, void *) { return RL_RC_UNSUPP; }

// Column flags live in the wrapper's own array: they are per caller.
hs_rc_t t_setvarflag(da_fid_t *f, int32_t column, uint8_t flag) { return dasetvarflag(f, column, flag); }

}  // namespace

const da_fidops_t rl_fidops = {
    rlclosefid, rlreopen,  t_flush,    t_unsupported, t_defvars,  t_getiocb,  t_creidx,
    t_dropidx,  t_renidx,  t_openidx,  t_idxinfo,     t_queryicb, t_setkeystat, t_delobs,
    t_delbmopen, t_trunc,  t_sethdrblk, t_setlayout,  rlsetshare, t_setsort,  t_skiprec,
    t_info,     t_passthru, t_memrow,  t_chkkey,      t_defranges, t_setvarflag};

const da_ixdisp_t rl_ixhooks = {rlixcreat, rlixopen, rlixappnd};

hs_rc_t hpstrpset(da_fid_t *f, const char *text, int32_t length) {
  // The text store of the shared storage handle, with no lock of the layer's own: the request layer calls
  // it where a per-user server calls dastrpset on its own handle.
  if (f == nullptr) return hs_rc(0x80000220);
  return dastrpset(W(f)->store, text, length);
}

// ---- shared index update handles -----------------------------------------------------------------------
namespace {

rl_ixupd_t *U(ix_upd_t *h) { return static_cast<rl_ixupd_t *>(h); }

// Update calls on the one shared handle run one at a time: two connections appending to one index would
// otherwise change its pages at once. They also change the table's metadata file (component sizes), so
// they hold the access lock exclusively, unless the caller holds it through a sharing lock.
template <class F>
hs_rc_t serial(ix_upd_t *h, F call) {
  rl_ixupd_t *u = U(h);
  rl_shridx_t *e = u->entry;
  const bool taken = rlaccess(u->table, true);
  hslock(&e->serial);
  hs_rc_t rc = call(u->shared);
  hsunlock(&e->serial);
  rlrelease(u->table, taken);
  return rc;
}

void entry_unlink(rl_shrfid_t *m, rl_shridx_t *e) {
  if (e->prev != nullptr) e->prev->next = e->next;
  else m->indexes = e->next;
  if (e->next != nullptr) e->next->prev = e->prev;
  hslockdel(&e->serial);
  hsmemfre(e);
}

hs_rc_t u_add(ix_upd_t *h, const void *rows, int64_t first, int32_t *count) {
  return serial(h, [&](ix_upd_t *s) { return s->IXADD(s, rows, first, count); });
}

// The member copies of a cluster's index update wrapper.
void free_copies(rl_ixupd_t *u) {
  for (int32_t i = 0; i < u->ncopies; ++i) delete u->copies[i];
  delete[] u->copies;
  u->copies = nullptr;
  u->ncopies = 0;
}

// A member copy is finished and abandoned with the cluster's wrapper it belongs to, never by itself.
hs_rc_t c_refuse(ix_upd_t *) {
  assert_line(__LINE__);
  return RL_RC_IXUNSUPP;
}
hs_rc_t c_refuse_finish(ix_upd_t *h, int64_t, ix_stat_t *) { return c_refuse(h); }

hs_rc_t u_finish(ix_upd_t *h, int64_t rows, ix_stat_t *stats) {
  rl_ixupd_t *u = U(h);
  rl_fdwrap_t *w = u->table;
  rl_shrfid_t *m = w->shr;
  rl_shridx_t *e = u->entry;
  const bool taken = rlaccess(w, true);
  hslock(&m->mutex);
  hs_rc_t rc = 0;
  if (--e->refcnt < 1) {
    // The index holds the rows of every connection that appended through it, not only the caller's: it is
    // finished at the table's row count (read under the exclusive access lock) when that is the larger.
    rows = std::max<int64_t>(rows, w->store->hdr->rows);
    rc = e->upd->IXFINISH(e->upd, rows, stats);
    entry_unlink(m, e);
  } else {
    hslock(&e->serial);
    rc = e->upd->IXFLUSH(e->upd, e->icb != nullptr ? (e->icb->flags & 0x228) : 0);
    hsunlock(&e->serial);
    if (rc >= 0 && stats != nullptr && e->icb != nullptr) {
      const da_icbpub_t *p = e->icb;
      if (stats->bt.low != nullptr && p->low != nullptr) std::memcpy(stats->bt.low, p->low, static_cast<size_t>(p->keylen));
      if (stats->bt.high != nullptr && p->high != nullptr)
        std::memcpy(stats->bt.high, p->high, static_cast<size_t>(p->keylen));
      stats->bt.rows = p->statB;
      stats->bt.entries = p->statC;
      stats->further = w->store->hdr->rows;
      stats->status = 0;
    }
  }
  hsunlock(&m->mutex);
  rlrelease(w, taken);
  free_copies(u);
  delete u;
  return rc;
}

hs_rc_t u_abort(ix_upd_t *h) {
  rl_ixupd_t *u = U(h);
  rl_shrfid_t *m = u->table->shr;
  rl_shridx_t *e = u->entry;
  const bool taken = rlaccess(u->table, true);
  hslock(&m->mutex);
  hs_rc_t rc = 0;
  if (--e->refcnt < 1) {
    rc = e->upd->IXABORT(e->upd);
    entry_unlink(m, e);
  }
  hsunlock(&m->mutex);
  rlrelease(u->table, taken);
  free_copies(u);
  delete u;
  return rc;
}

hs_rc_t u_delete(ix_upd_t *h, const void *row, int64_t rownum) {
  return serial(h, [&](ix_upd_t *s) { return s->IXDELETE(s, row, rownum); });
}
hs_rc_t u_addran(ix_upd_t *h, const void *rows, const int64_t *rownums, int32_t *count) {
  return serial(h, [&](ix_upd_t *s) { return s->addran(s, rows, rownums, count); });
}
hs_rc_t u_update(ix_upd_t *h, const void *oldrow, const void *newrow, int64_t rownum) {
  return serial(h, [&](ix_upd_t *s) { return s->IXUPDATE(s, oldrow, newrow, rownum); });
}
hs_rc_t u_flush(ix_upd_t *h, uint32_t flags) {
  return serial(h, [&](ix_upd_t *s) { return s->IXFLUSH(s, flags); });
}
hs_rc_t u_dupcheck(ix_upd_t *h, const void *row, int64_t rownum, int64_t *existing) {
  return serial(h, [&](ix_upd_t *s) { return s->dupcheck(s, row, rownum, existing); });
}
// The caller's handle cell names the shared handle for the call.
hs_rc_t u_addsrt(ix_addsrt_t *p, const void *entries, int64_t first, int32_t count) {
  ix_upd_t *mine = p->h;
  return serial(mine, [&](ix_upd_t *s) {
    p->h = s;
    hs_rc_t rc = s->IXADDSRT(p, entries, first, count);
    p->h = mine;
    return rc;
  });
}
hs_rc_t u_btaddsrt(ix_upd_t *h, const void *entries, int32_t stride, int32_t flag, int32_t *count) {
  return serial(h, [&](ix_upd_t *s) { return s->btaddsrt(s, entries, stride, flag, count); });
}
// Member handle i: a cluster's i-th member copy; any other table's wrapper itself for 0.
ix_upd_t *u_self(ix_upd_t *h, int32_t slot) {
  rl_ixupd_t *u = U(h);
  if (u->table->kind == RL_KIND_CLUSTER && u->parent == nullptr)
    return slot >= 0 && slot < u->ncopies ? u->copies[slot] : nullptr;
  return slot == 0 ? h : nullptr;
}
hs_rc_t u_keyget(ix_upd_t *h, const void *row, void *out) {
  return serial(h, [&](ix_upd_t *s) { return s->keyget(s, row, out); });
}
hs_rc_t u_truncate(ix_upd_t *h, int64_t rownum) {
  return serial(h, [&](ix_upd_t *s) { return s->truncate(s, rownum); });
}
void *u_keybuf(ix_upd_t *h) {
  ix_upd_t *s = U(h)->shared;
  return s->keybuf(s);
}

// Create (create = true) or append: one storage update handle per index name of the member.
hs_rc_t ix_share(da_fid_t *fid, const da_idxname_t *name, bool create, uint32_t flags, int32_t ncols,
                 const int32_t *cols, const uint8_t *xlate, const std::atomic<int32_t> *cancel, int32_t batch,
                 ix_upd_t **out) {
  *out = nullptr;
  rl_fdwrap_t *w = W(fid);
  if (create && w->cmode != 4) return RL_RC_UNSUPP;
  // A member's index is changed through its cluster's index wrapper (its member copies), never through a
  // member view: the view shares the cluster's index entries by name.
  if (w->kind == RL_KIND_VIEW) return RL_RC_UNSUPP;
  rl_shrfid_t *m = w->shr;
  auto *u = new (std::nothrow) rl_ixupd_t;
  if (u == nullptr) return HSTRACE(RL_RC_NOMEM);
  // Creating or opening the index writes the table's metadata file: other connections stay away.
  const bool taken = rlaccess(w, true);
  hslock(&m->mutex);
  rl_shridx_t *e = m->indexes;
  while (e != nullptr && !name_equal(e->name, e->namelen, name->name, name->len)) e = e->next;
  hs_rc_t rc = 0;
  if (e != nullptr) {
    ++e->refcnt;
  } else {
    e = static_cast<rl_shridx_t *>(hsmemcal(1, sizeof(rl_shridx_t)));
    if (e == nullptr || hsmutexinit(&e->serial, nullptr, "rl_index") != 0) {
      hsmemfre(e);
      hsunlock(&m->mutex);
      delete u;
      return HSTRACE(RL_RC_NOMEM);
    }
    e->refcnt = 1;
    e->namelen = static_cast<uint16_t>(std::min<int>(name->len, 32));
    std::memcpy(e->name, name->name, e->namelen);
    e->shr = m;
    if (create)
      rc = ixcreat(w->store, name, flags, ncols, cols, xlate, cancel, batch, &e->upd);
    else
      rc = ixappnd(w->store, name, flags, &m->appendword, rlthreads(), &e->upd);
    if (rc >= 0) {
      hs_rc_t q = DAQUERYICB(w->store, name->name, name->len, &e->icb);
      if (q < 0) {
        e->upd->IXABORT(e->upd);
        rc = q;
      }
    }
    if (rc < 0) {
      hslockdel(&e->serial);
      hsmemfre(e);
      hsunlock(&m->mutex);
      rlrelease(w, taken);
      delete u;
      return rc;
    }
    e->prev = nullptr;
    e->next = m->indexes;
    if (m->indexes != nullptr) m->indexes->prev = e;
    m->indexes = e;
  }
  // A new index changes the table's index lists: a layout that points at them follows them; one with lists of
  // its own cannot (an assertion line).
  if (create && w->mylayout != nullptr && w->store->fcb != nullptr) {
    da_layent_t *lay = w->mylayout;
    if (lay->flags & (DA_LAYF_IDXLIST | DA_LAYF_COLIDX)) {
      assert_line(__LINE__);
    } else {
      da_fcb_t *fc = w->store->fcb;
      std::lock_guard<std::mutex> g(fc->mtx);
      lay->nidx = static_cast<int32_t>(w->store->hdr->nidx);
      lay->idxnames = fc->idxnames.data();
      lay->colidx = fc->colidx.data();
    }
  }
  hsunlock(&m->mutex);
  rlrelease(w, taken);
  u->ctx = e->upd->ctx;
  u->IXADD = u_add;
  u->IXFINISH = u_finish;
  u->IXABORT = u_abort;
  u->IXDELETE = u_delete;
  u->addran = u_addran;
  u->IXUPDATE = u_update;
  u->IXFLUSH = u_flush;
  u->dupcheck = u_dupcheck;
  u->IXADDSRT = u_addsrt;
  u->btaddsrt = u_btaddsrt;
  u->updself = u_self;
  u->keyget = u_keyget;
  u->truncate = u_truncate;
  u->keybuf = u_keybuf;
  u->table = w;
  u->entry = e;
  u->shared = e->upd;
  if (w->kind == RL_KIND_CLUSTER && w->nviews > 0) {
    // One member copy per cluster member: the same slots over the cluster handle's member handle i.
    u->copies = new (std::nothrow) rl_ixupd_t *[static_cast<size_t>(w->nviews)]();
    bool ok = u->copies != nullptr;
    if (ok) u->ncopies = w->nviews;
    for (int32_t i = 0; ok && i < u->ncopies; ++i) {
      ix_upd_t *mh = e->upd->updself(e->upd, i);
      if (mh == nullptr) continue;
      auto *c = new (std::nothrow) rl_ixupd_t(*u);
      if (c == nullptr) {
        ok = false;
        break;
      }
      c->ctx = mh->ctx;
      c->shared = mh;
      c->copies = nullptr;
      c->ncopies = 0;
      c->parent = u;
      c->IXFINISH = c_refuse_finish;
      c->IXABORT = c_refuse;
      u->copies[i] = c;
    }
    if (!ok) {
      u_abort(u);
      return HSTRACE(RL_RC_NOMEM);
    }
  }
  *out = u;
  return rc;
}

}  // namespace

hs_rc_t rlixcreat(da_fid_t *fid, const da_idxname_t *name, uint32_t flags, int32_t ncols, const int32_t *cols,
                  const uint8_t *xlate, const std::atomic<int32_t> *cancel, int32_t batch, ix_upd_t **out) {
  return ix_share(fid, name, true, flags, ncols, cols, xlate, cancel, batch, out);
}

hs_rc_t rlixappnd(da_fid_t *fid, const da_idxname_t *name, uint32_t flags, const std::atomic<int32_t> *,
                  int32_t, ix_upd_t **out) {
  return ix_share(fid, name, false, flags, 0, nullptr, nullptr, nullptr, 0, out);
}

void rlixcloseall(rl_shrfid_t *m) {
  while (m->indexes != nullptr) {
    rl_shridx_t *e = m->indexes;
    ix_stat_t stats{};
    hs_rc_t rc = e->upd->IXFINISH(e->upd, m->fid->hdr->rows, &stats);
    if (rc < 0) hslog("rlclosefid: Index finish failed: Index=%.*s Reason=%s\n", e->namelen, e->name, hserrtxt(rc));
    entry_unlink(m, e);
  }
}

// ---- index read wrappers -------------------------------------------------------------------------------
namespace {

rl_ixwrap_t *R(ix_file_t *f) { return static_cast<rl_ixwrap_t *>(f); }

// Forwards a read slot to the caller's own handle under the shared access lock.
template <auto Slot, class Ret, class... A>
Ret r_shared(ix_file_t *f, A... a) {
  rl_ixwrap_t *w = R(f);
  const bool taken = rlaccess(w->table, false);
  Ret rc = (w->own->*Slot)(w->own, a...);
  rlrelease(w->table, taken);
  return rc;
}
template <auto Slot, class Ret, class... A>
Ret r_plain(ix_file_t *f, A... a) {
  rl_ixwrap_t *w = R(f);
  return (w->own->*Slot)(w->own, a...);
}
template <class... A>
hs_rc_t r_unsupported(ix_file_t *, A...) {
  return RL_RC_IXUNSUPP;
}

hs_rc_t r_close(ix_file_t *f) {
  rl_ixwrap_t *w = R(f);
  const bool taken = rlaccess(w->table, false);
  hs_rc_t rc = ixclose(w->own);
  rlrelease(w->table, taken);
  delete w;
  return rc;
}

}  // namespace

hs_rc_t rlixopen(da_fid_t *fid, const da_idxname_t *name, uint32_t flags, int32_t workers, hs_nlsenc_t *ctx,
                 ix_file_t **out) {
  *out = nullptr;
  rl_fdwrap_t *t = W(fid);
  auto *w = new (std::nothrow) rl_ixwrap_t;
  if (w == nullptr) return HSTRACE(RL_RC_IXNOMEM);
  const bool taken = rlaccess(t, false);
  hs_rc_t rc = ixopen(t->store, name, flags, workers, ctx, &w->own);
  rlrelease(t, taken);
  if (rc < 0 || w->own == nullptr) {
    hslog("rlixopen failed: %s\n", hserrtxt(rc));
    delete w;
    return rc;
  }
  ix_file_t *o = w->own;
  w->table = t;
  w->priv = o->priv;
  w->fid = fid;
  w->xlctx = o->xlctx;
  w->keydesc = o->keydesc;
  w->transcode = o->transcode;
  w->IXCLOSE = r_close;
  w->count = r_shared<&ix_file_t::count, hs_rc_t>;
  w->initseg = r_shared<&ix_file_t::initseg, hs_rc_t>;
  w->vallist = r_shared<&ix_file_t::vallist, void *>;
  w->misscount = r_shared<&ix_file_t::misscount, hs_rc_t>;
  w->statval = r_shared<&ix_file_t::statval, hs_rc_t>;
  w->pnt = r_shared<&ix_file_t::pnt, hs_rc_t>;
  w->trntbl = r_shared<&ix_file_t::trntbl, hs_rc_t>;
  w->IXGSETPNT = r_shared<&ix_file_t::IXGSETPNT, hs_rc_t>;
  w->IXGGETPNT = r_shared<&ix_file_t::IXGGETPNT, hs_rc_t>;
  w->resynch = r_shared<&ix_file_t::resynch, hs_rc_t>;
  w->preseg = r_shared<&ix_file_t::preseg, hs_rc_t>;
  w->prepnt = r_shared<&ix_file_t::prepnt, hs_rc_t>;
  w->preeval = r_shared<&ix_file_t::preeval, hs_rc_t>;
  w->preevalpnt = r_shared<&ix_file_t::preevalpnt, hs_rc_t>;
  w->preevallist = r_shared<&ix_file_t::preevallist, hs_rc_t>;
  w->preevalcln = r_plain<&ix_file_t::preevalcln, hs_rc_t>;
  w->rngcount = r_shared<&ix_file_t::rngcount, hs_rc_t>;
  w->valrowset = r_unsupported;
  w->grpset = r_unsupported;
  w->grpnext = r_unsupported;
  w->keystats = r_shared<&ix_file_t::keystats, hs_rc_t>;
  *out = w;
  return rc;
}

// ---- shared utility files ------------------------------------------------------------------------------
namespace {

rl_utlwrap_t *X(da_util_t *u) { return static_cast<rl_utlwrap_t *>(u); }

const char kCatalog[8] = {'C', 'A', 'T', 'A', 'L', 'O', 'G', ' '};

hs_rc_t x_close(da_util_t *u, uint32_t flagword);

hs_rc_t x_truncate(da_util_t *u, int64_t length) {
  rl_utlwrap_t *x = X(u);
  hs_rc_t rc = x->shr->util->ops.truncate(x->shr->util, length);
  x->bodysize = x->shr->util->bodysize;
  return rc;
}

hs_rc_t x_read(da_util_t *u, void *buf, int32_t length, int64_t offset, int32_t *count) {
  rl_utlwrap_t *x = X(u);
  return x->shr->util->ops.read(x->shr->util, buf, length, offset, count);
}

hs_rc_t x_write(da_util_t *u, const void *buf, int32_t length, int64_t offset) {
  rl_utlwrap_t *x = X(u);
  hs_rc_t rc = x->shr->util->ops.write(x->shr->util, buf, length, offset);
  x->bodysize = x->shr->util->bodysize;
  return rc;
}

hs_rc_t x_rename(da_util_t *u, const void *newname, const char *type8) {
  rl_utlwrap_t *x = X(u);
  rl_shrutl_t *s = x->shr;
  hslock(&s->lib->lock);
  hs_rc_t rc = RL_RC_INUSE_WARN;
  if (s->usecount <= 1) {
    rc = s->util->ops.rename(s->util, newname, type8);
    if (rc == 0) {
      uint16_t len;
      std::memcpy(&len, newname, 2);
      s->namelen = static_cast<uint16_t>(std::min<int>(len, 32));
      std::memcpy(s->name, static_cast<const char *>(newname) + 2, s->namelen);
      std::memcpy(s->type, type8, 8);
    }
  }
  hsunlock(&s->lib->lock);
  return rc;
}

// Flags 1 shared, 2 exclusive, 4 release; the storage lock of the file is not touched.
hs_rc_t x_lock(da_util_t *u, uint32_t flags, void *) {
  rl_utlwrap_t *x = X(u);
  switch (flags) {
    case 1:
      if (x->lockstate != 0) assert_line(__LINE__);
      hsrwrdlock(&x->shr->lock);
      x->lockstate = 1;
      return 0;
    case 2:
      if (x->lockstate != 0) assert_line(__LINE__);
      hsrwwrlock(&x->shr->lock);
      x->lockstate = 2;
      return 0;
    case 4:
      if (x->lockstate == 0) {
        assert_line(__LINE__);
        return 0;
      }
      hsrwunlock(&x->shr->lock);
      x->lockstate = 0;
      return 0;
    default:
      return HSTRACE(RL_RC_BADARG);
  }
}

void utl_unlink(rl_shrlib_t *lib, rl_shrutl_t *s) {
  if (s->prev != nullptr) s->prev->next = s->next;
  else lib->utils = s->next;
  if (s->next != nullptr) s->next->prev = s->prev;
  hsrwdestroy(&s->lock);
  s->~rl_shrutl_t();
  hsmemfre(s);
}

// Releases the storage member lock the layer took for the file.
hs_rc_t utl_unlockmem(rl_shrutl_t *s) {
  if (s->memlock == nullptr) return 0;
  hs_rc_t rc = daunlkmem(s->lib->store, s->memlock, 0, s->memlockmode, 0xFFFFFFFFu);
  if (rc != 0)
    hslog("rllwrap: DAUNLOCKMEM error: Member=%.*s.%.8s Reason=%s\n", s->namelen, s->name, s->type, hserrtxt(rc));
  s->memlock = nullptr;
  return rc;
}

// Deletes the file when no other caller has it open; the wrapper and the shared entry go with it.
hs_rc_t x_delete(da_util_t *u) {
  rl_utlwrap_t *x = X(u);
  rl_shrutl_t *s = x->shr;
  rl_shrlib_t *lib = s->lib;
  hslock(&lib->lock);
  if (s->usecount > 1) {
    hsunlock(&lib->lock);
    return RL_RC_INUSE_WARN;
  }
  if (x->lockstate != 0) hsrwunlock(&s->lock);
  hs_rc_t rc = s->util->ops.del(s->util);  // closes the file as well
  s->util = nullptr;
  if (rc != 0)
    hslog("rlutldelete: DAUTLDELETE failed on member %.*s.%.8s: Reason=%s\n", s->namelen, s->name, s->type,
          hserrtxt(rc));
  hs_rc_t r2 = utl_unlockmem(s);
  if (rc == 0) rc = r2;
  utl_unlink(lib, s);
  hsunlock(&lib->lock);
  delete x;
  return rc;
}

// A reopen with other mode bits: a failure is returned and the flags stay what they were.
hs_rc_t x_reopen(da_util_t *u, uint32_t mode, void *arg) {
  rl_utlwrap_t *x = X(u);
  rl_shrutl_t *s = x->shr;
  const uint32_t bits = mode & 0x33;
  const bool held = x->lockstate == 2;
  if (x->lockstate == 1) hsrwunlock(&s->lock);
  if (!held) hsrwwrlock(&s->lock);
  hs_rc_t rc = 0;
  if (bits != (s->flags & 0x33)) {
    rc = s->util->ops.setflags(s->util, bits, arg);
    if (rc == 0) {
      s->flags = (s->flags & ~0x33u) | bits;
    } else {
      hslog("rlutlreopen: DAUTLREOPEN failed on member %.*s.%.8s Reason=%s\n", s->namelen, s->name, s->type,
            hserrtxt(rc));
    }
  }
  if (rc == 0) x->cflags = (x->cflags & ~0x33u) | bits;
  if (!held) hsrwunlock(&s->lock);
  if (x->lockstate == 1) hsrwrdlock(&s->lock);
  return rc;
}

hs_rc_t x_close(da_util_t *u, uint32_t) {
  rl_utlwrap_t *x = X(u);
  rl_shrutl_t *s = x->shr;
  rl_shrlib_t *lib = s->lib;
  if (x->lockstate != 0) hsrwunlock(&s->lock);
  hs_rc_t rc = 0;
  hslock(&lib->lock);
  if (--s->usecount <= 0) {
    hs_rc_t c = s->util->ops.close(s->util, static_cast<uint32_t>(s->closeflag));
    if (c != 0) {
      hslog("rllwrap: DAUTLCLOSE error: Member=%.*s.%.8s Reason=%s\n", s->namelen, s->name, s->type, hserrtxt(c));
      rc = c;
    }
    hs_rc_t r2 = utl_unlockmem(s);
    if (rc == 0) rc = r2;
    utl_unlink(lib, s);
    if (rc != 0) hslog("rlutlclose: Error closing utility file: Reason=%s\n", hserrtxt(rc));
  }
  hsunlock(&lib->lock);
  delete x;
  return rc;
}

}  // namespace

hs_rc_t rlutlopen(rl_shrlib_t *lib, void *name, const char *type8, da_owner_t *desc, uint32_t flags,
                  da_util_t **out) {
  *out = nullptr;
  if (lib == nullptr || name == nullptr || type8 == nullptr || desc == nullptr) return HSTRACE(RL_RC_BADARG);
  auto *x = new (std::nothrow) rl_utlwrap_t;
  if (x == nullptr) return HSTRACE(RL_RC_NOMEM);
  x->cflags = flags;
  uint16_t nlen;
  std::memcpy(&nlen, name, 2);
  char *ntext = static_cast<char *>(name) + 2;
  if (nlen > 32) nlen = 32;
  const bool unnamed = nlen == 0 || ntext[0] == ' ';
  hslock(&lib->lock);
  rl_shrutl_t *s = nullptr;
  if (!unnamed) {
    for (s = lib->utils; s != nullptr; s = s->next)
      if (name_equal(s->name, s->namelen, ntext, nlen) && std::memcmp(s->type, type8, 8) == 0) break;
  }
  hs_rc_t rc = 0;
  if (s != nullptr) {
    ++s->usecount;
  } else {
    void *mem = hsmemcal(1, sizeof(rl_shrutl_t));
    if (mem == nullptr) {
      hsunlock(&lib->lock);
      delete x;
      return HSTRACE(RL_RC_NOMEM);
    }
    s = new (mem) rl_shrutl_t{};
    if (hsrwinit(&s->lock, 0, nullptr) != 0) {
      hsmemfre(mem);
      hsunlock(&lib->lock);
      delete x;
      return HSTRACE(RL_RC_NOMEM);
    }
    s->lib = lib;
    s->usecount = 1;
    s->flags = (flags & 2) ? ((flags & ~2u) | 1u) : flags;
    s->desc = *desc;
    std::memcpy(s->type, type8, 8);
    if (!unnamed && std::memcmp(type8, kCatalog, 8) == 0) {
      bool locked = false;
      for (rl_memlock_t *r = lib->memlocks; r != nullptr && !locked; r = r->next)
        locked = name_equal(r->name, r->namelen, ntext, nlen) && std::memcmp(r->type, type8, 8) == 0;
      if (!locked) {
        int word = 0;
        rc = dalkmem(lib->store, name, type8, 0, 2, 0xFFFFFFFFu, 0, &s->memlock, &word, nullptr);
        if (rc == 0) s->memlockmode = 2;
        else s->memlock = nullptr;
      }
    }
    if (rc == 0) rc = daoputil(lib->store, name, type8, &s->desc, s->flags, &s->util);
    if (rc >= 0 && s->util != nullptr) {
      hs_rc_t l = s->util->ops.lockctl(s->util, 2, nullptr);
      if (l < 0) rc = l;
      else s->stlock = 2;
    }
    if (rc < 0) {
      if (s->util != nullptr) {
        hs_rc_t c = s->util->ops.close(s->util, 0);
        if (c != 0)
          hslog("rllwrap: DAUTLCLOSE error: Member=%.*s.%.8s Reason=%s\n", static_cast<int>(nlen), ntext, type8,
                hserrtxt(c));
      }
      utl_unlockmem(s);
      hsrwdestroy(&s->lock);
      s->~rl_shrutl_t();
      hsmemfre(s);
      hsunlock(&lib->lock);
      delete x;
      return rc;
    }
    // The name the file has (made by the open when none was given).
    std::memcpy(&nlen, name, 2);
    s->namelen = static_cast<uint16_t>(std::min<int>(nlen, 32));
    std::memcpy(s->name, ntext, s->namelen);
    s->prev = nullptr;
    s->next = lib->utils;
    if (lib->utils != nullptr) lib->utils->prev = s;
    lib->utils = s;
  }
  hsunlock(&lib->lock);
  x->ops = {x_close, x_truncate, x_rename, x_read, x_write, x_lock, x_delete, x_reopen};
  x->shr = s;
  x->fd = s->util->fd;
  x->bodystart = s->util->bodystart;
  x->bodysize = s->util->bodysize;
  x->oflags = s->util->oflags;
  x->name = s->util->name;
  if (unnamed) {
    uint16_t l = s->namelen;
    std::memcpy(name, &l, 2);
    std::memcpy(ntext, s->name, l);
  }
  *desc = s->desc;
  *out = x;
  return 0;
}
