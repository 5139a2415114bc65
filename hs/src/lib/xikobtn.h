// Index keys of open members: the list of a member's indexes (xikobtn) and the key statistics of one index
// (xikstat), both answered by the member's engine through its routine vector (slots 65 and 66). The records
// below are what an engine hands back.
#pragma once

#include <cstdint>

#include "hsrc.h"

struct xo_member_t;

// One key column of an index.
struct xik_col_t {
  int32_t colnum;    // 1-based column number
  char name[32];     // blank padded
  int32_t kind;      // 1 numeric, 2 character
  int32_t length;    // the column's part of the key, in bytes
  int32_t position;  // the part's offset in the key
};

// One index of a member. The list and its columns belong to the member's engine and stay valid until the
// member is closed or its list is asked for again.
constexpr uint32_t XIK_UNIQUE = 0x2, XIK_NOMISS = 0x4;
constexpr int16_t XIK_SIMPLE = 1, XIK_COMPOSITE = 3;
struct xik_key_t {
  xik_key_t *next;
  int16_t namelen;
  char name[32];     // blank padded
  int16_t kind;      // XIK_SIMPLE or XIK_COMPOSITE
  uint32_t flags;    // XIK_UNIQUE, XIK_NOMISS
  int32_t ncols;
  int32_t keylen;
  xik_col_t *cols;   // ncols entries, in key order
};

// Statistics of one index: low and high point at the lowest and highest key (key length bytes each). The
// caller may point them at buffers of its own, which an engine may fill; an engine may instead point them
// at its own copies (kept while the member is open) or at null when it has none. Callers read the keys
// through the pointers after the call. The number of distinct key values (0 when the table keeps none) and
// the number of entries come back beside them.
struct xik_stat_t {
  void *low;
  void *high;
  int64_t distinct;
  int64_t entries;
};

constexpr hs_rc_t XIK_RC_NOOP = hs_rc(0x8001000B);  // the member's engine has no such operation

// The member's index list; 0x8001000b (and *list untouched) when its engine lacks the operation.
hs_rc_t xikobtn(xo_member_t *member, xik_key_t **list);
// Statistics of one index of the member's list; 0x8001000b when its engine lacks the operation.
hs_rc_t xikstat(xo_member_t *member, const xik_key_t *key, xik_stat_t *stats);
// The status of the process's last call of either (the last engine status of the key operations).
hs_rc_t xiklastrc(void);
