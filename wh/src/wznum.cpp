// Numeric formats: numbers written into fixed fields, hexadecimal digits of bytes, missing values, and the
// numeric informat. Fields are exactly w bytes, right-aligned and not NUL-terminated.
#include "wznum.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zbtext.h"

namespace {

uint64_t bits_of(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// Puts `text` of length n right-aligned into the blank field out[0..w).
void right(char *out, int32_t w, const char *text, int32_t n) {
  std::memset(out, ' ', w);
  std::memcpy(out + w - n, text, n);
}

// Limits a decimal text to 15 significant digits: later digits become "0" (doubles hold no more).
void cut_digits(char *s) {
  int sig = 0;
  bool started = false;
  for (char *p = s; *p && *p != 'e' && *p != 'E'; p++) {
    if (!std::isdigit(static_cast<unsigned char>(*p))) continue;
    if (*p != '0') started = true;
    if (started && ++sig > 15) *p = '0';
  }
}

// Best-fit E notation into at most `avail` positions (sign excluded): a mantissa with a point and the most
// significant digits that fit (trailing zeros dropped), exponent with "-" only; when fewer than 3 digits
// would fit that way, the integer form (digits without point, the exponent lowered). Returns the text
// length, or -1 when nothing fits.
int exp_len(int x) { return 1 + (x < 0 ? 1 : 0) + (std::abs(x) >= 100 ? 3 : std::abs(x) >= 10 ? 2 : 1); }

// The first n significant digits of a (rounded) and the decimal exponent of the first one.
int sig_digits(double a, int n, char *digits, int *x) {
  char tmp[64];
  std::snprintf(tmp, sizeof tmp, "%.*e", n - 1, a);
  char *e = std::strchr(tmp, 'e');
  *x = std::atoi(e + 1);
  int nd = 0;
  for (char *p = tmp; p < e; p++)
    if (std::isdigit(static_cast<unsigned char>(*p))) digits[nd++] = *p;
  return nd;
}

int best_e(double a, int avail, char *buf) {
  int x = a == 0 ? 0 : static_cast<int>(std::floor(std::log10(a)));
  int k = avail - exp_len(x) - 1;
  if (k < 0) return -1;
  char digits[32], cand[64];
  int x2, len;
  if (k >= 3) {
    for (k = std::min(k, 15); k >= 1; k--) {
      int nd = sig_digits(a, k, digits, &x2);
      while (nd > 1 && digits[nd - 1] == '0') nd--;
      if (nd == 1)
        len = std::snprintf(cand, sizeof cand, "%cE%d", digits[0], x2);
      else
        len = std::snprintf(cand, sizeof cand, "%c.%.*sE%d", digits[0], nd - 1, digits + 1, x2);
      if (len <= avail) {
        std::memcpy(buf, cand, len);
        return len;
      }
    }
    return -1;
  }
  for (int n = std::min(avail - 1, 15); n >= 1; n--) {
    int nd = sig_digits(a, n, digits, &x2);
    int e = x2 - (nd - 1);
    while (nd > 1 && digits[nd - 1] == '0') {
      nd--;
      e++;
    }
    len = std::snprintf(cand, sizeof cand, "%.*sE%d", nd, digits, e);
    if (len <= avail) {
      std::memcpy(buf, cand, len);
      return len;
    }
  }
  return -1;
}

// The value with dd decimals, rounded half up: half a unit of the last decimal is added (with a guard of one
// part in 2^52 against binary representation error) and the digits beyond are cut off.
int fixed(double a, int dd, char *buf, size_t cap) {
  int e10 = a > 0 ? static_cast<int>(std::floor(std::log10(a))) + 1 : 0;
  if (dd > 15 - e10) return std::snprintf(buf, cap, "%.*f", dd, a);
  double v = (a + 0.5 * std::pow(10.0, -dd)) * 1.0000000000000002;
  char tmp[400];
  int n = std::snprintf(tmp, sizeof tmp, "%.*f", dd + 3, v);
  if (n < 0 || n >= static_cast<int>(sizeof tmp)) return std::snprintf(buf, cap, "%.*f", dd, a);
  n -= dd == 0 ? 4 : 3;  // drop the three extra digits (and the point when no decimals are kept)
  if (n >= static_cast<int>(cap)) n = static_cast<int>(cap) - 1;
  std::memcpy(buf, tmp, n);
  buf[n] = 0;
  return n;
}

// E notation with `sig` significant digits, exponent sign always shown and at least two exponent digits.
int fixed_e(double a, int sig, char *buf) {
  char tmp[64];
  std::snprintf(tmp, sizeof tmp, "%.*E", sig - 1, a);
  int n = static_cast<int>(std::strlen(tmp));
  std::memcpy(buf, tmp, n);
  return n;
}

}  // namespace

bool wzismiss(double value) { return (bits_of(value) >> 48) == 0xFFFF; }

double wzmissval(char kind) {
  uint64_t b = 0xFFFF000000000000ull | (static_cast<uint64_t>(static_cast<unsigned char>(~kind)) << 40);
  double v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

char wzmisschar(double value) {
  char kind = static_cast<char>(~static_cast<unsigned char>((bits_of(value) >> 40) & 0xFF));
  if (kind == '-') return '_';
  if (kind >= 'A' && kind <= 'Z') return kind;
  return '.';
}

int32_t wzmissfmt(const double *value, char *out, int32_t w, int32_t d) {
  if (w <= 0) return 0;
  std::memset(out, ' ', w);
  int32_t pos = (d == 98 || d == 99) ? w - 1 : w - 1 - d;
  if (pos < 0) pos = w - 1;
  out[pos] = wzmisschar(*value);
  return 0;
}

int32_t wzfmn(const double *value, int32_t w, int32_t d, char *out) {
  if (w <= 0) return 1;
  if (w > 32) {
    std::memset(out, '*', 32);
    return 1;
  }
  double v = *value;
  if (wzismiss(v)) {
    if (d < 0 || d >= w) d = 99;
    return wzmissfmt(value, out, w, d);
  }
  bool neg = v < 0 || (v == 0 && std::signbit(v) && false);
  double a = std::fabs(v);
  int avail = w - (neg ? 1 : 0);
  char body[64];
  int n = -1;
  int32_t res = 0;
  auto put = [&](int len) {
    if (neg) {
      char t[66];
      t[0] = '-';
      std::memcpy(t + 1, body, len);
      right(out, w, t, len + 1);
    } else {
      right(out, w, body, len);
    }
  };
  if (!std::isfinite(a)) {
    std::memset(out, '*', w);
    return 1;
  }
  // Whole numbers that fit print as integers.
  if (a == std::floor(a) && (d == 0 || d > 32) && a <= 2147483647.0 && w <= 16) {
    if (zitoa(static_cast<int64_t>(v), out, w) == 0) return 0;
  }
  if (d < 0) {
    int sig = d == -999 ? (w <= 7 ? 2 : w - 6) : 1 - d;
    for (int k = sig; k >= 1; k--) {
      n = fixed_e(a, k, body);
      if (n <= avail) {
        put(n);
        return k == sig ? 0 : 2;
      }
    }
    n = best_e(a, avail, body);
    if (n < 0) {
      std::memset(out, '*', w);
      return 1;
    }
    put(n);
    return 2;
  }
  if (d <= 32) {
    for (int dd = d; dd >= 0; dd--) {
      n = fixed(a, dd, body, sizeof body);
      if (n <= avail) {
        cut_digits(body);
        put(n);
        return dd == d ? 0 : 2;
      }
      if (n > static_cast<int>(sizeof body) - 1) break;
    }
    res = 2;
  } else {
    // Best fit: as many decimals as fit, trailing zeros removed; E notation for what fixed form cannot show.
    if (a != 0 && a < 1e-5 && avail > 4) {
      n = -1;
    } else {
      int intlen = a < 1 ? 1 : static_cast<int>(std::floor(std::log10(a))) + 1;
      if (intlen <= avail) {
        int dd = avail - intlen - 1;
        if (dd > 15) dd = 15;
        if (dd < 0) dd = 0;
        n = std::snprintf(body, sizeof body, "%.*f", dd, a);
        if (n > avail) n = std::snprintf(body, sizeof body, "%.*f", dd > 0 ? dd - 1 : 0, a);
        if (n <= avail) {
          cut_digits(body);
          if (std::strchr(body, '.')) {
            while (n > 0 && body[n - 1] == '0') n--;
            if (n > 0 && body[n - 1] == '.') n--;
            body[n] = 0;
          }
          if (std::strcmp(body, "0") == 0 || n == 0) {
            neg = false;
            body[0] = '0';
            n = 1;
          }
          // A small value that rounds to zero in the room there is deserves E notation instead.
          if (!(a != 0 && body[0] == '0' && n == 1 && avail > 4)) {
            put(n);
            return 0;
          }
        }
      }
      n = -1;
    }
  }
  n = best_e(a, avail, body);
  if (n < 0) {
    std::memset(out, '*', w);
    return 1;
  }
  put(n);
  return d > 32 ? 0 : res;
}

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

int32_t wzifmn(const char *text, int32_t len, int32_t d, double *out) {
  if (d < 0) {
    std::fputs("wzifmn - third arg less than zero\n", stdout);
    return -2;
  }
  if (d == 98 || d == 99) d = 0;
  if (d > 31) return 1;
  if (text == nullptr || len <= 0) {
    *out = wzmissval('.');
    return 0;
  }
  int32_t fail = 0;  // 1-based position where the scan failed, 0 when it did not
  double result = 0;
  if (len == 1) {
    if (!std::isdigit(static_cast<unsigned char>(text[0]))) {
      fail = 1;
    } else {
      result = text[0] - '0';
      if (d > 0) result /= std::pow(10.0, d);
    }
  } else {
    int32_t i = 0;
    while (i < len && (text[i] == ' ' || text[i] == '\t')) i++;
    if (i == len) {
      *out = wzmissval('.');
      return 0;
    }
    int32_t start = i;
    bool negative = false, point = false;
    char work[40];
    int wn = 0;
    if (text[i] == '.' && (i + 1 == len || !std::isdigit(static_cast<unsigned char>(text[i + 1])))) {
      fail = i + 1;
    } else {
      if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
      bool ended = false;
      for (; i < len && !fail; i++) {
        char c = text[i];
        if (ended) {
          if (c != ' ') fail = start + 1;
          continue;
        }
        if (c == ' ') {
          ended = true;
          continue;
        }
        if (wn >= 32) {
          fail = start + 1;
          break;
        }
        if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == 'e') {
          work[wn++] = c;
        } else if (c == '.') {
          work[wn++] = c;
          point = true;
        } else if (c == 'E' || c == 'D' || c == 'd') {
          work[wn++] = 'e';
        } else {
          fail = i + 1;
        }
      }
      if (!fail) {
        if (wn == 0 || work[wn - 1] == 'e') {
          fail = start + 1;
        } else {
          work[wn] = 0;
          char *end = nullptr;
          result = std::strtod(work, &end);
          if (*end != 0) {
            const char *at = std::strchr(text + start, *end);
            fail = at && at < text + len ? static_cast<int32_t>(at - text) + 1 : start + 1;
          } else {
            if (negative) result = -result;
            if (!point && d > 0) result /= std::pow(10.0, d);
          }
        }
      }
    }
  }
  if (!fail) {
    *out = result;
    return 0;
  }
  // A failed scan may still be a missing-value notation: "." alone or "." followed by "_" or a letter.
  *out = wzmissval('.');
  int32_t p = fail - 1;
  if (len - (p + 1) > 2) {
    for (int32_t j = p + 1; j < len; j++)
      if (text[j] != ' ') return 1;
  }
  char c1 = static_cast<char>(std::toupper(static_cast<unsigned char>(text[p])));
  char c2 = p + 1 < len ? static_cast<char>(std::toupper(static_cast<unsigned char>(text[p + 1]))) : ' ';
  if (c1 != '.') return 1;
  for (int32_t j = p + 2; j < len; j++)
    if (text[j] != ' ') return 1;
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
