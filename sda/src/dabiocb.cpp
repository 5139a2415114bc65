// The block cursor of block-layout tables (organisation 0 with header flag 0x1000): blocks of BS bytes hold
// RB whole rows and padding, row r at ((r - 1) / RB) x BS + ((r - 1) mod RB) x row length. Reads go straight
// from the file into the caller's buffer when a piece fills enough of a block, else through a one-block
// read buffer; writes assemble whole blocks (keeping the other rows of a block they change) and write runs
// of blocks at once.
#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <sys/uio.h>

#include "daiocb.h"
#include "daio.h"
#include "dafprim.h"
#include "dapub.h"
#include "dariom.h"
#include "hslog.h"

namespace {

constexpr int64_t kWriteBytes = 256 * 1024;  // blocks assembled for one write

struct da_biocb_t : da_iocb_t {
  int64_t BS = 0, RB = 0, L = 0;
  uint8_t *rbuf = nullptr;   // the buffered block for reads
  int64_t rblk = -1;         // its block number, -1 none
  int64_t rvalid = 0;        // rows of it that were within the table when it was read
  uint8_t *wbuf = nullptr;   // blocks being written
  int64_t cap = 1;           // blocks wbuf holds
  uint32_t bflags = 0;       // 0x01: wbuf holds blocks whose write failed
  int64_t pendoff = -1, pendlen = 0;
  int64_t hiblk = -1;        // highest block written
  ~da_biocb_t() {
    delete[] rbuf;
    delete[] wbuf;
  }
};

da_biocb_t *B(da_iocb_t *cb) { return static_cast<da_biocb_t *>(cb); }

int64_t rows_per_part(const da_biocb_t *b) {
  const da_dshdr_t &h = b->fid->fcb->hdr;
  if (h.partsize <= 0) return 0;
  if (h.rowsperpart > 0) return h.rowsperpart;
  return std::max<int64_t>(h.partsize / b->BS, 1) * b->RB;
}

// A piece of m rows of one block goes straight to the caller when it fills enough of the block: the
// TRANSFERRATIO percentage when set, else half a block.
bool direct(const da_biocb_t *b, int64_t m) {
  const int32_t ratio = da_gcb != nullptr ? da_gcb->transferratio : 0;
  if (ratio > 0) return m * b->L * 100 >= static_cast<int64_t>(ratio) * b->BS;
  return m * b->L * 2 >= b->BS;
}

constexpr int kScatter = 256;  // buffers of one scatter read: the rows and padding of up to 128 blocks

// Reads a run of pieces that go straight to the caller, from row `first` (n rows at most), in one transfer:
// each block's rows into dst one after the other, its padding into the padding bytes of the block buffer
// (bytes no read uses). *rows the rows of the run. False when no run of two pieces or more starts here, or
// the transfer was not made whole (partition or file end, failure): the caller then reads piece by piece,
// which gives a short or failing file its own status.
bool read_run(da_biocb_t *b, int64_t first, int64_t n, uint8_t *dst, int64_t *rows) {
  struct iovec v[kScatter];
  const int64_t pad = b->BS - b->RB * b->L;
  const int64_t off = (first - 1) / b->RB * b->BS + (first - 1) % b->RB * b->L;
  int nv = 0;
  int64_t total = 0;
  *rows = 0;
  while (n > 0) {
    const int64_t k = (first - 1) % b->RB, m = std::min(n, b->RB - k);
    if (!direct(b, m)) break;
    // Pieces after the first start a block: the previous block's padding lies before them.
    const int64_t gap = nv > 0 ? pad : 0;
    if (nv + (gap > 0 ? 2 : 1) > kScatter || total + gap + m * b->L > INT32_MAX) break;
    if (gap > 0) v[nv++] = iovec{b->rbuf + b->RB * b->L, static_cast<size_t>(gap)};
    v[nv++] = iovec{dst, static_cast<size_t>(m * b->L)};
    total += gap + m * b->L;
    dst += m * b->L;
    first += m;
    n -= m;
    *rows += m;
  }
  if (nv < 2) return false;  // a single piece is read as before
  da_fd_t *dpf = b->fid->fcb->dpf;
  int32_t bytes = 0;
  return dareadsv(dpf, v, nv, off, &bytes) == 0 && bytes == total;
}

// Reads rows [first, first + n) into dst; *got the rows read (fewer only when the data file ends early).
hs_rc_t read_rows(da_biocb_t *b, int64_t first, int64_t n, uint8_t *dst, int64_t *got) {
  da_fd_t *dpf = b->fid->fcb->dpf;
  const int64_t rows = b->fid->fcb->hdr.rows;
  *got = 0;
  bool runs = true;
  while (n > 0) {
    const int64_t blk = (first - 1) / b->RB, k = (first - 1) % b->RB, m = std::min(n, b->RB - k);
    int64_t have;
    if (direct(b, m)) {
      int64_t run = 0;
      if (runs && read_run(b, first, n, dst, &run)) {
        *got += run;
        dst += run * b->L;
        first += run;
        n -= run;
        continue;
      }
      runs = false;
      int32_t bytes = 0;
      hs_rc_t rc = dpf->ops.read(dpf, dst, static_cast<int32_t>(m * b->L), blk * b->BS + k * b->L, &bytes);
      if (rc != 0 && rc != DA_RC_ENDTAB) return rc;
      have = bytes / b->L;
    } else {
      if (b->rblk != blk || b->rvalid < k + m) {
        b->rblk = -1;
        int32_t bytes = 0;
        hs_rc_t rc = dpf->ops.read(dpf, b->rbuf, static_cast<int32_t>(b->BS), blk * b->BS, &bytes);
        if (rc != 0 && rc != DA_RC_ENDTAB) return rc;
        b->rblk = blk;
        b->rvalid = std::min({b->RB, rows - blk * b->RB, static_cast<int64_t>(bytes) / b->L});
      }
      have = std::clamp<int64_t>(b->rvalid - k, 0, m);
      std::memcpy(dst, b->rbuf + k * b->L, static_cast<size_t>(have * b->L));
    }
    *got += have;
    if (have < m) return 0;
    dst += m * b->L;
    first += m;
    n -= m;
  }
  return 0;
}

// Per-element read: from the current row, rows per transfer at most; skipping deleted rows unless the
// table has none or the cursor reads every row.
hs_rc_t bread(da_iocb_t *cb, da_iovec_t *el) {
  da_biocb_t *b = B(cb);
  el->count = 0;
  if (cb->rowsperbuf < 1) return HSTRACE(DA_RC_BADARG);
  const bool skip = daiodeleted(cb) > 0 && !(cb->flags & DA_IOF_ALLROWS);
  uint8_t *dst = static_cast<uint8_t *>(el->buf);
  int64_t done = 0;
  while (done < cb->rowsperbuf) {
    int64_t first = cb->currow, count = 0;
    if (skip) {
      hs_rc_t rc = dadmnext(cb, cb->rowsperbuf - done, &first, &count);
      if (rc != 0) return rc;
    } else if (first <= daiorows(cb)) {
      count = std::min<int64_t>(cb->rowsperbuf - done, daiorows(cb) - first + 1);
    }
    if (count == 0) break;
    int64_t got = 0;
    hs_rc_t rc = read_rows(b, first, count, dst + done * b->L, &got);
    if (rc != 0) return rc;
    if (el->rownums != nullptr)
      for (int64_t i = 0; i < got; ++i) el->rownums[done + i] = first + i;
    done += got;
    el->count = static_cast<int32_t>(done);
    daiosetrow(cb, first + got);
    if (got < count) break;  // the data file ends before the row count
    if (!skip) break;
  }
  return done > 0 ? 0 : DA_RC_ENDTAB;
}

// Per-element write at the current row: updates rows inside the table and appends after it.
hs_rc_t bwrite(da_iocb_t *cb, da_iovec_t *el) {
  da_biocb_t *b = B(cb);
  if (el->count < 0 || (el->count > 0 && el->buf == nullptr)) return HSTRACE(DA_RC_BADARG);
  if (el->count == 0) return 0;
  da_fcb_t *f = daiofcb(cb);
  hs_rc_t rc;
  if (f->hdr.deleted > 0 && !(cb->flags & DA_IOF_NODMCHK) && cb->currow <= f->hdr.rows) {
    const int64_t inside = std::min<int64_t>(el->count, f->hdr.rows - cb->currow + 1);
    int64_t first = 0, count = 0;
    if ((rc = dadmnext(cb, inside, &first, &count)) != 0) return rc;
    if (first != cb->currow || count < inside) return HSTRACE(DA_RC_DELREWRITE);
  }
  const int64_t rpp = rows_per_part(b);
  auto part_of = [rpp](int64_t row) { return (row - 1) / rpp; };
  const uint8_t *src = static_cast<const uint8_t *>(el->buf);
  int64_t left = el->count, c = cb->currow;
  while (left > 0) {
    const int64_t rows = f->hdr.rows, b0 = (c - 1) / b->RB;
    int64_t nb = 0;
    while (nb < b->cap && left > 0) {
      const int64_t blk = b0 + nb, bfirst = blk * b->RB + 1;
      const int64_t k = nb == 0 ? (c - 1) % b->RB : 0, m = std::min(left, b->RB - k);
      // A block that opens a new partition after the table's end starts its own write, in the next file.
      if (rpp > 0 && bfirst > rows && bfirst > 1 && part_of(bfirst) != part_of(bfirst - b->RB)) {
        if (nb > 0) break;
        if ((rc = f->dpf->ops.cntl(f->dpf, 11, nullptr)) != 0) return rc;
      }
      uint8_t *dst = b->wbuf + nb * b->BS;
      const int64_t existing = rows >= bfirst ? std::min(b->RB, rows - bfirst + 1) : 0;
      if (existing > 0 && !(k == 0 && m >= existing)) {
        // The block keeps rows this write does not replace: start from its stored bytes.
        int32_t bytes = 0;
        rc = f->dpf->ops.read(f->dpf, dst, static_cast<int32_t>(b->BS), blk * b->BS, &bytes);
        if (rc != 0 && rc != DA_RC_ENDTAB) return rc;
        if (bytes < existing * b->L) return HSTRACE(DA_RC_SHORTBLK);
        std::memset(dst + bytes, 0, static_cast<size_t>(b->BS - bytes));
      } else {
        std::memset(dst, 0, static_cast<size_t>(k * b->L));
        std::memset(dst + (k + m) * b->L, 0, static_cast<size_t>(b->BS - (k + m) * b->L));
      }
      std::memcpy(dst + k * b->L, src, static_cast<size_t>(m * b->L));
      src += m * b->L;
      left -= m;
      c += m;
      ++nb;
    }
    int64_t pos = b0 * b->BS;
    const int64_t len = nb * b->BS;
    if (b->rblk >= b0 && b->rblk < b0 + nb) b->rblk = -1;
    if ((rc = f->dpf->ops.write(f->dpf, b->wbuf, static_cast<int32_t>(len), &pos)) != 0) {
      b->bflags |= 0x01;
      b->pendoff = b0 * b->BS;
      b->pendlen = len;
      return rc;
    }
    b->bflags &= ~0x01u;
    b->hiblk = std::max(b->hiblk, b0 + nb - 1);
    daiosetrow(cb, c);
    daiogrow(cb, c - 1);
  }
  return 0;
}

hs_rc_t minmax_write(da_iocb_t *cb, da_iovec_t *el) {
  // An element holds at most the rows of the buffer given to DASETBUF.
  if (el->count < 0 || el->count > cb->rowsperbuf) return HSTRACE(DA_RC_BADARG);
  hs_rc_t rc = daiominmax(cb, el);
  return rc != 0 ? rc : bwrite(cb, el);
}

hs_rc_t read_frame(da_iocb_t *cb, int32_t n, bool positions) {
  da_fcb_t *f = daiofcb(cb);
  hs_rc_t rc = daiolock(f, false);
  if (rc != 0) return rc;
  // The row count is read under the lock: cursors of other threads may be appending.
  if (!positions && cb->mode == 2 && cb->currow > f->hdr.rows) {
    daiounlock(f, false);
    for (int32_t i = 0; i < n; ++i) cb->vec[i].count = -1;
    cb->lastdone = -1;
    return cb->laststat = DA_RC_ENDTAB;
  }
  if (cb->mode == 2) B(cb)->rblk = -1;  // rows of a buffered block may have been rewritten since
  rc = daiovframe(cb, n, positions, false, bread);
  daiounlock(f, false);
  if (rc == 0 && !positions && cb->mode != 0 &&
      (f->hdr.flags & (DA_HF_MINMAX | DA_HF_MINMAXRD)) == (DA_HF_MINMAX | DA_HF_MINMAXRD)) {
    if ((rc = daiolock(f, true)) != 0) return rc;
    for (int32_t i = 0; i <= cb->lastdone && rc == 0; ++i) rc = daiominmax(cb, &cb->vec[i]);
    daiounlock(f, true);
  }
  return rc;
}

hs_rc_t bseq(da_iocb_t *cb, int32_t n) { return read_frame(cb, n, false); }
hs_rc_t bpos(da_iocb_t *cb, int32_t n) { return read_frame(cb, n, true); }

hs_rc_t bappend(da_iocb_t *cb, int32_t n) {
  da_fcb_t *f = daiofcb(cb);
  hs_rc_t rc = daiolock(f, true);
  if (rc != 0) return rc;
  daiosetrow(cb, f->hdr.rows + 1);
  rc = daiovframe(cb, n, false, true, minmax_write);
  daiounlock(f, true);
  return rc;
}

hs_rc_t bupdate(da_iocb_t *cb, int32_t n) {
  da_fcb_t *f = daiofcb(cb);
  const bool own = !(cb->flags & DA_IOF_LOCKED);
  hs_rc_t rc = own ? daiolock(f, true) : 0;
  if (rc != 0) return rc;
  rc = daiovframe(cb, n, true, true, minmax_write);
  if (own) {
    if ((f->dirty & 0x2f) && cb->laststat != DA_RC_BADPOS) {
      hs_rc_t frc = daflfcb(f);
      if (rc == 0 && cb->laststat == 0) rc = frc;
    }
    daiounlock(f, true);
  }
  return rc;
}

hs_rc_t bsetloc(da_iocb_t *cb, int64_t pos) {
  int64_t row;
  if (hs_rc_t rc = daiorowof(cb, pos, &row); rc != 0) return rc;
  // The row count is read under the row-I/O lock (unless the caller holds it): other cursors may append.
  da_fcb_t *f = daiofcb(cb);
  const bool own = !(cb->flags & DA_IOF_LOCKED);
  if (own && daiolock(f, false) != 0) return HSTRACE(DA_RC_IOLOCK);
  const int64_t rows = daiorows(cb);
  if (own) daiounlock(f, false);
  if (row < 1 || row > (cb->mode == 0 ? rows : rows + 1)) return HSTRACE(DA_RC_BADPOS);
  daiosetrow(cb, row);
  return 0;
}

hs_rc_t bsetbuf(da_iocb_t *cb, da_iovec_t *vec, int32_t bytes) {
  if (!(cb->flags & DA_IOF_MAPPED)) cb->vec = vec;
  cb->bufbytes = bytes;
  cb->rowsperbuf = static_cast<int32_t>(bytes / B(cb)->L);
  daiosetrow(cb, cb->currow);
  return 0;
}

hs_rc_t bfree(da_iocb_t *cb) {
  da_biocb_t *b = B(cb);
  hs_rc_t rc = 0;
  if ((b->bflags & 0x01) && b->pendlen > 0 && b->fid->fcb != nullptr && b->fid->fcb->dpf != nullptr) {
    // The last block write failed: it is tried once more.
    da_fcb_t *f = b->fid->fcb;
    if ((rc = daiolock(f, true)) == 0) {
      int64_t pos = b->pendoff;
      rc = f->dpf->ops.write(f->dpf, b->wbuf, static_cast<int32_t>(b->pendlen), &pos);
      daiounlock(f, true);
    }
  }
  daiocbterm(cb);
  delete b;
  return rc;
}

}  // namespace

