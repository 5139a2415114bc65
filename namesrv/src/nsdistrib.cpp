// Chi-square quantile, non-central t quantile and trapezoid quadrature of the name server's kernel set.
// Every loop has a fixed limit; NaN or infinite arguments fail before any loop starts.
#include "nsdistrib.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "qvutil.h"
#include "zdistrib.h"
#include "zquadpt.h"
#include "znum.h"
#include "zspecial.h"

namespace {

const double kExpCap = 709.782712893384;  // largest argument handed to qvexp
const double kExpLow = -708.3964185;      // qvexp gives 0 below this
const double kDblMin = 2.225073858507202e-308;
const double kDblMax = 1.7976931348623157e308;
const double kBig = 1.3407807929943e154;

bool isfin(double x) { return std::isfinite(x); }

using nsrv::zquad_t;

// base^k as exp(k ln(base)): 0 below the exponential's floor, false above its cap.
bool scalefactor(const zquad_t *q, double k, double *f) {
  double arg = k * q->lnbase;
  if (arg > kExpCap) return false;
  *f = arg < kExpLow ? 0.0 : qvexp(arg);
  return true;
}

struct QuadRun {
  zquad_t *q;
  double tc;      // the substitution's offset of the centre
  double centre;  // centre term
};

// The term at offset s into *term; false on failure. The sums in extra[] are rescaled with the record's
// when the integrand moves to a larger exponent.
bool quadterm(QuadRun *r, double s, double *term, double *extra[], int nextra) {
  zquad_t *q = r->q;
  double x, jac;
  bool end;
  if (!zquadpoint(q, r->tc, s, &x, &jac, &end)) return false;
  if (end) {
    q->bndhit = 1;
    q->bndx = x;
    q->bndlast = q->last;
    if (q->strict && std::fabs(q->last) > std::fabs(q->ref) * q->eps) return false;
    *term = 0.0;
    return true;
  }
  double v = 0.0;
  if (q->fn(x, q->ctx, &v) != 0 || q->abort || !isfin(v)) return false;
  if (q->scaled && q->expnew != q->expcur) {
    // Either way the factor is base^-(larger - smaller) <= 1: it can underflow to 0, never overflow.
    double f;
    if (!scalefactor(q, -std::fabs(static_cast<double>(q->expnew) - q->expcur), &f)) return false;
    if (q->expnew > q->expcur) {
      // The integrand moved to a larger exponent: what was summed so far is brought to it.
      q->sum *= f;
      q->est *= f;
      q->ref *= f;
      r->centre *= f;
      for (int i = 0; i < nextra; i++) *extra[i] *= f;
      q->expcur = q->expnew;
    } else {
      // A smaller value is brought to the exponent of the sums instead, so that nothing overflows.
      v *= f;
    }
  }
  *term = jac * v;
  q->last = *term;
  return true;
}

}  // namespace

