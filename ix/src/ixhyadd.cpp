// Adding rows to a hybrid index pass: rows of any key order gathered per key value in the pending key tree
// (ixhyadd), key-sorted entries gathered one key value at a time and written as soon as the key changes
// (ixhyaddnext), the pending record of a key value found or made (ixhykeyfind), a stored segment brought back
// into a node so that the pass can add to it (ixhysegload), and the stored form of a node chosen just before
// it is written (ixhycpr).
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "btmpool.h"
#include "btutil2.h"
#include "damdf.h"
#include "dariom.h"
#include "hslog.h"
#include "ixhysegl.h"
#include "ixhyupd.h"
#include "ixrowset.h"

namespace {

// The segment of row r (at least 1) in segments of S rows: a shift when S is a power of two (a division on
// every row of a sorted load whose key values jump from segment to segment costs more than the rest of it).
int64_t seg_no(int64_t r, int64_t S) {
  return (S & (S - 1)) == 0 ? (r - 1) >> std::countr_zero(static_cast<uint64_t>(S)) : (r - 1) / S;
}

int64_t seg_of(int64_t row, int64_t S) { return row < 1 ? 0 : seg_no(row, S); }

int64_t be64(const uint8_t *p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return static_cast<int64_t>(v);
}

// The node of segment g in the record's list: the newest when it is g (rows mostly arrive in order), else
// the one the list holds, else null.
ix_hyseg_t *node_of(ix_hykey_t *k, int64_t g) {
  if (k->last != nullptr && ixhysegof(k->last->ent.word) == g) return k->last;
  if (k->last != nullptr && ixhysegof(k->last->ent.word) < g) return nullptr;
  for (ix_hyseg_t *s = k->first; s != nullptr; s = s->next) {
    const int64_t sg = ixhysegof(s->ent.word);
    if (sg == g) return s;
    if (sg > g) break;
  }
  return nullptr;
}

// Clears a record's header as sixteen-byte stores: a load of distinct keys clears it once a key value, and a
// string store of 128 bytes costs more than the rest of such an add.
void clear_header(ix_hykey_t *k) {
  static constexpr uint8_t kZero[16] = {};
  auto *p = reinterpret_cast<uint8_t *>(k);
  static_assert(IX_HK_HDR == 128);
  std::memcpy(p, kZero, 16);
  std::memcpy(p + 16, kZero, 16);
  std::memcpy(p + 32, kZero, 16);
  std::memcpy(p + 48, kZero, 16);
  std::memcpy(p + 64, kZero, 16);
  std::memcpy(p + 80, kZero, 16);
  std::memcpy(p + 96, kZero, 16);
  std::memcpy(p + 112, kZero, 16);
}

}  // namespace

hs_rc_t ixhysegadd(ix_hyupd_t *u, ix_hyseg_t *s, int64_t r, int64_t g) {
  const auto C = static_cast<int64_t>(u->hdr.listcap);
  const int64_t start = g * u->hdr.prefix.segsize + 1;
  if (s->flags & IX_HS_SHED) {
    // A row after all for a node that gave its bitmap back: the bitmap comes back from the code.
    if (hs_rc_t rc = ixhysegbitmap(u, s); rc != 0) return rc;
    if (ixhysegexp(s->bitmap, u->bmlen, IX_SEG_RLE, s->code, static_cast<int64_t>(s->ent.len), start, 1) != 0) {
      ixassert(__FILE__, __LINE__);
      return IX_RC_UNSUPP;
    }
    s->ntw = -1;
    s->flags &= ~IX_HS_SHED;
  }
  s->flags &= ~IX_HS_CODED;
  if (s->nrows < C) {
    s->rows[s->nrows] = r;
  } else {
    if (hs_rc_t rc = ixhysegbitmap(u, s); rc != 0) return rc;
    auto *bm = reinterpret_cast<uint32_t *>(s->bitmap);
    if (s->nrows == C) {
      for (int64_t i = 0; i < C; ++i) {
        ixbitset(bm, start, s->rows[i]);
        ixhysegtrack(s, s->rows[i] - start);
      }
    }
    ixbitset(bm, start, r);
    ixhysegtrack(s, r - start);
  }
  s->low = std::min(s->low, r);
  s->high = std::max(s->high, r);
  s->nrows += 1;
  return 0;
}

