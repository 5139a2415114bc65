// The read operations of a B-tree index (segmented or global) opened through ixopen: the tree's open for
// reading, close, the count of a key within a row's segment, the rows of one segment whose key satisfies a
// comparison (as a row-id set without the table's deleted rows), the key-range retrieval in batches and the
// resynchronisation after the file changed.
#include <algorithm>
#include <cstring>
#include <new>

#include "btree.h"
#include "daidx.h"
#include "dariom.h"
#include "hslog.h"
#include "hsmem.h"
#include "hsopt.h"
#include "ixfile.h"

namespace {

// The handle's tree, kept until the handle closes; null while a failed reopen left it closed, so that every
// read answers with a status (until a resynchronisation reads the tree again).
bt_tree_t *held_tree(ix_file_t *f) { return f != nullptr ? static_cast<bt_tree_t *>(f->priv) : nullptr; }
bt_tree_t *tree_of(ix_file_t *f) {
  bt_tree_t *t = held_tree(f);
  return t != nullptr && t->st != nullptr && !(t->st->flags & BT_F_GONE) ? t : nullptr;
}

// The component handle of the tree: each read operation holds the index's reader-writer lock shared over it
// (ix_hylock_t), so that a writer of the process, which holds it exclusively while its flush tells the other
// handles, never reopens this tree (btresync) while a worker thread reads through it. The component is the
// held tree's, whose handle stays from the open to the close: the tree's state, which a reopen in another
// thread writes under the lock held exclusively, is looked at only once the lock is held (tree_of).
const da_ixh_t *file_of(ix_file_t *f) {
  const bt_tree_t *t = held_tree(f);
  return t != nullptr ? t->fd : nullptr;
}

// Takes the tree's lock for a read. A lock that finds the file changed reads the tree again; when that
// fails the tree is left closed (the handle answers every later operation with a status) and the lock the
// reopen was taken under is given back.
hs_rc_t read_lock(ix_file_t *, bt_tree_t *t) {
  const hs_rc_t rc = btlock(t, 0);
  if (rc != 0 && (t->st->flags & BT_F_GONE)) btlock(t, 2);
  return rc;
}

void put_be(uint8_t *p, int64_t v) {
  auto u = static_cast<uint64_t>(v);
  for (int i = 7; i >= 0; --i, u >>= 8) p[i] = static_cast<uint8_t>(u);
}

// The row an entry's value holds: big-endian in trees that keep row suffixes, host order with unique keys.
int64_t value_row(const bt_state_t *st, const void *value) {
  const auto *p = static_cast<const uint8_t *>(value);
  if (st->flags & BT_F_UNIQUE) {
    int64_t r;
    std::memcpy(&r, p, 8);
    return r;
  }
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = (u << 8) | p[i];
  return static_cast<int64_t>(u);
}

// Clears the table's deleted rows from a result set; a table without deleted rows leaves it as it is.
hs_rc_t drop_deleted(da_fid_t *fid, ix_rowset_t *set) {
  if (!ixslany(set) || (fid != nullptr && fid->hdr != nullptr && fid->hdr->deleted == 0)) return 0;
  return ixsldelbm(fid, set);
}

// Frees range bounds that did not fit the tree record's own buffers.
void free_bounds(bt_tree_t *t) {
  if (t->lokey != nullptr && t->lokey != t->lobound) hsfree(t->lokey);
  if (t->hikey != nullptr && t->hikey != t->hibound) hsfree(t->hikey);
  t->lokey = t->hikey = nullptr;
  t->lolen = t->hilen = 0;
}

hs_rc_t bt_close(ix_file_t *f) {
  bt_tree_t *t = held_tree(f);
  if (t == nullptr) {
    delete f;
    return 0;
  }
  da_ixh_t *file = t->fd;
  free_bounds(t);
  // A tree a failed reopen left closed is only freed; the component goes back to the table either way.
  if ((t->st->flags & BT_F_GONE) ? btfree(t) != 0 : btclose(t, -1, nullptr, 1) != 0) return IX_RC_BTCLOSE;
  f->priv = nullptr;
  if (file != nullptr) {
    file->owner = nullptr;
    file->chgcb[0] = nullptr;
  }
  const hs_rc_t rc = file != nullptr ? daclidx(file, 2) : 0;
  delete f;
  return rc;
}

hs_rc_t count_keys(ix_file_t *f, const void *key, int64_t row, int32_t *count) {
  bt_tree_t *t = tree_of(f);
  if (t == nullptr || key == nullptr || count == nullptr) return IX_RC_UNSUPP;
  *count = 0;
  hs_rc_t rc = read_lock(f, t);
  if (rc != 0) return rc;
  bt_tree_t *v = nullptr;
  int32_t K = 0;
  int64_t R = 0;
  if (btrowtree(t, &v, row, &K, &R) != 0) {
    btlock(t, 2);
    return IX_RC_NOVIEW;
  }
  bt_dbt_t k{const_cast<void *>(key), static_cast<uint32_t>(K)}, val{};
  int32_t exact = 0;
  int32_t n = 0;
  for (rc = btseq(v, &k, &val, 1, &exact); rc == 0; rc = btseq(v, &k, &val, 7, &exact)) {
    if (std::memcmp(k.data, key, static_cast<size_t>(K)) != 0) break;
    ++n;
  }
  btlock(t, 2);
  btrowfree(v);
  if (rc < 0) return IX_RC_BTCOUNT;
  *count = n;
  return 0;
}

// One walk of a segmented index's row view.
struct SegWalk {
  bt_tree_t *v;
  const uint8_t *key;  // K bytes, zero-padded
  uint32_t cmplen;     // the request's length: a prefix comparison when shorter than K
  uint32_t K;
  ix_rowset_t *set;
  int64_t R;
  bool failed = false;

