// The statement interface of an SQL connection: the session record and its memory block, session start
// and end, the execute of a statement text with its masked log line, cancel from another thread, the shared
// parse entry and the end of a statement context.
#pragma once

#include <cstdint>

#include "sqlctx.h"
#include "sqldisp.h"
#include "sqlexecconn.h"

struct sqllog_t;
struct sql_rescol_t;

constexpr hs_rc_t SQL_RC_EXECQUERY = hs_rc(0x80040072);  // a query given to execute
constexpr hs_rc_t SQL_RC_PREPNONQ = hs_rc(0x80040071);   // a non-query given to prepare without "odbc"
// Options read here (optflags, optflags2).
constexpr int64_t SQL_OPT_PRINTLOG = 0x40000;
constexpr int64_t SQL_OPT2_NOEXEC = 0x2;
constexpr int64_t SQL_OPT2_NOPRUNEASGN = 0x20;
constexpr int64_t SQL_OPT2_PREPARSE = 0x400000;

// The session memory block.
struct sql_sessmem_t {
  int32_t optsaved;     // 1 once opts holds the options of a statement
  sql_opts_t opts;      // the option block of the last statement
  int32_t resetsaved;   // 1 once resetvals holds the settings of a RESET
  sql_resetvals_t resetvals;  // the RESET settings kept outside the option block
  void *ppstate;        // the pass-through state
  void *encobj;         // the session's encoding object
  int32_t statuslen;
  int32_t msglen;
  char status[21];
  char msg[1025];
};

// A library a LIBNAME statement assigned, newest first.
struct sql_sesslib_t {
  sql_sesslib_t *next;
  char libref[8];
};

struct hp_sqlsess_t {
  sql_sessmem_t *mem;
  int32_t optslen;
  const char *sqlopts;   // SQLOPTS, run at session start
  int32_t statuslen;     // the outcome of the last operation (into the memory block)
  const char *status;
  int32_t msglen;
  const char *msg;
  int64_t flags;         // SQL_SESS_*
  const char *engine;
  int32_t connlen;
  const char *conntext;
  sql_sesslib_t *libs;
  int32_t concurrency;
  hs_holder_t lock;      // guards the running context
  sql_stmtctx_t *running;
  sql_group_t group;     // the asynchronous group, all zero outside one
  int32_t bblen;         // the byte block of the execute
  void *bb;
  int32_t grammar;       // 1: the "odbc" grammar
  void *usertoken;
  const char *startarg;
  sqllog_t *log;
  int32_t encnum;        // -1 none
  char encname[32];
  int32_t kind;          // statement kind of the audit record
  int32_t dialect;       // requested by a RESET
  int32_t reconnect;
  char dialectopts[48];
  int64_t rowcount;
  void *blkgcb;          // the block load of method 114: the client's connection block and its flags
  int32_t blkflags;
  int32_t mvrefresh;     // seconds a materialized-view refresh waits before it rebuilds (MVREFRESHTIME)
};
constexpr int64_t SQL_SESS_PPSTATE = 0x2;   // pass-through state held after a statement
constexpr int64_t SQL_SESS_PREPONLY = 0x4;  // a prepared query is not opened

