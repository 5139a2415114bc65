// Rewrite statement groups: the SQL statements one applied rewrite generates to fill its work tables, the
// sharing of identical materialisations, the fix-ups that bind the new tree nodes to the work tables once
// they exist, and the tree-building helpers the rewrite methods use.
#pragma once

#include <cstdint>

#include "sqlctx.h"
#include "sqtnode.h"

struct sqlrw_group_t;
struct sqlrwe_sg_t;
struct sqlrwe_stmt_t;

// A fix-up: a table node (top level) or a column node (child) of the rewritten tree and the statement whose
// work table it names. Statement pool.
struct sqlrwe_fixup_t {
  sqlrwe_fixup_t *next, *prev;
  sqlrwe_fixup_t *kids;        // column fix-ups of a table fix-up
  sqlrwe_stmt_t *stmt;
  sql_node_t *node;
};

// One generated statement (rewrite group pool; its text may follow the record).
struct sqlrwe_stmt_t {
  sqlrwe_stmt_t *next, *prev;
  hs_rc_t (*destroy)(sqlrwe_stmt_t *st);
  hs_rc_t (*exec)(sqlrwe_stmt_t *st);
  hs_rc_t (*errtxt)(sqlrwe_stmt_t *st, const char **text, int32_t *length);
  sqlrwe_sg_t *sg;
  int32_t number;
  int32_t textlen;
  char *text;                  // NUL-terminated, or null for a statement that reuses another
  int16_t namelen;
  char name[32];               // "_RWE%8.8d"
  int16_t aliaslen;
  char alias[32];              // "_%d"
  int32_t serial;
  int64_t rows;
  hs_rc_t status;
  char *errbuf;
  int64_t errlen, errcap;
  sqlrwe_stmt_t *reuses;
  int32_t refs;
};

// A statement group: what one applied rewrite left (rewrite group pool).
struct sqlrwe_sg_t {
  sqlrwe_sg_t *next, *prev;
  hs_rc_t (*destroy)(sqlrwe_sg_t *sg);
  hs_rc_t (*exec)(sqlrwe_sg_t *sg);
  hs_rc_t (*errtxt)(sqlrwe_sg_t *sg, const char **text, int32_t *length);
  sqlrw_group_t *group;
  int32_t id;
  int32_t nstmts;
  sqlrwe_stmt_t *stmts, *stmttail;
  sqlrwe_stmt_t *failing;
  sqlrwe_fixup_t *fixups;
  int32_t kind;                // 1 IN sub-query, 2 extreme value, 3 EXISTS
};

// Statuses of the rewrite.
constexpr hs_rc_t SQLRW_RC_NOMEM = hs_rc(0x80010003);
constexpr hs_rc_t SQLRW_RC_NOLIB = hs_rc(0x8001000e);
constexpr hs_rc_t SQLRW_RC_FAIL = hs_rc(0x8001000f);

sqlrwe_sg_t *sqlrwesgnew(sqlrw_group_t *group, size_t size, int32_t kind);
sqlrwe_stmt_t *sqlrwestnew(sqlrwe_sg_t *sg, size_t size);
void sqlrwename(sqlrw_group_t *group, sqlrwe_stmt_t *st);
void sqlrwevname(sqlrw_group_t *group, char *name, int16_t *length);
int32_t sqlrweselskip(const char **text, int32_t *length);
sql_node_t *sqlrwetabl(sqlrw_group_t *group, const char *libref, const char *name, int32_t namelen,
                       const char *alias, int32_t aliaslen);
sql_node_t *sqlrwesym(sqlrw_group_t *group, const char *name, int32_t length, sql_node_t *tabl);
sql_node_t *sqlrwecolname(sqlrw_group_t *group, const char *name, int32_t length, sql_node_t *tabl);
sql_node_t *sqlrwesymdup(sqlrw_group_t *group, sql_node_t *sym);
int32_t sqlrwechildrep(sql_stmtctx_t *ctx, sql_node_t *parent, sql_node_t *oldchild, sql_node_t *newchild);
void sqlrwetblclose(sql_stmtctx_t *ctx, sql_node_t *tree);
sqlrwe_stmt_t *sqlrwestfind(sqlrw_group_t *group, sqlrwe_sg_t *sg, const char *text);
// The row count of the open table of the column `sym` (a SYM node of a table column) into *nobs, and the
// index of that table best suited to look the column up into *index: among those whose first key column is
// the column, the one of fewest key columns (the first with one); null when there is none, or when the
// column is not a table's. 0.
struct xik_key_t;
hs_rc_t sqlrweidxfind(const sql_node_t *sym, int64_t *nobs, xik_key_t **index);
void sqlrwestref(sqlrwe_stmt_t *st, sqlrwe_stmt_t *reused);
void sqlrwestfreeall(sqlrwe_stmt_t *st);
// Adds a fix-up of `node` for the work table of `st` to the list: the record, or null without memory.
sqlrwe_fixup_t *sqlrwefixadd(sql_stmtctx_t *ctx, sqlrwe_fixup_t **list, sqlrwe_stmt_t *st, sql_node_t *node);

hs_rc_t sqlrwestexec(sqlrwe_stmt_t *st);
hs_rc_t sqlrwestfree(sqlrwe_stmt_t *st);
hs_rc_t sqlrwesterrtxt(sqlrwe_stmt_t *st, const char **text, int32_t *length);
hs_rc_t sqlrwe_dofixups(sqlrwe_sg_t *sg);
hs_rc_t sqlrwesgfree(sqlrwe_sg_t *sg);
hs_rc_t sqlrwesgerrtxt(sqlrwe_sg_t *sg, const char **text, int32_t *length);
// The print sink that collects a failed statement's messages into its error-text buffer.
void sqlrweerrsink(void *user, int code, const char *text, int32_t length);
