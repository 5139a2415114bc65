// The grid library's open hook in its least form: no grid is started yet, so a distributed table cannot be
// opened and the member open fails cleanly.
#include "mesgrid.h"

hs_rc_t mesgridOpen(mesgridlib_t *, mesgridtab_t *, hpxlib_t *, hpxmemreq_t *) { return MESGRID_RC_NONE; }
hs_rc_t mesgridClose(mesgridtab_t *) { return MESGRID_RC_NONE; }
