// Lookup in a B-tree: the value stored under a key, skipping the cursor's entry while its deletion is
// pending, and the lowest entry equal to a key.
#include "btmpool.h"
#include "btree.h"
#include "hslog.h"

namespace {

// Both page and index must match, so entries equal to the cursor's own stay visible.
bool pending(const bt_state_t *st, uint32_t pgno, uint32_t idx) {
  return (st->flags & BT_F_DELPEND) && st->curpg == pgno && st->curidx == idx;
}

}  // namespace

// The result reuses the record btlocate returned, with its page held: the caller must put that
// page back, also when *exact is 0. The index may then equal the page's entry count, so it must
// not be read unchecked.
bt_epos_t *btlowest(bt_state_t *st, const bt_dbt_t *key, int *exact) {
  bt_epos_t *pos = btlocate(st, key, exact);
  if (pos == nullptr || !*exact) return pos;
  const uint32_t origpg = btpgno(pos->page);
  const uint32_t origidx = pos->index;
  uint32_t bestpg = 0, bestidx = 0;
  bool found = !pending(st, origpg, origidx);
  if (found) {
    bestpg = origpg;
    bestidx = origidx;
  }
  // Backwards over the equal entries, passing over empty pages.
  const uint32_t limit = btpagecount(st);
  uint32_t steps = 0;
  uint8_t *p = pos->page;
  uint32_t pno = origpg, i = origidx;
  for (;;) {
    if (i == 0) {
      uint32_t pv = btprev(p);
      uint32_t from = btpgno(p);
      btpgput(st, p, 0);
      p = nullptr;
      while (pv != 0) {
        if (++steps > limit) {
          hslog("btlowest: the leaf level loops at page %u\n", pv);
          HSTRACE(-1);
          return nullptr;
        }
        uint8_t *q = btwalkto(st, from, pv, false);
        if (q == nullptr) return nullptr;
        from = pv;
        if (btnent(q) > 0) {
          p = q;
          pno = pv;
          // One past the last entry, as the decrement below steps onto it: a leaf of 5 entries is
          // compared from index 4 down.
          i = btnent(q);
          break;
        }
        pv = btprev(q);
        btpgput(st, q, 0);
      }
      if (p == nullptr) break;
    }
    --i;
    bt_epos_t q{p, static_cast<uint16_t>(i)};
    if (btcmp(st, key, &q) != 0) break;
    // A pending entry does not end the walk, since visible equal entries may lie before it.
    if (!pending(st, pno, i)) {
      found = true;
      bestpg = pno;
      bestidx = i;
    }
  }
  if (p != nullptr) btpgput(st, p, 0);
  if (found) {
    // The walk gave its pages back, so the chosen one is fetched again by number. With equal
    // entries at 2, 3 and 4 and a search landing on 3, the best index goes from 3 to 2 and stays
    // there once entry 1 differs.
    uint8_t *r = btpgget(st, bestpg, BT_CK_LEAF);
    if (r == nullptr) return nullptr;
    *pos = bt_epos_t{r, static_cast<uint16_t>(bestidx)};
    *exact = 1;
    return pos;
  }
  // Only the pending entry was equal so far: the entry after it decides.
  uint8_t *r = btpgget(st, origpg, BT_CK_LEAF);
  if (r == nullptr) return nullptr;
  uint32_t j = origidx + 1;
  steps = 0;
  // Empty leaves are passed too. If the pending entry is index 3 of 4, j starts at 4 and moves to
  // index 0 of the next leaf that has entries.
  while (j >= btnent(r) && btnext(r) != 0) {
    const uint32_t nx = btnext(r);
    if (++steps > limit) {
      btpgput(st, r, 0);
      HSTRACE(-1);
      return nullptr;
    }
    uint8_t *q = btwalkto(st, btpgno(r), nx, true);
    if (q == nullptr) {
      btpgput(st, r, 0);
      return nullptr;
    }
    btpgput(st, r, 0);
    r = q;
    j = 0;
  }
  *pos = bt_epos_t{r, static_cast<uint16_t>(j)};
  *exact = j < btnent(r) && btcmp(st, key, pos) == 0 ? 1 : 0;
  return pos;
}

hs_rc_t btget(bt_tree_t *t, const bt_dbt_t *key, bt_dbt_t *value, uint32_t flags) {
  bt_state_t *st = t->st;
  btunpin(st);
  if (flags != 0 || key == nullptr || value == nullptr || key->data == nullptr) return HSTRACE(-1);
  int exact = 0;
  bt_epos_t *pos = btlocate(st, key, &exact);
  if (pos == nullptr) return HSTRACE(-1);
  if (!exact) {
    btpgput(st, pos->page, 0);
    return 1;
  }
  // The search may land on the pending entry while another equal one is still visible, so the key
  // is not reported missing yet.
  if (pending(st, btpgno(pos->page), pos->index)) {
    btpgput(st, pos->page, 0);
    pos = btlowest(st, key, &exact);
    if (pos == nullptr) return HSTRACE(-1);
    if (!exact) {
      btpgput(st, pos->page, 0);
      return 1;
    }
  }
  // The page stays held after the return; the btunpin that opens the next lookup lets it go.
  st->pinned = pos->page;
  hs_rc_t rc = btret(st, pos, nullptr, value);
  return rc == 0 ? 0 : HSTRACE(-1);
}
