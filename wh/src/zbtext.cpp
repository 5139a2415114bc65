// Blank-padded text kernels: comparison, trimming, copying, justification, case conversion, searching and
// removal of bytes in fixed-width fields, and decimal output and input of integers.
#include "zbtext.h"

#include <cstring>
#include <string_view>

#include "hsstr.h"

namespace {

// A NUL-terminated text when the length is negative, empty for a null pointer.
inline int32_t measure(const char *t, int32_t len) {
  if (t == nullptr) return 0;
  return len < 0 ? static_cast<int32_t>(std::strlen(t)) : len;
}

inline unsigned char upper(unsigned char c) {
  return static_cast<unsigned char>(static_cast<unsigned>(c - 'a') < 26u ? c - 32 : c);
}
inline unsigned char lower(unsigned char c) {
  return static_cast<unsigned char>(static_cast<unsigned>(c - 'A') < 26u ? c + 32 : c);
}

struct Same {
  unsigned char operator()(unsigned char c) const { return c; }
};
struct Upper {
  unsigned char operator()(unsigned char c) const { return upper(c); }
};

template <class Fold>
int32_t compare(const char *a, int32_t la, const char *b, int32_t lb, Fold fold) {
  int32_t n = la < lb ? la : lb;
  const auto *ua = reinterpret_cast<const unsigned char *>(a);
  const auto *ub = reinterpret_cast<const unsigned char *>(b);
  for (int32_t i = 0; i < n; i++) {
    unsigned char ca = fold(ua[i]), cb = fold(ub[i]);
    if (ca != cb) return ca < cb ? -(i + 1) : i + 1;
  }
  // The shorter text counts as padded with blanks; case folding never moves a byte across the blank.
  if (la > lb) {
    for (int32_t i = n; i < la; i++)
      if (ua[i] != ' ') return ua[i] > ' ' ? i + 1 : -(i + 1);
  } else if (lb > la) {
    for (int32_t i = n; i < lb; i++)
      if (ub[i] != ' ') return ub[i] > ' ' ? -(i + 1) : i + 1;
  }
  return 0;
}

// Membership table of a set's bytes.
struct ByteSet {
  bool in[256] = {};
  ByteSet(const char *set, int32_t n) {
    for (int32_t i = 0; i < n; i++) in[static_cast<unsigned char>(set[i])] = true;
  }
};

}  // namespace

int32_t zbcmp(const char *a, int32_t alen, const char *b, int32_t blen) {
  auto resolve = [](const char *t, int32_t len) -> int32_t {
    if (t == nullptr) return 0;
    if (len == -1) return static_cast<int32_t>(std::strlen(t));
    return len < 0 ? 0 : len;
  };
  return compare(a, resolve(a, alen), b, resolve(b, blen), Same{});
}

int32_t zstrcom(const char *a, int32_t alen, const char *b, int32_t blen) { return zbcmp(a, alen, b, blen); }

int32_t zbcmpi(const char *a, int32_t alen, const char *b, int32_t blen) {
  // Callers pass lengths of 0 or more; anything else is taken as zbcmp takes it rather than read blindly.
  auto resolve = [](const char *t, int32_t len) -> int32_t {
    if (t == nullptr) return 0;
    if (len == -1) return static_cast<int32_t>(std::strlen(t));
    return len < 0 ? 0 : len;
  };
  return compare(a, resolve(a, alen), b, resolve(b, blen), Upper{});
}

int32_t zlentrim(const char *text, int32_t len) {
  len = measure(text, len);
  while (len > 0 && text[len - 1] == ' ') len--;
  return len;
}

int32_t zbcopy(const char *source, int32_t srclen, char *field, int32_t fieldlen) {
  if (source == nullptr) return hsstrncpy("", 0, field, fieldlen);
  return hsstrncpy(source, srclen, field, fieldlen);
}

int32_t zjustify(char *field, int32_t len, char mode) {
  len = measure(field, len);
  int32_t end = zlentrim(field, len);
  if (end == 0) return 0;
  int32_t start = 0;
  while (field[start] == ' ') start++;
  int32_t p = end - start, to;
  switch (mode) {
    case 'L': case 'l': to = 0; break;
    case 'R': case 'r': to = len - p; break;
    case 'C': case 'c': to = (len - p) / 2; break;
    case 'N': case 'n': return p;
    default: return -1;
  }
  if (to == start) return p;
  std::memmove(field + to, field + start, p);
  if (to > 0) std::memset(field, ' ', to);
  if (to + p < len) std::memset(field + to + p, ' ', len - to - p);
  return p;
}

