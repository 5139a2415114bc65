// The cursor contract shared by every variant: the registry of variants by data organisation, the handle's
// cursor, delete and bitmap-reader slots, the common open and release steps, positions, the vector frame,
// the row-I/O lock, column statistics of written rows, and the delete map as cursors use it (searches,
// delete-aware per-element routines, DADELOBS, the delete-bitmap reader).
#include "daiocb.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <mutex>
#include <new>
#include <sys/uio.h>

#include "daaclio.h"
#include "dacrpio.h"
#include "dafiocb.h"
#include "daio.h"
#include "dafprim.h"
#include "dariom.h"
#include "daviocb.h"
#include "hslog.h"

namespace {

std::once_flag g_reg_once;
da_iovariant_t g_variants[DA_IOV_COUNT];
std::mutex g_reg_lock;

// The variants this layer builds; a variant's source adds its line here.
void daiocbdefaults(da_iovariant_t *t) {
  t[DA_IOV_RECORD].open = dariopen;
  t[DA_IOV_BLOCK].open = dabiopen;
  t[DA_IOV_CONCUR] = da_iovariant_t{daaclopen, daacldelobs, daacldelbm, daaclflush};
  t[DA_IOV_CRYPT].open = dacrpopen;
  t[DA_IOV_FBLOCK].open = dafiopen;
  t[DA_IOV_VBLOCK].open = daviopen;
}

void reg_init() {
  std::call_once(g_reg_once, [] { daiocbdefaults(g_variants); });
}

hs_rc_t getiocb_unsupp(da_fid_t *, uint32_t, da_iocb_t **out) {
  *out = nullptr;
  return DA_RC_UNSUPP;
}
hs_rc_t delobs_unsupp(da_fid_t *, int64_t) { return DA_RC_UNSUPP; }

bool closed(const da_fid_t *fid) { return fid == nullptr || fid->fcb == nullptr || fid->fcb->detached; }

void assert_line(int line) { hslog("Assertion failed: %s/%d\n", "sda/src/daiocb", line); }

// The cursor's private bitmap copy, sized for the map.
da_dmbuf_t *private_buf(da_iocb_t *cb, const da_dmap_t *map) {
  if (cb->dmbuf == nullptr) {
    cb->dmbuf = new (std::nothrow) da_dmbuf_t;
    if (cb->dmbuf == nullptr) return nullptr;
  }
  if (cb->dmbuf->size != map->bmsize) dadmbufinit(cb->dmbuf, map->bmsize);
  return cb->dmbuf;
}

// Reads rows [first, first + n) of a plain-row table into dst; the rows read in *got.
hs_rc_t read_plain(da_iocb_t *cb, int64_t first, int64_t n, uint8_t *dst, int64_t *got) {
  da_fcb_t *f = daiofcb(cb);
  const int64_t L = daiostride(cb);
  *got = 0;
  if (n * L > INT32_MAX) n = INT32_MAX / L;
  int32_t bytes = 0;
  hs_rc_t rc = f->dpf->ops.read(f->dpf, dst, static_cast<int32_t>(n * L), (first - 1) * L, &bytes);
  if (rc != 0 && rc != DA_RC_ENDTAB) return rc;
  *got = bytes / L;
  return 0;
}

hs_rc_t delbm_get(da_delbm_t *rd, int64_t g, const uint32_t **bitmap, int32_t *bytes) {
  if (closed(rd->fid)) return DA_RC_CLOSED;
  da_fcb_t *f = rd->fid->fcb;
  const bool lock = rd->fid->mode == 2;
  if (lock) {
    hs_rc_t rc = daiolock(f, false);
    if (rc != 0) return rc;
  }
  hs_rc_t rc = dadelbmget(&f->dmhost, f->dmap, &rd->reader, g, bitmap, bytes);
  if (lock) daiounlock(f, false);
  return rc;
}

hs_rc_t delbm_free(da_delbm_t *rd) {
  if (da_fid_t *fid = rd->fid) {
    std::lock_guard<std::mutex> g(fid->m1);
    if (--fid->ndelbm < 0) {
      assert_line(__LINE__);
      fid->ndelbm = 0;
    }
  }
  delete rd;
  return 0;
}

}  // namespace

// ---- registry and handle slots -------------------------------------------------------------------------

int daiovariant(const da_dshdr_t &h) {
  if (h.org >= 1 && h.org <= 4) return static_cast<int>(h.org);
  return (h.flags & DA_HF_BLKLAYOUT) ? DA_IOV_BLOCK : DA_IOV_RECORD;
}

