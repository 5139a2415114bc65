// Services of an open B-tree to its record operations and to the index layer: page access checked by kind,
// key comparison against an entry and entry fetch (overflow references read where the key stands), the lock
// between processes with the reopen of a file another process changed, private read-only views of one row's
// subtree, and the user page.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "btmpool.h"
#include "btree.h"
#include "daidx.h"
#include "hslog.h"
#include "ixfile.h"
#include "ixrc.h"

uint32_t btintsize(const uint8_t *pg, uint32_t i) {
  const uint16_t off = btslot(pg, i);
  const uint32_t klen = (bt_get32(pg, off + 8) & 2) ? 8 : bt_get32(pg, off);
  return (12 + klen + 3) & ~3u;
}

uint32_t btpagecount(const bt_state_t *st) { return st->pool != nullptr ? btmplastpg(st->pool) + 1 : 0; }

uint8_t *btpgget(bt_state_t *st, uint32_t pgno, uint32_t kinds) {
  if (pgno == 0 || st->pool == nullptr) {
    HSTRACE(-1);
    return nullptr;
  }
  uint8_t *pg = btmpget(st->pool, pgno, 0);
  if (pg == nullptr) return nullptr;
  const uint32_t k = btkindof(pg);
  const bool ok = (k == BT_PK_INTERNAL && (kinds & BT_CK_INTERNAL)) || (k == BT_PK_LEAF && (kinds & BT_CK_LEAF)) ||
                  (k == BT_PK_OVERFLOW && (kinds & BT_CK_OVERFLOW));
  if (!ok || btpgno(pg) != pgno) {
    hslog("btree: page %u is of kind %u where kinds 0x%x were expected\n", pgno, k, kinds);
    btmpput(st->pool, pg, 0);
    HSTRACE(-1);
    return nullptr;
  }
  return pg;
}

uint8_t *btwalkto(bt_state_t *st, uint32_t from, uint32_t to, bool forward) {
  uint8_t *pg = btpgget(st, to, BT_CK_LEAF);
  if (pg == nullptr) return nullptr;
  if ((forward ? btprev(pg) : btnext(pg)) != from) {
    hslog("btree: leaf %u does not link back to leaf %u\n", to, from);
    btmpput(st->pool, pg, 0);
    HSTRACE(-1);
    return nullptr;
  }
  return pg;
}

void btpgput(bt_state_t *st, uint8_t *pg, int dirty) {
  if (pg != nullptr) btmpput(st->pool, pg, dirty ? 1 : 0);
}

void btunpin(bt_state_t *st) {
  if (st->pinned != nullptr) {
    btpgput(st, st->pinned, st->apppgno != 0);
    st->pinned = nullptr;
  }
  st->apppgno = 0;
  st->edgeleaf = st->edgepar = 0;
}

void btforget(bt_state_t *st) {
  btunpin(st);
  st->curpg = 0;
  st->curidx = 0;
  st->flags &= ~(BT_F_CURSOR | BT_F_DELPEND);
  st->hintdir = 0;
  st->hintpg = 0;
  st->hintidx = 0;
}

bool btreadonly(const bt_state_t *st) {
  return (st->flags & BT_F_NOWRITE2) || !(st->options & (BT_O_UPDATE | BT_O_BUILD)) || st->isview;
}

namespace {

int bytecmp(const uint8_t *a, const uint8_t *b, uint32_t n) {
  const int d = n > 0 ? std::memcmp(a, b, n) : 0;
  return d < 0 ? -1 : d > 0 ? 1 : 0;
}

// Reads the overflow reference at `ref` into the key overflow buffer.
const uint8_t *overflow_key(bt_state_t *st, const uint8_t *ref, uint32_t *len) {
  if (btchainrd(st, ref, len, &st->ovkey, &st->ovkeycap) != 0) return nullptr;
  return st->ovkey;
}

}  // namespace

int btcmp(bt_state_t *st, const bt_dbt_t *key, const bt_epos_t *pos) {
  const uint8_t *pg = pos->page;
  const uint16_t off = btslot(pg, pos->index);
  const bool leaf = btkindof(pg) == BT_PK_LEAF;
  const uint8_t *kp;
  uint32_t klen;
  if (!leaf) {
    if (pos->index == 0 && btprev(pg) == 0) return 1;  // below every key
    klen = bt_get32(pg, off);
    kp = pg + off + 12;
    if (bt_get32(pg, off + 8) & 2) {
      kp = overflow_key(st, kp, &klen);
      if (kp == nullptr) return -1;
    }
  } else {
    klen = st->keylen;
    kp = pg + off + st->vallen;
    if (st->ovmarks & BT_OV_KEY) {
      kp = overflow_key(st, kp, &klen);
      if (kp == nullptr) return -1;
    }
  }
  const auto *k = static_cast<const uint8_t *>(key->data);
  const uint32_t n = key->size;
  if (n == klen) return bytecmp(k, kp, n);
  if (leaf && st->tree->sfxcmp && !(st->ovmarks & BT_OV_KEY)) {
    // The search key's row suffix meets the suffix stored after the leaf key (never past the entry).
    return bytecmp(k, kp, std::min(n, st->entsize - st->vallen));
  }
  const int c = bytecmp(k, kp, std::min(n, klen));
  if (c != 0) return c;
  return n < klen ? -1 : 1;
}

