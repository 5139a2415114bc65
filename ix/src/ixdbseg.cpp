// Materialising row-id set nodes from stored segment data: raw bitmaps, run-length pairs, row lists and
// single rows, each checked against its kind before it is read, into a node's bitmap (ixdbseg) or into a
// bitmap the caller owns (ixdbsegbuf).
#include <algorithm>
#include <cstring>

#include "btutil2.h"
#include "hsmem.h"
#include "ixfile.h"
#include "ixhysegl.h"
#include "ixrowset.h"

namespace {

constexpr const char *kSource = "ix/src/ixdbseg";

// Checks a stored segment's length against its kind: a raw bitmap is exactly B bytes, run-length pairs at
// most B bytes of whole pairs, a row list whole 8-byte rows, at least one and at most the row-list capacity.
// A single row (kept in the length field) must lie in the segment.
hs_rc_t check_length(int32_t kind, int64_t length, int64_t start, int64_t segsize, int32_t b) {
  switch (kind) {
    case IX_SEG_RAW:
      return length == b ? 0 : IX_RC_DAMAGED;
    case IX_SEG_RLE:
      return length >= 2 && length <= b && length % 2 == 0 ? 0 : IX_RC_DAMAGED;
    case IX_SEG_LIST:
      return length >= 8 && length % 8 == 0 && length / 8 <= ixseglistcap(segsize) ? 0 : IX_RC_DAMAGED;
    case IX_SEG_ONE:
      return length >= start && length - start < segsize ? 0 : IX_RC_DAMAGED;
    default:
      return 0;
  }
}

// Every row of a stored list lies in the segment.
hs_rc_t check_rows(const uint8_t *list, int64_t length, int64_t start, int64_t segsize) {
  for (int64_t i = 0; i < length; i += 8) {
    int64_t row;
    std::memcpy(&row, list + i, 8);
    if (row < start || row - start >= segsize) return IX_RC_DAMAGED;
  }
  return 0;
}

// Clears the bits past row S of a bitmap: they are no rows of the segment.
void clear_tail(uint32_t *bm, int32_t b, int64_t segsize) {
  const int64_t words = b / 4;
  for (int64_t w = segsize / 32; w < words; ++w) {
    const int64_t keep = segsize - w * 32;
    bm[w] &= keep > 0 ? ~(0xffffffffu >> keep) : 0u;
  }
}

// The stored bytes of a segment: straight from the component's mapped image when it holds them, else read
// into `buf`. Sets *data. 0x8000051f for a short read.
hs_rc_t stored(da_ixh_t *file, int64_t off, int64_t len, uint8_t *buf, const uint8_t **data) {
  if (off < 0) return IX_RC_DAMAGED;
  if (const da_ixmap_t *m = file->image.load(std::memory_order_acquire);
      m != nullptr && off <= m->len && len <= m->len - off) {
    *data = m->addr + off;
    return 0;
  }
  if (ixfread(file, buf, static_cast<int32_t>(len), off) != len) return IX_RC_SHORT;
  *data = buf;
  return 0;
}

}  // namespace

