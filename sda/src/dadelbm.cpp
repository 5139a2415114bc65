// The delete map: a table's deleted rows as segment bitmaps in its metadata file. A 160-byte header
// record (at directory slot 4) counts the map pages and bitmaps and points at the first page; each
// 1048-byte page lists up to 64 segments as {bitmap offset, first row}; a bitmap is B raw bytes of 32-bit
// little-endian words, the segment's first row being the top bit of word 0. Every field is encoded one by
// one. Pages and bitmaps are only appended; a bitmap is rewritten in place.
#include "dadelbm.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "dafprim.h"
#include "daiom.h"
#include "dapub.h"
#include "hslog.h"

namespace {

void assert_fail(int line) { hslog("Assertion failed: %s/%d\n", "sda/src/dadelbm", line); }

hs_rc_t mdf_read(da_fd_t *mdf, void *buf, int32_t len, int64_t off) {
  int32_t got = 0;
  hs_rc_t rc = mdf->ops.read(mdf, buf, len, off, &got);
  if (rc < 0) return HSTRACE(rc);
  if (got != len) return HSTRACE(DA_RC_SHORTREAD);
  return 0;
}

// Writes at *off, or appends when *off is -1 (and stores the offset used).
hs_rc_t mdf_write(da_fd_t *mdf, const void *buf, int32_t len, int64_t *off) {
  hs_rc_t rc = mdf->ops.write(mdf, buf, len, off);
  return rc < 0 ? HSTRACE(rc) : 0;
}

void page_empty(uint8_t *p) {
  std::memset(p, 0, DM_PAGELEN);
  dale_put32(p + DMP_VERSION, DM_VERSION);
  dale_put32(p + DMP_LENGTH, DM_PAGELEN);
  dale_put64(p + DMP_NEXT, uint64_t(-1));
  dale_put32(p + DMP_CAPACITY, DM_PAGECAP);
  dale_put32(p + DMP_USED, 0);
  for (int i = 0; i < DM_PAGECAP; ++i) {
    dale_put64(p + DMP_ENTRIES + 16 * i, uint64_t(-1));
    dale_put64(p + DMP_ENTRIES + 16 * i + 8, 0);
  }
}

int32_t hdr_get(const uint8_t *h, int field) { return int32_t(dale_get32(h + field)); }
void hdr_add(uint8_t *h, int field, int32_t n) { dale_put32(h + field, uint32_t(hdr_get(h, field) + n)); }

// Bitmaps are read and written in place: each word is turned between its little-endian bytes and the
// host's order (nothing to do on a little-endian host).
hs_rc_t bitmap_read(da_fd_t *mdf, da_dmbuf_t *buf, int64_t off) {
  buf->off = -1;
  hs_rc_t rc = mdf_read(mdf, buf->words.data(), buf->size, off);
  if (rc < 0) return rc;
  for (uint32_t &w : buf->words) w = dale_get32(reinterpret_cast<const uint8_t *>(&w));
  buf->off = off;
  return 0;
}

hs_rc_t bitmap_write(da_fd_t *mdf, da_dmbuf_t *buf, int64_t *off) {
  for (uint32_t &w : buf->words) {
    uint32_t v = w;
    dale_put32(reinterpret_cast<uint8_t *>(&w), v);
  }
  hs_rc_t rc = mdf_write(mdf, buf->words.data(), buf->size, off);
  for (uint32_t &w : buf->words) w = dale_get32(reinterpret_cast<const uint8_t *>(&w));
  return rc;
}

// Makes `buf` hold the bitmap of `seg`, reading it unless it is current.
hs_rc_t make_current(da_fd_t *mdf, da_dmbuf_t *buf, const da_dmseg_t *seg) {
  uint32_t ch = seg->changes.load(std::memory_order_acquire);
  if (buf->off == seg->bmoff && buf->seg == seg && buf->changes == ch) return 0;
  hs_rc_t rc = bitmap_read(mdf, buf, seg->bmoff);
  if (rc < 0) return rc;
  buf->seg = seg;
  buf->changes = ch;
  return 0;
}

inline bool bit_of(const std::vector<uint32_t> &w, int64_t k) { return (w[size_t(k >> 5)] & (0x80000000u >> (k & 31))) != 0; }

// The first bit index in [k, end) whose value is `set`, or `end`.
int64_t scan(const std::vector<uint32_t> &w, int64_t k, int64_t end, bool set) {
  while (k < end) {
    uint32_t word = w[size_t(k >> 5)];
    if (!set) word = ~word;
    word &= 0xFFFFFFFFu >> (k & 31);
    if (word != 0) return std::min(end, (k & ~int64_t(31)) + __builtin_clz(word));
    k = (k & ~int64_t(31)) + 32;
  }
  return end;
}

void add_entry(da_dmap_t *map, da_dmseg_t *seg) {
  std::atomic<da_dmseg_t *> &head = map->buckets[size_t(seg->first % map->nbuckets)];
  seg->next = head.load(std::memory_order_relaxed);
  head.store(seg, std::memory_order_release);  // searches walk the chains without the table's lock
}

// A segment size whose bitmap fits the 32-bit sizes of bitmaps and their buffers. The size comes from the
// data set header, so a larger one (damaged or hostile) must be refused before a bitmap is sized by it.
bool segsize_ok(int64_t segsize) { return segsize >= 1 && segsize <= int64_t{0x7ffffff0} * 8; }

da_dmap_t *new_map(int64_t segsize, int32_t pages) {
  da_dmap_t *map = new (std::nothrow) da_dmap_t;
  if (map == nullptr) return nullptr;
  map->segsize = segsize;
  map->bmsize = dadmbmsize(segsize);
  map->nbuckets = pages * 32 + 1;
  map->buckets.reset(new (std::nothrow) std::atomic<da_dmseg_t *>[size_t(map->nbuckets)]);
  if (!map->buckets) {
    delete map;
    return nullptr;
  }
  for (int32_t i = 0; i < map->nbuckets; ++i) map->buckets[size_t(i)].store(nullptr);
  dadmbufinit(&map->shared, map->bmsize);
  return map;
}

}  // namespace