namespace {

// Gives the bitmap of node s, just coded as run-length pairs, back to the pass: the code moves to the node's
// own buffer, the bitmap and the work area are cleared while they are in the cache, and the next node that
// needs a bitmap takes them. A node whose code cannot move keeps its bitmap.
void shed_bitmap(ix_hyupd_t *u, ix_hyseg_t *s) {
  if (ixhykindof(s->ent.word) != IX_SEG_RLE || u->sparebm != nullptr || s->bitmap == nullptr) return;
  const auto len = static_cast<int32_t>(s->ent.len);
  if (s->codecap < len) {
    // Room for the codes of the next key values' nodes too: a reused node seldom grows it again.
    const int32_t cap = std::max(len, 64);
    auto *c = static_cast<uint8_t *>(std::realloc(s->code, static_cast<size_t>(cap)));
    if (c == nullptr) return;
    s->code = c;
    s->codecap = cap;
  }
  std::memcpy(s->code, s->out, static_cast<size_t>(len));
  ixhysegclear(u, s);
  u->sparebm = s->bitmap;
  s->bitmap = nullptr;
  s->out = s->code;
  s->flags |= IX_HS_SHED;
}

// Codes the last node of a new key value when the rows have passed its segment: now, while its bitmap is in
// the cache, instead of with every other node of the key value when the list is written (megabytes of
// bitmaps later); the bitmap then serves the next node. A failure is left for that write to report. Kept out
// of line: the per-row path that calls it once a segment stays small.
[[gnu::noinline]] void code_passed(ix_hyupd_t *u, ix_hykey_t *k, ix_hyseg_t *last) {
  if (ixhycpr(u, k, last, 0) != 0) return;
  last->flags |= IX_HS_CODED;
  shed_bitmap(u, last);
}

// The value of a record whose key value the key tree does not hold (or holds empty).
void mark_new(ix_hykey_t *k, bool wasempty) {
  k->flags |= IX_HK_NEW;
  if (wasempty) k->flags |= IX_HK_REFILLED;
  k->val = ix_hyval_t{};
}

// Chooses the node of segment g for a row of record k: a stored list's last segment (or an inline one)
// comes back first, rows of segments below the stored ones are refused.
hs_rc_t choose_node(ix_hyupd_t *u, ix_hykey_t *k, int64_t g, ix_hyseg_t **out) {
  *out = nullptr;
  if (k->first == nullptr && !(k->flags & IX_HK_NEW) && !ixhyisempty(k->val) && !(k->flags & IX_HK_REWRITE)) {
    const int64_t e = ixhysegof(k->val.word);
    const bool inl = (k->val.word & IX_HY_INLINE) != 0;
    // A row below the stored list's last segment would give the list a segment twice.
    if (g < e) return IX_RC_ROWBACK;
    if (g == e || inl) {
      ix_hyseg_t *s = nullptr;
      const hs_rc_t rc = ixhysegload(u, k, e, g, &s);
      if (rc != 0) return rc;
    }
  }
  if (ix_hyseg_t *s = node_of(k, g); s != nullptr) {
    *out = s;
    return 0;
  }
  ix_hyseg_t *s = ixhysegnew(u, k, g);
  if (s == nullptr) return IX_RC_NOMEM;
  *out = s;
  return 0;
}

// Adds row r of segment g to record k: to node s, else the node choose_node gives.
hs_rc_t add_row(ix_hyupd_t *u, ix_hykey_t *k, ix_hyseg_t *s, int64_t r, int64_t g) {
  hs_rc_t rc = 0;
  if (s == nullptr && (rc = choose_node(u, k, g, &s)) != 0) return u->lastwr = rc;
  if ((rc = ixhysegadd(u, s, r, g)) != 0) return u->lastwr = rc;
  k->added += 1;
  return 0;
}

// Keeps row r of segment g as the one-row entry its node would become: false when there is no room for it.
bool keep_single(ix_hyupd_t *u, int64_t r, int64_t g) {
  try {
    u->singles.push_back(ix_slent_t{ixhyword(g, IX_SEG_ONE), 0, static_cast<uint64_t>(r), 0});
  } catch (...) {
    return false;
  }
  return true;
}

// Adds a further row r of segment g to the current record k: kept as a one-row entry while the record's rows
// are kept so and r lies above their segments, else to its node (the kept rows going to theirs first).
hs_rc_t add_same(ix_hyupd_t *u, ix_hykey_t *k, int64_t r, int64_t g) {
  std::vector<ix_slent_t> &e = u->singles;
  if (!e.empty()) {
    if (g > ixhysegof(e.back().word) && keep_single(u, r, g)) {
      k->added += 1;
      return 0;
    }
    hs_rc_t rc = 0;
    for (const ix_slent_t &x : e) {
      const int64_t sg = ixhysegof(x.word);
      ix_hyseg_t *s = ixhysegnew(u, k, sg);
      if (s == nullptr) rc = IX_RC_NOMEM;
      if (rc == 0) rc = ixhysegadd(u, s, static_cast<int64_t>(x.len), sg);
      if (rc != 0) break;
    }
    e.clear();
    if (rc != 0) return u->lastwr = rc;
  }
  ix_hyseg_t *last = k->last, *s = last != nullptr && ixhysegof(last->ent.word) == g ? last : nullptr;
  if (s == nullptr && last != nullptr && last->nrows > static_cast<int64_t>(u->hdr.listcap) &&
      (k->flags & (IX_HK_NEW | IX_HK_REWRITE)) == IX_HK_NEW && ixhysegof(last->ent.word) < g) {
    code_passed(u, k, last);
  }
  return add_row(u, k, s, r, g);
}

// Begins the append pass unless one runs (an update pass is ended first).
hs_rc_t enter_append(ix_hyupd_t *u) {
  if (u->pass == IX_HY_APPEND) return 0;
  if (u->pass == IX_HY_UPDATE) {
    const hs_rc_t rc = ixhyupdend(u);
    if (rc != 0) return rc;
  }
  return ixhypassbeg(u);
}

// Widens the index's recorded key range with a key (appends only: a new index's range is made from its
// statistics).
void widen(ix_hyupd_t *u, const uint8_t *key) {
  if (u->firstrow == 1) return;
  for (da_ixh_t *f : {u->btfile, u->hyfile}) {
    da_keyrange_t *kr = f != nullptr ? f->keyrange : nullptr;
    if (kr == nullptr || kr->low == nullptr || kr->high == nullptr) continue;
    const uint32_t K = u->hdr.prefix.keylen;
    if (ixhykeycmp(key, kr->low, K) < 0) {
      std::memcpy(kr->low, key, K);
      kr->flags |= DA_KR_CHANGED;
    }
    if (ixhykeycmp(key, kr->high, K) > 0) {
      std::memcpy(kr->high, key, K);
      kr->flags |= DA_KR_CHANGED;
    }
    return;
  }
}

}  // namespace

void ixhywiden(ix_hyupd_t *u, const void *key) { widen(u, static_cast<const uint8_t *>(key)); }