hs_rc_t btret(bt_state_t *st, const bt_epos_t *pos, bt_dbt_t *key, bt_dbt_t *value) {
  uint8_t *pg = pos->page;
  uint8_t *e = pg + btslot(pg, pos->index);
  if (value != nullptr) {
    if (st->ovmarks & BT_OV_VALUE) {
      uint32_t len = 0;
      if (btchainrd(st, e, &len, &st->ovval, &st->ovvalcap) != 0) return HSTRACE(-1);
      value->data = st->ovval;
      value->size = len;
    } else {
      value->data = e;
      value->size = st->vallen;
    }
  }
  if (key != nullptr) {
    if (st->ovmarks & BT_OV_KEY) {
      uint32_t len = 0;
      if (overflow_key(st, e + st->vallen, &len) == nullptr) return HSTRACE(-1);
      key->data = st->ovkey;
      key->size = len;
    } else {
      key->data = e + st->vallen;
      key->size = st->keylen;
    }
  }
  return 0;
}

// ---- lock and reopen -----------------------------------------------------------------------------------

// Ends the tree's open update or append state before the lock is given up, so that another process sees
// whole subtrees and directory entries: 0 or a failure (1286 counts as 0).
static hs_rc_t finish_state(bt_tree_t *t) {
  bt_state_t *st = t->st;
  hs_rc_t rc = 0;
  if (t->state == BT_S_UPDATE) rc = btupdfin(t);
  else if (t->state == BT_S_APPEND) rc = btappfin(t);
  if (rc == 0 && (st->flags & BT_F_GLOBAL) && st->hdr != nullptr && !btreadonly(st)) {
    bt_dirent_t &e = btdirents(&bthdr(st)->dir)[0];
    const uint32_t n = btmplastpg(st->pool) - st->root + 1;
    if (bthdr(st)->dir.count > 0 && e.root == st->root && e.npages < n) {
      e.npages = n;
      if (btwrhdr(st) != 0) rc = HSTRACE(-1);
    }
  }
  if (t->state == BT_S_UPDATE || t->state == BT_S_APPEND) t->state = BT_S_IDLE;
  return rc == IX_RC_SPLIT ? 0 : rc;
}

hs_rc_t btlock(bt_tree_t *t, int32_t mode) {
  if (t == nullptr || t->st == nullptr) return HSTRACE(-1);
  bt_state_t *st = t->st;
  da_ixh_t *fd = st->fd;
  if (st->flags & BT_F_GONE) {
    // Nothing of the tree is left to read or finish; a release still gives back a lock taken before the
    // reopen failed.
    if (mode != 2) return IX_RC_BTDIR;
    if (fd == nullptr || fd->ops.lock == nullptr) return 0;
    const hs_rc_t rc = fd->ops.lock(fd, 2, nullptr, 1);
    return rc == DA_RC_IDXCHANGED ? 0 : rc;
  }
  if (fd == nullptr || fd->ops.lock == nullptr) return 0;
  btmpidle(st->pool);  // a write of the pool in flight comes back before the file is locked
  hs_rc_t pre = 0;
  if (mode == 2 && !st->phase0) pre = finish_state(t);
  hs_rc_t rc = fd->ops.lock(fd, mode, nullptr, 1);
  if (mode == 2) {
    if (pre != 0) return pre;
    return rc == DA_RC_IDXCHANGED ? 0 : rc;
  }
  if (rc == 0 || rc != DA_RC_IDXCHANGED) return rc;
  if (st->phase0) return 0;
  return btreopen(t);
}

