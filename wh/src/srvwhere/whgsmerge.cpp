// whgsmerge: the merge of the WHERE threads' group trees and spill bins into one stream of groups, with the
// run reader (whgsreadbin), the combination of partial groups (whgscombine), the distinct values of a group
// (whgsdistinct) and the hand-over of output rows in group order or through the output sort.
#include "whgsmerge.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <new>

#include "daio.h"
#include "hslog.h"
#include "hsmem.h"
#include "hsmempool.h"
#include "hsopt.h"
#include "hsthread.h"
#include "hsutil.h"
#include "sormerge.h"
#include "srbatch.h"
#include "whgs.h"
#include "whgsemit.h"
#include "whmeta.h"
#include "whgssortout.h"
#include "whsrvinit.h"
#include "xmkpool.h"
#include "zavl.h"

namespace {

// Merges the partial groups that threads left in spill bins and trees into one stream ordered by
// key and turns it into output rows. whgsmerge lists the bins as runs, whgsreadbin feeds their
// records to the sort library's merge, and records with the same group key are folded into
// gs->curgrp by whgscombine while whgsdistinct gathers their distinct values. When the key
// changes, target_t::put sends the held group to a fill buffer or the output sort. merge_t
// releases the working buffers on every return; flags, curgrp and the delivered count live in
// whgs_t.
constexpr int32_t kBlock = 65536;          // merge fetch block and fill buffer
constexpr double kDblMax = 1.7976931348623157e308;
constexpr hs_rc_t RC_NOMEM = hs_rc(0x80000608);
constexpr hs_rc_t RC_BADCODE = hs_rc(0x80000603);
constexpr hs_rc_t RC_NOMERGE = hs_rc(0x8000040c);
constexpr hs_rc_t RC_NODIST = hs_rc(0x8000051e);

// Goes through memcpy so that reading a double from a char record depends on neither alignment nor
// aliasing.
double rd(const char *p) {
  double v;
  std::memcpy(&v, p, 8);
  return v;
}
void wr(char *p, double v) { std::memcpy(p, &v, 8); }

// Turns every 4-byte word of the key around (stored form <-> byte order).
void reversekey(char *key, int32_t keysize) {
  // Bytes ABCD become DCBA, and a second call restores them. Bytes after the last whole word would
  // stay as they are, which is why whgsinit rounds keysize to 4.
  for (int32_t i = 0; i + 4 <= keysize; i += 4) {
    std::swap(key[i], key[i + 3]);
    std::swap(key[i + 1], key[i + 2]);
  }
}

// Both updates are atomic because the flags word is shared by the whole state; fetch_or leaves its
// other bits alone. Relaxed order suffices for a mere mark and publishes no other data.
void noteovf(whgs_t *gs, whgs_item_t *it) {
  std::atomic_ref<uint8_t>(it->ovfnoted).store(1, std::memory_order_relaxed);
  std::atomic_ref<uint32_t>(gs->flags).fetch_or(WHGS_F_OVF, std::memory_order_relaxed);
}

// acc + y without leaving the double range: false (nothing added) when the sum would leave it.
bool addchecked(double *acc, double y) {
  // Tests the room before adding: with *acc at 1.7e308 and y at 1e307, the room limit is about
  // 1.698e308, so the sum is refused and *acc keeps its value.
  const double a = std::fabs(y);
  if ((y >= 0 && kDblMax - a < *acc) || (y < 0 && *acc < a - kDblMax)) return false;
  *acc += y;
  return true;
}

// Only spaces count as blank here, a NUL byte does not.
bool blank(const char *p, int32_t n) {
  for (int32_t i = 0; i < n; ++i)
    if (p[i] != ' ') return false;
  return true;
}

// The merge's own working set, released on every path.
struct merge_t {
  whgs_t *gs = nullptr;
  char *mergebuf = nullptr;
  sor_run_t *runs = nullptr;
  void *rbufs = nullptr;
  size_t rbufsize = 0;
  sor_merge_t *merge = nullptr;
  char *fill = nullptr;
  sor_ctx_t *sorter = nullptr;
  unsigned char *sortbuf = nullptr;
  int32_t sortcap = 0, sortn = 0;
  char *rowbuf = nullptr;  // one output row for the sorted target
  ~merge_t() {
    // The merge goes first, since it was opened on the run list and buffers released below.
    if (merge != nullptr) sor_free(merge);
    // Still set only when the sort did not reach its end; whgsmerge clears the pointer once the
    // sort reports that it has ended.
    if (sorter != nullptr) (void)srtermcb(sorter);
    hsmemfre(mergebuf);
    hsmemfre(runs);
    if (rbufs != nullptr) hshifree(rbufs, rbufsize);
    hsmemfre(fill);
    hsmemfre(rowbuf);
  }
};

whgs_dlvfn_t dlvof(const whgs_t *gs) { return gs->deliver; }

// The one row of a query without group columns over no rows: blanks, 0 for the counts, missing otherwise.
hs_rc_t emptyrow(whgs_t *gs) {
  // At least one byte is requested, so a zero row length still gives a valid block.
  char *row = static_cast<char *>(hsmemcal(1, gs->outlen > 0 ? gs->outlen : 1));
  if (row == nullptr) return RC_NOMEM;
  for (int32_t i = 0; i < gs->ndeliver; ++i) {
    const whgs_item_t &it = gs->items[i];
    char *out = row + it.sel.outoff;
    if ((it.sel.outtype & 0xff) == 2) {
      std::memset(out, ' ', static_cast<size_t>(it.sel.outlen));
      continue;
    }
    const int32_t c = it.code;
    const double v = (c == WHGS_COUNT || c == WHGS_N || c == WHGS_NMISS || c == WHGS_COUNTD) ? 0.0 : gs->missing;
    if (it.sel.outlen >= 8) std::memcpy(out, &v, 8);
    else (void)hsnumtrunc(v, out, it.sel.outlen);
  }
  const int32_t layout[2] = {0, static_cast<int32_t>(gs->outlen)};
  const hs_rc_t rc = dlvof(gs)(row, 1, layout, gs->deliverarg);
  if (rc == 0) ++gs->delivered;
  hsmemfre(row);
  return rc;
}

// The target of finished groups: the fill buffer, or the output sort.
struct target_t {
  merge_t *m;
  whgs_t *gs;
  // n is the number of rows held and also the index of the next free row; put() flushes at cap, so
  // a free row is there on entry.
  int32_t cap = 0, n = 0;
  bool sorted = false;
  // Hands on what the target holds.
  hs_rc_t flush() {
    // The early return is needed for the sort: feeding it zero rows means end of input, which
    // whgsmerge signals itself at the very end.
    if (n == 0) return 0;
    hs_rc_t rc;
    if (sorted) {
      rc = srfeed(m->sorter, n, m->sortbuf, nullptr);
    } else {
      const int32_t layout[2] = {0, static_cast<int32_t>(gs->outlen)};
      rc = dlvof(gs)(m->fill, n, layout, gs->deliverarg);
    }
    // Rows fed to the sort count as delivered too, and this count later decides whether the single
    // row for empty input is due.
    if (rc == 0) gs->delivered += n;
    n = 0;
    return rc;
  }
  // Finishes one group into the next free row.
  hs_rc_t put(const char *grp) {
    // Stays 0 when the group yields no row; n then does not move and the next group overwrites the
    // same place.
    int32_t counted = 0;
    hs_rc_t rc;
    if (sorted) {
      rc = whgsemit(gs, grp, m->rowbuf, &counted);
      if (rc == 0 && counted > 0) {
        int64_t idx = n;
        int allmiss = 0;
        // The row is built in rowbuf first, then encoded by the comparator into row n of the
        // sort's own buffer.
        rc = gs->outcmp.build(&gs->outcmp, m->rowbuf, 0, m->sortbuf, &idx, &allmiss);
        if (rc == 0) ++n;
      }
    } else {
      rc = whgsemit(gs, grp, m->fill + static_cast<size_t>(n) * gs->outlen, &counted);
      n += counted;
    }
    if (rc == 0 && n >= cap) rc = flush();
    return rc;
  }
};

}  // namespace

