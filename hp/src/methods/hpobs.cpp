// Deleted-row walks over an open table's delete map (positioning by row number and the record locks of
// delivered row blocks skip deleted rows), the row-block geometry of the data path and the record reader.
#include "hpobs.h"

#include <cstdlib>
#include <cstring>

#include "dabuf.h"
#include "daiocb.h"
#include "daliom.h"
#include "dariom.h"
#include "hslog.h"
#include "hsnls.h"
#include "hsrc.h"

namespace {

da_fid_t *fidof(hp_yoehdl_t *t) { return static_cast<da_fid_t *>(t->table); }

// The delete-map cursor of the handle, opened on first use.
hs_rc_t cursor(hp_yoehdl_t *t, da_delbm_t **out) {
  if (t->delbm == nullptr) {
    da_delbm_t *rd = nullptr;
    hs_rc_t rc = DAGETDELBM(fidof(t), &rd);
    if (rc != 0) return rc;
    t->delbm = rd;
  }
  *out = static_cast<da_delbm_t *>(t->delbm);
  return 0;
}

// Rows per delete block; a table without one has no bitmap anywhere.
int64_t blockrows(hp_yoehdl_t *t) {
  const da_fid_t *f = fidof(t);
  return f->hdr != nullptr ? f->hdr->dmrows : 0;
}

// The bitmap of the block starting after row d: 0 with *bm set, 522 when the block has none, or a failure.
hs_rc_t block(hp_yoehdl_t *t, int64_t b, int64_t d, const uint32_t **bm, int32_t *bytes) {
  if (b <= 0) return DM_RC_NOMAP;
  da_delbm_t *rd = nullptr;
  hs_rc_t rc = cursor(t, &rd);
  if (rc != 0) return rc;
  rc = rd->get(rd, d + 1, bm, bytes);
  if (rc == 0 && *bytes * 8 < b) return HSTRACE(hs_rc(0x80000216));  // a bitmap shorter than its block
  return rc;
}

inline bool isset(const uint32_t *bm, int64_t k) { return (bm[k >> 5] >> (31 - (k & 31))) & 1u; }

// Start of the block of row r.
inline int64_t blockstart(int64_t b, int64_t r) { return b <= 0 ? 0 : b * ((r - 1) / b); }

}  // namespace

hs_rc_t hpobsprev(hp_yoehdl_t *t, int64_t low, int64_t high, int64_t *row) {
  const int64_t b = blockrows(t);
  while (high >= low) {
    const int64_t d = blockstart(b, high);
    const uint32_t *bm = nullptr;
    int32_t bytes = 0;
    hs_rc_t rc = block(t, b, d, &bm, &bytes);
    if (rc == DM_RC_NOMAP) {
      *row = high;
      return 0;
    }
    if (rc != 0) return rc;
    for (int64_t k = high - d - 1; k >= 0; --k) {
      if (d + k + 1 < low) break;
      if (!isset(bm, k)) {
        *row = d + k + 1;
        return 0;
      }
    }
    high = d;
  }
  *row = high;
  return HP_RC_NOROW;
}

hs_rc_t hpobsnext(hp_yoehdl_t *t, int64_t high, int64_t start, int64_t *row) {
  const int64_t b = blockrows(t);
  while (start <= high) {
    const int64_t d = blockstart(b, start);
    const uint32_t *bm = nullptr;
    int32_t bytes = 0;
    hs_rc_t rc = block(t, b, d, &bm, &bytes);
    if (rc == DM_RC_NOMAP) {
      *row = start;
      return 0;
    }
    if (rc != 0) return rc;
    const int64_t end = d + b < high ? d + b : high;  // the last row of the block inside the range
    for (int64_t k = start - d - 1; k <= end - d - 1; ++k) {
      if (!isset(bm, k)) {
        *row = d + k + 1;
        return 0;
      }
    }
    start = end + 1;
  }
  *row = start;
  return HP_RC_NOROW;
}

