// Local libraries of the bridge: each assign opens its path as a library of table storage under a name of
// its own, counted process-wide.
#include "vnlib.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "dafprim.h"
#include "dapub.h"
#include "hslog.h"

namespace {
std::atomic<uint32_t> g_dada{0};
// Every library opened here: they live as long as the process's engine.
std::mutex g_libs_lock;
std::vector<da_lib_t *> *g_libs = new std::vector<da_lib_t *>;
}

uint32_t vnassignnext(void) { return g_dada.load(); }

hs_rc_t vnassign(const char *path, void **out) {
  *out = nullptr;
  if (path == nullptr) return HSTRACE(DA_RC_BADARG);
  hs_rc_t rc = dainit();
  if (rc < 0) return rc;
  da_libparm_t req;
  char name[16];
  std::snprintf(name, sizeof name, "DADA%4.4X", g_dada.fetch_add(1) & 0xFFFFu);
  std::memcpy(req.name, name, 8);
  req.path = path;
  req.flags = 0x4;
  da_lib_t *lib = nullptr;
  rc = daoplib(&req, &lib);
  if (rc < 0) return rc;
  {
    std::lock_guard<std::mutex> hold(g_libs_lock);
    g_libs->push_back(lib);
  }
  *out = lib;
  return 0;
}