void daiocbreg(int variant, const da_iovariant_t &v) {
  if (variant < 0 || variant >= DA_IOV_COUNT) return;
  reg_init();
  std::lock_guard<std::mutex> g(g_reg_lock);
  g_variants[variant] = v;
}

const da_iovariant_t *daiocbfind(int variant) {
  if (variant < 0 || variant >= DA_IOV_COUNT) return nullptr;
  reg_init();
  std::lock_guard<std::mutex> g(g_reg_lock);
  return g_variants[variant].open != nullptr ? &g_variants[variant] : nullptr;
}

void dasetiocbops(da_fid_t *fid) {
  const da_iovariant_t *v = fid->hdr != nullptr ? daiocbfind(daiovariant(*fid->hdr)) : nullptr;
  fid->getiocb = v != nullptr ? v->open : getiocb_unsupp;
  fid->delobs = fid->mode == 2 ? (v != nullptr && v->delobs != nullptr ? v->delobs : dadelobs) : delobs_unsupp;
  fid->delbmopen = v != nullptr && v->delbmopen != nullptr ? v->delbmopen : dadelbmopen;
  fid->flush = v != nullptr ? v->flush : nullptr;
}

hs_rc_t DAGETIOCB(da_fid_t *fid, uint32_t flags, da_iocb_t **out) {
  if (out == nullptr) return HSTRACE(DA_RC_BADARG);
  *out = nullptr;
  if (fid == nullptr) return HSTRACE(DA_RC_BADARG);
  if (fid->cfcb != nullptr) return fid->getiocb(fid, flags, out);  // a cluster: its own cursor
  if (closed(fid)) return DA_RC_CLOSED;
  // Rows must have a length, and a block must hold at least one: a header that says otherwise cannot be
  // moved through any cursor.
  const da_dshdr_t &h = fid->fcb->hdr;
  if (h.rowlen == 0 || (h.blocklen != 0 && h.rowlen > h.blocklen)) return HSTRACE(DA_RC_INTERNAL);
  if (fid->getiocb == nullptr) dasetiocbops(fid);
  return fid->getiocb(fid, flags, out);
}

hs_rc_t DADELOBS(da_fid_t *fid, int64_t row) {
  if (fid->cfcb != nullptr) return fid->delobs(fid, row);
  if (closed(fid)) return DA_RC_CLOSED;
  if (fid->delobs == nullptr) dasetiocbops(fid);
  return fid->delobs(fid, row);
}

hs_rc_t DAGETDELBM(da_fid_t *fid, da_delbm_t **out) {
  *out = nullptr;
  if (fid->cfcb != nullptr) return fid->delbmopen(fid, out);
  if (closed(fid)) return DA_RC_CLOSED;
  if (fid->delbmopen == nullptr) dasetiocbops(fid);
  return fid->delbmopen(fid, out);
}

// ---- common steps --------------------------------------------------------------------------------------

da_fcb_t *daiofcb(const da_iocb_t *cb) { return cb->fid->fcb; }
int64_t daiorows(const da_iocb_t *cb) { return cb->fid->fcb->hdr.rows; }
int64_t daiodeleted(const da_iocb_t *cb) { return cb->fid->fcb->hdr.deleted; }
int32_t daiorowlen(const da_iocb_t *cb) { return static_cast<int32_t>(cb->fid->fcb->hdr.rowlen); }
// Organisations 1 and 2 keep each row in its stored form, longer than the row (dacrpio).
int32_t daiostride(const da_iocb_t *cb) {
  const da_dshdr_t &h = cb->fid->fcb->hdr;
  return static_cast<int32_t>(h.org == 1 || h.org == 2 ? h.storedrowlen : h.rowlen);
}

void daiogrow(da_iocb_t *cb, int64_t lastrow) {
  da_fcb_t *f = daiofcb(cb);
  if (lastrow > f->hdr.rows) {
    // Index readers of other threads read the row count while rows are appended: stored whole.
    std::atomic_ref<int64_t>(f->hdr.rows).store(lastrow, std::memory_order_release);
    f->dirty |= DA_DIRTY_DSHDR;
  }
}

void daiosetrow(da_iocb_t *cb, int64_t row) {
  cb->currow = row;
  cb->curblk = cb->rowsperbuf > 0 ? (row - 1) / cb->rowsperbuf : 0;
}