void zlowcase(char *text, int32_t len) {
  len = measure(text, len);
  for (int32_t i = 0; i < len; i++) text[i] = static_cast<char>(lower(static_cast<unsigned char>(text[i])));
}

void zupcase(char *text, int32_t len) {
  len = measure(text, len);
  for (int32_t i = 0; i < len; i++) text[i] = static_cast<char>(upper(static_cast<unsigned char>(text[i])));
}

int32_t zcompress(char *text, int32_t len, const char *set, int32_t setlen) {
  if (text == nullptr) return 0;
  bool terminated = len < 0;
  len = measure(text, len);
  setlen = measure(set, setlen);
  if (setlen == 0) return len;
  ByteSet drop(set, setlen);
  int32_t out = 0;
  for (int32_t i = 0; i < len; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!drop.in[c]) text[out++] = static_cast<char>(c);
  }
  if (terminated)
    text[out] = '\0';
  else if (out < len)
    std::memset(text + out, ' ', len - out);
  return out;
}

int32_t zindex(const char *text, int32_t len, const char *pattern, int32_t patlen) {
  len = measure(text, len);
  patlen = measure(pattern, patlen);
  if (patlen == 0) return 0;
  if (patlen > len) return -1;
  size_t at = std::string_view(text, len).find(std::string_view(pattern, patlen));
  return at == std::string_view::npos ? -1 : static_cast<int32_t>(at);
}

int32_t zfindch(const char *text, int32_t n, int ch) {
  if (text == nullptr || n < 0) return -1;
  auto c = static_cast<char>(ch);
  for (int32_t i = 0; i < n; i++) {
    if (text[i] == c) return i;
    if (text[i] == '\0') return -1;
  }
  return -1;
}

int32_t zfirstne(const char *text, int32_t len, int ch) {
  if (text == nullptr || len < -1) return -1;
  if (len == -1) len = static_cast<int32_t>(std::strlen(text));
  auto c = static_cast<char>(ch);
  for (int32_t i = 0; i < len; i++)
    if (text[i] != c) return i;
  return -1;
}

int32_t zverify(const char *text, int32_t len, const char *set, int32_t setlen) {
  if (text == nullptr || len == 0) return -1;
  if (set == nullptr || setlen == 0) return 0;
  // A NUL ends the text and the set, given with a length or not.
  len = len < 0 ? static_cast<int32_t>(std::strlen(text)) : static_cast<int32_t>(strnlen(text, len));
  setlen = setlen < 0 ? static_cast<int32_t>(std::strlen(set)) : static_cast<int32_t>(strnlen(set, setlen));
  ByteSet in(set, setlen);
  for (int32_t i = 0; i < len; i++)
    if (!in.in[static_cast<unsigned char>(text[i])]) return i;
  return -1;
}

int32_t zfirstof(const char *text, const char *set, int32_t dflt) {
  if (text == nullptr || set == nullptr || *set == '\0') return dflt;
  ByteSet in(set, static_cast<int32_t>(std::strlen(set)));
  for (const auto *p = reinterpret_cast<const unsigned char *>(text); *p != 0; p++)
    if (in.in[*p]) return *p;
  return dflt;
}

int64_t zfindset(const char *text, int64_t len, const unsigned char *table) {
  const auto *p = reinterpret_cast<const unsigned char *>(text);
  for (int64_t i = 0; i < len; i++)
    if (table[p[i]] != 0) return i;
  return -1;
}

int32_t zitoa(int64_t value, char *field, int32_t width) {
  if (width < 1) return 2;
  // The magnitude in unsigned arithmetic, so that the most negative value needs no negation.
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

int32_t zparseint(const char *field, int32_t len, int signok, int32_t *count, int64_t *value) {
  *count = 0;
  int32_t i = 0;
  while (i < len && field[i] == ' ') i++;
  if (i >= len) return 1;
  int32_t first = i;
  bool negative = false;
  if (signok && field[i] == '-') {
    negative = true;
    i++;
  }
  uint64_t v = 0;  // unsigned, so that too many digits wrap instead of overflowing
  while (i < len && field[i] - '0' >= 0 && field[i] - '0' <= 9) v = v * 10 + static_cast<uint64_t>(field[i++] - '0');
  *count = i - first;
  if (*count == 0) return 1;
  *value = static_cast<int64_t>(negative ? 0 - v : v);
  return 0;
}
