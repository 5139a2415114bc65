// The range-checking loader of value-partitioned clusters: one plain loader per member, every incoming row
// routed to the member whose key range holds it (the last member takes the rows of no other range). Serially
// the first matching member takes a row; with several RangeChecker threads each tests the whole batch against
// one member at a time and claims a row's mark with a compare-and-swap, so that a row reaches exactly one
// member even where ranges overlap.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "dacdf.h"
#include "dacix.h"
#include "dacrng.h"
#include "dafidops.h"
#include "dapub.h"
#include "dariom.h"
#include "hserrtxt.h"
#include "hsfile.h"
#include "hppsort.h"
#include "hslog.h"
#include "ixfile.h"
#include "pllib.h"

namespace {

constexpr const char *kSrc = "hp/src/pllib";
constexpr double kOneMB = 1048576.0;

pv_t *V(pl_loader_t *l) { return static_cast<pv_t *>(l); }

const pl_ops_t kRangeOps = {pvterm, pvadd, pvstart, pvstop, pvinfo, pvgetbuf, pvputbuf};

void record(pv_t *v, hs_rc_t rc) {
  hs_rc_t zero = 0;
  v->status.compare_exchange_strong(zero, rc);
}

// The member whose range holds the row, testing in member order with tester k; the last member when none.
hs_rc_t serial_member(pv_t *v, const uint8_t *row, int32_t *member) {
  for (int32_t m = 0; m + 1 < v->nmem; ++m) {
    int32_t match = 0;
    if (hs_rc_t rc = dacrngval(v->rng, 0, m, row, &match); rc != 0) return rc;
    if (match) {
      *member = m;
      return 0;
    }
  }
  *member = v->nmem - 1;
  return 0;
}

// Tests every published row against member m with tester k; a row in range whose mark this tester claims
// goes to member m's loader.
hs_rc_t test_member(pv_t *v, int32_t k, int32_t m, int32_t *matched) {
  const size_t L = static_cast<size_t>(v->rowlen);
  const uint8_t *row = v->batch;
  pl_t *to = v->mem[m].loader;
  for (int32_t i = 0; i < v->count; ++i, row += L) {
    int32_t match = 0;
    if (hs_rc_t rc = dacrngval(v->rng, k, m, row, &match); rc != 0) return rc;
    if (!match) continue;
    uint8_t clear = 0;
    if (!v->marks[i].compare_exchange_strong(clear, 1, std::memory_order_acq_rel)) continue;
    if (hs_rc_t rc = pladd(to, row, 1); rc != 0) return rc;
    ++*matched;
  }
  return 0;
}

void *range_checker(void *arg) {
  pv_tester_t *t = static_cast<pv_tester_t *>(arg);
  pv_t *v = t->owner;
  std::unique_lock<std::mutex> g(v->lock);
  for (;;) {
    while (v->status.load() == 0 && v->active && v->next < 0) v->work.wait(g);
    if (v->status.load() != 0 || !v->active) break;
    const int32_t m = v->next;
    v->next = m + 2 == v->nmem ? -1 : m + 1;
    t->member = m;
    ++v->busy;
    g.unlock();
    int32_t mine = 0;
    const hs_rc_t rc = test_member(v, t->index, m, &mine);
    g.lock();
    --v->busy;
    if (rc != 0) {
      t->status = rc;
      record(v, rc);
      v->done.notify_all();
      if (v->active) v->work.notify_all();
      break;
    }
    v->matched += mine;
    if (--v->pending == 0 || (v->busy == 0 && v->status.load() != 0)) v->done.notify_all();
  }
  return nullptr;
}

// Routes `count` rows: serially, or through the testers with the unmarked rows going to the last member.
hs_rc_t route(pv_t *v, const uint8_t *rows, int32_t count) {
  if (hs_rc_t rc = v->status.load(); rc != 0) return rc;
  const size_t L = static_cast<size_t>(v->rowlen);
  if (v->ntesters <= 1 || count < v->ntesters) {
    for (int32_t i = 0; i < count; ++i) {
      const uint8_t *row = rows + static_cast<size_t>(i) * L;
      int32_t m = 0;
      hs_rc_t rc = serial_member(v, row, &m);
      if (rc == 0) rc = pladd(v->mem[m].loader, row, 1);
      if (rc != 0) {
        record(v, rc);
        return rc;
      }
    }
    return 0;
  }
  if (count > v->markcap) {
    auto *marks = new (std::nothrow) std::atomic<uint8_t>[static_cast<size_t>(count)];
    if (marks == nullptr) return PL_RC_NOMEM;
    delete[] v->marks;
    v->marks = marks;
    v->markcap = count;
  }
  {
    std::unique_lock<std::mutex> g(v->lock);
    for (int32_t i = 0; i < count; ++i) v->marks[i].store(0, std::memory_order_relaxed);
    v->batch = rows;
    v->count = count;
    v->next = 0;
    v->pending = v->nmem - 1;
    v->matched = 0;
    ++v->batches;
    v->work.notify_all();
    while (v->status.load() == 0 && v->pending > 0) v->done.wait(g);
    v->next = -1;
    if (hs_rc_t rc = v->status.load(); rc != 0) {
      // Testers still at work on the batch read the caller's rows and call their members' loaders: the
      // loaders fail at once (a tester waiting in one for a buffer wakes), and the failure is answered once
      // no tester is left in the batch.
      for (int32_t m = 0; m < v->nmem; ++m) plfail(v->mem[m].loader, rc, true);
      while (v->busy > 0) v->done.wait(g);
      return rc;
    }
  }
  // The rows no range took go to the last member in their order, runs of them at a time.
  pl_t *last = v->mem[v->nmem - 1].loader;
  for (int32_t i = 0; i < count;) {
    if (v->marks[i].load(std::memory_order_acquire) != 0) {
      ++i;
      continue;
    }
    int32_t j = i + 1;
    while (j < count && v->marks[j].load(std::memory_order_acquire) == 0) ++j;
    if (hs_rc_t rc = pladd(last, rows + static_cast<size_t>(i) * L, j - i); rc != 0) {
      record(v, rc);
      return rc;
    }
    i = j;
  }
  return 0;
}

// Stops and joins the testers; the first non-zero thread status.
hs_rc_t stop_testers(pv_t *v) {
  if (v->testers == nullptr) return 0;
  {
    std::lock_guard<std::mutex> g(v->lock);
    v->active = false;
    v->work.notify_all();
  }
  hs_rc_t first = 0;
  for (int32_t k = 0; k < v->tstarted; ++k) {
    if (v->testers[k].thread != nullptr) hsthrjoin(v->testers[k].thread, nullptr, nullptr);
    v->testers[k].thread = nullptr;
    if (first == 0 && v->testers[k].status != 0) first = v->testers[k].status;
  }
  delete[] v->testers;
  v->testers = nullptr;
  v->tstarted = 0;
  return first;
}

// The cluster's rows become those of its members, numbered member after member.
void renumber(pv_t *v) {
  int64_t D = 0;
  da_cfcb_t *c = v->table->cfcb;
  if (c != nullptr) {
    for (da_cmem_t &m : c->mems) {
      if (m.fid == nullptr || m.fid->hdr == nullptr) continue;
      m.first = D + 1;
      m.last = D + m.fid->hdr->rows;
      if (m.last >= m.first) D = m.last;
    }
  } else {
    for (int32_t m = 0; m < v->nmem; ++m)
      if (v->mem[m].table != nullptr) D += v->mem[m].table->hdr->rows;
  }
  v->rows = D;
  v->hdr->rows = D;
  // The global member holds index entries only, numbered as the cluster's rows: its row count follows the
  // cluster's, as a write through the cluster would leave it (the cluster's flush writes its header).
  if (c != nullptr && c->global != nullptr && c->global->fid != nullptr && c->global->fid->hdr != nullptr)
    c->global->fid->hdr->rows = D;
}

// The member loaders fed the members' indexes only. An index with a global part (one index over every cluster
// row, in cluster rows) gets the keys of the renumbered rows here, sorted over the whole cluster: the rows of
// the members before the first member that grew keep their numbers and their global entries; the entries of
// every later row are cut off (their rows moved) and that part is added again in key order.
hs_rc_t feed_global(pv_t *v) {
  int64_t keep = 0, before = 0;
  bool grown = false;
  for (int32_t m = 0; m < v->nmem; ++m) {
    const pv_slot_t &s = v->mem[m];
    const int64_t old = std::max<int64_t>(0, s.last - s.first + 1);
    before += old;
    if (!grown && s.table->hdr->rows == old) keep += old;
    else grown = true;
  }
  if (!grown) return 0;
  const auto memory = static_cast<uint64_t>(v->parms.ixsortsize * std::max(v->nmem, 1));
  for (int32_t i = 0; i < v->nidx; ++i) {
    plidx_t *x = &v->idx[i];
    ix_upd_t *g = dacixglobal(x->h);
    if (g == nullptr) continue;
    const char *what = "PLLIB: Error truncating index: Member=%.*s Index=%.*s Reason=%s\n";
    hs_rc_t rc = 0;
    if (before > keep) rc = g->truncate != nullptr ? g->truncate(g, keep) : DA_RC_UNSUPP;
    if (rc == 0) {
      what = "PLLIB: Error in IXADDSRT: Member=%.*s Index=%.*s Reason=%s\n";
      rc = hpglobalsrt(v->table, g, x->desc, keep + 1, memory, v->parms.workers, v->stop);
    }
    if (rc != 0) {
      hslog(what, static_cast<int>(v->member.size()), v->member.data(), static_cast<int>(x->namelen), x->name,
            hserrtxt(rc));
      x->status = rc;
      record(v, rc);
      return rc;
    }
  }
  return 0;
}

void destroy(pv_t *v) {
  if (v->mem != nullptr) {
    for (int32_t m = 0; m < v->nmem; ++m) {
      delete[] v->mem[m].handles;
      delete[] v->mem[m].pairs;
    }
  }
  delete[] v->mem;
  delete[] v->marks;
  delete[] v->privbuf;
  delete[] v->testers;
  delete v;
}

double share(double total, int32_t M) { return std::max(kOneMB, total / std::max(M, 1)); }

}  // namespace

