// The string pool: its header record and page records in the metadata file, the two allocators (append to the
// last page, best fit over all pages), the flush that keeps failed pages changed, and the replacement of one
// string directly on disk. Every page read from disk has its free list checked before it is walked.
#include "dastrpool.h"

#include <cstring>
#include <new>

#include "dapub.h"
#include "hserrtxt.h"
#include "hslog.h"

namespace {

constexpr hs_rc_t RC_BADARG = hs_rc(0x80000220);
constexpr int32_t MAX_PAGES = 1 << 19;   // page numbers stay clear of the handle -1
constexpr int32_t MAX_PAGEREC = 1 << 16;

hs_rc_t damaged(int line) {
  hslog("Assertion failed: %s/%d\n", "sda/src/dastrpool", line);
  return HSTRACE(DA_RC_INTERNAL);
}
#define DAMAGED() damaged(__LINE__)

int32_t get(const uint8_t *p, int field) { return int32_t(dale_get32(p + field)); }
void put(uint8_t *p, int field, int32_t v) { dale_put32(p + field, uint32_t(v)); }
int32_t round8(int32_t n) { return (n + 7) & ~7; }

int64_t slot_off(const std::vector<uint8_t> &h, int32_t i) {
  return int64_t(dale_get64(h.data() + SPH_OFFSETS + 8 * size_t(i)));
}
void set_slot(std::vector<uint8_t> &h, int32_t i, int64_t off) {
  dale_put64(h.data() + SPH_OFFSETS + 8 * size_t(i), uint64_t(off));
}

hs_rc_t rd(da_fd_t *mdf, void *buf, int32_t len, int64_t off) {
  int32_t got = 0;
  hs_rc_t rc = mdf->ops.read(mdf, buf, len, off, &got);
  if (rc < 0) return HSTRACE(rc);
  return got == len ? 0 : HSTRACE(DA_RC_SHORTREC);
}

hs_rc_t wr(da_fd_t *mdf, const void *buf, int32_t len, int64_t *off) {
  hs_rc_t rc = mdf->ops.write(mdf, buf, len, off);
  return rc < 0 ? HSTRACE(rc) : 0;
}

// ---- pages -------------------------------------------------------------------------------------------------
// A free chunk starts with {offset of the next chunk or -1, size}; chunks are kept in ascending order.
int32_t chunk_next(const uint8_t *pg, int32_t off) { return get(pg + SPP_DATA, off); }
int32_t chunk_size(const uint8_t *pg, int32_t off) { return get(pg + SPP_DATA, off + 4); }
void chunk_set(uint8_t *pg, int32_t off, int32_t next, int32_t size) {
  put(pg + SPP_DATA, off, next);
  put(pg + SPP_DATA, off + 4, size);
}
// The link that points at a chunk: the page's first-free field, or the previous chunk's next word.
void link_set(uint8_t *pg, int32_t prev, int32_t to) {
  if (prev < 0) put(pg, SPP_FIRST, to);
  else put(pg + SPP_DATA, prev, to);
}

// A page read from disk: its free count and free list must lie inside the data area, in ascending order.
hs_rc_t check_page(uint8_t *pg, int32_t pgsize) {
  const int32_t nfree = get(pg, SPP_FREE);
  if (nfree < 0 || nfree > pgsize) return DAMAGED();
  int32_t end = 0;
  for (int32_t off = get(pg, SPP_FIRST); off != -1; off = chunk_next(pg, off)) {
    if (off < end || off > pgsize - 8) return DAMAGED();
    const int32_t size = chunk_size(pg, off);
    if (size < 8 || size > pgsize - off) return DAMAGED();
    end = off + size;
  }
  put(pg, SPP_FLAGS, get(pg, SPP_FLAGS) & ~int32_t(DA_STRPG_CHANGED));
  return 0;
}

// A new page holding n bytes at offset 0.
void page_init(uint8_t *pg, int32_t pgrec, int32_t pgsize, int32_t n) {
  std::memset(pg, 0, size_t(pgrec));
  put(pg, SPP_FLAGS, DA_STRPG_TAIL);
  if (pgsize - n >= 8) {
    put(pg, SPP_FREE, pgsize - n);
    put(pg, SPP_FIRST, n);
    chunk_set(pg, n, -1, pgsize - n);
  } else {
    put(pg, SPP_FREE, 0);
    put(pg, SPP_FIRST, -1);
  }
}

// Best fit in one page: the chunk exceeding n by the least, below `*bestdiff`. Returns true when the page
// holds a better chunk than the ones seen before; the search may stop once *bestdiff is below 8.
bool best_in_page(const uint8_t *pg, int32_t n, int32_t *bestdiff, int32_t *bestoff, int32_t *bestprev) {
  if (get(pg, SPP_FREE) < n) return false;
  bool found = false;
  int32_t prev = -1;
  for (int32_t off = get(pg, SPP_FIRST); off != -1; prev = off, off = chunk_next(pg, off)) {
    const int32_t d = chunk_size(pg, off) - n;
    if (d >= 0 && d < *bestdiff) {
      *bestdiff = d;
      *bestoff = off;
      *bestprev = prev;
      found = true;
      if (d < 8) break;
    }
  }
  return found;
}

// Takes n bytes at the start of the chunk at `off` (linked from `prev`); the rest keeps the chunk's place.
hs_rc_t carve(uint8_t *pg, int32_t prev, int32_t off, int32_t n) {
  const int32_t size = chunk_size(pg, off), next = chunk_next(pg, off);
  const int32_t rest = size - n;
  if (rest == 0) {
    link_set(pg, prev, next);
  } else {
    if (rest < 8) return DAMAGED();
    chunk_set(pg, off + n, next, rest);
    link_set(pg, prev, off + n);
  }
  const int32_t nfree = get(pg, SPP_FREE) - n;
  put(pg, SPP_FREE, nfree);
  if (nfree < 8) put(pg, SPP_FIRST, -1);
  return 0;
}

// Whether the o bytes at `off` meet a free chunk (a handle of a freed string, or a damaged one).
bool overlaps_free(const uint8_t *pg, int32_t off, int32_t o) {
  for (int32_t c = get(pg, SPP_FIRST); c != -1 && c < off + o; c = chunk_next(pg, c))
    if (c + chunk_size(pg, c) > off) return true;
  return false;
}

// Gives the o bytes at `off` back to the page's free list, joining adjacent free chunks. A range that overlaps
// a free chunk (a string freed twice, a damaged handle) is refused before anything changes.
hs_rc_t give_back(uint8_t *pg, int32_t pgsize, int32_t off, int32_t o) {
  if (off < 0 || o < 8 || off > pgsize - o) return DAMAGED();
  int32_t prev = -1, cur = get(pg, SPP_FIRST);
  while (cur != -1 && cur < off) {
    prev = cur;
    cur = chunk_next(pg, cur);
  }
  if (prev >= 0 && prev + chunk_size(pg, prev) > off) return DAMAGED();
  if (cur != -1 && off + o > cur) return DAMAGED();
  int32_t start = off, size = o, next = cur;
  if (cur != -1 && off + o == cur) {  // joins the chunk that starts where it ends
    size += chunk_size(pg, cur);
    next = chunk_next(pg, cur);
  }
  if (prev >= 0 && prev + chunk_size(pg, prev) == off) {  // joins the chunk that ends where it begins
    chunk_set(pg, prev, next, chunk_size(pg, prev) + size);
  } else {
    chunk_set(pg, start, next, size);
    link_set(pg, prev, start);
  }
  put(pg, SPP_FREE, get(pg, SPP_FREE) + o);
  put(pg, SPP_FLAGS, get(pg, SPP_FLAGS) & ~int32_t(DA_STRPG_TAIL));
  return 0;
}

// ---- the header ---------------------------------------------------------------------------------------------
hs_rc_t read_header(da_fd_t *mdf, int64_t off, std::vector<uint8_t> *h) {
  if (off < 0) return DAMAGED();
  uint8_t pfx[8];
  hs_rc_t rc = rd(mdf, pfx, 8, off);
  if (rc != 0) return rc;
  const int32_t len = get(pfx, SPH_LENGTH);
  if (len < DA_STRP_HDRFIX || len > DA_STRP_HDRFIX + 8 * MAX_PAGES) return HSTRACE(DA_RC_SHORTREC);
  try {
    h->assign(size_t(len), 0);
  } catch (const std::bad_alloc &) {
    return HSTRACE(DA_RC_NOMEM);
  }
  if ((rc = rd(mdf, h->data(), len, off)) != 0) return rc;
  const uint8_t *p = h->data();
  const int32_t version = int32_t(dale_get32(p + SPH_WORD) & 0xffff);
  const int32_t npages = get(p, SPH_PAGES), nslots = get(p, SPH_SLOTS);
  const int32_t pgsize = get(p, SPH_PAGESIZE), pgrec = get(p, SPH_PAGEREC);
  if (version <= 1 && (npages > 1 || pgsize >= 4097)) {
    hslog("dastrpool:ReadHeader: Old STR Pool Version: %d\n", version);
    return HSTRACE(DA_RC_STRPOLD);
  }
  if (nslots < 0 || nslots > MAX_PAGES || len != DA_STRP_HDRFIX + 8 * nslots) return HSTRACE(DA_RC_SHORTREC);
  if (npages < 0 || npages > nslots || pgsize < 8 || pgsize > DA_STRP_PAGESIZE || pgrec < pgsize + SPP_DATA ||
      pgrec > MAX_PAGEREC)
    return DAMAGED();
  for (int32_t i = 0; i < npages; ++i)
    if (slot_off(*h, i) < 0) return DAMAGED();
  return 0;
}

// Room for a new page: a full page table is doubled and the header written as a new record, whose offset the
// owner learns through the relocation callback. When the write or the callback fails the pool keeps its old
// header and offset, so it stays as usable as before.
hs_rc_t grow_slots(da_fd_t *mdf, std::vector<uint8_t> &h, int64_t *hdroff, da_strpreloc_t reloc, void *context,
                   uint8_t *flags) {
  const int32_t nslots = get(h.data(), SPH_SLOTS);
  if (get(h.data(), SPH_PAGES) < nslots) return 0;
  if (nslots >= MAX_PAGES) return HSTRACE(DA_RC_NOMEM);
  const int32_t slots2 = nslots < 1 ? DA_STRP_SLOTS : 2 * nslots;
  std::vector<uint8_t> h2;
  try {
    h2.assign(size_t(DA_STRP_HDRFIX + 8 * slots2), 0);
  } catch (const std::bad_alloc &) {
    return HSTRACE(DA_RC_NOMEM);
  }
  std::memcpy(h2.data(), h.data(), h.size());
  for (int32_t i = nslots; i < slots2; ++i) set_slot(h2, i, -1);
  put(h2.data(), SPH_SLOTS, slots2);
  put(h2.data(), SPH_LENGTH, int32_t(h2.size()));
  int64_t off = -1;
  hs_rc_t rc = wr(mdf, h2.data(), int32_t(h2.size()), &off);
  if (rc != 0) return rc;
  if (reloc != nullptr && (rc = reloc(context, off)) != 0) return rc;
  h.swap(h2);
  *hdroff = off;
  *flags |= DA_STRP_CHANGED;
  return 0;
}

// Writes the new page `pg` (already made for n bytes) as a new record into the next slot and counts it.
hs_rc_t append_page(da_fd_t *mdf, std::vector<uint8_t> &h, const uint8_t *pg, int32_t pgrec) {
  int64_t off = -1;
  hs_rc_t rc = wr(mdf, pg, pgrec, &off);
  if (rc != 0) return rc;
  const int32_t npages = get(h.data(), SPH_PAGES);
  set_slot(h, npages, off);
  put(h.data(), SPH_PAGES, npages + 1);
  return 0;
}

// A page record rewritten at its slot's offset, its change bit clear on disk. One failed write is tried again
// at once.
hs_rc_t write_page(da_fd_t *mdf, const std::vector<uint8_t> &h, int32_t i, uint8_t *pg, int32_t pgrec) {
  put(pg, SPP_FLAGS, get(pg, SPP_FLAGS) & ~int32_t(DA_STRPG_CHANGED));
  int64_t off = slot_off(h, i);
  hs_rc_t rc = wr(mdf, pg, pgrec, &off);
  if (rc != 0) {
    off = slot_off(h, i);
    rc = wr(mdf, pg, pgrec, &off);
  }
  return rc;
}

hs_rc_t write_header(da_fd_t *mdf, const std::vector<uint8_t> &h, int64_t hdroff) {
  int64_t off = hdroff;
  hs_rc_t rc = wr(mdf, h.data(), int32_t(h.size()), &off);
  if (rc != 0) {
    off = hdroff;
    rc = wr(mdf, h.data(), int32_t(h.size()), &off);
  }
  return rc;
}

hs_rc_t check_len(const da_strpool_t *pool, int32_t len) {
  return len < 1 || len > pool->pagesize() ? HSTRACE(RC_BADARG) : 0;
}

uint8_t *page_at(da_strpool_t *pool, int32_t i) { return pool->pages.data() + size_t(i) * size_t(pool->stride()); }

void mark(da_strpool_t *pool, uint8_t *pg) {
  put(pg, SPP_FLAGS, get(pg, SPP_FLAGS) | int32_t(DA_STRPG_CHANGED));
  pool->flags |= DA_STRP_CHANGED;
}

// A new page in a loaded pool holding n bytes at offset 0.
hs_rc_t new_page(da_strpool_t *pool, int32_t n, int32_t *handle, uint8_t **addr) {
  hs_rc_t rc = grow_slots(pool->mdf, pool->header, &pool->hdroff, pool->reloc, pool->context, &pool->flags);
  if (rc != 0) return rc;
  const int32_t i = pool->npages(), pgrec = pool->stride();
  try {
    pool->pages.resize(size_t(i + 1) * size_t(pgrec));
  } catch (const std::bad_alloc &) {
    return HSTRACE(DA_RC_NOMEM);
  }
  uint8_t *pg = page_at(pool, i);
  page_init(pg, pgrec, pool->pagesize(), n);
  if ((rc = append_page(pool->mdf, pool->header, pg, pgrec)) != 0) {
    pool->pages.resize(size_t(i) * size_t(pgrec));
    return rc;
  }
  mark(pool, pg);
  *handle = i << 12;
  *addr = pg + SPP_DATA;
  return 0;
}

}  // namespace

