// The B-tree page pool: page buffers over the tree's component file found through 128 hash chains and kept
// in least-recently-used order; pinned buffers stay, dirty buffers are written back only when that leaves no
// hole in the file, the sync writes in ascending page order, and a mapped pool hands out pages of a
// read-only image of the file.
#include "btmpool.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "btree.h"
#include "daidx.h"
#include "hslog.h"
#include "ixbehind.h"
#include "ixfile.h"

namespace {

bt_pbuf_t *bufof(uint8_t *page) { return reinterpret_cast<bt_pbuf_t *>(page - sizeof(bt_pbuf_t)); }

bt_pbuf_t *chain(bt_pool_t *p, uint32_t pgno) { return &p->hash[(pgno - 1u) % BT_MP_HASH]; }

void lru_unlink(bt_pbuf_t *b) {
  b->lprev->lnext = b->lnext;
  b->lnext->lprev = b->lprev;
  b->lprev = b->lnext = b;
}
void lru_tail(bt_pool_t *p, bt_pbuf_t *b) {
  b->lprev = p->lru.lprev;
  b->lnext = &p->lru;
  p->lru.lprev->lnext = b;
  p->lru.lprev = b;
}
void lru_head(bt_pool_t *p, bt_pbuf_t *b) {
  b->lnext = p->lru.lnext;
  b->lprev = &p->lru;
  p->lru.lnext->lprev = b;
  p->lru.lnext = b;
}
void hash_unlink(bt_pbuf_t *b) {
  b->hprev->hnext = b->hnext;
  b->hnext->hprev = b->hprev;
  b->hprev = b->hnext = b;
}
void hash_head(bt_pool_t *p, bt_pbuf_t *b) {
  bt_pbuf_t *h = chain(p, b->pgno);
  b->hnext = h->hnext;
  b->hprev = h;
  h->hnext->hprev = b;
  h->hnext = b;
}

bool mapped(const bt_pool_t *p) { return p->image != nullptr; }

// Takes the pool's grouped write in flight back (waiting for it) and waits for any other write of the
// writer: the buffers come back into the list first in line for reuse, in page order, clean when written,
// dirty again (and the written end as before) when the write failed, which stays noted for the next call
// that can report it.
void settle(bt_pool_t *p) {
  if (p->behind == nullptr) return;
  if (p->flight.empty()) {
    ixbhidle(p->behind);
    return;
  }
  const bool ok = ixbhtake(p->behind, IX_BH_POOL) == 0;
  for (size_t i = p->flight.size(); i-- > 0;) {
    bt_pbuf_t *b = p->flight[i];
    b->flags &= ~(BT_PB_FLIGHT | BT_PB_GATHER);
    if (!ok) b->flags |= BT_PB_DIRTY;
    if (b->lnext == b) lru_head(p, b);  // not used meanwhile (a page used is in the list again)
  }
  if (!ok) {
    hslog("btmpool: the write of pages %u to %u failed\n", p->flight.front()->pgno, p->flight.back()->pgno);
    p->highwr = p->flightlow;
    p->bhfailed = true;
  }
  p->flight.clear();
  p->flightpg.clear();
}

// Settles the write in flight before the file is used: 0, or -1 for a failure not reported yet.
hs_rc_t quiet(bt_pool_t *p) {
  settle(p);
  if (!p->bhfailed) return 0;
  p->bhfailed = false;
  return HSTRACE(-1);
}

// A buffer about to be used or changed: a write in flight that gathers its page comes back first.
void land(bt_pool_t *p, bt_pbuf_t *b) {
  if (b->flags & BT_PB_GATHER) settle(p);
}

int64_t file_size(const bt_pool_t *p) { return p->fd->psize != nullptr ? daixhsize(p->fd) : 0; }

// Writes `len` page bytes at page `pgno`'s offset: true when all were written.
bool put_bytes(bt_pool_t *p, const uint8_t *data, uint32_t pgno) {
  const int64_t off = static_cast<int64_t>(pgno) * p->pgsize;
  return ixfwrite(p->fd, data, static_cast<int32_t>(p->pgsize), off) == static_cast<int32_t>(p->pgsize);
}

// Writes a page as a buffer is written out: through the write hook for pages above 0, after filling any
// pages between the file's end and this page with zeros, so that the file never has a hole.
hs_rc_t write_page(bt_pool_t *p, const uint8_t *page, uint32_t pgno) {
  if (quiet(p) != 0) return -1;
  const int64_t P = p->pgsize;
  for (int64_t q = file_size(p) / P; q < pgno; ++q) {
    if (!put_bytes(p, p->zeros, static_cast<uint32_t>(q))) return HSTRACE(-1);
  }
  const uint8_t *data = page;
  if (p->wrhook != nullptr && pgno > 0 && p->wrhook(p->hookarg, pgno, page, &data) != 0) return HSTRACE(-1);
  if (!put_bytes(p, data, pgno)) return HSTRACE(-1);
  p->highwr = std::max(p->highwr, pgno);
  return 0;
}

hs_rc_t write_out(bt_pool_t *p, bt_pbuf_t *b) {
  hs_rc_t rc = write_page(p, b->page, b->pgno);
  if (rc != 0) return rc;  // the buffer stays dirty
  b->flags &= ~BT_PB_DIRTY;
  return 0;
}

constexpr size_t kGroupBytes = size_t{1} << 20;  // the most one grouped write takes

// Pages of a grouped write: the most that fit in kGroupBytes (at least one).
size_t group_pages(const bt_pool_t *p) { return std::max<size_t>(1, kGroupBytes / p->pgsize); }

// The buffer of page `pgno`, or null.
bt_pbuf_t *find(bt_pool_t *p, uint32_t pgno) {
  bt_pbuf_t *h = chain(p, pgno);
  for (bt_pbuf_t *b = h->hnext; b != h; b = b->hnext)
    if (b->pgno == pgno) return b;
  return nullptr;
}

// Writes the `n` buffers of consecutive pages from `bufs[0]` on in one write, through the write hook for pages
// above 0 and after filling the pages between the file's end and the first one with zeros, as write_page
// writes each. 0, with every buffer clean; -1 with every buffer still dirty.
hs_rc_t write_group(bt_pool_t *p, bt_pbuf_t *const *bufs, size_t n) {
  if (n == 1) return write_out(p, bufs[0]);
  if (quiet(p) != 0) return -1;
  const size_t P = p->pgsize;
  if (p->stage.size() < n * P) {
    try {
      p->stage.resize(group_pages(p) * P);
    } catch (...) {
      // Without room to gather, each page is written on its own.
      for (size_t i = 0; i < n; ++i)
        if (write_out(p, bufs[i]) != 0) return -1;
      return 0;
    }
  }
  const uint32_t first = bufs[0]->pgno;
  for (int64_t q = file_size(p) / static_cast<int64_t>(P); q < first; ++q) {
    if (!put_bytes(p, p->zeros, static_cast<uint32_t>(q))) return HSTRACE(-1);
  }
  uint8_t *at = p->stage.data();
  for (size_t i = 0; i < n; ++i, at += P) {
    const bt_pbuf_t *b = bufs[i];
    const uint8_t *data = b->page;
    if (p->wrhook != nullptr && b->pgno > 0 && p->wrhook(p->hookarg, b->pgno, b->page, &data) != 0) return HSTRACE(-1);
    std::memcpy(at, data, P);
  }
  const auto len = static_cast<int32_t>(n * P);
  if (ixfwrite(p->fd, p->stage.data(), len, static_cast<int64_t>(first) * static_cast<int64_t>(P)) != len)
    return HSTRACE(-1);
  for (size_t i = 0; i < n; ++i) bufs[i]->flags &= ~BT_PB_DIRTY;
  p->highwr = std::max(p->highwr, bufs[n - 1]->pgno);
  return 0;
}

// Hands the n buffers of consecutive pages from bufs[0] on to the writer as one write (the write before it
// came back first): the pages between the file's end and the first one are filled with zeros at once, the
// pages are converted into the staging area here or, without a converter, the leaves gathered there by the
// writer (pages above the leaves, which the tree keeps changing, are copied here), and the buffers stay out
// of reuse until the write comes back. 0 handed over; -1 when the write before failed (these pages stay
// dirty, those of the failed write are dirty again).
hs_rc_t write_behind(bt_pool_t *p, bt_pbuf_t *const *bufs, size_t n) {
  if (quiet(p) != 0) return -1;
  const size_t P = p->pgsize;
  try {
    if (p->stage.size() < group_pages(p) * P) p->stage.resize(group_pages(p) * P);
    p->flight.reserve(group_pages(p));
    p->flightpg.reserve(group_pages(p));
  } catch (...) {
    return write_group(p, bufs, n);
  }
  const uint32_t first = bufs[0]->pgno;
  for (int64_t q = file_size(p) / static_cast<int64_t>(P); q < first; ++q) {
    if (!put_bytes(p, p->zeros, static_cast<uint32_t>(q))) return HSTRACE(-1);
  }
  uint8_t *at = p->stage.data();
  bool gathered = false;
  for (size_t i = 0; i < n; ++i, at += P) {
    const bt_pbuf_t *b = bufs[i];
    if (p->wrhook == nullptr && b->pgno > 0 && (bt_get32(b->page, BT_PG_FLAGS) & BT_PK_MASK) == BT_PK_LEAF) {
      p->flightpg.push_back(b->page);
      gathered = true;
      continue;
    }
    p->flightpg.push_back(nullptr);
    const uint8_t *data = b->page;
    if (p->wrhook != nullptr && b->pgno > 0 && p->wrhook(p->hookarg, b->pgno, b->page, &data) != 0) {
      p->flightpg.clear();
      return HSTRACE(-1);
    }
    std::memcpy(at, data, P);
  }
  p->flightlow = p->highwr;
  for (size_t i = 0; i < n; ++i) {
    bt_pbuf_t *b = bufs[i];
    b->flags = (b->flags & ~BT_PB_DIRTY) | BT_PB_FLIGHT | (p->flightpg[i] != nullptr ? BT_PB_GATHER : 0);
    lru_unlink(b);
    p->flight.push_back(b);
  }
  p->highwr = std::max(p->highwr, bufs[n - 1]->pgno);
  ix_bhjob_t job;
  job.file = p->fd;
  job.data = p->stage.data();
  job.len = static_cast<int32_t>(n * P);
  job.off = static_cast<int64_t>(first) * static_cast<int64_t>(P);
  if (gathered) {
    job.pages = p->flightpg.data();
    job.npages = static_cast<uint32_t>(n);
    job.pgsize = p->pgsize;
  }
  ixbhput(p->behind, IX_BH_POOL, job);
  // The next grouped write fills the other staging area meanwhile.
  p->stage.swap(p->stage2);
  return 0;
}

// A grouped write of a pool that writes behind goes to the writer, else it is written here.
hs_rc_t write_run(bt_pool_t *p, bt_pbuf_t *const *bufs, size_t n) {
  return p->behind != nullptr && n > 1 ? write_behind(p, bufs, n) : write_group(p, bufs, n);
}

// Writes buffer b back: alone, or in a grouped pool with the dirty unpinned pages that follow it.
hs_rc_t write_back(bt_pool_t *p, bt_pbuf_t *b) {
  if (!p->grouped) return write_out(p, b);
  p->run.clear();
  const size_t most = group_pages(p);
  try {
    p->run.push_back(b);
    for (uint32_t n = b->pgno + 1; p->run.size() < most && n != BT_MP_NOPAGE; ++n) {
      // Pages made in order and used once lie in that order in the list: the next buffer there is tried
      // before the hash chain, whose walk over buffers used long ago misses the cache at every step.
      bt_pbuf_t *next = p->run.back()->lnext;
      bt_pbuf_t *c = next->pgno == n ? next : find(p, n);
      if (c == nullptr || (c->flags & (BT_PB_DIRTY | BT_PB_PINNED)) != BT_PB_DIRTY) break;
      p->run.push_back(c);
    }
  } catch (...) {
    return write_out(p, b);
  }
  return write_run(p, p->run.data(), p->run.size());
}

// Reads page `pgno` into `page` and runs the read hook for pages above 0: 0, -5 short, -1 converter.
hs_rc_t read_page(bt_pool_t *p, uint8_t *page, uint32_t pgno) {
  if (quiet(p) != 0) return -1;
  const int64_t off = static_cast<int64_t>(pgno) * p->pgsize;
  if (ixfread(p->fd, page, static_cast<int32_t>(p->pgsize), off) != static_cast<int32_t>(p->pgsize)) {
    return HSTRACE(-5);
  }
  if (p->rdhook != nullptr && pgno > 0 && p->rdhook(p->hookarg, pgno, page) != 0) return HSTRACE(-1);
  return 0;
}

bool is_writeahead_leaf(const bt_pool_t *p, const bt_pbuf_t *b) {
  return p->writeahead != 0 && b->pgno != BT_MP_NOPAGE && !(b->flags & (BT_PB_PINNED | BT_PB_FLIGHT)) &&
         (b->flags & BT_PB_DIRTY) &&
         (bt_get32(b->page, BT_PG_FLAGS) & BT_PK_MASK) == BT_PK_LEAF && b->pgno <= p->highwr + 1;
}

constexpr int kEarlyLook = 64;  // buffers the early-reuse pass looks at

// Takes a buffer for a page (unlinked from its chain and the list), or null.
bt_pbuf_t *get_buffer(bt_pool_t *p) {
  bt_pbuf_t *take = nullptr;
  // Early reuse: a clean unpinned buffer, or (write-ahead) an unpinned dirty leaf that may be written now,
  // among the oldest buffers only: a pool whose buffers are all dirty (a large build between two syncs)
  // would otherwise walk all of them for every new page. A pool of a tree opened for update (no option
  // 0x4) reuses only once it is full: its pages are clean after every sync and are read again by the next
  // change, so taking them back while there is room would read every page from the file again.
  const bool update = (p->options & BT_MP_NOEXTEND) == 0;
  if (p->options != 0 && (!update || p->inuse >= p->maxbuf)) {
    int looked = 0;
    for (bt_pbuf_t *b = p->lru.lnext; b != &p->lru && looked < kEarlyLook; b = b->lnext, ++looked) {
      if (!(b->flags & (BT_PB_DIRTY | BT_PB_PINNED | BT_PB_FLIGHT))) {
        take = b;
        break;
      }
      if (is_writeahead_leaf(p, b) && write_back(p, b) == 0) {
        if (!(b->flags & BT_PB_FLIGHT)) {
          take = b;
          break;
        }
        // The write went behind, b with it: the write before came back, its buffers first in the list.
        b = &p->lru;
      }
    }
  }
  if (take == nullptr && p->inuse < p->maxbuf) {
    void *raw = std::malloc(sizeof(bt_pbuf_t) + p->pgsize);
    if (raw != nullptr) {
      auto *b = new (raw) bt_pbuf_t;
      b->page = static_cast<uint8_t *>(raw) + sizeof(bt_pbuf_t);
      b->hnext = b->hprev = b->lnext = b->lprev = b;
      ++p->inuse;
      return b;
    }
  }
  // Eviction: oldest first; a buffer that cannot be written without a hole waits, and writing the pinned
  // page just past the written end lets the next pass take more.
  while (take == nullptr) {
    bool progress = false;
    for (bt_pbuf_t *b = p->lru.lnext; b != &p->lru && take == nullptr; b = b->lnext) {
      const bool free = b->pgno == BT_MP_NOPAGE;
      if (!(b->flags & (BT_PB_PINNED | BT_PB_FLIGHT))) {
        if (free || !(b->flags & BT_PB_DIRTY)) {
          take = b;
        } else if (b->pgno <= p->highwr + 1) {
          if (write_back(p, b) != 0) return nullptr;
          if (b->flags & BT_PB_FLIGHT) {
            // Gone behind with its write: the list is walked again from the buffers that came back.
            progress = true;
            break;
          }
          take = b;
        }
      } else if (b->pgno == p->highwr + 1 && (b->flags & BT_PB_DIRTY)) {
        if (write_out(p, b) != 0) return nullptr;
        progress = true;
      }
    }
    if (take == nullptr && !progress && !p->flight.empty()) {
      // Only buffers in flight could go: their write comes back first.
      if (quiet(p) != 0) return nullptr;
      progress = true;
    }
    if (take == nullptr && !progress) {
      HSTRACE(-1);
      return nullptr;
    }
  }
  hash_unlink(take);
  lru_unlink(take);
  take->flags = 0;
  take->pgno = BT_MP_NOPAGE;
  return take;
}

// Gives a buffer that holds no page back: first in line for reuse.
void give_back(bt_pool_t *p, bt_pbuf_t *b) {
  b->pgno = BT_MP_NOPAGE;
  b->flags = 0;
  b->hnext = b->hprev = b;
  lru_head(p, b);
}

}  // namespace

