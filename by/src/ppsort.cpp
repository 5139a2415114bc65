// The parallel sort object (see ppsort.h): creation, key lists, planning, worker threads that fill the lists'
// sorters, output threads that merge and deliver, and the member-by-member sort of cluster tables.
#include "ppsort.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "dabuf.h"
#include "dafidops.h"
#include "daiom.h"
#include "daiocb.h"
#include "daliom.h"
#include "dariom.h"
#include "hserrtxt.h"
#include "hsfile.h"
#include "hslog.h"
#include "hsnls.h"
#include "hsopt.h"
#include "hsthread.h"
#include "ppsbyidx.h"
#include "ppsmerge.h"
#include "sormerge.h"

namespace {

constexpr const char *kSrc = "by/src/ppsort";

hs_rc_t assert_fail(int line) {
  hslog("PPSASSERT: Assertion failed %s/%d\n", kSrc, line);
  return PPS_RC_ASSERT;
}
#define PPS_ASSERT_FAIL() assert_fail(__LINE__)

// Without forming a + b - 1, which passes INT64_MAX for a row count near it.
int64_t ceil_div(int64_t a, int64_t b) { return b <= 0 ? 0 : a / b + (a % b > 0 ? 1 : 0); }

// ---- the stop and status words ------------------------------------------------------------------------

// The test made before every chunk and unit: another thread's failure is returned as it is; a set stop word
// ends the thread with 1025 (recorded as the status when none is). 0 to go on.
hs_rc_t stop_test(pps_t *p) {
  std::lock_guard<std::mutex> hold(p->lock);
  const hs_rc_t st = p->status.load();
  if (st != 0 && st != PPS_RC_STOPPED) return st;
  if (p->parms.stop->load() != 0) {
    if (st == 0) p->status.store(PPS_RC_STOPPED);
    return PPS_RC_STOPPED;
  }
  return 0;
}

// Records a thread's failure: the stop word is set (not for a loader's normal end) and the first failure
// kept (a stop recorded before it gives way to it).
void record_failure(pps_t *p, hs_rc_t rc) {
  std::lock_guard<std::mutex> hold(p->lock);
  if (rc != PPS_RC_LOADEND) p->parms.stop->store(1);
  const hs_rc_t st = p->status.load();
  if (st == 0 || st == PPS_RC_STOPPED) p->status.store(rc);
}

// ---- options ------------------------------------------------------------------------------------------

uint64_t opt_sortsize() {
  double v = 0;
  int32_t len = 0;
  if (hsoptget(hsopttab(), "SORTSIZE", &v, &len) != 0 || !(v > 0)) return static_cast<uint64_t>(INT64_MAX);
  return v >= 9.2e18 ? static_cast<uint64_t>(INT64_MAX) : static_cast<uint64_t>(v);
}
uint32_t opt_iounit() {
  int32_t v = 0, len = 0;
  if (hsoptget(hsopttab(), "SEQIOBUFMIN", &v, &len) != 0 || v <= 0) return 65536;
  return static_cast<uint32_t>(v);
}

// ---- table reading ------------------------------------------------------------------------------------

// A cursor over the table with a read buffer of one I/O unit and its row-number vector.
struct Reader {
  da_iocb_t *cb = nullptr;
  da_iovec_t *set = nullptr;
  int32_t rowlen = 0;
  int64_t start = 0;  // row number of the first row of the last read (rows without a row-number vector)
};

hs_rc_t open_reader(pps_t *p, Reader *r) {
  da_fid_t *fid = p->parms.table;
  r->rowlen = static_cast<int32_t>(p->hdr->rowlen);
  hs_rc_t rc = DAGETIOCB(fid, DA_IOF_ROWPOS | DA_IOF_SEQ | DA_IOF_BUFFERED, &r->cb);
  if (rc != 0) {
    r->cb = nullptr;
    hslog("ppssort: DAGETIOCB failed. Reason=%s\n", hserrtxt(rc));
    return rc;
  }
  int32_t size = 0;
  rc = dabufvec(r->rowlen, p->rowsperunit, 1, 1, &r->set, &size);
  if (rc != 0) {
    r->set = nullptr;
    return PPS_RC_IONOMEM;
  }
  return DASETBUF(r->cb, r->set, size);
}

void close_reader(Reader *r) {
  if (r->cb != nullptr) DAFREEIOCB(r->cb);
  r->cb = nullptr;
  daxfree(r->set);
  r->set = nullptr;
}

// Reads the next unit: 0 with rows, 1 at the end of the table, or a failure.
hs_rc_t read_unit(Reader *r) {
  da_iovec_t &e = r->set[0];
  e.pos = -1;
  e.count = 0;
  e.rownums[0] = 0;
  r->start = r->cb->currow;
  hs_rc_t rc = DAREADV(r->cb, 1);
  if (rc == DA_RC_ENDTAB || (rc == 0 && e.count <= 0)) return 1;
  return rc;
}

inline int64_t row_number(const Reader &r, int32_t i) {
  const da_iovec_t &e = r.set[0];
  return e.rownums[0] != 0 ? e.rownums[i] : r.start + i;
}
inline const uint8_t *row_at(const Reader &r, int32_t i) {
  return static_cast<const uint8_t *>(r.set[0].buf) + static_cast<size_t>(i) * static_cast<size_t>(r.rowlen);
}

// ---- worker threads -----------------------------------------------------------------------------------

hs_rc_t worker_body(pps_slot_t *slot, Reader *rd) {
  pps_t *p = slot->owner;
  const int32_t K = p->nlists;
  slot->bufs = static_cast<pps_listbuf_t *>(std::calloc(static_cast<size_t>(K), sizeof(pps_listbuf_t)));
  if (slot->bufs == nullptr) return PPS_RC_NOMEM;
  hs_rc_t rc = 0;
  for (int32_t i = 0; i < K; ++i) {
    pps_keylist_t &kl = p->lists[i];
    if (kl.presorted) continue;
    pps_listbuf_t &b = slot->bufs[i];
    b.sorter = kl.workers[slot->index].sorter;
    if ((rc = srflushbin(b.sorter, &b.cur, &b.room, nullptr)) != 0) return rc;
  }
  if ((rc = open_reader(p, rd)) != 0) return rc;
  const int64_t first = static_cast<int64_t>(p->parms.first), last = static_cast<int64_t>(p->parms.last);
  const int64_t cr = p->chunkrows;
  for (int64_t c = (first - 1) / cr + slot->index;; c += p->threads) {
    if ((rc = stop_test(p)) != 0) return rc;
    if (c * cr + 1 > last) break;
    const int64_t cstart = std::max(c * cr + 1, first), cend = std::min(c * cr + cr, last);
    if ((rc = DASETLOC(rd->cb, cstart)) != 0) return rc;
    bool done = false;
    while (!done) {
      if ((rc = stop_test(p)) != 0) return rc;
      rc = read_unit(rd);
      if (rc == 1) break;
      if (rc != 0) return rc;
      const int32_t n = rd->set[0].count;
      for (int32_t r = 0; r < n; ++r) {
        const int64_t rn = row_number(*rd, r);
        if (rn > cend) {
          done = true;
          break;
        }
        const uint8_t *row = row_at(*rd, r);
        for (int32_t i = 0; i < K; ++i) {
          pps_keylist_t &kl = p->lists[i];
          if (kl.presorted) continue;
          pps_listbuf_t &b = slot->bufs[i];
          if (b.room == 0) {
            if ((rc = sradd(b.sorter, b.filled)) != 0) return rc;
            b.given += b.filled;
            b.filled = 0;
            if ((rc = srflushbin(b.sorter, &b.cur, &b.room, nullptr)) != 0) return rc;
          }
          int64_t idx = 0;
          if ((rc = kl.kb.build(&kl.kb, row, rn, b.cur, &idx, nullptr)) != 0) return rc;
          b.cur += kl.entlen;
          --b.room;
          ++b.filled;
        }
      }
      if (n > 0 && row_number(*rd, n - 1) >= cend) done = true;
    }
  }
  // The end: the filled entries go to the sorters and the runs end.
  for (int32_t i = 0; i < K; ++i) {
    if (p->lists[i].presorted) continue;
    pps_listbuf_t &b = slot->bufs[i];
    if (b.filled > 0 && (rc = sradd(b.sorter, b.filled)) != 0) return rc;
    b.given += b.filled;
    b.filled = 0;
    if ((rc = srendrun(b.sorter, 0)) != 0) return rc;
  }
  return 0;
}

void *worker_main(void *arg) {
  pps_slot_t *slot = static_cast<pps_slot_t *>(arg);
  Reader rd;
  hs_rc_t rc = worker_body(slot, &rd);
  close_reader(&rd);
  std::free(slot->bufs);
  slot->bufs = nullptr;
  if (rc != 0 && rc != PPS_RC_STOPPED) record_failure(slot->owner, rc);
  slot->exitstatus = rc;
  return nullptr;
}

// ---- output threads -----------------------------------------------------------------------------------

// A presorted list: the table read in row order, entries delivered as they are built.
hs_rc_t output_presorted(pps_slot_t *slot, pps_keylist_t &kl, Reader *rd) {
  pps_t *p = slot->owner;
  const int64_t bytes = std::clamp<int64_t>(static_cast<int64_t>(kl.entlen) * p->memload, 8192, 262144);
  const int64_t cap = std::max<int64_t>(1, bytes / kl.entlen);
  slot->outbuf = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(cap * kl.entlen)));
  if (slot->outbuf == nullptr) return PPS_RC_NOMEM;
  hs_rc_t rc = open_reader(p, rd);
  if (rc != 0) return rc;
  const int64_t first = static_cast<int64_t>(p->parms.first), last = static_cast<int64_t>(p->parms.last);
  if ((rc = DASETLOC(rd->cb, first)) != 0) return rc;
  int64_t fill = 0;
  bool done = false;
  while (!done) {
    if ((rc = stop_test(p)) != 0) return rc;
    rc = read_unit(rd);
    if (rc == 1) break;
    if (rc != 0) return rc;
    const int32_t n = rd->set[0].count;
    for (int32_t r = 0; r < n; ++r) {
      const int64_t rn = row_number(*rd, r);
      if (rn > last) {
        done = true;
        break;
      }
      int64_t idx = fill;
      if ((rc = kl.kb.build(&kl.kb, row_at(*rd, r), rn, slot->outbuf, &idx, nullptr)) != 0) return rc;
      if (++fill == cap) {
        if ((rc = p->parms.callback(&p->parms, &kl, slot->outbuf, fill, 0)) != 0) return rc;
        fill = 0;
      }
    }
  }
  if (fill > 0 && (rc = p->parms.callback(&p->parms, &kl, slot->outbuf, fill, 0)) != 0) return rc;
  return 0;
}

