// The join-tree method slot: no plan gives a step this method; a call is reported as a stub's.
#include "sqxjtre.h"

#include "sqxdisp.h"
#include "xpprint.h"

hs_rc_t sqxjtre(int32_t, sql_node_t *, hs_rc_t) {
  xpprintf("ERROR: sqxjtre is a stub.");
  return SQX_RC_BUG;
}
