// The delete map of a table: segment bitmaps in the metadata file that mark deleted rows, their header
// record and chain of map pages, the in-memory map with its segment hash, and the searches, deletes and
// clears over it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "daio.h"
#include "hsrc.h"

// ---- the stored records ----------------------------------------------------------------------------------
constexpr uint32_t DM_VERSION = 0x05000001;
constexpr int DM_HDRLEN = 160;    // header record
constexpr int DM_PAGELEN = 1048;  // map page
constexpr int DM_PAGECAP = 64;    // entries of a map page
// Header record fields.
constexpr int DMH_VERSION = 0, DMH_LENGTH = 4, DMH_PAGES = 8, DMH_BITMAPS = 12, DMH_BMSIZE = 16, DMH_FIRST = 24;
// Map page fields; entry i is {bitmap offset, first row} at DMP_ENTRIES + 16 * i.
constexpr int DMP_VERSION = 0, DMP_LENGTH = 4, DMP_NEXT = 8, DMP_CAPACITY = 16, DMP_USED = 20, DMP_ENTRIES = 24;

constexpr hs_rc_t DM_RC_NOMAP = 522;  // the reader found no map or no bitmap for the segment (a note)

// Bytes of one segment bitmap of S rows: (S + 7) / 8 rounded up to a multiple of 4.
int32_t dadmbmsize(int64_t segsize);

// A segment entry of the in-memory map (hash node). The change counter is raised by every change of the
// segment's bits in this process, deletes and clears alike, so private copies of the bitmap go stale.
struct da_dmseg_t {
  da_dmseg_t *next = nullptr;
  int64_t bmoff = -1;
  int64_t first = 0;
  std::atomic<uint32_t> changes{0};
};

// A loaded bitmap: the shared one of the map, one per cursor, one per bitmap reader. It is current for a
// segment when its offset and counter equal the entry's.
struct da_dmbuf_t {
  int64_t off = -1;
  const da_dmseg_t *seg = nullptr;
  uint32_t changes = 0;
  int32_t size = 0;             // B
  std::vector<uint32_t> words;  // B / 4 words, bit 0x80000000 of word 0 is the segment's first row
};

// What the map uses of its table: the metadata file, fields of the data set header and of the directory
// record (pointers into the table's record images, so the table's flush writes what the map changed), and
// the writers of those two records. `dadmbind` points it at a file control block.
struct da_dmhost_t {
  da_fd_t *mdf = nullptr;
  int64_t *rowcount = nullptr;
  int64_t *delcount = nullptr;       // kept equal to the number of set bits
  const int64_t *segsize = nullptr;  // S
  uint32_t *reused = nullptr;        // rows taken back from the map by clears
  int64_t *dmoff = nullptr;          // directory slot 4: the header record, -1 while the table has no map
  uint32_t *dirty = nullptr;         // 0x02: the data set header must be written by the next flush
  hs_rc_t (*wrhdr)(da_dmhost_t *host) = nullptr;  // rewrite the data set header now
  hs_rc_t (*wrdir)(da_dmhost_t *host) = nullptr;  // rewrite the directory record now
  void *owner = nullptr;
  std::string name;                  // the member name, for log lines
};

struct da_fcb_t;
// Points `host` at the table's file control block: its metadata file, data set header and directory record.
void dadmbind(da_fcb_t *fcb, da_dmhost_t *host);
struct da_dshdr_t;
struct da_dsfhead_t;
// Points `host` at a metadata file opened without its table (a repair's), the data set header and directory
// record read from it; no record writers, so the caller writes what the map changed in them.
void dadmbindmdf(da_fd_t *mdf, da_dshdr_t *hdr, da_dsfhead_t *dir, da_dmhost_t *host);

// The in-memory map of one table.
struct da_dmap_t {
  int32_t nbuckets = 0;
  std::unique_ptr<std::atomic<da_dmseg_t *>[]> buckets;
  int64_t curpageoff = -1;
  uint8_t curpage[DM_PAGELEN] = {};
  uint8_t header[DM_HDRLEN] = {};
  da_dmbuf_t shared;
  int64_t segsize = 0;
  int32_t bmsize = 0;
  ~da_dmap_t();
};

// What a load does with a map whose set bits differ from the header's deleted-row count. A delete writes its
// bit before the header's count, and a reuse writes the lowered count before it clears the bits: a writer
// ended between the two leaves more bits than the count, and the rows it was deleting or reusing deleted.
// Opens and the re-reads made under another writer's lock take the bits' count then (DA_DMCOUNT_SETTLE,
// logged); fewer bits than the count is a map that lost bits (deleted rows would come back) and is refused
// by every load. A map read beside a writer that holds no lock may be half written, and any difference
// refuses it (DA_DMCOUNT_REFUSE).
enum da_dmcount_t { DA_DMCOUNT_SETTLE, DA_DMCOUNT_REFUSE };

// Loads the map whose header record is at host->dmoff.
hs_rc_t dadmload(da_dmhost_t *host, da_dmap_t **out, da_dmcount_t count);
// Frees the map (and sets *map to null).
hs_rc_t dadmfree(da_dmap_t **map);
// Marks row n deleted, creating the map on the first delete. The caller holds the table's lock
// exclusively. Deleting a deleted row returns 0 and changes nothing.
hs_rc_t dadmdelete(da_dmhost_t *host, da_dmap_t **map, int64_t n);
// The segment entry of the segment whose first row is g, or null.
da_dmseg_t *dadmfind(const da_dmap_t *map, int64_t g);

// Makes `buf` (B bytes) ready for use as a private bitmap descriptor.
void dadmbufinit(da_dmbuf_t *buf, int32_t size);
// The next run of live rows from row r among rows 1..rowcount, at most `wanted` rows; first 0 and count 0
// when there is none. Uses the caller's private descriptor; may run beside a delete.
hs_rc_t dadmnextd(const da_dmhost_t *host, da_dmap_t *map, da_dmbuf_t *priv, int64_t rowcount, int64_t r,
                  int64_t wanted, int64_t *first, int64_t *count);
// The first run of deleted rows of the table (0 and 0 when none).
hs_rc_t dadmfirst(da_dmhost_t *host, da_dmap_t *map, int64_t *first, int64_t *count);
// The number of consecutive deleted rows from `row`.
hs_rc_t dadmcount(da_dmhost_t *host, da_dmap_t *map, int64_t row, int64_t *count);
// Clears the delete bits of `count` rows from `row` (every one must be set, else nothing changes); lowers the
// deleted-row count and raises the reused-row counter, writes the header (before the bits), then raises the
// segments' change counters.
hs_rc_t dadmreset(da_dmhost_t *host, da_dmap_t *map, int64_t row, int64_t count);

// Takes rows first..first+count-1 out of the table's rows (a data partition that was lost): the marks of the
// later rows move down by `count` with their rows, those of the removed rows are dropped and the deleted-row
// count is lowered by them; segments that begin beyond the remaining rows leave the map. The row count
// (still the old one while this runs) and the data set header are the caller's to lower and write.
hs_rc_t dadmremove(da_dmhost_t *host, da_dmap_t **map, int64_t first, int64_t count);

// The reader of whole segment bitmaps (for the index layer): its own descriptor.
struct da_dmreader_t {
  da_dmbuf_t buf;
};
// The bitmap of the segment whose first row is g: 522 when the table has no map or the segment no bitmap.
hs_rc_t dadelbmget(const da_dmhost_t *host, da_dmap_t *map, da_dmreader_t *reader, int64_t g, const uint32_t **bitmap,
                   int32_t *bytes);
