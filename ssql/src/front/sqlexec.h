// The statement's executor start and end, and the bookkeeping of what a statement opened: its tables, its
// work files (utility members, temporary B-tree indexes, work objects) and the pass-through state.
#pragma once

#include <cstdint>

#include "sqlctx.h"
#include "xomem.h"

// Runs the executor: flags bit 1 the first call of an execution (frames, work pages, binding: -3 when the
// binding fails), then one frame with the action (1 when 0) for ctx->stmt; bit 2 the statement end (term for
// every listed step with a node and a method, then the work pages end). Answers the last method result.
hs_rc_t sqlexec(sql_stmtctx_t *ctx, int32_t flags, int32_t action);
constexpr int32_t SQL_EXEC_FIRST = 0x1;
// Puts an action for a node on top of the statement's pending actions (the last pushed runs first).
void sqlexecpush(sql_stmtctx_t *ctx, sql_node_t *node, int16_t action);
constexpr int32_t SQL_EXEC_END = 0x2;

// Closes what the statement opened: its tables (entries stay listed, their members cleared) and its work
// files (each entry becomes free). SQL_CLOSE_DROP drops tables and files without closing them, but work
// objects of kind 4 are still closed. Failures are reported and the closing goes on.
void sqlclose(sql_stmtctx_t *ctx, int32_t flags);
constexpr int32_t SQL_CLOSE_DROP = 0x200;
// Unlinks one open-table entry, closes its member (a failure reported) and counts it out.
void sqlcloseone(sql_stmtctx_t *ctx, sql_opentab_t *entry);
// The open-table entry with an open member of the reference's library (blank: the session default) and
// name (same length, any letter case); null when none.
sql_opentab_t *sqlfindopen(sql_stmtctx_t *ctx, const xo_nameblk_t *ref);
// Closes a member with the mode and, when that succeeds, notes its table and rows (message 166, or 528
// for a negative row count). A null member gives 0; else the close result.
hs_rc_t sqlclosemsg(xo_member_t *member, int32_t mode, int64_t rows);

// Opens the utility member of the reference as a byte stream and keeps it in a work-file entry: -1 with
// *out the handle, or 0 after a report (out of memory aborts the statement).
int sqlutilopen(sql_stmtctx_t *ctx, const xo_nameblk_t *ref, xc_cursor_t **out);
// Frees the handle's entry and closes it with the mode, clearing the caller's handle: 1, or 0 after a
// reported failure. A null handle gives 1.
int sqlutilclose(sql_stmtctx_t *ctx, xc_cursor_t **handle, int32_t mode);
// The work-file entry of a handle (null when none); for a null handle the first free entry, or a new one
// appended. Out of memory aborts the statement.
sql_fileent_t *sqlfileent(sql_stmtctx_t *ctx, const void *handle);

// The pass-through state of a session (supervisor pool, so that it outlives the statement; 128 bytes).
struct sqp_module_t;
struct sqp_state_t {
  char tag[8];             // "SQPSTR!!"
  sql_stmtctx_t *owner;
  sqp_module_t *modules;   // the loaded pass-through modules (doubly linked) and through them their connections
  int32_t msglen;          // the last message's length (cleared by sqpsetrc)
  char msg[100];           // the last message's text: 99 characters and a NUL
};
static_assert(sizeof(sqp_state_t) == 128, "pass-through state record");
// A pass-through table: one source of a query that another engine's statement fills (statement pool,
// 48 bytes and one engine column descriptor a column).
struct hpde_sqlcol_t;
struct sqp_table_t {
  char tag[8];            // "SQPTABLE"
  sqp_module_t *module;
  struct sqp_conn_t *conn;
  sql_fileent_t *entry;   // the statement's file-list entry of the table (kind SQL_FILE_WORK)
  void *stmt;             // the engine's statement handle
  int32_t tabbit;         // 1 << the number of pass-through sources resolved before it
  int32_t ncols;
  // The described columns follow the record.
};
static_assert(sizeof(sqp_table_t) == 48, "pass-through table record");
// The described columns of a pass-through table.
inline hpde_sqlcol_t *sqptcols(sqp_table_t *t) { return reinterpret_cast<hpde_sqlcol_t *>(t + 1); }
// The context's pass-through state, made on first use. Out of memory aborts the statement.
sqp_state_t *sqppsinit(sql_stmtctx_t *ctx);
