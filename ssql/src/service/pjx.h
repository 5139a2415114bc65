// The parallel join's index reader: opens the join-index file that pairs two tables on one column each,
// checks its format, its table names and that neither table changed since it was built, and reads its
// partition entries into the caller's pool.
#pragma once

#include <cstdint>

#include "daio.h"
#include "hsrc.h"

constexpr hs_rc_t PJX_RC_NAMELONG = hs_rc(0x80000225);  // the names do not fit the file name
constexpr hs_rc_t PJX_RC_NOMEM = hs_rc(0x8000051E);
constexpr hs_rc_t PJX_RC_READ = hs_rc(0x8000051F);      // a short or failed read, or counts the file cannot hold
constexpr hs_rc_t PJX_RC_STALE = hs_rc(0x80000520);     // wrong format, names of other tables, or a stale index
constexpr hs_rc_t PJX_RC_WRITE = hs_rc(0x80000525);     // a short or failed write

constexpr uint32_t PJX_FORMAT = 0x01000002;
constexpr int32_t PJX_HDRLEN = 376;
constexpr int32_t PJX_ENTFIXED = 192;
constexpr int32_t PJX_MAXNAME = 80;

// What the caller knows of an open table: the update stamp of its information block.
struct pjx_table_t {
  double updstamp;
};

// One side of the join, as the caller fills it.
struct pjx_side_t {
  int16_t tlen;
  char table[32];
  int16_t clen;
  char column[32];
  const pjx_table_t *open;  // null: the stamp is not checked
};

// A side's part of a file entry: four 32-bit and two 64-bit words, then the side's two keys.
struct pjx_block_t {
  int32_t w[4];
  int64_t d[2];
};
struct pjx_entry_t {
  int32_t keylen;
  int32_t word;     // the header word copied into every entry
  pjx_block_t side0;
  uint8_t *key0[2];
  pjx_block_t side1;
  uint8_t *key1[2];
};

// The caller's join record: the two sides, then what pjxstat found.
struct pjx_join_t {
  pjx_side_t side[2];
  int32_t count;       // entries read
  int32_t side1first;  // the file names side 1 first
  pjx_entry_t *entries;
};

struct pjx_t {
  da_fdparm_t req;
  da_fd_t *fd;
  char name[PJX_MAXNAME + 1];
};

// The statistics of one side of one range as the file keeps them (32 bytes): rows with a key in the range,
// distinct keys, the most rows of one key, flags (bit 0: the rows of successive keys come in ascending row
// order), lowest and highest row.
struct pjx_stats_t {
  int32_t joinobs = 0, unique_keys = 0, max_occurance = 0, flags = 0;
  int64_t sobs = 0, eobs = 0;
};
static_assert(sizeof(pjx_stats_t) == 32);
// One range to write: the statistics of side A then side B, and side A's low and high key, then side B's
// (each the join's key length).
struct pjx_wrange_t {
  pjx_stats_t st[2];
  const uint8_t *key[4];
};
// What pjxwrite writes: the two sides (side A, the driving table, first), each table's stamp, the key length
// and type (1 numeric, 2 character) and the ranges.
struct pjx_wjoin_t {
  pjx_side_t side[2];
  double stamp[2];
  int32_t keylen, keytype, count;
  const pjx_wrange_t *ranges;
};

// The join index file of the two sides: pjxfind opens an existing one to be deleted when it is closed,
// pjxnew creates one that must not exist, pjxcreate replaces any existing one by a new one (a failure to
// find it other than 0x80000225 is returned). 0 with *out, 0x80000225 when the name would not fit.
hs_rc_t pjxfind(const pjx_side_t sides[2], const char *paths, int32_t pathlen, pjx_t **out);
hs_rc_t pjxnew(const pjx_side_t sides[2], const char *paths, int32_t pathlen, pjx_t **out);
hs_rc_t pjxcreate(const pjx_side_t sides[2], const char *paths, int32_t pathlen, pjx_t **out);
// Writes the header (state 2), the ranges with their keys, then the header again with state 1: 0 or
// 0x80000525 for a short or failed write.
hs_rc_t pjxwrite(pjx_t *h, const pjx_wjoin_t *join);
// Deletes the join index file of the two sides: 0, or 0x80000225 when there is none.
hs_rc_t pjxdelete(const pjx_side_t sides[2], const char *paths, int32_t pathlen);
// Whether a directory entry name has the form of a join index file (table.jdxcolumn.table.jdxcolumn.0.0.0.vorn9):
// 0 with the two sides' names (blank-padded, their lengths set, no open table), else -1.
int pjxparsenm(const char *name, int32_t len, pjx_side_t sides[2]);

// Opens the join index of the two sides in the directories of the path-list text. 0 with *out;
// 0x80000225 when the file name (the four names and 9) would exceed 80 characters; 0x8000051E no memory;
// a path or open status.
hs_rc_t pjxopen(const pjx_side_t sides[2], const char *paths, int32_t pathlen, pjx_t **out);
// Reads and checks the header and reads every entry into `pool` (an xmkalloc pool id). The join record's
// count is 0 after any failure.
hs_rc_t pjxstat(pjx_t *h, void *pool, pjx_join_t *join);
// Closes the file and frees the handle. 0.
hs_rc_t pjxclose(pjx_t *h);
