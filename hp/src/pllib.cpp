// The parallel loader's object and row pipeline: set-up, the producer's calls (rows copied into a circulating
// set of buffers), the DataSaver that writes each queued buffer to the table, and with indexes the Scheduler
// whose workers share each buffer (one task writes it, one task per index builds that index's keys) behind a
// barrier, so that the keys carry the row numbers the write gives the rows.
#include "pllib.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>
#include <thread>

#include "daiocb.h"
#include "daliom.h"
#include "dafidops.h"
#include "dariom.h"
#include "hserrtxt.h"
#include "hsmem.h"
#include "hslog.h"
#include "hsopt.h"
#include "ixfile.h"

namespace {

constexpr const char *kSrc = "hp/src/pllib";
constexpr int32_t kMinTotal = 1048576;

pl_t *P(pl_loader_t *l) { return static_cast<pl_t *>(l); }

const pl_ops_t kPlainOps = {plterm, pladd, plstart, plstop, plinfo, plgetbuf, plputbuf};

void logassert(int line) { hslog("Assertion failed at %s/%d\n", kSrc, line); }

// ---- the free list and the full queue ------------------------------------------------------------------
void push(plbuf_t *&head, plbuf_t *&tail, plbuf_t *b) {
  b->next = nullptr;
  b->prev = tail;
  if (tail != nullptr) tail->next = b;
  else head = b;
  tail = b;
}
plbuf_t *pop(plbuf_t *&head, plbuf_t *&tail) {
  plbuf_t *b = head;
  if (b == nullptr) return nullptr;
  head = b->next;
  if (head != nullptr) head->prev = nullptr;
  else tail = nullptr;
  b->next = b->prev = nullptr;
  return b;
}

// Gives a buffer back to the free list and wakes a waiting producer.
void give_free(pl_t *p, plbuf_t *b) {
  std::lock_guard<std::mutex> g(p->freelock);
  push(p->freehead, p->freetail, b);
  ++p->nfree;
  if (p->pwaiting > 0) p->freecond.notify_one();
}

// Takes a free buffer for the producer: none once the status word is set (its status is returned).
hs_rc_t take_free(pl_t *p, plbuf_t **out) {
  *out = nullptr;
  std::unique_lock<std::mutex> g(p->freelock);
  for (;;) {
    if (hs_rc_t rc = p->status.load(); rc != 0) return rc;
    if (plbuf_t *b = pop(p->freehead, p->freetail)) {
      if (--p->nfree < p->lowfree) p->lowfree = p->nfree;
      b->used = 0;
      b->rows = 0;
      *out = b;
      return 0;
    }
    ++p->pwaits;
    ++p->pwaiting;
    p->freecond.wait(g);
    --p->pwaiting;
  }
}

void queue_full(pl_t *p, plbuf_t *b) {
  std::lock_guard<std::mutex> g(p->fulllock);
  push(p->fullhead, p->fulltail, b);
  ++p->queued;
  if (p->cwaiting > 0) p->fullcond.notify_one();
}

// Takes the next queued buffer for a consumer, waiting for one; null once the status word is set.
plbuf_t *take_full(pl_t *p) {
  std::unique_lock<std::mutex> g(p->fulllock);
  for (;;) {
    if (p->status.load() != 0) return nullptr;
    if (plbuf_t *b = pop(p->fullhead, p->fulltail)) return b;
    ++p->cwaits;
    ++p->cwaiting;
    p->fullcond.wait(g);
    --p->cwaiting;
  }
}

// Writes one buffer's rows through the write cursor at its current row.
hs_rc_t write_buffer(pl_t *p, plbuf_t *b) {
  if (b->rows <= 0) return 0;
  da_iovec_t *v = p->vec;
  v->buf = b->data;
  v->rownums = nullptr;
  v->count = b->rows;
  v->pos = -1;
  hs_rc_t rc = DAWRITEV(p->cb, 1);
  if (rc < 0) {
    hslog("PLLIB: Error writing data to member %.*s. Reason=%s\n", static_cast<int>(p->member.size()),
          p->member.data(), hserrtxt(rc));
    return rc;
  }
  return 0;
}

// A consumer that ends because the caller set the stop word leaves 1025 in the status word, so that a
// producer waiting for a buffer wakes instead of waiting for a consumer that is gone.
void stopped_by_word(pl_t *p) {
  if (p->stop->load() != 0) plfail(p, PL_RC_STOPPED, true);
}

// ---- the DataSaver (no indexes) ---------------------------------------------------------------------------
void *datasaver(void *arg) {
  pl_t *p = static_cast<pl_t *>(arg);
  for (;;) {
    plbuf_t *b = take_full(p);
    if (b == nullptr) break;
    if (p->status.load() != 0 || p->stop->load() != 0 || b->rows == -1) {
      give_free(p, b);
      if (b->rows != -1) stopped_by_word(p);
      break;
    }
    hs_rc_t rc = write_buffer(p, b);
    give_free(p, b);
    if (rc != 0) {
      // A write failure is kept in the status word; the producer gets it from its next call.
      plfail(p, rc, true);
      break;
    }
  }
  return nullptr;
}

// ---- the workers and the Scheduler (indexes) ---------------------------------------------------------------
// Under the barrier lock: the current buffer goes back, the next queued one becomes the workers' buffer with
// its first row number (the write cursor's next row: every write of the buffers before it has finished).
void advance(pl_t *p) {
  if (p->wbuf != nullptr) {
    give_free(p, p->wbuf);
    p->wbuf = nullptr;
  }
  plbuf_t *b = take_full(p);
  if (b != nullptr) {
    b->firstrow = p->cb->currow;
    p->wbuf = b;
  }
  p->wfinished = 0;
  p->nexttask = 0;
  ++p->gen;
  p->bcond.notify_all();
}

hs_rc_t run_task(pl_t *p, plbuf_t *b, int32_t task) {
  if (task == 0) return write_buffer(p, b);
  if (task < 0 || task > p->nidx) return PL_RC_BADID;
  plidx_t *x = &p->idx[task - 1];
  if (!x->keyed) return 0;
  hs_rc_t rc = plkeytask(p, x, b);
  if (rc != 0) {
    hslog("PLLIB: Error sorting buffer . Member=%.*s Index=%.*s Reason=%s\n", static_cast<int>(p->member.size()),
          p->member.data(), static_cast<int>(x->namelen), x->name, hserrtxt(rc));
    if (x->status == 0) x->status = rc;
  }
  return rc;
}

// A worker done with its tasks waits for the others of the buffer, which mostly finish within a fraction of
// a millisecond: it watches the buffer count for a short while (giving way to other threads) before it
// sleeps, so that the hand-over of each buffer seldom costs a sleep and a wake-up of every worker.
constexpr auto kSpin = std::chrono::microseconds(200);

void await_next(const pl_t *p, int64_t mine) {
  const auto until = std::chrono::steady_clock::now() + kSpin;
  for (int i = 1; p->gen.load(std::memory_order_acquire) == mine && !plstopped(p); ++i) {
    if (i % 64 != 0) continue;
    if (std::chrono::steady_clock::now() >= until) return;
    std::this_thread::yield();
  }
}

void *worker(void *arg) {
  pl_slot_t *s = static_cast<pl_slot_t *>(arg);
  pl_t *p = s->owner;
  hs_rc_t result = 0;
  std::unique_lock<std::mutex> g(p->blk);
  ++p->warrived;
  for (;;) {
    if (plstopped(p)) break;
    if (p->gen == 0) {
      // The last of the started workers to arrive takes the first buffer.
      if (p->startdone && p->warrived == p->wstarted) advance(p);
      else p->bcond.wait(g);
      continue;
    }
    if (p->wbuf == nullptr) break;  // the status word was set while waiting for a buffer
    if (p->wbuf->rows == -1) {
      result = PL_RC_END;
      break;
    }
    if (p->nexttask < p->tasks) {
      const int32_t t = p->nexttask++;
      plbuf_t *b = p->wbuf;
      g.unlock();
      const hs_rc_t rc = run_task(p, b, t);
      g.lock();
      if (rc != 0) {
        plfail(p, rc);
        result = rc;
        break;
      }
      continue;
    }
    // No task left: the last worker to finish with this buffer moves the workers on.
    const int64_t mine = p->gen;
    if (++p->wfinished >= p->wstarted) {
      if (p->wfinished != p->wstarted) logassert(__LINE__);
      advance(p);
      continue;
    }
    g.unlock();
    await_next(p, mine);
    g.lock();
    while (p->gen == mine && !plstopped(p)) p->bcond.wait(g);
  }
  // Under the barrier lock, so that no worker misses the wake-up.
  if (result == 0 && p->status.load() == 0) stopped_by_word(p);
  s->status = result;
  return nullptr;
}

void *scheduler(void *arg) {
  pl_t *p = static_cast<pl_t *>(arg);
  int32_t started = 0;
  for (int32_t i = 0; i < p->workers; ++i) {
    pl_slot_t *s = &p->slots[i];
    s->owner = p;
    s->index = i;
    s->status = 0;
    hs_thread_t *t = nullptr;
    const hs_rc_t rc = hsthrcreate(nullptr, nullptr, worker, s, 0, &t);
    if (rc != 0 || t == nullptr) {
      hslog("PLLIB: Worker thread startup failed: errno=%d\n", rc != 0 ? static_cast<int>(rc) : errno);
      break;
    }
    s->thread = t;
    ++started;
  }
  {
    std::lock_guard<std::mutex> g(p->blk);
    p->wstarted = started;
    p->startdone = true;
    if (started < p->workers) plfail(p, PL_RC_THREAD);
    // Every worker may have arrived before the count was known: the first buffer is taken here then.
    if (started > 0 && p->warrived == started && p->gen == 0 && !plstopped(p)) advance(p);
    p->bcond.notify_all();
  }
  for (int32_t i = 0; i < started; ++i) {
    hsthrjoin(p->slots[i].thread, nullptr, nullptr);
    p->slots[i].thread = nullptr;
  }
  // The bins the sorters still hold become runs before anything reads the run lists.
  for (int32_t i = 0; i < p->nidx; ++i) {
    plidx_t *x = &p->idx[i];
    if (const hs_rc_t rc = plsortend(x); rc != 0 && x->status == 0) {
      hslog("PLLIB: Error sorting buffer . Member=%.*s Index=%.*s Reason=%s\n", static_cast<int>(p->member.size()),
            p->member.data(), static_cast<int>(x->namelen), x->name, hserrtxt(rc));
      x->status = rc;
      plfail(p, rc);
    }
  }
  if (p->wbuf != nullptr) {
    give_free(p, p->wbuf);
    p->wbuf = nullptr;
  }
  if (p->status.load() != 0) {
    std::lock_guard<std::mutex> g(p->fulllock);
    while (plbuf_t *b = pop(p->fullhead, p->fulltail)) give_free(p, b);
  }
  if (p->status.load() == 0 && p->stop->load() == 0) plmerge(p);
  plrunsfree(p);
  return nullptr;
}

// ---- set-up ---------------------------------------------------------------------------------------------------
int32_t sort_algorithm(uint32_t flags) {
  if (flags & 0x1) return SOR_ALG_QUICK;
  if (flags & 0x2) return SOR_ALG_HEAP;
  char v[64] = {};
  int32_t len = 0;
  if (hsoptget(hsopttab(), "SORT_ALGORITHM", v, &len) == 0 && len == 9 && std::memcmp(v, "QUICKSORT", 9) == 0)
    return SOR_ALG_QUICK;
  return SOR_ALG_HEAP;
}

hs_rc_t size_buffers(pl_t *p, const pl_parms_t *parms) {
  const da_dshdr_t *h = p->hdr;
  const int64_t L = p->rowlen;
  if (L <= 0) return PL_RC_BADCALL;
  int64_t rows;
  if ((h->flags & DA_HF_BLKLAYOUT) && h->rowsperblock > 0) {
    rows = h->rowsperblock;
  } else {
    double limit = parms->maxiobuf > 0 ? parms->maxiobuf : ploptint("MAXIOBUF", 33554432);
    const int64_t rpb = std::max<int64_t>(1, p->table->rowsperbuf > 0 ? p->table->rowsperbuf : 1);
    double total = static_cast<double>(rpb) * static_cast<double>(L) * p->nbufs;
    if (total < kMinTotal) total = kMinTotal;
    if (limit > 0 && limit < total) total = limit;
    rows = static_cast<int64_t>(std::ceil((total / static_cast<double>(L)) / p->nbufs));
    if ((h->flags & 0x100003) && h->rowsperJ > 0) rows = (rows + h->rowsperJ - 1) / h->rowsperJ * h->rowsperJ;
  }
  if (rows < 1) rows = 1;
  if (rows * L > INT32_MAX / 2) rows = (INT32_MAX / 2) / L;
  p->rowsperbuf = static_cast<int32_t>(rows);
  p->bufbytes = static_cast<int32_t>(rows * L);
  p->areasize = static_cast<size_t>(p->nbufs) * (static_cast<size_t>(p->bufbytes) + sizeof(plbuf_t));
  p->area = static_cast<uint8_t *>(hshimalloc(p->areasize));
  if (p->area == nullptr) return PL_RC_NOMEM;
  auto *recs = reinterpret_cast<plbuf_t *>(p->area);
  uint8_t *data = p->area + static_cast<size_t>(p->nbufs) * sizeof(plbuf_t);
  for (int32_t i = 0; i < p->nbufs; ++i) {
    plbuf_t *b = new (&recs[i]) plbuf_t;
    b->data = data + static_cast<size_t>(i) * static_cast<size_t>(p->bufbytes);
    push(p->freehead, p->freetail, b);
  }
  p->nfree = p->lowfree = p->nbufs;
  return 0;
}

void destroy(pl_t *p) {
  if (p->area != nullptr) hshifree(p->area, p->areasize);
  if (p->binarea != nullptr) hshifree(p->binarea, p->binsize);
  delete[] p->slots;
  delete p->vec;
  delete p;
}

}  // namespace

