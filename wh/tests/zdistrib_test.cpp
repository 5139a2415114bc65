// Distribution functions and quantiles: the documented edge values, the identities with the special
// functions, sweeps against the reference tables, quantiles inverting their distributions at random points,
// the integrator's modes, and NaN, infinite and huge arguments.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "wznum.h"
#include "zdistrib.h"
#include "zreftab.h"
#include "zspecial.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(ZDistrib, QuantileEdges) {
  double x;
  ASSERT_EQ(zbetainv(0.5, 2, 2, &x), 0);
  EXPECT_NEAR(x, 0.5, 1e-12);
  ASSERT_EQ(zbetainv(0.0, 3, 4, &x), 0);
  EXPECT_EQ(x, 0.0);
  ASSERT_EQ(zbetainv(1.0, 3, 4, &x), 0);
  EXPECT_EQ(x, 1.0);
  ASSERT_EQ(zcinvnc(0.0, 3, 1, &x), 0);
  EXPECT_EQ(x, 0.0);
  EXPECT_EQ(zcinvnc(1.0, 3, 1, &x), 1);
  double c0, c1;
  ASSERT_EQ(zchiinv(0.3, 4, &c0), 0);
  ASSERT_EQ(zcinvnc(0.3, 4, 0, &c1), 0);
  EXPECT_EQ(c0, c1);
  ASSERT_EQ(zchiinv(0.5, 2, &x), 0);
  EXPECT_NEAR(x / 2, std::log(2.0), 1e-7);  // GAMINV(0.5, 1): the median of the unit exponential
  EXPECT_EQ(zfinv(0.999999, 2, 3, 0, &x), 1);
  ASSERT_EQ(zfinv(0.5, 2, 2, 0, &x), 0);
  EXPECT_NEAR(x, 1.0, 1e-12);
  ASSERT_EQ(ztinv(0.5, 10, &x), 0);
  EXPECT_EQ(x, 0.0);
  ASSERT_EQ(ztinv(0.975, 1, &x), 0);
  EXPECT_NEAR(x, 12.706204736174707, 1e-9);
  ASSERT_EQ(ztinv(0.5004, 5, &x), 0);  // the series near the median
  double P;
  ASSERT_EQ(zprobt(x, 5, 0, &P), 0);
  EXPECT_NEAR(P, 0.5004, 1e-12);
  EXPECT_EQ(ztinv(0.0, 5, &x), 1);
  EXPECT_EQ(ztinv(1.0, 5, &x), 1);
  ASSERT_EQ(ztinvnc(0.4, 6, 0, &c0), 0);
  ASSERT_EQ(ztinv(0.4, 6, &c1), 0);
  EXPECT_EQ(c0, c1);
}

TEST(ZDistrib, DistributionEdgesAndIdentities) {
  double P, Q;
  ASSERT_EQ(zprobchi(0, 3, 2, &P, &Q), 0);
  EXPECT_EQ(P, 0.0);
  EXPECT_EQ(Q, 1.0);
  ASSERT_EQ(zprobf(0, 3, 4, 1, &P), 0);
  EXPECT_EQ(P, 0.0);
  ASSERT_EQ(zprobt(0, 7, 0, &P), 0);
  EXPECT_EQ(P, 0.5);
  ASSERT_EQ(zprobt(0, 7, 1.5, &P), 0);
  EXPECT_EQ(P, znormcdf(-1.5));
  // Central chi-square and F are the incomplete gamma and beta functions.
  std::mt19937_64 rng(23);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int i = 0; i < 200; i++) {
    double x = std::exp(u(rng) * 10 - 4), df = std::exp(u(rng) * 8 - 2);
    double G, H, d;
    ASSERT_EQ(zprobchi(x, df, 0, &P, &Q), 0);
    ASSERT_EQ(zgammai(x / 2, df / 2, &G, &H, &d), 0);
    EXPECT_EQ(P, G);
    EXPECT_EQ(Q, H);
    double n = std::exp(u(rng) * 6 - 1), m = std::exp(u(rng) * 6 - 1), I;
    ASSERT_EQ(zprobf(x, n, m, 0, &P), 0);
    ASSERT_EQ(zbetai(n * x / (n * x + m), n / 2, m / 2, &I, &d), 0);
    EXPECT_NEAR(P, I, 1e-13 * (1 + x));
  }
  // The integrator paths of the non-central t.
  ASSERT_EQ(zprobt(-1, 10, 1, &P), 0);
  EXPECT_NEAR(P, 0.026801856769479546, 1e-14);
  ASSERT_EQ(zprobt(25, 10, 25, &P), 0);
  EXPECT_NEAR(P, 0.44185663711001321, 1e-13);
  ASSERT_EQ(zprobt(1, 10, 1, &P), 0);  // the series
  EXPECT_NEAR(P, 0.49024005139545066, 1e-14);
  EXPECT_EQ(zprobt(-1, 0.3, 1, &P), 1);  // the integrator needs df >= 0.5
  EXPECT_TRUE(wzismiss(P));
}

