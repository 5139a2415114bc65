// hprdfree: the release of a record reader pair.
#include "hprdfree.h"

#include "hpobs.h"
#include "hsmempool.h"

void hprdfree(hp_rdpair_t *pair) {
  if (pair == nullptr) return;
  hsmemfre(pair->buf);
  if (pair->reader != nullptr) {
    (void)hprdclose(pair->reader);
    hsmemfre(pair->reader);
  }
  hsmemfre(pair);
}