// A worker output that failed is the real cause of a merge that could not open or that ended early.
hs_rc_t worker_failure(const pps_keylist_t &kl) {
  for (int32_t w = 0; w < kl.nworkers; ++w) {
    const hs_rc_t st = kl.workers[w].sorter->out.status;
    if (st != 0) return st;
  }
  return 0;
}

// The delivery of one merged slice: the stop test, then the callback.
struct SliceOut {
  pps_t *p;
  pps_keylist_t *kl;
  int64_t delivered;
};
hs_rc_t deliver_slice(void *arg, const unsigned char *entries, int64_t n) {
  SliceOut &o = *static_cast<SliceOut *>(arg);
  hs_rc_t rc = stop_test(o.p);
  if (rc != 0) return rc;
  if ((rc = o.p->parms.callback(&o.p->parms, o.kl, entries, n, 0)) != 0) return rc;
  o.delivered += n;
  return 0;
}

// The workers' runs, in memory or in their work files, are merged by several threads at once (the threads the
// workers used are free now, shared among the lists' output threads) through the list's merge buffer, and
// delivered slice by slice. It applies when every worker's sorter holds either one sorted run in memory (move
// mode) or only runs on file read without a transfer cache; it reads the runs in place and leaves the sorters
// unfinished (ppsfree ends them). *applied is cleared when it does not apply (nothing was delivered): the
// caller merges in one stream. Otherwise the answer is the merge's, the callback's status included (any
// value, so none can be taken for "does not apply" and have the rows delivered again).
hs_rc_t output_parallel(pps_slot_t *slot, pps_keylist_t &kl, int64_t expected, bool *applied) {
  *applied = false;
  pps_t *p = slot->owner;
  const int32_t threads = std::max(1, p->threads0 / std::max(1, p->nlists - p->npresorted));
  if (expected <= 0 || threads < 2 || kl.nworkers < 2) return 0;
  std::vector<pps_source_t> sources;
  std::vector<sor_binrun_t *> runs;
  for (int32_t w = 0; w < kl.nworkers; ++w) {
    const sor_ctx_t *s = kl.workers[w].sorter;
    if (s->unsorted != 0) return 0;
    if (s->runs->count == 0) {
      if (s->total == 0) continue;
      if (s->mode == SOR_MODE_POINTER || s->area == nullptr || s->waiting != s->total) return 0;
      pps_source_t src;
      src.mem = s->area;
      src.count = s->total;
      sources.push_back(src);
      continue;
    }
    if (s->waiting != 0 || s->bin == nullptr || s->bin->xbuf != nullptr) return 0;
    // The run list is newest first; the runs merge oldest first.
    runs.clear();
    for (hs_listnode_t *n = s->runs->first; n != nullptr; n = n->next) runs.push_back(static_cast<sor_binrun_t *>(n->item));
    for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
      const sor_binrun_t *run = *it;
      if (run->bufleft != 0 || run->left % static_cast<uint64_t>(kl.entlen) != 0) return 0;
      pps_source_t src;
      src.bin = s->bin;
      src.start = run->pos;
      src.count = static_cast<int64_t>(run->left / static_cast<uint64_t>(kl.entlen));
      sources.push_back(src);
    }
  }
  const uint64_t e = static_cast<uint64_t>(kl.entlen);
  const uint64_t bytes = std::min<uint64_t>(kl.req.mergesize, static_cast<uint64_t>(expected) * e) / e * e;
  if (bytes < e) return 0;
  kl.mergebuf = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(bytes)));
  if (kl.mergebuf == nullptr) return 0;
  kl.mergebytes = bytes;
  SliceOut o{p, &kl, 0};
  pps_pmerge_t rq;
  rq.kd = &kl.kb;
  rq.entlen = kl.entlen;
  rq.nsources = static_cast<int32_t>(sources.size());
  rq.sources = sources.data();
  rq.out = kl.mergebuf;
  rq.room = static_cast<int64_t>(bytes / e);
  rq.threads = threads;
  rq.stop = p->parms.stop;
  rq.deliver = deliver_slice;
  rq.arg = &o;
  bool unfit = false;
  hs_rc_t rc = ppspmerge(&rq, &unfit);
  if (unfit) {
    std::free(kl.mergebuf);
    kl.mergebuf = nullptr;
    return 0;
  }
  *applied = true;
  if (rc == SOR_RC_STOP) {
    // Stopped: another thread's failure, if one is recorded, is the real answer.
    const hs_rc_t st = stop_test(p);
    rc = st != 0 ? st : PPS_RC_STOPPED;
  }
  if (rc != 0) return rc;
  if (o.delivered != expected) return PPS_ASSERT_FAIL();
  return 0;
}

