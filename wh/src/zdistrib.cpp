// Distribution functions and quantiles: non-central chi-square, F and t, the hypergeometric distribution
// with and without an odds ratio, the beta, chi-square, F and t quantiles, and the integrator zquadlog.
// Every loop has a fixed limit, and NaN or infinite arguments end in a status before any loop starts.
#include "zdistrib.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "qvutil.h"
#include "zquadpt.h"
#include "wznum.h"
#include "zspecial.h"
#include "znum.h"

namespace {

const double kExpCap = 709.782712893384;  // largest argument handed to qvexp
const double kExpLow = -708.3964185;      // qvexp gives 0 below this
const double kBig = 1.3407807929943e154;
const double kDblMax = 1.7976931348623157e308;
const double kEps16 = 1.110223024625157e-16;

double expc(double x) {
  if (std::isnan(x)) return x;
  return qvexp(std::min(x, kExpCap));
}

bool isfin(double x) { return std::isfinite(x); }

// ---------------------------------------------------------------------------------------------------------
// zquadlog

struct QuadRun {
  zquad_t *q;
  double tc;
  double centre;  // centre term
  double acc[4];  // accumulators rescaled with the exponent in scaled mode
};

// The term at offset s into *term. false on failure (the record's error flag is set).
bool quadterm(QuadRun *r, double s, double *term, double *extra[], int nextra) {
  zquad_t *q = r->q;
  double x, jac;
  bool end;
  if (!zquadpoint(q, r->tc, s, &x, &jac, &end)) {
    q->err = 1;
    return false;
  }
  if (end) {
    if (q->strict) {
      q->err = 1;
      return false;
    }
    *term = 0.0;
    return true;
  }
  double v = 0.0;
  if (q->fn(x, q->ctx, &v) != 0 || q->err || !isfin(v)) {
    q->err = 1;
    return false;
  }
  q->last = v;
  if (q->scaled && q->expnew > q->expcur) {
    // The integrand moved to a larger exponent: bring what was summed so far to it.
    double f = std::pow(q->base, -static_cast<double>(q->expnew) + q->expcur);
    q->sum *= f;
    q->est *= f;
    r->centre *= f;
    for (int i = 0; i < nextra; i++) *extra[i] *= f;
    q->expcur = q->expnew;
  } else if (q->scaled && q->expnew < q->expcur) {
    // A smaller value is brought to the exponent of the sums instead, so that nothing overflows.
    v *= std::pow(q->base, static_cast<double>(q->expnew) - q->expcur);
  }
  *term = jac * v;
  return true;
}

}  // namespace

void zquadinit(zquad_t *q) {
  *q = zquad_t{};
  q->eps = 1e-10;
  q->nright = q->nleft = 10000;
  q->h0 = 1.0;
  q->maxref = 8;
  q->mode = 1;
  q->base = 2.0;
}

