// The string pool of a table: variable-length texts (column names, labels, formats, stored texts, minimum and
// maximum areas) kept in pages that are records of the table's metadata file, addressed by 32-bit handles
// (page number << 12 | offset in the page's data area). Loaded whole and changed in memory, or changed one
// string at a time on disk.
#pragma once

#include <cstdint>
#include <vector>

#include "daio.h"
#include "hsrc.h"

// The header record.
constexpr uint32_t DA_STRP_WORD = 0x05000002;  // its low 16 bits are the pool version
constexpr int32_t DA_STRP_HDRFIX = 56;         // fixed part; then 8 bytes per page slot
constexpr int32_t DA_STRP_SLOTS = 8;           // page slots of a new pool
constexpr int32_t DA_STRP_PAGESIZE = 4096;     // data bytes of a page
constexpr int32_t DA_STRP_PAGEREC = 4112;      // page record: 12-byte page head, data area, 4 unused bytes
// Header fields.
constexpr int SPH_WORD = 0, SPH_LENGTH = 4, SPH_PAGEREC = 8, SPH_PAGESIZE = 12, SPH_PAGES = 16, SPH_SLOTS = 20,
              SPH_OFFSETS = 56;
// Page record fields; the data area starts at SPP_DATA.
constexpr int SPP_FREE = 0, SPP_FIRST = 4, SPP_FLAGS = 8, SPP_DATA = 12;
// Page flags: bit 0 the page changed in memory (clear on disk), bit 2 the page's free space is one chunk at
// its end (set when the page is made, cleared when a string of it is freed).
constexpr uint32_t DA_STRPG_CHANGED = 0x1, DA_STRPG_TAIL = 0x2;
// Pool flags.
constexpr uint8_t DA_STRP_CHANGED = 0x1;

constexpr int32_t DA_STRP_NONE = -1;  // the handle of no string

constexpr hs_rc_t DA_RC_STRPOLD = hs_rc(0x80000212);  // an old pool version with more than one page

// Called when the header record had to move to a new offset (its page table grew): the owner keeps the new
// offset where it finds the pool.
typedef hs_rc_t (*da_strpreloc_t)(void *context, int64_t newoff);

struct da_strpool_t {
  int64_t hdroff = -1;           // metadata-file offset of the header record
  da_fd_t *mdf = nullptr;        // the metadata file holding the records
  std::vector<uint8_t> header;   // the header record, fields little-endian as on disk
  std::vector<uint8_t> pages;    // page count x page record size, each page as on disk (plus the change bit)
  da_strpreloc_t reloc = nullptr;
  void *context = nullptr;
  uint8_t flags = 0;             // DA_STRP_CHANGED: header or pages changed since the last flush

  int32_t npages() const;
  int32_t stride() const;        // page record size
  int32_t pagesize() const;
  uint8_t *base() { return pages.data(); }
};

// A new empty pool whose header record is written at once as a new record (its offset in pool->hdroff).
hs_rc_t dastrpnew(da_fd_t *mdf, da_strpreloc_t reloc, void *context, da_strpool_t **out);
// Loads the pool whose header record is at `hdroff`, with all its pages.
hs_rc_t dastrpopen(da_fd_t *mdf, int64_t hdroff, da_strpreloc_t reloc, void *context, da_strpool_t **out);
// Room for `len` bytes (1 to the page size) at the end of the last page, or in a new page. The caller copies
// its text to *addr; the page is already marked changed. Adding a page may move the page storage.
hs_rc_t dastrpalloc(da_strpool_t *pool, int32_t len, int32_t *handle, uint8_t **addr);
// Room for `len` bytes in the best-fitting free chunk of any page, or in a new page.
hs_rc_t dastrpput(da_strpool_t *pool, int32_t len, int32_t *handle, uint8_t **addr);
// Writes the changed pages and the header. A page whose write fails stays changed and is written again by the
// next flush; the pool stays changed until every write succeeded.
hs_rc_t daflstrp(da_strpool_t *pool);
// Flushes a changed pool, then frees it in every case; the result is the flush's.
hs_rc_t dafrstrp(da_strpool_t *pool);
// Replaces one string of the pool on disk (not in the loaded pages): `oldlen` 0 means no old string, `len` 0
// frees the old one (*newhandle -1).
hs_rc_t dastrprepl(da_strpool_t *pool, int32_t oldhandle, int32_t oldlen, const void *text, int32_t len,
                   int32_t *newhandle);
// The address of the `len` bytes of a string of a loaded pool. A handle read from disk goes through here: its
// page must exist and offset + len must stay inside the page's data area, else 0x80000216. Handle -1 with
// length 0 gives a null address.
hs_rc_t dastrpaddr(da_strpool_t *pool, int32_t handle, int32_t len, uint8_t **addr);

// Gives the `len` bytes of the string at `handle` back to its page's free list (joined with the free chunks
// it touches) and marks the page and the pool changed. A handle whose page does not exist, whose bytes leave
// the data area or meet a free chunk (a string freed twice, a damaged handle) is refused with 0x80000216
// before anything changes. Length 0 frees nothing.
hs_rc_t dastrpfree(da_strpool_t *pool, int32_t handle, int32_t len);
// A copy of a loaded pool (header, pages with their change bits, flags, relocation callback), for a change
// that must not move the page storage other holders point into: the change is made in the copy, which then
// takes the original's place. 0x80000227 without memory.
hs_rc_t dastrpdup(const da_strpool_t *pool, da_strpool_t **out);

// The names the file control block's callers use for creation and replacement.
inline hs_rc_t dastrpcreate(da_fd_t *mdf, da_strpreloc_t reloc, void *context, da_strpool_t **out) {
  return dastrpnew(mdf, reloc, context, out);
}
inline hs_rc_t dastrpread(da_strpool_t *pool, int32_t oldhandle, int32_t oldlen, const void *text, int32_t len,
                          int32_t *newhandle) {
  return dastrprepl(pool, oldhandle, oldlen, text, len, newhandle);
}