hs_rc_t ixhykeyfind(ix_hyupd_t *u, const void *key, int32_t mode, ix_hykey_t **out, int32_t *existed) {
  *out = nullptr;
  if (existed != nullptr) *existed = 0;
  if (u->single) ixassert(__FILE__, __LINE__);
  // A key value already pending costs one search and no allocation.
  ix_hykey_t *in = ixhykeyfind(u, key);
  if (in != nullptr) {
    if (u->hdr.unique && u->pass == IX_HY_APPEND) return IX_RC_DUP;
    if (in->flags & IX_HK_ABSENT) {
      if (mode == 1) return 0;
      // A key value a removal found absent (or empty) receives rows: it is a new key value, stored in place
      // when the tree holds it empty.
      in->flags = (in->flags & ~IX_HK_ABSENT) | IX_HK_NEW;
      in->val = ix_hyval_t{};
    }
    *out = in;
    if (existed != nullptr) *existed = 1;
    return 0;
  }
  ix_hykey_t *k = nullptr;
  hs_rc_t rc = ixhykeynew(u, key, &k);
  if (rc != 0) return rc;
  ixhykeyadd(u, k);
  ix_hyval_t v;
  rc = ixhyvalget(u, key, 0, &v, nullptr);
  if (rc != 0 && rc != 1) return IX_RC_SEGWALK;
  if (rc == 1 || (mode == 1 && ixhyisempty(v))) {
    if (mode == 1) {
      k->flags |= IX_HK_ABSENT | (rc == 0 ? IX_HK_REFILLED : 0);
      return 0;
    }
    mark_new(k, false);
  } else if (ixhyisempty(v)) {
    mark_new(k, true);
  } else {
    // A unique index takes one row per key value: a stored one is a duplicate of any new row.
    if (u->hdr.unique && u->pass == IX_HY_APPEND && mode == 0) return IX_RC_DUP;
    k->val = v;
  }
  *out = k;
  return 0;
}

// Fills node s with the rows of a stored entry: a single row or a row list into the list, a bitmap into the
// bitmap (moved into the list when it holds no more than C rows).
hs_rc_t ixhysegfill(ix_hyupd_t *u, ix_hyseg_t *s, const ix_slent_t *entp, int64_t *countp) {
  const ix_slent_t ent = *entp;
  const int64_t e = ixhysegof(ent.word);
  int64_t count = 0;
  hs_rc_t rc = 0;
  s->ent = ent;
  const int32_t kind = ixhykindof(ent.word);
  const int64_t start = e * u->hdr.prefix.segsize + 1;
  const auto C = static_cast<int64_t>(u->hdr.listcap);
  if (kind == IX_SEG_ONE) {
    s->rows[0] = s->low = s->high = static_cast<int64_t>(ent.len);
    count = 1;
  } else if (kind == IX_SEG_LIST) {
    const auto len = static_cast<int32_t>(ent.len);
    ixhyidle(u);
    if (ixfread(u->hyfile, s->rows, len, static_cast<int64_t>(ent.off)) != len) return IX_RC_SHORT;
    count = len / 8;
    for (int64_t i = 0; i < count; ++i)
      if (s->rows[i] < start || s->rows[i] >= start + u->hdr.prefix.segsize || (i > 0 && s->rows[i] <= s->rows[i - 1]))
        return IX_RC_DAMAGED;
    s->low = s->rows[0];
    s->high = s->rows[count - 1];
  } else {
    ix_segbuf_t rec;
    if ((rc = ixhysegbitmap(u, s)) != 0) return rc;
    rec.bitmap = reinterpret_cast<uint32_t *>(s->bitmap);
    rec.room = u->bmlen;
    rec.offset = static_cast<int64_t>(ent.off);
    rec.start = start;
    rec.length = static_cast<int64_t>(ent.len);
    rec.kind = kind;
    if ((rc = ixdbsegbuf(u->hyfile, u->hdr.prefix.segsize, &rec, s->bitmap + u->bmlen)) != 0) return rc;
    std::memset(s->bitmap + u->bmlen, 0, static_cast<size_t>(u->bmlen));
    ixbitcnt(rec.bitmap, u->bmlen, start, &count, &s->low, &s->high);
    if (count == 0) return IX_RC_DAMAGED;
    // The stored bits may lie anywhere; a bitmap given back to the list below is left clear.
    s->ntw = count <= C ? 0 : -1;
    if (count <= C) {
      // Few rows in a bitmap: they go to the list, and the bitmap is left clear as a node of that size
      // expects.
      int64_t n = 0;
      for (int64_t r = s->low; r <= s->high; ++r)
        if (ixbitclr(rec.bitmap, start, r)) s->rows[n++] = r;
    }
  }
  s->nrows = count;
  *countp = count;
  return 0;
}

hs_rc_t ixhysegload(ix_hyupd_t *u, ix_hykey_t *k, int64_t e, int64_t g, ix_hyseg_t **out) {
  *out = nullptr;
  if (u->hdr.unique || (k->flags & IX_HK_NEW)) ixassert(__FILE__, __LINE__);
  const ix_hyshape_t sh = ixhyshape(u);
  const bool inl = (k->val.word & IX_HY_INLINE) != 0;
  const int32_t vkind = ixhykindof(k->val.word);
  int64_t count = 0;
  ix_slent_t ent{};
  if (u->pass == IX_HY_APPEND && inl && g != e) {
    // The old inline segment stays on disk as it is: the rewritten list refers to it.
    const hs_rc_t rc = ixhyslfind(u->hyfile, &sh, &k->val, e, &ent);
    if (rc != 0) {
      if (rc != -1) ixassert(__FILE__, __LINE__);
      return rc == -1 ? IX_RC_UNSUPP : rc;
    }
    ix_hyseg_t *s = ixhysegnew(u, k, e);
    if (s == nullptr) return IX_RC_NOMEM;
    s->ent = ent;
    count = vkind == IX_SEG_ONE ? 1 : static_cast<int64_t>(k->val.rows);
    s->nrows = count;
    k->flags |= IX_HK_REWRITE | IX_HK_OLDINLINE;
    k->val = ix_hyval_t{};
    k->added += count;
    *out = s;
    return 0;
  }
  ix_hyseg_t *s = ixhysegnew(u, k, e);
  if (s == nullptr) return IX_RC_NOMEM;
  *out = s;
  if (vkind == IX_SEG_ONE && inl) {
    s->rows[0] = s->low = s->high = static_cast<int64_t>(k->val.rows);
    count = 1;
    k->flags |= IX_HK_REWRITE;
    k->val = ix_hyval_t{};
  } else {
    hs_rc_t rc = ixhyslfind(u->hyfile, &sh, &k->val, e, &ent);
    if (rc == -1) {
      if (u->pass == IX_HY_UPDATE) return 0;
      ixassert(__FILE__, __LINE__);
      return IX_RC_UNSUPP;
    }
    if (rc != 0) return rc;
    if (inl && !(k->flags & IX_HK_REMOVED)) {
      k->flags |= IX_HK_REWRITE;
      k->val = ix_hyval_t{};
    }
    if ((rc = ixhysegfill(u, s, &ent, &count)) != 0) return rc;
  }
  s->nrows = count;
  k->added += count;
  if (u->pass == IX_HY_APPEND && !(k->flags & IX_HK_REWRITE)) {
    // The loaded segment is written again: it leaves the stored counts until then.
    k->val.rows -= static_cast<uint64_t>(count);
    k->val.nent -= 1;
  }
  return 0;
}

