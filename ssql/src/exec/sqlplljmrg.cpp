// The parallel join's merge method: one table (the split table) is cut into consecutive row slices, one per
// worker, each worker putting its slice in key order; the other (the streamed table) is put in key order
// once by the driver and read in full by every worker; each worker merge-joins its slice with the stream.
// Tables the join reads itself are read by the same threads: each worker its slice, the driver the stream.
#include <algorithm>
#include <cstring>
#include <new>

#include "hslog.h"
#include "sqlplljut.h"
#include "sqtnode.h"
#include "sqxstep.h"
#include "vvgcb.h"

namespace {

constexpr unsigned kThreadFlags = VV_OWNPRINT | VV_SHAREPOOL | VV_INHLIBLIST;
constexpr const char *kFile = "ssql/src/sqlplljmrg";

// Requires the node's data to be its step and the step's opstate to hold the join state; neither
// cast is checked.
pllj_state_t *stateof(sql_node_t *node) {
  auto *s = static_cast<sqx_step_t *>(node->data);
  return static_cast<pllj_state_t *>(s->opstate);
}

// The rows of table t in storage order, as row pointers: 0, or 0x80010003 when memory runs out.
hs_rc_t rowsof(const pllj_state_t *st, int32_t t, int64_t first, int64_t last, std::vector<const char *> &out) {
  const pllj_table_t &tb = st->tab[t];
  out.clear();
  try {
    // The full capacity is reserved here, so the loop below neither reallocates nor throws. The
    // pointers lead into tb.rows, so that buffer must not be resized while they are in use.
    out.reserve(static_cast<size_t>(last - first));
  } catch (const std::bad_alloc &) {
    return PLLJ_RC_NOMEM;
  }
  for (int64_t r = first; r < last; ++r) out.push_back(tb.rows.data() + r * tb.rowlen);
  return 0;
}

}  // namespace

// Chooses the thread count, which table is split and which is streamed, and installs the row
// methods and the driver. It works from the row counts and order flags already in the state, so
// those must be set first.
hs_rc_t PllMrgInit(pllj_state_t *st, int32_t threads) {
  const int64_t n0 = st->tab[0].rowcount, n1 = st->tab[1].rowcount;
  const int32_t flags = st->flags.load();
  const bool inner = (flags & PLLJ_INNER) != 0;
  const bool onesided = (flags & PLLJ_ONESIDED) != 0;
  // More than one worker is used only for an inner join of two non-empty tables with at least 1024
  // rows in one of them, and then at most two. In an outer join a stream row unmatched in one
  // slice could still match in another, which no single worker can see.
  st->threads = inner && n0 > 0 && n1 > 0 && (n0 >= 1024 || n1 >= 1024) ? std::min(2, threads) : 1;
  if (st->threads < 1) st->threads = 1;
  const bool ord0 = (st->tab[0].ordflags & 0x1) != 0, ord1 = (st->tab[1].ordflags & 0x1) != 0;
  st->streamed = st->split = 0;
  if (n0 == 0) {
    st->streamed = 0;
    st->split = 1;
    // An empty table empties the result only if the join is inner or that table is the preserved
    // one. With table 0 empty and table 1 preserved, the rows of table 1 must still come out, so
    // the flag stays off.
    if (inner || (onesided && st->preserved == 0)) st->flags.fetch_or(PLLJ_EMPTY);
  } else if (n1 == 0) {
    st->streamed = 1;
    st->split = 0;
    if (inner || (onesided && st->preserved == 1)) st->flags.fetch_or(PLLJ_EMPTY);
  } else if (n0 < 1024 || (ord0 && !ord1)) {
    st->streamed = 0;
    st->split = 1;
  } else if (n1 < 1024 || (ord1 && !ord0)) {
    st->streamed = 1;
    st->split = 0;
  } else {
    st->streamed = n0 <= n1 ? 0 : 1;
    st->split = 1 - st->streamed;
  }
  st->readorder[0] = st->split;
  st->readorder[1] = st->streamed;
  st->tab[st->streamed].getrow = PllMrgGetRow;
  st->tab[st->streamed].putrow = PllMrgPutRow;
  st->tab[st->split].getrow = PllJoinGetRow;
  st->tab[st->split].putrow = PllJoinPutRow;
  st->driver = PllMrgDriver;
  return 0;
}

