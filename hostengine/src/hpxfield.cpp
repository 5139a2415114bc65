// The engine's text helpers over the field routines of the expression layer (zitoa, hpdejustify, zbcopy),
// which the module carries: one copy of each rule for every caller.
#include "hpxfield.h"

#include <cstdarg>
#include <cstring>

#include "mcnctx.h"
#include "zbtext.h"
#include "zfield.h"

namespace {

// (4, 66): the host's comparison under its active collating sequence: 0 with *equal set when a sequence is
// active; any other result when none is, and the bytes are then compared through the translation table.
using hstcollate_fn = int32_t (*)(const char *a, int32_t alen, const char *b, int32_t blen, int32_t *equal);

}  // namespace

hs_rc_t hpxitoa(int32_t value, char *field, int32_t width) {
  return hpxi64toa(value, field, width);
}

hs_rc_t hpxi64toa(int64_t value, char *field, int32_t width) {
  if (field == nullptr || width <= 0) return 0;
  return zitoa(value, field, width) == 0 ? 0 : HPX_RC_NOFIT;
}

int32_t hpxdigits(uint32_t value) {
  int32_t n = 1;
  while (value >= 10) {
    value /= 10;
    ++n;
  }
  return n;
}

void hpxjustify(char *field, int32_t width, char code, int32_t *length, int32_t *start) {
  int32_t len = 0, off = 0;
  hpdejustify(field, width, code, &len, &off);
  if (length != nullptr) *length = len;
  if (start != nullptr) *start = off;
}

int32_t hpxjustlen(char *field, int32_t width, char code) {
  int32_t len = 0;
  hpxjustify(field, width, code, &len, nullptr);
  return len;
}

int32_t hpxfldcpy(const char *text, int32_t length, char *target, int32_t size) {
  return zbcopy(text, text == nullptr ? 0 : length, target, size);
}

int32_t hpxdequote(char *buffer, int32_t length) {
  if (buffer == nullptr || length < 2) {
    if (buffer != nullptr) buffer[0] = '\0';
    return 0;
  }
  const char q = buffer[0];
  int32_t out = 0;
  for (int32_t i = 1; i < length - 1; ++i) {
    buffer[out++] = buffer[i];
    if (buffer[i] == q && i + 1 < length - 1 && buffer[i + 1] == q) ++i;
  }
  buffer[out] = '\0';
  return out;
}

int32_t hpxjoin(char *target, int32_t capacity, int32_t separator, int32_t count, ...) {
  va_list ap;
  va_start(ap, count);
  int32_t n = 0;
  for (int32_t i = 0; i < count; ++i) {
    const char *p = va_arg(ap, const char *);
    const int32_t len = va_arg(ap, int32_t);
    if (i > 0 && separator >= 0 && n < capacity) target[n++] = static_cast<char>(separator);
    const int32_t k = len < capacity - n ? len : capacity - n;
    if (k > 0 && p != nullptr) {
      std::memmove(target + n, p, static_cast<size_t>(k));
      n += k;
    }
  }
  va_end(ap);
  return n;
}

int32_t hpxbytecmp(const char *a, int32_t alen, const char *b, int32_t blen) {
  if (alen != blen) return 0;
  if (alen <= 0) return 1;
  mcnctx_t *ctx = mcnctx();
  if (ctx != nullptr && ctx->nvectors > 4 && ctx->vectors[4] != nullptr && ctx->vectors[4][66] != nullptr) {
    int32_t equal = 0;
    if (hstcall<hstcollate_fn>(4, 66)(a, alen, b, blen, &equal) == 0) return equal != 0 ? 1 : 0;
  }
  const uint8_t *t = ctx != nullptr ? ctx->upcase : nullptr;
  for (int32_t i = 0; i < alen; ++i) {
    const auto x = static_cast<uint8_t>(a[i]), y = static_cast<uint8_t>(b[i]);
    if ((t != nullptr ? t[x] : x) != (t != nullptr ? t[y] : y)) return 0;
  }
  return 1;
}
