// The enciphered-row storage: the stored-row form of single rows (an obfuscation without a key, see
// dacrpio.h) and the cursor of organisation 2 over it.
#include "dacrpio.h"

#include <new>

#include "dariom.h"
#include "hsenc64.h"
#include "hslog.h"

// Moves rows between plain form in the caller's buffer and stored form in the data file, through
// one private buffer per cursor. An open makes the cursor and installs its operations, and a
// buffer must then be set before a read or write is accepted. Each call takes the lock and lets
// daiovframe run the per-element read or write. Reads fetch stored rows and then reveal them,
// while writes obscure first and hand the result to a row writer.
int32_t dacrpstoredlen(int64_t rowlen) {
  if (rowlen < 1 || rowlen >= HS_ENC64_MAXPLAIN) return -1;
  return static_cast<int32_t>(hsenc64len(rowlen));
}

hs_rc_t dacrpobscure(const uint8_t *rows, int32_t n, int32_t rowlen, uint8_t *stored) {
  const int32_t slen = dacrpstoredlen(rowlen);
  if (slen < 0 || n < 0) return HSTRACE(DA_RC_ROWFORM);
  for (int32_t i = 0; i < n; ++i) {
    // The int64_t factor keeps the offset from overflowing: 3,000,000 rows of 1,000 bytes already
    // start beyond the 32-bit range.
    if (hsenc64(rows + int64_t{i} * rowlen, rowlen, stored + int64_t{i} * slen, slen) != slen)
      return HSTRACE(DA_RC_ROWFORM);
  }
  return 0;
}

hs_rc_t dacrpreveal(const uint8_t *stored, int32_t n, int32_t rowlen, uint8_t *rows) {
  const int32_t slen = dacrpstoredlen(rowlen);
  if (slen < 0 || n < 0) return HSTRACE(DA_RC_ROWFORM);
  for (int32_t i = 0; i < n; ++i) {
    // Rows ahead of a failing one are already in the output, so a caller must not use the buffer
    // after an error.
    if (hsdec64(rows + int64_t{i} * rowlen, rowlen, stored + int64_t{i} * slen, slen) != rowlen)
      return HSTRACE(DA_RC_ROWFORM);
  }
  return 0;
}

// ---- the cursor --------------------------------------------------------------------------------------------

namespace {

constexpr hs_rc_t RC_BADARG = hs_rc(0x80000220);
constexpr hs_rc_t RC_NOMEM = hs_rc(0x80000227);

// The cast is unchecked, so these operations may only be installed on cursors that dacrpmake
// created.
da_crpiocb_t *crp(da_iocb_t *cb) { return static_cast<da_crpiocb_t *>(cb); }

// Readers share the file control block's row-I/O lock for a call, writers hold it alone, unless the caller
// holds it already (0x200).
hs_rc_t lock(da_iocb_t *cb, bool exclusive) {
  if (cb->flags & DA_IOF_LOCKED) return 0;
  return daiolock(daiofcb(cb), exclusive) != 0 ? HSTRACE(DA_RC_IOLOCK) : 0;
}
void unlock(da_iocb_t *cb, bool exclusive) {
  if (!(cb->flags & DA_IOF_LOCKED)) daiounlock(daiofcb(cb), exclusive);
}

hs_rc_t read_frame(da_iocb_t *cb, int32_t n, bool positions) {
  // The private buffer stays null until dacrpsetbuf succeeds.
  if (!crp(cb)->stored) return HSTRACE(RC_BADARG);  // DASETBUF first
  hs_rc_t rc = lock(cb, false);
  if (rc != 0) return rc;
  rc = daiovframe(cb, n, positions, false, dacrpread);
  unlock(cb, false);
  return rc;
}
hs_rc_t readseq(da_iocb_t *cb, int32_t n) { return read_frame(cb, n, false); }
hs_rc_t readpos(da_iocb_t *cb, int32_t n) { return read_frame(cb, n, true); }

hs_rc_t writev(da_iocb_t *cb, int32_t n) {
  if (!crp(cb)->stored) return HSTRACE(RC_BADARG);
  hs_rc_t rc = lock(cb, true);
  if (rc != 0) return rc;
  rc = daiovframe(cb, n, true, true, dacrpwrite);
  da_fcb_t *fcb = daiofcb(cb);
  // The flush runs even when a row write failed, and before the exclusive lock is released.
  if (fcb->dirty & 0x2f) {
    hs_rc_t frc = daflfcb(fcb);
    // A flush error becomes the result only if the last element was reached without error;
    // otherwise it goes to laststat, unless that already holds a status.
    if (rc == 0 && cb->lastdone == cb->nvec - 1) rc = frc;
    else if (cb->laststat == 0) cb->laststat = frc;
  }
  unlock(cb, true);
  return rc;
}

hs_rc_t setloc(da_iocb_t *cb, int64_t pos) {
  int64_t row = 0;
  hs_rc_t rc = daiopos(cb, pos, cb->mode != 0, &row);
  if (rc != 0) return rc;
  daiosetrow(cb, row);
  return 0;
}

hs_rc_t freeiocb(da_iocb_t *cb) {
  dacrpdrop(crp(cb));
  return 0;
}

}  // namespace

