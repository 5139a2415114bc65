// The cursor of a B-tree: positioning at a key, at the first and the last entry, next and previous over
// empty leaves, the deferred removal of the cursor's entry once the cursor leaves it, and the resumed walk
// after the file was re-read because another process changed it.
#include <algorithm>
#include <cstring>

#include "btmpool.h"
#include "btree.h"
#include "hslog.h"

namespace {

int64_t be64(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return static_cast<int64_t>(v);
}

bool cursor_set(const bt_state_t *st) { return (st->flags & BT_F_CURSOR) && st->curpg != 0; }

// Whether the first stored key of leaf `hi` sorts after the last of leaf `lo` (not before it where equal
// keys are kept without a row suffix).
bool rises(const bt_state_t *st, const uint8_t *lo, const uint8_t *hi) {
  const uint32_t L = st->entsize - st->vallen;
  const uint32_t kl = (st->flags & BT_F_UNIQUE) ? st->keylen : std::min<uint32_t>(L, st->keylen + 8);
  const int c = std::memcmp(hi + btslot(hi, 0) + st->vallen, lo + btslot(lo, btnent(lo) - 1) + st->vallen, kl);
  return (st->flags & BT_F_UNIQUE) ? c >= 0 : c > 0;
}

// One step from (page, index) forward or backward over empty pages; the page of *pos is pinned. 0, 1 at
// an end (nothing pinned then), -1.
hs_rc_t step(bt_state_t *st, bt_epos_t *pos, bool forward) {
  const uint32_t limit = btpagecount(st);
  uint32_t steps = 0;
  uint8_t *p = pos->page;
  if (forward) {
    uint32_t i = pos->index + 1u;
    while (i >= btnent(p)) {
      const uint32_t nx = btnext(p);
      if (nx == 0) {
        btpgput(st, p, 0);
        return 1;
      }
      uint8_t *q = ++steps > limit ? nullptr : btwalkto(st, btpgno(p), nx, true);
      // Stored keys rise from page to page: a level that links back into itself ends here.
      if (q != nullptr && btnent(q) > 0 && btnent(p) > 0 && !rises(st, p, q)) {
        btpgput(st, q, 0);
        q = nullptr;
      }
      btpgput(st, p, 0);
      if (q == nullptr) return HSTRACE(-1);
      p = q;
      i = 0;
    }
    *pos = bt_epos_t{p, static_cast<uint16_t>(i)};
    return 0;
  }
  uint32_t i = pos->index;
  while (i == 0) {
    const uint32_t pv = btprev(p);
    if (pv == 0) {
      btpgput(st, p, 0);
      return 1;
    }
    uint8_t *q = ++steps > limit ? nullptr : btwalkto(st, btpgno(p), pv, false);
    if (q != nullptr && btnent(q) > 0 && btnent(p) > 0 && !rises(st, q, p)) {
      btpgput(st, q, 0);
      q = nullptr;
    }
    btpgput(st, p, 0);
    if (q == nullptr) return HSTRACE(-1);
    p = q;
    i = btnent(p);
  }
  if (i > btnent(p)) i = btnent(p);
  *pos = bt_epos_t{p, static_cast<uint16_t>(i - 1)};
  return 0;
}

}  // namespace

hs_rc_t btedge(bt_state_t *st, uint32_t root, bt_epos_t *pos, bool first) {
  const uint32_t limit = btpagecount(st);
  uint32_t pgno = root;
  for (uint32_t level = 0;; ++level) {
    if (level > limit) return HSTRACE(-1);
    uint8_t *p = btpgget(st, pgno, BT_CK_INTERNAL | BT_CK_LEAF);
    if (p == nullptr) return HSTRACE(-1);
    const uint32_t n = btnent(p);
    if (btkindof(p) == BT_PK_LEAF) {
      pos->page = p;
      if (n > 0) {
        pos->index = static_cast<uint16_t>(first ? 0 : n - 1);
        return 0;
      }
      if (first) {
        uint32_t steps = 0;
        uint8_t *cur = p;
        for (;;) {
          const uint32_t nx = btnext(cur);
          const uint32_t from = btpgno(cur);
          btpgput(st, cur, 0);
          if (nx == 0) return 1;
          if (++steps > limit) return HSTRACE(-1);
          cur = btwalkto(st, from, nx, true);
          if (cur == nullptr) return HSTRACE(-1);
          if (btnent(cur) > 0) {
            *pos = bt_epos_t{cur, 0};
            return 0;
          }
        }
      }
      pos->index = 0;
      return step(st, pos, false);
    }
    if (n == 0) {
      btpgput(st, p, 0);
      return HSTRACE(-1);
    }
    pgno = bt_get32(p, btslot(p, first ? 0 : n - 1) + 4);
    btpgput(st, p, 0);
  }
}

