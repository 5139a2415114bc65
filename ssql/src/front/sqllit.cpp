// Literal values of the SQL grammar: missing values of dot literals, and date, time and datetime texts.
#include "sqllit.h"

#include "hsmisslet.h"
#include "hsstr.h"
#include "zdate.h"

// Folds A to Z to lower case before the lookup, so hsmisslet sees only "_", a lower-case letter or
// ".".
double sqlmissval(int c) {
  if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
  if (c == '_' || (c >= 'a' && c <= 'z')) return hsmisslet(c);
  return hsmisslet('.');
}

namespace {

bool isdig(char c) { return c >= '0' && c <= '9'; }
bool islet(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Reads the digits at p (none: 0), saturating far above any valid field.
int64_t digits(const char *t, int32_t len, int32_t *p) {
  // Once v reaches 100000000 further digits are consumed but not added, so v stays below
  // 1000000000 and cannot overflow.
  int64_t v = 0;
  while (*p < len && isdig(t[*p])) {
    if (v < 100000000) v = v * 10 + (t[*p] - '0');
    (*p)++;
  }
  return v;
}

// The 4000-year exception must match the (year - 1) / 4000 term of the day count in sqldtlit.
bool leap(int64_t y) { return ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0) && y % 4000 != 0; }

const int32_t mdays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
const char *const mnames[12] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

}  // namespace

// Bit 1 of kind reads a date and bit 2 a time, both advancing the same p; *value is written only
// on success.
int32_t sqldtlit(const char *t, int32_t len, int32_t kind, double *value) {
  if (t == nullptr || len <= 0 || (kind & 3) == 0) return 1;
  int32_t p = 0;
  double v = 0;
  if (kind & 1) {
    const int64_t day = digits(t, len, &p);
    if (day < 1 || day > 31) return 2;
    if (p >= len) return 3;
    while (p < len && !islet(t[p])) p++;
    // Three letters of month plus at least two characters must remain, which also keeps the name
    // comparison inside len.
    if (len - p < 5) return 3;
    int32_t month = -1;
    for (int32_t m = 0; m < 12 && month < 0; m++)
      if (hsstrnicmp(t + p, mnames[m], 3) == 0) month = m;
    if (month < 0) return 4;
    p += 3;
    while (p < len && !isdig(t[p])) p++;
    int64_t year = digits(t, len, &p);
    while (p < len && !isdig(t[p])) p++;
    if (year < 100) {
      const int32_t cut = zyearcutoff();
      // With a cutoff of 1926, 25 becomes 2025 and 26 becomes 1926.
      year += cut / 100 * 100 + (year < cut % 100 ? 100 : 0);
    } else if (year < 1582 || year > 20000) {
      return 5;
    }
    // mdays gives February 29 days, so other years need the separate test.
    if (day > mdays[month] || (month == 1 && day == 29 && !leap(year))) return 5;
    int64_t n = day + 365 * year + (year - 1) / 4 - (year - 1) / 100 + (year - 1) / 400 - (year - 1) / 4000;
    for (int32_t m = 0; m < month; m++) n += m == 1 ? (leap(year) ? 29 : 28) : mdays[m];
    // Makes 1960-01-01 day 0: 1 + 715400 + 489 - 19 + 4 - 0 = 715875.
    n -= 715875;
    v = static_cast<double>(n);
    // A datetime counts in seconds, so the days are scaled before the time is added.
    if (kind & 2) v *= 86400;
  }
  if (kind & 2) {
    const int64_t hour = digits(t, len, &p);
    if (hour > 23) return 6;
    while (p < len && !isdig(t[p])) p++;
    if (p >= len) return 7;
    const int64_t min = digits(t, len, &p);
    if (min > 59) return 8;
    while (p < len && !isdig(t[p]) && t[p] != 'a' && t[p] != 'A' && t[p] != 'p' && t[p] != 'P') p++;
    v += static_cast<double>(hour * 3600 + min * 60);
    if (p < len && isdig(t[p])) {
      const int64_t sec = digits(t, len, &p);
      if (sec > 59) return 9;
      v += static_cast<double>(sec);
      if (p < len && t[p] == '.') {
        p++;
        double scale = 0.1;
        while (p < len && isdig(t[p])) {
          v += (t[p] - '0') * scale;
          scale /= 10;
          p++;
        }
      }
    }
    while (p < len && t[p] != 'a' && t[p] != 'A' && t[p] != 'p' && t[p] != 'P') p++;
    if (p < len && (t[p] == 'p' || t[p] == 'P')) {
      // 1:30 PM gives 5400 + 43200 = 48600; 12:30 PM already stands at 45000.
      if (hour < 12) v += 43200;
    } else if (hour > 12) {
      return 10;
    }
  }
  *value = v;
  return 0;
}
