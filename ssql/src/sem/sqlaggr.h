// Aggregation: every query with aggregate calls becomes an aggregation operator over an inner select that
// computes the rows and the aggregate arguments, with one result symbol per distinct aggregate and one
// argument entry per distinct argument carrying the accumulators it needs; a GROUP BY without aggregates
// becomes an ORDER BY or is dropped, and a HAVING without aggregates joins the WHERE clause.
#pragma once

#include <cstdint>

#include "sqlctx.h"

struct sql_node_t;

// The trace switch of the phase in the statement's option word (beside the trace word "aggr$").
constexpr int64_t SQL_OPT_AGGR = 0x1;

// Runs the phase over the statement tree of the context; the outcome shows in the tree and the status word.
void sqlaggr(sql_stmtctx_t *ctx);
// Rewrites one aggregate call of the code word, child `index` of `parent`, into an entry of the query's
// aggregate list over an item of its source's select list.
void sqlaggrone(sql_stmtctx_t *ctx, sql_node_t *call, int32_t code, sql_node_t *query, sql_node_t *parent,
                int32_t index);
// 1 when child `index` of the node holds an aggregate, also through the items of the select list it names
// (message 23 reported, error bit set); else 0.
int sqlaggrchk(sql_stmtctx_t *ctx, sql_node_t *node, int32_t index, sql_node_t *sellist);
// 1 when the expression holds an aggregate call or one of the aggregate list's result symbols (message 22
// reported, error bit set); else 0.
int sqlaggrnest(sql_stmtctx_t *ctx, sql_node_t *expr, sql_node_t *aggrlist);
// 1 when the expression refers to a column of an enclosing query, also through named items; literals and
// nested queries are not looked into.
int sqlouterref(sql_stmtctx_t *ctx, sql_node_t *expr);
// -1 when the two subtrees are equal (node codes, leaf values, symbol identity), else 0; two null trees are
// not equal.
int sqttreeeq(const sql_node_t *left, const sql_node_t *right);