int32_t dadmbmsize(int64_t segsize) { return int32_t((((segsize + 7) / 8) + 3) & ~int64_t(3)); }

da_dmap_t::~da_dmap_t() {
  if (!buckets) return;
  for (int32_t i = 0; i < nbuckets; ++i) {
    da_dmseg_t *s = buckets[size_t(i)].load();
    while (s != nullptr) {
      da_dmseg_t *n = s->next;
      delete s;
      s = n;
    }
  }
}

void dadmbufinit(da_dmbuf_t *buf, int32_t size) {
  buf->off = -1;
  buf->seg = nullptr;
  buf->changes = 0;
  buf->size = size;
  buf->words.assign(size_t(size / 4), 0);
}

da_dmseg_t *dadmfind(const da_dmap_t *map, int64_t g) {
  for (da_dmseg_t *s = map->buckets[size_t(g % map->nbuckets)].load(std::memory_order_acquire); s != nullptr;
       s = s->next)
    if (s->first == g) return s;
  return nullptr;
}

hs_rc_t dadmfree(da_dmap_t **map) {
  delete *map;
  *map = nullptr;
  return 0;
}

hs_rc_t dadmload(da_dmhost_t *host, da_dmap_t **out, da_dmcount_t count) {
  *out = nullptr;
  if (!segsize_ok(*host->segsize) || (*host->dmoff) < 0) return HSTRACE(DA_RC_INTERNAL);
  uint8_t hdr[DM_HDRLEN];
  hs_rc_t rc = mdf_read(host->mdf, hdr, DM_HDRLEN, (*host->dmoff));
  if (rc < 0) return rc;
  int32_t pages = hdr_get(hdr, DMH_PAGES);
  if (dale_get32(hdr + DMH_VERSION) != DM_VERSION || dale_get32(hdr + DMH_LENGTH) != DM_HDRLEN || pages < 1 ||
      hdr_get(hdr, DMH_BITMAPS) < 0 || hdr_get(hdr, DMH_BMSIZE) != dadmbmsize((*host->segsize)))
    return HSTRACE(DA_RC_INTERNAL);
  // The page count bounds the bucket array; a count no file of this size can hold is damage.
  int64_t fsize = *host->mdf->psize;
  if (int64_t(pages) * DM_PAGELEN > fsize) return HSTRACE(DA_RC_INTERNAL);
  // Every bitmap of the map lies in the file: a bitmap size beyond it is damage, and would size the map's
  // bitmap buffer.
  if (dadmbmsize(*host->segsize) > fsize) return HSTRACE(DA_RC_INTERNAL);
  std::unique_ptr<da_dmap_t> map(new_map((*host->segsize), pages));
  if (!map) return HSTRACE(DA_RC_NOMEM);
  std::memcpy(map->header, hdr, DM_HDRLEN);
  int64_t off = int64_t(dale_get64(hdr + DMH_FIRST)), bits = 0;
  std::vector<int64_t> bmoffs;
  for (int32_t p = 0; p < pages; ++p) {
    if (off < 0) return HSTRACE(DA_RC_INTERNAL);  // the chain ends before the header's page count
    rc = mdf_read(host->mdf, map->curpage, DM_PAGELEN, off);
    if (rc < 0) return rc;
    const uint8_t *pg = map->curpage;
    int32_t used = int32_t(dale_get32(pg + DMP_USED));
    if (dale_get32(pg + DMP_VERSION) != DM_VERSION || dale_get32(pg + DMP_LENGTH) != DM_PAGELEN ||
        dale_get32(pg + DMP_CAPACITY) != DM_PAGECAP || used < 0 || used > DM_PAGECAP)
      return HSTRACE(DA_RC_INTERNAL);
    for (int i = 0; i < used; ++i) {
      int64_t bmoff = int64_t(dale_get64(pg + DMP_ENTRIES + 16 * i));
      int64_t first = int64_t(dale_get64(pg + DMP_ENTRIES + 16 * i + 8));
      if (first <= 0) continue;
      if ((first - 1) % (*host->segsize) != 0 || bmoff < 0 || bmoff > fsize - map->bmsize || dadmfind(map.get(), first))
        return HSTRACE(DA_RC_INTERNAL);
      // Rows are deleted only within the row count, and every segment has a bitmap of its own: an entry
      // beyond the rows, or two entries over one bitmap, would move deletes to other rows.
      if (first > *host->rowcount) return HSTRACE(DA_RC_INTERNAL);
      bmoffs.push_back(bmoff);
      da_dmseg_t *seg = new (std::nothrow) da_dmseg_t;
      if (seg == nullptr) return HSTRACE(DA_RC_NOMEM);
      seg->bmoff = bmoff;
      seg->first = first;
      add_entry(map.get(), seg);
      // The bits of every bitmap, counted: the header's deleted-row count is kept equal to them.
      if ((rc = bitmap_read(host->mdf, &map->shared, bmoff)) < 0) return rc;
      for (uint32_t w : map->shared.words) bits += __builtin_popcount(w);
    }
    map->curpageoff = off;
    off = int64_t(dale_get64(pg + DMP_NEXT));
  }
  map->shared.off = -1;
  std::sort(bmoffs.begin(), bmoffs.end());
  for (size_t i = 1; i < bmoffs.size(); ++i)
    if (bmoffs[i] - bmoffs[i - 1] < map->bmsize) {
      hslog("dadmload: Delete map of %s has two segments over the bitmap at %lld\n", host->name.c_str(),
            static_cast<long long>(bmoffs[i]));
      return HSTRACE(DA_RC_INTERNAL);
    }
  // The header's deleted-row count is kept equal to the bits. A writer sets a bit before it counts it and
  // counts a clear before it clears the bit, so one that ended between the two leaves more bits than the
  // count, and the count follows them. Fewer bits than the count is a map that lost bits: the rows they
  // marked would come back as live rows, and the map is refused (as is any difference, see da_dmcount_t).
  if (bits != *host->delcount) {
    const bool refuse = count == DA_DMCOUNT_REFUSE || bits < *host->delcount;
    hslog("dadmload: Delete map of %s marks %lld rows, its header counts %lld deleted rows%s\n", host->name.c_str(),
          static_cast<long long>(bits), static_cast<long long>(*host->delcount),
          refuse ? "; the table is refused as damaged" : "");
    if (refuse) return HSTRACE(DA_RC_INTERNAL);
    *host->delcount = bits;
  }
  *out = map.release();
  return 0;
}

