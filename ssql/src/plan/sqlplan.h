// The planner driver: the methods, executor steps and orders of a prepared statement tree, the statement
// roots, set operations and sub-queries, and the last planner pass, which tries the ordered reads once more
// for the sorts planning left.
#pragma once

#include <cstdint>

#include "lstops.h"
#include "sqlctx.h"
#include "sqlsym.h"
#include "sqxstep.h"

// SQL messages of the planner driver (group 3).
constexpr int32_t SQLP_MSG_UNGROUPED = 194;   // a select or HAVING item neither grouped nor aggregated
constexpr int32_t SQLP_MSG_NOMETHOD = 197;    // an operator code without a method: its four-letter name
constexpr int32_t SQLP_MSG_SUBQTAB = 199;     // the keyed work table of an IN sub-query could not be made
constexpr int32_t SQLP_MSG_BEFORE = 203;      // heading of the tree print before planning
constexpr int32_t SQLP_MSG_AFTER = 208;       // heading of the tree print after planning
constexpr int32_t SQLP_MSG_MERGE = 213;       // a merge join was chosen
constexpr int32_t SQLP_MSG_STEPLOOP = 216;    // a step-loop join was chosen
constexpr int32_t SQLP_MSG_CARRIED = 218;     // a carried column that is not a symbol
constexpr int32_t SQLP_MSG_INSCOLS = 229;     // an INSERT got its target column table
constexpr int32_t SQLP_MSG_INDEX = 231;       // an index join was chosen
constexpr int32_t SQLP_MSG_CORR = 657;        // the value sub-query of an INSERT is correlated
constexpr int32_t SQLP_MSG_CORRCOL = 658;     // a column it refers to
constexpr int32_t SQLP_MSG_NOPLLJ = 751;      // an outer merge join stays a merge join

// Step flags the planner sets.
constexpr int64_t SQLP_SF_UNGROUPED = 0x1;
constexpr int64_t SQLP_SF_GROUPED = 0x2;
constexpr int64_t SQLP_SF_AGGREF = 0x10;
constexpr int64_t SQLP_SF_EXCEPT = 0x20;
constexpr int64_t SQLP_SF_INTERSECT = 0x80;
constexpr int64_t SQLP_SF_SETUNIQ = 0x100;
constexpr int64_t SQLP_SF_NOSORT = 0x200;
constexpr int64_t SQLP_SF_WHOLEROW = 0x1000;

// Order flags: 2 the rows come out in the listed order, 1 distinct on it.
constexpr int32_t SQLP_ORD_SORT = 18;
constexpr int32_t SQLP_ORD_UNIQ = 19;
constexpr int32_t SQLP_ORD_GROUP = 22;

// One key of an order list: the key column's symbol, 1 ascending or 2 descending, its position (from 1).
struct sqlp_ordkey_t {
  sql_sym_t *sym;
  int32_t dir;
  int32_t pos;
};

// Kinds of sub-query test.
constexpr int32_t SQLP_SQ_VALUE = 1;
constexpr int32_t SQLP_SQ_ANY = 2;
constexpr int32_t SQLP_SQ_ALL = 3;
constexpr int32_t SQLP_SQ_EXISTS = 4;
constexpr int32_t SQLP_SQ_IN = 5;
// Entries the result cache of a correlated scalar or EXISTS sub-query keeps.
constexpr int64_t SQLP_SUBQ_CACHE = 10000;

// The state of a sub-query step (SUBC) or a quantified comparison (SUBA): the kind of test, the keyed work
// table of an IN test, the row buffer of a one-column test result, and for SUBA the comparison's former
// data word.
struct sqlp_subq_t {
  int32_t kind;
  void *dtab;
  char *rowbuf;
  void *cmpdata;
  int64_t cachesize;      // entries of the result cache of a correlated sub-query, 0 none
  void *xstate;           // the sub-query method's run state, made at its first call
};

// The statement-level data of one planning run.
struct sqlp_plan_t {
  sql_stmtctx_t *ctx;
  lst_ops_t lst;          // the list operations every order list uses
  int32_t jtrace;         // join trace counter
  int32_t nsteploop;      // step-loop joins, for the Cartesian-product notice
  int32_t magic;          // MAGIC (JTECH_PREF): 101 prefers step-loop joins
  int32_t plljfirst;      // PLLJFIRST: the parallel join was offered before the technique choice
  int32_t ungrouped;      // an AGGR step got SQLP_SF_UNGROUPED
  int32_t nhash;          // hash joins made by the sort reuse pass
  void *hashpool;         // the hash admission's private probe pool, made on first use
};

