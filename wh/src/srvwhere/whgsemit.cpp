// whgsemit: one finished group into its output row (plain values, key values, accumulators, derived and
// distinct statistics), the HAVING test; whgsderive: the derived statistics with their overflow rules.
#include "whgsemit.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include "hsutil.h"
#include "wheval.h"
#include "whgs.h"
#include "whgsmerge.h"

namespace {

constexpr double kLogMax = 709.782712893384;
constexpr double kSqrtMax = 1.3407807929943e154;
constexpr double kDblMax = 1.7976931348623157e308;

double rd(const char *p) {
  double v;
  std::memcpy(&v, p, 8);
  return v;
}

// Marks the item's value as not computable for some group: the warning is due.
double overflow(whgs_t *gs, whgs_item_t *item) {
  std::atomic_ref<uint8_t>(item->ovfnoted).store(1, std::memory_order_relaxed);
  std::atomic_ref<uint32_t>(gs->flags).fetch_or(WHGS_F_OVF, std::memory_order_relaxed);
  return gs->missing;
}

// log|a| - log|b| inside the double range (a and b not 0).
bool logfits(double a, double b) {
  const double d = std::log(std::fabs(a)) - std::log(std::fabs(b));
  return d >= -kLogMax && d <= kLogMax;
}

// Writes a numeric statistic into the row at the item's output place and length.
void putnum(char *row, const whgs_item_t *item, double v) {
  const int32_t len = item->sel.outlen;
  if (len >= 8) {
    std::memcpy(row + item->sel.outoff, &v, 8);
    if (len > 8) std::memset(row + item->sel.outoff + 8, 0, static_cast<size_t>(len - 8));
  } else {
    (void)hsnumtrunc(v, row + item->sel.outoff, len);
  }
}

// The code a derived distinct statistic computes like.
int32_t basecode(int32_t code) {
  switch (code) {
    case WHGS_AVGD: return WHGS_AVG;
    case WHGS_VARD: return WHGS_VAR;
    case WHGS_CSSD: return WHGS_CSS;
    case WHGS_STDD: return WHGS_STD;
    case WHGS_STDERRD: return WHGS_STDERR;
    default: return code;
  }
}

}  // namespace

double whgsderive(whgs_t *gs, whgs_item_t *item, double n, double s, double q, int sumovf, int sqovf) {
  const int32_t code = basecode(item->code);
  const bool avg = code == WHGS_AVG;
  // 1. Overflowed inputs.
  if (sumovf != 0 || (sqovf != 0 && !avg)) return overflow(gs, item);
  // 2. No values.
  if (n == 0) return gs->missing;
  // 3. Averages.
  if (avg) {
    if (s != 0 && !logfits(s, n)) return overflow(gs, item);
    return s / n;
  }
  // 4. The corrected sum of squares.
  if (n == 1 && code != WHGS_CSS) return gs->missing;
  if (std::fabs(s) > kSqrtMax) return overflow(gs, item);
  const double s2 = s * s;
  if (s2 != 0 && !logfits(s2, n)) return overflow(gs, item);
  const double y = s2 / n;
  // c = q - y, checked like a sum of q and -y.
  const double neg = -y;
  if ((neg >= 0 && kDblMax - std::fabs(neg) < q) || (neg < 0 && q < std::fabs(neg) - kDblMax)) return overflow(gs, item);
  double c = q - y;
  if (std::fabs(s / n) * 1.110223024625157e-13 > c) c = 0.0;
  // 5. The statistic.
  if (code == WHGS_CSS) return c;
  if (c != 0 && !logfits(c, n - 1)) return overflow(gs, item);
  const double var = c / (n - 1);
  if (code == WHGS_VAR) return var;
  const double sd = std::sqrt(var);
  if (code == WHGS_STD) return sd;
  if (code == WHGS_STDERR) {
    if (sd != 0 && !logfits(sd, std::sqrt(n))) return overflow(gs, item);
    return sd / std::sqrt(n);
  }
  return gs->missing;
}

