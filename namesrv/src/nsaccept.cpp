// Accepting connection threads: each waits in accept on the (blocking) listen socket, takes the next
// connection and serves it on the spot, then waits in accept again. The kernel wakes one waiter per
// connection, so a lookup costs no hand-over between threads. A thread that takes a connection while
// fewer than a few others still wait starts one more, so that new connections never wait for busy ones; a
// thread that finds many others waiting once its connection has ended ends itself.
#include "nsaccept.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "hslog.h"
#include "hsthread.h"
#include "nsconn.h"

namespace {

// Threads kept waiting in accept beside the busy ones, and the most that may wait before one ends.
constexpr int kSpare = 4;
constexpr int kKeep = 64;

std::atomic<int> g_waiting{0};  // threads in (or on their way into) accept
std::atomic<int> g_failures{0};  // accept failures in a row, over every thread
void (*g_fatal)(int) = nullptr;

// An accept that failed with errno e: logged (11 and interrupted calls only with bad-connection logging),
// counted; the fifth in a row ends the process.
void failed(int e) {
  if ((e != EAGAIN && e != EINTR) || nsrv_logbad.load() != 0) hslog("Accept failed, errno=%d\n", e);
  const int n = g_failures.fetch_add(1) + 1;
  if (n >= 5) {
    hslog("FATAL ERROR: SELECT RETRY LIMIT %d EXCEEDED!!!\n", n);
    if (g_fatal != nullptr) g_fatal(-1);
    _exit(-1);
  }
}

void *acceptor(void *arg);

hs_rc_t start(nsrv_gcb_t *g) {
  hs_thread_t *t = nullptr;
  return hsthrcreate(nullptr, nullptr, acceptor, g, HS_THR_DETACHED, &t);
}

void *acceptor(void *arg) {
  auto *g = static_cast<nsrv_gcb_t *>(arg);
  for (;;) {
    g_waiting.fetch_add(1);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int s = accept4(g->listensock, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
    const int e = errno;
    const int left = g_waiting.fetch_sub(1) - 1;
    if (s < 0) {
      if (e != EINTR) failed(e);
      continue;
    }
    g_failures.store(0);
    if (left < kSpare) nsrvacceptspare(g);
    auto *c = static_cast<nsrv_conn_t *>(std::calloc(1, sizeof(nsrv_conn_t)));
    if (c == nullptr) {
      hslog("Unable to allocate memory: Tag=%s Line=%d\n", "ZOR_CLIENT", __LINE__);
      close(s);
      continue;
    }
    c->gcb = g;
    c->sock = s;
    c->peer = peer;
    nsrvconn(c);
    if (g_waiting.load() >= kKeep) return nullptr;
  }
}

}  // namespace

void nsrvacceptspare(nsrv_gcb_t *g) {
  if (g_waiting.load() >= kSpare) return;
  if (const hs_rc_t rc = start(g); rc != 0) hslog("Unable to create thread for CLIENT: rc=%d\n", static_cast<int>(rc));
}

int nsrvacceptstart(nsrv_gcb_t *g, int threads, void (*fatal)(int)) {
  g_fatal = fatal;
  for (int i = 0; i < threads; i++)
    if (const hs_rc_t rc = start(g); rc != 0) return static_cast<int>(rc);
  return 0;
}
