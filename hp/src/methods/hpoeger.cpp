// YOEGER: exactly one row by row number inside the reply, with its row number and, when another
// connection holds its record lock, that holder.
#include <cstring>

#include "daiocb.h"
#include "dariom.h"
#include "hphdl.h"
#include "hpmreq.h"
#include "hpobsnav.h"
#include "hpoeopn.h"
#include "hpoepnt.h"
#include "hprdnew.h"
#include "hpsock.h"
#include "hptktrans.h"
#include "hpwire.h"

namespace {

da_fid_t *fid_of(hp_yoehdl_t *t) { return static_cast<da_fid_t *>(t->table); }

// Maps three navigation results to the codes the client knows; the rest, including 0 and the
// HP_ST_LOCKEDBY set further down, pass through unchanged.
hs_rc_t client_status(hs_rc_t nav) {
  switch (nav) {
    case HP_NAV_DELETED: return HP_ST_DELETED;
    case HP_NAV_ABOVE: return HP_ST_ABOVE;
    case HP_NAV_BEFORE: return HP_ST_EXACTBEFORE;
    default: return nav;
  }
}

}  // namespace

void hpoeger(hp_methcall_t *call) {
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 1, &body); rc < 0) {
    call->status = rc;
    return;
  }
  hp_yoehdl_t *t = hpyoeget(call->gcb, body.i32(), "hp/src/hpoeger", __LINE__);
  if (t == nullptr) {
    call->status = HP_RC_BADID;
    return;
  }
  if (hpyoegone(call, t)) return;
  int64_t n = body.i64();
  const int32_t mode = body.i32();
  // One check covers all the reads above, before n and mode are used.
  if (body.bad) {
    call->status = HP_RC_NOBODY;
    return;
  }
  da_fid_t *f = fid_of(t);
  // 1. Navigation inside the observation range.
  const int64_t upper = t->obs_last > 0 ? t->obs_last : f->hdr->rows;
  // n goes in by address, so the row read below is the one navigation leaves there. A negative
  // result ends the request, while a positive one still gets a reply, without a row. With obs_last
  // 0 and 500 rows the upper bound is 500; with obs_last 200 it is 200.
  hs_rc_t nav = hpobsnav(t, upper, mode, &n);
  if (nav < 0) {
    call->status = nav;
    return;
  }
  // 2. The read transcoder.
  if ((t->trnmode & HP_TRN_READ) != 0 && t->trnrd == nullptr) {
    if (hs_rc_t rc = hptrnrdinit(t, &t->trnrd); rc < 0) {
      call->status = rc;
      return;
    }
  }
  // 3. The row.
  int32_t len = 0;
  char holder_a[8] = {}, holder_b[8] = {};
  int32_t holder_conn = 0;
  int64_t obs = 0;
  hp_rdpair_t *p = nullptr;
  if (nav == 0) {
    // The read pair is made on first need and stays in the handle for later requests.
    if (t->rdpair[1] == nullptr) {
      if (hs_rc_t rc = hprdnew(t, 1, HP_RP_NOOBS, &t->rdpair[1]); rc != 0) {
        call->status = rc;
        return;
      }
    }
    p = t->rdpair[1];
    int32_t got = 0;
    const int64_t *nums = nullptr;
    hs_rc_t rc = hprdread(p, n, &got, &nums);
    // Captures by reference, so the same test judges the second read too. A read that lands on
    // another row counts as deleted: asked for 7 and given 8, row 7 is gone.
    auto gone = [&] {
      return rc == DA_RC_ENDTAB || rc == DA_RC_BADPOS || (rc == 0 && (got < 1 || (nums != nullptr && nums[0] != n)));
    };
    if (gone()) {
      nav = HP_NAV_DELETED;
    } else if (rc != 0) {
      call->status = rc;
      return;
    } else {
      if (t->lmt.plm != nullptr && t->lmt.lock != nullptr && t->lmt.query(t, n) == 0) {
        if (t->lmt.unlockset != nullptr) (void)t->lmt.unlockset(t);
        const hs_rc_t l = t->lmt.lock(t, n);
        // A lock held elsewhere is no failure here: the row from the first read still goes out,
        // together with its holder.
        if (l == 883) {
          std::memcpy(holder_a, t->lmt.skiposuser, 8);
          std::memcpy(holder_b, t->lmt.skipuser, 8);
          holder_conn = static_cast<int32_t>(t->lmt.skipconn);
          nav = HP_ST_LOCKEDBY;
        } else if (l != 0) {
          call->status = l;
          return;
        } else {
          t->lk_last_row = n;
          // The lock may have waited for another connection, which changed or deleted the row meanwhile:
          // the row goes out as it stands now that this open holds it.
          rc = hprdread(p, n, &got, &nums);
          if (gone()) {
            // The lock just taken is given back, since no row is delivered for it.
            if (t->lmt.unlock != nullptr) (void)t->lmt.unlock(t, n);
            t->lk_last_row = 0;
            nav = HP_NAV_DELETED;
          } else if (rc != 0) {
            call->status = rc;
            return;
          }
        }
      }
    }
    if (nav == 0 || nav == HP_ST_LOCKEDBY) {
      unsigned char *row = hprdrow(p, 0);
      // Translation waits until after the possible second read, so it works on the bytes that are
      // sent.
      if ((rc = hprdxlate(p, row)) != 0) {
        call->status = rc;
        return;
      }
      hprdput(p, row, p->rows);
      len = hprddlvlen(p);
      obs = n;
    }
  }
  // 4. The reply.
  const int32_t total = 52 + len;
  // 24 bytes precede the row and 28 follow it: with len 100 the total is 152 and the holder starts
  // at 124.
  if (hs_rc_t rc = hpsndneed(call->gcb, total); rc != 0) {
    call->status = rc;
    return;
  }
  char *b = call->gcb->sndbuf;
  std::memset(b, 0, static_cast<size_t>(total));
  hprplyhdr(b, 36, total, client_status(nav));
  hpput32(b + 20, static_cast<uint32_t>(len));
  // p is still null when navigation found no row; len is then 0.
  if (len > 0) std::memcpy(b + 24, p->rows, static_cast<size_t>(len));
  std::memcpy(b + 24 + len, holder_a, 8);
  std::memcpy(b + 32 + len, holder_b, 8);
  hpput32(b + 40 + len, static_cast<uint32_t>(holder_conn));
  // The high half goes first: row 4294967301 is sent as 1 and 5. Without a delivered row both are
  // 0.
  hpput32(b + 44 + len, static_cast<uint32_t>(static_cast<uint64_t>(obs) >> 32));
  hpput32(b + 48 + len, static_cast<uint32_t>(obs));
  hpsnsend(call->gcb, b, total);
}
