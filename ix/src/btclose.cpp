// Ending and checkpointing a B-tree: the close finishes the open append or update state, records a new
// tree's subtree, can cut the file back to a row count, writes the dirty pages (the file holds a pending
// cursor deletion while the open cursor still finds its entry), keeps a global tree's header current and
// reports its key range; the sync writes and keeps the tree open; the free releases without writing.
#include <cstdlib>
#include <cstring>

#include "btmpool.h"
#include "btree.h"
#include "hslog.h"
#include "ixrc.h"

hs_rc_t btfree(bt_tree_t *tree) {
  if (tree == nullptr) return 0;
  btstatefree(tree->st);
  delete tree;
  return 0;
}

namespace {

bool may_write(const bt_state_t *st) { return !(st->flags & (BT_F_NOWRITE | BT_F_NOWRITE2)) && !btreadonly(st); }

// Writes the dirty pages; a pending cursor deletion reaches the file while the page in memory keeps the
// entry for the cursor.
hs_rc_t write_back(bt_state_t *st) {
  if (!(st->flags & BT_F_MODIFIED) || !may_write(st)) return 0;
  if ((st->flags & BT_F_DELPEND) && st->curpg != 0) {
    uint8_t *pg = btpgget(st, st->curpg, BT_CK_LEAF);
    if (pg == nullptr) return HSTRACE(-1);
    auto *saved = static_cast<uint8_t *>(std::malloc(st->pgsize));
    if (saved == nullptr) {
      btpgput(st, pg, 0);
      return HSTRACE(-1);
    }
    std::memcpy(saved, pg, st->pgsize);
    const uint32_t ov = st->ovmarks;
    st->ovmarks = 0;  // the chains stay until the deletion is carried out
    const uint16_t cur = st->curidx;
    hs_rc_t rc = st->curidx < btnent(pg) ? btentdrop(st, pg, st->curidx) : 0;
    st->ovmarks = ov;
    st->curidx = cur;
    btmpdirty(st->pool, pg);
    if (rc == 0) rc = btmpsync(st->pool);
    std::memcpy(pg, saved, st->pgsize);
    std::free(saved);
    btpgput(st, pg, 1);
    if (rc != 0) return HSTRACE(-1);
  } else if (btmpsync(st->pool) != 0) {
    return HSTRACE(-1);
  }
  st->flags &= ~BT_F_MODIFIED;
  return 0;
}

// Cuts the file back to `rows` rows: the open subtree is recorded first, then the last subtree's entries
// for rows past the cut go (or its whole directory entry when the cut falls at its start).
hs_rc_t cut_back(bt_tree_t *t, int64_t rows) {
  bt_state_t *st = t->st;
  const int64_t R = st->rowsper;
  hs_rc_t rc = 0;
  if (t->state == BT_S_NEW) rc = btrecsub(t);
  else if (t->state == BT_S_APPEND) rc = btappfin(t);
  if (rc != 0 || btappbeg(t) != 0) return HSTRACE(-1);
  t->state = BT_S_IDLE;
  bt_dir_t *d = st->curdir;
  const int64_t F = st->nsubs;
  if (d == nullptr || d->count == 0 || F < 1 || R < 1) return HSTRACE(-1);
  const int64_t E = static_cast<int64_t>(d->lastrows);
  const int64_t total = (F - 1) * R + E;
  st->lastcounted = total;
  if (rows == total) {
    st->flags &= ~BT_F_MODIFIED;
    return 0;
  }
  // Only the last subtree's rows can go: a cut below its start would keep entries of rows past the cut.
  if (rows > total || rows < (F - 1) * R) return HSTRACE(-1);
  bt_dirent_t *e = btdirents(d);
  const uint32_t last = d->count - 1;
  if (rows == (F - 1) * R) {
    d->count = last;
    st->nsubs = F - 1;
    d->lastrows = static_cast<uint64_t>(R);
    uint32_t hi = 0;
    for (uint32_t i = 0; i < d->count; ++i) {
      if (e[i].root + e[i].npages > e[hi].root + e[hi].npages) hi = i;
    }
    d->lastidx = hi;
    st->subrows = R;
  } else {
    // Every entry of the last subtree whose row is above the cut goes.
    st->root = e[last].root;
    btforget(st);
    const int64_t want = total - rows;
    int64_t gone = 0;
    bt_dbt_t k, v;
    int32_t ex = 0;
    rc = btseq(t, &k, &v, 3, &ex);
    while (rc == 0) {
      uint64_t row = 0;
      const auto *b = static_cast<const uint8_t *>(v.data);
      if (st->flags & BT_F_UNIQUE) {
        std::memcpy(&row, b, 8);
      } else {
        for (int i = 0; i < 8; ++i) row = (row << 8) | b[i];
      }
      if (static_cast<int64_t>(row) > rows) {
        if (btdelet(t, nullptr, 1) != 0) return HSTRACE(-1);
        ++gone;
      }
      rc = btseq(t, &k, &v, 7, &ex);
    }
    if (rc < 0) return HSTRACE(-1);
    btunpin(st);
    if ((st->flags & BT_F_DELPEND) && btcurpurge(st) != 0) return HSTRACE(-1);
    btforget(st);
    if (gone != want) {
      hslog("btclose: %lld entries past row %lld where %lld rows were counted\n", static_cast<long long>(gone),
            static_cast<long long>(rows), static_cast<long long>(want));
      return HSTRACE(-1);
    }
    d->lastrows = static_cast<uint64_t>(E - gone);
    st->subrows = E - gone;
    st->flags |= BT_F_MODIFIED;
  }
  st->lastcounted = rows;
  t->nextrow = rows + 1;
  if (write_back(st) != 0) return HSTRACE(-1);
  if (d == &bthdr(st)->dir) return btwrhdr(st) == 0 ? 0 : HSTRACE(-1);
  for (uint32_t i = 0; i < st->dircount; ++i) {
    if (reinterpret_cast<bt_dir_t *>(st->dirpages[i]) == d) {
      return btmpwrite(st->pool, st->dirpages[i], st->dirnos[i]) == 0 ? 0 : HSTRACE(-1);
    }
  }
  return HSTRACE(-1);
}

}  // namespace