hs_rc_t dadmdelete(da_dmhost_t *host, da_dmap_t **mapp, int64_t n) {
  if (n < 1 || n > (*host->rowcount)) return HSTRACE(DA_RC_BADARG);
  if (!segsize_ok(*host->segsize)) return HSTRACE(DA_RC_INTERNAL);
  hs_rc_t rc;
  if (*mapp == nullptr) {
    std::unique_ptr<da_dmap_t> map(new_map((*host->segsize), 1));
    if (!map) return HSTRACE(DA_RC_NOMEM);
    uint8_t *h = map->header;
    dale_put32(h + DMH_VERSION, DM_VERSION);
    dale_put32(h + DMH_LENGTH, DM_HDRLEN);
    dale_put32(h + DMH_PAGES, 1);
    dale_put32(h + DMH_BITMAPS, 0);
    dale_put32(h + DMH_BMSIZE, uint32_t(map->bmsize));
    dale_put64(h + DMH_FIRST, uint64_t(-1));
    page_empty(map->curpage);
    int64_t pageoff = -1;
    if ((rc = mdf_write(host->mdf, map->curpage, DM_PAGELEN, &pageoff)) < 0) return rc;
    map->curpageoff = pageoff;
    dale_put64(h + DMH_FIRST, uint64_t(pageoff));
    int64_t hoff = (*host->dmoff);
    if ((rc = mdf_write(host->mdf, h, DM_HDRLEN, &hoff)) < 0) return rc;
    int64_t oldslot = (*host->dmoff);
    (*host->dmoff) = hoff;
    if (host->wrdir != nullptr && (rc = host->wrdir(host)) < 0) {
      (*host->dmoff) = oldslot;
      return rc;
    }
    *mapp = map.release();
  }
  da_dmap_t *map = *mapp;
  int64_t g = (*host->segsize) * ((n - 1) / (*host->segsize)) + 1;
  int64_t k = (n - 1) % (*host->segsize);
  da_dmseg_t *seg = dadmfind(map, g);
  if (seg != nullptr) {
    if ((rc = make_current(host->mdf, &map->shared, seg)) < 0) return rc;
  } else {
    map->shared.off = -1;
    map->shared.seg = nullptr;
    // The page is changed in a copy and taken over only once the file holds it, so a failed write never
    // leaves the in-memory page ahead of (or over) the one on disk.
    uint8_t pg[DM_PAGELEN];
    std::memcpy(pg, map->curpage, DM_PAGELEN);
    if (int32_t(dale_get32(pg + DMP_USED)) >= int32_t(dale_get32(pg + DMP_CAPACITY))) {
      // The current page is full: append an empty one and link the old page to it.
      int64_t linkpos = map->curpageoff + DMP_NEXT;
      page_empty(pg);
      int64_t newoff = -1;
      if ((rc = mdf_write(host->mdf, pg, DM_PAGELEN, &newoff)) < 0) return rc;
      uint8_t link[8];
      dale_put64(link, uint64_t(newoff));
      if ((rc = mdf_write(host->mdf, link, 8, &linkpos)) < 0) return rc;
      std::memcpy(map->curpage, pg, DM_PAGELEN);
      map->curpageoff = newoff;
      hdr_add(map->header, DMH_PAGES, 1);
    }
    std::fill(map->shared.words.begin(), map->shared.words.end(), 0u);
    int64_t bmoff = -1;
    if ((rc = bitmap_write(host->mdf, &map->shared, &bmoff)) < 0) return rc;
    int32_t used = int32_t(dale_get32(pg + DMP_USED));
    dale_put64(pg + DMP_ENTRIES + 16 * used, uint64_t(bmoff));
    dale_put64(pg + DMP_ENTRIES + 16 * used + 8, uint64_t(g));
    dale_put32(pg + DMP_USED, uint32_t(used + 1));
    int64_t pos = map->curpageoff;
    if ((rc = mdf_write(host->mdf, pg, DM_PAGELEN, &pos)) < 0) return rc;
    std::memcpy(map->curpage, pg, DM_PAGELEN);
    seg = new (std::nothrow) da_dmseg_t;
    if (seg == nullptr) return HSTRACE(DA_RC_NOMEM);
    seg->bmoff = bmoff;
    seg->first = g;
    add_entry(map, seg);
    hdr_add(map->header, DMH_BITMAPS, 1);
    pos = (*host->dmoff);
    if ((rc = mdf_write(host->mdf, map->header, DM_HDRLEN, &pos)) < 0) return rc;
    map->shared.off = bmoff;
    map->shared.seg = seg;
    map->shared.changes = seg->changes.load();
  }
  uint32_t mask = 0x80000000u >> (k & 31);
  uint32_t &word = map->shared.words[size_t(k >> 5)];
  if (word & mask) return 0;
  word |= mask;
  int64_t pos = seg->bmoff;
  if ((rc = bitmap_write(host->mdf, &map->shared, &pos)) < 0) return rc;
  // The file holds the new bit before the counter moves, so a cursor that sees the new count reads it.
  map->shared.changes = seg->changes.fetch_add(1, std::memory_order_release) + 1;
  (*host->delcount) += 1;
  if (host->wrhdr != nullptr && (rc = host->wrhdr(host)) < 0) return rc;
  return 0;
}

