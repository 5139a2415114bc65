// Date and time intervals: parsing interval names (MONTH, DTWEEK, YEAR2.4, WEEKDAY17W3, ...), counting the
// interval boundaries between two values and advancing a value by a number of intervals, with alignment.
//
// Counting and advancing share one notion of where an interval begins: a value's interval index is
// floor((index + s) / P) for the period P and the shift offset s, so that INTNX(i, d, INTCK(i, d, e)) is
// always the beginning of the interval that holds e.
#include "zintvl.h"

#include <bit>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hsutil.h"
#include "zdate.h"

namespace {

const double kMissing = std::bit_cast<double>(uint64_t{0xFFFFD10000000000});

// Seconds in one step of a time interval (SECOND, MINUTE, HOUR); 0 for any other code.
double time_unit(int code) {
  switch (code) {
    case ZINT_SECOND: return 1;
    case ZINT_MINUTE: return 60;
    case ZINT_HOUR: return 3600;
    default: return 0;
  }
}

// Step results that would leave the 32-bit day range: 2^31 - 6589336.
constexpr int64_t kStepLimit = 2140894312;

struct BaseName {
  const char *name;
  uint8_t code;
};

constexpr BaseName kNames[] = {
    {"SEC", ZINT_SECOND},        {"SECOND", ZINT_SECOND},       {"SECONDS", ZINT_SECOND},
    {"MIN", ZINT_MINUTE},        {"MINUTE", ZINT_MINUTE},       {"MINUTES", ZINT_MINUTE},
    {"HR", ZINT_HOUR},           {"HOUR", ZINT_HOUR},           {"HOURS", ZINT_HOUR},
    {"HOURLY", ZINT_HOUR},       {"DAY", ZINT_DAY},             {"DAYS", ZINT_DAY},
    {"DAILY", ZINT_DAY},         {"WEEKDAY", ZINT_WEEKDAY},     {"WEEKDAYS", ZINT_WEEKDAY},
    {"WEEK", ZINT_WEEK},         {"WEEKS", ZINT_WEEK},          {"WEEKLY", ZINT_WEEK},
    {"TENDAY", ZINT_TENDAY},     {"SEMIMON", ZINT_SEMIMONTH},   {"SEMIMONTH", ZINT_SEMIMONTH},
    {"SEMIMONTHS", ZINT_SEMIMONTH}, {"SEMIMONTHLY", ZINT_SEMIMONTH}, {"MON", ZINT_MONTH},
    {"MONTH", ZINT_MONTH},       {"MONTHS", ZINT_MONTH},        {"MONTHLY", ZINT_MONTH},
    {"QTR", ZINT_QTR},           {"QTRS", ZINT_QTR},            {"QTRLY", ZINT_QTR},
    {"QUARTER", ZINT_QTR},       {"QUARTERS", ZINT_QTR},        {"QUARTERLY", ZINT_QTR},
    {"SEMIYR", ZINT_SEMIYEAR},   {"SEMIYEAR", ZINT_SEMIYEAR},   {"SEMIYEARS", ZINT_SEMIYEAR},
    {"SEMIYEARLY", ZINT_SEMIYEAR}, {"SEMIANN", ZINT_SEMIYEAR},  {"SEMIANNUAL", ZINT_SEMIYEAR},
    {"YR", ZINT_YEAR},           {"YEAR", ZINT_YEAR},           {"YEARS", ZINT_YEAR},
    {"YEARLY", ZINT_YEAR},       {"ANNUAL", ZINT_YEAR},         {"ANNUALS", ZINT_YEAR},
    {"ANNUALLY", ZINT_YEAR},
};

// Sub-periods of one interval, the bound of its shift.
int sub_periods(int code) {
  switch (code) {
    case ZINT_WEEK: return 7;
    case ZINT_QTR: return 3;
    case ZINT_SEMIYEAR: return 6;
    case ZINT_YEAR: return 12;
    default: return 1;
  }
}

// Reads the decimal digits text[from, to) into *value; false when the running value exceeds 32767.
bool read_number(const char *text, int from, int to, int32_t *value) {
  int32_t v = 0;
  for (int i = from; i < to; i++) {
    v = v * 10 + (text[i] - '0');
    if (v > 32767) return false;
  }
  *value = v;
  return true;
}

int64_t floordiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
int64_t floormod(int64_t a, int64_t b) { return a - floordiv(a, b) * b; }

// Missing values, NaN and values too large to count with.
bool unusable(double x) { return std::isnan(x) || std::fabs(x) > 1.3407807929942597e152; }

bool in_dates(double day) {
  return day >= static_cast<double>(ZDATE_MIN) && day <= static_cast<double>(ZDATE_MAX);
}

// Working days of a WEEKDAY interval. Day n falls on weekday ((n + 5) mod 7) + 1, 1 being Sunday.
struct Workweek {
  const uint8_t *weekend;
  int64_t w;  // working days per week

