// The B-tree component of an index opened for update: ixbtupdopen creates the tree of a new component and
// ixbtappopen opens an existing one for appending; both fill the component's operations record with the
// B-tree operations (add a row's key, add a key entry that carries its row, finish, abort, duplicate lookup,
// delete a row's entry, replace a row's key, end the load state). Every row of the table is counted in the
// tree whether its key is stored or not, so that each subtree covers its block of rows.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "btree.h"
#include "daidx.h"
#include "dariom.h"
#include "hsenc64.h"
#include "hslog.h"
#include "hsopt.h"
#include "ixfile.h"

namespace {

constexpr int64_t kAllRows = 9223372036854775807LL;  // rows per subtree of a global tree: one subtree

// An integer option: *absent is set when there is no option table at all.
uint32_t option(const char *name, uint32_t dflt, bool *absent) {
  int32_t v = 0, len = 0;
  const int rc = hsoptget(hsopttab(), name, &v, &len);
  if (absent != nullptr) *absent = rc == -24;
  return rc == 0 && v > 0 ? static_cast<uint32_t>(v) : dflt;
}

// Open options common to creating and appending: pool memory, page size, memory-limit flag.
void common_options(bt_openinfo_t *o) {
  bool absent = false;
  o->memory = option("INDEX_READSIZE", 8388608, &absent);
  o->memflag = absent ? 0 : 1;
  o->pgsize = option("BTREE_PAGESIZE", 8192, nullptr);
}

hs_rc_t phase_status(hs_rc_t rc) { return rc == -8 ? IX_RC_BTVERSION : rc == -9 ? IX_RC_ONEENTRY : IX_RC_BTOPEN; }

// Opens the tree in its two phases with the tree's lock taken between them: 0 or the index layer's status.
hs_rc_t open_two_phases(da_ixh_t *file, uint32_t flags, const bt_openinfo_t *o, const ix_prefix_t *prefix,
                        bt_tree_t **t) {
  hs_rc_t rc = btopen(file, flags, o, prefix, t, 0);
  if (rc != 0) return phase_status(rc);
  btlock(*t, 1);
  rc = btopen(file, flags, o, prefix, t, 1);
  if (rc != 0) {
    // The phase freed the tree; the file's lock is given up directly.
    if (file->ops.lock != nullptr) file->ops.lock(file, 2, nullptr, 1);
    return phase_status(rc);
  }
  btlock(*t, 2);
  // A segmented tree keeps a segment of rows in each subtree: its creation stored the prefix's segment size as
  // the header's rows per subtree. Another count was damaged: it would put rows into other subtrees and
  // overflow the row arithmetic of the subtrees after the first.
  if (!(flags & BT_OPEN_CREATE) && prefix->kind == IX_KIND_BTREE && (*t)->st->rowsper != prefix->segsize) {
    hslog("ixbtupd: a tree of %lld rows per subtree in an index of %lld rows per segment\n",
          static_cast<long long>((*t)->st->rowsper), static_cast<long long>(prefix->segsize));
    btfree(*t);
    *t = nullptr;
    return IX_RC_BTOPEN;
  }
  return 0;
}

void put_be(uint8_t *p, int64_t v) {
  auto u = static_cast<uint64_t>(v);
  for (int i = 7; i >= 0; --i, u >>= 8) p[i] = static_cast<uint8_t>(u);
}
int64_t get_be(const uint8_t *p) {
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = (u << 8) | p[i];
  return static_cast<int64_t>(u);
}

// The row an entry's value holds: big-endian in trees that keep row suffixes, host order with unique keys.
int64_t stored_row(const bt_state_t *st, const void *value) {
  if (!(st->flags & BT_F_UNIQUE)) return get_be(static_cast<const uint8_t *>(value));
  int64_t r;
  std::memcpy(&r, value, 8);
  return r;
}

// Puts the tree into its append state unless it is new or appending already.
hs_rc_t enter_append(bt_tree_t *t) {
  if (t->state == BT_S_NEW || t->state == BT_S_APPEND) return 0;
  if (btappbeg(t) != 0) return IX_RC_BTAPPBEG;
  if (btnextsub(t) != 0) return IX_RC_BTNEXTSUB;
  return 0;
}

// Ends an open append or update state, so that lookups and deletes see whole subtrees; a new tree being
// filled stays as it is (it has no recorded subtree to return to). 0 or a failure (1286 counts as 0).
hs_rc_t end_load(bt_tree_t *t) {
  if (t->state != BT_S_APPEND && t->state != BT_S_UPDATE) return 0;
  const hs_rc_t rc = btloadend(t);
  return rc == IX_RC_SPLIT ? 0 : rc;
}

hs_rc_t put_count(bt_tree_t *t, const void *key, int64_t row, uint32_t mode) {
  uint8_t dummy[8] = {};
  bt_dbt_t k{const_cast<void *>(key != nullptr ? key : dummy), t->st->keylen};
  uint8_t value[64] = {};
  std::memcpy(value, &row, 8);
  bt_dbt_t v{value, t->st->vallen < sizeof value ? std::max<uint32_t>(t->st->vallen, 8) : 8};
  if (key == nullptr) k.data = value;  // mode 12 reads nothing of the key
  if (t->st->vallen > sizeof value) return -1;
  return btput(t, &k, &v, mode);
}

hs_rc_t put_status(hs_rc_t rc) { return rc == 1 ? IX_RC_DUP : IX_RC_BTPUT; }

// The keys of one segment that a new segmented tree has been given and not yet put: a build in row order puts
// them once the segment is complete, in key order, so that every put appends at the end of the subtree's
// leaf level instead of searching and shifting entries. Rows without a key are counted after them, so the
// subtree closes with its last row as before.
struct Pending {
  uint32_t K = 0;
  int64_t seg = -1;
  int64_t nulls = 0;
  std::vector<uint8_t> keys;     // K key bytes and the 8-byte row, one after another
  std::vector<uint32_t> order;
  // Keys of at most 8 bytes are kept as one big-endian word beside the row, which sorts without memcmp.
  std::vector<std::pair<uint64_t, int64_t>> packed;
};

uint64_t pack_key(const uint8_t *k, uint32_t K) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < 8; ++i) v = (v << 8) | (i < K ? k[i] : 0);
  return v;
}

