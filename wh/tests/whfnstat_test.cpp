// Descriptive statistics WHERE functions through whfncall: missing values left out, the shifted mean,
// the moments bit-exact, ORDINAL with missing values ordering first and with 32,000 arguments, and the
// derivative statistics over (derivative, value) pairs.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "whcall.h"

using namespace whtest;

namespace {

TEST(WhFnStat, Summaries) {
  const NumCase cases[] = {
      {"MEAN", {1, M, 3}, 2, 0},
      {"MEAN", {M, M}, M, 1},
      {"N", {M, 5}, 1, 0},
      {"NMISS", {M, 5}, 1, 0},
      {"N", {M, M}, 0, 0},
      {"SUM", {1.5, M, 2.5}, 4, 0},
      {"SUM", {M}, M, 1},
      {"MAX", {-DBL_MAX, M}, M, 1},
      {"MAX", {M, M}, M, 1},
      {"MAX", {1, 7, 3, M, 2, 6, 5}, 7, 0},
      {"MIN", {5, 3, M}, 3, 0},
      {"MIN", {DBL_MAX, M}, M, 1},
      {"RANGE", {5, M, -1, 2}, 6, 0},
      {"RANGE", {M, M}, M, 1},
      {"USS", {1, 2, M}, 5, 0},
      {"CSS", {1, 2, 3, 4}, 5, 0},
      {"CSS", {M, M}, M, 1},
      {"VAR", {4, M}, M, 1},
      {"VAR", {1, 2, 3, 4}, 1.6666666666666667, 0},
      {"STD", {1, 2, 3, 4}, std::sqrt(5.0 / 3.0), 0},
      {"STDERR", {1, 2, 3, 4}, std::sqrt(5.0 / 3.0 / 4.0), 0},
      {"CV", {-1, 1}, M, 1},
      {"CV", {1, 3}, 100.0 / 2.0 * std::sqrt(2.0), 0},
      {"SKEWNESS", {2, 2, 2}, M, 256},
      {"SKEWNESS", {1, 2}, M, 1},
      {"SKEWNESS", {1, 2, 3}, 0, 0},
      {"SKEWNESS", {1, 2, 10}, 1.6523167403329906, 0, -1, 1e-14},
      {"KURTOSIS", {1, 2, 3, M}, M, 1},
      {"KURTOSIS", {5, 5, 5, 5}, M, 256},
      {"KURTOSIS", {1, 2, 3, 4}, -1.2, 0, -1, 1e-14},
      {"FNONMISS", {M, M, 4, 5}, 4, 0},
      {"FNONMISS", {M, M}, M, 1},
  };
  for (const NumCase &c : cases) check(c);
  // The shift keeps the mean of large nearby values exact.
  EXPECT_EQ(call("MEAN", {1e15 + 1, 1e15 + 2, 1e15 + 3}).num, 1e15 + 2);
  EXPECT_EQ(call("VAR", {1e9 + 1, 1e9 + 2, 1e9 + 3, 1e9 + 4}).num, 1.6666666666666667);
}

// Values spread over more than the double range: the differences from the shift overflow, while the mean
// itself is a double and is what MEAN gives.
TEST(WhFnStat, MeanOfValuesSpreadOverTheWholeRange) {
  const NumCase cases[] = {
      {"MEAN", {1.7e308, -1.7e308}, 0, 0},
      {"MEAN", {-1.7e308, 1.7e308}, 0, 0},
      {"MEAN", {1.6e308, 1.6e308, M, -1.6e308}, 1.6e308 / 3, 0, -1, 1e293},
      {"MEAN", {1.7e308, 1.7e308, 1.7e308, -1.7e308}, 0.85e308, 0, -1, 1e293},
      {"MEAN", {-DBL_MAX, DBL_MAX, DBL_MAX, DBL_MAX, DBL_MAX}, 0.6 * DBL_MAX, 0, -1, 1e294},
  };
  for (const NumCase &c : cases) check(c);
}

TEST(WhFnStat, Ordinal) {
  const NumCase cases[] = {
      {"ORDINAL", {2, 7, M, 3}, 3, 0},
      {"ORDINAL", {1, 7, M, 3}, M, 0},
      {"ORDINAL", {2.9, 7, M, 3}, 3, 0},
      {"ORDINAL", {3.5, 7, M, 3}, M, 257, 0},  // above m before truncation
      {"ORDINAL", {0.0, 1, 2}, M, 257, 0},
      {"ORDINAL", {4, 1, 2, 3}, M, 257, 0},
      {"ORDINAL", {M, 1, 2}, M, 257, 0},
      {"ORDINAL", {32767, 1, 2}, M, 257, 0},
      // A NaN that is not a missing value (a native double literal of a stored tree can hold one).
      {"ORDINAL", {std::numeric_limits<double>::quiet_NaN(), 1, 2}, M, 257, 0},
      {"ORDINAL", {-std::numeric_limits<double>::quiet_NaN(), 1, 2}, M, 257, 0},
      {"ORDINAL", {-std::numeric_limits<double>::infinity(), 1, 2}, M, 257, 0},
  };
  for (const NumCase &c : cases) check(c);
  // 32,000 arguments: every rank of a shuffled list, through one node whose work area is reused.
  const int m = 32000;
  std::vector<double> v(m);
  for (int i = 0; i < m; i++) v[i] = i * 0.5;
  std::mt19937 rng(7);
  std::shuffle(v.begin(), v.end(), rng);
  std::vector<A> args;
  args.push_back(1);
  for (double x : v) args.push_back(x);
  Node node("ORDINAL", args.size());
  for (int j : {1, 2, 1000, 16000, 31999, 32000}) {
    args[0] = A(j);
    R r = node.call(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.num, (j - 1) * 0.5) << j;
  }
}

TEST(WhFnStat, Derivatives) {
  const NumCase cases[] = {
      {"DMAX", {10, 1, 20, 5, 30, 5}, 20, 0},
      {"DMIN", {10, 1, 20, 5, 30, 1}, 10, 0},
      {"DMAX", {10, M, 20, M}, M, 1},
      {"DSUM", {M, 1}, M, 1},
      {"DSUM", {M, M}, M, 1},
      {"DSUM", {1, 2, 3, 4, 99}, 4, 0},  // an odd last argument is ignored
      {"DSUM", {2e304, 1}, M, 2},
      {"DMEAN", {1, 2, 3, 4, 7, M}, 2, 0},
      {"DRANGE", {10, 1, 20, 5, 30, 3}, 10, 0},
      {"DRANGE", {10, 1, M, 5}, M, 1},
      {"DRANGE", {9e307, 1, 1, 5}, M, 2},
      {"DUSS", {1, 2, 3, 4}, 28, 0},
      {"DUSS", {1, 2e152, 3, 4}, M, 256},
      {"DUSS", {M, 2, 3, 4}, M, 1},  // a missing derivative stops the accumulation
      {"DCSS", {1, 2, 3, 4}, 28 - 2 * 3.0 * 4, 0},
      {"DVAR", {1, 2, 3, 4}, 4, 0},
      {"DVAR", {1, 2}, M, 1},
      {"DSTD", {1, 2, 3, 4}, 4 * 0.5 / std::sqrt(2.0), 0, -1, 1e-15},
      {"DSTDERR", {1, 2, 3, 4}, 4 * 0.5 / std::sqrt(2.0) / std::sqrt(2.0), 0, -1, 1e-15},
      {"DSTD", {1, 2, 3, 2}, M, 2},  // the values do not vary
      {"DSTD", {1, 2}, M, 1},
  };
  for (const NumCase &c : cases) check(c);
}

}  // namespace
