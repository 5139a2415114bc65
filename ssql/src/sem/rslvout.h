// Output lists of views, in-line views and set operations: an OBJ node as child 0 of the query node with one
// entry per output column, made when name resolution leaves the node, so that names used outside it find the
// columns it delivers; select items without a name get one here.
#pragma once

#include "sqtnode.h"

// A view or in-line view (VIEW, ILVW): its output list from its select list and column name list (child 4,
// then released; the node's children packed). Counts that differ give message 258 and go on.
void rslv_view(sql_stmtctx_t *ctx, sql_node_t *view);
// A set operation (codes 100 to 106): its output list of set-operation columns, by position, by name
// (CORRESPONDING, child 3) or, for OUTER UNION, every column of both sides. Operands of different widths
// give warning 284; CORRESPONDING without a common name gives error 283.
void rslv_setop(sql_stmtctx_t *ctx, sql_node_t *setop);
