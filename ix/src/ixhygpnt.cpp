// Key-range retrieval of a hybrid index: a range of key values set on the read context's single cursor and
// walked with worker 0's key tree, delivering each value's rows in batches within a row range, as one row-id
// set per key value or per group of values sharing a leading part of the key, or as one summary per group.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "btutil2.h"
#include "dariom.h"
#include "ixhyrd.h"
#include "ixhyupd.h"

namespace {

ix_hyrd_t *ctx(ix_file_t *f) { return f != nullptr ? static_cast<ix_hyrd_t *>(f->priv) : nullptr; }

void drop_cursor(ix_hyrd_t *rd) {
  ixhyrngfree(rd->rng);
  rd->rng = nullptr;
}

bool single_row(const ix_hyval_t &v) { return (v.word & IX_HY_INLINE) && ixhykindof(v.word) == IX_SEG_ONE; }

int32_t cmp_len(const ix_hyrd_t *rd, const ix_hyrng_t *r) {
  return r->cmplen > 0 ? r->cmplen : static_cast<int32_t>(rd->hdr.prefix.keylen);
}

// Sets the cursor on the range: the bounds' kinds and lengths checked, the upper bound kept with the compare
// length, the cursor positioned on the first key value from the lower bound.
hs_rc_t set_range(ix_file_t *f, const void *lokey, int32_t lokind, int32_t lolen, const void *hikey, int32_t hikind,
                  int32_t hilen, int32_t cmplen) {
  ix_hyrd_t *rd = ctx(f);
  if (rd == nullptr) return IX_RC_UNSUPP;
  if ((lokey != nullptr && lokind != IX_GT && lokind != IX_GE) ||
      (hikey != nullptr && hikind != IX_LT && hikind != IX_LE))
    return IX_RC_BADCMP;
  const auto K = static_cast<int32_t>(rd->hdr.prefix.keylen);
  if (lolen > K || hilen > K || cmplen > K || lolen < 0 || hilen < 0 || cmplen < 0) {
    ixassert("ix/src/ixhygpnt", __LINE__);
    return IX_RC_UNSUPP;
  }
  bt_tree_t *t = nullptr;
  hs_rc_t rc = ixhytree(rd, 0, &t);
  if (rc != 0) return rc;
  drop_cursor(rd);
  if ((rc = ixhyrngnew(rd, &rd->rng)) != 0) return rc;
  ix_hyrng_t *r = rd->rng;
  // Bounds in the caller's encoding are converted into the table's, so that they order as its keys do.
  std::unique_ptr<uint8_t[]> conv;
  if (f->transcode && (lokey != nullptr || hikey != nullptr)) {
    conv.reset(new (std::nothrow) uint8_t[2 * static_cast<size_t>(K)]);
    if (conv == nullptr) {
      drop_cursor(rd);
      return IX_RC_NOMEM;
    }
    const bool samelen = cmplen > 0 && lolen == cmplen && hilen == cmplen;  // grpset: one compare length
    for (int i = 0; i < 2; ++i) {
      const void *&k = i == 0 ? lokey : hikey;
      int32_t &len = i == 0 ? lolen : hilen;
      if (k == nullptr) continue;
      int32_t n = K;
      if ((rc = ixkeyconv(f, k, len > 0 ? len : K, conv.get() + i * K, &n)) != 0) {
        drop_cursor(rd);
        return rc;
      }
      k = conv.get() + i * K;
      len = n;
    }
    if (samelen) cmplen = lokey != nullptr ? lolen : hilen;
  }
  if (lokey == nullptr) lolen = 0;
  if (hikey == nullptr) hilen = 0;
  r->cmplen = cmplen > 0 ? cmplen : (hilen > 0 ? hilen : (lolen > 0 ? lolen : K));
  if (hikey != nullptr) {
    std::memcpy(r->hikey, hikey, static_cast<size_t>(hilen > 0 ? hilen : r->cmplen));
    r->hikind = hikind;
    r->hilen = hilen > 0 ? hilen : r->cmplen;
  } else {
    r->hikey = nullptr;
  }
  const void *lo = nullptr;
  if (lokey != nullptr) {
    const int32_t n = lolen > 0 ? lolen : K;
    // A shorter lower bound stands for every key that begins with it: "at least" starts at its smallest
    // such key, "greater than" passes over all of them.
    std::memset(r->lokey, lokind == IX_GT && n < K ? 0xff : 0, static_cast<size_t>(K));
    std::memcpy(r->lokey, lokey, static_cast<size_t>(n));
    lo = r->lokey;
  }
  rc = ixhyseek(rd, 0, r, lo, lokey != nullptr ? lokind : IX_GE, nullptr);
  if (rc == IX_RC_SEGWALK) {
    drop_cursor(rd);
    return rc;
  }
  return 0;
}

// The next key value of the range: 0 on it, 1 at the end (the cursor freed when `freeend`), or a failure
// (the cursor freed).
hs_rc_t advance(ix_hyrd_t *rd, ix_hyrng_t *r) {
  ixslempty(r->set);
  r->loaded = 0;
  const hs_rc_t rc = ixhynext(rd, 0, r);
  if (rc != 0 && rc != 1) drop_cursor(rd);
  return rc;
}

bool in_range(const int64_t *range, int64_t row) { return range == nullptr || (row >= range[0] && row <= range[1]); }

// A value's row count, first and last row for a group: segment bounds, or with `work` the exact rows.
hs_rc_t value_span(ix_hyrd_t *rd, const ix_hyval_t &v, uint32_t *work, int64_t *first, int64_t *last,
                   int64_t *count) {
  if (single_row(v)) {
    *first = *last = static_cast<int64_t>(v.rows);
    *count = 1;
    return 0;
  }
  *count = static_cast<int64_t>(v.rows);
  const ix_hyshape_t shape = ixhyrdshape(rd);
  const int64_t S = rd->hdr.prefix.segsize;
  if (work != nullptr)
    return ixhyslrows(rd->hyfile, &shape, &v, work, work + rd->bmlen / 4 + 1, first, last);
  int64_t lo = 0, hi = 0;
  const hs_rc_t rc = ixhyslrange(rd->hyfile, &shape, &v, &lo, &hi);
  if (rc != 0) return rc;
  *first = S * lo + 1;
  *last = S * hi + S;
  if (rd->fid != nullptr && rd->fid->hdr != nullptr) *last = std::min(*last, rd->fid->hdr->rows);
  return 0;
}

}  // namespace

