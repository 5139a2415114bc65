// Handlers of the descriptive statistics WHERE functions over a list of numeric arguments (missing values
// left out), ORDINAL, and the derivative statistics over (derivative, value) pairs.
#include <cfloat>
#include <cmath>

#include "hsmem.h"
#include "whfn.h"
#include "znum.h"

namespace {

// The shifted mean of the non-missing arguments: the shift is the last one in call order. Returns k.
int64_t shiftedmean(const wh_callrec_t *rec, int64_t first, double *mean) {
  int64_t k = 0;
  double s = 0.0, sum = 0.0;
  for (int64_t i = rec->count - 1; i >= first; i--) {
    double x = whnum(rec, i);
    if (whismiss(x)) continue;
    if (k == 0) s = x;
    k++;
    sum += x - s;
  }
  if (k == 0) {
    *mean = 0.0;
    return k;
  }
  double n = static_cast<double>(k);
  if (std::isfinite(sum)) {
    *mean = s + sum / n;
    return k;
  }
  // Values spread over more than the double range overflow the differences from the shift, though their mean
  // is a double: the halves of the differences, each divided by k, add up to no more than the largest double,
  // and so does half the mean.
  double half = 0.0;
  for (int64_t i = rec->count - 1; i >= first; i--) {
    double x = whnum(rec, i);
    if (!whismiss(x)) half += (x * 0.5 - s * 0.5) / n;
  }
  *mean = (s * 0.5 + half) * 2.0;
  return k;
}

// The corrected sum of squares around `mean`.
double css(const wh_callrec_t *rec, double mean) {
  double c = 0.0;
  for (int64_t i = 0; i < rec->count; i++) {
    double x = whnum(rec, i);
    if (whismiss(x)) continue;
    c += (x - mean) * (x - mean);
  }
  return c;
}

// Mean, k and CSS in one call; false when fewer than `need` values are present.
bool moments(const wh_callrec_t *rec, int64_t need, double *mean, double *c, int64_t *k) {
  *k = shiftedmean(rec, 0, mean);
  if (*k < need) return false;
  *c = css(rec, *mean);
  return true;
}

// The derivative arguments as pairs: dx at 2i, x at 2i + 1.
inline int64_t pairs(const wh_callrec_t *rec) { return rec->count / 2; }
inline double pdx(const wh_callrec_t *rec, int64_t i) { return whnum(rec, 2 * i); }
inline double px(const wh_callrec_t *rec, int64_t i) { return whnum(rec, 2 * i + 1); }

// DSUM and DMEAN: the sum of the dx of the pairs whose x is present, and their number.
int32_t dsum(const wh_callrec_t *rec, double *sum, int64_t *p) {
  *sum = 0.0;
  *p = 0;
  if (rec->count < 2) return 1;
  for (int64_t i = 0; i < pairs(rec); i++) {
    if (whismiss(px(rec, i))) continue;
    double dx = pdx(rec, i);
    if (whismiss(dx)) return 1;
    if (std::fabs(dx) > 1.7976931348623155e304) return 2;
    ++*p;
    *sum += dx;
  }
  return *p == 0 ? 1 : 0;
}

// The first pair with the largest (most) or smallest x; -1 when no pair has a value.
int64_t extreme(const wh_callrec_t *rec, bool most) {
  double best = most ? -DBL_MAX : DBL_MAX;
  int64_t at = -1;
  for (int64_t i = 0; i < pairs(rec); i++) {
    double x = px(rec, i);
    if (whismiss(x)) continue;
    if (most ? x > best : x < best) {
      best = x;
      at = i;
    }
  }
  return at;
}

int32_t dextreme(wh_callrec_t *rec, void *result, bool most) {
  if (rec->count < 2) return whfail(result, 1);
  int64_t at = extreme(rec, most);
  if (at < 0 || whismiss(pdx(rec, at))) return whfail(result, 1);
  return whret(result, pdx(rec, at));
}

// The accumulation of the derivative moments.
struct dmom_t {
  int64_t p = 0;
  double sx = 0, sxx = 0, sdx = 0, sxdx = 0;
};

// 0, or 256 for a value or derivative too large to square.
int32_t dmoments(const wh_callrec_t *rec, dmom_t *m) {
  const double big = 1.3407807929942597e152;
  for (int64_t i = 0; i < pairs(rec); i++) {
    double x = px(rec, i);
    if (whismiss(x)) continue;
    double dx = pdx(rec, i);
    if (std::fabs(x) >= big || (!whismiss(dx) && std::fabs(dx) >= big)) return 256;
    if (whismiss(dx)) {
      m->p = 0;
      break;
    }
    m->p++;
    m->sx += x;
    m->sxx += x * x;
    m->sdx += dx;
    m->sxdx += x * dx;
  }
  return 0;
}

// U - 2 * mean * sum of dx.
inline double dcss(const dmom_t &m) { return 2.0 * m.sxdx - 2.0 * (m.sx / static_cast<double>(m.p)) * m.sdx; }

inline double dsd(const dmom_t &m) {
  double p = static_cast<double>(m.p);
  double q = (m.sxx - m.sx * m.sx / p) / (p - 1.0);
  return q > 0.0 ? std::sqrt(q) : 0.0;
}

// DSTD and DSTDERR.
int32_t dstd(wh_callrec_t *rec, void *result, bool stderr_) {
  dmom_t m;
  if (dmoments(rec, &m) != 0) return whfail(result, 256);
  if (m.p < 2) return whfail(result, 1);
  double sd = dsd(m);
  if (sd < 1.491668147e-154) return whfail(result, 2);
  double v = dcss(m) / static_cast<double>(m.p - 1) * 0.5 / sd;
  if (stderr_) v /= std::sqrt(static_cast<double>(m.p));
  return whret(result, v);
}

}  // namespace