// ---- shared helpers -----------------------------------------------------------------------------------------
void plfail(pl_t *p, hs_rc_t rc, bool nostop) {
  hs_rc_t zero = 0;
  // A stop recorded before a failure gives way to it.
  if (!p->status.compare_exchange_strong(zero, rc) && zero == PL_RC_STOPPED && rc != PL_RC_STOPPED)
    p->status.compare_exchange_strong(zero, rc);
  if (!nostop) p->stop->store(1);
  { std::lock_guard<std::mutex> g(p->freelock); p->freecond.notify_all(); }
  { std::lock_guard<std::mutex> g(p->fulllock); p->fullcond.notify_all(); }
  p->bcond.notify_all();
}

bool plstopped(const pl_t *p) { return p->status.load() != 0 || p->stop->load() != 0; }

double ploptdbl(const char *name, double dflt) {
  double v = 0;
  int32_t len = 0;
  return hsoptget(hsopttab(), name, &v, &len) == 0 ? v : dflt;
}

int32_t ploptint(const char *name, int32_t dflt, bool *present) {
  int32_t v = 0, len = 0;
  const bool ok = hsoptget(hsopttab(), name, &v, &len) == 0;
  if (present != nullptr) *present = ok;
  return ok ? v : dflt;
}

// ---- set-up ---------------------------------------------------------------------------------------------------
hs_rc_t plnew(const pl_parms_t *parms, int32_t mode, pl_t **out) {
  *out = nullptr;
  pl_t *p = new (std::nothrow) pl_t;
  if (p == nullptr) return PL_RC_NOMEM;
  p->vec = new (std::nothrow) da_iovec_t;
  if (p->vec == nullptr) {
    delete p;
    return PL_RC_NOMEM;
  }
  p->ops = &kPlainOps;
  p->mode = mode;
  p->stop = parms->stop;
  p->table = parms->table;
  p->lib = parms->table->lib;
  p->hdr = parms->table->hdr;
  p->rowlen = static_cast<int32_t>(p->hdr->rowlen);
  p->nbufs = std::max(parms->nbufs, 2);
  p->startrows = p->hdr->rows;
  p->algorithm = sort_algorithm(parms->flags);
  p->ixthreads = std::max(parms->ixthreads, 1);
  try {
    if (parms->member != nullptr && parms->memlen > 0) p->member.assign(parms->member, static_cast<size_t>(parms->memlen));
  } catch (...) {
    destroy(p);
    return PL_RC_NOMEM;
  }
  hs_rc_t rc = DAGETIOCB(p->table, DA_IOF_SEQ | DA_IOF_ROWPOS, &p->cb);
  if (rc == 0) rc = plidxopen(p, parms);
  if (rc == 0) rc = size_buffers(p, parms);
  if (rc == 0 && p->nidx > 0) rc = plbinsinit(p, parms);
  if (rc == 0 && (rc = DASETBUF(p->cb, p->vec, p->bufbytes)) > 0) rc = 0;
  if (rc == 0 && (rc = DASETLOC(p->cb, p->startrows + 1)) > 0) rc = 0;
  if (rc == 0) {
    p->tasks = p->nidx + 1;
    p->workers = std::min(std::max(parms->workers, 1), p->nidx + 1);
  }
  if (rc != 0) {
    plterm(p, 1);
    return rc;
  }
  *out = p;
  return 0;
}

