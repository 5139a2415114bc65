// Special functions: error function, normal distribution and quantile, log-gamma, log-beta, digamma,
// trigamma, and the regularized incomplete gamma and beta functions. Pure functions of doubles.
#include "zspecial.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "qvutil.h"
#include "wznum.h"
#include "znum.h"

namespace {

const double kExpCap = 709.782712893384;  // largest argument handed to qvexp
// erfclarge and zbetaib also test exponents against this limit themselves and return a flat limit
// value instead of forming a vanishing exponential.
const double kExpLow = -708.3964185;      // qvexp gives 0 below this
const double kLnSqrt2Pi = 0.9189385332046728;
const double kPi = 3.141592653589793;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// qvexp with its argument kept at or below the cap; NaN stays NaN (qvexp itself must never see it).
double expc(double x) {
  // std::min(x, kExpCap) would hand a NaN straight through, because its comparison is false, so
  // this test has to come first.
  if (std::isnan(x)) return x;
  return qvexp(std::min(x, kExpCap));
}

// Polynomial with coefficients from the constant term upward.
template <size_t N>
double poly(const double (&c)[N], double x) {
  // Horner's scheme from the highest coefficient down. The loop tests i before lowering it, so the
  // unsigned index stops after c[0] and never wraps; with N = 1 the body does not run.
  double r = c[N - 1];
  for (size_t i = N - 1; i-- > 0;) r = r * x + c[i];
  return r;
}

// Coefficients of W. J. Cody, "Rational Chebyshev approximations for the error function", Mathematics of
// Computation 23 (1969) 631-637, as used in his routine CALERF (the SPECFUN package): A, B for erf on
// |x| <= 0.46875, C, D for erfc on (0.46875, 4], P, Q for erfc above 4.
const double kA[5] = {3.16112374387056560e00, 1.13864154151050156e02, 3.77485237685302021e02,
                      3.20937758913846947e03, 1.85777706184603153e-1};
// B, D and Q leave out a leading coefficient of 1: the evaluation loops start den from the bare
// variable. A, C and P keep their leading coefficient in the last element, which is why the loops
// pick kA[4], kC[8] and kP[5] first.
const double kB[4] = {2.36012909523441209e01, 2.44024637934444173e02, 1.28261652607737228e03,
                      2.84423683343917062e03};
const double kC[9] = {5.64188496988670089e-1, 8.88314979438837594e00, 6.61191906371416295e01,
                      2.98635138197400131e02, 8.81952221241769090e02, 1.71204761263407058e03,
                      2.05107837782607147e03, 1.23033935479799725e03, 2.15311535474403846e-8};
const double kD[8] = {1.57449261107098347e01, 1.17693950891312499e02, 5.37181101862009858e02,
                      1.62138957456669019e03, 3.29079923573345963e03, 4.36261909014324716e03,
                      3.43936767414372164e03, 1.23033935480374942e03};
const double kP[6] = {3.05326634961232344e-1, 3.60344899949804439e-1, 1.25781726111229246e-1,
                      1.60837851487422766e-2, 6.58749161529837803e-4, 1.63153871373020978e-2};
const double kQ[5] = {2.56852019228982242e00, 1.87295284992346725e00, 5.27905102951428412e-1,
                      6.05183413124413191e-2, 2.33520497626869185e-3};

// erf(x) for |x| <= 0.46875.
double erfsmall(double x) {
  double y = std::fabs(x);
  // A square this small cannot change the result, so it is taken as 0. The quotient below is then
  // x * 3209.38 / 2844.24 = 1.128379 x, the slope 2/sqrt(pi) of erf at zero.
  double ysq = y > 4.2e-16 ? y * y : 0.0;
  double num = kA[4] * ysq, den = ysq;
  for (int i = 0; i < 3; i++) {
    num = (num + kA[i]) * ysq;
    den = (den + kB[i]) * ysq;
  }
  // Multiplying by x rather than by y restores the sign, so negative arguments need no case of
  // their own.
  return x * (num + kA[3]) / (den + kB[3]);
}

// erfc(y) for y > 0.46875.
double erfclarge(double y) {
  if (y <= 4.0) {
    double num = kC[8] * y, den = y;
    for (int i = 0; i < 7; i++) {
      num = (num + kC[i]) * y;
      den = (den + kD[i]) * y;
    }
    return qvexp(-y * y) * ((num + kC[7]) / (den + kD[7]));
  }
  if (y > 1003.7843389117924) return 0.0;
  double ysq = y * y;
  // The exponent passes the limit from y of about 26.62 on; y = 27 gives a square of 729 and the
  // tail is returned as 0.
  if (-ysq < kExpLow) return 0.0;
  double z = 1.0 / ysq;
  double num = kP[5] * z, den = z;
  for (int i = 0; i < 4; i++) {
    num = (num + kP[i]) * z;
    den = (den + kQ[i]) * z;
  }
  double r = z * (num + kP[4]) / (den + kQ[4]);
  // The leading term is exp(-y * y) / (y * sqrt(pi)), with 0.56418... = 1/sqrt(pi); r is the
  // rational correction in 1/y^2, which shrinks as y grows.
  return (qvexp(-ysq) / y) * (0.5641895835477563 - r);
}

}  // namespace

