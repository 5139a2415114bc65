// The index front end: ixopen, ixclose, ixcreat and ixappnd. They forward tables that carry an index
// dispatch record, open an index's component files through the owning table, check the prefix and hand the
// components to their kind (B-tree or hybrid), whose operations they install into the handle.
#include <algorithm>
#include <cstring>
#include <new>

#include "daidx.h"
#include "dariom.h"
#include "hskeybld.h"
#include "hsmem.h"
#include "hsnls.h"
#include "ixfile.h"
#include "hsnlsops.h"

namespace {

// The unsupported operation of any slot: 0x80000520, nothing done.
template <typename... A>
hs_rc_t unsupp(A...) {
  return IX_RC_UNSUPP;
}

void *no_vallist(ix_file_t *, int32_t, int64_t *n, int32_t *keylen, hs_rc_t *rc) {
  if (rc != nullptr) *rc = 0;
  if (n != nullptr) *n = 0;
  if (keylen != nullptr) *keylen = 0;
  return nullptr;
}
hs_rc_t no_resynch(ix_file_t *) { return 0; }
hs_rc_t identity_table(ix_file_t *, uint8_t *table) {
  if (table == nullptr) return IX_RC_UNSUPP;
  for (int i = 0; i < 256; ++i) table[i] = static_cast<uint8_t>(i);
  return 0;
}
hs_rc_t no_preseg(ix_file_t *, ix_range_t *r, int32_t n, ix_planinfo_t *) {
  if (r != nullptr && n > 0) r[0].plan = nullptr;
  return 0;
}
hs_rc_t no_prepnt(ix_file_t *, ix_range_t *lo, ix_range_t *, int32_t n, ix_planinfo_t *) {
  if (lo != nullptr && n > 0) lo[0].plan = nullptr;
  return 0;
}

// The update operations of a new index (append: also delete, update and truncate).
void install_update(ix_upd_t *h, bool append) {
  h->IXADD = ixadd;
  h->IXFINISH = ixfinish;
  h->IXABORT = ixabort;
  h->IXDELETE = unsupp;
  h->addran = ixaddran;
  h->IXUPDATE = unsupp;
  h->IXFLUSH = ixflush;
  h->dupcheck = ixdupcheck;
  h->IXADDSRT = ixaddsrt;
  h->btaddsrt = ixbtaddsrt;
  h->updself = ixupdself;
  h->keyget = ixkeyget;
  h->truncate = unsupp;
  h->keybuf = ixkeybuf;
  if (append) {
    h->IXDELETE = ixdelete;
    h->IXUPDATE = ixupdate;
    h->truncate = ixtruncate;
  }
}

hs_rc_t make_update(ix_upd_t **h) {
  *h = new (std::nothrow) ix_upd_t;
  if (*h == nullptr) return IX_RC_NOMEM;
  (*h)->ctx = new (std::nothrow) ix_updctx_t;
  if ((*h)->ctx == nullptr) {
    delete *h;
    *h = nullptr;
    return IX_RC_NOMEM;
  }
  ix_updctx_t *c = (*h)->ctx;
  c->xlate = c->table;
  for (int i = 0; i < 256; ++i) c->table[i] = static_cast<uint8_t>(i);
  return 0;
}

// The key buffer: `batch` key entries of the descriptor's entry length.
hs_rc_t alloc_keybuf(ix_updctx_t *c, int32_t batch) {
  const int64_t entry = c->keydesc != nullptr && c->keydesc->reclen > 0 ? c->keydesc->reclen : 8;
  c->keybuf = static_cast<uint8_t *>(hsmalloc(static_cast<size_t>(entry) * static_cast<size_t>(batch)));
  return c->keybuf == nullptr ? IX_RC_NOMEM : 0;
}

// The transcode flag: set when the key holds character data and text of the table's encoding does not order
// as text of the caller's context.
hs_rc_t set_transcode(ix_file_t *f, da_fid_t *fid) {
  if (f->xlctx == nullptr || f->keydesc == nullptr || !(f->keydesc->flags & HS_KB_CHAR)) return 0;
  hs_nlsenc_t *table = nullptr;
  const da_fcb_t *fcb = fid->fcb;
  hs_rc_t rc = hsnlsgetenc(static_cast<int32_t>(fcb->encnum), fcb->encname, -1, nullptr, &table);
  if (rc != 0) return rc;
  f->transcode = hsnlscmpenc(f->xlctx, table);
  table->release(table);
  return 0;
}

// The error status an index's record carries (an index that lost keys, marked for repair by the table's
// writer): such an index is refused for reads and appends until it is built again. 0 for any other.
hs_rc_t marked(da_fid_t *fid, const da_idxname_t *name) {
  da_icbpub_t *pub = nullptr;
  if (daqueryicb(fid, name->name, name->len, &pub) != 0 || pub == nullptr) return 0;  // the open says why
  return pub->statD < 0 ? pub->statD : 0;
}

// ixopen steps 4 to 8 (the share mode is the caller's).
hs_rc_t open_index(da_fid_t *fid, const da_idxname_t *name, uint32_t flags, int32_t workers, ix_file_t *f) {
  hs_rc_t rc = marked(fid, name);
  if (rc != 0) return rc;
  const uint32_t mode = DA_IXO_RDONLY + (flags & IX_OPEN_PASS) + ((flags & IX_OPEN_GLOBAL) ? DA_IXO_AUX : 0x40);
  da_ixh_t *file = nullptr;
  rc = daopidx(fid, name->name, name->len, mode, &file);
  if (rc != 0) return rc;
  f->fid = fid;
  f->keydesc = file->keybld;
  ix_prefix_t p;
  if ((rc = set_transcode(f, fid)) == 0 && (rc = ixpfxread(file, &p)) == 0) {
    if (p.magic != IX_MAGIC) {
      rc = IX_RC_MAGIC;
    } else if (p.kind == IX_KIND_BTREE || p.kind == IX_KIND_GLOBAL) {
      if ((rc = ixbtopen(f, &p, file)) == 0) {
        // The tree follows the changes other handles of the process make to the file.
        file->chgcb[0] = btresync;
        file->chgarg = f->priv;
      }
    } else if (p.kind == IX_KIND_HYBRID) {
      rc = ixhyopen(fid, name, flags, f, &p, file, std::max(workers, 1));
    } else {
      rc = IX_RC_BADKIND;
    }
  }
  if (rc != 0) {
    daclidx(file, 2);
    return rc;
  }
  return p.state == IX_STATE_BUILD ? IX_RC_UNFINISHED : 0;
}

int close_mode(uint32_t state) { return state == IX_STATE_CLEAN ? 0 : state == IX_STATE_BUILD ? 1 : 2; }

}  // namespace