hs_rc_t plsetup(const pl_parms_t *parms, int32_t mode, pl_loader_t **out) {
  *out = nullptr;
  if (parms == nullptr || parms->table == nullptr || parms->stop == nullptr || parms->table->hdr == nullptr)
    return PL_RC_BADCALL;
  if (mode != PL_MODE_LOAD && mode != PL_MODE_APPEND) return PL_RC_BADCALL;
  int32_t kind = 0;
  if ((parms->table->hdr->flags & 0x80) || parms->table->cfcb != nullptr) {
    if (DAINFO(parms->table, 12, &kind, nullptr) != 0) kind = 0;
  }
  if (kind == 5) {
    pv_t *v = nullptr;
    hs_rc_t rc = pvnew(parms, mode, &v);
    *out = v;
    return rc;
  }
  pl_t *p = nullptr;
  hs_rc_t rc = plnew(parms, mode, &p);
  *out = p;
  return rc;
}

hs_rc_t plinit2(const char *member, int32_t memlen, da_fid_t *table, pl_ixpair_t *indexes, int32_t nbufs,
                int32_t batchrows, int32_t workers, int32_t ixthreads, std::atomic<int32_t> *stop,
                pl_loader_t **out) {
  pl_parms_t pm;
  pm.member = member;
  pm.memlen = memlen;
  pm.table = table;
  pm.indexes = indexes;
  pm.nbufs = nbufs;
  pm.batchrows = batchrows;
  pm.workers = workers;
  pm.ixthreads = ixthreads;
  pm.stop = stop;
  return plsetup(&pm, PL_MODE_APPEND, out);
}

