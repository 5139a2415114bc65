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
#include "ppsort.h"
#include "sqpcopy.h"
#include "sqpsort.h"

namespace {

constexpr const char *kSrc = "hp/src/pllib";
constexpr int32_t kMinTotal = 1048576;

pl_t *P(pl_loader_t *l) { return static_cast<pl_t *>(l); }

const pl_ops_t kPlainOps = {plterm, pladd, plstart, plstop, plinfo, plgetbuf, plputbuf};

void logassert(int line) { hslog("Assertion failed at %s/%d\n", kSrc, line); }

// A thread that waits for another one, which mostly hands over a buffer or finishes a task within a fraction of
// a millisecond, watches the change count it waits on for a short while (pausing between looks, so that a
// thread on the other half of its core runs at full speed, and giving way to other threads) before it
// sleeps: a change seen so costs neither side a sleep and a wake-up, whose system calls and scheduling delays
// cost more than the wait itself on a busy machine.
constexpr auto kSpin = std::chrono::microseconds(200);

void await_change(const pl_t *p, const std::atomic<int64_t> &word, int64_t mine) {
  const auto until = std::chrono::steady_clock::now() + kSpin;
  for (int i = 1; word.load(std::memory_order_acquire) == mine && !plstopped(p); ++i) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if (i % 64 != 0) continue;
    if (std::chrono::steady_clock::now() >= until) return;
    std::this_thread::yield();
  }
}

// Under `g`, which it gives up meanwhile: the first time the caller finds nothing (*watched still false) the
// wait is counted and `word` watched a while; true then, so that the caller looks again, false once the
// caller is to sleep.
bool watch_first(const pl_t *p, std::unique_lock<std::mutex> &g, const std::atomic<int64_t> &word, bool &watched,
                 int32_t &waits) {
  if (watched) return false;
  ++waits;
  watched = true;
  const int64_t mine = word.load(std::memory_order_relaxed);
  g.unlock();
  await_change(p, word, mine);
  g.lock();
  return true;
}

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
  p->freegen.fetch_add(1, std::memory_order_release);
  if (p->pwaiting > 0) p->freecond.notify_one();
}

// Takes a free buffer for the producer: none once the status word is set (its status is returned). Without
// one it watches the free list's change count a while before it sleeps.
hs_rc_t take_free(pl_t *p, plbuf_t **out) {
  *out = nullptr;
  std::unique_lock<std::mutex> g(p->freelock);
  for (bool watched = false;;) {
    if (hs_rc_t rc = p->status.load(); rc != 0) return rc;
    if (plbuf_t *b = pop(p->freehead, p->freetail)) {
      if (--p->nfree < p->lowfree) p->lowfree = p->nfree;
      b->used = 0;
      b->rows = 0;
      *out = b;
      return 0;
    }
    if (watch_first(p, g, p->freegen, watched, p->pwaits)) continue;
    ++p->pwaiting;
    p->freecond.wait(g);
    --p->pwaiting;
  }
}

void queue_full(pl_t *p, plbuf_t *b) {
  std::lock_guard<std::mutex> g(p->fulllock);
  push(p->fullhead, p->fulltail, b);
  ++p->queued;
  p->fullgen.fetch_add(1, std::memory_order_release);
  if (p->cwaiting > 0) p->fullcond.notify_one();
}