TEST(ZDistrib, FDistributionFarOutKeepsItsDigits) {
  // A large x puts y = ndf x / (ndf x + ddf) within a few ulps of 1; the beta values come from the
  // complement ddf / (ndf x + ddf), so P keeps double precision with and without non-centrality
  // (references computed with 50 digits).
  struct Case {
    double x, ndf, ddf, nc, ref;
  } cases[] = {
      {1e12, 3, 1, 0, 0.9999992648948061},     {1e14, 3, 1, 0, 0.9999999264894807},
      {1e10, 5, 0.5, 0, 0.9976263000310905},   {1e8, 2, 0.3, 0, 0.9525306058620014},
      {1e12, 3, 1, 2, 0.9999990412935076},     {1e10, 5, 0.5, 1, 0.9975135854020254},
      {1e9, 2, 0.8, 10, 0.9996139271707587},
  };
  for (const auto &c : cases) {
    double P;
    ASSERT_EQ(zprobf(c.x, c.ndf, c.ddf, c.nc, &P), 0) << c.x << " " << c.ndf << " " << c.ddf << " " << c.nc;
    EXPECT_NEAR(P, c.ref, 1e-14) << c.x << " " << c.ndf << " " << c.ddf << " " << c.nc;
  }
}

TEST(ZDistrib, NonCentralTSeriesFarOutKeepsItsDigits) {
  // t² far above df puts t²/(t² + df) within a few ulps of 1: the series' beta values come from the
  // complement df/(t² + df), so P keeps double precision (references computed with 50 digits), stays
  // monotone in t, and the quantile that searches along it finds its point.
  struct Case {
    double t, df, nc, ref;
  } cases[] = {
      {1e4, 1, 2, 0.9998397456296491},
      {3e4, 0.7, 3, 0.9987843577096038},
      {456853.7234, 0.5807438132285985, 5.609049895504835, 0.9989120609186382},
      {1e6, 1, 0.5, 0.9999994432389002},
  };
  for (const auto &c : cases) {
    double P;
    ASSERT_EQ(zprobt(c.t, c.df, c.nc, &P), 0) << c.t << " " << c.df << " " << c.nc;
    EXPECT_NEAR(P, c.ref, 1e-14) << c.t << " " << c.df << " " << c.nc;
  }
  double lo, hi, x;
  ASSERT_EQ(zprobt(456853.2978, 0.5807438132285985, 5.609049895504835, &lo), 0);
  ASSERT_EQ(zprobt(456853.7234, 0.5807438132285985, 5.609049895504835, &hi), 0);
  EXPECT_LT(hi - lo, 1e-9);  // the density there is about 1.3e-9 per unit of t
  EXPECT_GT(hi, lo);
  const double p = 0.9989120578335692;
  ASSERT_EQ(ztinvnc(p, 0.5807438132285985, 5.609049895504835, &x), 0);
  double P;
  ASSERT_EQ(zprobt(x, 0.5807438132285985, 5.609049895504835, &P), 0);
  EXPECT_LE(std::fabs(P - p), 1e-6 * (1 - p));
}

