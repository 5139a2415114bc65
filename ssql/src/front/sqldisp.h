// The statement dispatcher: every parsed statement other than a query opened by prepare reaches its handler
// here, by the node code of the tree's root, guarded against SQL run-time exceptions; and the nested
// execution of a statement text on behalf of other statement code.
#pragma once

#include <cstdint>

#include "sqlctx.h"

struct hp_sqlsess_t;

// A statement handler of the statement room: (context, session) -> its status.
typedef hs_rc_t (*sql_handler_t)(sql_stmtctx_t *ctx, hp_sqlsess_t *sess);

// The routines of the statement room that the dispatcher routes to; filled at start (sqlphaseinit). An
// empty slot answers SQL_RC_NODISP, as a handler that is not there yet.
struct sql_stmtvec_t {
  hs_rc_t (*sqlrwprep)(sql_stmtctx_t *ctx, uint32_t flags);  // rewrite and prepare: the status word
  sql_handler_t sqpreset, sqpdrop, sqpcrea, sqpdesc, sqpconn, sqpdisc, sqpexec;
  // LIBNAME: the assigned libref (8 bytes) is written on success.
  hs_rc_t (*sqplibr)(sql_stmtctx_t *ctx, hp_sqlsess_t *sess, const char *engine, const char *conntext,
                     int32_t connlen, char *libref);
  sql_handler_t sqpfilen, sqpload, sqpcopy, sqptrnc, sqpblkld;
  sql_handler_t sqpclcre, sqpcladd, sqpclund, sqpclrem, sqpclrep;
  sql_handler_t sqpdclcre, sqpdcladd, sqpdclund, sqpdclrem;
};
sql_stmtvec_t *sqlstmtvec(void);

// Statuses of the dispatcher.
constexpr hs_rc_t SQL_RC_STMTFAIL = hs_rc(0x80040070);  // parse failure, refused or unrouted statement
constexpr hs_rc_t SQL_RC_NOTSUP = hs_rc(0x8001000b);    // a statement kind this server does not run

// Runs the statement at ctx->stmt through its handler. The status: the handler's, or the context's last
// status when the status word shows a failure (SQL_RC_STMTFAIL when that is 0), or an exception's code.
hs_rc_t sqldispatch(sql_stmtctx_t *ctx, sql_stmtctx_t *same, hp_sqlsess_t *sess);
// Runs a statement text in a nested context on behalf of the calling statement: its status, the rows it
// changed through *rows.
hs_rc_t sqlexecimm(sql_stmtctx_t *caller, const char *text, int32_t length, int64_t *rows);
