// hprdfree: the release of a row reader pair.
#include "hprdfree.h"

#include "hphdl.h"
#include "hpobs.h"
#include "hsmempool.h"
#include "whgetrowtree.h"
#include "xgtran.h"

// The gather, reader and row tree may each be null, since hprdnew also releases a half-built pair
// through here.
void hprdfree(hp_rdpair_t *pair) {
  if (pair == nullptr) return;
  if (pair->gather != nullptr) xmfreeobj(pair->gather);
  if (pair->reader != nullptr) {
    (void)hprdclose(pair->reader);
    hsmemfre(pair->reader);
  }
  if (pair->row_tree != nullptr)
    (void)whtreerel(pair->row_tree, nullptr, pair->yoe != nullptr ? static_cast<da_fid_t *>(pair->yoe->table) : nullptr);
  // The row and compression areas lie in this same allocation and go with it.
  hsmemfre(pair);
}
