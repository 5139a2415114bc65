// Appending to a hybrid index: the open of its hybrid component for appending (ixhyapnd) with the header read
// and its states checked (ixhyhdrchk), the begin and the end of an append pass (ixhypassbeg, ixhypassend),
// and the change callback of an appending handle (ixhyappchg).
//
// The header records whether a pass ran and how it ended: a pass writes pass state 13 (and makes it reach
// the file) before anything else; a clean end writes 7 and state 0; a failed end leaves 13 with state 1 (keys
// were written, a resumed append starts again at the checkpoint key), 2 (no key written) or 3 (damaged).
#include <cstdlib>
#include <cstring>

#include "btmpool.h"
#include "btutil2.h"
#include "daidx.h"
#include "damdf.h"
#include "dariom.h"
#include "hslog.h"
#include "ixhyupd.h"

hs_rc_t ixhyhdrchk(da_ixh_t *file, ix_hyhdr_t *image, const ix_prefix_t *prefix, uint32_t flags) {
  if (file == nullptr || image == nullptr || prefix == nullptr) return IX_RC_UNSUPP;
  ix_hyhdr_t h;
  if (ixfread(file, &h, IX_HY_HDRLEN, 0) != IX_HY_HDRLEN) {
    hslog("ixhyapnd: a short read of the hybrid header\n");
    return HSTRACE(IX_RC_SHORT);
  }
  hs_rc_t rc = ixhyhdrchk(&h, prefix);
  if (rc != 0) return rc;
  std::memcpy(static_cast<void *>(image), &h, sizeof h);
  switch (h.state) {
    case IX_HY_DAMAGED:
      return IX_RC_DAMAGED;
    case IX_HY_RESUMABLE:
    case IX_HY_NOKEYS:
      return (flags & IX_UPD_RESUME) ? 0 : IX_RC_INCOMPLETE;
    default:
      return (flags & IX_UPD_RESUME) ? HSTRACE(IX_RC_UNSUPP) : 0;
  }
}

hs_rc_t ixhyfsync(da_ixh_t *f) {
  if (f == nullptr) return 0;
  hs_rc_t rc = f->ops.flush != nullptr ? f->ops.flush(f, -1) : 0;
  if (rc == DA_RC_UNSUPP) rc = 0;
  // The component's size is recorded now, not at its close: what the header declares lies inside the file
  // every reader sees.
  if (rc == 0 && f->ops.setsize != nullptr && f->psize != nullptr) rc = f->ops.setsize(f, daixhsize(f));
  return rc == 0 ? 0 : IX_RC_WRITE;
}

hs_rc_t ixhyappchg(da_ixh_t *file) {
  auto *u = file != nullptr ? static_cast<ix_hyupd_t *>(file->chgarg) : nullptr;
  if (u == nullptr) return IX_RC_UNSUPP;
  const uint32_t nsegs = u->hdr.nsegs;
  ix_hyhdr_t h;
  const ix_prefix_t p = u->hdr.prefix;
  hs_rc_t rc = ixhyhdrchk(file, &h, &p, IX_UPD_RESUME);
  if (rc != 0 && rc != IX_RC_UNSUPP) return rc;
  // The pass under way keeps its own pass state and counters: only another writer's view is taken over.
  if (u->pass == IX_HY_IDLE) std::memcpy(static_cast<void *>(&u->hdr), &h, sizeof h);
  if (h.nsegs < nsegs) ixassert(__FILE__, __LINE__);
  rc = 0;
  if (u->tree != nullptr && u->btfile != nullptr) rc = btresync(u->btfile);
  if (u->fid != nullptr && u->fid->hdr != nullptr && u->fid->hdr->rows > u->highrow) u->highrow = u->fid->hdr->rows;
  return rc;
}