// Integer division leaves a remainder, which the last worker takes: 10 rows over 3 threads give
// 0-3, 3-6 and 6-10, each end exclusive.
void PllMrgSlice(int64_t rows, int32_t threads, int32_t i, int64_t *first, int64_t *last) {
  const int64_t size = rows / std::max(threads, 1);
  *first = static_cast<int64_t>(i) * size;
  *last = i >= threads - 1 ? rows : *first + size;
}

hs_rc_t PllMrgGetRow(pllj_worker_t *w, int32_t t, int32_t *eod) {
  if (t != w->st->streamed) {
    hslog("PARALLELJOIN: ASSERTION FAILED: FILE=%s LINE=%d\n", kFile, 437);
    return PLLJ_RC_FAIL;
  }
  return PllJoinGetRow(w, t, eod);
}

hs_rc_t PllMrgPutRow(pllj_worker_t *w, int32_t t) { return PllJoinPutRow(w, t); }

// Runs one worker: set up under the start lock, report in through initcnt, order the slice, wait
// for the stream, merge, flush. Every exit goes through the end lambda, which releases the
// worker's resources before recording a failure.
void *PllMrgThread(void *arg) {
  auto *w = static_cast<pllj_worker_t *>(arg);
  pllj_state_t *st = w->st;
  std::unique_lock<std::mutex> start(st->startlock);
  auto end = [&](hs_rc_t rc) {
    PllJoinThreadEnd(w);
    if (rc != 0) {
      w->status = rc;
      pllj_fail(st, rc);
    }
    return nullptr;
  };
  if (st->status.load() != 0) {
    st->startcond.notify_all();
    start.unlock();
    return end(0);
  }
  PllJoinMsgRelay(st);
  hs_rc_t rc = 0;
  for (int32_t t = 0; t < 2 && rc == 0; ++t) {
    pllj_side_t &sd = w->side[t];
    sd.rowlen = st->tab[t].rowlen;
    sd.fd = -1;
    rc = PllJoinAllocBuf(st, &sd, t);
  }
  if (rc == 0 && (st->flags.load() & PLLJ_COUNT) == 0) {
    rc = pllqfreeget(st->outq, &w->out);
    // End of data from the free-buffer queue is no error here. The worker still counts itself in,
    // because the driver waits for initcnt to reach the number started.
    if (rc == PLLQ_EOD) {
      ++st->initcnt;
      st->startcond.notify_all();
      start.unlock();
      return end(0);
    }
    if (rc != 0) PllJoinErr(st, rc, kFile, 712);
  }
  if (rc != 0) {
    PllJoinErr(st, rc, kFile, 672);
    pllj_fail(st, rc);
    st->startcond.notify_all();
    start.unlock();
    return end(rc);
  }
  int64_t first = 0, last = 0;
  PllMrgSlice(st->tab[st->split].rowcount, st->threads, w->thrno, &first, &last);
  // Raised under the start lock and only after the buffers are ready, so the driver never counts a
  // half-prepared worker.
  ++st->initcnt;
  st->startcond.notify_all();
  start.unlock();
  // Put the slice in key order (in parallel with the other workers and the driver's stream), then wait for
  // the stream.
  if (st->direct != 0) {
    // The last slice reads to the table's end, whatever rows came since the count.
    const bool lastslice = w->thrno >= st->threads - 1;
    std::vector<char> &own = w->own[st->split];
    rc = PllJoinReadTbl(st, st->split, first, lastslice ? -1 : last, own, w->thrno);
    // The slice holds pointers into own, so that buffer must stay unchanged until the merge is
    // over.
    if (rc == 0) rc = pllj_rowptrs(own, st->tab[st->split].rowlen, w->slice);
  } else {
    rc = rowsof(st, st->split, first, last, w->slice);
  }
  if (rc != 0) pllj_fail(st, rc);
  else if ((st->tab[st->split].ordflags & 0x1) == 0) pllj_sort(st, st->split, w->slice);
  pllj_side_t &sp = w->side[st->split];
  sp.order = w->slice.data();
  sp.first = sp.next = 0;
  sp.last = static_cast<int64_t>(w->slice.size());
  {
    std::unique_lock<std::mutex> hold(st->startlock);
    // Status and cancel are tested too, so that a worker need not wait for a stream it will not
    // merge.
    st->startcond.wait(hold, [st] { return st->initdone != 0 || st->status.load() != 0 || st->cancel.load() != 0; });
  }
  pllj_side_t &ss = w->side[st->streamed];
  // All workers share this one pointer array and only read it; the cursor fields are per worker.
  ss.order = st->stream.data();
  ss.first = ss.next = 0;
  ss.last = static_cast<int64_t>(st->stream.size());
  if (st->status.load() == 0 && st->cancel.load() == 0) {
    rc = PllJoinMerge(w);
    if (rc != 0 && rc != PLLQ_EOD) PllJoinErr(st, rc, kFile, 756);
    // End of data from the merge means a normal stop, so it is cleared before the last buffer is
    // handled.
    if (rc == PLLQ_EOD) rc = 0;
  }
  rc = PllJoinLastBuf(st, w, rc, kFile, 769);
  return end(rc);
}

