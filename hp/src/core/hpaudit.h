// Audit records: the length-prefixed text records a data server writes on its audit pipes for audited
// methods, WHERE clauses and SQL statements, with the readable "AUDIT:" lines of the server log.
#pragma once

#include <climits>
#include <cstdint>

#include "hptok.h"

struct HPDGCB;
struct hp_yhehdl_t;
struct hp_yoehdl_t;
struct hp_sqlconn_t;

// The largest record written, length prefix included: one write of at most PIPE_BUF bytes is atomic, so the
// records of servers sharing a pipe never interleave, and the 16-bit length cannot overflow.
constexpr int32_t HP_AUD_RECMAX = PIPE_BUF;
// Defaults and ceiling of SQLAUDLEN and WHAUDLEN (characters of a statement or WHERE text kept).
constexpr int32_t HP_AUD_SQLLEN = 1024;
constexpr int32_t HP_AUD_WHLEN = 512;
constexpr int32_t HP_AUD_LENMAX = HP_AUD_RECMAX;
constexpr int32_t HP_AUD_PATHMAX = 511;  // characters of a library path kept

// Requested access kinds.
constexpr int32_t HP_AUD_READ = 1, HP_AUD_WRITE = 2, HP_AUD_ALTER = 4, HP_AUD_CONTROL = 8;
// The open flag of a dynamic-lock open, shown on the log line of an open.
constexpr uint32_t HP_AUD_DYNLOCK = 0x4000000;

// Reads SQLAUDLEN and WHAUDLEN (defaults 1024 and 512, capped at HP_AUD_LENMAX) for the pipes the
// connection has; SQL auditing is on when it has an SQL audit pipe.
void hpaudinit(HPDGCB *gcb);
// The audit record of an audited method (ids 0, 6, 7, 8, 25, 50, 51, 52, 94, 95, 97, 100, 103, 104, 116,
// 118, 119, 120) after its access check: the library handle, the member's packed resource key, the user token,
// the member's owner token, the method id, the open flags, the access check's status, the requested access
// kind and the granted access bits. Logs the "AUDIT:" line, then writes the record when the connection
// has an audit pipe. Failures are logged, never returned.
void hpaudit(hp_yhehdl_t *lib, const char *reskey, const hp_usertok_t *user, const char owner[28], int32_t mid,
             uint32_t openflags, int32_t aclstatus, int32_t reqkind, int32_t granted);
// The WHERE audit record of an open table whose WHERE clause reads `wheretext` (the plan's text), when WHERE
// auditing is on and the connection has an audit pipe.
void hpaudwh(hp_yoehdl_t *table, const char *wheretext);
// The SQL audit record of a statement of the SQL connection (kind code above 0) with its text.
void hpaudsql(hp_sqlconn_t *conn, const char *text);

