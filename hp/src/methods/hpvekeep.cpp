// Kept columns of an open table (YVEKEEP): the columns, with their offsets in the delivered row, that row
// delivery and the row reads send instead of whole rows.
#include <cstring>

#include "dariom.h"
#include "daliom.h"
#include "hpfryoe.h"
#include "hpmreq.h"
#include "hpobs.h"
#include "hpoeopn.h"
#include "hprdfree.h"
#include "hpsock.h"
#include "hptktrans.h"
#include "hpwire.h"
#include "hslog.h"
#include "hsmempool.h"

namespace {

void reply98(HPDGCB *gcb, int32_t a, int32_t b) {
  char r[28];
  hprplyhdr(r, 98, 28, 0);
  hpput32(r + 20, static_cast<uint32_t>(a));
  hpput32(r + 24, static_cast<uint32_t>(b));
  hpsnsend(gcb, r, 28);
}

}  // namespace

void hpvekeep(hp_methcall_t *call) {
  HPDGCB *gcb = call->gcb;
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 12, &body); rc != 0) {
    call->status = rc;
    return;
  }
  const int32_t id = body.i32();
  const int32_t n = body.i32();
  const int32_t withlist = body.i32();
  hp_yoehdl_t *t = hpyoeget(gcb, id, "hp/src/hpvekeep", __LINE__);
  if (t == nullptr) {
    call->status = HP_RC_BADID;
    return;
  }
  if (hpyoegone(call, t)) return;
  if (gcb->keepallow == 0) {
    reply98(gcb, -1, -1);
    return;
  }
  auto *fid = static_cast<da_fid_t *>(t->table);
  if (fid == nullptr) {
    call->status = HP_RC_BADID;
    return;
  }
  // The whole list is checked before the old one goes: a refused request leaves the kept columns as they were.
  hp_keepcol_t *list = nullptr;
  int32_t kept = 0;
  if (withlist != 0 && n > 0) {
    // At most one entry per column, and every entry inside the body.
    if (n > fid->ncols || int64_t{n} * 8 > body.len - body.pos) {
      hslog("Assertion failed: %s/%d\n", "hp/src/hpvekeep", __LINE__);
      call->status = HP_RC_BADID;
      return;
    }
    list = static_cast<hp_keepcol_t *>(hsmemcal(static_cast<size_t>(n), sizeof(hp_keepcol_t)));
    if (list == nullptr) {
      call->status = HP_RC_NOMEMH;
      return;
    }
    for (int32_t i = 0; i < n; ++i) {
      int32_t e[2];
      std::memcpy(e, body.bytes(8), 8);  // the server's byte order
      const int32_t off = e[0], col = e[1];
      if (col < 1 || col > fid->ncols || fid->vars[col - 1].nvar0 != col || off < kept) {
        hslog("Assertion failed: %s/%d\n", "hp/src/hpvekeep", __LINE__);
        hsmemfre(list);
        call->status = HP_RC_BADID;
        return;
      }
      const da_namestr_t &v = fid->vars[col - 1];
      list[i] = hp_keepcol_t{col, off, v.type, v.nlng};
      // A delivered row carries its 8-byte row number behind the kept row: both fit a 32-bit length.
      if (int64_t{off} + v.nlng > 0x7fffffff - 8) {
        hsmemfre(list);
        call->status = HP_RC_BADID;
        return;
      }
      kept = off + v.nlng;
    }
  }
  (void)hpfrkeep(t);
  if (list != nullptr) {
    t->keep = list;
    t->nkeep = n;
    t->dlvlen = kept;
  } else {
    t->dlvlen = static_cast<int32_t>(fid->hdr->rowlen);
  }
  // The transcoding mode is decided again for the new list, also when the old one left no character column
  // to transcode on read: the new list or the whole row may hold one again. An open that switched
  // transcoding off keeps it off, and one whose encodings agree decides none again.
  if (t->trnmode != HP_TRN_OFF) hptrnmode(t);
  // A read transcoder made for the rows of the old list converts at the new list's places from now on.
  (void)hptrnrdkeep(t);
  if (fid->hdr->rowlen > 0) hpsetblk(t);
  // The row readers of the reads by row number were sized for the rows of the old list and gather its
  // columns: they are made again, for the new rows, by the next read.
  for (hp_rdpair_t *&p : t->rdpair) {
    hprdfree(p);
    p = nullptr;
  }
  reply98(gcb, t->dlvlen, t->xferrows);
}
