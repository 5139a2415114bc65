// Lookup and put of the values of a hybrid index's key tree (unique keys, one fixed-size value per key): the
// leaf used last is kept pinned as the append page and tried before a search from the root, and a present
// key's value is overwritten in place instead of being deleted and inserted again.
#include <cstring>

#include "btmpool.h"
#include "btutil2.h"
#include "hslog.h"
#include "ixhyupd.h"

namespace {

bool has_room(const uint8_t *pg, uint32_t S) {
  return static_cast<uint32_t>(bt_get16(pg, BT_PG_UPPER) - bt_get16(pg, BT_PG_LOWER)) >= S + 2;
}

const uint8_t *key_at(const bt_state_t *st, const uint8_t *pg, uint32_t i) { return pg + btslot(pg, i) + st->vallen; }

// Makes the page of a search the append page, pinned, with its place as the last used index.
void hold(bt_state_t *st, uint8_t *pg, uint16_t index) {
  st->pinned = pg;
  st->apppgno = btpgno(pg);
  st->appidx = index;
}

// Probes the append page for `key`: 1 with *pos set (found or the place), 0 when a full search must follow
// (the append page was released).
int probe(bt_state_t *st, const uint8_t *key, ix_hypos_t *pos) {
  if (st->apppgno == 0 || st->pinned == nullptr) return 0;
  uint8_t *ap = st->pinned;
  const uint32_t K = st->keylen, n = btnent(ap);
  if (st->options != BT_O_UPDATE) {
    // While the tree is built keys come in ascending order: a key above the page's last one goes to its end
    // at once; any other takes the full search, so a key out of order cannot break the order of the tree.
    if (n > 0 && btnext(ap) == 0 && ixhykeycmp(key, key_at(st, ap, n - 1), K) > 0) {
      *pos = ix_hypos_t{ap, static_cast<uint16_t>(n), 0};
      return 1;
    }
  } else if (n > 0 && st->appidx < n && ixhykeycmp(key, key_at(st, ap, st->appidx), K) >= 0) {
    // Keys visited in ascending order: a binary search from the last used entry to the page's end. A key
    // below the last used entry may belong before it, on this page or an earlier one: it is searched for.
    int32_t lo = st->appidx, hi = static_cast<int32_t>(n) - 1;
    while (lo <= hi) {
      const int32_t mid = (lo + hi) / 2;
      const int c = ixhykeycmp(key, key_at(st, ap, static_cast<uint32_t>(mid)), K);
      if (c == 0) {
        *pos = ix_hypos_t{ap, static_cast<uint16_t>(mid), 1};
        return 1;
      }
      if (c < 0) hi = mid - 1;
      else lo = mid + 1;
    }
    if (btnext(ap) == 0 || lo <= static_cast<int32_t>(n) - 1) {
      *pos = ix_hypos_t{ap, static_cast<uint16_t>(hi < 0 ? 0 : lo), 0};
      return 1;
    }
  }
  btunpin(st);
  return 0;
}

// A full search; the page found becomes the append page. 0 or -1.
hs_rc_t full_search(bt_state_t *st, const bt_dbt_t *key, ix_hypos_t *pos) {
  btunpin(st);
  int exact = 0;
  bt_epos_t *p = btlocate(st, key, &exact);
  if (p == nullptr) return HSTRACE(-1);
  hold(st, p->page, p->index);
  // The last leaf found through its parent: the next last leaf can be begun from there (bthynewleaf).
  if (btnext(p->page) == 0 && st->depth > 0 && st->pathshift == 0) {
    st->edgeleaf = btpgno(p->page);
    st->edgepar = st->path[st->depth - 1].pgno;
  }
  *pos = ix_hypos_t{p->page, p->index, exact};
  return 0;
}

}  // namespace

hs_rc_t bthylook(bt_tree_t *t, const bt_dbt_t *key, bt_dbt_t *value, ix_hypos_t *pos) {
  if (t == nullptr || key == nullptr || key->data == nullptr || pos == nullptr) return HSTRACE(-1);
  bt_state_t *st = t->st;
  if (key->size < st->keylen) return HSTRACE(-1);
  ix_hypos_t p;
  if (!probe(st, static_cast<const uint8_t *>(key->data), &p) && full_search(st, key, &p) != 0) return -1;
  st->appidx = p.index;
  *pos = p;
  if (!p.exact) return 1;
  bt_epos_t e{p.page, p.index};
  bt_dbt_t v;
  if (btret(st, &e, nullptr, &v) != 0) return HSTRACE(-1);
  if (value != nullptr) *value = v;
  return 0;
}

