// Key search in the current subtree of a B-tree: the descent from the root by binary search on each page,
// recording the descent path that a split climbs back, the walks into neighbouring leaves where equal keys
// cross a page boundary, and the page allocation from the free-page list.
#include <cstdlib>

#include "btmpool.h"
#include "btree.h"
#include "hslog.h"

hs_rc_t btpathpush(bt_state_t *st, uint32_t pgno, uint16_t index) {
  if (st->depth == st->pathcap) {
    const uint32_t cap = st->pathcap + 50;
    auto *grown = static_cast<bt_pathent_t *>(std::realloc(st->path, cap * sizeof(bt_pathent_t)));
    if (grown == nullptr) return HSTRACE(-1);
    st->path = grown;
    st->pathcap = cap;
  }
  st->path[st->depth++] = {pgno, index, 0};
  return 0;
}

namespace {

// Binary search of `key` on the page of `pos`: the index of the first entry not below it (*found set and
// the index of an equal entry when one is met).
uint32_t bsearch_page(bt_state_t *st, const bt_dbt_t *key, bt_epos_t *pos, bool *found) {
  uint32_t base = 0;
  *found = false;
  for (uint32_t lim = btnent(pos->page); lim != 0; lim >>= 1) {
    const uint32_t idx = base + lim / 2;
    pos->index = static_cast<uint16_t>(idx);
    const int c = btcmp(st, key, pos);
    if (c == 0) {
      *found = true;
      return idx;
    }
    if (c > 0) {
      base = idx + 1;
      --lim;
    }
  }
  return base;
}

// The walks into the neighbouring leaves (trees that may hold equal keys across pages). `pos` holds the
// pinned leaf and the index the binary search ended at.
void walk_neighbours(bt_state_t *st, const bt_dbt_t *key, bt_epos_t *pos, int *exact) {
  const uint32_t limit = btpagecount(st);
  uint32_t steps = 0;
  bool moved = false;
  if (pos->index == 0) {
    uint32_t pv = btprev(pos->page);
    uint32_t from = btpgno(pos->page);
    while (pv != 0) {
      if (++steps > limit || pv == btpgno(pos->page)) {
        hslog("btlocate: the leaf level loops at page %u\n", pv);
        return;
      }
      uint8_t *p = btwalkto(st, from, pv, false);
      if (p == nullptr) return;
      from = pv;
      const uint32_t n = btnent(p);
      if (n == 0) {
        pv = btprev(p);
        btpgput(st, p, 0);
        continue;
      }
      bt_epos_t q{p, static_cast<uint16_t>(n - 1)};
      const int c = btcmp(st, key, &q);
      if (c > 0) {
        btpgput(st, p, 0);
        break;
      }
      btpgput(st, pos->page, 0);
      moved = true;
      *pos = q;
      st->pathshift = -static_cast<int32_t>(steps);
      if (c == 0) {
        *exact = 1;
        return;
      }
      bool found = false;
      const uint32_t b = bsearch_page(st, key, pos, &found);
      if (found) {
        *exact = 1;
        return;
      }
      pos->index = static_cast<uint16_t>(b);
      if (b > 0) return;
      pv = btprev(p);  // the key sorts before the whole page: its near boundary is index 0
    }
  }
  if (moved || pos->index != btnent(pos->page)) return;
  steps = 0;
  uint32_t nx = btnext(pos->page);
  uint32_t from = btpgno(pos->page);
  while (nx != 0) {
    if (++steps > limit || nx == btpgno(pos->page)) {
      hslog("btlocate: the leaf level loops at page %u\n", nx);
      return;
    }
    uint8_t *p = btwalkto(st, from, nx, true);
    if (p == nullptr) return;
    from = nx;
    const uint32_t n = btnent(p);
    if (n == 0) {
      nx = btnext(p);
      btpgput(st, p, 0);
      continue;
    }
    bt_epos_t q{p, 0};
    const int c = btcmp(st, key, &q);
    if (c < 0) {
      btpgput(st, p, 0);
      return;
    }
    btpgput(st, pos->page, 0);
    *pos = q;
    st->pathshift = static_cast<int32_t>(steps);
    if (c == 0) {
      *exact = 1;
      return;
    }
    bool found = false;
    const uint32_t b = bsearch_page(st, key, pos, &found);
    if (found) {
      *exact = 1;
      return;
    }
    pos->index = static_cast<uint16_t>(b);
    if (b < n) return;
    nx = btnext(p);  // the key sorts after the whole page: its near boundary is after its last entry
  }
}

}  // namespace

