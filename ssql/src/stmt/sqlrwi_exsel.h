// The rewrite method for EXISTS and NOT EXISTS over a sub-query that reads one table and is tied to the
// outer query by one equality between a column of that table and a column of a table the outer query reads:
// the predicate becomes IN / NOT IN over the inner column's values, read from the table itself or, when the
// sub-query has a condition of its own, from an indexed work table of its distinct values.
#pragma once

#include <cstdint>

#include "sqlqrw.h"
#include "sqxlkup.h"

struct sql_node_t;
struct xik_key_t;
struct sqlrwe_sg_t;

// Equalities a keyed lookup of several values takes at most.
constexpr int32_t SQLRWI_EXSEL_MAXEQ = 16;

// The match: where the search started, the predicate E, its sub-query S, S's query Q (a FIL, or the SRC
// itself), the sub-query's table source R and table node T, the sub-query's condition W, the correlation
// equality and its inner column and parameter, the outer column P (a parameter of S), and the sub-query's
// own condition terms (those of W but the equality; none: an empty list). With several equalities (a
// keyed lookup) each one's inner column and outer parameter stand in the arrays, in condition order; the
// single fields hold the first.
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
  int32_t neq;           // correlation equalities
  sql_node_t *inners[SQLRWI_EXSEL_MAXEQ];
  sql_node_t *outers[SQLRWI_EXSEL_MAXEQ];
};

// The keyed-lookup record of a lookup's LKUP node (statement pool): the lookup description the expression
// interpreter reads (filled once the work table exists, by `sqlrweexsel_exec`; until then it has no key
// and answers no match), the inner key columns (NAME nodes on the looked-up table) and the outer columns
// (SYM nodes), both in equality order, and for each inner column its position among the index's key
// columns.
struct sqlrwe_lookup_t {
  sqx_lkup_t lk;
  sql_node_t **names;
  sql_node_t **outers;
  int32_t *keypos;
  int32_t n;
};

// The statement group of the method (kind 3): the rewritten predicate and, for a keyed lookup, its LKUP
// node (unused by the one-equality form).
struct sqlrwi_exsel_sg_t;

hs_rc_t sqlrwi_exsel(sql_stmtctx_t *ctx, sqlrwg_t **match);
hs_rc_t sqlrwi_exsel_gen(sqlrwg_t *match, sqlrw_group_t *group);
// Several equalities: EXISTS becomes INXM, NOT EXISTS NIXM, over a lookup of the outer columns in an index
// of exactly the inner columns: the table's own when the sub-query has no condition of its own and it has
// one, else a work table of the inner columns the condition keeps, with the index "_LOOKUP_".
hs_rc_t sqlrwi_exsel_genm(sqlrwg_t *match, sqlrw_group_t *group);
// The execute operation of a lookup's statement group: its statements and fix-ups, then the lookup
// description (index, key, key buffer). No index of exactly the inner columns: 0x80010009.
hs_rc_t sqlrweexsel_exec(sqlrwe_sg_t *sg);

// The index of `list` a keyed lookup of n equalities may read: one whose key columns are exactly the n
// columns numbered in `colnums` (1-based), in any order, and no more, since the lookup builds a key of
// exactly n columns; of several, the first. The position of each column among the key columns goes into
// `positions` (n entries). Null when no index qualifies (a work table with its own index is then made).
const xik_key_t *sqlrweexsel_idxchoose(const xik_key_t *list, const int32_t *colnums, int32_t n, int32_t *positions);