int32_t zquadlog(zquad_t *q, double *value) {
  q->err = 0;
  q->nref = 0;
  if (q->fn == nullptr || q->mode < 1 || q->mode > 3 || !(q->eps > 0.0 && q->eps < 1.0) || !(q->h0 > 0.0) ||
      !isfin(q->h0) || !isfin(q->centre) || q->nright < 1 || q->nleft < 1 || q->nright > 32767 ||
      q->nleft > 32767 || q->maxref < 0 || (q->mode >= 2 && !isfin(q->a)) ||
      (q->mode == 3 && !(isfin(q->b) && q->b > q->a)) || (q->scaled && !(q->base > 1.0 && isfin(q->base)))) {
    q->err = 1;
    return 1;
  }
  q->eps3 = q->eps / 3.0;
  q->width = q->mode == 3 ? q->b - q->a : 0.0;
  q->h = q->h0;
  q->half = q->h / 2.0;
  q->sum = q->est = q->relchg = 0.0;
  if (q->scaled) {
    q->lnbinv = 1.0 / std::log(q->base);
    q->expcur = q->expnew;
  }
  QuadRun r{q, 0.0, 0.0, {}};
  const double c = q->centre;
  if (q->mode == 2) {
    r.tc = c <= q->a ? q->h0 : c - q->a;
  } else if (q->mode == 3) {
    r.tc = (std::fabs(c - q->b) < 1.053671212772351e-8 * std::fabs(q->b)) ? 1.0 : (c - q->a) / (q->b - c);
    if (!(r.tc > 0.0) || !isfin(r.tc)) r.tc = 1.0;
  }
  const double scale = q->mode == 3 ? q->width : 1.0;
  double *none[1] = {nullptr};
  double term;
  if (!quadterm(&r, 0.0, &term, none, 0)) return 1;
  r.centre = term;
  if (!(std::fabs(term) >= 1.0 / (q->eps * kDblMax))) {
    q->err = 1;
    return 1;
  }

  // Outward sums from the centre: right, then left, until the newest three terms are negligible.
  int32_t used[2] = {0, 0};
  const int32_t limit[2] = {q->nright, q->nleft};
  for (int side = 0; side < 2; side++) {
    double m1 = 0, m2 = 0, m3 = 0;
    double *ex[3] = {&m1, &m2, &m3};
    double dir = side == 0 ? 1.0 : -1.0;
    for (int32_t k = 1; k <= limit[side]; k++) {
      if (!quadterm(&r, dir * k * q->h, &term, ex, 3)) return 1;
      q->sum += term;
      m3 = m2, m2 = m1, m1 = std::fabs(term);
      used[side] = k;
      if (!(std::fabs(q->sum) <= kBig)) {
        q->err = 1;
        return 1;
      }
      if (std::fabs(q->eps3 * (q->sum + r.centre)) >= m1 + m2 + m3) break;
    }
  }
  q->nright = used[0], q->nleft = used[1];
  q->est = (q->sum + r.centre) * q->h * scale;

  // Refinement: halve the step, add the midpoints (and one beyond each end), until the estimate settles.
  const double rteps = std::sqrt(q->eps);
  for (;;) {
    if (q->nref >= q->maxref) {
      q->err = 1;
      return 1;
    }
    double hold = q->h;
    q->h = hold / 2.0;
    q->half = q->h / 2.0;
    double mid = 0.0;
    double *ex[1] = {&mid};
    for (int side = 0; side < 2; side++) {
      int32_t n = side == 0 ? q->nright : q->nleft;
      double dir = side == 0 ? 1.0 : -1.0;
      for (int32_t j = 1; j <= n + 1; j++) {
        if (!quadterm(&r, dir * (2 * j - 1) * q->h, &term, ex, 1)) return 1;
        mid += term;
      }
    }
    if (!(std::fabs(mid) <= kBig)) {
      q->err = 1;
      return 1;
    }
    q->nref++;
    q->nright = 2 * q->nright + 1;
    q->nleft = 2 * q->nleft + 1;
    double next = (q->est + hold * mid * scale) / 2.0;
    double change = std::fabs(next - q->est);
    q->relchg = next != 0.0 ? change / std::fabs(next) : change;
    q->est = next;
    double tol = rteps * std::fabs(next);
    if (!q->relonly) tol = std::max(tol, q->eps);
    if (change < tol) break;
    if (q->nright > 32767 || q->nleft > 32767) {
      q->err = 1;
      return 1;
    }
  }
  q->result = q->scaled ? std::log(std::fabs(q->est)) * q->lnbinv + q->expcur : q->est;
  *value = q->result;
  return 0;
}

// ---------------------------------------------------------------------------------------------------------
// Quantiles

int32_t zbetainv(double p, double a, double b, double *x) {
  if (!(p >= 0.0 && p <= 1.0) || !(a > 0.0 && b > 0.0) || !isfin(a) || !isfin(b)) return 1;
  if (p == 0.0) {
    *x = 0.0;
    return 0;
  }
  if (p == 1.0) {
    *x = 1.0;
    return 0;
  }
  bool mirror = p > 0.5;
  if (mirror) {
    p = 1.0 - p;
    std::swap(a, b);
  }
  double y = std::sqrt(-2.0 * std::log(p));
  y -= (2.30753 + 0.27061 * y) / (1.0 + 0.99229 * y + 0.04481 * y * y);
  double xc;
  bool halley = a > 1.0 && b > 1.0;
  if (halley) {
    double g = 1.0 / (2.0 * b - 1.0), k = 1.0 / (2.0 * a - 1.0);
    double lam = 2.0 / (g + k);
    double m = (y * y - 3.0) / 6.0;
    double w = y * std::sqrt(m + lam) / lam - (g - k) * (0.8333 + m - 0.6666 / lam);
    xc = a / (a + b * expc(2.0 * w));
  } else {
    xc = a / (a + b) - y * std::sqrt(a * b / ((a + b) * (a + b + 1.0)));
    if (xc < 1e-9) xc = std::pow(p, 1.0 / a);
  }
  if (!(xc > 0.0 && xc < 1.0)) xc = a / (a + b);
  for (int i = 0; i < 30; i++) {
    double I, dens;
    if (zbetai(xc, a, b, &I, &dens) != 0) return 1;
    double e = I - p;
    double xn;
    if (dens < 5.562684646268004e-305) {
      xn = p < I ? 0.0 : 1.0;
    } else {
      double s = halley ? e / (dens - ((a - 1.0) / xc - (b - 1.0) / (1.0 - xc)) * 0.5 * e) : e / dens;
      xn = xc - s;
    }
    if (xn >= 1.0) xn = (xc + 1.0) / 2.0;
    if (xn <= 0.0 || std::isnan(xn)) xn = xc / 2.0;
    if (p * 1e-7 > std::fabs(e)) {
      *x = mirror ? 1.0 - xn : xn;
      return 0;
    }
    xc = xn;
  }
  return 1;
}

