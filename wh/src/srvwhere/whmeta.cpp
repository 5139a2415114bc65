// The metascan (see whmeta.h): records of the statistics per column and the index chosen for them, the
// decision per member, the index statistics scans, and the one output row.
#include "whmeta.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "daidx.h"
#include "dafidops.h"
#include "daliom.h"
#include "damdf.h"
#include "dariom.h"
#include "hsmempool.h"
#include "hsutil.h"
#include "wheval.h"
#include "wheval5.h"
#include "whgs.h"
#include "whgsemit.h"
#include "whgsmerge.h"
#include "whnode.h"
#include "whstrat.h"

namespace {

constexpr hs_rc_t RC_NOMEM = hs_rc(0x80000608);
constexpr hs_rc_t RC_NOSTAT = hs_rc(0x80000520);
constexpr uint32_t kUnusable = 0x80000000u;  // index descriptor flag: not usable
constexpr uint32_t kMetaNoDistinct = 0x80;   // table metadata flag: distinct statistics may not be taken
constexpr uint32_t kWhEval = 0x2, kWhFalse = 0x200, kWhTrue = 0x100;

whgs_meta_t *first(whgs_t *gs) { return gs->metalist; }
whms_t *ms(whgs_meta_t *r) { return static_cast<whms_t *>(r->data); }
const whms_t *msof(const void *stored) {
  return stored != nullptr ? static_cast<const whms_t *>(static_cast<const whgs_meta_t *>(stored)->data) : nullptr;
}

// The statistics a record's scan produces; the state bits of the accumulator are not wanted bits.
constexpr uint32_t kWantedMask = WH_MS_MIN | WH_MS_MAX | WH_MS_NMISS | WH_MS_COUNT | WH_MS_DIST | WH_MS_SUM |
                                 WH_MS_SUMD | WH_MS_USS | WH_MS_USSD;

void noteovf(whgs_t *gs, whgs_item_t *it) {
  std::atomic_ref<uint8_t>(it->ovfnoted).store(1, std::memory_order_relaxed);
  std::atomic_ref<uint32_t>(gs->flags).fetch_or(WHGS_F_OVF, std::memory_order_relaxed);
}

// Prepares the minimum or maximum of a record once: a blank text for a character item, else nothing (the
// accumulator says whether it has a value).
bool prepare(whgs_meta_t *rec, const whgs_item_t *it, uint32_t which) {
  whms_t *r = ms(rec);
  if ((r->acc.flags & which) != 0) return true;
  r->acc.flags |= which;
  if ((it->sel.outtype & 0xff) != 2) return true;
  const int32_t keylen = r->index != nullptr ? r->index->keylen : 0;
  int32_t len = it->sel.outlen > keylen ? it->sel.outlen : keylen;
  if (len < 1) len = 1;
  if (r->textlen < len) r->textlen = len;
  void **slot = which == WH_MS_MIN ? &rec->bufs[0] : &rec->bufs[1];
  if (*slot == nullptr) {
    *slot = hsmemget(static_cast<size_t>(r->textlen));
    if (*slot == nullptr) return false;
    std::memset(*slot, ' ', static_cast<size_t>(r->textlen));
  }
  r->acc.minkey = rec->bufs[0];
  r->acc.maxkey = rec->bufs[1];
  return true;
}

}  // namespace