hs_rc_t btsync(bt_tree_t *t, uint32_t flags) {
  if (t == nullptr || t->st == nullptr) return HSTRACE(-1);
  (void)flags;
  bt_state_t *st = t->st;
  btunpin(st);
  return write_back(st) == 0 ? 0 : HSTRACE(-1);
}

hs_rc_t btclose(bt_tree_t *t, int64_t rows, bt_stat_t *stats, int32_t freeit) {
  if (t == nullptr || t->st == nullptr) return HSTRACE(-1);
  bt_state_t *st = t->st;
  if (st->flags & BT_F_GONE) {
    // A failed reopen closed the tree already: nothing is left to write, and a tree that was to write its
    // changes reports that they were lost.
    const bool reader = btreadonly(st);
    if (freeit) btfree(t);
    return reader ? 0 : HSTRACE(-1);
  }
  hs_rc_t rc = 0;
  btunpin(st);
  if (st->pool != nullptr && (st->flags & BT_F_DELPEND) && !btreadonly(st) && btcurpurge(st) != 0) rc = HSTRACE(-1);
  if (st->pool != nullptr && st->options != BT_O_SHARED && !btreadonly(st) && rc == 0) {
    if (rows == -1 || t->nextrow == rows + 1) {
      if (t->state == BT_S_APPEND) {
        rc = btappfin(t);
      } else if (t->state == BT_S_UPDATE) {
        rc = btupdfin(t);
      } else if (t->state == BT_S_NEW) {
        if (t->nextrow == 1) st->flags |= BT_F_MODIFIED;
        rc = btrecsub(t);
      }
    } else if (t->state == BT_S_UPDATE) {
      rc = btupdfin(t);
    } else {
      rc = cut_back(t, rows);
    }
    if (rc == IX_RC_SPLIT) rc = 0;
    if (rc == 0 && write_back(st) != 0) rc = HSTRACE(-1);
    if (rc == 0 && (st->flags & BT_F_GLOBAL) && st->hdr != nullptr) {
      bt_hdr_t *h = bthdr(st);
      bt_dirent_t &e = btdirents(&h->dir)[0];
      const uint32_t n = btmplastpg(st->pool) - st->root + 1;
      bool changed = static_cast<int64_t>(h->nkeys) != st->nkeys;
      if (h->dir.count == 0) {
        h->dir.count = 1;
        e.root = st->root;
        e.npages = n;
        changed = true;
      } else if (e.npages < n) {
        e.npages = n;
        changed = true;
      }
      if (changed && btwrhdr(st) != 0) rc = HSTRACE(-1);
    }
  }
  if (stats != nullptr && (st->flags & BT_F_GLOBAL) && st->pool != nullptr) {
    stats->entries = st->nkeys;
    stats->rows = t->state == BT_S_NEW ? t->nextrow - 1 : st->lastcounted;
    if (stats->rows != 0) {
      bt_dbt_t k, v;
      int32_t ex = 0;
      if (stats->low != nullptr && btseq(t, &k, &v, 3, &ex) == 0) std::memcpy(stats->low, k.data, st->keylen);
      if (stats->high != nullptr && btseq(t, &k, &v, 6, &ex) == 0) std::memcpy(stats->high, k.data, st->keylen);
      btunpin(st);
    }
  }
  if (freeit) {
    btfree(t);
  } else {
    btstaterelease(st);
  }
  return rc;
}
