// The forest of subtrees in a B-tree file and the directory that lists them: a new subtree per block of
// rows, recording a subtree with its run and key range, reopening the last subtree, moving a subtree to the
// end of the file while it changes and copying it back when it still fits its run, the append and update
// states, replacing the key of one row, the header rewrite; and the index layer's assertion line.
#include "btutil2.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "btmpool.h"
#include "btree.h"
#include "daidx.h"
#include "dapub.h"
#include "hslog.h"
#include "ixrc.h"

int ixassert(const char *file, int line) {
  hslog("Assertion failed in file %s, line %d\n", file, line);
  return 0;
}

// Records the component's size before a header or directory page that may name pages past the size
// recorded last is written, so that a process killed after that write leaves no directory that points past
// the file: 0 or -1.
static hs_rc_t record_size(bt_state_t *st) {
  da_ixh_t *fd = st->fd;
  if (fd == nullptr || fd->psize == nullptr || fd->ops.setsize == nullptr || st->pool == nullptr) return 0;
  btmpidle(st->pool);  // the size is read once no write of the pool is in flight
  // The pages the tree knows were written before (a header or directory write follows a sync).
  const int64_t pages = static_cast<int64_t>(btmplastpg(st->pool)) + 1;
  const int64_t size = std::max<int64_t>(daixhsize(fd), pages * st->pgsize);
  const hs_rc_t rc = fd->ops.setsize(fd, size);
  return rc == 0 || rc == DA_RC_UNSUPP ? 0 : HSTRACE(-1);
}

hs_rc_t btwrhdr(bt_state_t *st) {
  if (st == nullptr || st->hdr == nullptr || st->pool == nullptr) return HSTRACE(-1);
  if (record_size(st) != 0) return HSTRACE(-1);
  bt_hdr_t *h = bthdr(st);
  h->magic = BT_MAGIC;
  h->version = BT_VERSION;
  h->subversion = BT_SUBVERSION;
  h->pgsize = st->pgsize;
  h->freehead = st->freehead;
  h->reserved = st->hdrrsv;
  h->flags = st->flags & BT_FILEFLAGS;
  h->rowsper = static_cast<uint64_t>(st->rowsper);
  h->nkeys = static_cast<uint64_t>(st->nkeys);
  h->vallen = st->vallen;
  if (btmpwrite(st->pool, st->hdr, 0) != 0) return HSTRACE(-1);
  return 0;
}

