// The column definitions of a distributed member on its grid: the grid's column transfer is not built yet,
// so both steps answer MESGRID_RC_NONE and send nothing.
#include "mesgriddefe.h"

#include "mesgridc.h"

hs_rc_t mesgridDefe(mesgridtab_t *, hpxmrec_t *, mesgridtab_t *) { return MESGRID_RC_NONE; }

hs_rc_t mesgridSetup(mesgridtab_t *) { return MESGRID_RC_NONE; }
