// Compound interest and the internal rate of return of the name server's kernel set: the rate solver works on
// the discount factor b = 1 / (1 + rate), with a log-Newton iteration for flows with one sign change and
// Newton steps from below and above 1 with a Laguerre fallback for several.
#include "nsfinance.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <limits>
#include <memory>
#include <new>

#include "wznum.h"
#include "znum.h"

namespace {

double fail(int32_t *status, int32_t code) {
  *status = code;
  return wzmissval('.');
}

// Describes c[0..len-1] without its leading and trailing zeros in *p; false when every value is zero.
bool trimpoly(const double *c, int32_t len, nsrv::zpoly_t *p) {
  int32_t lo = 0;
  while (lo < len && c[lo] == 0.0) lo++;
  if (lo == len) return false;
  int32_t hi = len - 1;
  while (c[hi] == 0.0) hi--;
  *p = nsrv::zpoly_t{};
  p->nlead = lo;
  p->ntrail = len - 1 - hi;
  p->n = hi - lo;
  p->c = c + lo;
  p->absc0 = std::fabs(c[lo]);
  p->abscn = std::fabs(c[hi]);
  for (int32_t j = lo; j <= hi; j++) p->maxabs = std::max(p->maxabs, std::fabs(c[j]));
  return true;
}

// One sign change: L = c_0..c_(k-1) against U = c_k..c_n. Solves ln|L(e^t)| - ln|U(e^t)| - k t = 0 by
// Newton's method from t = 0; a part's removed leading zeros add their power of e^t.
int32_t onechange(const nsrv::zpoly_t &P, int32_t k, double *b) {
  nsrv::zpoly_t L, U;
  if (!trimpoly(P.c, k, &L) || !trimpoly(P.c + k, P.n + 1 - k, &U)) return -994;
  const double kk = k + U.nlead - L.nlead;
  double t = 0.0;
  for (int i = 0; i < 40; i++) {
    const double x = std::exp(t);
    nsrv::zpolyeval(x, &L);
    nsrv::zpolyeval(x, &U);
    if (L.value == 0.0 || U.value == 0.0) return -993;
    const double G = (L.e + std::log(std::fabs(L.value))) - (U.e + std::log(std::fabs(U.value))) - kk * t;
    const double Gp = x * L.d1 / L.value - kk - x * U.d1 / U.value;
    const double delta = -G / Gp;
    t += delta;
    if (!(std::fabs(t) <= 700.0)) return -993;
    if (std::fabs(delta) <= 1e-10) {
      *b = std::exp(t);
      return 0;
    }
  }
  return -993;
}

// Newton's method on P from x0, inside (0, 1] (below) or above 1; true with the root in *b unless the
// evaluation was dominated by noise.
bool newton(nsrv::zpoly_t *P, double x0, bool below, double A, double *b) {
  double x = x0;
  P->noise = 0;
  for (int i = 0; i < 40; i++) {
    nsrv::zpolyeval(x, P);
    const double ratio = P->value / P->d1;
    double xn = x - ratio;
    if (std::fabs(P->value) < A || std::fabs(ratio) < 1e-10) {
      if (P->noise) return false;
      *b = std::isfinite(xn) ? xn : x;
      return true;
    }
    if (below) {
      if (!(xn > 0.0 && xn <= 1.0)) xn = x / 2.0;
    } else {
      if (!(xn > 1.0 && std::isfinite(xn))) xn = x + 1.0;
    }
    x = xn;
  }
  return false;
}

// Laguerre's method on the whole polynomial from five start points in turn, 40 evaluations in all.
bool laguerre(nsrv::zpoly_t *P, double M, double *b) {
  static const double starts[5] = {0.99, 0.3629244535057, 0.7451947130008, 0.8310586730163, 0.2762771729735};
  const double n = P->n, f = 1.0 - 1.0 / n;
  int evals = 0;
  for (double x0 : starts) {
    double x = x0;
    while (evals < 40) {
      nsrv::zpolyeval(x, P);
      evals++;
      if (std::fabs(P->value) < 1e-12 * M) {
        *b = x;
        return evals < 40;
      }
      const double D = f * (f * P->d1 * P->d1 - P->value * P->d2);
      if (!(D >= 0.0)) break;
      const double s = P->value > 0.0 ? 1.0 : -1.0;
      const double sq = std::sqrt(D);
      const double den = s * P->d1 > 0.0 ? s * P->d1 / n + sq : s * P->d1 / n - sq;
      const double step = std::fabs(P->value) / den;
      x -= step;
      if (!std::isfinite(x)) break;
      if (std::fabs(step) <= 1e-12 * std::fabs(x)) {
        *b = x;
        return evals < 40;
      }
    }
    if (evals >= 40) break;
  }
  return false;
}

}  // namespace

