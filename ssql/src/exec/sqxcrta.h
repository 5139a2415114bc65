// CREATE TABLE ... AS query: the executor step above the query's plan that creates the new table from the
// query's output columns, writes every row into it and, when the rows come out in a known order, records
// that order on the new table. A failed or cancelled creation closes the table with flag 1, which discards it.
#pragma once

#include <cstdint>

#include "sqlctx.h"
#include "sqxstep.h"
#include "xomem.h"
#include "xvplan.h"

// Most sort columns recorded on a new table.
constexpr int32_t SQX_CRTA_MAXSORT = 127;

// The step's record: the target description the planner keeps in the step (libref, name, attribute block,
// option text) and what the step makes of it. It serves as the member-open request.
struct sqxcrta_t {
  char libref[8];
  int16_t namelen;
  char name[32];
  int32_t omode;            // 2: create for output
  int32_t oflag;            // 1
  const void *attr;         // the attribute block copied into the open request, or null
  xv_putplan_t *plan;
  xo_member_t *member;
  int32_t ncols;
  const char *options;      // the option text, or null
  sql_rowlim_t limit;       // output rows against the statement's row limit
  int32_t first;            // the next row is the first
  xo_openreq_t req;
};

// The sort-order request of information code 57: the column numbers (negative descending), the order's
// first value and the flags word (1 sorted, 2 sorted and checked, 0x80 distinct).
struct sqxcrta_sort_t {
  int32_t count;
  const int32_t *list;
  int64_t value;
  int16_t flags;
};

// The step (slot 162): child 0 the query's plan node.
hs_rc_t sqxcrta(int32_t action, sql_node_t *node, hs_rc_t last);
