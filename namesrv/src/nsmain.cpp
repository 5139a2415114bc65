// The name server's start-up (host services, global record, signals, options, logger, listen socket, the
// accepting connection threads) and its loop: poll on a wake-up descriptor and every registered supervisor's
// connection; a supervisor's readable connection is a refresh or its end.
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
#include "nsaccept.h"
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
  // The port is told only once the socket listens: a client that reads it may connect at once.
  if (listen(s, SOMAXCONN) != 0) {
    hslog("Client initiation listen() failed: errno=%d\n", errno);
    shutdown(-1);
  }
  hslog("ZOR listen PORT IS  %d\n", g->listenport);
  std::memcpy(g->tag, "SGCB", 4);
}

// A registered supervisor's connection is readable: its end, or a refresh. The change lock is held
// throughout, the registry lock exclusively only while a change is put in place: lookups go on meanwhile.
void supervisor(nsrv_gcb_t *g, int sock) {
  nsrvwlock(g);
  nsrv_server_t *s = g->servers;
  while (s != nullptr && s->sock != sock) s = s->next;
  if (s != nullptr) {
    const int got = nsrvrecvall(sock, g->shared, 12, nsnowms() + int64_t{g->waitsec} * 1000);
    if (got >= 12) {
      nsrvrefresh(g, s);
    } else {
      // Its end (0 bytes: reason 0) or a torn header (an error): its entries go, then the server; the lines
      // are written once lookups no longer find them.
      std::vector<nslib_t *> gone;
      nsrvxlock(g);
      nsrvlibunlink(g, s, &gone);
      nsrvserverdel(g, s);
      nsrvxunlock(g);
      nsrvlibgone(gone, got == 0 ? 0 : -1);
    }
  }
  nsrvwunlock(g);
}

[[noreturn]] void loop(nsrv_gcb_t *g) {
  int selectfail = 0;
  std::vector<pollfd> fds;
  for (;;) {
    hselsround();
    fds.clear();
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
    if (fds[0].revents != 0) {
      uint64_t v;
      (void)!read(g->wakefd, &v, sizeof v);
    }
    // At most one supervisor per pass.
    for (size_t i = 1; i < fds.size(); i++) {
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
  // Connections are accepted by the connection threads themselves; the loop watches the supervisors.
  if (const int rc = nsrvacceptstart(g, 8, shutdown); rc != 0) {
    hslog("Unable to create thread for CLIENT: rc=%d\n", rc);
    shutdown(-1);
  }
  loop(g);
}
