// The rewrite method for IN and NOT IN over an uncorrelated one-column sub-query: the sub-query's distinct
// values are materialised once into an indexed work table, which the predicate then reads.
#pragma once

#include "sqlqrw.h"

struct sql_node_t;

// The match of the method: where the search started, the predicate, its column, its sub-query, the
// sub-query's selected column and its query operator.
struct sqlrwi_insel_t {
  sqlrwg_t common;
  sql_node_t *start;
  sql_node_t *pred;
  sql_node_t *left;
  sql_node_t *subc;
  sql_node_t *col;
  sql_node_t *query;
};

hs_rc_t sqlrwi_insel(sql_stmtctx_t *ctx, sqlrwg_t **match);
hs_rc_t sqlrwi_insel_gen(sqlrwg_t *match, sqlrw_group_t *group);

// Test hook, asked with the statement group's id: an answer of 2 fails the generation before it changes the
// tree, 1 fails it once the tree was changed (as a fix-up record without memory would).
extern int (*sqlrwi_insel_failhook)(int32_t sgid);