hs_rc_t pvnew(const pl_parms_t *parms, int32_t mode, pv_t **out) {
  *out = nullptr;
  da_fid_t *fid = parms->table;
  if (mode != PL_MODE_LOAD && mode != PL_MODE_APPEND) return PL_RC_BADCALL;
  int32_t M = 0, nkeys = 0;
  hs_rc_t rc = DAINFO(fid, 10, &M, nullptr);
  if (rc == 0) rc = DAINFO(fid, 7, &nkeys, nullptr);
  if (rc != 0) return rc;
  if (M < 1 || fid->cfcb == nullptr) return PL_RC_BADCALL;
  pv_t *v = new (std::nothrow) pv_t;
  if (v == nullptr) return PL_RC_NOMEM;
  // The key column and the range table, decoded from the cluster's records.
  try {
    rc = dacrngload(fid->cfcb, &v->keycol, &v->ranges);
  } catch (...) {
    rc = PL_RC_NOMEM;
  }
  if (rc != 0) {
    delete v;
    return rc;
  }
  v->ops = &kRangeOps;
  v->mode = mode;
  v->table = fid;
  v->lib = fid->lib;
  v->hdr = fid->hdr;
  v->rows = fid->hdr->rows;
  v->rowlen = static_cast<int32_t>(fid->hdr->rowlen);
  v->stop = parms->stop;
  v->nmem = M;
  v->nkeycols = nkeys;
  try {
    if (parms->member != nullptr && parms->memlen > 0) v->member.assign(parms->member, static_cast<size_t>(parms->memlen));
  } catch (...) {
    destroy(v);
    return PL_RC_NOMEM;
  }
  // Every member loader gets an even share of the single-table limits, never below 1 MB.
  v->parms = *parms;
  v->parms.ixsortsize = share(parms->ixsortsize > 0 ? parms->ixsortsize : ploptdbl("INDEX_SORTSIZE", 33554432.0), M);
  v->parms.maxiobuf = share(parms->maxiobuf > 0 ? parms->maxiobuf : ploptint("MAXIOBUF", 33554432), M);
  v->parms.segperbin = std::max(1, (parms->segperbin > 0 ? parms->segperbin : ploptint("APPMAXSEGBIN", 32)) / M);
  // The cluster's index records.
  if (mode == PL_MODE_LOAD) {
    const std::vector<da_idxname_t> *names = fid->cfcb != nullptr ? &fid->cfcb->idxnames : nullptr;
    v->nidx = names != nullptr ? static_cast<int32_t>(names->size()) : 0;
  } else {
    v->nidx = parms->indexes == nullptr ? 0 : parms->nindexes >= 0 ? parms->nindexes : static_cast<int32_t>(v->hdr->nidx);
  }
  if (v->nidx > 0 && (v->idx = new (std::nothrow) plidx_t[static_cast<size_t>(v->nidx)]) == nullptr) rc = PL_RC_NOMEM;
  for (int32_t i = 0; rc == 0 && i < v->nidx; ++i) {
    plidx_t *x = &v->idx[i];
    if (mode == PL_MODE_LOAD) {
      const da_idxname_t &n = fid->cfcb->idxnames[static_cast<size_t>(i)];
      x->namelen = n.len;
      std::memcpy(x->name, n.name, std::min<size_t>(n.len, sizeof x->name));
      if ((rc = DAQUERYICB(fid, n.name, n.len, &x->desc)) != 0) break;
      if ((rc = ixappnd(fid, &n, 0, v->stop, 8192, &x->h)) < 0) {
        x->h = nullptr;
        break;
      }
      rc = 0;
      x->opened = true;
    } else {
      x->h = parms->indexes[i].h;
      x->desc = parms->indexes[i].desc;
      if (x->h == nullptr || x->desc == nullptr) rc = PL_RC_BADCALL;
      else {
        x->namelen = static_cast<uint16_t>(std::min<int32_t>(x->desc->namelen, 32));
        std::memcpy(x->name, x->desc->name, x->namelen);
      }
    }
  }
  if (rc == 0 && (v->mem = new (std::nothrow) pv_slot_t[static_cast<size_t>(M)]) == nullptr) rc = PL_RC_NOMEM;
  for (int32_t m = 0; rc == 0 && m < M; ++m) {
    pv_slot_t *s = &v->mem[m];
    s->member = m;
    uint8_t rec[88] = {};
    int32_t num = m;
    std::memcpy(rec, &num, 4);
    if ((rc = DAINFO(fid, 5, rec, nullptr)) != 0) break;
    std::memcpy(&s->table, rec + 64, sizeof s->table);
    std::memcpy(&s->first, rec + 72, 8);
    std::memcpy(&s->last, rec + 80, 8);
    if (s->table == nullptr) {
      rc = PL_RC_BADCALL;
      break;
    }
    if (v->nidx > 0) {
      s->handles = new (std::nothrow) ix_upd_t *[static_cast<size_t>(v->nidx)];
      s->pairs = new (std::nothrow) pl_ixpair_t[static_cast<size_t>(v->nidx)];
      if (s->handles == nullptr || s->pairs == nullptr) {
        rc = PL_RC_NOMEM;
        break;
      }
      for (int32_t i = 0; rc == 0 && i < v->nidx; ++i) {
        plidx_t *x = &v->idx[i];
        da_icbpub_t *desc = nullptr;
        if ((rc = DAQUERYICB(s->table, x->name, x->namelen, &desc)) != 0) break;
        ix_upd_t *h = x->h->updself != nullptr ? x->h->updself(x->h, m) : nullptr;
        if (h == nullptr) rc = PL_RC_BADCALL;
        s->handles[i] = h;
        s->pairs[i].h = h;
        s->pairs[i].desc = desc;
      }
      if (rc != 0) break;
    }
    pl_parms_t mp = v->parms;
    mp.table = s->table;
    mp.indexes = s->pairs;
    mp.nindexes = v->nidx;
    if ((rc = plnew(&mp, PL_MODE_APPEND, &s->loader)) != 0) {
      s->loader = nullptr;
      break;
    }
  }
  if (rc == 0) {
    if (v->parms.batchrows <= 0) v->parms.batchrows = v->mem[0].loader->rowsperbuf;
    const int32_t B = v->parms.batchrows;
    int32_t T = 1;
    if (M > 2 && B / (M - 1) > 0) {
      T = std::min(M - 1, B / (M - 1));
      if (T > 1) {
        bool present = false;
        int32_t cap = ploptint("MAXRNGTHREADS", 0, &present);
        if (!present) cap = static_cast<int32_t>(std::max<int64_t>(1, hshostprop(nullptr, 15)));
        if (cap <= 0) cap = 1;
        T = std::min(T, cap);
      }
    }
    v->ntesters = T;
    rc = dacrngnew(fid, T, std::max(nkeys, 1), &v->keycol, v->ranges.data(), &v->rng);
    if (rc != 0) v->rng = nullptr;
  }
  if (rc == 0 && v->ntesters > 1) {
    v->marks = new (std::nothrow) std::atomic<uint8_t>[static_cast<size_t>(v->parms.batchrows)];
    if (v->marks == nullptr) rc = PL_RC_NOMEM;
    else v->markcap = v->parms.batchrows;
  }
  if (rc != 0) {
    // A failed set-up leaves the caller's table and library open: only the loader is taken down.
    v->mode = PL_MODE_APPEND;
    pvterm(v, 1);
    return rc;
  }
  *out = v;
  return 0;
}