hs_rc_t plinit(const char *member, int32_t memlen, da_fid_t *table, int32_t nbufs, int32_t batchrows,
               int32_t workers, std::atomic<int32_t> *stop, pl_loader_t **out) {
  pl_parms_t pm;
  pm.member = member;
  pm.memlen = memlen;
  pm.table = table;
  pm.nbufs = nbufs;
  pm.batchrows = batchrows;
  pm.workers = workers;
  pm.ixthreads = 1;
  pm.stop = stop;
  hs_rc_t rc = plsetup(&pm, PL_MODE_LOAD, out);
  if (rc != 0) *out = nullptr;
  return rc;
}

// ---- the producer's calls -------------------------------------------------------------------------------------
hs_rc_t plstart(pl_loader_t *l) {
  pl_t *p = P(l);
  if (p->nidx == 0) {
    hs_rc_t rc = hsthrcreate(nullptr, nullptr, datasaver, p, 0, &p->consumer);
    if (rc != 0 || p->consumer == nullptr) {
      hslog("PLLIB: DataSaver thread startup failed: errno=%d\n", rc != 0 ? static_cast<int>(rc) : errno);
      p->consumer = nullptr;
      return PL_RC_THREAD;
    }
  } else {
    p->nslots = std::max(p->nidx, p->workers);
    p->slots = new (std::nothrow) pl_slot_t[static_cast<size_t>(p->nslots)];
    if (p->slots == nullptr) return PL_RC_NOMEM;
    hs_rc_t rc = hsthrcreate(nullptr, nullptr, scheduler, p, 0, &p->consumer);
    if (rc != 0 || p->consumer == nullptr) {
      hslog("PLLIB: Scheduler thread startup failed: errno=%d\n", rc != 0 ? static_cast<int>(rc) : errno);
      p->consumer = nullptr;
      return PL_RC_THREAD;
    }
  }
  p->started = 1;
  return take_free(p, &p->cur);
}