  explicit Workweek(const zintvl_t *iv) : weekend(iv->weekend), w(0) {
    for (int i = 0; i < 7; i++) w += weekend[i] ? 0 : 1;
  }
  bool working(int64_t n) const { return !weekend[floormod(n + 5, 7)]; }
  // The nearest working day on or before n.
  int64_t back(int64_t n) const {
    while (!working(n)) n--;
    return n;
  }
  // The working-day ordinal: working days counted from a fixed origin, constant over a weekend.
  int64_t ordinal(int64_t n) const {
    int64_t q = floordiv(n, 7), r = w * q;
    for (int64_t d = 7 * q + 1; d <= n; d++) r += working(d) ? 1 : 0;
    return r;
  }
};

// The month index of a date, months from January 1960, and its day of month.
int64_t month_index(int64_t day, int32_t *dom) {
  int32_t month, year;
  zdatemdy(&month, dom, &year, static_cast<double>(day));
  return (int64_t{year} - 1960) * 12 + month - 1;
}

// Counts period boundaries between two indexes: period P, shift index k (s = P - k, none for k = 0).
int64_t count_periods(int64_t from, int64_t to, int64_t period, int64_t k) {
  if (period == 1) return to - from;
  int64_t s = k != 0 ? period - k : 0;
  return floordiv(to + s, period) - floordiv(from + s, period);
}

int64_t multiplier(const zintvl_t *iv) { return iv->mult < 2 ? 1 : iv->mult; }

}  // namespace

