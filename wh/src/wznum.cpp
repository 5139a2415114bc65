// Numeric formats: numbers written into fixed fields with fixed decimals, in best fit or E notation, and the
// edited layouts built on them (D, COMMA, DOLLAR, NEGPAREN, NUMX, PERCENT, FRACT, Z, SSN); the decimal
// informats. Fields are exactly w bytes, right-aligned and not NUL-terminated. Digits come from exact integer
// arithmetic on the double's bits, never from the C library; nothing is allocated.
#include "wznum.h"

#include <cctype>
#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#include "zfield.h"
#include "zbtext.h"

namespace {

typedef unsigned __int128 u128;

// Copying the bytes is the defined way to see a double's bits; a pointer cast would break the
// aliasing rules.
uint64_t bits_of(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// Half a unit of the dd-th decimal, dd 0 to 32: the rounding term of fixed decimals.
const double kHalf[33] = {5e-1,  5e-2,  5e-3,  5e-4,  5e-5,  5e-6,  5e-7,  5e-8,  5e-9,  5e-10, 5e-11,
                          5e-12, 5e-13, 5e-14, 5e-15, 5e-16, 5e-17, 5e-18, 5e-19, 5e-20, 5e-21, 5e-22,
                          5e-23, 5e-24, 5e-25, 5e-26, 5e-27, 5e-28, 5e-29, 5e-30, 5e-31, 5e-32, 5e-33};
// Powers of ten 10^0 to 10^31; exact up to 10^22.
const double kPow10[32] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10,
                           1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21,
                           1e22, 1e23, 1e24, 1e25, 1e26, 1e27, 1e28, 1e29, 1e30, 1e31};

constexpr double kGuard = 1.0000000000000002;    // 1 + 2^-52: against binary representation error
constexpr double kEGuard = 1.0000000000000018;   // the same for a mantissa below 1
// A shade above 0.1, so that a mantissa just under or at 1 does not fall below 0.1 when scaled
// down and lose its leading digit 1 to truncation.
constexpr double kTenth = 0.10000000000000002;

// 10^n as the correctly rounded double.
double pow10(int n) {
  // Negative powers and those above 22 are not exact as doubles and come from std::pow.
  if (n >= 0 && n <= 22) return kPow10[n];
  return std::pow(10.0, n);
}

// a / 10^n without overflow or loss in the intermediate for any exponent of a double.
double scale_down(double a, int n) {
  // 10^n leaves the range of a double near 308, and the smallest subnormals need n = -324. Taking
  // out 1e100 first keeps both factors finite: for n = -324 they are 1e100 and 1e224.
  if (n > 300) return (a / 1e100) / pow10(n - 100);
  if (n < -300) return (a * 1e100) * pow10(-n - 100);
  if (n >= 0) return a / pow10(n);
  // Multiplies by the positive power because 10^-n is not exact, while its reciprocal is exact up
  // to 10^22.
  return a * pow10(-n);
}

// Counts decimal digits, four at a time while it can; 123456 goes to 12 with n = 5, then to 1 with
// n = 6. Zero has one digit.
int ndig64(uint64_t v) {
  int n = 1;
  while (v >= 10000) {
    v /= 10000;
    n += 4;
  }
  while (v >= 10) {
    v /= 10;
    n++;
  }
  return n;
}

// Writes the decimal digits of v ending just before `end`; returns their number.
int put_u64(uint64_t v, char *end) {
  char *p = end;
  // The test stands at the end so that 0 still writes one digit.
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return static_cast<int>(end - p);
}

int put_u128(u128 v, char *end) {
  if (v <= UINT64_MAX) return put_u64(static_cast<uint64_t>(v), end);
  char *p = end;
  // Base 10^19 steps keep most of the work in 64-bit arithmetic.
  const uint64_t big = 10000000000000000000ull;
  uint64_t low = static_cast<uint64_t>(v % big);
  u128 high = v / big;
  // All 19 low digits are written, zeros included, since digits of the high part stand in front.
  // The high part fits 64 bits because v is below 2^127.
  for (int i = 0; i < 19; i++) {
    *--p = static_cast<char>('0' + low % 10);
    low /= 10;
  }
  p -= put_u64(static_cast<uint64_t>(high), p);
  return static_cast<int>(end - p);
}

// The integer part of v >= 0, exact, for v below 2^127.
u128 int_part(double v) {
  // From 2^64 on a double has no fraction, so its 53-bit mantissa shifted left by e - 53, at least
  // 12, is the exact integer.
  if (v < 18446744073709551616.0) return static_cast<uint64_t>(v);
  int e;
  double m = std::frexp(v, &e);
  uint64_t mant = static_cast<uint64_t>(std::ldexp(m, 53));
  return static_cast<u128>(mant) << (e - 53);
}

// Writes the integer digits of v >= 0 (below 2^127) ending before `end`; "0" for v < 1.
int put_int(double v, char *end) {
  if (v < 18446744073709551616.0) return put_u64(static_cast<uint64_t>(v), end);
  return put_u128(int_part(v), end);
}

// Length of an exponent written "E", "-" when negative, then its digits without leading zeros.
int explen(int x) {
  // 5 gives 2, -5 gives 3, 12 gives 3 and -123 gives 5.
  int a = x < 0 ? -x : x;
  return 1 + (x < 0) + (a >= 100 ? 3 : a >= 10 ? 2 : 1);
}

void fill(char *out, int n, char c) {
  // A count of zero or less writes nothing; cast to size_t, a negative one would be a huge length.
  if (n > 0) std::memset(out, c, static_cast<size_t>(n));
}

// Right-aligns text[0..n) into the blank field out[0..w).
void right(char *out, int w, const char *text, int n) {
  fill(out, w - n, ' ');
  std::memcpy(out + w - n, text, static_cast<size_t>(n));
}

}  // namespace