TEST(ZDistrib, NonCentralTIntegratorFindsItsCentre) {
  // The gamma factor of the integrand peaks near df/2: with a few hundred degrees of freedom it is barely
  // above the double range at x = 1, 2 or 4, and with thousands it is zero up to 256. A large negative t
  // makes the normal factor negligible from x = 1 upward and puts the mass near 0. The integration starts
  // from a point whose term the integrator accepts and gives the value (references computed with 50 digits
  // from the Poisson-weighted beta series).
  struct Case {
    double t, df, nc, ref;
  } cases[] = {
      {-1.6659275015475377, 458.872960462373, 0.010625459512600103, 0.047151767206924544},
      {-2.173692692207614, 341.20122558804024, 0.04636655667013834, 0.013523243416853301},
      {-2.409359515979781, 376.57054951791383, 6.1638056211879215, 6.767296986815184e-18},
      {27.24285673532709, 321.73819037685854, 26.423993222504272, 0.7060484589347136},
      {-3.0467670185920137, 458.9656532971165, 0.7174425652557076, 9.064676831128007e-05},
      {-2, 4000, 0.5, 0.0062228165472473194},
      {-2, 10000, 0.5, 0.0062149246155118795},
      {-36.33, 1.0832, 0.0334, 0.006336297119634341},
      {-36, 1, 0.5, 0.004383027622326119},
      {-100, 3, 0.5, 4.017275886825123e-07},
      {-100, 10, 0.5, 2.2690277275897354e-17},
      {-1000, 1, 2, 6.7745998043961845e-06},
      {-1e5, 2, 1, 7.533978333703435e-12},
      {-50, 0.6, 3, 4.2340025078127445e-05},
  };
  for (const auto &c : cases) {
    double P;
    ASSERT_EQ(zprobt(c.t, c.df, c.nc, &P), 0) << c.t << " " << c.df << " " << c.nc;
    EXPECT_NEAR(P, c.ref, 1e-12 * std::min(1.0, 1e3 * c.ref)) << c.t << " " << c.df << " " << c.nc;
  }
}

TEST(ZDistrib, Hypergeometric) {
  double P;
  ASSERT_EQ(zhypgeo(10, 5, 5, 5, &P), 0);
  EXPECT_EQ(P, 1.0);
  ASSERT_EQ(zhypgeo(10, 5, 5, 0, &P), 0);
  EXPECT_NEAR(P, 1.0 / 252, 1e-17);
  EXPECT_EQ(zhypgeo(10, 5, 5, 6, &P), 1);
  EXPECT_TRUE(wzismiss(P));
  ASSERT_EQ(zhypgeo(10.7, 5.2, 5.9, 0.5, &P), 0);  // floored
  EXPECT_NEAR(P, 1.0 / 252, 1e-17);
  struct Bad {
    double N, K, n, x;
  } bad[] = {{0, 0, 0, 0}, {3e9, 1, 1, 0}, {10, -1, 2, 0}, {10, 11, 2, 0}, {10, 2, 11, 0}, {10, 8, 8, 5},
             {kNaN, 1, 1, 0}, {10, 5, 5, kNaN}, {kInf, 1, 1, 0}, {10, 5, 5, -kInf}};
  for (auto b : bad) {
    EXPECT_EQ(zhypgeo(b.N, b.K, b.n, b.x, &P), 1) << b.N << " " << b.K << " " << b.n << " " << b.x;
    EXPECT_EQ(zhypgeo2(b.N, b.K, b.n, b.x, 2.0, &P), 1);
  }
  for (double r : {0.0, -1.0, kNaN, kInf}) EXPECT_EQ(zhypgeo2(10, 5, 5, 2, r, &P), 1) << r;
  // A population at the top of the range ends in bounded time.
  ASSERT_EQ(zhypgeo(2147483647, 1073741823, 1073741823, 536000000, &P), 0);
  EXPECT_GE(P, 0.0);
  ASSERT_EQ(zhypgeo2(2147483647, 1073741823, 1073741823, 100, 1e-3, &P), 0);

  // Against exact sums (populations up to 5000): the log-gamma terms of the starting probability lose
  // about ln Γ(N) ε, the summation a few ulps per term ratio. With odds ratio 1 the extended distribution is
  // the plain one.
  zref::Worst w1, w2, wid;
  for (const auto &r : zref::table("hypgeo")) {
    double N = r[0], K = r[1], n = r[2], x = r[3], odds = r[4], ref = r[5];
    std::string at = zref::args({N, K, n, x, odds});
    double allow = 2e-16 * (64 + 8 * std::lgamma(N + 1));
    double P2;
    ASSERT_EQ(zhypgeo2(N, K, n, x, odds, &P2), 0) << at;
    w2.see(std::fabs(P2 - ref) / (allow * std::max(ref, 1e-300) + 1e-300), at);
    if (odds == 1.0) {
      ASSERT_EQ(zhypgeo(N, K, n, x, &P), 0) << at;
      // The plain form sums one tail and may return its complement: absolute accuracy.
      w1.see(std::fabs(P - ref) / allow, at);
      wid.see(std::fabs(P - P2) / allow, at);
    }
  }
  EXPECT_LE(w1.err, 1.0) << w1.at;
  EXPECT_LE(w2.err, 1.0) << w2.at;
  EXPECT_LE(wid.err, 1.0) << wid.at;
}