// Takes one merged record and enters each distinct value it carries into that statistic's tree;
// only a value new to the tree changes count and sums. Missing numbers and blank strings are
// skipped. It has to see every record of a group, because equal values can arrive from different
// bins.
hs_rc_t whgsdistinct(whgs_t *gs, const char *record) {
  void *pool = gs->distpool;
  for (int32_t d = 0; d < gs->ndist; ++d) {
    whgs_dist_t *ds = &gs->dist[d];
    const whgs_keyd_t *kd = ds->keyd;
    const char *seg = record + kd->keyoff;
    double x = 0;
    if (kd->type == 1) {
      char tmp[8] = {};
      // A number may be stored in fewer than 8 bytes; it is turned back from key form at its
      // stored length and then expanded to a full double.
      const int32_t n = kd->len < 8 ? kd->len : 8;
      std::memcpy(tmp, seg, static_cast<size_t>(n));
      (void)hsdkeyinv(tmp, n);
      if (hsnumexp(tmp, n, &x) != 0 || hsismiss(x)) continue;
    } else if (blank(seg, kd->len)) {
      continue;
    }
    // A node: links, then the value zero-filled to whole words.
    if (ds->spare == nullptr) {
      ds->spare = xmkalloc(pool, sizeof(zavl_node_t) + static_cast<size_t>(ds->alen), 0);
      if (ds->spare == nullptr) return RC_NODIST;
    }
    char *node = static_cast<char *>(ds->spare);
    // The tree compares whole words, so the bytes behind a value must be zero; a 3-byte string
    // would otherwise differ from its equal by leftovers in byte 4.
    std::memset(node, 0, sizeof(zavl_node_t) + static_cast<size_t>(ds->alen));
    std::memcpy(node + sizeof(zavl_node_t), seg, static_cast<size_t>(kd->len));
    void *got = zavlinsw(&ds->tree, node, static_cast<int32_t>(sizeof(zavl_node_t)), ds->alen / 4);
    if (got != node) continue;  // present already: the node stays spare
    // The tree owns the node now; the next value needs a new one.
    ds->spare = nullptr;
    ds->count += 1;
    if (kd->type != 1) continue;  // a character value adds nothing to the sums
    // After an overflow the sum is left alone and only the mark counts.
    if (ds->code != WHGS_COUNTD && ds->sumovf == 0 && !addchecked(&ds->sum, x)) ds->sumovf = 1;
    // Only the statistics built on squares get here; COUNTD, SUMD and AVGD do not need them.
    if (ds->code != WHGS_COUNTD && ds->code != WHGS_SUMD && ds->code != WHGS_AVGD && ds->sqovf == 0) {
      // The limit is close to the square root of kDblMax, so a larger x is turned down before it
      // is squared; addchecked then guards the addition.
      if (std::fabs(x) > 1.3407807929943e154 || !addchecked(&ds->sumsq, x * x)) ds->sqovf = 1;
    }
  }
  return 0;
}