hs_rc_t pvstart(pl_loader_t *l) {
  pv_t *v = V(l);
  for (int32_t m = 0; m < v->nmem; ++m) {
    if (hs_rc_t rc = plstart(v->mem[m].loader); rc != 0) {
      record(v, rc);
      for (int32_t k = 0; k < v->nmem; ++k) (void)plstop(v->mem[k].loader);
      return rc;
    }
  }
  if (v->ntesters > 1) {
    v->testers = new (std::nothrow) pv_tester_t[static_cast<size_t>(v->ntesters)];
    if (v->testers == nullptr) {
      for (int32_t k = 0; k < v->nmem; ++k) (void)plstop(v->mem[k].loader);
      return PL_RC_NOMEM;
    }
    v->active = true;
    v->next = -1;
    for (int32_t k = 0; k < v->ntesters; ++k) {
      pv_tester_t *t = &v->testers[k];
      t->owner = v;
      t->index = k;
      const hs_rc_t rc = hsthrcreate(nullptr, nullptr, range_checker, t, 0, &t->thread);
      if (rc != 0 || t->thread == nullptr) {
        hslog("PLLIB: pvstart: RangeChecker thread startup failed: errno=%d\n", rc != 0 ? static_cast<int>(rc) : errno);
        t->thread = nullptr;
        for (int32_t j = 0; j < v->nmem; ++j) (void)plstop(v->mem[j].loader);
        (void)stop_testers(v);
        record(v, PL_RC_THREAD);
        return PL_RC_THREAD;
      }
      ++v->tstarted;
    }
  }
  return 0;
}