hs_rc_t output_sorted(pps_slot_t *slot, pps_keylist_t &kl) {
  pps_t *p = slot->owner;
  const int32_t K = p->nlists, T = p->threads;
  const int32_t N = K - p->npresorted;
  const int64_t spare = std::max(0, p->threads0 - K);
  uint32_t sorttype, listtype;
  if (spare >= static_cast<int64_t>(T + 1) * N) {
    sorttype = listtype = SOR_MERGE_THREADED;
  } else if (spare < static_cast<int64_t>(T) * N) {
    sorttype = SOR_MERGE_INLINE;
    listtype = spare >= 2 * N ? SOR_MERGE_THREADED : SOR_MERGE_INLINE;
  } else {
    sorttype = SOR_MERGE_THREADED;
    listtype = SOR_MERGE_INLINE;
  }
  int64_t expected = 0;
  hs_rc_t rc = 0;
  for (int32_t w = 0; w < kl.nworkers; ++w) expected += srcount(kl.workers[w].sorter);
  if (kl.nworkers > 1) {
    bool applied = false;
    const hs_rc_t prc = output_parallel(slot, kl, expected, &applied);
    if (applied || prc != 0) return prc;
  }
  for (int32_t w = 0; w < kl.nworkers; ++w) {
    sor_ctx_t *s = kl.workers[w].sorter;
    s->req.flags = (s->req.flags & ~SR_F_MERGEMASK) | static_cast<int32_t>(sorttype);
    if ((rc = srfinish(s)) != 0) return rc;
  }
  sr_out_t *single = nullptr;
  sr_outrd_t reader = nullptr;
  if (kl.nworkers == 1) {
    srgetcmp(kl.workers[0].sorter, &single, &reader);
  } else {
    uint64_t bytes = std::max<uint64_t>(kl.req.mergesize, static_cast<uint64_t>(kl.entlen));
    for (;;) {
      kl.mergebuf = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(bytes)));
      if (kl.mergebuf != nullptr) break;
      bytes /= 2;
      if (bytes < 8192) {
        (void)PPS_ASSERT_FAIL();
        return PPS_RC_NOMEM;
      }
    }
    kl.mergebytes = bytes;
    kl.outcap = std::max<int64_t>(1, static_cast<int64_t>(bytes / static_cast<uint64_t>(kl.entlen)));
    sor_run_t *nodes = static_cast<sor_run_t *>(std::calloc(static_cast<size_t>(kl.nworkers), sizeof(sor_run_t)));
    if (nodes == nullptr) return PPS_RC_NOMEM;
    for (int32_t w = 0; w < kl.nworkers; ++w) {
      sr_out_t *o = nullptr;
      srgetcmp(kl.workers[w].sorter, &o, nullptr);
      nodes[w].run = o;
      nodes[w].next = w + 1 < kl.nworkers ? &nodes[w + 1] : nullptr;
    }
    sor_runlist_t list{kl.nworkers, nodes};
    sor_mergeparm_t parm{};
    parm.keybld = &kl.kb;
    parm.abort = reinterpret_cast<const int32_t *>(p->parms.stop);
    parm.flags = listtype;
    kl.merge = sor_merge_open(&parm, &list, srnextrec);
    std::free(nodes);
    if (kl.merge == nullptr) {
      if ((rc = worker_failure(kl)) != 0) return rc;
      return HSTRACE(SOR_RC_MERGE);
    }
  }
  int64_t delivered = 0;
  for (;;) {
    if ((rc = stop_test(p)) != 0) return rc;
    unsigned char *block = nullptr;
    int64_t n = 0;
    if (single != nullptr) {
      rc = reader(single, &block, &n);
    } else {
      void *recs = nullptr;
      sor_readreq_t rq{kl.entlen, kl.outcap, kl.mergebuf, kl.merge};
      rc = sor_read_run_file(&recs, &n, &rq);
      block = static_cast<unsigned char *>(recs);
    }
    if (rc != 0) return rc;
    if (n == 0) break;
    if ((rc = p->parms.callback(&p->parms, &kl, block, n, 0)) != 0) return rc;
    delivered += n;
  }
  if ((rc = worker_failure(kl)) != 0) return rc;
  if (delivered != expected) return PPS_ASSERT_FAIL();
  return 0;
}