double zerf(double x) {
  // NaN fails every range test further down and would end up as the argument of qvexp.
  if (std::isnan(x)) return x;
  double y = std::fabs(x);
  if (y <= 0.46875) return erfsmall(x);
  double e = erfclarge(y);
  return x >= 0 ? 1.0 - e : -(1.0 - e);
}

double zerfc(double x) {
  if (std::isnan(x)) return x;
  double y = std::fabs(x);
  if (y <= 0.46875) return 1.0 - erfsmall(x);
  double e = erfclarge(y);
  // A positive x returns the tail itself, not 1 - erf(x), so tiny values keep their relative
  // accuracy. A negative x uses erfc(-y) = 2 - erfc(y).
  return x >= 0 ? e : 2.0 - e;
}

// The sign of x picks the form. For x <= 0 the tail comes directly from zerfc, so x = -10 gives
// about 7.6e-24, where (1 + erf) / 2 would cancel to nothing. zprobit's Newton steps and the tail
// m in zgammai depend on that accuracy. NaN takes the second path and comes back as NaN.
double znormcdf(double x) {
  double u = 0.7071067811865476 * x;
  if (x > 0) return (1.0 + zerf(u)) * 0.5;
  return zerfc(-u) * 0.5;
}

double zprobit(double p) {
  const double kLow = -37.64030867301702;
  // The negated form also rejects NaN, for which both comparisons are false. The ends 0 and 1 get
  // fixed finite values below instead of infinities.
  if (!(p >= 0.0 && p <= 1.0)) return kNaN;
  if (p == 0.0) return kLow;
  if (p == 1.0) return 7.941345326170997;
  if (p < 1e-16) {
    // Far lower tail: Newton steps on ln Φ from the asymptotic start. The loop limit only guards against a
    // cycle; the iteration converges in a handful of steps.
    double z = -std::sqrt(-2.0 * std::log(p));
    // For p = 1e-20 the start is -sqrt(92.1) = -9.60, and the steps move it to about -9.26.
    for (int i = 0; i < 100; i++) {
      double phi = znormcdf(z);
      // znormcdf reaches 0 once z * z / 2 passes 708.396, near z = -37.64. The step would then
      // divide by zero inside the logarithm, so the lowest quantile is returned. The density test
      // below guards the other division.
      if (phi == 0.0) return kLow;
      double dens = 0.3989422804014327 * qvexp(-z * z / 2);
      if (dens == 0.0) return kLow;
      // Convergence is judged before the step but acted on after it, so the last correction is
      // still applied.
      bool done = std::fabs(phi - p) <= 1e-12 * p;
      // The Newton step for ln Φ(z) = ln p: the derivative of ln Φ is dens / phi. Working in
      // logarithms keeps the step sensible although p and phi are minute.
      z += std::log(p / phi) * phi / dens;
      if (done) break;
    }
    return z;
  }
  static const double n1[8] = {1.4756646266356057,  3.827787912267809,    3.926527220876258,
                               2.0524292014826053,  0.5906175347671243,   0.09433047102597236,
                               0.007748014532123519, 0.00023850990628812184};
  static const double d1[7] = {2.757985744718407,   3.0193046324086072,   1.6853868285749263,
                               0.5155497927835685,  0.08675117268832777,  0.007472090148248392,
                               0.00023846672191006805};
  static const double n2[9] = {1.3896718225467155e-05, 0.0009933095513250212, 0.021322238814693088,
                               0.1971184884114817,     0.9208235553699621,    2.302486886454419,
                               2.9349133839409465,     1.4756630668977935,    2.2366406817573622e-07};
  static const double d2[7] = {0.000977052221781334, 0.020255719894916695, 0.1775558927085442,
                               0.7785719242838022,   1.8195065884540687,   2.152916059924272, 1.0};
  // Both tails are folded onto the smaller one and the sign is put back at the end: p = 0.975
  // works with q = 0.025.
  double q = std::min(p, 1.0 - p);
  // The constant is sqrt(2 ln 2), so t is 0 at the median, and the factor t in both formulas makes
  // the quantile vanish there.
  double t = std::sqrt(-2.0 * std::log(q)) - 1.1774100225154747;
  double z;
  if (q > 0.01) {
    z = t * poly(n1, t) / (1.0 + t * poly(d1, t));
  } else {
    // q <= 0.01 means t is at least about 1.86, so the reciprocal is well defined and stays below
    // 0.54.
    double s = 1.0 / t;
    z = t * poly(n2, s) / (1.389640654034189e-5 + s * poly(d2, s));
  }
  return p > 0.5 ? z : -z;
}

