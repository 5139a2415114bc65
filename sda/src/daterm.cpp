// Data-access termination: undoes what start-up built in the process-wide record, closing every library
// (with its open tables) first, then ending the block converters and emptying the grid libref registry.
#include <list>

#include "dacgrid.h"
#include "dafidops.h"
#include "daio.h"
#include "dapub.h"
#include "daxcmgr.h"

namespace {

// Closes every open table of a library: cluster handles first (they close their own members), then the rest.
// A close that leaves its handle listed ends the loop rather than spinning on it.
void close_tables(da_lib_t *lib) {
  for (int pass = 0; pass < 2; ++pass) {
    for (;;) {
      da_fid_t *pick = nullptr;
      {
        std::lock_guard<std::recursive_mutex> guard(lib->mutex);
        for (void *v : lib->tables) {
          auto *fid = static_cast<da_fid_t *>(v);
          if (pass == 1 || dafidops(fid) != &daplainops) {
            pick = fid;
            break;
          }
        }
      }
      if (pick == nullptr) break;
      (void)DACLOSE(pick);
      std::lock_guard<std::recursive_mutex> guard(lib->mutex);
      for (void *v : lib->tables)
        if (v == pick) return;
    }
  }
}

}  // namespace

hs_rc_t daterm(void) {
  da_gcb_t *g = da_gcb;
  if (g == nullptr) return 0;
  // 1. Every open library, with its tables.
  for (;;) {
    da_lib_t *lib = nullptr;
    {
      std::lock_guard<std::mutex> guard(g->liblock);
      if (g->libs.empty()) break;
      lib = g->libs.front();
    }
    close_tables(lib);
    (void)g->libops.frlib(lib);
    std::lock_guard<std::mutex> guard(g->liblock);
    if (!g->libs.empty() && g->libs.front() == lib) g->libs.pop_front();  // a free that could not unlink it
  }
  // 2. The block converters: a converter in use is ended with its global handle.
  for (void *v : g->converters) {
    auto *xc = static_cast<da_xc_t *>(v);
    if (xc->uses > 0 && xc->ops.term != nullptr) xc->ops.term(xc->global);
    delete xc;
  }
  g->converters.clear();
  // 3. The grid libref registry, without deassigning.
  dacgridlibdrop();
  // 4 and 5. The record and its locks.
  da_gcb = nullptr;
  delete g;
  // 6. The file layer.
  daioterm();
  return 0;
}
