// Arithmetic, rounding, bitwise and mathematical WHERE functions through whfncall: the rounding fuzz, the
// bit operations on 64-bit values in doubles, the domain limits of the transcendental functions and the gamma
// family, each with its result bits, status and marked argument.
#include <gtest/gtest.h>

#include <cmath>

#include "whcall.h"
#include "zspecial.h"

using namespace whtest;

namespace {

TEST(WhFnMath, RoundingFamily) {
  const NumCase cases[] = {
      {"FLOOR", {2.9999999999995}, 3, 0},
      {"CEIL", {3.0000000000005}, 3, 0},
      {"FLOOR", {-0.5}, -1, 0},
      {"CEIL", {-0.5}, 0, 0},
      {"INT", {-2.7}, -2, 0},
      {"INT", {2.7}, 2, 0},
      {"INT", {1e17 + 0.5}, 1e17 + 0.5, 0},
      {"FUZZ", {4.0000000000005}, 4, 0},
      {"FUZZ", {4.001}, 4.001, 0},
      {"ROUND", {2.5}, 3, 0},
      {"ROUND", {-2.5}, -3, 0},
      {"ROUND", {0.0}, 0, 0},
      {"ROUND", {1234.5678, 0.01}, 1234.57, 0},
      {"ROUND", {-1234.5678, 0.01}, -1234.57, 0},
      {"ROUND", {17, 5}, 15, 0},
      {"ROUND", {18, 5}, 20, 0},
      {"ROUND", {7, 0}, M, 256, 1},
      {"ROUND", {7, -1}, M, 256, 1},
      {"ROUND", {0.0, 0.25}, 0, 0},
      {"ROUND", {1, 0.3}, 1, 0},
      {"ROUND", {M}, M, 1},
      {"ROUND", {7, M}, M, 1},
      {"MOD", {-7, 3}, -1, 0},
      {"MOD", {7, -3}, 1, 0},
      {"MOD", {5, 0}, M, 256},
      {"MOD", {M, 3}, M, 1},
      {"SIGNUM", {-3, -1}, 3, 0},
      {"SIGNUM", {-3, 0}, -3, 0},
      {"SIGNUM", {-3, M}, M, 1},
      {"ABS", {-4.5}, 4.5, 0},
      {"ABS", {M}, M, 1},
      {"SIGN", {-0.1}, -1, 0},
      {"SIGN", {0.0}, 0, 0},
      {"RECIP", {4}, 0.25, 0},
      {"RECIP", {0.0}, M, 256},
  };
  for (const NumCase &c : cases) check(c);
}

// Rounding to a unit near the ends of the double range: a finite result that exists is given, never an
// infinity or a NaN from an intermediate product, and a result too large for a double is the missing value
// with the overflow status.
TEST(WhFnMath, RoundAtTheEndsOfTheRange) {
  const NumCase cases[] = {
      // x * d overflows although x rounded to the unit is x itself.
      {"ROUND", {1e308, 0.01}, 1e308, 0},
      {"ROUND", {-1e308, 0.01}, -1e308, 0},
      {"ROUND", {5, 1e-320}, 5, 0},  // 1 / unit is infinite
      {"ROUND", {-5, 1e-320}, -5, 0},
      {"ROUND", {5, 1e-300}, 5, 0},
      // The nearest multiple of the unit lies beyond the largest double.
      {"ROUND", {1.7e308, 1e308}, M, 2},
      {"ROUND", {-1.7e308, 1e308}, M, 2},
      {"ROUND", {1.2e308, 1e308}, 1e308, 0},
  };
  for (const NumCase &c : cases) check(c);
}

// The modulus when a / b overflows: the remainder is still exact, with the sign of a, never an infinity.
TEST(WhFnMath, ModOfAnOverflowingQuotient) {
  const NumCase cases[] = {
      {"MOD", {1e308, 0.5}, 0, 0},
      {"MOD", {1, 1e-320}, std::fmod(1.0, 1e-320), 0},
      {"MOD", {-1e308, 0.3}, std::fmod(-1e308, 0.3), 0},
      {"MOD", {1.7e308, -1e-10}, std::fmod(1.7e308, -1e-10), 0},
  };
  for (const NumCase &c : cases) check(c);
}

TEST(WhFnMath, BitOperations) {
  const double two64 = 18446744073709551616.0;
  const NumCase cases[] = {
      {"BAND", {12, 10}, 8, 0},
      {"BOR", {12, 10}, 14, 0},
      {"BXOR", {12, 10}, 6, 0},
      {"BXOR", {-1, 1}, M, 256, 0},
      {"BOR", {1, M}, M, 256, 1},
      {"BAND", {-1, 1}, M, 257, 0},
      {"BAND", {1, two64 * 2}, M, 258, 1},
      {"BAND", {two64, 5}, 0, 0},  // 2^64 itself converts to 0
      {"BAND", {9223372036854775808.0, 18446744073709549568.0}, 9223372036854775808.0, 0},
      {"BLSHIFT", {1, 63}, 9223372036854775808.0, 0},
      {"BLSHIFT", {1, 64}, M, 258, 1},
      {"BLSHIFT", {1, -1}, M, 258, 1},
      {"BLSHIFT", {-1, 1}, M, 257, 0},
      {"BRSHIFT", {9223372036854775808.0, 63}, 1, 0},
      {"BRSHIFT", {256, M}, M, 258, 1},
      {"BNOT", {0.0}, 4294967295.0, 0},
      {"BNOT", {4294967295.0}, 0, 0},
      {"BNOT", {4294967296.0}, M, 256},
      {"BNOT", {M}, M, 256},
  };
  for (const NumCase &c : cases) check(c);
  // BAND with both operands bad marks both and names the first.
  R r = call("BAND", {-1, M});
  EXPECT_EQ(r.status, 257);
  EXPECT_EQ(r.flags[0] & 1, 1);
  EXPECT_EQ(r.flags[1] & 1, 1);
}

TEST(WhFnMath, TranscendentalDomains) {
  const double pi = 3.141592653589793;
  const NumCase cases[] = {
      {"ARCOS", {1.0}, 0, 0},
      {"ARCOS", {1.0000001}, M, 256},
      {"ARSIN", {-1.5}, M, 256},
      {"ATAN", {1.0}, std::atan(1.0), 0},
      {"COS", {0.0}, 1, 0},
      {"COS", {2147483648.0}, M, 256},
      {"SIN", {-2147483648.0}, M, 256},
      {"TAN", {pi / 2}, M, 256},
      {"TAN", {-pi / 2}, M, 256},
      {"TAN", {3 * pi / 2}, M, 256},
      {"TAN", {pi / 4}, std::tan(pi / 4), 0},
      {"COSH", {710}, M, 256},
      {"SINH", {-710}, M, 256},
      {"SINH", {1}, std::sinh(1.0), 0},
      {"TANH", {1}, std::tanh(1.0), 0},
      {"EXP", {710}, M, 256},
      {"EXP", {0.0}, 1, 0},
      {"EXP", {-1000}, 0, 0},
      {"EXP", {M}, M, 1},
      {"EXP", {NAN}, NAN, 0},  // a NaN that is not a missing value comes back as it is
      {"LOG", {0.0}, M, 256},
      {"LOG", {-1}, M, 256},
      {"LOG", {1}, 0, 0},
      {"LOG10", {1000}, 3, 0},
      {"LOG2", {8}, 2.9999999999999996, 0},
      {"SQRT", {-1}, M, 256},
      {"SQRT", {16}, 4, 0},
  };
  for (const NumCase &c : cases) check(c);
}

TEST(WhFnMath, GammaFamily) {
  const NumCase cases[] = {
      {"GAMMA", {5}, 24, 0, -1, 1e-12},
      {"GAMMA", {0.5}, 1.7724538509055159, 0, -1, 1e-13},
      {"GAMMA", {1.5}, 0.886226925452758, 0, -1, 1e-13},
      {"GAMMA", {-0.5}, -3.5449077018110318, 0, -1, 1e-12},
      {"GAMMA", {25}, 6.204484017332394e23, 0, -1, 1e11},
      {"GAMMA", {0.0}, M, 256},
      {"GAMMA", {-2}, M, 256},
      {"GAMMA", {172}, M, 256},
      {"LGAMMA", {0.0}, M, 256},
      {"LGAMMA", {10}, std::lgamma(10.0), 0, -1, 1e-12},
      {"DIGAMMA", {0.0}, M, 256},
      {"DIGAMMA", {1}, -0.5772156649015329, 0, -1, 1e-12},
      {"TRIGAMMA", {-1}, M, 256},
      {"TRIGAMMA", {1}, 1.6449340668482264, 0, -1, 1e-12},
      {"ERF", {0.0}, 0, 0},
      {"ERFC", {0.0}, 1, 0},
      {"ERF", {M}, M, 1},
  };
  for (const NumCase &c : cases) check(c);
  // Integers up to 20 are exact products; the approximation holds across the range.
  double fact = 1;
  for (int n = 1; n <= 170; n++) {
    double v = 0;
    ASSERT_EQ(zgamma(n, &v), 0);
    EXPECT_NEAR(v / fact, 1.0, 1e-12) << n;
    fact *= n;
  }
}

}  // namespace