namespace {

uint32_t last_page(const bt_state_t *st) { return btmplastpg(st->pool); }

bool is_header_block(const bt_state_t *st, const bt_dir_t *d) { return d == &bthdr(const_cast<bt_state_t *>(st))->dir; }

// The place of a directory page buffer in the loaded pages, or -1.
int64_t block_index(const bt_state_t *st, const bt_dir_t *d) {
  for (uint32_t i = 0; i < st->dircount; ++i) {
    if (reinterpret_cast<const bt_dir_t *>(st->dirpages[i]) == d) return i;
  }
  return -1;
}

// Writes a directory block: the header page, or the directory page at its own number.
hs_rc_t write_block(bt_state_t *st, bt_dir_t *d) {
  if (is_header_block(st, d)) return btwrhdr(st) == 0 ? 0 : HSTRACE(-1);
  const int64_t i = block_index(st, d);
  if (i < 0 || record_size(st) != 0) return HSTRACE(-1);
  return btmpwrite(st->pool, st->dirpages[i], st->dirnos[static_cast<size_t>(i)]) == 0 ? 0 : HSTRACE(-1);
}

int keycmp(const bt_state_t *st, const uint8_t *a, const uint8_t *b) { return std::memcmp(a, b, st->keylen); }

// The first (or last) key of the subtree at `root` into `out`: 0, 1 when it is empty, -1.
hs_rc_t edge_key(bt_state_t *st, uint32_t root, bool first, uint8_t *out) {
  bt_epos_t pos;
  hs_rc_t rc = btedge(st, root, &pos, first);
  if (rc != 0) return rc;
  bt_dbt_t k;
  rc = btret(st, &pos, &k, nullptr);
  if (rc == 0) std::memcpy(out, k.data, st->keylen);
  btpgput(st, pos.page, 0);
  return rc == 0 ? 0 : -1;
}

// Widens the minimum and maximum key buffers `mn`/`mx` with the smallest key of subtree `minroot` and the
// largest of `maxroot`.
hs_rc_t widen(bt_state_t *st, uint32_t minroot, uint32_t maxroot, uint8_t *mn, uint8_t *mx) {
  uint8_t *k = st->keys[BT_K_WORK];
  hs_rc_t rc = edge_key(st, minroot, true, k);
  if (rc < 0) return HSTRACE(-1);
  if (rc == 0 && keycmp(st, k, mn) < 0) std::memcpy(mn, k, st->keylen);
  rc = edge_key(st, maxroot, false, k);
  if (rc < 0) return HSTRACE(-1);
  if (rc == 0 && keycmp(st, k, mx) > 0) std::memcpy(mx, k, st->keylen);
  return 0;
}

// Adds `d` to a page's number, its non-zero links and (internal pages) its children.
void renumber(uint8_t *pg, int64_t d) {
  auto add = [&](uint32_t v) { return static_cast<uint32_t>(static_cast<int64_t>(v) + d); };
  bt_put32(pg, BT_PG_NUM, add(btpgno(pg)));
  if (btprev(pg) != 0) bt_put32(pg, BT_PG_PREV, add(btprev(pg)));
  if (btnext(pg) != 0) bt_put32(pg, BT_PG_NEXT, add(btnext(pg)));
  if (btkindof(pg) == BT_PK_INTERNAL) {
    for (uint32_t i = 0, n = btnent(pg); i < n; ++i) {
      const int32_t at = btslot(pg, i) + 4;
      bt_put32(pg, at, add(bt_get32(pg, at)));
    }
  }
}

// Moves the current subtree (its run of `count` pages from the current root) to the end of the file, unless
// it already ends there.
hs_rc_t move_to_end(bt_state_t *st, uint32_t count) {
  if (st->flags & BT_F_GLOBAL) return 0;
  const uint32_t root = st->root;
  if (count == 0 || static_cast<uint64_t>(root) + count > btpagecount(st)) return HSTRACE(-1);
  if (root + count - 1 == last_page(st)) {
    st->moved = 0;
    return 0;
  }
  st->moved = 1;
  st->copyback = 1;
  int64_t d = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t np = 0;
    uint8_t *nw = btmpnew(st->pool, &np);
    if (nw == nullptr) return HSTRACE(-1);
    uint8_t *old = btmpget(st->pool, root + i, 0);
    if (old == nullptr) {
      btmpput(st->pool, nw, 1);
      return HSTRACE(-1);
    }
    if (i == 0) {
      st->movedfirst = root;
      st->movedcount = count;
      st->root = np;
      d = static_cast<int64_t>(np) - root;
    }
    std::memcpy(nw, old, st->pgsize);
    renumber(nw, d);
    btmpput(st->pool, nw, 1);
    btmpput(st->pool, old, 0);
  }
  return 0;
}

}  // namespace

hs_rc_t btnewroot(bt_state_t *st) {
  uint32_t pgno = 0;
  uint8_t *pg = btmpnew(st->pool, &pgno);
  if (pg == nullptr) return HSTRACE(-1);
  btpginit(pg, pgno, st->pgsize, BT_PK_LEAF);
  btmpput(st->pool, pg, 1);
  st->root = pgno;
  st->rootmade = 1;
  st->backrun = 0;
  return 0;
}

