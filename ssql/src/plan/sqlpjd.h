// The join graph pass: every operator node gets its step and size estimates, every join of many sources
// becomes a tree of two-source joins in a cost-chosen order (graph search over the equality graph, then a
// greedy pairing by predicate grade and size), outer joins get their side order and flags, and early
// assignments move down to the sub-joins that can compute them.
#pragma once

#include <cstdint>

#include "grfops.h"
#include "sqlplan.h"

// SQL messages of the pass (group 3).
constexpr int32_t PJD_MSG_NOREPS = 185;   // a replicated source without its source list
constexpr int32_t PJD_MSG_PAIR = 189;     // a pair of sources joined: the tables, the two positions
constexpr int32_t PJD_MSG_NOCMP = 190;    // no comparison: the two smallest sources joined
constexpr int32_t PJD_MSG_EXPR = 191;     // an operand expression over two sources: those joined first

// Step flags of joins set here.
constexpr int64_t PJD_SF_ONESIDED = 0x1;  // a left or right outer join
constexpr int64_t PJD_SF_FULL = 0x2;      // a full outer join
constexpr int64_t PJD_SF_REPS = 0x4;      // a source of a replicated source list
constexpr int64_t PJD_SF_NOMISS = 0x8;    // a NOMISS join

// One candidate path A-B-C of a component of the join graph.
struct pjd_triple_t {
  int32_t nbc;        // B-C predicates
  int32_t a, b, c;    // component vertex numbers
  int32_t nbc2;       // B-C predicates again
  int32_t nab;        // A-B predicates
  int32_t npreds;     // A-B plus B-C
  double cost1;       // bytes of A join B join C
  double cost2;       // bytes of A join B
  double cost3;       // bytes of B join C
  lst_cell_t *bc;     // B-C predicate list
  lst_cell_t *ab;     // A-B predicate list
  uint64_t bcmask;    // low min(n, 64) bits set
  uint64_t abmask;
};

// 0, or non-zero when the pass failed (status bit SQL_ST_EXECFAIL set for a failed graph search or a
// failed star-join attempt; the statement then fails at prepare).
int32_t sqlpjd(sqlp_plan_t *plan);

// The graph search of one JOIN node of at least three sources: 0, or -1 when the graph service failed.
// *done is 1 when it finished the join tree itself. The graph is always destroyed.
int32_t analyze_graph(sql_stmtctx_t *ctx, const grf_ops_t *ops, grf_graph_t **graph, sql_node_t *join,
                      int32_t *done);
// Joins the sources at positions p1 and p2 of the join's source list into a new JOIN node that takes
// p2's place; the WHERE conjuncts of `where` in first..end-1 that lie within the pair move with it.
void pjdpair(sql_stmtctx_t *ctx, int32_t p1, int32_t p2, sql_node_t *join, sql_node_t *where, int32_t first,
             int32_t end, sql_node_t **result);
// Greedy ordering of the join's remaining sources down to two, then the join's finish.
void pjdgreedy(sql_stmtctx_t *ctx, sql_node_t *join);
// The grade of a predicate for the sources (9 an equality of two sources, 7 a comparison of two sources
// that share no table, 5 otherwise) and, when `cost` is given, its cost.
int32_t pjdgrade(sql_stmtctx_t *ctx, const sql_node_t *pred, const sql_node_t *sources, const sql_node_t *join,
                 double *cost);
// Finishes a new or rebuilt join: computed keys and pushdown, grade-9 conditions to the join predicates,
// AND nodes simplified, trailing empty children trimmed, the estimates.
void pjdjoinfin(sql_stmtctx_t *ctx, sql_node_t *join);
// Moves the join's early assignments down to the sub-joins that can compute them.
void fix_early(sql_stmtctx_t *ctx, sql_node_t *join);

// The star-join attempt of a JOIN node: a non-zero status fails the pass; *skip set keeps the walk from
// descending below the join. The room that builds star joins fills it at start; none: not taken.
using pjd_stjplan_fn = int32_t (*)(sql_stmtctx_t *ctx, sql_node_t *join, int32_t *skip);
void pjdsetstjplan(pjd_stjplan_fn fn);
// The graph operations the pass uses (null: the standard ones). Lets a test put a failing service in place.
void pjdsetgraphops(const grf_ops_t *ops);
