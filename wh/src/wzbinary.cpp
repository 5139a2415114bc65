// Word and binary formats and the binary informats: numbers in English words, as two's-complement,
// unsigned, packed, zoned and truncated floating-point bytes, as binary, octal and hexadecimal digits, and
// read back from such bytes and digits and from column-binary card images. Nothing is allocated; every
// reader stays inside its input.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "wznum.h"

namespace {

// 64 bits are too few for the 72-bit octal numbers and for the 32 packed digits handled below.
typedef unsigned __int128 u128;

// Powers up to 1e22 are exact as doubles; the larger ones are the nearest double, so scaling by
// them can round.
const double kPow10[32] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10,
                           1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21,
                           1e22, 1e23, 1e24, 1e25, 1e26, 1e27, 1e28, 1e29, 1e30, 1e31};

// The scale factor 10^d of a binary layout (d from 1 to 31; 1 otherwise).
double scale(int32_t d) { return d > 0 ? kPow10[d > 31 ? 31 : d] : 1; }

// A count of zero or less writes nothing, so callers can pass w - wb without testing for an exact
// fit.
void fill(char *out, int n, char c) {
  if (n > 0) std::memset(out, c, static_cast<size_t>(n));
}

// a >= 0 rounded half up, exact for every magnitude (a + 0.5 would round to even beyond 2^52).
double half_up(double a) {
  double f = std::floor(a);
  // The subtraction is exact, so 2.5 gives 3, while a value beyond 2^52 has no fraction and comes
  // back unchanged.
  return a - f >= 0.5 ? f + 1 : f;
}

// A whole number 0 <= t < 2^127 as an exact integer.
u128 to_u128(double t) {
  if (t < 18446744073709551616.0) return static_cast<uint64_t>(t);
  int e;
  double m = std::frexp(t, &e);
  // From 2^64 up, the 53 significant bits are taken as an integer and shifted back. For 2^64
  // itself m is 0.5 and e is 65, so 2^52 is shifted left by 12.
  return static_cast<u128>(static_cast<uint64_t>(std::ldexp(m, 53))) << (e - 53);
}

// ---- Words ----

