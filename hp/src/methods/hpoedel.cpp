// hpoedel (method 34): one row deleted under the table's update share, then its keys removed from every
// index. The keys go only once the row is gone: a row whose delete fails keeps every key, so a live row is
// never left unreachable through its indexes.
#include "hpoedel.h"

#include <cstring>
#include <vector>

#include "dafidops.h"
#include "daiocb.h"
#include "daiom.h"
#include "dariom.h"
#include "hpbkcols.h"
#include "hphdl.h"
#include "hpixh.h"
#include "hpmreq.h"
#include "hpobs.h"
#include "hpoeopn.h"
#include "hpoeupd.h"
#include "hpsock.h"
#include "hpwire.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "ixfault.h"
#include "ixfile.h"

namespace {

da_fid_t *fid_of(hp_yoehdl_t *t) { return static_cast<da_fid_t *>(t->table); }

// The first failure becomes the reason; every failure counts.
struct Errors {
  int n = 0;
  hs_rc_t reason = 0;
  void add(hs_rc_t rc) {
    ++n;
    if (reason == 0) reason = rc;
  }
};

}  // namespace

void hpoedel(hp_methcall_t *call) {
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 1, &body); rc < 0) {
    call->status = rc;
    return;
  }
  hp_yoehdl_t *t = hpyoeget(call->gcb, body.i32(), "hp/src/hpoedel", __LINE__);
  if (t == nullptr) {
    call->status = HP_RC_BADID;
    return;
  }
  if (hpyoegone(call, t)) return;
  const int64_t row = body.i64();
  if (body.bad) {
    call->status = HP_RC_NOBODY;
    return;
  }
  // 2. An open whose indexes are in doubt changes nothing more.
  if (t->state & HP_OS_DAMAGED) {
    call->status = HP_RC_HDLDAMAGED;
    call->status2 = t->msg_arg;
    return;
  }
  // 3. The row cursor and the index handles.
  if (hs_rc_t rc = hpchgready(t); rc != 0) {
    call->status = HP_RC_CHGFAIL;
    call->status2 = rc;
    return;
  }
  da_fid_t *f = fid_of(t);
  // 4. The update share.
  if (f->share_ok) {
    if (hs_rc_t rc = DASETSHARE(f, DA_SHRUPDATE); rc != 0) {
      (void)DASETSHARE(f, DA_SHRCLEAR);
      call->status = rc;
      call->status2 = rc;
      return;
    }
  }
  auto drop = [f] {
    if (f->share_ok) (void)DASETSHARE(f, DA_SHRCLEAR);
  };
  // 5. Record-level locking: only a row the client holds.
  if (t->lmt.plm != nullptr && t->lmt.query(t, row) == 0) {
    drop();
    call->status = HP_RC_ROWUNLOCKED;
    return;
  }
  Errors err;
  hp_reader_t *r = t->reader;
  // 6. The row's image, from which the keys are built.
  if (hs_rc_t rrc = hprowread(t, r, row); rrc != 0) {
    err.add(rrc);
  } else {
    // 7. The row goes first; its keys only once it is gone.
    hs_rc_t rc = 0;
    if (!ixfaultchk("DADELOBS", t->name, t->namelen, &rc)) rc = DADELOBS(f, row);
    if (rc != 0) {
      hslog("Unable to delete obs: Member=%.*s Obs=%lld Reason=%s\n", static_cast<int>(t->namelen), t->name,
            static_cast<long long>(row), hserrtxt(rc));
      err.add(rc);
    } else {
      uint8_t *img = hprowimg(r);
      // 8. Every index gives up the row's key.
      for (hp_ixhdl_t *h = t->indexes; h != nullptr; h = h->next) {
        if (h->upd == nullptr) continue;
        h->status = h->upd->IXDELETE(h->upd, img, row);
        if (h->status != 0) {
          hslog("Unable to delete obs: Member=%.*s Index=%.*s Obs=%lld Reason=%s\n", static_cast<int>(t->namelen),
                t->name, static_cast<int>(h->namelen), h->name, static_cast<long long>(row), hserrtxt(h->status));
          err.add(h->status);
          continue;
        }
        if (f->share_ok) {
          // Opens sharing the table see the change at once.
          const hs_rc_t frc = h->upd->IXFLUSH(h->upd, h->ixflags & 0x260);
          if (frc < 0) {
            hslog("hpdeleterow: IXFLUSH failed Member=%.*s Index=%.*s Reason=%s\n", static_cast<int>(t->namelen),
                  t->name, static_cast<int>(h->namelen), h->name, hserrtxt(frc));
            h->flags |= HP_IXH_PENDING;
          }
        } else {
          h->flags |= HP_IXH_PENDING;
        }
      }
      // 9. The change-tracking columns of the deleted row, written over the deleted row itself.
      if (hphasbkcols(f)) {
        (void)hpaddcols(t, 2, row, img, 1);
        if (hs_rc_t wrc = hprowwrite(t, r, row, DA_IOF_NODMCHK); wrc != 0) err.add(wrc);
      }
      if (t->lmt.plm != nullptr) {
        if (hs_rc_t urc = t->lmt.unlock(t, row); urc != 0) err.add(urc);
      }
    }
  }
  // 10. The share goes; any error is the request's failure with the first one as reason.
  drop();
  if (err.n > 0) {
    call->status = HP_RC_CHGFAIL;
    call->status2 = err.reason;
    return;
  }
  if (hs_rc_t s = hpsndneed(call->gcb, 20); s != 0) {
    call->status = s;
    return;
  }
  char *b = call->gcb->sndbuf;
  hprplyhdr(b, 34, 20, 0);
  hpsnsend(call->gcb, b, 20);
}