hs_rc_t bthyput(bt_tree_t *t, const bt_dbt_t *key, const bt_dbt_t *value, ix_hypos_t *given) {
  if (t == nullptr || key == nullptr || value == nullptr || key->data == nullptr || value->data == nullptr)
    return HSTRACE(-1);
  bt_state_t *st = t->st;
  const uint32_t K = st->keylen, V = st->vallen, S = st->entsize;
  if (key->size < K || value->size < V || btreadonly(st)) return HSTRACE(-1);
  if (!(st->flags & BT_F_UNIQUE) || K + V > st->ovthresh) ixassert("bthyput", __LINE__);
  const auto *k = static_cast<const uint8_t *>(key->data);
  ix_hypos_t p;
  bool have = false;
  if (given != nullptr) {
    // A position is used only while it names the held append page and, when exact, the key itself.
    if (st->apppgno == 0 || st->pinned == nullptr || given->page != st->pinned || given->index > btnent(st->pinned) ||
        (given->exact && (given->index >= btnent(st->pinned) || std::memcmp(key_at(st, given->page, given->index), k, K) != 0))) {
      ixassert("bthyput", __LINE__);
    } else {
      p = *given;
      have = true;
    }
  }
  // Whether the position comes from a search in this call, whose descent path a split can climb.
  bool searched = false;
  if (!have && !probe(st, k, &p)) {
    if (full_search(st, key, &p) != 0) return -1;
    searched = true;
  }
  uint8_t *pg = p.page;
  if (p.exact) {
    // A present key: its value is overwritten where it stands.
    std::memcpy(pg + btslot(pg, p.index), value->data, V);
    btmpdirty(st->pool, pg);
    hold(st, pg, p.index);
    st->flags |= BT_F_MODIFIED | BT_F_CHANGED;
    return 0;
  }
  // The entry: value, key and the zero bytes that round it up to the tree's entry size (a multiple of 4).
  uint8_t item[BT_MAXPAGE / 2];
  if (S > sizeof item || S < K + V) return HSTRACE(-1);
  std::memcpy(item, value->data, V);
  std::memcpy(item + V, k, K);
  std::memset(item + V + K, 0, S - K - V);
  if (has_room(pg, S)) {
    const uint32_t n = btnent(pg), at = p.index;
    for (uint32_t j = n; j > at; --j) btsetslot(pg, j, btslot(pg, j - 1));
    bt_put16(pg, BT_PG_LOWER, static_cast<uint16_t>(bt_get16(pg, BT_PG_LOWER) + 2));
    const uint16_t upper = static_cast<uint16_t>(bt_get16(pg, BT_PG_UPPER) - S);
    bt_put16(pg, BT_PG_UPPER, upper);
    btsetslot(pg, at, upper);
    std::memcpy(pg + upper, item, S);
    if (btpgno(pg) == st->curpg && at <= st->curidx && (st->flags & BT_F_CURSOR)) ++st->curidx;
    btmpdirty(st->pool, pg);
    hold(st, pg, static_cast<uint16_t>(at));
  } else {
    // Keys are unique: no neighbour continues a run of equal keys, so a full page splits. The split climbs
    // the descent path, which a position from the append page does not have (the path kept from an
    // earlier search may lead to another leaf): the place is searched for again.
    uint16_t at = p.index;
    if (!searched) {
      st->pinned = nullptr;
      st->apppgno = 0;
      btpgput(st, pg, 1);
      int exact = 0;
      bt_epos_t *e = btlocate(st, key, &exact);
      if (e == nullptr) return HSTRACE(-1);
      pg = e->page;
      at = e->index;
    } else {
      st->pinned = nullptr;
      st->apppgno = 0;
    }
    if (btpathfix(st) != 0 || (st->depth > 0 && st->pathleaf != btpgno(pg))) {
      btpgput(st, pg, 1);
      return HSTRACE(-1);
    }
    const hs_rc_t rc = btsplit(st, pg, item, S, 0, at);
    if (rc != 0) return rc;
    st->apppgno = 0;
  }
  st->flags |= BT_F_MODIFIED | BT_F_CHANGED;
  ++st->nkeys;
  ++st->subrows;
  return 0;
}