hs_rc_t btcurpurge(bt_state_t *st) {
  st->flags &= ~BT_F_DELPEND;
  uint8_t *p = btpgget(st, st->curpg, BT_CK_LEAF);
  if (p == nullptr) return HSTRACE(-1);
  if (st->curidx >= btnent(p)) {
    btpgput(st, p, 0);
    return HSTRACE(-1);
  }
  hs_rc_t rc = btentdrop(st, p, st->curidx);
  btpgput(st, p, 1);
  return rc;
}

namespace {
hs_rc_t purge_after_move(bt_state_t *st, bt_epos_t *pos);
hs_rc_t position(bt_state_t *st, bt_epos_t *pos, const bt_dbt_t *key, int32_t op, int *exact);
}  // namespace

// Positions without the cursor's pending entry; the pending deletion is carried out only when a position
// is found, so that a seek that finds nothing leaves the cursor and its pending entry as they were.
hs_rc_t btcurset(bt_state_t *st, bt_epos_t *pos, const bt_dbt_t *key, int32_t op, int *exact) {
  hs_rc_t rc = position(st, pos, key, op, exact);
  if (rc != 0 || !(st->flags & BT_F_DELPEND)) return rc;
  if (btpgno(pos->page) == st->curpg && pos->index == st->curidx) {
    *exact = 0;
    rc = step(st, pos, !(op == 6 || op == 9));
    if (rc != 0) return rc;
  }
  if (purge_after_move(st, pos) != 0) {
    btpgput(st, pos->page, 0);
    return HSTRACE(-1);
  }
  return 0;
}

