// The statement watchdog of an execute or block load (see hpsqcon.h): while the statement runs in the
// client thread, a thread watches the client socket and the connection's interrupt pipe. Client activity
// cancels the session's statements (or, for a detached execute, only marks the connection), and a statement
// that does not halt in time ends the process. The pipe is a connected pair of local sockets, so no other
// process can become its read end, and it is drained before each watch so that a wake-up byte left by an
// early-ended watchdog cannot end the next one at once.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "hpsqcon.h"
#include "hpterm.h"
#include "hslog.h"
#include "hsthread.h"

namespace {

std::atomic<int32_t> g_limit{0};

int32_t limit() {
  int32_t l = g_limit.load();
  if (l > 0) return l;
  // A test starts the server with a shorter limit.
  const char *e = std::getenv("VORN_SQLHALTSECS");
  l = e != nullptr && std::atoi(e) > 0 ? std::atoi(e) : 600;
  g_limit.store(l);
  return l;
}

void drain(int s) {
  char buf[64];
  while (recv(s, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

int32_t hpsqhaltlimit(int32_t seconds) {
  const int32_t old = limit();
  if (seconds > 0) g_limit.store(seconds);
  return old;
}

hs_rc_t hpsqintr(hp_sqlconn_t *conn) {
  conn->interrupted = 0;
  HPDGCB *gcb = conn->gcb;
  if (conn->socks[0] == -1) {
    if (gcb->intmutex != nullptr) hslock(&gcb->intmutex);
    int sv[2];
    const bool ok = socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0;
    if (ok) {
      conn->socks[0] = sv[0];
      conn->socks[1] = sv[1];
    }
    if (gcb->intmutex != nullptr) hsunlock(&gcb->intmutex);
    if (!ok) {
      hpperror(gcb, "Unable to allocate interrupt pipe");
      return HP_RC_NOPIPE;
    }
  }
  drain(conn->socks[0]);
  if (hsthrcreate(nullptr, nullptr, hpsqwatch, conn, 0, &conn->watch) != 0) {
    conn->watch = nullptr;
    return HP_RC_NOTHREAD;
  }
  return 0;
}

void *hpsqwatch(void *arg) {
  auto *conn = static_cast<hp_sqlconn_t *>(arg);
  const int client = conn->gcb->sock;
  bool watching = client >= 0;
  int64_t waited = 0;  // ms since the interrupt request
  for (;;) {
    pollfd p[2] = {{conn->socks[0], POLLIN, 0}, {client, POLLIN, 0}};
    // After an interrupt request the cancel is asked again each second: a request that came before the
    // statement's context was running would otherwise be lost.
    const int n = poll(p, watching ? 2 : 1, watching ? -1 : 1000);
    if (n < 0) {
      if (errno == EINTR) continue;
      return nullptr;
    }
    if (n == 0) {
      waited += 1000;
      if (waited >= static_cast<int64_t>(limit()) * 1000) {
        hslog("SQL statement failed to halt after %d seconds. Forced exit\n", limit());
        _exit(-1);
      }
      if (conn->ops != nullptr && conn->ops->cancel != nullptr) (void)conn->ops->cancel(&conn->sess);
      continue;
    }
    if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char c;
      (void)recv(conn->socks[0], &c, 1, MSG_DONTWAIT);
      return nullptr;
    }
    if (watching && (p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      __atomic_store_n(&conn->interrupted, 1, __ATOMIC_RELEASE);
      if (conn->ack == 0) return nullptr;
      if (conn->ops != nullptr && conn->ops->cancel != nullptr) (void)conn->ops->cancel(&conn->sess);
      watching = false;
    }
  }
}

hs_rc_t hpsqintrend(hp_sqlconn_t *conn) {
  if (conn->watch == nullptr) return 0;
  const char c = 1;
  (void)send(conn->socks[1], &c, 1, MSG_NOSIGNAL);
  (void)hsthrjoin(conn->watch, &conn->watch, nullptr);
  conn->watch = nullptr;
  return 0;
}
