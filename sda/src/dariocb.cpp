// The record cursor of plain-row tables (organisation 0 without block layout): row n lies at byte
// (n - 1) x row length of the data file. Its per-element reader and writer, the request writer that splits
// writes at partition ends and fills runs of deleted rows, and the read, append and update frames.
#include <algorithm>
#include <climits>
#include <new>

#include "daiocb.h"
#include "dafprim.h"
#include "dariom.h"
#include "hserrtxt.h"
#include "hslog.h"

namespace {

bool partitioned(const da_iocb_t *cb) { return daiofcb(cb)->hdr.partsize > 0; }

int64_t rows_per_part(const da_iocb_t *cb) { return dariorpp(daiofcb(cb)->hdr); }

bool skip_deleted(const da_iocb_t *cb) { return daiodeleted(cb) > 0 && !(cb->flags & DA_IOF_ALLROWS); }

void choose_reader(da_iocb_t *cb) { cb->rdelem = skip_deleted(cb) ? dadmread : dardrows; }

// The writer of update frames: rows of a table with deleted rows are checked to be live first.
da_ioelem_t update_writer(const da_iocb_t *cb) {
  return (daiodeleted(cb) == 0 || (cb->flags & DA_IOF_NODMCHK)) ? dawrrows : dadmrewrite;
}

// ---- read frames ---------------------------------------------------------------------------------------

hs_rc_t read_elem(da_iocb_t *cb, da_iovec_t *el) { return cb->rdelem(cb, el); }

// Column statistics of the rows a sequential read returned: only on opens that may write them.
hs_rc_t read_stats(da_iocb_t *cb, int32_t n) {
  const da_dshdr_t &h = daiofcb(cb)->hdr;
  if (cb->mode == 0 || (h.flags & (DA_HF_MINMAX | DA_HF_MINMAXRD)) != (DA_HF_MINMAX | DA_HF_MINMAXRD)) return 0;
  for (int32_t i = 0; i < n && i <= cb->lastdone; ++i) {
    hs_rc_t rc = daiominmax(cb, &cb->vec[i]);
    if (rc != 0) return rc;
  }
  return 0;
}

hs_rc_t read_frame(da_iocb_t *cb, int32_t n, bool positions) {
  da_fcb_t *f = daiofcb(cb);
  hs_rc_t rc = daiolock(f, false);
  if (rc != 0) return rc;
  choose_reader(cb);
  rc = daiovframe(cb, n, positions, false, read_elem);
  if (rc == 0 && !positions) {
    const bool stats = cb->mode != 0 && (f->hdr.flags & DA_HF_MINMAXRD);
    daiounlock(f, false);
    if (!stats) return 0;
    // The statistics change the table's column records: taken under the exclusive lock.
    if ((rc = daiolock(f, true)) != 0) return rc;
    rc = read_stats(cb, n);
    daiounlock(f, true);
    return rc;
  }
  daiounlock(f, false);
  return rc;
}

hs_rc_t dareadseq(da_iocb_t *cb, int32_t n) { return read_frame(cb, n, false); }
hs_rc_t dareadpos(da_iocb_t *cb, int32_t n) { return read_frame(cb, n, true); }

// ---- write frames --------------------------------------------------------------------------------------

// An element holds at most the rows of the buffer given to DASETBUF: a larger count would write whatever
// memory follows the caller's rows.
bool bad_count(const da_iocb_t *cb, const da_iovec_t *el) { return el->count < 0 || el->count > cb->rowsperbuf; }

// Every element written widens the column statistics first, so a row can never be stored outside them.
hs_rc_t append_elem(da_iocb_t *cb, da_iovec_t *el) {
  if (bad_count(cb, el)) return HSTRACE(DA_RC_BADARG);
  hs_rc_t rc = daiominmax(cb, el);
  return rc != 0 ? rc : dawrrows(cb, el);
}
hs_rc_t append_elem_p(da_iocb_t *cb, da_iovec_t *el) {
  if (bad_count(cb, el)) return HSTRACE(DA_RC_BADARG);
  hs_rc_t rc = daiominmax(cb, el);
  return rc != 0 ? rc : dawrreq(cb, el);
}
hs_rc_t update_elem(da_iocb_t *cb, da_iovec_t *el) {
  if (bad_count(cb, el)) return HSTRACE(DA_RC_BADARG);
  hs_rc_t rc = daiominmax(cb, el);
  if (rc != 0) return rc;
  // In a run of reused deleted rows the request writer splits the element at the run's end.
  return (cb->flags & DA_IOF_INREUSE) ? dawrreq(cb, el) : cb->wrelem(cb, el);
}
hs_rc_t update_elem_p(da_iocb_t *cb, da_iovec_t *el) {
  if (bad_count(cb, el)) return HSTRACE(DA_RC_BADARG);
  hs_rc_t rc = daiominmax(cb, el);
  return rc != 0 ? rc : dawrreq(cb, el);
}

// Appends (open modes 1, 3, 4): every call writes after the last row. The exclusive lock makes appends of
// several cursors of one table follow each other instead of writing over each other.
hs_rc_t append_frame(da_iocb_t *cb, int32_t n) {
  da_fcb_t *f = daiofcb(cb);
  hs_rc_t rc = daiolock(f, true);
  if (rc != 0) return rc;
  daiosetrow(cb, f->hdr.rows + 1);
  rc = daiovframe(cb, n, false, true, partitioned(cb) ? append_elem_p : append_elem);
  daiounlock(f, true);
  return rc;
}

// Updates (open mode 2): rows are rewritten in place or appended at row count + 1.
hs_rc_t update_frame(da_iocb_t *cb, int32_t n) {
  da_fcb_t *f = daiofcb(cb);
  const bool own = !(cb->flags & DA_IOF_LOCKED);
  hs_rc_t rc = own ? daiolock(f, true) : 0;
  if (rc != 0) return rc;
  if (!(cb->flags & DA_IOF_INREUSE)) cb->wrelem = update_writer(cb);
  rc = daiovframe(cb, n, true, true, partitioned(cb) ? update_elem_p : update_elem);
  if (own) {
    if ((f->dirty & 0x2f) && cb->laststat != DA_RC_BADPOS) {
      hs_rc_t frc = daflfcb(f);
      if (rc == 0 && cb->laststat == 0) rc = frc;
    }
    daiounlock(f, true);
  }
  return rc;
}

// Enters the first run of deleted rows, if any, for writes at the end (reuse of deleted space).
hs_rc_t enter_reuse(da_iocb_t *cb) {
  da_fcb_t *f = daiofcb(cb);
  int64_t first = 0, count = 0;
  hs_rc_t rc = dadmfirst(&f->dmhost, f->dmap, &first, &count);
  if (rc != 0) return rc;
  if (count > 0) {
    if (!(cb->flags & DA_IOF_INREUSE)) cb->savedwr = cb->wrelem != nullptr ? cb->wrelem : dawrrows;
    daiosetrow(cb, first);
    cb->reuse = static_cast<int32_t>(std::min<int64_t>(count, INT32_MAX));
    cb->flags |= DA_IOF_INREUSE;
    cb->wrelem = dadmwrite;
  } else {
    daiosetrow(cb, f->hdr.rows + 1);
    if (cb->flags & DA_IOF_INREUSE) cb->wrelem = cb->savedwr;
    cb->flags &= ~DA_IOF_INREUSE;
    cb->reuse = 0;
  }
  return 0;
}

// A mapped cursor: its map table (one entry per partition of the data file when opened) takes the place of
// the caller's transfer vector. Entry: buf = address of the entry's first row, count = rows mapped, pos =
// first row; cb->nvec holds the entries the last positioning filled.
struct da_mapiocb_t : da_iocb_t {
  int32_t nmap = 0;
};

// Unmaps the entries the last positioning filled; stops at the first failure (the entries not yet released
// stay in the table, so a later call can try again).
hs_rc_t unmap_entries(da_iocb_t *cb) {
  da_fcb_t *f = daiofcb(cb);
  const int64_t L = daiostride(cb);
  for (int32_t i = 0; i < cb->nvec; ++i) {
    da_iovec_t &e = cb->vec[i];
    if (e.buf == nullptr) continue;
    hs_rc_t rc = daunmapp(f->dpf, e.buf, (e.pos - 1) * L, static_cast<int64_t>(e.count) * L);
    if (rc != 0) return rc;
    e.buf = nullptr;
    e.count = 0;
  }
  cb->nvec = 0;
  return 0;
}

hs_rc_t free_cursor(da_iocb_t *cb) {
  hs_rc_t rc = 0;
  if (cb->flags & DA_IOF_MAPPED) {
    da_mapiocb_t *mc = static_cast<da_mapiocb_t *>(cb);
    if (mc->vec != nullptr && (rc = unmap_entries(mc)) != 0)
      hslog("darfioc: UnmapIocb failed: Table=%s Reason=%s\n", daiofcb(cb)->lname.c_str(), hserrtxt(rc));
    delete[] mc->vec;
    mc->vec = nullptr;
    daiocbterm(mc);
    delete mc;
    return rc;
  }
  daiocbterm(cb);
  delete cb;
  return 0;
}

}  // namespace