void *output_main(void *arg) {
  pps_slot_t *slot = static_cast<pps_slot_t *>(arg);
  pps_t *p = slot->owner;
  pps_keylist_t &kl = p->lists[slot->index];
  hs_rc_t rc = 0;
  if (p->parms.callback != nullptr && (kl.flags & PPS_K_DELIVER)) {
    if (kl.presorted) {
      Reader rd;
      rc = output_presorted(slot, kl, &rd);
      close_reader(&rd);
      std::free(slot->outbuf);
      slot->outbuf = nullptr;
    } else {
      rc = output_sorted(slot, kl);
      if (kl.merge != nullptr) sor_free(kl.merge);
      kl.merge = nullptr;
      std::free(kl.mergebuf);
      kl.mergebuf = nullptr;
    }
  }
  if (rc != 0 && rc != PPS_RC_STOPPED) record_failure(p, rc);
  slot->exitstatus = rc;
  return nullptr;
}

// ---- threads ------------------------------------------------------------------------------------------

// Starts `n` threads of `fn` in slots 0..n-1 and joins them in slot order; the first negative exit status
// (or the start failure) is the result.
hs_rc_t run_threads(pps_t *p, int32_t n, hs_thrfn_t fn) {
  hs_rc_t result = 0;
  p->started = 0;
  for (int32_t i = 0; i < n; ++i) {
    pps_slot_t &s = p->slots[i];
    s = pps_slot_t();
    s.owner = p;
    s.index = i;
  }
  for (int32_t i = 0; i < n; ++i) {
    pps_slot_t &s = p->slots[i];
    if (hsthrcreate(nullptr, nullptr, fn, &s, 0, &s.thread) != 0 || s.thread == nullptr) {
      hslog("ppssort: thread create failed: errno=%d\n", errno);
      s.thread = nullptr;
      break;
    }
    ++p->started;
  }
  if (p->started < n) {
    result = PPS_ASSERT_FAIL();
    std::lock_guard<std::mutex> hold(p->lock);
    p->status.store(PPS_RC_ASSERT);
    p->parms.stop->store(1);
  }
  for (int32_t i = 0; i < p->started; ++i) {
    pps_slot_t &s = p->slots[i];
    if (s.thread != nullptr) hsthrjoin(s.thread, &s.thread, nullptr);
    s.thread = nullptr;
    if (s.exitstatus < 0 && s.exitstatus != hs_rc(0x80000523))
      hslog("ppssort: error at thread exit: %s\n", hserrtxt(s.exitstatus));
    if (s.exitstatus < 0 && result == 0) result = s.exitstatus;
  }
  p->started = 0;
  return result;
}