TEST(ZDistrib, NonCentralAgainstReference) {
  // The series stop at 1.1e-16 (chi-square, F) and 2e-15 (t) of the correction sum, the integrator at its
  // √ε change with ε = 2e-15; the terms start from the incomplete gamma and beta values and the
  // log-densities, so each is checked to 1e-12 absolute. Chi-square and F add small corrections to a
  // small start value in the lower tail and are checked to 1e-9 relative there too; the t series is
  // Φ(-nc) plus or minus its sum and carries absolute accuracy only.
  struct Kind {
    const char *name;
    int nargs;
  } kinds[] = {{"probchi", 3}, {"probf", 4}, {"probt", 3}};
  for (auto k : kinds) {
    zref::Worst wa, wr;
    int failed = 0, n = 0;
    const bool chi = std::string(k.name) == "probchi", t = std::string(k.name) == "probt";
    for (const auto &r : zref::table(k.name)) {
      double P = 0, Q;
      int32_t st;
      if (chi)
        st = zprobchi(r[0], r[1], r[2], &P, &Q);
      else if (!t)
        st = zprobf(r[0], r[1], r[2], r[3], &P);
      else
        st = zprobt(r[0], r[1], r[2], &P);
      double ref = r[k.nargs];
      std::string at = zref::args({r[0], r[1], r[2], k.nargs == 4 ? r[3] : 0.0});
      n++;
      if (st != 0) {
        // Failures by rule: a start term below the exponential's range, far out in the tails; and for the
        // t integrator (t < 0 < nc, or nc > 20) with tens of thousands of degrees of freedom, whose gamma
        // peak is too narrow for a unit step refined 8 times.
        failed++;
        bool integ = t && ((r[0] < 0 && r[2] > 0) || r[2] > 20);
        EXPECT_TRUE(ref < 1e-20 || ref > 1 - 1e-12 || (integ && r[1] > 100)) << k.name << " " << at << " ref " << ref;
        continue;
      }
      wa.see(std::fabs(P - ref), at);
      if (!t && ref < 0.5 && ref > 1e-280) wr.see(zref::rel(P, ref), at);
    }
    EXPECT_LE(wa.err, 1e-12) << k.name << " " << wa.at;
    EXPECT_LE(wr.err, 1e-9) << k.name << " " << wr.at;
    EXPECT_LT(failed, n / 10) << k.name;
    EXPECT_GT(n, 900) << k.name;
  }
}

TEST(ZDistrib, QuantilesInvertTheirDistributions) {
  std::mt19937_64 rng(2323);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  auto logu = [&](double lo, double hi) { return std::exp(std::log(lo) + u(rng) * (std::log(hi) - std::log(lo))); };
  for (int i = 0; i < 300; i++) {
    double p = u(rng) < 0.3 ? logu(1e-10, 0.5) : u(rng);
    if (p == 0.0) continue;
    double a = logu(0.05, 500), b = logu(0.05, 500), x, I, d;
    std::string at = zref::args({p, a, b});
    // zbetainv stops when |I - p| < 1e-7 p, then takes one more step. Above the median it returns 1 - x of
    // the mirrored problem, so x near 1 carries only absolute accuracy: the density times an ulp of 1.
    // When the quantile lies within an ulp of 1, x is 1 and the last double below 1 must not reach p.
    ASSERT_EQ(zbetainv(p, a, b, &x), 0) << at;
    if (x == 1.0) {
      ASSERT_EQ(zbetai(std::nextafter(1.0, 0.0), a, b, &I, &d), 0);
      EXPECT_LE(I, p * (1 + 1e-7)) << at;
    } else {
      ASSERT_EQ(zbetai(x, a, b, &I, &d), 0);
      EXPECT_LE(std::fabs(I - p), 1e-7 * std::min(p, 1 - p) + 4e-16 * d + 1e-15) << at;
    }
    double q = std::min(p, 0.999);
    double df = logu(0.5, 200), nc = u(rng) < 0.3 ? 0.0 : logu(0.1, 50), P, Q;
    at = zref::args({q, df, nc});
    // zcinvnc and zfinv stop when the distribution is within 1e-6 min(p, 1 - p) (zfinv: 1e-6 p) of p.
    ASSERT_EQ(zcinvnc(q, df, nc, &x), 0) << at;
    ASSERT_EQ(zprobchi(x, df, nc, &P, &Q), 0) << at;
    EXPECT_LE(std::fabs(P - q), 1e-6 * std::min(q, 1 - q)) << at;
    double ddf = logu(1, 200);
    ASSERT_EQ(zfinv(q, df, ddf, nc, &x), 0) << at << ddf;
    ASSERT_EQ(zprobf(x, df, ddf, nc, &P), 0);
    EXPECT_LE(std::fabs(P - q), 1e-6 * q) << at << ddf;
    // ztinvnc: within 1e-6 min(p, 1 - p). Its secant steps start from fixed points; with few degrees of
    // freedom and p far in a tail they reach t so far out that the integrand of the non-central t vanishes
    // at every trial centre (a status 1 by rule), so the sweep keeps df >= 1 and p >= 0.01 there.
    double tnc = u(rng) < 0.3 ? 0.0 : (u(rng) - 0.5) * 10;
    double tdf = std::max(df, 1.0);
    double tp = std::min(std::max(q, 0.01), 0.99);
    at = zref::args({tp, tdf, tnc});
    ASSERT_EQ(ztinvnc(tp, tdf, tnc, &x), 0) << at;
    ASSERT_EQ(zprobt(x, tdf, tnc, &P), 0) << at;
    EXPECT_LE(std::fabs(P - tp), 1e-6 * std::min(tp, 1 - tp)) << at;
  }
}

