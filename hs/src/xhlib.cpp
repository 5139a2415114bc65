// Library list of the host layer (see xhlib.h): the least the portable layer's start needs until library
// assignment is built on it.
#include "xhlib.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {
hs_holder_t g_englock = nullptr;
std::mutex g_m;
}  // namespace

hs_rc_t xhgblinit(void) {
  std::lock_guard<std::mutex> guard(g_m);
  if (g_englock != nullptr) return 0;
  return hsmutexinit(&g_englock, nullptr, "xh engine list");
}

xh_gcb_t *xhinit(void) {
  auto *g = static_cast<xh_gcb_t *>(std::calloc(1, sizeof(xh_gcb_t)));
  if (g == nullptr) return nullptr;
  std::memcpy(g->tag, "XHGC", 4);
  if (hsmutexinit(&g->lock, nullptr, "xh library list") != 0) {
    std::free(g);
    return nullptr;
  }
  return g;
}

void xhfree(xh_gcb_t *gcb) {
  if (gcb == nullptr) return;
  hslockdel(&gcb->lock);
  std::free(gcb);
}