hs_rc_t hpobsskip(hp_yoehdl_t *t, int64_t rows, int64_t start, int64_t n, int64_t *row) {
  const int64_t b = blockrows(t);
  while (n > 0 && start <= rows) {
    const int64_t d = blockstart(b, start);
    const uint32_t *bm = nullptr;
    int32_t bytes = 0;
    hs_rc_t rc = block(t, b, d, &bm, &bytes);
    if (rc == DM_RC_NOMAP) {
      // Every row from start to the block's end is present; the last block ends with the table (a table
      // without blocks is one block), so rows behind the row count are never counted.
      const int64_t last = b <= 0 || d + b > rows ? rows : d + b;
      const int64_t present = last - start + 1;
      if (n <= present) {
        *row = start + n;
        return 0;
      }
      n -= present;
      start = last + 1;
      continue;
    }
    if (rc != 0) return rc;
    const int64_t end = d + b < rows ? d + b : rows;
    for (int64_t k = start - d - 1; k <= end - d - 1; ++k) {
      ++start;
      if (!isset(bm, k) && --n == 0) {
        *row = start;
        return 0;
      }
    }
  }
  *row = start;
  return n > 0 ? HP_RC_NOROW : 0;
}

hs_rc_t hpisdel(hp_yoehdl_t *t, int64_t row, int32_t *flag) {
  const int64_t b = blockrows(t);
  const int64_t d = blockstart(b, row);
  const uint32_t *bm = nullptr;
  int32_t bytes = 0;
  *flag = 0;
  hs_rc_t rc = block(t, b, d, &bm, &bytes);
  if (rc == DM_RC_NOMAP) return 0;
  if (rc != 0) return rc;
  *flag = isset(bm, row - d - 1) ? 1 : 0;
  return 0;
}

hs_rc_t hpobsclose(hp_yoehdl_t *t) {
  auto *rd = static_cast<da_delbm_t *>(t->delbm);
  if (rd == nullptr) return 0;
  t->delbm = nullptr;
  return rd->free(rd);
}

void hpsetblk(hp_yoehdl_t *t) {
  const da_fid_t *f = fidof(t);
  const int32_t rowlen = static_cast<int32_t>(f->hdr->rowlen);
  const int32_t dlv = t->nkeep > 0 && t->dlvlen > 0 ? t->dlvlen : rowlen;
  t->dlvlen = dlv;
  t->xferrows = dlv > 0 ? t->bufreq / dlv : 0;
  if (t->xferrows < 1) t->xferrows = 1;
  t->xferbytes = t->xferrows * dlv;
  t->blkfactor = t->xferrows;  // the block factor the lock member table's list is sized by
  t->iorows = rowlen > 0 ? f->bufbytes / rowlen : 0;
  if (t->iorows < 1) t->iorows = 1;
  t->iobytes = t->iorows * rowlen;
}

int32_t hpbufrows(hp_yoehdl_t *t, int32_t bytes) {
  const da_fid_t *f = fidof(t);
  const int64_t rowlen = f->hdr->rowlen;
  const int64_t dabuf = f->bufbytes > 0 ? f->bufbytes : 1;
  int64_t want = t->iobytes > bytes ? t->iobytes : bytes;
  int64_t n = want / dabuf;
  if (n < 1) n = 1;
  return rowlen > 0 ? static_cast<int32_t>(n * dabuf / rowlen) : 0;
}

