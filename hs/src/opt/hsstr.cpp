// Text helpers for blank-padded names and case-blind comparison.
#include "hsstr.h"

#include <cctype>
#include <cstring>

int hsstrncpy(const char *source, int source_length, char *target, int target_length) {
  size_t have = source_length < 0 ? std::strlen(source) : static_cast<size_t>(source_length);
  if (target_length < 0) {
    // The negative length counts the terminator: -9 gives cap 8, so at most 8 bytes plus the NUL
    // are written, and -1 leaves room for the NUL alone.
    size_t cap = static_cast<size_t>(-(static_cast<long>(target_length))) - 1;
    size_t n = have < cap ? have : cap;
    std::memmove(target, source, n);
    target[n] = '\0';
    return static_cast<int>(n);
  }
  size_t width = static_cast<size_t>(target_length);
  size_t n = have < width ? have : width;
  std::memmove(target, source, n);
  // The field gets no NUL; a source as wide as the field or wider leaves nothing to pad.
  std::memset(target + n, ' ', width - n);
  return static_cast<int>(n);
}

int hsallchr(int ch, const void *buffer, int length) {
  const auto *b = static_cast<const unsigned char *>(buffer);
  for (int i = 0; i < length; ++i)
    if (b[i] != static_cast<unsigned char>(ch)) return 0;
  return 1;
}

namespace {
// A negative length compares up to the NUL; otherwise a NUL is an ordinary character and exactly
// that many are read.
int cmp_upper(const char *a, const char *b, long length) {
  for (long i = 0; length < 0 || i < length; ++i) {
    int ca = std::toupper(static_cast<unsigned char>(a[i]));
    int cb = std::toupper(static_cast<unsigned char>(b[i]));
    // Testing for the end first stops the loop from reading past either NUL and sorts a prefix
    // lower: "ab" against "abc" gives -1 at index 2.
    if (length < 0 && (a[i] == '\0' || b[i] == '\0')) {
      if (a[i] == '\0' && b[i] == '\0') return 0;
      return a[i] == '\0' ? -1 : 1;
    }
    if (ca != cb) return ca > cb ? 1 : -1;
  }
  return 0;
}
}  // namespace

int hsstricmp(const char *a, const char *b) { return cmp_upper(a, b, -1); }

int hsstrnicmp(const char *a, const char *b, int length) { return length <= 0 ? 0 : cmp_upper(a, b, length); }

char hsquotefor(const char *value, int length) {
  const size_t n = length > 0 ? static_cast<size_t>(length) : 0;
  // The zero test comes first, so value is not read when length is zero or negative.
  if (n == 0 || std::memchr(value, '\'', n) == nullptr) return '\'';
  if (std::memchr(value, '"', n) == nullptr) return '"';
  return 0;
}

int hsnameeq(const hs_namedesc_t *a, const hs_namedesc_t *b) {
  // Names are read only when the numbers match.
  return a->number == b->number && hsstricmp(a->name, b->name) == 0 ? 1 : 0;
}