// Session start: memory block, lock, grammar, then the SQLOPTS text run as an execute. Its status.
hs_rc_t sqlsessbeg(hp_sqlsess_t *sess);
// Session end: the lock, the pass-through connections, the libraries of LIBNAME statements, the block. 0.
hs_rc_t sqlsessend(hp_sqlsess_t *sess);
// Executes one statement text (queries refused with SQL_RC_EXECQUERY); the outcome is set. Its status.
hs_rc_t sqlexectxt2(hp_sqlsess_t *sess, const char *text, int64_t length);
// Prepares a query: the context (null on failure) and its column count through the out arguments. A
// non-query is run through the dispatcher under the "odbc" grammar and refused (SQL_RC_PREPNONQ) otherwise.
// With SQL_SESS_PREPONLY the query is prepared and not opened. Its status.
hs_rc_t sqlprepsel(hp_sqlsess_t *sess, const char *text, int64_t length, sql_stmtctx_t **out, int32_t *ncols);
// Describes the prepared query's result columns into cols (one a select item; the context keeps the array):
// name in both name fields, label cut to the record's 256 characters, formats trimmed and blank padded. 0.
hs_rc_t sqldescsel(sql_stmtctx_t *ctx, sql_rescol_t *cols);
// The next row of a prepared query: 0, SQL_RC_EOD at the end (at once under NOEXEC), or a failure.
hs_rc_t sqlfetch(sql_stmtctx_t *ctx, void *unused);
// The description of one result column as the describe fills it (the layout of the SQL methods' column
// record): the fetch copies each select-list item into `value`, the column's place in the row buffer.
struct sql_rescol_t {
  int32_t type;     // 1 numeric, 2 character
  int32_t length;   // in the row
  int16_t namelen;
  char name[32];
  int16_t name2len;
  char name2[32];
  int16_t labellen;
  char label[256];
  char format[32];
  int16_t formatlen;
  int16_t formatw;
  int16_t formatd;
  char informat[32];
  int16_t informatlen;
  int16_t informatw;
  int16_t informatd;
  void *value;
};
// The method of a fetched query's root step "esptdrv": opens the query, counts each row against OUTOBS,
// and copies the select-list step's row into the described columns (ctx->coldescs, sql_rescol_t, when
// set). A getrec answers SQL_RC_EOD at the end of the rows or once OUTOBS is reached.
hs_rc_t sqlsvcdrv(int32_t action, sql_node_t *node, hs_rc_t last);
constexpr hs_rc_t SQL_RC_PREPWARN = 0x40073;  // prepared with a warning: the select list has child positions
// Ends a prepared query's context. 0.
hs_rc_t sqlstmtclose(sql_stmtctx_t *ctx);
constexpr hs_rc_t SQL_RC_EOD = 65537;
constexpr hs_rc_t SQL_RC_FETCHFAIL = hs_rc(0x80040079);
// Asks the session's running statement to stop at its next action (any thread). 0.
hs_rc_t sqlcancel(hp_sqlsess_t *sess);
// Readies the context from the session and parses the text into ctx->parsetree: 0 or SQL_RC_STMTFAIL.
hs_rc_t parse_string(hp_sqlsess_t *sess, sql_stmtctx_t *ctx, const char *text, int64_t length, int32_t keepfirst);
// The parenthesis pre-pass of PREPARSE, in place: with keepfirst set, the parentheses that directly enclose
// the first SELECT of a CREATE statement become blanks and doubled parentheses around any other SELECT
// shrink to one pair; with it clear, those directly around the first SELECT go. Quoted texts are left alone.
void sqlpreparse(char *text, int32_t keepfirst);
// Remembers a library a LIBNAME assigned, for the session end: 0 or SQL_RC_NOMEM.
hs_rc_t sqllibsave(hp_sqlsess_t *sess, const char *libref);
// A statement context of the session (null when memory runs out), and the end of one.
sql_stmtctx_t *sqlsessctx(hp_sqlsess_t *sess);
void sqlstmtend(sql_stmtctx_t *ctx);
// The statement end without freeing the context (a group's statements are reported after their run).
void sqlstmtfin(sql_stmtctx_t *ctx);
// Whether the statement's log lines are asked for (PRINTLOG or the trace option "printlog"), and such a
// line: the head and the text in parentheses, every password option's value masked.
bool sqlprintlog(const sql_stmtctx_t *ctx);
void sqllogtext(const char *head, const char *text, int64_t length);
// Sets the session's outcome: the status as a decimal text and its message.
void sqlsessout(hp_sqlsess_t *sess, hs_rc_t rc);