// ---- per-element routines ------------------------------------------------------------------------------

int64_t dariorpp(const da_dshdr_t &h) {
  if (h.partsize <= 0) return 0;
  if (h.rowsperpart > 0) return h.rowsperpart;
  const int64_t L = h.org == 1 || h.org == 2 ? h.storedrowlen : h.rowlen;
  return L > 0 ? std::max<int64_t>(h.partsize / L, 1) : 0;
}

hs_rc_t dardrows(da_iocb_t *cb, da_iovec_t *el) {
  el->count = 0;
  if (cb->rowsperbuf < 1) return HSTRACE(DA_RC_BADARG);
  const int64_t rows = daiorows(cb), L = daiostride(cb);
  if (cb->currow > rows) return DA_RC_ENDTAB;
  int64_t n = std::min<int64_t>(cb->rowsperbuf, rows - cb->currow + 1);
  if (n * L > INT32_MAX) n = INT32_MAX / L;
  da_fcb_t *f = daiofcb(cb);
  int32_t got = 0;
  hs_rc_t rc = DA_RC_UNSUPP;
  if ((cb->flags & DA_IOF_MAPREAD) && n * L <= DA_MAPREAD_MAX)
    rc = damapread(f->dpf, el->buf, static_cast<int32_t>(n * L), (cb->currow - 1) * L, rows * L, &got);
  if (rc == DA_RC_UNSUPP)
    rc = f->dpf->ops.read(f->dpf, el->buf, static_cast<int32_t>(n * L), (cb->currow - 1) * L, &got);
  if (rc != 0 && rc != DA_RC_ENDTAB) return rc;
  const int64_t k = got / L;
  // The row count promises the row at the current position: a data file that ends before it was cut.
  if (k == 0) return HSTRACE(DA_RC_INTERNAL);
  if (el->rownums != nullptr)
    for (int64_t i = 0; i < k; ++i) el->rownums[i] = cb->currow + i;
  el->count = static_cast<int32_t>(k);
  daiosetrow(cb, cb->currow + k);
  return 0;
}