// The routines of the executor room that planning calls: the parallel group-by choice and its preparation,
// the parallel join offer and the keyed work tables. The room that may include them all fills the slots at
// start; an empty slot answers 0 and changes nothing (no parallel group-by, no parallel join, no table).
// Flags of the parallel group-by checks: the node's parent FROM list already holds a single-table (or a
// join) parallel group-by.
constexpr int32_t SQLP_PGB_FROMXPGB = 0x1, SQLP_PGB_FROMXPJN = 0x2;
struct sqlp_vec_t {
  int32_t (*pgbsel_class)(sql_stmtctx_t *ctx, sql_node_t *node);
  int32_t (*pgbsel_check)(sql_stmtctx_t *ctx, sql_node_t *node, int32_t flags, void **state);
  int32_t (*pgbsel_prep)(void *state, int32_t *n);
  int32_t (*pgbsel_mkcol)(void *state, int32_t i, sql_node_t *item);
  void (*pgbsel_free)(void *state);
  int32_t (*pgbjoin_check)(sql_stmtctx_t *ctx, sql_node_t *node, int32_t flags, void **state);
  int32_t (*pgbjoin_prep)(void *state, int32_t *n);
  // Kind 2: the parallel group-by's key list, *keys the column numbers (negative descending).
  int32_t (*pgbsel_info)(void *state, int32_t kind, const int32_t **keys, int32_t *nkeys);
  // 1 when the merge join becomes a parallel join.
  int32_t (*plljchoose)(sqlp_plan_t *plan, sql_node_t *node);
  void *(*sqxdcre)(sql_stmtctx_t *ctx, int64_t keylen, int64_t datalen, int32_t stepno);
  hs_rc_t (*sqxxpgb)(int32_t action, sql_node_t *node, hs_rc_t last);
  hs_rc_t (*sqxxpjn)(int32_t action, sql_node_t *node, hs_rc_t last);
  // The usable bytes of a hash page (empty: 65523, the default page's).
  int64_t (*sqxhpgsz)(sql_stmtctx_t *ctx);
};
// The process's vector (filled once at start, before statements run).
sqlp_vec_t *sqlpvec(void);

// Plans the tree at the context's root: 0 planned; -3 refused by the substitution check; 1 planning stopped
// (a parallel group-by failure, or status bit 0x2 or 0x4 after the join-order pass); otherwise the OR of the
// results of the passes and nodes, non-zero meaning the statement fails.
hs_rc_t sqlplan(sql_stmtctx_t *ctx);
// Offers every sort of the tree, in a depth-first walk, to the ordered read of the WHERE pull-down
// (sqldfrsort), then clears bit 0x20 of the node's leaf flags. Always 0.
hs_rc_t sqlplanfin(sql_stmtctx_t *ctx);

// The step of an operator node: its output and carried column tables, its method by node code and, by code,
// its order. 0, or -1 (message 197 for a code without a method, 218 for a carried item that is no symbol).
int32_t sqlpstep(sqlp_plan_t *plan, sql_node_t *node);
// Puts a SORT (or with `distinct` a UNIQ) below the node on input `side` (0 or 1 of a pair; an AGGR's one
// input), keyed as the node's kind needs. 0, or the new node's step result.
int32_t sqlpaddsort(sqlp_plan_t *plan, sql_node_t *node, int32_t side, bool distinct);
// Records an order on the step: the keys (symbol and direction) and the flags, cut after the longest
// leading run of keys that are output columns of the step (empty: flags 0).
void sqlpsetord(sqlp_plan_t *plan, sqx_step_t *step, sql_sym_t *const *syms, const int32_t *dirs, int32_t n,
                int32_t flags);
// The order of a summary, with the permutation of a SORT input's keys (grouped AGGR).
void sqlpaggord(sqlp_plan_t *plan, sql_node_t *aggr);
// The key order of a UNIQ or SORT, with a key list over the whole row when the node has none.
void sqlpuniqord(sqlp_plan_t *plan, sql_node_t *node);
// The grouping check of an AGGR's select list and HAVING: 1 when an item uses a column that is neither
// grouped nor aggregated (the step then has SQLP_SF_UNGROUPED), else 0.
int32_t sqlpgrpchk(sqlp_plan_t *plan, sql_node_t *aggr);
// The step of a sub-query call (SUBC) within the enclosing sub-query step: 0, or -1 (message 199).
int32_t sqlpsubq(sqlp_plan_t *plan, sql_node_t *subc, sql_node_t *parent, int32_t index, sqx_step_t *enclosing);
