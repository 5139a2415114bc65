// whgsfree: the release of a group-by state's per-thread parts.
#include "whgsfree.h"

#include "hsmempool.h"
#include "srfiledel.h"

// Goes through the threads, deleting each spill file before freeing the path that names it, then
// frees both arrays and clears the record so a repeated call finds nothing.
void whgsfree(wh_gsstate_t *gs) {
  if (gs == nullptr) return;
  for (int32_t i = 0; i < gs->nthreads; ++i) {
    if (gs->bufs != nullptr) hsmemfre(gs->bufs[i]);
    if (gs->spill != nullptr && gs->spill[i] != nullptr) {
      (void)srfiledel(gs->spill[i]);
      hsmemfre(gs->spill[i]);
    }
  }
  hsmemfre(gs->bufs);
  hsmemfre(gs->spill);
  gs->bufs = nullptr;
  gs->spill = nullptr;
  gs->nthreads = 0;
}