hs_rc_t ixhycpr(ix_hyupd_t *u, ix_hykey_t *k, ix_hyseg_t *s, int reuse) {
  if (s->nrows < 1) {
    ixassert(__FILE__, __LINE__);
    return IX_RC_UNSUPP;
  }
  // Coded as it stands already (a new node: no old data to reuse; one that shed its bitmap holds only the code).
  if ((s->flags & IX_HS_CODED) && (!reuse || (s->flags & IX_HS_SHED))) return 0;
  const int64_t g = ixhysegof(s->ent.word);
  const int32_t oldkind = ixhykindof(s->ent.word);
  const uint64_t oldlen = s->ent.off != 0 && oldkind != IX_SEG_ONE ? s->ent.len : 0;
  const auto C = static_cast<int64_t>(u->hdr.listcap);
  const int64_t S = u->hdr.prefix.segsize, start = g * S + 1;
  if (s->nrows == 1) {
    k->abandoned += static_cast<int32_t>(oldlen);
    s->ent = ix_slent_t{ixhyword(g, IX_SEG_ONE), 0, static_cast<uint64_t>(s->rows[0]), 0};
    s->out = nullptr;
    s->flags &= ~IX_HS_INPLACE;
    return 0;
  }
  int32_t kind;
  uint64_t len;
  if (s->nrows > C) {
    if (s->bitmap == nullptr) {
      ixassert(__FILE__, __LINE__);
      return IX_RC_UNSUPP;
    }
    int32_t status = 1;
    uint8_t *work = s->bitmap + u->bmlen;
    const int32_t n = ixhyrlencw(reinterpret_cast<const uint32_t *>(s->bitmap), work, u->bmlen, start, s->low,
                                 s->high, s->tw, s->ntw, &status);
    // A code that did not fit may have filled the work area up to its limit.
    s->workdirty = std::max(s->workdirty, status == 2 ? n : u->bmlen);
    if (status == 2) {
      kind = IX_SEG_RLE;
      len = static_cast<uint64_t>(n);
      s->out = work;
    } else {
      kind = IX_SEG_RAW;
      len = static_cast<uint64_t>(u->bmlen);
      s->out = s->bitmap;
    }
  } else {
    // Rows may have come in any order: the stored list is ascending.
    std::sort(s->rows, s->rows + s->nrows);
    for (int64_t i = 0; i < s->nrows; ++i)
      if (s->rows[i] < start || s->rows[i] > start + S - 1) ixassert(__FILE__, __LINE__);
    kind = IX_SEG_LIST;
    len = static_cast<uint64_t>(s->nrows) * 8;
    s->out = reinterpret_cast<uint8_t *>(s->rows);
  }
  uint64_t off = 0;
  s->flags &= ~IX_HS_INPLACE;
  if (reuse && oldlen > 0 && oldlen >= len) {
    // The new data goes over the old; the old bytes past its end are no longer referred to.
    off = s->ent.off;
    s->flags |= IX_HS_INPLACE;
    k->abandoned += static_cast<int32_t>(oldlen - len);
  } else {
    k->abandoned += static_cast<int32_t>(oldlen);
  }
  s->ent = ix_slent_t{ixhyword(g, kind), 0, len, off};
  return 0;
}

hs_rc_t ixhyadd(void *obj, const void *key, int64_t row, int32_t) {
  auto *u = static_cast<ix_hyupd_t *>(obj);
  if (u == nullptr) return IX_RC_UNSUPP;
  const int64_t g = seg_of(row, u->hdr.prefix.segsize);
  if (g > IX_HY_MAXSEG) return u->lastwr = IX_RC_SEGNUM;
  if (u->wr != nullptr) {
    // A sorted load's writes behind come back before anything else uses the files.
    if (const hs_rc_t qrc = ixhyquiet(u); qrc != 0) return qrc;
  }
  hs_rc_t rc = enter_append(u);
  if (rc != 0) return rc;
  u->highrow = row;
  if (key == nullptr) return 0;
  if (u->restart && u->hdr.state == IX_HY_RESUMABLE && ixhyckcmp(u, key) < 0) return 0;
  u->above = -1;  // keys in any order reach the tree
  ix_hykey_t *k = nullptr;
  int32_t existed = 0;
  if ((rc = ixhykeyfind(u, key, 0, &k, &existed)) != 0) return u->lastwr = rc;
  if (k == nullptr) return 0;
  if (!existed && u->hdr.unique) k->val.rows = static_cast<uint64_t>(row);
  ix_hyseg_t *s = nullptr;
  if ((rc = choose_node(u, k, g, &s)) != 0 || (rc = ixhysegadd(u, s, row, g)) != 0) return u->lastwr = rc;
  k->added += 1;
  u->pending = 1;
  return 0;
}

