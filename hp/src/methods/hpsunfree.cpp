// hpsunfree: the release of one member stream of a BY delivery.
#include "hpsunfree.h"

#include "daiocb.h"
#include "dariom.h"
#include "hslog.h"
#include "hsmempool.h"
#include "xgtran.h"

hs_rc_t hpsunfree(hp_sunit_t *unit) {
  if (unit == nullptr) return 0;
  hs_rc_t rc = 0;
  if (unit->keepplan != nullptr) xmfreeobj(unit->keepplan);
  unit->keepplan = nullptr;
  hsmemfre(unit->buf);
  hsmemfre(unit->vec);
  if (unit->cursor != nullptr && (rc = DAFREEIOCB(unit->cursor)) != 0)
    hslog("Assertion failed: %s/%d\n", "hp/src/hpswbgt", 7557);
  hsmemfre(unit);
  return rc;
}
