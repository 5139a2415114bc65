// Tree normalisation of a statement or WHERE tree: comparisons with the column first, NOT pushed down to the
// predicates, AND and OR flattened, and literal conditions on one column folded into constants, value ranges
// and value sets. Every rewrite is made in place: a replaced node keeps its identity.
#pragma once

#include <cstdint>
#include <vector>

#include "hsrc.h"
#include "sqtnode.h"

// A value-set item that is neither a literal nor a range: the statement is aborted with this.
constexpr hs_rc_t SQL_RC_SETITEM = hs_rc(0x8001000B);

// A rule over one node: 1 when it changed the tree.
using sql_rule_t = int (*)(sql_node_t *node, sql_stmtctx_t *ctx);

// Normalises the tree under root in place (a null root does nothing). With keeplast set, only an AND root is
// touched and its last operand stays out of the normalisation, back in last place afterwards. The trace
// switch is not consulted.
void sqltran(sql_stmtctx_t *ctx, sql_node_t *root, int trace, int keeplast);
// Applies the rule to every node of the subtree in post-order; the OR of the rule's results.
int sqtpostapply(sql_node_t *node, sql_rule_t rule, sql_stmtctx_t *ctx);
// Returns the node, its subtree and its overflow blocks to the node free list; null does nothing.
void sqtfreesub(sql_stmtctx_t *ctx, sql_node_t *node);
// Compares two literals (both LITN or both LITC): 0 when they are not two such literals (or, with kindcheck,
// numeric literals of different kinds); 1 in mode 0; otherwise 2 a < b, 4 equal, and for a > b 8 in mode 2,
// else 0 (a number against a missing value gives 8 in every mode). Missing values order before every number,
// two missing values by their missing class.
int sqllitcmp(const sql_node_t *a, const sql_node_t *b, int mode, int kindcheck);
// The single-node rules (1 when the tree changed; sqlcanon always 0).
int sqlcanon(sql_node_t *node, sql_stmtctx_t *ctx);
int sqlnotpush(sql_node_t *node, sql_stmtctx_t *ctx);
int sqlflatten(sql_node_t *node, sql_stmtctx_t *ctx);
int sqlsimplify(sql_node_t *node, sql_stmtctx_t *ctx);

// Condition simplification and value sets.
// The AND and OR rules over the operands of one node: 1 when the tree changed.
int sqlandsimp(sql_node_t *node, sql_stmtctx_t *ctx);
int sqlorsimp(sql_node_t *node, sql_stmtctx_t *ctx);
// Orders one value set (missing values first, then by value), dropping repeated literals: 1 when it changed.
int sqlsetsort(sql_node_t *set, sql_stmtctx_t *ctx);
// 1 when the literal is a member of the set (an equal literal, or a range holding it).
int sqlinset(const sql_node_t *lit, const sql_node_t *set);
// What sqlsetadd keeps between additions to one set: the set's blocks, its child count after the last
// addition, and whether all its items are known to be of one value kind with ascending top values (a
// literal's value, a range's high bound). A hint starts empty and serves one set; it is refilled when the set
// or its count is not the one it holds.
struct sql_sethint_t {
  const sql_node_t *set = nullptr;
  int32_t count = -1;
  std::vector<sql_node_t *> blocks;
  int16_t kind = 0;
  bool ordered = false;
};
// Adds a copy of a literal or a range to a sorted set, merging ranges and absorbing literals they hold; the
// item itself is not consumed. Another kind of item aborts the statement (SQL_RC_SETITEM). With a hint whose
// set is ordered, the place of a literal is found by binary search: the visit starts at the first item it
// would not pass over, so the set ends the same, in the same order.
void sqlsetadd(sql_stmtctx_t *ctx, sql_node_t *set, const sql_node_t *item, sql_sethint_t *hint = nullptr);

// Shared by the two files of the phase.
// The node becomes a numeric constant of type -8 (literal kind 0); its old subtree goes to the free list.
void sqlmakeconst(sql_stmtctx_t *ctx, sql_node_t *node, double value);
// The children of a node in order, read block by block.
void sqlkids(const sql_node_t *node, std::vector<sql_node_t *> &out);
// Makes items the node's children: overflow blocks are added or given back as the count needs, and an extra
// pointer after the last child moves with it. One walk over the blocks, for lists of any length.
void sqlputkids(sql_stmtctx_t *ctx, sql_node_t *node, const std::vector<sql_node_t *> &items);
// The content of repl is copied over node and repl's own node record goes to the free list.
void sqlreplnode(sql_stmtctx_t *ctx, sql_node_t *node, sql_node_t *repl);
