// Distribution functions and quantiles of the probability functions: chi-square, F and t with
// non-centrality, the hypergeometric distribution with and without an odds ratio, the beta, chi-square, F and
// t quantiles, and the trapezoidal integrator on a transformed infinite grid that the far tails of the
// non-central t use. Every kernel returns a status (0 success) and keeps no state.
#pragma once

#include <cstdint>

// Parameter and state record of zquadlog. The caller fills the parameters (zquadinit sets the defaults);
// zquadlog keeps all of its state here, so one record serves one integration at a time.
struct zquad_t {
  double sum;      // running sum of the current pass
  double eps;      // relative tolerance
  double eps3;     // eps / 3, the truncation test of the outward sums
  double last;     // last integrand value
  double result;   // the integral (in scaled mode its logarithm to the base, plus the exponent)
  double a;        // lower limit (modes 2 and 3)
  double b;        // upper limit (mode 3)
  double width;    // b - a
  double est;      // current estimate
  int32_t nright;  // points to the right of the centre: the limit on entry, the number used afterwards
  int32_t nleft;   // the same to the left
  int32_t err;     // set by the integrand (or on overflow) to stop the integration
  int32_t strict;  // an integrand point on an end of the range is an error instead of a zero term
  double centre;   // centre point
  double h0;       // initial step
  double h;        // current step
  double half;     // half step
  int32_t maxref;  // largest number of refinements
  int32_t nref;    // refinements made
  int32_t mode;    // 1 the whole line, 2 the interval (a, inf), 3 the interval (a, b)
  int32_t relonly;  // stop on the relative change only
  double relchg;   // last relative change of the estimate
  // Scaled mode: the integrand returns values scaled by base^-E and stores E in expnew; the sums are
  // rescaled when E changes and the result is log|estimate| / ln(base) + E.
  double base;
  double lnbinv;   // 1 / ln(base)
  int32_t expcur;  // exponent the sums are kept at
  int32_t expnew;  // exponent of the integrand's latest value
  int32_t scaled;  // scaled mode on
  void *ctx;       // the integrand's context
  int32_t (*fn)(double x, void *ctx, double *value);  // the integrand: status 0, else failure
};

// Sets the defaults of a record: 10000 points a side, 8 refinements, mode 1, step 1, no flags.
void zquadinit(zquad_t *q);
// Integrates q->fn; status 0 with the integral in *value and q->result, 1 on failure.
int32_t zquadlog(zquad_t *q, double *value);

// The quantile x of the beta distribution: I_x(a, b) = p.
int32_t zbetainv(double p, double a, double b, double *x);
// The central chi-square quantile of p with v degrees of freedom.
int32_t zchiinv(double p, double v, double *x);
// The chi-square quantile with non-centrality nc.
int32_t zcinvnc(double p, double df, double nc, double *x);
// The F quantile with ndf, ddf degrees of freedom and non-centrality nc.
int32_t zfinv(double p, double ndf, double ddf, double nc, double *x);
// The central t quantile.
int32_t ztinv(double p, double df, double *t);
// The t quantile with non-centrality nc.
int32_t ztinvnc(double p, double df, double nc, double *t);
// ztinvnc whose two start points, when they lie within 1.053671212772351e-08 of each other, are held 0.1
// apart (spread 1); spread 0 is ztinvnc itself, whose first secant step fails from two equal points.
int32_t ztinvncs(double p, double df, double nc, int32_t spread, double *t);
// The chi-square distribution function with non-centrality: *P and *Q = 1 - P. Status 0, 1 (bad argument
// or a term out of range) or -1 (the series did not end within its term limit).
int32_t zprobchi(double x, double df, double nc, double *P, double *Q);
// The F distribution function with non-centrality.
int32_t zprobf(double x, double ndf, double ddf, double nc, double *P);
// The t distribution function with non-centrality (P missing on failure).
int32_t zprobt(double t, double df, double nc, double *P);
// One parity of the Poisson-weighted beta series of the non-central t: j even the integer, j odd the
// half-integer weights, summed outward from j / 2. *sum the weighted differences from the beta value at
// j / 2, *lead that beta value times the total weight of the parity.
int32_t znctdist(double j, double t, double df, double nc, double *sum, double *lead);
// The integrand of the non-central t: context is the znctctx_t of the call.
struct znctctx_t {
  double s;    // 1.4142135623730951 t / sqrt(df)
  double nc;   // non-centrality
  double k;    // df / 2
  double lgk;  // ln Γ(k)
};
int32_t zncttrm(double x, void *context, double *value);
// P(X <= x) for X hypergeometric: population N, K successes, sample n (P missing on failure).
int32_t zhypgeo(double N, double K, double n, double x, double *P);
// The same with odds ratio r > 0 (Fisher's non-central hypergeometric distribution).
int32_t zhypgeo2(double N, double K, double n, double x, double r, double *P);
