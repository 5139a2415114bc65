// Changing a stored segment list of a hybrid index in place at the end of an update pass: entries replaced,
// removed or inserted inside their blocks, full blocks passing entries on or growing at the end of the file,
// emptied blocks unlinked, lists collapsing to an inline value; the block writes are kept pending on the key
// record and written together with the key value's new value.
#pragma once

#include <cstdint>
#include <vector>

#include "ixhyupd.h"

// Record flags the end of an update pass sets for its second round: the key value had rows before the pass;
// it has none after it.
constexpr uint32_t IX_HK_HAD = 0x20000, IX_HK_EMPTIED = 0x40000;

// A block write kept pending on a key record until the second round of the pass's end writes it.
struct ix_slpend_t {
  ix_slblk_t blk;        // the header image to write
  ix_slent_t *ents;      // capacity slots (count in use, the rest zero), or null when only the header changes
  int64_t off;           // the block
  int64_t entoff;        // its entry area (off + 24)
  ix_slpend_t *next;
};

// One block of a key value's chain as the first round changes it in memory.
struct ix_slcblk_t {
  ix_slblk_t hdr{};
  std::vector<ix_slent_t> ents;  // the entries in use once loaded
  int64_t off = 0;               // where the block stands; 0 for a block not on disk yet (new or moved)
  uint64_t oldlink = 0;          // its link as stored
  bool loaded = false, dirty = false;
};

// A key value's chain of blocks, newest first, with what the changes abandoned.
struct ix_slchain_t {
  std::vector<ix_slcblk_t> blks;
};

// Brings the stored list of a record with removals (flag 0x20) that keeps rows in line with its nodes:
// entries replaced and removed, segments the list lacks inserted; a list left with one entry becomes inline.
// Appended data and blocks are written now, changes of stored blocks queued on the record. 0 or a status.
hs_rc_t ixhyslchg(ix_hyupd_t *u, ix_hykey_t *k);
// The same for a record without removals: its changed segments replaced or inserted; a new key value's
// list, or one that was inline, is written anew.
hs_rc_t ixhysladd1(ix_hyupd_t *u, ix_hykey_t *k);
// Inserts entry e into block `at` of chain c in segment order; a block that overflows its capacity grows by
// one slot and moves to the end of the file (its old bytes abandoned on the record). 0 or a status.
hs_rc_t ixhyslins(ix_hyupd_t *u, ix_hykey_t *k, ix_slchain_t *c, int32_t at, const ix_slent_t *e);
// Writes what the first round left pending for the record (data rewritten in place, block headers and
// entries) and stores its value when it changed. 0, 0x80000525 or the key tree's status.
hs_rc_t ixhyslflush(ix_hyupd_t *u, ix_hykey_t *k);
