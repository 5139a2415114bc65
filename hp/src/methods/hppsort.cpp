// The parallel key sort of index builds (see hppsort.h): one key list per index, entries of the key and the
// big-endian row number (no row copy), handed by the sort's output threads to the index's sorted add. Output
// threads of different lists run at once, each on its own index handle.
#include "hppsort.h"

#include <algorithm>
#include <atomic>
#include <climits>

#include <unistd.h>

#include "dafidops.h"
#include "daidx.h"
#include "damdf.h"
#include "dariom.h"
#include "hpgcb.h"
#include "hphdl.h"
#include "hpixh.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "ixfile.h"
#include "ppsort.h"

namespace {

constexpr int32_t kListFlags = PPS_K_DELIVER | PPS_K_NOROW2;  // 0x50: delivered, no row copy
constexpr hs_rc_t kAssert = hs_rc(0x8000032c);

da_fid_t *fidof(const hp_yoehdl_t *t) { return static_cast<da_fid_t *>(t->table); }

// The sort's output callback. With one index a failed run ends the sort; with several, the index whose run
// failed keeps its status and takes no further runs while the others go on to their end (the caller drops
// the failed one and finishes the rest).
hs_rc_t output(pps_parms_t *, pps_keylist_t *list, const unsigned char *entries, int64_t n, int32_t) {
  const int32_t tno = static_cast<int32_t>(list - list->owner->lists);
  const bool alone = list->owner->nlists == 1;
  if (static_cast<hp_ixhdl_t *>(list->data)->status != 0) return alone ? static_cast<hp_ixhdl_t *>(list->data)->status : 0;
  while (n > 0) {
    const int32_t k = static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX / 2));
    const hs_rc_t rc = hpixaddsrt(list, entries, k, tno);
    if (rc != 0) return alone ? rc : 0;
    entries += static_cast<size_t>(k) * static_cast<size_t>(list->entlen);
    n -= k;
  }
  return 0;
}

// The sort's creation record for the table: memory, read size, threads, key lists, first row.
pps_parms_t parms(hp_yoehdl_t *t, std::atomic<int32_t> *stop, int32_t lists, int64_t first) {
  da_fid_t *f = fidof(t);
  HPDGCB *gcb = t->gcb;
  pps_parms_t pm;
  pm.table = f;
  pm.stop = stop;
  pm.callback = output;
  const int64_t sortsize = gcb != nullptr && gcb->indexsortsize > 0 ? gcb->indexsortsize : 0x2000000;
  pm.memory = static_cast<uint64_t>(sortsize);
  // The larger of SEQIOBUFMIN and the table's I/O block, in whole blocks of the table.
  int64_t io = std::max<int64_t>(gcb != nullptr && gcb->seqiobufmin > 0 ? gcb->seqiobufmin : 0x10000, t->io_blocksize);
  const int64_t blk = f->hdr->blocklen > 0 ? f->hdr->blocklen : 1;
  io = (io + blk - 1) / blk * blk;
  pm.iounit = static_cast<uint32_t>(std::min<int64_t>(io, UINT32_MAX / 2));
  // The key sort is bound by processors and memory, not by waits: WHERE threads beyond the processors
  // (MAXWHTHREADS defaults to eight a processor) only split INDEX_SORTSIZE into sorters so small that each
  // spills many runs to work files, which made an index definition several times slower.
  const int32_t cpus = static_cast<int32_t>(std::clamp<long>(sysconf(_SC_NPROCESSORS_ONLN), 1, INT32_MAX));
  pm.threads = std::min(t->wh_threads_open > 0 ? t->wh_threads_open : 1, cpus);
  pm.capacity = std::max(lists, 1);
  pm.first = static_cast<uint64_t>(first);
  // A cluster keeps its indexes per member: each member's rows are sorted apart, with member rows.
  if (f->cfcb != nullptr) pm.flags |= PPS_F_MEMBERS;
  return pm;
}

