// BY-order delivery through a sort: the rows of a table (those of a row range, or those of row sets) are read
// through a cursor, each turned into one sort entry by the key builder, sorted by the sort work-file library
// and handed back as row numbers (tag sort) or as whole entries (full sort).
#include <algorithm>
#include <cstring>

#include "byorder.h"
#include "dabuf.h"
#include "dacdf.h"
#include "daiocb.h"
#include "daliom.h"
#include "dariom.h"
#include "hserrtxt.h"
#include "hskeybld.h"
#include "hslog.h"
#include "hsnls.h"
#include "hsopt.h"
#include "hsutil.h"
#include "ixrowset.h"
#include "ppsbyidx.h"

namespace {

constexpr int32_t kBlocksPerRead = 10;     // blocks of a row-set read
constexpr int64_t kMinBuf = 65536, kMaxBuf = 16777216;
constexpr int64_t kDefaultReadAhead = 1024;

// The feed's state: the cursor and its buffers, where the reading stands, and the key builder.
struct Feed {
  da_fid_t *fid = nullptr;
  by_dlv_t *dlv = nullptr;
  hs_keybld_t *kb = nullptr;
  da_iocb_t *cb = nullptr;
  da_iovec_t *set = nullptr;  // buffer set
  int32_t nel = 0;            // its elements
  int32_t rowlen = 0;
  bool rownums = false;       // the elements carry row-number vectors
  bool ended = false;
  // The rows in the elements: element `el`, index `at` is the next row of a sequential read.
  int32_t el = 0, at = 0;
  int64_t start = 0;          // row number of the first row of element 0 (sequential, without row numbers)
  int64_t first = 1, last = 0;  // the row range
  // Row sets.
  ix_rowset_t *const *sets = nullptr;
  int32_t nsets = 0, setno = 0;
  int64_t *work = nullptr;    // row numbers taken from the current set
  int32_t worklen = 0, workn = 0, workat = 0;
  int32_t grpend = 0;         // work[workat .. grpend) lie in the blocks read into the elements
  int64_t blk[kBlocksPerRead] = {};
  int32_t nblk = 0;
};

// The row number of row i of element e: from the element's row-number vector when the reader filled it (the
// table has deleted rows, or stores variable-length blocks), else counted from `first`.
inline int64_t rownum(const Feed &f, const da_iovec_t &e, int32_t i, int64_t first) {
  return f.rownums && e.rownums[0] != 0 ? e.rownums[i] : first + i;
}

inline const uint8_t *rowat(const Feed &f, const da_iovec_t &e, int32_t i) {
  return static_cast<const uint8_t *>(e.buf) + static_cast<size_t>(i) * static_cast<size_t>(f.rowlen);
}

// Reads the next element of a sequential read: 0, 1 at the end of the table, or a failure.
hs_rc_t next_seq(Feed &f) {
  da_iovec_t &e = f.set[0];
  e.pos = -1;
  if (f.rownums) e.rownums[0] = 0;
  f.start = f.cb->currow;
  hs_rc_t rc = DAREADV(f.cb, 1);
  if (rc == DA_RC_ENDTAB || (rc == 0 && e.count <= 0)) return 1;
  if (rc != 0) return rc;
  f.at = 0;
  return 0;
}

// Brings the next row of a sequential read within reach (f.at in element 0), or sets f.ended.
hs_rc_t advance_seq(Feed &f) {
  while (!f.ended) {
    const da_iovec_t &e = f.set[0];
    if (f.at < e.count) {
      if (rownum(f, e, f.at, f.start) > f.last) f.ended = true;
      return 0;
    }
    hs_rc_t rc = next_seq(f);
    if (rc == 1) f.ended = true;
    else if (rc != 0) return rc;
  }
  return 0;
}

// Builds up to `want` entries; looks ahead after the last one, so that a feed that fills the area with the
// last rows says so (a full area followed by more input goes to the work file).
hs_rc_t feed_seq(Feed &f, uint8_t *area, int32_t want, int32_t *made) {
  int64_t idx = 0;
  hs_rc_t rc = 0;
  while ((rc = advance_seq(f)) == 0 && !f.ended && idx < want) {
    const da_iovec_t &e = f.set[0];
    if ((rc = f.kb->build(f.kb, rowat(f, e, f.at), rownum(f, e, f.at, f.start), area, &idx, nullptr)) != 0) break;
    ++f.at;
  }
  *made = static_cast<int32_t>(idx);
  return rc;
}

// Reads the blocks of the next rows of the work vector, at most kBlocksPerRead of them, one element each.
hs_rc_t next_blocks(Feed &f) {
  const int64_t per = f.cb->rowsperbuf;
  f.nblk = 0;
  int32_t i = f.workat;
  for (; i < f.workn; ++i) {
    const int64_t b = (f.work[i] - 1) / per;
    if (f.nblk > 0 && f.blk[f.nblk - 1] == b) continue;
    if (f.nblk == kBlocksPerRead) break;
    f.blk[f.nblk++] = b;
  }
  f.grpend = i;
  for (int32_t k = 0; k < f.nblk; ++k) {
    f.set[k].pos = f.blk[k];
    f.set[k].count = 0;
    if (f.rownums) f.set[k].rownums[0] = 0;
  }
  f.el = 0;
  hs_rc_t rc = DAREADV(f.cb, f.nblk);
  if (rc == DA_RC_ENDTAB) return 1;
  if (rc != 0) return rc;
  return f.cb->laststat < 0 ? f.cb->laststat : 0;
}

// Finds `row` in the elements read; false when its block does not hold it.
bool find_row(Feed &f, int64_t row, const da_iovec_t **e, int32_t *i) {
  const int64_t per = f.cb->rowsperbuf;
  const int64_t b = (row - 1) / per;
  while (f.el < f.nblk && f.blk[f.el] < b) ++f.el;
  if (f.el >= f.nblk || f.blk[f.el] != b) return false;
  const da_iovec_t &el = f.set[f.el];
  if (el.count <= 0) return false;
  if (f.rownums && el.rownums[0] != 0) {
    const int64_t *p = std::lower_bound(el.rownums, el.rownums + el.count, row);
    if (p == el.rownums + el.count || *p != row) return false;
    *i = static_cast<int32_t>(p - el.rownums);
  } else {
    const int64_t k = row - (b * per + 1);
    if (k < 0 || k >= el.count) return false;
    *i = static_cast<int32_t>(k);
  }
  *e = &el;
  return true;
}

// Brings the next row of the row sets within reach (work[workat] in the blocks read), or sets f.ended.
hs_rc_t advance_sets(Feed &f) {
  while (!f.ended) {
    if (f.workat < f.grpend) return 0;
    if (f.workat < f.workn) {
      hs_rc_t rc = next_blocks(f);
      if (rc == 1) f.ended = true;
      else if (rc != 0) return rc;
      continue;
    }
    // The work vector is used up: the next rows of the current set, or the next set.
    if (f.setno >= f.nsets) {
      f.ended = true;
      break;
    }
    int32_t n = f.worklen;
    hs_rc_t rc = ixslnext(f.sets[f.setno], f.work, &n);
    if (rc != 0 && rc != 1) return rc;
    if (rc == 1 || n == 0) {
      if (++f.setno < f.nsets) ixslrewind(f.sets[f.setno]);
      continue;
    }
    // Rows beyond the table's last row are left out: their blocks do not exist, and a read of one would fail
    // the rows read with it. A set's rows ascend, so they are the last ones of the batch.
    while (n > 0 && f.work[n - 1] > f.fid->hdr->rows) --n;
    f.workn = n;
    f.workat = f.grpend = 0;
  }
  return 0;
}

hs_rc_t feed_sets(Feed &f, uint8_t *area, int32_t want, int32_t *made) {
  int64_t idx = 0;
  hs_rc_t rc = 0;
  while ((rc = advance_sets(f)) == 0 && !f.ended && idx < want) {
    const int64_t row = f.work[f.workat];
    const da_iovec_t *e = nullptr;
    int32_t i = 0;
    // A row its block does not hold (deleted, or beyond the table's end) is not delivered; the rows after it
    // in the set still are (a row beyond the end leaves only such rows, and their blocks end the reading).
    if (!find_row(f, row, &e, &i)) {
      ++f.workat;
      continue;
    }
    if ((rc = f.kb->build(f.kb, rowat(f, *e, i), row, area, &idx, nullptr)) != 0) break;
    ++f.workat;
  }
  *made = static_cast<int32_t>(idx);
  return rc;
}

hs_rc_t feed_fn(void *area, int32_t *count, void *arg) {
  Feed &f = *static_cast<Feed *>(arg);
  int32_t made = 0;
  hs_rc_t rc = f.sets != nullptr ? feed_sets(f, static_cast<uint8_t *>(area), *count, &made)
                                 : feed_seq(f, static_cast<uint8_t *>(area), *count, &made);
  *count = made;
  if (rc != 0) return rc < 0 ? rc : HSTRACE(HS_RC_INVALID);
  return f.ended ? 1 : 0;
}

// Tag delivery: the row numbers of the sorted entries, in batches of the delivery's capacity. The cancel flag
// is read before every pull and before every batch: a pull from memory hands out all the rows at once, so a
// flag set by the delivery itself would otherwise be seen only after the last batch.
hs_rc_t tag_dlv(sor_pull_t pull, sor_dlv_t *sd, void *arg) {
  Feed &f = *static_cast<Feed *>(arg);
  by_dlv_t *d = f.dlv;
  const int32_t off = f.kb->rowidoff;
  auto cancelled = [d] { return d->cancel != nullptr && __atomic_load_n(d->cancel, __ATOMIC_RELAXED) != 0; };
  int32_t k = 0;
  for (;;) {
    if (cancelled()) return SOR_RC_CANCEL;
    void *batch = nullptr;
    int64_t n = 0;
    hs_rc_t rc = pull(&batch, &n, sd);
    if (rc != 0) return rc;
    if (n == 0) break;
    for (int64_t i = 0; i < n; ++i) {
      const uint8_t *e = sd->pointer ? static_cast<uint8_t *const *>(batch)[i]
                                     : static_cast<const uint8_t *>(batch) + i * sd->rq.reclen;
      uint64_t row = 0;
      for (int b = 0; b < 8; ++b) row = row << 8 | e[off + b];  // stored big-endian
      d->rowbuf[k++] = static_cast<int64_t>(row);
      if (k == d->rowcap) {
        if (cancelled()) return SOR_RC_CANCEL;
        if ((rc = d->rowfn(d->rowbuf, k, d->arg)) != 0) return rc;
        k = 0;
      }
    }
  }
  if (k == 0) return 0;
  return cancelled() ? SOR_RC_CANCEL : d->rowfn(d->rowbuf, k, d->arg);
}

// Opens the cursor and its buffers; logs and answers a failure.
hs_rc_t open_reading(Feed &f, int64_t readahead) {
  const da_dshdr_t &h = *f.fid->hdr;
  const int32_t L = f.rowlen;
  const bool rowsets = f.sets != nullptr;
  hs_rc_t rc = DAGETIOCB(f.fid, rowsets ? DA_IOF_RANDOM | DA_IOF_BUFFERED : DA_IOF_ROWPOS | DA_IOF_SEQ | DA_IOF_BUFFERED,
                         &f.cb);
  if (rc != 0) {
    f.cb = nullptr;
    hslog("by_sort_obs: DAGETIOCB failed. Reason=%s\n", hserrtxt(rc));
    return rc;
  }
  int32_t rows;
  if (rowsets) {
    rows = h.rowsperblock > 0 ? static_cast<int32_t>(h.rowsperblock) : 1;
    f.nel = kBlocksPerRead;
  } else {
    // The count is bounded before it is multiplied: a read-ahead count near INT64_MAX times the row length
    // would overflow, and any count beyond the buffer's upper bound gives that bound either way.
    const int64_t bytes = std::clamp<int64_t>(std::min(readahead, kMaxBuf) * L, kMinBuf, kMaxBuf);
    rows = static_cast<int32_t>(std::max<int64_t>(bytes / L, 1));
    f.nel = 1;
  }
  // Row-number vectors tell which rows a read returned when it skips deleted rows (and for tables in
  // variable-length blocks); without deleted rows the rows of an element follow each other.
  f.rownums = daiovariant(h) == DA_IOV_VBLOCK || h.deleted != 0;
  int32_t size = 0;
  rc = f.rownums ? dabufvec(L, rows, 1, f.nel, &f.set, &size) : dabufpairs(L, rows, 1, f.nel, &f.set, &size);
  if (rc != 0) {
    f.set = nullptr;
    hslog("by_sort_obs: IOB creation failed. Reason=%s\n", hserrtxt(rc));
    return rc;
  }
  if ((rc = DASETBUF(f.cb, f.set, size)) != 0) {
    hslog("by_sort_obs: DASETBUF failed. bufsize=%d Reason=%s\n", size, hserrtxt(rc));
    return rc;
  }
  for (int32_t i = 0; i < f.nel; ++i) f.set[i].count = 0;
  if (!rowsets && !f.ended) {
    const int64_t loc = f.first;
    if ((rc = DASETLOC(f.cb, loc)) != 0) {
      hslog("by_sort_obs: DASETLOC failed. loc=%lld Reason=%s\n", static_cast<long long>(loc), hserrtxt(rc));
      return rc;
    }
  }
  return 0;
}

}  // namespace

