// Asynchronous statement groups: the queue that the execute of a statement text fills between BEGIN and
// END ASYNC OPERATION, the workers that run it, and the report of END ASYNC OPERATION.
#include "sqlexecconn.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "hserrtxt.h"
#include "sqldisp.h"
#include "sqllog.h"
#include "sqlsvc.h"
#include "sqtnode.h"
#include "vvgcb.h"
#include "xhlib.h"
#include "xhlsess.h"
#include "xmkpool.h"
#include "xpline.h"

namespace {

constexpr unsigned WORKER_FLAGS = VV_OWNPRINT | VV_OWNLIBLIST | VV_SHAREPOOL;  // 0x16

void broadcast(hs_holder_t *cond) {
  if (const hs_condops_t *ops = hscondops(cond); ops != nullptr) ops->broadcast(static_cast<hs_cond_t *>(*cond));
}

// A queued statement's context, filled from the session as every statement context of the connection.
sql_qstmt_t *newqstmt(hp_sqlsess_t *sess) {
  auto *q = new (std::nothrow) sql_qstmt_t();
  if (q == nullptr) return nullptr;
  q->ctx.session = sess;
  q->ctx.conn = sess;
  q->ctx.usertoken = sess->usertoken;
  q->ctx.startarg = sess->startarg;
  if (sess->mem != nullptr)
    for (void *&e : q->ctx.encobj) e = sess->mem->encobj;
  return q;
}

// Ends the statement (when still live), closes its log and frees its byte block and itself.
void freeqstmt(sql_qstmt_t *q) {
  sqlstmtfin(&q->ctx);
  if (q->log != nullptr) q->log->close(q->log);
  std::free(q->bb);
  delete q;
}

// Copies the statement's own log into the connection's log (the current sink when the session has none)
// and closes it.
void flushlog(hp_sqlsess_t *sess, sql_qstmt_t *q) {
  if (q->log == nullptr) return;
  if (sess->log != nullptr) {
    (void)q->log->copy(q->log, sess->log);
  } else {
    char *text = nullptr;
    const int32_t n = q->log->get(q->log, nullptr, 0, &text);
    // The text's lines go to the current sink one by one (the last, empty piece after the final new-line
    // is no line).
    for (int32_t i = 0, start = 0; text != nullptr && i < n; ++i)
      if (text[i] == '\n' || text[i] == '\0') {
        if (i > start) xpnote("%.*s", i - start, text + start);
        start = i + 1;
        if (text[i] == '\0') break;
      }
  }
  q->log->close(q->log);
  q->log = nullptr;
}

// The session flag bit that says the session holds pass-through state or an open group.
void setheld(hp_sqlsess_t *sess) {
  if (sess->group.ingroup || (sess->mem != nullptr && sess->mem->ppstate != nullptr)) sess->flags |= SQL_SESS_PPSTATE;
  else sess->flags &= ~SQL_SESS_PPSTATE;
}

// One worker's library state: the last LIBNAME statement of the group it has run, and the librefs it
// assigned in its thread.
struct worker_t {
  hp_sqlsess_t *sess = nullptr;
  sql_qstmt_t *lastlib = nullptr;
  std::vector<std::string> librefs;
};

// Runs, under the group lock, every LIBNAME statement queued since this worker last looked (all of them
// the first time) whose status is still 0; a failure becomes that statement's status.
void runlibs(worker_t &w) {
  hp_sqlsess_t *sess = w.sess;
  sql_group_t &g = sess->group;
  sql_stmtvec_t *v = sqlstmtvec();
  (void)hslock(&g.lock);
  for (sql_qstmt_t *q = w.lastlib != nullptr ? w.lastlib->next : g.libhead; q != nullptr; q = q->next) {
    w.lastlib = q;
    if (q->status != 0) continue;
    char libref[8];
    std::memset(libref, ' ', sizeof libref);
    const hs_rc_t rc = v->sqplibr == nullptr
                           ? SQL_RC_NODISP
                           : v->sqplibr(&q->ctx, sess, sess->engine, sess->conntext, sess->connlen, libref);
    if (rc != 0) {
      q->status = rc;
      continue;
    }
    w.librefs.emplace_back(libref, 8);
    if (q->libref[0] == '\0') std::memcpy(q->libref, libref, 8);
  }
  (void)hsunlock(&g.lock);
}

// Hands the session's pass-through state to the statement, under the group lock: one statement holds it
// at a time, the others run without it.
void takepp(hp_sqlsess_t *sess, sql_stmtctx_t *ctx) {
  (void)hslock(&sess->group.lock);
  ctx->ppstate = sess->mem->ppstate;
  sess->mem->ppstate = nullptr;
  (void)hsunlock(&sess->group.lock);
}

void givepp(hp_sqlsess_t *sess, sql_stmtctx_t *ctx, bool held) {
  (void)hslock(&sess->group.lock);
  if (held || ctx->ppstate != nullptr) sess->mem->ppstate = ctx->ppstate;
  ctx->ppstate = nullptr;
  (void)hsunlock(&sess->group.lock);
}

// Starts one more worker: 0 or the start's status.
hs_rc_t startworker(hp_sqlsess_t *sess) {
  sql_group_t &g = sess->group;
  if (g.nworkers >= g.nslots) return 0;
  hs_thread_t *t = nullptr;
  const hs_rc_t rc = vvcrthrd(nullptr, nullptr, sqlexecconn, sess, 0, &t, WORKER_FLAGS);
  if (rc != 0) return rc;
  g.workers[g.nworkers++] = t;
  return 0;
}

}  // namespace