hs_rc_t ixhyapnd(ix_prefix_t *prefix, da_ixh_t *file, ix_comp_t *out, da_fid_t *fid, const da_idxname_t *name,
                 uint32_t flags, int32_t batch) {
  if (prefix == nullptr || file == nullptr || out == nullptr || fid == nullptr || name == nullptr)
    return IX_RC_UNSUPP;
  if (prefix->kind != IX_KIND_HYBRID || batch < 1) ixassert(__FILE__, __LINE__);
  ix_hyupd_t *u = nullptr;
  hs_rc_t rc = ixhyupdnew(prefix, fid, name, file, &u, batch);
  if (rc != 0) return rc;
  rc = ixhyhdrchk(file, &u->hdr, prefix, flags);
  // Keys come in at the key descriptor's length, which creation stored as the header's key length: a header
  // that says another length was damaged, and the pass would copy and compare keys at it.
  if (rc == 0 && (file->keybld == nullptr || static_cast<int64_t>(u->hdr.prefix.keylen) != file->keybld->keysum))
    rc = IX_RC_DAMAGED;
  if (rc == 0 && (flags & IX_UPD_RESUME)) {
    if (u->hdr.prefix.keylen > static_cast<uint32_t>(IX_HY_CKAREA) && u->hdr.ckslot == 0) {
      rc = IX_RC_DAMAGED;
    } else {
      u->restart = 1;
      rc = ixhyckget(u);
    }
  }
  // The key tree's pages are written through: none waits in a buffer while the header says the pass ended.
  if (rc == 0) rc = daopidx(fid, name->name, name->len, DA_IXO_HYB | DA_IXO_DIRECT, &u->btfile);
  if (rc == 0) {
    file->chgcb[1] = ixhyappchg;
    file->chgarg = u;
    ix_comp_t bt;
    prefix->kind = IX_KIND_GLOBAL;
    rc = ixbtappopen(prefix, u->btfile, &bt, fid, name, 0x41);
    prefix->kind = IX_KIND_HYBRID;
    if (rc == 0) {
      u->tree = static_cast<bt_tree_t *>(bt.obj);
      rc = btuserpg(u->tree, u->table, 1);
      // The key tree is global (its pages never move nor are dropped unwritten): a new page is written
      // once, with its content, instead of as zeros first and again at its write-back.
      if (rc == 0 && (u->tree->st->flags & BT_F_GLOBAL)) btmplazyext(u->tree->st->pool, true);
      // A sorted append fills new leaves in page order: runs of them go to the file in one write.
      if (rc == 0) btmpgroup(u->tree->st->pool, true);
    }
  }
  if (rc != 0) {
    if (file->chgarg == u) {
      file->chgcb[1] = nullptr;
      file->chgarg = nullptr;
    }
    if (u->tree != nullptr) btfree(u->tree);
    u->tree = nullptr;
    if (u->btfile != nullptr) daclidx(u->btfile, 1);
    u->btfile = nullptr;
    ixhyupdfree(u);
    return rc;
  }
  out->obj = u;
  ixhyupdops(out);
  u->highrow = fid->hdr != nullptr ? fid->hdr->rows : 0;
  return 0;
}

namespace {

hs_rc_t flush_file(da_ixh_t *f) { return ixhyfsync(f); }

// Writes the header and makes it reach the file.
hs_rc_t write_header(ix_hyupd_t *u) {
  const hs_rc_t rc = ixhyhdrwr(u->hyfile, u);
  return rc != 0 ? rc : flush_file(u->hyfile);
}

}  // namespace

hs_rc_t ixhypassbeg(ix_hyupd_t *u) {
  if (u == nullptr || u->hyfile == nullptr) return IX_RC_UNSUPP;
  if (u->pass != IX_HY_IDLE) ixassert(__FILE__, __LINE__);
  u->lastwr = 0;
  u->nwritten = 0;
  u->pending = 0;
  u->wfailed = 0;
  u->pass = IX_HY_APPEND;
  u->firstrow = u->highrow + 1;
  u->end = u->hyfile->psize != nullptr ? daixhsize(u->hyfile) : 0;
  u->hdr.prefix.state = IX_STATE_BUILD;
  // The running pass is on disk before anything it changes.
  return write_header(u);
}