hs_rc_t ixdbseg(da_ixh_t *file, int64_t segsize, ix_segnode_t *node, int load) {
  if (node == nullptr) return IX_RC_UNSUPP;
  const int32_t b = ixsegbytes(segsize);
  if (b <= 0) return IX_RC_UNSUPP;
  if (node->bitmap != nullptr) {
    if (!(node->kind == IX_SEG_LIST && load)) return 0;
    // A row list read earlier without loading becomes a bitmap now (its rows were checked then).
    auto *bm = static_cast<uint32_t *>(hscalloc(static_cast<size_t>(b), 1));
    if (bm == nullptr) return IX_RC_NOMEM;
    if (ixhysegexp(bm, b, IX_SEG_LIST, node->bitmap, node->length, node->start, 1) != 0) {
      hsfree(bm);
      return IX_RC_DAMAGED;
    }
    hsfree(node->bitmap);
    node->bitmap = bm;
    node->bytes = b;
    node->kind = IX_SEG_RAW;
    return 0;
  }
  const int32_t kind = node->kind;
  if (kind < IX_SEG_NEW || kind > IX_SEG_ONE) {
    ixassert(kSource, __LINE__);
    return IX_RC_UNSUPP;
  }
  // Stored data needs its file; only a new node and a single row are made without one.
  if (file == nullptr && kind != IX_SEG_NEW && kind != IX_SEG_ONE) {
    ixassert(kSource, __LINE__);
    return IX_RC_UNSUPP;
  }
  hs_rc_t rc = check_length(kind, node->length, node->start, segsize, b);
  if (rc != 0) return rc;
  const bool keep_list = kind == IX_SEG_LIST && !load;
  // The node's buffer holds what it receives: the bitmap, or a stored row list, which may be longer.
  const int32_t room = keep_list ? std::max<int32_t>(b, static_cast<int32_t>(node->length)) : b;
  auto *buf = static_cast<uint32_t *>(hscalloc(static_cast<size_t>(room), 1));
  if (buf == nullptr) return IX_RC_NOMEM;
  uint8_t *tmp = nullptr;
  const uint8_t *data = nullptr;
  switch (kind) {
    case IX_SEG_NEW:
      break;
    case IX_SEG_ONE:
      ixbitset(buf, node->start, node->length);
      break;
    case IX_SEG_RAW:
      rc = stored(file, node->offset, node->length, reinterpret_cast<uint8_t *>(buf), &data);
      if (rc == 0 && data != reinterpret_cast<uint8_t *>(buf)) std::memcpy(buf, data, static_cast<size_t>(b));
      if (rc == 0) clear_tail(buf, b, segsize);
      break;
    default:  // run-length pairs and row lists
      if (keep_list) {
        rc = stored(file, node->offset, node->length, reinterpret_cast<uint8_t *>(buf), &data);
        if (rc == 0 && data != reinterpret_cast<uint8_t *>(buf))
          std::memcpy(buf, data, static_cast<size_t>(node->length));
        if (rc == 0) rc = check_rows(reinterpret_cast<uint8_t *>(buf), node->length, node->start, segsize);
        break;
      }
      tmp = static_cast<uint8_t *>(hsmalloc(static_cast<size_t>(node->length)));
      if (tmp == nullptr) {
        rc = IX_RC_NOMEM;
        break;
      }
      rc = stored(file, node->offset, node->length, tmp, &data);
      if (rc == 0 && kind == IX_SEG_LIST) rc = check_rows(data, node->length, node->start, segsize);
      if (rc == 0 && ixhysegexp(buf, b, kind, data, node->length, node->start, 1) != 0) rc = IX_RC_DAMAGED;
      if (rc == 0) clear_tail(buf, b, segsize);
      break;
  }
  hsfree(tmp);
  if (rc != 0) {
    hsfree(buf);
    return rc;
  }
  node->bitmap = buf;
  node->bytes = room;
  if (!keep_list) node->kind = IX_SEG_RAW;
  return 0;
}

hs_rc_t ixdbsegbuf(da_ixh_t *file, int64_t segsize, ix_segbuf_t *rec, void *scratch) {
  if (rec == nullptr) return IX_RC_UNSUPP;
  const int32_t kind = rec->kind;
  if (kind != IX_SEG_RAW && kind != IX_SEG_RLE && kind != IX_SEG_LIST) {
    ixassert(kSource, __LINE__);
    return IX_RC_UNSUPP;
  }
  const int32_t b = ixsegbytes(segsize);
  if (b <= 0 || file == nullptr || rec->bitmap == nullptr || (kind == IX_SEG_RLE && scratch == nullptr))
    return IX_RC_UNSUPP;
  hs_rc_t rc = check_length(kind, rec->length, rec->start, segsize, b);
  if (rc != 0) return rc;
  // The caller's bitmap must hold what it receives.
  if (rec->room < (kind == IX_SEG_LIST ? rec->length : b)) return IX_RC_UNSUPP;
  auto *out = reinterpret_cast<uint8_t *>(rec->bitmap);
  const uint8_t *data = nullptr;
  if (kind == IX_SEG_RLE) {
    if ((rc = stored(file, rec->offset, rec->length, static_cast<uint8_t *>(scratch), &data)) != 0) return rc;
    if (ixhysegexp(out, b, IX_SEG_RLE, data, rec->length, rec->start, 0) != 0) return IX_RC_DAMAGED;
    clear_tail(rec->bitmap, b, segsize);
    return 0;
  }
  if ((rc = stored(file, rec->offset, rec->length, out, &data)) != 0) return rc;
  if (data != out) std::memcpy(out, data, static_cast<size_t>(rec->length));
  if (kind == IX_SEG_LIST) return check_rows(out, rec->length, rec->start, segsize);
  clear_tail(rec->bitmap, b, segsize);
  return 0;
}
