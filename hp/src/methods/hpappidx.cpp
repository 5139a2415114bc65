// Index maintenance of an append (see hpappidx.h): the array of index handles, the inline and the threaded
// index-append routines, the workers and their stop.
#include "hpappidx.h"

#include <new>

#include "dafidops.h"
#include "dariom.h"
#include "hpaddctx.h"
#include "hphdl.h"
#include "hpixh.h"
#include "hpmain.h"
#include "hpgcb.h"
#include "hpaddexit.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "hsmempool.h"
#include "hsthread.h"
#include "hsutil.h"
#include "ixdynfin.h"
#include "ixfile.h"
#include "xciflush.h"

namespace {

// Keeps a table's indexes in step with the batches an append writes. Set-up collects the index
// handles into c->ix and chooses c->ixappend; for each batch both routines end in ixstep, which
// adds the keys and, when a segment's worth has gathered, flushes and publishes the index. In
// threaded mode the workers and the reading thread share nextix, ixdone, busy and batcherr under
// c->mtx, while the handle's dlv_stop tells everyone to quit. hpappstop joins the workers before
// it frees what they read.
da_fid_t *fidof(const hp_yoehdl_t *t) { return static_cast<da_fid_t *>(t->table); }

// The flush mask of a segment flush, applied to the index description's flag word.
constexpr uint32_t kSegFlush = 0x260;

// Starts one worker per slot up to the capacity; on a start failure the started ones are stopped.
hs_rc_t start_workers(hp_addctx_t *c) {
  for (int32_t i = 0; i < c->capworkers; ++i) {
    hp_addslot_t &s = c->slots[i];
    s.ctx = c;
    if (hsthrcreate(nullptr, nullptr, AppendIndexWorker, &s, 0, &s.thread) != 0) {
      // A null thread marks the slot as never started, so the join loop in hpappstop skips it.
      s.thread = nullptr;
      hslog("InitAppend: thr_create failed: %s\n", hserrtxt(HP_RC_APPTHREAD));
      return HP_RC_APPTHREAD;
    }
    ++c->nworkers;
  }
  return 0;
}

hs_rc_t init(hp_addctx_t *c, bool uniq) {
  hp_yoehdl_t *t = c->t;
  const int32_t count = uniq ? t->ixunique : static_cast<int32_t>(fidof(t)->hdr->nidx);
  if (uniq) c->flags |= HP_AC_UNIQONLY;
  hs_rc_t rc = 0;
  c->nix = count;
  // A table without indexes still gets a one-entry array, so a null pointer here means only that
  // the allocation failed.
  c->ix = static_cast<hp_ixhdl_t **>(hsmemcal(static_cast<size_t>(count > 0 ? count : 1), sizeof(hp_ixhdl_t *)));
  if (c->ix == nullptr) rc = HP_RC_IXNOMEM;
  const int32_t limit = t->wh_threads_open;
  if (rc == 0) {
    if (count <= 1 || limit <= 1) {
      c->ixappend = AppendIndex;
    } else {
      c->ixappend = AppendIndexMt;
      c->flags |= HP_AC_THREADED;
      // More workers than indexes would have nothing to take: 5 indexes with a limit of 3 give 3
      // workers, 2 indexes with a limit of 8 give 2.
      c->capworkers = count < limit ? count : limit;
      c->slots = static_cast<hp_addslot_t *>(hsmemcal(static_cast<size_t>(c->capworkers), sizeof(hp_addslot_t)));
      if (c->slots == nullptr) rc = HP_RC_IXNOMEM;
    }
  }
  if (rc == 0) {
    const bool every = hpgcblist.mode == HP_MODE_RLS || hpdynshare(t);
    int32_t n = 0;
    for (hp_ixhdl_t *h = t->indexes; h != nullptr; h = h->next) {
      // Unique handles lead the list, so the first one that is not unique ends the search.
      if (uniq && (h->ixflags & HP_IXD_UNIQUE) == 0) break;
      if (n >= count) {
        hslog("Assertion failed: %s/%d\n", "hp/src/hpoeadd", __LINE__);
        rc = hs_rc(0x8000032C);
        break;
      }
      h->status = 0;
      h->vec = &c->vec;
      h->sinceflush = 0;
      if (every) h->flags |= HP_IXH_EVERYBATCH;
      c->ix[n++] = h;
    }
    // The number of handles found, not the expected count, is what AppendIndexMt waits for; a
    // larger value would leave it waiting for indexes that no worker can finish.
    c->nix = n;
  }
  c->segsize = hpappseg(c);
  // Workers start last because ixstep depends on the handle array and the segment size set above.
  if (rc == 0 && (c->flags & HP_AC_THREADED)) rc = start_workers(c);
  if (rc != 0) {
    // The workers must be joined before hpaddrelease gives up the buffers they may still be
    // reading.
    hpappstop(c);
    hpaddrelease(c);
    return rc;
  }
  c->flags |= HP_AC_IXINIT;
  return 0;
}

// The per-index step of a batch.
hs_rc_t ixstep(hp_addctx_t *c, hp_ixhdl_t *h) {
  hp_yoehdl_t *t = c->t;
  h->batchfirst = c->batchfirst;
  h->status = -1;
  int32_t count = c->vec.count;
  // count goes in as the rows of the batch and is read back afterwards; the row number and the
  // flush counter below use the returned value.
  h->status = h->upd->IXADD(h->upd, c->vec.buf, c->batchfirst, &count);
  if (h->status < 0) {
    h->flags |= HP_IXH_FLUSHERR;
    hslog("IXADD failed: Member=%.*s Index=%.*s Reason=%s\n", t->namelen, t->name, h->namelen, h->name,
          hserrtxt(h->status));
    return h->status;
  }
  // Number of the last row the index covers: a batch starting at row 101 with 50 rows gives 150.
  h->rows = c->batchfirst + count - 1;
  if (count > 0) h->flags |= HP_IXH_PENDING;
  h->sinceflush += count;
  // With a segment size of 65536 and batches of 30000 rows the counter reads 30000, 60000, then
  // 90000, so the third batch flushes and the counter restarts at 0. HP_IXH_EVERYBATCH makes this
  // happen on every batch, whatever the counter says.
  if (h->sinceflush >= c->segsize || (h->flags & HP_IXH_EVERYBATCH)) {
    const uint32_t mask = kSegFlush & h->ixflags;
    if (mask != 0) {
      h->status = h->upd->IXFLUSH(h->upd, mask);
      if (h->status < 0) {
        hpixerr(t, h, "AppendIndex", "IXFLUSH");
        h->flags |= HP_IXH_FLUSHERR;
        return h->status;
      }
    }
    // Opens that share the table dynamically read the index's B-tree state as published here.
    if (hpdynshare(t)) {
      if ((h->status = xciflush(h->upd, fidof(t)->hdr->rows, nullptr)) < 0) {
        hpixerr(t, h, "AppendIndex", "IXDYNFINISH");
        h->flags |= HP_IXH_FLUSHERR;
        return h->status;
      }
      // A hybrid index's record then gets the key statistics of its key tree and a clean state; a B-tree
      // index has no key tree statistics of that kind and is whole once published.
      if (h->upd->ctx != nullptr && h->upd->ctx->hybrid) {
        bt_stat_t st;
        st.low = h->key1;
        st.high = h->key2;
        if ((h->status = ixdynfinish(h->upd, fidof(t)->hdr->rows, &st)) < 0) {
          hpixerr(t, h, "AppendIndex", "IXDYNFINISH");
          h->flags |= HP_IXH_FLUSHERR;
          return h->status;
        }
      }
    }
    h->sinceflush = 0;
    // Reached only when every step above succeeded; after a failure the handle keeps its pending
    // mark beside HP_IXH_FLUSHERR.
    h->flags &= ~HP_IXH_PENDING;
  }
  return h->status < 0 ? h->status : 0;
}

}  // namespace

