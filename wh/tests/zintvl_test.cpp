// Date and time intervals: the parser's cases, counting and advancing on the listed dates, alignment, and
// a random test that counting and advancing agree on where every interval begins.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "hsutil.h"
#include "zdate.h"
#include "zintvl.h"

namespace {

// Stands for a missing argument and for a missing expected result in the tables below.
const double kMiss = hsmissval('.');

// Takes year, month, day and reorders them for zmdydate. Day 0 is Friday 1960-01-01; datetime rows
// multiply the result by 86400 to get seconds.
double date(int y, int m, int d) { return zmdydate(m, d, y); }

// A length of -1 tells the parser to take the name up to its NUL. EXPECT records a failure and
// goes on, so the descriptor means something only for names that parse.
zintvl_t parse(const char *name) {
  zintvl_t iv;
  EXPECT_EQ(zintparse(name, -1, &iv), 0) << name;
  return iv;
}

double ck(const char *name, double from, double to) {
  zintvl_t iv = parse(name);
  return zintck2(&iv, from, to);
}

double nx(const char *name, double start, double n) {
  zintvl_t iv = parse(name);
  return zintnx2(&iv, start, n);
}

double nxal(const char *name, double start, double n, char align) {
  zintvl_t iv = parse(name);
  return zintnxal(&iv, start, n, align);
}

// When a missing value is wanted, whatever hsismiss accepts will do. Other results must match
// exactly, since interval beginnings and counts are whole numbers and need no tolerance.
void expect_value(double got, double want, const std::string &what) {
  if (hsismiss(want)) {
    EXPECT_TRUE(hsismiss(got)) << what << " gave " << got;
  } else {
    EXPECT_EQ(got, want) << what;
  }
}

TEST(ZIntvl, ParsesNames) {
  // Kind is 'd' for dates, 's' for seconds and 'o' for plain numbers. The shift is stored from 0,
  // so MONTH2.2 gives 1. Its limit is the multiplier times the subperiods: QTR2 has 2 × 3 = 6
  // months, so QTR2.6 parses and QTR2.7 returns 2. Status 1 is a multiplier above 32767, 101 a bad
  // length, 102 a malformed name and 103 an unknown one. A multiplier of 0 counts as 1.
  struct Case {
    const char *name;
    int32_t rc;
    char kind;
    int code, mult, shift;
  } cases[] = {
      {"month", 0, 'd', 45, 1, 0},      {"MONTH", 0, 'd', 45, 1, 0},     {"DTMONTH", 0, 's', 45, 1, 0},
      {"TMONTH", 0, 's', 45, 1, 0},     {"TENDAY", 0, 'd', 35, 1, 0},    {"DTTENDAY", 0, 's', 35, 1, 0},
      {"MONTH2.2", 0, 'd', 45, 2, 1},   {"MONTH2.3", 2, 0, 0, 0, 0},     {"YEAR.12", 0, 'd', 60, 1, 11},
      {"YEAR.13", 2, 0, 0, 0, 0},       {"WEEK.7", 0, 'd', 30, 1, 6},    {"WEEK.8", 2, 0, 0, 0, 0},
      {"MONTH0", 0, 'd', 45, 1, 0},     {"MONTH.0", 2, 0, 0, 0, 0},      {"MONTH40000", 1, 0, 0, 0, 0},
      {"MONTH32767", 0, 'd', 45, 32767, 0}, {"MONTH32768", 1, 0, 0, 0, 0}, {"MONTH.32768", 2, 0, 0, 0, 0},
      {"X", 103, 0, 0, 0, 0},           {"", 101, 0, 0, 0, 0},           {"MONTHLYMONTHLYMONTHLY1", 101, 0, 0, 0, 0},
      {"MONTH.1.2", 102, 0, 0, 0, 0},   {"MONTHW", 102, 0, 0, 0, 0},     {"MONTH2X", 102, 0, 0, 0, 0},
      {"MONTH-1", 102, 0, 0, 0, 0},     {"MONTH.", 0, 'd', 45, 1, 0},    {"MONTHS", 0, 'd', 45, 1, 0},
      {"MONTHLIES", 103, 0, 0, 0, 0},   {"DT", 103, 0, 0, 0, 0},         {"DTX", 103, 0, 0, 0, 0},
      {"3", 0, 'o', 1, 3, 0},           {"3.", 0, 'o', 1, 3, 0},         {"3.1", 2, 0, 0, 0, 0},
      {"0", 0, 'o', 1, 1, 0},           {"99999", 1, 0, 0, 0, 0},        {"3W", 102, 0, 0, 0, 0},
      {"SEC", 0, 's', 10, 1, 0},        {"dthour", 0, 's', 20, 1, 0},    {"HR8.8", 0, 's', 20, 8, 7},
      {"HR8.9", 2, 0, 0, 0, 0},         {"QTR2.6", 0, 'd', 50, 2, 5},    {"QTR2.7", 2, 0, 0, 0, 0},
      {"SEMIYEAR.6", 0, 'd', 55, 1, 5}, {"TWEEKDAY", 0, 's', 27, 1, 0},  {"ANNUALLY3", 0, 'd', 60, 3, 0},
      {"WEEKDAY1234567W", 102, 0, 0, 0, 0}, {"WEEKDAYW", 102, 0, 0, 0, 0}, {"WEEKDAY8W", 102, 0, 0, 0, 0},
      {"WEEKDAY1.W", 102, 0, 0, 0, 0},  {"WEEKDAY17W3.2", 0, 'd', 27, 3, 1}, {"WEEKDAY17W17W", 102, 0, 0, 0, 0},
  };
  for (const auto &c : cases) {
    zintvl_t iv;
    int32_t rc = zintparse(c.name, -1, &iv);
    EXPECT_EQ(rc, c.rc) << c.name;
    // After a refusal the descriptor's fields are not specified by the table, so only the status
    // is compared.
    if (rc != 0 || c.rc != 0) continue;
    EXPECT_EQ(iv.kind, c.kind) << c.name;
    EXPECT_EQ(iv.code, c.code) << c.name;
    EXPECT_EQ(iv.mult, c.mult) << c.name;
    EXPECT_EQ(iv.shift, c.shift) << c.name;
    // The descriptor keeps the whole text as given, with prefix, numbers and letter case, not a
    // normalised name.
    EXPECT_EQ(iv.namelen, static_cast<int16_t>(std::strlen(c.name))) << c.name;
    EXPECT_STREQ(iv.name, c.name);
  }

  zintvl_t iv;
  EXPECT_EQ(zintparse(nullptr, 5, &iv), 1001);
  EXPECT_EQ(zintparse("MONTH", 5, nullptr), 1001);
  // With length 5 the parser sees just MONTH, so the multiplier is 1 and not the 2 that follows.
  EXPECT_EQ(zintparse("MONTH2.2", 5, &iv), 0);  // the length, not the NUL, ends the name
  EXPECT_EQ(iv.mult, 1);
  // The literal is shorter than 22 bytes, so the length itself must be refused before the text is
  // read.
  EXPECT_EQ(zintparse("MONTH", 22, &iv), 101);
  EXPECT_EQ(zintparse("MONTHLYMONTHLYMONTHLYMONTHLY", -1, &iv), 101);  // NUL-terminated, 28 characters
}

TEST(ZIntvl, ParsesWorkingWeeks) {
  // The digits before W name the days off, from 1 for Sunday to 7 for Saturday, and a bare WEEKDAY
  // means 17W. A repeated digit counts once, so 7777W leaves 6 working days. A number after the W
  // is the multiplier: WEEKDAY1W2 takes Sunday off and pairs the working days.
  struct Case {
    const char *name;
    int workdays;
    const char *weekend;  // Sunday first
  } cases[] = {{"WEEKDAY", 5, "1000001"},     {"WEEKDAY17W", 5, "1000001"}, {"weekday17w", 5, "1000001"},
               {"WEEKDAY7777W", 6, "0000001"}, {"WEEKDAY123456W", 1, "1111110"}, {"WEEKDAY1W2", 6, "1000000"}};
  for (const auto &c : cases) {
    zintvl_t iv = parse(c.name);
    EXPECT_EQ(iv.code, ZINT_WEEKDAY) << c.name;
    EXPECT_EQ(iv.workdays, c.workdays) << c.name;
    std::string flags;
    // Turns the flag bytes into text such as 1000001, so that a mismatch shows the whole week at
    // once.
    for (uint8_t f : iv.weekend) flags += static_cast<char>('0' + f);
    EXPECT_EQ(flags, c.weekend) << c.name;
  }
  EXPECT_EQ(parse("WEEKDAY1W2").mult, 2);
}

TEST(ZIntvl, Counts) {
  // A count is the number of interval beginnings passed, not the time elapsed: January 31 to
  // February 1 is one MONTH, January 1 to 31 none. Fractions round down, also below zero: for
  // interval 3, -3.5 lies in the one beginning at -6 and -1 in the one beginning at -3, which
  // gives 1. Dates run from -138061 (1582-01-01) to 6589335 (20000-12-31), and one day beyond
  // either end gives a missing value.
  struct Case {
    const char *name;
    double from, to, want;
  } cases[] = {
      {"DAY", 0, 10, 10},
      {"DAY", 10, 0, -10},
      {"DAY", 0.9, 1.1, 1},
      {"WEEK", 1, 2, 1},  // Saturday 1960-01-02 to Sunday 1960-01-03
      {"WEEK", 0, 1, 0},
      {"WEEK.2", 2, 3, 1},  // weeks beginning on Monday
      {"WEEK.2", 1, 2, 0},
      {"MONTH", date(1960, 1, 31), date(1960, 2, 1), 1},
      {"MONTH", date(1960, 1, 1), date(1960, 1, 31), 0},
      {"YEAR", date(1960, 12, 31), date(1961, 1, 1), 1},
      {"YEAR.7", date(1960, 6, 30), date(1960, 7, 1), 1},
      {"YEAR.7", date(1960, 1, 1), date(1960, 6, 30), 0},
      {"QTR", date(1960, 1, 1), date(1960, 12, 31), 3},
      {"SEMIYEAR", date(1960, 1, 1), date(1960, 12, 31), 1},
      {"TENDAY", date(1960, 1, 10), date(1960, 1, 11), 1},
      {"TENDAY", date(1960, 1, 21), date(1960, 2, 1), 1},
      {"SEMIMONTH", date(1960, 1, 15), date(1960, 1, 16), 1},
      {"MONTH2", date(1960, 1, 1), date(1960, 2, 28), 0},
      {"MONTH2", date(1960, 2, 28), date(1960, 3, 1), 1},
      {"WEEKDAY", 0, 3, 1},  // Friday 1960-01-01 to Monday 1960-01-04
      {"WEEKDAY", 1, 2, 0},  // Saturday to Sunday
      {"WEEKDAY", 3, 10, 5},
      {"WEEKDAY7W", 0, 1, 0},  // only Saturday off
      {"WEEKDAY7W", 0, 2, 1},
      {"HOUR", 3599, 3600, 1},
      {"HOUR", 0, 3599, 0},
      {"MINUTE", -1, 0, 1},
      {"SECOND", 0.5, 2.5, 2},
      {"HOUR2.2", 3599, 3600, 1},  // two-hour periods beginning at odd hours
      {"HOUR2.2", 3600, 7199, 0},
      {"DTDAY", 86399, 86400, 1},
      {"DTMONTH", date(1960, 1, 31) * 86400, date(1960, 2, 1) * 86400 - 1, 0},
      {"3", 2, 3, 1},
      {"3", -1, 0, 1},
      {"3", -4, -3, 1},
      {"3", -3, -1, 0},
      {"3", -3.5, -1, 1},
      {"DAY", kMiss, 0, kMiss},
      {"DAY", 0, kMiss, kMiss},
      {"DAY", 0, 6589336, kMiss},  // past 20000-12-31
      {"DAY", -138062, 0, kMiss},
      {"DAY", -138061, 6589335, 6727396},
      {"HOUR", 0, 1e153, kMiss},
      {"3", 0, std::nan(""), kMiss},
  };
  for (const auto &c : cases)
    expect_value(ck(c.name, c.from, c.to), c.want,
                 std::string("INTCK ") + c.name + " " + std::to_string(c.from) + " " + std::to_string(c.to));
}

TEST(ZIntvl, Advances) {
  // Advancing starts from the beginning of the interval that holds the start value, so a step of 0
  // returns that beginning: 1999-07-17 gives 1999-07-01. Longer intervals have fixed places that
  // do not depend on the start: DAY3 begins at multiples of 3, so day 5 gives 3, and YEAR2 puts
  // 1961 in the pair that begins in 1960. For WEEKDAY a day off belongs to the working day before
  // it, so Saturday 1 goes back to Friday 0.
  struct Case {
    const char *name;
    double start, n, want;
  } cases[] = {
      {"MONTH", date(1960, 1, 31), 1, date(1960, 2, 1)},
      {"MONTH", date(1999, 7, 17), 0, date(1999, 7, 1)},
      {"YEAR", date(1999, 7, 17), -1, date(1998, 1, 1)},
      {"TENDAY", date(1960, 1, 15), 1, date(1960, 1, 21)},
      {"TENDAY", date(1960, 1, 25), 1, date(1960, 2, 1)},
      {"SEMIMONTH", date(1960, 1, 20), 1, date(1960, 2, 1)},
      {"SEMIMONTH", date(1960, 1, 2), 1, date(1960, 1, 16)},
      {"QTR", date(1960, 5, 5), 1, date(1960, 7, 1)},
      {"QTR.2", date(1960, 5, 5), 0, date(1960, 5, 1)},
      {"SEMIYEAR", date(1960, 5, 5), 1, date(1960, 7, 1)},
      {"YEAR.7", date(1960, 5, 5), 0, date(1959, 7, 1)},
      {"YEAR2", date(1961, 5, 5), 0, date(1960, 1, 1)},
      {"WEEKDAY", 0, 1, 3},  // Friday 1960-01-01 to Monday 1960-01-04
      {"WEEKDAY", 1, 0, 0},  // Saturday back to Friday
      {"WEEKDAY", 3, -1, 0},
      {"WEEKDAY", 3, 10, 17},
      {"WEEKDAY2", 4, 1, 6},  // pairs of working days: (Fri 0, Mon 3), (Tue 4, Wed 5), (Thu 6, Fri 7)
      {"WEEKDAY2", 3, 0, 0},
      {"WEEKDAY17W", 0, 5, 7},
      {"DAY", 5, 3, 8},
      {"DAY3", 5, 0, 3},
      {"WEEK", 0, 0, -5},  // the Sunday before Friday 1960-01-01
      {"WEEK", 0, 1, 2},
      {"WEEK.6", 0, 0, 0},  // weeks beginning on Friday
      {"HOUR", 5400, 1, 7200},
      {"HOUR", -1, 0, -3600},
      {"MINUTE15", 1000, 0, 900},
      {"DTDAY", 100000, 1, 172800},
      {"DTMONTH", date(1960, 1, 31) * 86400 + 7, 1, date(1960, 2, 1) * 86400},
      {"3", 7, 1, 9},
      {"3", -1, 0, -3},
      {"1", 7.5, 2, 9},
      {"MONTH", date(1582, 1, 31), -1, kMiss},  // before 1582
      {"MONTH", date(20000, 12, 1), 1, kMiss},  // after 20000-12-31
      {"DAY", date(20000, 12, 31), 1, kMiss},
      {"DAY", 0, 2147483648.0, kMiss},
      {"DAY", 0, kMiss, kMiss},
      {"DAY", kMiss, 0, kMiss},
      {"DAY", -138062, 0, kMiss},
      {"DAY2", 0, 1070447157, kMiss},  // the step would leave the 32-bit day range
      {"WEEK", 0, 305842045, kMiss},
      {"YEAR", 0, 5754555, kMiss},
  };
  for (const auto &c : cases)
    expect_value(nx(c.name, c.start, c.n), c.want,
                 std::string("INTNX ") + c.name + " " + std::to_string(c.start) + " " + std::to_string(c.n));
}

// Steps far below 1582 land on years that the fast date builder would read as two-digit years (a year
// below 99 counts from 1900): they are not dates, whatever their year.
TEST(ZIntvl, StepsBeforeTheCalendarAreMissing) {
  // From 1600 the steps lead to the year 50, then to 10, 20 and -50. Read as a two-digit year, 50
  // would become 1950, a valid date, so a check on the finished date alone would let it through.
  double start = date(1600, 1, 1);
  EXPECT_TRUE(hsismiss(nx("YEAR", start, -1550)));  // the year 50
  EXPECT_TRUE(hsismiss(nx("MONTH", start, -1590 * 12)));
  EXPECT_TRUE(hsismiss(nx("TENDAY", start, -1580 * 36)));
  EXPECT_TRUE(hsismiss(nx("SEMIMONTH", start, -1650 * 24)));
  // 1581 is one year too early, and the 18 steps in the next line land exactly on the first valid
  // day. The pair pins the limit from both sides.
  EXPECT_TRUE(hsismiss(nx("YEAR", start, -19)));
  EXPECT_EQ(nx("YEAR", start, -18), date(1582, 1, 1));
}

TEST(ZIntvl, Aligns) {
  // B, M and E give the beginning, middle and end of the interval reached, and an unknown letter
  // acts as B. The middle rounds down: DTDAY from 86400 to 172799 gives 129599. S keeps the
  // position within the interval, cut to the length of the target month: January 31 plus one MONTH
  // is February 29 in 1960. For datetimes S keeps the time of day too, but a day that has to be
  // cut, as from February 29 to 1961, gives the last second of February 28.
  struct Case {
    const char *name;
    double start, n;
    char align;
    double want;
  } cases[] = {
      {"MONTH", date(1960, 2, 10), 0, 'E', date(1960, 2, 29)},
      {"MONTH", date(1960, 2, 10), 0, 'M', date(1960, 2, 15)},
      {"MONTH", date(1960, 2, 10), 0, 'B', date(1960, 2, 1)},
      {"MONTH", date(1960, 2, 10), 0, 'x', date(1960, 2, 1)},
      {"MONTH", date(1960, 1, 31), 1, 'S', date(1960, 2, 29)},
      {"MONTH", date(1960, 1, 10), 1, 'S', date(1960, 2, 10)},
      {"YEAR", date(1960, 2, 29), 1, 'S', date(1961, 2, 28)},
      {"YEAR", date(1960, 7, 4), -3, 'S', date(1957, 7, 4)},
      {"YEAR", date(1960, 7, 4), 1.9, 'S', date(1961, 7, 4)},  // whole steps, as without alignment
      {"QTR", date(1960, 1, 31), 1, 'S', date(1960, 4, 30)},
      {"SEMIYEAR2", date(1960, 8, 31), 1, 'S', date(1961, 8, 31)},  // counted as 12 months on
      {"TENDAY", date(1960, 1, 25), 1, 'S', date(1960, 2, 5)},
      {"WEEK", 0, 1, 'S', 7},
      {"DAY", 5, 1, 'S', 6},
      {"WEEKDAY", 1, 1, 'S', 3},
      {"YEAR", date(1960, 6, 1), 0, 'E', date(1960, 12, 31)},
      {"DTDAY", 100000, 0, 'E', 172799},
      {"DTDAY", 100000, 0, 'M', 129599},
      {"DTYEAR", date(1960, 2, 10) * 86400 + 5 * 3600, 1, 'S', date(1961, 2, 10) * 86400 + 5 * 3600},
      {"DTYEAR", date(1960, 2, 29) * 86400 + 5 * 3600, 1, 'S', date(1961, 3, 1) * 86400 - 1},
      {"HOUR", 5400, 1, 'E', 10799},
      // The end and the middle are found from the next interval's beginning, which the last month lacks.
      {"MONTH", date(20000, 12, 10), 0, 'E', kMiss},
      {"MONTH", date(20000, 12, 10), 0, 'M', kMiss},
      {"MONTH", date(20000, 11, 10), 0, 'E', date(20000, 11, 30)},
      {"MONTH", date(1960, 1, 1), kMiss, 'E', kMiss},
      {"MONTH", kMiss, 0, 'S', kMiss},
  };
  for (const auto &c : cases)
    expect_value(nxal(c.name, c.start, c.n, c.align), c.want,
                 std::string("INTNX ") + c.name + " " + std::to_string(c.start) + " " + std::to_string(c.n) + " " +
                     c.align);
}

TEST(ZIntvl, CodesTheParserNeverMakesAreReported) {
  zintvl_t iv = parse("HOUR");
  // 12 lies between the codes for seconds (10) and hours (20), and 47 below between months (45)
  // and quarters (50). A check of the code's range alone would therefore accept both.
  iv.code = 12;
  // Capture must start before the first call that prints. The four calls up to the comparison must
  // keep their order, because their messages are compared as one string.
  testing::internal::CaptureStdout();
  EXPECT_TRUE(hsismiss(zintck2(&iv, 0, 1)));
  EXPECT_TRUE(hsismiss(zintnx2(&iv, 0, 1)));
  iv = parse("MONTH");
  iv.code = 47;
  EXPECT_TRUE(hsismiss(zintck2(&iv, 0, 1)));
  EXPECT_TRUE(hsismiss(zintnx2(&iv, 0, 1)));
  // Reading the captured text also ends the capture, so what the later calls may print is not
  // checked.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "zintck2: bad intcode=12\nzintnx2: bad intcode=12\nzintck2: invalid intcode=47\n"
            "zintnx2: yearbase: bad intcode=47\n");
  // A descriptor whose kind does not fit its code.
  iv = parse("HOUR");
  iv.kind = 'd';
  EXPECT_TRUE(hsismiss(zintck2(&iv, 0, 1)));
  iv = parse("3");
  iv.kind = 'd';
  EXPECT_TRUE(hsismiss(zintnx2(&iv, 0, 1)));
  // A working week without working days.
  iv = parse("WEEKDAY");
  // Only the flags change; workdays still holds the 5 from the parse. With every day off there is
  // no working day to step to, so both calls have to give up with a missing value.
  for (auto &f : iv.weekend) f = 1;
  EXPECT_TRUE(hsismiss(zintnx2(&iv, 0, 1)));
  EXPECT_TRUE(hsismiss(zintck2(&iv, 0, 1)));
}

