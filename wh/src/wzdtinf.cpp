// Date and time informats: calendar dates, julian dates, quarters, clock times and date-times read from
// text, and the packed and binary time stamps of mainframe records. Every reader stays inside its input and
// always sets its output.
#include "wzdtinf.h"

#include <cstring>

#include "wzdtfmt.h"
#include "wznum.h"
#include "zbtext.h"
#include "zdate.h"

namespace {

// Plain range comparisons keep these helpers independent of the C locale, and bytes of 0x80 and
// above count as neither digit nor letter.
bool isdig(char c) { return c >= '0' && c <= '9'; }
bool islet(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isal(char c) { return isdig(c) || islet(c); }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// The run of digits from i: its value (held at 999999999 for longer runs) and its end.
int64_t digits(const char *in, int32_t len, int32_t i, int32_t *end) {
  int64_t v = 0;
  while (i < len && isdig(in[i])) {
    // The hold is tested before the multiplication, so v stays far inside int64. For 1234567890
    // the tenth digit gives 1234567890, which is cut to 999999999; later digits only move i, so
    // *end still lies past the whole run.
    if (v < 999999999) v = v * 10 + (in[i] - '0');
    if (v > 999999999) v = 999999999;
    i++;
  }
  *end = i;
  return v;
}

int32_t skip_to_alnum(const char *in, int32_t len, int32_t i) {
  while (i < len && !isal(in[i])) i++;
  return i;
}

// Sets the missing value and yields the error code in one expression, so a reader can leave with
// "return fail(out)" and still have set its output.
int32_t fail(double *out) {
  *out = wzmissval('.');
  return 1;
}

// Reads the BCD nibbles of n bytes. signed_field: the last nibble is a sign (B or D negative, A, C, E, F
// positive). 0 with the digits' value and the sign, 1 invalid.
int32_t packed(const unsigned char *b, int32_t n, bool signed_field, int64_t *value, bool *negative) {
  int64_t v = 0;
  *negative = false;
  const int32_t nib = 2 * n;
  for (int32_t i = 0; i < nib; i++) {
    // An even index takes the high half of a byte, an odd one the low half, so digits come in
    // reading order.
    int x = (i % 2 == 0) ? b[i / 2] >> 4 : b[i / 2] & 0x0F;
    if (signed_field && i == nib - 1) {
      // A digit in the sign position makes the field invalid. Four zero bytes therefore fail here,
      // while 00 00 00 0C reads as 0.
      if (x <= 9) return 1;
      *negative = x == 0xB || x == 0xD;
      break;
    }
    if (x > 9) return 1;
    v = v * 10 + x;
  }
  *value = v;
  return 0;
}

// The packed date 0cyyddd of four bytes: 0 with the date (or *zero when the number is 0), 1 invalid
// field, 2 a date the calendar rejects.
int32_t packed_date(const unsigned char *b, double *date, bool *zero) {
  // *date is set only when the result is not 1 and *zero is false, so callers test both before
  // using it.
  int64_t v;
  bool neg;
  *zero = false;
  if (packed(b, 4, true, &v, &neg) != 0) return 1;
  // Zero is reported apart from the calendar check because the callers treat it differently: two
  // of them accept it under conditions, wzishrstamp refuses it.
  if (v == 0) {
    *zero = true;
    return 0;
  }
  *date = zjuldate(static_cast<double>(1900000 + v));
  return wzismiss(*date) ? 2 : 0;
}

// The packed time 0hhmmss with a sign: 0 with the seconds, 1 invalid.
int32_t packed_time(const unsigned char *b, double *t) {
  int64_t v;
  bool neg;
  if (packed(b, 4, true, &v, &neg) != 0) return 1;
  // For the digits 0123456, v is 123456, which splits into 12 hours, 34 minutes and 56 seconds:
  // 43200 + 2040 + 56 = 45296.
  double s = static_cast<double>(v / 10000 * 3600 + v / 100 % 100 * 60 + v % 100);
  *t = neg ? -s : s;
  return 0;
}

// A big-endian unsigned integer of the high-order bytes given (1 to 8); the rest count as zero.
uint64_t be64(const unsigned char *b, int32_t n) {
  uint64_t v = 0;
  // The loop makes eight shifts whatever n is, which puts the given bytes at the top. A caller
  // wanting a 4-byte number shifts the result right by 32.
  for (int32_t i = 0; i < 8; i++) v = (v << 8) | (i < n ? b[i] : 0);
  return v;
}

const unsigned char *bytes(const char *in) { return reinterpret_cast<const unsigned char *>(in); }

}  // namespace

// Reads day, month abbreviation and year from left to right, with punctuation or blanks allowed
// between them, as in "05JAN2024" or "5-jan-24".
int32_t wzidate(const char *in, int32_t len, int32_t, double *out) {
  // A null input is turned into an empty one, which wzmissinf reports as missing, so the pointer
  // is not read.
  if (in == nullptr || len < 0) len = 0;
  if (wzmissinf(in, len, out) != 0) return 0;
  if (len <= 4) return fail(out);
  int32_t i = 0;
  if (!isdig(in[0])) {
    i = skip_to_alnum(in, len, 0);
    if (i >= len || !isdig(in[i])) return fail(out);
  }
  // The first letter bounds the day: the digits before it are read with letter as their end, and
  // the month starts there.
  int32_t letter = i;
  while (letter < len && !islet(in[letter])) letter++;
  if (letter >= len || len - letter < 3) return fail(out);
  int32_t end;
  int64_t day = digits(in, letter, i, &end);
  if (day < 1 || day > 31) return fail(out);
  char mon[3] = {upper(in[letter]), upper(in[letter + 1]), upper(in[letter + 2])};
  int32_t month = 0;
  for (int32_t m = 1; m <= 12 && month == 0; m++) {
    int32_t wl;
    // Entries 12 to 23 are the abbreviations, so month m is entry 11 + m. The length test keeps
    // memcmp inside words shorter than three characters.
    const char *w = wzcalword(11 + m, &wl);
    if (wl >= 3 && std::memcmp(w, mon, 3) == 0) month = m;
  }
  if (month == 0) return fail(out);
  // The next letter or digit after the three month letters must belong to the year. A month spelt
  // out, as in "05JANUARY2024", stops at "U" and is refused.
  int32_t j = skip_to_alnum(in, len, letter + 3);
  if (j >= len || !isdig(in[j])) return fail(out);
  int64_t year = digits(in, len, j, &end);
  // Years up to 99 are handed to zmdydate as written; 100 to 1581 are refused here.
  if (!(year <= 99 || (year >= 1582 && year <= 20000))) return fail(out);
  *out = zmdydate(static_cast<double>(month), static_cast<double>(day), static_cast<double>(year));
  return wzismiss(*out) ? fail(out) : 0;
}

// Puts "01" in front of the text and lets wzidate read it, so "JAN2024" becomes "01JAN2024", the
// first day of the month.
int32_t wzimonyy(const char *in, int32_t len, int32_t d, double *out) {
  if (in == nullptr || len < 0) len = 0;
  if (wzmissinf(in, len, out) != 0) return 0;
  int32_t i = 0;
  while (i < len && in[i] == ' ') i++;
  if (i >= len || !islet(in[i])) return fail(out);
  int32_t n = len - i;
  if (n > 30) {
    // buf holds the two added digits and 30 characters of text; what lies beyond may only be
    // blanks, otherwise cutting it would change the meaning.
    for (int32_t k = i + 30; k < len; k++)
      if (in[k] != ' ') return fail(out);
    n = 30;
  }
  char buf[32] = {'0', '1'};
  std::memcpy(buf + 2, in + i, static_cast<size_t>(n));
  return wzidate(buf, n + 2, d, out);
}

// Collects up to three runs of digits. Three runs are the fields as separated; a single run is cut
// into fields by its length; two are ambiguous and refused.
int32_t wzdateinf(const char *in, int32_t len, int32_t order, double *out) {
  if (in == nullptr || len < 0) len = 0;
  if (wzmissinf(in, len, out) != 0) return 0;
  if (len < 5) return fail(out);
  int32_t start[3], stop[3], runs = 0;
  int32_t i = 0;
  while (i < len && !isdig(in[i])) i++;
  while (runs < 3 && i < len) {
    start[runs] = i;
    while (i < len && isdig(in[i])) i++;
    stop[runs++] = i;
    while (i < len && !isdig(in[i])) i++;
  }
  int64_t f[3];
  int32_t e;
  if (runs == 0 || runs == 2) return fail(out);
  if (runs == 1) {
    int32_t s = start[0], n = stop[0] - start[0];
    // With the year first, the cut is made from the right: two digits of day, two of month, the
    // rest year. Thus "240115" and "20240115" both work.
    if (order == 2) {
      if (n < 5) return fail(out);
      f[0] = digits(in, s + n - 4, s, &e);
      f[1] = digits(in, s + n - 2, s + n - 4, &e);
      f[2] = digits(in, s + n, s + n - 2, &e);
    } else {
      while (n > 0 && in[s] == '0') s++, n--;
      if (n < 5) return fail(out);
      // With leading zeros stripped, an odd length of 5 or 7 means a one-digit first field.
      // "01022024" becomes "1022024" and splits into 1, 02 and 2024; "120224" splits into 12, 02
      // and 24.
      int32_t a = (n == 5 || n == 7) ? 1 : 2;
      f[0] = digits(in, s + a, s, &e);
      f[1] = digits(in, s + a + 2, s + a, &e);
      f[2] = digits(in, s + n, s + a + 2, &e);
    }
  } else {
    for (int k = 0; k < 3; k++) f[k] = digits(in, stop[k], start[k], &e);
  }
  double day, month, year;
  if (order == 0) {
    day = static_cast<double>(f[0]), month = static_cast<double>(f[1]), year = static_cast<double>(f[2]);
  } else if (order == 1) {
    month = static_cast<double>(f[0]), day = static_cast<double>(f[1]), year = static_cast<double>(f[2]);
  } else {
    year = static_cast<double>(f[0]), month = static_cast<double>(f[1]), day = static_cast<double>(f[2]);
  }
  *out = zmdydate(month, day, year);
  return wzismiss(*out) ? fail(out) : 0;
}

int32_t wziddmmyy(const char *in, int32_t len, int32_t, double *out) { return wzdateinf(in, len, 0, out); }
int32_t wzimmddyy(const char *in, int32_t len, int32_t, double *out) { return wzdateinf(in, len, 1, out); }
int32_t wziyymmdd(const char *in, int32_t len, int32_t, double *out) { return wzdateinf(in, len, 2, out); }

// Reads the text as one number and lets zjuldate turn it into a date.
int32_t wzijulian(const char *in, int32_t len, int32_t d, double *out) {
  if (in == nullptr || len < 0) len = 0;
  double v;
  int32_t r = wzifmn(in, len, d, &v);
  // Codes other than 1, such as wzifmn's -2 for a negative d, are passed on, but the output is
  // still set to missing.
  if (r != 0) return r == 1 ? fail(out) : (fail(out), r);
  if (wzismiss(v)) {
    *out = v;
    return 0;
  }
  *out = zjuldate(v);
  return wzismiss(*out) ? fail(out) : 0;
}

int32_t wziyyq(const char *in, int32_t len, int32_t, double *out) {
  if (in == nullptr || len < 0) len = 0;
  if (wzmissinf(in, len, out) != 0) return 0;
  if (len <= 2) return fail(out);
  int32_t i = 0;
  while (i < len && in[i] == ' ') i++;
  // The third character decides the year's length: a digit there means four digits, as in
  // "2024Q1", anything else two, as in "24Q1".
  int32_t yl = (i + 2 < len && isdig(in[i + 2])) ? 4 : 2;
  if (i + yl >= len) return fail(out);
  for (int32_t k = i; k < i + yl; k++)
    if (!isdig(in[k])) return fail(out);
  int32_t e;
  int64_t year = digits(in, i + yl, i, &e);
  if (in[i + yl] != 'Q' && in[i + yl] != 'q') return fail(out);
  int32_t q0 = i + yl + 1;
  int32_t count;
  int64_t quarter;
  if (zparseint(in + q0, len - q0, 1, &count, &quarter) != 0) return fail(out);
  // The blanks before the quarter are skipped here and count is added after them; only blanks may
  // follow.
  int32_t k = q0;
  while (k < len && in[k] == ' ') k++;
  for (k += count; k < len; k++)
    if (in[k] != ' ') return fail(out);
  if (quarter < 1 || quarter > 4) return fail(out);
  *out = zyyqdate(static_cast<double>(year), static_cast<double>(quarter));
  return wzismiss(*out) ? fail(out) : 0;
}

int32_t wzhmsinf(const char *in, int32_t len, double *out) {
  if (in == nullptr || len < 0) len = 0;
  if (wzmissinf(in, len, out) != 0) return 0;
  int32_t i = 0;
  while (i < len && in[i] == ' ') i++;
  bool neg = false;
  // The sign is remembered and applied to the finished time, after any AM or PM adjustment.
  if (i < len && in[i] == '-') {
    neg = true;
    i++;
  }
  i = skip_to_alnum(in, len, i);
  if (i >= len) return fail(out);
  int32_t e;
  int64_t hours = digits(in, len, i, &e);
  if (e == i) return fail(out);
  i = skip_to_alnum(in, len, e);
  if (i >= len) return fail(out);
  int64_t minutes = digits(in, len, i, &e);
  // Hours alone are not enough: minutes must follow, after at least one separator, since an
  // unbroken run of digits is all hours.
  if (e == i) return fail(out);
  i = e;
  double seconds = 0;
  while (i < len && in[i] == ' ') i++;
  if (i < len) {
    int32_t j = skip_to_alnum(in, len, i);
    if (j >= len) return fail(out);
    if (isdig(in[j])) {
      int32_t k = j;
      while (k < len && isdig(in[k])) k++;
      // A point belongs to the seconds only when a digit follows it.
      if (k + 1 < len && in[k] == '.' && isdig(in[k + 1])) {
        k++;
        while (k < len && isdig(in[k])) k++;
      }
      if (wzifmn(in + j, k - j, 0, &seconds) != 0 || wzismiss(seconds)) return fail(out);
      i = k;
    } else if (j != i) {
      return fail(out);  // a letter only directly after the minutes
    }
  }
  double v = (static_cast<double>(hours) * 60 + static_cast<double>(minutes)) * 60 + seconds;
  while (i < len && in[i] == ' ') i++;
  if (i < len) {
    char c = upper(in[i]);
    if (c != 'A' && c != 'P') return fail(out);
    i++;
    if (i < len && upper(in[i]) == 'M') i++;
    for (; i < len; i++)
      if (in[i] != ' ') return fail(out);
    // PM adds twelve hours only before noon: 1:30 PM goes from 5400 to 48600, while 12:30 PM stays
    // at 45000.
    if (c == 'P' && v < 43200) v += 43200;
    // Only the hour from 12:00 is moved back by AM, so 12:30 AM goes from 45000 to 1800.
    if (c == 'A' && v >= 43200 && v < 46800) v -= 43200;
  }
  *out = neg ? -v : v;
  return 0;
}

int32_t wzitime(const char *in, int32_t len, int32_t, double *out) { return wzhmsinf(in, len, out); }

// Finds where the date ends by passing the first letter, then the next run of digits, which is the
// year. wzidate reads up to there and wzhmsinf the rest.
int32_t wzidatetime(const char *in, int32_t len, int32_t d, double *out) {
  if (in == nullptr || len < 0) len = 0;
  if (len > 40) len = 40;
  if (wzmissinf(in, len, out) != 0) return 0;
  int32_t i = 0;
  while (i < len && !islet(in[i])) i++;
  if (i >= len) return fail(out);
  while (i < len && !isdig(in[i])) i++;
  if (i >= len) return fail(out);
  while (i < len && isdig(in[i])) i++;
  double date;
  if (wzidate(in, i, d, &date) != 0 || wzismiss(date)) return fail(out);
  // One separator after the year is skipped, so "05JAN2024:12:30" leaves "12:30". With nothing
  // left the time reads as missing and the result is 1.
  int32_t t0 = i < len ? i + 1 : len;
  double t;
  if (wzhmsinf(in + t0, len - t0, &t) != 0 || wzismiss(t)) {
    *out = t;
    return 1;
  }
  *out = date * 86400 + t;
  return 0;
}

int32_t wzitu(const char *in, int32_t len, int32_t, double *out) {
  // Four big-endian bytes count units of 1/38400 second, so 384000 is 10 seconds.
  if (in == nullptr || len < 4) return fail(out);
  *out = static_cast<double>(be64(bytes(in), 4) >> 32) / 38400.0;
  return 0;
}

int32_t wzipdtime(const char *in, int32_t len, int32_t, double *out) {
  if (in == nullptr || len < 4) return fail(out);
  double t;
  *out = packed_time(bytes(in), &t) == 0 ? t : wzmissval('.');
  return 0;
}

int32_t wzismfstamp(const char *in, int32_t len, int32_t, double *out) {
  if (in == nullptr || len < 8) return fail(out);
  const unsigned char *b = bytes(in);
  *out = wzmissval('.');
  // This test must precede packed_date, which would reject zero bytes for their sign nibble; an
  // empty stamp is missing without an error.
  if (be64(b, 8) == 0) return 0;
  auto time = static_cast<int32_t>(static_cast<uint32_t>(be64(b, 4) >> 32));
  double date;
  bool zero;
  if (packed_date(b + 4, &date, &zero) != 0) return fail(out);
  // A packed date of zero is accepted as missing only when the time is zero too. *out already
  // holds the missing value.
  if (zero) return time != 0 ? 1 : 0;
  *out = date * 86400 + time / 100.0;
  return 0;
}

int32_t wzirmfstamp(const char *in, int32_t len, int32_t, double *out) {
  if (in == nullptr || len < 8) return fail(out);
  const unsigned char *b = bytes(in);
  *out = wzmissval('.');
  double t;
  // A bad time is not reported at once: the date is checked first, and with a valid date the
  // result is missing with code 0.
  bool time_ok = packed_time(b, &t) == 0;
  double date;
  bool zero;
  if (packed_date(b + 4, &date, &zero) != 0) return fail(out);
  if (zero) return (time_ok && t == 0) ? 0 : 1;
  if (time_ok) *out = date * 86400 + t;
  return 0;
}

int32_t wzishrstamp(const char *in, int32_t len, int32_t, double *out) {
  if (in == nullptr || len < 8) return fail(out);
  const unsigned char *b = bytes(in);
  *out = wzmissval('.');
  double date;
  bool zero;
  if (packed_date(b, &date, &zero) != 0 || zero) return fail(out);
  int64_t t;
  bool neg;
  // The time has no sign nibble: eight digits hhmmss and hundredths. 12345678 is 12:34:56.78, or
  // 45296.78 seconds.
  if (packed(b + 4, 4, false, &t, &neg) != 0) return 0;
  double s = static_cast<double>(t / 1000000 * 3600 + t / 10000 % 100 * 60 + t / 100 % 100) +
             static_cast<double>(t % 100) / 100.0;
  *out = date * 86400 + s;
  return 0;
}

int32_t wzitodstamp(const char *in, int32_t len, int32_t, double *out) {
  if (in == nullptr || len < 1) return fail(out);
  uint64_t v = be64(bytes(in), len < 8 ? len : 8);
  *out = wzmissval('.');
  // Dropping the low 12 bits of the clock leaves microseconds. The constant then subtracted equals
  // 21914 whole days, so only the origin moves and the time of day is kept.
  if (v == 0) return 0;
  *out = static_cast<double>(v >> 12) / 1000000.0 - 1.8933696e9;
  return 0;
}

int32_t wzimsec(const char *in, int32_t len, int32_t, double *out) {
  if (in == nullptr || len < 1) return fail(out);
  // Uses the same 12-bit shift as the clock stamp; a count of a full day or more yields missing,
  // still with code 0.
  uint64_t us = be64(bytes(in), len < 8 ? len : 8) >> 12;
  *out = us >= uint64_t{86400} * 1000000 ? wzmissval('.') : static_cast<double>(us) / 1000000.0;
  return 0;
}