// The part of ln Γ that remains after Stirling's leading terms. The series is asymptotic in 1/x
// and only usable for large x; the callers here pass 10 or more. At x = 15 its first two terms are
// 0.005556 and -8.2e-7.
double zlgamcor(double x) {
  double v = 1.0 / (x * x);
  return (1.0 / x) *
         (1.0 / 12 + v * (-1.0 / 360 + v * (1.0 / 1260 + v * (-1.0 / 1680 + v * (1.0 / 1188 - v * 691.0 / 360360)))));
}

double zlgamma(double x) {
  if (std::isnan(x)) return x;
  // -99 is a marker for an argument outside the domain, not a logarithm; callers must check the
  // sign of x beforehand, as zlbeta does.
  if (x <= 0.0) return -99.0;
  if (std::fabs(x - 1.0) < 1.110223024625157e-16 || std::fabs(x - 2.0) < 1.110223024625157e-16) return 0.0;
  if (x >= 15.0) {
    // Stirling's formula would combine -inf and +inf into NaN here.
    if (std::isinf(x)) return x;
    return kLnSqrt2Pi - x + (x - 0.5) * std::log(x) + zlgamcor(x);
  }
  // Γ(x) = a Γ(b) with b in [1, 2]. Below 1 the factor is a = 1/x, whose logarithm is taken as -ln x: the
  // quotient itself overflows for a subnormal x, whose ln Γ (about -ln x) is an ordinary number.
  double a = 1.0, b = x, lna;
  if (b < 1.0) {
    b += 1.0;
    lna = -std::log(x);
  } else {
    // Each pass applies Γ(b) = (b - 1) Γ(b - 1). For x = 4.3 the factors are 3.3, 2.3 and 1.3, so
    // a = 9.867 and b ends at 1.3. As x is below 15, the product stays under 14! and cannot
    // overflow.
    while (b > 2.0) {
      b -= 1.0;
      a *= b;
    }
    lna = std::log(a);
  }
  // Half-integers all reduce to b = 1.5, whose ln Γ is the constant -0.12078. For x = 0.5, lna =
  // 0.69315 and the result is 0.57236, which is ln sqrt(pi).
  if (std::fabs(x - 0.5 - std::trunc(x)) < 1.110223024625157e-16) return lna - 0.12078223763524522;
  double r;
  if (b < 1.5) {
    static const double n[7] = {-0.5772156649015329, -0.8017986934675778, 0.2079812846119617, 0.7494577256954738,
                                0.36252537533106266, 0.05692342633165193, 0.002126546376940967};
    static const double d[7] = {1.0, 2.8139668163177345, 2.9550965510668346, 1.4276752135116328,
                                0.31469269123782706, 0.026724016735058816, 0.0005124543681927987};
    double c = b - 1.0;
    // The factor c is the distance from the zero of ln Γ at b = 1; the other branch uses the zero
    // at b = 2. Results near these zeros therefore keep their relative accuracy.
    r = c * poly(n, c) / poly(d, c);
  } else {
    static const double n[7] = {0.42278433509846713, 0.9712118746069075,  0.8058203645027399,
                                0.3098673634213962,  0.05678875296955259, 0.004410493669232917,
                                9.627912858833401e-05};
    static const double d[7] = {1.0, 1.5344580849517535, 0.8949255863507323, 0.24611091348667924,
                                0.03194668377437606, 0.0016767266689027731, 2.1326962979603636e-05};
    double c = b - 2.0;
    r = c * poly(n, c) / poly(d, c);
  }
  return lna + r;
}