int whmetaidx(whgs_t *gs, whgs_item_t *item, whms_t **out) {
  *out = nullptr;
  if (item->col == nullptr || gs->table == nullptr) return 0;
  const int32_t col = item->col->nvar0;
  const bool single = item->code == WHGS_COUNTD;
  whgs_meta_t *last = nullptr;
  for (whgs_meta_t *r = first(gs); r != nullptr; r = r->next) {
    last = r;
    if (ms(r)->column == col && (!single || ms(r)->index->ncols == 1)) {
      item->stored = r;
      *out = ms(r);
      return 1;
    }
  }
  // The usable index whose first key column is the column, with the fewest key columns (the first of a
  // tie), among those whose statistics can be scanned (hybrid indexes).
  int32_t n = 0;
  da_icbpub_t *const *list = nullptr;
  if (DAIDXINFO(gs->table, col, &n, &list) != 0 || list == nullptr) return 0;
  const da_icbpub_t *best = nullptr;
  for (int32_t i = 0; i < n; ++i) {
    const da_icbpub_t *ix = list[i];
    if (ix == nullptr || (ix->flags & kUnusable) != 0 || ix->ncols < 1 || ix->colnums == nullptr) continue;
    if (ix->colnums[0] != col || (single && ix->ncols != 1) || (ix->flags & DA_IXF_HYB) == 0) continue;
    if (best == nullptr || ix->ncols < best->ncols) best = ix;
  }
  if (best == nullptr) return 0;
  auto *rec = static_cast<whgs_meta_t *>(hsmemcal(1, sizeof(whgs_meta_t)));
  auto *r = static_cast<whms_t *>(hsmemcal(1, sizeof(whms_t)));
  if (rec == nullptr || r == nullptr) {
    hsmemfre(rec);
    hsmemfre(r);
    return 0;
  }
  rec->data = r;
  r->column = col;
  r->index = best;
  r->namelen = best->namelen < 32 ? best->namelen : 32;
  std::memcpy(r->name, best->name, static_cast<size_t>(r->namelen));
  r->acc = ix_keystats_t{};
  if (last != nullptr) last->next = rec;
  else gs->metalist = rec;
  item->stored = rec;
  *out = r;
  return 1;
}

void whmetaplan(whgs_t *gs, uint32_t reqflags) {
  if (gs == nullptr || gs->table == nullptr || (reqflags & WHGS_RQ_META) == 0) return;
  if (gs->nkeyd < 1 || (gs->keyd[0].flags & WHGS_KD_PLACE) == 0) return;
  const da_dshdr_t *h = gs->table->hdr;
  if (h == nullptr || h->rows == h->deleted) return;
  const bool nodistinct = (h->flags & kMetaNoDistinct) != 0;
  bool countall = false;
  for (int32_t i = 0; i < gs->nitems; ++i) {
    whgs_item_t *it = &gs->items[i];
    whms_t *r = nullptr;
    switch (it->code) {
      case WHGS_AVG: case WHGS_CSS: case WHGS_STD: case WHGS_STDERR: case WHGS_VAR:
        if (!whmetaidx(gs, it, &r)) return;
        r->acc.flags |= WH_MS_COUNT | WH_MS_SUM | (it->code != WHGS_AVG ? WH_MS_USS : 0);
        break;
      case WHGS_COUNT: case WHGS_N:
        if (it->col == nullptr) {
          countall = true;
          break;
        }
        if (!whmetaidx(gs, it, &r)) return;
        r->acc.flags |= WH_MS_COUNT;
        break;
      case WHGS_MIN: case WHGS_MAX: case WHGS_RANGE:
        if ((it->sel.outtype & 0xff) == 2 && (gs->flags & WHGS_F_XCODE) != 0) return;
        if (!whmetaidx(gs, it, &r)) return;
        if (it->code != WHGS_MAX && !prepare(static_cast<whgs_meta_t *>(it->stored), it, WH_MS_MIN)) return;
        if (it->code != WHGS_MIN && !prepare(static_cast<whgs_meta_t *>(it->stored), it, WH_MS_MAX)) return;
        break;
      case WHGS_SUM:
        if (!whmetaidx(gs, it, &r)) return;
        r->acc.flags |= WH_MS_SUM;
        break;
      case WHGS_NMISS:
        if (!whmetaidx(gs, it, &r)) return;
        r->acc.flags |= WH_MS_NMISS;
        break;
      case WHGS_USS:
        if (!whmetaidx(gs, it, &r)) return;
        r->acc.flags |= WH_MS_USS;
        break;
      case WHGS_COUNTD:
        if (nodistinct || !whmetaidx(gs, it, &r)) return;
        r->acc.flags |= WH_MS_DIST;
        break;
      case WHGS_SUMD:
        if (nodistinct || !whmetaidx(gs, it, &r)) return;
        r->acc.flags |= WH_MS_SUMD;
        break;
      case WHGS_AVGD: case WHGS_VARD: case WHGS_CSSD: case WHGS_STDD: case WHGS_STDERRD:
        if (nodistinct || !whmetaidx(gs, it, &r)) return;
        r->acc.flags |= 0xA0 | (it->code != WHGS_AVGD ? WH_MS_USSD : 0);
        break;
      case WHGS_USSD:
        if (nodistinct || !whmetaidx(gs, it, &r)) return;
        r->acc.flags |= WH_MS_USSD;
        break;
      default:
        return;
    }
  }
  if (countall) gs->flags |= WHGS_F_META40;
  if (first(gs) != nullptr) {
    gs->flags |= WHGS_F_META80;
    if (countall) {
      for (int32_t i = 0; i < gs->nitems; ++i) {
        whgs_item_t *it = &gs->items[i];
        if ((it->code & 0x3) != 0 && it->col == nullptr) {
          it->stored = first(gs);
          ms(first(gs))->acc.flags |= WH_MS_COUNT | WH_MS_NMISS;
          break;
        }
      }
    }
  }
}