int32_t whf_n(wh_callrec_t *rec, void *result) {
  int64_t k = 0;
  for (int64_t i = 0; i < rec->count; i++) k += whismiss(whnum(rec, i)) ? 0 : 1;
  return whret(result, static_cast<double>(k));
}

int32_t whf_nmiss(wh_callrec_t *rec, void *result) {
  int64_t k = 0;
  for (int64_t i = 0; i < rec->count; i++) k += whismiss(whnum(rec, i)) ? 1 : 0;
  return whret(result, static_cast<double>(k));
}

int32_t whf_sum(wh_callrec_t *rec, void *result) {
  int64_t k = 0;
  double s = 0.0;
  for (int64_t i = 0; i < rec->count; i++) {
    double x = whnum(rec, i);
    if (whismiss(x)) continue;
    k++;
    s += x;
  }
  return k == 0 ? whfail(result, 1) : whret(result, s);
}

int32_t whf_mean(wh_callrec_t *rec, void *result) {
  double mean;
  return shiftedmean(rec, 0, &mean) == 0 ? whfail(result, 1) : whret(result, mean);
}

int32_t whf_max(wh_callrec_t *rec, void *result) {
  double best = -DBL_MAX;
  for (int64_t i = 0; i < rec->count; i++) {
    double x = whnum(rec, i);
    if (!whismiss(x) && x > best) best = x;
  }
  return best > -DBL_MAX ? whret(result, best) : whfail(result, 1);
}

int32_t whf_min(wh_callrec_t *rec, void *result) {
  double best = DBL_MAX;
  for (int64_t i = 0; i < rec->count; i++) {
    double x = whnum(rec, i);
    if (!whismiss(x) && x < best) best = x;
  }
  return best < DBL_MAX ? whret(result, best) : whfail(result, 1);
}

int32_t whf_range(wh_callrec_t *rec, void *result) {
  int64_t k = 0;
  double lo = 0.0, hi = 0.0;
  for (int64_t i = 0; i < rec->count; i++) {
    double x = whnum(rec, i);
    if (whismiss(x)) continue;
    if (k == 0 || x < lo) lo = x;
    if (k == 0 || x > hi) hi = x;
    k++;
  }
  return k == 0 ? whfail(result, 1) : whret(result, hi - lo);
}

int32_t whf_uss(wh_callrec_t *rec, void *result) {
  int64_t k = 0;
  double s = 0.0;
  for (int64_t i = 0; i < rec->count; i++) {
    double x = whnum(rec, i);
    if (whismiss(x)) continue;
    k++;
    s += x * x;
  }
  return k == 0 ? whfail(result, 1) : whret(result, s);
}

int32_t whf_css(wh_callrec_t *rec, void *result) {
  double mean, c;
  int64_t k;
  if (!moments(rec, 1, &mean, &c, &k)) return whfail(result, 1);
  return whret(result, c);
}

int32_t whf_var(wh_callrec_t *rec, void *result) {
  double mean, c;
  int64_t k;
  if (!moments(rec, 2, &mean, &c, &k)) return whfail(result, 1);
  return whret(result, c / static_cast<double>(k - 1));
}

int32_t whf_std(wh_callrec_t *rec, void *result) {
  double mean, c;
  int64_t k;
  if (!moments(rec, 2, &mean, &c, &k)) return whfail(result, 1);
  return whret(result, std::sqrt(c / static_cast<double>(k - 1)));
}

int32_t whf_stderr(wh_callrec_t *rec, void *result) {
  double mean, c;
  int64_t k;
  if (!moments(rec, 2, &mean, &c, &k)) return whfail(result, 1);
  return whret(result, std::sqrt(c / static_cast<double>(k - 1) / static_cast<double>(k)));
}

int32_t whf_cv(wh_callrec_t *rec, void *result) {
  double mean, c;
  int64_t k;
  if (!moments(rec, 2, &mean, &c, &k) || mean == 0.0) return whfail(result, 1);
  return whret(result, 100.0 / mean * std::sqrt(c / static_cast<double>(k - 1)));
}