hs_rc_t dadmnextd(const da_dmhost_t *host, da_dmap_t *map, da_dmbuf_t *priv, int64_t rowcount, int64_t r,
                  int64_t wanted, int64_t *first, int64_t *count) {
  *first = 0;
  *count = 0;
  const int64_t S = *host->segsize;
  while (r >= 1 && r <= rowcount && wanted > 0) {
    int64_t g0 = S * ((r - 1) / S);
    int64_t end = std::min({g0 + S, rowcount, r + wanted - 1});
    da_dmseg_t *seg = map == nullptr ? nullptr : dadmfind(map, g0 + 1);
    int64_t runstart = r, runend = end + 1;  // the run is [runstart, runend)
    if (seg != nullptr) {
      if (priv->size != map->bmsize) dadmbufinit(priv, map->bmsize);
      hs_rc_t rc = make_current(host->mdf, priv, seg);
      if (rc < 0) return rc;
      int64_t k = r - 1 - g0, kend = end - g0;
      if (bit_of(priv->words, k)) {
        if (*count > 0) return 0;  // a deleted row ends the run collected so far
        k = scan(priv->words, k, kend, false);
        if (k == kend) {  // every row of the range is deleted
          r = end + 1;
          continue;
        }
      }
      runstart = g0 + 1 + k;
      runend = g0 + 1 + scan(priv->words, k, kend, true);
    }
    int64_t len = runend - runstart;
    if (*count == 0) *first = runstart;
    *count += len;
    wanted -= len;
    r = runend;
    if (runend <= end) return 0;  // stopped at a deleted row
  }
  return 0;
}

