// The grid libref registry: one libref per member path and thread, assigned through the engine on first need,
// marked in use while a member is open through it and reused by the same thread for the same path.
#include "dacgrid.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "dacdf.h"
#include "dapub.h"
#include "hslog.h"
#include "hsthread.h"
#include "xhlib.h"

namespace {

constexpr char kEngine[] = "VORNENG ";
constexpr char kGridOpt[] = "GRIDLIB=YES";

bool same_libref(const da_gridlib_t *e, const char libref[8]) { return std::memcmp(e->libref, libref, 8) == 0; }

}  // namespace

hs_rc_t dacgridlibasgn(const char *path, int32_t length, char libref[8]) {
  if (da_gcb == nullptr) return HSTRACE(DA_RC_INTERNAL);
  // The path must be a text of `length` - 1 bytes with its terminator: an embedded NUL would make the
  // engine's path and the registry's differ.
  if (path == nullptr || length < 2 || path[length - 1] != '\0' ||
      std::memchr(path, '\0', static_cast<size_t>(length - 1)) != nullptr)
    return HSTRACE(DA_RC_CLBADREQ);
  auto *e = new (std::nothrow) da_gridlib_t;
  if (e == nullptr) return HSTRACE(DA_RC_CLNOMEM);
  try {
    e->path.assign(path, static_cast<size_t>(length - 1));
    e->opttext = e->path + " " + kGridOpt;
  } catch (const std::bad_alloc &) {
    delete e;
    return HSTRACE(DA_RC_CLNOMEM);
  }
  std::lock_guard<std::mutex> guard(da_gcb->grid_lock);
  char text[16];
  std::snprintf(text, sizeof text, "G%.7d", da_gcb->gridword);
  std::memcpy(e->libref, text, 8);
  if (++da_gcb->gridword >= 10000000) da_gcb->gridword = 0;
  // The path travels as the assignment's data: no byte of it is read as an option.
  std::string data = e->path;
  hs_rc_t rc = xhlassign(e->libref, kEngine, data.data(), length, 0, kGridOpt);
  if (rc != 0) {
    delete e;
    return rc;
  }
  e->owner = hsthrid();
  e->inuse = 1;
  try {
    da_gcb->gridlibs.push_front(e);
  } catch (const std::bad_alloc &) {
    (void)xhldasgn(e->libref);
    delete e;
    return HSTRACE(DA_RC_CLNOMEM);
  }
  std::memcpy(libref, e->libref, 8);
  return 0;
}

hs_rc_t dacgridlibfind(const char *path, int32_t length, char libref[8]) {
  if (da_gcb == nullptr || path == nullptr || length < 1) return HSTRACE(DA_RC_CLNOTFOUND);
  const size_t n = static_cast<size_t>(length - 1);
  void *self = hsthrid();
  std::lock_guard<std::mutex> guard(da_gcb->grid_lock);
  for (void *v : da_gcb->gridlibs) {
    auto *e = static_cast<da_gridlib_t *>(v);
    if (e->inuse != 0 || e->owner != self) continue;
    if (e->path.size() != n || std::memcmp(e->path.data(), path, n) != 0) continue;
    e->inuse = 1;
    std::memcpy(libref, e->libref, 8);
    return 0;
  }
  return DA_RC_CLNOTFOUND;
}

hs_rc_t dacgridfreelib(const char libref[8]) {
  if (da_gcb == nullptr) return HSTRACE(DA_RC_CLNOTFOUND);
  std::lock_guard<std::mutex> guard(da_gcb->grid_lock);
  for (void *v : da_gcb->gridlibs) {
    auto *e = static_cast<da_gridlib_t *>(v);
    if (!same_libref(e, libref)) continue;
    e->inuse = 0;
    return 0;
  }
  return HSTRACE(DA_RC_CLNOTFOUND);
}

hs_rc_t dacgridlibdel(const char libref[8]) {
  if (da_gcb == nullptr) return HSTRACE(DA_RC_CLNOTFOUND);
  std::lock_guard<std::mutex> guard(da_gcb->grid_lock);
  auto &list = da_gcb->gridlibs;
  for (auto it = list.begin(); it != list.end(); ++it) {
    auto *e = static_cast<da_gridlib_t *>(*it);
    if (!same_libref(e, libref)) continue;
    hs_rc_t rc = xhldasgn(e->libref);
    list.erase(it);
    delete e;
    return rc;
  }
  return HSTRACE(DA_RC_CLNOTFOUND);
}

void dacgridlibterm(void) {
  if (da_gcb == nullptr) return;
  std::lock_guard<std::mutex> guard(da_gcb->grid_lock);
  for (void *v : da_gcb->gridlibs) {
    auto *e = static_cast<da_gridlib_t *>(v);
    if (e->libref[0] != '\0') (void)xhldasgn(e->libref);
    delete e;
  }
  da_gcb->gridlibs.clear();
}

void dacgridlibdrop(void) {
  if (da_gcb == nullptr) return;
  std::lock_guard<std::mutex> guard(da_gcb->grid_lock);
  for (void *v : da_gcb->gridlibs) delete static_cast<da_gridlib_t *>(v);
  da_gcb->gridlibs.clear();
}

int dacgridlibcount(void) {
  if (da_gcb == nullptr) return 0;
  std::lock_guard<std::mutex> guard(da_gcb->grid_lock);
  return static_cast<int>(da_gcb->gridlibs.size());
}