hs_rc_t hprdopen(hp_yoehdl_t *t, uint32_t flags, int32_t rows, hp_reader_t *out) {
  out->iocb = nullptr;
  out->vec = nullptr;
  out->buf = nullptr;
  da_fid_t *f = fidof(t);
  const uint32_t mode = (t->openflags & 0x2000) ? 153 : 25;
  da_iocb_t *cb = nullptr;
  hs_rc_t rc = DAGETIOCB(f, mode, &cb);
  if (rc != 0) return rc;
  // Cursors hand rows back in the table's row length whatever form they are stored in (organisations 1 and 2
  // keep a longer one, which the cursor's own buffer holds): the caller's buffer is sized in rows of it.
  const int32_t len = static_cast<int32_t>(f->hdr->rowlen);
  da_iovec_t *vec = nullptr;
  int32_t size = 0;
  rc = (flags & 1) ? dabufvec(len, rows, 1, 1, &vec, &size) : dabufpairs(len, rows, 1, 1, &vec, &size);
  if (rc == 0) rc = DASETBUF(cb, vec, size);
  if (rc != 0) {
    daxfree(vec);
    DAFREEIOCB(cb);
    return rc;
  }
  out->iocb = cb;
  out->vec = vec;
  out->buf = vec->buf;
  return 0;
}

hs_rc_t hprdclose(hp_reader_t *r) {
  hs_rc_t rc = 0;
  if (r->iocb != nullptr) rc = DAFREEIOCB(r->iocb);
  daxfree(r->vec);
  r->iocb = nullptr;
  r->vec = nullptr;
  r->buf = nullptr;
  return rc;
}

hs_rc_t hpthrnls(hp_yoehdl_t *t, hp_dlvunit_t *u) {
  std::memset(&u->xfer, 0, sizeof u->xfer);
  u->tableenc = nullptr;
  da_fid_t *f = fidof(t);
  const bool kept = t->nkeep > 0 && t->keep != nullptr;
  const int32_t limit = kept ? t->nkeep : f->ncols;
  if (u->ncols < 1 || u->cols == nullptr) return HSTRACE(hs_rc(0x80000220));
  for (int32_t i = 0; i < u->ncols; ++i) {
    const int32_t n = std::abs(u->cols[i]);
    if (n < 1 || n > limit) return HSTRACE(hs_rc(0x80000220));
  }
  // The table's encoding, by its name unless that is blank.
  const char *name = f->hdr->encname;
  int namelen = -1;
  bool blank = true;
  for (int i = 0; i < 32 && blank; ++i) blank = name[i] == ' ' || name[i] == '\0';
  if (blank) {
    name = nullptr;
    namelen = 0;
  }
  hs_rc_t rc = hsnlsgetenc(static_cast<int32_t>(f->hdr->encnum), name, namelen, nullptr, &u->tableenc);
  if (rc != 0) return rc;
  hs_nlsenc_t *target = t->clientenc != nullptr ? t->clientenc : u->tableenc;
  const uint32_t mode = (f->flags & 1) ? 143 : 135;
  const int32_t rowlen = kept && t->dlvlen > 0 ? t->dlvlen : static_cast<int32_t>(f->hdr->rowlen);
  // Rows already transcoded are not transcoded a second time: the record's source is their encoding.
  hs_nlsenc_t *source = u->rowenc != nullptr ? u->rowenc : u->tableenc;
  rc = hsiocbinit(&u->xfer, target, source, nullptr, mode, rowlen, u->ncols);
  for (int32_t i = 0; rc == 0 && i < u->ncols; ++i) {
    const int32_t n = std::abs(u->cols[i]);
    int32_t offset, length, type;
    if (kept) {
      offset = t->keep[n - 1].offset;
      length = t->keep[n - 1].length;
      type = t->keep[n - 1].type;
    } else {
      offset = f->vars[n - 1].npos;
      length = f->vars[n - 1].nlng;
      type = f->vars[n - 1].type;
    }
    rc = u->xfer.addcol(&u->xfer, offset, length, type, u->cols[i] <= 0 ? 1 : 0);
  }
  if (rc == 0) rc = u->xfer.finish(&u->xfer, 0);
  if (rc != 0) hpthrnlsfree(u);
  return rc;
}

void hpthrnlsfree(hp_dlvunit_t *u) {
  if (u->xfer.destroy != nullptr) u->xfer.destroy(&u->xfer);
  std::memset(&u->xfer, 0, sizeof u->xfer);
  if (u->tableenc != nullptr) u->tableenc->release(u->tableenc);
  u->tableenc = nullptr;
}
