// Row-id sets: the answer of an index probe as a sorted list of segment nodes, each a segment bitmap in
// memory or a reference to segment data stored in an index file; the node and bitmap routines; set
// operations (add, combine, complement, clear, count, read in row order); materialising a node from an index
// file; and removing the table's deleted rows from a set.
#pragma once

#include <cstdint>

#include "hsrc.h"

struct da_ixh_t;
struct da_fid_t;

// One segment of a set: rows start .. start + S - 1.
struct ix_segnode_t {
  uint32_t *bitmap = nullptr;  // the segment bitmap in memory (or, for an IX_SEG_LIST node read without
                               // loading, the stored row list), null until the node is materialised
  ix_segnode_t *next = nullptr;
  int64_t offset = 0;          // of the node's stored data in the index file
  int64_t start = 0;           // first row of the segment
  int64_t length = 0;          // bytes of stored data; for IX_SEG_ONE the row itself
  int32_t kind = 0;            // IX_SEG_NEW, IX_SEG_RAW, IX_SEG_RLE, IX_SEG_LIST or IX_SEG_ONE
  int32_t bytes = 0;           // size of the buffer at `bitmap`
};

// The nodes of a set, by ascending start row, at most one per start row. The tail makes appending in row
// order and finding the newest node constant-time.
struct ix_seglist_t {
  ix_segnode_t *head = nullptr;
  ix_segnode_t *tail = nullptr;
};

struct ix_rowset_t {
  ix_segnode_t *cur = nullptr;  // the node the cursor stands in; null at the end
  int32_t pos = 0;              // word index in a bitmap, entry index in a row list
  uint32_t mask = 0x80000000u;  // the next bit to look at in the current word
  ix_seglist_t list;
  da_ixh_t *file = nullptr;     // the index file stored node data is read from; null for a computed set
  int64_t segsize = -1;         // S, -1 while unset
};

// Operations of ixslbool and ixslnot.
constexpr int IX_AND = 0, IX_OR = 1, IX_XOR = 2, IX_NOT = 3;

// Bytes of the bitmap of a segment of S rows: (S + 7) / 8 rounded up to a multiple of 4; 0 for a segment
// size below 1 or too large for a bitmap.
int32_t ixsegbytes(int64_t segsize);
// The row-list capacity of a hybrid index of segment size S: 2 * max(1, (2 * ceil(B / 256)) / 8) with B the
// bitmap length. Stored row lists hold at most that many rows.
int32_t ixseglistcap(int64_t segsize);

// ---- sets (0 success, 1 bad argument, unless said otherwise) -------------------------------------------
int ixslnew(ix_rowset_t **out);
void ixslfree(ix_rowset_t *set);
// Frees every node and empties the list; segment size and file stay, the cursor goes to the end.
void ixslempty(ix_rowset_t *set);
int ixslany(const ix_rowset_t *set);
// Cursor to the first node; 1 when the set has a node (or is null), 0 when it is empty.
int ixslrewind(ix_rowset_t *set);
void ixslstop(ix_rowset_t *set);
// Copies the file and the segment size.
int ixslctx(const ix_rowset_t *from, ix_rowset_t *to);
// Adds row `row` (from 1). A set whose segment size is unset takes S; any other S gives 1 and adds nothing.
// A materialisation failure of the row's node is returned.
hs_rc_t ixsladd(ix_rowset_t *set, int64_t row, int64_t segsize);
// Delivers up to *n rows from the cursor on, in row order. When the nodes run out, *n becomes the number
// delivered and the result is 1 if that is 0. A materialisation failure is returned.
hs_rc_t ixslnext(ix_rowset_t *set, int64_t *rows, int32_t *n);
// Counts every row of the set (materialising every node into a bitmap but a single row kept in its node).
hs_rc_t ixslcount(ix_rowset_t *set, int64_t *count);
// r = a AND / OR / XOR b. r may be a or b (in place) or a third set, whose own nodes are replaced. The
// segment sizes of a and b must agree when both have nodes.
hs_rc_t ixslbool(ix_rowset_t *a, ix_rowset_t *b, ix_rowset_t *r, int op);
// Complements segment k (rows k * S + 1 ..) of the set in place within rows 1 .. last: set and result must
// be the same set, op IX_NOT. Rows past the segment's end and past `last` stay clear.
hs_rc_t ixslnot(ix_rowset_t *set, ix_rowset_t *result, int op, int64_t k, int64_t segsize, int64_t last);
// Clears `count` rows from row `first` on inside first's segment; 1 when the segment has no node or the run
// would pass the end of its bitmap.
int ixslclear(ix_rowset_t *set, int64_t first, int64_t count, int64_t segsize);

