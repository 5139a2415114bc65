// Two small plan-node routines of the executor's planners and the table source: the base column symbol
// behind a chain of aliases, and a plan node's input with a filter over it skipped.
#pragma once

#include <cstdint>

struct sql_node_t;
struct sql_sym_t;

// Follows the symbol through aliases (SYM_ASGN) whose expression is a plain column reference (a SYM leaf):
// 1 with the last such reference (null when the symbol is no alias) and the symbol reached, which is no
// alias; 0 when an alias's expression is something else (the alias reached and the last reference out).
int32_t sqxsymbase(sql_sym_t *sym, sql_node_t **ref, sql_sym_t **base);

// The input `k` of a plan node, numbered from 0: the k-th entry of the input pair (or list) in child 1 of
// a join or set operator (an SQL_FROM node), else, for k = 0, child 1 itself; when that input is a filter
// (SQL_FIL), the filter's own input (its child 1) instead. Null when the node has no such input.
sql_node_t *sqxinput(sql_node_t *node, int32_t k);