hs_rc_t ixhysetpnt(ix_file_t *f, const void *lokey, int32_t lokind, int32_t lolen, const void *hikey, int32_t hikind,
                   int32_t hilen, int64_t) {
  const ix_hylock_t shared(ixhyrdfile(f), false);
  return set_range(f, lokey, lokind, lolen, hikey, hikind, hilen, 0);
}

hs_rc_t ixhygrpset(ix_file_t *f, const void *lokey, int32_t lokind, const void *hikey, int32_t hikind,
                   int32_t cmplen) {
  const ix_hylock_t shared(ixhyrdfile(f), false);
  return set_range(f, lokey, lokind, cmplen, hikey, hikind, cmplen, cmplen);
}

hs_rc_t ixhygetpnt(ix_file_t *f, const int64_t *range, void *keys, int64_t *rows, int32_t *count) {
  const ix_hylock_t shared(ixhyrdfile(f), false);
  ix_hyrd_t *rd = ctx(f);
  if (rd == nullptr || count == nullptr) return IX_RC_UNSUPP;
  ix_hyrng_t *r = rd->rng;
  const int32_t n = *count;
  if (r == nullptr || !r->positioned || n <= 0 || rows == nullptr) {
    if (r != nullptr && !r->positioned) drop_cursor(rd);
    *count = 0;
    return 0;
  }
  const int32_t klen = cmp_len(rd, r);
  auto *kout = static_cast<uint8_t *>(keys);
  int32_t got = 0;
  while (got < n) {
    bool exhausted = true;
    if (single_row(r->val)) {
      const auto row = static_cast<int64_t>(r->val.rows);
      if (in_range(range, row)) {
        rows[got] = row;
        if (kout != nullptr) std::memcpy(kout + static_cast<size_t>(got) * klen, r->key, static_cast<size_t>(klen));
        ++got;
      }
    } else {
      hs_rc_t rc = 0;
      if (!r->loaded) {
        if ((rc = ixhyload(rd, &r->val, range, r->set)) != 0) {
          drop_cursor(rd);
          *count = 0;
          return rc;
        }
        r->loaded = 1;
      }
      int32_t want = n - got;
      rc = ixslnext(r->set, rows + got, &want);
      if (rc != 0 && rc != 1) {
        drop_cursor(rd);
        *count = 0;
        return rc;
      }
      const int32_t asked = n - got;
      int32_t kept = 0;
      for (int32_t i = 0; i < want; ++i) {
        const int64_t row = rows[got + i];
        if (!in_range(range, row)) continue;
        rows[got + kept] = row;
        if (kout != nullptr)
          std::memcpy(kout + static_cast<size_t>(got + kept) * klen, r->key, static_cast<size_t>(klen));
        ++kept;
      }
      got += kept;
      exhausted = rc == 1 || want < asked;
    }
    if (!exhausted) continue;  // the value may have more rows: read on (or stop with n rows out)
    const hs_rc_t rc = advance(rd, r);
    if (rc == 1) {
      drop_cursor(rd);
      break;
    }
    if (rc != 0) {
      *count = 0;
      return rc;
    }
  }
  *count = got;
  return 0;
}