double zlbeta(double a, double b) {
  // 99 marks a parameter that is zero, negative or NaN; the negated test is what catches NaN.
  if (!(a > 0.0 && b > 0.0)) return 99.0;
  double p = std::min(a, b), q = std::max(a, b);
  if (q < 15.0) return zlgamma(q) + zlgamma(p) - zlgamma(p + q);
  if (std::isinf(q)) return -q;
  // Stirling's formula put into ln Γ(q) - ln Γ(p + q) with the large terms cancelled by algebra.
  // Subtracting two zlgamma values would lose the digits of a small p beside a large q. The
  // logarithm of q / (q + p) goes through zlog1p for the same reason.
  return (q - 0.5 + p) * zlog1p(-p / (q + p)) + p - p * std::log(q) + zlgamma(p) + zlgamcor(q) - zlgamcor(q + p);
}

int32_t zdigamma(double x, double *value) {
  if (std::isnan(x)) {
    *value = wzmissval('.');
    return 1;
  }
  double sum = 0.0;
  if (x < 0.5) {
    // Detects the poles at 0, -1, -2 and so on: floor(0.5 - x) is the integer nearest to -x, so x
    // = -3 gives 3 - 3 = 0, while x = -2.3 gives 2 - 2.3 = -0.3. The tolerance grows with |x|.
    // Arguments below -2147483647, including -inf, are refused as well.
    if (-x > 2147483647.0 || std::fabs(std::floor(0.5 - x) + x) < 1e-12 * std::max(1.0, -x)) {
      *value = wzmissval('.');
      return 1;
    }
    // Reflection: ψ(x) = ψ(1 - x) - π cot(πx). The cotangent needs the original x, so it is stored
    // in sum before x is replaced.
    sum = -kPi * std::cos(kPi * x) / std::sin(kPi * x);
    x = 1.0 - x;
  }
  if (x < 20.0) {
    while (x > 2.0) {
      // x is lowered before its reciprocal is added, since ψ(x) = ψ(x - 1) + 1/(x - 1): 3.5 adds
      // 1/2.5 and 1/1.5 and stops at 1.5. The loop for x < 1 goes the other way and so subtracts
      // before raising x.
      x -= 1.0;
      sum += 1.0 / x;
    }
    while (x < 1.0) {
      sum -= 1.0 / x;
      x += 1.0;
    }
    static const double n[7] = {0.9676722454476212,   1.204498326430075,     0.5378360457327382,
                                0.10584618401804752,  0.008905175232167111,  0.0002457423193842438,
                                4.6358835743887255e-07};
    static const double d[7] = {1.0, 1.7022927992025696, 1.067560678680108, 0.31252643484142645,
                                0.04399281485507783, 0.002693446899164847, 5.07487259536148e-05};
    // 1.46163... is the positive zero of the digamma function; having t as a factor keeps values
    // close to it accurate.
    double t = x - 1.4616321449683622;
    *value = t * poly(n, t) / poly(d, t) + sum;
    return 0;
  }
  double v = 1.0 / (x * x);
  double s = 1.0 / 12 + v * (-1.0 / 120 + v * (1.0 / 252 + v * (-1.0 / 240 + v * (1.0 / 132 +
             v * (-691.0 / 32760 + v * (1.0 / 12 - v * 3617.0 / 8160))))));
  *value = std::log(x) - 0.5 / x - v * s + sum;
  return 0;
}

