// Calendar kernels: dates (days from 1960-01-01), date-times and times (seconds), julian dates, the parts of
// a date or a time of day, the clock, and the process-wide year cutoff of two-digit years.
#pragma once

#include <cstdint>

#include "hsrc.h"

// Valid dates: 1582-01-01 (day -138061) to 20000-12-31 (day 6589335); date-times from the first second of
// the first day up to, not including, the first second after the last one.
constexpr int64_t ZDATE_MIN = -138061;
constexpr int64_t ZDATE_MAX = 6589335;
constexpr double ZDT_MIN = -11928470400.0;  // ZDATE_MIN * 86400
constexpr double ZDT_END = 569318630400.0;  // (ZDATE_MAX + 1) * 86400

// The first year of the window that a two-digit year (0 to 99) falls into: 1920 unless the data server's
// YEARCUTOFF setting replaced it. One value for the whole process.
int32_t zyearcutoff(void);
// Replaces the year cutoff. 0, or HS_RC_INVALID (value unchanged) for a year whose hundred-year window
// does not lie within 1582 to 20000. Meant to be called at start-up, before worker threads run.
hs_rc_t zsetyearcutoff(int32_t year);

// The current local date-time (seconds from 1960-01-01 00:00 local time) and the current local date.
double zdatetime(void);
double ztoday(void);

// Julian dates (year * 1000 + day of year). Every failure is the missing value.
double zymdjul(double year, double month, double day);
double zjuldate(double julian);
// Splits a julian date; three missing values when it is invalid. Returns 0.
int32_t zjulymd(double *year, double *month, double *day, double julian);
// A missing date comes back unchanged; a date outside the valid range gives the missing value.
double zdatejul(double date);

double zmdydate(double month, double day, double year);
double zyyqdate(double year, double quarter);

// Parts of a date; a missing date passes through, an invalid one gives the missing value.
double zday(double date);
double zmonth(double date);
double zyear(double date);
double zqtr(double date);
// 1 (Sunday) to 7 (Saturday).
double zweekday(double date);

// Parts of a date-time or a time of day.
double zdtdate(double datetime);
double ztimepart(double datetime);
double zminute(double time);
double zsecond(double time);
double zhour(double time);
double zhms(double hours, double minutes, double seconds);
double zdhms(double date, double hours, double minutes, double seconds);

// The fast pair for callers that hold valid parts and dates. zmdy takes a month 1..12 and a day that exists
// (a month outside 1..12 gives the missing value); a year below 99 counts from 1900. zdatemdy truncates the
// date toward zero and splits it; always 0.
double zmdy(int32_t month, int32_t day, int32_t year);
int32_t zdatemdy(int32_t *month, int32_t *day, int32_t *year, double date);