bt_epos_t *btlocate(bt_state_t *st, const bt_dbt_t *key, int *exact) {
  st->depth = 0;
  st->pathshift = 0;
  st->edgeleaf = st->edgepar = 0;
  *exact = 0;
  uint32_t pgno = st->root;
  const uint32_t limit = btpagecount(st);
  bt_epos_t *pos = &st->pos;
  for (uint32_t level = 0;; ++level) {
    if (level > limit) {
      hslog("btlocate: the descent from root %u does not end\n", st->root);
      HSTRACE(-1);
      return nullptr;
    }
    uint8_t *pg = btpgget(st, pgno, BT_CK_INTERNAL | BT_CK_LEAF);
    if (pg == nullptr) return nullptr;
    pos->page = pg;
    pos->index = 0;
    bool found = false;
    uint32_t base = bsearch_page(st, key, pos, &found);
    if (btkindof(pg) == BT_PK_LEAF) {
      st->pathleaf = pgno;
      if (found) {
        *exact = 1;
        return pos;
      }
      pos->index = static_cast<uint16_t>(base);
      // A tree without equal keys needs no walk, unless its leaf keys carry row suffixes: a bare key sorts
      // below a separator made of it and a suffix, so its entry may begin the next leaf.
      if (!(st->flags & BT_F_NODUPS) || !(st->flags & BT_F_UNIQUE)) walk_neighbours(st, key, pos, exact);
      return pos;
    }
    if (btnent(pg) == 0) {
      hslog("btlocate: internal page %u has no entries\n", pgno);
      btpgput(st, pg, 0);
      HSTRACE(-1);
      return nullptr;
    }
    if (found) base = pos->index + 1u;
    const uint16_t follow = static_cast<uint16_t>(base > 0 ? base - 1 : 0);
    if (btpathpush(st, pgno, follow) != 0) {
      btpgput(st, pg, 0);
      return nullptr;
    }
    pgno = bt_get32(pg, btslot(pg, follow) + 4);
    btpgput(st, pg, 0);
  }
}

namespace {

// Moves path step `d` one entry in direction `dir`, into the neighbouring page of its level when it is at
// an edge (which moves the step above it too).
hs_rc_t shift_level(bt_state_t *st, uint32_t d, int dir) {
  bt_pathent_t &e = st->path[d];
  uint8_t *pg = btpgget(st, e.pgno, BT_CK_INTERNAL);
  if (pg == nullptr) return HSTRACE(-1);
  const uint32_t n = btnent(pg);
  btpgput(st, pg, 0);
  if (dir < 0 && e.index > 0 && e.index <= n) {
    --e.index;
    return 0;
  }
  if (dir > 0 && e.index + 1u < n) {
    ++e.index;
    return 0;
  }
  if (d == 0 || shift_level(st, d - 1, dir) != 0) return HSTRACE(-1);
  const bt_pathent_t &up = st->path[d - 1];
  uint8_t *parent = btpgget(st, up.pgno, BT_CK_INTERNAL);
  if (parent == nullptr) return HSTRACE(-1);
  const uint32_t child = bt_get32(parent, btslot(parent, up.index) + 4);
  btpgput(st, parent, 0);
  uint8_t *cp = btpgget(st, child, BT_CK_INTERNAL);
  if (cp == nullptr) return HSTRACE(-1);
  const uint32_t m = btnent(cp);
  btpgput(st, cp, 0);
  if (m == 0) return HSTRACE(-1);
  st->path[d] = {child, static_cast<uint16_t>(dir < 0 ? m - 1 : 0), 0};
  return 0;
}

}  // namespace

hs_rc_t btpathfix(bt_state_t *st) {
  if (st->pathshift == 0) return 0;
  if (st->depth == 0) return HSTRACE(-1);
  const int dir = st->pathshift < 0 ? -1 : 1;
  for (int32_t k = st->pathshift < 0 ? -st->pathshift : st->pathshift; k > 0; --k) {
    if (shift_level(st, st->depth - 1, dir) != 0) return HSTRACE(-1);
  }
  st->pathshift = 0;
  // The path must now lead to the leaf after the walk.
  const bt_pathent_t &e = st->path[st->depth - 1];
  uint8_t *pg = btpgget(st, e.pgno, BT_CK_INTERNAL);
  if (pg == nullptr) return HSTRACE(-1);
  st->pathleaf = bt_get32(pg, btslot(pg, e.index) + 4);
  btpgput(st, pg, 0);
  return 0;
}

void btpgrelease(bt_state_t *st, uint8_t *pg) {
  st->edgeleaf = st->edgepar = 0;
  bt_put32(pg, BT_PG_PREV, 0);
  bt_put32(pg, BT_PG_NEXT, st->freehead);
  st->freehead = btpgno(pg);
  btpgput(st, pg, 1);
}

uint8_t *btpgtake(bt_state_t *st, uint32_t *pgno) {
  const uint32_t head = st->freehead;
  if (head != 0 && head < btpagecount(st)) {
    uint8_t *pg = btmpget(st->pool, head, 0);
    if (pg != nullptr) {
      // A free page has no previous link and its next one stays in the file and off itself; a list that
      // breaks this is dropped rather than followed into pages in use.
      const uint32_t nx = btnext(pg);
      if (btprev(pg) == 0 && nx != head && nx < btpagecount(st) && btpgno(pg) == head) {
        st->freehead = nx;
        *pgno = head;
        return pg;
      }
      btmpput(st->pool, pg, 0);
      hslog("btpgtake: the free-page list at page %u is damaged; it is dropped\n", head);
      st->freehead = 0;
    }
  }
  return btmpnew(st->pool, pgno);
}