// The first open index with a positive segment size decides for all of them; 65536 rows apply when
// there is none.
int64_t hpappseg(hp_addctx_t *c) {
  for (hp_ixhdl_t *h = c->t->indexes; h != nullptr; h = h->next)
    if (h->upd != nullptr && h->upd->ctx != nullptr && h->upd->ctx->segsize > 0) return h->upd->ctx->segsize;
  return 65536;
}

hs_rc_t InitAppend(hp_addctx_t *c) { return init(c, false); }
hs_rc_t InitAppendUniq(hp_addctx_t *c) { return init(c, true); }

// Stops at the first failing index: those before it already hold the batch's keys and those after
// it have none, so a failure leaves the indexes uneven for the caller to deal with.
hs_rc_t AppendIndex(hp_addctx_t *c) {
  hp_yoehdl_t *t = c->t;
  for (int32_t i = 0; i < c->nix; ++i) {
    hp_ixhdl_t *h = c->ix[i];
    if (const hs_rc_t rc = ixstep(c, h); rc < 0) {
      hslog("IXADD failed: Member=%.*s Index=%.*s Reason=%s\n", t->namelen, t->name, h->namelen, h->name,
            hserrtxt(rc));
      c->batcherr = rc;
      return rc;
    }
  }
  return 0;
}

