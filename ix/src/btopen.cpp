// Opening and creating a B-tree file over an index component: the options and the tree record (phase 0),
// the header created or read and checked in either byte order, the page pool sized and opened, the page
// ciphers of an enciphered table, the first root (phase 1), and the directory pages read by btloaddir, each
// checked before anything is sized or walked by it.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "btmpool.h"
#include "btree.h"
#include "daidx.h"
#include "daqvcry.h"
#include "dariom.h"
#include "hskeybld.h"
#include "hslog.h"

namespace {

constexpr uint32_t MB4 = 4194304, MB10 = 10485760, MB20 = 20971520, MB40 = 41943040;

uint32_t bswap32(uint32_t v) { return __builtin_bswap32(v); }
uint64_t bswap64(uint64_t v) { return __builtin_bswap64(v); }

// Reverses the header's fixed fields of a file written on a host of the other byte order: the 32-bit fields
// at 24 to 48 and at 72, the 64-bit fields at 56 and 64.
void reverse_fixed(uint8_t *h) {
  for (int32_t off : {24, 28, 32, 36, 40, 44, 48, 72}) bt_put32(h, off, bswap32(bt_get32(h, off)));
  for (int32_t off : {56, 64}) {
    uint64_t v;
    std::memcpy(&v, h + off, 8);
    v = bswap64(v);
    std::memcpy(h + off, &v, 8);
  }
}

uint8_t *page_alloc(uint32_t size) { return static_cast<uint8_t *>(std::calloc(1, size)); }

// Fills the seven key buffers: the maxima with the lowest key, the minima with the highest; and the index's
// key range the same way (its maximum lowest, its minimum highest), so that the first key widens both.
bool make_keys(bt_state_t *st) {
  const uint32_t n = st->keylen + 8;
  for (uint8_t *&k : st->keys) {
    if (k == nullptr) k = page_alloc(n);
    if (k == nullptr) return false;
  }
  const auto K = static_cast<int32_t>(st->keylen);
  for (int i : {BT_K_FILEMAX, BT_K_BLKMAX, BT_K_SUBMAX}) st->kd->bound(st->kd, 1, st->keys[i], K);
  for (int i : {BT_K_FILEMIN, BT_K_BLKMIN, BT_K_SUBMIN}) st->kd->bound(st->kd, 2, st->keys[i], K);
  if (da_keyrange_t *kr = st->fd->keyrange; kr != nullptr && kr->low != nullptr && kr->high != nullptr) {
    st->kd->bound(st->kd, 1, kr->high, K);
    st->kd->bound(st->kd, 2, kr->low, K);
  }
  return true;
}

void init_dir(bt_dir_t *d, uint32_t capacity) {
  std::memset(d, 0, sizeof *d);
  d->capacity = capacity;
}

// The page converters of an enciphered table: pages other than page 0 go through the table's page cipher
// into and out of the descriptor's scratch buffer.
int page_encipher(void *arg, uint32_t pgno, const uint8_t *page, const uint8_t **out) {
  auto *st = static_cast<bt_state_t *>(arg);
  uint8_t *scratch = st->fd->scratch.data();
  int32_t n = static_cast<int32_t>(st->fd->scratch.size());
  if (daqvcrypgcv(st->cry, pgno, page, static_cast<int32_t>(st->pgsize), scratch, &n) != 0 ||
      n != static_cast<int32_t>(st->pgsize)) {
    hslog("External converter convert failed\n");
    return -1;
  }
  *out = scratch;
  return 0;
}
int page_decipher(void *arg, uint32_t pgno, uint8_t *page) {
  auto *st = static_cast<bt_state_t *>(arg);
  uint8_t *scratch = st->fd->scratch.data();
  int32_t n = static_cast<int32_t>(st->fd->scratch.size());
  if (daqvcrypguc(st->cry, pgno, page, static_cast<int32_t>(st->pgsize), scratch, &n) != 0 ||
      n != static_cast<int32_t>(st->pgsize)) {
    hslog("External converter unconvert failed\n");
    return -1;
  }
  std::memcpy(page, scratch, static_cast<size_t>(n));
  return 0;
}

// Whether the owning table is enciphered: its index record or its encryption word carries 0x4000 or 0x2000,
// or it has a strong key.
bool enciphered(const da_ixh_t *fd) {
  if (fd->icb != nullptr && (fd->icb->rec.flags & (DA_IXF_CRYPT | DA_IXF_STRONG))) return true;
  return fd->fid != nullptr && ((fd->fid->cryptword & (DA_CRYPT_BLOCKS | DA_CRYPT_STRONG)) || fd->fid->strong);
}

// Whole pages the file holds.
uint64_t file_pages(const bt_state_t *st) {
  const int64_t size = st->fd->psize != nullptr ? daixhsize(st->fd) : 0;
  return size > 0 ? static_cast<uint64_t>(size) / st->pgsize : 0;
}

// Checks a directory block read from the file: its capacity, its count, its last-recorded index and every
// run it lists inside the file's pages. Raises *last to the end of the last-recorded run.
hs_rc_t check_dir(const bt_state_t *st, bt_dir_t *d, uint32_t capacity, uint64_t pages, uint32_t *last) {
  if (d->capacity != capacity || d->count > capacity || (d->count > 0 && d->lastidx >= d->count)) {
    hslog("btloaddir: damaged directory block: capacity %u, count %u, last %u\n", d->capacity, d->count, d->lastidx);
    return HSTRACE(-1);
  }
  const bt_dirent_t *e = btdirents(d);
  for (uint32_t i = 0; i < d->count; ++i) {
    if (e[i].root == 0 || static_cast<uint64_t>(e[i].root) + e[i].npages > pages) {
      hslog("btloaddir: directory entry %u names pages %u to %u outside the file's %llu pages\n", i, e[i].root,
            e[i].root + e[i].npages, static_cast<unsigned long long>(pages));
      return HSTRACE(-1);
    }
  }
  (void)st;
  if (d->count > 0 && e[d->lastidx].npages > 0) *last = std::max(*last, e[d->lastidx].root + e[d->lastidx].npages - 1);
  return 0;
}

}  // namespace