void ixfiledefaults(ix_file_t *f) {
  f->IXCLOSE = unsupp;
  f->count = unsupp;
  f->initseg = unsupp;
  f->vallist = no_vallist;
  f->misscount = unsupp;
  f->statval = unsupp;
  f->pnt = ixpnt;
  f->trntbl = identity_table;
  f->IXGSETPNT = unsupp;
  f->IXGGETPNT = unsupp;
  f->resynch = no_resynch;
  f->preseg = no_preseg;
  f->prepnt = no_prepnt;
  f->preeval = unsupp;
  f->preevalpnt = unsupp;
  f->preevallist = unsupp;
  f->preevalcln = unsupp;
  f->rngcount = unsupp;
  f->valrowset = unsupp;
  f->grpset = unsupp;
  f->grpnext = unsupp;
  f->keystats = unsupp;
}

hs_rc_t ixpnt(ix_file_t *f, ix_range_t *lo, ix_range_t *hi, int32_t worker) {
  const bool haslo = lo != nullptr && lo->key != nullptr, hashi = hi != nullptr && hi->key != nullptr;
  if (!haslo && !hashi) return 0;
  ix_rowset_t *result = lo != nullptr ? lo->set : hi->set;
  if (f == nullptr || result == nullptr) return IX_RC_UNSUPP;
  if (!hashi) return f->initseg(f, lo, worker, 0);
  ix_range_t high = *hi;
  high.set = result;
  if (!haslo) return f->initseg(f, &high, worker, 0);
  hs_rc_t rc = f->initseg(f, lo, worker, 0);
  if (rc != 0) return rc;
  ix_rowset_t *fresh = nullptr;
  if (ixslnew(&fresh) != 0) return IX_RC_NOMEM;
  ixslctx(result, fresh);
  high.set = fresh;
  rc = f->initseg(f, &high, worker, 0);
  if (rc == 0 && ixslbool(result, fresh, result, IX_AND) != 0) rc = IX_RC_UNSUPP;
  ixslfree(fresh);
  return rc;
}

