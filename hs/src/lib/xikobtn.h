// Index keys of open members: the list of a member's indexes (xikobtn) and the key statistics of one index
// (xikstat), both answered by the member's engine through its routine vector (slots 65 and 66). The records
// below are what an engine hands back.
#pragma once

#include <cstdint>

#include "hsrc.h"

struct xo_member_t;
struct xik_key_t;
// The engine's own records behind an index entry: its column entry and its member (opaque here).
struct hpde_col_t;
struct hpde_mem_t;

// One key column of an index (40 bytes).
struct xik_col_t {
  hpde_col_t *col;    // the engine's column entry
  xik_key_t *index;   // the index the column belongs to
  int32_t colnum;     // 1-based column number
  int32_t length;     // the column's part of the key, in bytes
  int64_t keyoff;     // the part's offset in the key
  int32_t rowoff;     // the column's offset in the row
  int32_t numeric;    // 1 for a numeric column (its key bytes are order-preserving), else 0
};
static_assert(sizeof(xik_col_t) == 40, "a key column entry is 40 bytes");

// One index of a member, as the engine keeps it and hands it out (slot 65) and takes it back (the index
// operations 64 and 67 to 69): one record, so the host reads the very handle the engine works with. The key
// columns follow the record (slot()). The list belongs to the member's engine and stays valid until the
// member is closed; an index dropped through the engine leaves it.
constexpr int16_t XIK_UNIQUE = 0x2, XIK_NOMISS = 0x4;
constexpr int16_t XIK_COMPOSITE = 3;
struct xik_key_t {
  xik_key_t *next;
  char tag[4];       // "KEYS"
  char name[32];     // blank padded
  int16_t namelen;   // trailing blanks cut
  int16_t kind;      // XIK_COMPOSITE for several key columns; else the key column's type (1 numeric, 2 character)
  int16_t flags;     // XIK_UNIQUE, XIK_NOMISS; 0x8 an index defined through the engine, 0x10 a local one
  int64_t keylen;    // the sum of the key columns' lengths
  int32_t ncols;
  hpde_mem_t *mem;   // the engine's member
  xik_col_t *slot() { return reinterpret_cast<xik_col_t *>(this + 1); }
  const xik_col_t *slot() const { return reinterpret_cast<const xik_col_t *>(this + 1); }
};

// Statistics of one index (the engine's record of slot 66, 32 bytes): low and high point at the lowest and
// highest key (key length bytes each). The caller may point them at buffers of its own, which an engine may
// fill; an engine may instead point them at its own copies (kept while the member is open) or at null when it
// has none. Callers read the keys through the pointers after the call. The number of distinct key values (0
// when the table keeps none) comes back beside them, then 4 bytes the engine leaves as they were and whether
// the index is local to one member of the table (1) rather than a global one (0).
struct xik_stat_t {
  void *low;
  void *high;
  int64_t distinct;
  char kept[4];
  int32_t local;
};
static_assert(sizeof(xik_stat_t) == 32, "the statistics record is four 8-byte words");

constexpr hs_rc_t XIK_RC_NOOP = hs_rc(0x8001000B);  // the member's engine has no such operation
constexpr hs_rc_t XIK_RC_NOKEYS = hs_rc(0x00040021);  // the engine's answer for a member without indexes

// The member's index list (null for a member without indexes); 0x8001000b (and *list untouched) when its
// engine lacks the operation.
hs_rc_t xikobtn(xo_member_t *member, xik_key_t **list);
// Statistics of one index of the member's list; 0x8001000b when its engine lacks the operation.
hs_rc_t xikstat(xo_member_t *member, const xik_key_t *key, xik_stat_t *stats);
// The status of the process's last call of either (the last engine status of the key operations).
hs_rc_t xiklastrc(void);
