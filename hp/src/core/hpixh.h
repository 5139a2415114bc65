// The index handles of an open table: one per index, opened for appends and updates so that every row the
// table receives reaches its indexes; flushed, finished or aborted and freed. Unique indexes lead the list.
#pragma once

#include <cstdint>
#include <vector>

#include "hphdl.h"
#include "hsrc.h"

struct ix_upd_t;
struct da_icbpub_t;
struct hs_thread_t;
struct hp_scanblk_t;
struct da_idxname_t;
struct hp_uniqbuf_t;

// Index handle flags.
constexpr uint32_t HP_IXH_CREATED = 0x1;   // created by this connection (counted in the table handle)
constexpr uint32_t HP_IXH_PENDING = 0x2;   // keys added since the last flush
constexpr uint32_t HP_IXH_DEFINING = 0x4;  // the index's definition has not completed
constexpr uint32_t HP_IXH_FLUSHERR = 0x8;  // a flush failed
constexpr uint32_t HP_IXH_REPORT = 0x10;   // loaded by an index status request: its outcome is still to be sent
constexpr uint32_t HP_IXH_EVERYBATCH = 0x20;  // appends flush the index after every batch (others must see it)
// Index description flags.
constexpr uint32_t HP_IXD_UNIQUE = 0x1, HP_IXD_BITMAP = 0x220, HP_IXD_FLUSH = 0x228;

struct hp_ixhdl_t {
  hp_ixhdl_t *next, *prev;
  int16_t namelen;
  char name[32];
  int32_t keylen;        // from the index's description
  uint32_t ixflags;
  int32_t parallel;      // the description asks for the table's parallel degree
  hp_yoehdl_t *t;
  ix_upd_t *upd;         // open for append, or null
  int64_t rows;          // the row count at which the index was last brought up to date
  hs_rc_t status;        // of the last index operation
  // Appends: the row vector the keys are read from, and the rows added since the index was last flushed.
  const struct da_iovec_t *vec;
  int32_t sinceflush;
  uint8_t *key1, *key2;  // keylen bytes each, behind the record
  hs_thread_t *thread;   // joined before the handle is freed
  uint32_t flags;        // HP_IXH_*
  // Index definitions and loads: keys added to a new index, and the block a load thread works on (its first
  // observation and the scan's block descriptor).
  int64_t keys;
  int64_t batchfirst;
  hp_scanblk_t *blk;
  // Appends with unique indexes: the handle's batch buffer of the unique-key filter (hpcuniq), or null.
  hp_uniqbuf_t *uniq;
};

constexpr hs_rc_t HP_RC_IXNOMEM = hs_rc(0x8000034C);

// Opens a handle with an update handle for every index of the table (append and update opens).
hs_rc_t hpopixs(hp_yoehdl_t *t);
// One handle for index `name` without opening the index (index definitions); not linked.
hs_rc_t hpnewixh(hp_yoehdl_t *t, const char *name, int32_t namelen, hp_ixhdl_t **out);
// Finishes (or, with `abortall` or a defining handle, aborts) every handle and frees it; the last failure.
hs_rc_t hpfrixs(hp_yoehdl_t *t, int abortall);
// Frees the handle of that name; 0.
hs_rc_t hpdelixh(hp_yoehdl_t *t, const char *name, int32_t namelen);
// Writes the pending keys of the handle of that name.
hs_rc_t hpflix1(hp_yoehdl_t *t, const char *name, int32_t namelen);
// Writes the pending keys of every handle whose index flags share bits with `mask`; *count receives the
// flushes that answered 1286.
hs_rc_t hpflixs(hp_yoehdl_t *t, uint32_t mask, int32_t *count);
// Logs "%s:%s failed: Member=%.*s Index=%.*s Reason=%s" from the handle's status.
void hpixerr(hp_yoehdl_t *t, hp_ixhdl_t *h, const char *routine, const char *operation);
// The names of the table's indexes, in the order of its index list (callers include daidx.h).
std::vector<da_idxname_t> hpixnames(hp_yoehdl_t *t);
// The indexes of the table whose description cannot be read or marks them unusable.
int32_t hpixcount(hp_yoehdl_t *t);