hs_rc_t ixopen(da_fid_t *fid, const da_idxname_t *name, uint32_t flags, int32_t workers, hs_nlsenc_t *ctx,
               ix_file_t **out) {
  if (out == nullptr) return IX_RC_UNSUPP;
  *out = nullptr;
  if (fid == nullptr || name == nullptr) return IX_RC_UNSUPP;
  if (fid->ixdisp != nullptr) return fid->ixdisp->open(fid, name, flags, workers, ctx, out);
  auto *f = new (std::nothrow) ix_file_t;
  if (f == nullptr) return IX_RC_NOMEM;
  ixfiledefaults(f);
  f->xlctx = ctx;
  // Readers of the table in other processes are kept out of the way while the index opens.
  const bool share = fid->share_ok;
  const int held = fid->shheld;
  hs_rc_t rc = share ? dasetshare(fid, DA_SHRREAD) : 0;
  if (rc != 0) {
    // A share mode the caller holds refuses the call before it takes anything, and stays the caller's;
    // any other failure (a lock refused, a re-read header that no longer fits) leaves what it took, which
    // goes back here, or the handle would keep a share mode nobody gives back.
    if (share && held == 0) dasetshare(fid, DA_SHRCLEAR);
    delete f;
    return rc;
  }
  rc = open_index(fid, name, flags, workers, f);
  if (share) {
    hs_rc_t cleared = dasetshare(fid, DA_SHRCLEAR);
    if (rc >= 0 && cleared != 0) {
      ixclose(f);
      return cleared;
    }
  }
  if (rc < 0) {
    delete f;
    return rc;
  }
  *out = f;
  return rc;
}

hs_rc_t ixclose(ix_file_t *f) {
  if (f == nullptr) return IX_RC_UNSUPP;
  if (f->xcoder != nullptr && f->xcnls != nullptr) hsnlsconvfree(f->xcnls, f->xcoder);
  f->xcoder = nullptr;
  return f->IXCLOSE(f);
}

void ixupdfree(ix_upd_t *h) {
  if (h == nullptr) return;
  if (h->ctx != nullptr) hsfree(h->ctx->keybuf);
  delete h->ctx;
  delete h;
}