hs_rc_t dariview(da_iocb_t *cb, int64_t row, int32_t n, const uint8_t **rows, int32_t *got) {
  *rows = nullptr;
  *got = 0;
  if ((cb->flags & DA_IOF_MAPREAD) == 0 || cb->rdelem != dardrows || cb->cipher != nullptr || n < 1 || row < 1)
    return DA_RC_UNSUPP;
  const int64_t rows_n = daiorows(cb), L = daiostride(cb);
  if (L < 1) return DA_RC_UNSUPP;
  if (row > rows_n) return DA_RC_ENDTAB;
  const int64_t want = std::min<int64_t>(n, rows_n - row + 1);
  da_fcb_t *f = daiofcb(cb);
  const uint8_t *at = nullptr;
  int64_t bytes = 0;
  if (damapview(f->dpf, (row - 1) * L, want * L, rows_n * L, &at, &bytes) != 0) return DA_RC_UNSUPP;
  const int64_t k = bytes / L;
  if (k < 1) {
    damapviewend(f->dpf);
    return DA_RC_UNSUPP;
  }
  *rows = at;
  *got = static_cast<int32_t>(k);
  daiosetrow(cb, row + k);
  return 0;
}

void dariviewend(da_iocb_t *cb) { damapviewend(daiofcb(cb)->dpf); }

