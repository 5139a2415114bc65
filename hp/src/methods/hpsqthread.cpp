// The fetch thread of a statement and its data path (see hpsqcon.h): whole rows packed into blocks of the
// statement's block size, a block sent run-length coded when the result has a character column and the code
// fits, else plain; 0 ends the stream, 0x80000000 ends a failed one. Block lengths and rows stay in this
// machine's byte order.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "hpsock.h"
#include "hpsqcon.h"
#include "hptsstmt.h"
#include "hsrle.h"
#include "sqllog.h"
#include "vvexit.h"

namespace {

// The longest wait for the client to close its end after the end marker: a minute, or the seconds a test
// gives the server in VORN_SQLCLOSESECS.
std::atomic<int32_t> g_closesecs{0};

int32_t closesecs() {
  int32_t l = g_closesecs.load();
  if (l > 0) return l;
  const char *e = std::getenv("VORN_SQLCLOSESECS");
  l = e != nullptr && std::atoi(e) > 0 ? std::atoi(e) : 60;
  g_closesecs.store(l);
  return l;
}

bool sendall(int s, const void *p, int64_t n) { return hpsnsends(s, 0, p, n) == n; }

void closedata(hp_sqlstmt_t *st) {
  if (st->dsock >= 0) ::close(st->dsock);
  st->dsock = -1;
}

void rows(void *arg) {
  auto *st = static_cast<hp_sqlstmt_t *>(arg);
  hp_sqlconn_t *conn = st->conn;
  auto *ctx = static_cast<sql_stmtctx_t *>(st->ctx);
  for (;;) {
    // The fetch wrote the row in place at the block's end (hpsqaim).
    st->rowssent++;
    st->blkbytes += st->rowlen;
    st->blkrows++;
    if (st->blkrows == st->rowsper) {
      if (hs_rc_t rc = hpsqsendblk(st); rc != 0) {
        st->final = rc;
        return;
      }
    }
    hpsqaim(st);
    // A statement of another dialect takes its rows from the table services.
    const hs_rc_t rc = st->ts != nullptr ? hptsfetch(st->ts) : conn->env->ops.fetch(ctx, nullptr);
    if (rc == 0) continue;
    if (rc != SQL_RC_EOD) st->final = rc;
    return;
  }
}

}  // namespace

hs_rc_t hpsqsendblk(hp_sqlstmt_t *st) {
  if (st->blkbytes <= 0) return 0;
  if (st->ncharcols > 0) {
    const int64_t c = hsrle(0, st->codebuf + 4, st->blkbuf, st->blksize - 4, st->blkbytes);
    if (c > 0) {
      const auto n = static_cast<int32_t>(c);
      std::memcpy(st->codebuf, &n, 4);
      if (!sendall(st->dsock, st->codebuf, c + 4)) return HP_RC_DPATH;
      st->blkbytes = st->blkrows = 0;
      return 0;
    }
  }
  const int32_t n = -st->blkbytes;
  if (!sendall(st->dsock, &n, 4) || !sendall(st->dsock, st->blkbuf, st->blkbytes)) return HP_RC_DPATH;
  st->blkbytes = st->blkrows = 0;
  return 0;
}

hs_rc_t hpsqendrows(hp_sqlstmt_t *st) {
  if (st->final == HP_RC_DPATH) {
    closedata(st);
    return st->final;
  }
  if (st->blkrows > 0 && hpsqsendblk(st) != 0) {
    st->final = HP_RC_DPATH;
    closedata(st);
    return st->final;
  }
  const int32_t mark = st->final >= 0 ? 0 : static_cast<int32_t>(0x80000000u);
  if (!sendall(st->dsock, &mark, 4)) st->final = HP_RC_DPATH;
  if (st->final == 0) {
    // The client closes its end once it has read the marker; a client that never does is waited for a
    // minute at most (closesecs), so that destroying the statement cannot hang.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(closesecs());
    char buf[64];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{st->dsock, POLLIN, 0};
      const int w = poll(&p, 1, static_cast<int>(left.count()));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      const ssize_t r = recv(st->dsock, buf, sizeof buf, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
    }
  }
  closedata(st);
  return st->final;
}

void *hpsqthread(void *arg) {
  auto *st = static_cast<hp_sqlstmt_t *>(arg);
  if (st->log != nullptr) st->log->attach(st->log);
  const hs_rc_t raised = hsthrctxrun(rows, st);
  if (raised != 0) {
    // A run-time exception of the statement code: its code is the final status, and the stream ends
    // without a marker.
    st->final = raised;
    closedata(st);
  } else {
    (void)hpsqendrows(st);
  }
  if (st->log != nullptr) st->log->detach(st->log);
  return nullptr;
}