hs_rc_t btreopen(bt_tree_t *t) {
  bt_state_t *st = t->st;
  // The cursor's saved key and value survive for the resynchronised moves; the rest is read again.
  const uint32_t keepflags = st->flags & (BT_F_CURSOR | BT_F_GLOBAL | BT_F_UNIQUE | BT_F_NOROOTFIX | BT_F_NODUPS);
  // Whatever fails from here on leaves the tree closed but its record whole: the index handle, the component's
  // owner and change callback and the worker threads' lists still point at it.
  auto gone = [&](hs_rc_t rc) {
    btstaterelease(st);
    t->keywork = nullptr;
    st->flags |= BT_F_GONE;
    return rc;
  };
  // The value length the tree was opened with (its index kind's): a header that gives another now was
  // damaged after the open, and its values would be read past their entries.
  const uint32_t vallen = st->vallen;
  // A tree whose earlier reopen failed is closed already.
  if (!(st->flags & BT_F_GONE) && btclose(t, -1, nullptr, 0) != 0) return gone(HSTRACE(-1));
  // The prefix is read through the component's read operation, which maps a file whose length changed
  // anew: pages past the old image are read from the new one.
  ix_prefix_t pfx;
  int32_t got = 0;
  if (st->fd->ops.read != nullptr) {
    if (st->fd->ops.read(st->fd, &pfx, sizeof pfx, 0, &got) != 0 || got != static_cast<int32_t>(sizeof pfx))
      return gone(HSTRACE(-1));
  } else if (ixfread(st->fd, &pfx, sizeof pfx, 0) != static_cast<int32_t>(sizeof pfx)) {
    return gone(HSTRACE(-1));
  }
  st->opts = bt_openinfo_t{};
  st->opts.dups = 0;
  st->opts.pgsize = 0;
  st->opts.reserved2 = 0;
  st->opts.memflag = 0;
  st->opts.vallen = 0;
  st->opts.options = st->options;
  st->opts.minentries = st->minentries;
  st->flags = keepflags & ~BT_F_UNIQUE;
  st->curpg = 0;
  st->root = 0;
  st->ovmarks = 0;
  // Never creates: the file is there. A failed phase closes the tree and marks it gone.
  st->flags &= ~BT_F_GONE;
  bt_tree_t *self = t;
  hs_rc_t rc = btopen(st->fd, BT_OPEN_REOPEN, &st->opts, &pfx, &self, 1);
  if (vallen != 0 && st->vallen != vallen) {
    // The tree keeps its own length for the next reopen, which reads the header again.
    const uint32_t now = st->vallen;
    st->vallen = vallen;
    if (rc == 0) {
      hslog("btreopen: the tree's values are %u bytes now, %u at its open\n", now, vallen);
      return gone(IX_RC_BTOPEN);
    }
  }
  if (rc != 0) return rc;
  if (st->options & BT_O_SHARED) {
    rc = btloaddir(t);
    if (rc != 0) return gone(IX_RC_BTDIR);
  }
  // The cursor's page may hold other entries now: its next move finds its place again from the saved key.
  if (keepflags & BT_F_CURSOR) st->flags |= BT_F_REOPENED;
  return 0;
}

hs_rc_t btresync(da_ixh_t *fd) {
  // The change callback runs in the thread that changed the file, beside the worker threads that read
  // through this tree: the index's lock, held exclusively, lets their reads end before the tree is reopened
  // and keeps new ones out until it is whole again (a writer that holds it already takes it again).
  const ix_hylock_t excl(fd, true);
  auto *t = fd != nullptr ? static_cast<bt_tree_t *>(fd->owner) : nullptr;
  if (t == nullptr || t->st == nullptr) return IX_RC_BTOPEN;
  // A failed reopen (in the lock or here) leaves the tree closed but whole, so the lock is still given back;
  // the tree's holders answer with a status until a later reopen succeeds.
  hs_rc_t rc = btlock(t, 0);
  if (rc == 0) rc = btreopen(t);
  btlock(t, 2);
  if (rc == -8) return IX_RC_BTVERSION;
  if (rc != 0) return IX_RC_BTOPEN;
  t->st->flags |= BT_F_REOPENED;
  return 0;
}

// ---- row views -----------------------------------------------------------------------------------------