hs_rc_t dadmfirst(da_dmhost_t *host, da_dmap_t *map, int64_t *first, int64_t *count) {
  *first = 0;
  *count = 0;
  if (map == nullptr || (*host->delcount) == 0) return 0;
  const int64_t S = *host->segsize;
  for (int64_t g0 = 0; g0 < (*host->rowcount); g0 += S) {
    da_dmseg_t *seg = dadmfind(map, g0 + 1);
    if (seg == nullptr) {
      if (*count > 0) return 0;
      continue;
    }
    hs_rc_t rc = make_current(host->mdf, &map->shared, seg);
    if (rc < 0) return rc;
    int64_t kend = std::min(S, (*host->rowcount) - g0);
    int64_t k = 0;
    if (*count == 0) {
      k = scan(map->shared.words, 0, kend, true);
      if (k == kend) continue;
      *first = g0 + 1 + k;
    }
    int64_t stop = scan(map->shared.words, k, kend, false);
    *count += stop - k;
    if (stop < kend) return 0;
  }
  return 0;
}

hs_rc_t dadmcount(da_dmhost_t *host, da_dmap_t *map, int64_t row, int64_t *count) {
  *count = 0;
  if (map == nullptr || (*host->delcount) == 0) return 0;
  const int64_t S = *host->segsize;
  for (int64_t r = row; r >= 1 && r <= (*host->rowcount);) {
    int64_t g0 = S * ((r - 1) / S);
    da_dmseg_t *seg = dadmfind(map, g0 + 1);
    if (seg == nullptr) return 0;
    hs_rc_t rc = make_current(host->mdf, &map->shared, seg);
    if (rc < 0) return rc;
    int64_t k = r - 1 - g0, kend = std::min(S, (*host->rowcount) - g0);
    int64_t stop = scan(map->shared.words, k, kend, false);
    *count += stop - k;
    if (stop < kend) return 0;
    r = g0 + S + 1;
  }
  return 0;
}

