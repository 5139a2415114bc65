// The parallel loader's index keys: one key bin per index, sized so that all bins together stay within the
// index sort size and each covers a whole number of table segments; a full bin is sorted and saved as a run in
// the index's run file. At the end one merge thread per index merges its runs and appends the keys in key
// order through IXADDSRT, in two passes (indexes with descriptor bit 0 first, whose keys are cut back to the
// table's starting row count when that pass fails). In load mode the indexes are finished and their key
// statistics stored.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "dacdf.h"
#include "dafidops.h"
#include "daidx.h"
#include "daliom.h"
#include "dariom.h"
#include "hserrtxt.h"
#include "hsmem.h"
#include "hslist.h"
#include "hskeybld.h"
#include "hslog.h"
#include "hsthread.h"
#include "ixfile.h"
#include "pllib.h"
#include "srunique.h"

namespace {

constexpr double kSortSize = 33554432.0;
constexpr int32_t kSegPerBin = 32;

const std::vector<da_idxname_t> *index_names(da_fid_t *fid) {
  if (fid->fcb != nullptr) return &fid->fcb->idxnames;
  if (fid->cfcb != nullptr) return &fid->cfcb->idxnames;
  return nullptr;
}

// Sorts `n` keys of a bin. The sort's scratch area (*area, *size) is made at the first sort and kept for
// the bins after it: a fresh area for each sort costs its page faults every time. Without it the sort makes
// its own.
hs_rc_t sort_keys(plidx_t *x, uint8_t *bin, int32_t n, uint8_t **area, size_t *size) {
  const hs_keybld_t *kd = x->desc->keybld;
  if (x->uniqfn == nullptr) return x->sortfn(kd, bin, n, nullptr, nullptr);
  const size_t need = static_cast<size_t>(n) * static_cast<size_t>(x->entlen);
  if (*area == nullptr) {
    *area = static_cast<uint8_t *>(hshimalloc(need));
    *size = *area != nullptr ? need : 0;
  }
  return x->uniqfn(kd, bin, n, nullptr, *size >= need ? *area : nullptr, nullptr);
}

// Saves `n` sorted keys of a bin as the next run of the index's run file.
hs_rc_t save_sorted(plidx_t *x, const uint8_t *bin, int32_t n) {
  sor_binrun_t *run = sor_bin_save(x->file, bin, n, x->entlen);
  if (run == nullptr) return PL_RC_RUNFILE;
  if (hs_rc_t rc = hslistpush(x->runs, run); rc != 0) {
    hslistitemfree(run);
    return rc;
  }
  ++x->nruns;
  return 0;
}

// Sorts `n` keys of a bin and saves them as the next run of the index's run file.
hs_rc_t save_run(plidx_t *x, uint8_t *bin, int32_t n) {
  if (n <= 0) return 0;
  // No sorter or saver runs when a bin is sorted here: an idle area is the scratch area.
  if (x->scratchinbins && x->scratch == nullptr && x->nidle > 0) x->scratch = x->idle[--x->nidle];
  const hs_rc_t rc = sort_keys(x, bin, n, &x->scratch, &x->scratchsize);
  return rc != 0 ? rc : save_sorted(x, bin, n);
}

// Sorts the bin and saves it as one run of the index's run file.
hs_rc_t save_bin(plidx_t *x) {
  const hs_rc_t rc = save_run(x, x->bin, x->nkeys);
  if (rc == 0) x->nkeys = 0;
  return rc;
}

// The sorter of one index: sorts each bin handed to it, in the order they come, and hands the sorted keys to
// the saver. When the index's sort takes a scratch area, one of the idle areas serves; the area the sort
// leaves free is idle at once.
void *sorter_thread(void *arg) {
  plidx_t *x = static_cast<plidx_t *>(arg);
  std::unique_lock<std::mutex> g(x->sortlock);
  for (;;) {
    while (x->sortbin == nullptr && !x->sortquit) x->sortcond.wait(g);
    if (x->sortbin == nullptr) break;
    uint8_t *full = x->sortbin;
    const int32_t n = x->sortkeys;
    x->sortbin = nullptr;
    x->sorting = true;
    x->sortcond.notify_all();
    uint8_t *scratch = nullptr;
    if (x->scratchinbins) {
      while (x->sortrc == 0 && x->nidle == 0) x->sortcond.wait(g);
      if (x->sortrc == 0) scratch = x->idle[--x->nidle];
    }
    if (x->sortrc != 0) {
      // After a failure nothing is sorted or saved any more; the areas only go back.
      x->idle[x->nidle++] = full;
      if (scratch != nullptr) x->idle[x->nidle++] = scratch;
      x->sorting = false;
      x->sortcond.notify_all();
      continue;
    }
    g.unlock();
    void *out = full;
    const hs_keybld_t *kd = x->desc->keybld;
    void **where = scratch != nullptr ? &out : nullptr;
    const hs_rc_t rc = x->uniqfn == nullptr ? x->sortfn(kd, full, n, nullptr, nullptr)
                                            : x->uniqfn(kd, full, n, nullptr, scratch, where);
    uint8_t *const sorted = static_cast<uint8_t *>(out);
    g.lock();
    if (scratch != nullptr) x->idle[x->nidle++] = sorted == full ? scratch : full;
    x->sortcond.notify_all();
    if (rc != 0) {
      if (x->sortrc == 0) x->sortrc = rc;
      x->idle[x->nidle++] = sorted;
    } else {
      while (x->savebin != nullptr && x->sortrc == 0) x->sortcond.wait(g);
      if (x->sortrc == 0) {
        x->savebin = sorted;
        x->savekeys = n;
      } else {
        x->idle[x->nidle++] = sorted;
      }
    }
    x->sorting = false;
    x->sortcond.notify_all();
  }
  return nullptr;
}

// The saver of one index: saves the sorted keys the sorter hands it as the index's next runs, in the order they
// come; their area is idle again once they are saved.
void *saver_thread(void *arg) {
  plidx_t *x = static_cast<plidx_t *>(arg);
  std::unique_lock<std::mutex> g(x->sortlock);
  for (;;) {
    while (x->savebin == nullptr && !x->sortquit) x->sortcond.wait(g);
    if (x->savebin == nullptr) break;
    uint8_t *keys = x->savebin;
    const int32_t n = x->savekeys;
    const bool failed = x->sortrc != 0;
    x->savebin = nullptr;
    x->saving = true;
    x->sortcond.notify_all();
    g.unlock();
    const hs_rc_t rc = failed ? 0 : save_sorted(x, keys, n);
    g.lock();
    if (rc != 0 && x->sortrc == 0) x->sortrc = rc;
    x->idle[x->nidle++] = keys;
    x->saving = false;
    x->sortcond.notify_all();
  }
  return nullptr;
}

// The key task's bin to the sorter; the key task goes on in an idle area.
hs_rc_t hand_bin(plidx_t *x) {
  std::unique_lock<std::mutex> g(x->sortlock);
  // The sorter takes a bin once it has begun the one before; an idle area is there once a sort or a save
  // left one.
  while (x->sortrc == 0 && (x->sortbin != nullptr || x->nidle == 0)) x->sortcond.wait(g);
  if (x->sortrc != 0) return x->sortrc;
  x->sortbin = x->bin;
  x->sortkeys = x->nkeys;
  x->bin = x->idle[--x->nidle];
  x->nkeys = 0;
  x->sortcond.notify_all();
  return 0;
}

// A full bin: to the sorter when the index sorts its bins beside the key task, else sorted and saved here.
hs_rc_t bin_full(plidx_t *x) {
  if (x->twobins && x->sorter == nullptr) {
    hs_thread_t *t = nullptr, *u = nullptr;
    if (hsthrcreate(nullptr, nullptr, saver_thread, x, 0, &u) != 0 || u == nullptr) {
      x->twobins = false;
    } else if (hsthrcreate(nullptr, nullptr, sorter_thread, x, 0, &t) != 0 || t == nullptr) {
      {
        std::lock_guard<std::mutex> g(x->sortlock);
        x->sortquit = true;
        x->sortcond.notify_all();
      }
      hsthrjoin(u, nullptr, nullptr);
      x->sortquit = false;
      x->twobins = false;
    } else {
      x->saver = u;
      x->sorter = t;
    }
  }
  return x->twobins ? hand_bin(x) : save_bin(x);
}

void merge_failed(plidx_t *x, hs_rc_t rc) {
  if (x->status == 0) x->status = rc;
}

// The merge thread of one index.
void *merge_thread(void *arg) {
  pl_slot_t *s = static_cast<pl_slot_t *>(arg);
  pl_t *p = s->owner;
  plidx_t *x = &p->idx[s->index];
  const hs_keybld_t *kd = x->desc->keybld;
  hs_rc_t rc = save_bin(x);
  if (rc == 0) rc = sor_bin_flush(x->file);
  if (rc != 0) merge_failed(x, rc);
  if (rc == 0 && x->nruns > 0) {
    std::vector<sor_run_t> nodes;
    try {
      nodes.resize(static_cast<size_t>(x->runs->count));
    } catch (...) {
      rc = PL_RC_NOMEM;
    }
    sor_merge_t *m = nullptr;
    if (rc == 0) {
      // The runs in the order they were written.
      size_t i = nodes.size();
      for (hs_listnode_t *n = x->runs->first; n != nullptr && i > 0; n = n->next) {
        --i;
        nodes[i].run = n->item;
        nodes[i].next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
      }
      sor_runlist_t list{static_cast<int32_t>(nodes.size()), nodes.empty() ? nullptr : &nodes[0]};
      sor_mergeparm_t parm{kd, x->keybytes, x->entlen - x->keybytes, nullptr, 0, &sor_bin_span};
      // The merge reads each run once: what it has read goes back to the file system as it goes, beside the
      // merge in its readers, instead of all at once when the merged run file is removed.
      sor_bin_readonce(x->file);
      m = sor_merge_open(&parm, &list, sor_bin_read);
      if (m == nullptr) rc = PL_RC_MERGE;
    }
    if (rc == 0) {
      sor_readreq_t rq{x->entlen, p->keysperbin, x->bin, m};
      ix_addsrt_t a;
      a.h = x->h;
      a.unique = (x->desc->flags & 0x1) ? 1 : 0;
      a.keydesc = x->desc->keybld;
      int64_t first = 1;
      for (;;) {
        if (plstopped(p)) {
          // Keys are left unmerged: a stop by the caller's word leaves 1025, as it does for the consumers,
          // so that the load does not end as a whole one.
          if (p->stop->load() != 0) plfail(p, PL_RC_STOPPED, true);
          break;
        }
        void *recs = nullptr;
        int64_t cnt = 0;
        if ((rc = sor_read_run_file(&recs, &cnt, &rq)) != 0) break;
        if (cnt <= 0) break;
        rc = x->h->IXADDSRT(&a, recs, first, static_cast<int32_t>(cnt));
        if (rc < 0) {
          if (rc != PL_RC_DUPKEY)
            hslog("PLLIB: Error in IXADDSRT: Member=%.*s Index=%.*s Reason=%s\n", static_cast<int>(p->member.size()),
                  p->member.data(), static_cast<int>(x->namelen), x->name, hserrtxt(rc));
          break;
        }
        rc = 0;
        first += cnt;
        x->merged += cnt;
      }
    }
    if (m != nullptr) sor_free(m);
    if (rc != 0) merge_failed(x, rc);
  }
  // The runs are merged: the run file goes now, beside the merges still running, instead of after the last
  // of them (removing a file of hundreds of megabytes from the page cache takes the kernel a while).
  hslistfree(x->runs);
  x->runs = nullptr;
  sor_bin_term(x->file);
  x->file = nullptr;
  s->status = x->status;
  return nullptr;
}

// One merge pass: the keyed indexes whose descriptor bit 0 equals `first`. False when a thread could not be
// started.
bool merge_pass(pl_t *p, bool first) {
  std::vector<int32_t> run;
  bool ok = true;
  for (int32_t i = 0; i < p->nidx; ++i) {
    plidx_t *x = &p->idx[i];
    if (!x->keyed || ((x->desc->flags & 0x1) != 0) != first) continue;
    pl_slot_t *s = &p->slots[i];
    s->owner = p;
    s->index = i;
    s->status = 0;
    s->thread = nullptr;
    const hs_rc_t rc = hsthrcreate(nullptr, nullptr, merge_thread, s, 0, &s->thread);
    if (rc != 0 || s->thread == nullptr) {
      hslog("PLLIB: Merge thread startup failed: errno=%d\n", rc != 0 ? static_cast<int>(rc) : errno);
      s->thread = nullptr;
      plfail(p, PL_RC_THREAD);
      ok = false;
      break;
    }
    run.push_back(i);
  }
  for (int32_t i : run) {
    hsthrjoin(p->slots[i].thread, nullptr, nullptr);
    p->slots[i].thread = nullptr;
    plidx_t *x = &p->idx[i];
    if (x->status != 0) {
      if (x->status != PL_RC_DUPKEY)
        hslog("PLLIB: Index merge failed: Member=%.*s Index=%.*s Reason-%s\n", static_cast<int>(p->member.size()),
              p->member.data(), static_cast<int>(x->namelen), x->name, hserrtxt(x->status));
      plfail(p, x->status);
    }
  }
  return ok;
}

}  // namespace