namespace {

// Whether the n elements of a value set are numeric literals of n different 8-byte keys: the key of a double
// is its bit pattern made order-preserving, with -0 and 0 one key.
bool distinctnums(const wh_node_t *set, int32_t n) {
  if (n < 1) return false;
  auto *bits = static_cast<uint64_t *>(hsmemget(sizeof(uint64_t) * static_cast<size_t>(n)));
  if (bits == nullptr) return false;
  bool ok = true;
  for (int32_t i = 0; ok && i < n; ++i) {
    const wh_node_t *e = whgetkid(set, i);
    ok = e != nullptr && e->kind == WH_LITN;
    if (!ok) break;
    const double v = e->u.litn.value == 0 ? 0.0 : e->u.litn.value;
    std::memcpy(&bits[i], &v, 8);
  }
  if (ok) {
    std::sort(bits, bits + n);
    ok = std::adjacent_find(bits, bits + n) == bits + n;
  }
  hsmemfre(bits);
  return ok;
}

// The planner's choice of probing for the INDEX root `root`: key ranges that no two of them share a key (one
// comparison, one value or range of a set, or numbers of different keys) on the first record's own
// single-column hybrid index.
int probeok(const wh_probe_t *probe, const wh_node_t *root) {
  const auto *gs = static_cast<const whgs_t *>(probe->arg);
  if (gs == nullptr || gs->metalist == nullptr || root == nullptr || root->plan == nullptr) return 0;
  const whms_t *r = ms(gs->metalist);
  const wh_nodeplan_t *p = root->plan;
  const da_icbpub_t *ix = p->chosen;
  if (ix == nullptr || ix->ncols != 1 || (ix->flags & DA_IXF_HYB) == 0 || (p->flags & WH_PF_COMPHEAD) != 0) return 0;
  if (ix->namelen != r->namelen || ix->name == nullptr ||
      std::memcmp(ix->name, r->name, static_cast<size_t>(r->namelen)) != 0) {
    return 0;
  }
  switch (p->keyclass) {
    case 1:
      return root->kind == WH_CEQ || root->kind == WH_CLT || root->kind == WH_CLE || root->kind == WH_CGT ||
             root->kind == WH_CGE;
    case 2:
    case 3: {
      const wh_node_t *set = whgetkid(root, 1);
      if (root->kind != WH_IN || set == nullptr) return 0;
      const int32_t n = whkidcount(set);
      if (n == 1) {
        const wh_node_t *e = whgetkid(set, 0);
        return e != nullptr && e->kind != WH_SETN && e->kind != WH_SETC;
      }
      return p->keyclass == 2 && p->colnode != nullptr && p->colnode->vtype == -8 && ix->keylen == 8 &&
             distinctnums(set, n);
    }
    default:
      return 0;
  }
}

}  // namespace

