// Date and time intervals: parsing interval names (MONTH, DTWEEK, YEAR2.4, WEEKDAY17W3, ...), counting the
// interval boundaries between two values and advancing a value by a number of intervals, with alignment.
#pragma once

#include <cstdint>

// A parsed interval. Built by zintparse on the caller's stack and only read afterwards.
struct zintvl_t {
  char kind;              // 'd' date interval, 's' time interval or date-time form of a date one, 'o' numeric
  uint8_t code;           // base interval, ZINT_*; 1 for a numeric interval
  int16_t mult;           // multiplier 1..32767
  int16_t shift;          // shift minus 1 (0 when none was given)
  uint8_t workdays;       // WEEKDAY: working days per week
  uint8_t weekend[7];     // WEEKDAY: 1 for a weekend day, Sunday first
  char name[22];          // the name as given, NUL padded
  int16_t namelen;
};

// Base interval codes.
enum : uint8_t {
  ZINT_NUMERIC = 1,
  ZINT_SECOND = 10,
  ZINT_MINUTE = 15,
  ZINT_HOUR = 20,
  ZINT_DAY = 25,
  ZINT_WEEKDAY = 27,
  ZINT_WEEK = 30,
  ZINT_TENDAY = 35,
  ZINT_SEMIMONTH = 40,
  ZINT_MONTH = 45,
  ZINT_QTR = 50,
  ZINT_SEMIYEAR = 55,
  ZINT_YEAR = 60,
};

// Parses an interval name of `len` bytes (negative: NUL-terminated). 0 done; 1 multiplier above 32767;
// 2 bad shift; 101 length not 1..21; 102 bad syntax; 103 unknown name; 1001 no name or no descriptor.
int32_t zintparse(const char *name, int32_t len, zintvl_t *iv);

// The number of interval boundaries crossed from `from` to `to` (negative when `to` is earlier), or the
// missing value.
double zintck2(const zintvl_t *iv, double from, double to);

// The beginning of the interval n intervals after the one that holds `start`, or the missing value.
double zintnx2(const zintvl_t *iv, double start, double n);

// The WEEKDAY and the month-based steps of zintnx2, on dates (m multiplier, k shift index).
double zintwkday(const zintvl_t *iv, int64_t day, int64_t n, int64_t m, int64_t k);
double yearbase(int32_t code, int64_t day, int64_t n, int64_t m, int64_t k);

// zintnx2 aligned to the target interval: 'B' beginning, 'M' middle, 'E' end, 'S' the same position as the
// start within its interval; any other letter as 'B'.
double zintnxal(const zintvl_t *iv, double start, double n, char align);
