// The stored records of a hybrid index: the 536-byte header of its hybrid component, segment-list entries and
// blocks, and the 24-byte value its key B-tree keeps per key value; the packing of their flag words, the
// row-list capacity, and the checks every record read from a component passes before it is used.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hsrc.h"
#include "ixfile.h"
#include "ixhysegl.h"

constexpr int32_t IX_HY_HDRLEN = 536;         // the header; the checkpoint key slot follows it
constexpr int32_t IX_HY_CKAREA = 200;         // the header's own checkpoint key area
constexpr uint32_t IX_HY_VERSION = 1;
constexpr uint32_t IX_HY_SEGMASK = 0x07ffffffu;  // 27-bit segment numbers
constexpr uint32_t IX_HY_INLINE = 0x08000000u;   // value word: the list is one segment, kept in the value
constexpr uint32_t IX_HY_ROOM = 0x10000000u;     // value word: the newest block has free slots
constexpr int32_t IX_HY_KINDSHIFT = 29;
constexpr int64_t IX_HY_MAXSEG = IX_HY_SEGMASK;
// Index states (header field at 56): usable, an append pass failed after writing keys, a pass failed before
// writing any, damaged.
constexpr uint32_t IX_HY_OK = 0, IX_HY_RESUMABLE = 1, IX_HY_NOKEYS = 2, IX_HY_DAMAGED = 3;

// The header at offset 0 of the hybrid component, written and read as these bytes in host order.
struct ix_hyhdr_t {
  ix_prefix_t prefix;       // magic 1000, kind 5, segment size, key length, pass state (13 running, 7 clean)
  uint32_t nsegs;           // segments covered at the end of the last clean append pass
  uint32_t listcap;         // row-list capacity C
  uint64_t nblkkeys;        // key values whose list lives in blocks
  uint64_t nblocks;         // segment-list blocks in use
  uint8_t unique;           // 1: each key value has at most one row (tree values are rows)
  uint8_t zero1[3];
  uint32_t version;         // 1
  uint32_t state;           // IX_HY_OK .. IX_HY_DAMAGED
  uint8_t zero2[4];
  double freebytes;         // bytes of segment data no entry references any more
  uint64_t nvalues;         // distinct key values with rows
  uint8_t ckarea[IX_HY_CKAREA];  // checkpoint key of files without the slot after the header
  uint32_t spare;           // spare entry slots added to every new block
  uint32_t ckslot;          // 1: the checkpoint key slot follows the header
  uint64_t nempty;          // key values whose value is empty
  uint8_t zero3[240];
};
static_assert(sizeof(ix_hyhdr_t) == IX_HY_HDRLEN && offsetof(ix_hyhdr_t, nsegs) == 24 &&
              offsetof(ix_hyhdr_t, listcap) == 28 && offsetof(ix_hyhdr_t, nblkkeys) == 32 &&
              offsetof(ix_hyhdr_t, nblocks) == 40 && offsetof(ix_hyhdr_t, unique) == 48 &&
              offsetof(ix_hyhdr_t, version) == 52 && offsetof(ix_hyhdr_t, state) == 56 &&
              offsetof(ix_hyhdr_t, freebytes) == 64 && offsetof(ix_hyhdr_t, nvalues) == 72 &&
              offsetof(ix_hyhdr_t, ckarea) == 80 && offsetof(ix_hyhdr_t, spare) == 280 &&
              offsetof(ix_hyhdr_t, ckslot) == 284 && offsetof(ix_hyhdr_t, nempty) == 288);

// A segment-list entry: word (segment number in bits 0-26, kind in bits 29-31), a zero word, the data length
// (the row itself for IX_SEG_ONE) and the data offset (0 for IX_SEG_ONE).
struct ix_slent_t {
  uint32_t word;
  uint32_t zero;
  uint64_t len;
  uint64_t off;
};
static_assert(sizeof(ix_slent_t) == 24 && offsetof(ix_slent_t, len) == 8 && offsetof(ix_slent_t, off) == 16);

