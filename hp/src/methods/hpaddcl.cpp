// The add method of dynamic clusters (YADDCL): tables of the domain join a cluster after its last member.
// Each must exist and grant the user CONTROL; a table that fails validation is named with the check it failed;
// when the cluster enforces a unique index the grown cluster is checked for one key in two members, and a
// cluster that fails the check has the new members taken out again, so that it is as before the request.
#include <cstring>
#include <vector>

#include "dacdf.h"
#include "dafidops.h"
#include "daiom.h"
#include "hpaudit.h"
#include "hpclchg.h"
#include "hpcrtcl.h"
#include "hphdl.h"
#include "hpmemq.h"
#include "hpmeth.h"
#include "hpmreq.h"
#include "hpoeopn.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "hsmempool.h"
#include "rllwrap.h"

namespace {

// Undoes the growth of a cluster whose unique index now holds a key twice; 0 when the grown cluster is sound.
hs_rc_t checkunique(da_lib_t *lib, const hp_clname_t &cl, const hp_clname_t &first, int32_t added) {
  da_openreq_t req;
  req.namelen = cl.len;
  std::memcpy(req.name, cl.name, cl.len);
  std::memcpy(req.memtype, "DATA    ", 8);
  req.mode = 4;
  req.options = 0xA0000;
  req.encnum = 20;
  std::memset(req.encname, ' ', 32);
  da_fid_t *fid = nullptr;
  hs_rc_t rc = DAOPEN(lib, &req, nullptr, &fid);
  if (rc < 0) {
    hslog("hpaddcl: DAOPEN failed on %.*s: Reason=%s\n", static_cast<int>(cl.len), cl.name, hserrtxt(rc));
    return rc;
  }
  if ((rc = hpclunqchk(fid)) != 0) {
    if (hs_rc_t u = dacundoappend(fid, &first, added); u != 0)
      hslog("hpaddcl: dacundoappend recovery error on %.*s: Reason=%s\n", static_cast<int>(cl.len), cl.name,
            hserrtxt(u));
    (void)DACLOSE(fid);
    return rc;
  }
  if (hs_rc_t c = DACLOSE(fid); c < 0) {
    hslog("hpaddcl: DACLOSE failed on %.*s: Reason=%s\n", static_cast<int>(cl.len), cl.name, hserrtxt(c));
    return c;
  }
  return 0;
}

}  // namespace

void hpaddcl(hp_methcall_t *call) {
  HPDGCB *gcb = call->gcb;
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 40, &body); rc < 0) {
    call->status = rc;
    return;
  }
  const int32_t id = body.i32();
  char field[32];
  body.fixed(field, 32);
  const int32_t listlen = body.i32();
  const char *list = listlen > 0 ? body.bytes(listlen) : nullptr;
  if (body.bad) {
    call->status = HP_RC_NOBODY;
    return;
  }
  hp_clname_t cl;
  cl.len = static_cast<uint16_t>(hptrim(field, 32));
  std::memcpy(cl.name, field, cl.len);
  hp_clchk_t k;
  if (!hpclcheck(call, id, cl, "hp/src/hpaddcl", __LINE__, HP_AUD_CONTROL, HP_RC_CLNOCTL, HP_RC_CLNOCLU, &k)) return;
  hp_clname_t *names = nullptr;
  int32_t count = 0;
  hs_rc_t rc = hpclnames(list, listlen, &names, &count);
  if (rc == 0 && count < 1) rc = HP_RC_CLNOLIST;
  // Every table to add with its own owner; the audit record carries the last one's check.
  hs_rc_t chk = k.chk;
  for (int32_t i = 0; rc == 0 && i < count; ++i) {
    int32_t mask = 0;
    rc = hpclright(k.h, k.user, names[i], HP_AUD_CONTROL, HP_RC_CLNOMEMB, HP_RC_CLNOCTL, &chk, &mask);
  }
  if (rc != 0) {
    hsmemfre(names);
    call->status = rc;
    return;
  }
  hpaudit(k.h, k.key, &k.user, k.owner.b, YADDCL, 4, chk, HP_AUD_CONTROL, k.mask);
  da_lib_t *lib = static_cast<da_lib_t *>(k.h->lib);
  const uint32_t task = hplktask(gcb);
  void *lock = nullptr;
  if (!hpcllock(call, k.h, cl, 3, 0, task, &lock)) {
    hsmemfre(names);
    return;
  }
  std::vector<da_cluent_t> ents(static_cast<size_t>(count));
  int32_t opened = 0;
  for (; rc == 0 && opened < count; ++opened)
    if ((rc = dacluopen(lib, &names[opened], &ents[static_cast<size_t>(opened)], nullptr)) != 0) break;
  bool checkuniq = false;
  if (rc == 0) {
    int32_t done = count;
    rc = dacappend(lib, &cl, ents.data(), &done);
    if (rc < 0) {
      hslog("hpaddcl: dacappend failed on %.*s: Reason=%s\n", static_cast<int>(cl.len), cl.name, hserrtxt(rc));
      if (rc == DA_RC_CLNOTMEM && done >= 0 && done < count && ents[static_cast<size_t>(done)].fid != nullptr)
        call->text = hpclrejtext(rc, names[done], *ents[static_cast<size_t>(done)].fid->hdr);
    } else {
      rc = 0;
      checkuniq = !(ents[0].req.options & 0x80000000u);
    }
  }
  // The entries give back their locks (and the tables the cluster did not take over); the first failing close
  // of a successful append is the status.
  for (int32_t i = 0; i < opened; ++i)
    if (hs_rc_t c = dacluclose(&ents[static_cast<size_t>(i)]); c != 0 && rc == 0) rc = c;
  (void)rlunlkmem(k.h->lib, lock, 0, task);
  if (rc == 0 && checkuniq) rc = checkunique(lib, cl, names[0], count);
  hsmemfre(names);
  if (rc != 0) {
    call->status = rc;
    return;
  }
  if (hs_rc_t s = hprplymsg(gcb, 108, 0, false, nullptr, 0); s != 0) call->status = s;
}
