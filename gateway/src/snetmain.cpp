// The gateway program's start-up (host services, thread keys, signals, the SQL call interface, options, the
// logger, the listen socket) and its accept loop, one client thread a connection.
#include "snetmain.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "hserrtxt.h"
#include "hsglobal.h"
#include "hslog.h"
#include "hsserv.h"
#include "hsthread.h"
#include "kxql.h"
#include "snetclnt.h"
#include "vvgcb.h"

namespace {

snetgcb_t *g_gcb = nullptr;
std::mutex g_idlock;
int32_t g_nextid = 0;
bool g_verbose = false;

[[noreturn]] void shutdown(int status) {
  std::fflush(stdout);
  if (g_gcb != nullptr) snetlogstop(&g_gcb->logger);
  std::fflush(stdout);
  _exit(status);
}

// VORN_LOGGER_PAUSE: the seconds the logger is given to start (a whole number up to 3600, else 10); the
// tests set 0 and wait on the line they expect.
int loggerpause() {
  const char *v = std::getenv("VORN_LOGGER_PAUSE");
  if (v == nullptr || *v < '0' || *v > '9') return 10;
  char *end = nullptr;
  const long n = std::strtol(v, &end, 10);
  return *end == '\0' && n <= 3600 ? static_cast<int>(n) : 10;
}

// The port of service "vornsnet": the system's services, else the host layer's table; -1 when neither has it.
int32_t serviceport() {
  if (servent *se = getservbyname("vornsnet", "tcp"); se != nullptr) return ntohs(static_cast<uint16_t>(se->s_port));
  return hsservport("vornsnet");
}

}  // namespace

int snetaccept(int sock, sockaddr_in *addr, socklen_t *len) {
  for (int i = 0; i < 200; i++) {
    const socklen_t want = *len;
    const int s = accept4(sock, reinterpret_cast<sockaddr *>(addr), len, SOCK_CLOEXEC);
    if (s >= 0) return s;
    *len = want;
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
  }
  return -1;
}

void snetthrend(int signo) { hslog("signal %d taken: no client thread to end\n", signo); }

void sig_thread_handler(int kind) {
  hslog("sig_thread_handler:  sig=%d\n", kind);
  shutdown(1);
}

int snetmain(int argc, char **argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // The shutdown signals and SIGUSR1 go to threads of their own: blocked here, before any other thread starts.
  g_gcb = new (std::nothrow) snetgcb_t;
  if (g_gcb == nullptr) {
    hslog("Unable to get memory for GCB\n");
    return 1;
  }
  snetsetquit(&g_gcb->logger);
  // Both sets are blocked before either waiting thread starts, so that neither thread takes the other's.
  sigset_t all;
  sigemptyset(&all);
  for (int sig : {SIGUSR1, SIGTERM, SIGQUIT, SIGINT}) sigaddset(&all, sig);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  const int user[] = {SIGUSR1};
  snetsigset(snetthrend, 1, user);
  const int quit[] = {SIGTERM, SIGQUIT, SIGINT};
  snetsigset(snet::sig_quitterm, 3, quit);
  if (hsgblinitx(1) != 0) {
    hslog("Unable to initialize HS subsystem\n");
    return 1;
  }
  if (vvinit() != 0) {
    hslog("Unable to initialize HS subsystem\n");
    return 1;
  }
  hsthrguard();
  if (snetkeyinit() != 0) {
    hslog("Unable to create thread snet key\n");
    return 1;
  }
  if (const int32_t rc = kxqlinit(); rc != 0) {
    std::printf("Unable to initialize VORN SQL: return code = %i\n", rc);
    return -1;
  }
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    std::printf("Error getting socket errno = %i", errno);
    return -1;
  }
  // No zero linger time: the accepted sockets would inherit it, and a close that resets the connection
  // loses the last replies (a disconnect's) still on their way to the client.
  int buf = 32768;
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  hssetpgm("VORNSNET");
  snet_opts_t o;
  if (argc > 1 && snetopts(argc - 1, argv + 1, &o, true) != 0) {
    hslog("Usage: vornsnet [-listenport portno] [-logfile file] [-logtime time]\n");
    shutdown(-1);
  }
  int32_t port = o.port;
  // An explicit -listenport 0 asks for any free port; without one the service's port is used.
  if (!o.haveport) {
    port = serviceport();
    if (port < 0) {
      hslog("Error getting port by name : error number is %i\n", errno);
      shutdown(-1);
    }
  }
  hsbanner("VORN SNET Server");
  g_gcb->logfile = o.logfile;
  g_gcb->logtime = o.logtime;
  if (!o.logfile.empty()) {
    const int rc = snetlogger(o, &g_gcb->logger, loggerpause());
    if (rc >= 0) {
      std::fflush(stdout);
      _exit(rc);
    }
    hsbanner("VORN SNET Server");
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (const char *bind = std::getenv("VORNBINDADDR"); bind != nullptr && *bind != 0) {
    if (inet_pton(AF_INET, bind, &a.sin_addr) != 1) a.sin_addr.s_addr = htonl(INADDR_NONE);
  }
  a.sin_port = htons(static_cast<uint16_t>(port));
  int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    std::printf("Error binding socket: errno = %i", errno);
    shutdown(-1);
  }
  if (listen(s, SOMAXCONN) != 0) {
    std::printf("Error listening to socket: errno = %i", errno);
    shutdown(-1);
  }
  socklen_t al = sizeof a;
  if (getsockname(s, reinterpret_cast<sockaddr *>(&a), &al) == 0) port = ntohs(a.sin_port);
  g_gcb->listensock = s;
  g_gcb->listenport = port;
  hslog("VORN SNET - listen PORT IS %d\n", port);
  std::fflush(stdout);
  if (const char *v = std::getenv("VORNLOGBADCONNECT"); v != nullptr && (v[0] == 'y' || v[0] == 'Y')) g_verbose = true;
  // A fault in a client thread runs its clean-up routine (snetabort), then ends the process.
  hsexchandover(sig_thread_handler);
  int failures = 0;
  for (;;) {
    sockaddr_in peer{};
    socklen_t pl = sizeof peer;
    const int cs = snetaccept(s, &peer, &pl);
    if (cs < 0) {
      const int e = errno;
      if (e == EAGAIN || (e == EINTR && g_verbose)) {
        hslog("Accept failed MAX retry %d for errno=%d\n", 200, e);
      } else {
        hslog("Accept failed on listen port %d, errno=%d\n", port, e);
      }
      if (++failures >= 5) {
        hslog("FATAL EXIT: ACCEPT RETRY LIMIT %d EXCEEDED!!!\n", failures);
        shutdown(-1);
      }
      continue;
    }
    failures = 0;
    int32_t id;
    {
      std::lock_guard<std::mutex> l(g_idlock);
      id = ++g_nextid;
    }
    snetclnt_t *c = snetclntnew(cs, &peer, id);
    if (c == nullptr) {
      std::printf("Not enough memory for connection\n");
      std::printf("Disconnecting client \n");
      close(cs);
      continue;
    }
    if (vvcrthrd(nullptr, nullptr, snetclient, c, HS_THR_DETACHED, nullptr, 0) != 0) {
      char ip[16];
      hslog("Unable to create thread for client connecting from %s - main thread - disconnecting client\n\n",
            snetpeer(c, ip));
      std::free(c);
      close(cs);
    }
  }
}
