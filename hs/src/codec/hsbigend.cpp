// Big-endian integers of the row coding (see hsbigend.h).
#include "hsbigend.h"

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