uint8_t *bthylastleaf(bt_state_t *st) {
  uint8_t *pg = st->pinned;
  if (pg == nullptr || st->apppgno == 0 || btnext(pg) != 0) return nullptr;
  if (st->entsize != st->keylen + st->vallen || !(st->flags & BT_F_UNIQUE) || st->keylen + st->vallen > st->ovthresh ||
      btreadonly(st) || ((st->flags & BT_F_CURSOR) && btpgno(pg) == st->curpg))
    return nullptr;
  return pg;
}

uint8_t *bthyendpage(bt_state_t *st) {
  uint8_t *pg = bthylastleaf(st);
  return pg != nullptr && bthyroom(pg, st->entsize) ? pg : nullptr;
}

uint8_t *bthynewleaf(bt_state_t *st, const uint8_t *item) {
  uint8_t *pg = bthylastleaf(st);
  if (pg == nullptr || bthyroom(pg, st->entsize) || st->edgepar == 0 || st->edgeleaf != btpgno(pg) ||
      btpgno(pg) == st->root || st->freehead != 0 || (st->ovmarks & BT_OV_KEY) != 0)
    return nullptr;
  // The parent kept from the search that reached the last leaf (or from the start of the leaf): it must
  // still be the last page of its level, name the leaf last and have room for one more separator; else the
  // split takes the descent.
  uint8_t *parent = btpgget(st, st->edgepar, BT_CK_INTERNAL);
  if (parent == nullptr) return nullptr;
  const uint32_t n = btnent(parent);
  if (btkindof(parent) != BT_PK_INTERNAL || btnext(parent) != 0 || n == 0 ||
      bt_get32(parent, btslot(parent, n - 1) + 4) != btpgno(pg) ||
      static_cast<uint32_t>(bt_get16(parent, BT_PG_UPPER) - bt_get16(parent, BT_PG_LOWER)) < btseproom(st)) {
    btpgput(st, parent, 0);
    return nullptr;
  }
  const uint32_t edgepar = st->edgepar;
  // The leaf stays held when no page can be taken: nothing changed then.
  uint8_t *R = btsplitlast(st, pg, parent, item, st->entsize);
  if (R == nullptr) return nullptr;
  hold(st, R, 0);
  st->edgeleaf = btpgno(R);
  st->edgepar = edgepar;
  st->flags |= BT_F_MODIFIED | BT_F_CHANGED;
  return R;
}

hs_rc_t bthyappend(bt_tree_t *t, const void *key, const void *value) {
  bt_state_t *st = t->st;
  uint8_t *pg = bthyendpage(st);
  const uint32_t K = st->keylen, V = st->vallen;
  if (pg == nullptr && bthylastleaf(st) != nullptr) {
    // A full last leaf whose parent is known and has room: the next leaf is begun without a descent.
    uint8_t item[BT_MAXPAGE / 2];
    if (K + V <= sizeof item) {
      std::memcpy(item, value, V);
      std::memcpy(item + V, key, K);
      if (bthynewleaf(st, item) != nullptr) {
        ++st->nkeys;
        ++st->subrows;
        return 0;
      }
    }
  }
  if (pg == nullptr) {
    // A full last leaf splits (the new entry alone on a new right page); no last leaf held takes the
    // search; whatever bthyput refuses it refuses here too.
    bt_dbt_t k{const_cast<void *>(key), K}, v{const_cast<void *>(value), V};
    uint8_t *ap = st->pinned;
    ix_hypos_t end{ap, static_cast<uint16_t>(ap != nullptr ? btnent(ap) : 0), 0};
    const bool last = ap != nullptr && st->apppgno != 0 && btnext(ap) == 0;
    return bthyput(t, &k, &v, last ? &end : nullptr);
  }
  st->appidx = static_cast<uint16_t>(btnent(pg));
  bthyputend(pg, key, K, value, V);
  btmpdirty(st->pool, pg);
  st->flags |= BT_F_MODIFIED | BT_F_CHANGED;
  ++st->nkeys;
  ++st->subrows;
  return 0;
}