// Empties the pool that the nodes of all distinct trees come from. The tree and spare pointers in
// gs->dist are not touched here and must be cleared before whgsdistinct runs again.
void whgsdistreset(whgs_t *gs) {
  if (gs->distpool != nullptr) (void)xmkpoolclr(gs->distpool);
}

// Both pointers are to aggregate areas, past the key, and cur is updated in place. The two records
// must belong to the same group.
hs_rc_t whgscombine(whgs_t *gs, char *cur, const char *rec) {
  // Missing-poison mode: a poisoned side takes the record whole.
  if ((gs->flags & WHGS_F_POISON) != 0 && gs->poisonoff >= 0 && (cur[gs->poisonoff] == 1 || rec[gs->poisonoff] != 0)) {
    // The copy includes the overflow and poison bytes, so cur takes over the poison state of rec.
    std::memcpy(cur, rec, static_cast<size_t>(gs->aggsize));
    return 0;
  }
  for (int32_t i = 0; i < gs->nitems; ++i) {
    whgs_item_t *it = &gs->items[i];
    // Derived items have no bytes here, and a value read from the key is the same in every record
    // of the group.
    if (it->derived != 0 || it->keyval != nullptr) continue;
    const int32_t code = it->code;
    // The distinct statistics form one range of codes; whgsdistinct handles them from the key
    // part.
    if (code >= WHGS_COUNTD && code <= WHGS_STDERRD) continue;
    if (it->valoff < 0) continue;
    char *c = cur + it->valoff;
    const char *r = rec + it->valoff;
    const bool chr = (it->sel.outtype & 0xff) == 2;
    switch (code) {
      case WHGS_PLAIN:
        if (it->fmtkey == nullptr) break;  // the first partial group's value stays
        [[fallthrough]];
      case WHGS_MIN:
      case WHGS_MAX:
        if (chr || code == WHGS_PLAIN) {
          whgsminmax(gs, it, r, it->sel.outlen, c, 0);
        } else {
          const double a = rd(c), b = rd(r);
          // A missing value never wins: MIN of 3 and missing stays 3, and a missing current value
          // is replaced by any present one.
          if (!hsismiss(b) && (hsismiss(a) || (code == WHGS_MAX ? b > a : b < a))) wr(c, b);
        }
        break;
      case WHGS_COUNT:
      case WHGS_N:
      case WHGS_NMISS: {
        const double a = rd(c), b = rd(r);
        if (hsismiss(b)) break;
        wr(c, hsismiss(a) ? b : a + b);
        break;
      }
      case WHGS_SUM:
      case WHGS_USS:
      case WHGS_UWSUM: {
        char *co = it->ovfoff >= 0 ? cur + it->ovfoff : nullptr;
        const char *ro = it->ovfoff >= 0 ? rec + it->ovfoff : nullptr;
        // Overflow sticks: once the byte is set, later partial sums are ignored and the value
        // stays missing.
        if (co != nullptr && *co != 0) break;
        if (ro != nullptr && *ro != 0) {
          wr(c, gs->missing);
          *co = 1;
          break;
        }
        const double a = rd(c), b = rd(r);
        if (hsismiss(b)) break;
        if (hsismiss(a)) {
          wr(c, b);
          break;
        }
        // The sum is tried on a copy, so a refused addition leaves the accumulator to be set to
        // missing.
        double s = a;
        if (!addchecked(&s, b)) {
          noteovf(gs, it);
          if (co != nullptr) *co = 1;
          wr(c, gs->missing);
          break;
        }
        wr(c, s);
        break;
      }
      default:
        return RC_BADCODE;
    }
  }
  return 0;
}