void btstaterelease(bt_state_t *st) {
  if (st == nullptr) return;
  btmpclose(st->pool);
  st->pool = nullptr;
  std::free(st->path);
  st->path = nullptr;
  st->depth = st->pathcap = 0;
  std::free(st->ovkey);
  std::free(st->ovval);
  st->ovkey = st->ovval = nullptr;
  st->ovkeycap = st->ovvalcap = 0;
  st->pinned = nullptr;
  st->pos = bt_epos_t{};
  if (st->isview) {
    // A view shares the header and the directory of its source tree.
    st->hdr = nullptr;
    st->dirpages = nullptr;
    st->dirbuf[0] = st->dirbuf[1] = nullptr;
    for (uint8_t *&k : st->keys) k = nullptr;
    st->dircount = st->dircap = 0;
    return;
  }
  if (st->dirpages != nullptr) {
    // The first two are the directory buffers.
    for (uint32_t i = 2; i < st->dircount; ++i) std::free(st->dirpages[i]);
    std::free(st->dirpages);
  }
  st->dirpages = nullptr;
  st->dircount = st->dircap = 0;
  st->dirnos.clear();
  std::free(st->dirbuf[0]);
  std::free(st->dirbuf[1]);
  st->dirbuf[0] = st->dirbuf[1] = nullptr;
  st->prevdir = nullptr;
  st->curdir = nullptr;
  std::free(st->hdr);
  st->hdr = nullptr;
  for (uint8_t *&k : st->keys) {
    std::free(k);
    k = nullptr;
  }
}

void btstatefree(bt_state_t *st) {
  if (st == nullptr) return;
  btstaterelease(st);
  if (!st->isview) std::free(st->keybuf);
  delete st;
}

namespace {
// The pool's check of every page it reads: a page of any kind used by the tree whose bounds and entries
// lie inside it.
int check_page(void *arg, uint32_t pgno, const uint8_t *page) {
  const auto *st = static_cast<const bt_state_t *>(arg);
  return btpgcheck(st, page, pgno, BT_CK_INTERNAL | BT_CK_LEAF | BT_CK_OVERFLOW | BT_CK_USER | BT_CK_FREE) == 0 ? 0 : -1;
}
}  // namespace