hs_rc_t btcopyback(bt_state_t *st) {
  btunpin(st);
  if ((st->flags & BT_F_DELPEND) && btcurpurge(st) != 0) return HSTRACE(-1);
  if (!st->copyback) return 0;
  st->copyback = 0;
  const uint32_t last = last_page(st);
  const uint32_t n = last - st->root + 1;
  if (!st->moved || n != st->movedcount) {
    // The subtree grew (or was never moved): it stays at the end, its old run unused.
    st->moved = 0;
    st->backrun = 0;
    return 0;
  }
  const uint32_t hw = btmphighwr(st->pool);
  const int64_t d = static_cast<int64_t>(st->root) - st->movedfirst;
  uint32_t above = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t *nw = btmpget(st->pool, st->root + i, 0);
    if (nw == nullptr) return HSTRACE(-1);
    const uint32_t oldno = st->movedfirst + i;
    if (oldno > hw) ++above;
    uint8_t *old = btmpget(st->pool, oldno, oldno > hw ? BT_MP_NOREAD : 0);
    if (old == nullptr) {
      btmpput(st->pool, nw, 0);
      return HSTRACE(-1);
    }
    renumber(nw, -d);
    if (std::memcmp(nw, old, st->pgsize) != 0) {
      std::memcpy(old, nw, st->pgsize);
      btmpput(st->pool, old, 1);
    } else {
      btmpput(st->pool, old, 0);
    }
    btmpdiscard(st->pool, nw);
  }
  btmpshrink(st->pool, n - above);
  if (st->curpg >= st->root && st->curpg <= last) st->curpg = static_cast<uint32_t>(st->curpg - d);
  st->hintdir = 0;
  st->root = st->movedfirst;
  st->backrun = st->movedcount;
  st->moved = 0;
  st->movedfirst = st->movedcount = 0;
  return 0;
}

hs_rc_t btnextsub(bt_tree_t *t) {
  bt_state_t *st = t->st;
  if (st->curdir == nullptr) return HSTRACE(-1);
  // The cursor is dropped: a deletion still pending at it is carried out first, or its entry, already
  // gone from the file, would come back with the next write of its page.
  if ((st->flags & BT_F_DELPEND) && btcurpurge(st) != 0) return HSTRACE(-1);
  btforget(st);
  if (st->subrows >= st->rowsper || st->curdir->count == 0) {
    st->subrows = 0;
    st->rerecord = 0;
    if (btnewroot(st) != 0) return HSTRACE(-1);
  } else {
    bt_dir_t *d = st->curdir;
    const bt_dirent_t e = btdirents(d)[d->count - 1];
    d->count -= 1;
    st->nsubs -= 1;
    st->root = e.root;
    st->movedfirst = st->movedcount = 0;
    st->backrun = 0;
    if (move_to_end(st, e.npages) != 0) return HSTRACE(-1);
    if (!st->moved) st->backrun = 0;
  }
  t->nextrow = st->nsubs * st->rowsper + st->subrows + 1;
  st->lastcounted = t->nextrow - 1;
  return 0;
}

