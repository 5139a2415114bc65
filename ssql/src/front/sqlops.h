// The statement interface of an SQL environment: the twelve operations the SQL methods and the constraint
// check call with a connection's session record, filled by sqlenvinit; and the end of the SQL service.
#pragma once

#include <cstdint>

#include "hsrc.h"

struct hp_sqlsess_t;
struct hp_sqlcol_t;
struct sql_stmtctx_t;

struct hp_sqlops_t {
  hs_rc_t (*sessbeg)(hp_sqlsess_t *sess);  // 0 session start
  hs_rc_t (*sessend)(hp_sqlsess_t *sess);  // 1 session end
  hs_rc_t (*svcterm)(void);                // 2 service end
  // 3 prepare: the context and its column count through the out arguments
  hs_rc_t (*prepsel)(hp_sqlsess_t *sess, const char *text, int64_t length, sql_stmtctx_t **ctx, int32_t *ncols);
  hs_rc_t (*descsel)(sql_stmtctx_t *ctx, hp_sqlcol_t *cols);  // 4 describe
  hs_rc_t (*fetch)(sql_stmtctx_t *ctx, void *unused);         // 5 next row (65537 at the end)
  hs_rc_t (*stmtclose)(sql_stmtctx_t *ctx);                   // 6 close a statement
  hs_rc_t (*exectxt2)(hp_sqlsess_t *sess, const char *text, int64_t length);  // 7 execute a text
  // 8: left empty by sqlenvinit; the entry hpsqcall invokes where a caller fills it.
  hs_rc_t (*call)(void *env, void *connenv, void *arg);
  hs_rc_t (*sort1)(void);                    // 9, 10 sort hooks: 0
  hs_rc_t (*sort2)(void);
  hs_rc_t (*cancel)(hp_sqlsess_t *sess);     // 11 cancel the running statements
};

// What the SQL service starts and ends in the data server above it: the process's ACL resource list.
// Empty slots start and end nothing.
struct sql_svchook_t {
  hs_rc_t (*acinit)(void);
  hs_rc_t (*acterm)(void);
};
sql_svchook_t *sqlsvchook(void);

// Starts the parser (its lock, once; the server's grammar) and the ACL resource list, then fills the
// twelve slots. A start-up failure is returned with the slots left empty.
hs_rc_t sqlenvinit(hp_sqlops_t *ops);
// Ends the process's ACL resource list. 0.
hs_rc_t sqlsvcterm(void);