hs_rc_t btrowtree(bt_tree_t *t, bt_tree_t **view, int64_t row, int32_t *keylen, int64_t *rowsper) {
  if (t == nullptr || t->st == nullptr || view == nullptr || row < 1) return HSTRACE(-7);
  bt_state_t *src = t->st;
  *view = nullptr;
  auto *vs = new (std::nothrow) bt_state_t(*src);
  auto *vt = new (std::nothrow) bt_tree_t(*t);
  if (vs == nullptr || vt == nullptr) {
    delete vs;
    delete vt;
    return HSTRACE(-4);
  }
  // The view shares the header, the directory and the key buffers; everything of the record operations
  // is its own.
  vs->isview = 1;
  vs->tree = vt;
  vt->st = vs;
  vs->pool = nullptr;
  vs->path = nullptr;
  vs->depth = vs->pathcap = 0;
  vs->ovkey = vs->ovval = nullptr;
  vs->ovkeycap = vs->ovvalcap = 0;
  vs->pinned = nullptr;
  vs->pos = bt_epos_t{};
  vs->curpg = 0;
  vs->flags &= ~(BT_F_CURSOR | BT_F_DELPEND | BT_F_REOPENED);
  vs->hintdir = 0;
  vs->apppgno = 0;
  vs->keybuf = static_cast<uint8_t *>(std::calloc(1, src->keylen));
  vs->isview = 1;
  auto fail = [&](hs_rc_t rc) {
    btrowfree(vt);
    return rc;
  };
  if (vs->keybuf == nullptr) return fail(HSTRACE(-4));
  if (keylen != nullptr) *keylen = static_cast<int32_t>(src->keylen);
  const int64_t R = static_cast<int64_t>(bthdr(src)->rowsper);
  if (rowsper != nullptr) *rowsper = R;
  const da_ixmap_t *img = src->pool != nullptr ? src->pool->image : nullptr;
  vs->pool = btmpopen(src->fd, src->pgsize, src->buflimit, src->options & ~BT_O_SHARED, 0, img);
  if (vs->pool == nullptr) return fail(HSTRACE(-4));
  btmpchecker(vs->pool, src->pool->ckhook, vs);
  // A view over the source's image shares its record of the pages already checked: every view of a read
  // handle checks a page of the image once, not once per view.
  if (img != nullptr && src->pool->image == img)
    vs->pool->memo = src->pool->memo != nullptr ? src->pool->memo : &src->pool->imgchecked;
  if (src->pool->rdhook != nullptr) btmpfilter(vs->pool, src->pool->rdhook, src->pool->wrhook, src->pool->hookarg);
  btmpsetlast(vs->pool, btmplastpg(src->pool));
  const int64_t s = R > 0 ? (row - 1) / R : -1;
  bt_dir_t *hd = &bthdr(src)->dir;
  uint32_t root = 0;
  if (s < 0) return fail(HSTRACE(-7));
  if (s < static_cast<int64_t>(hd->capacity)) {
    // Only entries below the count were ever written.
    if (s >= static_cast<int64_t>(hd->count)) return fail(HSTRACE(-7));
    root = btdirents(hd)[s].root;
  } else {
    const int64_t r = s - hd->count;
    if (src->dircount == 0) return fail(HSTRACE(-7));
    auto *first = reinterpret_cast<bt_dir_t *>(src->dirpages[0]);
    const int64_t p = first->capacity;
    if (p <= 0 || r / p >= static_cast<int64_t>(src->dircount)) return fail(HSTRACE(-7));
    auto *d = reinterpret_cast<bt_dir_t *>(src->dirpages[r / p]);
    if (r % p >= static_cast<int64_t>(d->count)) return fail(HSTRACE(-7));
    root = btdirents(d)[r % p].root;
  }
  vs->root = root;
  vt->state = BT_S_READ;
  *view = vt;
  return 0;
}

hs_rc_t btrowfree(bt_tree_t *view) {
  if (view == nullptr) return 0;
  bt_state_t *vs = view->st;
  if (vs != nullptr) {
    std::free(vs->keybuf);
    vs->keybuf = nullptr;
    btstatefree(vs);
  }
  delete view;
  return 0;
}

// ---- the user page -------------------------------------------------------------------------------------

hs_rc_t btuserpg(bt_tree_t *t, void *record, int32_t mode) {
  if (t == nullptr || t->st == nullptr || record == nullptr) return IX_RC_UNSUPP;
  bt_state_t *st = t->st;
  const uint32_t P = st->pgsize;
  if (mode == 0) {
    uint32_t pgno = 0;
    uint8_t *pg = btmpnew(st->pool, &pgno);
    if (pg == nullptr) return IX_RC_UNSUPP;
    btpginit(pg, pgno, P, BT_PF_USER);
    bt_put16(pg, 20, 256);
    bt_put16(pg, BT_PG_LOWER, 22);
    if (bt_get16(pg, BT_PG_UPPER) - bt_get16(pg, BT_PG_LOWER) < 256) {
      btmpput(st->pool, pg, 1);
      return IX_RC_UNSUPP;
    }
    std::memcpy(pg + 22, record, 256);
    bt_put16(pg, BT_PG_LOWER, 278);
    btmpput(st->pool, pg, 1);
    if (btnewroot(st) != 0) return IX_RC_UNSUPP;
    return 0;
  }
  if (mode == 1) {
    uint8_t *buf = static_cast<uint8_t *>(std::malloc(P));
    if (buf == nullptr) return IX_RC_UNSUPP;
    hs_rc_t rc = btmpread(st->pool, buf, 1) == 0 && bt_get16(buf, 20) == 256 ? 0 : IX_RC_UNSUPP;
    if (rc == 0) std::memcpy(record, buf + 22, 256);
    std::free(buf);
    return rc;
  }
  return 0;
}
