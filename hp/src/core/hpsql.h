// The SQL records a connection block keeps: environments, each with its connections, each with its
// statements; the statement interface of a connection; and their release.
#pragma once

#include <cstdint>

#include "hsrc.h"
#include "sqlops.h"
#include "sqlsvc.h"

struct HPDGCB;
struct hs_thread_t;
struct sqllog_t;
struct hp_tsconn_t;
struct hp_tsstmt_t;

// Kind tags of the SQL records in a connection block's ID table (looked up with hpidget).
constexpr uint32_t HP_TAG_SQC = 0x53514331;  // SQL connection
constexpr uint32_t HP_TAG_SQS = 0x53515331;  // SQL statement
struct hp_sqlconn_t;
struct hp_sqlenv_t;

// A connection's statement interface is the SQL service's hp_sqlops_t (sqlops.h): a statement context is
// destroyed through its close (slot 6), a connection ended through the session end (slot 1) with its
// second environment value, the session.

// The connection service of a connection: its close operation.
struct hp_sqlsvc_t {
  void (*close)(hp_sqlsvc_t *svc);
};

// The description of one result column, filled by the statement interface's describe or by the
// table-services bridge.
struct hp_sqlcol_t {
  int32_t type;     // 1 numeric, 2 character
  int32_t length;   // in the row
  int16_t namelen;
  char name[32];
  int16_t name2len;
  char name2[32];   // second name (the column name)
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
  void *value;      // the column's value in the row buffer
};

struct hp_sqlstmt_t {
  hp_sqlstmt_t *next, *prev;  // links in the connection's list
  int32_t id;                 // handle ID in the connection block's table
  hp_sqlconn_t *conn;
  hs_thread_t *thread;        // joined before anything else is released
  void *ctx;                  // the statement context
  void *bufs[3];              // process pool
  void (*release)(hp_sqlstmt_t *stmt);  // its release operation (before the record is freed)
  hp_tsstmt_t *ts;            // its table-services statement while the connection speaks another dialect
  // The methods' part: bufs[0] holds the text, bufs[1] the column descriptions, bufs[2] the row, block and
  // coding buffers.
  uint32_t tag;               // HP_TAG_SQS
  int32_t textlen;
  char *text;                 // the request's text, ';' and a NUL
  int32_t ncols, ncharcols;
  hp_sqlcol_t *cols;
  int32_t port;               // of the data path
  int32_t lsock, dsock;       // listen and data sockets, -1 when absent
  hs_rc_t final;              // final status of the fetch thread
  int64_t rowssent;
  int32_t rowlen, rowsper, blksize, blkbytes, blkrows;
  char *rowbuf, *blkbuf, *codebuf;
  sqllog_t *log;              // the statement's own log (memory form, made by fetch)
};

struct hp_sqlconn_t {
  hp_sqlconn_t *next, *prev;  // links in the environment's list
  int32_t id;
  hp_sqlenv_t *env;
  HPDGCB *gcb;                // the connection block
  char token[28];             // the user token
  int64_t starttime;          // seconds since 1970, set when a statement starts
  int32_t kind;               // kind code of the statement; 0: not audited
  int64_t count;              // 0 at the start of a statement
  char name[8];
  char **startarg5;           // the connection block's pointer to the fifth start-up argument
  hp_sqlops_t *ops;           // the statement interface
  hp_sqlsvc_t *svc;           // the connection service, or null
  void *env1, *env2;          // the connection's two environment values (environment, connection)
  int32_t haslib;             // a pass-through library reference is assigned
  char libref[8];
  int32_t socks[2];           // -1 when absent
  void *buf;                  // process pool
  hp_sqlstmt_t *stmts;
  // The methods' part.
  uint32_t tag;               // HP_TAG_SQC
  char *conntext;             // NUL-terminated copy (process pool)
  hs_thread_t *watch;         // the statement watchdog
  int32_t ack;                // acknowledge flag of the last execute
  int32_t interrupted;        // client activity seen while a statement ran
  hp_sqlsess_t sess;          // the session record every statement operation gets
  // The table-services bridge of the connection (null until a dialect other than the server's own is asked
  // for), released through tsrelease once the connection's statements are freed.
  hp_tsconn_t *ts;
  void (*tsrelease)(hp_sqlconn_t *conn);
};

struct hp_sqlenv_t {
  hp_sqlenv_t *next, *prev;   // links in the connection block's list (HPDGCB::sqlconns)
  hp_sqlconn_t *conns;
  char tag[8];                // "SQLPASSI"
  hp_sqlops_t ops;            // filled by sqlenvinit
};

// Frees a statement: its thread joined, its context destroyed, its buffers, its release, its ID, the record.
// The destroy status (logged when non-zero).
hs_rc_t hpfrstmt(hp_sqlstmt_t *stmt);
// Frees a connection with its statements; the disconnect status (logged when non-zero).
hs_rc_t hpfrcon(hp_sqlconn_t *conn);
// Frees every statement, connection and environment of the connection block; 0.
hs_rc_t hpfrcons(HPDGCB *gcb);
// Calls the statement interface's entry with the connection's two environment values.
hs_rc_t hpsqcall(hp_sqlconn_t *conn, void *arg);