Pending *pending_of(bt_tree_t *t) { return static_cast<Pending *>(t->pendkeys); }

// A tree whose keyed puts may wait: a segmented tree being built, unshared, keeping no row suffixes.
bool may_defer(const bt_tree_t *t) {
  const bt_state_t *st = t->st;
  return t->state == BT_S_NEW && !(st->flags & BT_F_GLOBAL) && (st->flags & BT_F_UNIQUE) &&
         (st->fd == nullptr || st->fd->ops.lock == nullptr) && st->rowsper > 0 && st->vallen == 8;
}

// Puts the waiting keys in key order (rows ascending within a key), then counts the rows without a key.
hs_rc_t put_pending(bt_tree_t *t) {
  Pending *p = pending_of(t);
  if (p == nullptr || (p->order.empty() && p->packed.empty() && p->nulls == 0)) return 0;
  if (p->K <= 8) {
    std::sort(p->packed.begin(), p->packed.end());
    hs_rc_t rc = 0;
    uint8_t key[8];
    for (const auto &e : p->packed) {
      for (uint32_t i = 0; i < p->K; ++i) key[i] = static_cast<uint8_t>(e.first >> (56 - 8 * i));
      if ((rc = put_count(t, key, e.second, 0)) != 0) break;
    }
    for (; rc == 0 && p->nulls > 0; --p->nulls) rc = put_count(t, nullptr, 0, 12);
    p->packed.clear();
    p->nulls = 0;
    p->seg = -1;
    return rc == 0 ? 0 : put_status(rc);
  }
  const uint32_t E = p->K + 8;
  const uint8_t *base = p->keys.data();
  const uint32_t K = p->K;
  std::sort(p->order.begin(), p->order.end(), [base, E, K](uint32_t a, uint32_t b) {
    const int c = std::memcmp(base + static_cast<size_t>(a) * E, base + static_cast<size_t>(b) * E, K);
    if (c != 0) return c < 0;
    return a < b;  // rows were given in ascending order
  });
  hs_rc_t rc = 0;
  for (uint32_t i : p->order) {
    const uint8_t *e = base + static_cast<size_t>(i) * E;
    int64_t row;
    std::memcpy(&row, e + K, 8);
    if ((rc = put_count(t, e, row, 0)) != 0) break;
  }
  for (; rc == 0 && p->nulls > 0; --p->nulls) rc = put_count(t, nullptr, 0, 12);
  p->order.clear();
  p->keys.clear();
  p->nulls = 0;
  p->seg = -1;
  return rc == 0 ? 0 : put_status(rc);
}