void *PllMrgDriver(void *arg) {
  auto *node = static_cast<sql_node_t *>(arg);
  pllj_state_t *st = stateof(node);
  PllJoinMsgRelay(st);
  int32_t started = 0;
  {
    std::unique_lock<std::mutex> start(st->startlock);
    st->initdone = 0;
    st->initcnt = 0;
    for (int32_t i = 0; i < st->threads; ++i) {
      pllj_worker_t &w = st->workers[static_cast<size_t>(i)];
      w.st = st;
      w.thrno = i;
      w.pairs = 0;
      w.status = 0;
      // The remainder keeps the number below 65535: a filebase of 65534 gives worker 1 the number
      // 0.
      w.fileno = (st->filebase + i) % 65535;
      w.side[0].fd = w.side[1].fd = -1;
      start.unlock();
      const hs_rc_t rc = vvcrthrd(nullptr, nullptr, PllMrgThread, &w, 0, &w.thread, kThreadFlags);
      start.lock();
      if (rc != 0) {
        w.thread = nullptr;
        hslog("Parallel Join: Thread startup error, Plljoin Aborted\n");
        pllj_fail(st, rc);
        PllJoinErr(st, rc, kFile, 204);
        break;
      }
      // Counted before the worker has reported in, so one that fails during set-up is still joined
      // below.
      ++started;
      // Workers start one at a time. The predicate also covers a worker that reported before this
      // wait began, and a failed status ends the wait with initcnt short of started.
      st->startcond.wait(start, [&] { return st->initcnt >= started || st->status.load() != 0; });
      if (st->initcnt != started) {
        hslog("Parallel Join: Thread initialization error,Plljoin Aborted\n");
        pllj_fail(st, PLLJ_RC_FAIL);
        PllJoinErr(st, PLLJ_RC_FAIL, kFile, 216);
        hslog("PllMrgDriver: sqxpll->initdone=%d sqxpll->initcnt=%d, nthreads=%d, sqxpll->nthreads=%d\n",
              st->initcnt, st->initcnt, started, st->threads);
        break;
      }
    }
  }
  {
    std::lock_guard<std::mutex> hold(st->drvlock);
    // Set after failed starts as well, so whoever waits on drvcond is released either way.
    st->drvsignalled = 1;
  }
  st->drvcond.notify_all();
  // The stream: every row of the streamed table in key order.
  if (st->status.load() == 0) {
    pllj_table_t &tb = st->tab[st->streamed];
    hs_rc_t rc = 0;
    if (st->direct != 0) {
      tb.rows.clear();
      rc = PllJoinReadTbl(st, st->streamed, 0, -1, tb.rows, -1);
      // The count is taken again from the bytes actually read, since rowsof must cover exactly
      // those rows: 4000 bytes at 40 per row give 100.
      tb.rowcount = tb.rowlen > 0 ? static_cast<int64_t>(tb.rows.size()) / tb.rowlen : 0;
    }
    if (rc == 0) rc = rowsof(st, st->streamed, 0, tb.rowcount, st->stream);
    if (rc != 0) pllj_fail(st, rc);
    else if ((st->tab[st->streamed].ordflags & 0x1) == 0) pllj_sort(st, st->streamed, st->stream);
  }
  {
    std::lock_guard<std::mutex> hold(st->startlock);
    // Set even when the stream failed, or waiting workers might never wake and the joins below
    // would hang. Setting it under the lock also makes the finished stream visible to them.
    st->initdone = 1;
  }
  st->startcond.notify_all();
  st->pairs = 0;
  for (int32_t i = 0; i < started; ++i) {
    pllj_worker_t &w = st->workers[static_cast<size_t>(i)];
    if (w.thread != nullptr) (void)hsthrjoin(w.thread, &w.thread, nullptr);
    if (st->status.load() == 0 && (st->flags.load() & PLLJ_COUNT) != 0) st->pairs += w.pairs;
  }
  // Frees the pointer array only after every started worker is joined, as their cursors refer to
  // it.
  std::vector<const char *>().swap(st->stream);
  st->finish(st);
  return nullptr;
}