hs_rc_t dadmreset(da_dmhost_t *host, da_dmap_t *map, int64_t row, int64_t count) {
  const int64_t S = *host->segsize;
  // Every bit must be set before anything changes.
  for (int64_t n = row; n < row + count; ++n) {
    if (map == nullptr || (*host->delcount) < n - row + 1) return HSTRACE(DA_RC_INTERNAL);
    const int64_t g0 = S * ((n - 1) / S);
    da_dmseg_t *seg = dadmfind(map, g0 + 1);
    if (seg == nullptr) {
      hslog("dadmreset: No delete bit map for obs = %lld on %s\n", static_cast<long long>(n), host->name.c_str());
      return HSTRACE(DA_RC_INTERNAL);
    }
    if (n == row || (n - 1) % S == 0) {
      hs_rc_t rc = make_current(host->mdf, &map->shared, seg);
      if (rc < 0) return rc;
    }
    if (!bit_of(map->shared.words, n - 1 - g0)) {
      hslog("dadmreset: Delete bit not set for obs = %lld on %s\n", static_cast<long long>(n), host->name.c_str());
      return HSTRACE(DA_RC_INTERNAL);
    }
  }
  if (count <= 0) return 0;
  // The count goes down in the file before the bits are cleared: a writer that ends between the two leaves
  // the rows deleted and more bits than the count, which the next open takes up. Cleared bits under a count
  // that still includes them would be indistinguishable from bits the map lost.
  (*host->delcount) -= count;
  (*host->reused) += uint32_t(count);
  *host->dirty |= 0x02;
  if (host->wrhdr != nullptr) {
    hs_rc_t rc = host->wrhdr(host);
    if (rc < 0) {
      (*host->delcount) += count;
      (*host->reused) -= uint32_t(count);
      return rc;
    }
  }
  da_dmseg_t *pending = nullptr;  // the segment whose cleared bits are not yet written
  // Writes the shared bitmap of the pending segment and raises its change counter, so that cursors
  // holding a private copy see the cleared bits.
  auto flush = [&]() -> hs_rc_t {
    if (pending == nullptr) return 0;
    int64_t pos = pending->bmoff;
    hs_rc_t rc = bitmap_write(host->mdf, &map->shared, &pos);
    map->shared.changes = pending->changes.fetch_add(1, std::memory_order_release) + 1;
    pending = nullptr;
    return rc;
  };
  for (int64_t n = row; n < row + count; ++n) {
    const int64_t g0 = S * ((n - 1) / S);
    da_dmseg_t *seg = dadmfind(map, g0 + 1);
    if (seg != pending) {
      hs_rc_t rc = flush();
      if (rc < 0) return rc;
      if ((rc = make_current(host->mdf, &map->shared, seg)) < 0) return rc;
    }
    const int64_t k = n - 1 - g0;
    map->shared.words[size_t(k >> 5)] &= ~(0x80000000u >> (k & 31));
    pending = seg;
  }
  return flush();
}