int32_t zchiinv(double p, double v, double *x) {
  if (!(p >= 0.0 && p < 1.0) || !(v > 0.0) || !isfin(v)) return 1;
  if (p == 0.0) {
    *x = 0.0;
    return 0;
  }
  double a = v / 2.0;
  double q = p > 0.5 ? 1.0 - p : p;
  double eps = 1e-7 * q;
  double s = std::sqrt(-2.0 * std::log(q));  // -ln(q * q) without the square's underflow
  double z = s - (2.30753 + 0.27061 * s) / (1.0 + (0.99229 + 0.04481 * s) * s);
  if (p < 0.5) z = -z;
  double h = 1.0 - 1.0 / (9.0 * a) + z / std::sqrt(9.0 * a);
  double xc = h > 0.0 ? a * h * h * h : 0.0;
  if (xc <= 0.0) {
    xc = expc((zlgamma(a) + std::log(a * p)) / a);
    if (!(xc > 0.0)) xc = a;
  }
  double g = std::max(a - 1.0, 0.0);
  for (int i = 0; i < 31; i++) {
    double P, Q, d;
    if (zgammai(xc, a, &P, &Q, &d) != 0) return 1;
    if (P == 1.0 || Q == 0.0 || d == 0.0) {
      xc /= 2.0;
    } else if (P == 0.0) {
      xc *= 2.0;
    } else {
      if (p < 0.2)
        xc = xc * std::pow(p / P, P / xc / d);
      else if (p <= 0.8)
        xc = xc + (p - P) / (0.5 * (g / xc - 1.0) * (p - P) + d);
      else
        xc = xc - zlog1p(-(p - P) / (1.0 - P)) * (1.0 - P) / d;
      if (std::fabs(p - P) <= eps) {
        if (!(xc >= 0.0 && isfin(xc))) return 1;
        *x = 2.0 * xc;
        return 0;
      }
    }
  }
  return 1;
}

int32_t zcinvnc(double p, double df, double nc, double *x) {
  if (!(df > 0.0) || !(nc >= 0.0) || !(p >= 0.0 && p < 1.0) || !isfin(df) || !isfin(nc)) return 1;
  if (p == 0.0) {
    *x = 0.0;
    return 0;
  }
  double c0;
  if (zchiinv(p, nc * nc / (df + 2.0 * nc) + df, &c0) != 0) return 1;
  if (nc == 0.0) {
    *x = c0;
    return 0;
  }
  double xc = (df + 2.0 * nc) / (df + nc) * c0;
  double xp = 1.01 * xc, Pp, Q;
  if (zprobchi(xp, df, nc, &Pp, &Q) != 0) return 1;
  double tau = 1e-6 * std::min(p, 1.0 - p);
  for (int i = 0; i < 31; i++) {
    double P;
    if (zprobchi(xc, df, nc, &P, &Q) != 0) return 1;
    double xn;
    if (p < 0.1)
      xn = xc * expc(std::log(xp / xc) * std::log(p / P) / std::log(Pp / P));
    else if (p > 0.9)
      xn = xc - (xc - xp) * std::log((1.0 - p) / (1.0 - P)) / std::log((1.0 - Pp) / (1.0 - P));
    else
      xn = xc - (xc - xp) * (P - p) / (P - Pp);
    if (std::fabs(P - p) <= tau) {
      *x = isfin(xn) && xn >= 0.0 ? xn : xc;
      return 0;
    }
    xp = xc, Pp = P, xc = xn;
  }
  return 1;
}