// For random intervals and values: counting from d to e and advancing from d by that count lands on the
// beginning of e's own interval, and e lies before the beginning of the next one.
TEST(ZIntvl, CountingAndAdvancingAgree) {
  // subperiods is the number of shift positions in one unit of the multiplier, for example 12
  // months in a YEAR, and limits the shifts drawn below. date tells whether the name may take a DT
  // or T prefix.
  struct Base {
    const char *name;
    int subperiods;
    bool date;
  };
  const Base bases[] = {{"SEC", 1, false},   {"MINUTE", 1, false},  {"HOURS", 1, false},   {"DAY", 1, true},
                        {"WEEKDAY", 1, true}, {"WEEKLY", 7, true},   {"TENDAY", 1, true},   {"SEMIMONTH", 1, true},
                        {"MON", 1, true},    {"QTR", 3, true},      {"SEMIANNUAL", 6, true}, {"YEAR", 12, true}};
  // The fixed seed repeats the same sequence in each run, so a failing name and its values can be
  // reproduced.
  std::mt19937_64 rng(20240519);
  auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
  // The bounds leave room inside 1582 to 20000. The later value lies at most a quarter of the span
  // further on, about 3325 years, so it ends near the year 18325, and even a further step of 40
  // years stays a valid date.
  const double lo_day = date(1700, 1, 1), hi_day = date(15000, 1, 1);
  int checked = 0;
  for (int iter = 0; iter < 200000; iter++) {
    std::string name;
    bool numeric = pick(0, 11) == 0;
    const Base &b = bases[pick(0, 11)];
    int mult = pick(0, 2) == 0 ? 1 : static_cast<int>(pick(1, 40));
    if (numeric) {
      // May produce the name 0, which the parser takes as an interval of 1.
      name = std::to_string(pick(0, 1) ? mult : pick(0, 1000));
    } else {
      int prefix = b.date ? static_cast<int>(pick(0, 2)) : 0;
      if (prefix == 1) name = "DT";
      // TENDAY itself begins with a T, so it gets DT here and the name TTENDAY is not built.
      if (prefix == 2) name = std::string(b.name) == "TENDAY" ? "DT" : "T";
      name += b.name;
      if (std::string(b.name) == "WEEKDAY" && pick(0, 2) == 0) {
        // At most 6 digits are drawn, so at least one of the seven days stays a working day even
        // if they all differ. The longest such name, for example DTWEEKDAY123456W40.40, has 21
        // characters, one below the length that the parser refuses.
        for (int i = static_cast<int>(pick(1, 6)); i > 0; i--) name += static_cast<char>('1' + pick(0, 6));
        name += pick(0, 1) ? "W" : "w";
      }
      if (pick(0, 3) > 0) {
        name += std::to_string(mult);
        // Draws from the full valid range, its last position included: QTR with a multiplier of 2
        // gets shifts 1 to 6.
        if (pick(0, 1)) name += "." + std::to_string(pick(1, mult * b.subperiods));
      }
    }
    zintvl_t iv;
    ASSERT_EQ(zintparse(name.c_str(), -1, &iv), 0) << name;
    if (pick(0, 1)) {  // the parser works on the bytes, not on a NUL
      // The extra 9 would change the result if the length were ignored: MONTH2 would be read as
      // MONTH29.
      std::string padded = name + "9";
      zintvl_t iv2;
      ASSERT_EQ(zintparse(padded.c_str(), static_cast<int32_t>(name.size()), &iv2), 0) << name;
      ASSERT_EQ(iv2.mult, iv.mult);
      ASSERT_EQ(iv2.shift, iv.shift);
    }

    double d, e;
    if (iv.kind == 'o') {
      // Dividing by 4 gives quarter fractions, so numeric intervals are also tried with values
      // that are not whole.
      d = static_cast<double>(pick(-1000000000, 1000000000)) / 4;
      e = d + static_cast<double>(pick(0, 1) ? pick(0, 100) : pick(0, 1000000000)) / 4;
    } else {
      double scale = iv.kind == 's' ? 86400 : 1;
      int64_t span = static_cast<int64_t>((hi_day - lo_day) * scale);
      // Half of the draws use near, to get small counts and values in the same interval, and the
      // others use far, for long distances.
      int64_t near = static_cast<int64_t>(400 * scale), far = span / 4;
      if (iv.code < ZINT_DAY) {  // counts of seconds, minutes and hours within what a step may be
        int64_t unit = iv.code == ZINT_SECOND ? 1 : iv.code == ZINT_MINUTE ? 60 : 3600;
        near = 4 * 3600 * iv.mult;
        // Keeps the count at about 2000000000, below the step of 2147483648 that the table above
        // expects to be missing. Without this cap a quarter of the span in seconds, about 1e11,
        // would give SEC counts that cannot be used as steps.
        far = std::min(far, int64_t{2000000000} * unit * iv.mult);
      }
      d = lo_day * scale + static_cast<double>(pick(0, span));
      e = d + static_cast<double>(pick(0, 1) ? pick(0, near) : pick(0, far));
      // Adds different fractions to both values. They must not alter the result, since each value
      // counts as its whole day or second, and e stays at or above d.
      if (pick(0, 1)) {
        d += 0.25;
        e += 0.75;
      }
    }
    if (pick(0, 3) == 0) std::swap(d, e);  // counting backwards

    double c = zintck2(&iv, d, e);
    ASSERT_FALSE(hsismiss(c)) << name << " " << d << " " << e;
    if (d <= e) {
      ASSERT_GE(c, 0) << name;
    }
    // Swapping the two values must change only the sign of the count.
    ASSERT_EQ(zintck2(&iv, e, d), -c) << name;
    // begin and next must enclose e. For MONTH from January 31 to February 1 the count is 1, begin
    // is February 1 and next is March 1.
    double begin = zintnx2(&iv, d, c), next = zintnx2(&iv, d, c + 1);
    ASSERT_FALSE(hsismiss(begin)) << name << " " << d << " " << e << " " << c;
    ASSERT_FALSE(hsismiss(next)) << name << " " << d << " " << e << " " << c;
    ASSERT_LE(begin, e) << name << " from " << d << " to " << e << " count " << c;
    ASSERT_LT(e, next) << name << " from " << d << " to " << e << " count " << c;
    // Reaches the same beginning in two ways, by c steps from d and by 0 steps from e, so a count
    // that is off by one interval shows up here.
    ASSERT_EQ(begin, zintnx2(&iv, e, 0)) << name << " " << d << " " << e;
    // Counts again up to the beginnings just computed. Each must already belong to the interval it
    // opens, so the results are exactly c and c + 1.
    ASSERT_EQ(zintck2(&iv, d, begin), c) << name;
    ASSERT_EQ(zintck2(&iv, d, next), c + 1) << name;
    checked++;
  }
  // A failed ASSERT leaves the test at once, so this total confirms that all iterations ran to
  // their end.
  EXPECT_EQ(checked, 200000);
}

}  // namespace
