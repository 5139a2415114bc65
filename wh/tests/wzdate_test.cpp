// Date and time formats and informats: the documented fields and texts, every width of the calendar
// formats, five-digit years, the stamps, and round trips of every day and every second through the
// informats that read the formats back. The calendar words come from the real dates message file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "vvgcb.h"
#include "wzdtfmt.h"
#include "wzdtinf.h"
#include "wznum.h"
#include "xfmt.h"
#include "zdate.h"

namespace {

typedef int32_t (*Fmt)(const double *, int32_t, int32_t, char *);
typedef int32_t (*Inf)(const char *, int32_t, int32_t, double *);

// The format control block of the process, made once as the host layer's start-up makes it.
void control_block() {
  // Making the block only when slot 9 is empty lets several tests call this in any order and share
  // one block. A failed ASSERT returns from this helper alone; the calling test carries on with
  // the failure recorded.
  if (vvgcb()->slots[9] == nullptr) vvgcb()->slots[9] = xfinit();
  ASSERT_NE(vvgcb()->slots[9], nullptr);
}

// Formats through the table's dispatch, so that the row's routine and width handling are what is tested.
std::string put(const char *name, double v, int32_t w, int32_t d, int *rc = nullptr) {
  // w has to stay below 80, since the byte at out[w] is the guard that shows a format writing past
  // its field. The lookup is checked with EXPECT because ASSERT needs a function returning void.
  XF_FMTCODE code = 0;
  EXPECT_EQ(xffind(name, static_cast<int32_t>(std::strlen(name)), 'F', nullptr, &code), 0) << name;
  char out[80];
  std::memset(out, '#', sizeof out);
  int r = xffmt(nullptr, &v, 8, w, d, out, 0, code);
  if (rc != nullptr) *rc = r;
  EXPECT_EQ(out[w], '#') << name << w;
  return std::string(out, static_cast<size_t>(w));
}

// The whole text is the field: its size is passed both as input length and as width. 'I' selects
// the informat where 'F' in put() selects the format, so "DATE" can name one of each.
double get(const char *name, const std::string &text, int *rc, int32_t d = 0) {
  XF_FMTCODE code = 0;
  EXPECT_EQ(xffind(name, static_cast<int32_t>(std::strlen(name)), 'I', nullptr, &code), 0) << name;
  // A start value that no case expects, so an informat that leaves its result unwritten fails the
  // comparison.
  double v = 12345;
  *rc = xffmt(nullptr, text.data(), static_cast<int32_t>(text.size()), static_cast<int32_t>(text.size()), d,
              reinterpret_cast<char *>(&v), 0, code);
  return v;
}

double mdy(int m, int d, int y) { return zmdydate(m, d, y); }

const double kMiss = wzmissval('.');
const double kSep16 = mdy(9, 16, 1998);                 // a Wednesday
// A datetime is the day number times 86400 plus the seconds of the day, here 14 * 3600 + 5 * 60 +
// 9.12 = 50709.12.
const double kSep16T = mdy(9, 16, 1998) * 86400 + 50709.12;  // 14:05:09.12 that day

// rc is not a plain success flag. For a date out of range DATE fills the field with asterisks and
// returns 0, while MONTH and DAY return 1 with the same asterisks. A missing value is printed
// right-aligned with code 0, and 2 marks a value written with less precision than asked for.
struct FmtCase {
  const char *name;
  double v;
  int32_t w, d;
  const char *want;
  int rc;
};

TEST(WzDateFmt, DocumentedFields) {
  control_block();
  // Years past 9999 do not fit four positions: DATE9 prints asterisks for the year alone, while
  // YEAR5 and the widest word formats show 12000 in full.
  const double y10000 = mdy(4, 6, 10000), y12000 = mdy(4, 6, 12000);
  // The valid days run from -138061, 1 January 1582, up to but not including 6589336. WEEKDAY and
  // DOWNAME start a week later, at -138054, which is a Friday because it is a multiple of 7 and
  // day 0 is a Friday; weekday numbers count Sunday as 1, so Friday is 6. DATETIME needs 19
  // positions for a four-digit year. With the short year the text takes 16, and a point with one
  // decimal two more, so 17.1 loses its decimal and returns 2.
  const FmtCase cases[] = {
      {"DATE", 0, 9, 0, "01JAN1960", 0},
      {"DATE", -1, 7, 0, "31DEC59", 0},
      {"DATE", 0, 5, 0, "01JAN", 0},
      {"DATE", 0, 6, 0, " 01JAN", 0},
      {"DATE", 0, 8, 0, " 01JAN60", 0},
      {"DATE", 6589336, 9, 0, "*********", 0},
      {"DATE", kMiss, 9, 0, "        .", 0},
      {"DATE", wzmissval('Q'), 7, 0, "      Q", 0},
      {"DATE", -138061, 9, 0, "01JAN1582", 0},
      {"DATE", -138062, 9, 0, "*********", 0},
      {"DATE", 6589335, 9, 0, "31DEC****", 0},
      {"DATE", y10000, 9, 0, "06APR****", 0},
      {"DATE", 0.99, 9, 0, "01JAN1960", 0},  // the day of a fractional date is its floor
      {"DATE", -0.5, 9, 0, "31DEC1959", 0},
      {"DDMMYY", 0, 8, 0, "01/01/60", 0},
      {"DDMMYY", 0, 10, 0, "01/01/1960", 0},
      {"DDMMYY", 0, 7, 0, " 010160", 0},
      {"DDMMYY", 0, 2, 0, "01", 0},
      {"DDMMYY", 0, 3, 0, " 01", 0},
      {"DDMMYY", 0, 4, 0, "0101", 0},
      {"DDMMYY", 0, 5, 0, "01/01", 0},
      {"DDMMYY", 0, 6, 0, "010160", 0},
      {"DDMMYY", 0, 9, 0, " 01/01/60", 0},
      {"DDMMYY", kSep16, 8, 0, "16/09/98", 0},
      {"DDMMYY", kSep16, 10, 0, "16/09/1998", 0},
      {"DDMMYY", y10000, 10, 0, "06/04/****", 0},
      {"YYMMDD", 0, 10, 0, "1960-01-01", 0},
      {"YYMMDD", kSep16, 10, 0, "1998-09-16", 0},
      {"YYMMDD", kSep16, 8, 0, "98-09-16", 0},
      {"YYMMDD", kSep16, 2, 0, "98", 0},
      {"MMDDYY", kSep16, 6, 0, "091698", 0},
      {"MMDDYY", kSep16, 8, 0, "09/16/98", 0},
      {"MMDDYY", kSep16, 10, 0, "09/16/1998", 0},
      {"MMDDYY", kMiss, 8, 0, "       .", 0},
      {"MONYY", mdy(3, 1, 2005), 5, 0, "MAR05", 0},
      {"MONYY", mdy(3, 1, 2005), 6, 0, " MAR05", 0},
      {"MONYY", mdy(3, 1, 2005), 7, 0, "MAR2005", 0},
      {"MONTH", mdy(12, 5, 2000), 1, 0, "C", 0},
      {"MONTH", mdy(10, 5, 2000), 1, 0, "A", 0},
      {"MONTH", mdy(9, 5, 2000), 1, 0, "9", 0},
      {"MONTH", mdy(12, 5, 2000), 2, 0, "12", 0},
      {"MONTH", mdy(3, 5, 2000), 4, 0, "   3", 0},
      {"MONTH", 7e6, 3, 0, "***", 1},
      {"MONTH", kMiss, 3, 0, "  .", 0},
      {"DAY", kSep16, 2, 0, "16", 0},
      {"DAY", 0, 3, 0, "  1", 0},
      {"DAY", -138062, 2, 0, "**", 1},
      {"QTR", mdy(5, 1, 1960), 1, 0, "2", 0},
      {"QTR", mdy(12, 31, 1960), 3, 0, "  4", 0},
      {"WEEKDAY", 0, 1, 0, "6", 0},
      {"WEEKDAY", kSep16, 2, 0, " 4", 0},
      {"WEEKDAY", -138054, 1, 0, "6", 0},
      {"WEEKDAY", -138055, 1, 0, "*", 1},
      {"DOWNAME", -138055, 9, 0, "*********", 1},
      {"DOWNAME", -138054, 9, 0, "   Friday", 0},
      {"DOWNAME", kSep16, 9, 0, "Wednesday", 0},
      {"DOWNAME", kSep16, 3, 0, "Wed", 0},
      {"DOWNAME", kSep16, 12, 0, "   Wednesday", 0},
      {"MONNAME", kSep16, 9, 0, "September", 0},
      {"MONNAME", kSep16, 3, 0, "Sep", 0},
      {"MONNAME", mdy(5, 1, 2000), 9, 0, "      May", 0},
      {"YEAR", mdy(3, 1, 2005), 2, 0, "05", 0},
      {"YEAR", mdy(3, 1, 2005), 3, 0, " 05", 0},
      {"YEAR", mdy(3, 1, 2025), 2, 0, "25", 0},
      {"YEAR", mdy(3, 1, 2005), 4, 0, "2005", 0},
      {"YEAR", mdy(3, 1, 2005), 6, 0, "  2005", 0},
      {"YEAR", y12000, 4, 0, "12E3", 2},  // wzfmn's reduced form
      {"YEAR", y12000, 5, 0, "12000", 0},
      {"YYMM", mdy(3, 1, 2005), 7, 0, "2005M03", 0},
      {"YYMM", mdy(3, 1, 2005), 5, 0, "05M03", 0},
      {"YYMM", mdy(3, 1, 2005), 6, 0, " 05M03", 0},
      {"YYMM", mdy(3, 1, 2005), 9, 0, "  2005M03", 0},
      {"MMYY", mdy(3, 1, 2005), 7, 0, "03M2005", 0},
      {"MMYY", mdy(3, 1, 2005), 5, 0, "03M05", 0},
      {"MMYY", mdy(3, 1, 2005), 6, 0, " 03M05", 0},
      {"MMYY", mdy(3, 1, 2005), 8, 0, " 03M2005", 0},
      {"YYMON", mdy(3, 1, 2005), 7, 0, "2005MAR", 0},
      {"YYMON", mdy(3, 1, 2005), 5, 0, "05MAR", 0},
      {"YYQ", mdy(3, 1, 2005), 4, 0, "05Q1", 0},
      {"YYQ", mdy(3, 1, 2005), 5, 0, " 05Q1", 0},
      {"YYQ", mdy(8, 1, 2005), 6, 0, "2005Q3", 0},
      {"YYQ", y10000, 6, 0, "****Q2", 0},
      {"TIME", 3661, 8, 0, " 1:01:01", 0},
      {"TIME", 3661, 5, 0, " 1:01", 0},
      {"TIME", 45296.789, 11, 2, "12:34:56.79", 0},
      {"TIME", -3661, 8, 0, "-1:01:01", 0},
      {"TIME", 90000, 8, 0, "25:00:00", 0},
      {"TIME", 86399.6, 8, 0, "24:00:00", 0},
      {"TIME", 86399.999, 11, 2, "24:00:00.00", 0},
      {"TIME", 59.7, 5, 0, " 0:01", 0},
      {"TIME", 3661, 3, 0, "  1", 0},
      {"TIME", 360000, 2, 0, "**", 0},       // 100 hours do not fit
      {"TIME", 59.99, 8, 2, " 0:01:00", 0},  // rounded at d decimals: the minute is carried
      {"TIME", 3599.5, 8, 0, " 1:00:00", 0},
      {"TIME", kMiss, 8, 0, "       .", 0},
      {"TIME", 6e11, 8, 0, "********", 0},
      {"TOD", 86400 * 3 + 3661, 8, 0, " 1:01:01", 0},
      {"TOD", -1, 8, 0, "23:59:59", 0},
      {"MMSS", 119.7, 5, 0, " 2:00", 0},
      {"MMSS", 125, 5, 0, " 2:05", 0},
      {"MMSS", 3725, 6, 0, " 62:05", 0},
      {"MMSS", -125, 5, 0, "-2:05", 0},
      {"HHMM", 5400, 8, 2, " 1:30.00", 0},
      {"HHMM", 5400, 5, 0, " 1:30", 0},
      {"HHMM", 5430, 5, 0, " 1:30", 0},
      {"HHMM", 5431, 5, 0, " 1:31", 0},
      {"HHMM", 7170, 5, 0, " 1:59", 0},
      {"HHMM", 7171, 5, 0, " 2:00", 0},
      {"HHMM", 90000, 6, 0, " 25:00", 0},
      {"HHMM", 5400, 2, 0, " 1", 0},
      {"HHMM", 360000, 2, 0, "**", 0},
      {"HOUR", 5399, 2, 0, " 1", 0},
      {"HOUR", 5400, 2, 0, " 2", 0},
      {"HOUR", -5400, 4, 1, " 1.5", 0},
      {"HOUR", 90000, 6, 1, "  25.0", 0},
      {"DATETIME", 0, 19, 0, " 01JAN1960:00:00:00", 0},
      {"DATETIME", kSep16T, 16, 0, "16SEP98:14:05:09", 0},
      {"DATETIME", kSep16T, 20, 0, "  16SEP1998:14:05:09", 0},
      {"DATETIME", kSep16T, 23, 2, "  16SEP1998:14:05:09.12", 0},
      {"DATETIME", kSep16T, 13, 0, "16SEP98:14:05", 0},
      {"DATETIME", kSep16T, 12, 0, "  16SEP98:14", 0},
      {"DATETIME", kSep16T, 10, 0, "16SEP98:14", 0},
      {"DATETIME", kSep16T, 7, 0, "16SEP98", 0},
      {"DATETIME", kSep16T, 9, 0, "  16SEP98", 0},
      {"DATETIME", kSep16T, 18, 0, "  16SEP98:14:05:09", 0},
      {"DATETIME", kSep16T, 17, 1, " 16SEP98:14:05:09", 2},   // one decimal fewer, reported
      {"DATETIME", kSep16T, 18, 2, "16SEP98:14:05:09.1", 2},
      {"DATETIME", kSep16T, 19, 1, " 16SEP98:14:05:09.1", 0},
      {"DATETIME", kSep16T, 40, 2, "                   16SEP1998:14:05:09.12", 0},
      {"DATETIME", -1, 19, 0, " 31DEC1959:23:59:59", 0},
      {"DATETIME", ZDT_END, 16, 0, "****************", 0},
      {"DATETIME", kMiss, 16, 0, "               .", 0},
      {"WORDDATE", kSep16, 18, 0, "September 16, 1998", 0},
      {"WORDDATE", kSep16, 12, 0, "Sep 16, 1998", 0},
      {"WORDDATE", kSep16, 20, 0, "  September 16, 1998", 0},
      {"WORDDATE", kSep16, 9, 0, "September", 0},
      {"WORDDATE", kSep16, 11, 0, "September  ", 0},
      {"WORDDATE", kSep16, 8, 0, "Sep     ", 0},
      {"WORDDATE", mdy(9, 6, 1998), 12, 0, " Sep 6, 1998", 0},
      {"WORDDATE", y12000, 20, 0, "      April 6, 12000", 0},
      {"WORDDATX", kSep16, 12, 0, " 16 Sep 1998", 0},
      {"WORDDATX", kSep16, 18, 0, " 16 September 1998", 0},
      {"WORDDATX", mdy(9, 6, 1998), 18, 0, "  6 September 1998", 0},
      {"WORDDATX", kSep16, 9, 0, "September", 0},
      {"WEEKDATE", kSep16, 15, 0, "Wed, Sep 16, 98", 0},
      {"WEEKDATE", kSep16, 16, 0, " Wed, Sep 16, 98", 0},
      {"WEEKDATE", kSep16, 8, 0, "     Wed", 0},
      {"WEEKDATE", kSep16, 3, 0, "Wed", 0},
      {"WEEKDATE", kSep16, 14, 0, "     Wednesday", 0},
      {"WEEKDATE", kSep16, 17, 0, "Wed, Sep 16, 1998", 0},
      {"WEEKDATE", kSep16, 22, 0, "     Wed, Sep 16, 1998", 0},
      {"WEEKDATE", kSep16, 23, 0, "Wednesday, Sep 16, 1998", 0},
      {"WEEKDATE", kSep16, 29, 0, "Wednesday, September 16, 1998", 0},
      {"WEEKDATE", kSep16, 37, 0, "        Wednesday, September 16, 1998", 0},
      {"WEEKDATE", y12000, 37, 0, "               Monday, April 6, 12000", 0},
      {"WEEKDATX", kSep16, 29, 0, " Wednesday, 16 September 1998", 0},
      {"WEEKDATX", kSep16, 17, 0, " Wed, 16 Sep 1998", 0},
      {"WEEKDATX", kSep16, 20, 0, "    Wed, 16 Sep 1998", 0},
      {"WEEKDATX", kSep16, 15, 0, " Wed, 16 Sep 98", 0},
      {"WEEKDATX", kSep16, 9, 0, "Wednesday", 0},
  };
  for (const auto &c : cases) {
    int rc = -9;
    EXPECT_EQ(put(c.name, c.v, c.w, c.d, &rc), c.want) << c.name << c.w << "." << c.d << " of " << c.v;
    EXPECT_EQ(rc, c.rc) << c.name << c.w << "." << c.d << " of " << c.v;
  }
  // WEEKDATE's own limits: code 3 and asterisks (the dispatch caps the width, so call the routine itself).
  char out[40];
  EXPECT_EQ(wzweekdate(&kSep16, 38, 0, out), 3);
  // Width 29 is served in the table above, so here the decimals argument of 37 alone causes the
  // refusal. The asterisks checked next are those of this second call.
  EXPECT_EQ(wzweekdate(&kSep16, 29, 37, out), 3);
  EXPECT_EQ(std::string(out, 29), std::string(29, '*'));
}

// The result is 0 for a usable value, 1 for one out of range with the field starred, and 2 for a
// missing value with its character right-aligned. The day is judged by its floor: 6589335.99 still
// belongs to the last day, but -138061.01 falls to -138062 and is refused. ZDT_END is itself
// outside the range. A plain NAN counts as out of range rather than missing, and the missing value
// '-' prints as an underscore.
TEST(WzDateFmt, WzdtchkKindsAndBounds) {
  char out[8];
  struct {
    double v;
    int kind;
    int rc;
    const char *want;  // null: the field is not looked at
  } cases[] = {
      {kMiss, 1, 2, "   ."}, {-138061, 1, 0, nullptr}, {6589335.99, 1, 0, nullptr}, {6589336, 1, 1, "****"},
      {-138061.01, 1, 1, "****"}, {ZDT_MIN, 2, 0, nullptr}, {ZDT_MIN - 0.5, 3, 1, "****"},
      {ZDT_END, 3, 1, "****"}, {ZDT_END - 1, 2, 0, nullptr}, {NAN, 1, 1, "****"}, {wzmissval('-'), 3, 2, "   _"},
  };
  for (const auto &c : cases) {
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(wzdtchk(c.v, c.kind, 4, out), c.rc) << c.v;
    if (c.want != nullptr) {
      EXPECT_EQ(std::string(out, 4), c.want) << c.v;
    }
    // Checked even for the rows that ignore the field's contents, since a usable value must not
    // cause a write past the four positions either.
    EXPECT_EQ(out[4], '#');
  }
}

// A missing result alone does not mean bad text: "." gives one with code 0 and "32JAN1960" gives
// one with code 1, so the value and the code are both compared.
struct InfCase {
  const char *name;
  const char *text;
  double v;  // NaN: the missing value "."
  int rc;
};

// In digit-only texts the first part is the one that may be short: "10260" is 1/02/60 to DDMMYY,
// and "60101" is year 6, month 01, day 01 to YYMMDD. MONYY and YYQ yield the first day of their
// period, so FEB60 is day 31 and 1960Q2 is 31 + 29 + 31 = 91. JULIAN takes day 366 in 1960, a leap
// year, but not in 1961.
TEST(WzDateInf, DocumentedTexts) {
  control_block();
  // TIME does not limit hours or minutes to the clock: "25:00" is 90000 and "1:60" carries to
  // 7200. With PM twelve hours are added except at 12, so "2:05:30.5 PM" is 50730.5 and "12:00 PM"
  // stays 43200. What follows the value matters: DATE accepts "1JAN1960X", while TIME rejects
  // "10:00 AMX".
  const InfCase cases[] = {
      {"DATE", "01JAN60", 0, 0},
      {"DATE", " 1 jan 1960", 0, 0},
      {"DATE", "01-JAN-1960", 0, 0},
      {"DATE", "01JAN1960", 0, 0},
      {"DATE", "16sep98", kSep16, 0},
      {"DATE", "01JANUARY1960", NAN, 1},
      {"DATE", "32JAN1960", NAN, 1},
      {"DATE", "00JAN1960", NAN, 1},
      {"DATE", "01JAN1581", NAN, 1},
      {"DATE", "1JAN", NAN, 1},
      {"DATE", "1JAN1960X", 0, 0},
      {"DATE", "01JAN20000", mdy(1, 1, 20000), 0},
      {"DATE", "01JAN20001", NAN, 1},
      {"DATE", "JAN011960", NAN, 1},
      {"DATE", "30FEB1960", NAN, 1},
      {"DATE", "01XYZ1960", NAN, 1},
      {"DATE", "01JA", NAN, 1},
      {"DATE", "  .  ", NAN, 0},
      {"DATE", ".B", wzmissval('B'), 0},
      {"MONYY", "FEB60", 31, 0},
      {"MONYY", "feb1960", 31, 0},
      {"MONYY", "60FEB", NAN, 1},
      {"DDMMYY", "1/2/60", 31, 0},
      {"DDMMYY", "01/02/60", 31, 0},
      {"DDMMYY", "010260", 31, 0},
      {"DDMMYY", "10260", 31, 0},
      {"DDMMYY", "1021960", 31, 0},
      {"DDMMYY", "01021960", 31, 0},
      {"DDMMYY", "01/02", NAN, 1},
      {"DDMMYY", "0102", NAN, 1},
      {"DDMMYY", "31/02/60", NAN, 1},
      {"MMDDYY", "01/02/60", 1, 0},
      {"MMDDYY", "09-16-1998", kSep16, 0},
      {"YYMMDD", "1960-02-01", 31, 0},
      {"YYMMDD", "600201", 31, 0},
      {"YYMMDD", "600101", 0, 0},
      {"YYMMDD", "60101", mdy(1, 1, 6), 0},
      {"YYMMDD", "19980916", kSep16, 0},
      {"JULIAN", "60001", 0, 0},
      {"JULIAN", "1960366", 365, 0},
      {"JULIAN", "61366", NAN, 1},
      {"JULIAN", "abc", NAN, 1},
      {"JULIAN", ".", NAN, 0},
      {"YYQ", "1960Q2", 91, 0},
      {"YYQ", "60Q1", 0, 0},
      {"YYQ", "1960q1", 0, 0},
      {"YYQ", " 60Q2", 91, 0},
      {"YYQ", "1960X2", NAN, 1},
      {"YYQ", "1960Q5", NAN, 1},
      {"YYQ", "1960Q", NAN, 1},
      {"YYQ", "Q1", NAN, 1},
      {"TIME", "14:05", 50700, 0},
      {"TIME", "2:05:30.5 PM", 50730.5, 0},
      {"TIME", "12:30 AM", 1800, 0},
      {"TIME", "-1:00", -3600, 0},
      {"TIME", " -1:00", -3600, 0},
      {"TIME", "1", NAN, 1},
      {"TIME", "1:00 XM", NAN, 1},
      {"TIME", "2:05pm", 50700, 0},
      {"TIME", "2:05 p", 50700, 0},
      {"TIME", "2:05 p.m.", NAN, 1},
      {"TIME", "12:00 PM", 43200, 0},
      {"TIME", "12:00 AM", 0, 0},
      {"TIME", "14.05.30", 50730, 0},
      {"TIME", "25:00", 90000, 0},
      {"TIME", "1:60", 7200, 0},
      {"TIME", "1:00:pm", NAN, 1},
      {"TIME", "10:00 AMX", NAN, 1},
      {"TIME", "1:02:03.25", 3723.25, 0},
      {"TIME", ".", NAN, 0},
      {"DATETIME", "01JAN1960:10:00:00", 36000, 0},
      {"DATETIME", "16SEP1998:14:05:09.12", kSep16T, 0},
      {"DATETIME", "16SEP98 14:05", mdy(9, 16, 1998) * 86400 + 50700, 0},
      {"DATETIME", "01JAN1960", NAN, 1},
      {"DATETIME", "01JAN1960:xx", NAN, 1},
      {"DATETIME", "1960:10:00", NAN, 1},
  };
  for (const auto &c : cases) {
    int rc = -9;
    std::string name = std::string(c.name);
    double v = get(name.c_str(), c.text, &rc);
    EXPECT_EQ(rc, c.rc) << c.name << " [" << c.text << "]";
    // The order of the branches matters. A lettered missing value such as .B must come back bit
    // for bit, so it is compared with the row's own bytes; the table's plain NAN only stands for
    // "." and is compared with kMiss. Bytes are used because a NaN never equals anything, itself
    // included.
    if (wzismiss(c.v)) {
      EXPECT_EQ(std::memcmp(&v, &c.v, 8), 0) << c.name << " [" << c.text << "]";
    } else if (std::isnan(c.v)) {
      EXPECT_EQ(std::memcmp(&v, &kMiss, 8), 0) << c.name << " [" << c.text << "] gave " << v;
    } else {
      // The tolerance suits datetimes with fractions: near 1.2e9 seconds neighbouring doubles lie
      // about 2.4e-7 apart, so an expected value computed by another route may differ in its last
      // bits.
      EXPECT_NEAR(v, c.v, 1e-6) << c.name << " [" << c.text << "]";
    }
  }
}

// Builds raw stamp bytes from integers. Appending one at a time keeps zero bytes, and the cast
// allows values above 0x7F, which could not be listed as plain char without narrowing.
std::string B(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// Two kinds of failure are told apart in the combined stamps. In RMFSTAMP and SHRSTAMP a malformed
// time gives a missing value with code 0, while a malformed date gives code 1. A zero date in
// SMFSTAMP or RMFSTAMP is an empty stamp with code 0 if the time is zero too, and an error if it
// is not.
TEST(WzDateInf, Stamps) {
  const double feb1 = mdy(2, 1, 2005);  // packed date 0x01 0x05 0x03 0x2F: century 1, 05, day 032
  // 21914 days times 86400 seconds times a million.
  const double tod1960 = 1.8933696e15;  // microseconds from 1900 to 1960
  std::string tod(8, '\0');
  // Builds an eight-byte clock value with the high byte first. Bit 12 from the right counts one
  // microsecond, hence the shift: 1 microsecond is 0x1000, so the last two bytes are 10 00. The
  // loop fills the string from its end, taking the lowest byte each time. The lambda reuses tod
  // but returns a copy, so the table rows keep separate values.
  auto clock = [&](double us) {
    uint64_t v = static_cast<uint64_t>(us) << 12;
    for (int i = 7; i >= 0; i--, v >>= 8) tod[static_cast<size_t>(i)] = static_cast<char>(v & 0xFF);
    return tod;
  };
  // PDTIME packs hours, minutes and seconds before a sign nibble: 01 23 45 6C is 12:34:56, or
  // 45296 seconds. TU counts units of 1/38400 second, so 0x9600 = 38400 is 1. SMFSTAMP starts with
  // a binary count of hundredths, where 100 is one second, and SHRSTAMP ends in unsigned digits,
  // 14 05 09 12 being 14:05:09.12. Eight zero bytes are missing to TODSTAMP but zero seconds to
  // MSEC, which in turn gives a missing value from 86400 seconds on.
  struct Case {
    const char *name;
    std::string bytes;
    double v;
    int rc;
  } table[] = {
      {"PDTIME", B({0x01, 0x23, 0x45, 0x6C}), 45296, 0},
      {"PDTIME", B({0x01, 0x23, 0x45, 0x6D}), -45296, 0},
      {"PDTIME", B({0x01, 0x23, 0x45, 0x6A}), 45296, 0},
      {"PDTIME", B({0x01, 0x40, 0x50, 0x9F}), 50709, 0},  // seconds ending in 9 beside the sign
      {"PDTIME", B({0x01, 0x23, 0x45, 0x65}), NAN, 0},    // a digit where the sign belongs
      {"PDTIME", B({0x01, 0x2A, 0x45, 0x6C}), NAN, 0},    // a nibble above 9
      {"TU", B({0x00, 0x00, 0x96, 0x00}), 1, 0},
      {"TU", B({0xFF, 0xFF, 0xFF, 0xFF}), 4294967295.0 / 38400, 0},
      {"SMFSTAMP", B({0, 0, 0, 100, 0x01, 0x05, 0x03, 0x2F}), feb1 * 86400 + 1, 0},
      {"SMFSTAMP", B({0, 0, 0, 0, 0, 0, 0, 0}), NAN, 0},
      {"SMFSTAMP", B({0, 0, 0, 100, 0x00, 0x00, 0x00, 0x0F}), NAN, 1},  // zero date, a time
      {"SMFSTAMP", B({0, 0, 0, 0, 0x00, 0x00, 0x00, 0x0F}), NAN, 0},    // zero date, no time
      {"SMFSTAMP", B({0, 0, 0, 100, 0x01, 0x05, 0x03, 0x25}), NAN, 1},  // invalid sign
      {"SMFSTAMP", B({0, 0, 0, 100, 0x01, 0x05, 0x40, 0x0F}), NAN, 1},  // day 400: rejected
      {"RMFSTAMP", B({0x01, 0x40, 0x50, 0x9F, 0x01, 0x05, 0x03, 0x2F}), feb1 * 86400 + 50709, 0},
      {"RMFSTAMP", B({0x01, 0x40, 0x50, 0x99, 0x01, 0x05, 0x03, 0x2F}), NAN, 0},  // invalid time
      {"RMFSTAMP", B({0x00, 0x00, 0x00, 0x0F, 0x00, 0x00, 0x00, 0x0F}), NAN, 0},
      {"RMFSTAMP", B({0x00, 0x00, 0x01, 0x0F, 0x00, 0x00, 0x00, 0x0F}), NAN, 1},
      {"RMFSTAMP", B({0x00, 0x00, 0x01, 0x0F, 0x01, 0x05, 0x03, 0xA5}), NAN, 1},
      {"SHRSTAMP", B({0x01, 0x05, 0x03, 0x2F, 0x14, 0x05, 0x09, 0x12}), feb1 * 86400 + 50709.12, 0},
      {"SHRSTAMP", B({0x01, 0x05, 0x03, 0x2F, 0x14, 0x05, 0x09, 0x1C}), NAN, 0},
      {"SHRSTAMP", B({0x01, 0x05, 0x03, 0x2B, 0x14, 0x05, 0x09, 0x12}), feb1 * 86400 + 50709.12, 0},
      {"SHRSTAMP", B({0x01, 0x05, 0xA3, 0x2F, 0x14, 0x05, 0x09, 0x12}), NAN, 1},
      {"TODSTAMP", B({0, 0, 0, 0, 0, 0, 0, 0}), NAN, 0},
      {"TODSTAMP", clock(tod1960), 0, 0},
      {"TODSTAMP", clock(tod1960 + 36000.5e6), 36000.5, 0},
      {"MSEC", clock(86399.25e6), 86399.25, 0},
      {"MSEC", clock(86400e6), NAN, 0},
      {"MSEC", B({0, 0, 0, 0, 0, 0, 0, 0}), 0, 0},
      {"TU", B({0x00, 0x00}), NAN, 1},  // shorter than the layout
      {"SMFSTAMP", B({0, 0, 0, 100}), NAN, 1},
  };
  for (const auto &c : table) {
    std::string name = std::string(c.name);
    XF_FMTCODE code = 0;
    ASSERT_EQ(xffind(name.c_str(), static_cast<int32_t>(name.size()), 'I', nullptr, &code), 0) << name;
    double v = 12345;
    // The real byte count goes in separately from the fixed width of 8; that is how the two-byte
    // TU row and the four-byte SMFSTAMP row can be recognised as too short.
    int rc = xffmt(nullptr, c.bytes.data(), static_cast<int32_t>(c.bytes.size()), 8, 0,
                   reinterpret_cast<char *>(&v), 0, code);
    EXPECT_EQ(rc, c.rc) << name;
    if (std::isnan(c.v)) {
      EXPECT_EQ(std::memcmp(&v, &kMiss, 8), 0) << name << " gave " << v;
    } else {
      EXPECT_NEAR(v, c.v, 1e-6) << name;
    }
  }
}

// Every day with a four-digit year: DATE9 written and read back by @DATE9 gives the day itself, and the
// other readable layouts agree on a day in seven.
TEST(WzDateRoundTrip, EveryDayThroughDate9) {
  control_block();
  // The range ends with 9999 because DATE9 prints asterisks for later years, which could not be
  // read back.
  const auto first = static_cast<int64_t>(ZDATE_MIN), last = static_cast<int64_t>(mdy(12, 31, 9999));
  char out[48];
  for (int64_t day = first; day <= last; day++) {
    const double v = static_cast<double>(day);
    ASSERT_EQ(wzdatefmt(&v, 9, 0, out), 0) << day;
    double back = -1;
    ASSERT_EQ(wzidate(out, 9, 0, &back), 0) << std::string(out, 9);
    ASSERT_EQ(back, v) << std::string(out, 9);
    // Day 0 is a Friday, so the days that pass are Fridays, though they move through the days of
    // the month. Days before 1960 work too: the remainder of a negative number is zero or
    // negative, and only zero passes.
    if (day % 7 != 0) continue;
    struct {
      Fmt f;
      int32_t w;
      Inf i;
    } pairs[] = {{wzddmmyy, 10, wziddmmyy}, {wzmmddyy, 10, wzimmddyy}, {wzyymmdd, 10, wziyymmdd},
                 {wzddmmyy, 8, wziddmmyy}, {wzdatetimefmt, 20, wzidatetime}};
    for (const auto &p : pairs) {
      // 45296 puts the datetime at 12:34:56, so hours, minutes and seconds differ and a swap
      // between them would show. Whole seconds survive DATETIME20, which allows the exact
      // comparison below.
      double x = p.f == wzdatetimefmt ? v * 86400 + 45296 : v;
      ASSERT_EQ(p.f(&x, p.w, 0, out), 0);
      ASSERT_EQ(p.i(out, p.w, 0, &back), 0) << std::string(out, p.w);
      // Eight positions hold a two-digit year, which comes back within the year cutoff's window.
      if (p.w == 8) {
        // The century is lost in the text, so 1598 and 1998 both print 98. What can be checked is
        // the day, the last two digits of the year, and that the year lies in the hundred years
        // from the cutoff, where each pair of digits occurs once.
        double y = zyear(back), want = zyear(v);
        ASSERT_EQ(zday(back), zday(v));
        ASSERT_EQ(std::fmod(y, 100), std::fmod(want, 100));
        ASSERT_TRUE(y >= zyearcutoff() && y < zyearcutoff() + 100) << y;
      } else {
        ASSERT_EQ(back, x) << std::string(out, p.w);
      }
    }
    // The first day of its month and quarter through MONYY7 and YYQ6.
    double m1 = v - zday(v) + 1;
    ASSERT_EQ(wzmonyy(&v, 7, 0, out), 0);
    ASSERT_EQ(wzimonyy(out, 7, 0, &back), 0);
    ASSERT_EQ(back, m1) << std::string(out, 7);
    // YYQ6 writes only year and quarter, such as 1998Q3, so the day read back is the start of the
    // quarter rather than v.
    ASSERT_EQ(wzyyqfmt(&v, 6, 0, out), 0);
    ASSERT_EQ(wziyyq(out, 6, 0, &back), 0);
    ASSERT_EQ(back, zyyqdate(zyear(v), zqtr(v))) << std::string(out, 6);
  }
}

// Every second of a day: TIME8 written and read back by @TIME; with two decimals half seconds too.
TEST(WzDateRoundTrip, EverySecondThroughTime8) {
  char out[16];
  for (int s = 0; s < 86400; s++) {
    double v = s, back = -1;
    ASSERT_EQ(wztimefmt(&v, 8, 0, out), 0);
    // Before ten o'clock the hour is written with a leading blank, as in " 1:01:01", so this also
    // requires the informat to skip it.
    ASSERT_EQ(wzhmsinf(out, 8, &back), 0) << std::string(out, 8);
    ASSERT_EQ(back, v) << std::string(out, 8);
    // A half is exact in binary and prints as .50, so the value must return without any tolerance.
    // The last one, 86399.5, has to stay 23:59:59.50; rounding to whole seconds would carry it to
    // 24:00:00.
    v = s + 0.5;
    ASSERT_EQ(wztimefmt(&v, 11, 2, out), 0);
    ASSERT_EQ(wzhmsinf(out, 11, &back), 0) << std::string(out, 11);
    ASSERT_EQ(back, v) << std::string(out, 11);
  }
}

}  // namespace