void drop_pending(bt_tree_t *t) {
  delete pending_of(t);
  t->pendkeys = nullptr;
}

// Takes one row (key or null) into the waiting segment, putting the one before first when the row starts
// another segment: 0 or a put failure.
hs_rc_t defer_row(bt_tree_t *t, Pending *p, const void *key, int64_t row) {
  const int64_t seg = (row - 1) / t->st->rowsper;
  if (seg != p->seg) {
    const hs_rc_t rc = put_pending(t);
    if (rc != 0) return rc;
    p->seg = seg;
  }
  if (key == nullptr) {
    ++p->nulls;
    return 0;
  }
  if (p->K <= 8) {
    p->packed.emplace_back(pack_key(static_cast<const uint8_t *>(key), p->K), row);
    return 0;
  }
  const size_t at = p->keys.size();
  p->keys.resize(at + p->K + 8);
  std::memcpy(p->keys.data() + at, key, p->K);
  std::memcpy(p->keys.data() + at + p->K, &row, 8);
  p->order.push_back(static_cast<uint32_t>(p->order.size()));
  return 0;
}

// Every operation other than a row add first puts what waits.
hs_rc_t settle(bt_tree_t *t) { return t->pendkeys != nullptr ? put_pending(t) : 0; }

}  // namespace

hs_rc_t ixbtaddrow(void *obj, const void *key, int64_t row, int32_t) {
  auto *t = static_cast<bt_tree_t *>(obj);
  if (t == nullptr) return IX_RC_UNSUPP;
  if (may_defer(t)) {
    if (row < t->nextrow) return IX_RC_ROWBACK;
    Pending *p = pending_of(t);
    if (p == nullptr) {
      p = new (std::nothrow) Pending;
      if (p == nullptr) return IX_RC_NOMEM;
      p->K = t->st->keylen;
      t->pendkeys = p;
    }
    hs_rc_t rc = 0;
    for (int64_t r = t->nextrow; rc == 0 && r < row; ++r) rc = defer_row(t, p, nullptr, r);
    if (rc == 0) rc = defer_row(t, p, key, row);
    if (rc != 0) return rc;
    t->nextrow = row + 1;
    return 0;
  }
  hs_rc_t rc = settle(t);
  if (rc != 0) return rc;
  rc = enter_append(t);
  if (rc != 0) return rc;
  if (row < t->nextrow) return IX_RC_ROWBACK;
  const int64_t before = t->nextrow;
  if (row > t->nextrow) {
    // Rows without a stored key are counted, so that the subtree covers its block of rows.
    if ((rc = btlock(t, 1)) != 0) return rc;
    while (t->nextrow < row) {
      if (put_count(t, nullptr, t->nextrow, 12) != 0) {
        btlock(t, 2);
        t->nextrow = before;
        return IX_RC_BTPUT;
      }
      ++t->nextrow;
    }
    btlock(t, 2);
    // The release may have ended the append state of a shared file: the next put begins it again.
    if ((rc = enter_append(t)) != 0) return rc;
  }
  t->nextrow = row + 1;
  if ((rc = btlock(t, 1)) != 0) {
    t->nextrow = row;
    return rc;
  }
  rc = put_count(t, key, row, key != nullptr ? 0 : 12);
  btlock(t, 2);
  if (rc != 0) {
    t->nextrow = row;
    return put_status(rc);
  }
  return 0;
}