namespace {

hs_rc_t fail_phase(bt_tree_t **tree, bt_state_t *st, hs_rc_t rc) {
  bt_tree_t *t = st != nullptr ? st->tree : nullptr;
  btstatefree(st);
  delete t;
  *tree = nullptr;
  return rc;
}

hs_rc_t phase0(da_ixh_t *fd, const bt_openinfo_t *o, bt_tree_t **tree) {
  if (o == nullptr || o->dups > 1 || o->pgsize < BT_MINPAGE || o->pgsize > BT_MAXPAGE || o->minentries == 1 ||
      o->compare != nullptr || o->prefix != nullptr || o->byteorder > 1)
    return HSTRACE(-2);
  if (fd == nullptr || fd->keybld == nullptr || fd->keybld->keysum < 1) return HSTRACE(-2);
  auto *st = new (std::nothrow) bt_state_t;
  if (st == nullptr) return HSTRACE(-4);
  st->opts = *o;
  st->fd = fd;
  st->kd = fd->keybld;
  st->keylen = static_cast<uint32_t>(fd->keybld->keysum);
  st->minentries = o->minentries == 0 ? 2 : o->minentries;
  st->options = o->options;
  st->vallen = o->vallen;
  st->phase0 = 1;
  st->keybuf = page_alloc(st->keylen);
  if (st->keybuf == nullptr) return fail_phase(tree, st, HSTRACE(-4));
  uint32_t P = o->pgsize;
  if (o->options & BT_O_BUILD) {
    // The page grows until it holds four entries; one that cannot hold two is refused.
    if (o->rowsper < 1) return fail_phase(tree, st, HSTRACE(-2));
    const uint64_t E = static_cast<uint64_t>(st->keylen) + o->vallen;
    const uint64_t g = (P - 256u) / E;
    uint64_t reached = g;
    for (uint64_t i = 0; g + i < 4; ++i) {
      const uint64_t size = E + 264 + (g + i) * (E + 8);
      if (size > BT_MAXPAGE) break;
      P = static_cast<uint32_t>(size);
      ++reached;
    }
    if (reached < 2) {
      hslog("btopen: an entry of %llu bytes leaves no room for two entries on a page\n",
            static_cast<unsigned long long>(E));
      return fail_phase(tree, st, HSTRACE(-9));
    }
    P = (P + 511u) / 512u * 512u;
    if (o->unique != 0) st->flags |= BT_F_UNIQUE;
  }
  // A header naming an odd page size is refused when read, so a tree is never made with one.
  if (P & 1u) return fail_phase(tree, st, HSTRACE(-2));
  st->pgsize = P;
  auto *t = new (std::nothrow) bt_tree_t;
  if (t == nullptr) return fail_phase(tree, st, HSTRACE(-4));
  st->tree = t;
  t->free = btfree;
  t->close = btclose;
  t->del = btdelet;
  t->get = btget;
  t->noop = ixnoop;
  t->lock = btlock;
  t->put = btput;
  t->seq = btseq;
  t->sync = btsync;
  t->st = st;
  t->fd = fd;
  t->state = BT_S_READ;
  t->memflag = o->memflag;
  if (o->byteorder == 1) st->flags |= BT_F_FOREIGN;
  *tree = t;
  return 0;
}

// Creates the header in memory (the file gets it below).
hs_rc_t create_header(bt_state_t *st, const ix_prefix_t *prefix) {
  const uint32_t P = st->pgsize;
  st->hdr = page_alloc(P);
  st->dirbuf[0] = page_alloc(P);
  st->dirbuf[1] = page_alloc(P);
  if (st->hdr == nullptr || st->dirbuf[0] == nullptr || st->dirbuf[1] == nullptr || !make_keys(st)) return HSTRACE(-4);
  bt_hdr_t *h = bthdr(st);
  h->vallen = st->vallen;
  std::memcpy(&h->prefix, prefix, sizeof h->prefix);
  h->pgsize = P;
  h->slotidx = -1;
  init_dir(&h->dir, (P - BT_HDRENTS) / 16);
  st->curdir = &h->dir;
  init_dir(reinterpret_cast<bt_dir_t *>(st->dirbuf[0]), (P - BT_DIRHDR) / 16);
  init_dir(reinterpret_cast<bt_dir_t *>(st->dirbuf[1]), (P - BT_DIRHDR) / 16);
  st->rowsper = static_cast<int64_t>(st->opts.rowsper);
  h->rowsper = st->opts.rowsper;
  st->nkeys = 0;
  st->freehead = 0;
  st->hdrrsv = 0;
  st->tree->nextrow = 1;
  st->lastcounted = 0;
  st->tree->state = BT_S_NEW;
  st->flags |= BT_F_DIRBUF;
  return 0;
}

// Reads and checks the header of an existing file.
hs_rc_t read_header(bt_state_t *st, const da_ixmap_t **image) {
  uint8_t fixed[BT_HDRFIXED];
  if (ixfread(st->fd, fixed, BT_HDRFIXED, 0) != BT_HDRFIXED) return HSTRACE(-5);
  bool foreign = false;
  if (bt_get32(fixed, 24) != BT_MAGIC) {
    foreign = true;
    reverse_fixed(fixed);
  }
  const auto *h = reinterpret_cast<const bt_hdr_t *>(fixed);
  if (h->magic != BT_MAGIC) {
    hslog("btopen: not a B-tree file (magic %u)\n", h->magic);
    return HSTRACE(-3);
  }
  if (h->version != BT_VERSION) {
    hslog("btopen: B-tree file of version %u\n", h->version);
    return HSTRACE(-8);
  }
  const uint32_t P = h->pgsize;
  if (P < BT_MINPAGE || P > BT_MAXPAGE || (P & 1) || (h->flags & ~BT_FILEFLAGS)) {
    hslog("btopen: bad page size %u or flags 0x%x\n", P, h->flags);
    return HSTRACE(-3);
  }
  const uint32_t V = h->subversion < 2 ? 8 : h->vallen;
  // Fields that size entries and divide rows are checked before anything uses them.
  if (V > P - BT_PGHDR || static_cast<int64_t>(h->rowsper) < 1 || h->slotidx < -1 || h->slotidx > BT_CHAINSLOT) {
    hslog("btopen: damaged header: value length %u, rows per subtree %lld, slot index %d\n", V,
          static_cast<long long>(h->rowsper), h->slotidx);
    return HSTRACE(-3);
  }
  if (foreign) st->flags |= BT_F_FOREIGN;
  else st->flags &= ~BT_F_FOREIGN;
  st->pgsize = P;
  st->flags |= h->flags;
  st->freehead = h->freehead;
  st->hdrrsv = h->reserved;
  st->vallen = V;
  st->hdr = page_alloc(P);
  if (st->hdr == nullptr) return HSTRACE(-4);
  if (ixfread(st->fd, st->hdr, static_cast<int32_t>(P), 0) != static_cast<int32_t>(P)) return HSTRACE(-5);
  std::memcpy(st->hdr, fixed, BT_HDRFIXED);
  bt_hdr_t *hp = bthdr(st);
  hp->vallen = V;
  st->rowsper = static_cast<int64_t>(hp->rowsper);
  st->nkeys = static_cast<int64_t>(hp->nkeys);
  st->curdir = &hp->dir;
  st->dirbuf[0] = page_alloc(P);
  st->dirbuf[1] = page_alloc(P);
  if (st->dirbuf[0] == nullptr || st->dirbuf[1] == nullptr) return HSTRACE(-4);
  if (st->options & BT_O_UPDATE) {
    init_dir(reinterpret_cast<bt_dir_t *>(st->dirbuf[0]), (P - BT_DIRHDR) / 16);
    init_dir(reinterpret_cast<bt_dir_t *>(st->dirbuf[1]), (P - BT_DIRHDR) / 16);
    st->flags |= BT_F_DIRBUF;
    if (!make_keys(st)) return HSTRACE(-4);
    st->tree->state = BT_S_IDLE;
  } else {
    *image = st->fd->image.load(std::memory_order_acquire);
  }
  return 0;
}

// The pool's memory: the caller's option rounded to whole pages and at least 20 pages, or the default of
// the open; update and build opens start small and keep the full limit for their first insertion.
void size_pool(bt_state_t *st) {
  const uint64_t P = st->pgsize;
  uint64_t M = st->opts.memory;
  if (M != 0) {
    M = (M + P - 1) / P * P;
    if (M > 0xffffffffull) M = 0;  // rounded past 32 bits: as if none was given
    if (M != 0) M = std::max<uint64_t>(M, 20 * P);
  }
  if (M == 0) {
    if (st->options & BT_O_SHARED) M = (st->flags & BT_F_GLOBAL) ? MB10 : MB4;
    else M = (st->options & BT_O_BUILD) ? MB4 : MB20;
  }
  if (st->options & (BT_O_UPDATE | BT_O_BUILD)) {
    st->deferlimit = static_cast<uint32_t>((M + P - 1) / P);
    M = std::min<uint64_t>(M, MB4);
  }
  if (st->tree->memflag == 0) {
    M = MB40;
    st->deferlimit = static_cast<uint32_t>((M + P - 1) / P);
  }
  st->buflimit = static_cast<uint32_t>((M + P - 1) / P);
}

// The size from which an entry is kept on overflow pages.
void overflow_threshold(bt_state_t *st) {
  const int32_t K = static_cast<int32_t>(st->keylen), V = static_cast<int32_t>(st->vallen);
  const int32_t S = K + V + ((st->flags & BT_F_UNIQUE) ? 0 : V);
  const int32_t S4 = (S + 3) & ~3;
  auto T = static_cast<uint16_t>((static_cast<int32_t>(st->pgsize) - BT_PGHDR) / static_cast<int32_t>(st->minentries) -
                                 S4 - 2);
  if (T < S4 + 2) T = static_cast<uint16_t>(S4 + 2);
  st->ovthresh = T;
  st->bigent = T < S ? 1 : 0;
}

hs_rc_t phase1(da_ixh_t *fd, uint32_t flags, const ix_prefix_t *prefix, bt_tree_t **tree) {
  bt_tree_t *t = *tree;
  if (t == nullptr || t->st == nullptr || prefix == nullptr) return HSTRACE(-2);
  bt_state_t *st = t->st;
  // A reopen's tree is held by others: a failure closes it and keeps the record.
  auto fail = [&](hs_rc_t rc) {
    if ((flags & BT_OPEN_REOPEN) == 0) return fail_phase(tree, st, rc);
    btstaterelease(st);
    t->keywork = nullptr;
    st->flags |= BT_F_GONE;
    return rc;
  };
  if (fd != nullptr && fd != st->fd) return fail(HSTRACE(-2));
  st->phase0 = 0;
  st->kind = prefix->kind;
  if (prefix->kind == IX_KIND_GLOBAL) st->flags |= BT_F_GLOBAL;
  const bool create = (flags & BT_OPEN_CREATE) != 0;
  const da_ixmap_t *image = nullptr;
  hs_rc_t rc = create ? create_header(st, prefix) : read_header(st, &image);
  if (rc != 0) return fail(rc);
  t->keywork = (st->flags & BT_F_UNIQUE) ? nullptr : st->keys[BT_K_WORK];
  size_pool(st);
  overflow_threshold(st);
  // Pages of an enciphered table are never read in place from an image.
  const bool cipher = enciphered(fd != nullptr ? fd : st->fd);
  if (cipher) {
    st->cry = st->fd->fid != nullptr ? daqvcryof(st->fd->fid->cipher) : nullptr;
    if (st->cry == nullptr || st->fd->scratch.size() < st->pgsize) {
      hslog("btopen: the index of an enciphered table has no page cipher at hand\n");
      return fail(HSTRACE(-1));
    }
    image = nullptr;
  }
  st->pool = btmpopen(st->fd, st->pgsize, st->buflimit, st->options & ~BT_O_SHARED, st->opts.writeahead, image);
  if (st->pool == nullptr) return fail(HSTRACE(-4));
  if (cipher) btmpfilter(st->pool, page_decipher, page_encipher, st);
  btmpchecker(st->pool, check_page, st);
  st->entsize = (st->keylen + st->vallen + ((st->flags & BT_F_UNIQUE) ? 0 : st->vallen) + 3u) & ~3u;
  if (create) {
    btmpsetlast(st->pool, 0);
    if (btmpappend(st->pool, st->hdr) != 0) return fail(HSTRACE(-6));
    if (st->kind != IX_KIND_GLOBAL) {
      uint32_t pgno = 0;
      uint8_t *pg = btmpnew(st->pool, &pgno);
      if (pg == nullptr) return fail(HSTRACE(-1));
      btpginit(pg, pgno, st->pgsize, BT_PK_LEAF);
      btmpput(st->pool, pg, 1);
      st->root = pgno;
      st->lastpg = pgno;
      st->rootmade = 1;
    }
  } else if (st->kind == IX_KIND_GLOBAL && (st->options & (BT_O_SHARED | BT_O_UPDATE))) {
    // A global tree keeps its one subtree in directory entry 0.
    const bt_dir_t &d = bthdr(st)->dir;
    const bt_dirent_t &e = btdirents(const_cast<bt_dir_t *>(&d))[0];
    if (d.capacity != (st->pgsize - BT_HDRENTS) / 16 || d.count < 1 || d.count > d.capacity || e.root == 0 ||
        e.npages == 0 || static_cast<uint64_t>(e.root) + e.npages > file_pages(st)) {
      hslog("btopen: damaged directory entry 0 of a global tree\n");
      return fail(HSTRACE(-1));
    }
    st->root = e.root;
    st->lastpg = e.root + e.npages - 1;
    btmpsetlast(st->pool, st->lastpg);
    st->dirrsv[0] = e.rsv[0];
    st->dirrsv[1] = e.rsv[1];
  }
  return 0;
}

}  // namespace