  int cmp(const bt_dbt_t &k) const { return std::memcmp(k.data, key, cmplen); }
  bool add(const bt_dbt_t &val) {
    if (ixsladd(set, value_row(v->st, val.data), R) != 0) {
      failed = true;
      return false;
    }
    return true;
  }
  // Positions at the key: 0 on an entry, 1 past the end.
  hs_rc_t at_key(bt_dbt_t *k, bt_dbt_t *val) {
    *k = bt_dbt_t{const_cast<uint8_t *>(key), K};
    int32_t ex = 0;
    hs_rc_t rc = btseq(v, k, val, 1, &ex);
    if (rc < 0) failed = true;
    return rc;
  }
  hs_rc_t step(bt_dbt_t *k, bt_dbt_t *val, int32_t op) {
    int32_t ex = 0;
    hs_rc_t rc = btseq(v, k, val, op, &ex);
    if (rc < 0) failed = true;
    return rc;
  }
  // Equal entries from the cursor on (the cursor at the key).
  void equal() {
    bt_dbt_t k, val;
    for (hs_rc_t rc = at_key(&k, &val); rc == 0 && cmp(k) == 0; rc = step(&k, &val, 7))
      if (!add(val)) return;
  }
  // Entries above the key.
  void greater(bool orequal) {
    bt_dbt_t k, val;
    hs_rc_t rc = at_key(&k, &val);
    if (!orequal)
      while (rc == 0 && cmp(k) == 0) rc = step(&k, &val, 7);
    for (; rc == 0; rc = step(&k, &val, 7))
      if (!add(val)) return;
  }
  // Entries below the key, backwards.
  void less() {
    bt_dbt_t k, val;
    hs_rc_t rc = at_key(&k, &val);
    if (rc < 0) return;
    rc = rc == 0 ? step(&k, &val, 9) : step(&k, &val, 6);
    for (; rc == 0; rc = step(&k, &val, 9)) {
      if (cmp(k) >= 0) continue;  // entries at the key met again while stepping back
      if (!add(val)) return;
    }
  }
};

// The rows of one segment of a segmented index whose key satisfies the comparison, deleted rows included.
hs_rc_t seg_walk(ix_file_t *f, ix_range_t *r) {
  bt_tree_t *t = tree_of(f);
  if (t == nullptr || r == nullptr || r->set == nullptr || r->key == nullptr) return IX_RC_UNSUPP;
  if (r->kind < IX_EQ || r->kind > IX_LE) return IX_RC_BADCMP;
  hs_rc_t rc = read_lock(f, t);
  if (rc != 0) return rc;
  bt_tree_t *v = nullptr;
  int32_t K = 0;
  int64_t R = 0;
  if (btrowtree(t, &v, r->start, &K, &R) != 0) {
    btlock(t, 2);
    return IX_RC_NOVIEW;
  }
  // The rows go into a set of segments of the tree's rows per subtree: a count other than the table's
  // segment size (which never changes while the table has indexes) is refused before it sizes a bitmap.
  if (f->fid != nullptr && f->fid->hdr != nullptr && R != f->fid->hdr->dmrows) {
    btlock(t, 2);
    btrowfree(v);
    return IX_RC_SEGSIZE;
  }
  const auto len = static_cast<uint32_t>(std::clamp(r->keylen, 0, K));
  uint8_t inline_key[256];
  uint8_t *padded = static_cast<uint32_t>(K) <= sizeof inline_key ? inline_key : static_cast<uint8_t *>(hsmalloc(K));
  if (padded == nullptr) {
    btlock(t, 2);
    btrowfree(v);
    return IX_RC_NOMEM;
  }
  std::memset(padded, 0, static_cast<size_t>(K));
  std::memcpy(padded, r->key, len);
  SegWalk w{v, padded, len, static_cast<uint32_t>(K), r->set, R};
  switch (r->kind) {
    case IX_EQ: w.equal(); break;
    case IX_GT: w.greater(false); break;
    case IX_GE: w.greater(true); break;
    case IX_LT: w.less(); break;
    case IX_LE:
      w.less();
      if (!w.failed) w.equal();
      break;
    case IX_NE:
      w.less();
      if (!w.failed) w.greater(false);
      break;
  }
  btlock(t, 2);
  if (padded != inline_key) hsfree(padded);
  btrowfree(v);
  return w.failed ? IX_RC_SEGWALK : 0;
}

hs_rc_t set_point(ix_file_t *f, const void *lokey, int32_t lokind, int32_t lolen, const void *hikey, int32_t hikind,
                  int32_t hilen, int64_t rowbound) {
  bt_tree_t *t = tree_of(f);
  if (t == nullptr) return IX_RC_UNSUPP;
  const auto K = static_cast<int32_t>(t->st->keylen);
  if ((lokey != nullptr && lokind != 2 && lokind != 3) || (hikey != nullptr && hikind != 4 && hikind != 5))
    return IX_RC_BADCMP;
  if ((lokey != nullptr && (lolen < 0 || lolen > K)) || (hikey != nullptr && (hilen < 0 || hilen > K)) ||
      (rowbound != 0 && t->keywork == nullptr))
    return IX_RC_UNSUPP;
  if (rowbound != 0 && (lokey == nullptr || lolen != K)) return IX_RC_UNSUPP;
  free_bounds(t);
  auto keep = [](const void *src, int32_t n, uint8_t *inl, int32_t extra) -> uint8_t * {
    uint8_t *p = n + extra <= 64 ? inl : static_cast<uint8_t *>(hsmalloc(static_cast<size_t>(n + extra)));
    if (p != nullptr) std::memcpy(p, src, static_cast<size_t>(n));
    return p;
  };
  if (lokey != nullptr) {
    const int32_t extra = rowbound != 0 ? 8 : 0;
    auto *p = keep(lokey, lolen, t->lobound, extra);
    if (p == nullptr) return IX_RC_NOMEM;
    if (rowbound != 0) put_be(p + lolen, rowbound);
    t->lokey = p;
    t->lolen = lolen + extra;
    t->lokind = lokind;
  }
  if (hikey != nullptr) {
    auto *p = keep(hikey, hilen, t->hibound, 0);
    if (p == nullptr) {
      free_bounds(t);
      return IX_RC_NOMEM;
    }
    t->hikey = p;
    t->hilen = hilen;
    t->hikind = hikind;
  }
  t->rsfirst = 1;
  t->rsdone = 0;
  t->delivered = 0;
  return 0;
}

hs_rc_t get_point(ix_file_t *f, const int64_t *range, void *keys, int64_t *rows, int32_t *count) {
  bt_tree_t *t = tree_of(f);
  if (t == nullptr || rows == nullptr || count == nullptr) return IX_RC_UNSUPP;
  const int32_t want = *count;
  *count = 0;
  if (t->rsdone || want < 1) return 0;
  bt_state_t *st = t->st;
  const uint32_t K = st->keylen;
  int64_t b = range != nullptr ? range[0] : 0, a = range != nullptr ? range[1] : INT64_MAX;
  const bool back = a < b;
  if (back) {
    if (t->lokey != nullptr || t->hikey != nullptr) return IX_RC_UNSUPP;
    std::swap(a, b);
  }
  const uint64_t span = static_cast<uint64_t>(a) - static_cast<uint64_t>(b) + 1u;
  auto finish = [&](int32_t n, hs_rc_t rc) {
    t->rsdone = 1;
    free_bounds(t);
    btunpin(st);
    *count = rc == 0 ? n : 0;
    return rc;
  };
  if (static_cast<uint64_t>(t->delivered) >= span) return finish(0, 0);
  bt_dbt_t k{}, v{};
  int32_t ex = 0;
  hs_rc_t rc;
  if (t->rsfirst) {
    t->rsfirst = 0;
    if (back) {
      rc = btseq(t, &k, &v, 6, &ex);
    } else if (t->lokey != nullptr) {
      k = bt_dbt_t{t->lokey, static_cast<uint32_t>(t->lolen)};
      const bool sfx = t->keywork != nullptr && static_cast<uint32_t>(t->lolen) == K + 8;
      t->sfxcmp = sfx ? 1 : 0;
      rc = btseq(t, &k, &v, 1, &ex);
      t->sfxcmp = 0;
      if (t->lokind == 2) {
        const uint32_t n = sfx ? K : static_cast<uint32_t>(t->lolen);
        while (rc == 0 && std::memcmp(k.data, t->lokey, n) == 0) rc = btseq(t, &k, &v, 7, &ex);
      }
    } else {
      rc = btseq(t, &k, &v, 3, &ex);
    }
  } else {
    rc = btseq(t, &k, &v, back ? 9 : 7, &ex);
  }
  int32_t n = 0;
  auto *kout = static_cast<uint8_t *>(keys);
  for (; rc == 0; rc = btseq(t, &k, &v, back ? 9 : 7, &ex)) {
    if (t->hikey != nullptr) {
      const int c = std::memcmp(k.data, t->hikey, static_cast<size_t>(t->hilen));
      if (c > 0 || (c == 0 && t->hikind == 4)) break;
    }
    const int64_t row = value_row(st, v.data);
    if (row >= b && row <= a) {
      rows[n] = row;
      if (kout != nullptr) std::memcpy(kout + static_cast<size_t>(n) * K, k.data, K);
      ++n;
      if (static_cast<uint64_t>(t->delivered) + static_cast<uint64_t>(n) >= span) {
        t->delivered += n;
        return finish(n, 0);
      }
      if (n == want) {
        t->delivered += n;
        *count = n;
        return 0;
      }
    }
  }
  if (rc < 0) return finish(0, IX_RC_UNSUPP);
  t->delivered += n;
  return finish(n, 0);
}

// The rows of a global index whose key satisfies the comparison: the comparison as a key range, fetched in
// batches and limited to the request's segment unless the index covers the table in one segment; deleted rows
// included.
hs_rc_t glob_collect(ix_file_t *f, ix_range_t *r) {
  bt_tree_t *t = tree_of(f);
  if (t == nullptr || r == nullptr || r->set == nullptr || r->key == nullptr) return IX_RC_UNSUPP;
  if (r->kind < IX_EQ || r->kind > IX_LE) return IX_RC_BADCMP;
  if (r->kind == IX_NE) {
    ix_range_t part = *r;
    part.kind = IX_LT;
    hs_rc_t rc = glob_collect(f, &part);
    if (rc != 0) return rc;
    part.kind = IX_GT;
    return glob_collect(f, &part);
  }
  const void *lo = nullptr, *hi = nullptr;
  int32_t lok = 0, hik = 0;
  switch (r->kind) {
    case IX_EQ: lo = hi = r->key, lok = 3, hik = 5; break;
    case IX_GT: lo = r->key, lok = 2; break;
    case IX_GE: lo = r->key, lok = 3; break;
    case IX_LT: hi = r->key, hik = 4; break;
    case IX_LE: hi = r->key, hik = 5; break;
  }
  const int64_t S = bthdr(t->st)->prefix.segsize;
  const da_fid_t *fid = f->fid;
  // The rows go into a set of the index's segments, which the caller combines with the table's: a segment
  // size other than the table's (which never changes while the table has indexes) is refused before it
  // sizes a segment bitmap.
  if (S < 1 || (fid != nullptr && fid->hdr != nullptr && S != fid->hdr->dmrows)) return IX_RC_SEGSIZE;
  hs_rc_t rc = set_point(f, lo, lok, r->keylen, hi, hik, r->keylen, 0);
  if (rc != 0) return rc;
  const bool whole = fid != nullptr && fid->hdr != nullptr && fid->segvalue != fid->hdr->dmrows &&
                     fid->segvalue == fid->hdr->rows;
  int64_t range[2] = {r->start, r->start + S - 1};
  constexpr int32_t kBatch = 8192;
  auto *buf = static_cast<int64_t *>(hsmalloc(kBatch * sizeof(int64_t)));
  if (buf == nullptr) return IX_RC_NOMEM;
  for (;;) {
    int32_t n = kBatch;
    if ((rc = get_point(f, whole ? nullptr : range, nullptr, buf, &n)) != 0 || n == 0) break;
    for (int32_t i = 0; i < n; ++i)
      if (ixsladd(r->set, buf[i], S) != 0) {
        rc = IX_RC_SEGWALK;
        break;
      }
    if (rc != 0) break;
  }
  hsfree(buf);
  return rc;
}

// The read operations as the read handle offers them, each under the index's lock shared; the table's
// deleted rows leave a segment's set after the lock is let go.
hs_rc_t bt_count(ix_file_t *f, const void *key, int64_t row, int32_t *count) {
  const ix_hylock_t shared(file_of(f), false);
  return count_keys(f, key, row, count);
}

hs_rc_t seg_initseg(ix_file_t *f, ix_range_t *r, int32_t, int32_t) {
  hs_rc_t rc;
  {
    const ix_hylock_t shared(file_of(f), false);
    rc = seg_walk(f, r);
  }
  return rc != 0 ? rc : drop_deleted(f->fid, r->set);
}

// initseg of a global index: the comparison as a key range, fetched in batches and limited to the request's
// segment unless the index covers the table in one segment.
hs_rc_t glob_initseg(ix_file_t *f, ix_range_t *r, int32_t, int32_t) {
  hs_rc_t rc;
  {
    const ix_hylock_t shared(file_of(f), false);
    rc = glob_collect(f, r);
  }
  return rc != 0 ? rc : drop_deleted(f->fid, r->set);
}

hs_rc_t bt_setpnt(ix_file_t *f, const void *lokey, int32_t lokind, int32_t lolen, const void *hikey, int32_t hikind,
                  int32_t hilen, int64_t rowbound) {
  const ix_hylock_t shared(file_of(f), false);
  return set_point(f, lokey, lokind, lolen, hikey, hikind, hilen, rowbound);
}

hs_rc_t bt_getpnt(ix_file_t *f, const int64_t *range, void *keys, int64_t *rows, int32_t *count) {
  const ix_hylock_t shared(file_of(f), false);
  return get_point(f, range, keys, rows, count);
}

// A resynchronisation reopens the tree (also one an earlier failure left closed): no read of another thread
// runs through it meanwhile. A failed reopen leaves the tree closed, and every read answers with a status.
hs_rc_t bt_resynch(ix_file_t *f) {
  bt_tree_t *t = held_tree(f);
  if (t == nullptr || t->st == nullptr) return IX_RC_BTDIR;
  const ix_hylock_t excl(t->st->fd, true);
  return btreopen(t) == 0 ? 0 : IX_RC_BTDIR;
}

}  // namespace