double ztrigamma(double x, int32_t *status) {
  if (std::isnan(x) || x == -std::numeric_limits<double>::infinity()) {
    *status = 1;
    // -1e35 accompanies status 1, for NaN, minus infinity and the poles; every other path sets the
    // status to 0.
    return -1e35;
  }
  double refl = 0.0, a = x;
  bool reflected = false;
  if (x < 0.5) {
    double s = std::sin(kPi * x);
    if (std::fabs(s) < 1e-12) {
      *status = 1;
      return -1e35;
    }
    // From ψ'(x) + ψ'(1 - x) = (π / sin πx)^2. val is computed for 1 - x, and the final line
    // subtracts it from this term.
    refl = (kPi / s) * (kPi / s);
    a = 1.0 - x;
    reflected = true;
  }
  *status = 0;
  double val;
  if (a > 1e35) {
    val = 1.0 / a;
  } else if (a > 25.0) {
    double c = 1.0 / a, v = c * c;
    val = c * (1 + c * (0.5 + c * (1.0 / 6 + v * (-1.0 / 30 + v * (1.0 / 42 + v * (-1.0 / 30 +
          v * (5.0 / 66 - v * 691.0 / 2730)))))));
  } else {
    double sum = 0.0;
    while (a < 6.0) {
      sum += 1.0 / (a * a);
      a += 1.0;
    }
    while (a >= 6.0) {
      a -= 1.0;
      sum -= 1.0 / (a * a);
    }
    static const double n[6] = {0.16628453574995825,  0.0993741848240434,     0.0223858766303939,
                                0.002253271559834363, 8.552400851648394e-05, -1.3926211662443963e-15};
    static const double d[6] = {1.0, 0.7635231680342955, 0.23383445541222814, 0.035912632976248214,
                                0.002766415611841837, 8.552400846207363e-05};
    double t = a - 6.5;
    val = poly(n, t) / poly(d, t) + sum;
  }
  return reflected ? refl - val : val;
}