hs_rc_t plidxopen(pl_t *p, const pl_parms_t *parms) {
  if (p->mode == PL_MODE_LOAD) {
    const std::vector<da_idxname_t> *names = index_names(p->table);
    p->nidx = names != nullptr ? static_cast<int32_t>(names->size()) : 0;
  } else if (p->mode == PL_MODE_APPEND) {
    p->nidx = parms->indexes == nullptr ? 0 : parms->nindexes >= 0 ? parms->nindexes : static_cast<int32_t>(p->hdr->nidx);
  } else {
    return PL_RC_BADCALL;
  }
  if (p->nidx == 0) return 0;
  p->idx = new (std::nothrow) plidx_t[static_cast<size_t>(p->nidx)];
  if (p->idx == nullptr) {
    p->nidx = 0;
    return PL_RC_NOMEM;
  }
  for (int32_t i = 0; i < p->nidx; ++i) {
    plidx_t *x = &p->idx[i];
    if (p->mode == PL_MODE_LOAD) {
      const da_idxname_t &n = (*index_names(p->table))[static_cast<size_t>(i)];
      x->namelen = n.len;
      std::memcpy(x->name, n.name, std::min<size_t>(n.len, sizeof x->name));
      hs_rc_t rc = DAQUERYICB(p->table, n.name, n.len, &x->desc);
      if (rc != 0) return rc;
    } else {
      x->h = parms->indexes[i].h;
      x->desc = parms->indexes[i].desc;
      if (x->desc == nullptr) return PL_RC_BADCALL;
      x->namelen = static_cast<uint16_t>(std::min<int32_t>(x->desc->namelen, 32));
      std::memcpy(x->name, x->desc->name, x->namelen);
    }
    x->keyed = (x->desc->flags & (0x20 | 0x200)) != 0 && x->desc->keybld != nullptr;
  }
  if (p->mode == PL_MODE_LOAD) {
    for (int32_t i = 0; i < p->nidx; ++i) {
      plidx_t *x = &p->idx[i];
      da_idxname_t n;
      n.len = x->namelen;
      std::memcpy(n.name, x->name, x->namelen);
      hs_rc_t rc = ixappnd(p->table, &n, 0, p->stop, 8192, &x->h);
      if (rc < 0) {
        x->h = nullptr;
        return rc;
      }
      x->opened = true;
    }
  }
  return 0;
}