// Takes the next queued buffer for a consumer, waiting for one (watching the queue's change count a while
// before it sleeps); null once the status word is set.
plbuf_t *take_full(pl_t *p) {
  std::unique_lock<std::mutex> g(p->fulllock);
  for (bool watched = false;;) {
    if (p->status.load() != 0) return nullptr;
    if (plbuf_t *b = pop(p->fullhead, p->fulltail)) return b;
    if (watch_first(p, g, p->fullgen, watched, p->cwaits)) continue;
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
// The producer puts the full buffers into the workers' window in the order it fills them, and every task is a
// stream through the window: the write stream writes buffer after buffer, the key stream of an index builds
// their keys into its bin in the same order. A free worker runs the stream whose next buffer is the oldest, so
// that the write of one buffer and the keys of an earlier one are built at once and no worker waits for the
// slowest task of a buffer before it takes the next. A buffer's first row number is the row after the rows of
// the buffers handed over before it, which is the row the write cursor stands at when the write stream
// reaches the buffer (it writes the buffers in order, every row of each), so keys carry exactly the row
// numbers the writes give the rows.

// Under the barrier lock: the window changed; waiting workers look again.
void changed(pl_t *p) {
  p->gen.fetch_add(1, std::memory_order_release);
  if (p->sleepers > 0) p->bcond.notify_all();
}

// Under the barrier lock: the buffers at the window's front that every stream has passed go back to the free
// list (the end marker stays for the Scheduler).
void retire(pl_t *p) {
  int64_t low = p->wend >= 0 ? p->wend : p->wtaken;
  for (int32_t s = 0; s < p->tasks; ++s) low = std::min(low, p->streams[s].pos);
  for (; p->wdone < low; ++p->wdone) {
    plbuf_t *&at = p->win[p->wdone % p->nbufs];
    give_free(p, at);
    at = nullptr;
  }
}

// The producer's hand-over of a full buffer (or the end marker) in index mode: it puts the buffer into the
// workers' window itself, with its first row number, so that no worker has to be woken to take it from the
// full queue on the way to the streams. A buffer that comes after a failure, or after the Scheduler gave the
// window's buffers back, goes straight back to the free list.
void to_window(pl_t *p, plbuf_t *b) {
  std::lock_guard<std::mutex> g(p->blk);
  if (p->wclosed || p->status.load() != 0) {
    give_free(p, b);
    return;
  }
  if (p->wdone == p->wtaken) ++p->cwaits;  // every stream had passed every buffer: the workers waited for it
  ++p->queued;
  if (b->rows == -1) p->wend = p->wtaken;
  b->firstrow = p->nextrow;
  if (b->rows > 0) p->nextrow += b->rows;
  p->win[p->wtaken % p->nbufs] = b;
  ++p->wtaken;
  changed(p);
}

// Under the barrier lock: the stream no worker runs whose next buffer is in the window and is the oldest such
// buffer; -1 when there is none. The end marker is a stream's last buffer: a key stream's task there hands the
// keys its bin still holds to the index's sorter, so that the last run is sorted and saved while the other
// streams finish.
int32_t pick(const pl_t *p) {
  int32_t best = -1;
  for (int32_t s = 0; s < p->tasks; ++s) {
    const pl_stream_t &t = p->streams[s];
    if (t.busy || t.pos >= p->wtaken) continue;
    if (best < 0 || t.pos < p->streams[best].pos) best = s;
  }
  return best;
}

bool all_ended(const pl_t *p) {
  if (p->wend < 0) return false;
  for (int32_t s = 0; s < p->tasks; ++s)
    if (p->streams[s].pos != p->wend + 1) return false;
  return true;
}

hs_rc_t run_task(pl_t *p, plbuf_t *b, int32_t task) {
  if (task == 0) {
    hs_rc_t rc = write_buffer(p, b);
    // The first row numbers of the buffers after this one count on the write of every row.
    if (rc == 0 && b->rows > 0 && p->cb->currow != b->firstrow + b->rows) {
      logassert(__LINE__);
      rc = PL_RC_BADCALL;
    }
    return rc;
  }
  if (task < 0 || task > p->nidx) return PL_RC_BADID;
  plidx_t *x = &p->idx[task - 1];
  if (!x->keyed) return 0;
  hs_rc_t rc = b->rows == -1 ? plkeyend(x) : plkeytask(p, x, b);
  if (rc != 0) {
    hslog("PLLIB: Error sorting buffer . Member=%.*s Index=%.*s Reason=%s\n", static_cast<int>(p->member.size()),
          p->member.data(), static_cast<int>(x->namelen), x->name, hserrtxt(rc));
    if (x->status == 0) x->status = rc;
  }
  return rc;
}

void *worker(void *arg) {
  pl_slot_t *s = static_cast<pl_slot_t *>(arg);
  pl_t *p = s->owner;
  hs_rc_t result = 0;
  std::unique_lock<std::mutex> g(p->blk);
  ++p->warrived;
  // The Scheduler tells when every worker it could start has started.
  while (!p->startdone && !plstopped(p)) {
    ++p->sleepers;
    p->bcond.wait(g);
    --p->sleepers;
  }
  for (;;) {
    if (plstopped(p)) break;
    if (const int32_t k = pick(p); k >= 0) {
      pl_stream_t &t = p->streams[k];
      t.busy = true;
      plbuf_t *b = p->win[t.pos % p->nbufs];
      g.unlock();
      const hs_rc_t rc = run_task(p, b, k);
      g.lock();
      t.busy = false;
      if (rc != 0) {
        plfail(p, rc);
        result = rc;
        break;
      }
      ++t.pos;
      retire(p);
      changed(p);
      continue;
    }
    if (all_ended(p)) {
      result = PL_RC_END;
      break;
    }
    const int64_t mine = p->gen.load(std::memory_order_relaxed);
    g.unlock();
    await_change(p, p->gen, mine);
    g.lock();
    while (p->gen.load(std::memory_order_relaxed) == mine && !plstopped(p)) {
      ++p->sleepers;
      p->bcond.wait(g);
      --p->sleepers;
    }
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
  // The window's buffers (the end marker, or after a failure the buffers not yet passed) go back, and the
  // producer's later buffers go straight to the free list.
  {
    std::lock_guard<std::mutex> g(p->blk);
    p->wclosed = true;
    for (; p->wdone < p->wtaken; ++p->wdone) {
      plbuf_t *&at = p->win[p->wdone % p->nbufs];
      give_free(p, at);
      at = nullptr;
    }
  }
  if (p->status.load() == 0 && p->stop->load() == 0) plmerge(p);
  else stopped_by_word(p);  // the workers all ended before the stop word came: no key was merged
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
  delete[] p->win;
  delete[] p->streams;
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
namespace {

// A full buffer or the end marker to the consumers: the full queue of the DataSaver, or the workers' window.
void hand_over(pl_t *p, plbuf_t *b) {
  if (p->nidx > 0) to_window(p, b);
  else queue_full(p, b);
}

}  // namespace

hs_rc_t plstart(pl_loader_t *l) {
  pl_t *p = P(l);
  // The consumer starts without the start hand-shake: the producer goes on to its first buffer while the new
  // thread waits for a processor (milliseconds on a busy machine, paid once for every load), and plstop's join
  // meets it either way. The thread's only set-up is its handle key, whose slot exists in every thread.
  if (p->nidx == 0) {
    hs_rc_t rc = hsthrcreate(nullptr, nullptr, datasaver, p, HS_THR_NOWAIT, &p->consumer);
    if (rc != 0 || p->consumer == nullptr) {
      hslog("PLLIB: DataSaver thread startup failed: errno=%d\n", rc != 0 ? static_cast<int>(rc) : errno);
      p->consumer = nullptr;
      return PL_RC_THREAD;
    }
  } else {
    p->nslots = std::max(p->nidx, p->workers);
    p->slots = new (std::nothrow) pl_slot_t[static_cast<size_t>(p->nslots)];
    if (p->slots == nullptr) return PL_RC_NOMEM;
    if (p->win == nullptr) p->win = new (std::nothrow) plbuf_t *[static_cast<size_t>(p->nbufs)]();
    if (p->streams == nullptr) p->streams = new (std::nothrow) pl_stream_t[static_cast<size_t>(p->tasks)];
    if (p->win == nullptr || p->streams == nullptr) return PL_RC_NOMEM;
    // The first buffer's rows follow the table's rows (the write cursor's row).
    p->nextrow = p->cb->currow;
    hs_rc_t rc = hsthrcreate(nullptr, nullptr, scheduler, p, HS_THR_NOWAIT, &p->consumer);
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
      hand_over(p, b);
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
  // Rows handed over by pladd may already stand at the buffer's start: the producer fills what follows them.
  *data = p->cur->data + p->cur->used;
  *bytes = p->bufbytes - p->cur->used;
  return 0;
}

hs_rc_t plputbuf(pl_loader_t *l, int32_t bytes) {
  pl_t *p = P(l);
  if (hs_rc_t rc = p->status.load(); rc != 0) return rc;
  if (p->cur == nullptr || bytes < 0 || bytes % p->rowlen != 0 || bytes > p->bufbytes - p->cur->used) {
    logassert(__LINE__);
    return PL_RC_BADCALL;
  }
  plbuf_t *b = p->cur;
  b->rows += bytes / p->rowlen;
  b->used += bytes;
  p->cur = nullptr;
  hand_over(p, b);
  return 0;
}

hs_rc_t plstop(pl_loader_t *l) {
  pl_t *p = P(l);
  if (!p->started) return p->status.load();
  if (plbuf_t *b = p->cur) {
    p->cur = nullptr;
    if (b->rows > 0) hand_over(p, b);
    else give_free(p, b);
  }
  if (p->status.load() == 0) {
    plbuf_t *end = nullptr;
    if (take_free(p, &end) == 0) {
      end->rows = -1;
      hand_over(p, end);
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
    // With indexes the producer hands its buffers to the workers' window, under the barrier lock.
    std::lock_guard<std::mutex> g(p->nidx > 0 ? p->blk : p->fulllock);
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

// ---- the loader as the SQL statements reach it --------------------------------------------------------------
namespace {

// COPY and LOAD hand their rows to a loader in load mode: the table's own indexes are built and finished at
// the end, with as many workers as the indexes can use.
[[maybe_unused]] const bool g_sqlloader = [] {
  sqp_ldvec_t *v = sqpldvec();
  v->init = [](const char *member, int32_t memlen, da_fid_t *table, std::atomic<int32_t> *cancel, void **out) {
    pl_loader_t *l = nullptr;
    const int32_t workers = table != nullptr && table->hdr != nullptr ? static_cast<int32_t>(table->hdr->nidx) + 1 : 1;
    const hs_rc_t rc = plinit(member, memlen, table, 3, 0, workers, cancel, &l);
    *out = l;
    return rc;
  };
  v->start = [](void *l) { return static_cast<pl_loader_t *>(l)->ops->start(static_cast<pl_loader_t *>(l)); };
  v->add = [](void *l, const void *rows, int32_t n) {
    return static_cast<pl_loader_t *>(l)->ops->add(static_cast<pl_loader_t *>(l), rows, n);
  };
  v->stop = [](void *l) { return static_cast<pl_loader_t *>(l)->ops->stop(static_cast<pl_loader_t *>(l)); };
  v->rows = [](void *l, int64_t *rows) {
    plstats_t s;
    const hs_rc_t rc = static_cast<pl_loader_t *>(l)->ops->info(static_cast<pl_loader_t *>(l), &s);
    *rows = s.rows;
    return rc;
  };
  v->term = [](void *l, int32_t abandon) {
    return static_cast<pl_loader_t *>(l)->ops->term(static_cast<pl_loader_t *>(l), abandon);
  };
  return true;
}();

// The sorted COPY sorts through the parallel sort: one key list that delivers its entries with a copy of
// each row, handed on batch by batch.
struct sortuser_t {
  sqp_sortout_t out;
  void *user;
};
hs_rc_t sortdeliver(pps_parms_t *, pps_keylist_t *kl, const unsigned char *e, int64_t n, int32_t) {
  auto *u = static_cast<sortuser_t *>(kl->data);
  return u->out(u->user, e + kl->rowoff, kl->entlen, n);
}
[[maybe_unused]] const bool g_sqlsort = [] {
  sqpsortvec()->sort = [](da_fid_t *table, std::atomic<int32_t> *stop, int64_t first, int64_t last, int32_t nkeys,
                          const int32_t *keys, sqp_sortout_t out, void *user) -> hs_rc_t {
    pps_parms_t pm;
    pm.table = table;
    pm.stop = stop;
    pm.callback = sortdeliver;
    pm.capacity = 1;
    pm.first = static_cast<uint64_t>(std::max<int64_t>(first, 1));
    pm.last = static_cast<uint64_t>(std::max<int64_t>(last, 0));
    pps_t *p = nullptr;
    hs_rc_t rc = ppscreate(&pm, &p);
    if (rc != 0) return rc;
    sortuser_t u{out, user};
    rc = p->ops->addkey(p, PPS_K_DELIVER, nkeys, keys, &u);
    pps_keylist_t *kl = nullptr;
    sor_req_t *rq = nullptr;
    if (rc == 0) rc = p->ops->getpart(p, 0, &kl, &rq);
    if (rc == 0 && (kl == nullptr || kl->rowoff < 0)) rc = PL_RC_BADCALL;
    if (rc == 0) rc = p->ops->sort(p);
    const hs_rc_t frc = p->ops->free(p);
    return rc != 0 ? rc : frc;
  };
  sqpsortvec()->maki = sqpmaki;
  return true;
}();

}  // namespace
