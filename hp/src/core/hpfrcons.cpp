// The release of a connection block's SQL records: statements, connections and environments.
#include <unistd.h>

#include "hpgcb.h"
#include "hpsql.h"
#include "hserrtxt.h"
#include "hsidt.h"
#include "hslog.h"
#include "hsmempool.h"
#include "hsthread.h"
#include "sqllog.h"
#include "vvgcb.h"
#include "xfmt.h"
#include "xhlib.h"

namespace {

// Tears down a connection's SQL records from the leaves upward: environments hold connections, and
// connections hold statements. Each level empties the list below it before freeing itself, because
// closing a statement still goes through its connection's ops table. The loops take the head each
// time and rely on the callee to unlink it. Failures of the driver calls are logged but never stop
// the release.
template <typename T>
void unlink_from(T **head, T *e) {
  // The head moves only when e really is the head, so an element that was never linked leaves the
  // list alone.
  if (e->prev != nullptr) e->prev->next = e->next;
  else if (*head == e) *head = e->next;
  if (e->next != nullptr) e->next->prev = e->prev;
  e->next = e->prev = nullptr;
}

void free_id(HPDGCB *gcb, int32_t id) {
  if (gcb != nullptr && gcb->ids != nullptr && id > 0) (void)hsidtdel(gcb->ids, id);
}

}  // namespace

hs_rc_t hpfrstmt(hp_sqlstmt_t *stmt) {
  hp_sqlconn_t *conn = stmt->conn;
  hs_rc_t rc = 0;
  // The thread is joined first, so it has ended before the context and buffers are released.
  if (stmt->thread != nullptr) (void)hsthrjoin(stmt->thread, &stmt->thread, nullptr);
  stmt->thread = nullptr;
  if (stmt->ctx != nullptr && conn != nullptr && conn->ops != nullptr && conn->ops->stmtclose != nullptr) {
    rc = conn->ops->stmtclose(static_cast<sql_stmtctx_t *>(stmt->ctx));
    if (rc != 0) hslog("Error destroying SQL statement context: %s\n", hserrtxt(rc));
  }
  stmt->ctx = nullptr;
  for (void *&b : stmt->bufs) {
    hsmemfre(b);
    b = nullptr;
  }
  if (stmt->release != nullptr) stmt->release(stmt);
  // Only tagged records get this step: the test below accepts descriptor 0, so zeroed socket
  // fields would close it.
  if (stmt->tag == HP_TAG_SQS) {
    // A statement of the SQL methods: its data-path sockets and its own log.
    for (int32_t *s : {&stmt->lsock, &stmt->dsock}) {
      if (*s >= 0) ::close(*s);
      *s = -1;
    }
    if (stmt->log != nullptr) stmt->log->close(stmt->log);
    stmt->log = nullptr;
    stmt->tag = 0;
  }
  // This unlinking ends the loop in hpfrcon, so a listed statement must have conn set.
  if (conn != nullptr) {
    free_id(conn->gcb, stmt->id);
    unlink_from(&conn->stmts, stmt);
  }
  hsmemfre(stmt);
  return rc;
}

// Returns only the status of the session end; statement failures are dropped here.
hs_rc_t hpfrcon(hp_sqlconn_t *conn) {
  while (conn->stmts != nullptr) (void)hpfrstmt(conn->stmts);
  if (conn->tsrelease != nullptr) conn->tsrelease(conn);
  conn->tsrelease = nullptr;
  if (conn->svc != nullptr && conn->svc->close != nullptr) conn->svc->close(conn->svc);
  conn->svc = nullptr;
  hs_rc_t rc = 0;
  if (conn->ops != nullptr && conn->ops->sessend != nullptr) {
    rc = conn->ops->sessend(static_cast<hp_sqlsess_t *>(conn->env2));
    if (rc != 0) hslog("hpfrcon: Disconnect returned failure: %s\n", hserrtxt(rc));
  }
  // The user formats this thread cached for the connection's statements.
  if (void *fmt = vvgvlcb(9); fmt != nullptr) xfrelease(999, static_cast<xf_gcb_t *>(fmt), vvgvlcb(10));
  if (conn->haslib) (void)xhldasgn(conn->libref);
  conn->haslib = 0;
  for (int32_t &s : conn->socks) {
    if (s != -1) ::close(s);
    s = -1;
  }
  hsmemfre(conn->buf);
  conn->buf = nullptr;
  if (conn->tag == HP_TAG_SQC) {
    if (conn->watch != nullptr) (void)hsthrjoin(conn->watch, &conn->watch, nullptr);
    if (conn->sess.log != nullptr) conn->sess.log->close(conn->sess.log);
    conn->sess.log = nullptr;
    hsmemfre(conn->conntext);
    conn->conntext = nullptr;
    conn->tag = 0;
  }
  free_id(conn->gcb, conn->id);
  // Moves the environment's head on, which lets the loop in hpfrcons finish.
  if (conn->env != nullptr) unlink_from(&conn->env->conns, conn);
  hsmemfre(conn);
  return rc;
}

hs_rc_t hpfrcons(HPDGCB *gcb) {
  auto *head = static_cast<hp_sqlenv_t *>(gcb->sqlconns);
  while (head != nullptr) {
    hp_sqlenv_t *e = head;
    while (e->conns != nullptr) (void)hpfrcon(e->conns);
    // Here e is the head, so this advances the local head before e is freed.
    unlink_from(&head, e);
    hsmemfre(e);
  }
  gcb->sqlconns = nullptr;
  return 0;
}

// Without a call entry the result is 0x8000022E; otherwise the driver's status is passed through.
hs_rc_t hpsqcall(hp_sqlconn_t *conn, void *arg) {
  if (conn->ops == nullptr || conn->ops->call == nullptr) return HSTRACE(hs_rc(0x8000022E));
  return conn->ops->call(conn->env1, conn->env2, arg);
}
