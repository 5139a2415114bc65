// Date and time formats: day counts, second counts and date-times written as calendar dates, week days,
// month and year fields, clock times and date-times into fields of width w.
#pragma once

#include <cstdint>

// The first step of most date and time formats. A missing value is written (its character at the last
// position) and 2 returned; kind 1 (date) accepts -138061 <= value < 6589336, kinds 2 (time) and 3
// (date-time) the valid date-times in seconds; out of range fills the field with "*" and returns 1; else 0.
int32_t wzdtchk(double value, int32_t kind, int32_t w, char *out);

// A calendar word of the format control block: 0..11 month names, 12..23 the month abbreviations in
// capitals, 24..30 the weekday names from Sunday. *len gets its length. English words stand in when the
// words could not be read from the message file.
const char *wzcalword(int32_t index, int32_t *len);

// The three-field dates: order 0 day, month, year; 1 month, day, year; 2 year, month, day; sep between the
// fields where the width has room.
int32_t wzdmy(const double *value, int32_t w, int32_t order, char sep, char *out);

// Rewrites a "month day, year" text in a field as "day month year", right-justified; a text without ","
// is left-justified and kept.
void wzdayfirst(char *field, int32_t len);

// The clock time of a second count: hours (not wrapped at a day), minutes and seconds with d decimals.
int32_t wztimefmt(const double *value, int32_t w, int32_t d, char *out);

// The rows of the date and time formats: routine(value, w, d, out), writing exactly w bytes. 0 written
// (also a missing value or asterisks from wzdtchk), 1 a value outside the range the routine checks itself,
// 2 a reduced form (DATETIME), 3 width or decimals outside WEEKDATE's own limits (asterisks).
int32_t wzdatefmt(const double *value, int32_t w, int32_t d, char *out);      // DATE
int32_t wzdatetimefmt(const double *value, int32_t w, int32_t d, char *out);  // DATETIME
int32_t wzdayfmt(const double *value, int32_t w, int32_t d, char *out);       // DAY
int32_t wzddmmyy(const double *value, int32_t w, int32_t d, char *out);       // DDMMYY
int32_t wzmmddyy(const double *value, int32_t w, int32_t d, char *out);       // MMDDYY
int32_t wzyymmdd(const double *value, int32_t w, int32_t d, char *out);       // YYMMDD
int32_t wzdowname(const double *value, int32_t w, int32_t d, char *out);      // DOWNAME
int32_t wzhhmm(const double *value, int32_t w, int32_t d, char *out);         // HHMM
int32_t wzhourfmt(const double *value, int32_t w, int32_t d, char *out);      // HOUR
int32_t wzmmss(const double *value, int32_t w, int32_t d, char *out);         // MMSS
int32_t wzmmyy(const double *value, int32_t w, int32_t d, char *out);         // MMYY
int32_t wzmonname(const double *value, int32_t w, int32_t d, char *out);      // MONNAME
int32_t wzmonthfmt(const double *value, int32_t w, int32_t d, char *out);     // MONTH
int32_t wzmonyy(const double *value, int32_t w, int32_t d, char *out);        // MONYY
int32_t wzqtrfmt(const double *value, int32_t w, int32_t d, char *out);       // QTR
int32_t wztodfmt(const double *value, int32_t w, int32_t d, char *out);       // TOD
int32_t wzweekdate(const double *value, int32_t w, int32_t d, char *out);     // WEEKDATE
int32_t wzweekdatx(const double *value, int32_t w, int32_t d, char *out);     // WEEKDATX
int32_t wzweekday(const double *value, int32_t w, int32_t d, char *out);      // WEEKDAY
int32_t wzworddate(const double *value, int32_t w, int32_t d, char *out);     // WORDDATE
int32_t wzworddatx(const double *value, int32_t w, int32_t d, char *out);     // WORDDATX
int32_t wzyearfmt(const double *value, int32_t w, int32_t d, char *out);      // YEAR
int32_t wzyymm(const double *value, int32_t w, int32_t d, char *out);         // YYMM
int32_t wzyymon(const double *value, int32_t w, int32_t d, char *out);        // YYMON
int32_t wzyyqfmt(const double *value, int32_t w, int32_t d, char *out);       // YYQ