int32_t da_strpool_t::npages() const { return get(header.data(), SPH_PAGES); }
int32_t da_strpool_t::stride() const { return get(header.data(), SPH_PAGEREC); }
int32_t da_strpool_t::pagesize() const { return get(header.data(), SPH_PAGESIZE); }

hs_rc_t dastrpnew(da_fd_t *mdf, da_strpreloc_t reloc, void *context, da_strpool_t **out) {
  *out = nullptr;
  da_strpool_t *p = new (std::nothrow) da_strpool_t;
  if (p == nullptr) return HSTRACE(DA_RC_NOMEM);
  try {
    p->header.assign(size_t(DA_STRP_HDRFIX + 8 * DA_STRP_SLOTS), 0);
  } catch (const std::bad_alloc &) {
    delete p;
    return HSTRACE(DA_RC_NOMEM);
  }
  uint8_t *h = p->header.data();
  dale_put32(h + SPH_WORD, DA_STRP_WORD);
  put(h, SPH_LENGTH, int32_t(p->header.size()));
  put(h, SPH_PAGEREC, DA_STRP_PAGEREC);
  put(h, SPH_PAGESIZE, DA_STRP_PAGESIZE);
  put(h, SPH_SLOTS, DA_STRP_SLOTS);
  for (int32_t i = 0; i < DA_STRP_SLOTS; ++i) set_slot(p->header, i, -1);
  p->mdf = mdf;
  p->reloc = reloc;
  p->context = context;
  hs_rc_t rc = wr(mdf, h, int32_t(p->header.size()), &p->hdroff);
  if (rc != 0) {
    delete p;
    return rc;
  }
  *out = p;
  return 0;
}