hs_rc_t dawrrows(da_iocb_t *cb, da_iovec_t *el) {
  if (el->count < 0 || (el->count > 0 && el->buf == nullptr)) return HSTRACE(DA_RC_BADARG);
  if (el->count == 0) return 0;
  const int64_t L = daiostride(cb);
  if (L < 1 || el->count * L > INT32_MAX) return HSTRACE(DA_RC_BADARG);
  da_fcb_t *f = daiofcb(cb);
  int64_t pos = (cb->currow - 1) * L;
  hs_rc_t rc = f->dpf->ops.write(f->dpf, el->buf, static_cast<int32_t>(el->count * L), &pos);
  if (rc != 0) return rc;
  daiosetrow(cb, cb->currow + el->count);
  daiogrow(cb, cb->currow - 1);
  return 0;
}

hs_rc_t dariwrite(da_iocb_t *cb, da_iovec_t *el) { return dawrrows(cb, el); }

hs_rc_t dawrreq(da_iocb_t *cb, da_iovec_t *el) {
  if (el->count < 0 || (el->count > 0 && el->buf == nullptr)) return HSTRACE(DA_RC_BADARG);
  if (el->count == 0) return 0;
  da_fcb_t *f = daiofcb(cb);
  hs_rc_t rc;
  if (cb->wrelem == nullptr) cb->wrelem = dawrrows;
  if (cb->flags & DA_IOF_INREUSE) {
    // The run may have been taken by another cursor since: look again when it no longer matches.
    int64_t n = 0;
    if ((rc = dadmcount(&f->dmhost, f->dmap, cb->currow, &n)) != 0) return rc;
    if (n != cb->reuse && (rc = enter_reuse(cb)) != 0) return rc;
  }
  const int64_t rpp = rows_per_part(cb), L = daiostride(cb);
  uint8_t *p = static_cast<uint8_t *>(el->buf);
  int64_t left = el->count;
  while (left > 0) {
    int64_t piece = left;
    if (rpp > 0) piece = std::min(piece, ((cb->currow - 1) / rpp + 1) * rpp - cb->currow + 1);
    const bool reusing = (cb->flags & DA_IOF_INREUSE) != 0;
    if (reusing) piece = std::min<int64_t>(piece, cb->reuse);
    if (rpp > 0 && !reusing && cb->currow > f->hdr.rows && cb->currow > 1 && (cb->currow - 1) % rpp == 0) {
      if ((rc = f->dpf->ops.cntl(f->dpf, 11, nullptr)) != 0) return rc;
    }
    da_iovec_t sub;
    sub.buf = p;
    sub.count = static_cast<int32_t>(piece);
    if ((rc = cb->wrelem(cb, &sub)) != 0) return rc;
    p += piece * L;
    left -= piece;
    if (reusing) {
      cb->reuse -= static_cast<int32_t>(piece);
      if (cb->reuse <= 0) {
        if (!(cb->flags & DA_IOF_NOREUSESCAN)) {
          if ((rc = enter_reuse(cb)) != 0) return rc;
        } else {
          daiosetrow(cb, f->hdr.rows + 1);
          cb->flags &= ~DA_IOF_INREUSE;
          cb->wrelem = cb->savedwr;
        }
      }
    }
  }
  return 0;
}

hs_rc_t dariposv(da_iocb_t *cb, int32_t n) { return dareadpos(cb, n); }

hs_rc_t darisetloc(da_iocb_t *cb, int64_t pos) {
  int64_t row;
  if (hs_rc_t rc = daiorowof(cb, pos, &row); rc != 0) return rc;
  // The row count is read under the row-I/O lock (unless the caller holds it): other cursors may append.
  da_fcb_t *f = daiofcb(cb);
  const bool own = !(cb->flags & DA_IOF_LOCKED);
  if (own && daiolock(f, false) != 0) return HSTRACE(DA_RC_IOLOCK);
  const int64_t rows = f->hdr.rows;
  if (own) daiounlock(f, false);
  if (row < 1 || row > (cb->mode == 0 ? rows : rows + 1)) return HSTRACE(DA_RC_BADPOS);
  daiosetrow(cb, row);
  if ((cb->flags & DA_IOF_REUSE) && cb->mode == 2 && row == rows + 1) {
    hs_rc_t rc = own ? daiolock(f, true) : 0;
    if (rc != 0) return rc;
    if (cb->wrelem == nullptr || !(cb->flags & DA_IOF_INREUSE)) cb->wrelem = update_writer(cb);
    rc = enter_reuse(cb);
    if (own) daiounlock(f, true);
    return rc;
  }
  if (cb->flags & DA_IOF_INREUSE) {
    cb->flags &= ~DA_IOF_INREUSE;
    cb->wrelem = cb->savedwr;
  }
  return 0;
}