// Called by the merge for the next record of one bin: returns the record length, 0 at the end, or
// a negative code. The record stays in the tree node or the bin's read buffer, so it is
// overwritten once that buffer is refilled.
int32_t whgsreadbin(void *arg, void **record) {
  auto *bin = static_cast<whgs_bin_t *>(arg);
  whgs_slot_t *slot = bin->owner;
  whgs_t *gs = slot->owner;
  const int32_t reclen = whgsreclen(gs);
  char *rec;
  if (bin->inmem != 0) {
    // A tree bin: the node at the walk cursor, then its successor.
    void *node = slot->tree;
    if (node == nullptr) return 0;
    // The cursor moves on before the record is handed out. slot->tree is a walk position here, no
    // longer the root.
    slot->tree = zavlnext(node);
    ++bin->cur;
    rec = whgsrec(node);
  } else {
    if (bin->cur >= bin->nrec) return 0;
    // With 250 records and room for 100, the reads bring 100, 100 and 50. The last block is not
    // full, but the cur test above ends the bin before stale records behind it are reached.
    if (bin->ridx >= bin->rcap) {
      const int64_t left = bin->nrec - bin->cur;
      const int64_t n = left < bin->rcap ? left : bin->rcap;
      const int64_t pos = bin->start + bin->cur * reclen;
      const int32_t bytes = static_cast<int32_t>(n * reclen);
      int32_t got = 0;
      hs_rc_t rc = slot->spill->ops.read(slot->spill, bin->rbuf, bytes, pos, &got);
      // A short read is made an error, or the rest of the buffer would pass for records.
      if (rc == 0 && got != bytes) rc = hs_rc(0x80000408);
      if (rc != 0) {
        hslog("whgsreadbin Error: thrd=%d, nrows=%d, nbytes=%d, fpos=%f, binp->currow=%d, binp->lastrow=%d, rc=0x%X\n",
              slot->idx, static_cast<int>(n), bytes, static_cast<double>(pos), static_cast<int>(bin->cur),
              static_cast<int>(bin->nrec), static_cast<unsigned>(rc));
        // A positive code would look like a record length to the merge, so it becomes -1.
        return rc < 0 ? rc : -1;
      }
      bin->ridx = 0;
    }
    rec = static_cast<char *>(bin->rbuf) + bin->ridx * reclen;
    ++bin->ridx;
    ++bin->cur;
  }
  // Turned around in place, so the bytes compare in key order. For a tree bin this changes the
  // node itself, and the tree can no longer be searched by key.
  reversekey(rec, gs->keysize);
  *record = rec;
  return reclen;
}

