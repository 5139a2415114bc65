// The name server's start-up (host services, global record, signals, options, logger, listen socket) and
// its loop: poll on the listen socket, a wake-up descriptor and every registered supervisor's connection;
// accepted connections go to their own threads, a supervisor's readable connection is a refresh or its end.
#include "nsmain.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hserrtxt.h"
#include "hsels.h"
#include "hsglobal.h"
#include "hslog.h"
#include "hsserv.h"
#include "hsthread.h"
#include "nsconn.h"
#include "nsregister.h"
#include "snetopts.h"

namespace {

snet_logger_t g_logger;

[[noreturn]] void shutdown(int status) {
  hselsround();
  snetlogstop(&g_logger);
  std::fflush(stdout);
  _exit(status);
}

// Opens, binds and names the listen socket; every failure shuts down with -1.
void openlisten(nsrv_gcb_t *g, const snet_opts_t &o) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    hslog("Client initiation socket() failed: errno=%d\n", errno);
    shutdown(-1);
  }
  int32_t port = o.port;
  bool reuse = o.haveport;
  if (!o.haveport) {
    if (servent *se = getservbyname("vornname", "tcp"); se != nullptr) {
      port = ntohs(static_cast<uint16_t>(se->s_port));
    } else {
      port = hsservport("vornname");
      if (port < 0) port = 0;
    }
    reuse = port != 0;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (const char *bind = std::getenv("VORNBINDADDR"); bind != nullptr && *bind != 0) {
    hslog("Binding to addr %s\n", bind);
    if (inet_pton(AF_INET, bind, &a.sin_addr) != 1) a.sin_addr.s_addr = htonl(INADDR_NONE);
  }
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (reuse) {
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    hslog("Client initiation bind() failed");
    shutdown(-1);
  }
  socklen_t len = sizeof a;
  if (getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    hslog("getsockname(1) failed: errno=%d\n", errno);
    shutdown(-1);
  }
  g->listensock = s;
  g->listenport = ntohs(a.sin_port);
  g->mainthread = hsthrid();
  hslog("ZOR listen PORT IS  %d\n", g->listenport);
  if (listen(s, SOMAXCONN) != 0) {
    hslog("Client initiation listen() failed: errno=%d\n", errno);
    shutdown(-1);
  }
  fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
  std::memcpy(g->tag, "SGCB", 4);
}

// One accepted connection (s below 0: the accept failed). False when the round should end.
bool accept1(nsrv_gcb_t *g, int &failures, int s, const sockaddr_in &peer) {
  if (s < 0) {
    const int e = errno;
    if ((e != EAGAIN && e != EINTR) || nsrv_logbad.load() != 0) hslog("Accept failed, errno=%d\n", e);
    if (++failures >= 5) {
      hslog("FATAL ERROR: SELECT RETRY LIMIT %d EXCEEDED!!!\n", failures);
      shutdown(-1);
    }
    return false;
  }
  failures = 0;
  auto *c = static_cast<nsrv_conn_t *>(std::calloc(1, sizeof(nsrv_conn_t)));
  if (c == nullptr) {
    hslog("Unable to allocate memory: Tag=%s Line=%d\n", "ZOR_CLIENT", __LINE__);
    close(s);
    return true;
  }
  c->gcb = g;
  c->sock = s;
  c->peer = peer;
  if (const int rc = nsrvdispatch(c); rc != 0) {
    hslog("Unable to create thread for CLIENT: rc=%d\n", rc);
    close(s);
    std::free(c);
  }
  return true;
}