namespace {

hs_rc_t position(bt_state_t *st, bt_epos_t *pos, const bt_dbt_t *key, int32_t op, int *exact) {
  *exact = 0;
  if (op == 1) {
    if (key == nullptr || key->data == nullptr || key->size == 0) return HSTRACE(-1);
    bt_epos_t *p = btlowest(st, key, exact);
    if (p == nullptr) return HSTRACE(-1);
    *pos = *p;
    if (pos->index >= btnent(pos->page)) {
      pos->index = static_cast<uint16_t>(btnent(pos->page) == 0 ? 0 : btnent(pos->page) - 1);
      if (btnent(pos->page) == 0) {
        // An empty leaf: the next page with entries.
        bt_epos_t q = *pos;
        q.index = 0;
        const uint32_t limit = btpagecount(st);
        uint32_t steps = 0;
        uint8_t *cur = q.page;
        for (;;) {
          const uint32_t nx = btnext(cur);
          const uint32_t from = btpgno(cur);
          btpgput(st, cur, 0);
          if (nx == 0) return 1;
          if (++steps > limit) return HSTRACE(-1);
          cur = btwalkto(st, from, nx, true);
          if (cur == nullptr) return HSTRACE(-1);
          if (btnent(cur) > 0) {
            *pos = bt_epos_t{cur, 0};
            *exact = 0;
            return 0;
          }
        }
      }
      *exact = 0;
      return step(st, pos, true);
    }
    return 0;
  }
  if (op == 3 || op == 7) return btedge(st, st->root, pos, true);
  if (op == 6 || op == 9) return btedge(st, st->root, pos, false);
  return HSTRACE(-1);
}

// Carries out a pending deletion of the old cursor entry after a move to *pos (pinned), keeping *pos on
// the same entry.
hs_rc_t purge_after_move(bt_state_t *st, bt_epos_t *pos) {
  if (!(st->flags & BT_F_DELPEND)) return 0;
  const uint32_t here = btpgno(pos->page);
  const bool same = here == st->curpg;
  const uint32_t old = st->curidx;
  hs_rc_t rc = btcurpurge(st);
  if (same) {
    btmppin(st->pool, pos->page);  // the purge released the shared page
    if (pos->index > old) --pos->index;
  }
  return rc == 0 ? 0 : HSTRACE(-1);
}

// Next or previous from the cursor: 0 with *pos pinned, 1 at an end, -1.
hs_rc_t move(bt_state_t *st, bt_epos_t *pos, bool forward) {
  uint8_t *p = btpgget(st, st->curpg, BT_CK_LEAF);
  if (p == nullptr) return HSTRACE(-1);
  *pos = bt_epos_t{p, st->curidx};
  if (!forward && pos->index > btnent(p)) pos->index = static_cast<uint16_t>(btnent(p));
  hs_rc_t rc = step(st, pos, forward);
  if (rc != 0) return rc;
  if (purge_after_move(st, pos) != 0) {
    btpgput(st, pos->page, 0);
    return HSTRACE(-1);
  }
  return 0;
}

// Compares the entry at *pos with the saved key: <0, 0, >0 as the entry sorts against it.
int saved_cmp(bt_state_t *st, const bt_epos_t *pos) {
  bt_dbt_t k{st->keybuf, st->keylen};
  return -btcmp(st, &k, pos);
}

bool kind4_values(const bt_state_t *st) { return (st->flags & BT_F_GLOBAL) && st->vallen == 8; }

// Finds the cursor's place again after the file was re-read: the next (or previous) entry after the saved
// key (and value). 0 with *pos pinned, 1 at an end, -1.
hs_rc_t resync_move(bt_state_t *st, bt_epos_t *pos, bool forward) {
  int exact = 0;
  bt_dbt_t k{st->keybuf, st->keylen};
  st->flags &= ~BT_F_DELPEND;  // the entry it named was read again from the file
  hs_rc_t rc = btcurset(st, pos, &k, 1, &exact);
  if (rc < 0) return rc;
  if (rc == 1) return forward ? 1 : btcurset(st, pos, nullptr, 6, &exact);
  if (saved_cmp(st, pos) != 0) return forward ? 0 : step(st, pos, false);
  if (!kind4_values(st)) return step(st, pos, forward);
  for (;;) {
    const int64_t v = be64(pos->page + btslot(pos->page, pos->index));
    if (saved_cmp(st, pos) != 0) return forward ? 0 : step(st, pos, false);
    if (v == st->savedval) return step(st, pos, forward);
    if (v < st->savedval) {
      if (!forward) return 0;
    } else if (forward) {
      return 0;
    }
    rc = step(st, pos, forward);
    if (rc != 0) return rc;
  }
}

}  // namespace

hs_rc_t btseq(bt_tree_t *t, bt_dbt_t *key, bt_dbt_t *value, int32_t op, int32_t *exactout) {
  bt_state_t *st = t->st;
  btunpin(st);
  int exact = 0;
  if (op != 1 && op != 3 && op != 6 && op != 7 && op != 9) return HSTRACE(-1);
  // After the file was read again the cursor's page is gone; its saved key (and value) still place it.
  const bool resync = (op == 7 || op == 9) && (st->flags & BT_F_CURSOR) && (st->flags & BT_F_REOPENED);
  if ((op == 7 || op == 9) && !resync && !cursor_set(st)) op = op == 7 ? 3 : 6;
  bt_epos_t pos;
  hs_rc_t rc;
  if (resync) {
    rc = resync_move(st, &pos, op == 7);
  } else if (op == 7 || op == 9) {
    rc = move(st, &pos, op == 7);
  } else {
    rc = btcurset(st, &pos, key, op, &exact);
  }
  if (rc < 0) return HSTRACE(-1);
  if (rc == 0) {
    bt_dbt_t k, v;
    if (btret(st, &pos, &k, &v) != 0) {
      btpgput(st, pos.page, 0);
      return HSTRACE(-1);
    }
    st->curpg = btpgno(pos.page);
    st->curidx = pos.index;
    st->pinned = pos.page;
    st->flags |= BT_F_CURSOR;
    std::memcpy(st->keybuf, k.data, st->keylen);
    if (kind4_values(st)) st->savedval = be64(static_cast<const uint8_t *>(v.data));
    if (key != nullptr) *key = k;
    if (value != nullptr) *value = v;
  }
  st->flags &= ~BT_F_REOPENED;
  if (exactout != nullptr) *exactout = exact;
  return rc;
}