hs_rc_t whgsemit(whgs_t *gs, const char *grp, char *target, int32_t *count) {
  const char *agg = grp + gs->keysize;
  // 1. Rows with entries only for the HAVING condition are built in the scratch.
  const bool scratch = gs->ndeliver < gs->nsel;
  char *row = scratch ? gs->outscratch : target;
  // 2. A poisoned group gives no row.
  if ((gs->flags & WHGS_F_POISON) != 0 && gs->poisonoff >= 0 && agg[gs->poisonoff] == 1) return 0;
  // 3. The select entries other than distinct statistics.
  for (int32_t i = 0; i < gs->nsel; ++i) {
    whgs_item_t *it = &gs->items[i];
    const int32_t code = it->code;
    if (code >= WHGS_COUNTD && code <= WHGS_STDERRD) continue;
    char *out = row + it->sel.outoff;
    const int32_t len = it->sel.outlen;
    if (it->derived != 0) {
      whgs_item_t *sum = it->helpers[WHGS_H_SUM], *cnt = it->helpers[WHGS_H_COUNT], *uss = it->helpers[WHGS_H_USS];
      whgs_item_t *mn = it->helpers[WHGS_H_MIN], *mx = it->helpers[WHGS_H_MAX];
      double v = gs->missing;
      if (code == WHGS_RANGE) {
        if (mn != nullptr && mx != nullptr) {
          const double a = rd(agg + mn->valoff), b = rd(agg + mx->valoff);
          if (!hsismiss(a) && !hsismiss(b)) v = b - a;
        }
      } else if (sum != nullptr && cnt != nullptr) {
        const double n = rd(agg + cnt->valoff), s = rd(agg + sum->valoff);
        const int so = sum->ovfoff >= 0 ? agg[sum->ovfoff] : 0;
        double q = 0;
        int qo = 0;
        if (code != WHGS_AVG && uss != nullptr) {
          q = rd(agg + uss->valoff);
          qo = uss->ovfoff >= 0 ? agg[uss->ovfoff] : 0;
        }
        // A missing count or sum (no values) is no value.
        v = hsismiss(n) ? gs->missing : whgsderive(gs, it, n, hsismiss(s) ? 0 : s, hsismiss(q) ? 0 : q, so, qo);
        if (hsismiss(n) || n == 0) v = gs->missing;
      }
      putnum(row, it, v);
      continue;
    }
    if (it->keyval != nullptr) {
      // The value is the group key's segment, complemented back when descending.
      const whgs_keyd_t *kd = it->keyval;
      const int32_t n = len < kd->len ? len : kd->len;
      const auto *seg = reinterpret_cast<const unsigned char *>(grp + kd->keyoff);
      if ((kd->flags & WHGS_KD_DESC) != 0) {
        for (int32_t k = 0; k < n; ++k) out[k] = static_cast<char>(~seg[k]);
      } else {
        std::memcpy(out, seg, static_cast<size_t>(n));
      }
      if (n < len) std::memset(out + n, ' ', static_cast<size_t>(len - n));
      continue;
    }
    if (it->valoff < 0) {
      // An item without a place of its own (not expected): a missing or blank value.
      if ((it->sel.outtype & 0xff) == 2) std::memset(out, ' ', static_cast<size_t>(len));
      else putnum(row, it, gs->missing);
      continue;
    }
    if (code == WHGS_PLAIN || (it->sel.outtype & 0xff) == 2) {
      std::memcpy(out, agg + it->valoff, static_cast<size_t>(len));
    } else {
      putnum(row, it, rd(agg + it->valoff));
    }
  }
  // 4. Distinct statistics, then every descriptor starts afresh.
  for (int32_t d = 0; d < gs->ndist; ++d) {
    whgs_dist_t *ds = &gs->dist[d];
    whgs_item_t *it = &gs->items[ds->selidx];
    double v;
    switch (ds->code) {
      case WHGS_COUNTD: v = ds->count; break;
      case WHGS_SUMD:
        v = ds->sumovf != 0 ? overflow(gs, it) : (ds->count == 0 ? gs->missing : ds->sum);
        break;
      case WHGS_USSD:
        v = ds->sqovf != 0 ? overflow(gs, it) : (ds->count == 0 ? gs->missing : ds->sumsq);
        break;
      case WHGS_AVGD: case WHGS_VARD: case WHGS_CSSD: case WHGS_STDD: case WHGS_STDERRD:
        v = whgsderive(gs, it, ds->count, ds->sum, ds->sumsq, ds->sumovf, ds->sqovf);
        break;
      default: return hs_rc(0x80000603);
    }
    putnum(row, it, v);  // at the entry's own length: one below 8 keeps the bytes behind it
    ds->count = ds->sum = ds->sumsq = 0;
    ds->sumovf = ds->sqovf = 0;
    ds->tree = nullptr;
    ds->spare = nullptr;
  }
  if (gs->ndist > 0) whgsdistreset(gs);
  // 5. The HAVING condition.
  bool counts = true;
  if (gs->having != nullptr) {
    const wh_ctx_t ctx{gs->enc, gs->enc};
    int truth = 0;
    wh_fnstate_t *fs = gs->table != nullptr ? whtablefns(gs->table) : nullptr;
    const hs_rc_t rc = wheval(&ctx, gs->having, row, nullptr, 1, fs, &truth);
    if (rc != 0) return rc < 0 ? rc : hs_rc(0x80000603);
    counts = truth != 0;
  }
  if (!counts) return 0;
  ++*count;
  // 6. A counted row built in the scratch goes to the target.
  if (scratch) std::memcpy(target, row, gs->outlen);
  return 0;
}
