// Aggregate function names and codes: the table of the 20 spellings, each with its aggregate code, the code
// word of a call (aggregate code in the low byte, the spelling's index in the second) and the accumulators
// each aggregate needs.
#pragma once

#include <cstdint>

#include "sqtnode.h"

// One entry of the aggregate-name table (12 bytes): 8 characters blank padded, two zero bytes, the code.
struct sql_aggrname_t {
  char name[10];
  int16_t code;
};
static_assert(sizeof(sql_aggrname_t) == 12, "an aggregate-name entry is 12 bytes");
// The 20 spellings in order, then the entry "last one" with code -1.
extern const sql_aggrname_t sqlaggrnames[];
constexpr int32_t SQL_NAGGRNAMES = 20;

// The code word of a call node: a FLST of at most two children, the function name and its argument, whose
// name is a spelling (case and trailing blanks ignored; the first in table order wins). COUNT answers 0 over
// a star and 0x101 otherwise; every other aggregate (index << 8) | code. -1 for anything else.
int32_t sqlaggrcode(const sql_node_t *node);
// The spelling of a code word's index (second byte): 10 bytes, blank padded, zero ended; null when the index
// is not one of the table's.
const char *sqlaggrname(int32_t code);
// The accumulator bits of the aggregate code in the low byte (0 for a code the table does not have).
int32_t sqlaggrbits(int32_t code);
