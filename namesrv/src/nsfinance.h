// The name server program's own build of the compound-interest and internal-rate-of-return kernels, with
// the polynomial evaluation and the two vector operations the rate-of-return solver uses.
#pragma once

#include <cstdint>

#include "zfinance.h"

namespace nsrv {

// Compound interest as the standard kernel computes it (flag 1 present amount, 2 future amount, 3 rate,
// 4 periods); any failure, a flag outside 1..4 among them, gives status 1 and the missing value silently.
double zcmpnd(double a, double b, double r, double n, int32_t flag, int32_t *status);

// A polynomial c_0 + c_1 b + ... + c_n b^n and what zpolyeval leaves in it.
struct zpoly_t {
  int32_t nlead;    // leading zero coefficients removed
  int32_t ntrail;   // trailing zero coefficients removed
  int32_t n;        // degree
  const double *c;  // c_0..c_n
  double value;     // P(x) exp(-e)
  double d1;        // P'(x) exp(-e)
  double d2;        // P''(x) exp(-e)
  int32_t e;        // scale exponent of the three values
  uint8_t noise;    // set when the evaluation is dominated by rounding noise; cleared only by the caller
  double absc0;     // |c_0|
  double abscn;     // |c_n|
  double maxabs;    // largest |c_j|
};

// Evaluates P, P' and P'' at x: directly for |x| < 1 (exponent 0; returns |x|^n |c_n|), in the reciprocal
// variable for |x| >= 1 (values scaled by exp(-e), e = n ln|x| truncated; returns the scale factor
// exp(n ln|x| - e) with the sign of x^n). A non-finite x gives NaN values.
double zpolyeval(double x, zpoly_t *poly);
// |v_i| at the first index of the largest magnitude; 0 for a length of 0 or less.
double zvecamax(const double *v, int32_t n);
// The Euclidean norm, scaled so that no square overflows; 0 for a length of 0 or less. The caller's
// floating-point environment is kept whole (no flag raised, no trap taken); *status is 1 when an invalid
// operation, a division by zero or an overflow happened inside the norm, else 0.
double zvecnrm2(const double *v, int32_t n, int32_t *status);

// The internal rate of return (IRR, INTRR) of `count` flows read once each through `flow`, with compounding
// frequency x (0: continuous). Status 0; -999 bad arguments; 1 no memory, no sign change, a non-finite flow
// or norm, or no root; -1000 every flow zero; -994 an empty part of a one-sign-change split; -993 that split's
// iteration did not settle; -997 a root that gives no rate. Every failure returns the missing value.
double zirr(double x, int32_t count, zflow_fn flow, void *context, int32_t *status);

}  // namespace nsrv