void btpginit(uint8_t *page, uint32_t pgno, uint32_t pgsize, uint32_t flags) {
  bt_put32(page, BT_PG_NUM, pgno);
  bt_put32(page, BT_PG_PREV, 0);
  bt_put32(page, BT_PG_NEXT, 0);
  bt_put32(page, BT_PG_FLAGS, flags);
  bt_put16(page, BT_PG_LOWER, BT_PGHDR);
  bt_put16(page, BT_PG_UPPER, static_cast<uint16_t>(std::min(pgsize, BT_MAXUPPER)));
}

hs_rc_t btopen(da_ixh_t *fd, uint32_t flags, const bt_openinfo_t *opts, const ix_prefix_t *prefix, bt_tree_t **tree,
               int32_t phase) {
  if (tree == nullptr) return HSTRACE(-2);
  if (phase == 0) {
    *tree = nullptr;
    return phase0(fd, opts, tree);
  }
  return phase1(fd, flags, prefix, tree);
}

hs_rc_t btloaddir(bt_tree_t *tree) {
  if (tree == nullptr || tree->st == nullptr || tree->st->pool == nullptr) return HSTRACE(-1);
  bt_state_t *st = tree->st;
  const uint32_t P = st->pgsize;
  const uint64_t pages = file_pages(st);
  bt_hdr_t *h = bthdr(st);
  uint32_t last = st->lastpg;
  hs_rc_t rc = check_dir(st, &h->dir, (P - BT_HDRENTS) / 16, pages, &last);
  if (rc != 0) return rc;
  btmpsetlast(st->pool, last);
  if (h->slotidx == -1) {
    st->lastpg = last;
    st->subrows = static_cast<int64_t>(h->dir.lastrows);
    return 0;
  }
  if (h->slotidx < 0 || h->slotidx > BT_CHAINSLOT) return HSTRACE(-1);
  const uint32_t dcap = (P - BT_DIRHDR) / 16;
  uint32_t cap = static_cast<uint32_t>(h->slotidx) + 1;
  auto **arr = static_cast<uint8_t **>(std::calloc(cap, sizeof(uint8_t *)));
  if (arr == nullptr) return HSTRACE(-4);
  if (st->dirpages != nullptr) {
    for (uint32_t i = 2; i < st->dircount; ++i) std::free(st->dirpages[i]);
    std::free(st->dirpages);
  }
  st->dirpages = arr;
  st->dircap = cap;
  st->dircount = 0;
  st->dirnos.clear();
  uint32_t lastread = 0;
  // Reads directory page `pgno` into the next place of the array, checked.
  auto read_one = [&](uint32_t pgno) -> hs_rc_t {
    if (pgno == 0 || pgno >= pages || st->dircount >= pages) {
      hslog("btloaddir: directory page %u outside the file's %llu pages\n", pgno, static_cast<unsigned long long>(pages));
      return HSTRACE(-1);
    }
    if (st->dircount == st->dircap) {
      auto **grown = static_cast<uint8_t **>(std::realloc(st->dirpages, (st->dircap + 50) * sizeof(uint8_t *)));
      if (grown == nullptr) return HSTRACE(-4);
      st->dirpages = grown;
      st->dircap += 50;
    }
    uint8_t *buf = st->dircount < 2 ? st->dirbuf[st->dircount] : page_alloc(P);
    if (buf == nullptr) return HSTRACE(-4);
    st->dirpages[st->dircount++] = buf;
    st->dirnos.push_back(pgno);
    if (btmpread(st->pool, buf, pgno) != 0) return HSTRACE(-5);
    hs_rc_t r = check_dir(st, reinterpret_cast<bt_dir_t *>(buf), dcap, pages, &last);
    if (r != 0) return r;
    lastread = pgno;
    return 0;
  };
  for (int32_t s = 0; s <= h->slotidx; ++s) {
    rc = read_one(h->slots[s]);
    if (rc != 0) return rc;
  }
  if (h->slotidx == BT_CHAINSLOT) {
    // The chain from slot 49's page: at most as many pages as the file holds, so a loop ends as damage.
    for (uint32_t next = reinterpret_cast<bt_dir_t *>(st->dirpages[st->dircount - 1])->next; next != 0;
         next = reinterpret_cast<bt_dir_t *>(st->dirpages[st->dircount - 1])->next) {
      rc = read_one(next);
      if (rc != 0) return rc;
    }
  }
  last = std::max(last, lastread);
  btmpsetlast(st->pool, last);
  st->lastpg = last;
  st->subrows = static_cast<int64_t>(reinterpret_cast<bt_dir_t *>(st->dirpages[st->dircount - 1])->lastrows);
  return 0;
}