TEST(ZDistrib, BadArgumentsEndWithAStatus) {
  double x, P, Q, s, l;
  const double bad[] = {kNaN, kInf, -kInf, wzmissval('.'), 1e308, -1e308};
  for (double v : bad) {
    // Each call returns (the loops are bounded); a value must not come back as a success with NaN.
    auto ok = [](int32_t st, const double &r) { return st != 0 || !std::isnan(r); };
    EXPECT_TRUE(ok(zbetainv(v, 2, 3, &x), x)) << v;
    EXPECT_TRUE(ok(zbetainv(0.3, v, 3, &x), x)) << v;
    EXPECT_TRUE(ok(zchiinv(0.3, v, &x), x)) << v;
    EXPECT_TRUE(ok(zcinvnc(0.3, 3, v, &x), x)) << v;
    EXPECT_TRUE(ok(zcinvnc(v, 3, 1, &x), x)) << v;
    EXPECT_TRUE(ok(zfinv(0.3, v, 3, 1, &x), x)) << v;
    EXPECT_TRUE(ok(zfinv(0.3, 3, 3, v, &x), x)) << v;
    EXPECT_TRUE(ok(ztinv(0.3, v, &x), x)) << v;
    EXPECT_TRUE(ok(ztinvnc(0.3, 4, v, &x), x)) << v;
    EXPECT_TRUE(ok(zprobchi(v, 3, 1, &P, &Q), P)) << v;
    EXPECT_TRUE(ok(zprobchi(3, v, 1, &P, &Q), P)) << v;
    EXPECT_TRUE(ok(zprobchi(3, 3, v, &P, &Q), P)) << v;
    EXPECT_TRUE(ok(zprobf(v, 3, 4, 1, &P), P)) << v;
    EXPECT_TRUE(ok(zprobf(2, 3, v, 1, &P), P)) << v;
    EXPECT_TRUE(ok(zprobf(2, 3, 4, v, &P), P)) << v;
    EXPECT_TRUE(ok(zprobt(v, 4, 1, &P), P)) << v;
    EXPECT_TRUE(ok(zprobt(1, v, 1, &P), P)) << v;
    EXPECT_TRUE(ok(zprobt(-1, 4, v, &P), P)) << v;
    EXPECT_TRUE(ok(zprobt(1, 4, v, &P), P)) << v;
    EXPECT_TRUE(ok(znctdist(2, v, 4, 1, &s, &l), s)) << v;
    EXPECT_TRUE(ok(zhypgeo2(100, 30, 40, 10, v, &P), P)) << v;
  }
  EXPECT_EQ(zprobchi(3, 3, 1e300, &P, &Q), 1);  // the start index is beyond 2^31
  EXPECT_EQ(zprobf(2, 3, 4, 1e300, &P), 1);
  ASSERT_EQ(zprobt(kInf, 4, 1, &P), 0);
  EXPECT_EQ(P, 1.0);
  ASSERT_EQ(zprobchi(kInf, 4, 1, &P, &Q), 0);
  EXPECT_EQ(P, 1.0);
}