// The header of a segment-list block; `capacity` entry slots follow it.
struct ix_slblk_t {
  uint64_t link;      // offset of the next older block, 0 for the oldest
  uint32_t capacity;
  uint32_t count;
  uint32_t first;     // segment of entry 0
  uint32_t last;      // segment of entry count-1
};
static_assert(sizeof(ix_slblk_t) == 24 && offsetof(ix_slblk_t, capacity) == 8 && offsetof(ix_slblk_t, last) == 20);

// The value of a key value in the key B-tree of a non-unique index.
struct ix_hyval_t {
  uint64_t off;   // newest block; inline: the single segment's data (unused for IX_SEG_ONE)
  uint64_t rows;  // rows with this key value; inline IX_SEG_ONE: the row
  uint32_t nent;  // entries of the whole list; inline: the data length (0 for IX_SEG_ONE)
  uint32_t word;  // highest segment, IX_HY_INLINE, IX_HY_ROOM, inline kind or IX_SEG_EMPTY
};
static_assert(sizeof(ix_hyval_t) == 24 && offsetof(ix_hyval_t, nent) == 16 && offsetof(ix_hyval_t, word) == 20);

inline uint32_t ixhyword(int64_t seg, int32_t kind) {
  return (static_cast<uint32_t>(seg) & IX_HY_SEGMASK) | (static_cast<uint32_t>(kind) << IX_HY_KINDSHIFT);
}
inline int64_t ixhysegof(uint32_t word) { return word & IX_HY_SEGMASK; }
inline int32_t ixhykindof(uint32_t word) { return static_cast<int32_t>(word >> IX_HY_KINDSHIFT); }
inline bool ixhyisempty(const ix_hyval_t &v) { return ixhykindof(v.word) == IX_SEG_EMPTY; }

// The empty value: zeros with top byte 0xa0.
ix_hyval_t ixhyvalempty();
// The value of a unique index's stored row: an inline single row in segment (row-1)/S, or empty for 0.
ix_hyval_t ixhyval1(int64_t row, int64_t segsize);
// The row-list capacity for a bitmap of `bmlen` bytes: 2 * max(1, (2 * ceil(B/256)) / 8).
uint32_t ixhylistcap(int32_t bmlen);

// The shape of a component the checks measure records against: the bitmap length, the row-list capacity,
// the segment size, where segment data may start (536 + key length) and the end of the data.
struct ix_hyshape_t {
  int32_t bmlen = 0;
  uint32_t listcap = 0;
  int64_t segsize = 0;
  int64_t datastart = 0;
  int64_t dataend = 0;
};

// Checks a header read from a component against the component's own prefix: magic, kind, version, segment
// size and key length as the prefix says, row-list capacity as the segment size gives, unique 0 or 1,
// state 0 to 3. 0, 0x80000524 (magic or version) or 0x80000526.
hs_rc_t ixhyhdrchk(const ix_hyhdr_t *h, const ix_prefix_t *prefix);
// Checks a stored segment entry (or an inline value's single segment): kind 1 to 4, the reserved bits and
// word zero, a segment number that holds rows, a length that fits the kind (raw exactly B, run-length whole
// pairs up to B, a list of 2 to C rows, one row inside the segment) and data inside the data area. 0 or
// 0x80000526.
hs_rc_t ixhyentchk(const ix_slent_t *e, const ix_hyshape_t *shape);
// Checks a block read from offset `at` with its `count` entries: capacity and count (1 to capacity), the
// block inside the data area, a link to an older (lower) offset or 0, entries ascending, first and last as
// the entries say, and every entry. 0 or 0x80000526.
hs_rc_t ixhyblkchk(const ix_slblk_t *b, const ix_slent_t *ents, int64_t at, const ix_hyshape_t *shape);
// Checks a value read from the key B-tree: empty, inline (its segment checked as an entry) or a block list
// whose newest block lies in the data area with at least one entry, no more entries than the data area
// has slots for and no more rows than S for each entry. 0 or 0x80000526.
hs_rc_t ixhyvalchk(const ix_hyval_t *v, const ix_hyshape_t *shape);