hs_rc_t AppendIndexMt(hp_addctx_t *c) {
  hp_yoehdl_t *t = c->t;
  std::unique_lock<std::mutex> g(c->mtx);
  // Both counters are reset under the mutex before the wake-up, since a worker decides whether
  // there is work by comparing nextix with nix.
  c->nextix = 0;
  c->ixdone = 0;
  c->work.notify_all();
  // A stop ends the wait only once no worker still reads the batch: the caller reuses its buffers next.
  c->done.wait(g, [&] { return c->ixdone >= c->nix || (t->dlv_stop.load() != 0 && c->busy == 0); });
  // A stop with no recorded error still left indexes without this batch's keys, so it must not be
  // reported as success.
  if (c->batcherr == 0 && c->ixdone < c->nix) return HP_RC_APPSTOP;
  return c->batcherr;
}

void AppendIndexFault(void *arg) {
  auto *c = static_cast<hp_addctx_t *>(arg);
  std::lock_guard<std::mutex> g(c->mtx);
  c->t->dlv_stop.store(1);
  c->batcherr = HP_RC_APPFAULT;
  c->done.notify_all();
}

void *AppendIndexWorker(void *arg) {
  auto *s = static_cast<hp_addslot_t *>(arg);
  hp_addctx_t *c = s->ctx;
  hp_yoehdl_t *t = c->t;
  if (const hs_rc_t rc = hsexitpush(AppendIndexFault, c); rc != 0) {
    // A worker that cannot register its exit routine leaves at once; recording the status and
    // raising the stop keeps the reading thread from waiting for work that will not be done.
    std::lock_guard<std::mutex> g(c->mtx);
    if (c->batcherr == 0) c->batcherr = rc;
    t->dlv_stop.store(1);
    c->done.notify_all();
    return nullptr;
  }
  std::unique_lock<std::mutex> g(c->mtx);
  for (;;) {
    while (c->nextix >= c->nix) {
      if (t->dlv_stop.load() != 0) {
        c->done.notify_all();
        g.unlock();
        hsexitpop(AppendIndexFault, c);
        return nullptr;
      }
      c->work.wait(g);
    }
    // Claiming under the mutex gives each index of a batch to exactly one worker, which is why
    // ixstep can then change the handle with the mutex released.
    hp_ixhdl_t *h = c->ix[c->nextix++];
    ++c->busy;
    g.unlock();
    const hs_rc_t rc = ixstep(c, h);
    g.lock();
    --c->busy;
    // A failed index is not counted in ixdone, so the reading thread leaves its wait through the
    // stop flag, once busy has dropped to 0.
    if (rc < 0) {
      t->dlv_stop.store(1);
      if (c->batcherr == 0) c->batcherr = rc;
      c->done.notify_all();
    } else if (++c->ixdone == c->nix) {
      c->done.notify_all();
    }
    if (t->dlv_stop.load() != 0) {
      c->done.notify_all();
      g.unlock();
      hsexitpop(AppendIndexFault, c);
      return nullptr;
    }
  }
}

void hpappstop(hp_addctx_t *c) {
  hp_yoehdl_t *t = c->t;
  if (c->nworkers > 0) {
    {
      // Raising the flag under the mutex closes the gap between a worker's test of it and its
      // wait; otherwise the wake-up could be lost and the join would hang.
      std::lock_guard<std::mutex> g(c->mtx);
      t->dlv_stop.store(1);
      c->work.notify_all();
    }
    for (int32_t i = 0; i < c->capworkers; ++i)
      if (c->slots[i].thread != nullptr) (void)hsthrjoin(c->slots[i].thread, &c->slots[i].thread, nullptr);
    // Cleared only after the joins: a worker that saw 0 again too early would go back to waiting.
    t->dlv_stop.store(0);
    c->nworkers = 0;
  }
  hsmemfre(c->slots);
  c->slots = nullptr;
  c->capworkers = 0;
  hsmemfre(c->ix);
  c->ix = nullptr;
  c->nix = 0;
  c->flags &= ~(HP_AC_IXINIT | HP_AC_THREADED);
}