bt_pool_t *btmpopen(da_ixh_t *fd, uint32_t pgsize, uint32_t maxbuf, uint32_t options, uint32_t writeahead,
                    const da_ixmap_t *image) {
  auto *p = new (std::nothrow) bt_pool_t;
  if (p == nullptr) return nullptr;
  p->zeros = static_cast<uint8_t *>(std::calloc(1, pgsize));
  if (p->zeros == nullptr) {
    delete p;
    return nullptr;
  }
  p->lru.lnext = p->lru.lprev = &p->lru;
  for (bt_pbuf_t &h : p->hash) h.hnext = h.hprev = &h;
  p->fd = fd;
  p->pgsize = pgsize;
  p->maxbuf = maxbuf;
  p->options = options;
  p->writeahead = writeahead;
  p->image = image;
  if (image != nullptr && pgsize > 0) {
    // One mark a page of the image, made whole here: worker views share this record and mark pages while
    // others read it, so it must never be resized after the pool is opened.
    try {
      p->imgchecked.assign(static_cast<size_t>(image->len / static_cast<int64_t>(pgsize)), 0);
    } catch (const std::bad_alloc &) {
      std::free(p->zeros);
      delete p;
      return nullptr;
    }
  }
  return p;
}

void btmpchecker(bt_pool_t *p, bt_ckhook_t ck, void *arg) {
  p->ckhook = ck;
  p->ckarg = arg;
}

