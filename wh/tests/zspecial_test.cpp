// Special functions: the documented edge values, sweeps against the high-precision reference tables (with
// the tolerance each algorithm allows), and NaN, infinite and huge arguments.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "wznum.h"
#include "zreftab.h"
#include "zspecial.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
const double kUlp = 0x1p-52;

TEST(ZSpecial, ErrorFunctionEdges) {
  EXPECT_EQ(zerf(0.0), 0.0);
  EXPECT_EQ(zerf(1003.79), 1.0);
  EXPECT_EQ(zerf(-1003.79), -1.0);
  EXPECT_EQ(zerf(1e300), 1.0);
  EXPECT_EQ(zerfc(-30.0), 2.0);
  EXPECT_EQ(zerfc(30.0), 0.0);  // below the exponential's range
  EXPECT_EQ(znormcdf(0.0), 0.5);
  EXPECT_EQ(znormcdf(-kInf), 0.0);
  EXPECT_EQ(znormcdf(kInf), 1.0);
  EXPECT_DOUBLE_EQ(zerf(1e-300), 1e-300 * 1.1283791670955126);
  EXPECT_TRUE(std::isnan(zerf(kNaN)));
  EXPECT_TRUE(std::isnan(zerfc(kNaN)));
  EXPECT_TRUE(std::isnan(znormcdf(kNaN)));
  EXPECT_TRUE(std::isnan(zerf(wzmissval('.'))));
}

TEST(ZSpecial, ErrorFunctionAgainstReferenceAndLibrary) {
  // Rational approximations with about 18 digits: erf within a few ulps everywhere. erfc carries the error of
  // exp(-y^2) taken directly from the rounded square, which grows with y^2 (up to ~700 ulps near y = 26.6);
  // its tolerance is 4 ulps plus that term.
  zref::Worst erfref, erfcref, erflib, erfclib;
  auto rows = zref::table("erf");
  ASSERT_GT(rows.size(), 1900u);
  for (const auto &r : rows) {
    double x = r[0], y = std::fabs(x);
    std::string at = zref::args({x});
    erfref.see(zref::rel(zerf(x), r[1]) / kUlp, at);
    erflib.see(zref::rel(zerf(x), std::erf(x)) / kUlp, at);
    if (r[2] > 1e-300) {
      double allow = 4.0 + (y > 0.46875 ? y * y : 0.0);
      erfcref.see(zref::rel(zerfc(x), r[2]) / kUlp / allow, at);
      erfclib.see(zref::rel(zerfc(x), std::erfc(x)) / kUlp / allow, at);
    } else {
      EXPECT_LE(zerfc(x), 1e-300) << at;
    }
  }
  EXPECT_LE(erfref.err, 4.0) << erfref.at;
  EXPECT_LE(erflib.err, 4.0) << erflib.at;
  EXPECT_LE(erfcref.err, 1.0) << erfcref.at;
  EXPECT_LE(erfclib.err, 1.0) << erfclib.at;
}

TEST(ZSpecial, NormalDistributionAgainstReference) {
  zref::Worst w;
  for (const auto &r : zref::table("normcdf")) {
    double x = r[0];
    if (r[1] < 1e-300) {
      EXPECT_LE(znormcdf(x), 1e-300);
      continue;
    }
    double z = 0.7071067811865476 * std::fabs(x);  // the erfc argument; its rounding enters as 2 z^2 ulps
    w.see(zref::rel(znormcdf(x), r[1]) / kUlp / (8.0 + 2.0 * z * z), zref::args({x}));
  }
  EXPECT_LE(w.err, 1.0) << w.at;
}

