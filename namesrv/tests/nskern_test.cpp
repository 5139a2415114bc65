// The name server program's own numeric kernels, called directly: the powers of ten against strtod, the
// far-tail normal quantile and its log tails, the chi-square and non-central t quantiles at their edges,
// the compounding kernel's silent failure, the incomplete beta function's longer loop, the quadrature's
// fields, and the rate-of-return solver with its polynomial and vector helpers, each against the standard
// kernels where the two builds agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nsdistrib.h"
#include "nsfinance.h"
#include "nsnum.h"
#include "nsspecial.h"
#include "wznum.h"
#include "zdistrib.h"
#include "zfinance.h"
#include "znum.h"
#include "zspecial.h"

namespace {

const double kDblMax = 1.7976931348623157e308;

// ---------------------------------------------------------------------------------------------------------
// Powers of ten

TEST(NsKernPow10, EveryPowerIsTheCorrectlyRoundedDecimal) {
  char text[16];
  for (int32_t n = -323; n <= 308; n++) {
    std::snprintf(text, sizeof text, "1e%d", n);
    EXPECT_EQ(nsrv::zpow10(n), std::strtod(text, nullptr)) << n;
  }
}

TEST(NsKernPow10, EdgesOfTheTables) {
  EXPECT_EQ(nsrv::zpow10(308), 1e308);
  EXPECT_EQ(nsrv::zpow10(-323), 1e-323);
  EXPECT_EQ(std::fpclassify(nsrv::zpow10(-323)), FP_SUBNORMAL);
  EXPECT_EQ(nsrv::zpow10(-22), 1e-22);
  EXPECT_EQ(nsrv::zpow10(0), 1.0);
  for (int32_t n : {309, -324, 400, -1000, 2147483647, -2147483647 - 1}) EXPECT_EQ(zismiss(nsrv::zpow10(n)), 1) << n;
  // The standard kernel's repeated multiplication misses the correctly rounded value for some larger
  // powers; the tables never do (the sweep above), and agree with it where it is exact.
  for (int32_t n = 0; n <= 22; n++) EXPECT_EQ(nsrv::zpow10(n), ::zpow10(n)) << n;
}

// ---------------------------------------------------------------------------------------------------------
// Normal quantile, log tails and Mills ratio

TEST(NsKernProbit, FarTailSolvesLnPhi) {
  // Quantiles from 50-digit arithmetic. 1e-320 is subnormal: the standard kernel's Φ underflows there.
  struct {
    double p, z, tol;
  } cases[] = {{1e-17, -8.493793224109599, 1e-13}, {9.99988671826831e-321, -38.26912534303265, 1e-11}};
  for (const auto &c : cases) {
    double z = nsrv::zprobit(c.p);
    EXPECT_NEAR(z, c.z, c.tol) << c.p;
    double lnPhi, lnQ, lnphi;
    ASSERT_EQ(nsrv::znormlogtail(z, &lnPhi, &lnQ, &lnphi), 0);
    EXPECT_LE(std::fabs(lnPhi - std::log(c.p)), 1e-12 * std::fabs(std::log(c.p))) << c.p;
  }
  // ln Φ of the result against the standard normal distribution itself where Φ is a normal double.
  double z = nsrv::zprobit(1e-17);
  EXPECT_LE(std::fabs(std::log(::znormcdf(z)) - std::log(1e-17)), 1e-12 * std::fabs(std::log(1e-17)));
  EXPECT_EQ(::zprobit(9.99988671826831e-321), -37.64030867301702);  // where the two builds part
}

TEST(NsKernProbit, EndsAndTheStandardRange) {
  EXPECT_EQ(nsrv::zprobit(0.0), -37.64030867301702);
  EXPECT_EQ(nsrv::zprobit(1.0), 7.941345326170997);
  for (double p : {1e-16, 3e-16, 1e-10, 0.001, 0.01, 0.0100001, 0.3, 0.5, 0.7, 0.99, 0.999999, 1 - 1e-12})
    EXPECT_EQ(nsrv::zprobit(p), ::zprobit(p)) << p;
  EXPECT_TRUE(std::isnan(nsrv::zprobit(-0.1)));
  EXPECT_TRUE(std::isnan(nsrv::zprobit(std::nan(""))));
}

TEST(NsKernNormTail, LogTailsAtZeroAndFarOut) {
  double lnPhi, lnQ, lnphi;
  ASSERT_EQ(nsrv::znormlogtail(0.0, &lnPhi, &lnQ, &lnphi), 0);
  EXPECT_DOUBLE_EQ(lnPhi, std::log(0.5));
  EXPECT_DOUBLE_EQ(lnQ, std::log(0.5));
  EXPECT_DOUBLE_EQ(lnphi, -0.9189385332046728);
  // Φ(-40) underflows; its logarithm does not.
  EXPECT_EQ(::znormcdf(-40.0), 0.0);
  ASSERT_EQ(nsrv::znormlogtail(-40.0, &lnPhi, &lnQ, &lnphi), 0);
  EXPECT_NEAR(lnPhi, -804.6084420137538, 1e-12 * 804.6);
  EXPECT_EQ(lnQ, 0.0);
  EXPECT_DOUBLE_EQ(lnphi, -800.9189385332047);
  // The two tails trade places with the sign of x, on both sides of the Mills-ratio cut at 5.
  for (double x : {0.3, 2.0, 4.99, 5.0, 7.5, 30.0}) {
    double a1, b1, c1, a2, b2, c2;
    ASSERT_EQ(nsrv::znormlogtail(x, &a1, &b1, &c1), 0);
    ASSERT_EQ(nsrv::znormlogtail(-x, &a2, &b2, &c2), 0);
    EXPECT_EQ(a1, b2) << x;
    EXPECT_EQ(b1, a2) << x;
    EXPECT_EQ(c1, c2) << x;
    EXPECT_NEAR(b1, std::log(::znormcdf(-x)), 1e-12 * std::fabs(b1)) << x;
  }
}

TEST(NsKernNormTail, MillsRatio) {
  double R;
  ASSERT_EQ(nsrv::znormmills(5.0, &R), 0);
  EXPECT_NEAR(R, 0.19280810471531576, 1e-15);
  ASSERT_EQ(nsrv::znormmills(-20.0, &R), 0);
  EXPECT_DOUBLE_EQ(R, std::exp(200.0 + 0.9189385332046728));
  ASSERT_EQ(nsrv::znormmills(-5.0, &R), 0);
  EXPECT_DOUBLE_EQ(R, std::exp(12.5 + 0.9189385332046728) * ::znormcdf(5.0));
  // The continued fraction against the normal distribution, and 1/x for large x.
  for (double x : {6.0, 10.0, 25.0}) {
    ASSERT_EQ(nsrv::znormmills(x, &R), 0) << x;
    EXPECT_NEAR(R, ::znormcdf(-x) / (std::exp(-x * x / 2) * 0.3989422804014327), 1e-13 * R) << x;
  }
  ASSERT_EQ(nsrv::znormmills(1e9, &R), 0);
  EXPECT_DOUBLE_EQ(R, 1e-9);
  EXPECT_EQ(nsrv::znormmills(std::nan(""), &R), 1);
}

// ---------------------------------------------------------------------------------------------------------
// Chi-square and non-central t quantiles

TEST(NsKernChiInv, TighterDomain) {
  struct {
    double p, df;
  } bad[] = {{0.9999999999999, 3}, {0.99999999999995, 3}, {1.0, 3}, {-0.1, 3}, {0.5, 1e14},
             {0.5, 0.0}, {0.5, -1.0}, {std::nan(""), 3}, {0.5, std::nan("")}, {0.5, HUGE_VAL}};
  double x;
  for (const auto &c : bad) EXPECT_EQ(nsrv::zchiinv(c.p, c.df, &x), 1) << c.p << " " << c.df;
  // The standard kernel takes some of them.
  EXPECT_EQ(::zchiinv(0.99999999999995, 3, &x), 0);
  // Where the standard search goes on, this one stops: at P = 1 (the standard one halves x), and after 11
  // evaluations (the standard one allows 31).
  struct {
    double p, df;
  } edges[] = {{0.99999999997844091, 0.10136382050587542}, {0.9981111612168273, 0.021568086708874411}};
  for (const auto &c : edges) {
    EXPECT_EQ(::zchiinv(c.p, c.df, &x), 0) << c.p;
    EXPECT_EQ(nsrv::zchiinv(c.p, c.df, &x), 1) << c.p;
  }
  x = -1;
  ASSERT_EQ(nsrv::zchiinv(0.0, 3, &x), 0);
  EXPECT_EQ(x, 0.0);
}

TEST(NsKernChiInv, OrdinaryArgumentsAgreeWithTheStandardBuild) {
  struct {
    double p, df;
  } cases[] = {{0.5, 2}, {0.1, 3}, {0.5, 10}, {0.95, 5}, {0.3, 0.5}, {1e-6, 4}, {0.999, 100}, {0.2, 1e6}};
  for (const auto &c : cases) {
    double a, b;
    ASSERT_EQ(nsrv::zchiinv(c.p, c.df, &a), 0) << c.p << " " << c.df;
    ASSERT_EQ(::zchiinv(c.p, c.df, &b), 0) << c.p << " " << c.df;
    EXPECT_NEAR(a, b, 1e-12 * b) << c.p << " " << c.df;
  }
  // GAMINV(0.5, 1): the chi-square quantile of 2 degrees of freedom, halved, is ln 2.
  double x;
  ASSERT_EQ(nsrv::zchiinv(0.5, 2.0, &x), 0);
  EXPECT_NEAR(x / 2, std::log(2.0), 1e-7);
}

TEST(NsKernTInv, CoincidingStartPointsAreHeldApart) {
  // df <= 10, Φ(-δ) > p and a δ so small that -1 - |δ| is -1: the standard search starts from two equal
  // points and fails on its first step; this build starts from -1 and -0.9 and finds the central quantile.
  double t = 0, central;
  EXPECT_EQ(::ztinvnc(0.3, 4, 1e-17, &t), 1);
  ASSERT_EQ(nsrv::ztncinv(0.3, 4, 1e-17, &t), 0);
  ASSERT_EQ(::ztinv(0.3, 4, &central), 0);
  EXPECT_NEAR(t, central, 1e-6);
  double P;
  ASSERT_EQ(::zprobt(t, 4, 1e-17, &P), 0);
  EXPECT_LE(std::fabs(P - 0.3), 1e-6 * 0.3);
  // Points 1e-12 apart are held apart too: the standard search gets there from its own start, this one from
  // -1 and -0.9.
  double a, b;
  ASSERT_EQ(nsrv::ztncinv(0.3, 4, 1e-12, &a), 0);
  ASSERT_EQ(::ztinvnc(0.3, 4, 1e-12, &b), 0);
  EXPECT_NE(a, b);
  EXPECT_NEAR(a, b, 1e-6);
}

TEST(NsKernTInv, OtherwiseTheStandardSearch) {
  struct {
    double p, df, delta;
  } cases[] = {{0.3, 4, 1.5}, {0.9, 20, 2}, {0.05, 3, -1}, {0.6, 8, 0.5}, {0.4, 6, 0}, {0.3, 4, 1e-7}};
  for (const auto &c : cases) {
    double a, b;
    int32_t sa = nsrv::ztncinv(c.p, c.df, c.delta, &a), sb = ::ztinvnc(c.p, c.df, c.delta, &b);
    ASSERT_EQ(sa, 0) << c.p << " " << c.df << " " << c.delta;
    ASSERT_EQ(sb, 0);
    EXPECT_EQ(a, b) << c.p << " " << c.df << " " << c.delta;
  }
}

// ---------------------------------------------------------------------------------------------------------
// Compound interest and the incomplete beta function

TEST(NsKernCmpnd, BadFlagFailsSilently) {
  for (int32_t flag : {5, 0, -1, 100}) {
    int32_t st = 0;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    double v = nsrv::zcmpnd(100, 200, 0.05, 10, flag, &st);
    std::string out = testing::internal::GetCapturedStdout(), err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(st, 1) << flag;
    EXPECT_EQ(zismiss(v), 1) << flag;
    EXPECT_EQ(out, "") << flag;
    EXPECT_EQ(err, "") << flag;
  }
}

TEST(NsKernCmpnd, FlagsAsTheStandardBuild) {
  struct {
    double a, b, r, n;
    int32_t flag;
  } cases[] = {{0, 1000, 0.05, 10, 1}, {1000, 0, 0.05, 10, 2}, {1000, 2000, 0, 12, 3}, {1000, 2000, 0.06, 0, 4},
               {0, -5, 0.05, 10, 1}, {1000, 0, -1, 10, 2}, {0, 2000, 0, 12, 3}, {1000, 2000, 0, 0, 4}};
  for (const auto &c : cases) {
    int32_t s1, s2;
    double v1 = nsrv::zcmpnd(c.a, c.b, c.r, c.n, c.flag, &s1), v2 = ::zcmpnd(c.a, c.b, c.r, c.n, c.flag, &s2);
    EXPECT_EQ(s1, s2) << c.flag;
    EXPECT_EQ(std::memcmp(&v1, &v2, sizeof v1), 0) << c.flag;
  }
  int32_t st;
  EXPECT_NEAR(nsrv::zcmpnd(1000, 0, 0.05, 10, 2, &st), 1000 * std::pow(1.05, 10), 1e-9);
  EXPECT_EQ(st, 0);
}

TEST(NsKernBeta, LongerLoopOnlyPastTheStandardBound) {
  struct {
    double x, a, b;
  } same[] = {{0.3, 2, 3}, {0.5, 0.5, 0.5}, {0.9, 100, 5}, {0.51, 3000, 3000}, {0.001, 0.2, 40}, {0.5, 1e6, 1e6}};
  for (const auto &c : same) {
    double I1, d1, I2, d2;
    ASSERT_EQ(nsrv::zbetai(c.x, c.a, c.b, &I1, &d1), ::zbetai(c.x, c.a, c.b, &I2, &d2));
    EXPECT_EQ(I1, I2) << c.x << " " << c.a << " " << c.b;
    EXPECT_EQ(d1, d2) << c.x << " " << c.a << " " << c.b;
  }
  // Shapes whose continued fraction needs more than 199 passes: the standard kernel falls back on its
  // normal approximation, this build goes on with the fraction. Both near the 30-digit value.
  const double x = 0.51529351140891477, a = 58262.223722976079, b = 54803.868577847963;
  double I1, I2, d;
  ASSERT_EQ(nsrv::zbetai(x, a, b, &I1, &d), 0);
  ASSERT_EQ(::zbetai(x, a, b, &I2, &d), 0);
  EXPECT_NE(I1, I2);
  EXPECT_NEAR(I1, 0.4999757956374673, 1e-9);
  EXPECT_NEAR(I2, 0.4999757956374673, 1e-9);
  EXPECT_EQ(nsrv::zbetai(1.5, 2, 3, &I1, &d), -1);
  EXPECT_EQ(nsrv::zbetai(0.5, 3e9, 1, &I1, &d), 1);
}

// ---------------------------------------------------------------------------------------------------------
// Quadrature

int32_t expneg(double x, void *, double *v) {
  *v = std::exp(-x);
  return 0;
}
int32_t gauss(double x, void *, double *v) {
  *v = std::exp(-x * x / 2);
  return 0;
}
int32_t square(double x, void *, double *v) {
  *v = x * x;
  return 0;
}
// (x - 1)^-1/2 e^-(x - 1) on (1, inf): Γ(1/2); large at the lower bound, where the mapped points meet it.
int32_t rootexp(double x, void *, double *v) {
  *v = std::exp(-(x - 1.0)) / std::sqrt(x - 1.0);
  return 0;
}

nsrv::zquad_t quadrec(int32_t mode, int32_t (*fn)(double, void *, double *)) {
  nsrv::zquad_t q{};
  q.mode = mode;
  q.eps = 1e-10;
  q.h0 = 1.0;
  q.maxref = 8;
  q.fn = fn;
  return q;
}

TEST(NsKernQuad, ThreeSubstitutions) {
  struct {
    int32_t mode;
    int32_t (*fn)(double, void *, double *);
    double a, b, centre, want;
  } cases[] = {{1, gauss, 0, 0, 0, std::sqrt(2 * M_PI)},
               {2, expneg, 0, 0, 1, 1.0},
               {3, square, 0, 1, 0.5, 1.0 / 3},
               {3, square, 1, 3, 2, 26.0 / 3}};
  for (const auto &c : cases) {
    for (int32_t test : {0, 1}) {
      nsrv::zquad_t q = quadrec(c.mode, c.fn);
      q.a = c.a, q.b = c.b, q.centre = c.centre, q.test = test;
      double v = 0;
      ASSERT_EQ(nsrv::zquad(&q, &v), 0) << c.mode << " " << test;
      EXPECT_NEAR(v, c.want, 1e-8 * c.want) << c.mode << " " << test;
      EXPECT_EQ(v, q.est);
      EXPECT_NEAR(q.eps3, 0.33333333333333 * q.eps, 1e-25);
      EXPECT_GE(q.nref, 1);
      EXPECT_EQ(q.bndhit, 0);
      if (c.mode == 3) {
        EXPECT_EQ(q.width, c.b - c.a);
      }
    }
  }
}

TEST(NsKernQuad, TestKindAndAccuracySwitch) {
  // Any test kind but 0 and 1 never succeeds: the refinements run out.
  nsrv::zquad_t q = quadrec(2, expneg);
  q.centre = 1, q.test = 2;
  double v;
  EXPECT_EQ(nsrv::zquad(&q, &v), 1);
  EXPECT_EQ(q.nref, q.maxref);
  // The three-quarter power of the tolerance is the tighter relative bound: the estimate takes at least as
  // many refinements and is as close.
  nsrv::zquad_t r = quadrec(1, gauss), s = quadrec(1, gauss);
  r.eps = s.eps = 1e-8;
  r.test = s.test = 1;
  s.accuracy = 1234567;
  double vr, vs;
  ASSERT_EQ(nsrv::zquad(&r, &vr), 0);
  ASSERT_EQ(nsrv::zquad(&s, &vs), 0);
  EXPECT_GE(s.nref, r.nref);
  EXPECT_LE(std::fabs(vs - std::sqrt(2 * M_PI)), std::fabs(vr - std::sqrt(2 * M_PI)) + 1e-15);
  EXPECT_LT(s.relchg, std::pow(1e-8, 0.75));
}

TEST(NsKernQuad, TermLimitPerSide) {
  // A step of 1e-4 over the Gaussian needs about 56000 terms a side to reach negligible terms: more than
  // the default limit of 32767, within a limit of 200000 in field 31.
  nsrv::zquad_t q = quadrec(1, gauss);
  q.h0 = 1e-4;
  q.maxref = 1;
  q.test = 0;
  double v;
  EXPECT_EQ(nsrv::zquad(&q, &v), 1);
  q = quadrec(1, gauss);
  q.h0 = 1e-4;
  q.maxside = 200000;
  q.maxref = 1;
  q.test = 0;
  ASSERT_EQ(nsrv::zquad(&q, &v), 0);
  EXPECT_NEAR(v, std::sqrt(2 * M_PI), 1e-7);  // the tails beyond 5.6 are cut off
  EXPECT_GT(q.nneg, 32767);
  EXPECT_GT(q.npos, 32767);
}

TEST(NsKernQuad, BoundaryHitIsRecorded) {
  // Points mapped onto the lower bound 1: recorded, then a zero term (switch off) or a failure (switch on,
  // the last term being far above the reference magnitude times the tolerance).
  nsrv::zquad_t q = quadrec(2, rootexp);
  q.a = 1, q.centre = 1.5, q.eps = 1e-12, q.test = 1;
  double v;
  ASSERT_EQ(nsrv::zquad(&q, &v), 0);
  EXPECT_EQ(q.bndhit, 1);
  EXPECT_EQ(q.bndx, 1.0);
  EXPECT_GT(q.bndlast, 0.0);
  EXPECT_NEAR(v, std::sqrt(M_PI), 1e-6);
  nsrv::zquad_t s = quadrec(2, rootexp);
  s.a = 1, s.centre = 1.5, s.eps = 1e-12, s.test = 1, s.strict = 1;
  EXPECT_EQ(nsrv::zquad(&s, &v), 1);
  EXPECT_EQ(s.bndhit, 1);
}

// e^-x on (0, inf) handed over as a value and a base-2 exponent, the exponent falling with x: the sums
// follow the largest exponent seen, smaller values are brought down to it.
int32_t expscaled(double x, void *ctx, double *v) {
  auto *q = static_cast<nsrv::zquad_t *>(ctx);
  q->expnew = static_cast<int32_t>(std::max(std::floor(-x / M_LN2), -3000.0));
  *v = std::exp(-x - q->expnew * M_LN2);
  return 0;
}

TEST(NsKernQuad, ScaledIntegrandIsRescaledThroughTheLogOfTheBase) {
  nsrv::zquad_t q = quadrec(2, expscaled);
  q.ctx = &q;
  q.centre = 1, q.test = 1, q.scaled = 1, q.base = 2;
  double v;
  ASSERT_EQ(nsrv::zquad(&q, &v), 0);
  EXPECT_EQ(q.lnbase, std::log(2.0));
  EXPECT_EQ(q.lnbinv, 1.0 / std::log(2.0));
  EXPECT_NEAR(std::ldexp(v, q.expcur), 1.0, 1e-8);
  // Points far out report exponents far below the sums' (the integrand's floor), their values brought down.
  EXPECT_LT(q.expnew, -1100);  // a factor 2^-1100 and below: 0
}

TEST(NsKernQuad, BadRecordsFail) {
  double v;
  nsrv::zquad_t q = quadrec(4, gauss);
  EXPECT_EQ(nsrv::zquad(&q, &v), 1);
  q = quadrec(1, nullptr);
  EXPECT_EQ(nsrv::zquad(&q, &v), 1);
  q = quadrec(3, square);
  q.a = 1, q.b = 1;
  EXPECT_EQ(nsrv::zquad(&q, &v), 1);
  q = quadrec(1, gauss);
  q.scaled = 1, q.base = 1;
  EXPECT_EQ(nsrv::zquad(&q, &v), 1);
}

// ---------------------------------------------------------------------------------------------------------
// Rate of return, polynomial evaluation, vector helpers

struct Flows {
  std::vector<double> c;
  std::vector<int32_t> reads;
};

double getflow(int32_t index, void *context) {
  auto *f = static_cast<Flows *>(context);
  f->reads.push_back(index);
  return f->c[static_cast<size_t>(index)];
}

TEST(NsKernIrr, EdgeList) {
  const double miss = std::nan("");  // no rate: the result is the missing value
  struct {
    double x;
    std::vector<double> flows;
    int32_t status;
    double rate;
  } cases[] = {
      {1, {-100, 110}, 0, 0.1},
      {1, {0, -100, 110, 0}, 0, 0.1},
      {1, {-100, 0, 110}, 0, std::sqrt(1.1) - 1},
      {1, {100, 110}, 1, miss},
      {1, {0, 0}, -1000, miss},
      {0, {-100, 110}, 0, std::log(1.1)},
      {2, {-100, 110}, 0, 1.1 * 1.1 - 1},
      {0.5, {-100, 110}, 0, std::sqrt(1.1) - 1},
      {1, {-100, 230, -132}, 0, 0.1},   // two sign changes: roots 1/1.1 and 1/1.2, Newton from below
      {1, {1, -2, 2}, 1, miss},          // two sign changes and no real root: Laguerre finds none
      {1, {2.5, -3.25, 1}, 0, -0.2},     // roots 1.25 and 2 only: Newton from above
      {1, {-1, 2, -1e-14}, 0, 1.0},      // the root 0.5 found from below in noise, none above: Laguerre
      {1, {-1000, 300, 400, 500}, 0, 0.0889633947},
      {-1, {-100, 110}, -999, miss},
      {1, {-100}, -999, miss},
  };
  for (const auto &c : cases) {
    Flows f{c.flows, {}};
    int32_t st = 7;
    double r = nsrv::zirr(c.x, static_cast<int32_t>(f.c.size()), getflow, &f, &st);
    EXPECT_EQ(st, c.status) << c.x << " " << f.c.size() << " " << f.c[0];
    if (c.status == 0) {
      EXPECT_NEAR(r, c.rate, 1e-9) << c.x << " " << f.c[0];
    } else {
      EXPECT_EQ(zismiss(r), 1);
    }
  }
}

TEST(NsKernIrr, ArgumentsAndFlowsRead) {
  int32_t st;
  Flows big{std::vector<double>(40000, 1.0), {}};
  big.c[0] = -1;
  EXPECT_EQ(zismiss(nsrv::zirr(1, 40000, getflow, &big, &st)), 1);
  EXPECT_EQ(st, -999);
  EXPECT_TRUE(big.reads.empty());
  Flows f{{-100, 110}, {}};
  nsrv::zirr(wzmissval('.'), 2, getflow, &f, &st);
  EXPECT_EQ(st, -999);
  nsrv::zirr(1, 2, nullptr, &f, &st);
  EXPECT_EQ(st, -999);
  // Every flow is read once, in order; missing flows count as zero.
  Flows g{{-100, 0, 0, 110, 0}, {}};
  uint64_t bits = 0xFFFFD10000000000ull;
  std::memcpy(&g.c[1], &bits, 8);
  double r = nsrv::zirr(1, 5, getflow, &g, &st);
  EXPECT_EQ(st, 0);
  EXPECT_NEAR(r, std::cbrt(1.1) - 1, 1e-12);
  EXPECT_EQ(g.reads, (std::vector<int32_t>{0, 1, 2, 3, 4}));
  // A non-finite flow has no rate.
  Flows h{{-100, HUGE_VAL, 110}, {}};
  nsrv::zirr(1, 3, getflow, &h, &st);
  EXPECT_EQ(st, 1);
}

TEST(NsKernIrr, OneSignChangeAgreesWithTheStandardBuild) {
  const std::vector<std::vector<double>> streams = {
      {-1000, 300, 400, 500}, {-50, 10, 10, 10, 10, 10, 10}, {-1, 0, 0, 0, 0, 0, 0, 0, 3}, {-100, 50, 60}, {100, -30, -80}};
  for (double x : {0.0, 1.0, 4.0}) {
    for (const auto &s : streams) {
      Flows f{s, {}}, g{s, {}};
      int32_t s1, s2;
      double r1 = nsrv::zirr(x, static_cast<int32_t>(s.size()), getflow, &f, &s1);
      double r2 = ::zirr(x, static_cast<int32_t>(s.size()), getflow, &g, &s2);
      ASSERT_EQ(s1, 0) << x << " " << s[0];
      ASSERT_EQ(s2, 0) << x << " " << s[0];
      EXPECT_NEAR(r1, r2, 1e-7 * std::max(1.0, std::fabs(r2))) << x << " " << s[0];
    }
  }
}

TEST(NsKernPoly, EvaluatesInsideAndOutsideTheUnitInterval) {
  const double c[] = {1, -3, 2};  // 1 - 3b + 2b^2
  nsrv::zpoly_t p{};
  p.n = 2, p.c = c;
  double r = nsrv::zpolyeval(0.5, &p);
  EXPECT_EQ(p.value, 0.0);
  EXPECT_EQ(p.d1, -1.0);
  EXPECT_EQ(p.d2, 4.0);
  EXPECT_EQ(p.e, 0);
  EXPECT_DOUBLE_EQ(r, 0.25 * 2);
  EXPECT_EQ(p.noise, 0);
  double f = nsrv::zpolyeval(3.0, &p);
  EXPECT_EQ(p.e, 2);
  EXPECT_DOUBLE_EQ(f, std::exp(2 * std::log(3.0) - 2));
  EXPECT_DOUBLE_EQ(p.value * std::exp(2.0), 10.0);
  EXPECT_DOUBLE_EQ(p.d1 * std::exp(2.0), 9.0);
  EXPECT_DOUBLE_EQ(p.d2 * std::exp(2.0), 4.0);
  // An odd degree at a negative x carries the sign: 1 + b^3 at -3 is -26, its derivatives 27 and -18.
  const double d[] = {1, 0, 0, 1};
  nsrv::zpoly_t q{};
  q.n = 3, q.c = d;
  f = nsrv::zpolyeval(-3.0, &q);
  EXPECT_LT(f, 0.0);
  const double s = std::exp(q.e);
  EXPECT_NEAR(q.value * s, -26.0, 1e-12);
  EXPECT_NEAR(q.d1 * s, 27.0, 1e-12);
  EXPECT_NEAR(q.d2 * s, -18.0, 1e-12);
  // Noise: near 0 the top term vanishes beside the constant one, far out the constant one beside the top.
  q.noise = 0;
  nsrv::zpolyeval(1e-8, &q);
  EXPECT_EQ(q.noise, 1);
  q.noise = 0;
  nsrv::zpolyeval(0.5, &q);
  nsrv::zpolyeval(2.0, &q);
  EXPECT_EQ(q.noise, 0);
  nsrv::zpolyeval(1e8, &q);
  EXPECT_EQ(q.noise, 1);
  nsrv::zpolyeval(0.5, &q);
  EXPECT_EQ(q.noise, 1);  // only the caller clears it
}

TEST(NsKernVec, LengthZeroAndValues) {
  const double v[] = {3, -4, 4, 1};
  int32_t st = 7;
  EXPECT_EQ(nsrv::zvecamax(v, 0), 0.0);
  EXPECT_EQ(nsrv::zvecamax(v, -3), 0.0);
  EXPECT_EQ(nsrv::zvecnrm2(v, 0, &st), 0.0);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(nsrv::zvecnrm2(v, -1, &st), 0.0);
  EXPECT_EQ(nsrv::zvecamax(v, 4), 4.0);
  EXPECT_EQ(nsrv::zvecnrm2(v, 2, &st), 5.0);
  EXPECT_EQ(st, 0);
  const double big[] = {1e300, 1e300, 0, -1e300};
  EXPECT_DOUBLE_EQ(nsrv::zvecnrm2(big, 4, &st), std::sqrt(3.0) * 1e300);
  EXPECT_EQ(st, 0);
  const double tiny[] = {3e-320, 4e-320};
  EXPECT_NEAR(nsrv::zvecnrm2(tiny, 2, &st), 5e-320, 1e-322);
}

sigjmp_buf fpejump;
volatile sig_atomic_t fpesignals = 0;
void onfpe(int) {
  fpesignals = fpesignals + 1;
  siglongjmp(fpejump, 1);
}

TEST(NsKernVec, OverflowComesBackAsAStatusWithTheCallersEnvironmentKept) {
  // The caller runs with the overflow and invalid traps on, an inexact flag raised and upward rounding.
  struct sigaction sa {}, old {};
  sa.sa_handler = onfpe;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGFPE, &sa, &old), 0);
  fpesignals = 0;
  std::feclearexcept(FE_ALL_EXCEPT);
  std::fesetround(FE_UPWARD);
  std::feraiseexcept(FE_INEXACT);
  feenableexcept(FE_OVERFLOW | FE_INVALID | FE_DIVBYZERO);
  std::fenv_t before, after;
  std::fegetenv(&before);
  const double v[] = {kDblMax, -kDblMax, kDblMax};
  const double w[] = {1.0, HUGE_VAL, HUGE_VAL};
  volatile double n1 = 0, n2 = 0;
  int32_t s1 = 0, s2 = 0, s3 = 0;
  Flows f{{kDblMax, -kDblMax, kDblMax}, {}};
  if (sigsetjmp(fpejump, 1) == 0) {
    n1 = nsrv::zvecnrm2(v, 3, &s1);
    n2 = nsrv::zvecnrm2(w, 3, &s2);
    nsrv::zirr(1, 3, getflow, &f, &s3);
  }
  std::fegetenv(&after);
  const int flags = std::fetestexcept(FE_ALL_EXCEPT);
  const int traps = fegetexcept();
  const int round = std::fegetround();
  fedisableexcept(FE_ALL_EXCEPT);
  std::feclearexcept(FE_ALL_EXCEPT);
  std::fesetround(FE_TONEAREST);
  sigaction(SIGFPE, &old, nullptr);
  EXPECT_EQ(fpesignals, 0);
  EXPECT_EQ(s1, 1);
  EXPECT_TRUE(std::isinf(n1));
  EXPECT_EQ(s2, 1);  // infinity over infinity: an invalid operation
  EXPECT_TRUE(std::isnan(n2));
  EXPECT_EQ(s3, 1);  // the rate solver's norm overflows: status 1
  EXPECT_EQ(flags, FE_INEXACT);
  EXPECT_EQ(traps, FE_OVERFLOW | FE_INVALID | FE_DIVBYZERO);
  EXPECT_EQ(round, FE_UPWARD);
#if defined(__x86_64__)
  EXPECT_EQ(after.__mxcsr, before.__mxcsr);
  EXPECT_EQ(after.__control_word, before.__control_word);
  EXPECT_EQ(after.__status_word, before.__status_word);
#else
  (void)before, (void)after;
#endif
}

}  // namespace
