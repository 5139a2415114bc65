// whpkfree: the release of a WHERE context's index key holder and of a cluster's range-key holder.
#include "whpkfree.h"

#include "hsmem.h"
#include "hsmempool.h"
#include "whnode.h"

void whpkfree(wh_pkhold_t *holder) {
  if (holder == nullptr) return;
  for (int32_t i = 0; holder->keys != nullptr && i < holder->nkeys; ++i) hsmemfre(holder->keys[i]);
  hsmemfre(holder->keys);
  hsmemfre(holder);
}

int32_t whpkfree(wh_rangekeys_t *holder) {
  if (holder == nullptr) return 0;
  whfree(&holder->tree, nullptr, whtablefns(holder->table));
  hsfree(holder);
  return 0;
}