TEST(ZSpecial, NormalQuantile) {
  EXPECT_EQ(zprobit(0.5), 0.0);
  EXPECT_EQ(zprobit(0.0), -37.64030867301702);
  EXPECT_EQ(zprobit(1.0), 7.941345326170997);
  EXPECT_NEAR(zprobit(1e-20), -9.262340089798408, 1e-12);  // the Newton branch
  EXPECT_TRUE(std::isnan(zprobit(kNaN)));
  EXPECT_TRUE(std::isnan(zprobit(-0.1)));
  EXPECT_TRUE(std::isnan(zprobit(1.5)));
  EXPECT_EQ(zprobit(1e-320), -37.64030867301702);
  // The rational approximation is good to about 1e-15 (absolute near the median, where z is near 0, relative
  // in the tails); the Newton branch meets its 1e-12 stopping rule on Φ, which is far tighter in z.
  zref::Worst w;
  for (const auto &r : zref::table("probit"))
    w.see(std::fabs(zprobit(r[0]) - r[1]) / std::max(1.0, std::fabs(r[1])), zref::args({r[0]}));
  EXPECT_LE(w.err, 4e-15) << w.at;
}

TEST(ZSpecial, LogGamma) {
  EXPECT_EQ(zlgamma(1.0), 0.0);
  EXPECT_EQ(zlgamma(2.0), 0.0);
  EXPECT_NEAR(zlgamma(0.5), std::log(std::sqrt(M_PI)), 1e-15);
  EXPECT_EQ(zlgamma(0.0), -99.0);
  EXPECT_EQ(zlgamma(-3.0), -99.0);
  EXPECT_EQ(zlgamma(-kInf), -99.0);
  EXPECT_EQ(zlgamma(kInf), kInf);
  EXPECT_TRUE(std::isnan(zlgamma(kNaN)));
  // Tiny and subnormal arguments: ln Γ(x) = -ln x - γ x + O(x²), an ordinary number, and so is ln B(x, b)
  // (about -ln x) built on it.
  for (double x : {1e-300, 1e-308, 1e-310, 4.9406564584124654e-324}) {
    EXPECT_NEAR(zlgamma(x), -std::log(x), 1e-13 * -std::log(x)) << x;
    EXPECT_NEAR(zlbeta(x, 2.0), -std::log(x), 1e-13 * -std::log(x)) << x;
    EXPECT_NEAR(zlbeta(20.0, x), -std::log(x), 1e-13 * -std::log(x)) << x;
  }
  EXPECT_NEAR(zlgamcor(15.0), std::lgamma(15.0) - (14.5 * std::log(15.0) - 15.0 + 0.9189385332046728), 1e-14);
  // Absolute error where ln Γ is small, relative where it is large: the rational fits on [1, 2] are good to
  // about 1e-16, the reduction multiplies up to 14 factors.
  zref::Worst w;
  for (const auto &r : zref::table("lgamma"))
    w.see(std::fabs(zlgamma(r[0]) - r[1]) / std::max(1.0, std::fabs(r[1])), zref::args({r[0]}));
  EXPECT_LE(w.err, 2e-15) << w.at;
}

TEST(ZSpecial, LogBeta) {
  EXPECT_EQ(zlbeta(0.0, 1.0), 99.0);
  EXPECT_EQ(zlbeta(1.0, -2.0), 99.0);
  EXPECT_EQ(zlbeta(kNaN, 1.0), 99.0);
  EXPECT_NEAR(zlbeta(1.0, 1.0), 0.0, 1e-16);
  // Differences of log-gammas: absolute error of a few ulps of the largest term.
  zref::Worst w;
  for (const auto &r : zref::table("lbeta")) {
    double a = r[0], b = r[1];
    double scale = std::max({1.0, std::fabs(std::lgamma(a)), std::fabs(std::lgamma(b)), std::fabs(std::lgamma(a + b))});
    w.see(std::fabs(zlbeta(a, b) - r[2]) / scale, zref::args({a, b}));
  }
  EXPECT_LE(w.err, 1e-14) << w.at;
}