int whgsprobedesc(const whgs_t *gs, const da_fid_t *table, wh_probe_t *probe) {
  if (gs == nullptr || table == nullptr || table->hdr == nullptr || probe == nullptr) return 0;
  if ((gs->flags & WHGS_F_META80) == 0 || (gs->flags & (WHGS_F_POISON | WHGS_F_NOPROBE)) != 0) return 0;
  if (gs->metalist == nullptr || table->hdr->deleted != 0) return 0;
  *probe = wh_probe_t{};
  probe->flags = gs->flags & (WH_PROBE_ASKED | WH_PROBE_POSSIBLE);
  probe->column = ms(gs->metalist)->column;
  for (const whgs_meta_t *r = gs->metalist->next; r != nullptr; r = r->next) ++probe->count;
  probe->ok = probeok;
  probe->arg = gs;
  return 1;
}

void whgsprobenote(whgs_t *gs, uint32_t status) {
  if (gs == nullptr || (gs->flags & (WHGS_F_META40 | WHGS_F_META80)) == 0) return;
  if ((status & EVAL5) != 0) {
    if ((gs->flags & WHGS_F_NOPROBE) == 0) gs->flags |= WHGS_F_PROBE | WHGS_F_PROBED;
  } else if ((status & (EVAL1 | EVAL2 | EVAL3 | EVAL4)) != 0) {
    gs->flags = (gs->flags & ~WHGS_F_PROBE) | WHGS_F_NOPROBE | WHGS_F_PROBED;
  }
}

void whgsprobeclear(whgs_t *gs) {
  if (gs != nullptr) gs->flags &= ~(WHGS_F_PROBE | WHGS_F_NOPROBE | WHGS_F_PROBED);
}

bool whgsprobed(const whgs_t *gs, const da_fid_t *table, uint32_t status) {
  if (gs == nullptr || table == nullptr || table->hdr == nullptr || (status & EVAL5) == 0) return false;
  if ((gs->flags & (WHGS_F_PROBE | WHGS_F_NOPROBE | WHGS_F_PROBED)) != (WHGS_F_PROBE | WHGS_F_PROBED)) return false;
  if ((gs->flags & WHGS_F_META80) == 0 || (gs->flags & WHGS_F_POISON) != 0 || gs->metalist == nullptr) return false;
  return (status & (kWhEval | kWhFalse)) == 0 && table->hdr->deleted == 0;
}

bool whgscountidx(const whgs_t *gs, const da_fid_t *table, uint32_t status) {
  if (gs == nullptr || table == nullptr || table->hdr == nullptr) return false;
  if ((gs->flags & (WHGS_F_META40 | WHGS_F_META80)) != WHGS_F_META40 || (gs->flags & WHGS_F_POISON) != 0) return false;
  if ((status & (EVAL1 | EVAL3 | EVAL4)) == 0 || (status & WH_SEGALL) == 0) return false;
  if ((status & (kWhEval | kWhFalse)) != 0) return false;
  return (status & EVAL3) == 0 || table->hdr->deleted == 0;
}

