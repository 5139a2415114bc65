// Inserting into a B-tree: the put modes (insert, replace at the cursor, no-overwrite insert, append in key
// order through a kept page, count only, insert without counting), the row suffix of trees with equal keys,
// the insert hint at the ends of the leaf level, the spill of a run of equal keys into a neighbour leaf,
// the split of a full leaf, and the count of rows that closes a subtree after each block of rows.
#include <algorithm>
#include <cstring>

#include "btmpool.h"
#include "btree.h"
#include "daidx.h"
#include "hslog.h"

namespace {

bool has_room(const uint8_t *pg, uint32_t S) {
  return static_cast<uint32_t>(bt_get16(pg, BT_PG_UPPER) - bt_get16(pg, BT_PG_LOWER)) >= S + 2;
}

// Writes a leaf entry (value bytes, then key bytes) at index `at` of a page with room.
void insert_at(bt_state_t *st, uint8_t *pg, uint32_t at, const uint8_t *item) {
  const uint32_t n = btnent(pg), S = st->entsize;
  for (uint32_t j = n; j > at; --j) btsetslot(pg, j, btslot(pg, j - 1));
  bt_put16(pg, BT_PG_LOWER, static_cast<uint16_t>(bt_get16(pg, BT_PG_LOWER) + 2));
  const uint16_t upper = static_cast<uint16_t>(bt_get16(pg, BT_PG_UPPER) - S);
  bt_put16(pg, BT_PG_UPPER, upper);
  btsetslot(pg, at, upper);
  std::memcpy(pg + upper, item, S);
  // The cursor keeps naming its entry when one goes in before it on its page.
  if (btpgno(pg) == st->curpg && at <= st->curidx && (st->flags & BT_F_CURSOR)) ++st->curidx;
}

// The stored key bytes (with the row suffix in trees with equal keys) of entry `i`.
const uint8_t *stored_key(const bt_state_t *st, const uint8_t *pg, uint32_t i) { return pg + btslot(pg, i) + st->vallen; }

// The insert hint: the position it gives for `key` (pinned), or null when it does not hold.
bt_epos_t *by_hint(bt_state_t *st, const bt_dbt_t *key, int *exact) {
  *exact = 0;
  uint8_t *pg = btmpget(st->pool, st->hintpg, 0);
  if (pg == nullptr) {
    st->hintdir = 0;
    return nullptr;
  }
  const uint32_t n = btnent(pg);
  bool ok = btkindof(pg) == BT_PK_LEAF && btpgno(pg) == st->hintpg && has_room(pg, st->entsize) && n > 0;
  bt_epos_t *pos = &st->pos;
  if (ok && st->hintdir == 2) {
    ok = btnext(pg) == 0 && st->hintidx == n - 1;
    if (ok) {
      *pos = bt_epos_t{pg, st->hintidx};
      const int c = btcmp(st, key, pos);
      ok = c >= 0;
      if (c == 0) *exact = 1;
      if (c > 0) pos->index = static_cast<uint16_t>(pos->index + 1);
    }
  } else if (ok && st->hintdir == 1) {
    ok = btprev(pg) == 0 && st->hintidx == 0;
    if (ok) {
      *pos = bt_epos_t{pg, 0};
      const int c = btcmp(st, key, pos);
      ok = c <= 0;
      if (c == 0) *exact = 1;
    }
  } else {
    ok = false;
  }
  if (!ok) {
    btmpput(st->pool, pg, 0);
    st->hintdir = 0;
    return nullptr;
  }
  // The descent path stays empty: a split from here climbs nothing, so the hint is only taken for a leaf
  // that is the root of its subtree or when the path is not needed (room is checked above).
  st->depth = 0;
  return pos;
}

bt_epos_t *search(bt_state_t *st, const bt_dbt_t *key, int *exact) {
  if (st->hintdir != 0) {
    bt_epos_t *pos = by_hint(st, key, exact);
    if (pos != nullptr) return pos;
  }
  return btlocate(st, key, exact);
}

// Whether the entry `item` may stand at index `at` of the cursor's page in place of the entry there: its
// stored key sorts between its neighbours on the page.
bool keeps_order(bt_state_t *st, const uint8_t *pg, uint32_t at, const uint8_t *item) {
  const uint32_t n = btnent(pg), L = st->entsize - st->vallen;
  const uint8_t *k = item + st->vallen;
  const uint32_t kl = std::min<uint32_t>(L, st->keylen + ((st->flags & BT_F_UNIQUE) ? 0 : 8));
  if (at > 0 && std::memcmp(stored_key(st, pg, at - 1), k, kl) > 0) return false;
  if (at + 1 < n && std::memcmp(k, stored_key(st, pg, at + 1), kl) > 0) return false;
  return true;
}

// Widens the index's key range with a key of a global tree.
void widen_range(bt_state_t *st, const uint8_t *key) {
  da_keyrange_t *kr = st->fd != nullptr ? st->fd->keyrange : nullptr;
  if (kr == nullptr || kr->low == nullptr || kr->high == nullptr) return;
  if (std::memcmp(key, kr->low, st->keylen) < 0) {
    std::memcpy(kr->low, key, st->keylen);
    kr->flags |= DA_KR_CHANGED;
  }
  if (std::memcmp(key, kr->high, st->keylen) > 0) {
    std::memcpy(kr->high, key, st->keylen);
    kr->flags |= DA_KR_CHANGED;
  }
}

// Counts one put toward the current subtree and closes it after a block of rows.
hs_rc_t count_row(bt_tree_t *t) {
  bt_state_t *st = t->st;
  ++st->subrows;
  if (st->rowsper > 0 && st->subrows >= st->rowsper) {
    hs_rc_t rc = btappfin(t);
    if (rc != 0) return rc;
    st->subrows = 0;
    btforget(st);
    if (btnewroot(st) != 0) return HSTRACE(-1);
    st->flags |= BT_F_MODIFIED | BT_F_CHANGED;
  }
  return 0;
}

}  // namespace

