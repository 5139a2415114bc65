// Normal quantile, normal log tails, Mills ratio and incomplete beta function of the name server's kernel
// set. Where they agree with the standard kernels they call them.
#include "nsspecial.h"

#include <algorithm>
#include <cmath>

#include "qvutil.h"
#include "znum.h"
#include "zspecial.h"

namespace {

const double kLnSqrt2Pi = 0.9189385332046728;
const double kTailFail = -37.51776241585513;  // the far-tail quantile that did not settle

}  // namespace

namespace nsrv {

int32_t znormmills(double x, double *R) {
  if (x < 5.0) {
    double r = qvexp(std::min(x * x / 2 + kLnSqrt2Pi, 709.782712893384));
    if (x >= -10.0) r *= ::znormcdf(-x);
    *R = r;
    return 0;
  }
  // R = 1/(x + 1/(x + 2/(x + 3/(x + ...)))) forward, in y = 1/x and v = y^2.
  const double y = 1.0 / x, v = y * y;
  double A2 = 0.0, A1 = y, B2 = 1.0, B1 = 1.0, h = y;
  for (int k = 1; k <= 101; k++) {
    double A = A1 + k * v * A2, B = B1 + k * v * B2;
    double hk = A / B;
    bool done = std::fabs(hk - h) <= 5.551115123125785e-16 * hk;
    h = hk;
    A2 = A1, A1 = A, B2 = B1, B1 = B;
    if (done) {
      *R = h;
      return k <= 100 ? 0 : 1;
    }
  }
  *R = h;
  return 1;
}

int32_t znormlogtail(double x, double *lnPhi, double *lnQ, double *lnphi) {
  const double ax = std::fabs(x);
  const double lp = -x * x / 2 - kLnSqrt2Pi;
  double u;  // ln(1 - Φ(|x|)), the smaller tail
  if (ax >= 5.0) {
    double R;
    if (znormmills(ax, &R) != 0) return 1;
    u = std::log(R) + lp;
  } else {
    u = std::log(0.5 * ::zerfc(0.7071067811865476 * ax));
  }
  double other = ::zlog1p(-qvexp(u));
  if (x <= 0.0) {
    *lnPhi = u, *lnQ = other;
  } else {
    *lnQ = u, *lnPhi = other;
  }
  *lnphi = lp;
  return 0;
}

double zprobit(double p) {
  if (!(p > 0.0 && p < 1e-16)) return ::zprobit(p);
  const double L = std::log(p);
  const double tol = 1e-12 * std::fabs(L);
  double z = -std::sqrt(-2.0 * L);
  for (int i = 0; i < 29; i++) {
    double lnPhi, lnQ, lnphi;
    if (znormlogtail(z, &lnPhi, &lnQ, &lnphi) != 0) return kTailFail;
    double d = lnPhi - L;
    z -= d * qvexp(lnPhi - lnphi);
    if (std::fabs(d) < tol) return z;
  }
  return kTailFail;
}

int32_t zbetai(double x, double a, double b, double *I, double *d) { return ::zbetaib(x, a, b, 400, I, d); }

}  // namespace nsrv