// The output of the global part's sort: each block of cluster rows in key order appended to the global index.
hs_rc_t globalout(pps_parms_t *, pps_keylist_t *list, const unsigned char *entries, int64_t n, int32_t) {
  auto *h = static_cast<ix_upd_t *>(list->data);
  ix_addsrt_t p;
  p.h = h;
  p.keydesc = list->kd;
  while (n > 0) {
    const int32_t k = static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX / 2));
    uint64_t u = 0;
    for (int i = 0; i < 8; ++i) u = (u << 8) | entries[list->rowidoff + i];
    if (const hs_rc_t rc = h->IXADDSRT(&p, entries, static_cast<int64_t>(u), k); rc < 0) return rc;
    entries += static_cast<size_t>(k) * static_cast<size_t>(list->entlen);
    n -= k;
  }
  return 0;
}

}  // namespace

hs_rc_t hpglobalsrt(da_fid_t *fid, ix_upd_t *h, const da_icbpub_t *desc, int64_t first, uint64_t memory,
                    int32_t threads, std::atomic<int32_t> *stop) {
  if (fid == nullptr || h == nullptr || desc == nullptr) return kAssert;
  if (first > fid->hdr->rows) return 0;
  pps_parms_t pm;
  pm.table = fid;  // read through the cluster: rows numbered as in the cluster
  pm.stop = stop;
  pm.callback = globalout;
  pm.memory = memory;
  pm.threads = std::max(threads, 1);
  pm.capacity = 1;
  pm.first = static_cast<uint64_t>(first);
  pps_t *p = nullptr;
  hs_rc_t rc = ppscreate(&pm, &p);
  if (rc != 0) return rc;
  rc = p->ops->addkey(p, kListFlags, desc->ncols, desc->colnums, h);
  if (rc == 0) rc = p->ops->sort(p);
  // A stopped sort returns 0: the global part is then incomplete.
  if (rc == 0 && stop != nullptr && stop->load() != 0) rc = IX_RC_CANCEL;
  p->ops->free(p);
  return rc < 0 ? rc : 0;
}

bool hpsortable(uint32_t ixflags) {
  return (ixflags & IX_CR_HYBRID) != 0 || ((ixflags & IX_CR_GLOBAL) != 0 && (ixflags & IX_CR_MAIN) == 0);
}

hs_rc_t hpixaddsrt(pps_keylist_t *run, const unsigned char *recs, int32_t count, int32_t tno) {
  auto *h = static_cast<hp_ixhdl_t *>(run->data);
  hp_yoehdl_t *t = h->t;
  ix_addsrt_t p;
  p.h = h->upd;
  // Sorted member by member, the run holds one member's keys with member rows: it goes to that member's index.
  if (run->owner->parms.flags & PPS_F_MEMBERS) {
    p.h = p.h->updself != nullptr ? p.h->updself(p.h, run->member) : nullptr;
    if (p.h == nullptr) {
      hslog("Assertion failed: %s/%d\n", "hp/src/hppsort", __LINE__);
      h->status = kAssert;
      return kAssert;
    }
  }
  p.unique = (h->ixflags & HP_IXD_UNIQUE) ? 1 : 0;
  p.keydesc = run->kd;
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = (u << 8) | recs[run->rowidoff + i];
  const int64_t first = static_cast<int64_t>(u);
  const hs_rc_t rc = p.h->IXADDSRT(&p, recs, first, count);
  if (rc < 0) {
    hslog("IXADDSRT failed: Member=%.*s Index=%.*s Reason=%s\n", t->namelen, t->name, h->namelen, h->name,
          hserrtxt(rc));
    hslog("PARAMETERS: START_OBS=%lld NREC=%d TNO=%d\n", static_cast<long long>(first), count, tno);
    h->status = rc;
    return rc;
  }
  h->keys += count;
  h->flags |= HP_IXH_PENDING;
  return 0;
}