int32_t zgammai(double x, double a, double *P, double *Q, double *d) {
  const double eps = 5.551115123125785e-16;
  const double tiny = 1.491668147e-154, big = 1.3407807929943e154;
  // Every failure leaves the same outputs, P = Q = -2 and d = 0, together with status 1.
  auto fail = [&]() {
    *P = *Q = -2.0;
    *d = 0.0;
    return 1;
  };
  if (std::isnan(x) || std::isnan(a) || x < 0.0 || a < 0.0) return fail();
  // Shape 0 puts all the mass at zero. This test precedes the one for x = 0, so a = 0 with x = 0
  // yields P = 1, not 0.
  if (a == 0.0) {
    *P = 1.0, *Q = 0.0, *d = 0.0;
    return 0;
  }
  if (x == 0.0) {
    *P = 0.0, *Q = 1.0, *d = a == 1.0 ? 1.0 : 0.0;
    return 0;
  }
  // Must stay ahead of the test for infinite x: when both are infinite the ratio has no meaning
  // and the call fails.
  if (std::isinf(a)) return fail();
  if (std::isinf(x)) {
    *P = 1.0, *Q = 0.0, *d = 0.0;
    return 0;
  }
  // A shape below 1 is computed as a + 1 and corrected at the end of the function. From here on h,
  // g and the expansions refer to f, which is at least 1; h is the logarithm of the density for
  // shape f.
  double f = a < 1.0 ? a + 1.0 : a;
  double g = x / f;
  double h;
  // Near the centre f - x is exact (x lies within 30% of f) and is formed first: subtracting the constant
  // from a large f first would round it away, about 1e-6 of it for f = 1e10 and all of it from 1e16 on.
  if (f >= 10.0 && std::fabs(g - 1.0) <= 0.3)
    h = (f - x) - kLnSqrt2Pi + (f - 1.0) * std::log(g) - 0.5 * std::log(f) - zlgamcor(f);
  else
    h = (f - 1.0) * std::log(x) - x - zlgamma(f);
  // Chooses the tail that is computed directly; the other one is its complement.
  bool lower = x <= f || x <= 1.0;

  // At f = 10000 this covers x within 70 + 200 = 270 of f.
  if (f >= 10000.0 && std::fabs(x - f) <= 0.7 * std::sqrt(f) + 0.02 * f) {
    // Normal approximation (Wilson-Hilferty with a correction term) near the centre of a large shape.
    *d = expc(h);
    double p, q;
    if (g > 1000.0) {
      q = 0.0, p = 1.0;
    } else if (g < 0.001) {
      q = 1.0, p = 0.0;
    } else {
      double F = 9.0 * f;
      double r = (std::cbrt(g) - 1.0 + 1.0 / F) * std::sqrt(F);
      double t = r * r;
      double m = znormcdf(-std::fabs(r));
      double l = 0.3989422804014327 * expc(-t / 2) *
                 (((t / 3 - 1) / 4) * r - (7 - t * (4 + t)) / (15 * std::sqrt(F))) / F;
      // The correction goes to the smaller tail, the upper one when r > 0, and the other is formed
      // by subtraction. The clamp catches a correction that carries the tail past 0 or 1.
      if (r > 0) {
        q = m - l;
        q = std::clamp(q, 0.0, 1.0);
        p = 1.0 - q;
      } else {
        p = l + m;
        p = std::clamp(p, 0.0, 1.0);
        q = 1.0 - p;
      }
    }
    *P = p, *Q = q;
    return 0;
  }

  double c;
  if (f >= 10000.0 && lower) {
    // Continued fraction for the lower tail of a large shape, by the three-term recurrence.
    double l = f + 1, m = 1 - x / l, o = 1, r = g, t = g / m, u = 0;
    bool conv = false;
    c = t;
    for (int i = 2; i <= 400; i++) {
      l += 1;
      double v = (i & 1) ? -(x / (l - 1)) * ((f + u) / l) : (x / (l - 1)) * ((u + 1) / l);
      double w = g + r * v;
      double B = v * o + m;
      c = w / B;
      // A relative test on successive quotients. A NaN never satisfies it, so a broken recurrence
      // runs out of steps and ends in fail().
      if (eps * c > std::fabs(c - t)) {
        conv = true;
        break;
      }
      // All four values carried into the next step are scaled by the same power of two, which
      // leaves every quotient unchanged. Scaling only some of them would corrupt the fraction.
      if (!(g >= tiny && g <= big) && g != 0.0 && std::isfinite(g)) {
        int e;
        std::frexp(g, &e);
        g = std::ldexp(g, -e), B = std::ldexp(B, -e), w = std::ldexp(w, -e), m = std::ldexp(m, -e);
      }
      o = m, m = B, r = g, g = w, t = c;
      if (!(i & 1)) u += 1;
    }
    if (!conv) return fail();
  } else if (lower) {
    // Series for the lower tail.
    double l = 1.0 / f;
    c = l;
    for (int i = 1;; i++) {
      if (i > 920) return fail();
      // The terms are 1/f, x/(f(f+1)), and so on. For f = 2, x = 1 they are 1/2 + 1/6 + 1/24 + ...
      // = 0.71828; times x and the density exp(-1) this gives P = 0.26424, which is 1 - 2/e.
      l *= x / (f + i);
      c += l;
      if (!(l / c > eps)) break;
    }
    c *= x;
  } else {
    // Continued fraction for the upper tail.
    double l = 1, m = 1, o = 0, r = 0, t = 1, u = 1;
    bool conv = false;
    c = t;
    for (int i = 0; i <= 400; i++) {
      // For f = 1 the first coefficient is 0, the quotient stays at 1 and the loop ends at once
      // with Q = exp(-x), the exact tail.
      double v = (i & 1) ? r : r + 1 / x - f * (1 / x);
      double w = m + o * v;
      double B = v * u + l;
      c = w / B;
      if (eps * c > std::fabs(c - t)) {
        conv = true;
        break;
      }
      if (!(m >= tiny && m <= big) && m != 0.0 && std::isfinite(m)) {
        int e;
        std::frexp(m, &e);
        m = std::ldexp(m, -e), B = std::ldexp(B, -e), w = std::ldexp(w, -e), l = std::ldexp(l, -e);
      }
      o = m, m = w;
      if (!(i & 1)) r += 1 / x;
      t = c, u = l, l = B;
    }
    if (!conv) return fail();
  }

  // Factor and density are joined as logarithms, so a product that fits a double survives even if
  // the density alone would underflow or overflow.
  double e = c > 0.0 ? expc(std::log(c) + h) : 0.0;
  double dd = h < -kExpCap ? 0.0 : h > kExpCap ? 1.7976931348623157e308 : qvexp(h);
  if (a < 1.0) {
    // Undoes the shift of the shape: P(a) = P(a + 1) + dd and Q(a) = Q(a + 1) - dd. This needs dd
    // for shape f, so it must come before the next line turns dd into the density for a.
    e += lower ? dd : -dd;
    dd = dd * (f - 1.0) / x;
  }
  e = std::clamp(e, 0.0, 1.0);
  if (lower)
    *P = e, *Q = 1.0 - e;
  else
    *Q = e, *P = 1.0 - e;
  *d = dd;
  return 0;
}