namespace nsrv {

double zcmpnd(double a, double b, double r, double n, int32_t flag, int32_t *status) {
  return ::zcmpnd(a, b, r, n, flag, status);
}

double zpolyeval(double x, zpoly_t *p) {
  const int32_t n = p->n;
  const double *c = p->c;
  if (!std::isfinite(x)) {
    p->value = p->d1 = p->d2 = std::numeric_limits<double>::quiet_NaN();
    p->e = 0;
    return p->value;
  }
  if (std::fabs(x) < 1.0) {
    double v = c[n], d = 0.0, dd = 0.0;
    for (int32_t j = n - 1; j >= 0; j--) {
      dd = dd * x + d;
      d = d * x + v;
      v = v * x + c[j];
    }
    p->value = v, p->d1 = d, p->d2 = 2.0 * dd, p->e = 0;
    const double r = std::pow(std::fabs(x), n) * std::fabs(c[n]);
    if (2.2737367544323216e-13 * std::fabs(c[0]) > r) p->noise = 1;
    return r;
  }
  // Q(y) = y^n P(x) = c_0 y^n + ... + c_n with y = 1/x, by Horner from c_0.
  const double y = 1.0 / x;
  double q = c[0], dq = 0.0, ddq = 0.0;
  for (int32_t j = 1; j <= n; j++) {
    ddq = ddq * y + dq;
    dq = dq * y + q;
    q = q * y + c[j];
  }
  ddq *= 2.0;
  const double h = std::pow(std::fabs(y), n);
  if (2.2737367544323216e-13 * std::fabs(c[n]) > h * std::fabs(c[0])) p->noise = 1;
  const double a = n * std::log(std::fabs(x));
  const double e = std::trunc(a);
  double f = std::exp(a - e);
  if ((n & 1) && x < 0.0) f = -f;
  p->value = q * f;
  p->d1 = (n * q - y * dq) * y * f;
  p->d2 = (static_cast<double>(n) * (n - 1) * q - 2.0 * (n - 1) * y * dq + y * y * ddq) * y * y * f;
  p->e = static_cast<int32_t>(e);
  return f;
}

double zvecamax(const double *v, int32_t n) {
  if (n <= 0) return 0.0;
  int32_t im = 0;
  double dm = std::fabs(v[0]);
  for (int32_t i = 1; i < n; i++) {
    if (std::fabs(v[i]) > dm) {
      dm = std::fabs(v[i]);
      im = i;
    }
  }
  return std::fabs(v[im]);
}

double zvecnrm2(const double *v, int32_t n, int32_t *status) {
  *status = 0;
  if (n <= 0) return 0.0;
  // The caller's environment is held (flags cleared, every exception masked) and given back whole: what
  // happens inside the norm comes back through the status, never as a flag or a trap of the caller's.
  std::fenv_t env;
  std::feholdexcept(&env);
  double scale = 0.0, ssq = 1.0;
  for (int32_t i = 0; i < n; i++) {
    if (v[i] == 0.0) continue;
    const double ax = std::fabs(v[i]);
    if (scale < ax) {
      const double r = scale / ax;
      ssq = 1.0 + ssq * r * r;
      scale = ax;
    } else {
      const double r = ax / scale;
      ssq += r * r;
    }
  }
  volatile double norm = scale * std::sqrt(ssq);
  const double result = norm;
  if (std::fetestexcept(FE_OVERFLOW | FE_DIVBYZERO | FE_INVALID) != 0 || std::isnan(result)) *status = 1;
  std::fesetenv(&env);
  return result;
}

double zirr(double x, int32_t count, zflow_fn flow, void *context, int32_t *status) {
  *status = 0;
  if (zismiss(x) || !(x >= 0.0) || count < 2 || count > 32767 || flow == nullptr) return fail(status, -999);
  // The flows of this call, each read once; a missing flow counts as 0.
  std::unique_ptr<double[]> buf(new (std::nothrow) double[count]);
  if (!buf) return fail(status, 1);
  for (int32_t j = 0; j < count; j++) {
    double c = flow(j, context);
    if (zismiss(c)) c = 0.0;
    if (!std::isfinite(c)) return fail(status, 1);
    buf[j] = c;
  }
  zpoly_t P;
  if (!trimpoly(buf.get(), count, &P)) return fail(status, -1000);
  // Sign changes along the kept flows (zeros carry no sign) and where the first one is.
  int32_t changes = 0, k = -1;
  bool neg = P.c[0] < 0.0;
  for (int32_t j = 1; j <= P.n; j++) {
    if (P.c[j] == 0.0 || (P.c[j] < 0.0) == neg) continue;
    neg = !neg;
    if (changes++ == 0) k = j;
  }
  if (changes == 0) return fail(status, 1);
  double b = 0.0;
  if (changes == 1) {
    int32_t st = onechange(P, k, &b);
    if (st != 0) return fail(status, st);
  } else {
    const double A = 1e-10 * zvecamax(P.c, P.n);
    int32_t st;
    const double N = zvecnrm2(P.c, P.n, &st);
    if (st != 0) return fail(status, 1);
    if (N < 1e-10 * A)
      b = 1.0;
    else if (!newton(&P, 0.999999999999, true, A, &b) && !newton(&P, 1.000000000001, false, A, &b) &&
             !laguerre(&P, P.maxabs, &b))
      return fail(status, 1);
  }
  if (x == 0.0) {
    if (!(b > 0.0)) return fail(status, -997);
    return -std::log(b);
  }
  int32_t st;
  const double y = zpow(b, x, &st);
  if (st != 0 || y == 0.0) return fail(status, -997);
  return 1.0 / y - 1.0;
}

}  // namespace nsrv