hs_rc_t ixbtaddnext(void *obj, const void *entry, int64_t, int32_t) {
  auto *t = static_cast<bt_tree_t *>(obj);
  if (t == nullptr) return IX_RC_UNSUPP;
  hs_rc_t rc = settle(t);
  if (rc == 0) rc = enter_append(t);
  if (rc != 0) return rc;
  bt_state_t *st = t->st;
  const int64_t row = t->nextrow;
  t->nextrow += 1;
  const bool shared = st->fd != nullptr && st->fd->ops.lock != nullptr;
  if (shared && (rc = btlock(t, 1)) != 0) {
    t->nextrow -= 1;
    return rc;
  }
  if (entry == nullptr) {
    rc = put_count(t, nullptr, row, 12);
  } else {
    const auto *e = static_cast<const uint8_t *>(entry);
    const uint32_t K = st->keylen;
    if (st->flags & BT_F_UNIQUE) {
      // Leaf keys carry no suffix and the value is the row in host order: the entry's big-endian row is
      // turned round, and the put finds the place by the key alone.
      rc = put_count(t, e, get_be(e + K), 0);
    } else if (!(st->options & BT_O_BUILD)) {
      // A tree opened for update takes no append in key order: the put is an insert, which makes the row
      // suffix from a value holding the row in host order.
      rc = put_count(t, e, get_be(e + K), 0);
    } else {
      // A tree being built appends in key order: the put takes the row suffix, which is also the value's
      // first 8 bytes, from the entry's own big-endian row.
      bt_dbt_t k{const_cast<uint8_t *>(e), K + 8};
      uint8_t value[64] = {};
      std::memcpy(value, e + K, 8);
      bt_dbt_t v{value, std::max<uint32_t>(st->vallen, 8)};
      rc = st->vallen > sizeof value ? -1 : btput(t, &k, &v, 10);
    }
  }
  if (shared) btlock(t, 2);
  if (rc != 0) {
    t->nextrow -= 1;
    return put_status(rc);
  }
  return 0;
}

hs_rc_t ixbtfinish(void *obj, ix_stat_t *stats) {
  auto *t = static_cast<bt_tree_t *>(obj);
  if (t == nullptr) return IX_RC_UNSUPP;
  hs_rc_t fill = 0;
  // A new index counts the table's rows up to its row count at creation.
  if (t->pendflag && t->pendrow >= t->nextrow) fill = ixbtaddrow(t, nullptr, t->pendrow, 0);
  const hs_rc_t settled = settle(t);
  if (fill == 0) fill = settled;
  drop_pending(t);
  const hs_rc_t rc = btclose(t, -1, stats != nullptr ? &stats->bt : nullptr, 1);
  if (fill != 0) return fill;
  return rc == 0 || rc == IX_RC_SPLIT ? 0 : IX_RC_BTCLOSE;
}

hs_rc_t ixbtabort(void *obj) {
  auto *t = static_cast<bt_tree_t *>(obj);
  if (t == nullptr) return IX_RC_UNSUPP;
  drop_pending(t);
  return btfree(t) == 0 ? 0 : IX_RC_BTFREE;
}

hs_rc_t ixbtdupchk(void *obj, const void *key, int64_t row, int64_t *existing) {
  auto *t = static_cast<bt_tree_t *>(obj);
  if (t == nullptr || key == nullptr) return IX_RC_UNSUPP;
  bt_state_t *st = t->st;
  hs_rc_t rc = settle(t);
  if (rc == 0) rc = end_load(t);
  if (rc != 0) return rc;
  bt_dbt_t k{const_cast<void *>(key), st->keylen}, v{};
  int32_t exact = 0;
  rc = btseq(t, &k, &v, 1, &exact);
  if (rc < 0) return IX_RC_UNSUPP;
  if (rc != 0 || !exact) {
    btunpin(st);
    return 0;
  }
  const int64_t found = stored_row(st, v.data);
  btunpin(st);
  if (row != 0 && found == row) return 0;
  if (existing != nullptr) *existing = found;
  return IX_RC_DUP;
}