hs_rc_t plbinsinit(pl_t *p, const pl_parms_t *parms) {
  double S = parms->ixsortsize > 0 ? parms->ixsortsize : ploptdbl("INDEX_SORTSIZE", kSortSize);
  if (S <= 0) S = kSortSize;
  const int32_t G = parms->segperbin > 0 ? parms->segperbin : ploptint("APPMAXSEGBIN", kSegPerBin);
  const int64_t rps = p->hdr->dmrows > 0 ? p->hdr->dmrows : 8192;
  double W = 0;
  for (int32_t i = 0; i < p->nidx; ++i) {
    plidx_t *x = &p->idx[i];
    if (!x->keyed) continue;
    x->entlen = x->desc->keybld->reclen;
    x->keybytes = x->desc->keybld->cmplen;
    W += static_cast<double>(x->entlen) * static_cast<double>(rps);
    // Keys that carry their row number never compare equal: an introsort gives the heapsort's one order.
    x->uniqfn = srpickuniquein(x->desc->keybld, x->entlen);
  }
  if (W <= 0) return 0;
  const double w = static_cast<double>(static_cast<int64_t>(S / W));
  int64_t E = w < 1 ? 1 : (G > 0 && G < w ? G : static_cast<int64_t>(w));
  // A bin never holds more keys than one 32-bit count says.
  while (E > 1 && E * rps > INT32_MAX / 2) --E;
  const int64_t keys = std::min<int64_t>(E * rps, INT32_MAX / 2);
  p->keysperbin = static_cast<int32_t>(keys);
  // Room for two bins per index within the sort size: then full bins are sorted and saved beside the key
  // task, one sorted while the one before is saved and the next one fills, each index with three areas of a
  // bin's size in the same allocation, and a fourth for an index whose keys take the sort with a scratch area.
  const bool twobins = 2.0 * static_cast<double>(E) * W <= S;
  auto areas = [twobins](const plidx_t *x) -> size_t { return !twobins ? 1 : x->uniqfn != nullptr ? 4 : 3; };
  p->binsize = 0;
  for (int32_t i = 0; i < p->nidx; ++i)
    if (const plidx_t *x = &p->idx[i]; x->keyed)
      p->binsize += areas(x) * static_cast<size_t>(keys) * static_cast<size_t>(x->entlen);
  p->binarea = static_cast<uint8_t *>(hshimalloc(p->binsize));
  if (p->binarea == nullptr) return PL_RC_NOMEM;
  uint8_t *at = p->binarea;
  for (int32_t i = 0; i < p->nidx; ++i) {
    plidx_t *x = &p->idx[i];
    if (!x->keyed) continue;
    const size_t one = static_cast<size_t>(keys) * static_cast<size_t>(x->entlen);
    x->bin = at;
    at += one;
    x->twobins = twobins;
    for (size_t k = 1; k < areas(x); ++k, at += one) x->idle[x->nidle++] = at;
    if (twobins && x->uniqfn != nullptr) {
      x->scratchsize = one;
      x->scratchinbins = true;
    }
    x->req.keylen = x->keybytes;
    x->req.datalen = x->entlen - x->keybytes;
    x->req.algorithm = p->algorithm;
    x->req.mode = SOR_MODE_MOVE;
    x->req.keydesc = x->desc->keybld;
    srfileseq(&x->req);
    x->runs = hslistnew();
    if (x->runs == nullptr) return PL_RC_NOMEM;
    sor_ctx_t *naming = new (std::nothrow) sor_ctx_t();
    if (naming == nullptr) return PL_RC_NOMEM;
    naming->req = x->req;
    naming->entlen = x->entlen;
    x->file = sr_file_init(naming);
    delete naming;
    if (x->file == nullptr) return PL_RC_NOMEM;
    x->sortfn = srpickmove(SOR_MODE_MOVE, x->keybytes, x->entlen);
  }
  return 0;
}

