// Group-by read set-up (YOEGRP) and the member ranges of a value-partitioned cluster delivered piece
// by piece (YOERNGE).
#pragma once

#include <cstdint>

#include "hpgcb.h"

struct hp_yoehdl_t;

// Method 79: builds the group-by state of an open table from the request and its select-entry packets (n =
// 0 removes the group-by context); answers the result records that fit one transfer block.
void hpoegrp(hp_methcall_t *call);
// Method 92: keeps one piece of the member ranges; the piece whose number equals the piece count
// hands them all to the table.
void hpoernge(hp_methcall_t *call);

// The range pieces collected on an open table (one slot per piece, null while missing).
struct hp_rngpcs_t {
  int32_t count;
  char **piece;
  int32_t *len;
};
// Releases the collected pieces and leaves the handle without a piece array.
void hpfrrnge(hp_yoehdl_t *t);

// The number of range pieces of the open table: the members with ranges of a value-partitioned cluster
// (every member but the default one); 0 for any other table.
int32_t hprngcount(const hp_yoehdl_t *t);
