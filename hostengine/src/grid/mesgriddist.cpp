// The distribution result of a distributed table's close: the release of its member entries.
#include "mesgriddist.h"

#include "mcnctx.h"

void hpxgridbuffree(mesgriddist_t *dist) {
  if (dist == nullptr) return;
  mcnfree(dist->members);
  dist->members = nullptr;
  dist->count = 0;
}