hs_rc_t ixhyaddnext(void *obj, const void *entry, int64_t, int32_t) {
  auto *u = static_cast<ix_hyupd_t *>(obj);
  if (u == nullptr) return IX_RC_UNSUPP;
  if (u->pass != IX_HY_APPEND) {
    const hs_rc_t rc = enter_append(u);
    if (rc != 0) return rc;
    u->highrow = u->fid != nullptr && u->fid->hdr != nullptr ? u->fid->hdr->rows : u->highrow;
  }
  if (entry == nullptr) {
    // A row without a key is a row of the table the pass has seen, as an entry's row is below: a creation
    // whose entries all lack their keys still covers the table's rows.
    if (u->fid != nullptr && u->fid->hdr != nullptr && u->fid->hdr->rows > u->highrow) u->highrow = u->fid->hdr->rows;
    return 0;
  }
  const auto *key = static_cast<const uint8_t *>(entry);
  const uint32_t K = u->hdr.prefix.keylen;
  if (u->restart && u->hdr.state == IX_HY_RESUMABLE) {
    // Key values below the checkpoint were written before the failure; the first one not below it ends
    // the skipping (even when the checkpoint key itself has no entry this time).
    if (ixhyckcmp(u, key) < 0) return 0;
    u->restart = 0;
  }
  const int64_t r = be64(key + K);
  if (r > u->highrow) {
    // Entries carry rows the table holds (a new index starts below them).
    const int64_t rows = u->fid != nullptr && u->fid->hdr != nullptr ? u->fid->hdr->rows : 0;
    if (r > rows) ixassert(__FILE__, __LINE__);
    u->highrow = std::max(rows, r);
  }
  if (r < u->segfirst || r > u->seglast) {
    const int64_t S = u->hdr.prefix.segsize;
    u->segno = seg_of(r, S);
    u->segfirst = r < 1 ? INT64_MIN : u->segno * S + 1;
    u->seglast = r < 1 ? 0 : u->segfirst + S - 1;
  }
  const int64_t g = u->segno;
  if (g > IX_HY_MAXSEG) return u->lastwr = IX_RC_SEGNUM;
  ix_hykey_t *k = u->cur;
  ix_hyseg_t *s = nullptr;
  hs_rc_t rc = 0;
  // One comparison with the current key value: equal continues it, above begins the next one.
  const int order = k != nullptr ? ixhykeycmp(key, k->key, K) : 1;
  if (order == 0) {
    if (u->hdr.unique) return u->lastwr = IX_RC_DUP;
    if (u->onerow != 0) {
      if (g > u->oneseg && (k->flags & (IX_HK_NEW | IX_HK_REWRITE)) == IX_HK_NEW && k->first == nullptr &&
          keep_single(u, u->onerow, u->oneseg)) {
        // A second row in another segment: both wait as one-row entries.
        u->onerow = 0;
        return add_same(u, k, r, g);
      }
      // A second row: the first one goes to its node now.
      if ((rc = choose_node(u, k, u->oneseg, &s)) != 0 || (rc = ixhysegadd(u, s, u->onerow, u->oneseg)) != 0)
        return u->lastwr = rc;
      u->onerow = 0;
      s = nullptr;
    }
    if (!u->singles.empty()) return add_same(u, k, r, g);
  } else {
    if (k == nullptr) {
      if ((rc = ixhykeynew(u, key, &k)) != 0) return u->lastwr = rc;
      u->cur = k;
      u->pending = 1;
      u->single = 1;
      u->above = u->tree != nullptr && u->tree->st->nkeys == 0 && !u->restart ? 1 : -1;
      if (u->above < 0 && u->behind) {
        if (const hs_rc_t qrc = ixhyquiet(u); qrc != 0) return qrc;
      }
    } else {
      if (order < 0) {
        ixassert(__FILE__, __LINE__);  // entries come in key order
        u->above = -1;
        if (u->behind) {
          if (const hs_rc_t qrc = ixhyquiet(u); qrc != 0) return qrc;
        }
      }
      if ((rc = ixhyslwr(u, k)) != 0) return rc;
      // A record of one row kept aside has no nodes or pending writes to give back: it is only cleared.
      if (k->first == nullptr && k->blkw == nullptr && k->pend == nullptr)
        clear_header(k);
      else
        ixhykeyclr(u, k, 1);
      std::memcpy(k->key, key, K);
    }
    widen(u, key);
    ix_hyval_t v;
    if (u->above > 0) {
      // Above every key of the tree: not there. The put finds its place itself.
      k->pos = ix_hypos_t{};
      rc = 1;
    } else {
      rc = ixhyvalget(u, key, 1, &v, &k->pos);
    }
    if (rc == 1) {
      mark_new(k, false);
      rc = 0;
    } else if (rc == 0 && ixhyisempty(v)) {
      mark_new(k, true);
    } else if (rc == 0 && u->hdr.unique) {
      rc = IX_RC_DUP;
    } else if (rc == 0) {
      k->val = v;
    } else {
      ixassert(__FILE__, __LINE__);
      rc = IX_RC_UNSUPP;
    }
    k->flags |= IX_HK_SINGLE;
    if (rc == 0 && u->hdr.unique) k->val.rows = static_cast<uint64_t>(r);
    if (rc == 0 && r > 0 && (k->flags & IX_HK_NEW) && !(k->flags & IX_HK_REWRITE) && k->first == nullptr) {
      // The first row of a new key value waits for a second one before a node is made for it.
      u->onerow = r;
      u->oneseg = g;
      k->added += 1;
      return 0;
    }
    if (rc == 0) rc = choose_node(u, k, g, &s);
    if (rc != 0) {
      // The key value's list is as it was: a resumed pass begins again at this key value.
      if (ixhyckput(u, key) != 0) rc = IX_RC_DAMAGED;
      return u->lastwr = rc;
    }
  }
  return add_row(u, k, s, r, g);
}

