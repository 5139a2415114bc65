// The statement services and the prepare pipeline reach the routines of later rooms only through their
// vectors, filled here, in the room that may include every other.
#include "sqlphase.h"

#include "pllj.h"
#include "sqlcg.h"
#include "sqlpjd.h"
#include "sqlplan.h"
#include "sqlprep.h"
#include "sqlqrw.h"
#include "sqlsym.h"
#include "sqpclus.h"
#include "sqpconn.h"
#include "sqpcrea.h"
#include "sqpdrop.h"
#include "sqpdtree.h"
#include "sqplibr.h"
#include "sqpreset.h"
#include "sqpstmts.h"
#include "sqxcgbd.h"
#include "sqxcgrun.h"
#include "sqxcrta.h"
#include "sqxdisp.h"
#include "sqxdtab.h"
#include "sqxextr.h"
#include "sqxfil.h"
#include "sqxins.h"
#include "sqxinterp.h"
#include "sqxjhsh.h"
#include "sqxjm.h"
#include "sqxjndx.h"
#include "sqxjsl.h"
#include "sqxjtre.h"
#include "sqxreps.h"
#include "sqxsetop.h"
#include "sqxsob.h"
#include "sqxsrc.h"
#include "sqxstj.h"
#include "sqxstjplan.h"
#include "sqxsubq.h"
#include "sqxsum.h"
#include "sqlpgbsel.h"
#include "sqxxpjn.h"
#include "sqxuniq.h"
#include "sqxwpage.h"

// Connects the statement services and the prepare pipeline to the executor, planner and statement
// routines by storing function pointers in shared vectors. It fills the phase vector, the
// interpreter hooks, the operator method table, the prepare vector, the pipeline's own vector and
// the statement vector in turn. None of the stored routines is called here, so the vectors need
// only be complete before the first statement runs. A new routine that is reached through a vector
// has to be entered here as well.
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
  v->sqpcfreeall = sqpcfreeall;
  // The interpreter has a vector of its own, with one entry to evaluate and one to resume.
  sqxcginterp()->eval = sqxinterp;
  sqxcginterp()->resume = sqxinterpres;
  // The operator methods built so far, in the slots the planner names for them.
  (void)sqxsetm(177, sqxsrc);
  (void)sqxsetm(164, sqxfil);
  (void)sqxsetm(174, sqxslct);
  (void)sqxsetm(175, sqxsort);
  (void)sqxsetm(183, sqxuniq);
  (void)sqxsetm(165, sqxins);
  (void)sqxsetm(184, sqxupd);
  (void)sqxsetm(163, sqxdlt);
  (void)sqxsetm(182, sqxuall);
  (void)sqxsetm(172, sqxotru);
  (void)sqxsetm(170, sqxnsct);
  (void)sqxsetm(185, sqxxcpt);
  (void)sqxsetm(180, sqxsumg);
  (void)sqxsetm(181, sqxsumn);
  (void)sqxsetm(162, sqxcrta);
  (void)sqxsetm(161, sqxsob);
  (void)sqxsetm(178, sqxsubq);
  (void)sqxsetm(179, sqxsuba);
  (void)sqxsetm(186, sqxextr);
  (void)sqxsetm(173, sqxreps);
  (void)sqxsetm(176, sqxstj);
  (void)sqxsetm(187, sqxjtre);
  (void)sqxsetm(166, sqxjhsh);
  (void)sqxsetm(167, sqxjm);
  (void)sqxsetm(168, sqxjndx);
  (void)sqxsetm(169, sqxjsl);
  (void)sqxsetm(190, sqxjpll);
  // Back to the phase vector filled at the top; these two entries are the symbol routines.
  v->symprint = sqlsymprint;
  v->symsrc = sqlsymsrc;
  // The stages of preparing a statement: query rewrite, statement tree, planning and code
  // generation.
  sql_prepvec_t *p = sqlprepvec();
  p->sqlqrw = sqlqrw;
  p->sqpdtree = sqpdtree;
  p->sqlplan = sqlplan;
  p->sqlplanfin = sqlplanfin;
  p->sqlcg = sqlcg;
  p->plljlstsrc = plljlstsrc;
  // This routine is handed over through a setter instead of a vector slot, as is pgbsel_pjdinfo
  // further down.
  pjdsetstjplan(stj_plan);
  sqlp_vec_t *pv = sqlpvec();
  pv->plljchoose = plljchoose;
  // The lambda captures nothing, so it converts to a plain function pointer, and it gives the slot
  // a fixed int64_t result.
  pv->sqxhpgsz = [](sql_stmtctx_t *ctx) -> int64_t { return sqxhpgsz(ctx); };
  pv->pgbsel_class = pgbsel_class;
  pv->pgbsel_check = pgbsel_check;
  pv->pgbsel_prep = pgbsel_prep;
  pv->pgbsel_mkcol = pgbsel_mkcol;
  pv->pgbsel_free = pgbsel_free;
  pv->pgbjoin_check = pgbjoin_check;
  pv->pgbjoin_prep = pgbjoin_prep;
  pv->pgbsel_info = pgbsel_info;
  pv->sqxxpgb = sqxxpgb;
  pv->sqxxpjn = sqxxpjn;
  pjdsetpgbinfo(pgbsel_pjdinfo);
  // Hands the result on as void *, so callers through the slot do not depend on the type sqxdcre
  // returns.
  pv->sqxdcre = [](sql_stmtctx_t *ctx, int64_t keylen, int64_t datalen, int32_t stepno) -> void * {
    return sqxdcre(ctx, keylen, datalen, stepno);
  };
  // One entry per statement routine, which lets the statement services call them without including
  // their headers.
  sql_stmtvec_t *s = sqlstmtvec();
  s->sqlrwprep = sqlrwprep;
  s->sqpreset = sqpreset;
  s->sqpdrop = sqpdrop;
  s->sqpcrea = sqpcrea;
  s->sqpdesc = sqpdesc;
  s->sqpconn = sqpconn;
  s->sqpdisc = sqpdisc;
  s->sqpexec = sqpexec;
  s->sqplibr = sqplibr;
  s->sqpfilen = sqpfilen;
  s->sqpload = sqpload;
  s->sqpcopy = sqpcopy;
  s->sqptrnc = sqptrnc;
  s->sqpblkld = sqpblkld;
  s->sqpclcre = sqpclcre;
  s->sqpcladd = sqpcladd;
  s->sqpclund = sqpclund;
  s->sqpclrem = sqpclrem;
  s->sqpclrep = sqpclrep;
  s->sqpdclcre = sqpdclcre;
  s->sqpdcladd = sqpdcladd;
  s->sqpdclund = sqpdclund;
  s->sqpdclrem = sqpdclrem;
}
