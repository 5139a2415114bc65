// Select-list assignment: every query of a statement, innermost first, gathers the output columns of its
// sources, resolves the names that name resolution left open (select-item aliases and calculated
// references), makes each select item a named symbol with its label, format, informat and length, lists
// its own output columns, checks views against their queries, places INTO clauses, passes column
// attributes through set operations and records the tables an outer join preserves.
#pragma once

#include <cstdint>

#include "sqlctx.h"

struct sql_node_t;

// Bits of a SYM leaf's reference word set here.
constexpr int32_t SQL_SYMREF_CALC = 0x40;  // written as a calculated reference

// The trace switch of the phase in the statement's option word (beside the trace word "asgn$").
constexpr int64_t SQL_OPT_ASGN = 0x2;

// Processes the whole statement tree; the outcome shows in the tree, the symbols and the status word.
void sqlasgn(sql_stmtctx_t *ctx);
// Gathers the source column lists of the query node and defines its select items.
void sqlasgnsel(sql_stmtctx_t *ctx, sql_node_t *query);
// Resolves the name leaves of one clause against two lists of SYM leaves: plain names in list A up to
// na_plain entries, then list B up to nb_plain; calculated references in B up to nb_calc, then A up to
// na_calc. Names inside a nested query become outer references.
void sqlasgnres(sql_stmtctx_t *ctx, sql_node_t *clause, sql_node_t *a, int32_t na_plain, int32_t na_calc,
                sql_node_t *b, int32_t nb_plain, int32_t nb_calc);
