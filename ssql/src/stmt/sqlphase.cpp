// The statement services and the prepare pipeline reach the routines of later rooms only through their
// vectors, filled here, in the room that may include every other.
#include "sqlphase.h"

#include "pllj.h"
#include "sqlcg.h"
#include "sqlplan.h"
#include "sqlprep.h"
#include "sqlqrw.h"
#include "sqlsym.h"
#include "sqpdtree.h"
#include "sqxcgbd.h"
#include "sqxcgrun.h"
#include "sqxdisp.h"
#include "sqxinterp.h"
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
  sqxcginterp()->eval = sqxinterp;
  sqxcginterp()->resume = sqxinterpres;
  v->symprint = sqlsymprint;
  sql_prepvec_t *p = sqlprepvec();
  p->sqlqrw = sqlqrw;
  p->sqpdtree = sqpdtree;
  p->sqlplan = sqlplan;
  p->sqlplanfin = sqlplanfin;
  p->sqlcg = sqlcg;
  p->plljlstsrc = plljlstsrc;
}