hs_rc_t run_sort(pps_t *p) {
  bool work = false;
  for (int32_t i = 0; i < p->nlists; ++i) work = work || !p->lists[i].presorted;
  if (work) {
    hs_rc_t rc = run_threads(p, p->threads, worker_main);
    if (rc != 0) return rc;
  }
  return run_threads(p, p->nlists, output_main);
}

// Ends every per-worker sorter of every list (their run files go with them).
void end_sorters(pps_t *p) {
  for (int32_t i = 0; i < p->nlists; ++i) {
    pps_keylist_t &kl = p->lists[i];
    for (int32_t w = 0; w < kl.nworkers; ++w) sorterm(kl.workers[w].sorter);
    std::free(kl.workers);
    kl.workers = nullptr;
    kl.nworkers = 0;
  }
}

// ---- operations ---------------------------------------------------------------------------------------

hs_rc_t ppsplan(pps_t *p, pps_parms_t **out) {
  if (out != nullptr) *out = nullptr;
  const int32_t K = p->nlists, P = p->npresorted;
  if (K == 0) return PPS_ASSERT_FAIL();
  pps_parms_t &pm = p->parms;
  if (pm.first == 0) pm.first = 1;
  if (pm.last == 0) pm.last = static_cast<uint64_t>(p->hdr->rows);
  // No table has a row beyond INT64_MAX: a range that names one is refused like a negative row count (and
  // the count of any other range fits in 64 bits).
  if (pm.first > static_cast<uint64_t>(INT64_MAX) || pm.last > static_cast<uint64_t>(INT64_MAX))
    return PPS_ASSERT_FAIL();
  const int64_t d = static_cast<int64_t>(pm.last) - static_cast<int64_t>(pm.first) + 1;
  if (d < 0) return PPS_ASSERT_FAIL();
  p->rows = d;
  if (d == 0) {
    p->chunks = 0;
    p->planflags |= PPS_PLAN_DONE;
    if (out != nullptr) *out = &p->parms;
    return 0;
  }
  int64_t T = std::max(pm.threads, 1);
  const uint64_t M = pm.memory;
  const uint64_t W = static_cast<uint64_t>(std::max<int64_t>(p->width, 1));
  int64_t h = static_cast<int64_t>(std::min<uint64_t>(M / W, static_cast<uint64_t>(INT64_MAX)));
  h = std::clamp<int64_t>(h, 1, d);
  // A table without a segment size is cut in granules of sixteen read units.
  const int64_t S = p->hdr->dmrows > 0 ? p->hdr->dmrows : std::max<int64_t>(p->rowsperunit, 1) * 16;
  const int64_t B = p->hdr->rowsperblock;
  const int64_t o = ceil_div(d, S);
  const int64_t t = B > 0 ? ceil_div(d, B) : 0;
  if (B > 0 && (t >= T || t >= o || (B >= 2 * S && t >= 2))) {
    p->chunkrows = B;
    p->chunks = t;
    p->planflags = PPS_PLAN_BLOCKS;
  } else if (B > 0 && B > 2 * S) {
    p->chunkrows = B / 2;
    p->chunks = ceil_div(d, B / 2);
    p->planflags = PPS_PLAN_SEGS;
  } else {
    p->chunkrows = S;
    p->chunks = o;
    p->planflags = PPS_PLAN_SEGS;
  }
  T = std::min(T, p->chunks);
  const int64_t T0 = p->threads0;
  if (P < K && T0 > 4) {
    const int64_t spare = T0 - K;
    if (spare > 0 && spare < (T + 1) * (K - P)) {
      const int64_t A = ceil_div(spare, K - P) - 1;
      if (A > 4) T = std::min(A, p->chunks);
    }
  }
  T = std::max<int64_t>(T, 1);
  int64_t w = ceil_div(h, T);
  if (w < 100) {
    T = ceil_div(h, 100);
    w = std::min<int64_t>(d, 100);
  }
  p->memload = h;
  if (p->nmove > 0 && P < K && T * w >= d) {
    p->chunkrows = w;
    p->chunks = (static_cast<int64_t>(pm.last) - 1) / w - (static_cast<int64_t>(pm.first) - 1) / w + 1;
    p->planflags = PPS_PLAN_INMEM;
    const uint64_t use = W * static_cast<uint64_t>(p->nmove) * static_cast<uint64_t>(T) * static_cast<uint64_t>(w);
    const uint64_t rest = use > M ? 0 : M - use;
    p->listbudget = std::max<uint64_t>(8192, rest / static_cast<uint64_t>(K));
  }
  p->threads = static_cast<int32_t>(T);
  p->perthread = w;
  const int32_t nslots = static_cast<int32_t>(std::max<int64_t>(K, T));
  p->slots = new (std::nothrow) pps_slot_t[static_cast<size_t>(nslots)];
  if (p->slots == nullptr) return PPS_RC_NOMEM;
  p->slotcap = nslots;
  const int32_t sorting = K - P;
  for (int32_t i = 0; i < K; ++i) {
    pps_keylist_t &kl = p->lists[i];
    if (kl.presorted) continue;
    const uint64_t e = static_cast<uint64_t>(kl.entlen);
    kl.req.memsize = e * static_cast<uint64_t>(w);
    uint64_t bin = p->listbudget != 0 ? e * std::min<uint64_t>((p->listbudget + e - 1) / e, static_cast<uint64_t>(d))
                                      : e * static_cast<uint64_t>(h);
    if (sorting > 1) bin = std::min<uint64_t>(bin, 262144);
    kl.req.mergesize = bin;
    kl.req.flags = (kl.req.flags & SOR_F_PATH) | SOR_F_EXACT;
    kl.workers = static_cast<pps_wsorter_t *>(std::calloc(static_cast<size_t>(T), sizeof(pps_wsorter_t)));
    if (kl.workers == nullptr) return PPS_RC_NOMEM;
    for (int64_t k = 0; k < T; ++k) {
      srfileseq(&kl.req);
      sor_ctx_t *s = nullptr;
      hs_rc_t rc = sorinit(&kl.req, &s);
      if (rc != 0) return rc;
      s->cancel = reinterpret_cast<const int32_t *>(pm.stop);
      kl.workers[k].sorter = s;
      kl.workers[k].next = k + 1 < T ? &kl.workers[k + 1] : nullptr;
      ++kl.nworkers;
      unsigned char *pos = nullptr;
      int32_t room = 0;
      if ((rc = srflushbin(s, &pos, &room, nullptr)) != 0) return rc;
      if (room != w) return PPS_ASSERT_FAIL();
    }
  }
  p->planflags |= PPS_PLAN_DONE;
  if (out != nullptr) *out = &p->parms;
  return 0;
}