hs_rc_t dastrpopen(da_fd_t *mdf, int64_t hdroff, da_strpreloc_t reloc, void *context, da_strpool_t **out) {
  *out = nullptr;
  da_strpool_t *p = new (std::nothrow) da_strpool_t;
  if (p == nullptr) return HSTRACE(DA_RC_NOMEM);
  p->mdf = mdf;
  p->hdroff = hdroff;
  p->reloc = reloc;
  p->context = context;
  hs_rc_t rc = read_header(mdf, hdroff, &p->header);
  // Every page is a record of its own in the file: a count of pages the file cannot hold is damage, and would
  // size the page images.
  if (rc == 0 && mdf->psize != nullptr && int64_t(p->npages()) * p->stride() > *mdf->psize) rc = DAMAGED();
  if (rc == 0) {
    try {
      p->pages.assign(size_t(p->npages()) * size_t(p->stride()), 0);
    } catch (const std::bad_alloc &) {
      rc = HSTRACE(DA_RC_NOMEM);
    }
  }
  for (int32_t i = 0; rc == 0 && i < p->npages(); ++i) {
    uint8_t *pg = page_at(p, i);
    rc = rd(mdf, pg, p->stride(), slot_off(p->header, i));
    if (rc == 0) rc = check_page(pg, p->pagesize());
  }
  if (rc != 0) {
    delete p;
    return rc;
  }
  *out = p;
  return 0;
}