hs_rc_t btrecsub(bt_tree_t *t) {
  bt_state_t *st = t->st;
  if (!(st->flags & BT_F_MODIFIED) && !st->rerecord) return 0;
  if (st->curdir == nullptr || st->hdr == nullptr) return HSTRACE(-1);
  if (btsync(t, 0) != 0) return HSTRACE(-1);
  btmpunpinall(st->pool);
  const uint32_t P = st->pgsize;
  bt_hdr_t *h = bthdr(st);
  bool newpage = false;
  if (st->curdir->count >= st->curdir->capacity) {
    const uint32_t k = st->dircount;
    if (st->dircount == st->dircap) {
      auto **grown = static_cast<uint8_t **>(std::realloc(st->dirpages, (st->dircap + 50) * sizeof(uint8_t *)));
      if (grown == nullptr) return HSTRACE(-1);
      st->dirpages = grown;
      st->dircap += 50;
    }
    uint8_t *buf = k < 2 ? st->dirbuf[k] : static_cast<uint8_t *>(std::malloc(P));
    if (buf == nullptr) {
      buf = static_cast<uint8_t *>(std::malloc(P));
      if (buf == nullptr) return HSTRACE(-1);
      st->dirbuf[k] = buf;
    }
    std::memset(buf, 0, P);
    auto *nd = reinterpret_cast<bt_dir_t *>(buf);
    nd->capacity = (P - BT_DIRHDR) / 16;
    st->kd->bound(st->kd, 2, st->keys[BT_K_BLKMIN], static_cast<int32_t>(st->keylen));
    st->kd->bound(st->kd, 1, st->keys[BT_K_BLKMAX], static_cast<int32_t>(st->keylen));
    st->prevdir = is_header_block(st, st->curdir) ? nullptr : reinterpret_cast<uint8_t *>(st->curdir);
    st->dirpages[st->dircount++] = buf;
    st->dirnos.push_back(0);
    st->curdir = nd;
    newpage = true;
  }
  bt_dir_t *d = st->curdir;
  const uint32_t n = d->count;
  bt_dirent_t &e = btdirents(d)[n];
  const uint32_t last = last_page(st);
  e.root = st->root;
  e.npages = st->backrun != 0 ? st->backrun : last - st->root + 1;
  const bool global = (st->flags & BT_F_GLOBAL) != 0;
  e.rsv[0] = global && st->dirrsv[0] != 0xffffffffu ? st->dirrsv[0] : 0;
  e.rsv[1] = global && st->dirrsv[1] != 0xffffffffu ? st->dirrsv[1] : 0;
  // The last-recorded entry is the one whose run ends at the block's highest page: the reader takes the
  // file's last page from it. A subtree copied back into its own run ends below another entry's run when
  // that one was moved to the end of the file and grew there (a row update that split a page); the block
  // then keeps that entry.
  const auto run_end = [](const bt_dirent_t &x) { return static_cast<uint64_t>(x.root) + x.npages; };
  if (st->backrun == 0 || d->lastidx >= n || run_end(btdirents(d)[d->lastidx]) <= run_end(e)) d->lastidx = n;
  st->backrun = 0;
  d->maxpages = std::max(d->maxpages, e.npages);
  // The subtree's key range widens the block's.
  const auto K = static_cast<int32_t>(st->keylen);
  st->kd->bound(st->kd, 2, st->keys[BT_K_SUBMIN], K);
  st->kd->bound(st->kd, 1, st->keys[BT_K_SUBMAX], K);
  if (widen(st, st->root, st->root, st->keys[BT_K_SUBMIN], st->keys[BT_K_SUBMAX]) != 0) return HSTRACE(-1);
  bool minchg = false, maxchg = false;
  if (keycmp(st, st->keys[BT_K_SUBMIN], st->keys[BT_K_BLKMIN]) < 0) {
    std::memcpy(st->keys[BT_K_BLKMIN], st->keys[BT_K_SUBMIN], st->keylen);
    d->minidx = n;
    minchg = true;
  }
  if (keycmp(st, st->keys[BT_K_SUBMAX], st->keys[BT_K_BLKMAX]) > 0) {
    std::memcpy(st->keys[BT_K_BLKMAX], st->keys[BT_K_SUBMAX], st->keylen);
    d->maxidx = n;
    maxchg = true;
  }
  d->count = n + 1;
  st->nsubs += 1;
  d->lastrows = static_cast<uint64_t>(st->subrows);
  if (newpage) {
    d->next = 0;
    const int64_t pgno = btmpappend(st->pool, reinterpret_cast<uint8_t *>(d));
    if (pgno < 0) return HSTRACE(-1);
    st->dirnos.back() = static_cast<uint32_t>(pgno);
    if (h->slotidx < BT_CHAINSLOT) {
      h->slotidx += 1;
      h->slots[h->slotidx] = static_cast<uint32_t>(pgno);
      if (btwrhdr(st) != 0) return HSTRACE(-1);
    } else {
      if (st->prevdir == nullptr) return HSTRACE(-1);
      auto *pd = reinterpret_cast<bt_dir_t *>(st->prevdir);
      pd->next = static_cast<uint32_t>(pgno);
      if (write_block(st, pd) != 0) return HSTRACE(-1);
    }
  } else if (write_block(st, d) != 0) {
    return HSTRACE(-1);
  }
  if (minchg && keycmp(st, st->keys[BT_K_BLKMIN], st->keys[BT_K_FILEMIN]) < 0)
    std::memcpy(st->keys[BT_K_FILEMIN], st->keys[BT_K_BLKMIN], st->keylen);
  if (maxchg && keycmp(st, st->keys[BT_K_BLKMAX], st->keys[BT_K_FILEMAX]) > 0)
    std::memcpy(st->keys[BT_K_FILEMAX], st->keys[BT_K_BLKMAX], st->keylen);
  st->rerecord = 0;
  return 0;
}