hs_rc_t pladd(pl_loader_t *l, const void *rows, int32_t count) {
  pl_t *p = P(l);
  if (hs_rc_t rc = p->status.load(); rc != 0) return rc;
  const auto *src = static_cast<const uint8_t *>(rows);
  const size_t L = static_cast<size_t>(p->rowlen);
  while (count > 0) {
    if (p->cur == nullptr) {
      if (hs_rc_t rc = take_free(p, &p->cur); rc != 0) return rc;
    }
    plbuf_t *b = p->cur;
    const int32_t room = p->rowsperbuf - b->rows;
    const int32_t n = std::min(room, count);
    std::memcpy(b->data + b->used, src, static_cast<size_t>(n) * L);
    b->used += static_cast<int32_t>(static_cast<size_t>(n) * L);
    b->rows += n;
    src += static_cast<size_t>(n) * L;
    count -= n;
    if (b->rows == p->rowsperbuf) {
      p->cur = nullptr;
      queue_full(p, b);
      if (hs_rc_t rc = take_free(p, &p->cur); rc != 0) return rc;
    }
  }
  return 0;
}

hs_rc_t plgetbuf(pl_loader_t *l, void **data, int32_t *bytes) {
  pl_t *p = P(l);
  if (hs_rc_t rc = p->status.load(); rc != 0) return rc;
  if (p->cur == nullptr) {
    if (hs_rc_t rc = take_free(p, &p->cur); rc != 0) return rc;
  }
  *data = p->cur->data;
  *bytes = p->bufbytes;
  return 0;
}

