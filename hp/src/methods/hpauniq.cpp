// hpauniq: the row-at-a-time append that keeps the indexes of the table in step; hpdupname.
#include "hpauniq.h"

#include <algorithm>
#include <cstring>

#include "dafidops.h"
#include "daiocb.h"
#include "dariom.h"
#include "hpbkcols.h"
#include "hphdl.h"
#include "hpixh.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "ixfile.h"

namespace {

void name_rejecter(hp_yoehdl_t *t, const hp_ixhdl_t *ix) {
  t->lastixlen = static_cast<uint16_t>(std::clamp<int32_t>(ix->namelen, 0, 32));
  std::memcpy(t->lastix, ix->name, t->lastixlen);
}

void log_ix(const hp_yoehdl_t *t, const hp_ixhdl_t *ix, const char *op, hs_rc_t rc) {
  hslog("%s:%s failed: Member=%.*s Index=%.*s Reason=%s\n", "hpauniq", op, static_cast<int>(t->namelen), t->name,
        static_cast<int>(ix->namelen), ix->name, hserrtxt(rc));
}

}  // namespace

hs_rc_t hpdupname(hp_yoehdl_t *t, hp_ixhdl_t *ix) {
  name_rejecter(t, ix);
  return ix->status;
}

hs_rc_t hpauniq(hp_yoehdl_t *t, da_iocb_t *w, int64_t first, int64_t count, uint8_t *rows, hp_duph_t handler,
                void *ctx) {
  auto *fid = static_cast<da_fid_t *>(t->table);
  const int32_t L = static_cast<int32_t>(fid->hdr->rowlen);
  const bool bk = hphasbkcols(fid);
  da_iovec_t *savedvec = w->vec;
  const int32_t savedbytes = w->bufbytes;
  da_iovec_t el;
  hs_rc_t rc = DASETBUF(w, &el, L);
  int64_t next = first;
  bool cut = false;  // the failing row reached the table
  for (int64_t i = 0; rc == 0 && i < count; ++i) {
    uint8_t *row = rows + static_cast<size_t>(i) * static_cast<size_t>(L);
    // Unique indexes lead the list: probe them before anything is written.
    hp_ixhdl_t *dup = nullptr;
    if (t->ixunique > 0)
      for (hp_ixhdl_t *h = t->indexes; h != nullptr && (h->ixflags & HP_IXD_UNIQUE) != 0; h = h->next) {
        if (h->upd == nullptr) continue;
        int64_t existing = 0;
        h->status = h->upd->dupcheck(h->upd, row, next, &existing);
        if (h->status != 0) {
          rc = h->status;
          dup = h;
          break;
        }
      }
    if (rc == HP_RC_DUPKEY && handler != nullptr) {
      name_rejecter(t, dup);
      rc = handler(ctx, dup, row, next);
      if (rc == 0) ++t->nrejected;
      continue;  // diverted (0), or the handler's status ends the append
    }
    if (rc != 0) {
      if (dup != nullptr) name_rejecter(t, dup);
      break;
    }
    if (bk) (void)hpaddcols(t, 0, next, row, 1);
    el.buf = row;
    el.count = 1;
    el.pos = next;
    if ((rc = DAWRITEV(w, 1)) != 0) {
      cut = true;
      break;
    }
    // Every index gets the row's key. When one cannot take it, the keys the row already got in the indexes
    // before it are deleted again, so that no key is left pointing at a row that is about to go.
    for (hp_ixhdl_t *h = t->indexes; h != nullptr; h = h->next) {
      if (h->upd == nullptr) continue;
      int32_t k = 1;
      h->status = h->upd->IXADD(h->upd, row, next, &k);
      if (h->status != 0) {
        rc = h->status;
        log_ix(t, h, "IXADD", rc);
        for (hp_ixhdl_t *e = t->indexes; e != h; e = e->next) {
          if (e->upd == nullptr) continue;
          const hs_rc_t drc = e->upd->IXDELETE(e->upd, row, next);
          if (drc != 0) log_ix(t, e, "IXDELETE", drc);
        }
        cut = true;
        break;
      }
      h->rows = next;
      h->flags |= HP_IXH_PENDING;
    }
    if (rc != 0) break;
    ++next;
  }
  if (rc != 0 && cut) {
    const hs_rc_t trc = DATRUNC(fid, next - 1);
    if (trc != 0)
      hslog("%s:%s failed: Member=%.*s Reason=%s\n", "hpauniq", "DATRUNC", static_cast<int>(t->namelen), t->name,
            hserrtxt(trc));
  }
  if (savedvec != nullptr) (void)DASETBUF(w, savedvec, savedbytes);
  return rc;
}