hs_rc_t btappbeg(bt_tree_t *t) {
  bt_state_t *st = t->st;
  if (st->hdr == nullptr || !(st->flags & BT_F_DIRBUF)) return HSTRACE(-1);
  if (t->state == BT_S_UPDATE && btupdfin(t) != 0) return HSTRACE(-1);
  t->state = BT_S_APPEND;
  st->rerecord = 1;
  bt_hdr_t *h = bthdr(st);
  uint32_t last = last_page(st);
  auto run_end = [](bt_dir_t *d) -> uint32_t {
    if (d->count == 0) return 0;
    const bt_dirent_t &e = btdirents(d)[std::min(d->lastidx, d->count - 1)];
    return e.npages > 0 ? e.root + e.npages - 1 : e.root;
  };
  int64_t F = 0;
  bt_dir_t *blk = &h->dir;
  for (int64_t i = -1; i < static_cast<int64_t>(st->dircount); ++i) {
    bt_dir_t *d = i < 0 ? &h->dir : reinterpret_cast<bt_dir_t *>(st->dirpages[i]);
    F += d->count;
    last = std::max(last, run_end(d));
    if (d->count > 0 && widen(st, btdirents(d)[std::min(d->minidx, d->count - 1)].root,
                              btdirents(d)[std::min(d->maxidx, d->count - 1)].root, st->keys[BT_K_FILEMIN],
                              st->keys[BT_K_FILEMAX]) != 0)
      return HSTRACE(-1);
    blk = d;
  }
  st->curdir = blk;
  st->prevdir = st->dircount >= 2 ? st->dirpages[st->dircount - 2] : nullptr;
  const auto K = static_cast<int32_t>(st->keylen);
  st->kd->bound(st->kd, 2, st->keys[BT_K_BLKMIN], K);
  st->kd->bound(st->kd, 1, st->keys[BT_K_BLKMAX], K);
  if (blk->count > 0 && widen(st, btdirents(blk)[std::min(blk->minidx, blk->count - 1)].root,
                              btdirents(blk)[std::min(blk->maxidx, blk->count - 1)].root, st->keys[BT_K_BLKMIN],
                              st->keys[BT_K_BLKMAX]) != 0)
    return HSTRACE(-1);
  st->lastisdir = 0;
  if (st->dircount > 0 && st->dirnos.back() > last) {
    last = st->dirnos.back();
    st->lastisdir = 1;
  }
  if (last > last_page(st)) btmpsetlast(st->pool, last);
  st->nsubs = F;
  st->subrows = static_cast<int64_t>(blk->lastrows);
  st->kd->bound(st->kd, 1, st->keys[BT_K_SUBMAX], K);
  st->kd->bound(st->kd, 2, st->keys[BT_K_SUBMIN], K);
  return 0;
}

hs_rc_t btappfin(bt_tree_t *t) {
  bt_state_t *st = t->st;
  if (btcopyback(st) != 0) return HSTRACE(-1);
  if (btrecsub(t) != 0) return HSTRACE(-1);
  st->lastcounted = t->nextrow - 1;
  return 0;
}

hs_rc_t btupdfin(bt_tree_t *t) {
  bt_state_t *st = t->st;
  const bool wasmoved = st->copyback != 0;
  if (btcopyback(st) != 0) return HSTRACE(-1);
  if (btsync(t, 0) != 0) return HSTRACE(-1);
  auto *d = reinterpret_cast<bt_dir_t *>(st->winblock);
  if (d == nullptr || st->winentry < 0 || st->winentry >= static_cast<int64_t>(d->count)) return 0;
  bt_dirent_t &e = btdirents(d)[st->winentry];
  const bool copied = st->backrun != 0;
  e.root = st->root;
  if (!copied && (wasmoved || last_page(st) - st->root + 1 > e.npages)) {
    // The subtree stays at the end of the file (moved there and grown, or grown in place): its run is now
    // the one that ends the file. A subtree copied back into its own run leaves the last-recorded entry
    // alone, since the reader takes the file's last page from that entry's run.
    e.npages = last_page(st) - st->root + 1;
    d->lastidx = static_cast<uint32_t>(st->winentry);
  }
  st->backrun = 0;
  d->maxpages = std::max(d->maxpages, e.npages);
  return write_block(st, d);
}