TEST(ZSpecial, DigammaAndTrigamma) {
  double v;
  ASSERT_EQ(zdigamma(1.0, &v), 0);
  EXPECT_NEAR(v, -0.5772156649015329, 1e-15);
  for (double pole : {0.0, -2.0, -1e6, -3e9}) {
    EXPECT_EQ(zdigamma(pole, &v), 1) << pole;
    EXPECT_TRUE(wzismiss(v));
  }
  EXPECT_EQ(zdigamma(kNaN, &v), 1);
  EXPECT_EQ(zdigamma(-kInf, &v), 1);
  ASSERT_EQ(zdigamma(-2.5, &v), 0);
  EXPECT_NEAR(v, 1.1031566406452432, 1e-14);
  ASSERT_EQ(zdigamma(kInf, &v), 0);
  EXPECT_EQ(v, kInf);

  int32_t st;
  EXPECT_NEAR(ztrigamma(1.0, &st), M_PI * M_PI / 6, 1e-15);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(ztrigamma(-1.0, &st), -1e35);
  EXPECT_EQ(st, 1);
  EXPECT_EQ(ztrigamma(kNaN, &st), -1e35);
  EXPECT_EQ(st, 1);
  EXPECT_EQ(ztrigamma(-kInf, &st), -1e35);
  EXPECT_EQ(st, 1);
  EXPECT_EQ(ztrigamma(kInf, &st), 0.0);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(ztrigamma(1e300, &st), 1e-300);
  double s = std::sin(-30.5 * M_PI);
  EXPECT_DOUBLE_EQ(ztrigamma(-30.5, &st), M_PI * M_PI / (s * s) - ztrigamma(31.5, &st));

  // Rational fits and asymptotic series good to about 1e-15 relative. Below 0.5 the reflection term
  // carries the rounding of πx, about π |x| ε in the angle, which the cotangent (digamma) and the inverse
  // squared sine (trigamma) magnify by 1/sin² and 2 |cos| / |sin|³.
  zref::Worst wd, wt;
  for (const auto &r : zref::table("digamma")) {
    double x = r[0];
    double sn = std::fabs(std::sin(M_PI * x)), cs = std::fabs(std::cos(M_PI * x));
    double da = x < 0.5 ? 4 * M_PI * M_PI * kUlp * (1.0 + std::fabs(x)) / (sn * sn) : 0.0;
    double ta = x < 0.5 ? 8 * M_PI * M_PI * M_PI * kUlp * (1.0 + std::fabs(x)) * cs / (sn * sn * sn) : 0.0;
    ASSERT_EQ(zdigamma(x, &v), 0) << x;
    wd.see(std::fabs(v - r[1]) / (1e-14 * std::max(1.0, std::fabs(r[1])) + da), zref::args({x}));
    double t = ztrigamma(x, &st);
    ASSERT_EQ(st, 0) << x;
    wt.see(std::fabs(t - r[2]) / (1e-14 * std::fabs(r[2]) + ta), zref::args({x}));
  }
  EXPECT_LE(wd.err, 1.0) << wd.at;
  EXPECT_LE(wt.err, 1.0) << wt.at;
}

