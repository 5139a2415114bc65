// Key scans and statistics of a hybrid index, answered from its key values and their row counts alone: the
// rows of one key value in one segment, the rows of a key range, the list of distinct key values, the rows
// and values with a missing key before the smallest present one, and the statistics of a one-column key
// over a key range (rows, missing rows, distinct values, minimum, maximum and four sums).
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "btutil2.h"
#include "hskeybld.h"
#include "hslog.h"
#include "hsmem.h"
#include "hsutil.h"
#include "ixhyrd.h"
#include "ixhyupd.h"

namespace {

ix_hyrd_t *ctx(ix_file_t *f) { return f != nullptr ? static_cast<ix_hyrd_t *>(f->priv) : nullptr; }

bool single_row(const ix_hyval_t &v) { return (v.word & IX_HY_INLINE) && ixhykindof(v.word) == IX_SEG_ONE; }
int64_t rows_of(const ix_hyval_t &v) { return single_row(v) ? 1 : static_cast<int64_t>(v.rows); }

// A private cursor on worker 0's tree, freed with the scan.
struct Walk {
  ix_hyrd_t *rd;
  ix_hyrng_t *r = nullptr;
  explicit Walk(ix_hyrd_t *c) : rd(c) {}
  ~Walk() { ixhyrngfree(r); }
  // 0 positioned, 1 nothing in the range, or a failure.
  hs_rc_t start(const ix_hybound_t &b) {
    bt_tree_t *t = nullptr;
    hs_rc_t rc = ixhytree(rd, 0, &t);
    if (rc == 0) rc = ixhyrngnew(rd, &r);
    if (rc != 0) return rc;
    return ixhyposit(rd, 0, r, &b);
  }
  hs_rc_t next() { return ixhynext(rd, 0, r); }
};

// The end of a walk: 0 when it ran out of key values, 0x80000517 (traced) when reading failed.
hs_rc_t walk_end(hs_rc_t at) {
  if (at == 1 || at == 0) return 0;
  if (at != IX_RC_SEGWALK) return at;
  hslog("ixhyscan: reading the index failed\n");
  return HSTRACE(IX_RC_SEGWALK);
}

const hs_keycol_t *first_col(const hs_keybld_t *kd) {
  if (kd == nullptr || kd->ncols < 1) return nullptr;
  return kd->cols != nullptr ? kd->cols : &kd->inlinecol;
}

// The double a numeric key column holds (its key turned back, a shorter column widened).
double num_of(const hs_keycol_t *c, const uint8_t *key) {
  uint8_t b[8] = {};
  const int32_t n = std::clamp(c->length, 1, 8);
  std::memcpy(b, key, static_cast<size_t>(n));
  if (c->descending)
    for (int32_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(~b[i]);
  hsdkeyinv(b, n);
  double v = 0;
  if (n == 8) {
    std::memcpy(&v, b, 8);
  } else {
    hsnumexp(b, n, &v);
  }
  return v;
}

bool is_missing(const hs_keybld_t *kd, const hs_keycol_t *c, const uint8_t *key) {
  if (c != nullptr && c->type == HS_KB_NUM) return hsismiss(num_of(c, key));
  return kd != nullptr && kd->allmiss != nullptr && kd->allmiss(kd, key) != 0;
}

// Bounds of the lower and upper records (null records and null keys are open): 0 or 0x80000519.
hs_rc_t bounds_of(const ix_range_t *lo, const ix_range_t *hi, ix_hybound_t *b) {
  if (lo != nullptr && lo->key != nullptr && lo->kind != IX_GT && lo->kind != IX_GE) return IX_RC_BADCMP;
  if (hi != nullptr && hi->key != nullptr && hi->kind != IX_LT && hi->kind != IX_LE) return IX_RC_BADCMP;
  return ixhybounds2(lo, hi, b);
}

constexpr double kLnMax = 709.782712893384;

// Adds a to the running total T unless the sum would pass the largest double; a refused addition sets the
// overflow flag, after which the total is left alone.
void add_checked(double *T, uint8_t *ovf, double a) {
  if (*ovf) return;
  const bool over = *T >= 0 ? a > DBL_MAX - *T : a < std::fabs(*T) - DBL_MAX;
  if (over) {
    *ovf = 1;
    return;
  }
  *T += a;
}

// x times y unless ln |x| + ln |y| lies outside the doubles' range: false when refused.
bool mul_checked(double x, double y, double *out) {
  if (x == 0 || y == 0) {
    *out = 0;
    return true;
  }
  const double l = std::log(std::fabs(x)) + std::log(std::fabs(y));
  if (l > kLnMax || l < -kLnMax) return false;
  *out = x * y;
  return true;
}

void sum_product(double *T, uint8_t *ovf, double x, double y) {
  if (*ovf) return;
  double p = 0;
  if (!mul_checked(x, y, &p)) {
    *ovf = 1;
    return;
  }
  add_checked(T, ovf, p);
}

}  // namespace

hs_rc_t ixhycount(ix_file_t *f, const void *key, int64_t row, int32_t *count) {
  const ix_hylock_t shared(ixhyrdfile(f), false);
  ix_hyrd_t *rd = ctx(f);
  if (rd == nullptr || key == nullptr || count == nullptr) return IX_RC_UNSUPP;
  *count = 0;
  const auto K = static_cast<int32_t>(rd->hdr.prefix.keylen);
  const int64_t S = rd->hdr.prefix.segsize;
  ix_hybound_t b;
  b.lokey = b.hikey = key;
  b.lolen = b.hilen = K;
  Walk w(rd);
  hs_rc_t at = w.start(b);
  if (at != 0) return walk_end(at);
  const int64_t g = row <= 0 ? 0 : (row - 1) / S;
  const ix_hyshape_t shape = ixhyrdshape(rd);
  ix_slent_t e;
  hs_rc_t rc = ixhyslfind(rd->hyfile, &shape, &w.r->val, g, &e);
  if (rc == -1) return 0;
  if (rc != 0) return rc;
  switch (ixhykindof(e.word)) {
    case IX_SEG_ONE:
      *count = 1;
      return 0;
    case IX_SEG_LIST:
      *count = static_cast<int32_t>(e.len / 8);
      return 0;
    default:
      break;
  }
  // A bitmap, raw or run-length, merged into a zeroed one and its bits counted.
  const size_t work = ixhymergebytes(rd);
  auto *buf = new (std::nothrow) uint8_t[work + static_cast<size_t>(rd->bmlen) + 8];
  if (buf == nullptr) return IX_RC_NOMEM;
  auto *bm = reinterpret_cast<uint32_t *>(buf + work + (8 - work % 8) % 8);
  std::memset(bm, 0, static_cast<size_t>(rd->bmlen));
  rc = ixhymerge(rd, rd->hyfile, e, bm, g * S + 1, buf);
  int64_t n = 0, lo = 0, hi = 0;
  if (rc == 0 && ixbitcnt(bm, rd->bmlen, g * S + 1, &n, &lo, &hi) != 0) rc = IX_RC_UNSUPP;
  delete[] buf;
  if (rc == 0) *count = static_cast<int32_t>(n);
  return rc;
}

hs_rc_t ixhyrngcount(ix_file_t *f, ix_range_t *lo, ix_range_t *hi, int32_t *count) {
  const ix_hylock_t shared(ixhyrdfile(f), false);
  ix_hyrd_t *rd = ctx(f);
  if (rd == nullptr || count == nullptr) return IX_RC_UNSUPP;
  *count = 0;
  ix_hybound_t b;
  hs_rc_t rc = bounds_of(lo, hi, &b);
  if (rc != 0) return rc;
  Walk w(rd);
  // The answer has 32 bits: a total it cannot hold is refused, never wrapped. The sum stops growing once it
  // passes that, so row counts of damaged values (up to 2^64 - 1 each) cannot overflow it.
  uint64_t total = 0;
  bool over = false;
  hs_rc_t at = w.start(b);
  for (; at == 0; at = w.next()) {
    const uint64_t n = single_row(w.r->val) ? 1 : w.r->val.rows;
    if (over || n > static_cast<uint64_t>(INT32_MAX) - total) {
      over = true;
    } else {
      total += n;
    }
  }
  if ((rc = walk_end(at)) != 0) return rc;
  if (over) return IX_RC_UNSUPP;
  *count = static_cast<int32_t>(total);
  return 0;
}

void *ixhyvallist(ix_file_t *f, int32_t order, int64_t *n, int32_t *keylen, hs_rc_t *rc) {
  const ix_hylock_t shared(ixhyrdfile(f), false);
  ix_hyrd_t *rd = ctx(f);
  hs_rc_t dummy = 0;
  hs_rc_t &status = rc != nullptr ? *rc : dummy;
  status = 0;
  if (n != nullptr) *n = 0;
  if (keylen != nullptr) *keylen = 0;
  if (rd == nullptr || n == nullptr || keylen == nullptr) {
    status = IX_RC_UNSUPP;
    return nullptr;
  }
  const auto count = static_cast<int64_t>(ixhyrdfield(rd->hdr.nvalues));
  if (count <= 0) return nullptr;
  const auto K = static_cast<int64_t>(rd->hdr.prefix.keylen);
  Walk w(rd);
  hs_rc_t at = w.start(ix_hybound_t{});
  if (at != 0 && at != 1) {
    status = walk_end(at);
    return nullptr;
  }
  bt_tree_t *t = rd->trees[0];
  if (t != nullptr && t->st != nullptr &&
      static_cast<int64_t>(ixhyrdfield(rd->hdr.nvalues) + ixhyrdfield(rd->hdr.nempty)) != t->st->nkeys)
    ixassert("ix/src/ixhyscan", __LINE__);
  // The header's count is not trusted for the size: the buffer grows with the values the walk delivers (at
  // most the count), so a damaged count allocates no more than the index holds.
  uint8_t *buf = nullptr;
  int64_t cap = 0, got = 0;
  for (; at == 0 && got < count; at = w.next()) {
    if (got == cap) {
      const int64_t more = std::min(count, std::max<int64_t>(64, cap * 2));
      auto *grown = static_cast<uint8_t *>(hsrealloc(buf, static_cast<size_t>(more * K)));
      if (grown == nullptr) {
        hsfree(buf);
        status = IX_RC_NOMEM;
        return nullptr;
      }
      buf = grown;
      cap = more;
    }
    std::memcpy(buf + got * K, w.r->key, static_cast<size_t>(K));
    ++got;
  }
  if (at != 0 && at != 1) {
    hsfree(buf);
    status = walk_end(at);
    return nullptr;
  }
  // A walk that ended cleanly delivered every value the tree holds; a header count that differs is noted.
  if (got != count) ixassert("ix/src/ixhyscan", __LINE__);
  if (order == 1) {
    // Descending: the values read in ascending order, turned around.
    std::vector<uint8_t> tmp(static_cast<size_t>(K));
    for (int64_t i = 0, j = got - 1; i < j; ++i, --j) {
      std::memcpy(tmp.data(), buf + i * K, static_cast<size_t>(K));
      std::memcpy(buf + i * K, buf + j * K, static_cast<size_t>(K));
      std::memcpy(buf + j * K, tmp.data(), static_cast<size_t>(K));
    }
  }
  *n = got;
  *keylen = static_cast<int32_t>(K);
  if (got == 0) {
    hsfree(buf);
    return nullptr;
  }
  return buf;
}

hs_rc_t ixhymisscount(ix_file_t *f, void *key, int32_t keylen, int64_t *rows, int64_t *values) {
  const ix_hylock_t shared(ixhyrdfile(f), false);
  ix_hyrd_t *rd = ctx(f);
  if (rd == nullptr || rows == nullptr || values == nullptr) return IX_RC_UNSUPP;
  *rows = *values = 0;
  const hs_keycol_t *c = first_col(f->keydesc);
  if (c == nullptr || f->keydesc->ncols != 1 || keylen != c->keylen ||
      keylen != static_cast<int32_t>(rd->hdr.prefix.keylen))
    return IX_RC_UNSUPP;
  Walk w(rd);
  hs_rc_t at = w.start(ix_hybound_t{});
  for (; at == 0; at = w.next()) {
    if (!is_missing(f->keydesc, c, w.r->key)) {
      if (key != nullptr) std::memcpy(key, w.r->key, static_cast<size_t>(keylen));
      break;
    }
    *rows += rows_of(w.r->val);
    *values += 1;
  }
  return walk_end(at);
}

namespace {

// The largest present key value within the bounds, found backward from the upper bound: 0 with the key
// copied to `key` and its rows, 1 when there is none, or a failure.
hs_rc_t last_present(ix_file_t *f, ix_hyrd_t *rd, const ix_hybound_t &b, uint8_t *key, int64_t *rows) {
  bt_tree_t *t = nullptr;
  hs_rc_t rc = ixhytree(rd, 0, &t);
  if (rc != 0) return rc;
  const auto K = static_cast<int32_t>(rd->hdr.prefix.keylen);
  const hs_keycol_t *c = first_col(f->keydesc);
  const int32_t hl = b.hikey != nullptr ? std::clamp(b.hilen > 0 ? b.hilen : K, 1, K) : 0;
  const int32_t ll = b.lokey != nullptr ? std::clamp(b.lolen > 0 ? b.lolen : K, 1, K) : 0;
  bt_dbt_t k, v;
  int32_t ex = 0;
  hs_rc_t st;
  if (b.hikey != nullptr) {
    // The highest key that begins with a short bound: its bytes, then all ones ("at most") or all zeros.
    std::memset(key, b.hikind == IX_LE ? 0xff : 0, static_cast<size_t>(K));
    std::memcpy(key, b.hikey, static_cast<size_t>(hl));
    k = bt_dbt_t{key, static_cast<uint32_t>(K)};
    st = btseq(t, &k, &v, 1, &ex);
    if (st == 1) st = btseq(t, &k, &v, 6, &ex);
  } else {
    st = btseq(t, &k, &v, 6, &ex);
  }
  for (; st == 0; st = btseq(t, &k, &v, 9, &ex)) {
    const auto *kb = static_cast<const uint8_t *>(k.data);
    if (b.hikey != nullptr) {
      const int cmp = std::memcmp(kb, b.hikey, static_cast<size_t>(hl));
      if (b.hikind == IX_LE ? cmp > 0 : cmp >= 0) continue;
    }
    if (b.lokey != nullptr) {
      const int cmp = std::memcmp(kb, b.lokey, static_cast<size_t>(ll));
      if (b.lokind == IX_GE ? cmp < 0 : cmp <= 0) return 1;
    }
    ix_hyval_t val;
    if (t->st->vallen == 8) {
      int64_t row;
      std::memcpy(&row, v.data, 8);
      val = ixhyval1(row, rd->hdr.prefix.segsize);
    } else {
      std::memcpy(&val, v.data, sizeof val);
    }
    if (ixhyisempty(val) || is_missing(f->keydesc, c, kb)) continue;
    std::memcpy(key, kb, static_cast<size_t>(K));
    *rows = rows_of(val);
    return 0;
  }
  if (st < 0) {
    hslog("ixhyscan: reading the index backward failed\n");
    return HSTRACE(IX_RC_SEGWALK);
  }
  return 1;
}

}  // namespace

hs_rc_t ixhykeystats(ix_file_t *f, ix_range_t *lo, ix_range_t *hi, ix_keystats_t *s) {
  const ix_hylock_t shared(ixhyrdfile(f), false);
  ix_hyrd_t *rd = ctx(f);
  if (rd == nullptr || s == nullptr) return IX_RC_UNSUPP;
  ix_hybound_t b;
  hs_rc_t rc = bounds_of(lo, hi, &b);
  if (rc != 0) return rc;
  const hs_keycol_t *c = first_col(f->keydesc);
  const bool numeric = c != nullptr && c->type == HS_KB_NUM;
  const uint32_t req = s->flags;
  if (!numeric && (((req & IX_KS_MIN) && s->minkey == nullptr) || ((req & IX_KS_MAX) && s->maxkey == nullptr)))
    return IX_RC_NOMEM;
  const auto K = static_cast<int32_t>(rd->hdr.prefix.keylen);
  uint8_t *keys = new (std::nothrow) uint8_t[2 * static_cast<size_t>(K)];
  if (keys == nullptr) return IX_RC_NOMEM;
  uint8_t *minkey = keys, *maxkey = keys + K;
  // Requests beyond the minimum and maximum (the state bits are not requests) need every value of the range.
  const bool full = (req & ~(IX_KS_MIN | IX_KS_MAX | IX_KS_HASMIN | IX_KS_HASMAX)) != 0;
  double missrows = 0, rows = 0, distinct = 0, minv = 0, maxv = 0;
  bool havemin = false, havemax = false, walked = false;
  if (full || (req & IX_KS_MIN)) {
    walked = true;
    Walk w(rd);
    hs_rc_t at = w.start(b);
    for (; at == 0; at = w.next()) {
      const ix_hyval_t &v = w.r->val;
      const auto l = static_cast<double>(rows_of(v));
      if (is_missing(f->keydesc, c, w.r->key)) {
        missrows += l;
        continue;
      }
      const double x = numeric ? num_of(c, w.r->key) : 0;
      if (!havemin) {
        havemin = true;
        std::memcpy(minkey, w.r->key, static_cast<size_t>(K));
        minv = x;
      }
      // The last value walked is the maximum.
      havemax = true;
      std::memcpy(maxkey, w.r->key, static_cast<size_t>(K));
      maxv = x;
      if (numeric) {
        if (req & IX_KS_SUM) sum_product(&s->sum, &s->sumovf, x, l);
        if (req & IX_KS_SUMDIST) add_checked(&s->sumdist, &s->sumdistovf, x);
        if (req & IX_KS_SUMSQ) {
          double sq = 0;
          if (!mul_checked(x, x, &sq)) {
            s->sumsqovf = 1;
          } else {
            sum_product(&s->sumsq, &s->sumsqovf, sq, l);
          }
        }
        if (req & IX_KS_SUMSQDIST) sum_product(&s->sumsqdist, &s->sumsqdistovf, x, x);
      }
      distinct += 1;
      rows += l;
      if (!full) break;
    }
    if ((rc = walk_end(at)) != 0) {
      delete[] keys;
      return rc;
    }
    if (!full) havemax = false;
  }
  if ((req & IX_KS_MAX) && !full && !(walked && !havemin)) {
    int64_t l = 0;
    rc = last_present(f, rd, b, maxkey, &l);
    if (rc != 0 && rc != 1) {
      delete[] keys;
      return rc;
    }
    if (rc == 0) {
      havemax = true;
      maxv = numeric ? num_of(c, maxkey) : 0;
      rows += static_cast<double>(l);
      // The minimum's own rows were counted by the forward walk; a single value in the range is counted once.
      if (walked && havemin && std::memcmp(minkey, maxkey, static_cast<size_t>(K)) == 0) rows -= static_cast<double>(l);
    }
    rc = 0;
  }
  if (rows > 0) {
    auto less = [&](const uint8_t *a, const uint8_t *bk) {
      return f->keydesc != nullptr && f->keydesc->compare != nullptr ? f->keydesc->compare(f->keydesc, a, bk) < 0
                                                                    : std::memcmp(a, bk, static_cast<size_t>(K)) < 0;
    };
    if ((req & IX_KS_MIN) && havemin) {
      if (numeric) {
        if (!(s->flags & IX_KS_HASMIN) || minv < s->min) s->min = minv;
      } else if (!(s->flags & IX_KS_HASMIN) || less(minkey, static_cast<uint8_t *>(s->minkey))) {
        std::memcpy(s->minkey, minkey, static_cast<size_t>(K));
      }
      s->flags |= IX_KS_HASMIN;
    }
    if ((req & IX_KS_MAX) && havemax) {
      if (numeric) {
        if (!(s->flags & IX_KS_HASMAX) || maxv > s->max) s->max = maxv;
      } else if (!(s->flags & IX_KS_HASMAX) || less(static_cast<uint8_t *>(s->maxkey), maxkey)) {
        std::memcpy(s->maxkey, maxkey, static_cast<size_t>(K));
      }
      s->flags |= IX_KS_HASMAX;
    }
  }
  s->distinct += distinct;
  s->rows += rows;
  s->missrows += missrows;
  delete[] keys;
  return 0;
}
