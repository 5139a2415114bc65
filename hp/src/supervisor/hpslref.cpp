// Operator request 'Z': refreshes the libname file or the server parameter file for an operator with
// ACL-special rights, under the supervisor's command lock, collecting the messages of the work in a message
// buffer that becomes the reply. The new option levels are handed to the control block under its own lock,
// since login threads read them there; a report the reply cannot carry points to the log instead.
#include "hpslref.h"

#include <cerrno>
#include <cstdio>

#include "hpbufget.h"
#include "hpslibreg.h"
#include "hpsosys.h"
#include "hpstext.h"
#include "hsbodyrd.h"
#include "optdef.h"

namespace {

// Re-reads the parameter file: 0, or 8 when it cannot be opened or is refused.
int32_t parmfile(hps_gcb_t *gcb, hpsmsgbuf_t *mb) {
  FILE *f = gcb->parmfile != nullptr ? std::fopen(gcb->parmfile, "r") : nullptr;
  if (f == nullptr) {
    hpsmsg(mb, 1, "ERROR: Cannot open Server Parmfile %s\n", gcb->parmfile != nullptr ? gcb->parmfile : "");
    return 8;
  }
  int ids[OPT_LEVELS];
  hs_opttab_t *addrs[OPT_LEVELS];
  hpslock(gcb);
  for (int l = 0; l < OPT_LEVELS; ++l) {
    ids[l] = gcb->levels[l];
    addrs[l] = gcb->leveltab[l];
  }
  hpsunlock(gcb);
  const int rc = optrefresh(f, mb, ids, addrs, gcb->nsport, gcb->nsnode);
  std::fclose(f);
  if (rc != 0) return 8;
  hpslock(gcb);
  for (int l = 0; l < OPT_LEVELS; ++l) {
    gcb->levels[l] = ids[l];
    gcb->leveltab[l] = addrs[l];
  }
  hpsunlock(gcb);
  return 0;
}

// Re-reads the libname file and registers its libnames: 0, or 8.
int32_t libnamefile(hps_gcb_t *gcb, hpsmsgbuf_t *mb) {
  FILE *f = gcb->libnamefile != nullptr ? std::fopen(gcb->libnamefile, "r") : nullptr;
  if (f == nullptr) {
    hpsmsg(mb, 0, "ERROR: Cannot open Libname Parmfile %s\n", gcb->libnamefile != nullptr ? gcb->libnamefile : "");
    return 8;
  }
  const int rc = Refresh_Libnames(gcb, f, mb);
  std::fclose(f);
  return rc != 0 ? 8 : 0;
}

}  // namespace

hs_rc_t hpslref(hps_ocb_t *ocb, const hps_operreq_t *req) {
  hs_bodyrd_t rd{reinterpret_cast<const uint8_t *>(ocb->buf), req->length - 12};
  (void)rd.i32();
  const int32_t which = rd.i32();
  if (!rd.ok) return hs_rc(0x80000329);
  hpsmsgbuf_t mb;
  if (hpsmsgbufinit(&mb, 1) != 0 || mb.area == nullptr) return hpsoerr(ocb, hs_rc(0x8000034c));
  hps_gcb_t *gcb = ocb->gcb;
  int32_t status = 0;
  const bool locked = ocb->special != 0;
  if (!locked) {
    hpsmsg(&mb, 2, "ERROR: Must be ACL Special to refresh %s\n", which != 0 ? "server opts" : "libnames");
    status = 8;
  } else {
    hslock(&gcb->cmdlock);
    ocb->cmdlock = 1;
    status = which != 0 ? parmfile(gcb, &mb) : libnamefile(gcb, &mb);
  }
  // A report the reply cannot carry leaves only the pointer to the log.
  if (24 + mb.used > HPSO_REFMAX || (ocb->bufsize < 24 + mb.used &&
                                      hpbufget(static_cast<int32_t>(24 + mb.used), &ocb->buf, &ocb->bufsize) != 0)) {
    if (mb.used < 50) {
      if (locked) {
        ocb->cmdlock = 0;
        hsunlock(&gcb->cmdlock);
      }
      hpsmsgbuffree(&mb);
      return hpsoerr(ocb, hs_rc(0x8000034c));
    }
    mb.used = 0;
    hpsmsg(&mb, 2, "\nCheck Server Log for Results\n");
  }
  const hs_rc_t rc = hpsoplain(ocb, HPSO_REFREPLY, "RPLY", status, status == 0 ? 0 : 1, mb.area, mb.used);
  if (locked) {
    ocb->cmdlock = 0;
    hsunlock(&gcb->cmdlock);
  }
  hpsmsgbuffree(&mb);
  return rc;
}
