// Pass-through connections of a session: CONNECT, EXECUTE and DISCONNECT against engine modules loaded by
// DBMS name, the implicit connection of a DBMS name, the end of a connection and the two query tests that
// every module is handed.
#pragma once

#include <cstdint>

#include "hpdesql.h"
#include "sqlexec.h"

struct hp_sqlsess_t;

// The statement handlers: they report through the context's status word (SQL_ST_WARN, SQL_ST_ERROR) and
// numbered messages, and answer 0.
hs_rc_t sqpconn(sql_stmtctx_t *ctx, hp_sqlsess_t *sess);
hs_rc_t sqpexec(sql_stmtctx_t *ctx, hp_sqlsess_t *sess);
hs_rc_t sqpdisc(sql_stmtctx_t *ctx, hp_sqlsess_t *sess);

// Finds or makes the connection for a DBMS name without a CONNECT: 1 with it in *out, or 0 after the
// failure was reported. An empty name (or one blank or NUL character) takes the alias; a connection of the
// module with the same options is reused unless the module says its connections are never shared.
int32_t sqpcget(sql_stmtctx_t *ctx, const char *dbms, int32_t dbmslen, const char *alias, int32_t aliaslen,
                const char *options, int32_t optionslen, sqp_conn_t **out);

// Disconnects the connection when one is given and unlinks it; a module left without connections is
// terminated, unlinked and unloaded. `quiet` keeps the statuses from being printed. 0.
hs_rc_t sqpcfree(sqp_state_t *state, sqp_module_t *module, sqp_conn_t *connection, int32_t quiet);
// Ends every connection and module of the context's pass-through state (the end of the SQL session).
void sqpcfreeall(sql_stmtctx_t *ctx);

// The connection with the alias among all modules' connections (equal length, equal ignoring case), or null.
sqp_conn_t *sqpcfind(sqp_state_t *state, const char *alias, int32_t aliaslen);

// The query tests: 1 when the text (after its leading non-letters) starts with the word SELECT in any
// case, else 0; sqpnoqry answers the opposite.
int32_t sqpisqry(const char *text, int32_t length);
int32_t sqpnoqry(const char *text, int32_t length);