hs_rc_t ppsaddkey(pps_t *p, int32_t flags, int32_t ncols, const int32_t *cols, void *data) {
  if (p->nlists >= p->capacity) return PPS_ASSERT_FAIL();
  da_fid_t *fid = p->parms.table;
  if (ncols < 1 || cols == nullptr || fid->vars == nullptr) return HSTRACE(HS_RC_INVALID);
  // Each column's magnitude is taken in 64 bits: INT32_MIN has none in 32 and names no column.
  for (int32_t i = 0; i < ncols; ++i) {
    const int64_t c = cols[i] < 0 ? -int64_t{cols[i]} : cols[i];
    if (c < 1 || c > fid->ncols) return HSTRACE(HS_RC_INVALID);
  }
  pps_keylist_t &kl = p->lists[p->nlists];
  kl = pps_keylist_t();
  kl.data = data;
  kl.owner = p;
  kl.ncols = ncols;
  kl.flags = flags;
  kl.cols = static_cast<int32_t *>(std::malloc(sizeof(int32_t) * static_cast<size_t>(ncols)));
  if (kl.cols == nullptr) return PPS_RC_NOMEM;
  std::memcpy(kl.cols, cols, sizeof(int32_t) * static_cast<size_t>(ncols));
  hs_nlsenc_t *table = nullptr;
  hs_rc_t rc = 0;
  // The rows are in the table's own encoding (a plain table's, or a cluster's from its control block): the
  // keys are transcoded from it into the caller's.
  if (p->parms.enc != nullptr) rc = ppstableenc(fid, &table);
  if (rc == 0) {
    rc = hsiocbinit(&kl.kb, p->parms.enc, p->parms.enc != nullptr ? table : nullptr, p->parms.xlate, HS_KB_BUILD,
                    static_cast<int32_t>(p->hdr->rowlen), ncols);
    kl.kbmade = rc == 0;
  }
  for (int32_t i = 0; rc == 0 && i < ncols; ++i) {
    const da_namestr_t &v = fid->vars[(cols[i] < 0 ? -cols[i] : cols[i]) - 1];
    rc = kl.kb.addcol(&kl.kb, v.npos, v.nlng, v.type == DA_VT_NUM ? HS_KB_NUM : HS_KB_CHR, cols[i] < 0);
  }
  if (rc == 0) {
    uint32_t extra = HS_KB_ROWID | HS_KB_ALIGN;
    if (flags & PPS_K_HOSTROW) extra |= HS_KB_HOSTID;
    if (!(flags & (PPS_K_NOROW | PPS_K_NOROW2))) extra |= HS_KB_ROWBYTES;
    rc = kl.kb.finish(&kl.kb, extra);
  }
  if (table != nullptr) table->release(table);
  if (rc != 0) {
    if (kl.kbmade) kl.kb.destroy(&kl.kb);
    std::free(kl.cols);
    kl = pps_keylist_t();
    return rc;
  }
  kl.kd = &kl.kb;
  kl.entlen = kl.kb.reclen;
  kl.keybytes = kl.kb.cmplen;
  kl.rowidoff = kl.kb.rowidoff;
  kl.rowoff = kl.kb.rowoff;
  kl.outentlen = kl.entlen;
  kl.req.keydesc = &kl.kb;
  if (flags & PPS_K_MOVE) kl.req.mode = SOR_MODE_MOVE;
  else if (flags & PPS_K_POINTER) kl.req.mode = SOR_MODE_POINTER;
  else srsortmode(&kl.req);
  p->width += kl.entlen + (kl.req.mode == SOR_MODE_POINTER ? 8 : 0);
  if (kl.req.mode != SOR_MODE_POINTER) ++p->nmove;
  // Presorted: the table's stored sort order begins with the list's columns, direction included.
  const uint8_t *si = fid->sortinfo != nullptr ? fid->sortinfo : fid->fcb != nullptr ? fid->fcb->sort : nullptr;
  if (si != nullptr) {
    int32_t n = 0;
    std::memcpy(&n, si + 12, 4);
    if (n >= 1 && n >= ncols && n <= 22) {
      bool same = true;
      for (int32_t i = 0; i < ncols && same; ++i) {
        int32_t c = 0;
        std::memcpy(&c, si + 16 + 4 * i, 4);
        same = c == cols[i];
      }
      if (same) {
        kl.presorted = 1;
        ++p->npresorted;
      }
    }
  }
  ++p->nlists;
  return 0;
}

