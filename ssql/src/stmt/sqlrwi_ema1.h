// The rewrite method for an IN sub-query that keeps, of each group of a table, the rows whose value equals
// the group's extreme (x IN (SELECT t.x FROM t WHERE t.y = (SELECT MAX(t2.y) FROM t t2 WHERE t2.x = t.x))):
// the aggregate is computed once per group into an indexed work table, the distinct x values of the table
// joined with it into a second one, which the predicate then reads.
#pragma once

#include <cstdint>

#include "sqlqrw.h"

struct sql_node_t;

// The match: the start node, the IN node and its left operand, the outer sub-query OS and its query Q
// (a FIL), Q's select list and its column X, the equality EQ of Q (y = IS), its left column y, the inner
// sub-query IS and its AGGR, the inner filter and table source IR, the inner equality IEQ with its group
// column G and the parameter P, and the inner table's reference record.
struct sqlrwi_ema1_t {
  sqlrwg_t common;
  sql_node_t *start;
  sql_node_t *in;
  sql_node_t *left;
  sql_node_t *os;
  sql_node_t *query;
  sql_node_t *list;
  sql_node_t *x;
  sql_node_t *eq;
  sql_node_t *y;
  sql_node_t *is;
  sql_node_t *aggr;
  sql_node_t *ifil;
  sql_node_t *ir;
  sql_node_t *ieq;
  sql_node_t *g;
  sql_node_t *p;
  const sql_tabref_t *iref;
};

hs_rc_t sqlrwi_ema1(sql_stmtctx_t *ctx, sqlrwg_t **match);
hs_rc_t sqlrwi_ema1_gen(sqlrwg_t *match, sqlrw_group_t *group);
// The end of the aggregate call that opens an aggregate text (its closing parenthesis, the text's length
// up to and with it), or 0 when no parenthesis closes it.
int32_t sqlrweema_aggend(const char *text, int32_t length);