hs_rc_t btloadend(bt_tree_t *t) {
  bt_state_t *st = t->st;
  hs_rc_t rc = 0;
  if (t->state == BT_S_UPDATE) {
    rc = btlock(t, 1);
    if (rc == 0) {
      rc = btupdfin(t);
      t->state = BT_S_IDLE;
      btlock(t, 2);
    }
  } else if (t->state == BT_S_APPEND) {
    rc = btappfin(t);
  }
  if (rc != 0) return HSTRACE(-1);
  if ((st->flags & BT_F_GLOBAL) && st->hdr != nullptr && bthdr(st)->dir.count > 0) {
    bt_dirent_t &e = btdirents(&bthdr(st)->dir)[0];
    const uint32_t n = last_page(st) - st->root + 1;
    if (e.npages < n) {
      e.npages = n;
      if (btwrhdr(st) != 0) return HSTRACE(-1);
    }
  }
  t->state = BT_S_IDLE;
  if (t->split) {
    t->split = 0;
    return IX_RC_SPLIT;
  }
  return 0;
}

hs_rc_t btsetcnt(bt_tree_t *t) {
  t->st->lastcounted = t->nextrow - 1;
  return 0;
}

hs_rc_t btdeccnt(bt_tree_t *t) {
  t->st->nkeys -= 1;
  return 0;
}

namespace {

// Makes the subtree of row subtree index `s` current in the update state: its directory entry in the
// window and its pages at the end of the file.
hs_rc_t update_subtree(bt_tree_t *t, int64_t s) {
  bt_state_t *st = t->st;
  const uint32_t P = st->pgsize;
  bt_hdr_t *h = bthdr(st);
  const int64_t hc = (P - BT_HDRENTS) / 16, pc = (P - BT_DIRHDR) / 16;
  bt_dir_t *d = nullptr;
  int64_t first = 0;
  uint32_t pgno = 0;
  if (s < hc) {
    d = &h->dir;
  } else {
    const int64_t k = (s - hc) / pc;
    if (k >= static_cast<int64_t>(st->dircount)) return HSTRACE(-1);
    d = reinterpret_cast<bt_dir_t *>(st->dirpages[k]);
    first = hc + k * pc;
    pgno = st->dirnos[static_cast<size_t>(k)];
  }
  const int64_t idx = s - first;
  if (idx >= static_cast<int64_t>(d->count)) return HSTRACE(-1);
  st->winblock = reinterpret_cast<uint8_t *>(d);
  st->winfirst = first;
  st->winlast = first + d->capacity - 1;
  st->winpage = pgno;
  st->winentry = idx;
  const bt_dirent_t e = btdirents(d)[idx];
  if ((st->flags & BT_F_DELPEND) && btcurpurge(st) != 0) return HSTRACE(-1);
  btforget(st);
  st->root = e.root;
  st->movedfirst = st->movedcount = 0;
  st->moved = 0;
  st->backrun = 0;
  if (move_to_end(st, e.npages) != 0) return HSTRACE(-1);
  return 0;
}

}  // namespace