hs_rc_t dastrpalloc(da_strpool_t *pool, int32_t len, int32_t *handle, uint8_t **addr) {
  hs_rc_t rc = check_len(pool, len);
  if (rc != 0) return rc;
  const int32_t n = round8(len);
  const int32_t last = pool->npages() - 1;
  if (last >= 0) {
    uint8_t *pg = page_at(pool, last);
    const int32_t first = get(pg, SPP_FIRST);
    // The end of the last page, when its first free chunk can hold the string (a page whose strings were
    // freed may have a small first chunk: then a new page is taken rather than writing over its strings).
    if (get(pg, SPP_FREE) >= n && first != -1 && chunk_size(pg, first) >= n) {
      if ((rc = carve(pg, -1, first, n)) != 0) return rc;
      mark(pool, pg);
      *handle = (last << 12) | first;
      *addr = pg + SPP_DATA + first;
      return 0;
    }
  }
  return new_page(pool, n, handle, addr);
}

hs_rc_t dastrpput(da_strpool_t *pool, int32_t len, int32_t *handle, uint8_t **addr) {
  hs_rc_t rc = check_len(pool, len);
  if (rc != 0) return rc;
  const int32_t n = round8(len);
  int32_t diff = pool->pagesize(), best = -1, prev = -1, page = -1;
  for (int32_t i = 0; i < pool->npages() && diff >= 8; ++i)
    if (best_in_page(page_at(pool, i), n, &diff, &best, &prev)) page = i;
  if (page < 0) return new_page(pool, n, handle, addr);
  uint8_t *pg = page_at(pool, page);
  if ((rc = carve(pg, prev, best, n)) != 0) return rc;
  mark(pool, pg);
  *handle = (page << 12) | best;
  *addr = pg + SPP_DATA + best;
  return 0;
}