hs_rc_t plkeytask(pl_t *p, plidx_t *x, const plbuf_t *b) {
  const hs_keybld_t *kd = x->desc->keybld;
  const size_t L = static_cast<size_t>(p->rowlen);
  // The rows that fit in the bin at a time; a bin that is full when a further row comes is saved first.
  for (int32_t j = 0; j < b->rows;) {
    if (x->nkeys >= p->keysperbin) {
      if (hs_rc_t rc = bin_full(x); rc != 0) return rc;
    }
    const int32_t n = std::min(b->rows - j, p->keysperbin - x->nkeys);
    int64_t at = x->nkeys;
    const hs_rc_t rc = hskbbuildrows(kd, b->data + static_cast<size_t>(j) * L, L, n, b->firstrow + j, x->bin, &at);
    x->nkeys = static_cast<int32_t>(at);
    if (rc != 0) return rc;
    j += n;
  }
  return 0;
}

hs_rc_t plkeyend(plidx_t *x) { return x->sorter != nullptr && x->nkeys > 0 ? hand_bin(x) : 0; }

hs_rc_t plsortend(plidx_t *x) {
  if (x->sorter == nullptr) return x->sortrc;
  {
    std::unique_lock<std::mutex> g(x->sortlock);
    while (x->sortbin != nullptr || x->sorting || x->savebin != nullptr || x->saving) x->sortcond.wait(g);
    x->sortquit = true;
    x->sortcond.notify_all();
  }
  hsthrjoin(x->sorter, nullptr, nullptr);
  hsthrjoin(x->saver, nullptr, nullptr);
  x->sorter = x->saver = nullptr;
  return x->sortrc;
}