hs_rc_t darisetbuf(da_iocb_t *cb, da_iovec_t *vec, int32_t bytes) {
  const da_dshdr_t &h = daiofcb(cb)->hdr;
  const int64_t L = h.rowlen;
  if (h.blocklen == 0 || L < 1 || bytes < L) return HSTRACE(DA_RC_BADARG);
  if ((cb->flags & DA_IOF_BLKPOS) ? bytes % h.blocklen != 0 : bytes % L != 0) return HSTRACE(DA_RC_BADARG);
  if (!(cb->flags & DA_IOF_MAPPED)) cb->vec = vec;
  cb->bufbytes = bytes;
  cb->rowsperbuf = static_cast<int32_t>(bytes / L);
  daiosetrow(cb, cb->currow);
  return 0;
}

hs_rc_t darfioc(da_iocb_t *cb) { return free_cursor(cb); }

static hs_rc_t map_range(da_iocb_t *cb, int64_t row);

hs_rc_t damappos(da_iocb_t *cb, int64_t pos) {
  da_fcb_t *f = daiofcb(cb);
  const int64_t L = daiostride(cb);
  if (L < 1) return HSTRACE(DA_RC_INTERNAL);
  int64_t row;
  if (cb->flags & DA_IOF_BLKPOS) {
    if (cb->rowsperbuf < 1 || pos < 0 || pos > (INT64_MAX - 1) / cb->rowsperbuf) return HSTRACE(DA_RC_BADPOS);
    row = pos * cb->rowsperbuf + 1;
  } else {
    row = pos;
  }
  // The row count and the partition list are read under the row-I/O lock shared, as reads do: writers of
  // other cursors change both under it.
  const bool own = !(cb->flags & DA_IOF_LOCKED);
  if (own && daiolock(f, false) != 0) return HSTRACE(DA_RC_IOLOCK);
  hs_rc_t rc = map_range(cb, row);
  if (own) daiounlock(f, false);
  return rc;
}

static hs_rc_t map_range(da_iocb_t *cb, int64_t row) {
  da_mapiocb_t *mc = static_cast<da_mapiocb_t *>(cb);
  da_fcb_t *f = daiofcb(cb);
  const int64_t L = daiostride(cb);
  const int64_t rows = f->hdr.rows;
  if (row < 1 || row > (cb->mode == 0 ? rows : rows + 1)) return HSTRACE(DA_RC_BADPOS);
  hs_rc_t rc = unmap_entries(cb);
  if (rc != 0) return rc;
  daiosetrow(cb, row);
  da_fd_t *fd = f->dpf;
  da_fdinfo_t info{};
  if ((rc = fd->ops.info(fd, &info)) != 0) return rc;
  int64_t off = (row - 1) * L;
  const int64_t end = std::min(rows * L, off + static_cast<int64_t>(cb->bufbytes));
  while (off < end) {
    if (cb->nvec >= mc->nmap) return HSTRACE(DA_RC_INTERNAL);
    da_partinfo_t pi{};
    int k = 0;
    for (; k < info.nparts; ++k) {
      if ((rc = fd->ops.partinfo(fd, k, &pi)) != 0) return rc;
      if (off >= pi.start && off <= pi.end) break;
    }
    if (k == info.nparts) return HSTRACE(DA_RC_INTERNAL);
    const int64_t len = std::min(pi.end + 1, end) - off;
    if (len % L != 0) return HSTRACE(DA_RC_INTERNAL);
    void *addr = nullptr;
    if ((rc = damapp(fd, off, len, &addr)) != 0) return rc;
    da_iovec_t &e = cb->vec[cb->nvec++];
    e.buf = addr;
    e.rownums = nullptr;
    e.count = static_cast<int32_t>(len / L);
    e.pos = off / L + 1;
    off += len;
  }
  return 0;
}

