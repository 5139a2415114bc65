// Special functions under the mathematical and probability functions and the distribution kernels: the
// error function and the normal distribution, log-gamma and log-beta, digamma, trigamma, and the regularized
// incomplete gamma and beta functions.
#pragma once

#include <cstdint>

// erf(x) and erfc(x) from rational Chebyshev approximations. NaN gives NaN.
double zerf(double x);
double zerfc(double x);
// The standard normal distribution function.
double znormcdf(double x);
// The standard normal quantile of p in [0, 1]; p = 0 gives -37.64030867301702, p = 1 gives 7.941345326170997.
// NaN or p outside [0, 1] gives NaN.
double zprobit(double p);
// Γ(x) into *value: status 0, or 1 with the missing value at a pole (|sin(πx)| <= 1e-12 for x < 0.5) or
// when the result overflows.
int32_t zgamma(double x, double *value);
// ln Γ(x); -99 for x <= 0.
double zlgamma(double x);
// The Stirling correction of ln Γ(x) for x >= 15: ln Γ(x) - ((x - 0.5) ln x - x + ln √(2π)).
double zlgamcor(double x);
// ln B(a, b); 99 when a <= 0 or b <= 0 (or either is NaN).
double zlbeta(double a, double b);
// ψ(x) into *value: status 0, or 1 with the missing value at a pole, below -2147483647 or for NaN.
int32_t zdigamma(double x, double *value);
// ψ'(x); *status 1 and the value -1e35 at a pole (or for NaN and -infinity), else 0.
double ztrigamma(double x, int32_t *status);
// The regularized incomplete gamma functions of shape a at x: *P lower, *Q upper, *d = x^(a-1) e^-x / Γ(a).
// Status 0, or 1 (bad argument or no convergence) with P = Q = -2 and d = 0.
int32_t zgammai(double x, double a, double *P, double *Q, double *d);
// The regularized incomplete beta function I_x(a, b) into *I and the beta density at x into *d. Status 0;
// -1 for a bad argument or no convergence (I = -1, d = 0); 1 when a shape exceeds 2147483647 (outputs
// untouched).
int32_t zbetai(double x, double a, double b, double *I, double *d);
// zbetai with another bound of its continued-fraction loop: at most bound - 1 passes (zbetai's is 200)
// before the large-shape normal approximation or the failure applies.
int32_t zbetaib(double x, double a, double b, int32_t bound, double *I, double *d);
