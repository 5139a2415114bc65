// Tree edits and temporaries of the semantic phases: AND a condition into a clause, replace a subtree by a
// deep copy, make temporary names and named temporaries, keep the sorted name lists of the error listing,
// name a set operator, and ask whether an expression refers to an aggregate result.
#pragma once

#include <cstdint>

#include "hsrc.h"
#include "sqtnode.h"

// Temporary names: "#TEM", a letter and three digits. The letters in use: A select-item aliases and the
// semantic phases' temporaries, V output names of views, G aggregate results.
constexpr int32_t SQL_TMPNAMELEN = 8;
// The temporaries one statement may name: the three digits give 1000 distinct names.
constexpr int32_t SQL_TMPMAX = 1000;
// The statement needs more temporary names than there are: it fails with this (message 1500 of group 0).
constexpr hs_rc_t SQL_RC_TMPNAMES = hs_rc(0x80000764);

// One entry of a name list of the statement context (statement pool).
struct sql_namelist_t {
  sql_namelist_t *next;
  char *name;  // not terminated
  int16_t namelen;
};

// The record of a SWIT node of a set operation's output column (its data).
struct sql_switrec_t {
  const char *optext;  // sqlsetopname of the set operator
  int32_t pos;         // the column's position
};

// Moves the source condition (the source parent itself for index -1, else its child) into the target slot,
// joined by AND with what is there (an AND source adds its members); clears the source slot. A missing
// source, or one of code 0, changes nothing.
void sqtandin(sql_stmtctx_t *ctx, sql_node_t *srcparent, int32_t srcindex, sql_node_t *target,
              int32_t tgtindex);
// Frees the subtree in the target slot and puts a deep copy of the source there (the source parent itself
// for index -1); the copy's inner nodes carry no attached record. The source may lie inside the target.
void sqtrepl(sql_stmtctx_t *ctx, sql_node_t *srcparent, int32_t srcindex, sql_node_t *target, int32_t tgtindex);
// The next temporary name in the context's scratch name (8 characters, not terminated). The 1001st of a
// statement sets the error and inconsistency bits, prints message 1500 of group 0 and fails the statement
// with SQL_RC_TMPNAMES rather than repeat a name.
const char *sqltmpname(sql_stmtctx_t *ctx, char letter);
// A new SYM node naming the expression through a named-expression symbol (the name given, or a temporary of
// letter A), flagged as a temporary; set as child `index` of the parent when one is given.
sql_node_t *sqltmpnode(sql_stmtctx_t *ctx, sql_node_t *expr, const char *name, int32_t namelen,
                       sql_node_t *parent, int32_t index);
// As sqltmpnode, the SYM node and the expression then under an ASGN node, which goes under the parent;
// answers the SYM node.
sql_node_t *sqltmpasgn(sql_stmtctx_t *ctx, sql_node_t *expr, const char *name, int32_t namelen,
                       sql_node_t *parent, int32_t index);
// Adds the name to the ascending list unless it is there (blank-padded comparison); always sets the
// statement's error bit.
void sqlnamelist_add(sql_stmtctx_t *ctx, const char *name, int32_t namelen, sql_namelist_t **head);
// The text of a set operator's node code ("***UNKNOWN SET OPERATOR***" for any other code).
const char *sqlsetopname(int32_t code);
// 1 when the expression refers to an aggregate result, also through named expressions; nested queries are
// not looked into. Else 0.
int sqlrefchk(sql_stmtctx_t *ctx, sql_node_t *expr);
// The next name sequence number of the statement.
inline int32_t sqlnameseq(sql_stmtctx_t *ctx) { return ++ctx->namecount; }
