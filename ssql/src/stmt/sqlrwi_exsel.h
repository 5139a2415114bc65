// The rewrite method for EXISTS and NOT EXISTS over a sub-query that reads one table and is tied to the
// outer query by one equality between a column of that table and a column of a table the outer query reads:
// the predicate becomes IN / NOT IN over the inner column's values, read from the table itself or, when the
// sub-query has a condition of its own, from an indexed work table of its distinct values.
#pragma once

#include <cstdint>

#include "sqlqrw.h"

struct sql_node_t;
struct xik_key_t;

// The match: where the search started, the predicate E, its sub-query S, S's query Q (a FIL, or the SRC
// itself), the sub-query's table source R and table node T, the sub-query's condition W, the correlation
// equality and its inner column and parameter, the outer column P (a parameter of S), and the sub-query's
// own condition terms (those of W but the equality; none: an empty list).
struct sqlrwi_exsel_t {
  sqlrwg_t common;
  sql_node_t *start;
  sql_node_t *pred;
  sql_node_t *subc;
  sql_node_t *query;
  sql_node_t *src;
  sql_node_t *tabl;
  sql_node_t *cond;
  sql_node_t *eq;
  sql_node_t *inner;
  sql_node_t *outer;
  int32_t nown;          // terms of the own condition
  sql_node_t *own[32];
};

// The statement group of the method (kind 3): the rewritten predicate and, for a keyed lookup, its LKUP
// node (unused by the one-equality form).
struct sqlrwi_exsel_sg_t;

hs_rc_t sqlrwi_exsel(sql_stmtctx_t *ctx, sqlrwg_t **match);
hs_rc_t sqlrwi_exsel_gen(sqlrwg_t *match, sqlrw_group_t *group);

// The index of `list` a keyed lookup of n equalities may read: one whose key columns are exactly the n
// columns numbered in `colnums` (1-based), in any order, and no more, since the lookup builds a key of
// exactly n columns; of several, the first. The position of each column among the key columns goes into
// `positions` (n entries). Null when no index qualifies (a work table with its own index is then made).
const xik_key_t *sqlrweexsel_idxchoose(const xik_key_t *list, const int32_t *colnums, int32_t n, int32_t *positions);