hs_rc_t by_sort_obs(hs_nlsenc_t *enc, uint32_t flags, da_fid_t *fid, const int32_t *cols, int32_t ncols,
                    ix_rowset_t *const *sets, int32_t nsets, const uint8_t *xlate, by_dlv_t *dlv,
                    sor_dlvfn_t dlvfn) {
  if (dlv == nullptr) return HSTRACE(BY_RC_NODLV);
  if (fid == nullptr || fid->hdr == nullptr || cols == nullptr || ncols < 1 || (sets == nullptr && nsets != 0)) {
    return HSTRACE(HS_RC_INVALID);
  }
  // Every BY column must name a column of the table (its magnitude taken in 64 bits, since INT32_MIN has none
  // in 32).
  for (int32_t i = 0; i < ncols; ++i) {
    const int64_t c = cols[i] < 0 ? -int64_t{cols[i]} : cols[i];
    if (c < 1 || c > fid->ncols || fid->vars == nullptr) return HSTRACE(HS_RC_INVALID);
  }
  if (sets != nullptr && nsets == 0) return 0;
  const da_dshdr_t &h = *fid->hdr;
  const int64_t readahead = h.valD > 0 ? h.valD : kDefaultReadAhead;

  Feed f;
  f.fid = fid;
  f.dlv = dlv;
  f.rowlen = static_cast<int32_t>(h.rowlen);
  f.sets = sets;
  f.nsets = nsets;
  f.worklen = static_cast<int32_t>(std::min<int64_t>(readahead, 1 << 24));
  f.work = new (std::nothrow) int64_t[static_cast<size_t>(f.worklen)];
  if (f.work == nullptr) return HSTRACE(BY_RC_NOMEM);
  if (f.rowlen < 1) {
    delete[] f.work;
    return HSTRACE(HS_RC_INVALID);
  }
  // The row range of a read without row sets; an empty range delivers nothing.
  f.first = std::max<int64_t>(dlv->first, 1);
  f.last = dlv->last >= 1 && dlv->last < h.rows ? dlv->last : h.rows;
  if (sets == nullptr && f.first > f.last) f.ended = true;
  if (sets != nullptr) ixslrewind(sets[0]);

  hs_keybld_t kb{};
  bool kbmade = false;
  hs_nlsenc_t *table = nullptr;
  hs_rc_t rc = open_reading(f, readahead);
  // The table's rows are in its own encoding (a plain table's or a cluster's); the keys are made in the
  // caller's.
  if (rc == 0 && enc != nullptr) rc = ppstableenc(fid, &table);
  if (rc == 0) {
    // The sort key: one part per BY column; an identity collating table is none.
    if (xlate != nullptr && hsisident(xlate)) xlate = nullptr;
    rc = hsiocbinit(&kb, enc, enc != nullptr ? table : nullptr, xlate, HS_KB_BUILD, f.rowlen, ncols);
    kbmade = rc == 0;
    for (int32_t i = 0; rc == 0 && i < ncols; ++i) {
      const da_namestr_t &v = fid->vars[(cols[i] < 0 ? -cols[i] : cols[i]) - 1];
      rc = kb.addcol(&kb, v.npos, v.nlng, v.type == DA_VT_NUM ? HS_KB_NUM : HS_KB_CHR, cols[i] < 0);
    }
  }
  // Tag sort unless a full sort is asked for and possible.
  const bool tag = (flags & BY_F_TAG) != 0 || hsoptyes(hsopttab(), "TAGSORT") == 1 || dlv->fullfn == nullptr;
  if (rc == 0) rc = kb.finish(&kb, tag ? HS_KB_ROWID : (h.flags & 0x1) ? HS_KB_ROWID | HS_KB_ROWBYTES : HS_KB_ROWBYTES);
  if (rc == 0 && dlvfn == nullptr && tag && (dlv->rowfn == nullptr || dlv->rowbuf == nullptr || dlv->rowcap < 1)) {
    rc = HSTRACE(HS_RC_INVALID);
  }
  if (rc == 0) {
    f.kb = &kb;
    sor_req_t req;
    req.keydesc = &kb;
    const int64_t rows = std::max<int64_t>(h.rows, 1);
    req.memsize = rows <= INT64_MAX / kb.reclen ? static_cast<uint64_t>(rows * kb.reclen) : 0;
    req.algorithm = (flags & BY_F_QUICK) ? SOR_ALG_QUICK : SOR_ALG_OPTION;
    req.mergesize = dlv->rowcap > 0 ? static_cast<uint64_t>(kb.reclen) * static_cast<uint64_t>(dlv->rowcap) : 0;
    req.user[0] = reinterpret_cast<uintptr_t>(dlv->cancel);
    if (dlvfn != nullptr) {
      rc = sorrun(&req, feed_fn, &f, dlvfn, dlv->arg, dlv->cancel);
    } else if (!tag) {
      rc = sorrun(&req, feed_fn, &f, dlv->fullfn, dlv->arg, dlv->cancel);
    } else {
      rc = sorrun(&req, feed_fn, &f, tag_dlv, &f, dlv->cancel);
    }
  }
  if (kbmade) kb.destroy(&kb);
  if (table != nullptr) table->release(table);
  if (f.cb != nullptr) DAFREEIOCB(f.cb);
  daxfree(f.set);
  delete[] f.work;
  return rc;
}
