// Deleting from a B-tree: every entry equal to a key (over the leaves it spans, both ways from the one the
// search finds) or the entry at the cursor, and the removal of one leaf entry from its page. Pages are never
// merged or freed; only the overflow chains of removed entries return to the free list.
#include <cstring>

#include "btmpool.h"
#include "btree.h"
#include "hslog.h"

hs_rc_t btentdrop(bt_state_t *st, uint8_t *page, uint32_t index) {
  const uint32_t n = btnent(page);
  if (index >= n) return HSTRACE(-1);
  const uint32_t E = btslot(page, index);
  if ((st->ovmarks & BT_OV_KEY) && btchainfree(st, page + E + st->vallen) != 0) return HSTRACE(-1);
  if ((st->ovmarks & BT_OV_VALUE) && btchainfree(st, page + E) != 0) return HSTRACE(-1);
  const uint32_t S = st->entsize;
  const uint32_t upper = bt_get16(page, BT_PG_UPPER);
  std::memmove(page + upper + S, page + upper, E - upper);
  bt_put16(page, BT_PG_UPPER, static_cast<uint16_t>(upper + S));
  for (uint32_t j = 0; j < n; ++j) {
    if (j == index) continue;
    uint16_t o = btslot(page, j);
    if (o < E) o = static_cast<uint16_t>(o + S);
    btsetslot(page, j > index ? j - 1 : j, o);
  }
  bt_put16(page, BT_PG_LOWER, static_cast<uint16_t>(bt_get16(page, BT_PG_LOWER) - 2));
  // The cursor keeps naming its entry when one before it on its page goes.
  if (btpgno(page) == st->curpg && index < st->curidx) --st->curidx;
  return 0;
}

namespace {

bool is_cursor(const bt_state_t *st, uint32_t pgno, uint32_t idx) {
  return (st->flags & BT_F_CURSOR) && st->curpg == pgno && st->curidx == idx;
}

// One entry equal to the key: the cursor's is marked pending, any other removed. *count counts removals
// and new marks; returns whether the entry stays (the index moves past it).
hs_rc_t take_one(bt_state_t *st, uint8_t *p, uint32_t i, int64_t *count, bool *stays, bool *changed) {
  if (is_cursor(st, btpgno(p), i)) {
    if (!(st->flags & BT_F_DELPEND)) {
      st->flags |= BT_F_DELPEND;
      ++*count;
    }
    *stays = true;
    return 0;
  }
  *stays = false;
  if (btentdrop(st, p, i) != 0) return HSTRACE(-1);
  *changed = true;
  ++*count;
  return 0;
}

}  // namespace

hs_rc_t btdelet(bt_tree_t *t, const bt_dbt_t *key, uint32_t flags) {
  bt_state_t *st = t->st;
  btunpin(st);
  if (btreadonly(st)) return HSTRACE(-1);
  if (flags == 1) {
    if (!(st->flags & BT_F_CURSOR) || st->curpg == 0) return HSTRACE(-1);
    if (st->flags & BT_F_DELPEND) return 1;
    // The entry goes when the cursor leaves it, so that next and previous go on from where it was.
    st->flags |= BT_F_DELPEND | BT_F_MODIFIED | BT_F_CHANGED;
    return 0;
  }
  if (flags != 0 || key == nullptr || key->data == nullptr) return HSTRACE(-1);
  int exact = 0;
  bt_epos_t *pos = btlocate(st, key, &exact);
  if (pos == nullptr) return HSTRACE(-1);
  uint8_t *p0 = pos->page;
  const uint32_t i0 = pos->index;
  const uint32_t pno0 = btpgno(p0);
  if (!exact) {
    btpgput(st, p0, 0);
    return 1;
  }
  int64_t count = 0;
  bool changed0 = false;
  const uint32_t limit = btpagecount(st);
  uint32_t steps = 0;
  hs_rc_t rc = 0;
  // Forward from the found entry.
  {
    uint8_t *p = p0;
    bool changed = false;
    uint32_t i = i0;
    for (;;) {
      bool done = false;
      while (i < btnent(p)) {
        bt_epos_t q{p, static_cast<uint16_t>(i)};
        if (btcmp(st, key, &q) != 0) {
          done = true;
          break;
        }
        bool stays = false;
        if (take_one(st, p, i, &count, &stays, p == p0 ? &changed0 : &changed) != 0) {
          rc = -1;
          done = true;
          break;
        }
        if (stays) ++i;
      }
      const uint32_t nx = done ? 0 : btnext(p);
      const uint32_t from = btpgno(p);
      if (p != p0) btpgput(st, p, changed);
      p = nullptr;
      if (done || nx == 0) break;
      if (++steps > limit || nx == pno0) {
        hslog("btdelet: the leaf level loops at page %u\n", nx);
        rc = -1;
        break;
      }
      p = btwalkto(st, from, nx, true);
      if (p == nullptr) {
        rc = -1;
        break;
      }
      changed = false;
      i = 0;
    }
  }
  // Backward from just before it.
  if (rc == 0) {
    uint8_t *p = p0;
    bool changed = false;
    uint32_t i = i0;
    for (;;) {
      bool done = false;
      while (i > 0) {
        --i;
        bt_epos_t q{p, static_cast<uint16_t>(i)};
        if (btcmp(st, key, &q) != 0) {
          done = true;
          break;
        }
        bool stays = false;
        if (take_one(st, p, i, &count, &stays, p == p0 ? &changed0 : &changed) != 0) {
          rc = -1;
          done = true;
          break;
        }
      }
      const uint32_t pv = done ? 0 : btprev(p);
      const uint32_t from = btpgno(p);
      if (p != p0) btpgput(st, p, changed);
      p = nullptr;
      if (done || pv == 0) break;
      if (++steps > limit || pv == pno0) {
        hslog("btdelet: the leaf level loops at page %u\n", pv);
        rc = -1;
        break;
      }
      p = btwalkto(st, from, pv, false);
      if (p == nullptr) {
        rc = -1;
        break;
      }
      changed = false;
      i = btnent(p);
    }
  }
  btpgput(st, p0, changed0);
  if (count > 0) st->flags |= BT_F_MODIFIED | BT_F_CHANGED;
  if (rc != 0) return HSTRACE(-1);
  return count > 0 ? 0 : 1;
}
