// Field helpers of the engine's row coding that expression evaluation also uses: justification of a
// blank-padded field, big-endian integers of 1 to 8 bytes, base-16 doubles and the two character tables.
#include "hpdexlat.h"

#include <cstring>

#include "danumcvt.h"
#include "zbtext.h"

void hpdejustify(char *field, int32_t width, char mode, int32_t *length, int32_t *offset) {
  if (field == nullptr) {
    *length = 0;
    *offset = 0;
    return;
  }
  if (width < 0) width = static_cast<int32_t>(std::strlen(field));
  int32_t len = zjustify(field, width, mode);
  if (len == 0) {
    *length = 0;
    *offset = 0;
    return;
  }
  switch (mode) {
    case 'L': case 'l': *offset = 0; break;
    case 'R': case 'r': *offset = width - len; break;
    case 'C': case 'c': *offset = (width - len) / 2; break;
    default:
      // 'N', and an unknown letter, which moves nothing either.
      *offset = zfirstne(field, width, ' ');
      len = zlentrim(field, width) - *offset;
      break;
  }
  *length = len;
}

int64_t dtibget(const void *bytes, int32_t n) {
  if (n < 1) return 0;
  if (n > 8) n = 8;
  const auto *b = static_cast<const unsigned char *>(bytes);
  uint64_t v = (b[0] & 0x80) ? ~uint64_t{0} : 0;
  for (int32_t i = 0; i < n; i++) v = (v << 8) | b[i];
  return static_cast<int64_t>(v);
}

uint64_t dtpibget(const void *bytes, int32_t n) {
  if (n > 8) n = 8;
  const auto *b = static_cast<const unsigned char *>(bytes);
  uint64_t v = 0;
  for (int32_t i = 0; i < n; i++) v = (v << 8) | b[i];
  return v;
}

int32_t dtibput(int64_t value, void *out, int32_t n) {
  if (n > 8) n = 8;
  if (n == 2) value = value < -32768 ? -32768 : value > 32767 ? 32767 : value;
  auto *b = static_cast<unsigned char *>(out);
  auto v = static_cast<uint64_t>(value);
  for (int32_t i = n - 1; i >= 0; i--) {
    b[i] = static_cast<unsigned char>(v);
    v >>= 8;
  }
  return 0;
}

double dtrbget(const void *bytes, int32_t len) {
  return qvzrtdbl(static_cast<const unsigned char *>(bytes), len);
}

void dtrbput(double value, void *out, int32_t n) {
  if (n < 1) return;
  if (n > 8) n = 8;
  // Out of range, the converter gives the nearest magnitude of the form with the value's sign.
  qvzctdbl(value, static_cast<unsigned char *>(out), n);
}

namespace {
// The outbound and inbound character tables: the identity.
struct outtab_t {
  unsigned char t[256];
  constexpr outtab_t() : t() {
    for (int i = 0; i < 256; ++i) t[i] = static_cast<unsigned char>(i);
  }
};
constexpr outtab_t kOutbound;
constexpr outtab_t kInbound;
}  // namespace

void dtxlto(const void *src, int32_t count, void *dst) {
  const auto *s = static_cast<const unsigned char *>(src);
  auto *d = static_cast<unsigned char *>(dst);
  for (int32_t i = 0; i < count; ++i) d[i] = kOutbound.t[s[i]];
}

void dtxlfrom(const void *src, int32_t count, void *dst) {
  const auto *s = static_cast<const unsigned char *>(src);
  auto *d = static_cast<unsigned char *>(dst);
  for (int32_t i = 0; i < count; ++i) d[i] = kInbound.t[s[i]];
}