hs_rc_t ppsgetpart(pps_t *p, int32_t i, pps_keylist_t **list, sor_req_t **req) {
  if (list != nullptr) *list = nullptr;
  if (req != nullptr) *req = nullptr;
  if (i < 0 || i >= p->nlists) return PPS_ASSERT_FAIL();
  if (list != nullptr) *list = &p->lists[i];
  if (req != nullptr) *req = &p->lists[i].req;
  return 0;
}

hs_rc_t ppssort(pps_t *p) {
  if (p->hdr->rows == 0) return 0;
  if (!(p->planflags & PPS_PLAN_DONE)) {
    hs_rc_t rc = ppsplan(p, nullptr);
    if (rc != 0) return rc;
  }
  if (p->chunks == 0) return 0;
  return run_sort(p);
}

hs_rc_t ppscount(pps_t *p, int32_t *count) {
  *count = static_cast<int32_t>(std::min<int64_t>(p->memload, INT32_MAX));
  return 0;
}

hs_rc_t ppsfree(pps_t *p) {
  if (p == nullptr) return 0;
  for (int32_t i = 0; p->slots != nullptr && i < p->slotcap; ++i) {
    pps_slot_t &s = p->slots[i];
    if (s.thread != nullptr) hsthrjoin(s.thread, &s.thread, nullptr);
  }
  delete[] p->slots;
  p->slots = nullptr;
  end_sorters(p);
  for (int32_t i = 0; i < p->nlists; ++i) {
    pps_keylist_t &kl = p->lists[i];
    if (kl.merge != nullptr) sor_free(kl.merge);
    std::free(kl.mergebuf);
    if (kl.kbmade) kl.kb.destroy(&kl.kb);
    std::free(kl.cols);
  }
  delete[] p->lists;
  delete p;
  return 0;
}

hs_rc_t ppsplan_members(pps_t *, pps_parms_t **out) {
  if (out != nullptr) *out = nullptr;
  return 0;
}

// The defaults of the creation record and the read unit of the table the live block names.
void fill_defaults(pps_t *p) {
  pps_parms_t &pm = p->parms;
  if (pm.stop == nullptr) pm.stop = &p->ownstop;
  if (pm.memory == 0) pm.memory = opt_sortsize();
  if (pm.iounit == 0) pm.iounit = opt_iounit();
  if (pm.threads < 1) pm.threads = ppsthreads();
  if (pm.threads < 1)
    pm.threads = static_cast<int32_t>(std::max<int64_t>(1, hshostprop(nullptr, _SC_NPROCESSORS_ONLN)));
  p->hdr = pm.table->hdr;
  const uint32_t rowlen = std::max<uint32_t>(p->hdr->rowlen, 1);
  if ((p->hdr->flags & DA_HF_BLKLAYOUT) && p->hdr->rowsperblock > 0) {
    pm.iounit = p->hdr->blocklen;
    p->rowsperunit = static_cast<int32_t>(p->hdr->rowsperblock);
  } else {
    p->rowsperunit = static_cast<int32_t>(std::max<uint32_t>(1, pm.iounit / rowlen));
    pm.iounit = static_cast<uint32_t>(p->rowsperunit) * rowlen;
  }
}

