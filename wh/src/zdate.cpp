// Calendar kernels: dates (days from 1960-01-01), date-times and times (seconds), julian dates, the parts of
// a date or a time of day, the clock, and the process-wide year cutoff of two-digit years.
//
// The calendar is the Gregorian one run back before its introduction, with one further rule: a year
// divisible by 4000 is a common year. Day counts come from a closed form, never from loops over years.
#include "zdate.h"

#include <atomic>
#include <bit>
#include <cmath>

#include "hslog.h"
#include "hsutil.h"

namespace {

const double kMissing = std::bit_cast<double>(uint64_t{0xFFFFD10000000000});

// Read by every two-digit-year conversion, written by the data server's start-up.
std::atomic<int32_t> year_cutoff{1920};

constexpr int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr int kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

int64_t floordiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool leap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || (y % 400 == 0 && y % 4000 != 0)); }

int month_days(int month, int64_t y) { return month == 2 && leap(y) ? 29 : kMonthDays[month - 1]; }

// The day before 1 January of year y; day n of year y (1 for 1 January) is days_before_year(y) + n.
int64_t days_before_year(int64_t y) {
  int64_t p = y - 1;
  return 365 * y + floordiv(p, 4) - floordiv(p, 100) + floordiv(p, 400) - floordiv(p, 4000) - 715875;
}

// The year whose days contain day n: an estimate from the mean year length, then at most a step or two.
int64_t year_of_day(int64_t n) {
  int64_t y = static_cast<int64_t>(std::floor(static_cast<double>(n + 715875) / 365.2425));
  while (days_before_year(y) >= n) y--;
  while (days_before_year(y + 1) < n) y++;
  return y;
}

// Month and day of month from a day of the year (1..366) of year y.
void month_walk(int64_t y, int64_t doy, int32_t *month, int32_t *day) {
  int m = 1;
  while (m < 12 && doy > month_days(m, y)) doy -= month_days(m++, y);
  *month = m;
  *day = static_cast<int32_t>(doy);
}

// A two-digit year placed in the hundred years that begin at the cutoff.
int64_t window(int64_t y) {
  int32_t c = year_cutoff.load(std::memory_order_relaxed);
  int32_t base = c - c % 100;
  return y >= c % 100 ? base + y : base + 100 + y;
}

// Checks a julian date and gives its (windowed) year and day of year.
bool julian_parts(double julian, int64_t *year, int64_t *doy) {
  if (!(julian >= 1.0 && julian < 20001000.0)) return false;  // also refuses missing values and NaN
  auto n = static_cast<int64_t>(julian);
  int64_t y = n / 1000, d = n % 1000;
  if (y >= 100 && y < 1582) return false;
  if (d < 1 || d > 366) return false;
  if (y < 100) y = window(y);
  if (d > (leap(y) ? 366 : 365)) return false;
  *year = y;
  *doy = d;
  return true;
}

bool in_dates(double x) { return x >= static_cast<double>(ZDATE_MIN) && x < static_cast<double>(ZDATE_MAX + 1); }
bool in_datetimes(double x) { return x >= ZDT_MIN && x < ZDT_END; }

}  // namespace

int32_t zyearcutoff(void) { return year_cutoff.load(std::memory_order_relaxed); }

hs_rc_t zsetyearcutoff(int32_t year) {
  if (year < 1582 || year > 20000 - 99) return HSTRACE(HS_RC_INVALID);
  year_cutoff.store(year, std::memory_order_relaxed);
  return 0;
}

double zdatetime(void) { return hsdatetime(); }

double ztoday(void) { return std::floor(zdatetime() / 86400.0); }

double zymdjul(double year, double month, double day) {
  if (std::isnan(year) || std::isnan(month) || std::isnan(day)) return kMissing;
  if (month < 1 || month > 12 || day < 1 || day > 31 || year < 0 || (year > 99 && (year < 1582 || year > 20000)))
    return kMissing;
  auto y = static_cast<int64_t>(year);
  if (y < 100) y = window(y);
  int m = static_cast<int>(month);
  if (day > month_days(m, y)) return kMissing;
  int64_t before = kDaysBefore[m - 1] + (m > 2 && leap(y) ? 1 : 0);
  return static_cast<double>(y * 1000 + static_cast<int64_t>(day) + before);
}

double zjuldate(double julian) {
  int64_t y, d;
  if (!julian_parts(julian, &y, &d)) return kMissing;
  return static_cast<double>(days_before_year(y) + d);
}