hs_rc_t ixcreat(da_fid_t *fid, const da_idxname_t *name, uint32_t flags, int32_t ncols, const int32_t *cols,
                const uint8_t *xlate, const std::atomic<int32_t> *cancel, int32_t batch, ix_upd_t **out) {
  if (out == nullptr) return IX_RC_UNSUPP;
  *out = nullptr;
  if (fid == nullptr || name == nullptr) return IX_RC_UNSUPP;
  if (fid->ixdisp != nullptr) return fid->ixdisp->create(fid, name, flags, ncols, cols, xlate, cancel, batch, out);
  // Refused before the table changes: no batch, or a hybrid that is not a main component alone (a hybrid
  // has no segmented B-tree beside it, and a unique hybrid no global component).
  if (batch < 1) return IX_RC_BADKIND;
  if ((flags & IX_CR_HYBRID) &&
      (!(flags & IX_CR_MAIN) || (flags & (IX_CR_TABLE8 | IX_CR_BTREE)) ||
       (flags & (IX_CR_UNIQUE | IX_CR_GLOBAL)) == (IX_CR_UNIQUE | IX_CR_GLOBAL)))
    return IX_RC_BADKIND;
  hs_rc_t rc = dacridx(fid, name->name, name->len, flags, ncols, cols);
  if (rc != 0) return rc;
  ix_upd_t *h = nullptr;
  if ((rc = make_update(&h)) != 0) {
    dadropidx(fid, name->name, name->len, flags);
    return rc;
  }
  ix_updctx_t *c = h->ctx;
  if (xlate != nullptr) std::memcpy(c->table, xlate, 256);
  c->fid = fid;
  c->name = *name;
  ix_prefix_t p;
  p.magic = IX_MAGIC;
  p.state = IX_STATE_BUILD;
  da_icbpub_t *pub = nullptr;
  if ((rc = daqueryicb(fid, name->name, name->len, &pub)) == 0) {
    c->keydesc = pub->keybld;
    if (flags & IX_CR_GLOBAL) rc = daopidx(fid, name->name, name->len, DA_IXO_AUX | DA_IXO_NOW, &c->globalfile);
  }
  // The kind bit 0x10 is not handed on: the table reads it as a direct open, whose close leaves the
  // component's size and state unrecorded.
  if (rc == 0 && (flags & IX_CR_MAIN))
    rc = daopidx(fid, name->name, name->len, (flags & ~(IX_CR_NOMISS | IX_CR_BTREE)) | DA_IXO_NOW, &c->mainfile);
  if (rc == 0 && fid->hdr->dmrows < 1) rc = IX_RC_SEGSIZE;
  if (rc == 0) {
    p.segsize = fid->hdr->dmrows;
    p.keylen = static_cast<uint32_t>(pub->keylen);
    if (flags & IX_CR_MAIN) {
      if (flags & IX_CR_BTREE) {
        p.kind = IX_KIND_BTREE;
        rc = ixbtupdopen(&p, fid, c->mainfile, flags, 8, &c->main);
      } else {
        c->hybrid = 1;
        if (flags & IX_CR_UNIQUE) c->flags |= IX_UPD_UNIQUE;
        p.kind = IX_KIND_HYBRID;
        rc = ixhycret(&p, fid, name, c->mainfile, flags, &c->main, batch);
      }
    }
  }
  if (rc == 0 && (flags & IX_CR_GLOBAL)) {
    c->globalkind = IX_KIND_GLOBAL;
    p.kind = IX_KIND_GLOBAL;
    rc = ixbtupdopen(&p, fid, c->globalfile, flags, 8, &c->global);
    if (rc == 0) rc = c->global.xlate != nullptr ? c->global.xlate(c->global.obj, c->table, 0) : IX_RC_UNSUPP;
  }
  if (rc == 0) {
    c->rowlen = static_cast<int32_t>(fid->hdr->rowlen);
    c->segsize = p.segsize;
    c->cancel = cancel;
    c->firstrow = 1;
    rc = alloc_keybuf(c, batch);
  }
  if (rc == 0) {
    if (flags & IX_CR_UNIQUE) c->flags |= IX_UPD_UNIQUE;
    if (flags & IX_CR_NOMISS) c->flags |= IX_UPD_NOMISS;
    if (flags & IX_CR_GLOBAL) c->flags |= IX_UPD_GLOBAL;
    install_update(h, false);
    *out = h;
    return 0;
  }
  // Undo: abandon what the components began, close their files and drop what the table created.
  if (c->main.abort != nullptr && c->main.obj != nullptr) c->main.abort(c->main.obj);
  if (c->mainfile != nullptr) daclidx(c->mainfile, 1);
  if (flags & IX_CR_MAIN) dadropidx(fid, name->name, name->len, IX_CR_MAIN | (flags & IX_CR_HYBRID));
  if (c->globalkind == IX_KIND_GLOBAL && c->global.abort != nullptr && c->global.obj != nullptr)
    c->global.abort(c->global.obj);
  if (c->globalfile != nullptr) daclidx(c->globalfile, 1);
  if (flags & IX_CR_GLOBAL) dadropidx(fid, name->name, name->len, IX_CR_GLOBAL);
  ixupdfree(h);
  return rc;
}

