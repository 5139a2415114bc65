// whpkfree: the release of a WHERE context's index key holder.
#include "whpkfree.h"

#include "hsmempool.h"

void whpkfree(wh_pkhold_t *holder) {
  if (holder == nullptr) return;
  for (int32_t i = 0; holder->keys != nullptr && i < holder->nkeys; ++i) hsmemfre(holder->keys[i]);
  hsmemfre(holder->keys);
  hsmemfre(holder);
}