namespace {

// The inline value of a key value of one row (a unique index stores its row) at `at`, field by field: a
// value built on the stack and copied as a whole is read back before its narrow stores have landed, a stall
// on every entry.
template <uint32_t V>
inline void put_inline(uint8_t *at, int64_t row, int64_t seg) {
  if constexpr (V == sizeof(ix_hyval_t)) {
    const uint64_t zero = 0, rows = static_cast<uint64_t>(row);
    const uint32_t nent = 0, word = ixhyword(seg, IX_SEG_ONE) | IX_HY_INLINE;
    std::memcpy(at + offsetof(ix_hyval_t, off), &zero, 8);
    std::memcpy(at + offsetof(ix_hyval_t, rows), &rows, 8);
    std::memcpy(at + offsetof(ix_hyval_t, nent), &nent, 4);
    std::memcpy(at + offsetof(ix_hyval_t, word), &word, 4);
  } else {
    std::memcpy(at, &row, V);
  }
}

// The next last leaf after the full one held, begun with the entry of key value `key` (K bytes, one row):
// the new leaf, or null when bthynewleaf does not begin it.
template <uint32_t V>
[[gnu::noinline]] uint8_t *begin_leaf(bt_state_t *st, const uint8_t *key, uint32_t K, int64_t row, int64_t seg) {
  uint8_t item[BT_MAXPAGE / 2];
  if (V + K > sizeof item) return nullptr;
  put_inline<V>(item, row, seg);
  std::memcpy(item + V, key, K);
  return bthynewleaf(st, item);
}

// Entries of distinct keys, each of one row, into a key tree that held no key when the sorted adds began:
// while each entry's key sorts above the one before, the current key value (the record's, then each
// entry's) is written as its inline value at the end of the last leaf, exactly as ixhyaddnext and ixhyslwr
// write it, and the next entry becomes the current one; a full last leaf is followed by a new one begun
// without a descent (bthynewleaf) while its parent has room. Stops before the first entry it does not take
// (ixhyaddnext takes that one) and returns how many it took; the record then holds the last of them as
// ixhyaddnext leaves a new key value of one row.
template <uint32_t V>
int32_t distinct_run(ix_hyupd_t *u, const uint8_t *e, int32_t stride, int32_t count,
                     const std::atomic<int32_t> *cancel) {
  ix_hykey_t *k = u->cur;
  bt_state_t *st = u->tree->st;
  uint8_t *pg = bthylastleaf(st);
  if (pg == nullptr || st->vallen != V) return 0;
  const uint32_t K = u->hdr.prefix.keylen, S = K + V;
  const int64_t S64 = u->hdr.prefix.segsize;
  const uint8_t *prev = k->key;
  int64_t row = u->onerow, seg = u->oneseg;
  // The leaf's free space bounds, kept here while entries go to its end as bthyputend places them and
  // stored in its header when the run stops.
  uint32_t lower = bt_get16(pg, BT_PG_LOWER), upper = bt_get16(pg, BT_PG_UPPER);
  int32_t n = 0;
  for (; n < count; ++n, e += stride) {
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed) != 0) break;
    const int64_t r = be64(e + K);
    if (r < 1 || r > u->highrow) break;
    if ((K == 8 ? ixhykeycmp(e, prev, 8) : std::memcmp(e, prev, K)) <= 0) break;
    if (r < u->segfirst || r > u->seglast) {
      u->segno = seg_no(r, S64);
      u->segfirst = u->segno * S64 + 1;
      u->seglast = u->segfirst + S64 - 1;
    }
    if (u->segno > IX_HY_MAXSEG) break;
    if (upper - lower < S + 2) [[unlikely]] {
      // The leaf is full: it is closed and the current key value begins the next one, when its parent
      // takes it.
      bt_put16(pg, BT_PG_LOWER, static_cast<uint16_t>(lower));
      bt_put16(pg, BT_PG_UPPER, static_cast<uint16_t>(upper));
      uint8_t *next = begin_leaf<V>(st, prev, K, row, seg);
      if (next == nullptr) break;
      pg = next;
      lower = bt_get16(pg, BT_PG_LOWER);
      upper = bt_get16(pg, BT_PG_UPPER);
    } else {
      upper -= S;
      bt_put16(pg, static_cast<int32_t>(lower), static_cast<uint16_t>(upper));
      lower += 2;
      uint8_t *at = pg + upper;
      // An 8-byte key moves as one word; any other length through memcpy's call.
      if (K == 8)
        std::memcpy(at + V, prev, 8);
      else
        std::memcpy(at + V, prev, K);
      put_inline<V>(at, row, seg);
    }
    prev = e;
    row = r;
    seg = u->segno;
  }
  if (n == 0) return 0;
  bt_put16(pg, BT_PG_LOWER, static_cast<uint16_t>(lower));
  bt_put16(pg, BT_PG_UPPER, static_cast<uint16_t>(upper));
  btmpdirty(st->pool, pg);
  st->appidx = static_cast<uint16_t>(btnent(pg) - 1);
  st->flags |= BT_F_MODIFIED | BT_F_CHANGED;
  st->nkeys += n;
  st->subrows += n;
  u->nwritten += n;
  u->hdr.nvalues += static_cast<uint64_t>(n);
  // The record takes the last entry taken: a new key value of one row, kept aside.
  std::memcpy(k->key, prev, K);
  if (u->hdr.unique) k->val.rows = static_cast<uint64_t>(row);
  u->onerow = row;
  u->oneseg = seg;
  widen(u, k->key);
  return n;
}