hs_rc_t pvadd(pl_loader_t *l, const void *rows, int32_t count) {
  return route(V(l), static_cast<const uint8_t *>(rows), count);
}

hs_rc_t pvstop(pl_loader_t *l) {
  pv_t *v = V(l);
  hs_rc_t first = 0;
  for (int32_t m = 0; m < v->nmem; ++m) {
    if (v->mem[m].loader == nullptr) continue;
    const hs_rc_t rc = plstop(v->mem[m].loader);
    if (first == 0 && rc != 0) first = rc;
  }
  const hs_rc_t trc = stop_testers(v);
  if (first == 0) first = trc;
  if (first == 0) first = v->status.load();
  return first;
}

hs_rc_t pvinfo(pl_loader_t *l, plstats_t *out) {
  pv_t *v = V(l);
  *out = plstats_t{};
  int64_t rows = 0;
  for (int32_t m = 0; m < v->nmem; ++m) {
    plstats_t s;
    plinfo(v->mem[m].loader, &s);
    rows += s.rows;
    out->nbufs += s.nbufs;
    out->maxinuse += s.maxinuse;
    out->queued += s.queued;
    out->pwaits += s.pwaits;
    out->cwaits += s.cwaits;
    out->bufbytes += s.bufbytes;
    out->rowsperbuf += s.rowsperbuf;
  }
  out->rows = rows;
  out->ncols = static_cast<int32_t>(v->hdr->ncols);
  out->nidx = static_cast<int32_t>(v->hdr->nidx);
  return 0;
}