int32_t zbetai(double x, double a, double b, double *I, double *d) { return zbetaib(x, a, b, 200, I, d); }

int32_t zbetaib(double x, double a, double b, int32_t bound, double *I, double *d) {
  if (a > 2147483647.0 || b > 2147483647.0) return 1;
  if (std::isnan(x) || std::isnan(a) || std::isnan(b) || x < 0.0 || x > 1.0 || a <= 0.0 || b <= 0.0) {
    *I = -1.0, *d = 0.0;
    return -1;
  }
  if (x == 0.0 || x == 1.0) {
    *I = x, *d = 0.0;
    return 0;
  }
  double f = (b - 1.0) * zlog1p(-x) + (a - 1.0) * std::log(x) - zlbeta(a, b);
  // With a density this small, x lies far out in a tail, so the probability is 0 or 1 according to
  // the side of the mean a / (a + b).
  if (f < kExpLow) {
    *I = x > a / (a + b) ? 1.0 : 0.0;
    *d = 0.0;
    return 0;
  }
  double dens = expc(f);
  // Uses I_x(a, b) = 1 - I_(1-x)(b, a) when x is more than two standard deviations above the mean
  // or beyond (a + 3) / (a + b + 6). For a = b = 2 the second limit is 5/10. The fraction is thus
  // evaluated on the side where x is not large.
  bool swapped = x * (a + b) > a + 2.0 * std::sqrt(a * b / (a + b + 1.0)) || 6.0 * x + x * (a + b) > 3.0 + a;
  double R, U, v;
  if (swapped)
    R = a, U = b, v = 1.0 - x;
  else
    R = b, U = a, v = x;
  // As in zgammai, a first parameter below 1 is raised by one; W - 1 in the result formula gives U
  // back.
  double W = U < 1.0 ? U + 1.0 : U;
  double A = 1.0 - v;

  // Continued fraction by its recurrence, rescaled by powers of two to stay within the double range.
  double b0 = 2.0 * A / v;
  double C = W * (A / v) * (W + 1.0);
  double D = W + R;
  double E = -(R - 1.0) * W;
  double F = D - 1.0;
  double G = W - R;
  double H = W * b0;
  double K = D;
  double J = 1, N = 1, M = 1, L = 0;
  double val = 1.0, prev = 0.0;
  bool conv = false;
  for (int i = 1;; i++) {
    if (8.881784197001256e-16 * val > std::fabs(val - prev)) {
      conv = true;
      break;
    }
    if (i >= bound) break;
    prev = val;
    double Pp = D / (C + H + b0);
    double EC = E / C;
    // The order of these four updates matters: N needs the new J, L the old M, and M the new L.
    J = J * EC + N;
    N = N * Pp + J;
    L = M + EC * L;
    M = L + Pp * M;
    if (N != 0.0 && std::isfinite(N)) {
      int e;
      std::frexp(N, &e);
      // J, L, M and N share one scale, so M / N is unaffected. Scaling waits until the exponent of
      // N passes 354 in either direction.
      if (std::abs(e) > 354) J = std::ldexp(J, -e), L = std::ldexp(L, -e), M = std::ldexp(M, -e), N = std::ldexp(N, -e);
    }
    val = N != 0.0 ? M / N : 1.7976931348623157e308;
    // The coefficients are advanced by their differences instead of being recomputed from i: K and
    // G are the growing steps of D and E, and H that of C.
    K += 2.0;
    G += 2.0;
    D += K;
    E += G;
    C += H + b0 + (H + 2.0 * b0);
    H += 2.0 * b0;
  }
  double res;
  if (conv) {
    res = U < 1.0 ? v * dens * (A + F * v * val / W) / (W - 1.0) : v * dens * val / W;
  } else if ((W > 5000.0 && R > 100.0) || (R > 5000.0 && W > 100.0)) {
    double c = std::cbrt(R * v / (W * A));
    double p = 1.0 / (9.0 * W), q = 1.0 / (9.0 * R);
    res = znormcdf(((1.0 - q) * c - 1.0 + p) / std::sqrt(p + c * c * q));
    if (swapped) res = 1.0 - res;
    *I = std::clamp(res, 0.0, 1.0);
    *d = dens;
    return 0;
  } else {
    *I = -1.0, *d = 0.0;
    return -1;
  }
  if (swapped) res = 1.0 - res;
  *I = std::clamp(res, 0.0, 1.0);
  *d = dens;
  return 0;
}

