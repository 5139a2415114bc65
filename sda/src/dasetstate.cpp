// The state word of an index component and the index record written when it changes (see dasetstate.h).
#include "dasetstate.h"

#include "daidx.h"
#include "daiom.h"
#include "hserrtxt.h"
#include "hslog.h"

hs_rc_t dasetstate(da_ixh_t *ix, int32_t state) {
  if (ix == nullptr || ix->comp == nullptr || ix->comp->state == nullptr || ix->icb == nullptr) return 0;
  if (*ix->comp->state == state) return 0;
  da_icb_t *icb = ix->icb;
  *ix->comp->state = state;
  icb->state |= DA_ICBS_REC;
  if (icb->fcb == nullptr || icb->fcb->mdf == nullptr) return 0;
  // The record and its statistics part go out together; daflicb clears both dirty bits once written.
  const hs_rc_t rc = daflicb(icb);
  if (rc == 0) return 0;
  hslog("dasetstate(%d): daflicb failed: Member=%s Index=%.*s Reason=%s\n", 3657, icb->fcb->lname.c_str(),
        static_cast<int>(icb->rec.namelen), icb->rec.name, hserrtxt(rc));
  return DA_RC_STATEWRITE;
}