void btmpfilter(bt_pool_t *p, bt_rdhook_t rd, bt_wrhook_t wr, void *arg) {
  p->rdhook = rd;
  p->wrhook = wr;
  p->hookarg = arg;
}

uint8_t *btmpnew(bt_pool_t *p, uint32_t *pgno) {
  if (mapped(p) || p->pgcount == BT_MP_NOPAGE) {
    HSTRACE(-1);
    return nullptr;
  }
  bt_pbuf_t *b = get_buffer(p);
  if (b == nullptr) return nullptr;
  const uint32_t n = p->pgcount;
  std::memset(b->page, 0, p->pgsize);
  // A lazily extending pool writes nothing now: the page is dirty, so it is written before its buffer is
  // reused, and the write-back's ascending order keeps the file free of holes.
  const bool lazy = p->lazyext && !(p->options & BT_MP_NOEXTEND);
  // The file's size is read only once no write is in flight.
  if (!lazy && !(p->options & BT_MP_NOEXTEND) && quiet(p) != 0) {
    give_back(p, b);
    return nullptr;
  }
  if (!lazy && !(p->options & BT_MP_NOEXTEND) && file_size(p) < (static_cast<int64_t>(n) + 1) * p->pgsize) {
    // The file reaches the new page at once: it is written as zeros (its content follows at write-back).
    if (write_page(p, p->zeros, n) != 0) {
      hslog("btmpnew: the file could not be extended for page %u (rc=%d)\n", n, -6);
      give_back(p, b);
      HSTRACE(-6);
      return nullptr;
    }
  }
  ++p->pgcount;
  b->pgno = n;
  b->flags = lazy ? BT_PB_PINNED | BT_PB_DIRTY : BT_PB_PINNED;
  hash_head(p, b);
  lru_tail(p, b);
  *pgno = n;
  return b->page;
}

