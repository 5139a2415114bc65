// The stored records of a hybrid index: the empty and single-row values, the row-list capacity, and the
// checks that keep a damaged header, block, entry or value from steering a read outside a buffer or the file.
#include "ixhyfmt.h"

#include "hslog.h"
#include "ixrowset.h"

ix_hyval_t ixhyvalempty() { return ix_hyval_t{0, 0, 0, static_cast<uint32_t>(IX_SEG_EMPTY) << IX_HY_KINDSHIFT}; }

ix_hyval_t ixhyval1(int64_t row, int64_t segsize) {
  if (row == 0 || segsize < 1) return ixhyvalempty();
  return ix_hyval_t{0, static_cast<uint64_t>(row), 0, ixhyword((row - 1) / segsize, IX_SEG_ONE) | IX_HY_INLINE};
}

uint32_t ixhylistcap(int32_t bmlen) {
  const int64_t blocks = (static_cast<int64_t>(bmlen) + 255) / 256;
  const int64_t q = (2 * blocks) / 8;
  return static_cast<uint32_t>(2 * (q > 1 ? q : 1));
}

hs_rc_t ixhyhdrchk(const ix_hyhdr_t *h, const ix_prefix_t *p) {
  if (h == nullptr || p == nullptr) return IX_RC_UNSUPP;
  if (h->prefix.magic != IX_MAGIC || h->version != IX_HY_VERSION) return IX_RC_MAGIC;
  if (h->prefix.kind != IX_KIND_HYBRID || h->prefix.segsize != p->segsize || h->prefix.keylen != p->keylen ||
      h->prefix.segsize < 1 || h->prefix.segsize > (int64_t{1} << 40) || h->unique > 1 || h->state > IX_HY_DAMAGED ||
      h->listcap != ixhylistcap(ixsegbytes(h->prefix.segsize)) || (h->ckslot == 0 && h->prefix.keylen > IX_HY_CKAREA))
    return IX_RC_DAMAGED;
  return 0;
}

namespace {

bool inside(const ix_hyshape_t *s, uint64_t off, uint64_t len) {
  const auto start = static_cast<uint64_t>(s->datastart), end = static_cast<uint64_t>(s->dataend);
  return off >= start && off <= end && len <= end - off;
}

// The length and offset of one segment of `kind` against the shape; `rows` is the row count when known
// (inline values), else -1.
bool segment_fits(int32_t kind, int64_t seg, uint64_t len, uint64_t off, int64_t rows, const ix_hyshape_t *s) {
  const auto B = static_cast<uint64_t>(s->bmlen);
  switch (kind) {
    case IX_SEG_RAW:
      return len == B && inside(s, off, len) && (rows < 0 || rows <= s->segsize);
    case IX_SEG_RLE:
      return len >= 2 && len % 2 == 0 && len <= B && inside(s, off, len) && (rows < 0 || rows <= s->segsize);
    case IX_SEG_LIST:
      return len % 8 == 0 && len >= 16 && len <= 8ull * s->listcap && inside(s, off, len) &&
             (rows < 0 || static_cast<uint64_t>(rows) == len / 8);
    case IX_SEG_ONE: {
      const auto first = static_cast<uint64_t>(seg) * static_cast<uint64_t>(s->segsize);
      return off == 0 && len > first && len <= first + static_cast<uint64_t>(s->segsize) && (rows < 0 || rows == 1);
    }
    default:
      return false;
  }
}

}  // namespace

hs_rc_t ixhyentchk(const ix_slent_t *e, const ix_hyshape_t *s) {
  if (e == nullptr || s == nullptr) return IX_RC_UNSUPP;
  if ((e->word & (IX_HY_INLINE | IX_HY_ROOM)) != 0 || e->zero != 0 ||
      !segment_fits(ixhykindof(e->word), ixhysegof(e->word), e->len, e->off, -1, s)) {
    hslog("ixhyentchk: a damaged segment entry (word %#x, length %llu, offset %llu)\n", e->word,
          static_cast<unsigned long long>(e->len), static_cast<unsigned long long>(e->off));
    return IX_RC_DAMAGED;
  }
  return 0;
}

hs_rc_t ixhyblkchk(const ix_slblk_t *b, const ix_slent_t *ents, int64_t at, const ix_hyshape_t *s) {
  if (b == nullptr || s == nullptr) return IX_RC_UNSUPP;
  const uint64_t bytes = sizeof(ix_slblk_t) + static_cast<uint64_t>(b->capacity) * sizeof(ix_slent_t);
  // Older blocks are written earlier, so a link always goes down the file: a chain cannot loop.
  if (at < 0 || b->capacity == 0 || b->count == 0 || b->count > b->capacity || !inside(s, static_cast<uint64_t>(at), bytes) ||
      (b->link != 0 && (b->link >= static_cast<uint64_t>(at) || b->link < static_cast<uint64_t>(s->datastart))) ||
      b->first > IX_HY_SEGMASK || b->last > IX_HY_SEGMASK || b->first > b->last) {
    hslog("ixhyblkchk: a damaged segment-list block at offset %lld\n", static_cast<long long>(at));
    return IX_RC_DAMAGED;
  }
  if (ents == nullptr) return 0;
  for (uint32_t i = 0; i < b->count; ++i) {
    if (ixhyentchk(&ents[i], s) != 0) return IX_RC_DAMAGED;
    const int64_t seg = ixhysegof(ents[i].word);
    if ((i > 0 && seg <= ixhysegof(ents[i - 1].word)) || (i == 0 && seg != b->first) ||
        (i + 1 == b->count && seg != b->last)) {
      hslog("ixhyblkchk: block at offset %lld: entries out of order\n", static_cast<long long>(at));
      return IX_RC_DAMAGED;
    }
  }
  return 0;
}

hs_rc_t ixhyvalchk(const ix_hyval_t *v, const ix_hyshape_t *s) {
  if (v == nullptr || s == nullptr) return IX_RC_UNSUPP;
  const int32_t kind = ixhykindof(v->word);
  bool ok;
  if (kind == IX_SEG_EMPTY) {
    ok = true;
  } else if (v->word & IX_HY_INLINE) {
    ok = segment_fits(kind, ixhysegof(v->word), kind == IX_SEG_ONE ? v->rows : v->nent,
                      kind == IX_SEG_ONE ? 0 : v->off, kind == IX_SEG_ONE ? 1 : static_cast<int64_t>(v->rows), s) &&
         (kind != IX_SEG_ONE || v->nent == 0) && v->rows >= 1;
  } else {
    // Every entry of the list takes a slot in one of its blocks, all of them inside the data area: a count
    // above what the area holds is damage, not the size of the readers' entry buffer.
    const uint64_t area = s->dataend > s->datastart ? static_cast<uint64_t>(s->dataend - s->datastart) : 0;
    // Each entry's segment holds at most S rows, so the rows are at most S for every entry.
    ok = kind == 0 && v->nent >= 1 && v->nent <= area / sizeof(ix_slent_t) && v->rows >= 1 && s->segsize >= 1 &&
         (v->rows - 1) / static_cast<uint64_t>(s->segsize) < v->nent &&
         inside(s, v->off, sizeof(ix_slblk_t) + sizeof(ix_slent_t));
  }
  if (!ok) {
    hslog("ixhyvalchk: a damaged key value (word %#x, offset %llu)\n", v->word, static_cast<unsigned long long>(v->off));
    return IX_RC_DAMAGED;
  }
  return 0;
}