hs_rc_t hppxcre(hp_yoehdl_t *t, hp_ixhdl_t *h) {
  da_fid_t *f = fidof(t);
  if (f->hdr->rows == 0) return 0;
  // Without a handle: the queued handles the sort can build (the others are the scan's, see hpiests).
  int32_t lists = 1;
  if (h == nullptr) {
    lists = 0;
    for (hp_ixhdl_t *x = t->indexes; x != nullptr; x = x->next)
      if ((x->flags & HP_IXH_CREATED) && hpsortable(x->ixflags)) ++lists;
    if (lists == 0) return 0;
  }
  std::atomic<int32_t> *cancel = &t->gcb->ixcancel;
  pps_parms_t pm = parms(t, cancel, lists, 1);
  pps_t *p = nullptr;
  hs_rc_t rc = ppscreate(&pm, &p);
  if (rc != 0) return rc;
  for (hp_ixhdl_t *x = h != nullptr ? h : t->indexes; x != nullptr; x = h != nullptr ? nullptr : x->next) {
    if (h == nullptr && (!(x->flags & HP_IXH_CREATED) || !hpsortable(x->ixflags))) continue;
    if (!hpsortable(x->ixflags)) {
      hslog("Assertion failed: %s/%d\n", "hp/src/hppsort", __LINE__);
      p->ops->free(p);
      return kAssert;
    }
    da_icbpub_t *d = nullptr;
    if ((rc = DAQUERYICB(f, x->name, x->namelen, &d)) == 0)
      rc = p->ops->addkey(p, kListFlags, d->ncols, d->colnums, x);
    if (rc != 0) {
      hslog("PPSADDKEY failed: Member=%.*s Index=%.*s Reason=%s\n", t->namelen, t->name, x->namelen, x->name,
            hserrtxt(rc));
      p->ops->free(p);
      return rc;
    }
  }
  rc = p->ops->sort(p);
  // A stopped sort returns 0: its keys are incomplete, which the cancel word tells.
  if (rc == 0 && cancel->load() != 0) rc = IX_RC_CANCEL;
  if (rc < 0) hslog("hppxcre: PPSSORT failed for Member=%.*s Reason=%s\n", t->namelen, t->name, hserrtxt(rc));
  p->ops->free(p);
  return rc < 0 ? rc : 0;
}

hs_rc_t hppsort(hp_yoehdl_t *t, int64_t first, int32_t mode) {
  da_fid_t *f = fidof(t);
  // The handle's stop flag is the sort's cancel word (the scan and the append read and set it atomically too).
  std::atomic<int32_t> *stop = &t->dlv_stop;
  hs_rc_t rc = 0;
  int32_t lists = 0;
  for (hp_ixhdl_t *x = t->indexes; x != nullptr; x = x->next)
    if (!(mode == 2 && (x->ixflags & HP_IXD_UNIQUE))) ++lists;
  if (f->hdr->rows >= first && lists > 0) {
    pps_parms_t pm = parms(t, stop, lists, first);
    pps_t *p = nullptr;
    rc = ppscreate(&pm, &p);
    for (hp_ixhdl_t *x = t->indexes; rc == 0 && x != nullptr; x = x->next) {
      if (mode == 2 && (x->ixflags & HP_IXD_UNIQUE)) continue;
      if (!hpsortable(x->ixflags)) {
        hslog("Assertion failed: %s/%d\n", "hp/src/hppsort", __LINE__);
        rc = kAssert;
        break;
      }
      da_icbpub_t *d = nullptr;
      if ((rc = DAQUERYICB(f, x->name, x->namelen, &d)) == 0) rc = p->ops->addkey(p, kListFlags, d->ncols, d->colnums, x);
      if (rc != 0)
        hslog("PPSADDKEY failed: Member=%.*s Index=%.*s Reason=%s\n", t->namelen, t->name, x->namelen, x->name,
              hserrtxt(rc));
    }
    if (rc == 0) {
      rc = p->ops->sort(p);
      if (rc < 0) hslog("PPSSORT failed: Member=%.*s Reason=%s\n", t->namelen, t->name, hserrtxt(rc));
    }
    if (p != nullptr) p->ops->free(p);
  }
  stop->store(0);
  return rc < 0 ? rc : 0;
}