uint8_t *btmpget(bt_pool_t *p, uint32_t pgno, uint32_t flags) {
  const int64_t P = p->pgsize;
  if (mapped(p)) {
    // Only a page wholly inside the image: touching a mapping past the file's end would end the process.
    if ((static_cast<int64_t>(pgno) + 1) * P > p->image->len) {
      HSTRACE(-1);
      return nullptr;
    }
    const uint8_t *pg = p->image->addr + static_cast<int64_t>(pgno) * P;
    if (p->ckhook != nullptr) {
      // Marks are read and written atomically: views on several threads share one record. Two threads may
      // both check a page not yet marked; the check only reads the page, so that costs time, not truth.
      std::vector<uint8_t> &seen = p->memo != nullptr ? *p->memo : p->imgchecked;
      if (pgno >= seen.size()) {
        if (p->ckhook(p->ckarg, pgno, pg) != 0) return nullptr;
      } else {
        std::atomic_ref<uint8_t> mark(seen[pgno]);
        if (mark.load(std::memory_order_acquire) == 0) {
          if (p->ckhook(p->ckarg, pgno, pg) != 0) return nullptr;
          mark.store(1, std::memory_order_release);
        }
      }
    }
    return const_cast<uint8_t *>(pg);
  }
  bt_pbuf_t *h = chain(p, pgno);
  for (bt_pbuf_t *b = h->hnext; b != h; b = b->hnext) {
    if (b->pgno != pgno) continue;
    if (b->flags & BT_PB_GATHER) {
      // A page the writer reads for the write in flight: the write comes back first (a failed one fails
      // this call).
      if (quiet(p) != 0) return nullptr;
    }
    if (b->flags & BT_PB_STALE) {
      b->flags &= ~BT_PB_STALE;
      if (read_page(p, b->page, pgno) != 0 || (p->ckhook != nullptr && p->ckhook(p->ckarg, pgno, b->page) != 0)) {
        hslog("btmpget: page %u could not be read again (rc=%d)\n", pgno, -5);
        hash_unlink(b);
        lru_unlink(b);
        give_back(p, b);
        return nullptr;
      }
    }
    lru_unlink(b);
    lru_tail(p, b);
    b->flags |= BT_PB_PINNED;
    return b->page;
  }
  if (pgno >= p->pgcount) {
    HSTRACE(-1);
    return nullptr;
  }
  bt_pbuf_t *b = get_buffer(p);
  if (b == nullptr) return nullptr;
  if (!(flags & BT_MP_NOREAD)) {
    if (read_page(p, b->page, pgno) != 0 || (p->ckhook != nullptr && p->ckhook(p->ckarg, pgno, b->page) != 0)) {
      hslog("btmpget: page %u could not be read (rc=%d)\n", pgno, -5);
      give_back(p, b);
      return nullptr;
    }
  } else {
    std::memset(b->page, 0, p->pgsize);
  }
  b->pgno = pgno;
  b->flags = BT_PB_PINNED;
  hash_head(p, b);
  lru_tail(p, b);
  return b->page;
}

