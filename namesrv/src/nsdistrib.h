// The name server program's own build of the chi-square quantile, the non-central t quantile and the
// trapezoid quadrature on a substituted variable. Status 0 on success, 1 on failure; no state is kept.
#pragma once

#include <cstdint>

namespace nsrv {

// The chi-square quantile of p with df degrees of freedom (GAMINV, CINV): 0 <= p < 0.9999999999999 and
// 0 < df < 1e14, at most 11 evaluations of the incomplete gamma function.
int32_t zchiinv(double p, double df, double *x);
// The t quantile with non-centrality delta (TINV), its two start points held 0.1 apart when they would
// coincide.
int32_t ztncinv(double p, double df, double delta, double *t);

// Parameter and state record of zquad, filled by its caller; zquad keeps its state here.
struct zquad_t {
  double sum;       // running sum of the current pass
  double eps;       // tolerance
  double eps3;      // term cut-off, set to 0.33333333333333 times the tolerance
  double last;      // last term computed
  double ref;       // reference magnitude (1, or the scale exponent plus 1); the first-pass sum after it
  double a;         // lower bound (modes 2 and 3)
  double b;         // upper bound (mode 3)
  double width;     // b - a (mode 3, set by zquad)
  double est;       // current estimate of the integral
  int32_t nneg;     // terms summed on the negative side
  int32_t npos;     // terms summed on the positive side
  int32_t abort;    // set by the integrand, or on overflow, to stop the integration
  int32_t strict;   // a point on a bound fails when its last term is not negligible
  double centre;    // centre point of the summation
  double h0;        // initial step
  double h;         // current step
  double half;      // half of the current step
  int32_t maxref;   // largest number of refinements
  int32_t nref;     // refinements done
  int32_t mode;     // 1 the whole line, 2 x = a + e^t on (a, inf), 3 x = (b e^t + a) / (e^t + 1) on (a, b)
  int32_t test;     // 0: change below max(relative bound * |estimate|, eps); 1: below the relative bound
  double relchg;    // relative change of the last refinement (output)
  double base;      // base of the scale exponent
  double lnbinv;    // 1 / ln(base)
  int32_t expcur;   // scale exponent applied so far
  int32_t expnew;   // scale exponent reported by the integrand
  int32_t scaled;   // scaling on
  void *ctx;        // handed to the integrand
  int32_t (*fn)(double x, void *ctx, double *value);  // the integrand: 0 on success
  double lnbase;    // ln(base), set by zquad
  int32_t maxside;  // largest number of terms a side (values below 32767 mean 32767)
  int32_t smalllog; // with scaling and test 1: a logarithmic estimate below eps in magnitude also succeeds
  int32_t accuracy; // 1234567: the relative bound is eps^(3/4) instead of sqrt(eps)
  int32_t bndhit;   // a mapped point fell on a bound (output)
  double bndx;      // that point (output)
  double bndlast;   // the last term at that moment (output)
};

// Integrates q->fn; status 0 with the estimate of the last refinement in *value, 1 on failure.
int32_t zquad(zquad_t *q, double *value);

}  // namespace nsrv