hs_rc_t daflstrp(da_strpool_t *pool) {
  if (pool == nullptr || !(pool->flags & DA_STRP_CHANGED)) return 0;
  hs_rc_t pagerc = 0;
  for (int32_t i = 0; i < pool->npages(); ++i) {
    uint8_t *pg = page_at(pool, i);
    if (!(get(pg, SPP_FLAGS) & int32_t(DA_STRPG_CHANGED))) continue;
    hs_rc_t rc = write_page(pool->mdf, pool->header, i, pg, pool->stride());
    if (rc != 0) {
      // The page keeps its text and its change bit: the next flush writes it again.
      put(pg, SPP_FLAGS, get(pg, SPP_FLAGS) | int32_t(DA_STRPG_CHANGED));
      pagerc = rc;
    }
  }
  hs_rc_t hdrrc = write_header(pool->mdf, pool->header, pool->hdroff);
  if (hdrrc == 0 && pagerc == 0) pool->flags &= uint8_t(~DA_STRP_CHANGED);
  return hdrrc != 0 ? hdrrc : pagerc;
}

hs_rc_t dafrstrp(da_strpool_t *pool) {
  if (pool == nullptr) return 0;
  hs_rc_t rc = daflstrp(pool);
  if (rc != 0) hslog("dafrstrp: String pool flush failed: Reason=%s\n", hserrtxt(rc));
  delete pool;
  return rc;
}