hs_rc_t dacrpmake(da_fid_t *fid, uint32_t flags, da_crpiocb_t **out) {
  *out = nullptr;
  if (flags & DA_IOF_MAPPED) return HSTRACE(DA_RC_UNSUPP);
  if ((flags & DA_IOF_LOCKED) && fid->mode != 2) return HSTRACE(RC_BADARG);
  const da_dshdr_t &h = fid->fcb->hdr;
  const int32_t slen = dacrpstoredlen(h.rowlen);
  // Both buffers step by this length, so a table with another stored length would be read at the
  // wrong row starts.
  if (slen < 0 || h.storedrowlen != static_cast<uint32_t>(slen)) return HSTRACE(DA_RC_ROWFORM);
  auto *cb = new (std::nothrow) da_crpiocb_t();
  if (cb == nullptr) return HSTRACE(RC_NOMEM);
  daiocbinit(cb, fid, flags);
  cb->storedlen = slen;
  cb->tablebytes = fid->bufbytes;
  // Positioning, reading and writing are left unset here; the opener fills them in, as dacrpopen
  // does.
  cb->freeiocb = freeiocb;
  cb->setbuf = dacrpsetbuf;
  *out = cb;
  return 0;
}

void dacrpdrop(da_crpiocb_t *cb) {
  cb->stored.reset();
  daiocbterm(cb);
  delete cb;
}

hs_rc_t dacrpopen(da_fid_t *fid, uint32_t flags, da_iocb_t **out) {
  *out = nullptr;
  da_crpiocb_t *cb = nullptr;
  hs_rc_t rc = dacrpmake(fid, flags, &cb);
  if (rc != 0) return rc;
  cb->setloc = setloc;
  cb->readv = (cb->flags & DA_IOF_SEQ) ? readseq : readpos;
  cb->writev = fid->fcb->mode != 0 ? writev : daunsupp;
  *out = cb;
  return 0;
}

hs_rc_t dacrpsetbuf(da_iocb_t *cb, da_iovec_t *vec, int32_t bytes) {
  da_crpiocb_t *c = crp(cb);
  const int32_t rowlen = daiorowlen(cb);
  if (c->tablebytes <= 0 || bytes <= 0 || rowlen <= 0) return HSTRACE(RC_BADARG);
  // With 100-byte rows, 1,000 bytes give 10 rows and 1,050 are refused; block positioning tests
  // against the table's transfer size instead.
  if ((cb->flags & DA_IOF_BLKPOS) ? bytes % c->tablebytes != 0 : bytes % rowlen != 0) return HSTRACE(RC_BADARG);
  const int32_t rows = bytes / rowlen;
  std::unique_ptr<uint8_t[]> stored(new (std::nothrow) uint8_t[static_cast<size_t>(rows) * c->storedlen]);
  if (!stored) return HSTRACE(RC_NOMEM);
  // Nothing in the cursor changes before this point, so a refused call leaves the earlier buffer
  // usable.
  c->stored = std::move(stored);
  c->pel = da_iovec_t{};
  c->pel.buf = c->stored.get();
  cb->vec = vec;
  cb->bufbytes = bytes;
  cb->rowsperbuf = rows;
  return 0;
}

hs_rc_t dacrpread(da_iocb_t *cb, da_iovec_t *el) {
  da_crpiocb_t *c = crp(cb);
  da_iovec_t &p = c->pel;
  p.buf = c->stored.get();
  // Row numbers go straight to the caller's array; only row data passes through the private
  // buffer.
  p.rownums = el->rownums;
  p.count = 0;
  p.pos = -1;
  // The count stays 0 until the rows are revealed, so a failed read reports none.
  el->count = 0;
  const bool skip = daiodeleted(cb) > 0 && !(cb->flags & DA_IOF_ALLROWS);
  hs_rc_t rc = skip ? dadmread(cb, &p) : dardrows(cb, &p);
  if (rc != 0) return rc;
  if (p.count > 0 && (rc = dacrpreveal(c->stored.get(), p.count, daiorowlen(cb), static_cast<uint8_t *>(el->buf))) != 0)
    return rc;
  el->count = p.count;
  return 0;
}

hs_rc_t dacrpwrite(da_iocb_t *cb, da_iovec_t *el) {
  da_crpiocb_t *c = crp(cb);
  // The private buffer holds rowsperbuf stored rows, and a larger count would write past its end.
  if (el->count < 0 || el->count > cb->rowsperbuf) return HSTRACE(RC_BADARG);
  hs_rc_t rc = dacrpobscure(static_cast<const uint8_t *>(el->buf), el->count, daiorowlen(cb), c->stored.get());
  if (rc != 0) return rc;
  // Takes the caller's element because the private one holds converted bytes; a failure here
  // returns before the rows are written.
  if ((daiofcb(cb)->hdr.flags & DA_HF_MINMAX) && (rc = daiominmax(cb, el)) != 0) return rc;
  da_iovec_t &p = c->pel;
  p.buf = c->stored.get();
  p.rownums = el->rownums;
  p.count = el->count;
  p.pos = -1;
  const da_ioelem_t wr = daiodeleted(cb) > 0 ? dadmrewrite : dawrrows;
  // With a partition size the request writer splits the element at partition ends and starts each new
  // partition file, as for plain rows.
  const da_dshdr_t &h = daiofcb(cb)->hdr;
  if (h.org == 2 && h.partsize > 0) {
    cb->wrelem = wr;
    return dawrreq(cb, &p);
  }
  return wr(cb, &p);
}