// The entries from e on (at most `count`) that hold every row the current key value has in segment u->segno:
// how many, when they are more than C, their rows ascend within the segment, the entry after them (which
// must be there) is of another key or of a later segment, and their run-length code fits in B bytes; else 0.
// The code is made as the entries are read, into u->grpcode (*len: its length), the rows never gathered. An
// 8-byte key (a number's) is compared as one word held in a register.
template <bool Key8>
int32_t segment_group(ix_hyupd_t *u, const uint8_t *e, int32_t stride, int32_t count, int32_t *len) {
  const ix_hykey_t *k = u->cur;
  const uint32_t K = Key8 ? 8 : u->hdr.prefix.keylen;
  const auto C = static_cast<int32_t>(u->hdr.listcap);
  try {
    if (u->grpcode.size() < static_cast<size_t>(u->bmlen)) u->grpcode.resize(static_cast<size_t>(u->bmlen));
  } catch (...) {
    return 0;
  }
  // Past `hi` lie the rows above the table's (in its last segment) and those of later segments.
  const int64_t lo = u->segfirst, last = u->seglast, hi = std::min(last, u->highrow);
  uint64_t key8 = 0;
  if constexpr (Key8) std::memcpy(&key8, k->key, 8);
  ix_rlrows_t code(u->grpcode.data(), u->bmlen);
  int32_t m = 0;
  int64_t prev = lo - 1;
  for (; m < count; ++m, e += stride) {
    if constexpr (Key8) {
      uint64_t x;
      std::memcpy(&x, e, 8);
      if (x != key8) break;
    } else if (std::memcmp(e, k->key, K) != 0) {
      break;
    }
    const int64_t r = be64(e + K);
    if (r > hi) [[unlikely]] {
      if (r > last) break;
      return 0;
    }
    // A row before the segment, a row out of order or above the table's rows: the rows go one by one, as
    // they do when their code would not be run-length pairs.
    if (r <= prev || !code.add(r - lo)) return 0;
    prev = r;
  }
  if (m <= C || m == count) return 0;
  int32_t status = 1;
  *len = code.finish(&status);
  return status == 2 ? m : 0;
}

// Whether node s is coded and holds no bitmap that code_passed would give back: passing its segment changes
// nothing then.
bool settled(const ix_hyupd_t *u, const ix_hyseg_t *s) {
  return (s->flags & IX_HS_CODED) != 0 && (s->bitmap == nullptr || u->sparebm != nullptr);
}

// Adds the m entries from e on (segment_group took them), all the rows of segment g the current new key
// value k has, as one node in the state a node reaches when its rows are added one by one and coded as they
// pass its segment (the run-length code of `len` bytes in u->grpcode moved to its own buffer, no bitmap
// held): 1, or -1 when they could not be added (u->lastwr).
int32_t add_group(ix_hyupd_t *u, ix_hykey_t *k, int64_t g, const uint8_t *e, int32_t stride, int32_t m,
                  int32_t len) {
  const uint32_t K = u->hdr.prefix.keylen;
  auto row = [&](int32_t i) { return be64(e + static_cast<int64_t>(i) * stride + K); };
  const auto C = static_cast<int64_t>(u->hdr.listcap);
  ix_hyseg_t *last = k->last;
  if (last != nullptr && last->nrows > C && ixhysegof(last->ent.word) < g && !settled(u, last))
    code_passed(u, k, last);
  ix_hyseg_t *s = ixhysegnew(u, k, g);
  if (s == nullptr) {
    u->lastwr = IX_RC_NOMEM;
    return -1;
  }
  if (s->codecap < len) {
    const int32_t cap = std::max(len, 64);
    auto *c = static_cast<uint8_t *>(std::realloc(s->code, static_cast<size_t>(cap)));
    if (c == nullptr) {
      // No room for the code: the rows go to the node's bitmap one by one.
      for (int32_t i = 0; i < m; ++i) {
        if (const hs_rc_t rc = ixhysegadd(u, s, row(i), g); rc != 0) {
          u->lastwr = rc;
          return -1;
        }
        k->added += 1;
      }
      return 1;
    }
    s->code = c;
    s->codecap = cap;
  }
  // A short code (a few rows far apart) as one copy of a fixed size: every code buffer and the gathered code
  // hold 64 bytes at least, and the bytes past the code are not read.
  if (len <= 64 && s->codecap >= 64 && u->bmlen >= 64)
    std::memcpy(s->code, u->grpcode.data(), 64);
  else
    std::memcpy(s->code, u->grpcode.data(), static_cast<size_t>(len));
  for (int32_t i = 0; i < C; ++i) s->rows[i] = row(i);
  s->low = s->rows[0];
  s->high = row(m - 1);
  s->nrows = m;
  s->ent = ix_slent_t{ixhyword(g, IX_SEG_RLE), 0, static_cast<uint64_t>(len), 0};
  s->out = s->code;
  s->flags = IX_HS_CODED | IX_HS_SHED;
  s->ntw = 0;
  s->workdirty = 0;
  // A reused node's own bitmap (clear) serves the next node that needs one.
  if (s->bitmap != nullptr && u->sparebm == nullptr) {
    u->sparebm = s->bitmap;
    s->bitmap = nullptr;
  }
  k->added += m;
  return 1;
}

// Entries from e on (at most `count`) of the current key value while its rows are kept as one-row entries
// (u->singles not empty): each whose row lies in a later segment than the row before is written straight to
// the end of u->singles, as add_same would keep it, with same_key_run's checks in its order. The entries of
// the key are counted first (an 8-byte key compared as one word held in a register) and the storage made
// for them at once. Stops before the first entry it does not take (a cancel, a row outside the table, a key
// change, a segment past the last or not above the one before: same_key_run takes that one as it takes any)
// and returns how many it took; 0 when the storage cannot be had.
template <bool Key8>
int32_t singles_run(ix_hyupd_t *u, const uint8_t *e, int32_t stride, int32_t count,
                    const std::atomic<int32_t> *cancel) {
  ix_hykey_t *k = u->cur;
  const uint32_t K = Key8 ? 8 : u->hdr.prefix.keylen;
  int32_t m = 0;
  if constexpr (Key8) {
    uint64_t key8;
    std::memcpy(&key8, k->key, 8);
    for (const uint8_t *p = e; m < count; ++m, p += stride) {
      // The merge wrote the entries on another core: this scan is their first read here, and asks for
      // them a kilobyte ahead (a prefetch past the batch's end is harmless).
      __builtin_prefetch(p + 1024);
      uint64_t x;
      std::memcpy(&x, p, 8);
      if (x != key8) break;
    }
  } else {
    for (const uint8_t *p = e; m < count && std::memcmp(p, k->key, K) == 0; ++m, p += stride) {
    }
  }
  if (m == 0) return 0;
  std::vector<ix_slent_t> &v = u->singles;
  const size_t base = v.size();
  try {
    v.resize(base + static_cast<size_t>(m));
  } catch (...) {
    return 0;
  }
  ix_slent_t *out = v.data() + base;
  const int64_t S64 = u->hdr.prefix.segsize, high = u->highrow;
  int64_t prev = ixhysegof(v[base - 1].word);
  int32_t n = 0;
  for (; n < m; ++n, e += stride) {
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed) != 0) break;
    const int64_t r = be64(e + K);
    if (r < 1 || r > high) break;
    // Each row taken lies in a segment past the one before: its segment is computed, not looked up.
    const int64_t segno = seg_no(r, S64);
    if (segno > IX_HY_MAXSEG || segno <= prev) break;
    out[n] = ix_slent_t{ixhyword(segno, IX_SEG_ONE), 0, static_cast<uint64_t>(r), 0};
    prev = segno;
  }
  v.resize(base + static_cast<size_t>(n));
  // The segment of the last row taken, as same_key_run leaves it (the entry it stopped at finds its own).
  if (n > 0) {
    u->segno = prev;
    u->segfirst = prev * S64 + 1;
    u->seglast = u->segfirst + S64 - 1;
  }
  k->added += n;
  return n;
}

