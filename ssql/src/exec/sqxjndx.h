// The index join: for every outer row a key is built from the outer row's join columns and the matching
// rows of the inner table are read through its index by keyed positions of the inner table source; keys
// that cannot match any inner value are not looked up, and outer rows without a partner can be kept.
#pragma once

#include <cstdint>

#include "sqlctx.h"
#include "sqxsrc.h"
#include "sqxstep.h"

// An outer key value checked before a lookup: at `offset` in the outer record, `length` < 0 a number of
// -length bytes (a missing value cannot be looked up), > 0 a stretch of characters that must be all blanks
// (the part of an outer key column beyond the inner column's length); a length of 0 ends the list.
struct sqx_jndxchk_t {
  int64_t offset;
  int32_t length;
};

// The lookup description the planner hangs on an index join's step (field lkup). `src` is the keyed lookup
// of the inner table source (its step's srclkup): the inner member and index, the key definition and the
// key buffer; the join fills its value table (`src->values`) with the addresses of the key columns in the
// outer record buffer at open, and the key buffer with xkeyfill before every keyed position.
struct sqx_jndxlk_t {
  sqx_srclkup_t *src;
  int32_t nkeys;
  const int32_t *outcols;        // per key column its column number (1-based) in the outer step's columns
  const sqx_jndxchk_t *checks;   // null: nothing to check
  const void **values;           // filled at open
  int32_t misskey;               // the step's missing-key flag, copied at init
};

// The executor method of an index join (slot 168). Plan node: child 1 the input pair (outer, inner table
// source), child 2 the condition left after the lookup, child 3 the join predicate (read only for the
// implicit sort of the outer table), child 5 the early list, child 6 the assignment list. Flag word: 1
// keep outer rows without a partner, 8 missing values make comparisons unknown.
hs_rc_t sqxjndx(int32_t action, sql_node_t *node, hs_rc_t last);
