// The scan block routines of index definitions (see hpixadd.h). A block without an observation list holds
// consecutive rows even on a table with deleted rows (the scan leaves the list out then), so the list
// routines fall back to the consecutive form for it.
#include "hpixadd.h"

#include "daidx.h"
#include "dafidops.h"
#include "damdf.h"
#include "dariom.h"
#include "hphdl.h"
#include "hpixh.h"
#include "ixfile.h"

namespace {

// Marks the keys added and keeps the outcome in the handle.
hs_rc_t done(hp_ixhdl_t *h, int32_t added, hs_rc_t rc) {
  if (added > 0) {
    h->keys += added;
    h->flags |= HP_IXH_PENDING;
  }
  h->status = rc;
  return rc;
}

// One row at a time: the key probe (a key already held ends the block with 0x80000523), then the key.
hs_rc_t unique_rows(hp_ixhdl_t *h, hp_scanblk_t *blk, int64_t first, const int64_t *obs) {
  ix_upd_t *u = h->upd;
  const int32_t rowlen = static_cast<int32_t>(u->ctx->rowlen);
  const unsigned char *row = blk->rows;
  int32_t added = 0;
  for (int32_t i = 0; i < blk->count; ++i, row += rowlen) {
    const int64_t r = obs != nullptr ? obs[i] : first + i;
    hs_rc_t rc = u->dupcheck(u, row, r, nullptr);
    if (rc != 0) return done(h, added, rc);
    int32_t one = 1;
    if ((rc = u->IXADD(u, row, r, &one)) < 0) return done(h, added, rc);
    ++added;
  }
  return done(h, added, 0);
}

}  // namespace

hs_rc_t hpixaddblk(void *ixh, int64_t first, hp_scanblk_t *blk, int64_t) {
  auto *h = static_cast<hp_ixhdl_t *>(ixh);
  int32_t n = blk->count;
  const hs_rc_t rc = h->upd->IXADD(h->upd, blk->rows, first, &n);
  return done(h, n, rc < 0 ? rc : 0);
}

hs_rc_t hpixaddblku(void *ixh, int64_t first, hp_scanblk_t *blk, int64_t) {
  return unique_rows(static_cast<hp_ixhdl_t *>(ixh), blk, first, nullptr);
}

hs_rc_t hpixaddlst(void *ixh, int64_t first, hp_scanblk_t *blk, int64_t end) {
  if (blk->obs == nullptr) return hpixaddblk(ixh, first, blk, end);
  auto *h = static_cast<hp_ixhdl_t *>(ixh);
  int32_t n = blk->count;
  const hs_rc_t rc = h->upd->addran(h->upd, blk->rows, blk->obs, &n);
  return done(h, n, rc < 0 ? rc : 0);
}

hs_rc_t hpixaddlstu(void *ixh, int64_t first, hp_scanblk_t *blk, int64_t) {
  return unique_rows(static_cast<hp_ixhdl_t *>(ixh), blk, first, blk->obs);
}

hp_scanfn_t hpixaddfn(bool deleted, bool unique) {
  if (deleted) return unique ? hpixaddlstu : hpixaddlst;
  return unique ? hpixaddblku : hpixaddblk;
}

hs_rc_t hpixfinish(hp_yoehdl_t *t, hp_ixhdl_t *h, const char *routine, bool whole) {
  auto *f = static_cast<da_fid_t *>(t->table);
  const int64_t rows = f->hdr != nullptr ? f->hdr->rows : 0;
  ix_upd_t *u = h->upd;
  h->upd = nullptr;  // the finish gives the update handle back, failing or not
  h->flags &= ~HP_IXH_DEFINING;
  ix_stat_t st;
  st.bt.low = h->key1;
  st.bt.high = h->key2;
  const char *step = "IXFINISH";
  hs_rc_t rc = u->IXFINISH(u, rows, &st);
  if (rc >= 0 && st.status < 0) {
    rc = st.status;
    if (whole) step = "IXFINISH(FINSTAT)";
  } else if (rc >= 0 && whole && st.bt.rows != rows) {
    rc = HP_RC_IXINCOMP;
    step = "HP_EIDXINCOMP";
  }
  if (rc >= 0) {
    da_keystatrec_t ks;
    ks.low = h->key1;
    ks.high = h->key2;
    ks.statA = st.bt.rows;
    ks.statB = st.bt.entries;
    rc = DASETKEYSTAT(f, h->name, h->namelen, &ks);
    step = "DASETKEYSTAT";
  }
  if (rc < 0) {
    h->status = rc;
    hpixerr(t, h, routine, step);
    return rc;
  }
  h->status = 0;
  return 0;
}