hs_rc_t btpgcheck(const bt_state_t *st, const uint8_t *page, uint32_t pgno, uint32_t kinds) {
  const uint32_t P = st->pgsize, top = std::min(P, BT_MAXUPPER);
  const uint32_t num = bt_get32(page, BT_PG_NUM), fl = bt_get32(page, BT_PG_FLAGS);
  const uint32_t lower = bt_get16(page, BT_PG_LOWER), upper = bt_get16(page, BT_PG_UPPER);
  const uint32_t kind = fl & BT_PK_MASK;
  bool ok = num == pgno;
  if (ok) {
    if ((fl & BT_PF_USER) && (kinds & BT_CK_USER)) {
      ok = lower <= upper && upper <= top;
    } else if (kind == BT_PK_OVERFLOW && (kinds & BT_CK_OVERFLOW)) {
      ok = true;  // lower and upper are 0; the data fills the rest of the page
    } else if ((kind == BT_PK_INTERNAL && (kinds & BT_CK_INTERNAL)) || (kind == BT_PK_LEAF && (kinds & BT_CK_LEAF))) {
      // The offsets run from byte 20 to lower; the entries lie between upper and the end of the page.
      // A leaf entry has the tree's entry size; an internal one its 12-byte head and its key (or the 8-byte
      // overflow reference that stands for it).
      const uint32_t V = st->vallen, leafsize = (st->keylen + V + ((st->flags & BT_F_UNIQUE) ? 0 : V) + 3) & ~3u;
      ok = lower >= BT_PGHDR && (lower - BT_PGHDR) % 2 == 0 && lower <= upper && upper <= top;
      for (uint32_t o = BT_PGHDR; ok && o < lower; o += 2) {
        const uint32_t at = bt_get16(page, static_cast<int32_t>(o));
        if (at < upper || at % 2 != 0) {
          ok = false;
        } else if (kind == BT_PK_LEAF) {
          ok = static_cast<uint64_t>(at) + leafsize <= P;
        } else {
          ok = static_cast<uint64_t>(at) + 12 <= P;
          if (ok) {
            const uint64_t klen = (bt_get32(page, static_cast<int32_t>(at) + 8) & 2) ? 8 : bt_get32(page, static_cast<int32_t>(at));
            ok = at + 12 + klen <= P;
          }
        }
      }
    } else if (kinds & BT_CK_FREE) {
      ok = bt_get32(page, BT_PG_PREV) == 0;
    } else {
      ok = false;
    }
  }
  if (!ok) {
    hslog("btpgcheck: damaged page %u (number %u, flags 0x%x, lower %u, upper %u)\n", pgno, num, fl, lower, upper);
    return HSTRACE(-1);
  }
  return 0;
}
