// Host catalogs as the member operations see them: the catalog list's search by name, the close, and the
// catalog directory path. The catalog operations proper open no catalog yet, so the list stays empty.
#include "hpxcat.h"

#include <cstring>

#include "mcnctx.h"

hpxcat_t *hpxcatfind(hpxcat_t *list, const char *name32) {
  for (hpxcat_t *c = list; c != nullptr; c = c->next)
    if (c->opencount > 0 && std::memcmp(c->name, name32, 32) == 0) return c;
  return nullptr;
}

hs_rc_t hpxcatclose(hpxcat_t *cat, int32_t mode) {
  if (cat == nullptr) return 0;
  if (mode == -1) cat->opencount = 0;
  else if (cat->opencount > 0) cat->opencount--;
  return 0;
}

char *hpxcatpath(const char *path, int32_t pathlen, const char *name32, int32_t *outlen) {
  *outlen = 0;
  mcnctx_t *c = mcnctx();
  auto *b = static_cast<char *>(c->pool->alloc(c->pool, static_cast<size_t>(pathlen) + 35, 6));
  if (b == nullptr) return nullptr;
  std::memset(b, 0, static_cast<size_t>(pathlen) + 35);
  std::memcpy(b, path, static_cast<size_t>(pathlen));
  int32_t n = pathlen;
  if (n > 0 && path[n - 1] == '/') {
    b[n++] = '.';
  } else {
    b[n++] = '/';
    b[n++] = '.';
  }
  for (int32_t i = 0; i < 32 && name32[i] != ' '; ++i) b[n++] = name32[i];
  *outlen = n + 1;
  return b;
}