int32_t whf_skewness(wh_callrec_t *rec, void *result) {
  double mean, c;
  int64_t k;
  if (!moments(rec, 3, &mean, &c, &k)) return whfail(result, 1);
  double s = std::sqrt(c / static_cast<double>(k - 1));
  if (s == 0.0) return whfail(result, 256);
  double t = 0.0;
  for (int64_t i = 0; i < rec->count; i++) {
    double x = whnum(rec, i);
    if (whismiss(x)) continue;
    double z = (x - mean) / s;
    t += z * z * z;
  }
  double kk = static_cast<double>(k);
  return whret(result, t * kk / (kk - 1.0) / (kk - 2.0));
}

int32_t whf_kurtosis(wh_callrec_t *rec, void *result) {
  double mean, c;
  int64_t k;
  if (!moments(rec, 4, &mean, &c, &k)) return whfail(result, 1);
  double v = c / static_cast<double>(k - 1);
  if (v == 0.0) return whfail(result, 256);
  double q = 0.0;
  for (int64_t i = 0; i < rec->count; i++) {
    double x = whnum(rec, i);
    if (whismiss(x)) continue;
    double z = (x - mean) * (x - mean) / v;
    q += z * z;
  }
  double kk = static_cast<double>(k);
  return whret(result, kk / (kk - 1.0) * ((1.0 + kk) / (kk - 2.0)) / (kk - 3.0) * q -
                           (kk - 1.0) / (kk - 2.0) * 3.0 * ((kk - 1.0) / (kk - 3.0)));
}

int32_t whf_fnonmiss(wh_callrec_t *rec, void *result) {
  for (int64_t i = 0; i < rec->count; i++) {
    double x = whnum(rec, i);
    if (!whismiss(x)) return whret(result, x);
  }
  return whfail(result, 1);
}

int32_t whf_ordinal(wh_callrec_t *rec, void *result) {
  int64_t m = rec->count - 1;
  double j = whnum(rec, 0);
  // !(j >= 1) refuses a NaN too, which would pass the other tests and reach the integer conversion.
  if (whismiss(j) || !(j >= 1.0) || j >= 32767.0 || j > static_cast<double>(m)) return whreject(rec, 0, result, 257);
  // The values go into the record's own work area, grown to the largest call seen.
  if (rec->workcap < m) {
    void *w = hsrealloc(rec->work, sizeof(double) * static_cast<size_t>(m));
    if (w == nullptr) return whfail(result, 2);
    rec->work = static_cast<double *>(w);
    rec->workcap = m;
  }
  for (int64_t i = 0; i < m; i++) rec->work[i] = whnum(rec, i + 1);
  int32_t at = zordinal(rec->work, static_cast<int32_t>(m), static_cast<int32_t>(j));
  if (at == -2) return whfail(result, 2);
  if (at < 0 || at >= m) return whfail(result, 256);
  return whret(result, whnum(rec, at + 1));
}

int32_t whf_dsum(wh_callrec_t *rec, void *result) {
  double s;
  int64_t p;
  int32_t st = dsum(rec, &s, &p);
  return st != 0 ? whfail(result, st) : whret(result, s);
}

int32_t whf_dmean(wh_callrec_t *rec, void *result) {
  double s;
  int64_t p;
  int32_t st = dsum(rec, &s, &p);
  return st != 0 ? whfail(result, st) : whret(result, s / static_cast<double>(p));
}

int32_t whf_dmax(wh_callrec_t *rec, void *result) { return dextreme(rec, result, true); }

int32_t whf_dmin(wh_callrec_t *rec, void *result) { return dextreme(rec, result, false); }

int32_t whf_drange(wh_callrec_t *rec, void *result) {
  if (rec->count < 2) return whfail(result, 1);
  int64_t hi = extreme(rec, true), lo = extreme(rec, false);
  if (hi < 0 || lo < 0) return whfail(result, 1);
  double dhi = pdx(rec, hi), dlo = pdx(rec, lo);
  if (whismiss(dhi) || whismiss(dlo)) return whfail(result, 1);
  if (std::fabs(dhi) >= 8.988465674311578e307 || std::fabs(dlo) >= 8.988465674311578e307) {
    return whfail(result, 2);
  }
  return whret(result, dhi - dlo);
}

int32_t whf_duss(wh_callrec_t *rec, void *result) {
  dmom_t m;
  if (dmoments(rec, &m) != 0) return whfail(result, 256);
  return m.p > 0 ? whret(result, 2.0 * m.sxdx) : whfail(result, 1);
}

int32_t whf_dcss(wh_callrec_t *rec, void *result) {
  dmom_t m;
  if (dmoments(rec, &m) != 0) return whfail(result, 256);
  return m.p > 0 ? whret(result, dcss(m)) : whfail(result, 1);
}

int32_t whf_dvar(wh_callrec_t *rec, void *result) {
  dmom_t m;
  if (dmoments(rec, &m) != 0) return whfail(result, 256);
  return m.p > 1 ? whret(result, dcss(m) / static_cast<double>(m.p - 1)) : whfail(result, 1);
}

int32_t whf_dstd(wh_callrec_t *rec, void *result) { return dstd(rec, result, false); }

int32_t whf_dstderr(wh_callrec_t *rec, void *result) { return dstd(rec, result, true); }
