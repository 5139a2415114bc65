// Catalogs: the library's list of open catalogs, the directory path of a catalog or member below the
// library, and the close that releases a catalog's file and sub-library.
#include "hpdecat.h"

#include <algorithm>
#include <cstring>

#include "hpdeassign.h"
#include "hpdemem.h"
#include "hslog.h"
#include "xpprint.h"

hpde_cat_t *hpdecatfind(hpde_cat_t *list, const char *name8) {
  if (name8 == nullptr) return nullptr;
  for (hpde_cat_t *c = list; c != nullptr; c = c->next)
    if (std::memcmp(c->name, name8, 8) == 0) return c;
  return nullptr;
}

hs_rc_t hpdemkpath(const char *path, int32_t pathlen, const char *name, int32_t *len, char **out) {
  *out = nullptr;
  *len = 0;
  int32_t n = 0;
  while (n < 32 && name[n] != ' ') n++;
  // The name becomes a directory below the library: nothing in it may lead elsewhere.
  bool bad = n == 0 || std::memchr(name, '/', static_cast<size_t>(n)) != nullptr ||
             std::memchr(name, '\0', static_cast<size_t>(n)) != nullptr;
  for (int32_t i = 0; i + 1 < n && !bad; i++) bad = name[i] == '.' && name[i + 1] == '.';
  if (bad) {
    char shown[33];
    int32_t k = 0;
    for (int32_t i = 0; i < n; i++) shown[k++] = name[i] == '\0' ? '?' : name[i];
    shown[k] = '\0';
    char line[256];
    const int32_t m = xpgmsg(line, 255, 2, 128, shown);
    xpwrite(1, line, m > 0 ? m : 0);
    return HSTRACE(HPDE_RC_FAILED);
  }
  pathlen = std::max(pathlen, 0);
  const bool slash = pathlen > 0 && path[pathlen - 1] == '/';
  const int32_t total = pathlen + (slash ? 1 : 2) + n + 1;
  auto *p = static_cast<char *>(hpdepalloc(static_cast<size_t>(total)));
  if (p == nullptr) return HSTRACE(HPDE_RC_NOMEM);
  if (pathlen > 0) std::memcpy(p, path, static_cast<size_t>(pathlen));
  char *q = p + pathlen;
  if (!slash) *q++ = '/';
  *q++ = '.';
  std::memcpy(q, name, static_cast<size_t>(n));
  q[n] = '\0';
  *len = total;
  *out = p;
  return 0;
}

namespace {

void freeindex(hpde_catidx_t *x) {
  if (x == nullptr) return;
  hpdepfree(x->entries);
  hpdepfree(x->aliases);
  hpdepfree(x);
}

void unlink(hpde_cat_t *cat) {
  hpde_lib_t *lib = cat->lib;
  for (auto **p = reinterpret_cast<hpde_cat_t **>(&lib->catalogs); *p != nullptr; p = &(*p)->next) {
    if (*p == cat) {
      *p = cat->next;
      return;
    }
  }
}

// The last close: the sub-library, the catalog file (pending bytes sent), the list and the handle.
hs_rc_t finish(hpde_cat_t *cat) {
  hs_rc_t rc = 0;
  if (cat->sublib != nullptr) rc = hpchelda2(cat->sublib);
  if (cat->file != nullptr) {
    const hs_rc_t r2 = hpcceclo(cat->file, 0, 0, 0);
    if (rc == 0) rc = r2;
  }
  unlink(cat);
  freeindex(cat->index);
  hpdepfree(cat);
  return rc;
}

}  // namespace

hs_rc_t hpdecatclose(hpde_cat_t *cat) {
  if (cat == nullptr) return 0;
  if (--cat->refs > 0) return 0;
  return finish(cat);
}

void hpdecatcloseall(hpde_lib_t *lib) {
  if (lib == nullptr) return;
  while (lib->catalogs != nullptr) finish(static_cast<hpde_cat_t *>(lib->catalogs));
}
