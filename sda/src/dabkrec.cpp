// The table's backup record in its own metadata record: read and store.
#include "dabkrec.h"

#include <cstring>

#include "damdf.h"
#include "dapub.h"
#include "dariom.h"
#include "hslog.h"

namespace {
void encode(const bk_tblbk_t &r, uint8_t *p) {
  // Clearing the whole body first gives bytes 4-7 and 36-39, which no field covers, a fixed zero
  // value in the stored record.
  std::memset(p, 0, DA_BKREC_BODY);
  dale_put32(p, static_cast<uint32_t>(r.seq));
  dale_putdbl(p + 8, r.last);
  dale_putdbl(p + 16, r.lastmod);
  dale_putdbl(p + 24, r.lastfull);
  dale_put32(p + 32, static_cast<uint32_t>(r.count));
}

// Mirrors encode offset for offset, so a change to the layout has to be made in both.
void decode(const uint8_t *p, bk_tblbk_t *r) {
  r->seq = static_cast<int32_t>(dale_get32(p));
  r->last = dale_getdbl(p + 8);
  r->lastmod = dale_getdbl(p + 16);
  r->lastfull = dale_getdbl(p + 24);
  r->count = static_cast<int32_t>(dale_get32(p + 32));
}
}  // namespace

bool dahasbkrec(const da_fid_t *fid) {
  return fid != nullptr && fid->hdr != nullptr && (fid->hdr->flags & DA_HF_SORT) != 0;
}

hs_rc_t dagetbkrec(const da_fid_t *fid, bk_tblbk_t *out) {
  *out = bk_tblbk_t{};
  if (fid == nullptr || fid->hdr == nullptr) return DA_RC_CLOSED;
  if (fid->fcb == nullptr) return HSTRACE(DA_RC_UNSUPP);
  if (!dahasbkrec(fid)) return HSTRACE(DA_RC_NOBKREC);
  const da_fcb_t *f = fid->fcb;
  const int64_t off = f->dsfhead.slot[DA_SLOT_BKREC];
  // A negative slot means nothing was stored yet: the caller gets status 0 and the zeros set on
  // entry, not an error.
  if (off < 0) return 0;
  uint8_t rec[DA_BKREC_LEN], body[DA_BKREC_BODY];
  hs_rc_t rc = damdfrd(f->mdf, rec, DA_BKREC_LEN, off);
  // The body is unpacked only after a good read, and out is filled only after both steps succeed,
  // so a failing status leaves the record all zeros.
  if (rc == 0) rc = body_decode(rec, DA_BKREC_LEN, DA_BKREC_BODY, body);
  if (rc != 0) return rc;
  decode(body, out);
  return 0;
}

hs_rc_t dasetbkrec(da_fid_t *fid, const bk_tblbk_t *rec) {
  if (fid == nullptr || fid->hdr == nullptr) return DA_RC_CLOSED;
  if (fid->fcb == nullptr || fid->mode == 0) return HSTRACE(DA_RC_UNSUPP);
  if (!dahasbkrec(fid)) return HSTRACE(DA_RC_NOBKREC);
  da_fcb_t *f = fid->fcb;
  uint8_t body[DA_BKREC_BODY], out[DA_BKREC_LEN];
  encode(*rec, body);
  body_encode(body, DA_BKREC_BODY, out);
  int64_t off = f->dsfhead.slot[DA_SLOT_BKREC];
  // An existing record keeps its offset and length, so the directory still points at it and needs
  // no rewrite.
  if (off >= 0) return damdfwr(f->mdf, out, DA_BKREC_LEN, &off);
  // First store: append the record, then enter it in the directory; a failed directory write leaves the
  // appended bytes unreferenced and the table as it was.
  hs_rc_t rc = damdfwr(f->mdf, out, DA_BKREC_LEN, &off);
  if (rc != 0) return rc;
  f->dsfhead.slot[DA_SLOT_BKREC] = off;
  // dawrdir works from the control block, so the slot is set before the call. Putting -1 back on
  // failure makes the next dasetbkrec append and enter the record again, instead of rewriting in
  // place a record the stored directory was not updated for.
  if ((rc = dawrdir(f)) != 0) f->dsfhead.slot[DA_SLOT_BKREC] = -1;
  return rc;
}
