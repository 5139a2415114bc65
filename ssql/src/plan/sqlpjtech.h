// The join technique choice: step loop, merge or index join for every two-input join as the planner walks
// the tree, the merge join's order, and the hash join admission of inner merge joins with the sizing of
// the hash table from the work pages.
#pragma once

#include <cstdint>

#include "sqlplan.h"
#include "sqlplansup.h"

// The hash table layout of a hash join step (read by the hash join), in this order.
struct sqlp_hashlay_t {
  void *table;          // (B + 16) x T zero-filled bytes from the statement pool
  void *entries;        // B x T bytes into the table: the hash-entry array
  int64_t slotsize;     // B, the row slot
  int64_t entrysize;    // 16
  int64_t tablebytes;   // (B + 16) x T
  int64_t slots;        // T
  int64_t capacity;     // T x 0.71, truncated
  int32_t npages;       // the sizing loop's page count n
  int32_t partitions;   // P = M + S
  int32_t inmemory;     // M
  int32_t spilled;      // S
};

// The figures of the hash table sizing for a build input.
struct sqlp_hashsize_t {
  int64_t spill;       // A: (L + 15) rounded down to a multiple of 8
  int64_t slot;        // B: (L + 7) rounded down to a multiple of 8
  int64_t perslot;     // C = B + 16
  int64_t x;           // pages the build input fills
  int32_t n;           // the page count the loop took
  int32_t s;           // S, the spilled partitions
  int32_t m;           // min(n + 3, 13)
  int64_t e;           // slots that fit before the prime is taken
  int64_t t;           // T, the slots (0: the rows are too wide)
  int64_t capacity;    // T x 0.71, truncated
  int64_t inmemory;    // M
  int64_t partitions;  // P = M + S
  double load;         // predicted tables per partition
  double overhead;     // 16 / C
};
// Sizes the hash table of a build input of rows of `rowlen` bytes, estimated at `bytes` bytes and `rows`
// rows, for pages of p usable bytes (the hash page size less 8). 0 sized (T may still be 0), or 1 when
// the loop found no page count ("Insufficient hash memory").
int32_t sqlphashsize(int64_t p, int64_t rowlen, double bytes, double rows, sqlp_hashsize_t *out);
// The largest prime not above e (e of 2 or 3 is itself; below 2: 0).
int64_t sqlpprime(int64_t e);

struct xik_key_t;

// The index join state: attached to the join's key description, read when the join opens.
struct sqlp_ijstate_t {
  xo_member_t *member;       // the inner table's member
  void *keyarea;             // the key-building area, of the member's attribute 9 length
  int64_t keyarealen;
  const xik_key_t *index;    // the index probed
  int32_t ncols;             // its key columns
  void *keybuf[2];           // both point to one buffer of the index's key length
  int32_t *condpos;          // per index key column: the key condition (its position) that supplies it
  sql_sym_t *table;          // the inner table's column symbol of the first key, for its table
  sqlp_keyinfo_t *keys;
  const void **outval;       // per index key column: the outer value's address (filled when the join opens)
  int32_t *outlen;           // its length
  int32_t *outtype;          // its type (1 numeric, 2 character)
};

// The indexes of the two inputs of an equijoin whose key columns are all join columns of that input:
// slots[0] the outer table's, slots[1] the inner table's (null where none). The number of sides with
// an index (0 to 2), or -1. Equalities of the residual WHERE between the two inputs join the keys first,
// and go back when no index was found.
int32_t sqlpidxfind(sqlp_plan_t *plan, sql_node_t *join, const xik_key_t *slots[2], int64_t outer);

// Chooses the technique of a JOIN or OTRJ node and sets its step's method: 0, or -1 when a sort insertion
// or the index join state failed.
int32_t sqlpjtech(sqlp_plan_t *plan, sql_node_t *node);
// Records the order of a merge join step.
void sqlpmjord(sqlp_plan_t *plan, sqx_step_t *step, sql_node_t *join);
// The hash join admission of an inner merge join under `parent`: 1 when it became a hash join, else 0
// (it may have become a parallel join).
int32_t sqlphashadm(sqlp_plan_t *plan, sqx_step_t *step, sql_node_t *join, sql_node_t *parent);
// A sort input that a hash or parallel join no longer needs: a sort with a WHERE or other than four
// children becomes a filter; otherwise it goes and its input takes its place in the parent.
void sqlpmkfil(sqlp_plan_t *plan, sql_node_t *sort, sql_node_t *parent, int32_t pos);
