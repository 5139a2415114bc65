// Sub-queries: the tree of query-block records kept in the statement context, the classification of each
// block (aggregating, correlated, not a top-level conjunct), = ANY as IN and <> ALL as NOT IN, and the
// call node around every nested block whose numbered parameters pass outer values down level by level.
#pragma once

#include <cstdint>

#include "sqlctx.h"

struct sql_node_t;

// The trace switch of the phase in the statement's option word (beside the trace word "lsubq$").
constexpr int64_t SQL_OPT_SUBQ = 0x80;

// Flag bits of a block record.
constexpr uint32_t SQL_SUBQ_AGGR = 0x1;     // the block is an aggregation
constexpr uint32_t SQL_SUBQ_CORR = 0x2;     // the block refers to a column of an enclosing block, also
                                            // through a block nested in it
constexpr uint32_t SQL_SUBQ_NOTTOP = 0x4;   // its predicate is no top-level conjunct of the enclosing WHERE

// The mark of a sub-query node, its parent and the node two levels up (the node's lflags).
constexpr int16_t SQL_LF_SUBQ = 0x2;

// One query block (statement pool).
struct sql_subq_t {
  sql_node_t *node;        // the block's query or quantifier node; after the phase its SUBC call
  sql_subq_t *first;       // first block nested directly in this one
  sql_subq_t *next;        // next block under the same parent
  sql_subq_t *last;        // last of the nested blocks
  sql_subq_t *parent;      // the enclosing block, null for the root
  sql_node_t *pnode;       // the node directly above the block's node
  sql_node_t *gpnode;      // the node two levels above
  int32_t pindex;          // the block's slot under pnode
  int32_t gpindex;         // pnode's slot under gpnode
  uint32_t flags;          // SQL_SUBQ_*
};

// Runs the phase: the record tree goes to ctx->blocks, the statement tree is rewritten.
void sqlsubq(sql_stmtctx_t *ctx);
// Turns the quantified comparisons of every block below the record into IN or NOT IN where they can be,
// deepest first.
void sqlsubqany(sql_stmtctx_t *ctx, sql_subq_t *rec);
// Wraps the block of the record and of every record below it (deepest first) in calls and turns their
// correlated references into parameters.
void sqlsubqcorr(sql_stmtctx_t *ctx, sql_subq_t *rec);