hs_rc_t dastrpaddr(da_strpool_t *pool, int32_t handle, int32_t len, uint8_t **addr) {
  *addr = nullptr;
  if (handle == DA_STRP_NONE && len == 0) return 0;
  const uint32_t h = uint32_t(handle);
  const int32_t page = int32_t(h >> 12), off = int32_t(h & 0xfff);
  if (len < 0 || page >= pool->npages() || len > pool->pagesize() - off) return DAMAGED();
  *addr = page_at(pool, page) + SPP_DATA + off;
  return 0;
}

hs_rc_t dastrpfree(da_strpool_t *pool, int32_t handle, int32_t len) {
  if (len == 0) return 0;
  const uint32_t h = uint32_t(handle);
  const int32_t page = int32_t(h >> 12), off = int32_t(h & 0xfff);
  // The handle and length may come from disk: the page must exist, and the page's free list is checked
  // before it is walked.
  if (len < 0 || handle == DA_STRP_NONE || page >= pool->npages() || round8(len) > pool->pagesize())
    return damaged(259);
  uint8_t *pg = page_at(pool, page);
  const int32_t pgsize = pool->pagesize();
  for (int32_t c = get(pg, SPP_FIRST), end = 0; c != -1; c = chunk_next(pg, c)) {
    if (c < end || c > pgsize - 8 || chunk_size(pg, c) < 8 || chunk_size(pg, c) > pgsize - c) return damaged(259);
    end = c + chunk_size(pg, c);
  }
  hs_rc_t rc = give_back(pg, pgsize, off, round8(len));
  if (rc != 0) return rc;
  mark(pool, pg);
  return 0;
}

hs_rc_t dastrpdup(const da_strpool_t *pool, da_strpool_t **out) {
  *out = nullptr;
  da_strpool_t *p = new (std::nothrow) da_strpool_t;
  if (p == nullptr) return HSTRACE(DA_RC_NOMEM);
  try {
    p->header = pool->header;
    p->pages = pool->pages;
  } catch (const std::bad_alloc &) {
    delete p;
    return HSTRACE(DA_RC_NOMEM);
  }
  p->hdroff = pool->hdroff;
  p->mdf = pool->mdf;
  p->reloc = pool->reloc;
  p->context = pool->context;
  p->flags = pool->flags;
  *out = p;
  return 0;
}