// ---- nodes and bitmaps ---------------------------------------------------------------------------------
ix_segnode_t *ixsegnew(int64_t start);
// Gives the node a zeroed bitmap (freeing what it had); its byte length, 0 when memory runs out.
int32_t ixsegalloc(int64_t segsize, ix_segnode_t *node);
void ixsegfree(ix_segnode_t *node);
// The node of the list with that start row, or null.
ix_segnode_t *ixsegfind(const ix_seglist_t *list, int64_t start);
// Inserts after the last node whose start row is not larger.
void ixseglink(ix_seglist_t *list, ix_segnode_t *node);
void ixsegunlink(ix_seglist_t *list, ix_segnode_t *node);
// Test, set and clear the bit of a row of the bitmap of the segment that starts at `start`; set and clear
// return the former value.
int ixbittest(const uint32_t *bitmap, int64_t start, int64_t row);
int ixbitset(uint32_t *bitmap, int64_t start, int64_t row);
int ixbitclr(uint32_t *bitmap, int64_t start, int64_t row);
// Counts the set bits of `bytes` bytes and gives base + the index of the first and of the last set bit
// (both base when none). 1 and nothing counted when bytes is not a positive multiple of 4 or the bitmap is
// not 4-byte aligned.
int ixbitcnt(const uint32_t *bitmap, int32_t bytes, int64_t base, int64_t *count, int64_t *first, int64_t *last);

// ---- stored segment data -------------------------------------------------------------------------------
// Materialises a node: its bitmap from the index file (`file` may be null for computed nodes). With `load`
// clear an IX_SEG_LIST node keeps its stored row list in its buffer (and stays IX_SEG_LIST); with `load` set
// every kind becomes a bitmap (IX_SEG_RAW), a row list held from an earlier read included. Stored lengths
// and rows are checked against their kind before use: 0x80000526 for damaged data, 0x8000051f for a short
// read, 0x8000051e without memory, 0x80000520 for an unknown kind or stored data without a file.
hs_rc_t ixdbseg(da_ixh_t *file, int64_t segsize, ix_segnode_t *node, int load);

// A segment to read into a bitmap the caller owns.
struct ix_segbuf_t {
  uint32_t *bitmap = nullptr;  // receives the raw bitmap, the row list, or the expanded run-length data
  int32_t room = 0;            // bytes at `bitmap`
  int64_t offset = 0;          // of the stored data
  int64_t start = 0;           // first row of the segment
  int64_t length = 0;          // of the stored data
  int32_t kind = 0;            // IX_SEG_RAW, IX_SEG_RLE or IX_SEG_LIST
};
// Reads a segment into rec->bitmap: raw bitmaps and row lists as they are stored, run-length data through
// `scratch` (at least ixsegbytes(S) bytes) and expanded into the bitmap. Allocates nothing. The same checks
// as ixdbseg; a bitmap without room for what it receives, or no buffer, gives 0x80000520.
hs_rc_t ixdbsegbuf(da_ixh_t *file, int64_t segsize, ix_segbuf_t *rec, void *scratch);

// Clears from the set every row the table's delete map marks deleted; segments without deleted rows stay
// as they are (their nodes unread). 0x80000522 when the table's segment size is not the set's.
hs_rc_t ixsldelbm(da_fid_t *fid, ix_rowset_t *set);