hs_rc_t ixhyvalrowset(ix_file_t *f, const int64_t *range, ix_rowset_t **out, void *key, int32_t, int32_t) {
  const ix_hylock_t shared(ixhyrdfile(f), false);
  ix_hyrd_t *rd = ctx(f);
  if (rd == nullptr || out == nullptr) return IX_RC_UNSUPP;
  *out = nullptr;
  ix_hyrng_t *r = rd->rng;
  if (r == nullptr) return 0;
  if (!r->positioned) {
    drop_cursor(rd);
    return 0;
  }
  hs_rc_t rc = 0;
  if (!r->loaded && (rc = ixhyload(rd, &r->val, range, r->set)) != 0) {
    drop_cursor(rd);
    return rc;
  }
  ix_rowset_t *result = r->set, *fresh = nullptr;
  if (ixslnew(&fresh) != 0) {
    drop_cursor(rd);
    return IX_RC_NOMEM;
  }
  fresh->file = rd->hyfile;
  fresh->segsize = rd->hdr.prefix.segsize;
  r->set = fresh;
  r->loaded = 0;
  const int32_t klen = cmp_len(rd, r);
  for (;;) {
    std::memcpy(r->prevkey, r->key, static_cast<size_t>(klen));
    rc = advance(rd, r);
    if (rc == 1) break;
    if (rc == 0 && (rc = ixhyload(rd, &r->val, range, r->set)) == 0) r->loaded = 1;
    if (rc != 0) {
      drop_cursor(rd);
      ixslfree(result);
      return rc;
    }
    if (std::memcmp(r->key, r->prevkey, static_cast<size_t>(klen)) != 0) break;
    ixslstop(result);
    if ((rc = ixslbool(result, r->set, result, IX_OR)) != 0) {
      drop_cursor(rd);
      ixslfree(result);
      return rc;
    }
    ixslempty(r->set);
    r->loaded = 0;
  }
  if (key != nullptr) std::memcpy(key, r->prevkey, static_cast<size_t>(klen));
  if (range != nullptr && result->list.head != nullptr) {
    const int64_t S = rd->hdr.prefix.segsize;
    ix_segnode_t *h = result->list.head, *t = result->list.tail;
    if (h->next != nullptr && h->next->start < range[0]) ixassert("ix/src/ixhygpnt", __LINE__);
    if (h->kind != IX_SEG_ONE || h->bitmap != nullptr) {
      if (range[0] > h->start && ixslclear(result, h->start, std::min(range[0], h->start + S) - h->start, S) != 0)
        rc = IX_RC_SEGWALK;
    }
    if (rc == 0 && (t->kind != IX_SEG_ONE || t->bitmap != nullptr) && range[1] < t->start + S - 1 &&
        range[1] >= t->start) {
      if (ixslclear(result, range[1] + 1, t->start + S - 1 - range[1], S) != 0) rc = IX_RC_SEGWALK;
    }
    if (rc != 0) {
      ixslfree(result);
      return rc;
    }
  }
  ixslrewind(result);
  *out = result;
  return 0;
}

hs_rc_t ixhygrpnext(ix_file_t *f, int32_t exact, void *key, int64_t *first, int64_t *last, int64_t *count) {
  const ix_hylock_t shared(ixhyrdfile(f), false);
  ix_hyrd_t *rd = ctx(f);
  if (rd == nullptr || count == nullptr) return IX_RC_UNSUPP;
  *count = 0;
  ix_hyrng_t *r = rd->rng;
  if (r == nullptr) return 0;
  if (!r->positioned) {
    drop_cursor(rd);
    return 0;
  }
  uint32_t *work = nullptr;
  if (exact) {
    work = new (std::nothrow) uint32_t[static_cast<size_t>(rd->bmlen / 2 + 2)];
    if (work == nullptr) return IX_RC_NOMEM;
  }
  int64_t gf = 0, gl = 0, gc = 0;
  hs_rc_t rc = value_span(rd, r->val, work, &gf, &gl, &gc);
  const int32_t klen = cmp_len(rd, r);
  if (rc == 0) std::memcpy(r->prevkey, r->key, static_cast<size_t>(klen));
  while (rc == 0) {
    rc = advance(rd, r);
    if (rc == 1) {
      rc = 0;
      r = rd->rng;  // still there, not positioned: the next call ends the walk
      break;
    }
    if (rc != 0) break;
    if (std::memcmp(r->key, r->prevkey, static_cast<size_t>(klen)) != 0) break;
    int64_t vf = 0, vl = 0, vc = 0;
    if ((rc = value_span(rd, r->val, work, &vf, &vl, &vc)) != 0) break;
    gc += vc;
    gf = std::min(gf, vf);
    gl = std::max(gl, vl);
  }
  delete[] work;
  if (rc != 0) {
    drop_cursor(rd);
    return rc;
  }
  if (key != nullptr) std::memcpy(key, r->prevkey, static_cast<size_t>(klen));
  if (first != nullptr) *first = gf;
  if (last != nullptr) *last = gl;
  *count = gc;
  return 0;
}