// Missing values are NaNs whose top 16 bits are all ones. An ordinary NaN such as 0x7FF8... does
// not match and is handled with the infinities.
bool wzismiss(double value) { return (bits_of(value) >> 48) == 0xFFFF; }

double wzmissval(char kind) {
  // The kind is stored inverted in bits 40 to 47: "." is 0x2E, so the byte is 0xD1. wzmisschar
  // inverts it back.
  uint64_t b = 0xFFFF000000000000ull | (static_cast<uint64_t>(static_cast<unsigned char>(~kind)) << 40);
  double v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

char wzmisschar(double value) {
  char kind = static_cast<char>(~static_cast<unsigned char>((bits_of(value) >> 40) & 0xFF));
  // The kind "-" is the one shown as "_"; wzifmn and wzmissinf make the same exchange when
  // reading.
  if (kind == '-') return '_';
  if (kind >= 'A' && kind <= 'Z') return kind;
  return '.';
}

int32_t wzmissfmt(const double *value, char *out, int32_t w, int32_t d) {
  if (w <= 0) return 0;
  std::memset(out, ' ', w);
  // With d decimals the character goes where the decimal point of a number would stand: w = 8 and
  // d = 2 give position 5. A position outside the field falls back to the last one.
  int32_t pos = (d == 98 || d == 99) ? w - 1 : w - 1 - d;
  if (pos < 0 || pos >= w) pos = w - 1;
  out[pos] = wzmisschar(*value);
  return 0;
}

int32_t wzintdig(double v) {
  // The negated test also sends a NaN to 0; values below 1 have no integer digit.
  if (!(v >= 1)) return 0;
  // A count larger than a field can hold makes wzfmn look for another form.
  if (!std::isfinite(v)) return 999;
  if (v < 18446744073709551616.0) return ndig64(static_cast<uint64_t>(v));
  // The limit lies just under 2^127, as far as int_part and put_u128 reach. Above it only the size
  // matters, so a logarithm will do.
  if (v < 1.7e38) {
    char buf[48];
    return put_u128(int_part(v), buf + sizeof buf);
  }
  return static_cast<int32_t>(std::floor(std::log10(v))) + 1;
}

// Cuts the digits off without rounding; callers add their rounding term beforehand.
void wzfracdig(double f, int32_t n, char *out) {
  if (n <= 0) return;
  if (!(f > 0) || f >= 1) {
    fill(out, n, '0');
    return;
  }
  // f = mant * 2^-k exactly; digits are the carries of repeated multiplication by 10 in fixed point.
  int e;
  double m = std::frexp(f, &e);
  uint64_t mant = static_cast<uint64_t>(std::ldexp(m, 53));
  // Removing the trailing zero bits makes k as small as possible, so most fractions take the fast
  // path. For 0.375, mant = 3 and k = 3: 30 >> 3 is 3, remainder 6; 60 >> 3 is 7, remainder 4; 40
  // >> 3 is 5, remainder 0.
  int k = 53 - e;
  int tz = __builtin_ctzll(mant);
  mant >>= tz;
  k -= tz;
  int i = 0;
  // With k up to 60 the remainder is below 2^60 and ten times it still fits 64 bits; 124 is the
  // same bound for 128 bits.
  if (k <= 60) {
    uint64_t mask = (uint64_t{1} << k) - 1;
    for (; i < n && mant != 0; i++) {
      mant *= 10;
      out[i] = static_cast<char>('0' + (mant >> k));
      mant &= mask;
    }
  } else if (k <= 124) {
    u128 x = mant, mask = (u128{1} << k) - 1;
    for (; i < n && x != 0; i++) {
      x *= 10;
      out[i] = static_cast<char>('0' + static_cast<int>(x >> k));
      x &= mask;
    }
  } else {
    // Very small fractions: 32-bit limbs, most significant first, holding mant * 2^-k.
    uint32_t limb[40] = {};
    int L = (k + 31) / 32;
    int s = 32 * L - k;  // shift of mant inside the L limbs
    u128 v = static_cast<u128>(mant) << s;
    for (int j = L - 1; j >= 0 && v != 0; j--) {
      limb[j] = static_cast<uint32_t>(v);
      v >>= 32;
    }
    // Each pass multiplies the whole fraction by 10, starting from the last limb; what is carried
    // out of the first limb is the next digit.
    for (; i < n; i++) {
      uint64_t carry = 0;
      bool any = false;
      for (int j = L - 1; j >= 0; j--) {
        uint64_t t = static_cast<uint64_t>(limb[j]) * 10 + carry;
        limb[j] = static_cast<uint32_t>(t);
        carry = t >> 32;
        any |= limb[j] != 0;
      }
      out[i] = static_cast<char>('0' + carry);
      // Once all limbs are zero the remaining digits are zeros, left to the fill below; i first
      // steps past the digit just written.
      if (!any) {
        i++;
        break;
      }
    }
  }
  fill(out + i, n - i, '0');
}

// Writes the magnitude a in avail positions, plus a minus when neg is 1. A negative d asks for -d
// decimals and a signed exponent of two or more digits; otherwise the shortest exponent is used
// and trailing zeros are dropped. Returns 0, 2 when decimals were given up, or -1 when nothing
// fits, with out untouched.
int32_t wzefmt(double a, int32_t neg, int32_t avail, int32_t d, char *out) {
  if (avail < 0) return -1;
  // Normalise a = m * 10^(x+1), 0.1 <= m <= 1, from the estimate of the binary exponent and one correction.
  double m = 0;
  int x = 0;
  if (a != 0) {
    int e2;
    std::frexp(a, &e2);
    // log10(a) lies in [e2 * log10(2) - 0.302, e2 * log10(2)): one step corrects the estimate.
    int n = static_cast<int>(std::floor(e2 * 0.30102999566398120));
    m = scale_down(a, n);
    for (int step = 0; step < 2 && (m > 1 || m < 0.1); step++) {
      if (m > 1) {
        m /= 10;
        n++;
      } else {
        m *= 10;
        n--;
      }
    }
    x = n - 1;
  }
  int32_t res = 0;
  bool efmt = d < 0;
  int k = 0, c = 0;
  if (efmt) {
    // k counts significant digits, one before the point; c is the length of the exponent part,
    // "E+04" or "E+100", and g what remains after it and the point.
    k = 1 - d;
    c = (x >= 100 || x <= -100) ? 5 : 4;
    int g = avail - c - 1;
    if (k >= g) {
      if (k > g) res = 2;
      k = g;
    }
    // Without room for a single digit the fixed form is abandoned for the free one.
    if (k < 1) efmt = false;
  }
  bool intform = false;
  // Kept because the restart at "again" must begin from the unrounded mantissa and its exponent.
  double m0 = m;
  int x0 = x;
again:
  if (!efmt) {
    m = m0;
    x = x0;
    res = 0;
    c = explen(x);
    k = avail - c - 1;
    if (k < 0) return -1;
    // With so few digits the point is dropped and the mantissa written as an integer, which gains
    // a digit: six positions hold "123E13" rather than "1.2E15".
    if (k < 3) {
      intform = true;
      int xe = x - k, n = avail - c;
      // Lowering the exponent can lengthen it. For 1.2E-9 in six positions, three digits would
      // need E-11, one character too many, so it becomes two digits and "12E-10".
      if (avail < n + explen(xe)) {
        xe++;
        n--;
      }
      // The opposite case: for 1.234E12 in six positions, E10 can become the shorter E9 and the
      // freed position takes a digit, giving "1234E9".
      if (explen(xe - 1) < explen(xe)) {
        xe--;
        n++;
      }
      x = xe;
      k = n;
      if (k < 1) return -1;
    }
  }
  // Round to k digits; a carry into a new digit moves the exponent.
  if (k <= 14) m += 0.5 * pow10(-k);
  // Rounding can carry into a new digit: 0.9996 to three digits becomes 1.0001, which is scaled
  // back to 0.1 and raises the exponent.
  if (m * kEGuard >= 1) {
    m *= kTenth;
    if (efmt) {
      x++;
      // An exponent going from 99 to 100 takes one more position, paid for by a mantissa digit.
      if (x == 100) {
        k--;
        c++;
        res = 2;
        if (k < 1) {
          efmt = false;
          goto again;
        }
      }
    } else {
      int old = explen(x);
      x++;
      int now = explen(x);
      // In the free form the exponent may grow (9 to 10) or shrink (-10 to -9), so the mantissa
      // loses or gains a digit. An integer mantissa must then move its exponent by one as well to
      // keep the value.
      if (now > old) {
        k--;
        if (intform) x++;
      } else if (now < old) {
        k++;
        if (intform) x--;
      }
      if (k < 1) return -1;
    }
  } else {
    m *= kEGuard;
  }
  char dig[48];
  // Only 14 digits are taken from the mantissa; positions beyond them are filled with zeros.
  int nd = k < 14 ? k : 14;
  wzfracdig(m, nd, dig);
  fill(dig + nd, k - nd, '0');
  if (!efmt) {
    while (k > 1 && dig[k - 1] == '0') {
      k--;
      // Dropping a zero from an integer mantissa divides it by ten, so the exponent makes up for
      // it: "120E3" becomes "12E4".
      if (intform) x++;
    }
  }
  char text[64];
  int t = 0;
  if (neg) text[t++] = '-';
  text[t++] = dig[0];
  // The fixed form has its point even with a single digit, as in "1.E+05"; the integer form has
  // none.
  if (efmt || (!intform && k > 1)) text[t++] = '.';
  if (intform) {
    std::memcpy(text + t, dig + 1, static_cast<size_t>(k - 1));
    t += k - 1;
  } else if (k > 1) {
    std::memcpy(text + t, dig + 1, static_cast<size_t>(k - 1));
    t += k - 1;
  }
  text[t++] = 'E';
  int ax = x < 0 ? -x : x;
  if (x < 0)
    text[t++] = '-';
  else if (efmt)
    text[t++] = '+';
  if (ax >= 100) text[t++] = static_cast<char>('0' + ax / 100 % 10);
  if (ax >= 10 || efmt) text[t++] = static_cast<char>('0' + ax / 10 % 10);
  text[t++] = static_cast<char>('0' + ax % 10);
  int w = avail + neg;
  // The last guard: the text is built aside and copied only if it fits.
  if (t > w) return -1;
  right(out, w, text, t);
  return res;
}

// Chooses the decimals that show about s significant digits in width w, with 3 as the default for
// s. A result of 99 tells wzfmn to use best fit.
int32_t wzdsig(const double *value, int32_t w, int32_t s) {
  double v = *value;
  if (wzismiss(v) || v == 0) return 0;
  if (s <= 0) s = 3;
  if (w - s - 1 < 2) return 99;
  // Gives the decimals s - 1 positions plus half of what is left over. For w = 12 and s = 3 that
  // is 2 + 4 = 6.
  int dec = s - 1 + (w - s - 1) / 2;
  double av = std::fabs(v);
  if (!std::isfinite(av)) return 99;
  // The small addition keeps exact powers of ten in their own decade if the logarithm comes out
  // slightly low.
  int e = static_cast<int>(std::floor(std::log10(av) + 1e-12));
  // Below 1 the leading zeros cost decimals: 0.00123 with s = 3 needs 5. If the usual number does
  // not reach, w - 3 is tried, which leaves room for a sign, a zero and the point.
  if (e < 0) {
    int need = s - e - 1;
    if (need <= dec) return dec;
    if (need <= w - 3) return w - 3;
    return 99;
  }
  if (e > w - 2) return 99;
  if (dec == 0) return 0;
  // r is the number of integer digits that fit beside dec decimals, the point and a sign. While
  // the value is too large for r, positions pass from the decimals to the integer part.
  int r = w - dec - 2;
  for (int guard = 0; guard < 64; guard++) {
    if (e < r - 1) return dec;
    // A value with exactly r digits qualifies only if rounding will not carry it to r + 1 digits.
    if (e == r - 1 && av < pow10(r) - 0.5 * pow10(r - w + 2)) return dec;
    // When s exceeds r, the step leaves s - r decimals so that s digits still show; otherwise the
    // decimals are given up at once. With w = 12, s = 7 and 123.4, dec goes from 8 to 5 and r from
    // 2 to 5.
    int step = s > r ? dec - (s - r) : dec;
    if (step <= 0) return 0;
    r += step;
    dec -= step;
    if (dec <= 0) return 0;
  }
  return 0;
}

// The core of the numeric formats. d from 0 to 32 fixes the decimals, 80 to 89 and 98 let wzdsig
// choose them, other values from 33 up mean best fit, and negative ones E notation. Returns 0, 2
// for a reduced form or 1 for asterisks.
int32_t wzfmn(const double *value, int32_t w, int32_t d, char *out) {
  if (w <= 0) return 1;
  // Above 32 positions only the first 32 bytes are written, so callers that edit the field
  // afterwards must hold to the same limit.
  if (w > 32) {
    std::memset(out, '*', 32);
    return 1;
  }
  const double x = *value;
  if (wzismiss(x)) {
    if (d < 0 || d >= w) d = 99;
    return wzmissfmt(value, out, w, d);
  }
  if (!std::isfinite(x)) {
    std::memset(out, '*', w);
    return 1;
  }
  int neg = x < 0;
  const int avail = w - neg;
  const double a = std::fabs(x);
  const bool whole = a == std::floor(a);
  // Whole numbers of up to ten digits in fields of up to 16 positions.
  if (whole && (d == 0 || d == 99) && a <= 2147483647.0 && w <= 16) {
    // If zitoa reports a failure, the general path below takes over.
    if (zitoa(static_cast<int64_t>(x), out, w) == 0) return 0;
  }
  bool emode = false;
  if (d < 0) {
    emode = true;
    // The default E form fills the field: w = 12 gives 5 decimals, and a sign, digit, point, five
    // decimals and "E+04" make 12.
    if (d == -999) d = w <= 7 ? -1 : 7 - w;
  }
  if (d == 98) d = 83;
  if (d >= 80 && d <= 89) d = wzdsig(value, w, d - 80);
  std::memset(out, ' ', w);
  int e2 = 0;
  if (a != 0) std::frexp(a, &e2);
  // 77/256 is slightly less than log10(2), so for larger values this is a quick lower bound of the
  // integer digits; the loop further down makes the exact count.
  int e10 = e2 * 77 / 256;
  // Four positions or fewer have no room for E notation, so best fit is used there.
  if (emode && avail > 4) return wzefmt(a, neg, avail, d, out);

  int dd = d >= 0 && d <= 32 ? d : d < 0 ? 99 : (a != 0 ? d : 0);
  int h = avail;
  bool enot = false;
  bool direct = false;  // narrow small value: straight to the layout
  // Leaves room for "0." in front of the decimals, or only for "." when the field is very narrow:
  // 5 positions give 3 decimals, 3 give 2.
  auto small_dd = [&] {
    int t = avail - 2;
    return t < 2 ? avail - 1 : t;
  };
  // Best fit for values below 8, where leading zeros may use up the field. Below 1e-5, or with too
  // few digits left to show, E notation is chosen if there is room for it.
  if (e10 <= 0 && dd >= 33) {
    if (avail <= 2 && avail > 0) {
      dd = small_dd();
      e10 = 0;
      direct = true;
    } else if (avail > 0) {
      int s = (e10 < -9) + (e10 < -99);
      // s is the extra length of an exponent of two or three digits.
      if ((s > 0 && avail > s + 3) || (avail > 4 && (a < 1e-5 || e10 + avail < 3))) {
        enot = true;
      } else {
        dd = small_dd();
        e10 = 0;
      }
    } else {
      dd = 0;
      e10 = 0;
    }
  }
  if (!enot && !direct) {
    if (e10 > avail || e10 == 32) {
      enot = true;
    } else if (avail == 0) {
      // Width 1 and a negative value: only a value that rounds to 0 fits, written without its sign.
      if (a >= 0.5) {
        enot = true;
      } else {
        // The minus is given up together with its position, so the "0" can take the whole field.
        neg = 0;
        h = 1;
        dd = 0;
      }
    }
  }
  int32_t res = 0;
  bool gaveup = false;
  int l = 0;
  double v = a;
  if (!enot) {
    // l is the room for integer digits: the field less the decimals and the point. Width 8 with 2
    // decimals leaves 5.
    l = h - dd - (dd > 0);
    // The integer part takes precedence: decimals are cut until it fits, which counts as a reduced
    // form only if their number was asked for.
    if (l < e10) {
      res = d >= 33 ? 0 : 2;
      dd = e10 == h ? 0 : h - e10 - 1;
      l = h - dd - (dd > 0);
    }
    if (whole) {
      v = a;
      if (d >= 33) {
        dd = 0;
        l = h;
      }
    } else {
      // Adding half a unit and then truncating does the rounding. 1.005 with 2 decimals sums to
      // just under 1.01, and kGuard lifts it back so that "1.01" is written, not "1.00". When the
      // decimals exceed the precision of a double, the half unit is left out.
      v = dd <= 15 - e10 ? (a + kHalf[dd]) * kGuard : a * kGuard;
    }
    // Rounding may have added an integer digit. 9.996 in width 4 with 2 decimals becomes 10.001,
    // so one decimal is given up and "10.0" written. If that does not help, E notation follows.
    for (;;) {
      int u = wzintdig(v);
      if (u <= l) break;
      if (dd == 0 || gaveup) {
        enot = true;
        break;
      }
      dd--;
      gaveup = true;
      l = h - dd - (dd > 0);
      if (!whole) v = dd <= 15 - u ? (a + kHalf[dd]) * kGuard : a * kGuard;
      if (d < 33) res = 2;
    }
  }
  if (enot) {
    std::memset(out, ' ', w);
    int32_t r = wzefmt(a, neg, avail, 99, out);
    // Code 99 treats E notation as an ordinary result; for other codes it is a reduced form.
    if (r >= 0) return d == 99 ? 0 : 2;
    std::memset(out, '*', w);
    return 1;
  }

  // The layout: [-]integer digits ending at l + neg, then "." and dd decimals up to the end of the field.
  const int iend = l + neg;
  int u = 0;
  // u <= l was established above, so the digits fit and v lies in the range put_int handles.
  if (v >= 1) u = put_int(v, out + iend);
  int shown = u;
  // A value below 1 gets a leading zero only where the layout has a position for it; otherwise it
  // starts with the point.
  if (u == 0 && l > 0) {
    out[iend - 1] = '0';
    u = 1;
    shown = 1;
  }
  if (neg) out[iend - u - 1] = '-';
  if (dd > 0) {
    out[iend] = '.';
    char *dp = out + iend + 1;
    if (whole) {
      fill(dp, dd, '0');
    } else {
      // Only about 15 significant digits of a double carry meaning. The integer digits use some of
      // them, leading zeros of a small fraction do not count, and decimals beyond the allowance
      // are written as zeros.
      int allowed = 15 - shown + (e10 < 0 ? 1 - e10 : 0);
      int nd = dd < allowed ? dd : (allowed > 0 ? allowed : 0);
      wzfracdig(v - std::floor(v), nd, dp);
      fill(dp + nd, dd - nd, '0');
    }
    // Best fit drops trailing zeros and shifts the text right to keep it aligned.
    if (d >= 33) {
      int tz = 0;
      while (tz < dd && dp[dd - 1 - tz] == '0') tz++;
      if (tz < dd) {
        if (tz > 0) {
          std::memmove(out + tz, out, static_cast<size_t>(w - tz));
          fill(out, tz, ' ');
          // The shift has freed a position, so ".25" can become "0.25". The zero lands where the
          // minus stood, and the minus is written again one position earlier.
          if (l == 0 && !gaveup) {
            int pt = iend + tz;
            out[pt - 1] = '0';
            if (neg) out[pt - 2] = '-';
          }
        }
      } else if (l > 0) {
        // With all decimals zero the point goes too, hence the shift by dd + 1.
        std::memmove(out + dd + 1, out, static_cast<size_t>(w - dd - 1));
        fill(out, dd + 1, ' ');
      } else {
        std::memset(out, ' ', w);
        out[w - 1] = '0';
      }
    }
  }
  return res;
}

int32_t wzfmtf(const double *value, int32_t w, int32_t d, char *out) { return wzfmn(value, w, d, out); }
int32_t wzfmtbest(const double *value, int32_t w, int32_t, char *out) { return wzfmn(value, w, 99, out); }
// The code -999 lets wzfmn derive the decimals from the width.
int32_t wzfmte(const double *value, int32_t w, int32_t, char *out) { return wzfmn(value, w, -999, out); }

int32_t wzfmtd(const double *value, int32_t w, int32_t d, char *out) {
  if (w <= 0) return 1;
  if (w > 32) return wzfmn(value, w, d, out);
  std::memset(out, ' ', w);
  // The point is written first so that a missing value, whatever its kind, is already complete; a
  // number overwrites the field.
  out[w - 1] = '.';
  if (wzismiss(*value)) return 0;
  int32_t dec = w <= 5 ? 99 : wzdsig(value, w, d);
  return wzfmn(value, w, dec, out);
}

int32_t wzcomma(const double *value, int32_t w, int32_t d, char *out) {
  if (w < 1 || w > 32 || d < 0 || d > 31) {
    // Outside COMMA's own range: the field still gets its w bytes, as asterisks.
    if (w > 0) std::memset(out, '*', static_cast<size_t>(w));
    return 3;
  }
  if (wzismiss(*value)) return wzmissfmt(value, out, w, d);
  int32_t r = wzfmn(value, w, d, out);
  if (r != 0) return r;
  // E notation and a field of asterisks have no integer digits to group.
  if (std::memchr(out, 'E', w) != nullptr || zfirstne(out, w, '*') < 0) return 0;
  int32_t len = 0, off = 0;
  hpdejustify(out, w, 'N', &len, &off);
  const char *t = out + off;
  int minus = t[0] == '-';
  t += minus;
  len -= minus;
  int n = len;
  // n is the number of integer digits; without decimals it is the whole length.
  if (d > 0) {
    const char *pt = static_cast<const char *>(std::memchr(t, '.', len));
    if (pt != nullptr) n = static_cast<int>(pt - t);
  }
  if (n <= 3) return 0;
  int commas = (n - 1) / 3;
  int total = minus + commas + len;
  // Without room for every comma the number stays as it is. 1234567 with 2 decimals has 10
  // characters and needs 2 commas, so it is grouped from width 12 up.
  if (total > w) return 0;
  // The text is rebuilt aside because t points into out.
  char buf[40];
  int p = total;
  // The decimals as they stand, then the integer digits in groups of three from the right.
  for (int i = len - 1; i >= n; i--) buf[--p] = t[i];
  for (int i = n - 1, g = 0; i >= 0; i--, g++) {
    if (g > 0 && g % 3 == 0) buf[--p] = ',';
    buf[--p] = t[i];
  }
  if (minus) buf[--p] = '-';
  right(out, w, buf, total);
  return 0;
}

int32_t wzcommax(const double *value, int32_t w, int32_t d, char *out) {
  int32_t r = wzcomma(value, w, d, out);
  // The missing value keeps its own character; only the separators of a number are exchanged.
  if (r != 0 || wzismiss(*value) || zfirstne(out, w, '*') < 0) return r;
  for (int i = 0; i < w; i++) {
    if (out[i] == '.')
      out[i] = ',';
    else if (out[i] == ',')
      out[i] = '.';
  }
  return 0;
}

namespace {
int32_t dollar(const double *value, int32_t w, int32_t d, char *out, bool x) {
  if (w <= 0) return 1;
  // The number is written one position narrower, so at least one blank remains in front for the
  // "$".
  out[0] = ' ';
  int32_t r = x ? wzcommax(value, w - 1, d, out + 1) : wzcomma(value, w - 1, d, out + 1);
  if (r != 0) {
    if (x) {
      if (r == 3) std::memset(out, '*', w);  // nothing was written: the field still holds w bytes
      return r == 3 ? 1 : r;
    }
    // When the narrower field did not take the number, the full width is used without a "$".
    return wzfmn(value, w, d, out);
  }
  if (!wzismiss(*value) && std::memchr(out, 'E', w) == nullptr && std::memchr(out, '*', w) == nullptr) {
    // The sign goes directly before the first character: "  1,234.50" becomes " $1,234.50".
    int b = zfirstne(out, w, ' ');
    if (b > 0) out[b - 1] = '$';
  }
  return 0;
}
}  // namespace

int32_t wzdollar(const double *value, int32_t w, int32_t d, char *out) { return dollar(value, w, d, out, false); }
int32_t wzdollarx(const double *value, int32_t w, int32_t d, char *out) { return dollar(value, w, d, out, true); }

int32_t wznegparen(const double *value, int32_t w, int32_t d, char *out) {
  int32_t r = wzcomma(value, w, d, out);
  if (r == 3) {
    if (w > 0) std::memset(out, '*', w > 32 ? 32 : w);
    return 1;
  }
  if (r != 0) return r;
  int b = zfirstne(out, w, ' ');
  if (b < 0) return 0;
  // The closing parenthesis needs a free position in front, as the text moves left by one. Without
  // it the field stays as written and 2 is returned.
  if (b == 0) return 2;
  if (out[b] == '-') {
    out[b] = '(';
    std::memmove(out + b - 1, out + b, static_cast<size_t>(w - b));
    out[w - 1] = ')';
    return 0;
  }
  if (b == 1) return 2;
  // Numbers without a minus move left too, leaving the last column blank so that their digits line
  // up with those inside parentheses.
  std::memmove(out + b - 1, out + b, static_cast<size_t>(w - b));
  out[w - 1] = ' ';
  return 0;
}

int32_t wznumx(const double *value, int32_t w, int32_t d, char *out) {
  int32_t r = wzfmn(value, w, d, out);
  // The point of a missing value is its character, not a separator, and stays.
  if (!wzismiss(*value) && w > 0)
    for (int i = 0; i < (w > 32 ? 32 : w); i++)
      if (out[i] == '.') out[i] = ',';
  return r;
}

int32_t wzpercent(const double *value, int32_t w, int32_t d, char *out) {
  if (w <= 0) return 1;
  if (w < 4 || w > 32) {
    std::memset(out, '*', w > 32 ? 32 : w);
    return 1;
  }
  out[0] = ' ';
  out[w - 1] = ' ';
  if (wzismiss(*value)) {
    int32_t r = wzfmn(value, w - 3, d, out + 1);
    out[w - 2] = ' ';
    return r;
  }
  double t = std::fabs(*value) * 100;
  // The magnitude is formatted in the middle w - 3 positions, since the parentheses carry the
  // sign: -0.125 in width 9 with 1 decimal gives "(  12.5%)".
  int32_t r = wzfmn(&t, w - 3, d, out + 1);
  out[w - 2] = '%';
  if (*value < 0) {
    out[0] = '(';
    out[w - 1] = ')';
  }
  return r;
}

int32_t wzfmtz(const double *value, int32_t w, int32_t d, char *out) {
  if (wzismiss(*value)) return wzmissfmt(value, out, w, d);
  int32_t r = wzfmn(value, w, d, out);
  if (w <= 0 || w > 32) return r;
  // A field without blanks has nothing to fill, and one of only blanks and points is left as it
  // is.
  if (std::memchr(out, ' ', w) == nullptr || zverify(out, w, " .", 2) < 0) return r;
  for (int i = 0; i < w; i++)
    if (out[i] == ' ') out[i] = '0';
  // After the filling a minus may stand among the zeros: "00-12.5" becomes "00012.5", then
  // "-0012.5".
  if (*value < 0) {
    for (int i = 0; i < w; i++)
      if (out[i] == '-') out[i] = '0';
    out[0] = '-';
  }
  return 0;
}

int32_t wzssn(const double *value, int32_t w, int32_t, char *out) {
  if (w <= 0) return 1;
  // The number always takes 11 positions: a narrower field shows asterisks, a wider one blanks in front.
  if (w < 11) {
    std::memset(out, '*', w);
    return 1;
  }
  char *f = out + w - 11;
  fill(out, w - 11, ' ');
  std::memcpy(f, "...-..-....", 11);
  double v = *value;
  // Values that are missing, negative, NaN or longer than nine digits keep the dotted pattern.
  if (wzismiss(v) || !(v >= 0) || v >= 1e9) return 0;
  char dig[9];
  uint64_t n = static_cast<uint64_t>(v);
  // Leading zeros are kept and a fraction is cut off: 12345678 gives "012-34-5678".
  for (int i = 8; i >= 0; i--, n /= 10) dig[i] = static_cast<char>('0' + n % 10);
  std::memcpy(f, dig, 3);
  std::memcpy(f + 4, dig + 3, 2);
  std::memcpy(f + 7, dig + 5, 4);
  return 0;
}

// Writes the fraction as a quotient found by continued fractions, falling back to best fit when
// the value is whole or the text would not fit.
int32_t wzfract(const double *value, int32_t w, int32_t d, char *out) {
  double v = *value;
  if (wzismiss(v)) return wzfmn(value, w, d, out);
  if (w <= 0 || w > 32 || !std::isfinite(v)) return wzfmn(value, w, 99, out);
  double a = std::fabs(v);
  int neg = v < 0;
  double i = std::floor(a), f = a - i;
  if (f == 0) return wzfmn(value, w, 99, out);
  int g = i >= 1e32 ? 1000 : wzintdig(i) + (i > 0);
  // The shortest quotient, such as "1/2", takes three positions beside the sign and the integer
  // part with its joining sign.
  if (w < neg + g + 3) return wzfmn(value, w, 99, out);
  double q[21];
  int depth = 0;
  double r = 1 / f;
  q[0] = std::floor(r);
  r -= q[0];
  // Each turn takes the integer part of the reciprocal as the next term. It ends when the
  // remainder is negligible or 20 terms are held, within the 21 of q.
  while (r > 1e-5 && r < 1 && depth < 19) {
    r = 1 / r;
    q[++depth] = std::floor(r);
    r -= q[depth];
  }
  // The terms are folded back from the last one. 0.75 has the terms 1 and 3: starting from 1/3, t
  // = 1 * 3 + 1 = 4 gives 3/4.
  double num = 1, den = q[depth];
  for (int j = depth - 1; j >= 0; j--) {
    double t = q[j] * den + num;
    num = den;
    den = t;
  }
  // The length 999 rejects numbers too large for put_int before they are written.
  int ln = num >= 1e32 ? 999 : wzintdig(num), ld = den >= 1e32 ? 999 : wzintdig(den);
  if (neg + g + ln + ld >= w) return wzfmn(value, w, 99, out);
  char buf[80];
  char *e = buf + sizeof buf;
  char *p = e;
  p -= put_int(den, p);
  *--p = '/';
  p -= put_int(num, p);
  if (i > 0) {
    *--p = neg ? '-' : '+';
    p -= put_int(i, p);
  }
  if (neg) *--p = '-';
  right(out, w, p, static_cast<int>(e - p));
  return 0;
}

// ---- Decimal informats ----

namespace {
locale_t c_locale() {
  // Created on the first call and kept for the life of the process. It makes "." the decimal point
  // for strtod_l whatever locale the program has set.
  static locale_t loc = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

bool blank(char c) { return c == ' '; }
}  // namespace

// Returns 0, or the position of the offending character counted from 1, which wzifmn uses to look
// for a missing-value notation. On failure *out is not written.
int32_t wzinum(const char *text, int32_t len, int32_t d, double *out) {
  if (d < 0 || d > 31) return 1;
  if (text == nullptr || len <= 0) {
    *out = wzmissval('.');
    return 0;
  }
  if (len == 1) {
    if (text[0] < '0' || text[0] > '9') return 1;
    double r = text[0] - '0';
    if (d > 0) r /= kPow10[d];
    *out = r;
    return 0;
  }
  int32_t i = 0;
  while (i < len && (text[i] == ' ' || text[i] == '\t')) i++;
  if (i == len) {
    *out = wzmissval('.');
    return 0;
  }
  const int32_t start = i;
  // A point without a digit after it may be a missing value; its position is reported for wzifmn
  // to judge.
  if (text[i] == '.' && (i + 1 == len || text[i + 1] < '0' || text[i + 1] > '9')) return i + 1;
  bool negative = false, point = false;
  if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
  char work[40];
  int wn = 0;
  for (; i < len; i++) {
    char c = text[i];
    if (c == ' ') {
      // Blanks may only trail: "12 34" is refused.
      for (int32_t j = i + 1; j < len; j++)
        if (text[j] != ' ') return start + 1;
      break;
    }
    if (wn >= 32) return start + 1;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == 'e') {
      work[wn++] = c;
    } else if (c == '.') {
      work[wn++] = c;
      point = true;
    } else if (c == 'E' || c == 'D' || c == 'd') {
      // D exponents are rewritten because strtod_l knows only e and E.
      work[wn++] = 'e';
    } else {
      return i + 1;
    }
  }
  if (wn == 0 || work[wn - 1] == 'e') return start + 1;
  work[wn] = 0;
  char *end = nullptr;
  // work holds nothing but digits, signs, points and "e", so the names and hexadecimal forms
  // strtod accepts elsewhere cannot occur.
  double r = strtod_l(work, &end, c_locale());
  if (*end != 0) {
    for (int32_t j = 0; j < len; j++)
      if (text[j] == *end) return j + 1;
    return start + 1;
  }
  if (negative) r = -r;
  // d implies decimals only for text without a point: "1234" with d = 2 is 12.34, while "12.34"
  // stays as it is.
  if (!point && d > 0) r /= kPow10[d];
  *out = r;
  return 0;
}

int32_t wzifmn(const char *text, int32_t len, int32_t d, double *out) {
  if (d < 0) {
    std::fputs("wzifmn - third arg less than zero\n", stdout);
    std::fflush(stdout);
    return -2;
  }
  if (d == 98 || d == 99) d = 0;
  if (d > 31) return 1;
  int32_t fail = wzinum(text, len, d, out);
  if (fail == 0) return 0;
  // A failed scan may still be a missing-value notation: "." alone or "." followed by "_" or a letter.
  *out = wzmissval('.');
  // Turns the position counted from 1 into an index.
  int32_t p = fail - 1;
  if (len - (p + 1) > 2) {
    for (int32_t j = p + 1; j < len; j++)
      if (!blank(text[j])) return 1;
  }
  char c1 = static_cast<char>(std::toupper(static_cast<unsigned char>(text[p])));
  char c2 = p + 1 < len ? static_cast<char>(std::toupper(static_cast<unsigned char>(text[p + 1]))) : ' ';
  if (c1 != '.') return 1;
  for (int32_t j = p + 2; j < len; j++)
    if (!blank(text[j])) return 1;
  if (c2 == ' ') return 0;
  if (c2 == '_') {
    *out = wzmissval('-');
    return 0;
  }
  if (c2 >= 'A' && c2 <= 'Z') {
    *out = wzmissval(c2);
    return 0;
  }
  return 1;
}

// Returns 1 when the text is blank or a missing-value notation, with its value in *out. On 0 the
// text is something else, such as ".5", and *out holds the plain missing value.
int32_t wzmissinf(const char *text, int32_t len, double *out) {
  *out = wzmissval('.');
  int32_t i = 0;
  while (i < len && text[i] == ' ') i++;
  if (i == len) return 1;
  if (text[i] != '.') return 0;
  i++;
  char kind = '.';
  if (i < len && text[i] != ' ') {
    char c = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
    if (c == '_')
      kind = '-';
    else if (c >= 'A' && c <= 'Z')
      kind = c;
    else
      return 0;
    i++;
  }
  for (; i < len; i++)
    if (text[i] != ' ') return 0;
  *out = wzmissval(kind);
  return 1;
}

namespace {
// Copies at most 32 characters leaving out every byte of `drop`; returns the length.
int32_t squeeze(const char *text, int32_t len, const char *drop, char *buf) {
  int32_t n = 0;
  // strchr also finds the terminating zero of drop, so a zero byte in the text is tested
  // separately and kept.
  for (int32_t i = 0; i < len && i < 32; i++)
    if (std::strchr(drop, text[i]) == nullptr || text[i] == 0) buf[n++] = text[i];
  return n;
}

int32_t drop_chars(char *buf, int32_t n, const char *drop) {
  int32_t m = 0;
  // Works in place: m never passes i, so no unread character is overwritten.
  for (int32_t i = 0; i < n; i++)
    if (std::strchr(drop, buf[i]) == nullptr || buf[i] == 0) buf[m++] = buf[i];
  return m;
}

int32_t comma_read(const char *text, int32_t len, int32_t d, double *out, bool *percent) {
  *out = wzmissval('.');
  if (text == nullptr || len <= 0) return 0;
  char buf[32];
  if (percent) *percent = std::memchr(text, '%', len < 32 ? len : 32) != nullptr;
  int32_t n = squeeze(text, len, ",$%) ", buf);
  if (n == 0) return 0;
  bool neg = false;
  const char *p = buf;
  // ")" was already dropped, so "(1,234.50)" arrives as "(1234.50" and its first character alone
  // gives the sign.
  if (buf[0] == '(' || buf[0] == '-') {
    neg = true;
    p++;
    n--;
  }
  if (std::memchr(p, '(', n) != nullptr) return 1;
  double v = 0;
  int32_t r = wzifmn(p, n, d, &v);
  if (r != 0) {
    // A refused text is tried once more without "-" and "(": "12-34" is then read as 1234.
    char again[32];
    std::memcpy(again, p, n);
    int32_t m = drop_chars(again, n, "-(");
    r = wzifmn(again, m, d, &v);
    if (r != 0) {
      *out = wzmissval('.');
      return r;
    }
  }
  // Negating a missing value would flip its sign bit, and wzismiss would no longer recognise it.
  if (neg && !wzismiss(v)) v = -v;
  *out = v;
  return 0;
}
}  // namespace

int32_t wzicomma(const char *text, int32_t len, int32_t d, double *out) {
  return comma_read(text, len, d, out, nullptr);
}

int32_t wzipercent(const char *text, int32_t len, int32_t d, double *out) {
  bool pct = false;
  int32_t r = comma_read(text, len, d, out, &pct);
  // Only a text that contained "%" is scaled: "12.5%" gives 0.125, "12.5" stays 12.5.
  if (r == 0 && pct && !wzismiss(*out)) *out /= 100;
  return r;
}

int32_t wzicommax(const char *text, int32_t len, int32_t d, double *out) {
  *out = wzmissval('.');
  if (text == nullptr || len <= 0) return 0;
  char buf[32];
  // The points go first as group separators, and only then do the commas become decimal points:
  // "1.234,50" turns into "1234,50" and then "1234.50".
  int32_t n = squeeze(text, len, ".$%) ", buf);
  if (n <= 0) return 0;
  for (int32_t i = 0; i < n; i++)
    if (buf[i] == ',') buf[i] = '.';
  const char *first = static_cast<const char *>(std::memchr(buf, '(', n));
  // An opening parenthesis is accepted only once and only as the first character.
  if (first != nullptr && (first != buf || std::memchr(buf + 1, '(', n - 1) != nullptr)) return 1;
  // The sign must be taken before the next line removes the characters that show it.
  bool neg = buf[0] == '(' || buf[0] == '-';
  n = drop_chars(buf, n, "-(");
  if (n == 0) return 1;
  double v = 0;
  int32_t r = wzifmn(buf, n, d, &v);
  if (r != 0) {
    *out = wzmissval('.');
    return r;
  }
  if (neg && !wzismiss(v)) v = -v;
  *out = v;
  return 0;
}