// The mapped cursor: rows are read in place through read-only mappings of the data file placed by
// positioning; reads and writes through the vector calls are not offered.
static hs_rc_t open_mapped(da_fid_t *fid, uint32_t flags, da_iocb_t **out) {
  da_fdinfo_t info{};
  hs_rc_t rc = fid->fcb->dpf->ops.info(fid->fcb->dpf, &info);
  if (rc != 0) return rc;
  const int32_t nmap = std::max<int32_t>(info.nparts, 1);
  da_mapiocb_t *mc = new (std::nothrow) da_mapiocb_t();
  if (mc == nullptr) return HSTRACE(DA_RC_NOMEM);
  flags = (flags | DA_IOF_ROWPOS) & ~(DA_IOF_BLKPOS | DA_IOF_BUFFERED | DA_IOF_REUSE | DA_IOF_INREUSE);
  daiocbinit(mc, fid, flags);
  mc->flags = (mc->flags | DA_IOF_ROWPOS | DA_IOF_MAPPED) & ~(DA_IOF_BLKPOS | DA_IOF_BUFFERED);
  mc->vec = new (std::nothrow) da_iovec_t[static_cast<size_t>(nmap)]();
  if (mc->vec == nullptr) {
    free_cursor(mc);
    return HSTRACE(DA_RC_NOMEM);
  }
  mc->nmap = nmap;
  mc->nvec = 0;
  mc->freeiocb = darfioc;
  mc->readv = daunsupp;
  mc->writev = daunsupp;
  mc->setloc = damappos;
  mc->setbuf = darisetbuf;
  *out = mc;
  return 0;
}

hs_rc_t dariopen(da_fid_t *fid, uint32_t flags, da_iocb_t **out) {
  *out = nullptr;
  if ((flags & DA_IOF_LOCKED) && fid->mode != 2) return HSTRACE(DA_RC_BADARG);
  if (flags & DA_IOF_MAPPED) return open_mapped(fid, flags, out);
  da_iocb_t *cb = new (std::nothrow) da_iocb_t();
  if (cb == nullptr) return HSTRACE(DA_RC_NOMEM);
  daiocbinit(cb, fid, flags & ~(DA_IOF_REUSE | DA_IOF_INREUSE));
  // The count of deleted rows (here and in the reader and writer choices) is read under the row-I/O lock,
  // unless the caller holds it: cursors of other threads may be changing it. A table that reuses deleted
  // space starts its count of reused rows again at every cursor open, which changes the shared header: that
  // open takes the lock exclusively.
  const bool own = !(cb->flags & DA_IOF_LOCKED);
  const bool reusedel = (fid->fcb->hdr.flags & DA_HF_REUSEDEL) != 0;
  if (own && daiolock(fid->fcb, reusedel) != 0) {
    free_cursor(cb);
    return HSTRACE(DA_RC_IOLOCK);
  }
  da_dshdr_t &h = fid->fcb->hdr;
  if (reusedel) h.reuse = 0;
  if (reusedel && h.deleted > 0 && (cb->flags & DA_IOF_ROWPOS)) cb->flags |= DA_IOF_REUSE;
  cb->freeiocb = darfioc;
  cb->setloc = darisetloc;
  cb->setbuf = darisetbuf;
  choose_reader(cb);
  if (cb->flags & DA_IOF_LOCKED) {
    cb->readv = daunsupp;
    cb->writev = update_frame;
    cb->wrelem = update_writer(cb);
  } else if (fid->mode == 2) {
    cb->readv = (cb->flags & DA_IOF_SEQ) ? dareadseq : dareadpos;
    cb->writev = update_frame;
    cb->wrelem = update_writer(cb);
  } else {
    cb->readv = (cb->flags & DA_IOF_SEQ) ? dareadseq : dareadpos;
    cb->writev = fid->mode == 0 ? daunsupp : append_frame;
    cb->wrelem = dawrrows;
  }
  if (own) daiounlock(fid->fcb, reusedel);
  cb->savedwr = cb->wrelem;
  *out = cb;
  return 0;
}
