// Calendar kernels: the listed edge dates, every valid day walked against a running calendar, agreement
// with the C library's UTC calendar over 1900 to 2100, the parts of times, and the year cutoff.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <ctime>

#include "hsutil.h"
#include "zdate.h"

namespace {

// The mark '.' serves both as a missing argument and as the expected result of refused input.
// Which mark a kernel returns is not checked through it, because expect_value accepts any mark.
const double kMiss = hsmissval('.');

// Compares a kernel result with an expected value, the missing value included (any missing mark matches).
void expect_value(double got, double want, const char *what) {
  // The expected value picks the check. A missing result where a number is wanted still has to
  // pass the exact comparison below, which allows no tolerance.
  if (hsismiss(want)) {
    EXPECT_TRUE(hsismiss(got)) << what << " gave " << got;
  } else {
    EXPECT_EQ(got, want) << what;
  }
}

// The table relies on the year cutoff being 1920, so that 19 becomes 2019 and 20 becomes 1920. Day
// numbers count from 1960-01-01 as 0: the second quarter of 1960 starts at 31 + 29 + 31 = 91.
// February 28.5 is refused although 1.9 truncates to 1, so the month's length limits the day with
// its fraction still on.
TEST(ZDate, EdgeDates) {
  struct Case {
    const char *what;
    double got, want;
  } cases[] = {
      {"mdy 1960-01-01", zmdydate(1, 1, 1960), 0},
      {"mdy 1582-01-01", zmdydate(1, 1, 1582), -138061},
      {"mdy 20000-12-31", zmdydate(12, 31, 20000), 6589335},
      {"mdy 1581-12-31", zmdydate(12, 31, 1581), kMiss},
      {"mdy 20001-01-01", zmdydate(1, 1, 20001), kMiss},
      {"mdy 2000-02-29", zmdydate(2, 29, 2000), 14669},
      {"mdy 1900-02-29", zmdydate(2, 29, 1900), kMiss},
      {"mdy 4000-02-29 (4000 is common)", zmdydate(2, 29, 4000), kMiss},
      {"mdy 2000-02-30", zmdydate(2, 30, 2000), kMiss},
      {"mdy month 0", zmdydate(0, 1, 2000), kMiss},
      {"mdy month 13", zmdydate(13, 1, 2000), kMiss},
      {"mdy day 28.5 of a 28-day February", zmdydate(2, 28.5, 2001), kMiss},
      {"mdy fractional month and day truncate", zmdydate(1.9, 1.9, 1960), 0},
      {"mdy missing", zmdydate(kMiss, 1, 1960), kMiss},
      {"mdy NaN year", zmdydate(1, 1, std::nan("")), kMiss},
      {"yyq 1960 Q2", zyyqdate(1960, 2), 91},
      {"yyq quarter 5", zyyqdate(1960, 5), kMiss},
      {"ymdjul 19", zymdjul(19, 1, 1), 2019001},
      {"ymdjul 20", zymdjul(20, 1, 1), 1920001},
      {"ymdjul 99", zymdjul(99, 12, 31), 1999365},
      {"ymdjul 100", zymdjul(100, 1, 1), kMiss},
      {"ymdjul 99.5", zymdjul(99.5, 1, 1), kMiss},
      {"ymdjul negative year", zymdjul(-1, 1, 1), kMiss},
      {"ymdjul 2000-03-01", zymdjul(2000, 3, 1), 2000061},
      {"juldate 1960366", zjuldate(1960366), 365},
      {"juldate 1961366", zjuldate(1961366), kMiss},
      {"juldate 0", zjuldate(0), kMiss},
      {"juldate 1581365", zjuldate(1581365), kMiss},
      {"juldate 1582001", zjuldate(1582001), -138061},
      {"juldate 20000365", zjuldate(20000365), 6589335},
      {"juldate 20000366 (20000 is common)", zjuldate(20000366), kMiss},
      {"juldate 20001001", zjuldate(20001001), kMiss},
      {"juldate 19001 (two-digit year)", zjuldate(19001), zmdydate(1, 1, 2019)},
      {"juldate day 0", zjuldate(1960000), kMiss},
      {"juldate day 367", zjuldate(1960367), kMiss},
      {"juldate NaN", zjuldate(std::nan("")), kMiss},
      {"juldate 1e300", zjuldate(1e300), kMiss},
      {"datejul 0", zdatejul(0), 1960001},
      {"datejul -0.5", zdatejul(-0.5), 1959365},
      {"datejul last", zdatejul(6589335.9), 20000365},
      {"datejul past the end", zdatejul(6589336), kMiss},
      {"datejul before the start", zdatejul(-138062), kMiss},
      {"weekday 0", zweekday(0), 6},
      {"weekday 1582-01-01", zweekday(-138061), 6},
      {"weekday 2", zweekday(2), 1},
      {"weekday -0.5", zweekday(-0.5), 5},
      {"weekday past the end", zweekday(6589336), kMiss},
      {"weekday missing", zweekday(kMiss), kMiss},
      {"day", zday(14669), 29},
      {"month", zmonth(14669), 2},
      {"year", zyear(14669), 2000},
      {"qtr", zqtr(14669), 1},
      {"qtr of December", zqtr(zmdydate(12, 31, 1999)), 4},
      {"year before the start", zyear(-138062), kMiss},
  };
  // The kernels have already run by now, while the table was being initialized; the loop only
  // compares stored results.
  for (const auto &c : cases) expect_value(c.got, c.want, c.what);

  // A missing argument of the part extractors comes back as the same mark.
  double z = hsmissval('Z');
  // Compared bit for bit, since hsismiss would also accept a 'Z' that had come back as '.'.
  EXPECT_EQ(std::bit_cast<uint64_t>(zdatejul(z)), std::bit_cast<uint64_t>(z));
  EXPECT_EQ(std::bit_cast<uint64_t>(zyear(z)), std::bit_cast<uint64_t>(z));
  EXPECT_EQ(std::bit_cast<uint64_t>(zqtr(z)), std::bit_cast<uint64_t>(z));

  double y, m, d;
  // Day 60 of 2000 is 31 days of January plus 29, the leap day.
  EXPECT_EQ(zjulymd(&y, &m, &d, 2000060), 0);
  EXPECT_EQ(y, 2000);
  EXPECT_EQ(m, 2);
  EXPECT_EQ(d, 29);
  // 1999 has no day 366. The call still returns 0, and the refusal shows only in the three parts,
  // which must overwrite the values left from the call above.
  EXPECT_EQ(zjulymd(&y, &m, &d, 1999366), 0);
  EXPECT_TRUE(hsismiss(y) && hsismiss(m) && hsismiss(d));
}

// Datetimes are seconds from the start of 1960, and the parts of negative ones are taken downward:
// -1 is the last second of day -1, so its time part is -1 + 86400 = 86399. ZDT_END is exclusive.
// The first valid second is -138061 * 86400 = -11928470400, and the hour case sits one second
// before it. A duration from zhms is not wrapped into a day, so -1 hour stays -3600.
TEST(ZDate, TimesAndDateTimes) {
  struct Case {
    const char *what;
    double got, want;
  } cases[] = {
      {"dtdate -1", zdtdate(-1), -1},
      {"dtdate 86399.9", zdtdate(86399.9), 0},
      {"dtdate first second", zdtdate(ZDT_MIN), -138061},
      {"dtdate before the first second", zdtdate(ZDT_MIN - 1), kMiss},
      {"dtdate last second", zdtdate(ZDT_END - 1), 6589335},
      {"dtdate past the end", zdtdate(ZDT_END), kMiss},
      {"timepart -1", ztimepart(-1), 86399},
      {"timepart 90000", ztimepart(90000), 3600},
      {"timepart missing", ztimepart(kMiss), kMiss},
      {"minute -1", zminute(-1), 59},
      {"minute 3599", zminute(3599), 59},
      {"minute 3600", zminute(3600), 0},
      {"second -1", zsecond(-1), 59},
      {"second 61.5", zsecond(61.5), 1.5},
      {"second -0.5", zsecond(-0.5), 59.5},
      {"second past the end", zsecond(ZDT_END), kMiss},
      {"hms 1:30:00", zhms(1, 30, 0), 5400},
      {"hms -1:00:00", zhms(-1, 0, 0), -3600},
      {"hms missing minutes", zhms(1, kMiss, 0), kMiss},
      {"hour -3600", zhour(-3600), 23},
      {"hour 90000", zhour(90000), 1},
      {"hour before the first second", zhour(-11928470401.0), kMiss},
      {"hour missing", zhour(kMiss), kMiss},
      {"dhms", zdhms(1, 1, 0, 1.5), 86400 + 3601.5},
      {"dhms fractional date", zdhms(0.5, 0, 0, 0), 43200},
      {"dhms date past the end", zdhms(6589336, 0, 0, 0), kMiss},
      {"dhms missing seconds", zdhms(0, 0, 0, kMiss), kMiss},
  };
  for (const auto &c : cases) expect_value(c.got, c.want, c.what);
}

TEST(ZDate, FastPair) {
  EXPECT_EQ(zmdy(3, 1, 2000), 14670);
  // Year 0 is read as 1900 and 98 as 1998, whatever the cutoff is.
  EXPECT_EQ(zmdy(3, 1, 0), zmdy(3, 1, 1900));
  EXPECT_EQ(zmdy(1, 1, 98), zmdy(1, 1, 1998));
  // The year 99 counts from the year 99 itself: 1861 years of days before 1960.
  EXPECT_LT(zmdy(1, 1, 99), -600000);
  EXPECT_EQ(zmdy(12, 31, 20000), 6589335);
  EXPECT_TRUE(hsismiss(zmdy(0, 1, 2000)));
  EXPECT_TRUE(hsismiss(zmdy(13, 1, 2000)));

  // zdatemdy drops the fraction toward zero, where zdatejul rounds down: -0.5 is 1960-01-01 here
  // but 1959365 there, and -1.5 becomes day -1, which is 1959-12-31.
  struct Case {
    double date;
    int32_t m, d, y;
  } cases[] = {{-0.5, 1, 1, 1960}, {-1.5, 12, 31, 1959}, {6589335, 12, 31, 20000}, {-138061, 1, 1, 1582},
               {14669, 2, 29, 2000}, {14670.99, 3, 1, 2000}};
  for (const auto &c : cases) {
    // Zero is no valid month, day or year in the table, so a part the call failed to write cannot
    // match.
    int32_t m = 0, d = 0, y = 0;
    EXPECT_EQ(zdatemdy(&m, &d, &y, c.date), 0);
    EXPECT_EQ(m, c.m) << c.date;
    EXPECT_EQ(d, c.d) << c.date;
    EXPECT_EQ(y, c.y) << c.date;
  }
  // Outside the valid dates the parts are unspecified, but the call is defined.
  int32_t m, d, y;
  // Converting 1e300 or a NaN straight to an integer type is undefined in C++, so the kernel must
  // not rely on such a cast. Only the return code is checked.
  EXPECT_EQ(zdatemdy(&m, &d, &y, 1e300), 0);
  EXPECT_EQ(zdatemdy(&m, &d, &y, std::nan("")), 0);
  EXPECT_EQ(zdatemdy(&m, &d, &y, kMiss), 0);
}

// The usual rule plus one more exception: years divisible by 4000 are common. So 2000 is a leap
// year, while 1900, 4000 and 20000 are not.
bool leap(int y) { return y % 4 == 0 && (y % 100 != 0 || (y % 400 == 0 && y % 4000 != 0)); }

// Every valid day, from 1582-01-01 (a Friday) on, against a calendar counted one day at a time.
TEST(ZDate, EveryDayRoundTrips) {
  static const int kLen[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The running calendar takes nothing from the kernels. Weekdays run from 1 for Sunday to 7 for
  // Saturday, so Friday is 6.
  int y = 1582, m = 1, d = 1, doy = 1, wd = 6;
  int64_t bad = 0;
  for (int64_t n = ZDATE_MIN; n <= ZDATE_MAX; n++) {
    auto date = static_cast<double>(n);
    int32_t mm, dd, yy;
    zdatemdy(&mm, &dd, &yy, date);
    double jul = zdatejul(date);
    // Each day is converted both ways by both pairs of kernels. For day 14669 the parts are 2, 29
    // and 2000, and the Julian form is 2000 * 1000 + 60 = 2000060.
    bool ok = mm == m && dd == d && yy == y && zmdy(m, d, y) == date && jul == y * 1000.0 + doy &&
              zjuldate(jul) == date && zweekday(date) == wd;
    // The remainder is also 0 for negative multiples of 97, so days before 1960 are sampled too.
    if (n % 97 == 0)  // the slower extractors on a sample of days
      ok = ok && zday(date) == d && zmonth(date) == m && zyear(date) == y && zmdydate(m, d, y) == date;
    // Every wrong day is counted, but only the first five are printed, which keeps a systematic
    // error from flooding the log.
    if (!ok && ++bad <= 5) ADD_FAILURE() << "day " << n << " is " << y << "-" << m << "-" << d;
    // The next day.
    wd = wd % 7 + 1;
    doy++;
    // The day is advanced before the test, so this holds once d has passed the month's length.
    if (++d > (m == 2 && leap(y) ? 29 : kLen[m - 1])) {
      d = 1;
      if (++m > 12) {
        m = 1;
        y++;
        doy = 1;
      }
    }
  }
  EXPECT_EQ(bad, 0);
  // The calendar has been stepped once past ZDATE_MAX, so reaching 20001 shows that the range does
  // not stop short of 20000-12-31.
  EXPECT_EQ(y, 20001);
}

// The range takes in the leap century 2000 and the common ones 1900 and 2100.
TEST(ZDate, AgreesWithTheCLibraryFrom1900To2100) {
  for (int y = 1900; y <= 2100; y++) {
    for (int m = 1; m <= 12; m++) {
      for (int d = 1; d <= 31; d++) {
        struct tm tm = {};
        tm.tm_year = y - 1900;
        tm.tm_mon = m - 1;
        tm.tm_mday = d;
        time_t t = timegm(&tm);
        // For February 30, 2000 timegm rewrites the fields to March 1, so tm_mday no longer equals
        // d. It also fills in tm_wday, used below.
        bool exists = tm.tm_mday == d;  // timegm moves a day that does not exist into the next month
        double date = zmdydate(m, d, y);
        if (!exists) {
          ASSERT_TRUE(hsismiss(date)) << y << "-" << m << "-" << d;
          continue;
        }
        // From 1960 to 1970 there are 10 * 365 + 3 = 3653 days. At midnight t is a whole multiple
        // of 86400, so the division is exact before 1970 as well.
        double want = static_cast<double>(t / 86400 + 3653);
        ASSERT_EQ(date, want) << y << "-" << m << "-" << d;
        // tm_wday counts from 0 for Sunday, zweekday from 1.
        ASSERT_EQ(zweekday(date), tm.tm_wday + 1) << y << "-" << m << "-" << d;
        double dt = zdhms(date, 13, 14, 15);
        ASSERT_EQ(dt, static_cast<double>(t + 13 * 3600 + 14 * 60 + 15) + HS_EPOCH1960);
        // Dates before 1960 make dt negative, so these checks also cover the downward rounding of
        // the parts.
        ASSERT_EQ(zhour(dt), 13);
        ASSERT_EQ(zminute(dt), 14);
        ASSERT_EQ(zsecond(dt), 15);
        ASSERT_EQ(zdtdate(dt), date);
        ASSERT_EQ(ztimepart(dt), 13 * 3600 + 14 * 60 + 15);
      }
    }
  }
}

TEST(ZDate, Clock) {
  // The clock is read on both sides of ztoday, because midnight may pass between the calls.
  double before = std::floor(zdatetime() / 86400);
  double today = ztoday();
  double after = std::floor(zdatetime() / 86400);
  EXPECT_TRUE(today == before || today == after);
  // Local time differs from UTC by less than a day.
  EXPECT_LT(std::fabs(zdatetime() - (static_cast<double>(time(nullptr)) + HS_EPOCH1960)), 86400);
}

// The cutoff is state shared by the whole process and begins a window of 100 years: with 1950,
// year 50 is 1950 and 49 is 2049. The first check needs the starting value of 1920 to be still in
// force.
TEST(ZDate, YearCutoff) {
  EXPECT_EQ(zyearcutoff(), 1920);
  EXPECT_EQ(zsetyearcutoff(1950), 0);
  EXPECT_EQ(zymdjul(49, 1, 1), 2049001);
  EXPECT_EQ(zymdjul(50, 1, 1), 1950001);
  EXPECT_EQ(zjuldate(49001), zmdydate(1, 1, 2049));
  EXPECT_EQ(zsetyearcutoff(2000), 0);
  EXPECT_EQ(zymdjul(0, 1, 1), 2000001);
  EXPECT_EQ(zymdjul(99, 1, 1), 2099001);
  // The window must lie within the calendar's years; a refused value leaves the cutoff as it was.
  EXPECT_LT(zsetyearcutoff(1581), 0);
  // A window from 19902 would end in 20001, past the calendar's last year; 19901 ends exactly in
  // 20000 and is accepted below.
  EXPECT_LT(zsetyearcutoff(19902), 0);
  EXPECT_EQ(zyearcutoff(), 2000);
  EXPECT_EQ(zsetyearcutoff(19901), 0);
  EXPECT_EQ(zymdjul(0, 12, 31), 20000365);
  // Puts the starting cutoff back, since the two-digit years in EdgeDates depend on it if that
  // test runs later.
  EXPECT_EQ(zsetyearcutoff(1920), 0);
  EXPECT_EQ(zymdjul(19, 1, 1), 2019001);
  // The fast pair has its own fixed rule and ignores the cutoff.
  EXPECT_EQ(zmdy(1, 1, 19), zmdy(1, 1, 1919));
}

}  // namespace