hs_rc_t sqlgrpend(hp_sqlsess_t *sess) {
  sql_group_t &g = sess->group;
  (void)hslock(&sess->lock);
  g.closing = 1;
  broadcast(&g.cond);
  (void)hsunlock(&sess->lock);
  bool failed = false;
  for (int32_t i = 0; i < g.nworkers; ++i) {
    void *res = nullptr;
    if (hsthrjoin(g.workers[i], &g.workers[i], &res) != 0 || res != nullptr) failed = true;
  }
  xpmsgn(3, 701);
  int32_t n = 0, ok = 0;
  // The queue is left alone by cancel from here on: it is taken off the session under its lock.
  (void)hslock(&sess->lock);
  sql_qstmt_t *head = g.head;
  g.head = g.tail = g.next = nullptr;
  (void)hsunlock(&sess->lock);
  for (sql_qstmt_t *q = head; q != nullptr;) {
    sql_qstmt_t *next = q->next;
    ++n;
    xpmsgn(3, 702, q->text.c_str());
    if (q->status == 0) {
      ++ok;
      xpmsgn(3, 703);
    } else {
      xpmsgn(3, 704, hserrtxt(q->status));
    }
    flushlog(sess, q);
    freeqstmt(q);
    q = next;
  }
  xpmsgn(3, 706, n, ok, n - ok);
  for (sql_qstmt_t *q = g.libhead; q != nullptr;) {
    sql_qstmt_t *next = q->next;
    freeqstmt(q);
    q = next;
  }
  (void)hsconddestroy(&g.cond);
  (void)hslockdel(&g.lock);
  xmkfree(nullptr, g.workers, -1);
  sess->bb = nullptr;
  sess->bblen = 0;
  g = sql_group_t{};
  return failed || ok != n ? SQL_RC_GROUPFAIL : 0;
}

namespace {

// Ends a submitted text that is not queued: its options saved, its log copied, the outcome set.
hs_rc_t finish(hp_sqlsess_t *sess, sql_qstmt_t *q, hs_rc_t rc) {
  if (q->ctx.live) {
    sess->mem->opts = q->ctx.opts;
    sess->mem->optsaved = 1;
    if (q->ctx.resetset) {
      sess->mem->resetvals = q->ctx.resetvals;
      sess->mem->resetsaved = 1;
    }
  }
  flushlog(sess, q);
  freeqstmt(q);
  setheld(sess);
  sqlsessout(sess, rc);
  return rc;
}

}  // namespace

hs_rc_t sqlgrpbeg(hp_sqlsess_t *sess) {
  sql_group_t &g = sess->group;
  xmkfree(nullptr, g.workers, -1);
  g = sql_group_t{};
  hs_rc_t rc = hsmutexinit(&g.lock, nullptr, "sqlgroup");
  if (rc == 0 && (rc = hscondcr(&g.cond, nullptr, "sqlgroup")) != 0) (void)hslockdel(&g.lock);
  if (rc != 0) {
    g = sql_group_t{};
    return rc;
  }
  // CONCURRENCY 0 or unset still runs the group: on one worker.
  g.nslots = sess->concurrency > 0 ? sess->concurrency : 1;
  void *w = xmkalloc(XMK_POOL_THREAD, sizeof(hs_thread_t *) * static_cast<size_t>(g.nslots), XMK_ZERO);
  if (w == nullptr || w == XMK_EMPTY) {
    (void)hsconddestroy(&g.cond);
    (void)hslockdel(&g.lock);
    g = sql_group_t{};
    return SQL_RC_NOMEM;
  }
  g.workers = static_cast<hs_thread_t **>(w);
  g.ingroup = 1;
  setheld(sess);
  return 0;
}

