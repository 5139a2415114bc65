// The WHERE pull-down phase: conditions moved to the lowest operator that can apply them, table sources and
// filters made for every table reference, ORDER BY and GROUP BY positions resolved, select lists cut down,
// simple conditions handed to the table's engine and sorts over one table turned into ordered reads.
#pragma once

#include <cstdint>

#include "sqlctx.h"

struct sql_node_t;
struct sql_subq_t;

// Runs the phase over the statement of the context. Failures are SQL messages and the context's error bit.
void sqlsfr(sql_stmtctx_t *ctx);
// Rewrites one query block: its operators at their pre-order and post-order visits, nested blocks left out.
void sqldfrblock(sql_stmtctx_t *ctx, sql_subq_t *block);
// The operator-kind normalisation of a query operator at its pre-order visit (selects and views become
// filters, SELECT DISTINCT a UNIQ); true when the node became a filter.
bool sqldfrkind(sql_stmtctx_t *ctx, sql_node_t *node);
// Folds a filter or sort into its input, which then stands in the node's place; nothing when the select
// lists of a sort or of a set operation, DISTINCT or sort input do not match.
void sqldfrfold(sql_stmtctx_t *ctx, sql_node_t *node);
// Puts a new operator of `code` (SQL_SRC, SQL_SOB or SQL_FIL) over `ref` in child slot `index` of `parent`,
// with a filter above a new source when the parent is a FROM list; answers the node now in the slot.
sql_node_t *sqldfrwrap(sql_stmtctx_t *ctx, sql_node_t *parent, int32_t index, sql_node_t *ref, int16_t code);
// Splits a pass-through source with a condition into a filter over a new pass-through source.
void sqldfrextr(sql_stmtctx_t *ctx, sql_node_t *node);
// Moves the conjuncts of the node's condition that only read the source's table into the table source, or
// (sqldfrsob) into the DICTIONARY source.
void sqldfrsrc(sql_stmtctx_t *ctx, sql_node_t *node, sql_node_t *src);
void sqldfrsob(sql_stmtctx_t *ctx, sql_node_t *node, sql_node_t *sob);
// Moves conjunct `index` of `holder` (an outer join's condition, or its AND) into entry `pos` of the join's
// FROM list when that entry is the side the join extends with missing values: 1 when moved.
int sqldfrojon(sql_stmtctx_t *ctx, sql_node_t *otrj, sql_node_t *holder, int32_t index, sql_node_t *from,
               int32_t pos);
// Moves the conjuncts of the node's condition that only read the kept side of the outer join below it into
// that side.
void sqldfrojwhere(sql_stmtctx_t *ctx, sql_node_t *node, sql_node_t *otrj);
// Resolves one ORDER BY (ordering 1) or GROUP BY (ordering 0) entry given by position `pos` into `list`, the
// input operator `input` naming an expression entry by a temporary.
void sqldfrpos(sql_stmtctx_t *ctx, sql_node_t *key, sql_node_t *list, double pos, sql_node_t *input,
               int ordering);