int32_t zgamma(double x, double *value) {
  // Below 0.5 the work is done on 1 - x, and the reflection at the end recovers Γ(x).
  double a = x < 0.5 ? 1.0 - x : x;
  double b = 1.0;
  if (a < 20.0) {
    while (a < 1.0) {
      b /= a;
      a += 1.0;
    }
    // The reduction is that of zlgamma, but kept as a product: b collects the factors while a
    // moves to at most 2.
    while (a > 2.0) {
      a -= 1.0;
      b *= a;
    }
    if (a < 1.5) {
      double c = a - 1.0;
      double num = (((((0.002625070040437531 * c - 0.007510271533842285) * c + 0.017528892500123194) * c +
                      0.3098460568601646) * c + 0.25472591714733017) * c - 0.5772156649015329);
      double den = (((((((6.856025300447944e-05 * c - 0.0019925700585908582) * c + 0.012161691626495507) * c +
                        0.007359937308245615) * c - 0.20811952170101305) * c + 0.07093636364673782) * c +
                     1.2721936060171066) * c + 1.0);
      b *= 1.0 + c * num / den;
    } else {
      double d = a - 2.0;
      double num = (((((0.0021469534024007183 * d + 0.004928316425130836) * d + 0.019387015799639237) * d +
                      0.24766843010599837) * d + 0.6538471125765124) * d + 0.42278433509846713);
      double den = (((((((8.768061728710059e-05 * d - 0.001184778421571799) * d + 0.002705006167117301) * d +
                        0.021218073289239688) * d - 0.0797327318216399) * d - 0.16474307835695642) * d +
                     0.5724118943378274) * d + 1.0);
      b *= 1.0 + d * num / den;
    }
  } else {
    double u = 1.0 / (a * a);
    double L = kLnSqrt2Pi - a + (a - 0.5) * std::log(a) +
               (u * ((-0.0005952380952380953 * u + 0.0007936507936507937) * u - 0.002777777777777778) +
                0.08333333333333333) / a;
    // The negated comparison stops both an overflowing result and a NaN, which also fails a < 20
    // and therefore arrives here.
    if (!(L < kExpCap)) {
      *value = wzmissval('.');
      return 1;
    }
    b = qvexp(L);
  }
  if (x < 0.5) {
    double s = std::sin(kPi * x);
    // sin πx vanishes at 0 and the negative integers, the poles of Γ, which give the missing value
    // and status 1.
    if (std::fabs(s) <= 1e-12) {
      *value = wzmissval('.');
      return 1;
    }
    *value = kPi / (b * s);
    return 0;
  }
  *value = b;
  return 0;
}
