// The bridge to the kernel's table services for SQL connections of another dialect: the table-services
// connection of an SQL connection (connect with its libraries as catalogs, disconnect), the copy of the
// handles' diagnostics into the connection's in-memory journal, and the reply text buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hsrc.h"

struct qv_tshdl_t;
struct qv_journal_t;
struct qv_jstore_t;

// The table-services fields of an SQL connection and what the bridge reads of the connection and its
// session.
struct hp_tsconn_t {
  qv_tshdl_t *env;         // environment handle
  qv_tshdl_t *conn;        // connection handle
  qv_journal_t *journal;   // "QVTS in-memory Journal": every diagnostic of the connection's calls
  qv_jstore_t *tracestore;  // trace journal store and trace journal (null unless tracing)
  qv_journal_t *trace;
  char libref[9];          // the connection's library ("X%7.7d"), NUL-terminated
  const char (*libnames)[8];  // the session's LIBNAME assignments in list order (8 characters each)
  int32_t nlibnames;
  int32_t dialect;         // 1 or 2
  char options[48];        // the dialect's connection options, NUL-terminated (empty: none)
  int32_t encoding;        // session encoding number
  int32_t tracelvl;        // server option TRACELVL
  int32_t active;          // 1 while the connection's statements go to the table services
  int32_t current;         // the dialect they speak (0: the server's own)
};

// Statuses of the bridge.
constexpr hs_rc_t HP_RC_TSNOOBJ = hs_rc(0x803FC002);  // a kernel object or a buffer could not be made

// Handle kinds of the diagnostics routines.
constexpr int32_t HP_TS_ENV = 1;
constexpr int32_t HP_TS_CONN = 2;
constexpr int32_t HP_TS_STMT = 3;

// Writes the message texts of the diagnostic records of a handle of kind `kind` to the journal (the kernel's
// journal keeps no level; hptsdiaglevel gives it). Nothing for a missing handle, a handle of another kind or
// a failed record count. 0.
hs_rc_t hptsenvdiag(int32_t kind, qv_tshdl_t *h, qv_journal_t *journal);
hs_rc_t hptscondiag(int32_t kind, qv_tshdl_t *h, qv_journal_t *journal);
hs_rc_t hptsstmdiag(int32_t kind, qv_tshdl_t *h, qv_journal_t *journal);
// As hptsstmdiag, but nothing is written when every record has the SQLSTATE `expected` (5 characters).
hs_rc_t hptsstmdiagx(qv_tshdl_t *h, qv_journal_t *journal, const char16_t *expected);
// The level of a diagnostic by its SQLSTATE (5 16-bit characters): 2 for "02...", 3 for "01...", else 4.
int32_t hptsdiaglevel(const char16_t *state);

// Connects the SQL connection to the table services (starting them when needed): the in-memory journal,
// with TRACELVL the trace journal "vornbase_<pid>_<local time>_tracelog.jnl" in the current directory (the
// driver manager traces the environment's and connection's calls there), the environment and connection
// handles and the connection text with the connection's library and the
// session's LIBNAME libraries as catalogs (dialect 2 wrapped for its driver). 0, the failing step's status
// (the handles freed and cleared); the journal stays and holds the diagnostics, hptsdisc releases it.
hs_rc_t hptsconn(hp_tsconn_t *c);
// Disconnects and frees the handles, closes the journals and clears their fields; the disconnect status
// (0 when there was no connection handle).
hs_rc_t hptsdisc(hp_tsconn_t *c);
// Applies the dialect a statement of the server's own requested (after it ran with status `rc`), as the
// execute method does: the same dialect with a reconnect request reconnects an active connection; dialect 0
// disconnects; another dialect starts the table services (once per process) and, when the statement and the
// start succeeded, connects, after disconnecting an active connection first (the connect only when that
// succeeded). Every statement's table-services handle is freed before a disconnect. After a successful connect
// the connection is active with the requested dialect; after a disconnect inactive with dialect 0. The status
// of the last bridge call, else `rc`; *reconnect is cleared.
struct hp_tsstmt_t;
hs_rc_t hptsdialect(hp_tsconn_t *c, int32_t requested, int32_t *reconnect, hs_rc_t rc, hp_tsstmt_t *const *stmts,
                    int32_t nstmts);
// 1 when a statement text goes to the table services: the connection is active, the text is longer than 6
// characters and does not begin with "RESET " in any letter case; 0 when it runs on the server's own engine.
int32_t hptsroute(const hp_tsconn_t *c, const char *text, int32_t length);

// The trace journal's file name for the process id and a local time: "vornbase_%d_%s_tracelog.jnl" with the
// time as "%m%d%Y_%X", every ":" replaced by "_".
struct tm;
void hptstracename(int pid, const struct tm *local, char *out, size_t size);

// The connection text for the connection's library `libref`, the LIBNAME libraries `libnames[0..n)` and the
// dialect, in 16-bit text, built with the string builder of the started table services; the caller
// releases it with hstsstrfree. HP_RC_TSNOOBJ when a builder cannot be made.
struct qv_strb_t;
hs_rc_t hptsconntext(const char *libref, const char (*libnames)[8], int32_t n, int32_t dialect, qv_strb_t **out);

// A reply text buffer: a growing NUL-terminated text.
struct hp_tsbuf_t {
  char *text;
  int64_t length;  // bytes, the terminator included
};
// Appends a text (new-line separated from the one before); HP_RC_TSNOOBJ with the buffer unchanged.
hs_rc_t hptsbuf(hp_tsbuf_t *buf, const char *text, int64_t length);
// Frees the buffer and sets address and length to 0. 0.
hs_rc_t hptsbuffree(hp_tsbuf_t *buf);
// The reply text of a method: the diagnostics waiting in the connection's in-memory journal, one line each in
// the session's text, then the log text (when not empty), appended to `buf`. A connection that is not active
// keeps its journal only for the diagnostics of a failed connect: read, it is released. HP_RC_TSNOOBJ, or a
// transcoding failure.
hs_rc_t hptsreply(hp_tsconn_t *c, const char *log, int64_t loglen, hp_tsbuf_t *buf);