hs_rc_t whprobe(whgs_t *gs, wh_plan_t *plan, da_fid_t *table, uint32_t status, int *answered) {
  *answered = 0;
  if (gs == nullptr || table == nullptr || table->hdr == nullptr) return 0;
  // 1. Members read row by row: no stored statistics, a probe decision neither taken nor refused, row
  // evaluation, a false clause, missing-poison mode.
  if ((gs->flags & (WHGS_F_META40 | WHGS_F_META80)) == 0) return 0;
  if ((gs->flags & WHGS_F_PROBED) != 0 && (gs->flags & (WHGS_F_PROBE | WHGS_F_NOPROBE)) == 0) return 0;
  if ((status & (kWhEval | kWhFalse)) != 0 || (gs->flags & WHGS_F_POISON) != 0) return 0;
  // Key probing: the statistics of the index keys in the clause's key range are those of the rows the clause
  // selects (one range of the record's column on its own index, no deleted rows).
  if ((status & EVAL5) != 0) {
    if (plan == nullptr || !whgsprobed(gs, table, status)) return 0;
    const hs_rc_t rc = wheval5(plan, &ms(first(gs))->acc);
    if (rc != 0) return rc;
    *answered = 1;
    gs->flags |= WHGS_F_METADONE;
    return 0;
  }
  // 3. An index strategy: only a count of all rows, which the workers take from the index's row ids; any
  // other statistic is read from the rows (the sound rule: statistics of the keys an index selects are not
  // those of the rows a clause selects).
  if (status != 0 && (status & kWhTrue) == 0) {
    if (!whgscountidx(gs, table, status)) return 0;
    *answered = 1;
    gs->flags |= WHGS_F_METADONE;
    return 0;
  }
  // 2. Every row qualifies.
  if ((gs->flags & WHGS_F_META80) == 0) {
    whgs_slot_t *s = &gs->slots[0];
    s->init = 1;
    s->counted += static_cast<double>(table->hdr->rows - table->hdr->deleted);
  } else {
    // The index keys of deleted rows may still be there: the rows are read.
    if (table->hdr->deleted != 0) return 0;
    for (whgs_meta_t *rec = first(gs); rec != nullptr; rec = rec->next) {
      whms_t *r = ms(rec);
      da_idxname_t name;
      name.len = static_cast<uint16_t>(r->namelen);
      std::memcpy(name.name, r->name, static_cast<size_t>(r->namelen));
      ix_file_t *f = nullptr;
      hs_rc_t rc = ixopen(table, &name, 0, 1, gs->enc, &f);
      if (rc != 0 || f == nullptr) {
        // An index not finished cleanly (or not to be had) does not answer: the rows are read.
        if (f != nullptr) (void)ixclose(f);
        return rc < 0 && rc != DA_RC_NOIDX ? rc : 0;
      }
      ix_range_t lo, hi;
      lo.kind = IX_GE;
      hi.kind = IX_LE;
      rc = f->keystats(f, &lo, &hi, &r->acc);
      (void)ixclose(f);
      if (rc == IX_RC_UNSUPP) return 0;
      if (rc != 0) return rc;
    }
  }
  // 4. Answered.
  *answered = 1;
  gs->flags |= WHGS_F_METADONE;
  return 0;
}

void whmetareset(whgs_t *gs) {
  if (gs == nullptr) return;
  gs->flags &= ~WHGS_F_METADONE;
  for (int32_t i = 0; i < gs->nthreads; ++i) {
    gs->slots[i].counted = 0;
    gs->slots[i].init = 0;
  }
  for (whgs_meta_t *rec = first(gs); rec != nullptr; rec = rec->next) {
    whms_t *r = ms(rec);
    const uint32_t wanted = r->acc.flags & kWantedMask;
    void *mn = r->acc.minkey, *mx = r->acc.maxkey;
    r->acc = ix_keystats_t{};
    r->acc.flags = wanted;
    r->acc.minkey = mn;
    r->acc.maxkey = mx;
    if (mn != nullptr) std::memset(mn, ' ', static_cast<size_t>(r->textlen));
    if (mx != nullptr) std::memset(mx, ' ', static_cast<size_t>(r->textlen));
  }
}

