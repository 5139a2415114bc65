// The query rewrite: offers a prepared query to the rewrite methods, which turn sub-query shapes into
// statements that fill work tables, kept in the statement's rewrite group.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sqlctx.h"

struct hp_sqlsess_t;
struct sqlrw_group_t;
struct sqlrwe_sg_t;

// One recognised rewrite opportunity (statement pool); a method's record continues with its matched nodes.
struct sqlrwg_t {
  void (*drop)(sqlrwg_t *match);
  hs_rc_t (*gen)(sqlrwg_t *match, sqlrw_group_t *group);
  sql_stmtctx_t *ctx;
  void *pool;
};

// A recogniser: a status, and a new match in *match for the first opportunity found (else null).
using sqlrw_recog_t = hs_rc_t (*)(sql_stmtctx_t *ctx, sqlrwg_t **match);
struct sqlrwmeth_t {
  const char *name;
  sqlrw_recog_t recog;
};
extern const sqlrwmeth_t sqlrwmeth[];

// Group flags.
constexpr int32_t SQLRW_NEEDLIB = 0x1;
constexpr int32_t SQLRW_LIBASSIGNED = 0x2;

// The rewrite group of one statement: the first record of its own pool, which holds every statement group,
// statement and text of it. Hung on the statement context, whose reset releases it.
struct sqlrw_group_t {
  sql_rwgroup_t base;  // release: sqlrwgfree
  hs_rc_t (*exec)(sqlrw_group_t *group);
  hs_rc_t (*errtxt)(sqlrw_group_t *group, const char **text, int32_t *length);
  void *pool;
  sql_stmtctx_t *ctx;
  hp_sqlsess_t *conn;       // the session: its engine name and engine option text
  int32_t nsg;
  sqlrwe_sg_t *sghead, *sgtail;
  char libref[8];           // "_WORK999", blanks once deassigned
  int32_t flags;
  sqlrwe_sg_t *failing;
  int32_t namectr;
  int32_t vnamectr;
  int32_t logmark;
  int32_t tracing;          // the rewrite traces are on
  int32_t changed;          // a generation changed the statement tree
};

// Rewrites the statement at the context's root: 0 goes on (a rewrite group in *group when the statement was
// rewritten), negative is fatal. A generation that fails after the tree was changed is fatal too.
hs_rc_t sqlqrw(sql_stmtctx_t *ctx, void **group);
// A match record of `size` bytes (at least sqlrwg_t) from the statement pool, or null.
sqlrwg_t *sqlrwgnew(sql_stmtctx_t *ctx, size_t size);
hs_rc_t sqlrwgexec(sqlrw_group_t *group);
void sqlrwgfree(sql_rwgroup_t *group);
hs_rc_t sqlrwgerrtxt(sqlrw_group_t *group, const char **text, int32_t *length);
// Assigns the work library when the group needs it: 0 or the failure.
hs_rc_t sqlrweworkasn(sqlrw_group_t *group);
// The work domain: the statement's TMPDOMAIN, else the server parameter; its length (0 when unknown).
int32_t sqlrwetmpdom(const sql_stmtctx_t *ctx, char value[33]);
// The engine option text with the value of every password option (PASSWORD, PASSWD, PWD, NEWPASSWORD,
// NEWPASSWD) shown as "XXX", for the work library's error line.
std::string sqlrwmask(const char *text);
// 1 when the rewrite traces of the statement are on.
int sqlrwtracing(const sql_stmtctx_t *ctx);