int32_t zfinv(double p, double ndf, double ddf, double nc, double *x) {
  if (!(p >= 0.0 && p < 0.999999) || !(ndf > 0.4) || !(ddf > 0.9) || !(nc >= 0.0) || !isfin(ndf) ||
      !isfin(ddf) || !isfin(nc))
    return 1;
  if (p == 0.0) {
    *x = 0.0;
    return 0;
  }
  if (nc == 0.0) {
    double y;
    if (zbetainv(p, ndf / 2.0, ddf / 2.0, &y) != 0 || y == 1.0) return 1;
    *x = y * ddf / (ndf * (1.0 - y));
    return 0;
  }
  double z = zprobit(p);
  double g = ndf + nc;
  double h = 0.2222222222222222 * (nc + g) / (g * g);
  double l = 0.2222222222222222 / ddf;
  double m = 1.0 - l;
  double o = (1.0 - h) / m;
  double t = 2.0 * o + l * z * z / (m * m);
  double D = t * t - 4.0 * (o * o - h * z * z / m);
  double xc;
  if (D >= 0.0) {
    double u = (t + std::sqrt(D)) / 2.0;
    double u2 = (t - std::sqrt(D)) / 2.0;
    if (p <= 0.5 && u2 > 0.0) u = u2;
    xc = g * u * u * u / ndf;
  } else {
    xc = t / 2.0;
  }
  double xp = 1.01 * xc, Pp;
  if (zprobf(xp, ndf, ddf, nc, &Pp) != 0 || !(Pp > 0.0 && Pp < 1.0)) return 1;
  double tau = 1e-6 * p;
  for (int i = 0; i < 31; i++) {
    double P;
    if (zprobf(xc, ndf, ddf, nc, &P) != 0 || !(P > 0.0 && P < 1.0)) return 1;
    double xn = xc * expc(std::log(xp / xc) * std::log((1.0 / p - 1.0) / (1.0 / P - 1.0)) /
                          std::log((1.0 / Pp - 1.0) / (1.0 / P - 1.0)));
    if (std::fabs(P - p) <= tau) {
      *x = isfin(xn) && xn >= 0.0 ? xn : xc;
      return 0;
    }
    xp = xc, Pp = P, xc = xn;
  }
  return 1;
}

int32_t ztinv(double p, double df, double *t) {
  if (!(p > 0.0 && p < 1.0) || !(df > 0.0) || !isfin(df)) return 1;
  if (std::fabs(p - 0.5) < 0.001 && df >= 1.0) {
    // Near the median: invert the series of the distribution function around 0.
    double a = (p - 0.5) * expc(zlbeta(0.5, df / 2.0) + 0.5 * std::log(df));
    double v = 1.0 / df, e = (1.0 - v) * (1.0 + v);
    if (std::fabs(a) < 1.053671212772351e-8) {
      *t = a;
      return 0;
    }
    double f = a;
    for (int i = 0; i < 50; i++) {
      double f2 = f * f;
      double val = f - ((1.0 + v) / 6.0) * f2 * f - (e / 40.0) * f2 * f2 * f - a;
      double der = 1.0 - f2 * (0.5 * (1.0 + v) + 0.125 * e * f2);
      double fn = f - val / der;
      double change = std::fabs(fn - f);
      f = fn;
      if (change <= std::fabs(1e-7 * f)) {
        *t = f;
        return 0;
      }
    }
    return 1;
  }
  double x;
  if (zbetainv(2.0 * std::min(p, 1.0 - p), df / 2.0, 0.5, &x) != 0) return 1;
  double r = std::sqrt(df * (1.0 - x) / x);
  if (!isfin(r)) return 1;
  *t = p <= 0.5 ? -r : r;
  return 0;
}

int32_t ztinvnc(double p, double df, double nc, double *t) { return ztinvncs(p, df, nc, 0, t); }

int32_t ztinvncs(double p, double df, double nc, int32_t spread, double *t) {
  double t0;
  if (!isfin(nc) || ztinv(p, df, &t0) != 0) return 1;
  if (nc == 0.0) {
    *t = t0;
    return 0;
  }
  double x, xp;
  if (df > 10.0) {
    x = t0 + nc;
    xp = x + 0.1;
  } else if (p < znormcdf(-nc)) {
    x = -1.0;
    xp = -1.0 - std::fabs(nc);
  } else {
    xp = std::fabs(nc) + 1.0;
    x = xp / 2.0;
  }
  if (spread && std::fabs(xp - x) < 1.053671212772351e-08) xp = x + 0.1;
  double Pp;
  if (zprobt(xp, df, nc, &Pp) != 0 || !(Pp >= 4.450147717014404e-306)) return 1;
  double tau = 1e-6 * std::min(p, 1.0 - p);
  for (int i = 0; i < 71; i++) {
    double P;
    if (zprobt(x, df, nc, &P) != 0 || !(P >= 4.450147717014404e-306)) return 1;
    bool done = std::fabs(P - p) <= tau;
    double xo = x;
    if (P > 0.999999999999) {
      x = x > 0.0 ? x / 2.0 : x * 2.0;
    } else {
      double xn = x + (xp - x) * std::log(((1.0 - p) / (1.0 - P)) * (P / p)) /
                          std::log(((1.0 - Pp) / (1.0 - P)) * (P / Pp));
      xp = x, Pp = P, x = xn;
    }
    if (done) {
      *t = isfin(x) ? x : xo;
      return 0;
    }
    if (!isfin(x)) return 1;
  }
  return 1;
}

// ---------------------------------------------------------------------------------------------------------
// Distribution functions