void daiocbinit(da_iocb_t *cb, da_fid_t *fid, uint32_t flags) {
  cb->fid = fid;
  {
    std::lock_guard<std::mutex> g(fid->m1);
    ++fid->niocb;
  }
  if (!(flags & (DA_IOF_ROWPOS | DA_IOF_BLKPOS))) flags |= DA_IOF_BLKPOS;
  if (!(flags & (DA_IOF_SEQ | DA_IOF_RANDOM))) flags |= DA_IOF_SEQ;
  flags |= DA_IOF_BUFFERED;
  cb->flags = flags;
  cb->mode = fid->mode;
  const int32_t L = daiorowlen(cb);
  cb->bufbytes = fid->bufbytes;
  cb->rowsperbuf = fid->rowsperbuf;
  if (cb->rowsperbuf <= 0 && L > 0) cb->rowsperbuf = cb->bufbytes / L;
  cb->lastdone = -1;
  cb->laststat = 0;
  int64_t first = 1;
  if (fid->mode == 3) {
    // Cursors of other threads may be appending: the row count is read under the lock their appends hold,
    // the row-I/O lock, or for concurrent-access tables the table's own locks (taking up what other
    // processes appended).
    const bool own = !(flags & DA_IOF_LOCKED);
    if (fid->fcb->hdr.org == 1) {
      const bool held = own && daacllock(fid->fcb, DA_ACL_SHARED) == 0;
      first = daiorows(cb) + 1;
      if (held) daaclunlock(fid->fcb);
    } else {
      const bool held = own && daiolock(fid->fcb, false) == 0;
      first = daiorows(cb) + 1;
      if (held) daiounlock(fid->fcb, false);
    }
  }
  daiosetrow(cb, first);
}

void daiocbterm(da_iocb_t *cb) {
  if (da_fid_t *fid = cb->fid) {
    std::lock_guard<std::mutex> g(fid->m1);
    if (fid->niocb <= 0) {
      assert_line(__LINE__);
      fid->niocb = 0;
    } else {
      --fid->niocb;
    }
  }
  delete cb->dmbuf;
  cb->dmbuf = nullptr;
  delete[] cb->gapbuf;
  cb->gapbuf = nullptr;
}

hs_rc_t daiorowof(const da_iocb_t *cb, int64_t pos, int64_t *row) {
  if (cb->flags & DA_IOF_ROWPOS) {
    *row = pos;
    return 0;
  }
  if (cb->rowsperbuf < 1 || pos < 0 || pos > (INT64_MAX - 1) / cb->rowsperbuf) return HSTRACE(DA_RC_BADPOS);
  *row = pos * cb->rowsperbuf + 1;
  return 0;
}

hs_rc_t daiopos(const da_iocb_t *cb, int64_t pos, bool write, int64_t *row) {
  int64_t r;
  if (hs_rc_t rc = daiorowof(cb, pos, &r); rc != 0) return rc;
  const int64_t limit = daiorows(cb) + (write ? 1 : 0);
  if (r < 1 || r > limit) return HSTRACE(DA_RC_BADPOS);
  *row = r;
  return 0;
}

hs_rc_t daiovframe(da_iocb_t *cb, int32_t n, bool positions, bool write, da_ioelem_t elem) {
  cb->nvec = n;
  cb->lastdone = -1;
  if (n < 0 || (n > 0 && cb->vec == nullptr)) {
    cb->laststat = HSTRACE(DA_RC_BADARG);
    return cb->laststat;
  }
  hs_rc_t rc = 0;
  int32_t i = 0;
  for (; i < n; ++i) {
    da_iovec_t *el = &cb->vec[i];
    if (positions && el->pos >= 0) {
      int64_t row = 0;
      if ((rc = daiopos(cb, el->pos, write, &row)) != 0) break;
      daiosetrow(cb, row);
    }
    if ((rc = elem(cb, el)) != 0) break;
    cb->lastdone = i;
  }
  for (int32_t j = i; j < n; ++j) cb->vec[j].count = -1;
  cb->laststat = rc;
  return cb->lastdone >= 0 ? 0 : rc;
}

hs_rc_t daunsupp(da_iocb_t *, int32_t) { return DA_RC_UNSUPP; }
hs_rc_t daunsuppel(da_iocb_t *, da_iovec_t *) { return DA_RC_UNSUPP; }

// ---- row-I/O lock and column statistics ----------------------------------------------------------------

namespace {
// The block whose row-I/O lock this thread holds exclusively (the lock is never taken twice by a thread).
thread_local const da_fcb_t *io_holder = nullptr;
}  // namespace

