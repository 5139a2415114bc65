// Financial, probability, quantile and random-number WHERE functions through whfncall: the argument checks
// with their marked slots, the kernels' failures turned into missing results, and RANUNI's streams kept per
// call record.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "qvutil.h"
#include "whcall.h"
#include "whfn.h"
#include "zspecial.h"

using namespace whtest;

namespace {

TEST(WhFnProb, Financial) {
  const NumCase cases[] = {
      {"COMPOUND", {100, M, 0.05, 2}, 110.25, 0, -1, 1e-10},
      {"COMPOUND", {100, 110.25, M, M}, M, 1},
      {"COMPOUND", {100, 110.25, 0.05, 2}, M, 1},
      {"MORT", {M, M, 0.05, 2}, M, 256},
      {"MORT", {1000, M, 0.0, 4}, 250, 0, -1, 1e-9},
      {"SAVING", {M, 100, 0.0, 2}, 200, 0, -1, 1e-9},
      {"SAVING", {1, 2, 3, 4}, M, 256},
      {"DACCTAB", {3, 1000, 0.5, 0.3}, M, 256},
      {"DACCTAB", {1.5, 1000, 0.5, 0.3}, 650, 0, -1, 1e-9},
      {"DACCTAB", {0.0, 1000, 0.5}, 0, 0},
      {"DACCTAB", {1, 1000, M}, M, 256},
      {"DACCSL", {1, 1000, 10}, 100, 0, -1, 1e-9},
      {"DEPSL", {1, 1000, 10}, 100, 0, -1, 1e-9},
      {"DEPTAB", {M, 1000, 0.5}, M, 256, 0},
      {"DEPTAB", {1, M, 0.5}, M, 256, 1},
      {"DEPTAB", {1, 1000, 0.5, M}, M, 256, 3},
      {"DEPTAB", {2, 1000, 0.5, 0.3}, 300, 0, -1, 1e-9},
      {"IRR", {1, -100, 110}, 10, 0, -1, 1e-9},
      {"INTRR", {1, -100, 110}, 0.1, 0, -1, 1e-11},
      {"IRR", {-1, -100, 110}, M, 256, 0},
      {"IRR", {M, -100, 110}, M, 256, 0},
      {"IRR", {0.0, -100, M}, M, 1},
      {"NPV", {10, 1, -100, 110}, 0, 0, -1, 1e-9},
      {"NETPV", {0.1, 1, -100, 110}, 0, 0, -1, 1e-9},
      {"NPV", {M, 1, -100, 110}, M, 1},
      {"NPV", {0.0, 1, -100, M}, M, 1},
      {"NPV", {10, -1, -100, 110}, M, 256, 1},
  };
  for (const NumCase &c : cases) check(c);
  // NPV with a percentage and NETPV with the fraction agree.
  EXPECT_EQ(call("NPV", {10, 1, -100, 50, 70}).num, call("NETPV", {0.1, 1, -100, 50, 70}).num);
  // The depreciation kernels' negative statuses name the argument.
  R r = call("DACCDB", {1, 1000, 10, -2});
  EXPECT_EQ(r.status, 256);
  EXPECT_EQ(r.marked(), 3);
  r = call("DEPSYD", {1, 1000, 0.0});
  EXPECT_EQ(r.status, 256);
  EXPECT_EQ(r.marked(), 2);
}

TEST(WhFnProb, Probabilities) {
  const NumCase cases[] = {
      {"PROBNORM", {0.0}, 0.5, 0},
      {"PROBNORM", {-1.959963984540054}, 0.025, 0, -1, 1e-15},
      {"PROBNORM", {M}, M, 1},
      {"PROBIT", {0.0}, M, 256},
      {"PROBIT", {1}, M, 256},
      {"PROBIT", {0.5}, 0, 0, -1, 1e-15},
      {"PROBBNML", {0.5, 10, 10}, 1, 0},
      {"PROBBNML", {0.5, 10, 11}, M, 256, 2},
      {"PROBBNML", {0.5, 10.5, 3}, M, 256, 1},
      {"PROBBNML", {1.5, 10, 3}, M, 256, 0},
      {"PROBBNML", {0.5, 2, 1}, 0.75, 0, -1, 1e-14},
      {"PROBBNML", {0.5, M, 1}, M, 1},
      {"PROBNEGB", {0.5, 1, 0.0}, 0.5, 0, -1, 1e-14},
      {"PROBNEGB", {0.5, 1, 0.5}, M, 256, 2},
      {"POISSON", {2, 3.0000000000001}, 0.857123460498547, 0, -1, 1e-12},
      {"POISSON", {2, 3}, 0.857123460498547, 0, -1, 1e-12},
      {"POISSON", {2, 3.2}, M, 256, 1},
      {"POISSON", {-2, 3}, M, 256, 0},
      {"PROBGAM", {1, 1}, 1 - std::exp(-1.0), 0, -1, 1e-14},
      {"PROBGAM", {1, 0.0}, M, 256, 1},
      {"PROBBETA", {0.5, 2, 2}, 0.5, 0, -1, 1e-14},
      {"PROBBETA", {1.5, 2, 2}, M, 256, 0},
      {"PROBBETA", {0.5, 2, 0.0}, M, 256, 2},
      {"PROBCHI", {2, 2}, 1 - std::exp(-1.0), 0, -1, 1e-12},
      {"PROBCHI", {2, 2, -1}, M, 256, 2},
      {"PROBF", {1, 5, 5}, 0.5, 0, -1, 1e-12},
      {"PROBF", {1, 5, 5, -1}, M, 256, 3},
      {"PROBT", {0.0, 5}, 0.5, 0, -1, 1e-14},
      {"PROBT", {0.0, 0.0}, M, 256, 1},
      {"PROBHYPR", {10, 5.5, 3, 1}, M, 256, 1},
      {"PROBHYPR", {10.5, 5.5, 3, 1.5}, M, 256, 3},
      {"PROBHYPR", {10, 5, 3, 3}, 1, 0, -1, 1e-14},
      {"PROBHYPR", {10, 5, 3, M}, M, 1},
  };
  for (const NumCase &c : cases) check(c);
}

TEST(WhFnProb, Quantiles) {
  const NumCase cases[] = {
      {"TINV", {0.0, 5}, M, 256, 0},
      {"TINV", {0.5, 5}, 0, 0, -1, 1e-12},
      {"TINV", {0.5, 0.0}, M, 256, 1},
      {"CINV", {0.0, 5}, 0, 0},
      {"CINV", {1, 5}, M, 256, 0},
      {"CINV", {0.5, 5, -1}, M, 256, 2},
      {"GAMINV", {0.5, 1}, 0.6931471805599453, 0, -1, 1e-6},
      {"GAMINV", {1, 1}, M, 256, 0},
      {"GAMINV", {0.5, 0.0}, M, 256, 1},
      {"BETAINV", {0.5, 2, 2}, 0.5, 0, -1, 1e-10},
      {"BETAINV", {0.5, 2, -2}, M, 256, 2},
      {"FINV", {0.5, 5, 5}, 1, 0, -1, 1e-8},
      {"FINV", {0.5, 5, 5, -1}, M, 256, 3},
      {"FINV", {M, 5, 5}, M, 1},
  };
  for (const NumCase &c : cases) check(c);
}

// RANUNI through nodes like the evaluator's: each node's stream starts from its own first seed and goes on,
// two nodes do not disturb each other, and a fresh node with the same seed repeats the sequence.
TEST(WhFnProb, RanuniStreams) {
  auto draw = [](Node &n, double seed) { return n.call({seed}).num; };
  Node a("RANUNI", 1), b("RANUNI", 1);
  std::vector<double> sa, sb;
  for (int i = 0; i < 50; i++) {
    sa.push_back(draw(a, 123));
    sb.push_back(draw(b, 456));
    // Interleaved calls of the other node do not touch this one.
    EXPECT_GT(sa.back(), 0.0);
    EXPECT_LT(sa.back(), 1.0);
  }
  EXPECT_NE(sa, sb);
  EXPECT_NE(sa[0], sa[1]);
  EXPECT_EQ(a.rec().streamflags & 1, 1);
  EXPECT_NE(a.rec().streamflags & static_cast<int32_t>(0x80000000u), 0);
  // A fresh node seeded alike repeats the stream; the seed is read only at its first call.
  Node c("RANUNI", 1);
  std::vector<double> sc;
  sc.push_back(draw(c, 123));
  for (int i = 1; i < 50; i++) sc.push_back(draw(c, 999));
  EXPECT_EQ(sa, sc);
  // Seeds that count as 0 take the clock: the stream starts without bit 31.
  for (double seed : {0.0, M, 1.5, 3e9, -7.0}) {
    Node z("RANUNI", 1);
    double v = draw(z, seed);
    EXPECT_GT(v, 0.0);
    EXPECT_LT(v, 1.0);
    EXPECT_EQ(z.rec().streamflags, 1) << seed;
  }
}

// The seed 2147483647 is the generator's modulus itself: taken as the state, every step from it gives 0, a value
// outside (0, 1), and leaves a state of 0. It counts as 0 like the seeds above it; the seed below it is a seed.
TEST(WhFnProb, RanuniSeedOfTheModulus) {
  Node z("RANUNI", 1);
  for (int i = 0; i < 3; i++) {
    double v = z.call({2147483647.0}).num;
    EXPECT_GT(v, 0.0) << i;
    EXPECT_LT(v, 1.0) << i;
  }
  EXPECT_EQ(z.rec().streamflags, 1);
  Node n("RANUNI", 1);
  double v = n.call({2147483646.0}).num;
  EXPECT_GT(v, 0.0);
  EXPECT_LT(v, 1.0);
  EXPECT_NE(n.rec().streamflags & static_cast<int32_t>(0x80000000u), 0);
  // The call routine in a record of another kind: the variable holding the modulus restarts from the clock.
  Node r("RANUNI$", 2);
  r.rec().kind = 0;
  r.call({2147483647.0, 0.0});
  double x = *static_cast<double *>(r.rec().slots[1].value);
  EXPECT_GT(x, 0.0);
  EXPECT_LT(x, 1.0);
}

// The clock seed of a seed that counts as 0: the clock reads whole seconds, so for one second in every 864 the
// hundredths are a multiple of 86400. That remainder would start a stream that gives 0 and never leaves 0; the
// seed is a state the generator can step from at every clock reading.
TEST(WhFnProb, RanuniClockSeedIsNeverZero) {
  for (double t : {0.0, 864.0, 864.0 * 2114000, 864.0 * 2114001, -864.0, 1.0, 863.0, 865.0, 2114000.0 * 864 + 1}) {
    int64_t s = whclockseed(t);
    EXPECT_GE(s, 1) << t;
    EXPECT_LE(s, 86400) << t;
    auto state = static_cast<int32_t>(s);
    double v = qvranuni(&state);
    EXPECT_GT(v, 0.0) << t;
    EXPECT_LT(v, 1.0) << t;
    EXPECT_NE(state, 0) << t;
  }
  // Every other reading keeps its remainder.
  EXPECT_EQ(whclockseed(1.0), 100);
  EXPECT_EQ(whclockseed(865.0), 100);
  EXPECT_EQ(whclockseed(863.0), 86300);
}

TEST(WhFnProb, RanuniCallRoutineContinuesTheVariable) {
  // A record of another kind: the seed variable carries the state, the value goes into x.
  Node n("RANUNI$", 2);
  n.rec().kind = 0;
  wh_callrec_t &rec = n.rec();
  n.call({123, 0.0});
  double seed = *static_cast<double *>(rec.slots[0].value);
  double x = *static_cast<double *>(rec.slots[1].value);
  Node k("RANUNI", 1);
  EXPECT_EQ(x, k.call({123}).num);  // the same first step as a node seeded alike
  n.call({seed, 0.0});
  EXPECT_EQ(*static_cast<double *>(rec.slots[1].value), k.call({123}).num);
  // In a record of kind 1 the call routine acts as RANUNI and writes the result place.
  Node r("RANUNI$", 2);
  R first = r.call({123, 0.0});
  EXPECT_EQ(first.num, Node("RANUNI", 1).call({123}).num);
}

}  // namespace