const char *const kUnits[20] = {"",        "one",     "two",       "three",    "four",
                                "five",    "six",     "seven",     "eight",    "nine",
                                "ten",     "eleven",  "twelve",    "thirteen", "fourteen",
                                "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
const char *const kTens[10] = {"", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"};

// The 200-character work text of the word formats.
struct Words {
  char text[200];
  int n = 0;
  // Text past 200 characters is dropped silently. The buffer has no terminating zero; n alone
  // gives its length.
  void add(const char *s) {
    for (; *s && n < 200; s++) text[n++] = *s;
  }
  void word(const char *s) {
    add(s);
    add(" ");
  }
  // A group of three digits h t u (0 to 999).
  void group(int v) {
    // 342 becomes "three hundred forty-two " and 0 adds nothing. The trailing blank lets the next
    // word follow directly.
    int h = v / 100, tu = v % 100;
    if (h > 0) {
      word(kUnits[h]);
      word("hundred");
    }
    if (tu < 20) {
      if (tu > 0) word(kUnits[tu]);
    } else {
      add(kTens[tu / 10]);
      if (tu % 10 > 0) {
        add("-");
        add(kUnits[tu % 10]);
      }
      add(" ");
    }
  }
  // Copies the text into the field: blank padded, or cut with "*" in the last position.
  int32_t put(char *out, int32_t w) {
    // The blank left by the last word must not count, or a text that just fits would be cut.
    // "twenty-one" in 6 positions becomes "twent*", still with status 0.
    if (n > 0 && text[n - 1] == ' ') n--;
    if (w <= 0) return 1;
    if (n <= w) {
      std::memcpy(out, text, static_cast<size_t>(n));
      fill(out + n, w - n, ' ');
    } else {
      std::memcpy(out, text, static_cast<size_t>(w));
      out[w - 1] = '*';
    }
    return 0;
  }
};

// The words of value into `t` (missing, zero, minus, large_number, the groups and the hundredths).
void words_of(double value, Words &t) {
  if (wzismiss(value) || std::isnan(value)) {
    t.word("missing");
    return;
  }
  if (value == 0) {
    t.word("zero");
    return;
  }
  if (value < 0) t.word("minus");
  double a = std::fabs(value);
  // The negated test also sends infinity here, and the limit keeps the millions within what group
  // can spell.
  if (!(a < 1e8)) {
    t.word("large_number");
    return;
  }
  int64_t n = static_cast<int64_t>(a);
  double f = a - static_cast<double>(n);
  // A fraction this close to 1 goes into the whole part before any group is written: 4.99995 reads
  // "five".
  if (f > 0.9999) {
    n++;
    f = 0;
  }
  if (n / 1000000 > 0) {
    t.group(static_cast<int>(n / 1000000));
    t.word("million");
  }
  if (n / 1000 % 1000 > 0) {
    t.group(static_cast<int>(n / 1000 % 1000));
    t.word("thousand");
  }
  if (n % 1000 > 0) t.group(static_cast<int>(n % 1000));
  if (f != 0) {
    // The groups above wrote nothing for a value below 1, so the whole part has to be named here.
    if (a < 1) t.word("zero");
    // The small addend repairs products just under a whole number: 0.29 * 100 is slightly below 29
    // and would lose a hundredth. Other digits are cut, so 0.239 gives 23.
    int c = static_cast<int>(f * 100 + 1e-4);
    if (c >= 1) {
      t.word("and");
      t.group(c);
      t.word("hundredths");
    }
  }
}

}  // namespace

int32_t wzwords(const double *value, int32_t w, int32_t, char *out) {
  Words t;
  words_of(*value, t);
  return t.put(out, w);
}

int32_t wzwordf(const double *value, int32_t w, int32_t, char *out) {
  Words t;
  double v = *value;
  if (wzismiss(v) || std::isnan(v)) {
    t.word("missing");
    return t.put(out, w);
  }
  double a = std::fabs(v);
  double i = std::floor(a);
  if (a - i > 0.9999) i += 1;
  // The sign is written here because words_of receives the whole part of the absolute value and
  // would not add it.
  if (v < 0) t.word("minus");
  words_of(i, t);
  if (t.n > 0 && t.text[t.n - 1] == ' ') t.n--;
  bool large = false;
  // words_of returns no status, so its marker is searched for in the text, at every offset because
  // "minus " may come first. Such a number gets no hundredths.
  for (int k = 0; k + 12 <= t.n; k++)
    if (std::memcmp(t.text + k, "large_number", 12) == 0) large = true;
  if (!large) {
    // The hundredths are the last two digits of the scaled amount: 12.5 gives 1250, then 50, and
    // the text "twelve and 50/100".
    double hv = std::fmod(std::floor(a * 100 + 1e-4), 100.0);
    int c = static_cast<int>(hv);
    char tail[16];
    std::snprintf(tail, sizeof tail, " and %02d/100", c);
    t.add(tail);
  }
  return t.put(out, w);
}

// ---- Binary layouts ----

namespace {
// BEST of a missing value in a field of any width (BEST itself takes at most 32 positions: blanks in front).
int32_t best(const double *value, int32_t w, char *out) {
  if (w <= 32) return wzfmn(value, w, 99, out);
  fill(out, w - 32, ' ');
  return wzfmn(value, 32, 99, out + w - 32);
}
}  // namespace

// Writes a signed integer, lowest byte first: 300 in two bytes is 2C 01 and -3 is FD FF. A missing
// value is stored as zero. A value out of range is stored as the nearest limit with status -3.
int32_t wzibfmt(const double *value, int32_t w, int32_t d, char *out) {
  if (w <= 0) return 3;
  int32_t wb = w > 8 ? 8 : w;  // bytes of the integer; a wider field repeats the sign
  int64_t r = 0;
  int32_t rc = 0;
  double v = *value;
  if (!wzismiss(v)) {
    double x = v * scale(d);
    const int bits = 8 * wb;
    const double hi = std::ldexp(1.0, bits - 1);  // 2^(bits-1)
    if (std::isnan(x)) {
      r = 0;
    } else {
      // Half up for positive values, half away from zero for negative ones.
      double m = half_up(std::fabs(x));
      // The range is lopsided, so the two signs are tested differently. In one byte 127.5 rounds
      // to 128 and is held at 127 with -3, while -128 still fits.
      if (x >= 0 && m >= hi) {
        r = bits == 64 ? INT64_MAX : (int64_t{1} << (bits - 1)) - 1;
        rc = -3;
      } else if (x < 0 && m > hi) {
        r = bits == 64 ? INT64_MIN : -(int64_t{1} << (bits - 1));
        rc = -3;
      } else if (x < 0) {
        // At exactly 2^63 the magnitude does not fit int64_t and could not be cast and then
        // negated, so the limit is given as a constant.
        r = m == hi ? (bits == 64 ? INT64_MIN : -(int64_t{1} << (bits - 1))) : -static_cast<int64_t>(m);
      } else {
        r = static_cast<int64_t>(m);
      }
    }
  }
  uint64_t u = static_cast<uint64_t>(r);
  for (int32_t i = 0; i < wb; i++) out[i] = static_cast<char>(u >> (8 * i));
  fill(out + wb, w - wb, r < 0 ? static_cast<char>(0xFF) : 0);
  return rc;
}

int32_t wzpibfmt(const double *value, int32_t w, int32_t d, char *out) {
  if (w <= 0) return 3;
  int32_t wb = w > 8 ? 8 : w;
  double v = *value;
  fill(out, w, 0);
  if (wzismiss(v) || std::isnan(v)) return 0;
  // A negative number has no unsigned form: the integer bytes become all ones and the status stays
  // 0, unlike the overflow below.
  if (v < 0) {
    fill(out, wb, static_cast<char>(0xFF));
    return 0;
  }
  double t = half_up(v * scale(d));
  // Tested after rounding, so the cast below stays in range: in one byte 255.5 rounds to 256 and
  // counts as overflow.
  if (t >= std::ldexp(1.0, 8 * wb)) {
    fill(out, wb, static_cast<char>(0xFF));
    return -3;
  }
  uint64_t u = static_cast<uint64_t>(t);
  for (int32_t i = 0; i < wb; i++) out[i] = static_cast<char>(u >> (8 * i));
  return 0;
}

// The first byte holds only the sign and the others two digits each: -1234 in three bytes is 80 12
// 34.
int32_t wzpdfmt(const double *value, int32_t w, int32_t d, char *out) {
  if (w <= 0) return 3;
  fill(out, w, 0);
  double v = *value;
  if (wzismiss(v) || std::isnan(v)) {
    out[0] = static_cast<char>(0x80);
    return 0;
  }
  if (v < 0) out[0] = static_cast<char>(0x80);
  double t = half_up(std::fabs(v) * scale(d));
  // Widened before doubling, so that a very large w cannot overflow.
  const int64_t room = 2 * static_cast<int64_t>(w) - 2;
  int nd = wzintdig(t);
  // The second test keeps t below the 2^127 that to_u128 needs, and also catches infinity. The
  // sign byte already written stays in front of the nines.
  if (nd > room || !(t < 1e38)) {
    fill(out + 1, w - 1, static_cast<char>(0x99));
    return -3;
  }
  u128 q = to_u128(t);
  // Digits are taken from the right, two per byte. The loop may stop once q is 0 because the field
  // was zeroed beforehand.
  for (int i = w - 1; i >= 1 && q != 0; i--) {
    int lo = static_cast<int>(q % 10);
    q /= 10;
    int hi = static_cast<int>(q % 10);
    q /= 10;
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return 0;
}

// The sign is carried by the last digit: '{' and 'A' to 'I' stand for 0 to 9 when positive, '}'
// and 'J' to 'R' when negative. So -123 in four positions is "012L" and 120 is "012{".
int32_t wzzdfmt(const double *value, int32_t w, int32_t d, char *out) {
  if (w <= 0) return 3;
  double v = *value;
  if (wzismiss(v) || std::isnan(v)) {
    fill(out, w - 1, '0');
    out[w - 1] = '}';
    return 0;
  }
  bool neg = v < 0;
  double t = half_up(std::fabs(v) * scale(d));
  int nd = wzintdig(t);
  if (nd > w || !(t < 1e38)) {
    fill(out, w - 1, '9');
    // 'R' and 'I' are the signed forms of 9, so an overflowing field reads as all nines with the
    // right sign.
    out[w - 1] = neg ? 'R' : 'I';
    return -3;
  }
  fill(out, w, '0');
  u128 q = to_u128(t);
  for (int i = w - 1; i >= 0 && q != 0; i--) {
    out[i] = static_cast<char>('0' + static_cast<int>(q % 10));
    q /= 10;
  }
  int last = out[w - 1] - '0';
  if (neg)
    out[w - 1] = last == 0 ? '}' : static_cast<char>('J' + last - 1);
  else
    out[w - 1] = last == 0 ? '{' : static_cast<char>('A' + last - 1);
  return 0;
}

int32_t wzrbfmt(const double *value, int32_t w, int32_t d, char *out) {
  if (w <= 0) return 3;
  double v = *value;
  // A missing value is left unscaled so that its bits reach the field as they are.
  if (!wzismiss(v)) v *= scale(d);
  unsigned char b[8];
  std::memcpy(b, &v, 8);
  int32_t wb = w > 8 ? 8 : w;
  // The high-order bytes in the machine's order (a little-endian double keeps them at its end).
  std::memcpy(out, b + 8 - wb, static_cast<size_t>(wb));
  fill(out + wb, w - wb, 0);
  return 0;
}

int32_t wzbinfmt(const double *value, int32_t w, int32_t d, char *out) {
  if (w <= 0) return 3;
  if (wzismiss(*value)) return best(value, w, out);
  // The fraction is cut before wzibfmt applies the scale, so 1.9 with d = 1 shows 10, not 19.
  double t = std::trunc(*value);
  char b[8];
  // The status is ignored: a value beyond 64 bits is shown as the limit wzibfmt stored.
  wzibfmt(&t, 8, d, b);
  uint64_t u = 0;
  std::memcpy(&u, b, 8);
  char bits[64];
  for (int i = 0; i < 64; i++) bits[i] = (u >> (63 - i)) & 1 ? '1' : '0';
  int32_t n = w > 64 ? 64 : w;
  fill(out, w - n, ' ');
  // The low-order bits are kept, so 5 in eight positions is "00000101" and -1 is all ones.
  std::memcpy(out + w - n, bits + 64 - n, static_cast<size_t>(n));
  return 0;
}

int32_t wzoctfmt(const double *value, int32_t w, int32_t d, char *out) {
  if (w <= 0) return 3;
  if (wzismiss(*value)) return best(value, w, out);
  double x = *value * scale(d);
  int64_t t = 0;
  // Larger magnitudes, infinity and NaN fail this test and are shown as zero; the cast to int64_t
  // would be undefined for them.
  if (std::fabs(x) < 9.2e18) {
    // Working on the magnitude makes negative values truncate toward zero. The addend keeps a
    // product such as 28.999999999999996 from dropping to 28.
    double m = std::trunc(std::fabs(x) + 1e-11);
    t = static_cast<int64_t>(m);
    if (x < 0) t = -t;
  }
  // 72 bits: a sign byte and the 8 bytes, most significant first, as 24 octal digits.
  u128 bits = (static_cast<u128>(t < 0 ? 0xFF : 0) << 64) | static_cast<uint64_t>(t);
  char dig[24];
  for (int i = 23; i >= 0; i--) {
    dig[i] = static_cast<char>('0' + static_cast<int>(bits & 7));
    bits >>= 3;
  }
  int32_t n = w > 24 ? 24 : w;
  fill(out, w - n, ' ');
  std::memcpy(out + w - n, dig + 24 - n, static_cast<size_t>(n));
  return 0;
}

int32_t wzhexnfmt(const double *value, int32_t w, int32_t d, char *out) {
  if (w <= 0) return 3;
  double v = *value;
  if (wzismiss(v)) return wzmissfmt(value, out, w, d);
  unsigned char b[8];
  // Width 16 shows the bits of the double itself, so 1 gives 3FF0000000000000. Any other width
  // shows the truncated integer, so 255 in four positions gives 00FF.
  if (w == 16) {
    std::memcpy(b, &v, 8);
  } else {
    double t = std::trunc(v);
    // The limits are tested before the cast, which would be undefined for NaN or for values
    // outside the int64_t range.
    int64_t i = std::isnan(t) ? 0 : t >= 9.2233720368547758e18 ? INT64_MAX : t < -9.2233720368547758e18 ? INT64_MIN
                                                                                        : static_cast<int64_t>(t);
    uint64_t u = static_cast<uint64_t>(i);
    for (int k = 0; k < 8; k++) b[k] = static_cast<unsigned char>(u >> (8 * k));
  }
  wzhexfmt(b, 8, w, 0, out);
  return 0;
}

// For the bytes 2C 01 and w = 4, left to right gives "2C01" and right to left gives "012C".
// Positions beyond the n bytes become blanks in the first form and zeros in the second.
void wzhexfmt(const void *bytes, int32_t n, int32_t w, int32_t left_to_right, char *out) {
  static const char hex[] = "0123456789ABCDEF";
  const auto *b = static_cast<const unsigned char *>(bytes);
  if (w <= 0) return;
  if (n < 0) n = 0;
  if (left_to_right) {
    for (int32_t i = 0; i < w; i++) {
      int32_t byte = i / 2;
      out[i] = byte < n ? hex[(i & 1) ? (b[byte] & 0xF) : (b[byte] >> 4)] : ' ';
    }
    return;
  }
  // Right to left: digit i counted from the right end is nibble i of the little-endian number.
  for (int32_t i = 0; i < w; i++) {
    int32_t byte = i / 2;
    char c = '0';
    if (byte < n) c = hex[(i & 1) ? (b[byte] >> 4) : (b[byte] & 0xF)];
    out[w - 1 - i] = c;
  }
}

// ---- Binary informats ----

namespace {
// Callers must test for -1 before shifting the result into a number.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// First and one past the last non-blank position; first == end when the text is blank.
void nonblank(const char *text, int32_t len, int32_t *first, int32_t *end) {
  int32_t a = 0, b = len;
  while (a < len && text[a] == ' ') a++;
  while (b > a && text[b - 1] == ' ') b--;
  *first = a;
  *end = b;
}

double unscale(double v, int32_t d) { return d > 0 ? v / scale(d) : v; }
}  // namespace

// The field length, not the number of digits, picks the reading: below 16 the text is a whole
// hexadecimal number, from 16 up it is the bit pattern of a double.
int32_t vzhxtoc(const char *text, int32_t len, int32_t d, double *out) {
  if (text == nullptr || len < 0) len = 0;
  if (wzmissinf(text, len, out)) return 0;
  int32_t a, e;
  nonblank(text, len, &a, &e);
  if (len < 16) {
    // Right-justified in 16 positions with every blank a "0".
    uint64_t u = 0;
    // Starts at 0, not at a, because leading blanks only add zero digits; trailing ones are left
    // out, so " 1F " is 31. At most 15 digits arrive here, which fit 64 bits.
    for (int32_t i = 0; i < e; i++) {
      int h = text[i] == ' ' ? 0 : hexval(text[i]);
      if (h < 0) return WZ_BADHEX;
      u = (u << 4) | static_cast<uint64_t>(h);
    }
    *out = unscale(static_cast<double>(u), d);
    return 0;
  }
  unsigned char b[8];
  // Bytes for which the text has no digits keep 0x20: "4000" followed by blanks gives 40 00 and
  // then six bytes of 20.
  std::memset(b, 0x20, sizeof b);
  int32_t n = e - a;
  if (n > 16) n = 16;
  for (int32_t i = 0; i < n; i += 2) {
    int hi = hexval(text[a + i]);
    // An odd last digit is paired with 0. A blank between digits is refused here, unlike in the
    // short form.
    int lo = i + 1 < n ? hexval(text[a + i + 1]) : 0;
    if (hi < 0 || lo < 0) return WZ_BADHEX;
    b[i / 2] = static_cast<unsigned char>(hi << 4 | lo);
  }
  // The first pair is the double's most significant byte.
  uint64_t u = 0;
  for (int i = 0; i < 8; i++) u = (u << 8) | b[i];
  double v;
  std::memcpy(&v, &u, 8);
  // A pattern that stands for a missing value must not go through the division.
  if (d > 0 && !wzismiss(v)) v = unscale(v, d);
  *out = v;
  return 0;
}

int32_t wzioctal(const char *text, int32_t len, int32_t d, double *out) {
  if (text == nullptr || len < 0) len = 0;
  if (wzmissinf(text, len, out)) return 0;
  int32_t a, e;
  nonblank(text, len, &a, &e);
  // 24 digits are 72 bits, the width wzoctfmt writes. Blanks inside the digits are refused by the
  // loop below.
  if (e - a > 24) return 1;
  u128 v = 0;
  for (int32_t i = a; i < e; i++) {
    if (text[i] < '0' || text[i] > '7') return 1;
    v = (v << 3) | static_cast<u128>(text[i] - '0');
  }
  *out = unscale(static_cast<double>(v), d);
  return 0;
}

int32_t wzibinary(const char *text, int32_t len, int32_t d, double *out) {
  *out = wzmissval('.');
  if (text == nullptr || len < 0) len = 0;
  int32_t a, e;
  nonblank(text, len, &a, &e);
  // Right-justified in 64 positions; blanks (leading and embedded) read as "0".
  if (e > 64 && e - a > 64) return 1;
  int32_t from = e > 64 ? e - 64 : 0;
  uint64_t u = 0;
  for (int32_t i = from; i < e; i++) {
    char c = text[i];
    if (c == ' ') c = '0';
    if (c != '0' && c != '1') return 1;
    u = (u << 1) | static_cast<uint64_t>(c - '0');
  }
  *out = unscale(static_cast<double>(u >> 32) * 4294967296.0 + static_cast<double>(u & 0xFFFFFFFFu), d);
  return 0;
}

// Here w is a count of bits and d the first bit, counted from 0 at the high end of the first byte.
// For the byte B4 (10110100), w = 3 and d = 2 read 110, which is 6.
int32_t wzibits(const char *text, int32_t len, int32_t w, int32_t d, double *out) {
  *out = wzmissval('.');
  if (w < 0 || d < 0 || text == nullptr) return 1;
  int64_t nbits = w == 0 ? 1 : (w > 64 ? 64 : w);
  int64_t last = static_cast<int64_t>(d) + nbits;  // one past the last bit read
  // Computed in 64 bits so that a large d cannot wrap; a negative len is refused by the same test.
  if (last > 8 * static_cast<int64_t>(len)) return 1;
  uint64_t u = 0;
  for (int64_t bit = d; bit < last; bit++) {
    unsigned char byte = static_cast<unsigned char>(text[bit / 8]);
    u = (u << 1) | ((byte >> (7 - bit % 8)) & 1u);
  }
  *out = static_cast<double>(u);
  return 0;
}

// The field length serves both as the byte limit and as the number of bits: a two-byte field reads
// two bits, starting at bit d.
int32_t wzibitsinf(const char *text, int32_t len, int32_t d, double *out) { return wzibits(text, len, len, d, out); }

int32_t wziib(const char *text, int32_t len, int32_t d, double *out) {
  if (len < 1 || len > 8 || text == nullptr) {
    *out = wzmissval('.');
    return 0;
  }
  uint64_t u = 0;
  for (int32_t i = len - 1; i >= 0; i--) u = (u << 8) | static_cast<unsigned char>(text[i]);
  // Copies the sign bit into the unused upper bytes: FD FF is first 65533 and becomes -3. Eight
  // bytes need no extension, and shifting by 64 would be undefined.
  if (len < 8 && (u >> (8 * len - 1)) & 1) u |= ~uint64_t{0} << (8 * len);
  *out = unscale(static_cast<double>(static_cast<int64_t>(u)), d);
  return 0;
}

// Same byte order as wziib but without sign extension, so FD FF is 65533. A length outside 1 to 8
// gives a missing value with status 0.
int32_t wzipib(const char *text, int32_t len, int32_t d, double *out) {
  if (len < 1 || len > 8 || text == nullptr) {
    *out = wzmissval('.');
    return 0;
  }
  uint64_t u = 0;
  for (int32_t i = len - 1; i >= 0; i--) u = (u << 8) | static_cast<unsigned char>(text[i]);
  *out = unscale(static_cast<double>(u), d);
  return 0;
}

namespace {
// Packed digits, two a byte; the top bit of the first byte is the sign when `sign`.
int32_t packed(const char *text, int32_t len, int32_t d, double *out, bool sign) {
  if (len <= 0 || text == nullptr) {
    // For empty input the signed form leaves *out as the caller set it; the unsigned form stores
    // 0.
    if (!sign) *out = 0;
    return 0;
  }
  // 16 bytes hold 32 digits, which still fit the 128-bit total.
  if (len > 16) {
    *out = wzmissval('.');
    return -2;
  }
  u128 v = 0;
  bool neg = false;
  for (int32_t i = 0; i < len; i++) {
    unsigned b = static_cast<unsigned char>(text[i]);
    if (i == 0 && sign) {
      neg = (b & 0x80) != 0;
      // The sign bit is removed before the digit check, so 80 12 34 reads as -1234 and the first
      // byte may still carry digits.
      b &= 0x7F;
    }
    if (b > 0x99 || (b & 0xF) > 9) {
      *out = wzmissval('.');
      return 1;
    }
    v = v * 100 + (b >> 4) * 10 + (b & 0xF);
  }
  double r = unscale(static_cast<double>(v), d);
  *out = neg ? -r : r;
  return 0;
}

// Whether row `row` (12, 11, 10 for the zero row, 1 to 9) is punched in the column at byte `col`; -1 when
// the column's byte for that row lies outside the input.
int punched(const char *text, int32_t len, int64_t col, int row) {
  static const int byte_of[13] = {0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 0, 0, 0};
  static const unsigned mask_of[13] = {0, 0x04, 0x02, 0x01, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01, 0x08, 0x10, 0x20};
  int64_t at = 2 * col + byte_of[row];
  if (at >= len) return -1;
  return (static_cast<unsigned char>(text[at]) & mask_of[row]) != 0;
}
}  // namespace

int32_t wzipd(const char *text, int32_t len, int32_t d, double *out) { return packed(text, len, d, out, true); }
int32_t wzipk(const char *text, int32_t len, int32_t d, double *out) { return packed(text, len, d, out, false); }

int32_t wzipunch(const char *text, int32_t len, int32_t d, double *out) {
  *out = wzmissval('.');
  // d is the row to test, not a number of decimals; the result is 1 or 0 for the first column.
  int row = d;
  if (row < 1 || row > 12 || text == nullptr) return 1;
  int p = punched(text, len, 0, row);
  if (p < 0) return 1;
  *out = p;
  return 0;
}

int32_t wzirow(const char *text, int32_t len, int32_t w, int32_t d, double *out) {
  *out = wzmissval('.');
  static const int order[12] = {12, 11, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // w names the starting row, with 0 meaning row 10, and d is how many positions to scan. The
  // range check below also guarantees that the search through order ends.
  int start = w == 0 ? 10 : w;
  if (start < 1 || start > 12 || d < 0 || text == nullptr) return 1;
  int idx = 0;
  while (order[idx] != start) idx++;
  int64_t found = 0, count = 0;
  for (int64_t k = 0; k < d; k++) {
    int64_t pos = idx + k;
    // The scan runs on into the next column after row 9: position 14 is column 1, row 10.
    int p = punched(text, len, pos / 12, order[pos % 12]);
    if (p < 0) return 1;
    if (p) {
      count++;
      // The result is the one-based place within the scan, not the row: a punch in row 7 gives 8
      // when starting at row 10 and 7 when starting at row 1.
      found = k + 1;
    }
  }
  // No punch at all is a valid missing value with status 0; two or more leave it missing with
  // status 1.
  if (count == 0) return 0;
  if (count > 1) return 1;
  *out = static_cast<double>(found);
  return 0;
}

// The field length doubles as the starting row, so lengths above 12 are refused.
int32_t wzirowinf(const char *text, int32_t len, int32_t d, double *out) { return wzirow(text, len, len, d, out); }
