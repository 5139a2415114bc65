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

// Opens the join index of the two sides in the directories of the path-list text. 0 with *out;
// 0x80000225 when the file name (the four names and 9) would exceed 80 characters; 0x8000051E no memory;
// a path or open status.
hs_rc_t pjxopen(const pjx_side_t sides[2], const char *paths, int32_t pathlen, pjx_t **out);
// Reads and checks the header and reads every entry into `pool` (an xmkalloc pool id). The join record's
// count is 0 after any failure.
hs_rc_t pjxstat(pjx_t *h, void *pool, pjx_join_t *join);
// Closes the file and frees the handle. 0.
hs_rc_t pjxclose(pjx_t *h);