TEST(ZSpecial, IncompleteGammaEdges) {
  double P, Q, d;
  ASSERT_EQ(zgammai(5.0, 3.0, &P, &Q, &d), 0);
  EXPECT_NEAR(Q, std::exp(-5.0) * 18.5, 1e-15);
  EXPECT_NEAR(d, 12.5 * std::exp(-5.0), 1e-15);
  EXPECT_NEAR(P + Q, 1.0, 1e-16);
  ASSERT_EQ(zgammai(2.0, 0.0, &P, &Q, &d), 0);
  EXPECT_EQ(P, 1.0);
  EXPECT_EQ(Q, 0.0);
  ASSERT_EQ(zgammai(0.0, 1.0, &P, &Q, &d), 0);
  EXPECT_EQ(P, 0.0);
  EXPECT_EQ(Q, 1.0);
  EXPECT_EQ(d, 1.0);
  ASSERT_EQ(zgammai(0.0, 2.0, &P, &Q, &d), 0);
  EXPECT_EQ(d, 0.0);
  struct Bad {
    double x, a;
  } bad[] = {{-1, 2}, {1, -1}, {kNaN, 2}, {2, kNaN}, {wzmissval('.'), 1}, {1, kInf}};
  for (auto b : bad) {
    EXPECT_EQ(zgammai(b.x, b.a, &P, &Q, &d), 1) << b.x << " " << b.a;
    EXPECT_EQ(P, -2.0);
    EXPECT_EQ(Q, -2.0);
    EXPECT_EQ(d, 0.0);
  }
  ASSERT_EQ(zgammai(kInf, 3.0, &P, &Q, &d), 0);
  EXPECT_EQ(P, 1.0);
  ASSERT_EQ(zgammai(1e308, 1e300, &P, &Q, &d), 0);
  EXPECT_EQ(P, 1.0);
  ASSERT_EQ(zgammai(1e-300, 1e-300, &P, &Q, &d), 0);
  EXPECT_NEAR(P, 1.0, 1e-12);
  // The density at the centre of a large shape a is 1/√(2πa) times exp(-(the Stirling correction)), that
  // is exp(-1/(12a)) from a = 1e10 on; the constant ln √(2π) in its logarithm stays in at any size.
  for (double a : {1e10, 1e12, 1e16, 1e300}) {
    ASSERT_EQ(zgammai(a, a, &P, &Q, &d), 0) << a;
    double ref = std::exp(-1.0 / (12 * a)) / std::sqrt(2 * M_PI * a);
    EXPECT_NEAR(d, ref, 1e-13 * ref) << a;
  }
}

TEST(ZSpecial, IncompleteGammaAgainstReference) {
  // Series and continued fractions stop at 5.6e-16 relative; the result is exp(ln c + h), whose error is
  // that of the log-density h, about ε times its largest part (x and the shape in the form used near the
  // centre, (a - 1) ln x and ln Γ(a) elsewhere), plus the rounding of about √a recurrence steps. The smaller
  // tail is checked to that relative error, the larger to it absolute. A shape below 1 is computed from
  // a + 1 and the density term, which cancel in the upper tail: there the allowance is relative to that
  // term, and the density of such a shape carries the rounding of (a + 1) - 1, ε/a. The tail computed as 1
  // minus the other carries only absolute accuracy. For a shape of 10000 or more near the centre the normal
  // approximation holds to about 1e-8.
  zref::Worst wsmall, wlarge, wnorm, wdens;
  auto rows = zref::table("gammai");
  ASSERT_GT(rows.size(), 1900u);
  for (const auto &r : rows) {
    double x = r[0], a = r[1];
    double P, Q, d;
    std::string at = zref::args({x, a});
    ASSERT_EQ(zgammai(x, a, &P, &Q, &d), 0) << at;
    double f = a < 1 ? a + 1 : a;
    double hs = f >= 10 && std::fabs(x / f - 1) <= 0.3
                    ? x + f * std::fabs(std::log(x / f))
                    : std::fabs((f - 1) * std::log(x)) + x + std::fabs(std::lgamma(f));
    double allow = 4e-16 * (16.0 + hs + std::sqrt(a));
    bool small = r[2] < r[3];
    double got = small ? P : Q, ref = small ? r[2] : r[3];
    double big = small ? Q : P, bigref = small ? r[3] : r[2];
    if (a < 1 && x > f) {
      double term = std::exp(a * std::log(x) - x - std::lgamma(a + 1));
      allow *= std::max(1.0, 2 * term / ref);
    }
    double dallow = a < 1 ? allow + 2 * kUlp / a : allow;
    bool lower = x <= f || x <= 1;
    if (lower != small) allow /= ref;  // the smaller tail is 1 minus the computed one
    bool normal = a >= 10000 && std::fabs(x - a) <= 0.7 * std::sqrt(a) + 0.02 * a;
    if (normal) {
      wnorm.see(std::fabs(got - ref), at);
      continue;
    }
    if (ref > 1e-290) wsmall.see(zref::rel(got, ref) / allow, at);
    wlarge.see(std::fabs(big - bigref) / allow, at);
    if (r[4] > 1e-290 && r[4] < 1e300) wdens.see(zref::rel(d, r[4]) / dallow, at);
  }
  EXPECT_LE(wsmall.err, 1.0) << wsmall.at;
  EXPECT_LE(wlarge.err, 1.0) << wlarge.at;
  EXPECT_LE(wdens.err, 1.0) << wdens.at;
  EXPECT_LE(wnorm.err, 1e-8) << wnorm.at;
}

