// Per-segment evaluation of a hybrid index in the WHERE workers' threads: the key values of a comparison (or
// of two bounds) walked in the worker's own tree and cursor, each value's entry of one segment looked up and
// merged into the segment's bitmap. The worker's cursor and its buffer of segment data are made on first
// use and kept, so that a segment's evaluation allocates only its result node.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "btutil2.h"
#include "dariom.h"
#include "hslog.h"
#include "ixhyrd.h"
#include "ixhyupd.h"

namespace {

// The worker's cursor and segment buffer (2 B bytes: the segment's data, then the run-length scratch).
hs_rc_t worker_state(ix_hyrd_t *rd, int32_t w, ix_hyrng_t **r, uint8_t **buf) {
  if (rd->wrng[w] == nullptr) {
    hs_rc_t rc = ixhyrngnew(rd, &rd->wrng[w]);
    if (rc != 0) return rc;
  }
  if (rd->wbuf[w] == nullptr) {
    rd->wbuf[w] = new (std::nothrow) uint8_t[ixhymergebytes(rd)];
    if (rd->wbuf[w] == nullptr) return IX_RC_NOMEM;
  }
  *r = rd->wrng[w];
  *buf = rd->wbuf[w];
  return 0;
}


// The rows of segment (start row - 1) / S between the bounds into the result set, in worker w's thread.
hs_rc_t evaluate(ix_file_t *f, const ix_hybound_t *b, ix_rowset_t *result, int64_t startrow, int32_t w, bool ne) {
  auto *rd = static_cast<ix_hyrd_t *>(f->priv);
  if (rd == nullptr || result == nullptr) return IX_RC_UNSUPP;
  const int64_t S = rd->hdr.prefix.segsize;
  const int64_t k = startrow <= 0 ? 0 : (startrow - 1) / S;
  // A writer of the process that ends a pass changes the key tree's pages, the lists and the stored data in
  // place until every reader is told: the walk reads the index only between such changes, and its tree,
  // resynchronised first when a flush marked it stale, never mixes pages from before and after one.
  ix_hylock_t shared(rd->hyfile, false);
  if (k >= static_cast<int64_t>(ixhyrdfield(rd->hdr.nsegs))) return IX_RC_NOSEG;
  bt_tree_t *t = nullptr;
  hs_rc_t rc = ixhytree(rd, w, &t);
  if (rc != 0) return rc;
  ix_hyrng_t *r = nullptr;
  uint8_t *buf = nullptr;
  if ((rc = worker_state(rd, w, &r, &buf)) != 0) return rc;
  da_ixh_t *file = rd->whyfile[w];
  result->file = file;
  result->segsize = S;
  // The segment's node in the result, as a bitmap every value's entry is merged into.
  const int64_t start = k * S + 1;
  ix_segnode_t *node = ixsegfind(&result->list, start);
  if (node == nullptr) {
    node = ixsegnew(start);
    if (node == nullptr || ixsegalloc(S, node) == 0) {
      ixsegfree(node);
      return IX_RC_NOMEM;
    }
    node->kind = IX_SEG_RAW;
    ixseglink(&result->list, node);
  } else if ((rc = ixdbseg(result->file, S, node, 1)) != 0) {
    return rc;
  }
  ix_hyshape_t shape = ixhyrdshape(rd);
  if (file->psize != nullptr) shape.dataend = daixhsize(file);
  hs_rc_t at = ixhyposit(rd, w, r, b);
  while (at == 0) {
    ix_slent_t e;
    rc = ixhyslfind(file, &shape, &r->val, k, &e);
    if (rc == 0) rc = ixhymerge(rd, file, e, node->bitmap, start, buf);
    if (rc != 0 && rc != -1) break;
    rc = 0;
    at = ixhynext(rd, w, r);
  }
  if (rc == 0 && at != 1) {
    hslog("ixhyseg: reading the index failed\n");
    rc = HSTRACE(IX_RC_SEGWALK);
  }
  if (rc == 0 && ne) {
    // The table's row count grows while rows are appended in other threads: read whole.
    const int64_t rows = f->fid != nullptr && f->fid->hdr != nullptr
                             ? std::atomic_ref<int64_t>(f->fid->hdr->rows).load(std::memory_order_acquire)
                             : start + S - 1;
    rc = ixslnot(result, result, IX_NOT, k, S, rows);
  }
  ixslrewind(result);
  return rc;
}

}  // namespace

size_t ixhymergebytes(const ix_hyrd_t *rd) {
  const size_t room = static_cast<size_t>(std::max<int64_t>(rd->bmlen, int64_t(ixhylistcap(rd->bmlen)) * 8));
  return 2 * room + 8;
}

hs_rc_t ixhymerge(ix_hyrd_t *rd, da_ixh_t *file, const ix_slent_t &e, uint32_t *bm, int64_t start, uint8_t *buf) {
  const int32_t kind = ixhykindof(e.word);
  if (kind == IX_SEG_ONE) {
    const auto row = static_cast<int64_t>(e.len);
    if (row < start || row >= start + rd->hdr.prefix.segsize) return IX_RC_DAMAGED;
    ixbitset(bm, start, row);
    return 0;
  }
  const int32_t room = std::max<int32_t>(rd->bmlen, static_cast<int32_t>(ixhylistcap(rd->bmlen)) * 8);
  ix_segbuf_t rec;
  rec.bitmap = reinterpret_cast<uint32_t *>(buf);
  rec.room = room;
  rec.offset = static_cast<int64_t>(e.off);
  rec.start = start;
  rec.length = static_cast<int64_t>(e.len);
  rec.kind = kind;
  const hs_rc_t rc = ixdbsegbuf(file, rd->hdr.prefix.segsize, &rec, buf + room + 8 - (room + 8) % 4);
  if (rc != 0) return rc;
  if (kind == IX_SEG_LIST) {
    for (int64_t i = 0; i < rec.length / 8; ++i) {
      int64_t row;
      std::memcpy(&row, buf + i * 8, 8);
      if (row < start || row >= start + rd->hdr.prefix.segsize) return IX_RC_DAMAGED;
      ixbitset(bm, start, row);
    }
    return 0;
  }
  const uint32_t *src = rec.bitmap;
  for (int32_t i = 0; i < rd->bmlen / 4; ++i) bm[i] |= src[i];
  return 0;
}

hs_rc_t ixhyinitseg(ix_file_t *f, ix_range_t *r, int32_t worker, int32_t) {
  if (f == nullptr || r == nullptr) return IX_RC_UNSUPP;
  ix_hybound_t b;
  const hs_rc_t rc = ixhybounds(r, &b);
  if (rc != 0) return rc;
  return evaluate(f, &b, r->set, r->start, worker, r->kind == IX_NE);
}

hs_rc_t ixhypnt(ix_file_t *f, ix_range_t *lo, ix_range_t *hi, int32_t worker) {
  if (f == nullptr || lo == nullptr || hi == nullptr) return IX_RC_UNSUPP;
  ix_hybound_t b;
  const hs_rc_t rc = ixhybounds2(lo, hi, &b);
  if (rc != 0) return rc;
  return evaluate(f, &b, lo->set, lo->start, worker, false);
}