int32_t zprobchi(double x, double df, double nc, double *P, double *Q) {
  *P = *Q = wzmissval('.');
  if (!(x >= 0.0) || !(df > 0.0) || !(nc >= 0.0) || !isfin(df) || !isfin(nc)) return 1;
  if (x == 0.0) {
    *P = 0.0, *Q = 1.0;
    return 0;
  }
  if (std::isinf(x)) {
    *P = 1.0, *Q = 0.0;
    return 0;
  }
  double alpha = x / 2.0, beta = df / 2.0, c = nc / 2.0;
  double n = 0.0;
  if (nc != 0.0) {
    double cb = c + beta;
    double h = (1.0 + c / cb) * 0.11111111111 / cb;
    double g = ((std::pow(alpha / cb, 0.333333) - 1.0 + h) * (-1.2) / std::sqrt(h)) * (c / cb);
    n = std::trunc(c / (1.0 + 0.5 / std::sqrt(c) * std::max(1.0, g)));
    if (!(n <= 2147483647.0)) return 1;
    if (n < 0.0) n = 0.0;
  }
  double Pn, Qn, dn;
  if (zgammai(alpha, beta + n, &Pn, &Qn, &dn) != 0) return 1;
  if (nc == 0.0) {
    *P = Pn, *Q = Qn;
    return 0;
  }
  // T_k = alpha^(beta+k) e^-alpha / Γ(beta+k+1), so that P(alpha; beta+k) - P(alpha; beta+k+1) = T_k; the
  // result is the Poisson(c) mixture of P(alpha; beta+j), summed outward from j = n.
  double s = beta + n;
  double lnT = s > 15.0 ? s * std::log(alpha / s) + s - alpha - 0.5 * std::log(s) - 0.9189385332046728 - zlgamcor(s)
                        : s * std::log(alpha) - alpha - zlgamma(s + 1.0);
  double lnw = (n > 0.0 ? n * std::log(c) : 0.0) - c - zlgamma(n + 1.0);
  if (!(lnT + lnw > kExpLow)) return 1;
  double Tn = expc(lnT), wn = expc(lnw);
  double corr = 0.0;
  // Downward: j = n-1, n-2, ... 0 with D_j = T_j + ... + T_(n-1).
  double jd = n, Td = Tn, wd = wn, cumd = 0.0;
  // Upward: j = n+1, ... with U_j = T_n + ... + T_(j-1).
  double ju = n, Tu = Tn, wu = wn, cumu = 0.0;
  int count = 0;
  for (;;) {
    double newd = 0.0, newu = 0.0;
    if (jd > 0.0) {
      Td = Td * (beta + jd) / alpha;  // T_(jd-1)
      cumd += Td;
      wd = wd * jd / c;  // w_(jd-1)
      jd -= 1.0;
      newd = wd * cumd;
      corr += newd;
      count++;
    }
    cumu += Tu;
    wu = wu * c / (ju + 1.0);
    Tu = Tu * alpha / (beta + ju + 1.0);
    ju += 1.0;
    newu = -wu * cumu;
    corr += newu;
    count++;
    if (std::fabs(newd) + std::fabs(newu) <= kEps16 * std::fabs(corr)) break;
    if (!isfin(corr)) return 1;
    if (count >= 999) return -1;
  }
  double r = std::clamp(Pn + corr, 0.0, 1.0);
  *P = r, *Q = 1.0 - r;
  return 0;
}

namespace {

// I_x(a, b) given x and its complement xc = 1 - x, each computed without cancellation by the caller. For x
// above 1/2, 1 - x taken from the rounded x keeps only a few digits when x is within a few ulps of 1, and
// a small b magnifies that into the result: there I is 1 - I_xc(b, a) when that complement is the smaller
// tail (so that 1 minus it loses nothing), else I_x(a, b) directly, which then is the small tail.
int32_t betaic(double x, double xc, double a, double b, double *I) {
  double d;
  if (x > 0.5) {
    double J;
    int32_t st = zbetai(xc, b, a, &J, &d);
    if (st != 0) return st;
    if (J < 0.5) {
      *I = 1.0 - J;
      return 0;
    }
  }
  return zbetai(x, a, b, I, &d);
}

}  // namespace

