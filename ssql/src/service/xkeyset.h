// Key-value sets: the parts of an index key that a keyed read takes from each outer row (or from fixed
// values), gathered once and then filled into the key buffer per row, numeric parts in order-preserving form.
#pragma once

#include <cstdint>

#include "hsrc.h"
#include "xvcol.h"

constexpr hs_rc_t XK_RC_NOMEM = hs_rc(0x80010003);
constexpr hs_rc_t XK_RC_CLOSED = hs_rc(0x8004000C);  // xkeyadd on a closed set
constexpr hs_rc_t XK_RC_OPEN = hs_rc(0x8004000D);    // xkeyfill on a set not yet closed
constexpr hs_rc_t XK_RC_FULL = hs_rc(0x8004000F);    // the set is full, or no such key column
constexpr hs_rc_t XK_RC_BOTH = hs_rc(0x8001000E);    // both an outer-row offset and a data pointer

// A key column: its descriptor (type in flag[0]: 1 numeric, 2 character; length) and its offset in the key
// buffer.
struct xkeycol_t {
  const xv_var_t *col;
  int32_t keyoff;
};

// A key definition: the key columns in key order.
struct xkeydef_t {
  int32_t ncols;
  const xkeycol_t *cols;
};

constexpr int16_t XK_KIND_NUM = 1;
constexpr int16_t XK_KIND_CHAR = 2;
constexpr int16_t XK_KIND_CONVERT = 4;  // the value's length differs from the column's

// One part of the key: the value at an absolute data pointer, or at an offset into the outer row.
struct xkeyent_t {
  const void *data;
  int64_t rowoff;
  int16_t vallen;
  int16_t keyoff;
  int16_t collen;
  int16_t kind;
};

struct xkeyset_t {
  char tag[4];  // "YVKS"
  const xkeydef_t *def;
  void *owner;  // the statement context or step that made the set
  int16_t count;
  int16_t closed;
  xkeyent_t ent[1];  // one per key column of the definition
};

// A set with room for every key column of the definition, from the calling thread's pool. 0 or 0x80010003.
hs_rc_t xkeyinit(void *owner, const xkeydef_t *def, xkeyset_t **out);
// Appends a part for key column k (1-based): the value at `data`, or (data null) at `rowoff` in the outer
// row; `vallen` 0 means 8 for a numeric column, else the column length. Refusals: closed 0x8004000C; full
// or k outside the key 0x8004000F; both an offset and a pointer 0x8001000E; a value length of 0 or below,
// or a numeric value or key column outside 1..8 bytes, 0x8001000B.
hs_rc_t xkeyadd(xkeyset_t *set, int32_t k, int64_t rowoff, const void *data, int32_t vallen);
// Closes the set. 0.
hs_rc_t xkeyend(xkeyset_t *set);
// Builds the key of one outer row in `key`; 0x8004000D unless the set is closed.
hs_rc_t xkeyfill(const xkeyset_t *set, const void *outer, void *key);
// Stores one value at key column k's place in the key buffer (same conversions and key form). 0; k outside
// the key 0x8004000F; lengths as xkeyadd refuses them 0x8001000B.
hs_rc_t xvstore(const xkeydef_t *def, int32_t k, const void *value, int32_t vallen, void *key);
// Frees a set (null accepted).
void xkeyfree(xkeyset_t *set);
