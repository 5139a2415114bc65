// The parallel-load append body (see hpoepla.h).
#include "hpoepla.h"

#include <cstdint>
#include <new>

#include "daidx.h"
#include "dafidops.h"
#include "dariom.h"
#include "hpaddctx.h"
#include "hpaddexit.h"
#include "hpbkcols.h"
#include "hphdl.h"
#include "hpixh.h"
#include "hpobs.h"
#include "hptktrans.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "hsmempool.h"
#include "hssock.h"
#include "hsutil.h"
#include "pllib.h"

namespace {

da_fid_t *fidof(const hp_yoehdl_t *t) { return static_cast<da_fid_t *>(t->table); }

// The loader's set-up and start; 0 or the failure (logged).
hs_rc_t loader_start(hp_addctx_t *c, int32_t nidx) {
  hp_yoehdl_t *t = c->t;
  da_fid_t *f = fidof(t);
  int32_t nbufs = 2, workers = 1;
  if (nidx > 0) {
    nbufs = t->pl_buffers < 3 ? 3 : t->pl_buffers;
    workers = t->thread_req != 0 ? t->thread_req : 2 * nidx;
  }
  hs_rc_t rc = plinit2(t->name, t->namelen, f, c->pairs, nbufs, t->xferrows, workers, t->wh_threads_open,
                       &t->dlv_stop, &c->loader);
  if (rc != 0) {
    c->loader = nullptr;
    hslog("SetupPllib: plinit2 failed: Member=%.*s Reason=%s\n", t->namelen, t->name, hserrtxt(rc));
    return rc;
  }
  if ((rc = c->loader->ops->start(c->loader)) != 0) {
    hslog("SetupPllib: plstart failed: Member=%.*s Reason=%s\n", t->namelen, t->name, hserrtxt(rc));
    (void)c->loader->ops->term(c->loader, 0);
    c->loader = nullptr;
  }
  return rc;
}

}  // namespace

hs_rc_t hpoepla(hp_addctx_t *c, int32_t commit) {
  hp_yoehdl_t *t = c->t;
  da_fid_t *f = fidof(t);
  hs_rc_t result = 0;
  auto keep = [&](hs_rc_t rc) {
    if (rc == 0) return;
    if (result == 0) result = rc;
    if (t->last_status.load() == 0) t->last_status.store(rc);
  };
  if (c->loader != nullptr) {
    if (commit) {
      for (hp_ixhdl_t *h = t->indexes; h != nullptr; h = h->next) {
        h->flags |= HP_IXH_PENDING;
        h->rows = f->hdr->rows;
      }
    } else {
      t->dlv_stop.store(1);  // the loader's threads stop at their next look
    }
    hs_rc_t rc = c->loader->ops->stop(c->loader);
    if (rc == PL_RC_DUPKEY) {
      // A unique index refused a key: the whole append goes.
      const hs_rc_t trc = DATRUNC(f, c->rowsbefore);
      rc = trc < 0 ? trc : PL_RC_DUPKEY;
      if (trc < 0)
        hslog("hpoepla: DATRUNC failed: Member=%.*s Reason=%s\n", t->namelen, t->name, hserrtxt(trc));
    } else if (rc != 0 && rc != PL_RC_STOPPED) {
      hslog("hpoepla: plstop failed: Member=%.*s Reason=%s\n", t->namelen, t->name, hserrtxt(rc));
    }
    if (rc == PL_RC_STOPPED) rc = commit ? rc : 0;
    keep(rc);
    const hs_rc_t trc = c->loader->ops->term(c->loader, 0);
    c->loader = nullptr;
    if (trc != 0) {
      hslog("hpoepla: plterm failed: Member=%.*s Reason=%s\n", t->namelen, t->name, hserrtxt(trc));
      keep(trc);
    }
    t->dlv_stop.store(0);
  }
  c->flags &= ~HP_AC_LOADER;
  hsmemfre(c->rcvbuf);  // the pairs share its block
  c->rcvbuf = nullptr;
  c->pairs = nullptr;
  hpaddrelease(c);
  c->finish = nullptr;
  return result;
}