hs_rc_t whmetarow(whgs_t *gs, whgs_slot_t *slot) {
  (void)slot;
  // 1. The row, large enough for every entry (those of the HAVING condition too).
  int64_t size = gs->outlen;
  for (int32_t i = 0; i < gs->nsel; ++i) {
    const int64_t end = static_cast<int64_t>(gs->items[i].sel.outoff) + gs->items[i].sel.outlen;
    if (end > size) size = end;
  }
  char *row = static_cast<char *>(hsmemcal(1, static_cast<size_t>(size > 0 ? size : 1)));
  if (row == nullptr) return RC_NOMEM;
  auto putnum = [&](const whgs_item_t *it, double v) {
    if (it->sel.outlen >= 8) std::memcpy(row + it->sel.outoff, &v, 8);
    else (void)hsnumtrunc(v, row + it->sel.outoff, it->sel.outlen);
  };
  if ((gs->flags & WHGS_F_META80) == 0) {
    // 2. Only counts of all rows: every entry is one.
    double total = 0;
    for (int32_t i = 0; i < gs->nthreads; ++i)
      if (gs->slots[i].init != 0) total += gs->slots[i].counted;
    for (int32_t i = 0; i < gs->nsel; ++i) putnum(&gs->items[i], total);
  } else {
    // 3. The statistics of each entry from its record.
    for (int32_t i = 0; i < gs->nsel; ++i) {
      whgs_item_t *it = &gs->items[i];
      const whms_t *r = msof(it->stored);
      if (r == nullptr) {
        hsmemfre(row);
        return RC_NOSTAT;
      }
      const ix_keystats_t &a = r->acc;
      const double miss = gs->missing;
      double v = miss;
      bool ovf = false;
      const bool chr = (it->sel.outtype & 0xff) == 2;
      switch (it->code) {
        case WHGS_AVG: case WHGS_CSS: case WHGS_STD: case WHGS_STDERR: case WHGS_VAR:
          v = whgsderive(gs, it, a.rows, a.sum, a.sumsq, a.sumovf, a.sumsqovf);
          break;
        case WHGS_COUNT: case WHGS_N:
          v = a.rows + (it->col == nullptr ? a.missrows : 0);
          break;
        case WHGS_MIN: case WHGS_MAX: {
          const bool mn = it->code == WHGS_MIN;
          if (chr) {
            const void *text = mn ? a.minkey : a.maxkey;
            const int32_t n = it->sel.outlen < r->textlen ? it->sel.outlen : r->textlen;
            std::memset(row + it->sel.outoff, ' ', static_cast<size_t>(it->sel.outlen));
            if (text != nullptr && (a.flags & (mn ? IX_KS_HASMIN : IX_KS_HASMAX)) != 0)
              std::memcpy(row + it->sel.outoff, text, static_cast<size_t>(n));
            continue;
          }
          if ((a.flags & (mn ? IX_KS_HASMIN : IX_KS_HASMAX)) != 0) v = mn ? a.min : a.max;
          break;
        }
        case WHGS_SUM:
          if (a.sumovf != 0) ovf = true;
          else if (a.rows != 0) v = a.sum;
          break;
        case WHGS_NMISS: v = a.missrows; break;
        case WHGS_COUNTD: v = a.distinct; break;
        case WHGS_RANGE:
          if ((a.flags & IX_KS_HASMIN) != 0 && (a.flags & IX_KS_HASMAX) != 0) v = a.max - a.min;
          break;
        case WHGS_USS:
          if (a.sumsqovf != 0) ovf = true;
          else if (a.rows != 0) v = a.sumsq;
          break;
        case WHGS_USSD:
          if (a.sumsqdistovf != 0) ovf = true;
          else if (a.distinct != 0) v = a.sumsqdist;
          break;
        case WHGS_SUMD:
          if (a.sumdistovf != 0) ovf = true;
          else if (a.distinct != 0) v = a.sumdist;
          break;
        case WHGS_AVGD: case WHGS_VARD: case WHGS_CSSD: case WHGS_STDD: case WHGS_STDERRD:
          v = whgsderive(gs, it, a.distinct, a.sumdist, a.sumsqdist, a.sumdistovf, a.sumsqdistovf);
          break;
        default:
          hsmemfre(row);
          return RC_NOSTAT;
      }
      if (ovf) {
        noteovf(gs, it);
        v = miss;
      }
      if (!chr) putnum(it, v);
    }
  }
  // 4. The HAVING condition.
  if (gs->having != nullptr) {
    const wh_ctx_t ctx{gs->enc, gs->enc};
    int truth = 0;
    const hs_rc_t rc = wheval(&ctx, gs->having, row, nullptr, 1, gs->table != nullptr ? whtablefns(gs->table) : nullptr,
                              &truth);
    if (rc != 0 || truth == 0) {
      hsmemfre(row);
      return rc < 0 ? rc : (rc != 0 ? hs_rc(0x80000603) : 0);
    }
  }
  // 5. The row.
  const int32_t layout[2] = {0, static_cast<int32_t>(gs->outlen)};
  const hs_rc_t rc = gs->deliver(row, 1, layout, gs->deliverarg);
  if (rc == 0) ++gs->delivered;
  hsmemfre(row);
  return rc;
}
