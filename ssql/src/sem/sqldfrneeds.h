// Column needs and calculation lists of the WHERE pull-down: which columns every query operator delivers
// (needs registered top down in the select lists of the operators and sources below, unread entries pruned)
// and where every named temporary is computed (calculation lists built bottom up, each temporary once, after
// the temporaries it uses).
#pragma once

#include <cstdint>

#include "sqtnode.h"

struct sql_sym_t;

// Bits of a SYM leaf's reference word used here.
constexpr int32_t SQL_SYMREF_NEEDED = 0x1;  // the consumer reads this output column
constexpr int32_t SQL_SYMREF_AGGR = 0x8;    // the item uses an aggregate result of the aggregation

// Symbol flag bits set here and never cleared within a statement.
constexpr uint32_t SQL_SYMF_LISTED = 0x100;    // the symbol's pair stands in some calculation list
constexpr uint32_t SQL_SYMF_EXPANDED = 0x200;  // the symbol's expression has been walked for needs

// How an operator passes the needs of a named temporary to its input (chosen by sqldfrneeds).
constexpr int32_t SQL_DFR_CORR = 0;      // correlated reference of a sub-query: computed at the operator
constexpr int32_t SQL_DFR_PROVIDE = 1;   // computed in the providing entry unless that is a table source
constexpr int32_t SQL_DFR_SOURCE = 2;    // input is a source or set operation: computed at the operator
constexpr int32_t SQL_DFR_AGGR = 3;      // computed below the aggregation unless it uses its results
constexpr int32_t SQL_DFR_OUTSIDE = 4;   // outer-join item outside the kept side: taken from below if there
constexpr int32_t SQL_DFR_OTRJ = 5;      // outer join: 1 or 4 per item

// The deepest nesting of named temporaries a calculation list follows.
constexpr int32_t SQL_DFR_MAXDEPTH = 50;

// Prepares a query block's output list (also an operand of a set operation): stars go, the other entries
// are named and marked needed.
void sqldfrtop(sql_stmtctx_t *ctx, sql_node_t *list);
// Takes literals, stars and unneeded symbols out of the operator's select list and closes it up.
void sqldfrprune(sql_stmtctx_t *ctx, sql_node_t *op);
// Registers the columns that the operator's grouping or ordering list, condition and select list read with
// the providers in its input.
void sqldfrneeds(sql_stmtctx_t *ctx, sql_node_t *op, sql_node_t *input);
// The needs of one named temporary that the operator uses through `leaf`, in the given mode (SQL_DFR_*).
// 1 when its provider in the input is a table source, else 0.
int sqldfrcalcneeds(sql_stmtctx_t *ctx, sql_node_t *leaf, sql_sym_t *sym, sql_node_t *input, sql_node_t *op,
                    int32_t mode);
// Registers one symbol with its provider in the input: the entry that holds it is marked needed, else a new
// needed SYM leaf is appended. A table source takes only member columns, row identifiers and row counts.
void sqldfrneed1(sql_stmtctx_t *ctx, sql_sym_t *sym, sql_node_t *input);
// A named temporary without table bit under a FROM list: the entry that delivers it, or below which it is
// computed, is made to deliver it.
void sqldfrconst(sql_stmtctx_t *ctx, sql_sym_t *sym, sql_node_t *from);
// 1 when some operator at or below the node (through inputs and FROM entries) has the symbol in its select
// list.
int sqldfrhas(const sql_sym_t *sym, const sql_node_t *node);
// Looks for an operator below the input (through joins) that already delivers the symbol, marks it needed
// and passes it up through the joins between; 1 when found.
int sqldfrfind(sql_stmtctx_t *ctx, sql_node_t *leaf, sql_sym_t *sym, sql_node_t *input);
// 1 when the expression uses an aggregate result of the aggregation (its child 7), also through named
// temporaries.
int sqldfraggref(sql_stmtctx_t *ctx, sql_node_t *aggr, sql_node_t *expr);
// Builds the calculation list in the operator's child `listchild` (made with `listcode`, SQL_ERLY or
// SQL_OBJE, on first need) from the named temporaries that its child `srcchild` uses and are not listed yet,
// each after those it uses.
void sqldfrcalc(sql_stmtctx_t *ctx, sql_node_t *op, int32_t srcchild, int32_t listchild, int16_t listcode);
// Appends the pair of the symbol to the list after the pairs of the unlisted temporaries it uses; beyond
// SQL_DFR_MAXDEPTH a message and no pair.
void sqldfrcalcdep(sql_stmtctx_t *ctx, sql_node_t *list, sql_node_t *leaf, sql_sym_t *sym, int32_t depth);