void plmerge(pl_t *p) {
  if (p->status.load() != 0) return;
  const bool started = merge_pass(p, true);
  if (!started || p->status.load() != 0) {
    // The first pass failed: its indexes lose the keys of this load.
    for (int32_t i = 0; i < p->nidx; ++i) {
      plidx_t *x = &p->idx[i];
      if (!(x->desc->flags & 0x1) || x->h == nullptr) continue;
      const hs_rc_t rc = x->h->truncate(x->h, p->startrows);
      if (rc != 0) {
        hslog("PLLIB: Error truncating index: Member=%.*s Index=%.*s Reason=%s\n", static_cast<int>(p->member.size()),
              p->member.data(), static_cast<int>(x->namelen), x->name, hserrtxt(rc));
        p->status.store(rc);
      }
    }
    return;
  }
  merge_pass(p, false);
}

void plrunsfree(pl_t *p) {
  for (int32_t i = 0; i < p->nidx && p->idx != nullptr; ++i) {
    plidx_t *x = &p->idx[i];
    hslistfree(x->runs);
    x->runs = nullptr;
    sor_bin_term(x->file);
    x->file = nullptr;
  }
}

hs_rc_t plixfinish(da_fid_t *table, const std::string &member, plidx_t *idx, int32_t nidx, int32_t abandon,
                   int64_t rows, const char *who) {
  hs_rc_t result = 0;
  for (int32_t i = 0; i < nidx; ++i) {
    plidx_t *x = &idx[i];
    if (x->h == nullptr || !x->opened) continue;
    ix_upd_t *h = x->h;
    x->h = nullptr;
    x->opened = false;
    if (abandon) {
      (void)h->IXABORT(h);
      continue;
    }
    const size_t K = static_cast<size_t>(std::max(x->desc->keylen, 0)) + 1;
    std::vector<uint8_t> lo, hi;
    try {
      lo.assign(K, 0);
      hi.assign(K, 0);
    } catch (...) {
      (void)h->IXABORT(h);
      result = PL_RC_NOMEM;
      continue;
    }
    ix_stat_t st;
    st.bt.low = lo.data();
    st.bt.high = hi.data();
    hs_rc_t rc = h->IXFINISH(h, rows, &st);
    if (rc < 0) {
      hslog("PLLIB: %s: IXFINISH failed: Member=%.*s Index=%.*s Reason=%s\n", who, static_cast<int>(member.size()),
            member.data(), static_cast<int>(x->namelen), x->name, hserrtxt(rc));
      result = rc;
      continue;
    }
    da_keystatrec_t ks;
    ks.low = lo.data();
    ks.high = hi.data();
    ks.statA = st.bt.rows;
    ks.statB = st.bt.entries;
    if ((rc = DASETKEYSTAT(table, x->name, x->namelen, &ks)) != 0) {
      hslog("PLLIB: %s: DASETKEYSTAT failed: Member=%.*s Index=%.*s Reason=%s\n", who,
            static_cast<int>(member.size()), member.data(), static_cast<int>(x->namelen), x->name, hserrtxt(rc));
      result = rc;
    }
  }
  return result;
}

void plidxfree(plidx_t *idx, int32_t nidx) {
  if (idx == nullptr) return;
  for (int32_t i = 0; i < nidx; ++i) {
    plidx_t *x = &idx[i];
    (void)plsortend(x);
    if (x->h != nullptr && x->opened) (void)x->h->IXABORT(x->h);
    hslistfree(x->runs);
    sor_bin_term(x->file);
    if (x->scratch != nullptr && !x->scratchinbins) hshifree(x->scratch, x->scratchsize);
  }
  delete[] idx;
}