hs_rc_t daiolock(da_fcb_t *fcb, bool exclusive) {
  if (fcb == nullptr) return HSTRACE(DA_RC_IOLOCK);
  if (exclusive) {
    fcb->iolock.lock();
    io_holder = fcb;
  } else {
    fcb->iolock.lock_shared();
  }
  return 0;
}

void daiounlock(da_fcb_t *fcb, bool exclusive) {
  if (exclusive) {
    if (io_holder == fcb) io_holder = nullptr;
    fcb->iolock.unlock();
  } else {
    fcb->iolock.unlock_shared();
  }
}

bool daioholds(const da_fcb_t *fcb) { return fcb != nullptr && io_holder == fcb; }

hs_rc_t daiominmax(da_iocb_t *cb, const da_iovec_t *el) {
  da_fcb_t *f = daiofcb(cb);
  if (!(f->hdr.flags & DA_HF_MINMAX) || f->minmax == nullptr || el->count <= 0) return 0;
  return f->minmax(f, el);
}

// ---- the delete map as cursors use it ------------------------------------------------------------------

hs_rc_t dadmnext(da_iocb_t *cb, int64_t wanted, int64_t *first, int64_t *count) {
  da_fcb_t *f = daiofcb(cb);
  const int64_t rows = f->hdr.rows, r = cb->currow;
  *first = 0;
  *count = 0;
  if (r < 1 || r > rows || wanted < 1) return 0;
  if (f->dmap == nullptr || f->hdr.deleted == 0) {
    *first = r;
    *count = std::min(wanted, rows - r + 1);
    return 0;
  }
  da_dmbuf_t *priv = private_buf(cb, f->dmap);
  if (priv == nullptr) return HSTRACE(DA_RC_NOMEM);
  return dadmnextd(&f->dmhost, f->dmap, priv, rows, r, wanted, first, count);
}

namespace {

constexpr int kRuns = 256;                // runs of live rows one scatter read takes at most
constexpr int64_t kGapBytes = 64 * 1024;  // deleted rows between two runs read over at most (the gap buffer)

// Gathers the runs of live rows that follow the run [first, first + count) closely (deleted rows between
// them fill at most the gap buffer) up to the element's room, and reads them all in one scatter transfer:
// runs into the element at `done`, deleted rows into the gap buffer. *upto the rows now in the element;
// 0 when there was no second run to gather, -1 when the transfer was not made whole (a partition or the
// file ends): the caller then reads the first run alone. The current row moves to the gathered runs' end
// only when they were read.
hs_rc_t read_runs(da_iocb_t *cb, da_iovec_t *el, int64_t first, int64_t count, int64_t done, int64_t *upto) {
  *upto = 0;
  if (cb->gapbuf == nullptr) {
    cb->gapbuf = new (std::nothrow) uint8_t[kGapBytes];
    if (cb->gapbuf == nullptr) return 0;  // reads go run by run
  }
  const int64_t L = daiostride(cb);
  uint8_t *dst = static_cast<uint8_t *>(el->buf);
  struct iovec v[2 * kRuns];
  int64_t runs[kRuns][2];
  int nv = 0, nr = 0;
  v[nv++] = iovec{dst + done * L, static_cast<size_t>(count * L)};
  runs[nr][0] = first;
  runs[nr++][1] = count;
  int64_t end = first + count, more = done + count, total = count * L;
  const int64_t start = cb->currow;
  while (more < cb->rowsperbuf && nr < kRuns) {
    daiosetrow(cb, end);
    int64_t f2 = 0, c2 = 0;
    hs_rc_t rc = dadmnext(cb, cb->rowsperbuf - more, &f2, &c2);
    if (rc != 0) {
      daiosetrow(cb, start);
      return rc;
    }
    const int64_t gap = (f2 - end) * L;
    if (c2 == 0 || gap < 0 || gap > kGapBytes || total + gap + c2 * L > INT32_MAX) break;
    if (gap > 0) v[nv++] = iovec{cb->gapbuf, static_cast<size_t>(gap)};
    v[nv++] = iovec{dst + more * L, static_cast<size_t>(c2 * L)};
    runs[nr][0] = f2;
    runs[nr++][1] = c2;
    end = f2 + c2;
    more += c2;
    total += gap + c2 * L;
  }
  daiosetrow(cb, start);
  if (nr < 2) return 0;
  da_fcb_t *f = daiofcb(cb);
  int32_t bytes = 0;
  if (dareadsv(f->dpf, v, nv, (first - 1) * L, &bytes) != 0 || bytes != total) {
    *upto = -1;
    return 0;
  }
  if (el->rownums != nullptr) {
    int64_t at = done;
    for (int i = 0; i < nr; ++i)
      for (int64_t k = 0; k < runs[i][1]; ++k) el->rownums[at++] = runs[i][0] + k;
  }
  daiosetrow(cb, end);
  *upto = more;
  return 0;
}

}  // namespace

