// Date and time formats: day counts, second counts and date-times written as calendar dates, week days,
// month and year fields, clock times and date-times. Numbers inside the fields come from wzfmn and zitoa,
// the calendar from the kernels of zdate, the words from the format control block.
#include "wzdtfmt.h"

#include <cmath>
#include <cstring>

#include "vvgcb.h"
#include "wznum.h"
#include "xfmt.h"
#include "zbtext.h"
#include "zdate.h"

namespace {

// Turns day counts, second counts and date-times into right-aligned text fields of w characters. A
// routine first runs wzdtchk or daychk, which write the field themselves for a missing or
// out-of-range value; after that, dates go through split and times through time_text or
// two_numbers. Text is mostly assembled in a stack buffer and placed by put_right, so a narrow
// field keeps the leading characters. Words come from wzcalword, which prefers the control block
// to this English table. The day-first forms run the month-first routine and rearrange the
// finished field. Apart from that block no state is shared.
const char *const kEnglish[31] = {"January", "February", "March",   "April",    "May",      "June",
                                  "July",    "August",   "September", "October", "November", "December",
                                  "JAN",     "FEB",      "MAR",     "APR",      "MAY",      "JUN",
                                  "JUL",     "AUG",      "SEP",     "OCT",      "NOV",      "DEC",
                                  "Sunday",  "Monday",   "Tuesday", "Wednesday", "Thursday", "Friday",
                                  "Saturday"};

// The upper bound is exclusive, so the last valid day with a time fraction is still accepted and
// floors to ZDATE_MAX.
constexpr double kDateEnd = static_cast<double>(ZDATE_MAX + 1);
constexpr double kDateMin = static_cast<double>(ZDATE_MIN);

// A text placed right-aligned in a blank field of w; a longer text keeps its first w characters.
void put_right(char *out, int32_t w, const char *text, int32_t n) {
  // w must not be negative, as it is converted to size_t; the callers' range checks come first for
  // that reason.
  if (n >= w) {
    std::memcpy(out, text, static_cast<size_t>(w));
    return;
  }
  std::memset(out, ' ', static_cast<size_t>(w - n));
  std::memcpy(out + (w - n), text, static_cast<size_t>(n));
}

// Two digits of v (0..99) with a leading zero.
void two(char *p, int32_t v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// The % operator keeps the sign of y, so 100 is added before the second one: 1999 gives 99 and -5
// gives 95.
int32_t mod100(int32_t y) { return ((y % 100) + 100) % 100; }

// Year, month and day of a valid date (its day is the floor of the value).
void split(double v, int32_t *y, int32_t *m, int32_t *d) { zdatemdy(m, d, y, std::floor(v)); }

// The check of the DAY family: blank field; a missing value's character at the last position (2: the
// routine returns 0); a date outside lo..ZDATE_MAX gives asterisks (1: the routine returns 1).
int32_t daychk(double v, int32_t w, char *out, double lo) {
  // Callers must pass w of at least 1, since a missing value is written at out[w - 1].
  std::memset(out, ' ', static_cast<size_t>(w));
  if (wzismiss(v)) {
    out[w - 1] = wzmisschar(v);
    return 2;
  }
  // The condition is negated so that a NaN reaching it also gives asterisks.
  if (!(v >= lo && v < kDateEnd)) {
    std::memset(out, '*', static_cast<size_t>(w));
    return 1;
  }
  return 0;
}

// Copies a calendar word, cut to at most max characters, to p; the number of characters copied.
int32_t copy_word(char *p, int32_t index, int32_t max) {
  int32_t len;
  const char *s = wzcalword(index, &len);
  if (len > max) len = max;
  std::memcpy(p, s, static_cast<size_t>(len));
  return len;
}

// The three letters of a month abbreviation (blank padded when the stored word is shorter).
void abbrev(char *p, int32_t month) {
  std::memset(p, ' ', 3);
  // Abbreviations start at index 12, so month 1 reads entry 12.
  copy_word(p, 11 + month, 3);
}

// The weekday offset of DOWNAME and WEEKDAY: 0 (Sunday) to 6 (Saturday).
int32_t week_offset(double x) {
  // s is the Sunday that starts the week of x. Day 0 gives s = -5 and offset 5, a Friday; day 2
  // gives s = 2 and offset 0.
  double s = 7 * std::floor((x + 5.00000001) / 7) - 5;
  auto off = static_cast<int32_t>(std::floor(x) - s);
  // The small constant added above can push a value just below a Sunday into the next week:
  // 1.999999995 gives s = 2 and floor 1, thus -1, which is clamped to 0.
  return off < 0 ? 0 : (off > 6 ? 6 : off);
}

// Month name, day and year of a date as words: day one digit below 10, year two digits below 100, four
// below 10000, else five.
struct DateWords {
  // The two numbers start at 1, while the word table starts at 0: a month name is entry month - 1
  // and a weekday is entry 23 + weekday. The character arrays have no terminator; use daylen and
  // yearlen.
  int32_t month, weekday;  // 1..12, 1..7
  char day[2];
  int32_t daylen;
  char year[5];
  int32_t yearlen;
};

void wzdatewords(double v, DateWords *dw) {
  int32_t y, m, d;
  split(v, &y, &m, &d);
  dw->month = m;
  dw->weekday = static_cast<int32_t>(zweekday(std::floor(v)));
  if (d < 10) {
    dw->day[0] = static_cast<char>('0' + d);
    dw->daylen = 1;
  } else {
    two(dw->day, d);
    dw->daylen = 2;
  }
  dw->yearlen = y < 100 ? 2 : (y < 10000 ? 4 : 5);
  // Digits are filled from the right, so a shorter year gets leading zeros: 987 is stored as 0987.
  for (int32_t i = dw->yearlen - 1, t = y; i >= 0; i--, t /= 10) dw->year[i] = static_cast<char>('0' + t % 10);
}

// Moves the non-blank text of a field to its right end.
void right_justify(char *field, int32_t len) { zjustify(field, len, 'R'); }

// The time part of DATETIME and the TIME/TOD text; neg marks a negative value.
int32_t time_text(double value, int32_t w, int32_t d, char *out) {
  if (d < 0) d = 0;
  const bool neg = value < 0;
  double a = std::fabs(value);
  double hours0 = 0;
  if (a >= 86400) {
    // Whole days become hours, so 90000 seconds show as 25 hours: 24 from here and 1 from the
    // remaining 3600.
    hours0 = std::floor(a / 86400) * 24;
    a = std::fmod(a, 86400);
  }
  // Seconds shown with fewer decimals than asked (the width) are rounded at the decimals shown.
  int32_t dr = d < 30 ? d : 30;
  {
    const double h0 = hours0 + std::floor(a / 3600);
    // base0 estimates the width of sign and hours before they are formatted, because the rounding
    // below must know how many decimals the field can show.
    int32_t base0 = (neg ? 1 : 0) + (h0 >= 1 ? static_cast<int32_t>(std::floor(std::log10(h0))) + 1 : 1);
    // Minutes and seconds with their colons take 6 positions and the point one more. With w = 8, d
    // = 2 and a one-digit hour nothing is left for decimals, so dr becomes 0.
    if (w >= base0 + 6 && w - base0 - 7 < dr) dr = w - base0 - 7 > 0 ? w - base0 - 7 : 0;
  }
  const double r = 0.5 * std::pow(10.0, -dr) + 1e-8;
  int32_t hcarry = 0, mcarry = 0;
  bool zero_ms = false, zero_s = false;
  // Rounding that completes an hour or a minute is settled before the value is split, so that 60
  // never appears. With no decimals 3599.6 + 0.5 passes 3600, and the text becomes 1:00:00.
  if (std::fmod(a, 3600) + r >= 3600) {
    hcarry = 1;
    zero_ms = true;
  } else if (std::fmod(a, 60) + r >= 60) {
    mcarry = 1;
    zero_s = true;
  }
  // hcarry and mcarry exclude each other: mcarry is set only when the hour is not completed, so
  // the minute it raises is at most 58 before the addition.
  double h = hours0 + zhour(a) + hcarry;
  if (h > 2147483647.0) {
    std::memset(out, '*', static_cast<size_t>(w));
    return 1;
  }
  int32_t m = zero_ms ? 0 : static_cast<int32_t>(zminute(a)) + mcarry;
  // After a carry the seconds are already counted in the larger unit and must not be added again.
  double sec = (zero_ms || zero_s) ? 0 : zsecond(a);
  double s = std::floor(sec), f = sec - s;
  bool up = false;
  if (d == 0) {
    up = f >= 0.5;
  } else if (f > 0.9) {
    double p = std::pow(10.0, d < 30 ? d : 30), fp = f * p;
    // True when the fraction lies past the last step of d decimals and rounds to a whole second:
    // for d = 2, 0.996 gives fp = 99.6, above 99 with 0.6 left over.
    up = fp > p - 1 && fp - std::floor(fp) > 0.4999999;
  }
  if (up) {
    f = 0;
    // The extra second may complete a minute, and that minute an hour, so the carry runs through
    // all three.
    if (++s >= 60) {
      s = 0;
      if (++m >= 60) {
        m = 0;
        h += 1;
      }
    }
  }
  char text[64];
  int32_t n = 0;
  if (neg) text[n++] = '-';
  char hb[12];
  // Ten positions hold any hour count that passed the limit above; the leading blanks are skipped
  // next to find where the digits start.
  zitoa(static_cast<int64_t>(h), hb, 10);
  int32_t hs = 0;
  while (hb[hs] == ' ') hs++;
  std::memcpy(text + n, hb + hs, static_cast<size_t>(10 - hs));
  n += 10 - hs;
  const int32_t base = n;
  if (w < base) {
    std::memset(out, '*', static_cast<size_t>(w));
    return 0;
  }
  // Parts are added while they fit: the hours alone, then 3 positions for the minutes, then 3 for
  // the seconds, then the point and decimals.
  if (w >= base + 3) {
    text[n++] = ':';
    two(text + n, m);
    n += 2;
    if (w >= base + 6) {
      // w = 11 with two-digit hours leaves 11 - 2 - 7 = 2 decimals, as in 12:34:56.78.
      int32_t k = d < w - base - 7 ? d : w - base - 7;
      if (k < 0) k = 0;
      // The cap keeps the whole text inside its 64 characters, whatever w and d are.
      if (k > 29) k = 29;
      const int32_t sw = k > 0 ? k + 3 : 2;
      double sv = s + f;
      // Fewer decimals than asked (the width): cut, so that 59.99 never shows as 60.
      if (k < d) {
        double p = std::pow(10.0, k);
        sv = s + std::floor(f * p) / p;
      }
      text[n++] = ':';
      wzfmn(&sv, sw, k, text + n);
      // The seconds need two digits before the point, so a blank left by the number format becomes
      // a zero: 5.25 shows as 05.25.
      for (int32_t i = 0; i < sw && text[n + i] == ' '; i++) text[n + i] = '0';
      n += sw;
    }
  }
  put_right(out, w, text, n);
  return 0;
}

// A year in the last `width` positions of p: modulo 100 with a leading zero when short, else whole.
void put_year(char *p, int32_t width, int32_t y, bool short_year) {
  if (short_year) {
    std::memset(p, ' ', static_cast<size_t>(width));
    // Wider fields keep blanks before the two digits; with width 3, 2003 gives a blank and 03.
    if (width >= 2) two(p + width - 2, mod100(y));
  } else {
    zitoa(y, p, width);
  }
}

// Blanks in a field become zeros.
void zero_fill(char *p, int32_t n) {
  for (int32_t i = 0; i < n; i++)
    if (p[i] == ' ') p[i] = '0';
}

// The HHMM and MMSS text from its two numbers.
void two_numbers(bool neg, double first, double second, int32_t w, int32_t d, char *out) {
  if (d < 0) d = 0;
  int32_t sw = 2 + d + (d > 0 ? 1 : 0);
  if (sw > 18) sw = 18;
  char sb[20];
  wzfmn(&second, sw, d, sb);
  // The rounded text decides the carry: 59.7 without decimals formats as 60, so first goes up by
  // one and the second number is written again as zero.
  if (second > 59 && zfirstne(sb, sw, ' ') >= 0 && sb[zfirstne(sb, sw, ' ')] == '6') {
    first += 1;
    double z = 0;
    wzfmn(&z, sw, d, sb);
  }
  zero_fill(sb, sw);
  char fb[12];
  // The sign is added separately, so a negative value leaves one position less for the first
  // number.
  const int32_t fw = neg ? 11 : 12;
  wzfmn(&first, fw, 0, fb);
  int32_t fs = 0;
  while (fs < fw && fb[fs] == ' ') fs++;
  char text[48];
  int32_t n = 0;
  if (neg) text[n++] = '-';
  std::memcpy(text + n, fb + fs, static_cast<size_t>(fw - fs));
  n += fw - fs;
  if (w < n) {
    std::memset(out, ' ', static_cast<size_t>(w));
    if (w >= 2) std::memcpy(out + w - 2, "**", 2);
    else out[0] = '*';
    return;
  }
  int32_t rest = w - n;
  // The colon is written only if at least one character of the second number can follow it; that
  // number is cut to the room left, not rounded again.
  if (rest >= 2) {
    text[n++] = ':';
    int32_t take = rest - 1 < sw ? rest - 1 : sw;
    std::memcpy(text + n, sb, static_cast<size_t>(take));
    n += take;
  }
  put_right(out, w, text, n);
}

}  // namespace

// Index 0 to 11 are month names, 12 to 23 abbreviations and 24 to 30 weekdays from Sunday. Callers
// must use *len and not look for a terminator, because a word from the block is stored with its
// length. Any other index gives an empty word.
const char *wzcalword(int32_t index, int32_t *len) {
  if (index < 0 || index > 30) {
    *len = 0;
    return "";
  }
  // An entry of the block replaces one word only; entries that are null fall back to English one
  // by one.
  auto *g = static_cast<xf_gcb_t *>(vvgcb()->slots[9]);
  if (g != nullptr && g->calptr[index] != nullptr) {
    *len = static_cast<unsigned char>(g->calptr[index][0]);
    return g->calptr[index] + 1;
  }
  *len = static_cast<int32_t>(std::strlen(kEnglish[index]));
  return kEnglish[index];
}

// 0 lets the caller go on. For 1 and 2 the field is finished, except that w of 0 or less writes
// nothing, so callers must return at once and can rely on w being at least 1 afterwards.
int32_t wzdtchk(double value, int32_t kind, int32_t w, char *out) {
  if (w <= 0) return 1;
  if (wzismiss(value)) {
    wzmissfmt(&value, out, w, 0);
    return 2;
  }
  // Kind 1 checks day counts; the other kinds check seconds against the date-time range, which
  // also bounds plain times.
  bool ok = kind == 1 ? (value >= kDateMin && value < kDateEnd) : (value >= ZDT_MIN && value < ZDT_END);
  if (!ok) {
    std::memset(out, '*', static_cast<size_t>(w));
    return 1;
  }
  return 0;
}

int32_t wzdatefmt(const double *value, int32_t w, int32_t, char *out) {
  if (wzdtchk(*value, 1, w, out) != 0) return 0;
  if (w < 5) {
    std::memset(out, '*', static_cast<size_t>(w));
    return 1;
  }
  int32_t y, m, dd;
  split(*value, &y, &m, &dd);
  char t[9];
  two(t, dd);
  abbrev(t + 2, m);
  int32_t n = 5;
  // Width picks the year: 5 March 1999 is 05MAR at 5 or 6, 05MAR99 at 7 or 8 and 05MAR1999 from 9.
  // wzdatetimefmt calls with 7 or 9 to get a text without blanks.
  if (w == 7 || w == 8) {
    two(t + 5, mod100(y));
    n = 7;
  } else if (w >= 9) {
    zitoa(y, t + 5, 4);
    n = 9;
  }
  put_right(out, w, t, n);
  return 0;
}

int32_t wzmonyy(const double *value, int32_t w, int32_t, char *out) {
  if (wzdtchk(*value, 1, w, out) != 0) return 0;
  int32_t y, m, dd;
  split(*value, &y, &m, &dd);
  char t[7];
  abbrev(t, m);
  int32_t n;
  // MAR1999 needs 7 positions; narrower fields get MAR99, and below 5 put_right cuts it from the
  // right.
  if (w >= 7) {
    zitoa(y, t + 3, 4);
    n = 7;
  } else {
    two(t + 3, mod100(y));
    n = 5;
  }
  put_right(out, w, t, n);
  return 0;
}

int32_t wzdmy(const double *value, int32_t w, int32_t order, char sep, char *out) {
  if (wzdtchk(*value, 1, w, out) != 0) return 0;
  int32_t y, m, dd;
  split(*value, &y, &m, &dd);
  // With both separators a four-digit year takes 10 positions, so up to 9 the year is shortened.
  const int32_t yv = w <= 9 ? mod100(y) : y;
  int32_t f[3];
  if (order == 0) {
    f[0] = dd, f[1] = m, f[2] = yv;
  } else if (order == 1) {
    f[0] = m, f[1] = dd, f[2] = yv;
  } else {
    f[0] = yv, f[1] = m, f[2] = dd;
  }
  // Each field: two digits below 100, else four ("****" when a five-digit year does not fit).
  char fs[3][4];
  int32_t fl[3];
  for (int i = 0; i < 3; i++) {
    if (f[i] < 100) {
      two(fs[i], f[i]);
      fl[i] = 2;
    } else {
      zitoa(f[i], fs[i], 4);
      fl[i] = 4;
    }
  }
  char t[16];
  int32_t n = 0;
  auto add = [&](int i) {
    std::memcpy(t + n, fs[i], static_cast<size_t>(fl[i]));
    n += fl[i];
  };
  // Widths above 10 share one layout, padded on the left. For 5 March 1999 in order 0 with a
  // slash: 05 at 2, 0503 at 4, 05/03 at 5, 050399 at 6 and 05/03/99 at 8.
  const int32_t lay = w > 10 ? 10 : w;
  switch (lay) {
    case 2: case 3: add(0); break;
    case 4: add(0); add(1); break;
    case 5: add(0); t[n++] = sep; add(1); break;
    case 6: case 7: add(0); add(1); add(2); break;
    default: add(0); t[n++] = sep; add(1); t[n++] = sep; add(2); break;
  }
  // Only w = 1 gets here, since wzdtchk has stopped smaller widths; the layout built above is
  // discarded.
  if (w < 2) {
    std::memset(out, '*', static_cast<size_t>(w));
    return 1;
  }
  put_right(out, w, t, n);
  return 0;
}

// The three share wzdmy and differ in order and separator: at w = 8 one date gives 05/03/99,
// 03/05/99 and 99-03-05.
int32_t wzddmmyy(const double *value, int32_t w, int32_t, char *out) { return wzdmy(value, w, 0, '/', out); }
int32_t wzmmddyy(const double *value, int32_t w, int32_t, char *out) { return wzdmy(value, w, 1, '/', out); }
int32_t wzyymmdd(const double *value, int32_t w, int32_t, char *out) { return wzdmy(value, w, 2, '-', out); }

int32_t wzdayfmt(const double *value, int32_t w, int32_t, char *out) {
  int32_t c = daychk(*value, w, out, kDateMin);
  // A missing value is a normal result and returns 0; an out-of-range date returns 1. The routines
  // below that call daychk do the same.
  if (c != 0) return c == 2 ? 0 : 1;
  int32_t y, m, dd;
  split(*value, &y, &m, &dd);
  double x = dd;
  return wzfmn(&x, w, 0, out);
}

int32_t wzmonthfmt(const double *value, int32_t w, int32_t, char *out) {
  int32_t c = daychk(*value, w, out, kDateMin);
  if (c != 0) return c == 2 ? 0 : 1;
  int32_t y, m, dd;
  split(*value, &y, &m, &dd);
  if (w == 1) {
    // One position must hold twelve months, so 10, 11 and 12 show as A, B and C.
    out[0] = "0123456789ABC"[m];
    return 0;
  }
  double x = m;
  return wzfmn(&x, w, 0, out);
}

int32_t wzqtrfmt(const double *value, int32_t w, int32_t, char *out) {
  int32_t c = daychk(*value, w, out, kDateMin);
  if (c != 0) return c == 2 ? 0 : 1;
  int32_t y, m, dd;
  split(*value, &y, &m, &dd);
  // daychk has already blanked the field, so writing the last position is enough. August gives (8
  // - 1) / 3 + 1 = 3.
  out[w - 1] = static_cast<char>('0' + (m - 1) / 3 + 1);
  return 0;
}

int32_t wzyearfmt(const double *value, int32_t w, int32_t, char *out) {
  int32_t c = daychk(*value, w, out, kDateMin);
  if (c != 0) return c == 2 ? 0 : 1;
  int32_t y, m, dd;
  split(*value, &y, &m, &dd);
  if (w <= 3) {
    double x = mod100(y);
    int32_t r = wzfmn(&x, w, 0, out);
    // The number format leaves a blank before a single digit, but a short year needs its zero:
    // 2005 at w = 2 shows 05.
    if (x < 10 && w >= 2) out[w - 2] = '0';
    return r;
  }
  double x = y;
  return wzfmn(&x, w, 0, out);
}

int32_t wzyymm(const double *value, int32_t w, int32_t, char *out) {
  int32_t c = daychk(*value, w, out, kDateMin);
  if (c != 0) return c == 2 ? 0 : 1;
  if (w < 5) {
    std::memset(out, '*', static_cast<size_t>(w));
    return 1;
  }
  int32_t y, m, dd;
  split(*value, &y, &m, &dd);
  // The last three positions belong to M and the month, the rest to the year: 03M07 at 5, 2003M07
  // at 7.
  put_year(out, w - 3, y, w <= 6);
  out[w - 3] = 'M';
  two(out + w - 2, m);
  return 0;
}

int32_t wzmmyy(const double *value, int32_t w, int32_t, char *out) {
  int32_t c = daychk(*value, w, out, kDateMin);
  if (c != 0) return c == 2 ? 0 : 1;
  if (w < 5) {
    std::memset(out, '*', static_cast<size_t>(w));
    return 1;
  }
  int32_t y, m, dd;
  split(*value, &y, &m, &dd);
  const int32_t k = w > 6 ? 4 : 2;
  // The field is laid out from its right end, and daychk's blanks remain on the left: 07M03 at 5,
  // 07M2003 at 7.
  two(out + (w - k - 1) - 2, m);
  out[w - k - 1] = 'M';
  put_year(out + w - k, k, y, k == 2);
  return 0;
}

int32_t wzyymon(const double *value, int32_t w, int32_t, char *out) {
  int32_t c = daychk(*value, w, out, kDateMin);
  if (c != 0) return c == 2 ? 0 : 1;
  if (w < 5) {
    std::memset(out, '*', static_cast<size_t>(w));
    return 1;
  }
  int32_t y, m, dd;
  split(*value, &y, &m, &dd);
  // The year is placed as in wzyymm, with three letters in place of M and the month number:
  // 2003JUL at 7.
  put_year(out, w - 3, y, w <= 6);
  abbrev(out + w - 3, m);
  return 0;
}

int32_t wzyyqfmt(const double *value, int32_t w, int32_t, char *out) {
  if (wzdtchk(*value, 1, w, out) != 0) return 0;
  int32_t y, m, dd;
  split(*value, &y, &m, &dd);
  char t[6];
  int32_t n;
  if (w < 6) {
    two(t, mod100(y));
    n = 2;
  } else {
    // When zitoa returns 0, its leading blanks become zeros, so year 987 shows as 0987.
    if (zitoa(y, t, 4) == 0) zero_fill(t, 4);
    n = 4;
  }
  t[n++] = 'Q';
  t[n++] = static_cast<char>('0' + (m - 1) / 3 + 1);
  put_right(out, w, t, n);
  return 0;
}

int32_t wzmonname(const double *value, int32_t w, int32_t, char *out) {
  int32_t c = daychk(*value, w, out, kDateMin);
  if (c != 0) return c == 2 ? 0 : 1;
  int32_t y, m, dd;
  split(*value, &y, &m, &dd);
  int32_t len;
  const char *s = wzcalword(m - 1, &len);
  // A name longer than the field loses its end: September at w = 5 shows Septe.
  put_right(out, w, s, len);
  return 0;
}

int32_t wzdowname(const double *value, int32_t w, int32_t, char *out) {
  int32_t c = daychk(*value, w, out, static_cast<double>(ZDATE_MIN + 7));
  if (c != 0) return c == 2 ? 0 : 1;
  int32_t len;
  const char *s = wzcalword(24 + week_offset(*value), &len);
  put_right(out, w, s, len);
  return 0;
}

int32_t wzweekday(const double *value, int32_t w, int32_t, char *out) {
  int32_t c = daychk(*value, w, out, static_cast<double>(ZDATE_MIN + 7));
  if (c != 0) return c == 2 ? 0 : 1;
  out[w - 1] = static_cast<char>('1' + week_offset(*value));
  return 0;
}

int32_t wzweekdate(const double *value, int32_t w, int32_t d, char *out) {
  // The widths are limited here, before anything is built, and a refused call returns 3. Beyond
  // this check d has no effect.
  if (w < 3 || w > 37 || d < 0 || d > 36) {
    if (w > 0) std::memset(out, '*', static_cast<size_t>(w));
    return 3;
  }
  if (wzdtchk(*value, 1, w, out) != 0) return 0;
  std::memset(out, ' ', static_cast<size_t>(w));
  DateWords dw;
  wzdatewords(*value, &dw);
  char t[64];
  int32_t n = 0;
  // The text grows with the width. Friday 5 March 1999 is Fri up to 8, Friday up to 14, Fri, Mar
  // 5, 99 up to 16, Fri, Mar 5, 1999 up to 22, Friday, Mar 5, 1999 up to 28, then all in full.
  if (w <= 14) {
    n = copy_word(t, 23 + dw.weekday, w <= 8 ? 3 : 32);
  } else {
    n += copy_word(t + n, 23 + dw.weekday, w <= 22 ? 3 : 32);
    t[n++] = ',';
    t[n++] = ' ';
    n += copy_word(t + n, dw.month - 1, w <= 28 ? 3 : 32);
    t[n++] = ' ';
    std::memcpy(t + n, dw.day, static_cast<size_t>(dw.daylen));
    n += dw.daylen;
    t[n++] = ',';
    t[n++] = ' ';
    if (w <= 16) {
      std::memcpy(t + n, dw.year + dw.yearlen - 2, 2);
      n += 2;
    } else {
      std::memcpy(t + n, dw.year, static_cast<size_t>(dw.yearlen));
      n += dw.yearlen;
    }
  }
  std::memcpy(out, t, static_cast<size_t>(n < w ? n : w));
  right_justify(out, w);
  return 0;
}

// Rewrites "March 5, 1999" in place as "5 March 1999", right-justified. The parts are found by the
// first comma, so the caller must pass a field with no weekday in front. Without a comma the field
// comes back left-justified and otherwise unchanged.
void wzdayfirst(char *field, int32_t len) {
  zjustify(field, len, 'L');
  const char *comma = static_cast<const char *>(std::memchr(field, ',', static_cast<size_t>(len)));
  if (comma == nullptr) return;
  const int32_t c = static_cast<int32_t>(comma - field);
  int32_t ds = c - 1;
  // The day has one or two digits: before "5," stands a blank, before "15," another digit, which
  // moves the start back by one.
  if (ds > 0 && field[ds - 1] != ' ') ds--;
  if (ds < 0) return;
  // The month runs up to the blank before the day, the year from after ", " to the end of the text.
  int32_t me = ds;
  while (me > 0 && field[me - 1] == ' ') me--;
  int32_t ys = c + 1;
  while (ys < len && field[ys] == ' ') ys++;
  int32_t ye = zlentrim(field, len);
  char t[128];
  int32_t n = 0;
  auto add = [&](const char *p, int32_t k) {
    if (k <= 0) return;
    if (n + k > static_cast<int32_t>(sizeof t)) k = static_cast<int32_t>(sizeof t) - n;
    std::memcpy(t + n, p, static_cast<size_t>(k));
    n += k;
  };
  add(field + ds, c - ds);
  add(" ", 1);
  add(field, me);
  add(" ", 1);
  add(field + ys, ye - ys);
  // The parts were collected in t first because they are read from the same field that is
  // overwritten here.
  std::memset(field, ' ', static_cast<size_t>(len));
  std::memcpy(field, t, static_cast<size_t>(n < len ? n : len));
  right_justify(field, len);
}

int32_t wzweekdatx(const double *value, int32_t w, int32_t d, char *out) {
  int32_t r = wzweekdate(value, w, d, out);
  // Nothing can be rearranged in a missing value or a field of asterisks.
  if (r != 0 || wzismiss(*value) || out[0] == '*') return r;
  const char *comma = static_cast<const char *>(std::memchr(out, ',', static_cast<size_t>(w)));
  if (comma == nullptr) return 0;
  // p is the start of the date behind the weekday's comma and blank; the weekday stays outside the
  // range given to wzdayfirst.
  const int32_t p = static_cast<int32_t>(comma - out) + 2;
  if (p >= w) return 0;
  wzdayfirst(out + p, w - p);
  // The weekday and its ", " move one position right over the blank that the shorter text left.
  std::memmove(out + 1, out, static_cast<size_t>(p));
  out[0] = ' ';
  return 0;
}

int32_t wzworddate(const double *value, int32_t w, int32_t, char *out) {
  if (wzdtchk(*value, 1, w, out) != 0) return 0;
  std::memset(out, ' ', static_cast<size_t>(w));
  DateWords dw;
  wzdatewords(*value, &dw);
  if (w <= 11) {
    // The short form starts at the left edge and is not right-justified. Widths 3 to 8 show three
    // letters, 9 to 11 as much of the full name as fits.
    copy_word(out, dw.month - 1, (w >= 3 && w <= 8) ? 3 : w);
    return 0;
  }
  char t[64];
  // Twelve to 17 positions take Mar 5, 1999; from 18 the month is written in full, enough for
  // September 15, 1999.
  int32_t n = copy_word(t, dw.month - 1, w <= 17 ? 3 : 32);
  t[n++] = ' ';
  std::memcpy(t + n, dw.day, static_cast<size_t>(dw.daylen));
  n += dw.daylen;
  t[n++] = ',';
  t[n++] = ' ';
  std::memcpy(t + n, dw.year, static_cast<size_t>(dw.yearlen));
  n += dw.yearlen;
  std::memcpy(out, t, static_cast<size_t>(n < w ? n : w));
  right_justify(out, w);
  return 0;
}

int32_t wzworddatx(const double *value, int32_t w, int32_t d, char *out) {
  int32_t r = wzworddate(value, w, d, out);
  if (r != 0 || wzismiss(*value) || out[0] == '*') return r;
  wzdayfirst(out, w);
  return 0;
}

int32_t wztimefmt(const double *value, int32_t w, int32_t d, char *out) {
  if (wzdtchk(*value, 2, w, out) != 0) return 0;
  return time_text(*value, w, d, out);
}

int32_t wztodfmt(const double *value, int32_t w, int32_t d, char *out) {
  if (wzdtchk(*value, 2, w, out) != 0) return 0;
  return time_text(ztimepart(*value), w, d, out);
}

int32_t wzhhmm(const double *value, int32_t w, int32_t d, char *out) {
  if (wzdtchk(*value, 2, w, out) != 0) return 0;
  const double a = std::fabs(*value);
  double hr = zhour(a);
  if (wzismiss(hr)) {
    std::memset(out, '*', static_cast<size_t>(w));
    return 1;
  }
  // zhour counts within the day, so whole days are added as 24 hours each.
  double H = std::floor(a / 86400) * 24 + hr;
  double M = zminute(a);
  if (d > 0) {
    // With decimals the leftover seconds become a fraction of a minute, 45 seconds adding 0.75,
    // and two_numbers rounds it.
    M += (a - (3600 * H + 60 * M)) / 60;
  } else {
    double base = 3600 * H + 60 * M;
    // The minute goes up only when more than 30 seconds are left over: 1:00:30 stays 1:00, 1:00:31
    // becomes 1:01.
    if (std::fabs(a - base) > std::fabs(a - 60 - base)) {
      M += 1;
      if (M >= 60) {
        M = 0;
        H += 1;
      }
    }
  }
  two_numbers(*value < 0, H, M, w, d, out);
  return 0;
}

int32_t wzmmss(const double *value, int32_t w, int32_t d, char *out) {
  if (wzdtchk(*value, 2, w, out) != 0) return 0;
  const double a = std::fabs(*value);
  // Hours and days are folded into the minutes: 90061 seconds are 1440 + 1 + 60 = 1501 minutes and
  // 1 second.
  double M = std::floor(a / 86400) * 1440 + zminute(a) + 60 * zhour(a);
  double S = zsecond(a);
  two_numbers(*value < 0, M, S, w, d, out);
  return 0;
}

int32_t wzhourfmt(const double *value, int32_t w, int32_t d, char *out) {
  if (wzdtchk(*value, 2, w, out) != 0) return 0;
  const double a = std::fabs(*value);
  double H = zhour(a) + std::floor(a / 86400) * 24;
  double q = std::fmod(a, 3600);
  // Without decimals a half hour or more counts as a full one: 5400 gives 2, while d = 1 gives
  // 1.5.
  double x = H + ((q >= 1800 && d == 0) ? 1 : q / 3600);
  return wzfmn(&x, w, d, out);
}

int32_t wzdatetimefmt(const double *value, int32_t w, int32_t d, char *out) {
  if (wzdtchk(*value, 3, w, out) != 0) return 0;
  if (d < 0) d = 0;
  const double v = *value;
  const double date = zdtdate(v);
  double t = std::fmod(v, 86400.0);
  // fmod keeps the sign of v, so a remainder before midnight is moved into the day: -1 becomes
  // 86399, shown as 23:59:59.
  if (t < 0) t += 86400.0;
  int32_t c = w - d;
  // Decimals give way to the date and time: w = 18, d = 5 leaves c = 13, so d drops to 2 and c
  // becomes 16. The next step then takes one more decimal, and 7 + 1 + 10 positions fill the 18.
  if (d > 0 && c < 16) {
    d = w - 16 > 0 ? w - 16 : 0;
    c = w - d;
  }
  int32_t rc = 0;
  // Seven date characters, the colon and a time with decimals need one position more than w - d = 16
  // gives: one decimal fewer, reported as a reduced form.
  if (d > 0 && c == 16) {
    d -= 1;
    c += 1;
    rc = 2;
  }
  char text[64];
  // A nine-character date needs 19 positions besides the decimals; below that the year has two
  // digits.
  int32_t n = c < 19 ? 7 : 9;
  wzdatefmt(&date, n, 0, text);
  if (w > 9) text[n++] = ':';
  int32_t tw = 0;
  if (w >= n + 2 && w > 9) {
    int32_t td = 0;
    if (w < n + 5) {
      tw = 2;
    } else if (w < n + 8) {
      tw = 5;
    } else if (d > 0) {
      td = d;
      // Eight positions for the clock and one for the point come before the decimals; the cap
      // below holds date and time to 40 characters.
      tw = d + 9;
      if (tw > 40 - n) {
        tw = 40 - n;
        td = 31 - n;
      }
    } else {
      tw = 8;
    }
    time_text(t, tw, td, text + n);
    // time_text right-aligns a one-digit hour, and the blank after the colon becomes a zero:
    // 9:05:00 shows as 09:05:00.
    if (text[n] == ' ') text[n] = '0';
  } else if (w > 9) {
    n--;  // no room for the time: no colon either
  }
  put_right(out, w, text, n + tw);
  return rc;
}