int32_t zjulymd(double *year, double *month, double *day, double julian) {
  int64_t y, d;
  if (!julian_parts(julian, &y, &d)) {
    *year = *month = *day = kMissing;
    return 0;
  }
  int32_t m, dd;
  month_walk(y, d, &m, &dd);
  *year = static_cast<double>(y);
  *month = m;
  *day = dd;
  return 0;
}

double zdatejul(double date) {
  if (hsismiss(date)) return date;
  if (!in_dates(date)) return kMissing;
  auto n = static_cast<int64_t>(std::floor(date));
  int64_t y = year_of_day(n);
  return static_cast<double>(y * 1000 + (n - days_before_year(y)));
}

double zmdydate(double month, double day, double year) {
  double j = zymdjul(year, month, day);
  return hsismiss(j) ? kMissing : zjuldate(j);
}

double zyyqdate(double year, double quarter) { return zmdydate((quarter - 1) * 3 + 1, 1, year); }

namespace {

// One output of zjulymd for a date: 0 year, 1 month, 2 day.
double date_part(double date, int which) {
  double j = zdatejul(date);
  if (hsismiss(j)) return j;
  double parts[3];
  zjulymd(&parts[0], &parts[1], &parts[2], j);
  return parts[which];
}

}  // namespace

double zday(double date) { return date_part(date, 2); }
double zmonth(double date) { return date_part(date, 1); }
double zyear(double date) { return date_part(date, 0); }

double zqtr(double date) {
  double m = zmonth(date);
  if (hsismiss(m)) return m;
  return static_cast<double>((static_cast<int>(m) - 1) / 3 + 1);
}

double zweekday(double date) {
  if (!in_dates(date)) return kMissing;
  auto n = static_cast<int64_t>(std::floor(date));
  int64_t r = (n + 5) % 7;
  return static_cast<double>((r < 0 ? r + 7 : r) + 1);
}

double zdtdate(double datetime) {
  if (!in_datetimes(datetime)) return kMissing;
  return std::trunc((datetime - ZDT_MIN) / 86400.0) + static_cast<double>(ZDATE_MIN);
}

double ztimepart(double datetime) {
  if (!in_datetimes(datetime)) return kMissing;
  return std::fmod(datetime <= 0 ? datetime - ZDT_MIN : datetime, 86400.0);
}

namespace {

// The time of day of a time or date-time, counted forward from midnight also for negative values.
double day_seconds(double x) {
  double t = std::fmod(x, 86400.0);
  return x < 0 ? 86400.0 - std::fabs(t) : t;
}

}  // namespace

double zminute(double time) {
  if (!in_datetimes(time)) return kMissing;
  return std::floor(std::floor(std::fmod(day_seconds(time), 3600.0)) / 60.0);
}

double zsecond(double time) {
  if (!in_datetimes(time)) return kMissing;
  return std::fmod(day_seconds(time), 60.0);
}

double zhour(double time) {
  if (!in_datetimes(time)) return kMissing;
  double r = std::fmod(time, 86400.0);
  if (r < 0) r += 86400.0;
  return std::floor(std::fabs(r / 3600.0));
}

double zhms(double hours, double minutes, double seconds) {
  if (hsismiss(hours) || hsismiss(minutes) || hsismiss(seconds)) return kMissing;
  return seconds + (hours * 60 + minutes) * 60;
}

double zdhms(double date, double hours, double minutes, double seconds) {
  double t = zhms(hours, minutes, seconds);
  if (hsismiss(t) || !in_dates(date)) return kMissing;
  return t + date * 86400.0;
}

double zmdy(int32_t month, int32_t day, int32_t year) {
  if (month < 1 || month > 12) return kMissing;
  int64_t y = year < 99 ? int64_t{year} + 1900 : year;
  int64_t n = day + days_before_year(y) + kDaysBefore[month - 1] + (month > 2 && leap(y) ? 1 : 0);
  return static_cast<double>(n);
}

int32_t zdatemdy(int32_t *month, int32_t *day, int32_t *year, double date) {
  // Outside the valid dates the parts are of no use to anyone; the date is held inside so that the
  // conversion and the year search stay defined.
  double t = std::trunc(date);
  if (!(t >= static_cast<double>(ZDATE_MIN))) t = static_cast<double>(ZDATE_MIN);
  if (t > static_cast<double>(ZDATE_MAX)) t = static_cast<double>(ZDATE_MAX);
  auto n = static_cast<int64_t>(t);
  int64_t y = year_of_day(n);
  month_walk(y, n - days_before_year(y), month, day);
  *year = static_cast<int32_t>(y);
  return 0;
}
