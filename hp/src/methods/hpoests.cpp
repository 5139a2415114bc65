// Status, force and load preparation of an open table (see hpoests.h).
#include "hpoests.h"

#include <cstring>

#include "dacdfgrid.h"
#include "dafidops.h"
#include "dafprim.h"
#include "damdf.h"
#include "dariom.h"
#include "hpfryoe.h"
#include "hpgetstart.h"
#include "hphdl.h"
#include "hpixh.h"
#include "hpmreq.h"
#include "hpobs.h"
#include "hpoeopn.h"
#include "hpsock.h"
#include "hptktrans.h"
#include "hpwire.h"
#include "rllwrap.h"
#include "hsmempool.h"

namespace {

constexpr uint32_t kCountsReused = 0x10000;  // header flag: the force answers rows + reused rows

da_fid_t *fid_of(hp_yoehdl_t *t) { return static_cast<da_fid_t *>(t->table); }

void put64(char *p, int64_t v) {
  hpput32(p, static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32));
  hpput32(p + 4, static_cast<uint32_t>(v));
}

// Reads the handle ID of the request: the handle, or null with the call's status set.
hp_yoehdl_t *handle_of(hp_methcall_t *call, const char *file, int line, hp_body_t *body) {
  if (hs_rc_t rc = hpgetbody(call, 1, body); rc < 0) {
    call->status = rc;
    return nullptr;
  }
  hp_yoehdl_t *t = hpyoeget(call->gcb, body->i32(), file, line);
  if (t == nullptr) call->status = HP_RC_BADID;
  else if (hpyoegone(call, t)) return nullptr;
  return t;
}

}  // namespace

void hpoests(hp_methcall_t *call) {
  hp_body_t body(nullptr, 0);
  hp_yoehdl_t *t = handle_of(call, "hp/src/hpoests", __LINE__, &body);
  if (t == nullptr) return;
  // 1. Delivery ends and the data path closes.
  (void)hpstopdp(t, HP_SD_CLOSESOCK);
  // 2. Pending conditions move into the state.
  if (t->pending[0] != 0) t->state |= HP_OS_DAMAGED;
  if (t->pending[1] != 0) t->state |= HP_OS_CHANGED;
  t->pending[0] = t->pending[1] = 0;
  // 3. The last status, its text and the row count.
  const hs_rc_t last = t->last_status.load();
  char rows[8];
  put64(rows, fid_of(t)->hdr->rows);
  (void)hprplymsg(call->gcb, 12, last, last != 0, rows, 8);
}

void hpoefor(hp_methcall_t *call) {
  hp_body_t body(nullptr, 0);
  hp_yoehdl_t *t = handle_of(call, "hp/src/hpoefor", __LINE__, &body);
  if (t == nullptr) return;
  const int64_t count = body.i64();
  const int32_t mode = body.i32();
  if (body.bad) {
    call->status = HP_RC_NOBODY;
    return;
  }
  da_fid_t *fid = fid_of(t);
  // 1. The grid membership mode, in place of the force: in the record-level proxy through the table
  // wrapper's force slot (which holds the member's access lock around it), else a cluster refreshes its
  // counts and any other table sets its header.
  if (mode == DA_GRID_JOIN || mode == DA_GRID_LEAVE) {
    hs_rc_t rc;
    if (fid->ops == &rl_fidops) rc = DAFLUSH(fid, static_cast<uint32_t>(mode));
    else if (fid->cfcb != nullptr) rc = RefreshGridCounts(fid, mode);
    else rc = dasetgrid(fid, mode);
    if (rc != 0) {
      call->status = rc;
      return;
    }
    char extra[8];
    put64(extra, fid->hdr->rows);
    (void)hprplymsg(call->gcb, 13, 0, false, extra, 8);
    return;
  }
  // 2. Delivery stops (the data path stays), the indexes and the header go to disk.
  (void)hpstopdp(t, 0);
  hs_rc_t rc = 0;
  if (t->indexes != nullptr) {
    if (const hs_rc_t f = hpflixs(t, 0xFFFFFFFFu, nullptr); f < 0) rc = f;
  }
  if (rc == 0) {
    if (fid->hdr->rowlen == 0) {
      // A count below zero is refused before it reaches the header: table storage opens no table that
      // counts rows below zero.
      if (count < 0) {
        call->status = DA_RC_BADARG;
        return;
      }
      fid->hdr->rows = count;
      rc = DAFLUSH(fid, 1);
    } else {
      rc = DAFLUSH(fid, 0);
    }
  }
  if (rc < 0) {
    call->status = rc;
    return;
  }
  // A table whose header carries flag 0x10000 answers its row count with the header's reused-row counter
  // added.
  int64_t rows = fid->hdr->rows;
  if ((fid->hdr->flags & kCountsReused) != 0) rows += static_cast<int64_t>(fid->hdr->reuse);
  char extra[12];
  put64(extra, rows);
  (void)hprplymsg(call->gcb, 13, rc, false, extra, 8);
}

void hpoeloa(hp_methcall_t *call) {
  hp_body_t body(nullptr, 0);
  hp_yoehdl_t *t = handle_of(call, "hp/src/hpoeloa", __LINE__, &body);
  if (t == nullptr) return;
  da_fid_t *fid = fid_of(t);
  // 1. Block geometry.
  if (fid->hdr->rowlen > 0 && t->xferrows <= 0) hpsetblk(t);
  // 2. The write transcoder.
  hs_rc_t rc = 0;
  hptrnmode(t);
  if ((t->state & HP_OS_OWNENC) == 0 && (t->trnmode & HP_TRN_WRITE) != 0 && t->trnwr == nullptr) {
    if ((rc = hptrnwrinit(t, &t->trnwr)) < 0) {
      call->status = rc;
      return;
    }
  }
  // 3. Rows per block and the row length, without a message length word (28 bytes in all).
  if (hs_rc_t s = hpsndneed(call->gcb, 28); s != 0) {
    call->status = s;
    return;
  }
  char *b = call->gcb->sndbuf;
  hprplyhdr(b, 10, 28, rc);
  hpput32(b + 20, static_cast<uint32_t>(t->xferrows));
  hpput32(b + 24, fid->hdr->rowlen);
  hpsnsend(call->gcb, b, 28);
}
