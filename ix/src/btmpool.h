// The page pool of an open B-tree: a bounded set of page buffers over the tree's component file, found
// through 128 hash chains, kept in least-recently-used order, pinned while held, written back in ascending
// page order without leaving holes, optionally over a read-only mapped image of the file, with page
// converters for the pages other than page 0.
#pragma once

#include <cstdint>
#include <vector>

#include "hsrc.h"

struct da_ixh_t;
struct da_ixmap_t;
struct ix_behind_t;

// Buffer flags.
// A buffer in flight (BT_PB_FLIGHT) is part of a grouped write a writer thread performs: it is taken out of
// the least-recently-used list and is not reused until the write came back. Its page was copied for the
// write and may be used and changed meanwhile, unless the writer gathers it itself (BT_PB_GATHER): such a
// page is handed out only once the write came back.
constexpr uint32_t BT_PB_DIRTY = 0x1, BT_PB_PINNED = 0x2, BT_PB_STALE = 0x8, BT_PB_FLIGHT = 0x10,
                   BT_PB_GATHER = 0x20;
// btmpget flags: the page lies beyond the file's written end and is not read.
constexpr uint32_t BT_MP_NOREAD = 0x4;
// Pool options: new pages are not written to the file at once (any option also turns on early reuse).
constexpr uint32_t BT_MP_NOEXTEND = 0x4;
constexpr uint32_t BT_MP_NOPAGE = 0xffffffffu;  // a buffer that holds no page
constexpr int32_t BT_MP_HASH = 128;

// A buffer: a 48-byte header, then the page.
struct bt_pbuf_t {
  bt_pbuf_t *hnext = nullptr, *hprev = nullptr;  // hash chain
  bt_pbuf_t *lprev = nullptr, *lnext = nullptr;  // least-recently-used list
  uint8_t *page = nullptr;
  uint32_t pgno = BT_MP_NOPAGE;
  uint32_t flags = 0;
};
static_assert(sizeof(bt_pbuf_t) == 48);

// The page converters: the write hook enciphers a page into a buffer of its own and points *out at it; the
// read hook deciphers a page in place. 0 or -1.
using bt_wrhook_t = int (*)(void *arg, uint32_t pgno, const uint8_t *page, const uint8_t **out);
using bt_rdhook_t = int (*)(void *arg, uint32_t pgno, uint8_t *page);
// The page check: run on every page btmpget reads from the file and once on every page of a mapped image;
// a page it refuses (non-zero) is not handed out.
using bt_ckhook_t = int (*)(void *arg, uint32_t pgno, const uint8_t *page);

struct bt_pool_t {
  bt_pbuf_t lru;                 // sentinel: lnext is the oldest buffer, lprev the newest
  bt_pbuf_t hash[BT_MP_HASH];    // sentinels; page n goes to chain (n - 1) mod 128
  uint32_t inuse = 0;
  uint32_t maxbuf = 0;
  uint32_t pgcount = 0;          // pages 0 .. pgcount - 1 exist
  uint32_t highwr = 0;           // the highest page known to be in the file
  uint32_t pgsize = 0;
  da_ixh_t *fd = nullptr;
  uint32_t options = 0;
  uint32_t writeahead = 0;
  const da_ixmap_t *image = nullptr;
  bt_rdhook_t rdhook = nullptr;
  bt_wrhook_t wrhook = nullptr;
  void *hookarg = nullptr;
  bt_ckhook_t ckhook = nullptr;
  void *ckarg = nullptr;
  std::vector<uint8_t> imgchecked;  // pages of the mapped image already checked: sized at open, marks atomic
  std::vector<uint8_t> *memo = nullptr;  // another pool's record of the same image's checked pages, or null
  uint8_t *zeros = nullptr;      // a page of zeros for extending the file (made at open)
  bool lazyext = false;          // new pages reach the file when first written back, not as zeros at once
  bool grouped = false;          // runs of consecutive dirty pages reach the file in one write each
  std::vector<bt_pbuf_t *> dirty;  // the sync's work list (kept between syncs)
  std::vector<bt_pbuf_t *> run;    // the pages of a grouped write
  std::vector<uint8_t> stage;      // a grouped write's bytes (made at its first use)
  // Writing behind (btmpbehind): the writer, the buffers of the grouped write it performs (in page order)
  // and their pages, the written end before that write, the staging area that write uses, and whether a
  // write that came back failed without a call that could report it.
  ix_behind_t *behind = nullptr;
  std::vector<bt_pbuf_t *> flight;
  std::vector<const uint8_t *> flightpg;
  uint32_t flightlow = 0;
  std::vector<uint8_t> stage2;
  bool bhfailed = false;
};