int32_t zintparse(const char *name, int32_t len, zintvl_t *iv) {
  if (name == nullptr || iv == nullptr) return 1001;
  if (len < 0) len = static_cast<int32_t>(strnlen(name, 22));
  if (len < 1 || len > 21) return 101;
  *iv = zintvl_t{};
  iv->namelen = static_cast<int16_t>(len);
  std::memcpy(iv->name, name, static_cast<size_t>(len));
  iv->mult = 1;

  char letters[22];
  int nletters = 0;
  while (nletters < len && std::isalpha(static_cast<unsigned char>(name[nletters]))) {
    letters[nletters] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[nletters])));
    nletters++;
  }
  // No base name ends in W: a W closing the letters is the mark after WEEKDAY's weekend digits.
  int wpos = -1, point = -1;
  if (nletters >= 2 && letters[nletters - 1] == 'W') wpos = --nletters;
  for (int i = nletters; i < len; i++) {
    char c = name[i];
    if (c >= '0' && c <= '9') continue;
    if (c == '.') {
      if (point >= 0) return 102;
      point = i;
    } else if (c == 'W' || c == 'w') {
      if ((wpos >= 0 && wpos != i) || point >= 0) return 102;
      wpos = i;
    } else {
      return 102;
    }
  }

  int32_t mult = 0;
  if (nletters == 0) {
    // A numeric interval: digits are the multiplier, a point may follow, a shift may not.
    if (wpos >= 0) return 102;
    if (!read_number(name, 0, point >= 0 ? point : len, &mult)) return 1;
    if (point >= 0 && point + 1 < len) return 2;
    iv->kind = 'o';
    iv->code = ZINT_NUMERIC;
    iv->mult = static_cast<int16_t>(mult == 0 ? 1 : mult);
    return 0;
  }

  if (nletters == 1) return 103;
  int base = 0;
  if (letters[0] == 'D' && letters[1] == 'T') {
    iv->kind = 's';
    base = 2;
  } else if (letters[0] == 'T' && letters[1] != 'E') {
    iv->kind = 's';
    base = 1;
  }
  int baselen = nletters - base;
  if (baselen < 2) return 103;
  for (const BaseName &b : kNames) {
    if (std::strlen(b.name) == static_cast<size_t>(baselen) && std::memcmp(b.name, letters + base, baselen) == 0) {
      iv->code = b.code;
      break;
    }
  }
  if (iv->code == 0) return 103;
  if (iv->kind == 0) iv->kind = iv->code < ZINT_DAY ? 's' : 'd';

  int pos = nletters;
  if (iv->code == ZINT_WEEKDAY) {
    if (wpos < 0) {
      iv->weekend[0] = iv->weekend[6] = 1;
      iv->workdays = 5;
    } else {
      int ndigits = wpos - nletters;
      if (ndigits < 1 || ndigits > 6) return 102;
      for (int i = nletters; i < wpos; i++) {
        if (name[i] < '1' || name[i] > '7') return 102;
        iv->weekend[name[i] - '1'] = 1;
      }
      int work = 0;
      for (uint8_t day : iv->weekend) work += day ? 0 : 1;
      if (work == 0) return 102;
      iv->workdays = static_cast<uint8_t>(work);
      pos = wpos + 1;
    }
  } else if (wpos >= 0) {
    return 102;
  }
  if (pos == len) return 0;

  if (!read_number(name, pos, point >= 0 ? point : len, &mult)) return 1;
  if (mult == 0) mult = 1;
  if (point < 0 || point + 1 == len) {
    iv->mult = static_cast<int16_t>(mult);
    return 0;
  }
  int32_t shift = 0;
  if (!read_number(name, point + 1, len, &shift) || shift == 0) return 2;
  if (shift > mult * sub_periods(iv->code)) return 2;
  iv->mult = static_cast<int16_t>(mult);
  iv->shift = static_cast<int16_t>(shift - 1);
  return 0;
}

double zintck2(const zintvl_t *iv, double from, double to) {
  if (iv == nullptr || unusable(from) || unusable(to)) return kMissing;
  double f = std::floor(from), t = std::floor(to);
  int64_t m = multiplier(iv), k = iv->shift;

  if (iv->code == ZINT_NUMERIC) {
    if (iv->kind != 'o') return kMissing;
    double q = static_cast<double>(m);
    return std::floor(t / q) - std::floor(f / q);
  }

  if (iv->code >= ZINT_DAY) {
    if (iv->kind == 's') {
      f = std::floor(f / 86400);
      t = std::floor(t / 86400);
    } else if (iv->kind != 'd') {
      return kMissing;
    }
    if (!in_dates(f) || !in_dates(t)) return kMissing;
    auto fd = static_cast<int64_t>(f), td = static_cast<int64_t>(t);
    switch (iv->code) {
      case ZINT_DAY:
        return static_cast<double>(count_periods(fd, td, m, k));
      case ZINT_WEEK:
        // Without a shift a week begins on Sunday; shift j makes it begin on weekday j.
        return static_cast<double>(count_periods(fd, td, 7 * m, k - 5));
      case ZINT_WEEKDAY: {
        Workweek week(iv);
        if (week.w == 0) return kMissing;
        return static_cast<double>(
            count_periods(week.ordinal(week.back(fd)), week.ordinal(week.back(td)), m, k));
      }
      case ZINT_TENDAY:
      case ZINT_SEMIMONTH:
      case ZINT_MONTH:
      case ZINT_QTR:
      case ZINT_SEMIYEAR:
      case ZINT_YEAR: {
        int32_t fdom, tdom;
        int64_t fi = month_index(fd, &fdom), ti = month_index(td, &tdom), period = m;
        if (iv->code == ZINT_TENDAY) {
          fi = 3 * fi + (fdom > 10) + (fdom > 20);
          ti = 3 * ti + (tdom > 10) + (tdom > 20);
        } else if (iv->code == ZINT_SEMIMONTH) {
          fi = 2 * fi + (fdom > 15);
          ti = 2 * ti + (tdom > 15);
        } else if (iv->code != ZINT_MONTH) {
          period *= sub_periods(iv->code);
        }
        return static_cast<double>(count_periods(fi, ti, period, k));
      }
      default:
        std::printf("zintck2: invalid intcode=%i\n", iv->code);
        return kMissing;
    }
  }

  if (iv->kind != 's') return kMissing;
  double unit = time_unit(iv->code);
  if (unit == 0) {
    std::printf("zintck2: bad intcode=%i\n", iv->code);
    return kMissing;
  }
  // Times are not bound to the calendar's range: counted in doubles.
  double period = static_cast<double>(m) * unit;
  if (period == 1) return t - f;
  double s = k != 0 ? period - static_cast<double>(k) * unit : 0;
  return std::floor((t + s) / period) - std::floor((f + s) / period);
}