hs_rc_t sqlgrpexec(hp_sqlsess_t *sess, const char *text, int64_t length) {
  sql_group_t &g = sess->group;
  sql_qstmt_t *q = newqstmt(sess);
  if (q == nullptr) return SQL_RC_NOMEM;
  const size_t len = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  hs_rc_t rc = 0;
  try {
    q->text.assign(text, len);
  } catch (const std::bad_alloc &) {
    delete q;
    return SQL_RC_NOMEM;
  }
  if ((rc = sqllogopen(SQLLOG_MEMORY, &q->log)) != 0) {
    q->log = nullptr;
    freeqstmt(q);
    sqlsessout(sess, rc);
    return rc;
  }
  if (sess->bb != nullptr && sess->bblen > 0) {
    q->bb = std::malloc(static_cast<size_t>(sess->bblen));
    if (q->bb == nullptr) {
      freeqstmt(q);
      sqlsessout(sess, SQL_RC_NOMEM);
      return SQL_RC_NOMEM;
    }
    std::memcpy(q->bb, sess->bb, static_cast<size_t>(sess->bblen));
    q->bblen = sess->bblen;
  }
  // The parse prints into the statement's own log, reported at END ASYNC OPERATION.
  q->log->attach(q->log);
  rc = parse_string(sess, &q->ctx, q->text.c_str(), length, 1);
  q->log->detach(q->log);
  sql_stmtctx_t *ctx = &q->ctx;
  if (rc != 0) {
    if (sqlprintlog(ctx) && (ctx->parsetree == nullptr || ctx->parsetree->code != SQL_LIBR))
      sqllogtext("Execute SQL Parse Failure", q->text.c_str(), static_cast<int64_t>(len));
    q->status = rc;
  } else if (ctx->parsetree == nullptr) {
    return finish(sess, q, 0);
  } else {
    ctx->stmt = ctx->parsetree;
    if (sqlprintlog(ctx)) sqllogtext("Execute SQL", q->text.c_str(), static_cast<int64_t>(len));
    const int16_t code = ctx->stmt->code;
    sess->kind = (code >= 600 && code <= 606) || (code >= 617 && code <= 619) ? code - 599 : 0;
    if (code == SQL_BPAR) return finish(sess, q, 0);  // already in a group: nothing to do
    if (code == SQL_EPAR) {
      rc = sqlgrpend(sess);
      return finish(sess, q, rc);
    }
    if (code == SQL_SSEL) {
      q->status = SQL_RC_EXECQUERY;
    } else if (code == SQL_SCON) {
      // Pass-through connections belong to the session, which the workers share: refused in a group.
      q->log->attach(q->log);
      xpmsgn(3, 730);
      q->log->detach(q->log);
      q->status = SQL_RC_EXECQUERY;
    } else if (code == SQL_LIBR) {
      // Every worker assigns the library in its own thread before its next statement.
      (void)hslock(&g.lock);
      if (g.libtail != nullptr) g.libtail->next = q;
      else g.libhead = q;
      g.libtail = q;
      (void)hsunlock(&g.lock);
      sqlsessout(sess, 0);
      return 0;
    }
  }
  // The options of a queued statement do not reach later statements: a group's statements start from the
  // options the session had when the group began.
  q->seq = g.seq + 1;
  g.seq = q->seq;
  bool idle = false;
  (void)hslock(&sess->lock);
  if (g.tail != nullptr) g.tail->next = q;
  else g.head = q;
  g.tail = q;
  if (g.next == nullptr) {
    g.next = q;
    idle = true;
  }
  (void)hsunlock(&sess->lock);
  if (q->status != 0) {
    sqlsessout(sess, q->status);
    return q->status;
  }
  if (g.nworkers == 0 || (!idle && g.nworkers < g.nslots)) {
    rc = startworker(sess);
    if (rc != 0) {
      sqlsessout(sess, rc);
      return rc;
    }
  } else {
    (void)hslock(&sess->lock);
    (void)hscondsig(&g.cond);
    (void)hsunlock(&sess->lock);
  }
  sqlsessout(sess, 0);
  return 0;
}

void *sqlexecconn(void *arg) {
  auto *sess = static_cast<hp_sqlsess_t *>(arg);
  sql_group_t &g = sess->group;
  worker_t w;
  w.sess = sess;
  runlibs(w);
  // The connection's library, in this thread's own library list, as its default library.
  (void)hslock(&g.lock);
  std::string conn(sess->conntext != nullptr ? sess->conntext : "", sess->conntext != nullptr && sess->connlen > 0
                                                                         ? static_cast<size_t>(sess->connlen)
                                                                         : 0);
  if (sess->engine != nullptr) {
    (void)xhlassign(SQL_CONNLIB, sess->engine, nullptr, 0, 0, conn.c_str());
    (void)xhldefset(SQL_CONNLIB);
  }
  (void)hsunlock(&g.lock);
  for (;;) {
    (void)hslock(&sess->lock);
    sql_qstmt_t *q;
    while ((q = g.next) == nullptr && !g.closing) (void)hscondwait(&g.cond, &sess->lock);
    if (q != nullptr) g.next = q->next;
    (void)hsunlock(&sess->lock);
    if (q == nullptr) break;
    if (q->status != 0) continue;
    // LIBNAME statements submitted since this worker last looked are assigned before the statement runs.
    runlibs(w);
    sql_stmtctx_t *ctx = &q->ctx;
    q->log->attach(q->log);
    if (q->bblen > 0) (void)xhlbufset(q->bblen, q->bb);
    takepp(sess, ctx);
    const bool held = ctx->ppstate != nullptr;
    q->status = sqldispatch(ctx, ctx, sess);
    givepp(sess, ctx, held);
    q->log->detach(q->log);
    sqlstmtfin(ctx);
  }
  if (sess->engine != nullptr) (void)xhldasgn(SQL_CONNLIB);
  for (const std::string &l : w.librefs) (void)xhldasgn(l.c_str());
  return nullptr;
}
