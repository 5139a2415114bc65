// The statement services reach the routines of later rooms only through this vector, filled here, in the
// room that may include every other.
#include "sqlphase.h"

#include "sqlsym.h"
#include "sqxcgbd.h"
#include "sqxdisp.h"
#include "sqxwpage.h"

void sqlphaseinit(void) {
  sql_phasevec_t *v = sqlphasevec();
  v->xdisp = xdisp;
  v->sqxregm = sqxregm;
  v->sqxfrblk = sqxfrblk;
  v->sqxminit = sqxminit;
  v->sqxmterm = sqxmterm;
  v->sqxocls = sqxocls;
  v->sqxcgbd = sqxcgbd;
  v->sqlcgfree = sqlcgfree;
  v->symprint = sqlsymprint;
}
