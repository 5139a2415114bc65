// The integration point of the quadratures' substituted variable, shared by the standard integrator and the
// name server's variant: both records carry mode, centre and the bounds a and b under the same names.
#pragma once

#include <cmath>
#include <limits>

#include "qvutil.h"

// The point at offset s of the substituted variable (mode 1: centre + s; mode 2: a + tc·e^s; else the
// finite range (a, b) mapped through t = tc·e^s) and its weight. false for a point beyond the double range
// (a failure); *end for a point that falls on a bound.
template <class Quad>
bool zquadpoint(const Quad *q, double tc, double s, double *x, double *jac, bool *end) {
  constexpr double kExpCap = 709.782712893384;  // largest argument handed to qvexp
  constexpr double kBig = 1.3407807929943e154;
  *end = false;
  if (q->mode == 1) {
    *x = q->centre + s;
    *jac = 1.0;
    return std::fabs(*x) <= kBig;
  }
  double t;
  if (s > kExpCap) {
    if (q->mode == 2) return false;
    t = std::numeric_limits<double>::infinity();
  } else {
    t = tc * qvexp(s);
  }
  if (q->mode == 2) {
    *x = q->a + t;
    *jac = t;
    if (!(*x <= kBig)) return false;
    *end = *x == q->a;
    return true;
  }
  if (std::isinf(t) || t > kBig) {
    *x = q->b;
    *jac = 0.0;
    *end = true;
    return true;
  }
  *x = (t * q->b + q->a) / (t + 1.0);
  *jac = t / ((t + 1.0) * (t + 1.0));
  *end = *x == q->a || *x == q->b;
  return true;
}