hs_rc_t pvgetbuf(pl_loader_t *l, void **data, int32_t *bytes) {
  pv_t *v = V(l);
  if (hs_rc_t rc = v->status.load(); rc != 0) return rc;
  if (v->privbuf == nullptr) {
    const int32_t size = v->mem[0].loader->bufbytes;
    v->privbuf = new (std::nothrow) uint8_t[static_cast<size_t>(size)];
    if (v->privbuf == nullptr) return PL_RC_NOMEM;
    v->privsize = size;
  }
  *data = v->privbuf;
  *bytes = v->privsize;
  return 0;
}

hs_rc_t pvputbuf(pl_loader_t *l, int32_t bytes) {
  pv_t *v = V(l);
  if (hs_rc_t rc = v->status.load(); rc != 0) return rc;
  if (v->privbuf == nullptr || bytes < 0 || bytes % v->rowlen != 0 || bytes > v->privsize) {
    hslog("Assertion failed at %s/%d\n", kSrc, __LINE__);
    return PL_RC_BADCALL;
  }
  return route(v, v->privbuf, bytes / v->rowlen);
}

hs_rc_t pvterm(pl_loader_t *l, int32_t abandon) {
  pv_t *v = V(l);
  hs_rc_t first = 0;
  const auto name = [v]() { return static_cast<int>(v->member.size()); };
  if (v->testers != nullptr) {
    const hs_rc_t rc = pvstop(v);
    if (rc != 0) {
      hslog("PLLIB: pvterm: pvstop failed: Member=%.*s Reason=%s\n", name(), v->member.data(), hserrtxt(rc));
      first = rc;
    }
  }
  for (int32_t m = 0; v->mem != nullptr && m < v->nmem; ++m) {
    if (v->mem[m].loader == nullptr) continue;
    const hs_rc_t rc = plterm(v->mem[m].loader, abandon);
    v->mem[m].loader = nullptr;
    if (rc != 0) {
      hslog("PLLIB: pvterm: PLTERM for member %.*s[%d] failed: Reason=%s\n", name(), v->member.data(), m, hserrtxt(rc));
      if (first == 0) first = rc;
    }
  }
  if (v->mem != nullptr) {
    renumber(v);
    const hs_rc_t rc = DAFLUSH(v->table, 1);
    if (rc < 0)
      hslog("PLLIB: pvterm: DAFORCE failed on %.*s: Reason=%s\n", name(), v->member.data(), hserrtxt(rc));
    if (!abandon && first == 0 && v->status.load() == 0) first = feed_global(v);
  }
  if (v->rng != nullptr) {
    dacrngfree(v->rng);
    v->rng = nullptr;
  }
  hs_rc_t ixrc = 0, closerc = 0, librc = 0;
  if (v->mode == PL_MODE_LOAD) {
    ixrc = plixfinish(v->table, v->member, v->idx, v->nidx, abandon || v->status.load() != 0, v->rows, "pvterm");
    plidxfree(v->idx, v->nidx);
    v->idx = nullptr;
    if (v->table != nullptr) closerc = DACLOSE(v->table);
    if (v->lib != nullptr) librc = dafrlib(v->lib);
  } else {
    plidxfree(v->idx, v->nidx);
    v->idx = nullptr;
  }
  destroy(v);
  if (librc != 0) return librc;
  if (closerc != 0) return closerc;
  if (ixrc != 0) return ixrc;
  return first;
}