hs_rc_t dadmread(da_iocb_t *cb, da_iovec_t *el) {
  el->count = 0;
  if (cb->rowsperbuf < 1) return HSTRACE(DA_RC_BADARG);
  const int64_t L = daiostride(cb);
  uint8_t *dst = static_cast<uint8_t *>(el->buf);
  int64_t done = 0;
  bool gather = true;
  while (done < cb->rowsperbuf) {
    int64_t first = 0, count = 0;
    hs_rc_t rc = dadmnext(cb, cb->rowsperbuf - done, &first, &count);
    if (rc != 0) return rc;
    if (count == 0) break;
    if (gather) {
      int64_t upto = 0;
      if ((rc = read_runs(cb, el, first, count, done, &upto)) != 0) return rc;
      if (upto > 0) {
        done = upto;
        el->count = static_cast<int32_t>(done);
        continue;
      }
      if (upto < 0) gather = false;  // the rest of the element run by run
    }
    int64_t got = 0;
    if ((rc = read_plain(cb, first, count, dst + done * L, &got)) != 0) return rc;
    if (el->rownums != nullptr)
      for (int64_t i = 0; i < got; ++i) el->rownums[done + i] = first + i;
    done += got;
    daiosetrow(cb, first + got);
    el->count = static_cast<int32_t>(done);
    // The data file ends before a row the count promises: it was cut. The rows read so far are returned,
    // the next read of the missing row gets the status.
    if (got < count) {
      if (done == 0) return HSTRACE(DA_RC_INTERNAL);
      break;
    }
  }
  return done > 0 ? 0 : DA_RC_ENDTAB;
}

hs_rc_t dadmrewrite(da_iocb_t *cb, da_iovec_t *el) {
  const int64_t rows = daiorows(cb);
  if (el->count > 0 && cb->currow <= rows) {
    const int64_t inside = std::min<int64_t>(el->count, rows - cb->currow + 1);
    int64_t first = 0, count = 0;
    hs_rc_t rc = dadmnext(cb, inside, &first, &count);
    if (rc != 0) return rc;
    if (first != cb->currow || count < inside) return HSTRACE(DA_RC_DELREWRITE);
  }
  return dariwrite(cb, el);
}

hs_rc_t dadmwrite(da_iocb_t *cb, da_iovec_t *el) {
  da_fcb_t *f = daiofcb(cb);
  const int64_t row = cb->currow, n = el->count;
  if (n <= 0) return 0;
  if (row < 1 || row + n - 1 > f->hdr.rows) return HSTRACE(DA_RC_INTERNAL);
  hs_rc_t rc = dariwrite(cb, el);
  if (rc != 0) return rc;
  return dadmreset(&f->dmhost, f->dmap, row, n);
}

hs_rc_t dadelobs(da_fid_t *fid, int64_t row) {
  if (closed(fid)) return DA_RC_CLOSED;
  da_fcb_t *f = fid->fcb;
  hs_rc_t rc = daiolock(f, true);
  if (rc != 0) return rc;
  if (row < 1 || row > f->hdr.rows) {
    daiounlock(f, true);
    return HSTRACE(DA_RC_BADARG);
  }
  if (f->dmhost.owner == nullptr) dadmbind(f, &f->dmhost);
  rc = dadmdelete(&f->dmhost, &f->dmap, row);
  daiounlock(f, true);
  return rc;
}

hs_rc_t dadelbmopen(da_fid_t *fid, da_delbm_t **out) {
  *out = nullptr;
  if (closed(fid)) return DA_RC_CLOSED;
  da_delbm_t *rd = new (std::nothrow) da_delbm_t;
  if (rd == nullptr) return HSTRACE(DA_RC_NOMEM);
  rd->get = delbm_get;
  rd->free = delbm_free;
  rd->fid = fid;
  {
    std::lock_guard<std::mutex> g(fid->m1);
    ++fid->ndelbm;
  }
  *out = rd;
  return 0;
}
