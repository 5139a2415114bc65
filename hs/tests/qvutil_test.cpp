// The small helpers beside the kernel shims, and the shims that reach kernel properties and services.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>

#include "hsglobal.h"
#include "qvboot.h"
#include "qvutil.h"

namespace {

TEST(QvUtil, ExponentialLimits) {
  // Exception flags are sticky, so they are cleared first; otherwise an earlier overflow could
  // satisfy the FE_OVERFLOW check below.
  std::feclearexcept(FE_ALL_EXCEPT);
  EXPECT_TRUE(std::isinf(qvexp(710)));
  EXPECT_TRUE(std::fetestexcept(FE_OVERFLOW));
  // The true value, about 1.2e-308, is subnormal, yet the result must be exactly zero.
  EXPECT_EQ(qvexp(-709), 0.0);
  EXPECT_EQ(qvexp(1e-21), 1.0);
  EXPECT_EQ(qvexp(-1e-21), 1.0);
  for (double x : {-700.0, -20.5, -1.0, -1e-10, 0.5, 1.0, 2.302585092994046, 100.25, 709.7}) {
    // Dividing by std::exp makes the tolerance relative, so one bound serves results from about
    // 1e-304 to 1e308.
    EXPECT_NEAR(qvexp(x) / std::exp(x), 1.0, 1e-14) << x;
  }
}

TEST(QvUtil, UniformGeneratorStaysInsideTheModulusAndRepeats) {
  int32_t a = 12345, b = 12345;
  for (int i = 0; i < 100000; i++) {
    double u = qvranuni(&a);
    ASSERT_GT(u, 0.0);
    ASSERT_LT(u, 1.0);
    ASSERT_GT(a, 0);
    ASSERT_LT(a, 2147483647);
  }
  // Replaying the same number of steps from the same seed must end in the same state.
  for (int i = 0; i < 100000; i++) qvranuni(&b);
  EXPECT_EQ(a, b);
}

TEST(QvUtil, TextHelpers) {
  EXPECT_EQ(qvstrlen(nullptr), 0u);
  EXPECT_EQ(qvstrlen("abc"), 3u);
  EXPECT_EQ(qvwcslen(nullptr), 0u);
  EXPECT_EQ(qvwcslen(u"abcd"), 4u);
  EXPECT_TRUE(qvallchr(' ', "   ", 3));
  EXPECT_FALSE(qvallchr(' ', "  x", 3));
  EXPECT_TRUE(qvallchr('x', "", 0));
  EXPECT_EQ(qvwcsncmp(u"abc", u"abd", 2), 0);
  EXPECT_EQ(qvwcsncmp(u"abc", u"abd", 3), -1);
  EXPECT_EQ(qvwcsncmp(u"abe", u"abd", 3), 1);
  EXPECT_EQ(qvwcsidx(u"hello", 5, u'l'), 2);
  // The length bounds the search: the first 'l' is at index 2, just outside "he".
  EXPECT_EQ(qvwcsidx(u"hello", 2, u'l'), -1);
  EXPECT_EQ(qvwcsidx(nullptr, 5, u'l'), -1);
}

TEST(QvUtil, VersionRecordCarriesTheBuildTime) {
  modver_t v{};
  EXPECT_EQ(qvvercn1(&v), 0);
  EXPECT_GT(v.words[3], 1700000000u);  // after 2023
}

TEST(QvUtil, MemoryLimitAndCompareAndSwap) {
  ASSERT_EQ(hsgblinit(), 0);
  int64_t first = qvmemlimit(1 << 20);
  EXPECT_NE(first, -1);
  // Each call returns the limit it replaces, so this one puts the first limit back and yields 1 <<
  // 20.
  EXPECT_EQ(qvmemlimit(first), 1 << 20);
  int64_t w = 5;
  EXPECT_FALSE(qvcas(&w, 4, 9));
  EXPECT_EQ(w, 5);
  EXPECT_TRUE(qvcas(&w, 5, 9));
  EXPECT_EQ(w, 9);
  // Starts nonzero so that the zero checked below must come from the failed lookup.
  size_t len = 4;
  char16_t out[4];
  EXPECT_NE(qvlookup(u"x", 1, out, &len, 0x20), 0);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(qvexcstat(), 0);
}

}  // namespace
