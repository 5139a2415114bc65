// Value utilities of the SQL layers: digits, integer reading, translation, case-blind search and compares,
// blank-padded compare, time of day and today's date.
#include "sqlvalue.h"

#include <cmath>
#include <cstring>

#include "hsutil.h"

namespace {

inline unsigned char upper(unsigned char c) { return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c; }

// A null text counts as empty whatever length comes with it, and any negative length, not just -1,
// means NUL-terminated.
inline int32_t textlen(const char *text, int32_t len) {
  if (text == nullptr) return 0;
  return len < 0 ? static_cast<int32_t>(std::strlen(text)) : len;
}

}  // namespace

void sqlitoa(int32_t value, int32_t ndigits, char *out) {
  // The magnitude in 64 bits, so that the lowest 32-bit value has one too.
  int64_t v = value < 0 ? -static_cast<int64_t>(value) : value;
  // Filling from the right drops the high digits that do not fit and pads short values with zeros:
  // with three digits, 1234 gives 234 and 7 gives 007.
  for (int32_t i = ndigits - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

int32_t sqlatoi(const char *text, int32_t len, int32_t signflag, int32_t *pos, int32_t *value) {
  const int32_t n = textlen(text, len);
  int32_t i = 0;
  while (i < n && text[i] == ' ') ++i;
  bool neg = false, sign = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    if (!signflag) {
      *pos = i;
      *value = 0;
      return SQLATOI_NODIGIT;
    }
    sign = true;
    neg = text[i] == '-';
    ++i;
    while (i < n && text[i] == ' ') ++i;
  }
  int32_t v = 0, digits = 0;
  bool over = false;
  while (i < n && text[i] >= '0' && text[i] <= '9') {
    const int32_t d = text[i] - '0';
    ++digits;
    ++i;
    // After an overflow the remaining digits are still consumed, so that *pos ends up behind the
    // whole number.
    if (over) continue;
    // Tested before multiplying, so v never exceeds the 32-bit range: from 214748364 a next digit
    // 7 passes, while 8 lowers the limit to 214748363 and overflows. The sign is applied later, so
    // -2147483648 overflows too.
    if (v > (2147483647 - d) / 10) {
      over = true;
      v = 0;
      continue;
    }
    v = v * 10 + d;
  }
  *pos = i;
  *value = neg ? -v : v;
  if (over) return SQLATOI_OVERFLOW;
  if (digits > 0) return SQLATOI_OK;
  return sign ? SQLATOI_NODIGIT : SQLATOI_BLANK;
}

void sqlxlat(char *text, int32_t len, const uint8_t *table) {
  if (text == nullptr) return;
  const int32_t n = len == -1 ? static_cast<int32_t>(std::strlen(text)) : len;
  for (int32_t i = 0; i < n; ++i) text[i] = static_cast<char>(table[static_cast<unsigned char>(text[i])]);
}

int32_t sqlfindi(const char *text, int32_t textlen_, const char *pattern, int32_t patlen) {
  const int32_t n = textlen(text, textlen_), m = textlen(pattern, patlen);
  if (m == 0) return 0;
  const unsigned char first = upper(static_cast<unsigned char>(pattern[0]));
  // A pattern longer than the text never enters the loop and gives -1.
  for (int32_t i = 0; i + m <= n; ++i) {
    if (upper(static_cast<unsigned char>(text[i])) != first) continue;
    if (hsmemicmp(text + i, pattern, static_cast<size_t>(m)) == 0) return i;
  }
  return -1;
}

// The clock value is in seconds; 90061.5 is cut to 90061, which leaves 3661, or 01:01:01.
int32_t sqltimeofday(void) { return static_cast<int32_t>(std::fmod(std::trunc(hsdatetime()), 86400.0)); }

int32_t sqltoday(void) { return static_cast<int32_t>(std::floor(hsdatetime() / 86400.0)); }

int32_t sqlnameq(const char *a, int32_t alen, const char *b, int32_t blen) {
  if (alen != blen) return 0;
  // Two empty names are equal, and their pointers are not read.
  if (alen <= 0) return 1;
  return hsmemicmp(a, b, static_cast<size_t>(alen)) == 0 ? 1 : 0;
}

int32_t sqlcmptxt(const char *text, const char *field, int32_t len) {
  int32_t i = 0;
  for (; i < len && text[i] != '\0'; ++i) {
    if (text[i] != field[i]) return static_cast<unsigned char>(text[i]) - static_cast<unsigned char>(field[i]);
  }
  // The text ended inside the field, so blanks stand in for it: AB against ABC gives 32 - 67 =
  // -35.
  for (int32_t j = i; j < len; ++j) {
    if (field[j] != ' ') return static_cast<unsigned char>(' ') - static_cast<unsigned char>(field[j]);
  }
  // Does nothing unless the text filled the whole field, as text[i] is otherwise already the NUL.
  for (; text[i] != '\0'; ++i) {
    if (text[i] != ' ') return static_cast<unsigned char>(text[i]) - static_cast<unsigned char>(' ');
  }
  return 0;
}