double zintwkday(const zintvl_t *iv, int64_t day, int64_t n, int64_t m, int64_t k) {
  Workweek week(iv);
  if (week.w == 0) return kMissing;
  if (n != 0 && kStepLimit / std::llabs(n) < m) return kMissing;
  int64_t c = week.back(day);
  if (m > 1) {
    // Back to the first working day of the group of m working days that holds c.
    int64_t s = k != 0 ? m - k : 0;
    for (int64_t steps = floormod(week.ordinal(c) + s, m); steps > 0; steps--) c = week.back(c - 1);
    n *= m;
  }
  c += 7 * floordiv(n, week.w);
  for (int64_t steps = floormod(n, week.w); steps > 0; steps--) {
    c++;
    while (!week.working(c)) c++;
  }
  return static_cast<double>(c);
}

double yearbase(int32_t code, int64_t day, int64_t n, int64_t m, int64_t k) {
  int32_t dom;
  int64_t index = month_index(day, &dom), units = 12, unit_days = 31;
  switch (code) {
    case ZINT_TENDAY:
      index = 3 * index + (dom > 20) + (dom > 10);
      units = 36;
      unit_days = 11;
      break;
    case ZINT_SEMIMONTH:
      index = 2 * index + (dom > 15);
      units = 24;
      unit_days = 16;
      break;
    case ZINT_MONTH:
      break;
    case ZINT_QTR:
    case ZINT_SEMIYEAR:
    case ZINT_YEAR:
      m *= sub_periods(code);
      break;
    default:
      std::printf("zintnx2: yearbase: bad intcode=%i\n", code);
      return kMissing;
  }
  int64_t s = k != 0 ? m - k : 0;
  if (n != 0 && kStepLimit / std::llabs(n) < unit_days * m) return kMissing;
  int64_t j = m == 1 ? index + n : m * (n + floordiv(index + s, m)) - s;
  int64_t year = floordiv(j, units) + 1960, r = floormod(j, units);
  // Beyond the calendar's years the result is not a date (and zmdy would read a year below 99 as 19xx).
  if (year < 1582 || year > 20000) return kMissing;
  int32_t month = 1, dom1 = 1;
  if (code == ZINT_TENDAY) {
    month = static_cast<int32_t>(r / 3 + 1);
    dom1 = static_cast<int32_t>(1 + 10 * (r % 3));
  } else if (code == ZINT_SEMIMONTH) {
    month = static_cast<int32_t>(r / 2 + 1);
    dom1 = r % 2 ? 16 : 1;
  } else {
    month = static_cast<int32_t>(r + 1);
  }
  return zmdy(month, dom1, static_cast<int32_t>(year));
}

