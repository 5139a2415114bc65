// kxqlfetch: the rows of a query one at a time into the caller's row buffer, at the offsets of the caller's
// layout. The engine's fetch operation reads the rows in blocks on the statement's own data connection and
// converts each block once; only a statement's first fetch talks on the connection's control channel and
// takes the connection lock.
#include <cstdlib>
#include <cstring>

#include "kxqlglob.h"
#include "kxqlmsg.h"
#include "kxqltok.h"

namespace {

using fet_fn = hs_rc_t (*)(hpde_sqlstmt_t *);

// The column addresses of the engine's descriptions for a row buffer.
void setaddrs(kxqlstmttok_t *s, char *buf) {
  hpde_sqlcol_t *d = kxqldescs(s);
  for (int32_t i = 0; i < s->tinfo.ncols; i++) d[i].dest = buf + s->cols[i].offset;
  s->rowbufset = buf;
}

void traceend(kxqlstmttok_t *s, const char *rc) {
  kxqltracef("(tid %4d) kxqlfetch END: nrows=%d, len=%d, rc=%s\n", kxqltid(), static_cast<int>(s->nrows),
             static_cast<int>(s->tinfo.rowlen), rc);
  kxqltraceflush();
}

}  // namespace

extern "C" int32_t kxqlfetch(kxqlstmttok_t *stmttok_p, void **rowbuf_pp, int32_t *rowlen_p) {
  if (stmttok_p == nullptr || rowbuf_pp == nullptr || rowlen_p == nullptr) return KXQL_FETCHFAILED;
  kxqlstmttok_t *s = stmttok_p;
  kxqlcontok_t *t = s->con;
  sqp_conn_t *c = &t->conn;
  const bool trace = (c->flags & KXQL_TRACE) != 0;
  const bool first = s->nrows == 0;
  if (trace && first) {
    kxqltracef("(tid %4d) kxqlfetch BEGIN: stmttok_p=%p, *rowbuf_pp=%p, rowlen_p=%p\n", kxqltid(),
               static_cast<void *>(s), *rowbuf_pp, static_cast<void *>(rowlen_p));
    kxqltraceflush();
  }
  // The row buffer: the caller's, or the library's own, made once.
  char *buf = static_cast<char *>(*rowbuf_pp);
  if (buf == nullptr) {
    if (s->rowbuf == nullptr) {
      s->rowbuf = std::calloc(1, static_cast<size_t>(s->tinfo.rowlen > 0 ? s->tinfo.rowlen : 1));
      if (s->rowbuf == nullptr) return -2;
    }
    buf = static_cast<char *>(s->rowbuf);
    *rowbuf_pp = buf;
  }
  if (buf != s->rowbufset) setaddrs(s, buf);
  if (s->stmt == nullptr) {
    if (trace) traceend(s, "KXQL_FETCHFAILED");
    return KXQL_FETCHFAILED;
  }
  // The first fetch shares the connection's control channel with the other statements; later ones read the
  // statement's own data connection.
  const auto fetch = reinterpret_cast<fet_fn>(t->owner->module.ops.fetch);
  hs_rc_t st;
  if (first) {
    hslock(&t->lock);
    st = fetch(s->stmt);
    // The server's message comes with the fetch's reply: later calls bring no new one.
    if (c->srvmsglen > 0 && c->srvmsg != nullptr) kxqlstore(kxqlsrvkey(), c->srvmsg, c->srvmsglen);
    hsunlock(&t->lock);
  } else {
    st = fetch(s->stmt);
  }
  if (st == 0) {
    s->nrows++;
    *rowlen_p = s->tinfo.rowlen;
    return 0;
  }
  if (st < 0) {
    if (c->msglen > 0 && c->msg != nullptr) kxqlstore(kxqlerrkey(), c->msg, c->msglen);
    if (trace) {
      hslock(&t->owner->lock);
      kxqltracef("(tid %4d) kxqlfetch: FETCH Error\n", kxqltid());
      kxqlfirsterr(c->msg, c->msglen);
      kxqltraceflush();
      hsunlock(&t->owner->lock);
      traceend(s, "KXQL_FETCHFAILED");
    }
    return KXQL_FETCHFAILED;
  }
  if (trace) traceend(s, "KXQL_ENDDATA");
  return KXQL_ENDDATA;
}