int32_t zprobf(double x, double ndf, double ddf, double nc, double *P) {
  *P = 0.0;
  if (!(ndf > 0.0) || !(ddf > 0.0) || !(nc >= 0.0) || !(x >= 0.0) || !isfin(ndf) || !isfin(ddf) ||
      !isfin(nc)) {
    *P = wzmissval('.');
    return 1;
  }
  if (x == 0.0) return 0;
  if (std::isinf(x)) {
    *P = 1.0;
    return 0;
  }
  double y, yc;  // y = ndf x / (ndf x + ddf) and 1 - y, each without cancellation
  if (ndf < ddf) {
    double l = ndf / ddf, f = 1.0 / (1.0 + x * l);
    y = x * l * f, yc = f;
  } else {
    double l = ddf / ndf, f = l / (x + l);
    y = x / (x + l), yc = f;
  }
  double beta = ndf / 2.0, gam = ddf / 2.0;
  if (nc == 0.0) {
    double I;
    if (betaic(y, yc, beta, gam, &I) != 0) return 1;
    *P = I;
    return 0;
  }
  double c = nc / 2.0;
  if (!(1.16 * c <= 2147483647.0)) return 1;
  double r = std::max(0.0, std::trunc(1.16 * c));
  double lny = y > yc ? zlog1p(-yc) : std::log(y);
  double lnyc = yc > y ? zlog1p(-y) : std::log(yc);
  double lnA = (beta + r) * lny + gam * lnyc - std::log(beta + r) - zlbeta(beta + r, gam);
  if (!(lnA >= kExpLow && lnA <= kExpCap)) return 1;
  double Ir;
  if (betaic(y, yc, beta + r, gam, &Ir) != 0) return 1;
  double lnw = (r > 0.0 ? r * std::log(c) : 0.0) - c - zlgamma(r + 1.0);
  if (!(lnw >= kExpLow)) return 1;
  double A = expc(lnA), w = expc(lnw);
  double corr = 0.0;
  double kd = r, Ad = A, wd = w, cumd = 0.0;  // downward: I(beta+k-1) = I(beta+k) + A_(k-1)
  double ku = r, Au = A, wu = w, cumu = 0.0;  // upward: I(beta+k+1) = I(beta+k) - A_k
  int count = 0;
  for (;;) {
    double newd = 0.0, newu = 0.0;
    if (kd > 0.0) {
      Ad = Ad * ((beta + kd) / (gam + beta + kd - 1.0)) / y;
      cumd += Ad;
      wd = wd * kd / c;
      kd -= 1.0;
      newd = wd * cumd;
      corr += newd;
      count++;
    }
    wu = wu * c / (ku + 1.0);
    cumu -= Au;
    Au = Au * (gam + beta + ku) * y / (ku + 1.0 + beta);
    ku += 1.0;
    newu = wu * cumu;
    corr += newu;
    count++;
    if (std::fabs(newd) + std::fabs(newu) <= kEps16 * std::fabs(corr)) break;
    if (!isfin(corr) || count >= 1000) return 1;
  }
  *P = std::clamp(Ir + corr, 0.0, 1.0);
  return 0;
}

int32_t zncttrm(double x, void *context, double *value) {
  const znctctx_t *c = static_cast<const znctctx_t *>(context);
  double e = (c->k - 1.0) * std::log(x) - x - c->lgk;
  *value = znormcdf(std::sqrt(x) * c->s - c->nc) * (e < kExpLow ? 0.0 : expc(e));
  return 0;
}

int32_t znctdist(double j, double t, double df, double nc, double *sum, double *lead) {
  double t2 = t * t;
  double g = t2 / (t2 + df), gc = df / (t2 + df);
  if (1.0 - g < 1e-15 || !isfin(g)) return 1;
  double h = df / 2.0, l = j / 2.0, m = l + 0.5;
  double delta = nc * nc / 2.0;
  double I;
  if (betaic(g, gc, m, h, &I) != 0) return 1;
  *lead = (std::fmod(j, 2.0) != 0.0) ? I * 0.5 * zerf(std::fabs(nc) / 1.4142135623730951) : I * 0.5;
  if (g == 0.0) {
    *sum = 0.0;
    return 0;
  }
  double lng = g < gc ? std::log(g) : zlog1p(-gc);
  double lngc = gc < g ? std::log(gc) : zlog1p(-g);
  double lnW = m * lng + h * lngc - std::log(m) - zlbeta(m, h);
  double W = lnW < kExpLow ? 0.0 : expc(lnW);
  // ln delta from ln|nc|, so that a tiny non-centrality does not underflow to a zero delta.
  double lndelta = nc != 0.0 ? 2.0 * std::log(std::fabs(nc)) - 0.6931471805599453 : -HUGE_VAL;
  double lnv = (l > 0.0 ? l * lndelta : 0.0) - delta - zlgamma(1.0 + l);
  if (!(lnv >= kExpLow)) return 1;
  double v = expc(lnv) / 2.0;
  double A = std::trunc(l), dd = l - A;
  double s = 0.0;
  // Downward: beta terms W(m-1) = W(m) m / ((m - 1 + h) g); upward: W(m+1) = W(m) g (m + h) / (m + 1).
  double id = A, bd = W, cumd = 0.0, wd = v;
  double iu = A + 1.0, bu = W, cumu = 0.0, wu = v;
  const double lowd = std::max(A - 1000.0, 0.0);
  bool down = id > lowd, up = true;
  while (down || up) {
    double newd = 0.0, newu = 0.0;
    if (down) {
      bd = bd * (0.5 + dd + id) / (dd - 0.5 + h + id) / g;
      cumd += bd;
      wd = wd * (id + dd) / delta;
      newd = wd * cumd;
      s += newd;
      id -= 1.0;
      if (!(std::fabs(newd) > 2e-15 * std::fabs(s)) || !(id > lowd)) down = false;
    }
    if (up) {
      if (iu >= A + 1000.0) return 1;
      cumu -= bu;
      wu = wu * delta / (dd + iu);
      newu = wu * cumu;
      s += newu;
      bu = bu * (dd - 0.5 + h + iu) * g / (0.5 + dd + iu);
      iu += 1.0;
      if (!(std::fabs(newu) > 2e-15 * std::fabs(s))) up = false;
    }
    if (!isfin(s)) return 1;
    if (std::fabs(newd) + std::fabs(newu) <= 2e-15 * std::fabs(s)) break;
  }
  *sum = s;
  return 0;
}

