// The row coding's character tables (see hsxltab.h).
#include "hsxltab.h"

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