hs_rc_t btput(bt_tree_t *t, const bt_dbt_t *key, const bt_dbt_t *value, uint32_t mode) {
  bt_state_t *st = t->st;
  const bool unique = (st->flags & BT_F_UNIQUE) != 0;
  if (mode != 0 && mode != 1 && mode != 8 && mode != 10 && mode != 12 && mode != 13) return HSTRACE(-1);
  if (mode == 10 && (unique || !(st->options & BT_O_BUILD))) mode = 0;
  if (mode != 10) {
    if (st->deferlimit != 0) {
      btmpsetmax(st->pool, st->deferlimit);
      st->deferlimit = 0;
    }
    btunpin(st);
  }
  if (btreadonly(st)) {
    btunpin(st);
    return HSTRACE(-1);
  }
  if (mode == 12) {
    st->flags |= BT_F_MODIFIED | BT_F_CHANGED;
    return count_row(t);
  }
  if (mode == 1 && (!(st->flags & BT_F_CURSOR) || st->curpg == 0 || (st->flags & BT_F_DELPEND))) return HSTRACE(-1);
  const uint32_t K = st->keylen, V = st->vallen, S = st->entsize;
  if (!unique && V < 8) return HSTRACE(-1);  // the value holds the row that is also the key's suffix
  // Keys and values shorter than the tree's lengths are refused: their bytes would be read past their end.
  const uint32_t keyin = K + ((mode == 10 && !unique) ? 8 : 0);
  if (key == nullptr || value == nullptr || key->data == nullptr || value->data == nullptr || key->size < keyin ||
      value->size < V) {
    btunpin(st);
    return HSTRACE(-1);
  }
  // The entry as it is stored: value, key, and in trees with equal keys the row suffix, which is also the
  // value (the row in big-endian order).
  uint8_t item[BT_MAXPAGE / 2];
  if (S > sizeof item) return HSTRACE(-1);
  std::memset(item, 0, S);
  std::memcpy(item + V, key->data, K);
  uint8_t *sfx = item + V + K;
  if (unique) {
    std::memcpy(item, value->data, V);
  } else {
    if (mode == 10) {
      std::memcpy(sfx, static_cast<const uint8_t *>(key->data) + K, 8);
    } else {
      uint64_t row;
      std::memcpy(&row, value->data, 8);
      for (int i = 7; i >= 0; --i, row >>= 8) sfx[i] = static_cast<uint8_t>(row);
    }
    std::memcpy(item, value->data, V);
    std::memcpy(item, sfx, std::min<uint32_t>(V, 8));
  }
  // A pair too long for a page would need overflow chains: the tree's own lengths always fit.
  if (K + (unique ? 0 : 8) + V > st->ovthresh) {
    hslog("btput: an entry of %u bytes exceeds the overflow threshold %u\n", K + V, st->ovthresh);
    btunpin(st);
    return HSTRACE(-1);
  }
  bt_dbt_t bare{item + V, K};
  bt_dbt_t full{item + V, K + (unique ? 0u : 8u)};
  bt_epos_t *pos = nullptr;
  int exact = 0;
  bool firstfound = false;
  uint8_t *pg = nullptr;
  uint32_t at = 0;
  if (mode == 1) {
    pg = btpgget(st, st->curpg, BT_CK_LEAF);
    if (pg == nullptr) return HSTRACE(-1);
    at = st->curidx;
    if (at >= btnent(pg) || !keeps_order(st, pg, at, item)) {
      hslog("btput: the replacing entry does not keep the key order at the cursor\n");
      btpgput(st, pg, 0);
      return HSTRACE(-1);
    }
    // Entries have one size: the replacing entry is written over the cursor's, which the cursor then names.
    std::memcpy(pg + btslot(pg, at), item, S);
    btpgput(st, pg, 1);
    st->flags |= BT_F_MODIFIED | BT_F_CHANGED;
    if ((st->flags & BT_F_GLOBAL)) widen_range(st, item + V);
    return 0;
  } else {
    if (mode == 10 && st->apppgno != 0 && st->pinned != nullptr) {
      uint8_t *ap = st->pinned;
      bt_epos_t q{ap, st->appidx};
      bt_epos_t q2{ap, static_cast<uint16_t>(st->appidx + 1)};
      int c = -1;
      // Only a key that sorts at that place is appended there; any other is searched for. Past the page's
      // last entry that place is the key's only on the last leaf: a later leaf may begin below the key.
      if (has_room(ap, S) && btnent(ap) > st->appidx && (c = btcmp(st, &bare, &q)) >= 0 &&
          (st->appidx + 1u == btnent(ap) ? btnext(ap) == 0 : btcmp(st, &full, &q2) <= 0)) {
        exact = c == 0;
        firstfound = exact;
        st->pos = bt_epos_t{ap, static_cast<uint16_t>(st->appidx + 1)};
        pos = &st->pos;
        st->depth = 0;
        st->pinned = nullptr;
        st->apppgno = 0;
      } else {
        btunpin(st);
      }
    }
    if (pos == nullptr) {
      if (!unique) {
        pos = search(st, &bare, &exact);
        if (pos == nullptr) return HSTRACE(-1);
        firstfound = exact;
        if (exact && !(st->flags & BT_F_NODUPS)) {
          btpgput(st, pos->page, 0);
          t->sfxcmp = 1;
          pos = search(st, &full, &exact);
          t->sfxcmp = 0;
          if (pos == nullptr) return HSTRACE(-1);
        }
      } else {
        pos = search(st, &full, &exact);
        if (pos == nullptr) return HSTRACE(-1);
        firstfound = exact;
      }
    }
    pg = pos->page;
    at = pos->index;
    if (exact && mode == 8) {
      if ((st->flags & BT_F_DELPEND) && st->curpg == btpgno(pg) && st->curidx == at) {
        // The pending deletion is taken back: the entry is written again in place, and the cursor still
        // names it.
        st->flags &= ~BT_F_DELPEND;
        std::memcpy(pg + btslot(pg, at), item, S);
        btpgput(st, pg, 1);
        st->flags |= BT_F_MODIFIED | BT_F_CHANGED;
        return count_row(t);
      } else {
        btpgput(st, pg, 0);
        return 1;
      }
    } else if (exact && (st->flags & BT_F_NODUPS)) {
      btpgput(st, pg, 0);
      return 1;
    }
  }
  if (has_room(pg, S)) {
    insert_at(st, pg, at, item);
    if (st->hintdir == 0 && mode != 1) {
      if (btnext(pg) == 0 && at == btnent(pg) - 1) {
        st->hintdir = 2;
        st->hintpg = btpgno(pg);
        st->hintidx = static_cast<uint16_t>(at);
      } else if (btprev(pg) == 0 && at == 0) {
        st->hintdir = 1;
        st->hintpg = btpgno(pg);
        st->hintidx = 0;
      }
    } else if (st->hintdir != 0 && st->hintpg == btpgno(pg)) {
      if (st->hintdir == 2) st->hintidx = static_cast<uint16_t>(btnent(pg) - 1);
    }
    if (mode == 10) {
      st->pinned = pg;
      st->apppgno = btpgno(pg);
      st->appidx = static_cast<uint16_t>(at);
    } else {
      btpgput(st, pg, 1);
    }
  } else {
    // A run of equal keys that crosses into a neighbour with room takes the entry there.
    const uint32_t L = st->entsize - V;
    const uint8_t *sk = item + V;
    const uint32_t kl = std::min<uint32_t>(L, K + (unique ? 0 : 8));
    bool spilled = false;
    const uint32_t n = btnent(pg);
    if (mode != 1 && btprev(pg) != 0 && n > 0 && std::memcmp(sk, stored_key(st, pg, 0), kl) == 0 && at == 0) {
      uint8_t *pv = btpgget(st, btprev(pg), BT_CK_LEAF);
      if (pv == nullptr) {
        btpgput(st, pg, 0);
        return HSTRACE(-1);
      }
      const uint32_t m = btnent(pv);
      if (has_room(pv, S) && m > 0 && std::memcmp(sk, stored_key(st, pv, m - 1), kl) == 0) {
        insert_at(st, pv, m, item);
        btpgput(st, pv, 1);
        spilled = true;
      } else {
        btpgput(st, pv, 0);
      }
    } else if (mode != 1 && btnext(pg) != 0 && n > 0 && std::memcmp(sk, stored_key(st, pg, n - 1), kl) == 0 &&
               at == n) {
      uint8_t *nx = btpgget(st, btnext(pg), BT_CK_LEAF);
      if (nx == nullptr) {
        btpgput(st, pg, 0);
        return HSTRACE(-1);
      }
      if (has_room(nx, S) && btnent(nx) > 0 && std::memcmp(sk, stored_key(st, nx, 0), kl) == 0) {
        insert_at(st, nx, 0, item);
        btpgput(st, nx, 1);
        spilled = true;
      } else {
        btpgput(st, nx, 0);
      }
    }
    if (spilled) {
      btpgput(st, pg, 0);
    } else {
      if (st->depth == 0 && btpgno(pg) != st->root) {
        // A position from the hint or the append page: search again for the descent path.
        btpgput(st, pg, 0);
        st->hintdir = 0;
        t->sfxcmp = unique ? 0 : 1;
        pos = btlocate(st, &full, &exact);
        t->sfxcmp = 0;
        if (pos == nullptr) return HSTRACE(-1);
        pg = pos->page;
        at = pos->index;
      }
      if (has_room(pg, S)) {
        insert_at(st, pg, at, item);
        btpgput(st, pg, 1);
      } else {
        if (btpathfix(st) != 0 || (st->depth > 0 && st->pathleaf != btpgno(pg))) {
          btpgput(st, pg, 0);
          return HSTRACE(-1);
        }
        hs_rc_t rc = btsplit(st, pg, item, S, st->ovmarks, static_cast<uint16_t>(at));
        if (rc != 0) return rc;
      }
      st->apppgno = 0;
    }
  }
  st->flags |= BT_F_MODIFIED | BT_F_CHANGED;
  if (!firstfound) ++st->nkeys;
  if ((st->flags & BT_F_GLOBAL) && mode != 10) widen_range(st, item + V);
  if (mode == 13 || mode == 1) return 0;
  return count_row(t);
}