namespace nsrv {

int32_t zchiinv(double p, double df, double *x) {
  if (!(p >= 0.0 && p < 0.9999999999999) || !(df > 0.0 && df < 1e14)) return 1;
  if (p == 0.0) {
    *x = 0.0;
    return 0;
  }
  const double a = df / 2.0;
  const double c = std::min(p, 1.0 - p);
  if (!(c > 0.0)) return 1;
  const double tol = 1e-7 * c;
  const double s = -2.0 * std::log(c);
  if (!(s > 0.0)) return 1;
  double w = std::sqrt(s);
  w -= (0.27061 * w + 2.30753) / ((0.04481 * w + 0.99229) * w + 1.0);
  const double z = p < 0.5 ? -w : w;
  const double e = 1.0 - 1.0 / (9.0 * a) + z / std::sqrt(9.0 * a);
  double xc = e > 0.0 ? a * e * e * e : 0.0;
  if (xc <= 0.0) {
    xc = qvexp(std::min((::zlgamma(a) + std::log(a * p)) / a, kExpCap));
    if (!(xc > kDblMin)) xc = a;
  }
  const double m = std::max(a - 1.0, 0.0);
  for (int i = 0; i < 11; i++) {
    if (!(xc > kDblMin) || !isfin(xc)) return 1;
    double P, Q, g;
    if (::zgammai(xc, a, &P, &Q, &g) != 0) return 1;
    if (Q == 0.0 || g == 0.0) {
      xc /= 2.0;
      continue;
    }
    if (P == 0.0) {
      xc *= 2.0;
      continue;
    }
    if (P == 1.0) return 1;
    if (p < 0.2)
      xc = xc * std::pow(p / P, P / (xc * g));
    else if (p > 0.8)
      xc = xc - ::zlog1p((P - p) / (1.0 - P)) * (1.0 - P) / g;
    else
      xc = xc + (p - P) / (g + (m / xc - 1.0) * 0.5 * (p - P));
    if (std::fabs(p - P) <= tol) {
      if (!(xc >= 0.0 && isfin(xc))) return 1;
      *x = std::ldexp(xc, 1);
      return 0;
    }
  }
  return 1;
}

int32_t ztncinv(double p, double df, double delta, double *t) { return ::ztinvncs(p, df, delta, 1, t); }

int32_t zquad(zquad_t *q, double *value) {
  q->abort = 0;
  q->nref = 0;
  q->bndhit = 0;
  const int32_t maxside = std::max(q->maxside, 32767);
  if (q->fn == nullptr || q->mode < 1 || q->mode > 3 || !(q->eps > 0.0 && q->eps < 1.0) || !(q->h0 > 0.0) ||
      !isfin(q->h0) || !isfin(q->centre) || q->maxref < 0 || (q->mode >= 2 && !isfin(q->a)) ||
      (q->mode == 3 && !(isfin(q->b) && q->b > q->a)) || (q->scaled && !(q->base > 1.0 && isfin(q->base)))) {
    q->abort = 1;
    return 1;
  }
  q->eps3 = 0.33333333333333 * q->eps;
  q->width = q->mode == 3 ? q->b - q->a : 0.0;
  q->h = q->h0;
  q->half = q->h / 2.0;
  q->sum = q->est = q->relchg = q->last = 0.0;
  q->ref = 1.0;
  if (q->scaled) {
    q->lnbase = std::log(q->base);
    q->lnbinv = 1.0 / q->lnbase;
    q->expcur = q->expnew;
    q->ref = q->expcur + 1.0;
  }
  const double relbound = q->accuracy == 1234567 ? std::pow(q->eps, 0.75) : std::sqrt(q->eps);
  QuadRun r{q, 0.0, 0.0};
  const double c = q->centre;
  if (q->mode == 2) {
    r.tc = c <= q->a ? q->h0 : c - q->a;
  } else if (q->mode == 3) {
    r.tc = (std::fabs(c - q->b) < 1.053671212772351e-8 * std::fabs(q->b)) ? 1.0 : (c - q->a) / (q->b - c);
    if (!(r.tc > 0.0) || !isfin(r.tc)) r.tc = 1.0;
  }
  const double scale = q->mode == 3 ? q->width : 1.0;
  double term;
  if (!quadterm(&r, 0.0, &term, nullptr, 0)) {
    q->abort = 1;
    return 1;
  }
  r.centre = term;
  if (!(std::fabs(term) >= 1.0 / q->eps / kDblMax)) {
    q->abort = 1;
    return 1;
  }

  // Outward sums from the centre, negative side first, until the newest three terms are negligible.
  int32_t used[2] = {0, 0};
  for (int side = 0; side < 2; side++) {
    double m1 = 0, m2 = 0, m3 = 0;
    double *ex[3] = {&m1, &m2, &m3};
    const double dir = side == 0 ? -1.0 : 1.0;
    for (int32_t k = 1;; k++) {
      if (k > maxside) {
        q->abort = 1;
        return 1;
      }
      if (!quadterm(&r, dir * k * q->h, &term, ex, 3)) {
        q->abort = 1;
        return 1;
      }
      q->sum += term;
      m3 = m2, m2 = m1, m1 = std::fabs(term);
      used[side] = k;
      if (!(std::fabs(q->sum) <= kBig)) {
        q->abort = 1;
        return 1;
      }
      if (std::fabs(q->eps3 * (q->sum + r.centre)) >= m1 + m2 + m3) break;
    }
  }
  q->nneg = used[0], q->npos = used[1];
  q->ref = q->sum + r.centre;
  q->est = (q->sum + r.centre) * q->h * scale;

  // Refinement: halve the step and add the midpoints (one beyond each end too) until the estimate settles.
  for (;;) {
    if (q->nref >= q->maxref) {
      q->abort = 1;
      return 1;
    }
    const double hold = q->h;
    q->h = hold / 2.0;
    q->half = q->h / 2.0;
    double mid = 0.0;
    double *ex[1] = {&mid};
    for (int side = 0; side < 2; side++) {
      const int32_t n = side == 0 ? q->nneg : q->npos;
      const double dir = side == 0 ? -1.0 : 1.0;
      for (int32_t j = 1; j <= n + 1; j++) {
        if (!quadterm(&r, dir * (2.0 * j - 1.0) * q->h, &term, ex, 1)) {
          q->abort = 1;
          return 1;
        }
        mid += term;
      }
    }
    if (!(std::fabs(mid) <= kBig)) {
      q->abort = 1;
      return 1;
    }
    q->nref++;
    q->nneg = 2 * q->nneg + 1;
    q->npos = 2 * q->npos + 1;
    const double next = (q->est + hold * mid * scale) / 2.0;
    const double change = std::fabs(next - q->est);
    q->relchg = next != 0.0 ? change / std::fabs(next) : kBig;
    q->est = next;
    bool done = false;
    if (q->test == 0) {
      done = change < std::max(relbound * std::fabs(next), q->eps);
    } else if (q->test == 1) {
      done = change < relbound * std::fabs(next);
      if (!done && q->scaled && q->smalllog && next != 0.0)
        done = std::fabs(std::log(std::fabs(next)) * q->lnbinv + q->expcur) < q->eps;
    }
    if (done) break;
    if (q->nneg > maxside || q->npos > maxside) {
      q->abort = 1;
      return 1;
    }
  }
  *value = q->est;
  return 0;
}

}  // namespace nsrv
