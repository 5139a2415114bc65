// Join graph construction and predicate closure: for a join, the column-to-column comparisons of its WHERE
// and of its sources' WHEREs are collected, repeats removed, every comparison implied by transitivity is
// derived, equalities between two sources become edges of the join graph, derived comparisons of one source
// go down to it, and a contradiction becomes an always-false condition on every operator below the join.
#pragma once

#include <cstdint>

#include "grfops.h"
#include "sqlctx.h"

struct sql_node_t;

// Relations between two columns, one bit each, and the contradiction mark.
constexpr int32_t PJD_R_EQ = 0x1;
constexpr int32_t PJD_R_NE = 0x2;
constexpr int32_t PJD_R_LT = 0x4;
constexpr int32_t PJD_R_LE = 0x8;
constexpr int32_t PJD_R_GT = 0x10;
constexpr int32_t PJD_R_GE = 0x20;
constexpr int32_t PJD_R_CONTRA = 0x40;

// The flags2 bit of a join below which an always-false condition has been distributed.
constexpr int16_t PJD_NF_FALSE = 0x4;
// The bit pattern of the always-false literal: a missing value, which no comparison makes true.
constexpr uint64_t PJD_FALSEBITS = 0xFFFFD10000000000ull;

// One entry of the column list: the column reference, its number in the list, its source's position.
struct pjd_col_t {
  sql_node_t *col;
  int32_t no;
  int32_t pos;
};

// The relation bit of a comparison code read left to right, and read right to left; 0 for other codes.
int32_t pjdrelbit(int16_t code);
int32_t pjdrelbitrev(int16_t code);

// Builds the join graph for the join and completes its comparisons. *graph becomes the graph (or null:
// no WHERE, no equality, or a graph failure); *eqflag 1 when the join's WHERE is an equality or an AND
// node with at least one equality member. 0, or -1 when a derivation failed.
int32_t pjdgraph(sql_stmtctx_t *ctx, const grf_ops_t *ops, grf_graph_t **graph, sql_node_t *join,
                 int32_t *eqflag);
// Appends the predicate to the list of the edge between sources a and b (taken as min, max), adding the
// edge with weight 1 when there is none. -1 on failure.
int32_t pjdaddedge(sql_stmtctx_t *ctx, const grf_ops_t *ops, int32_t a, int32_t b, grf_graph_t *graph,
                   sql_node_t *pred);
// Makes and places the derived comparison of columns k and l of the array with the relation (one bit, or
// PJD_R_CONTRA). Negative on failure, after which the graph is destroyed.
int32_t pjdderive(sql_stmtctx_t *ctx, const grf_ops_t *ops, pjd_col_t *cols, int32_t k, int32_t l,
                  int32_t relation, sql_node_t *join, grf_graph_t **graph);
// When the left operand's table set does not contain the mask, the operands change places and the
// operator is mirrored.
void pjdorient(sql_stmtctx_t *ctx, sql_node_t *cmp, int64_t mask);
// Releases a join graph and every edge's predicate list.
void pjdgraphfree(sql_stmtctx_t *ctx, const grf_ops_t *ops, grf_graph_t **graph);
