// Name resolution's records: the table reference of every table a statement opens (numbered 1 to 32, each
// with its table bit), and the sort information a member reports for its stored row order.
#pragma once

#include <cstdint>

#include "sqlctx.h"

// The trace switch of name resolution in the context's option word; with SQL_OPT_VERBOSE it traces the
// resolution's details.
constexpr int64_t SQL_OPT_RSLV = 0x40;

// Whether resolution details are traced (SQL_OPT_RSLV and SQL_OPT_VERBOSE both set).
inline bool sqlrslvdetails(const sql_stmtctx_t *ctx) {
  const int64_t f = ctx->opts.optflags;
  return (f & SQL_OPT_RSLV) != 0 && (f & SQL_OPT_VERBOSE) != 0;
}

struct sql_node_t;

// The view record of an in-line view node (ILVW) or a view node (VIEW), statement pool.
struct sql_ilvw_t {
  char name[32];      // empty for an in-line view
  int16_t namelen;
  char alias[32];
  int16_t aliaslen;
  int32_t aliased;    // 1 when an alias was given
  void *value1;       // filled by the view expansion
  void *value2;
};

// An entry of the statement's in-line view list (head and tail in the context's ilvws, ilvwtail).
struct sql_ilvwent_t {
  sql_ilvwent_t *next;
  sql_node_t *node;   // the ILVW node
  char name[32];
  int16_t namelen;
  char alias[32];
  int16_t aliaslen;
  int32_t aliased;
  void *value1;
  void *value2;
  int32_t tabset;     // the node's table set, kept by tagging
};

// One query level of a scope's stack.
struct rslv_frame_t {
  sql_node_t *step;    // the query node
  sql_node_t *from;    // the FROM list, or the node whose child 1 is the single source
  sql_node_t *sorted;  // a SORT node's sorted query, else null
  int32_t first;       // the children of `from` to search: first to end - 1
  int32_t end;
  int32_t code;        // the query node's code
};

constexpr int32_t RSLV_FRAMES = 40;  // frames 1 to 39 are used

// A scope: a subtree walked query level by query level with the stack of the levels around it.
struct rslv_scope_t {
  sql_stmtctx_t *ctx;
  int32_t top;         // levels on the stack, 0 when empty
  rslv_frame_t frames[RSLV_FRAMES];
  rslv_scope_t *next;  // scopes queued after this one
  sql_node_t *root;
};

// Resolves the statement tree (ctx->stmt): the statement status word tells the outcome.
void sqlrslv(sql_stmtctx_t *ctx);
// Resolves the FROM item that the item walk stands on (TABL, SOBT, or an ALIA node over one of them; an
// ALIA node is replaced by its item in the parent). The walk's levels tell a changing statement's target.
void sqlrslvtab(sql_stmtctx_t *ctx, sql_node_t *item, void *pool, void **viewslot);
// Opens the reference's member as a FROM item is opened, numbers it and links it into the table list: 0,
// or the failure (status bits 0x42 set).
hs_rc_t sqlrslvopen(sql_stmtctx_t *ctx, sql_tabref_t *ref, int32_t stmtcode);
// Prints SQL message `msg` and the tree below it (the resolution traces).
void sqlrslvtrace(sql_stmtctx_t *ctx, int32_t msg, const sql_node_t *tree);
// Fills the reference's index key list, row counts, attribute 8 and row-identifier length.
void sqlrslvnobs(sql_stmtctx_t *ctx, sql_tabref_t *ref);

// The scope walk: resolves every query level of the scope's root; may queue scopes at the chain's end.
void rslv_step_star(rslv_scope_t *scope);
// Resolves the names of one expression of a query (clause index 0: a select item) against the stack.
void look_from(rslv_scope_t *scope, sql_node_t *query, sql_node_t *expr, int32_t clause);
// Resolves one name against the sources of one level; adds the matches to *found.
void look_from_level(sql_stmtctx_t *ctx, const char *qual, int32_t qlen, const char *name, int32_t nlen,
                     sql_node_t *node, sql_node_t *src, int32_t first, int32_t end, int outer, int32_t *found,
                     int outermost);
// A candidate of rslv_qualmatch: the FROM item and the name it matched by.
struct rslv_cand_t {
  rslv_cand_t *next;
  sql_node_t *item;
  const char *name;
  int32_t namelen;
};
// Adds the sources of the level that match the qualifier in the pass (1 to 3) at the head of *list.
void rslv_qualmatch(sql_stmtctx_t *ctx, const char *qual, int32_t qlen, sql_node_t *src, int32_t first,
                    int32_t end, int32_t pass, rslv_cand_t **list);
// Appends the columns that a star over the source stands for to the select list `obj`.
void rslv_star_src(sql_stmtctx_t *ctx, sql_node_t *src, sql_node_t *obj);
// Frees a candidate list (statement pool).
void rslv_candfree(sql_stmtctx_t *ctx, rslv_cand_t *list);