hs_rc_t ixbtopen(ix_file_t *f, const ix_prefix_t *prefix, da_ixh_t *file, uint32_t vallen) {
  if (f == nullptr || prefix == nullptr || file == nullptr) return IX_RC_UNSUPP;
  bt_openinfo_t o;
  int32_t v = 0, len = 0;
  const int mrc = hsoptget(hsopttab(), "INDEX_MAXMEMORY", &v, &len);
  o.memory = mrc == 0 && v > 0 ? static_cast<uint32_t>(v) : 0;
  o.memflag = mrc == -24 ? 0 : 1;
  o.pgsize = hsoptget(hsopttab(), "BTREE_PAGESIZE", &v, &len) == 0 && v > 0 ? static_cast<uint32_t>(v) : 8192;
  if (o.pgsize < BT_MINPAGE || o.pgsize > BT_MAXPAGE) o.pgsize = 8192;  // only a new file takes the option
  o.rowsper = static_cast<uint64_t>(prefix->segsize);
  o.options = BT_O_SHARED;
  bt_tree_t *t = nullptr;
  hs_rc_t rc = btopen(file, 1, &o, prefix, &t, 0);
  if (rc != 0) return rc == -8 ? IX_RC_BTVERSION : IX_RC_BTOPEN;
  btlock(t, 0);
  rc = btopen(file, 1, &o, prefix, &t, 1);
  if (rc != 0) {
    if (file->ops.lock != nullptr) file->ops.lock(file, 2, nullptr, 1);
    return rc == -8 ? IX_RC_BTVERSION : IX_RC_BTOPEN;
  }
  btlock(t, 2);
  // The readers take a value of the length the index kind stores from every entry: a tree whose header gives
  // another was damaged, and a shorter value would have them read past the entry (at a page's end, past the
  // page).
  if (t->st->vallen != vallen) {
    hslog("ixbtread: a tree of %u-byte values where the index stores %u-byte values\n", t->st->vallen, vallen);
    btfree(t);
    return IX_RC_BTOPEN;
  }
  if (btloaddir(t) != 0) {
    btfree(t);
    return IX_RC_BTDIR;
  }
  file->owner = t;
  f->priv = t;
  f->IXCLOSE = bt_close;
  f->count = bt_count;
  f->initseg = prefix->kind == IX_KIND_GLOBAL ? glob_initseg : seg_initseg;
  f->IXGSETPNT = bt_setpnt;
  f->IXGGETPNT = bt_getpnt;
  f->resynch = bt_resynch;
  return 0;
}