hs_rc_t dastrprepl(da_strpool_t *pool, int32_t oldhandle, int32_t oldlen, const void *text, int32_t len,
                   int32_t *newhandle) {
  if (pool->flags & DA_STRP_CHANGED) hslog("Assertion failed: %s/%d\n", "sda/src/dastrpool", __LINE__);
  if (len < 0 || oldlen < 0) return HSTRACE(RC_BADARG);
  std::vector<uint8_t> h;
  hs_rc_t rc = read_header(pool->mdf, pool->hdroff, &h);
  if (rc != 0) return rc;
  const int32_t pgsize = get(h.data(), SPH_PAGESIZE), pgrec = get(h.data(), SPH_PAGEREC);
  const int32_t npages = get(h.data(), SPH_PAGES);
  if (len > pgsize) return HSTRACE(RC_BADARG);
  const int32_t n = round8(len), o = round8(oldlen);
  std::vector<uint8_t> pg, other;
  try {
    pg.assign(size_t(pgrec), 0);
    other.assign(size_t(pgrec), 0);
  } catch (const std::bad_alloc &) {
    return HSTRACE(DA_RC_NOMEM);
  }
  const int32_t oldpage = int32_t(uint32_t(oldhandle) >> 12), oldoff = int32_t(uint32_t(oldhandle) & 0xfff);
  if (oldlen >= 1) {
    // The handle came from disk: its page must exist and its string must lie inside the data area.
    if (oldpage >= npages || oldoff > pgsize - o) return DAMAGED();
    if ((rc = rd(pool->mdf, pg.data(), pgrec, slot_off(h, oldpage))) != 0) return rc;
    if ((rc = check_page(pg.data(), pgsize)) != 0) return rc;
    if (n == o) {
      if (overlaps_free(pg.data(), oldoff, o)) return DAMAGED();
      std::memcpy(pg.data() + SPP_DATA + oldoff, text, size_t(len));
      std::memset(pg.data() + SPP_DATA + oldoff + len, 0, size_t(n - len));
      if ((rc = write_page(pool->mdf, h, oldpage, pg.data(), pgrec)) != 0) return rc;
      *newhandle = oldhandle;
      return 0;
    }
    if ((rc = give_back(pg.data(), pgsize, oldoff, o)) != 0) return rc;
    if ((rc = write_page(pool->mdf, h, oldpage, pg.data(), pgrec)) != 0) return rc;
  }
  if (len == 0) {
    *newhandle = DA_STRP_NONE;
    return 0;
  }
  // Best fit: the old string's page first, then every page.
  int32_t diff = pgsize, best = -1, prev = -1, page = -1;
  if (oldlen >= 1 && best_in_page(pg.data(), n, &diff, &best, &prev)) page = oldpage;
  for (int32_t i = 0; i < npages && diff >= 8; ++i) {
    if (oldlen >= 1 && i == oldpage) continue;
    if ((rc = rd(pool->mdf, other.data(), pgrec, slot_off(h, i))) != 0) return rc;
    if ((rc = check_page(other.data(), pgsize)) != 0) return rc;
    if (best_in_page(other.data(), n, &diff, &best, &prev)) {
      page = i;
      pg.swap(other);
    }
  }
  bool hdrchanged = false;
  if (page < 0) {
    uint8_t flags = 0;
    if ((rc = grow_slots(pool->mdf, h, &pool->hdroff, pool->reloc, pool->context, &flags)) != 0) return rc;
    page_init(pg.data(), pgrec, pgsize, n);
    if ((rc = append_page(pool->mdf, h, pg.data(), pgrec)) != 0) return rc;
    page = get(h.data(), SPH_PAGES) - 1;
    best = 0;
    hdrchanged = true;
  } else if ((rc = carve(pg.data(), prev, best, n)) != 0) {
    return rc;
  }
  std::memcpy(pg.data() + SPP_DATA + best, text, size_t(len));
  std::memset(pg.data() + SPP_DATA + best + len, 0, size_t(n - len));
  if ((rc = write_page(pool->mdf, h, page, pg.data(), pgrec)) != 0) return rc;
  if (hdrchanged && (rc = write_header(pool->mdf, h, pool->hdroff)) != 0) return rc;
  *newhandle = (page << 12) | best;
  return 0;
}
