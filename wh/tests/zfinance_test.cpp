// Financial kernels: the documented cases, the solved-for quantity round-tripping, the failure statuses
// (the mortgage rate that does not converge included), and NaN, infinite and huge arguments.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "wznum.h"
#include "zfinance.h"

namespace {

// NaN and infinity go in as bad arguments. M, the missing value, also marks the quantity a kernel
// has to solve for, so it sits in the argument that the solve selector names.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
const double M = wzmissval('.');

// Callback through which the kernels read a rate or cash flow; ctx must point to a vector of
// doubles. The index starts at 0 and operator[] does no range check, so a kernel may read only as
// many entries as the vector holds.
double flows(int32_t i, void *ctx) { return (*static_cast<std::vector<double> *>(ctx))[i]; }

// The fifth argument selects the unknown: 1 the amount, 2 the future value, 3 the rate, 4 the
// number of periods. The first four calls solve the same relation, 100 × 1.1² = 121, each for
// another of its members.
TEST(ZFinance, CompoundInterest) {
  int32_t st;
  EXPECT_NEAR(zcmpnd(100, M, 0.1, 2, 2, &st), 121.0, 1e-12);
  EXPECT_EQ(st, 0);
  EXPECT_NEAR(zcmpnd(M, 121, 0.1, 2, 1, &st), 100.0, 1e-12);
  EXPECT_NEAR(zcmpnd(100, 121, M, 2, 3, &st), 0.1, 1e-14);
  EXPECT_NEAR(zcmpnd(100, 121, 0.1, M, 4, &st), 2.0, 1e-14);
  // Rows that have no usable answer. At a rate of 0 or below, 100 does not grow to 121 in a
  // positive number of periods; 1.1 to the power 1e300 overflows, and so does the quotient 1e300 /
  // 1e-300; 9 selects no quantity.
  struct Bad {
    double a, f, r, n;
    int32_t which;
  } bad[] = {{100, 121, 0.0, M, 4},  {100, 121, -0.05, M, 4}, {100, M, -1.0, 2, 2}, {M, 121, -1, 2, 1},
             {100, M, 0.1, -1, 2},   {M, -1, 0.1, 2, 1},      {0, 121, M, 2, 3},    {100, 121, M, 0, 3},
             {100, M, kNaN, 2, 2},   {100, M, 0.1, kInf, 2},  {100, 121, 0.1, 2, 9}, {100, M, 0.1, 1e300, 2},
             {1e-300, 1e300, M, 1e-150, 3}};
  for (auto b : bad) {
    double v = zcmpnd(b.a, b.f, b.r, b.n, b.which, &st);
    // A failure has two signs, and both are required: status 1 and a missing result.
    EXPECT_EQ(st, 1) << b.a << " " << b.f << " " << b.r << " " << b.n << " " << b.which;
    EXPECT_TRUE(wzismiss(v));
  }
}

TEST(ZFinance, Mortgage) {
  int32_t st;
  // The level payment is 50000 × 0.01 / (1 - 1.01^-360), about 514.31. It is kept in p and fed
  // back below to recover the amount, the number of payments and the rate.
  double p = zmort(50000, M, 0.01, 360, 2, &st);
  EXPECT_EQ(st, 0);
  EXPECT_NEAR(p, 514.3062985, 1e-6);
  // At rate 0 the annuity formula becomes 0/0, so the payment has to be the plain quotient 50000 /
  // 360.
  EXPECT_NEAR(zmort(50000, M, 0.0, 360, 2, &st), 50000.0 / 360, 1e-12);
  EXPECT_NEAR(zmort(M, p, 0.01, 360, 1, &st), 50000.0, 1e-8);
  EXPECT_NEAR(zmort(50000, p, 0.01, M, 4, &st), 360.0, 1e-8);
  double r = zmort(50000, p, M, 360, 3, &st);
  EXPECT_EQ(st, 0);
  EXPECT_NEAR(r, 0.01, 1e-9);
  // 360 payments of 100 repay exactly 36000, so no interest is left and the rate must be exactly
  // 0, with status 0.
  EXPECT_EQ(zmort(36000, 100, M, 360, 3, &st), 0.0);  // a rate of 0
  EXPECT_EQ(st, 0);
  // The first period's interest is 50000 × 0.01 = 500. A payment of 400 lets the debt grow, so no
  // number of payments repays it, and this case has a status of its own.
  zmort(50000, 400, 0.01, M, 4, &st);  // the payment does not cover the interest
  EXPECT_EQ(st, 4);
  // An amount of 0 is reported as 3 when solving for the number of payments and as 2 when solving
  // for the rate.
  zmort(0, 400, 0.01, M, 4, &st);
  EXPECT_EQ(st, 3);
  zmort(0, 400, M, 360, 3, &st);
  EXPECT_EQ(st, 2);
  // A rate of -1 makes the growth factor 1 + r zero, which has no negative power.
  zmort(M, 400, -1.0, 360, 1, &st);
  EXPECT_EQ(st, 1);
  zmort(50000, M, 0.01, 0, 2, &st);
  EXPECT_EQ(st, 1);
  // Payments far below the amount: the rate iteration runs to its limit. That is a failure (status 1 and
  // the missing value), not a rate of 0.
  double v = zmort(1e6, 1e-3, M, 2, 3, &st);
  EXPECT_EQ(st, 1);
  EXPECT_TRUE(wzismiss(v));
  v = zmort(1, 1, 1, 1, 7, &st);  // an unknown quantity to solve for
  EXPECT_EQ(st, 1);
  EXPECT_TRUE(wzismiss(v));
  for (double bad : {kNaN, kInf, -kInf}) {
    // The comma operator finishes the call before st is read. The check is for a nonzero status
    // because the code depends on which quantity is solved for.
    EXPECT_NE((zmort(bad, M, 0.01, 360, 2, &st), st), 0);
    EXPECT_NE((zmort(50000, bad, M, 360, 3, &st), st), 0);
    EXPECT_NE((zmort(50000, 500, M, bad, 3, &st), st), 0);
    EXPECT_NE((zmort(M, 500, bad, 360, 1, &st), st), 0);
  }
  // The growth factor is 0.1, and 0.1 to the power -1000000 is far beyond the double range.
  EXPECT_EQ((zmort(M, 500, -0.9, 1e6, 1, &st), st), 1);  // the annuity factor overflows
}

TEST(ZFinance, Saving) {
  int32_t st;
  double f = zsaving(M, 100, 0.05, 10, 1, &st);
  EXPECT_EQ(st, 0);
  // Payments fall at the start of each period, so even the tenth earns interest once: 100 × (1.05
  // + 1.05² + ... + 1.05^10), about 1320.68. The closed form has 1.05^11 for that reason.
  EXPECT_NEAR(f, 100 * (std::pow(1.05, 11) - 1.05) / 0.05, 1e-9);
  EXPECT_NEAR(zsaving(f, M, 0.05, 10, 2, &st), 100.0, 1e-10);
  EXPECT_NEAR(zsaving(f, 100, M, 10, 3, &st), 0.05, 1e-9);
  EXPECT_NEAR(zsaving(f, 100, 0.05, M, 4, &st), 10.0, 1e-10);
  EXPECT_EQ(zsaving(M, 100, 0.0, 10, 1, &st), 1000.0);
  EXPECT_EQ(st, 0);
  zsaving(1000, 100, 0.0, M, 4, &st);  // no zero-rate case when solving for the payments
  EXPECT_EQ(st, 1);
  zsaving(1000, 100, M, 1e300, 3, &st);
  EXPECT_EQ(st, 1);
  for (double bad : {kNaN, kInf}) {
    EXPECT_EQ((zsaving(M, bad, 0.05, 10, 1, &st), st), 1);
    EXPECT_EQ((zsaving(1000, bad, M, 10, 3, &st), st), 1);
    EXPECT_EQ((zsaving(1000, 100, M, bad, 3, &st), st), 1);
    EXPECT_EQ((zsaving(bad, 100, 0.05, M, 4, &st), st), 1);
  }
  EXPECT_EQ((zsaving(1, 1, 1, 1, 0, &st), st), 1);
}

TEST(ZFinance, Depreciation) {
  int32_t st;
  // Declining balance at factor 2 over 10 periods takes 20% of what is left: 200, 160 and 128,
  // together 488. Sum of the years' digits over 4 periods divides by 10, so the first period gets
  // 4/10. Straight line at period 10.5 covers 9.5 to 10.5, and only half of that lies within the
  // life: 50.
  struct Case {
    const char *what;
    double got, want;
  } cases[] = {
      {"daccsl", zdaccsl(3, 1000, 10, &st), 300},       {"depsl 10.5", zdepsl(10.5, 1000, 10, &st), 50},
      {"depsl 11", zdepsl(11, 1000, 10, &st), 0},        {"daccsl past life", zdaccsl(12, 1000, 10, &st), 1000},
      {"daccdb", zdaccdb(3, 1000, 10, 2, &st), 488},    {"depdb", zdepdb(1, 1000, 10, 2, &st), 200},
      {"depdb 2", zdepdb(2, 1000, 10, 2, &st), 160},    {"daccsyd", zdaccsyd(1, 1000, 4, &st), 400},
      {"depsyd", zdepsyd(4, 1000, 4, &st), 100},        {"depsyd 2", zdepsyd(2, 1000, 4, &st), 300},
      {"daccdbsl", zdaccdbsl(3, 1000, 10, 2, &st), 488}, {"daccdbsl life", zdaccdbsl(10, 1000, 10, 2, &st), 1000},
      {"depdbsl last", zdepdbsl(10, 1000, 5, 2, &st), 0}, {"period 0", zdaccdb(0, 1000, 10, 2, &st), 0},
      {"negative period", zdepsyd(-1, 1000, 4, &st), 0},
      // The first half period at a rate factor equal to the life: (1 - q)^0 is 1, also for q = 1.
      {"daccdb q=1", zdaccdb(0.5, 1000, 2, 2, &st), 500},
  };
  for (auto c : cases) EXPECT_NEAR(c.got, c.want, 1e-9) << c.what;
  // Straight-line switch: the remaining value is spread evenly once straight line gives more.
  double total = 0;
  // With a life of 5 and factor 2 the rate is 40%: 400, 240 and 144 leave 216. In period 4
  // straight line gives 216 / 2 = 108 against 86.4, so the method switches and periods 4 and 5
  // both get 108.
  for (int p = 1; p <= 5; p++) {
    total += zdepdbsl(p, 1000, 5, 2, &st);
    ASSERT_EQ(st, 0);
  }
  EXPECT_NEAR(total, 1000, 1e-9);
  EXPECT_NEAR(zdepdbsl(4, 1000, 5, 2, &st), zdepdbsl(5, 1000, 5, 2, &st), 1e-9);

  // The status is minus the position of the refused argument: -1 period, -2 value, -3 life, -4
  // rate. Braced initializers run from left to right, so each row copies its own st before the
  // next call overwrites it.
  struct Bad {
    const char *what;
    int32_t got, want;
  } bad[] = {
      {"dbsl fractional period", (zdaccdbsl(2.5, 1000, 10, 2, &st), st), -1},
      {"dbsl fractional life", (zdaccdbsl(2, 1000, 10.5, 2, &st), st), -3},
      {"dbsl rate", (zdaccdbsl(2, 1000, 10, 0, &st), st), -4},
      {"sl missing period", (zdaccsl(M, 1000, 10, &st), st), -1},
      {"sl missing value", (zdepsl(1, M, 10, &st), st), -2},
      {"sl zero life", (zdepsl(1, 1000, 0, &st), st), -3},
      {"db rate", (zdepdb(1, 1000, 10, -2, &st), st), -4},
      {"db life", (zdaccdb(1, 1000, 1e300, 2, &st), st), -3},
      {"syd value", (zdaccsyd(1, 1e300, 10, &st), st), -2},
      {"syd life", (zdepsyd(1, 1000, 1e200, &st), st), -3},
      {"NaN period", (zdepsyd(kNaN, 1000, 4, &st), st), -1},
      {"infinite value", (zdaccsl(1, kInf, 4, &st), st), -2},
      {"infinite rate", (zdaccdb(1, 1000, 4, kInf, &st), st), -4},
      {"NaN life", (zdaccdbsl(1, 1000, kNaN, 2, &st), st), -3},
  };
  for (auto b : bad) EXPECT_EQ(b.got, b.want) << b.what;
}

TEST(ZFinance, DepreciationTable) {
  int32_t st;
  std::vector<double> r3{0.5, 0.3, 0.2}, r2{0.6, 0.6}, bad{0.5, 1.5}, nan{0.5, kNaN};
  EXPECT_NEAR(zdeptab(1, 1000, 3, flows, &r3, &st), 500, 1e-9);
  EXPECT_EQ(st, 0);
  // Period 2.5 covers 1.5 to 2.5, half of the second rate and half of the third: (0.15 + 0.10) ×
  // 1000 = 250.
  EXPECT_NEAR(zdeptab(2.5, 1000, 3, flows, &r3, &st), 250, 1e-9);
  EXPECT_EQ(zdeptab(4, 1000, 3, flows, &r3, &st), 0.0);
  zdeptab(1, 1000, 2, flows, &r2, &st);
  EXPECT_EQ(st, 1);  // the rates up to period 2 sum above 1
  // Half a period reaches only the first rate, 0.6 × 0.5 × 1000 = 300, so it succeeds although the
  // two rates add up to 1.2.
  EXPECT_NEAR(zdeptab(0.5, 1000, 2, flows, &r2, &st), 300, 1e-9);
  EXPECT_EQ(st, 0);
  // The second rate is out of range here and NaN in the next call. Both fail although period 1
  // takes its amount from the first rate, 0.5.
  zdeptab(1, 1000, 2, flows, &bad, &st);
  EXPECT_EQ(st, 1);
  zdeptab(1, 1000, 2, flows, &nan, &st);
  EXPECT_EQ(st, 1);
  zdeptab(kNaN, 1000, 3, flows, &r3, &st);
  EXPECT_EQ(st, 1);
}

TEST(ZFinance, PresentValueAndRateOfReturn) {
  int32_t st;
  std::vector<double> c{-100, 50, 60, 70};
  // The first flow is not discounted. The second argument sets the compounding: 1 divides by 1 + r
  // per period, and 0 compounds continuously, with factors exp(-r), exp(-2r) and so on.
  EXPECT_NEAR(znpv(0, 1, 4, flows, &c, &st), 80, 1e-12);
  EXPECT_NEAR(znpv(0.1, 1, 4, flows, &c, &st), -100 + 50 / 1.1 + 60 / 1.21 + 70 / 1.331, 1e-10);
  EXPECT_NEAR(znpv(0.1, 0, 4, flows, &c, &st), -100 + 50 * std::exp(-0.1) + 60 * std::exp(-0.2) + 70 * std::exp(-0.3),
              1e-10);
  // A missing flow adds nothing but keeps its place, so the 10 is still discounted by one period.
  std::vector<double> gap{M, 10, M};
  EXPECT_NEAR(znpv(0.1, 1, 3, flows, &gap, &st), 10 / 1.1, 1e-12);
  std::vector<double> none{M, M};
  // With no flow present the value is missing, yet the status stays 0: this is not an error.
  EXPECT_TRUE(wzismiss(znpv(0.1, 1, 2, flows, &none, &st)));
  EXPECT_EQ(st, 0);
  for (double r : {-0.1, 710.0, kNaN, M}) {
    znpv(r, 1, 4, flows, &c, &st);
    EXPECT_EQ(st, 1) << r;
  }
  znpv(0.1, -1, 4, flows, &c, &st);
  EXPECT_EQ(st, 1);
  // 1e200 is a finite double and is still refused as a flow.
  std::vector<double> huge{1e200, 1};
  znpv(0.1, 1, 2, flows, &huge, &st);
  EXPECT_EQ(st, 1);
  std::vector<double> nanflow{1, kNaN};
  znpv(0.1, 1, 2, flows, &nanflow, &st);
  EXPECT_EQ(st, 1);

  // 110 / 1.1 = 100 makes the rate of a 0.1. The leading zero in b shifts both flows by one period
  // and leaves the rate unchanged. In d only 90 comes back for 100, so the rate is -0.1 and the
  // discount factor 1 / 0.9 exceeds 1.
  std::vector<double> a{-100, 110}, b{0, -100, 110}, d{-100, 90};
  EXPECT_NEAR(zirr(1, 2, flows, &a, &st), 0.1, 1e-7);
  EXPECT_EQ(st, 0);
  EXPECT_NEAR(zirr(1, 3, flows, &b, &st), 0.1, 1e-7);
  EXPECT_NEAR(zirr(1, 2, flows, &d, &st), -0.1, 1e-7);  // through the second phase, v above 1
  EXPECT_NEAR(zirr(0, 2, flows, &a, &st), std::log(1.1), 1e-7);
  // Near this rate, about 0.34, the value changes by roughly 140 per unit of rate, so an error of
  // 1e-7 in the rate shows up as about 1.4e-5; hence the wider tolerance.
  EXPECT_NEAR(znpv(zirr(1, 4, flows, &c, &st), 1, 4, flows, &c, &st), 0.0, 1e-4);
  std::vector<double> one{0, 0, -100}, zero{0, 0, 0};
  zirr(1, 3, flows, &one, &st);
  EXPECT_EQ(st, 1);  // a single flow from the first that counts
  zirr(1, 3, flows, &zero, &st);
  EXPECT_EQ(st, 1);
  zirr(-1, 2, flows, &a, &st);
  EXPECT_EQ(st, 1);
  zirr(1, 1, flows, &a, &st);
  EXPECT_EQ(st, 1);
  // The vector holds two flows, so this count has to be refused before the callback is asked for a
  // third.
  zirr(1, 40000, flows, &a, &st);
  EXPECT_EQ(st, 1);
  zirr(kNaN, 2, flows, &a, &st);
  EXPECT_EQ(st, 1);
  std::vector<double> positive{100, 110}, nanirr{-100, kNaN}, inf{-100, kInf};
  zirr(1, 2, flows, &positive, &st);
  EXPECT_EQ(st, 1);  // no rate makes the value 0
  zirr(1, 2, flows, &nanirr, &st);
  EXPECT_EQ(st, 1);
  zirr(1, 2, flows, &inf, &st);
  EXPECT_EQ(st, 1);
}

}  // namespace