// Entries of the current key value's key: how many it took (it stops before the first of another key, of a
// row above the table's count or past the last segment), or -1 when a row could not be added (u->lastwr).
// The rows a new key value has in a segment it has no node of yet, when more than C, go to their node at once.
int32_t same_key_run(ix_hyupd_t *u, const uint8_t *e, int32_t stride, int32_t count,
                     const std::atomic<int32_t> *cancel) {
  ix_hykey_t *k = u->cur;
  const uint32_t K = u->hdr.prefix.keylen;
  const int64_t S64 = u->hdr.prefix.segsize;
  const bool fresh = (k->flags & (IX_HK_NEW | IX_HK_REWRITE)) == IX_HK_NEW;
  const auto C = static_cast<int32_t>(u->hdr.listcap);
  int32_t n = 0;
  for (; n < count; ++n, e += stride) {
    if (!u->singles.empty()) {
      // Rows one to a segment, kept as one-row entries: as many at once as follow that shape.
      const int32_t m = K == 8 ? singles_run<true>(u, e, stride, count - n, cancel)
                               : singles_run<false>(u, e, stride, count - n, cancel);
      n += m;
      e += static_cast<int64_t>(m) * stride;
      if (n == count) break;
    }
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed) != 0) break;
    const int64_t r = be64(e + K);
    if (r < 1 || r > u->highrow) break;
    if ((K == 8 ? ixhykeycmp(e, k->key, 8) : std::memcmp(e, k->key, K)) != 0) break;
    if (r < u->segfirst || r > u->seglast) {
      u->segno = seg_no(r, S64);
      u->segfirst = u->segno * S64 + 1;
      u->seglast = u->segfirst + S64 - 1;
    }
    const int64_t g = u->segno;
    if (g > IX_HY_MAXSEG) break;
    if (fresh && count - n > C + 1 && u->singles.empty() && (k->last == nullptr || ixhysegof(k->last->ent.word) < g)) {
      int32_t len = 0;
      const int32_t m = K == 8 ? segment_group<true>(u, e, stride, count - n, &len)
                               : segment_group<false>(u, e, stride, count - n, &len);
      if (m > 0) {
        if (add_group(u, k, g, e, stride, m, len) < 0) return -1;
        n += m - 1;
        e += static_cast<int64_t>(m - 1) * stride;
        continue;
      }
    }
    if (add_same(u, k, r, g) != 0) return -1;
  }
  return n;
}

}  // namespace

hs_rc_t ixhyaddrun(void *obj, const void *entries, int32_t stride, int32_t count, const std::atomic<int32_t> *cancel) {
  auto *u = static_cast<ix_hyupd_t *>(obj);
  if (u == nullptr) return IX_RC_UNSUPP;
  // A large load into a tree that held no key writes behind from here on.
  if (const hs_rc_t rc = ixhybehind(u); rc != 0) return rc;
  const auto *e = static_cast<const uint8_t *>(entries);
  for (int32_t i = 0; i < count;) {
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed) != 0) return IX_RC_CANCEL;
    ix_hykey_t *k = u->cur;
    if (u->pass == IX_HY_APPEND && u->above > 0 && !u->restart && !u->wfailed && u->onerow != 0 && k != nullptr &&
        k->flags == (IX_HK_NEW | IX_HK_SINGLE) && k->first == nullptr && k->blkw == nullptr && k->pend == nullptr &&
        k->abandoned == 0 && u->tree != nullptr) {
      // The key values waiting for the stage reach the tree before entries of other keys go to its last
      // leaf (an entry of the current key takes none there).
      const uint32_t K = u->hdr.prefix.keylen;
      if ((!u->waits.empty() || u->fstaged) && (K == 8 ? ixhykeycmp(e, k->key, 8) : std::memcmp(e, k->key, K)) > 0) {
        const hs_rc_t rc = ixhydrain(u);
        u->drainfailed = 0;
        if (rc != 0) return rc;
      }
      const int32_t n = u->hdr.unique ? distinct_run<8>(u, e, stride, count - i, cancel)
                                      : distinct_run<sizeof(ix_hyval_t)>(u, e, stride, count - i, cancel);
      i += n;
      e += static_cast<int64_t>(n) * stride;
      if (n > 0) continue;
    }
    if (u->pass == IX_HY_APPEND && !u->restart && !u->hdr.unique && u->onerow == 0 && k != nullptr) {
      // Further rows of the current key value (its first two went through ixhyaddnext): each to its
      // segment's node as ixhyaddnext adds it, without the rest of ixhyaddnext's work.
      const int32_t n = same_key_run(u, e, stride, count - i, cancel);
      if (n < 0) return u->lastwr;
      i += n;
      e += static_cast<int64_t>(n) * stride;
      if (n > 0) continue;
    }
    const hs_rc_t rc = ixhyaddnext(u, e, 0, 1);
    if (rc < 0 || rc == 1) return rc;
    ++i;
    e += stride;
  }
  return 0;
}