void btmpput(bt_pool_t *p, uint8_t *page, uint32_t dirty) {
  if (mapped(p) || page == nullptr) return;
  bt_pbuf_t *b = bufof(page);
  land(p, b);
  b->flags &= ~BT_PB_PINNED;
  if (dirty & 1) b->flags |= BT_PB_DIRTY;
}

void btmppin(bt_pool_t *p, uint8_t *page) {
  if (mapped(p) || page == nullptr) return;
  land(p, bufof(page));
  bufof(page)->flags |= BT_PB_PINNED;
}

void btmpdirty(bt_pool_t *p, uint8_t *page) {
  if (mapped(p) || page == nullptr) return;
  land(p, bufof(page));
  bufof(page)->flags |= BT_PB_DIRTY;
}

void btmpdiscard(bt_pool_t *p, uint8_t *page) {
  if (mapped(p) || page == nullptr) return;
  bt_pbuf_t *b = bufof(page);
  if (b->flags & BT_PB_FLIGHT) settle(p);
  hash_unlink(b);
  lru_unlink(b);
  give_back(p, b);
}

void btmpunpinall(bt_pool_t *p) {
  settle(p);
  for (bt_pbuf_t *b = p->lru.lnext; b != &p->lru; b = b->lnext) b->flags &= ~BT_PB_PINNED;
}