hs_rc_t ixappnd(da_fid_t *fid, const da_idxname_t *name, uint32_t flags, const std::atomic<int32_t> *cancel,
                int32_t batch, ix_upd_t **out) {
  if (out == nullptr) return IX_RC_UNSUPP;
  *out = nullptr;
  if (fid == nullptr || name == nullptr) return IX_RC_UNSUPP;
  if (fid->ixdisp != nullptr) return fid->ixdisp->append(fid, name, flags, cancel, batch, out);
  if (batch < 1) return IX_RC_BADKIND;
  ix_upd_t *h = nullptr;
  hs_rc_t rc = make_update(&h);
  if (rc != 0) return rc;
  ix_updctx_t *c = h->ctx;
  c->append = 1;
  c->flags |= IX_UPD_APPEND;
  c->fid = fid;
  c->name = *name;
  da_icbpub_t *pub = nullptr;
  if ((rc = daqueryicb(fid, name->name, name->len, &pub)) != 0 || (rc = marked(fid, name)) != 0) {
    ixupdfree(h);
    return rc;
  }
  ix_prefix_t gp{}, mp{}, last{};
  last.state = 0;
  bool global_open = false;
  if (pub->flags & IX_CR_GLOBAL) {
    rc = daopidx(fid, name->name, name->len, DA_IXO_AUX, &c->globalfile);
    if (rc == 0 && ixpfxread(c->globalfile, &gp) != 0) rc = IX_RC_UNSUPP;
    if (rc == 0) {
      c->globalkind = gp.kind;
      last = gp;
    }
  }
  if (pub->flags & IX_CR_UNIQUE) c->flags |= IX_UPD_UNIQUE;
  if (pub->flags & IX_CR_NOMISS) c->flags |= IX_UPD_NOMISS;
  if (flags & IX_AP_RESUME) c->flags |= IX_UPD_RESUME;
  if (rc == 0 && (pub->flags & IX_CR_MAIN)) {
    rc = daopidx(fid, name->name, name->len, 0, &c->mainfile);
    if (rc == 0 && (rc = ixpfxread(c->mainfile, &mp)) == 0) last = mp;
  }
  if (rc == 0 && c->mainfile == nullptr && c->globalfile == nullptr) rc = IX_RC_UNSUPP;
  if (rc == 0 && last.magic != IX_MAGIC) rc = IX_RC_MAGIC;
  if (rc == 0 && last.segsize != fid->hdr->dmrows) rc = IX_RC_UNSUPP;
  if (rc == 0 && c->mainfile != nullptr) {
    if (mp.kind == IX_KIND_BTREE) {
      rc = ixbtappopen(&mp, c->mainfile, &c->main, fid, name, c->flags);
    } else if (mp.kind == IX_KIND_HYBRID) {
      c->hybrid = 1;
      // A hybrid component is written through: its header reaches the file in the order it is written,
      // before or after the key tree's pages, whether or not the handle could be flushed.
      daclidx(c->mainfile, 0);
      c->mainfile = nullptr;
      rc = daopidx(fid, name->name, name->len, DA_IXO_DIRECT, &c->mainfile);
      if (rc == 0) rc = ixhyapnd(&mp, c->mainfile, &c->main, fid, name, c->flags, batch);
    } else {
      rc = IX_RC_BADKIND;  // a main component of no kind this layer knows is not appended to
    }
  }
  if (rc == 0) {
    c->keydesc = (c->mainfile != nullptr ? c->mainfile : c->globalfile)->keybld;
    c->segsize = fid->hdr->dmrows;
    c->rowlen = static_cast<int32_t>(fid->hdr->rowlen);
    c->cancel = cancel;
    c->firstrow = fid->hdr->rows;
    rc = alloc_keybuf(c, batch);
  }
  if (rc == 0) install_update(h, true);
  if (rc == 0 && c->globalfile != nullptr) {
    if (c->globalkind != IX_KIND_GLOBAL) {
      rc = IX_RC_BADKIND;
    } else {
      c->flags |= IX_UPD_GLOBAL;
      rc = ixbtappopen(&gp, c->globalfile, &c->global, fid, name, c->flags);
      global_open = rc == 0;
      if (rc == 0) rc = c->global.xlate != nullptr ? c->global.xlate(c->global.obj, c->table, 1) : IX_RC_UNSUPP;
    }
  }
  if (rc == 0 && !c->hybrid) {
    // An interrupted append is seen by the next open: the files say "being appended to" until finished.
    const uint32_t building = IX_STATE_BUILD;
    for (da_ixh_t *file : {c->mainfile, c->globalfile}) {
      if (rc == 0 && file != nullptr && ixfwrite(file, &building, 4, IX_PREFIX_STATE) != 4) rc = IX_RC_WRITE;
      // It reaches the file before anything of the append does.
      if (rc == 0 && file != nullptr && file->ops.flush != nullptr && (rc = file->ops.flush(file, -1)) == DA_RC_UNSUPP)
        rc = 0;  // a handle without a flush writes through
    }
  }
  if (rc == 0) {
    *out = h;
    return last.state == IX_STATE_BUILD ? IX_RC_UNFINISHED : 0;
  }
  if (c->main.abort != nullptr && c->main.obj != nullptr) c->main.abort(c->main.obj);
  if (global_open && c->global.abort != nullptr && c->global.obj != nullptr) c->global.abort(c->global.obj);
  const int mode = close_mode(last.state);
  if (c->mainfile != nullptr) daclidx(c->mainfile, mode);
  if (c->globalfile != nullptr) daclidx(c->globalfile, mode);
  ixupdfree(h);
  return rc;
}