// Integrands of the integrator tests.
int32_t gauss(double x, void *, double *v) {
  *v = std::exp(-x * x / 2);
  return 0;
}
int32_t expdecay(double x, void *, double *v) {
  *v = std::exp(-x);
  return 0;
}
int32_t invsqrt(double x, void *, double *v) {
  *v = 1.0 / std::sqrt(x);
  return 0;
}
int32_t failing(double x, void *, double *v) {
  *v = x;
  return x > 3 ? 1 : 0;
}
// exp(1000 - x), beyond the double range, reported as a value scaled by 2^-E.
int32_t scaledexp(double x, void *ctx, double *v) {
  zquad_t *q = static_cast<zquad_t *>(ctx);
  double l = 1000.0 - x;
  int32_t e = static_cast<int32_t>(std::floor(l / M_LN2));
  *v = std::exp(l - e * M_LN2);
  q->expnew = e;
  return 0;
}

TEST(ZDistrib, IntegratorModes) {
  zquad_t q;
  double v;
  zquadinit(&q);
  q.eps = 1e-14;
  q.fn = gauss;
  ASSERT_EQ(zquadlog(&q, &v), 0);
  EXPECT_NEAR(v, std::sqrt(2 * M_PI), 1e-13);
  EXPECT_LT(q.nright, 100);

  zquadinit(&q);
  q.mode = 2;
  q.a = 1.0;
  q.centre = 2.0;
  q.eps = 1e-14;
  q.fn = expdecay;
  ASSERT_EQ(zquadlog(&q, &v), 0);
  EXPECT_NEAR(v, std::exp(-1.0), 1e-14);

  zquadinit(&q);
  q.mode = 3;
  q.a = 0.0;
  q.b = 4.0;
  q.centre = 1.0;
  q.eps = 1e-14;
  q.fn = invsqrt;  // singular at the lower end: the transformed grid never reaches it
  ASSERT_EQ(zquadlog(&q, &v), 0);
  EXPECT_NEAR(v, 4.0, 1e-12);

  // A point that lands on an end of the range: a zero term, or an error with the strict flag.
  zquadinit(&q);
  q.mode = 3;
  q.a = 0.0;
  q.b = 1.0;
  q.centre = 0.5;
  q.eps = 1e-14;
  q.h0 = 8.0;  // steps of e^8 reach the ends within a few points
  q.fn = expdecay;
  ASSERT_EQ(zquadlog(&q, &v), 0);
  EXPECT_NEAR(v, 1 - std::exp(-1.0), 1e-12);
  q.strict = 1;
  q.h0 = 200.0;
  EXPECT_EQ(zquadlog(&q, &v), 1);

  // An integrand failure, a refinement limit of 0, bad parameters.
  zquadinit(&q);
  q.fn = failing;
  EXPECT_EQ(zquadlog(&q, &v), 1);
  zquadinit(&q);
  q.fn = gauss;
  q.maxref = 0;
  EXPECT_EQ(zquadlog(&q, &v), 1);
  zquadinit(&q);
  EXPECT_EQ(zquadlog(&q, &v), 1);  // no integrand
  zquadinit(&q);
  q.fn = gauss;
  q.mode = 3;
  q.a = 1.0;
  q.b = 1.0;
  EXPECT_EQ(zquadlog(&q, &v), 1);
  q.mode = 1;
  q.eps = kNaN;
  EXPECT_EQ(zquadlog(&q, &v), 1);
  // Mode 2 with a step that leaves the double range.
  zquadinit(&q);
  q.mode = 2;
  q.fn = invsqrt;
  q.centre = 1.0;
  q.h0 = 100.0;
  EXPECT_EQ(zquadlog(&q, &v), 1);

  // Scaled mode: the result is the logarithm to the base plus the exponent.
  zquadinit(&q);
  q.mode = 2;
  q.a = 0.0;
  q.centre = 1.0;
  q.eps = 1e-14;
  q.scaled = 1;
  q.base = 2.0;
  q.fn = scaledexp;
  q.ctx = &q;
  ASSERT_EQ(zquadlog(&q, &v), 0);
  EXPECT_NEAR(v, 1000.0 / M_LN2, 1e-10);  // log2 of the integral e^1000
}

}  // namespace