void *SetupPllib(void *handle) {
  auto *t = static_cast<hp_yoehdl_t *>(handle);
  da_fid_t *f = fidof(t);
  t->last_status.store(0);
  hp_addctx_t *c = hpaddnew();
  if (c == nullptr) {
    t->last_status.store(HP_RC_APPNOMEM);
    if (t->datasock >= 0) {
      hssockclose(t->datasock);
      t->datasock = -1;
    }
    return nullptr;
  }
  c->t = t;
  if (const hs_rc_t rc = hsexitpush(AddExitFault, c); rc != 0) {
    t->last_status.store(rc);
    hpaddrelease(c);
    hpadddel(c);
    return nullptr;
  }
  c->finish = hpoepla;
  // A set-up failure is the append status; the end routine releases what was made.
  auto fail = [c, t](hs_rc_t rc) -> void * {
    t->last_status.store(rc);
    (void)hpoepla(c, 0);
    return nullptr;
  };
  // The receive buffer (rounded up to 8 bytes) and the loader's index pairs in one block.
  if (t->xferrows <= 0) hpsetblk(t);
  const int32_t xfer = t->xferbytes;
  // A compressed block expands behind itself: twice the transfer block, which must fit a 32-bit size.
  const int64_t twice = t->net_codec ? 2 * int64_t{xfer} : xfer;
  if (twice > INT32_MAX) return fail(HP_RC_APPNOMEM);
  c->rcvsize = static_cast<int32_t>(twice);
  const size_t rcv = (static_cast<size_t>(c->rcvsize) + 7) / 8 * 8;
  const int32_t nidx = static_cast<int32_t>(f->hdr->nidx);
  c->rcvbuf = static_cast<uint8_t *>(hsmemcal(1, rcv + static_cast<size_t>(nidx) * sizeof(pl_ixpair_t)));
  if (c->rcvbuf == nullptr) return fail(HP_RC_APPNOMEM);
  c->pairs = reinterpret_cast<pl_ixpair_t *>(c->rcvbuf + rcv);
  int32_t n = 0;
  for (hp_ixhdl_t *h = t->indexes; h != nullptr && n < nidx; h = h->next, ++n) {
    c->pairs[n].h = h->upd;
    if (const hs_rc_t rc = DAQUERYICB(f, h->name, h->namelen, &c->pairs[n].desc); rc != 0) return fail(rc);
  }
  if (const hs_rc_t rc = loader_start(c, n); rc != 0) return fail(rc);
  c->rowsbefore = f->hdr->rows;
  c->firstnew = c->nextobs = c->rowsbefore + 1;
  c->flags |= HP_AC_LOADER;
  const int32_t L = static_cast<int32_t>(f->hdr->rowlen);
  const bool bk = hphasbkcols(f);
  t->dlv_activity.fetch_or(HP_ACT_APPEND);
  hs_rc_t st = 0;
  for (;;) {
    uint8_t *rows = nullptr;
    int32_t bytes = 0, commit = 0;
    bool end = false;
    if ((st = hpaddblock(c, &rows, &bytes, &commit, &end)) != 0 || end) break;
    int32_t count = bytes / L;
    if (bytes % L != 0) hslog("Assertion failed: %s/%d\n", "hp/src/hpoeadd", 2553);
    if (bk) (void)hpaddcols(t, 0, c->nextobs, rows, count);
    if (t->trnwr != nullptr && count > 0) {
      int32_t done = 0;
      if (const hs_rc_t rc = hptrnwr(t->trnwr, rows, count, &done); rc != 0) {
        st = rc;
        if (done <= 0) break;
        c->deferred = rc;
        count = done;
      }
    }
    if (count > 0) {
      if (const hs_rc_t rc = c->loader->ops->add(c->loader, rows, count); rc != 0) {
        st = rc;
        break;
      }
    }
    c->nextobs += count;
    if (c->deferred != 0) break;
  }
  if (st != 0) t->last_status.store(st);
  (void)c->finish(c, 1);
  if (t->last_status.load() != 0) t->pending[0] = 1;  // a failed append marks the handle
  t->dlv_activity.fetch_and(~HP_ACT_APPEND);
  return nullptr;
}
