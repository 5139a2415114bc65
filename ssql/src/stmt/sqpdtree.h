// The SQL text writer: a statement, query or expression tree written back as readable SQL text into the
// print lines (DESCRIBE, and the FEEDBACK listing of a prepared statement).
#pragma once

#include <cstdint>

#include "sqlctx.h"
#include "sqltreetxt.h"

struct sql_node_t;

// The writer's operator table: 40 operators and the sentinel (code 29999, placement 3). Not shared with
// the text generator of rewritten statements.
extern const sqltxtop_t sqpdtxtop[];

// Writes the tree (null: " .null. ") into the current print line of the log destination, the destination
// before it restored afterwards.
void sqpdtree(sql_stmtctx_t *ctx, sql_node_t *node);
// Writes any node by the operator table; `nesting` counts the parenthesising operators above it.
void sqpdexpr(sql_stmtctx_t *ctx, sql_node_t *node, int32_t nesting);
// Writes a leaf (codes 0 to 35).
void sqpdleaf(sql_stmtctx_t *ctx, sql_node_t *leaf);
// Writes a query block or statement: every code the operator table does not hold.
void sqpdstmt(sql_stmtctx_t *ctx, sql_node_t *node, sql_node_t *order, int32_t distinct);
// Writes the first `count` children (negative: all) separated by ", ".
void sqpdlist(sql_stmtctx_t *ctx, sql_node_t *node, int32_t count);
// Writes a query's select list.
void sqpdsel(sql_stmtctx_t *ctx, sql_node_t *query);
// Writes UNION, EXCEPT, INTERSECT and OUTER UNION.
void sqpdset(sql_stmtctx_t *ctx, sql_node_t *node);
// Writes an aggregation as a query block.
void sqpdaggr(sql_stmtctx_t *ctx, sql_node_t *aggr, sql_node_t *order, int32_t distinct);
// Writes a view or in-line view with its alias.
void sqpdview(sql_stmtctx_t *ctx, sql_node_t *node);
// Writes a "connection to" source, its query indented to column `col`.
void sqpdconn(sql_stmtctx_t *ctx, sql_node_t *node, int32_t col);
// Writes an UPDATE statement.
void sqpdupd(sql_stmtctx_t *ctx, sql_node_t *node);
// Writes the attributes (" as", " label=", " format=", " informat=", " length=") of an assigned column.
void sqpdattr(sql_stmtctx_t *ctx, sql_node_t *leaf);
// Writes a format: its name, the width when above 0, ".", the decimals when above 0 (or 0 after a width).
void sqpdfmt(sql_stmtctx_t *ctx, const char *name, int32_t namelen, int32_t width, int32_t decimals);