// A member of a cluster by number: its table and its first and last row within the cluster; a plain table is
// its own only member. False when the member is absent.
bool member_of(da_fid_t *table, int32_t m, da_fid_t **mf, int64_t *first, int64_t *last) {
  if (table->cfcb == nullptr) {
    *mf = table;
    *first = 1;
    *last = table->hdr->rows;
    return m == 0;
  }
  uint8_t rec[88] = {};
  std::memcpy(rec, &m, 4);
  if (DAINFO(table, 5, rec, nullptr) != 0) return false;
  std::memcpy(mf, rec + 64, sizeof *mf);
  std::memcpy(first, rec + 72, 8);
  std::memcpy(last, rec + 80, 8);
  return *mf != nullptr;
}

// After a member: threads and sorters of the member go, the status and stop words start again.
void end_member(pps_t *p) {
  delete[] p->slots;
  p->slots = nullptr;
  p->slotcap = 0;
  end_sorters(p);
  p->status.store(0);
  p->parms.stop->store(0);
}

// Member by member: each member's covered rows sorted apart, with member-relative row numbers and the member
// number in every key list. A member stopped by the stop word ends the whole sort (the stop word is not
// reset to sort the next member).
hs_rc_t ppssortp(pps_t *p) {
  da_fid_t *cl = p->saved.table;
  int32_t count = 0;
  hs_rc_t rc = cl->cfcb != nullptr ? DAINFO(cl, 10, &count, nullptr) : (count = 1, 0);
  if (rc != 0) return rc;
  if (count < 1) {
    (void)PPS_ASSERT_FAIL();
    return 0;
  }
  // A range naming a row beyond INT64_MAX is refused as the one-table planning refuses it: read as a signed
  // number such a first row would lie before every member and select all of them.
  if (p->saved.first > static_cast<uint64_t>(INT64_MAX) || p->saved.last > static_cast<uint64_t>(INT64_MAX))
    return PPS_ASSERT_FAIL();
  const int64_t sfirst = p->saved.first != 0 ? static_cast<int64_t>(p->saved.first) : 1;
  const int64_t slast = p->saved.last != 0 ? static_cast<int64_t>(p->saved.last) : cl->hdr->rows;
  for (int32_t m = 0; m < count; ++m) {
    da_fid_t *mf = nullptr;
    int64_t mfirst = 0, mlast = 0;
    if (!member_of(cl, m, &mf, &mfirst, &mlast) || mf->hdr == nullptr || mf->hdr->rows <= 0) continue;
    if (mlast < sfirst || mfirst > slast) continue;
    p->parms = p->saved;
    p->parms.table = mf;
    fill_defaults(p);
    p->parms.first = static_cast<uint64_t>(std::max(sfirst, mfirst) - mfirst + 1);
    p->parms.last = static_cast<uint64_t>(std::min(slast, mlast) - mfirst + 1);
    p->planflags = 0;
    p->rows = p->chunks = p->chunkrows = p->memload = p->perthread = 0;
    p->listbudget = 0;
    for (int32_t i = 0; i < p->nlists; ++i) p->lists[i].member = m;
    rc = ppsplan(p, nullptr);
    if (rc == 0 && p->chunks > 0) rc = run_sort(p);
    const bool stopped = p->status.load() == PPS_RC_STOPPED || (rc == 0 && p->parms.stop->load() != 0);
    if (rc != 0 || stopped) {
      // The sorters stay for ppsfree; the stop word stays set for the caller.
      return rc;
    }
    end_member(p);
  }
  return 0;
}

}  // namespace

const pps_ops_t ppsops = {ppsplan, ppsaddkey, ppsgetpart, ppssort, ppscount, ppsfree};
const pps_ops_t ppsopsmembers = {ppsplan_members, ppsaddkey, ppsgetpart, ppssortp, ppscount, ppsfree};

int32_t ppsthreads(void) {
  int32_t v = 0, len = 0;
  if (hsoptget(hsopttab(), "MAXWHTHREADS", &v, &len) != 0) return 0;
  return v;
}

hs_rc_t ppscreate(const pps_parms_t *parms, pps_t **out) {
  *out = nullptr;
  if (parms == nullptr || parms->table == nullptr || parms->table->hdr == nullptr || parms->capacity < 0)
    return HSTRACE(HS_RC_INVALID);
  pps_t *p = new (std::nothrow) pps_t;
  if (p == nullptr) return PPS_RC_NOMEM;
  p->capacity = parms->capacity;
  p->lists = new (std::nothrow) pps_keylist_t[static_cast<size_t>(std::max(parms->capacity, 1))];
  if (p->lists == nullptr) {
    delete p;
    return PPS_RC_NOMEM;
  }
  p->parms = *parms;
  p->saved = *parms;
  fill_defaults(p);
  p->threads0 = p->parms.threads;
  p->ops = (p->parms.flags & PPS_F_MEMBERS) ? &ppsopsmembers : &ppsops;
  *out = p;
  return 0;
}
