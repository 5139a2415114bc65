// ppsbyclu: the order of a value-partitioned cluster's members in which their rows come in BY order of the
// member key, from the members' low and high bounds; ppsbyclunext walks it.
#include "ppsbyclu.h"

#include <cfloat>
#include <cstdlib>
#include <cstring>

#include "dacpbv.h"
#include "dafidops.h"
#include "daliom.h"
#include "dariom.h"
#include "hsenc64.h"
#include "hsnls.h"
#include "ppsbyidx.h"

namespace {

constexpr uint32_t kClusterFlag = 0x80;
constexpr int32_t kValueCluster = 5;
constexpr int32_t kEqualBound = 0x8;  // the bound is an equality: the member holds one value of the column
constexpr int32_t kContiguous = 0x2;  // the member key column's ranges are contiguous

size_t round8(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

void free_descriptor(ppsbyclu_t *d) {
  if (d == nullptr) return;
  if (d->enc != nullptr) d->enc->release(d->enc);
  std::free(d);
}

// Orders two bound entries: column by column (character columns through the comparison, numeric keys as
// bytes), then the trailing member number as bytes.
int compare(const ppsbyclu_t *d, const unsigned char *a, const unsigned char *b) {
  int32_t at = 0;
  for (int32_t k = 0; k < d->matched; ++k) {
    const da_pvcol_t &c = *d->cols[k];
    const int32_t w = c.type == 2 ? c.width : 8;
    const int r = c.type == 2 ? dacpvcmp(c, a + at, b + at, d->coll) : std::memcmp(a + at, b + at, 8);
    if (r != 0) return r;
    at += w;
  }
  return std::memcmp(a + d->width, b + d->width, 4);
}

// The exchange sort of a bound table: passes over neighbours, each ending before the last exchange of the
// pass before, until a pass exchanges nothing. Ascending exchanges a pair whose first is above the second,
// descending one whose first is at or below.
void exchange_sort(const ppsbyclu_t *d, unsigned char *t, int32_t n) {
  const size_t s = static_cast<size_t>(d->stride);
  int32_t end = n - 1;
  while (end > 0) {
    int32_t last = 0;
    for (int32_t i = 0; i < end; ++i) {
      unsigned char *x = t + static_cast<size_t>(i) * s, *y = x + s;
      const int c = compare(d, x, y);
      if (d->descending ? c <= 0 : c > 0) {
        std::memcpy(d->scratch, x, s);
        std::memcpy(x, y, s);
        std::memcpy(y, d->scratch, s);
        last = i;
      }
    }
    end = last;
  }
}

int32_t entry_member(const ppsbyclu_t *d, const unsigned char *t, int32_t i) {
  int32_t m = 0;
  std::memcpy(&m, t + static_cast<size_t>(i) * static_cast<size_t>(d->stride) + d->width, 4);
  return m;
}

}  // namespace

hs_rc_t ppsbyclunext(ppsbyclu_t *d, int32_t *member, int32_t *word) {
  *word = 0;
  if (d->pos == 0 && (d->iter & PPS_CLU_LASTFIRST)) {
    d->iter &= ~PPS_CLU_LASTFIRST;
    *member = d->members - 1;
    return 0;
  }
  if (d->pos >= d->members - 1) {
    if (d->iter & PPS_CLU_LASTAFTER) {
      d->iter &= ~PPS_CLU_LASTAFTER;
      *member = d->members - 1;
    } else {
      *member = -1;
    }
    return 0;
  }
  const ppsbyclu_item_t &it = d->items[d->pos++];
  *member = it.member;
  *word = it.flags;
  return 0;
}

hs_rc_t ppsbyclu(hs_nlsenc_t *enc, da_fid_t *table, int32_t ncols, const int32_t *cols, ppsbyclu_t **out) {
  *out = nullptr;
  if (table == nullptr || table->hdr == nullptr || !(table->hdr->flags & kClusterFlag)) return 0;
  int32_t kind = 0;
  hs_rc_t rc = DAINFO(table, 12, &kind, nullptr);
  if (rc != 0) return rc;
  if (kind != kValueCluster) return 0;
  int32_t M = 0, n = 0;
  const da_pvcol_t *keycols = nullptr;
  const da_pvrange_t *ranges = nullptr;
  if ((rc = DAINFO(table, 10, &M, nullptr)) != 0) return rc;
  if ((rc = DAINFO(table, 7, &n, nullptr)) != 0) return rc;
  if ((rc = DAINFO(table, 8, &keycols, nullptr)) != 0) return rc;
  if ((rc = DAINFO(table, 9, &ranges, nullptr)) != 0) return rc;
  if (ncols <= 0 || cols == nullptr || n < 1 || M < 2 || keycols == nullptr || ranges == nullptr) return 0;

  // The leading BY columns that are member key columns (a key column of a function does not count).
  int32_t asc = 0, desc = 0, L = 0, width = 0;
  bool chars = false;
  int32_t found[64];
  for (int32_t i = 0; i < ncols && L < n && L < 64; ++i) {
    if (cols[i] > 0) ++asc;
    else ++desc;
    // The magnitude in 64 bits: INT32_MIN has none in 32 (it matches no member key column).
    const int64_t num = cols[i] < 0 ? -int64_t{cols[i]} : cols[i];
    int32_t k = 0;
    while (k < n && !(keycols[k].colnum == num && keycols[k].fncode == 0)) ++k;
    if (k == n) break;
    found[L++] = k;
    width += keycols[k].type == 2 ? keycols[k].width : 8;
    if (keycols[k].type == 2) chars = true;
  }
  if (L == 0 || (asc > 0 && asc < ncols) || (desc > 0 && desc < ncols)) return 0;
  if (chars && !ppssameenc(enc, table)) return 0;

  const int32_t O = M - 1;  // ordered members: every member but the last
  const int32_t stride = width + 4;
  const size_t hdr = round8(sizeof(ppsbyclu_t));
  const size_t items = round8(sizeof(ppsbyclu_item_t) * static_cast<size_t>(O));
  const size_t table_bytes = round8(static_cast<size_t>(stride) * static_cast<size_t>(O));
  const size_t scratch = round8(static_cast<size_t>(stride));
  const size_t ptrs = round8(sizeof(const da_pvcol_t *) * static_cast<size_t>(L));
  const size_t idx = round8(sizeof(int32_t) * static_cast<size_t>(L));
  auto *raw = static_cast<unsigned char *>(std::calloc(1, hdr + items + 2 * table_bytes + scratch + ptrs + idx));
  if (raw == nullptr) return PPS_RC_CLUNOMEM;
  auto *d = reinterpret_cast<ppsbyclu_t *>(raw);
  unsigned char *at = raw + hdr;
  d->items = reinterpret_cast<ppsbyclu_item_t *>(at);
  at += items;
  d->lows = at;
  at += table_bytes;
  d->highs = at;
  at += table_bytes;
  d->scratch = at;
  at += scratch;
  d->cols = reinterpret_cast<const da_pvcol_t **>(at);
  at += ptrs;
  d->colidx = reinterpret_cast<const int32_t *>(at);
  d->next = ppsbyclunext;
  d->free = free_descriptor;
  d->matched = L;
  d->keycols = keycols;
  d->ranges = ranges;
  d->members = M;
  d->nkeycols = n;
  d->width = width;
  d->stride = stride;
  d->descending = desc > 0;
  for (int32_t k = 0; k < L; ++k) {
    d->cols[k] = &keycols[found[k]];
    const_cast<int32_t *>(d->colidx)[k] = found[k];
  }
  if (chars && (rc = dacpvcoll(table, &d->enc, &d->coll)) != 0) {
    free_descriptor(d);
    return rc;
  }

  // The last member holds rows: it has no range of its own.
  {
    uint8_t rec[88] = {};
    const int32_t last = M - 1;
    std::memcpy(rec, &last, 4);
    da_fid_t *mf = nullptr;
    if (DAINFO(table, 5, rec, nullptr) == 0) {
      std::memcpy(&mf, rec + 64, sizeof mf);
      if (mf != nullptr && mf->hdr != nullptr && mf->hdr->rows > 0) d->result |= PPS_CLU_LASTROWS;
    }
  }

  // The bound tables: per member its matched columns' low (high) values as order-preserving keys, an
  // unbounded side standing for the lowest (highest) value, then the member number.
  bool all_single = true;
  for (int32_t m = 0; m < O; ++m) {
    unsigned char *lo = d->lows + static_cast<size_t>(m) * static_cast<size_t>(stride);
    unsigned char *hi = d->highs + static_cast<size_t>(m) * static_cast<size_t>(stride);
    int32_t off = 0, single = 0;
    for (int32_t k = 0; k < L; ++k) {
      const da_pvcol_t &c = *d->cols[k];
      const da_pvrange_t &r = ranges[static_cast<size_t>(m) * static_cast<size_t>(n) + static_cast<size_t>(d->colidx[k])];
      const bool lowopen = (r.lowflags & DA_PV_NONE) != 0, highopen = (r.highflags & DA_PV_NONE) != 0;
      if ((!lowopen && r.low == nullptr) || (!highopen && r.high == nullptr)) {
        // A bound without its value: the order cannot be told.
        free_descriptor(d);
        return 0;
      }
      if (c.type == 2) {
        const size_t w = static_cast<size_t>(c.width);
        if (lowopen) std::memset(lo + off, 0x00, w);
        else std::memcpy(lo + off, r.low, w);
        if (highopen) std::memset(hi + off, 0xFF, w);
        else std::memcpy(hi + off, r.high, w);
        off += c.width;
      } else {
        double l = -DBL_MAX, h = DBL_MAX;
        if (!lowopen) std::memcpy(&l, r.low, 8);
        if (!highopen) std::memcpy(&h, r.high, 8);
        std::memcpy(lo + off, &l, 8);
        std::memcpy(hi + off, &h, 8);
        hsdkey(lo + off, 8);
        hsdkey(hi + off, 8);
        off += 8;
      }
      if ((r.lowflags | r.highflags) & kEqualBound) ++single;
    }
    std::memcpy(lo + width, &m, 4);
    std::memcpy(hi + width, &m, 4);
    d->items[m].member = m;
    d->items[m].single = single;
    d->items[m].flags = single == L ? 1 : 0;
    if (single != L) all_single = false;
  }
  if (all_single && !(d->result & PPS_CLU_LASTROWS)) d->result |= PPS_CLU_SINGLE;

  exchange_sort(d, d->lows, O);
  exchange_sort(d, d->highs, O);
  for (int32_t i = 0; i < O; ++i) {
    if (entry_member(d, d->lows, i) != entry_member(d, d->highs, i)) {
      // Low and high bounds order the members differently: their ranges overlap.
      free_descriptor(d);
      return 0;
    }
  }
  // The items in the agreed order (the high table's bytes are free now; an entry is never shorter than an
  // item).
  auto *tmp = reinterpret_cast<ppsbyclu_item_t *>(d->highs);
  std::memcpy(tmp, d->items, sizeof(ppsbyclu_item_t) * static_cast<size_t>(O));
  for (int32_t i = 0; i < O; ++i) d->items[i] = tmp[entry_member(d, d->lows, i)];
  for (int32_t i = 0; i < O; ++i) d->items[i].member = entry_member(d, d->lows, i);

  // Place of the last member when it holds rows: one contiguous member key column whose outer ordered member
  // is open on the outer side lets it go before or after the others.
  if ((d->result & PPS_CLU_LASTROWS) && n == 1 && (keycols[0].flags & kContiguous)) {
    const da_pvrange_t &firstr = ranges[static_cast<size_t>(d->items[0].member) * static_cast<size_t>(n)];
    const da_pvrange_t &lastr = ranges[static_cast<size_t>(d->items[O - 1].member) * static_cast<size_t>(n)];
    bool placed = false;
    if (!d->descending) {
      if (firstr.lowflags & DA_PV_NONE) d->iter |= PPS_CLU_LASTAFTER, placed = true;
      else if (lastr.highflags & DA_PV_NONE) d->iter |= PPS_CLU_LASTFIRST, placed = true;
    } else {
      if (lastr.lowflags & DA_PV_NONE) d->iter |= PPS_CLU_LASTFIRST, placed = true;
      else if (firstr.highflags & DA_PV_NONE) d->iter |= PPS_CLU_LASTAFTER, placed = true;
    }
    if (placed) d->result &= ~PPS_CLU_LASTROWS;
  }
  *out = d;
  return 0;
}