hs_rc_t ixhypassend(ix_hyupd_t *u, int64_t *rows) {
  if (u == nullptr) return IX_RC_UNSUPP;
  // The newest blocks and the key tree's pages change in place: the readers of the process wait (and the
  // front end's flush keeps them waiting until they are told).
  ix_hylock_t excl(u->hyfile, true);
  const int64_t S = u->hdr.prefix.segsize;
  const da_dshdr_t *th = u->fid != nullptr ? u->fid->hdr : nullptr;
  const int64_t tablerows = th != nullptr ? th->rows : u->highrow;
  if (!u->pending) {
    const bool resumed = u->restart != 0;
    ixhyupdreset(u);
    if (th != nullptr && th->rows == th->deleted) u->highrow = th->rows;
    if (u->highrow == tablerows) {
      u->hdr.prefix.state = IX_STATE_CLEAN;
      // A resumed pass that found nothing left to write completes the index.
      if (resumed && u->lastwr == 0 && u->hdr.state != IX_HY_DAMAGED) u->hdr.state = IX_HY_OK;
    } else {
      u->hdr.state = IX_HY_NOKEYS;
    }
    if (rows != nullptr) *rows = u->highrow;
    return write_header(u);
  }
  hs_rc_t wrc = 0;
  if (u->lastwr == 0 && u->pass == IX_HY_APPEND) {
    if (u->single && u->cur != nullptr) {
      wrc = ixhyslwr(u, u->cur);
    } else {
      ix_hykey_t *k = static_cast<ix_hykey_t *>(u->threaded ? zavlfirst(u->keys) : zavlwalk(u->keys));
      if (!u->threaded) {
        u->threaded = 1;
        u->keys = k;
      }
      if (k != nullptr) ixhywiden(u, k->key);
      ix_hykey_t *lastk = nullptr;
      for (; k != nullptr && wrc == 0; k = static_cast<ix_hykey_t *>(zavlnext(k))) {
        // A key value the pass only looked at has nothing to write.
        if (k->first == nullptr) continue;
        wrc = ixhyslwr(u, k);
        if (wrc == 0) lastk = k;
      }
      if (lastk != nullptr) ixhywiden(u, lastk->key);
    }
  }
  // A sorted load's held-back lists and values go first, whatever the pass's state: the key values before
  // its checkpoint are then all in the tree (a failure here takes the pass back to an earlier one).
  if (const hs_rc_t drc = ixhydrain(u); drc != 0 && wrc == 0) wrc = drc;
  u->drainfailed = 0;
  // The key tree is on disk before the header says what its values point to.
  hs_rc_t src = ixhybtsync(u, 2);
  // The sync waited for its last write behind; nothing else of a writer is in flight from here on.
  ixhyidle(u);
  if (src == 0 && flush_file(u->btfile) != 0) src = IX_RC_KEYCHG;
  const hs_rc_t passrc = u->lastwr;
  if (passrc == 0 && wrc == 0 && src == 0) {
    u->hdr.nsegs = u->highrow <= 0 ? 1 : static_cast<uint32_t>((u->highrow - 1) / S + 1);
    u->hdr.prefix.state = IX_STATE_CLEAN;
    u->hdr.state = IX_HY_OK;
    if (rows != nullptr) *rows = u->highrow;
  } else {
    if (rows != nullptr) *rows = u->firstrow - 1;
    if (src != 0 || passrc == IX_RC_DAMAGED) u->hdr.state = IX_HY_DAMAGED;
    else if (u->nwritten == 0) u->hdr.state = IX_HY_NOKEYS;
    else u->hdr.state = IX_HY_RESUMABLE;
    // On an enciphered table no checkpoint key is kept: a pass that wrote keys cannot be resumed.
    if (u->hdr.state == IX_HY_RESUMABLE && ixhycrypt(u)) u->hdr.state = IX_HY_DAMAGED;
  }
  // Written lists reach the file before the header that declares them.
  hs_rc_t hrc = flush_file(u->hyfile);
  if (hrc != 0 && u->hdr.state == IX_HY_OK) {
    u->hdr.state = IX_HY_DAMAGED;
    u->hdr.prefix.state = IX_STATE_BUILD;
  }
  if (const hs_rc_t w = write_header(u); hrc == 0) hrc = w;
  ixhyupdreset(u);
  if (src != 0) return src;
  if (wrc != 0) return wrc;
  if (passrc != 0) return passrc;
  return hrc;
}