hs_rc_t dadelbmget(const da_dmhost_t *host, da_dmap_t *map, da_dmreader_t *reader, int64_t g, const uint32_t **bitmap,
                   int32_t *bytes) {
  if (map == nullptr) return DM_RC_NOMAP;
  if (reader->buf.size == 0) dadmbufinit(&reader->buf, map->bmsize);
  if (reader->buf.size != map->bmsize) {
    assert_fail(__LINE__);
    return HSTRACE(DA_RC_INTERNAL);
  }
  da_dmseg_t *seg = dadmfind(map, g);
  if (seg == nullptr) return DM_RC_NOMAP;
  hs_rc_t rc = make_current(host->mdf, &reader->buf, seg);
  if (rc < 0) return rc;
  *bitmap = reader->buf.words.data();
  *bytes = reader->buf.size;
  return 0;
}

void dadmbind(da_fcb_t *fcb, da_dmhost_t *host) {
  host->mdf = fcb->mdf;
  host->rowcount = &fcb->hdr.rows;
  host->delcount = &fcb->hdr.deleted;
  host->segsize = &fcb->hdr.dmrows;
  host->reused = &fcb->hdr.reuse;
  host->dmoff = &fcb->dsfhead.slot[DA_SLOT_DELMAP];
  host->dirty = &fcb->dirty;
  host->owner = fcb;
  host->name = fcb->lname;
  host->wrhdr = [](da_dmhost_t *h) { return dawrhdr(static_cast<da_fcb_t *>(h->owner)); };
  host->wrdir = [](da_dmhost_t *h) -> hs_rc_t {
    da_fcb_t *f = static_cast<da_fcb_t *>(h->owner);
    uint8_t b[DA_DSFHEAD_LEN];
    dsfhead_encode(f->dsfhead, b);
    int64_t off = f->diroff;
    const hs_rc_t rc = damdfwr(f->mdf, b, DA_DSFHEAD_LEN, &off);
    if (rc == 0) danotedir(f);
    return rc;
  };
}