hs_rc_t ixbtdelrow(void *obj, const void *key, int64_t row) {
  auto *t = static_cast<bt_tree_t *>(obj);
  if (t == nullptr || key == nullptr) return IX_RC_UNSUPP;
  bt_state_t *st = t->st;
  hs_rc_t rc = settle(t);
  if (rc == 0) rc = end_load(t);
  if (rc != 0) return rc;
  if ((rc = btlock(t, 1)) != 0) return rc;
  const uint32_t K = st->keylen;
  uint8_t search[BT_MAXPAGE / 256 + 8];
  uint8_t *sk = search;
  std::vector<uint8_t> big;
  if (K + 8 > sizeof search) {
    big.resize(K + 8);
    sk = big.data();
  }
  std::memcpy(sk, key, K);
  bt_dbt_t k{sk, K};
  if (t->keywork != nullptr) {
    put_be(sk + K, row);
    k.size = K + 8;
    t->sfxcmp = 1;
  }
  bt_dbt_t v{};
  int32_t exact = 0;
  rc = btseq(t, &k, &v, 1, &exact);
  t->sfxcmp = 0;
  bool deleted = false, wasfirst = false, first = true;
  while (rc == 0) {
    const uint8_t *ek = static_cast<const uint8_t *>(k.data);
    if (std::memcmp(ek, key, K) != 0) break;
    if (stored_row(st, v.data) == row) {
      if (btdelet(t, nullptr, 1) != 0) {
        btlock(t, 2);
        return IX_RC_UNSUPP;
      }
      deleted = true;
      wasfirst = first;
      break;
    }
    first = false;
    rc = btseq(t, &k, &v, 7, &exact);
  }
  btunpin(st);
  if (rc < 0) {
    btlock(t, 2);
    return IX_RC_UNSUPP;
  }
  if (!deleted) {
    btlock(t, 2);
    return st->fd != nullptr && st->fd->nomiss ? 0 : IX_RC_UNSUPP;
  }
  if (btsync(t, 0) != 0) {
    btlock(t, 2);
    return IX_RC_UNSUPP;
  }
  if (wasfirst) {
    // The last entry of a key value lowers the tree's count of distinct keys.
    bt_dbt_t bare{const_cast<void *>(key), K}, bv{};
    const hs_rc_t g = btget(t, &bare, &bv, 0);
    btunpin(st);
    if (g == 1) btdeccnt(t);
  }
  btlock(t, 2);
  return 0;
}

hs_rc_t ixbtupdate(void *obj, const void *oldkey, const void *newkey, int64_t row) {
  auto *t = static_cast<bt_tree_t *>(obj);
  if (t == nullptr || oldkey == nullptr || newkey == nullptr) return IX_RC_UNSUPP;
  if (settle(t) != 0) return IX_RC_KEYCHG;
  const uint32_t K = t->st->keylen;
  bt_dbt_t o{const_cast<void *>(oldkey), K}, n{const_cast<void *>(newkey), K};
  const hs_rc_t rc = btupdkey(t, &o, &n, row);
  return rc == 0 || rc == IX_RC_SPLIT ? 0 : IX_RC_KEYCHG;
}

hs_rc_t ixbtflush(ix_prefix_t *, ix_comp_t *self, da_fid_t *, const da_idxname_t *) {
  auto *t = self != nullptr ? static_cast<bt_tree_t *>(self->obj) : nullptr;
  if (t == nullptr) return IX_RC_UNSUPP;
  if (settle(t) != 0) return IX_RC_BTLOADEND;
  const hs_rc_t rc = btloadend(t);
  return rc == 0 || rc == IX_RC_SPLIT ? rc : IX_RC_BTLOADEND;
}

namespace {

hs_rc_t xlate(void *obj, uint8_t *table, int32_t mode) { return btuserpg(static_cast<bt_tree_t *>(obj), table, mode); }
hs_rc_t no_delete(void *, const void *, int64_t) { return 0; }
hs_rc_t no_truncate(void *, int64_t) { return IX_RC_UNSUPP; }

void fill_ops(ix_comp_t *out, bt_tree_t *t, uint32_t kind) {
  out->obj = t;
  out->add = ixbtaddrow;
  out->addsrt = ixbtaddrow;
  out->addran = ixbtaddnext;
  out->finish = ixbtfinish;
  out->abort = ixbtabort;
  out->xlate = xlate;
  out->lookup = ixbtdupchk;
  if (kind == IX_KIND_GLOBAL) out->del = ixbtdelrow;
}

}  // namespace

