// Host catalogs on a libref in their least form: the search of the open catalogs, the close of one handle
// and the catalog directory path.
#include "hpxcat.h"

#include <cstring>

#include "mcnctx.h"

hpxcat_t *hpxcatfind(hpxcat_t *first, const char *name32) {
  for (hpxcat_t *c = first; c != nullptr; c = c->next)
    if (std::memcmp(c->name, name32, 32) == 0) return c;
  return nullptr;
}

hs_rc_t hpxcatclose(hpxcat_t *, int32_t) { return 0; }

void hpxcatpath(const char *path, int32_t pathlen, const char *name32, int32_t *outlen, char **out) {
  *out = nullptr;
  *outlen = 0;
  if (pathlen < 0) pathlen = 0;
  auto *b = static_cast<char *>(mcnalloc(static_cast<size_t>(pathlen) + 35));
  if (b == nullptr) return;
  std::memcpy(b, path, static_cast<size_t>(pathlen));
  int32_t n = pathlen;
  if (n > 0 && b[n - 1] == '/') {
    b[n++] = '.';
  } else {
    b[n++] = '/';
    b[n++] = '.';
  }
  for (int32_t i = 0; i < 32 && name32[i] != ' ' && name32[i] != '\0'; ++i) b[n++] = name32[i];
  b[n] = '\0';
  *outlen = n + 1;
  *out = b;
}