// Opens a pool: null when memory runs out. `image` null: the pool reads and writes the file.
bt_pool_t *btmpopen(da_ixh_t *fd, uint32_t pgsize, uint32_t maxbuf, uint32_t options, uint32_t writeahead,
                    const da_ixmap_t *image);
void btmpfilter(bt_pool_t *p, bt_rdhook_t rd, bt_wrhook_t wr, void *arg);
void btmpchecker(bt_pool_t *p, bt_ckhook_t ck, void *arg);
// A new pinned page numbered with the page count (which then grows), or null.
uint8_t *btmpnew(bt_pool_t *p, uint32_t *pgno);
// The pinned page `pgno`, or null.
uint8_t *btmpget(bt_pool_t *p, uint32_t pgno, uint32_t flags);
// Unpins a page; `dirty` bit 0 marks it dirty.
void btmpput(bt_pool_t *p, uint8_t *page, uint32_t dirty);
void btmppin(bt_pool_t *p, uint8_t *page);
void btmpdirty(bt_pool_t *p, uint8_t *page);
// Drops a page from the pool without writing it: its buffer holds no page afterwards.
void btmpdiscard(bt_pool_t *p, uint8_t *page);
void btmpunpinall(bt_pool_t *p);
// Marks every clean buffer stale: each is read again from the file at its next use (the file was changed
// outside this pool).
void btmpstale(bt_pool_t *p);
// Writes every dirty buffer, lowest page first: 0 or -1.
hs_rc_t btmpsync(bt_pool_t *p);
// Reads page `pgno` into `buf` outside the pool: 0, -5 (short) or -1 (converter).
hs_rc_t btmpread(bt_pool_t *p, uint8_t *buf, uint32_t pgno);
// Writes `buf` as page `pgno` outside the pool: 0 or -1.
hs_rc_t btmpwrite(bt_pool_t *p, const uint8_t *buf, uint32_t pgno);
// Writes `buf` as a new page: its number, or -1.
int64_t btmpappend(bt_pool_t *p, const uint8_t *buf);
uint32_t btmplastpg(const bt_pool_t *p);
uint32_t btmphighwr(const bt_pool_t *p);
void btmpsetlast(bt_pool_t *p, uint32_t n);
void btmpshrink(bt_pool_t *p, uint32_t n);
void btmpsetmax(bt_pool_t *p, uint32_t n);
// New pages of a pool that extends its file (no BT_MP_NOEXTEND) are made dirty and reach the file at their
// first write-back instead of being written as zeros when they are made: for a pool that never drops a page
// unwritten (a global tree's pages are never moved), so the file's pages end up as they would otherwise.
void btmplazyext(bt_pool_t *p, bool on);
// Grouped writes: a page written back takes the dirty unpinned pages that follow it in the pool (consecutive
// page numbers, up to 1 MB) along in one write, and the sync writes each run of consecutive dirty pages in one
// write. The file ends with the same bytes as with one write a page; only the number and order of the writes
// differ (a failed write leaves every page of its run dirty). For a pool that writes many pages in page order
// (a sorted load into a key tree), where one write a page costs the kernel more than the pages' bytes.
void btmpgroup(bt_pool_t *p, bool on);
// Writing behind (a grouped pool): each grouped write is handed to the writer `w`, which performs it while the
// tree goes on; the next grouped write first waits for it. Its pages stay out of reuse until it came back:
// written, they are clean; failed, they are dirty again and the next call that waits for the write fails
// (-1 or null). Every read or write of the file through the pool waits for the write in flight first. Null
// waits for the write in flight and writes inline again. A failure that came back then is kept for the next
// call that can report it.
void btmpbehind(bt_pool_t *p, ix_behind_t *w);
// Waits for the pool's write in flight, if any: 0, or -1 when it (or one that came back before without being
// reported) failed; its pages are dirty again then.
hs_rc_t btmpquiet(bt_pool_t *p);
// Waits for the pool's write in flight (and any other write of its writer) before the file is used outside
// the pool; a failure is kept for the pool's next call that can report it.
void btmpidle(bt_pool_t *p);
// Frees every buffer and the pool (after waiting for a write in flight); nothing is written.
void btmpclose(bt_pool_t *p);