hs_rc_t ixbtupdopen(ix_prefix_t *prefix, da_fid_t *fid, da_ixh_t *file, uint32_t buildflags, uint32_t vallen,
                    ix_comp_t *out) {
  if (prefix == nullptr || fid == nullptr || file == nullptr || out == nullptr) return IX_RC_UNSUPP;
  bt_openinfo_t o;
  o.dups = 1;
  if (prefix->kind == IX_KIND_GLOBAL) {
    o.dups = (buildflags & IX_CR_UNIQUE) ? 0 : 1;
    o.rowsper = static_cast<uint64_t>(kAllRows);
    o.unique = (buildflags & IX_CR_BTREE) ? 1 : (fid->flags & 1);
  } else {
    o.rowsper = static_cast<uint64_t>(prefix->segsize);
    o.unique = 1;  // a segmented tree keeps no row suffixes: its leaf values are the rows in host order
  }
  common_options(&o);
  o.reserved2 = 1;
  o.options = BT_O_BUILD;
  o.vallen = vallen;
  o.writeahead = (buildflags & 0x40) ? 1 : 0;
  bt_tree_t *t = nullptr;
  hs_rc_t rc = open_two_phases(file, BT_OPEN_CREATE, &o, prefix, &t);
  if (rc != 0) return rc;
  // A unique global component refuses a second entry of a key.
  if (prefix->kind == IX_KIND_GLOBAL && o.dups == 0) t->st->flags |= BT_F_NODUPS;
  t->pendrow = fid->hdr != nullptr ? fid->hdr->rows : 0;
  t->pendflag = 1;
  file->owner = t;
  fill_ops(out, t, prefix->kind);
  return 0;
}

hs_rc_t ixbtappopen(ix_prefix_t *prefix, da_ixh_t *file, ix_comp_t *out, da_fid_t *fid, const da_idxname_t *,
                    uint32_t flags) {
  if (prefix == nullptr || fid == nullptr || file == nullptr || out == nullptr) return IX_RC_UNSUPP;
  const bool global = prefix->kind == IX_KIND_GLOBAL;
  bt_openinfo_t o;
  o.dups = global && (flags & IX_UPD_UNIQUE) ? 0 : 1;
  common_options(&o);
  o.rowsper = global ? static_cast<uint64_t>(kAllRows) : static_cast<uint64_t>(prefix->segsize);
  o.reserved2 = 1;
  o.options = BT_O_UPDATE;
  o.writeahead = (flags & 0x40) ? 1 : 0;
  bt_tree_t *t = nullptr;
  hs_rc_t rc = open_two_phases(file, 0, &o, prefix, &t);
  if (rc != 0) return rc;
  // The directory pages are needed to append after the last subtree and to find any row's subtree.
  if (btloaddir(t) != 0) {
    btfree(t);
    return IX_RC_BTDIR;
  }
  if (global && o.dups == 0) t->st->flags |= BT_F_NODUPS;
  // A component of the front end's append (a hybrid index's key tree keeps its state elsewhere): every
  // header the append writes says "being appended to" until the index is finished, and the file says so
  // before the append changes any page of it.
  if (flags & IX_UPD_APPEND) {
    bthdr(t->st)->prefix.state = IX_STATE_BUILD;
    if (btwrhdr(t->st) != 0) {
      btfree(t);
      return IX_RC_BTOPEN;
    }
  }
  t->nextrow = (fid->hdr != nullptr ? fid->hdr->rows : 0) + 1;
  btsetcnt(t);
  fill_ops(out, t, prefix->kind);
  if (!global) out->del = no_delete;
  out->update = ixbtupdate;
  out->flush = ixbtflush;
  out->truncate = no_truncate;
  file->owner = t;
  file->chgcb[0] = btresync;
  return 0;
}