hs_rc_t whgsmerge(whgs_t *gs, whgs_dlvfn_t deliver, void *arg) {
  if (gs == nullptr || deliver == nullptr) return hs_rc(0x80000601);
  // 1. The deliver routine.
  gs->deliver = deliver;
  gs->deliverarg = arg;
  merge_t m;
  m.gs = gs;
  hs_rc_t rc = 0;
  // 2. A query resolved from stored statistics.
  if ((gs->flags & WHGS_F_METADONE) != 0) {
    // Makes slot 0 the current slot of this thread, which whgscurslot then returns.
    if (whgskey != nullptr && hskeyset(whgskey, &gs->slots[0]) != 0) return hs_rc(0x80000603);
    rc = whmetarow(gs, &gs->slots[0]);
    if (rc != 0) return rc;
  } else {
    // 3. The bins of every slot: its spill bins and its tree.
    const int32_t reclen = whgsreclen(gs);
    int32_t filebins = 0, bins = 0;
    for (int32_t i = 0; i < gs->nthreads; ++i) {
      whgs_slot_t *s = &gs->slots[i];
      // The slots' output buffers go before the merge allocates its own; clearing the pointer
      // prevents a second release.
      hsmemfre(s->outbuf);
      s->outbuf = nullptr;
      filebins += s->nbins;
      bins += s->nbins;
      if (s->tree != nullptr && s->ngroups > 0) {
        auto *b = static_cast<whgs_bin_t *>(hsmemcal(1, sizeof(whgs_bin_t)));
        if (b == nullptr) {
          hslog("whgsgetr: cannot allocate zavltree bin entry\n");
          return RC_NOMEM;
        }
        // The new bin joins the slot's list, so it belongs to the state and not to merge_t.
        b->owner = s;
        b->inmem = 1;
        b->nrec = s->ngroups;
        if (s->lastbin != nullptr) s->lastbin->next = b;
        else s->firstbin = b;
        s->lastbin = b;
        // Replaces the root by the first node in key order, the start of the walk in whgsreadbin.
        s->tree = zavlfirst(zavlwalk(s->tree));
        if (s->gcache != nullptr) std::memset(s->gcache, 0, sizeof(void *) * s->gcachesize);
        s->written += static_cast<uint64_t>(s->ngroups);
        ++bins;
      }
    }
    // 4. No bins: no groups.
    if (bins > 0) {
      // 5. The merge buffer and the run list.
      m.mergebuf = static_cast<char *>(hsmemget(kBlock));
      if (m.mergebuf == nullptr) {
        hslog("whgsgetr: cannot allocate sortbin\n");
        return RC_NOMEM;
      }
      m.runs = static_cast<sor_run_t *>(hsmemcal(static_cast<size_t>(bins) + 1, sizeof(sor_run_t)));
      if (m.runs == nullptr) {
        hslog("whgsgetr: cannot allocate sortfile list\n");
        return RC_NOMEM;
      }
      // 6. Read buffers of the file bins.
      if (filebins > 0) {
        int32_t per = 32768, len = 0;
        if (hsoptget(hsopttab(), "BINBUFSIZE", &per, &len) != 0 || per <= 0) per = 32768;
        const int64_t need = static_cast<int64_t>(filebins) * reclen;
        // One block serves all file bins. For 4 bins, 100-byte records and 32768 bytes each it is
        // 131072 bytes; if that fails, the halved 65536 gives each bin 16384 bytes or 163 records.
        int64_t total = static_cast<int64_t>(filebins) * (per > reclen ? per : reclen);
        void *p = nullptr;
        if (per > reclen) {
          while (total > need && (p = hshimalloc(static_cast<size_t>(total))) == nullptr) total /= 2;
        }
        // A total that is no larger than one record per bin is given up as out of memory; so is an
        // option value not above the record length, for which no allocation was tried.
        if (p == nullptr || total <= need) {
          if (p != nullptr) hshifree(p, static_cast<size_t>(total));
          hslog("whgsgetr: cannot allocate bin input buffers\n");
          return RC_NOMEM;
        }
        m.rbufs = p;
        m.rbufsize = static_cast<size_t>(total);
        // Since total exceeds need, every slice holds at least one whole record and rcap is never
        // 0.
        const int64_t slice = total / filebins;
        int64_t k = 0;
        for (int32_t i = 0; i < gs->nthreads; ++i) {
          for (whgs_bin_t *b = gs->slots[i].firstbin; b != nullptr; b = b->next) {
            if (b->inmem != 0) continue;
            b->rbuf = static_cast<char *>(p) + k * slice;
            b->rcap = slice / reclen;
            // An index at the capacity means "buffer used up", so the first call reads from the
            // file.
            b->ridx = b->rcap;
            b->cur = 0;
            ++k;
          }
        }
      }
      // 7. The run list in slot order, each slot's bins in the order written, its tree bin last; the merge.
      int32_t r = 0;
      for (int32_t i = 0; i < gs->nthreads; ++i) {
        for (whgs_bin_t *b = gs->slots[i].firstbin; b != nullptr; b = b->next) {
          m.runs[r].run = b;
          if (r > 0) m.runs[r - 1].next = &m.runs[r];
          ++r;
        }
      }
      sor_runlist_t list{r, r > 0 ? &m.runs[0] : nullptr};
      sor_mergeparm_t parm{nullptr, gs->keysize, gs->aggsize, nullptr, 0};
      m.merge = sor_merge_open(&parm, &list, whgsreadbin);
      if (m.merge == nullptr) return RC_NOMERGE;
      // 8. The slot of this thread; the distinct pool.
      if (whgskey != nullptr && hskeyset(whgskey, &gs->slots[0]) != 0) return hs_rc(0x80000603);
      // Created once and kept in the state, so an existing pool is reused.
      if (gs->ndist > 0 && gs->distpool == nullptr) {
        gs->distpool = xmkpoolcr(2 * 1024 * 1024, 2 * 1024 * 1024, 0);
        if (gs->distpool == nullptr) return RC_NOMEM;
      }
      // 9. The target.
      target_t tg{&m, gs};
      if ((gs->flags & WHGS_F_SORT) != 0) {
        tg.sorted = true;
        m.rowbuf = static_cast<char *>(hsmemcal(1, gs->outlen > 0 ? gs->outlen : 1));
        if (m.rowbuf == nullptr) return RC_NOMEM;
        sor_req_t req;
        req.keydesc = &gs->outcmp;
        req.mode = SOR_MODE_MOVE;
        if ((rc = srcreate(&req, whgssortout, gs, &m.sorter, &m.sortcap, &m.sortbuf)) != 0) return rc;
        tg.cap = m.sortcap;
      } else {
        // At least one full row must fit, even if it is longer than the block.
        m.fill = static_cast<char *>(hsmemget(kBlock > static_cast<int32_t>(gs->outlen) ? kBlock : gs->outlen));
        if (m.fill == nullptr) {
          hslog("whgsmerge: cannot allocate fill buffer\n");
          return RC_NOMEM;
        }
        // Rows of 100 bytes give 655 per delivery; a row longer than the block is handed over
        // singly.
        tg.cap = gs->outlen > 0 && kBlock / static_cast<int32_t>(gs->outlen) > 0 ? kBlock / static_cast<int32_t>(gs->outlen) : 1;
      }
      // 10. The merged records.
      sor_readreq_t rq{reclen, kBlock / reclen > 0 ? kBlock / reclen : 1, m.mergebuf, m.merge};
      const int32_t gks = gs->grpkeysize;
      for (;;) {
        void *recs = nullptr;
        int64_t n = 0;
        rc = sor_read_run_file(&recs, &n, &rq);
        if (rc != 0) {
          hslog("whgsmerge:  Fetch Error = 0X%x\n", static_cast<unsigned>(rc));
          break;
        }
        if (n == 0) break;
        gs->merged += static_cast<uint64_t>(n);
        for (int64_t j = 0; j < n && rc == 0; ++j) {
          const char *rec = static_cast<const char *>(recs) + j * reclen;
          // The first record only fills curgrp; there is no earlier group to emit.
          if ((gs->flags & WHGS_F_FIRST) != 0) {
            std::memcpy(gs->curgrp, rec, static_cast<size_t>(reclen));
            gs->flags &= ~WHGS_F_FIRST;
          } else if (std::memcmp(rec, gs->curgrp, static_cast<size_t>(gks)) != 0) {
            // The finished group must go out before curgrp is overwritten and before the new
            // group's first value reaches the distinct trees.
            if ((rc = tg.put(gs->curgrp)) != 0) break;
            std::memcpy(gs->curgrp, rec, static_cast<size_t>(reclen));
          } else {
            if ((rc = whgscombine(gs, gs->curgrp + gs->keysize, rec + gs->keysize)) != 0) break;
          }
          if (gs->ndist > 0) rc = whgsdistinct(gs, rec);
        }
        if (rc != 0) break;
      }
      // 11. The last group, the rows still held, the end of the sort.
      if (rc == 0 && (gs->flags & WHGS_F_FIRST) == 0) rc = tg.put(gs->curgrp);
      if (rc == 0) rc = tg.flush();
      if (rc == 0 && tg.sorted) {
        int32_t ended = 0;
        // Zero rows tell the sort that input is complete. Once it reports the end, the pointer is
        // cleared so that the destructor does not terminate it again.
        rc = srfeed(m.sorter, 0, m.sortbuf, &ended);
        if (ended != 0) m.sorter = nullptr;
      }
      if (rc != 0) return rc;
    }
  }
  // 12. The one row of a query without group columns over no rows.
  if (gs->delivered == 0 && gs->having == nullptr && gs->nkeyd > 0 && (gs->keyd[0].flags & WHGS_KD_PLACE) != 0)
    rc = emptyrow(gs);
  return rc;
}
