// hpsunfree: the release of one sorted delivery unit.
#include "hpsunfree.h"

#include "hsmempool.h"
#include "srfiledel.h"

hs_rc_t hpsunfree(hp_sunit_t *unit) {
  if (unit == nullptr) return 0;
  hs_rc_t rc = 0;
  if (unit->spill != nullptr) {
    rc = srfiledel(unit->spill);
    hsmemfre(unit->spill);
  }
  hsmemfre(unit->buf);
  hsmemfre(unit);
  return rc;
}