hs_rc_t dabiopen(da_fid_t *fid, uint32_t flags, da_iocb_t **out) {
  *out = nullptr;
  if ((flags & DA_IOF_MAPPED) || ((flags & DA_IOF_LOCKED) && fid->mode != 2)) return HSTRACE(DA_RC_BADARG);
  const da_dshdr_t &h = fid->fcb->hdr;
  const int64_t BS = h.blocklen, RB = h.rowsperblock, L = h.rowlen;
  // The layout comes from the metadata file: a block must hold its rows.
  if (BS < 1 || BS > INT32_MAX / 2 || L < 1 || RB < 1 || RB * L > BS) return HSTRACE(DA_RC_INTERNAL);
  da_biocb_t *b = new (std::nothrow) da_biocb_t();
  if (b == nullptr) return HSTRACE(DA_RC_NOMEM);
  daiocbinit(b, fid, flags);
  b->BS = BS;
  b->RB = RB;
  b->L = L;
  b->bufbytes = static_cast<int32_t>(BS);
  b->rowsperbuf = static_cast<int32_t>(BS / L);
  daiosetrow(b, b->currow);
  b->cap = std::clamp<int64_t>(kWriteBytes / BS, 1, 64);
  b->rbuf = new (std::nothrow) uint8_t[static_cast<size_t>((BS + 3) & ~int64_t(3))];
  if (fid->mode != 0) b->wbuf = new (std::nothrow) uint8_t[static_cast<size_t>(b->cap * BS)];
  if (b->rbuf == nullptr || (fid->mode != 0 && b->wbuf == nullptr)) {
    daiocbterm(b);
    delete b;
    return HSTRACE(DA_RC_NOMEM);
  }
  {
    // Cursors of other threads may be appending: the row count is read under the row-I/O lock.
    const bool own = !(b->flags & DA_IOF_LOCKED);
    if (own && daiolock(fid->fcb, false) != 0) {
      daiocbterm(b);
      delete b;
      return HSTRACE(DA_RC_IOLOCK);
    }
    b->hiblk = h.rows > 0 ? (h.rows - 1) / RB : -1;
    if (own) daiounlock(fid->fcb, false);
  }
  b->freeiocb = bfree;
  b->setloc = bsetloc;
  b->setbuf = bsetbuf;
  b->rdelem = bread;
  b->wrelem = bwrite;
  b->readv = (b->flags & DA_IOF_LOCKED) ? daunsupp : (b->flags & DA_IOF_SEQ) ? bseq : bpos;
  b->writev = fid->mode == 0 ? daunsupp : fid->mode == 2 ? bupdate : bappend;
  *out = b;
  return 0;
}