int32_t zprobt(double t, double df, double nc, double *P) {
  *P = wzmissval('.');
  if (std::isnan(t) || !(df > 0.0) || !isfin(df) || !isfin(nc)) return 1;
  if (t == 0.0) {
    *P = znormcdf(-nc);
    return 0;
  }
  if (std::isinf(t)) {
    *P = t > 0.0 ? 1.0 : 0.0;
    return 0;
  }
  if (nc == 0.0) {
    double I, d;
    if (zbetai(df / (t * t + df), df / 2.0, 0.5, &I, &d) != 0) return 1;
    *P = t > 0.0 ? 1.0 - I / 2.0 : I / 2.0;
    return 0;
  }
  if ((t < 0.0 && nc > 0.0) || nc > 20.0) {
    if (df < 0.5) return 1;
    znctctx_t c{1.4142135623730951 * t / std::sqrt(df), nc, df / 2.0, zlgamma(df / 2.0)};
    // The centre is the first power of two at which the integrand is a normal double and its centre term
    // (x times the integrand in the interval mode) clears the integrator's own floor, 1 / (eps * DBL_MAX):
    // a centre below that floor would fail the integration however good the rest of the grid is. The
    // gamma factor peaks near df/2, so the search goes on past 256 for many degrees of freedom; a large
    // negative t puts the mass near 0 instead, where the normal factor is not negligible, so when no point
    // from 1 upward serves, the search goes on downward from 1/2.
    double centre = 0.0;
    auto serves = [&c](double xc) {
      double v;
      zncttrm(xc, &c, &v);
      return v >= 4.450147717014404e-308 && xc * v >= 1.0 / (2e-15 * kDblMax);
    };
    for (double xc = 1.0; xc <= kBig && centre == 0.0; xc *= 2.0)
      if (serves(xc)) centre = xc;
    for (double xc = 0.5; xc >= 1.0 / kBig && centre == 0.0; xc /= 2.0)
      if (serves(xc)) centre = xc;
    if (centre == 0.0) return 1;
    zquad_t q;
    zquadinit(&q);
    q.mode = 2;
    q.a = 0.0;
    q.eps = 2e-15;
    q.h0 = 1.0;
    q.centre = centre;
    q.maxref = 8;
    q.strict = 1;
    q.relonly = 1;
    q.ctx = &c;
    q.fn = zncttrm;
    double v;
    if (zquadlog(&q, &v) != 0) return 1;
    *P = std::clamp(v, 0.0, 1.0);
    return 0;
  }
  double j = std::trunc(0.55 * (nc * nc - 1.0));
  if (!(j <= 2147483647.0)) return 1;
  if (std::fmod(j, 2.0) != 0.0) j -= 1.0;
  if (j < 0.0) j = 0.0;
  double s0, l0, s1, l1;
  if (znctdist(j, t, df, nc, &s0, &l0) != 0 || znctdist(j + 1.0, t, df, nc, &s1, &l1) != 0) return 1;
  double C = nc * t > 0.0 ? s0 + s1 + l0 + l1 : s0 - s1 + l0 - l1;
  double phi = znormcdf(-nc);
  *P = std::clamp(t > 0.0 ? phi + C : phi - C, 0.0, 1.0);
  return 0;
}

