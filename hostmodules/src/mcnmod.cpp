// The parts of the module face that all host modules share: the entry record's fixed fields and hooks, and
// the start-up every mcn_main performs.
#include "mcnmod.h"

#include <algorithm>
#include <cstring>
#include <limits>

int64_t mcnhookyes(void) { return 1; }

using mcnfwd_fn = int64_t (*)(int64_t, int64_t, int64_t, int64_t, int64_t, int64_t);
int64_t mcnhookfwd(int64_t a, int64_t b, int64_t c, int64_t d, int64_t e, int64_t f) {
  return hstcall<mcnfwd_fn>(1, 2)(a, b, c, d, e, f);
}

modentry_t mcnentry(const char *name, void *entry, int32_t kind, int32_t own) {
  modentry_t e{};
  e.minus1 = -1;
  e.a1024 = 1024;
  e.b1024 = 1024;
  std::memset(e.name, ' ', sizeof e.name);
  std::memcpy(e.name, name, std::min(std::strlen(name), sizeof e.name));
  e.entry = entry;
  e.kind = kind;
  e.n9683 = 9683;
  e.own = own;
  e.n15 = 15;
  e.hook1 = reinterpret_cast<void *>(mcnhookyes);
  e.hook2 = reinterpret_cast<void *>(mcnhookfwd);
  e.hook3 = reinterpret_cast<void *>(mcnhookyes);
  e.n3 = 3;
  e.maxdbl = std::numeric_limits<double>::max();
  return e;
}

void *mcnstart(modimage_t *image, mcnctx_t *ctx, void *data) {
  mcnctxset(ctx, data);
  qvvercn1(&image->ver);
  return image;
}