void btmpstale(bt_pool_t *p) {
  settle(p);
  for (bt_pbuf_t *b = p->lru.lnext; b != &p->lru; b = b->lnext) {
    if (b->pgno != BT_MP_NOPAGE && !(b->flags & BT_PB_DIRTY)) b->flags |= BT_PB_STALE;
  }
}

hs_rc_t btmpsync(bt_pool_t *p) {
  if (mapped(p)) {
    hslog("btmpsync: a mapped pool cannot be written\n");
    return HSTRACE(-1);
  }
  if (quiet(p) != 0) {
    hslog("btmpsync: a write of the pool's pages failed\n");
    return -1;
  }
  // Every dirty buffer, lowest page first (pages already written lie below the next one, so no hole
  // appears).
  p->dirty.clear();
  for (bt_pbuf_t *b = p->lru.lnext; b != &p->lru; b = b->lnext) {
    if ((b->flags & BT_PB_DIRTY) && b->pgno != BT_MP_NOPAGE) p->dirty.push_back(b);
  }
  std::sort(p->dirty.begin(), p->dirty.end(), [](const bt_pbuf_t *a, const bt_pbuf_t *b) { return a->pgno < b->pgno; });
  // A grouped pool writes each run of consecutive pages at once.
  const size_t most = p->grouped ? group_pages(p) : 1;
  for (size_t i = 0; i < p->dirty.size();) {
    size_t n = 1;
    while (n < most && i + n < p->dirty.size() && p->dirty[i + n]->pgno == p->dirty[i]->pgno + n) ++n;
    if (write_run(p, p->dirty.data() + i, n) != 0) {
      hslog("btmpsync: page %u could not be written\n", p->dirty[i]->pgno);
      return HSTRACE(-1);
    }
    i += n;
  }
  // Behind writes: the last one has come back whole before the sync answers.
  if (quiet(p) != 0) {
    hslog("btmpsync: a write of the pool's pages failed\n");
    return -1;
  }
  return 0;
}

