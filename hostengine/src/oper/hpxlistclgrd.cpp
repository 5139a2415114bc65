// The grid cluster listing of a member: the operator interface's cluster requests are not built yet, so the
// listing answers MESGRID_RC_NONE and sends nothing.
#include "hpxlistclgrd.h"

#include "mcnctx.h"
#include "mesgridc.h"

hs_rc_t hpxlistclgrd(const hpxgrdreq_t *, const char *, hpxgrdlst_t **out) {
  *out = nullptr;
  return MESGRID_RC_NONE;
}

void hpxgrdlstfree(hpxgrdlst_t *l) {
  if (l == nullptr) return;
  for (int32_t i = 0; i < l->count; ++i) {
    mcnfree(l->ents[i].host);
    mcnfree(l->ents[i].path);
  }
  mcnfree(l->ents);
  mcnfree(l);
}
