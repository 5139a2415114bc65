// Blank-padded text kernels: comparison, measuring and decimal output of fixed-width fields.
#include "zbtext.h"

#include <cstring>

int32_t zbcmp(const char *a, int32_t alen, const char *b, int32_t blen) {
  auto resolve = [](const char *t, int32_t len) -> int32_t {
    if (t == nullptr) return 0;
    if (len == -1) return static_cast<int32_t>(std::strlen(t));
    return len < 0 ? 0 : len;
  };
  int32_t la = resolve(a, alen), lb = resolve(b, blen);
  int32_t n = la < lb ? la : lb;
  const auto *ua = reinterpret_cast<const unsigned char *>(a);
  const auto *ub = reinterpret_cast<const unsigned char *>(b);
  for (int32_t i = 0; i < n; i++) {
    if (ua[i] != ub[i]) return ua[i] < ub[i] ? -(i + 1) : i + 1;
  }
  // The shorter text counts as padded with blanks.
  if (la > lb) {
    for (int32_t i = n; i < la; i++)
      if (ua[i] != ' ') return ua[i] > ' ' ? i + 1 : -(i + 1);
  } else if (lb > la) {
    for (int32_t i = n; i < lb; i++)
      if (ub[i] != ' ') return ub[i] > ' ' ? -(i + 1) : i + 1;
  }
  return 0;
}

int32_t zlentrim(const char *text, int32_t len) {
  if (text == nullptr) return 0;
  if (len < 0) len = static_cast<int32_t>(std::strlen(text));
  while (len > 0 && text[len - 1] == ' ') len--;
  return len;
}

int32_t zitoa(int64_t value, char *field, int32_t width) {
  if (width < 1) return 2;
  uint64_t mag = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  int32_t pos = width - 1;
  do {
    if (pos < 0) {
      std::memset(field, '*', width);
      return 2;
    }
    field[pos--] = static_cast<char>('0' + mag % 10);
    mag /= 10;
  } while (mag > 0);
  if (value < 0) {
    if (pos < 0) {
      std::memset(field, '*', width);
      return 2;
    }
    field[pos--] = '-';
  }
  if (pos >= 0) std::memset(field, ' ', pos + 1);
  return 0;
}