hs_rc_t btmpread(bt_pool_t *p, uint8_t *buf, uint32_t pgno) {
  const int64_t P = p->pgsize;
  if (mapped(p)) {
    if ((static_cast<int64_t>(pgno) + 1) * P > p->image->len) return HSTRACE(-5);
    std::memcpy(buf, p->image->addr + static_cast<int64_t>(pgno) * P, static_cast<size_t>(P));
    return 0;
  }
  return read_page(p, buf, pgno);
}

hs_rc_t btmpwrite(bt_pool_t *p, const uint8_t *buf, uint32_t pgno) {
  if (mapped(p)) return HSTRACE(-1);
  return write_page(p, buf, pgno);
}

int64_t btmpappend(bt_pool_t *p, const uint8_t *buf) {
  if (mapped(p) || p->pgcount == BT_MP_NOPAGE) return HSTRACE(-1);
  const uint32_t n = p->pgcount;
  if (write_page(p, buf, n) != 0) return -1;
  ++p->pgcount;
  return n;
}

uint32_t btmplastpg(const bt_pool_t *p) { return p->pgcount - 1; }
uint32_t btmphighwr(const bt_pool_t *p) { return p->highwr; }

void btmpsetlast(bt_pool_t *p, uint32_t n) {
  settle(p);
  p->highwr = n;
  p->pgcount = n == 0 ? 0 : n + 1;
}

void btmpshrink(bt_pool_t *p, uint32_t n) {
  settle(p);
  p->pgcount = n > p->pgcount ? 0 : p->pgcount - n;
}

void btmpsetmax(bt_pool_t *p, uint32_t n) { p->maxbuf = n; }

void btmplazyext(bt_pool_t *p, bool on) {
  if (p != nullptr) p->lazyext = on;
}

void btmpgroup(bt_pool_t *p, bool on) {
  if (p != nullptr) p->grouped = on;
}

void btmpbehind(bt_pool_t *p, ix_behind_t *w) {
  if (p == nullptr || p->behind == w) return;
  settle(p);
  p->behind = mapped(p) ? nullptr : w;
}

hs_rc_t btmpquiet(bt_pool_t *p) { return p != nullptr ? quiet(p) : 0; }

void btmpidle(bt_pool_t *p) {
  if (p != nullptr) settle(p);
}

void btmpclose(bt_pool_t *p) {
  if (p == nullptr) return;
  settle(p);
  for (bt_pbuf_t *b = p->lru.lnext; b != &p->lru;) {
    bt_pbuf_t *next = b->lnext;
    b->~bt_pbuf_t();
    std::free(b);
    b = next;
  }
  std::free(p->zeros);
  delete p;
}
