// Date and time WHERE functions through whfncall: argument checks and statuses around the calendar and
// interval kernels, the INTNX alignment words, and the clock functions.
#include <gtest/gtest.h>

#include <cmath>

#include "whcall.h"
#include "zdate.h"
#include "zintvl.h"

using namespace whtest;

namespace {

// A missing argument gives status 1 and a value outside a function's domain gives 256, both with a
// missing result. The day numbers count from 1960-01-01: 40 years of 365 days plus 10 leap days
// make 14610.
TEST(WhFnDate, PartsAndBuilders) {
  const double d2000 = 14610;  // 2000-01-01, a Saturday
  // Times outside one day wrap into it: HOUR of -3600 is 23, one hour before midnight, and 90000
  // seconds is 25 hours, so 1.
  const NumCase cases[] = {
      {"HMS", {1, 30, 0.0}, 5400, 0},
      {"HMS", {-1, 0.0, 0.0}, M, 256},
      {"HMS", {1, M, 0.0}, M, 1},
      {"HOUR", {-3600}, 23, 0},
      {"HOUR", {90000}, 1, 0},
      {"HOUR", {-11928470401.0}, M, 256},
      {"HOUR", {M}, M, 1},
      {"MINUTE", {5400}, 30, 0},
      {"SECOND", {5400.5}, 0.5, 0},
      {"DATEJUL", {20000366}, M, 256},
      {"DATEJUL", {-1}, M, 256},
      {"DATEJUL", {2000001}, d2000, 0},
      {"DATEJUL", {2000400}, M, 256},
      {"DATEJUL", {M}, M, 1},
      {"MDY", {2, 30, 2000}, M, 256},
      {"MDY", {1, 1, 2000}, d2000, 0},
      {"MDY", {1, 1, M}, M, 1},
      {"DHMS", {d2000, 1, 0.0, 0.0}, d2000 * 86400 + 3600, 0},
      {"DHMS", {d2000, M, 0.0, 0.0}, M, 1},
      {"DAY", {d2000 + 30}, 31, 0},
      {"MONTH", {d2000 + 31}, 2, 0},
      {"QTR", {d2000 + 100}, 2, 0},
      {"YEAR", {d2000}, 2000, 0},
      {"WEEKDAY", {d2000}, 7, 0},
      {"YEAR", {7000000}, M, 256},
      {"DAY", {M}, M, 1},
      {"DATEPART", {d2000 * 86400 + 5}, d2000, 0},
      {"TIMEPART", {d2000 * 86400 + 5}, 5, 0},
  };
  for (const NumCase &c : cases) check(c);
  // MDY stores the kernel's result even when an argument is out of range.
  R r = call("MDY", {1, 1, 40000});
  EXPECT_EQ(r.status, 256);
  double k = zmdydate(1, 1, 40000);
  // Compared by bits because a missing value is a NaN, which never equals itself under ==.
  EXPECT_EQ(bits(r.num), bits(k));
}

TEST(WhFnDate, Intervals) {
  const double start = 14610 + 14;  // 2000-01-15
  zintvl_t month{};
  // Must succeed before the table below is built, since its initializers already pass month to
  // zintnxal for the expected values.
  ASSERT_EQ(zintparse("MONTH", 5, &month), 0);
  // INTCK counts month starts crossed: 14610 + 60 is 2000-03-01, so two. For INTNX one month on
  // from 15 January, the beginning is 14641 (1 February), the end 14669 (29 February, a leap year)
  // and the same day 14655. The alignment is matched against particular words without regard to
  // case or trailing blanks, not by prefix: BEG passes but BE is refused.
  const NumCase cases[] = {
      {"INTCK", {"MONTH", 14610, 14610 + 31}, 1, 0},
      {"INTCK", {"month  ", 14610, 14610 + 60}, 2, 0},
      {"INTCK", {"NOSUCH", 14610, 14610 + 31}, M, 256},
      {"INTCK", {"", 14610, 14610}, M, 256},
      {"INTCK", {"MONTH", M, 14610}, M, 1},
      {"INTCK", {"NOSUCH", M, 14610}, M, 1},  // missing values are checked before the name
      {"INTNX", {"MONTH", start, 1}, 14641, 0},
      {"INTNX", {"MONTH", start, M}, M, 1},
      {"INTNX", {"MONTH", start, 1, "b"}, zintnxal(&month, start, 1, 'B'), 0},
      {"INTNX", {"MONTH", start, 1, "beginning"}, zintnxal(&month, start, 1, 'B'), 0},
      {"INTNX", {"MONTH", start, 1, "BEG"}, zintnxal(&month, start, 1, 'B'), 0},
      {"INTNX", {"MONTH", start, 1, "Begin   "}, zintnxal(&month, start, 1, 'B'), 0},
      {"INTNX", {"MONTH", start, 1, "BEGINNINGS"}, M, 256},
      {"INTNX", {"MONTH", start, 1, "    "}, M, 256},
      {"INTNX", {"MONTH", start, 1, "BEGINNINGXXXX"}, M, 256},
      {"INTNX", {"MONTH", start, 1, "BE"}, M, 256},
      {"INTNX", {"MONTH", start, 1, "e"}, 14669, 0},
      {"INTNX", {"MONTH", start, 1, "ENDING"}, 14669, 0},
      {"INTNX", {"MONTH", start, 1, "END"}, 14669, 0},
      {"INTNX", {"MONTH", start, 1, "MIDDLE"}, zintnxal(&month, start, 1, 'M'), 0},
      {"INTNX", {"MONTH", start, 1, "mid"}, zintnxal(&month, start, 1, 'M'), 0},
      {"INTNX", {"MONTH", start, 1, "SAMEDAY"}, 14641 + 14, 0},
      {"INTNX", {"MONTH", start, 1, "same"}, 14641 + 14, 0},
      {"INTNX", {"MONTH", start, 1, "S"}, 14641 + 14, 0},
      {"INTNX", {"MONTH", start, 1, "X"}, M, 256},
      {"INTNX", {"MONTH", 1e10, 1}, M, 256},
  };
  for (const NumCase &c : cases) check(c);
}

TEST(WhFnDate, Clock) {
  // A day boundary between the calls could separate them; take the pair again then.
  for (int i = 0; i < 3; i++) {
    // DATE is read between two TODAY calls, so equal outer values prove that all three fell on the
    // same day.
    double a = call("TODAY", {}).num, b = call("DATE", {}).num, c = call("TODAY", {}).num;
    if (a != c) continue;
    EXPECT_EQ(a, b);
    break;
  }
  R t = call("TIME", {});
  EXPECT_EQ(t.status, 0);
  EXPECT_GE(t.num, 0);
  // The upper bound is exclusive: 86400 seconds would already be midnight of the next day.
  EXPECT_LT(t.num, 86400);
  R dt = call("DATETIME", {});
  // The two clock readings happen at different moments, so a few seconds of difference are
  // allowed.
  EXPECT_NEAR(dt.num, zdatetime(), 5.0);
  // A datetime counts seconds from the same origin as dates, so whole days are its quotient by
  // 86400: 14610 * 86400 + 5 gives 14610.
  EXPECT_EQ(std::floor(zdatetime() / 86400), call("TODAY", {}).num);
}

}  // namespace