hs_rc_t plputbuf(pl_loader_t *l, int32_t bytes) {
  pl_t *p = P(l);
  if (hs_rc_t rc = p->status.load(); rc != 0) return rc;
  if (p->cur == nullptr || bytes < 0 || bytes % p->rowlen != 0 || bytes > p->bufbytes) {
    logassert(__LINE__);
    return PL_RC_BADCALL;
  }
  plbuf_t *b = p->cur;
  b->rows += bytes / p->rowlen;
  b->used += bytes;
  p->cur = nullptr;
  queue_full(p, b);
  return 0;
}

hs_rc_t plstop(pl_loader_t *l) {
  pl_t *p = P(l);
  if (!p->started) return p->status.load();
  if (plbuf_t *b = p->cur) {
    p->cur = nullptr;
    if (b->rows > 0) queue_full(p, b);
    else give_free(p, b);
  }
  if (p->status.load() == 0) {
    plbuf_t *end = nullptr;
    if (take_free(p, &end) == 0) {
      end->rows = -1;
      queue_full(p, end);
    }
  }
  if (p->consumer != nullptr) {
    hsthrjoin(p->consumer, nullptr, nullptr);
    p->consumer = nullptr;
  }
  p->started = 0;
  return p->status.load();
}

hs_rc_t plinfo(pl_loader_t *l, plstats_t *out) {
  pl_t *p = P(l);
  *out = plstats_t{};
  // The writer grows the row count while the loader runs.
  out->rows = std::atomic_ref<int64_t>(p->hdr->rows).load(std::memory_order_acquire);
  out->ncols = static_cast<int32_t>(p->hdr->ncols);
  out->nidx = static_cast<int32_t>(p->hdr->nidx);
  out->nbufs = p->nbufs;
  {
    std::lock_guard<std::mutex> g(p->freelock);
    out->maxinuse = p->nbufs - p->lowfree;
    out->pwaits = p->pwaits;
  }
  {
    std::lock_guard<std::mutex> g(p->fulllock);
    out->queued = p->queued;
    out->cwaits = p->cwaits;
  }
  out->bufbytes = p->bufbytes;
  out->rowsperbuf = p->rowsperbuf;
  return 0;
}

hs_rc_t plterm(pl_loader_t *l, int32_t abandon) {
  pl_t *p = P(l);
  hs_rc_t result = 0;
  if (p->started) (void)plstop(p);
  delete[] p->slots;
  p->slots = nullptr;
  plrunsfree(p);
  if (p->mode == PL_MODE_LOAD && p->idx != nullptr) {
    const hs_rc_t rc = plixfinish(p->table, p->member, p->idx, p->nidx, abandon || p->status.load() != 0,
                                  p->hdr->rows, "plterm");
    if (rc != 0) result = rc;
  }
  plidxfree(p->idx, p->nidx);
  p->idx = nullptr;
  if (p->cb != nullptr) {
    const hs_rc_t rc = DAFREEIOCB(p->cb);
    p->cb = nullptr;
    if (rc < 0) result = rc;
  }
  destroy(p);
  return result;
}