namespace {

// Floors the hypergeometric arguments and checks them; false for a bad argument.
bool hypargs(double &N, double &K, double &n, double &x) {
  if (std::isnan(N) || std::isnan(K) || std::isnan(n) || std::isnan(x)) return false;
  N = std::floor(N), K = std::floor(K), n = std::floor(n), x = std::floor(x);
  if (N <= 0.0 || N > 2147483647.0 || K < 0.0 || n < 0.0 || K > N || n > N) return false;
  if (x < std::max(0.0, n + K - N) || x > std::min(K, n)) return false;
  return true;
}

}  // namespace

int32_t zhypgeo(double N, double K, double n, double x, double *P) {
  *P = wzmissval('.');
  if (!hypargs(N, K, n, x)) return 1;
  if (x == std::min(K, n)) {
    *P = 1.0;
    return 0;
  }
  // Bring x below the mode, where the terms fall off downward; each step complements the result.
  bool flip = false;
  if (K > N / 2.0) K = N - K, x = n - 1.0 - x, flip = !flip;
  if (n > N / 2.0) x = K - 1.0 - x, n = N - n, flip = !flip;
  if (x > (K + 1.0) * (n + 1.0) / (N + 2.0)) K = N - K, x = n - 1.0 - x, flip = !flip;
  double sum;
  if (x < std::max(0.0, n + K - N)) {
    sum = 0.0;
  } else if (x >= std::min(K, n)) {
    sum = 1.0;
  } else {
    double lp = zlgamma(n + 1) + zlgamma(K + 1) - zlgamma(K - x + 1) - zlgamma(n - x + 1) - zlgamma(x + 1) -
                zlgamma(N + 1) + zlgamma(N - n + 1) + zlgamma(N - K + 1) - zlgamma(N - n - K + x + 1);
    if (lp < kExpLow) {
      sum = 0.0;
    } else {
      double term = expc(lp);
      sum = term;
      const double lo = std::max(0.0, n + K - N);
      for (double k = x; k > lo; k -= 1.0) {
        term *= k * (N - n - K + k) / ((n - k + 1.0) * (K - k + 1.0));
        sum += term;
        if (!(term > kEps16 * sum)) break;
      }
    }
  }
  *P = std::clamp(flip ? 1.0 - sum : sum, 0.0, 1.0);
  return 0;
}

int32_t zhypgeo2(double N, double K, double n, double x, double r, double *P) {
  *P = wzmissval('.');
  if (!hypargs(N, K, n, x) || !(r > 0.0) || !isfin(r)) return 1;
  double s = std::min(K, n), S = std::max(K, n);
  if (x == s) {
    *P = 1.0;
    return 0;
  }
  // The mode of the extended hypergeometric distribution with sample s, successes S and odds ratio r.
  auto mode = [&](double s_, double S_, double r_) {
    double q = r_ - 1.0, mu;
    if (std::fabs(q) < 0.1) {
      mu = (s_ + 1.0) * (S_ + 1.0) / (2.0 + N);
    } else {
      double o = -(s_ + S_) * q - 2.0 - N;
      double D = o * o - 4.0 * r_ * (s_ + 1.0) * (S_ + 1.0) * q;
      mu = D < 0.0 ? S_ : -(o + std::sqrt(D)) / (2.0 * q);
    }
    return std::min(std::max(std::floor(mu), std::max(0.0, S_ + s_ - N)), s_);
  };
  double M = mode(s, S, r);
  bool mirror = x > M;
  if (mirror) {
    // Count from the top: s - X has the same law with S replaced by N - S and the odds ratio inverted.
    double S2 = N - S;
    x = s - x - 1.0;
    r = 1.0 / r;
    double s3 = std::min(s, S2), S3 = std::max(s, S2);
    s = s3, S = S3;
    M = mode(s, S, r);
  }
  const double lo = std::max(0.0, s + S - N);
  auto ratio = [&](double k) {  // P(k + 1) / P(k)
    return r * (S - k) * (s - k) / ((k + 1.0) * (N - S - s + k + 1.0));
  };
  double lower = 0.0, upper = 0.0;
  // Upward from the mode.
  double term = 1.0, upsum = 0.0;
  for (double k = M; k < s; k += 1.0) {
    term *= ratio(k);
    upsum += term;
    (k + 1.0 <= x ? lower : upper) += term;
    if (term < kEps16 * upsum || !isfin(term)) break;
  }
  // At and below the mode.
  term = 1.0;
  (M <= x ? lower : upper) += term;
  for (double k = M; k > lo; k -= 1.0) {
    term /= ratio(k - 1.0);
    (k - 1.0 <= x ? lower : upper) += term;
    if (term == 0.0 || (k - 1.0 <= x && term <= kEps16 * lower)) break;
  }
  double p = lower + upper > 0.0 ? lower / (lower + upper) : 0.0;
  if (!isfin(p)) return 1;
  *P = std::clamp(mirror ? 1.0 - p : p, 0.0, 1.0);
  return 0;
}
