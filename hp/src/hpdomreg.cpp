// Registers the domain, member, host-file and utility-file request methods (see hpdomreg.h).
#include "hpdomreg.h"

#include "hpceopn.h"
#include "hpdedop.h"
#include "hpfilrnm.h"
#include "hphelas.h"
#include "hphelda.h"
#include "hphelok.h"
#include "hpiedef.h"
#include "hpiests.h"
#include "hpmeth.h"
#include "hpoedel.h"
#include "hpoegst.h"
#include "hpoeopn.h"
#include "hpoests.h"
#include "hpoeupd.h"
#include "hpwhplan.h"

void hpdomreg(void) {
  hpmethset(YHELAS, hphelas);
  hpmethset(YHELDA, hphelda);
  hpmethset(YDEXIS, hpdexis);
  hpmethset(YDEDOP, hpdedop);
  hpmethset(YDEDRD, hpdedrd);
  hpmethset(YDECLS, hpdecls);
  hpmethset(YDEDEL, hpdedel);
  hpmethset(YDERNM, hpdernm);
  hpmethset(YHELOK, hphelok);
  hpmethset(YCEOPN, hpceopn);
  hpmethset(YCEROP, hpcerop);
  hpmethset(YCECLO, hpceclo);
  hpmethset(YCERED, hpcered);
  hpmethset(YCEWRT, hpcewrt);
  hpmethset(YCEFOR, hpcefor);
  hpmethset(YCETRC, hpcetrc);
  hpmethset(YCELOK, hpcelok);
  hpmethset(YHERMD, hphermd);
  hpmethset(YFILRNM, hpfilrnm);
  hpmethset(YFILEXS, hpfilexs);
  hpmethset(YOEOPN, hpoeopn);
  hpmethset(YOECLS, hpoecls);
  hpmethset(YOEWSE, hpoewse);
  hpmethset(YOEORD, hpoeord);
  hpmethset(YOEGST, hpoegst);
  hpmethset(YOEGTR, hpoegtr);
  hpmethset(YOESTS, hpoests);
  hpmethset(YOEFOR, hpoefor);
  hpmethset(YOELOA, hpoeloa);
  hpmethset(YOEUPD, hpoeupd);
  hpmethset(YOEDEL, hpoedel);
  hpmethset(YVEDEF, hpvedef);
  hpmethset(YVENMU, hpvenmu);
  hpmethset(YVEKEEP, hpvekeep);
  hpmethset(YIEDEF, hpiedef);
  hpmethset(YIESTS, hpiests);
}