// Accepts what the listen socket holds, at most 64 connections a pass, each handed to its own thread. The
// listen socket does not block: an empty queue ends the round.
void acceptall(nsrv_gcb_t *g, int &failures) {
  for (int i = 0; i < 64; i++) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int s = accept4(g->listensock, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
    if (s < 0 && errno == EINTR) continue;
    if (s < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (!accept1(g, failures, s, peer)) return;
  }
}

// A registered supervisor's connection is readable: its end, or a refresh.
void supervisor(nsrv_gcb_t *g, int sock) {
  nsrvlock(g);
  nsrv_server_t *s = g->servers;
  while (s != nullptr && s->sock != sock) s = s->next;
  if (s != nullptr) {
    const int got = nsrvrecvall(sock, g->shared, 12, nsnowms() + int64_t{g->waitsec} * 1000);
    if (got == 0) {
      nsrvlibdrop(g, s, 0);
      nsrvserverdel(g, s);
    } else if (got < 12) {
      nsrvserverdel(g, s);
    } else {
      nsrvrefresh(g, s);
    }
  }
  nsrvunlock(g);
}

[[noreturn]] void loop(nsrv_gcb_t *g) {
  int selectfail = 0, acceptfail = 0;
  std::vector<pollfd> fds;
  for (;;) {
    hselsround();
    fds.clear();
    fds.push_back({g->listensock, POLLIN, 0});
    fds.push_back({g->wakefd, POLLIN, 0});
    nsrvlockshared(g);
    for (uint32_t i = 0; i < g->nwatch; i++) fds.push_back({g->watch[i], POLLIN, 0});
    nsrvunlockshared(g);
    const int r = poll(fds.data(), fds.size(), -1);
    if (r < 0) {
      if (errno == EINTR) {
        selectfail = 0;
        continue;
      }
      hslog("Unexpected select failure: errno=%d\n", errno);
      if (++selectfail >= 5) {
        hslog("FATAL ERROR: SELECT RETRY LIMIT %d EXCEEDED!\n", selectfail);
        shutdown(-1);
      }
      continue;
    }
    selectfail = 0;
    if (fds[1].revents != 0) {
      uint64_t v;
      (void)!read(g->wakefd, &v, sizeof v);
    }
    if (fds[0].revents != 0) acceptall(g, acceptfail);
    // At most one supervisor per pass.
    for (size_t i = 2; i < fds.size(); i++) {
      if (fds[i].revents == 0) continue;
      supervisor(g, fds[i].fd);
      break;
    }
  }
}

// VORNNSWAIT: the seconds a peer may take (a test setting; 30 by default).
int32_t waitsec() {
  const char *v = std::getenv("VORNNSWAIT");
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 && n <= 3600 ? n : 30;
}

// VORN_LOGGER_PAUSE: the seconds the logger is given to start (a whole number up to 3600, else 10), the
// supervisor's setting of the same name; the tests set 0 and wait on the log line they expect.
int loggerpause() {
  const char *v = std::getenv("VORN_LOGGER_PAUSE");
  if (v == nullptr || *v < '0' || *v > '9') return 10;
  char *end = nullptr;
  const long n = std::strtol(v, &end, 10);
  return *end == '\0' && n <= 3600 ? static_cast<int>(n) : 10;
}

}  // namespace

int nsrvmain(int argc, char **argv) {
  hssetpgm("VORNNSRV");
  hsthrsetrecover(1);
  std::signal(SIGPIPE, SIG_IGN);
  // The shutdown signals go to their own thread: blocked here, before any other thread starts.
  const int quit[] = {SIGTERM, SIGQUIT, SIGINT};
  snetsetquit(&g_logger);
  snetsigset(snet::sig_quitterm, 3, quit);
  if (const hs_rc_t rc = hsgblinitx(1); rc != 0) {
    hslog("hsgblinit failed: Reason=%s\n", hserrtxt(rc));
    return 1;
  }
  nsrv_gcb_t *g = nsrvgcbnew();
  if (g == nullptr || g->wakefd < 0) {
    hslog("Unable to allocate memory: Tag=%s Line=%d\n", "GCB", __LINE__);
    return 1;
  }
  g->shared = static_cast<unsigned char *>(std::malloc(1024));
  if (g->shared == nullptr) {
    hslog("Unable to allocate memory: Tag=%s Line=%d\n", "OUTBUF", __LINE__);
    return 1;
  }
  g->sharedcap = 1024;
  g->waitsec = waitsec();
  hsbanner("Name Server");
  hsthrguard();
  if (hs_abort_routine_key == nullptr && hskeycreate(&hs_abort_routine_key, nullptr) != 0) {
    hslog("Unable to create thread snet key\n");
    return 1;
  }
  snet_opts_t o;
  (void)snetopts(argc > 0 ? argc - 1 : 0, argv + (argc > 0 ? 1 : 0), &o, false);
  if (!o.logfile.empty()) {
    const int rc = snetlogger(o, &g_logger, loggerpause());
    if (rc >= 0) {
      std::fflush(stdout);
      _exit(rc);
    }
    g->mainthread = hsthrid();
    hsbanner("Name Server");
  }
  openlisten(g, o);
  if (const char *v = std::getenv("VORNLOGBADCONNECT"); v != nullptr && (v[0] == 'y' || v[0] == 'Y'))
    nsrv_logbad.store(1);
  loop(g);
}
