// Date and time informats: dates, times and date-times read from text, and from packed and binary time
// stamps of mainframe records.
#pragma once

#include <cstdint>

// Every routine has the form routine(input, length, d, out): it reads at most `length` bytes and always
// writes *out. 0 read (also a missing-value notation, which yields the value it names), 1 not valid (the
// missing value "." unless the routine's comment says otherwise).

// The three-field dates: order 0 day, month, year; 1 month, day, year; 2 year, month, day.
int32_t wzdateinf(const char *in, int32_t len, int32_t order, double *out);
// Hours, minutes, optional seconds with a fraction and an optional AM or PM.
int32_t wzhmsinf(const char *in, int32_t len, double *out);

int32_t wzidate(const char *in, int32_t len, int32_t d, double *out);      // @DATE
int32_t wzidatetime(const char *in, int32_t len, int32_t d, double *out);  // @DATETIME
int32_t wziddmmyy(const char *in, int32_t len, int32_t d, double *out);    // @DDMMYY
int32_t wzimmddyy(const char *in, int32_t len, int32_t d, double *out);    // @MMDDYY
int32_t wziyymmdd(const char *in, int32_t len, int32_t d, double *out);    // @YYMMDD
int32_t wzijulian(const char *in, int32_t len, int32_t d, double *out);    // @JULIAN
int32_t wzimonyy(const char *in, int32_t len, int32_t d, double *out);     // @MONYY
int32_t wziyyq(const char *in, int32_t len, int32_t d, double *out);       // @YYQ
int32_t wzitime(const char *in, int32_t len, int32_t d, double *out);      // @TIME

// The stamps. A field shorter than its layout gives "." and 1; otherwise as the rows say: @TU, @PDTIME,
// @TODSTAMP and @MSEC always return 0 (an invalid or out-of-range stamp is the missing value).
int32_t wzitu(const char *in, int32_t len, int32_t d, double *out);        // @TU: 4-byte timer units
int32_t wzipdtime(const char *in, int32_t len, int32_t d, double *out);    // @PDTIME: packed 0hhmmss
int32_t wzismfstamp(const char *in, int32_t len, int32_t d, double *out);  // @SMFSTAMP
int32_t wzirmfstamp(const char *in, int32_t len, int32_t d, double *out);  // @RMFSTAMP
int32_t wzishrstamp(const char *in, int32_t len, int32_t d, double *out);  // @SHRSTAMP
// @TODSTAMP: a time-of-day clock of 1 to 8 bytes (its high-order bytes; the rest count as zero).
int32_t wzitodstamp(const char *in, int32_t len, int32_t d, double *out);
int32_t wzimsec(const char *in, int32_t len, int32_t d, double *out);      // @MSEC