hs_rc_t dadmremove(da_dmhost_t *host, da_dmap_t **mapp, int64_t first, int64_t count) {
  const int64_t N = *host->rowcount, S = *host->segsize;
  da_dmap_t *map = *mapp;
  if (map == nullptr || first < 1 || count < 0 || first + count - 1 > N || !segsize_ok(S))
    return HSTRACE(DA_RC_BADARG);
  if (count == 0) return 0;
  const int64_t left = N - count;
  // The bitmaps of the segments from the one holding `first` to the last are read before any is rewritten:
  // a new segment takes its bits from old segments at or after its own place.
  const int64_t s0 = (first - 1) / S, slast = (N - 1) / S;
  std::vector<std::vector<uint32_t>> old(size_t(slast - s0 + 1));
  da_dmbuf_t buf;
  dadmbufinit(&buf, map->bmsize);
  for (int64_t s = s0; s <= slast; ++s) {
    da_dmseg_t *seg = dadmfind(map, s * S + 1);
    if (seg == nullptr) continue;
    hs_rc_t rc = bitmap_read(host->mdf, &buf, seg->bmoff);
    if (rc < 0) return rc;
    old[size_t(s - s0)] = buf.words;
  }
  auto old_bit = [&](int64_t r) {
    const std::vector<uint32_t> &w = old[size_t((r - 1) / S - s0)];
    return !w.empty() && bit_of(w, (r - 1) % S);
  };
  int64_t gone = 0;
  for (int64_t r = first; r < first + count; ++r) gone += old_bit(r) ? 1 : 0;
  // Each remaining segment from s0 on gets the bits of the rows that now stand at its places: row r keeps its
  // mark below `first`, and takes the mark of row r + count from there on.
  const int64_t snew = left > 0 ? (left - 1) / S : s0 - 1;
  for (int64_t s = s0; s <= snew; ++s) {
    std::fill(buf.words.begin(), buf.words.end(), 0u);
    int64_t mark = 0;  // the first marked row (a delete of it makes the segment when it has no bitmap)
    const int64_t g = s * S + 1, end = std::min(g + S - 1, left);
    for (int64_t r = g; r <= end; ++r) {
      if (!old_bit(r < first ? r : r + count)) continue;
      const int64_t k = r - g;
      buf.words[size_t(k >> 5)] |= 0x80000000u >> (k & 31);
      if (mark == 0) mark = r;
    }
    da_dmseg_t *seg = dadmfind(map, g);
    if (seg == nullptr && mark == 0) continue;
    hs_rc_t rc;
    if (seg == nullptr) {
      // A mark that moves into a segment without a bitmap: the delete makes the segment's bitmap and entry.
      auto wr = host->wrhdr;
      host->wrhdr = nullptr;
      const int64_t del = *host->delcount;
      rc = dadmdelete(host, mapp, mark);
      host->wrhdr = wr;
      *host->delcount = del;
      if (rc < 0) return rc;
      if ((seg = dadmfind(map, g)) == nullptr) return HSTRACE(DA_RC_INTERNAL);
    }
    int64_t pos = seg->bmoff;
    if ((rc = bitmap_write(host->mdf, &buf, &pos)) < 0) return rc;
    seg->changes.fetch_add(1, std::memory_order_release);
  }
  map->shared.off = -1;
  map->shared.seg = nullptr;
  // Segments that begin beyond the remaining rows leave the map: their entries are cleared in the pages (a
  // loader skips an entry whose first row is 0) and the bitmap count lowered.
  int64_t off = int64_t(dale_get64(map->header + DMH_FIRST));
  int32_t dropped = 0;
  uint8_t pg[DM_PAGELEN];
  for (int32_t p = 0; p < hdr_get(map->header, DMH_PAGES) && off >= 0; ++p) {
    hs_rc_t rc = mdf_read(host->mdf, pg, DM_PAGELEN, off);
    if (rc < 0) return rc;
    const int32_t used = std::clamp(int32_t(dale_get32(pg + DMP_USED)), 0, DM_PAGECAP);
    bool changed = false;
    for (int i = 0; i < used; ++i) {
      const int64_t g = int64_t(dale_get64(pg + DMP_ENTRIES + 16 * i + 8));
      if (g <= left || g <= 0) continue;
      dale_put64(pg + DMP_ENTRIES + 16 * i + 8, 0);
      changed = true;
      ++dropped;
    }
    int64_t pos = off;
    if (changed && (rc = mdf_write(host->mdf, pg, DM_PAGELEN, &pos)) < 0) return rc;
    if (off == map->curpageoff) std::memcpy(map->curpage, pg, DM_PAGELEN);
    off = int64_t(dale_get64(pg + DMP_NEXT));
  }
  if (dropped > 0) {
    hdr_add(map->header, DMH_BITMAPS, -dropped);
    int64_t pos = *host->dmoff;
    hs_rc_t rc = mdf_write(host->mdf, map->header, DM_HDRLEN, &pos);
    if (rc < 0) return rc;
  }
  *host->delcount -= gone;
  return 0;
}

void dadmbindmdf(da_fd_t *mdf, da_dshdr_t *hdr, da_dsfhead_t *dir, da_dmhost_t *host) {
  *host = da_dmhost_t();
  host->mdf = mdf;
  host->rowcount = &hdr->rows;
  host->delcount = &hdr->deleted;
  host->segsize = &hdr->dmrows;
  host->reused = &hdr->reuse;
  host->dmoff = &dir->slot[DA_SLOT_DELMAP];
}