double zintnx2(const zintvl_t *iv, double start, double n) {
  if (iv == nullptr || std::isnan(start) || std::isinf(start) || std::isnan(n) || std::fabs(n) > 2147483647.0)
    return kMissing;
  double c = std::floor(start);
  auto steps = static_cast<int64_t>(std::floor(n));
  int64_t m = multiplier(iv), k = iv->shift;

  if (iv->code == ZINT_NUMERIC) {
    if (iv->kind != 'o') return kMissing;
    if (m == 1) return c + static_cast<double>(steps);
    double q = static_cast<double>(m);
    return (std::floor(c / q) + static_cast<double>(steps)) * q;
  }

  if (iv->code >= ZINT_DAY) {
    if (iv->kind == 's') {
      c = std::floor(c / 86400);
    } else if (iv->kind != 'd') {
      return kMissing;
    }
    if (!in_dates(c)) return kMissing;
    auto day = static_cast<int64_t>(c);
    double r;
    switch (iv->code) {
      case ZINT_WEEK:
        k -= 5;
        m *= 7;
        [[fallthrough]];
      case ZINT_DAY: {
        if (steps != 0 && kStepLimit / std::llabs(steps) < m) return kMissing;
        int64_t s = k != 0 ? m - k : 0;
        r = static_cast<double>(m == 1 ? day + steps : m * (steps + floordiv(day + s, m)) - s);
        break;
      }
      case ZINT_WEEKDAY:
        r = zintwkday(iv, day, steps, m, k);
        break;
      default:
        r = yearbase(iv->code, day, steps, m, k);
        break;
    }
    if (hsismiss(r) || !in_dates(r)) return kMissing;
    return iv->kind == 's' ? r * 86400 : r;
  }

  if (iv->kind != 's') return kMissing;
  double unit = time_unit(iv->code);
  if (unit == 0) {
    std::printf("zintnx2: bad intcode=%i\n", iv->code);
    return kMissing;
  }
  double period = static_cast<double>(m) * unit;
  double s = k != 0 ? period - static_cast<double>(k) * unit : 0;
  return (static_cast<double>(steps) + std::floor((c + s) / period)) * period - s;
}

namespace {

// The value at the start's position within its own interval, moved into the target interval that begins at
// `target` (n intervals on); the target's last day (or second) when the target is shorter.
double same_position(const zintvl_t *iv, double start, double n, double target) {
  double d = zintnx2(iv, start, 0), e = zintnx2(iv, start, n + 1);
  if (hsismiss(d) || hsismiss(e)) return kMissing;
  return start - d >= e - target ? e - 1 : target + (start - d);
}

}  // namespace

double zintnxal(const zintvl_t *iv, double start, double n, char align) {
  if (iv == nullptr) return kMissing;
  if (align == 'E') {
    if (std::isnan(n)) return kMissing;
    double e = zintnx2(iv, start, n + 1);
    return hsismiss(e) ? kMissing : e - 1;
  }
  double b = zintnx2(iv, start, n);
  if (hsismiss(b)) return b;
  if (align == 'M') {
    double e = zintnx2(iv, b, 1);
    return hsismiss(e) ? kMissing : std::floor((b - 1 + e) / 2);
  }
  if (align != 'S') return b;
  switch (iv->code) {
    case ZINT_WEEK:
    case ZINT_TENDAY:
    case ZINT_SEMIMONTH:
    case ZINT_MONTH:
      return same_position(iv, start, n, b);
    case ZINT_QTR:
    case ZINT_SEMIYEAR:
    case ZINT_YEAR: {
      // Same position counted in months, so that 29 February goes to 28 February of a common year.
      zintvl_t month{};
      month.kind = iv->kind;
      month.code = ZINT_MONTH;
      month.mult = 1;
      double months = static_cast<double>(multiplier(iv)) * std::floor(n) * sub_periods(iv->code);
      double target = zintnx2(&month, start, months);
      if (hsismiss(target)) return kMissing;
      return same_position(&month, start, months, target);
    }
    default:
      return b;
  }
}