hs_rc_t btupdkey(bt_tree_t *t, const bt_dbt_t *oldkey, const bt_dbt_t *newkey, int64_t row) {
  bt_state_t *st = t->st;
  if (oldkey == nullptr || newkey == nullptr || oldkey->data == nullptr || newkey->data == nullptr || row < 1 ||
      st->rowsper < 1)
    return HSTRACE(-1);
  hs_rc_t rc = btlock(t, 1);
  if (rc != 0) return rc;
  auto unlock = [&](hs_rc_t r) {
    btlock(t, 2);
    return r;
  };
  if (t->state == BT_S_APPEND) {
    if (btappfin(t) != 0) return unlock(HSTRACE(-1));
    t->state = BT_S_IDLE;
  }
  if (std::memcmp(oldkey->data, newkey->data, st->keylen) == 0) return unlock(btloadend(t));
  const int64_t s = (row - 1) / st->rowsper;
  const int64_t cur = st->winblock != nullptr ? st->winfirst + st->winentry : -1;
  if (t->state == BT_S_UPDATE && s != cur) {
    // Another subtree: the one changed so far is finished first, so its pages go back to its run.
    if (btupdfin(t) != 0) return unlock(HSTRACE(-1));
    t->state = BT_S_IDLE;
  }
  if (t->state != BT_S_UPDATE) {
    if (btappbeg(t) != 0) return unlock(HSTRACE(-1));
    st->winblock = nullptr;
    st->winfirst = 0;
    st->winlast = -1;
    t->state = BT_S_UPDATE;
    if (update_subtree(t, s) != 0) return unlock(HSTRACE(-1));
  }
  const bool unique = (st->flags & BT_F_UNIQUE) != 0;
  const uint32_t K = st->keylen;
  uint8_t rowbe[8], rowhost[8];
  for (int i = 7, r = 0; i >= 0; --i, ++r) rowbe[i] = static_cast<uint8_t>(static_cast<uint64_t>(row) >> (8 * r));
  std::memcpy(rowhost, &row, 8);
  const uint8_t *want = unique ? rowhost : rowbe;
  // The search key: the old key, with the row as suffix in trees with equal keys.
  uint8_t *sk = st->keys[BT_K_WORK];
  std::memcpy(sk, oldkey->data, K);
  bt_dbt_t key{sk, K};
  if (!unique) {
    std::memcpy(sk + K, rowbe, 8);
    key.size = K + 8;
  }
  t->sfxcmp = unique ? 0 : 1;
  bt_dbt_t k, v;
  int32_t ex = 0;
  rc = btseq(t, &key, &v, 1, &ex);
  t->sfxcmp = 0;
  bool found = false, firstlook = true, wasfirst = false;
  while (rc == 0) {
    if (std::memcmp(st->pinned + btslot(st->pinned, st->curidx) + st->vallen, oldkey->data, K) != 0) break;
    if (std::memcmp(st->pinned + btslot(st->pinned, st->curidx), want, std::min<uint32_t>(8, st->vallen)) == 0) {
      found = true;
      wasfirst = firstlook;
      break;
    }
    firstlook = false;
    rc = btseq(t, &k, &v, 7, &ex);
  }
  if (!found) {
    btunpin(st);
    hslog("btupdkey: row %lld has no entry under its old key\n", static_cast<long long>(row));
    return unlock(HSTRACE(-1));
  }
  if (btdelet(t, nullptr, 1) != 0) return unlock(HSTRACE(-1));
  if (wasfirst) {
    bt_dbt_t bare{const_cast<void *>(oldkey->data), K}, vv;
    if (btget(t, &bare, &vv, 0) == 1) st->nkeys -= 1;
    btunpin(st);
  }
  bt_dbt_t nk{const_cast<void *>(newkey->data), K};
  uint64_t r64 = static_cast<uint64_t>(row);
  uint8_t valbuf[64] = {};
  std::memcpy(valbuf, &r64, 8);
  bt_dbt_t nv{valbuf, std::max<uint32_t>(st->vallen, 8)};
  if (st->vallen > sizeof valbuf || btput(t, &nk, &nv, 13) != 0) return unlock(HSTRACE(-1));
  if (st->flags & BT_F_GLOBAL) {
    da_keyrange_t *kr = st->fd != nullptr ? st->fd->keyrange : nullptr;
    if (kr != nullptr && kr->low != nullptr && kr->high != nullptr) {
      if (btseq(t, &k, &v, 3, &ex) == 0) std::memcpy(kr->low, k.data, K);
      if (btseq(t, &k, &v, 6, &ex) == 0) std::memcpy(kr->high, k.data, K);
      kr->flags |= DA_KR_CHANGED;
    }
  }
  btunpin(st);
  return unlock(0);
}
