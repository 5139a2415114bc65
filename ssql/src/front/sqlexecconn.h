// Asynchronous statement groups of an SQL connection: between BEGIN and END ASYNC OPERATION the execute of
// a statement text queues the statement and returns at once; worker threads (at most the session's
// CONCURRENCY) run the queue in order, each with the connection's library and the group's LIBNAME
// libraries assigned in its own thread; END ASYNC OPERATION waits for them and reports every statement.
#pragma once

#include <cstdint>
#include <string>

#include "hsthread.h"
#include "sqlctx.h"

struct hp_sqlsess_t;
struct sqllog_t;

// A statement of a group: its context first (so the queue serves cancel as a list of contexts), its text,
// its own memory log, a copy of the session's byte block, its number in the group and its status (non-zero
// when it failed before it was queued, later the status of its run).
struct sql_qstmt_t {
  sql_stmtctx_t ctx;
  std::string text;
  sqllog_t *log = nullptr;
  int32_t bblen = 0;
  void *bb = nullptr;
  int32_t seq = 0;
  hs_rc_t status = 0;
  sql_qstmt_t *next = nullptr;
  char libref[9] = {};  // LIBNAME: the libref its first successful run assigned
};

// The group state of a session, all zero outside a group.
struct sql_group_t {
  int32_t ingroup;
  int32_t seq;        // numbers the queued statements from 1
  int32_t closing;    // set by END ASYNC OPERATION
  int32_t nworkers;   // workers started
  int32_t nslots;     // entries of workers (CONCURRENCY, at least 1)
  hs_thread_t **workers;
  hs_holder_t lock;   // the LIBNAME queue, its runs and the hand-over of the pass-through state
  hs_holder_t cond;   // workers wait here (with the session lock) for statements or the close
  sql_qstmt_t *head, *tail, *next;  // the statements; next: the next one to run
  sql_qstmt_t *libhead, *libtail;   // the LIBNAME statements
};

constexpr hs_rc_t SQL_RC_GROUPFAIL = hs_rc(0x8001000F);  // a statement or worker of the group failed
constexpr const char *SQL_CONNLIB = "X_000002";          // the connection's library in every worker

// BEGIN ASYNC OPERATION outside a group: opens the group. 0, or SQL_RC_NOMEM (no group then).
hs_rc_t sqlgrpbeg(hp_sqlsess_t *sess);
// The execute of a statement text inside a group: queues it (or runs BEGIN/END ASYNC OPERATION) and sets
// the outcome. The status of the submission, or of END ASYNC OPERATION.
hs_rc_t sqlgrpexec(hp_sqlsess_t *sess, const char *text, int64_t length);
// END ASYNC OPERATION inside a group: closes the queue, joins the workers, reports every statement and
// ends the group. 0, or SQL_RC_GROUPFAIL when a join or a statement failed.
hs_rc_t sqlgrpend(hp_sqlsess_t *sess);
// The worker thread routine (argument: the session); null when it ran to its end.
void *sqlexecconn(void *sess);