TEST(ZSpecial, IncompleteBetaEdges) {
  double I, d;
  ASSERT_EQ(zbetai(0.3, 2.0, 3.0, &I, &d), 0);
  EXPECT_NEAR(I, 0.3483, 1e-15);
  ASSERT_EQ(zbetai(0.5, 0.5, 0.5, &I, &d), 0);
  EXPECT_NEAR(I, 0.5, 1e-15);
  ASSERT_EQ(zbetai(0.0, 2.0, 3.0, &I, &d), 0);
  EXPECT_EQ(I, 0.0);
  ASSERT_EQ(zbetai(1.0, 2.0, 3.0, &I, &d), 0);
  EXPECT_EQ(I, 1.0);
  struct Bad {
    double x, a, b;
  } bad[] = {{1.2, 1, 1}, {-0.1, 1, 1}, {0.5, 0, 1}, {0.5, 1, -1}, {kNaN, 1, 1}, {0.5, kNaN, 1},
             {0.5, 1, wzmissval('.')}};
  for (auto b : bad) {
    I = d = 7.0;
    EXPECT_EQ(zbetai(b.x, b.a, b.b, &I, &d), -1) << b.x << " " << b.a << " " << b.b;
    EXPECT_EQ(I, -1.0);
    EXPECT_EQ(d, 0.0);
  }
  I = d = 7.0;
  EXPECT_EQ(zbetai(0.5, 3e9, 1.0, &I, &d), 1);
  EXPECT_EQ(zbetai(0.5, 1.0, kInf, &I, &d), 1);
  EXPECT_EQ(I, 7.0);  // untouched
  EXPECT_EQ(d, 7.0);
}

TEST(ZSpecial, IncompleteBetaAgainstReference) {
  // The continued fraction stops at 8.9e-16 relative; the density factor exp(f) carries the error of the
  // log-density f, about ε times its largest part. Without the exchange of the shapes the fraction gives I
  // itself, checked to that relative error where it is below 1/2; otherwise I is 1 minus the computed tail
  // and is checked absolutely. A shape U below 1 is computed from U + 1, with the rounding of (U + 1) - 1,
  // ε/U.
  zref::Worst wsmall, wlarge;
  auto rows = zref::table("betai");
  ASSERT_GT(rows.size(), 1900u);
  for (const auto &r : rows) {
    double x = r[0], a = r[1], b = r[2];
    double I, d;
    std::string at = zref::args({x, a, b});
    ASSERT_EQ(zbetai(x, a, b, &I, &d), 0) << at;
    double f = std::fabs((b - 1) * std::log1p(-x)) + std::fabs((a - 1) * std::log(x)) +
               std::fabs(std::lgamma(a)) + std::fabs(std::lgamma(b)) + std::fabs(std::lgamma(a + b));
    bool swapped = x * (a + b) > a + 2 * std::sqrt(a * b / (a + b + 1)) || 6 * x + x * (a + b) > 3 + a;
    double U = swapped ? b : a;
    double allow = 4e-16 * (16.0 + f + std::sqrt(std::max(a, b))) + (U < 1 ? 2 * kUlp / U : 0.0);
    if (!swapped && r[3] < 0.5) {
      if (r[3] > 1e-290) wsmall.see(zref::rel(I, r[3]) / allow, at);
    } else {
      wlarge.see(std::fabs(I - r[3]) / allow, at);
    }
  }
  EXPECT_LE(wsmall.err, 1.0) << wsmall.at;
  EXPECT_LE(wlarge.err, 1.0) << wlarge.at;
}

}  // namespace
