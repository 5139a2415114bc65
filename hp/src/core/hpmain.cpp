// The data server's start-up and modes: per-user server or record-level proxy, the hand-over on "cs_base",
// the settings, the operator pipe and interrupt socket, the signals, the proxy's server thread and accept.
#include "hpmain.h"

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dacgrid.h"
#include "dapub.h"
#include "hpadmit.h"
#include "hpaccess.h"
#include "hpaudit.h"
#include "hpdbase.h"
#include "hpdomreg.h"
#include "hpop.h"
#include "hpsetengname.h"
#include "hpsock.h"
#include "hpterm.h"
#include "hptok.h"
#include "hsels.h"
#include "hserrtxt.h"
#include "hsglobal.h"
#include "hslog.h"
#include "hsmempool.h"
#include "hsshm.h"
#include "hssock.h"
#include "hsthread.h"
#include "plmlib.h"
#include "qvboot.h"
#include "hscallv.h"
#include "hskernel.h"
#include "rllwrap.h"
#include "vvgcb.h"
#include "xmkpool.h"
#include "xvgridvars.h"
#include "whsrvinit.h"
#include "zdate.h"

int32_t hp_rlport = -1;
int32_t hp_logbadconnect = 0;

namespace {

int g_rlsock = -1;
int32_t g_socklimit = 0;
hs_holder_t g_shrlibmutex = nullptr;

[[noreturn]] void fail(const char *format, ...) __attribute__((format(printf, 1, 2)));
void fail(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  char text[512];
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  hslog("%s", text);
  std::fflush(stdout);
  std::_Exit(1);
}

void nolinger(int sock) {
  linger lg{1, 0};
  setsockopt(sock, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
}

// A number option: integers, YES/NO and doubles read as 64 bits. false when it has no value.
bool optnum(const hs_opttab_t *t, const char *name, int64_t *out) {
  int index = 0, noform = 0;
  if (t == nullptr || hsoptfind(t, name, &index, &noform) != 0) return false;
  uint32_t kind = hsoptdesc(t, index)->flags & OPT_KINDMASK;
  int32_t len = 0;
  if (kind == OPT_DOUBLE) {
    double d = 0;
    if (hsoptget(t, name, &d, &len) != 0) return false;
    if (d >= 9223372036854775807.0) {
      *out = INT64_MAX;
    } else if (d <= -9223372036854775808.0) {
      *out = INT64_MIN;
    } else {
      *out = static_cast<int64_t>(d);
    }
    return true;
  }
  if (kind == OPT_YESNO) {
    int y = hsoptyes(t, name);
    if (y < 0) return false;
    *out = y;
    return true;
  }
  int32_t v = 0;
  if (hsoptget(t, name, &v, &len) != 0) return false;
  *out = v;
  return true;
}
int32_t optint(const hs_opttab_t *t, const char *name, int32_t missing) {
  int64_t v = 0;
  if (!optnum(t, name, &v)) return missing;
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}
char *opttext(const hs_opttab_t *t, const char *name) {
  char buf[1025];
  int32_t len = 0;
  if (t == nullptr || hsoptget(t, name, buf, &len) != 0 || len < 0) return nullptr;
  if (len > 1024) len = 1024;
  auto *s = static_cast<char *>(hsmemget(static_cast<size_t>(len) + 1));
  if (s == nullptr) return nullptr;
  std::memcpy(s, buf, static_cast<size_t>(len));
  s[len] = 0;
  return s;
}

// Reads a server init packet from a socket: its length (4 to 44) and the rest into a zeroed packet. 0, -1
// when the length could not be read, -2 when it is out of range, -3 when the rest could not be read.
int readinit(int sock, hp_initpkt_t *pkt) {
  std::memset(pkt, 0, sizeof *pkt);
  if (hpsnrecvs(sock, &pkt->length, 4) != 4) return -1;
  if (pkt->length < 4 || pkt->length > 44) return -2;
  int64_t rest = pkt->length - 4;
  if (rest > 0 && hpsnrecvs(sock, reinterpret_cast<char *>(pkt) + 4, rest) != rest) return -3;
  pkt->osuser[sizeof pkt->osuser - 1] = 0;
  return 0;
}

// Fills the identity of a block from an init packet: 0, 1 bad user token, 2 bad group token.
int identity(HPDGCB *gcb, const hp_initpkt_t *pkt, bool withclass) {
  hp_usertok_t tok;
  std::memcpy(tok.b, pkt->token, sizeof tok.b);
  std::memcpy(gcb->token, pkt->token, sizeof gcb->token);
  char name[8];
  if (hptokdec(&tok, name) != 0) return 1;
  std::memcpy(gcb->user, name, 8);
  gcb->user[8] = 0;
  if (hptokuser(&tok, name) != 0) return 2;
  std::memcpy(gcb->group, name, 8);
  gcb->group[8] = 0;
  if (withclass) {
    uint8_t cls = 0;
    if (hptokcls(&tok, &cls) == 0) gcb->userclass = cls;
  }
  std::snprintf(gcb->osuser, sizeof gcb->osuser, "%.8s", pkt->osuser);
  return 0;
}

// The thread that takes SIGTERM and SIGQUIT for the whole process (they are blocked in every thread).
void *sigwaiter(void *) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) == 0 && (sig == SIGTERM || sig == SIGQUIT)) hpsigexit();
  }
}

// Whether the process has begun to exit.
bool exiting() {
  hslock(&hpgcblist.mutex);
  const bool e = hpgcblist.exiting != 0;
  hsunlock(&hpgcblist.mutex);
  return e;
}

// How long a signal's exit waits for the connections to end, in milliseconds.
constexpr int kExitWaitMs = 10000;

// The connection blocks still being served. The proxy's first block belongs to its server thread, which
// runs until the process ends: it does not count.
int32_t served() {
  hslock(&hpgcblist.mutex);
  int32_t n = hpgcblist.live;
  if (hpgcblist.mode == HP_MODE_RLS && hpgcblist.first != nullptr && hpgcblist.first->next != nullptr) --n;
  hsunlock(&hpgcblist.mutex);
  return n;
}

// The kernel's hand-over of a fault in a per-user server: the fatal-condition handler decides.
void faulthandler(int kind) { hpfatal(nullptr, 0, kind); }

// The start-up thread's jump buffer for kernel exceptions, armed while hpmain runs the mode's main thread.
sigjmp_buf g_startjb;

// The start-up thread's fatal-condition handler, called by the kernel on a fault of this thread: the
// fatal-condition handler decides; when it hands control back, the kernel unwinds to the jump buffer.
int startupfault(void *, int kind, int signo, const void *ucontext) {
  hpfatal(ucontext, signo, kind);
  return QV_EXC_UNWIND;
}

// The handshake of one record-level connection, on a thread of its own so that a slow or silent client
// never holds up the accepts of the others; it then serves the connection as its client thread.
void *rllstart(void *argument) {
  auto *gcb = static_cast<HPDGCB *>(argument);
  char ip[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &gcb->clientaddr.sin_addr, ip, sizeof ip);
  const char *why = nullptr;
  hp_initpkt_t pkt;
  unsigned char ack = static_cast<unsigned char>(gcb->sock & 0xFF);
  int r = 0, id = 0;
  if (snetsendall(gcb->sock, &ack, 1) != 0) {
    why = "Error: Ack failed to Ip Address: %s\n";
  } else if ((r = readinit(gcb->sock, &pkt)) != 0) {
    why = r == -1   ? "Error: Reading init packet len from Ip address: %s\n"
          : r == -2 ? "Error: Invalid server init packet len from Ip address: %s\n"
                    : "Error: Reading server init packet from Ip address: %s\n";
  } else if ((id = identity(gcb, &pkt, false)) != 0) {
    why = id == 1 ? "Error: Invalid init packet user token from Ip address: %s\n"
                  : "Error: Invalid init packet group token from Ip address: %s\n";
  } else if (!hpadmtake(reinterpret_cast<const uint8_t *>(&pkt), pkt.length,
                        reinterpret_cast<const uint8_t *>(&gcb->clientaddr.sin_addr))) {
    // A token is public bytes: the connection counts only on the supervisor's admission.
    why = "Error: Invalid init packet user token from Ip address: %s\n";
  }
  if (why != nullptr) {
    if (hp_logbadconnect) hslog(why, ip);
    hpgcbexit(gcb);
    return nullptr;
  }
  hslog("VORN User %.*s, OS User %s, at node %s\n", static_cast<int>(strnlen(gcb->user, 8)) -
        static_cast<int>(std::count(gcb->user, gcb->user + strnlen(gcb->user, 8), ' ')), gcb->user, gcb->osuser, ip);
  return ZorThread(gcb);
}

// The first connection's client thread: it waits for the list lock its creator holds until the thread's
// handle is stored in the block, then serves.
void *zorstarted(void *arg) {
  hslock(&hpgcblist.mutex);
  hsunlock(&hpgcblist.mutex);
  return ZorThread(arg);
}

}  // namespace

void hpsettings(HPDGCB *gcb, const hs_opttab_t *t) {
  int64_t v = 0;
  gcb->seqiobufmin = optint(t, "SEQIOBUFMIN", 65536);
  gcb->raniobufmin = optint(t, "RANIOBUFMIN", 4096);
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  if (cpus < 1) cpus = 1;
  gcb->maxwhthreads = optint(t, "MAXWHTHREADS", 0);
  if (gcb->maxwhthreads < 1) gcb->maxwhthreads = static_cast<int32_t>(8 * cpus);
  gcb->allowmmap = optint(t, "ALLOWMMAP", 1);
  gcb->concurrency = optint(t, "CONCURRENCY", static_cast<int32_t>(2 * cpus));
  if (gcb->concurrency < gcb->maxwhthreads) gcb->concurrency = gcb->maxwhthreads;
  gcb->maxobsbuf = optint(t, "MAXOBSBUF", 1048576);
  gcb->indexsortsize = optnum(t, "INDEX_SORTSIZE", &v) ? v : 33554432;
  gcb->minpartsize = optnum(t, "MINPARTSIZE", &v) ? v : 16777216;
  if (gcb->minpartsize < 16777216) gcb->minpartsize = 16777216;
  if (optnum(t, "YEARCUTOFF", &v)) zsetyearcutoff(static_cast<int32_t>(v));
  char sql[1025];
  int32_t len = 0;
  gcb->sqlopts[0] = 0;
  if (t != nullptr && hsoptget(t, "SQLOPTS", sql, &len) == 0 && len > 0) {
    if (len > 1022) len = 1022;
    std::memcpy(gcb->sqlopts, sql, static_cast<size_t>(len));
    if (sql[len - 1] != ';') gcb->sqlopts[len++] = ';';
    gcb->sqlopts[len] = 0;
  }
  int y = t != nullptr ? hsoptyes(t, "LIBACLINHERIT") : -1;
  gcb->libaclinherit = y > 0 ? 1 : 0;
  hp_idletimeout = optint(t, "IDLE_TIMEOUT", 0);
  gcb->keepallow = optint(t, "KEEPALLOW", 1);
  gcb->whereaudit = optint(t, "WHEREAUDIT", 0);
  gcb->allowmemlock = optint(t, "ALLOWMEMLOCK", 1);
  gcb->maxgennum = optint(t, "MAXGENNUM", 512);
  gcb->randomplacedpf = optint(t, "RANDOMPLACEDPF", -1);
  gcb->byrangepenalty = optint(t, "BYRANGEPENALTY", 25);
  if (gcb->byrangepenalty > 100) gcb->byrangepenalty = -1;
  gcb->transfersize = optint(t, "TRANSFERSIZE", 0);
  gcb->transferquantum = optint(t, "TRANSFERQUANTUM", 0);
  gcb->transferflags = optint(t, "TRANSFERFLAGS", 0);
  gcb->mvrefreshtime = optint(t, "MVREFRESHTIME", 30);
  gcb->tracelvl = optint(t, "TRACELVL", 0);
  gcb->hadoopcfg = opttext(t, "HADOOPCFG");
  gcb->hadoopjar = opttext(t, "HADOOPJAR");
  gcb->hadooprealm = opttext(t, "HADOOPREALM");
  gcb->hadoopuser = opttext(t, "HADOOPUSER");
  gcb->hadoopkeytab = opttext(t, "HADOOPKEYTAB");
  gcb->fixedone = 1;
}

void hpsigset(sigset_t *set, void (*action)(int), int count, const int *signals) {
  for (int i = 0; i < count; ++i) {
    hs_sigaction_t hs{action};
    struct sigaction sa {};
    sa.sa_handler = action != nullptr ? action : SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, signals[i]);
    if (hssigslot(signals[i], &hs, nullptr) != 0 || sigaction(signals[i], &sa, nullptr) != 0) {
      std::printf("sigaction failed: %s\n", std::strerror(errno));
      std::fflush(stdout);
      std::_Exit(1);
    }
    sigaddset(set, signals[i]);
  }
}

void hpsigexit(void) {
  // The connections end first, each through its own teardown on its own thread: the exit's static
  // destructors must not run while a client thread still closes its tables. The proxy stops accepting (its
  // listen socket is shut down, the server thread drops it), every client socket is shut down, and the
  // blocks are waited for, a bounded time; a block linked meanwhile gets its socket shut down by the next
  // round.
  if (hpgcblist.mutex != nullptr) {
    hpexitsd();
    if (g_rlsock >= 0) shutdown(g_rlsock, SHUT_RDWR);
    for (int waited = 0; served() > 0 && waited < kExitWaitMs; waited += 10) {
      poll(nullptr, 0, 10);
      if (waited % 100 == 0) hpexitsd();
    }
  }
  std::fflush(stdout);
  std::exit(1);
}

void hpexitsd(void) {
  if (hpgcblist.mutex == nullptr) return;
  hslock(&hpgcblist.mutex);
  // The client threads woken by the shutdown must not end the process a second time with another status.
  hpgcblist.exiting = 1;
  for (HPDGCB *g = hpgcblist.head.next; g != nullptr && g != &hpgcblist.head; g = g->next) {
    if (g->sock >= 0) shutdown(g->sock, SHUT_RDWR);
  }
  hsunlock(&hpgcblist.mutex);
}

int64_t hpvcall(void *object, int32_t integer, void *pointer, int64_t value, ...) {
  va_list ap;
  va_start(ap, value);
  int64_t r = hscallv(object, 5, integer, pointer, value, ap);
  va_end(ap);
  return r;
}

void hprllacc(HPDGCB *first) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int s = snetaccept(g_rlsock, reinterpret_cast<sockaddr *>(&peer), &len);
  if (s < 0) {
    hslog("Server accept() failed for RLL ZOR connection: errno=%d\n", errno);
    return;
  }
  HPDGCB *gcb = nullptr;
  hs_rc_t rc = hpgcbdup(first, nullptr, &gcb);
  if (rc != 0) {
    hslog("Unable to initialize new client GCB: Reason=%s\n", hserrtxt(rc));
    hssockclose(s);
    return;
  }
  hpnodelay(s);
  hslock(&hpgcblist.mutex);  // the block is already in the list the signal thread walks
  gcb->sock = s;
  // Accepted while the process exits: the connection is not served, its thread only tears it down.
  if (hpgcblist.exiting) shutdown(s, SHUT_RDWR);
  hsunlock(&hpgcblist.mutex);
  gcb->clientaddr = peer;
  std::memcpy(gcb->thrlabel, first->thrlabel, sizeof gcb->thrlabel);
  gcb->resumecount = first->resumecount;
  gcb->resumemeth = first->resumemeth;
  gcb->operpiperd = gcb->operpipewr = -1;  // the server thread reads the operator pipe
  hs_rc_t trc = vvcrthrd(nullptr, nullptr, rllstart, gcb, HS_THR_DETACHED, &gcb->clthread, VV_OWNPRINT | VV_OWNLIBLIST);
  if (trc != 0) {
    hslog("ZOR thread create failed: errno=%d\n", errno);
    hpgcbexit(gcb);
  }
}

void *hpsrvthr(void *argument) {
  auto *first = static_cast<HPDGCB *>(argument);
  SocketFDSet(g_rlsock, first->master);
  if (first->operpiperd >= 0) SocketFDSet(first->operpiperd, first->master);
  pollfd pf[2];
  for (;;) {
    int n = 0;
    bool rl = SocketFDIsSet(g_rlsock, first->master);
    bool op = first->operpiperd >= 0 && SocketFDIsSet(first->operpiperd, first->master);
    if (rl) pf[n++] = pollfd{g_rlsock, POLLIN, 0};
    if (op) pf[n++] = pollfd{first->operpiperd, POLLIN, 0};
    int ready = poll(pf, static_cast<nfds_t>(n), -1);
    if (ready < 0) {
      if (errno != EINTR) hslog("select error: errno=%d\n", errno);
      continue;
    }
    for (int i = 0; i < n; ++i) {
      if (pf[i].revents == 0) continue;
      if (pf[i].fd == first->operpiperd) {
        // A broken pipe would be ready for ever: it leaves the set.
        if (!hpoperrd(first)) SocketFDClr(first->operpiperd, first->master);
        if (first->halted || exiting()) {
          SocketFDClr(g_rlsock, first->master);
        } else {
          SocketFDSet(g_rlsock, first->master);
        }
      } else if (exiting()) {
        // The signal's exit shut the listen socket down: it is ready for ever and accepts nothing more.
        SocketFDClr(g_rlsock, first->master);
      } else if (!first->halted) {
        hprllacc(first);
      }
    }
  }
}

namespace {

// The start-up from the signals on (the jump buffer is armed): the settings, the operator pipe and interrupt
// socket, the operator listener, then the mode's main thread, waited for.
int serve(HPDGCB *gcb, const hs_opttab_t *opt, int argc, char **argv, int clnt) {
  // Faults: a proxy loses only the faulting thread; a per-user server ends through the fatal handler.
  if (hpgcblist.mode == HP_MODE_RLS) {
    hsthrsetrecover(1);
  } else {
    hsexchandover(faulthandler);
  }

  // Signals: SIGTERM and SIGQUIT end the process with status 1 (taken by one thread); SIGPIPE and the two
  // user signals are ignored.
  hs_thread_t *sigthr = nullptr;
  if (hsthrcreate(nullptr, nullptr, sigwaiter, nullptr, HS_THR_DETACHED, &sigthr) != 0) {
    fail("sigaction failed: %s\n", std::strerror(errno));
  }
  sigset_t set;
  sigemptyset(&set);
  const int ignored[] = {SIGPIPE, SIGUSR1, SIGUSR2};
  hpsigset(&set, nullptr, 3, ignored);

  int32_t core = argc >= 7 ? std::atoi(argv[6]) : 0;
  if (core == 0) core = opt != nullptr ? hsoptyes(opt, "COREFILE") : 0;
  hp_corefile = core != 0 && core != -2 && core != -1 ? 1 : 0;
  hpsettings(gcb, opt);
  if (gcb->auditpipe > 0 || gcb->sqlauditpipe > 0) hpaudinit(gcb);

  if (hpgcblist.mode == HP_MODE_RLS) {
    int32_t config[2] = {gcb->maxwhthreads, hp_corefile ? 1 : 0};
    hs_rc_t rc = rlinit(config);
    if (rc != 0) fail("Unable to initialize RL subsystem: Reason=%s\n", hserrtxt(rc));
    rc = plminit();
    if (rc != 0) fail("Unable to initialize PLM subsystem: Reason=%s\n", hserrtxt(rc));
  }

  // The operator pipe is a connected pair of its own: nothing from the network can become it.
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    fail("Unable to allocate operator pipe: errno=%d\n", errno);
  }
  gcb->operpiperd = pair[0];
  gcb->operpipewr = pair[1];
  hsmutexinit(&gcb->opermutex, nullptr, "hpoper");
  gcb->resumecount = gcb->resumemeth = -1;

  // The interrupt listen socket is used only from this host.
  gcb->intsock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (gcb->intsock < 0) fail("Interrupt listen socket failed: errno=%d\n", errno);
  nolinger(gcb->intsock);
  sockaddr_in ia{};
  ia.sin_family = AF_INET;
  ia.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(gcb->intsock, reinterpret_cast<sockaddr *>(&ia), sizeof ia) != 0) {
    fail("Interrupt port bind failed: errno=%d\n", errno);
  }
  socklen_t ilen = sizeof ia;
  if (getsockname(gcb->intsock, reinterpret_cast<sockaddr *>(&ia), &ilen) != 0) {
    fail("Interrupt port getsockname failed: errno=%d\n", errno);
  }
  gcb->intaddr = ia;
  listen(gcb->intsock, SOMAXCONN);
  hsmutexinit(&gcb->intmutex, nullptr, "hpint");

  hs_thread_t *opthr = nullptr;
  if (hsthrcreate(nullptr, nullptr, hpdoper, gcb, HS_THR_DETACHED, &opthr) != 0) {
    fail("Operator thread create failed: errno=%d\n", errno);
  }

  std::atexit(hpexitsd);

  if (hpgcblist.mode == HP_MODE_RLS) {
    if (gcb->ctlsock >= 0 && hpadmstart(gcb->ctlsock) != 0) fail("Server thread create failed: errno=%d\n", errno);
    hs_thread_t *t = nullptr;
    if (hsthrcreate(nullptr, nullptr, hpsrvthr, gcb, 0, &t) != 0) fail("Server thread create failed: errno=%d\n", errno);
    hsthrjoin(t, &t, nullptr);
    return 0;
  }

  hp_initpkt_t pkt;
  int r = readinit(gcb->ctlsock, &pkt);
  if (r == -1) fail("Error: Reading server init packet len: errno=%d\n", errno);
  if (r == -2) fail("Error: Invalid server init packet len\n");
  if (r == -3) fail("Error: Reading server init packet: errno=%d\n", errno);
  if (identity(gcb, &pkt, true) != 0) fail("Error: Invalid user token received from ZUTASRV\n");
  // The server serves this one user: grid members on other servers are reached with that user's rights.
  dacgriduser(gcb->user);
  if (hpadmstart(gcb->ctlsock) != 0) fail("ZOR thread create failed: errno=%d\n", errno);
  // Under the list lock: the signal thread may already walk the blocks to shut their sockets down. The lock
  // is held until the client thread's handle is in the block too, and the thread takes it once before it
  // serves: what it runs (an assign duplicating the block, the lock listings) reads the handle there.
  hpnodelay(clnt);
  hslock(&hpgcblist.mutex);
  gcb->sock = clnt;
  hs_thread_t *zt = nullptr;
  const int zrc = vvcrthrd(nullptr, nullptr, zorstarted, gcb, 0, &zt, 0x86);
  const int zerr = errno;
  gcb->clthread = zt;
  hsunlock(&hpgcblist.mutex);
  if (zrc != 0) {
    errno = zerr;
    fail("ZOR thread create failed: errno=%d\n", errno);
  }
  hsthrjoin(zt, &zt, nullptr);
  // When a signal's exit shut the client socket down, that exit is under way on its own thread and decides
  // the status: returning here would start a second exit.
  hslock(&hpgcblist.mutex);
  const bool exiting = hpgcblist.exiting != 0;
  hsunlock(&hpgcblist.mutex);
  while (exiting) pause();
  return 0;
}

}  // namespace

int hpmain(int argc, char **argv) {
  // SIGTERM, SIGQUIT and SIGINT are blocked in every thread from the start; one thread takes the first two.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGQUIT);
  sigaddset(&blocked, SIGINT);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  // Tables, indexes, metadata, ACL and work files hold rows and verifiers: only the server's account reads
  // them (files 0600, directories 0700), whatever umask the process was started with.
  umask(077);

  if (hsgblinitx(1) != 0) fail("Unable to initialize HS subsystem\n");
  // The SQL layers' pools ("supvpool", "defpool") exist before any other thread starts.
  if (xmkinit() == nullptr) fail("ERROR: Unable to initialize xminit()\n");
  if (hselsload() != 0) fail("Unable to load Launch Services\n");
  hpsetengname(argc > 2 ? argv[2] : "");
  g_socklimit = hpsocklimit();
  const char *dpl = std::getenv("DPLINGEROFF");
  hp_dplingeroff = dpl != nullptr && strcasecmp(dpl, "YES") == 0;
  // The request methods register before the first connection block copies the method table.
  hpdomreg();
  if (hpgcblistinit() != 0) fail("Unable to get memory for HPDGCB\n");
  HPDGCB *gcb = hpgcbnew();
  if (gcb == nullptr) fail("Unable to get memory for HPDGCB\n");
  std::memcpy(gcb->tag, "HPGC", 4);
  gcb->owner = gcb;
  gcb->user[0] = 0;
  hpgcblink(gcb);
  hpgcblist.first = gcb;

  gcb->ctlsock = hsinhandle("cs_base");
  int clnt = hsinhandle("cs_clnt");
  int ap = hsinhandle("audit_pipe"), sp = hsinhandle("sql_audit_pipe");
  gcb->auditpipe = ap >= 0 ? ap : 0;
  gcb->sqlauditpipe = sp >= 0 ? sp : 0;
  if (argc >= 6) gcb->sqlstart = argv[5];
  if (argc >= 8) {
    gcb->ccdir = argv[7];
    gcb->ccdirlen = static_cast<int32_t>(std::strlen(argv[7]));
  }

  int level = argc > 3 ? std::atoi(argv[3]) : 0;
  auto *shared = static_cast<hs_opttab_t *>(hsshmat(level, nullptr, HS_SHM_RDONLY));
  if (shared == nullptr) fail("Shared memory attach failed: errno=%d\n", errno);
  hsoptset(shared);
  gcb->opttab = shared;
  if (clnt >= 0) {
    hpgcblist.mode = HP_MODE_USER;
    size_t size = hsshmsize(level);
    auto *copy = static_cast<hs_opttab_t *>(hsmemget(size));
    if (copy == nullptr) fail("opclonegbl failed\n");
    hsoptcopy(copy, shared, size);
    gcb->opttab = copy;
  } else {
    hpgcblist.mode = HP_MODE_RLS;
  }
  auto *opt = static_cast<const hs_opttab_t *>(gcb->opttab);

  // The connection label: the program's base name (proxy: VORNRECL, VORNRECLD for a name ending in d).
  std::string base = argc > 0 ? argv[0] : "vornbase";
  size_t cut = base.find_last_of("/\\");
  if (cut != std::string::npos) base = base.substr(cut + 1);
  size_t dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0) base = base.substr(0, dot);
  std::string label;
  if (hpgcblist.mode == HP_MODE_USER) {
    for (char c : base) label += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  } else {
    label = !base.empty() && (base.back() == 'd' || base.back() == 'D') ? "VORNRECLD" : "VORNRECL";
  }
  std::snprintf(gcb->label, sizeof gcb->label, "%s", label.c_str());
  gcb->labellen = static_cast<int32_t>(std::strlen(gcb->label));
  hssetpgm(gcb->label);
  hsbanner("VORN Proxy");

  int64_t mem = 0;
  if (optnum(opt, "MAXMEMORYSIZE", &mem) && mem > 0) qvmemlimit(mem);
  const char *bad = std::getenv("VORNLOGBADCONNECT");
  hp_logbadconnect = bad != nullptr && (bad[0] == 'y' || bad[0] == 'Y');
  gcb->minportno = optint(opt, "MINPORTNO", -1);
  gcb->maxportno = optint(opt, "MAXPORTNO", -1);
  if (gcb->minportno < 1) gcb->minportno = -1;
  if (gcb->maxportno < 1) gcb->maxportno = -1;

  if (gcb->ctlsock >= 0) nolinger(gcb->ctlsock);
  gethostname(gcb->host, sizeof gcb->host - 1);

  gcb->opersock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (gcb->opersock < 0) fail("Operator socket failed: errno=%d\n", errno);
  nolinger(gcb->opersock);
  sockaddr_in oa{};
  if (hpbind(gcb->opersock, gcb->minportno, gcb->maxportno, &oa) != 0) fail("Unable to bind operator socket\n");
  if (whsrvinit() != 0) fail("Unable to initialize WH subsystem\n");
  if (hskeycreate(&hp_operkey, hpopclean) != 0) fail("Unable to create operator key\n");
  gcb->operport = ntohs(oa.sin_port);
  hslog("Operator port IS  %d\n\n", gcb->operport);
  std::fflush(stdout);
  if (hs_rc_t rc = acginit(hpgcblist.mode == HP_MODE_RLS ? 1 : 0); rc != 0)
    fail("Unable to perform acginit: Reason=%s\n", hserrtxt(rc));

  if (hpgcblist.mode == HP_MODE_RLS) {
    g_rlsock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (g_rlsock < 0) fail("Unable to get record level listen socket: errno=%d\n", errno);
    sockaddr_in ra{};
    hs_rc_t rc = hpbind(g_rlsock, gcb->minportno, gcb->maxportno, &ra);
    if (rc != 0) fail("Unable to bind record level listen socket: Reason=%s\n", hserrtxt(rc));
    hp_rlport = ntohs(ra.sin_port);
    hslog("Record level port is %d\n", hp_rlport);
    std::fflush(stdout);
    hsmutexinit(&g_shrlibmutex, nullptr, "hpshrlib");
  }

  gcb->operbuf[0] = static_cast<char *>(hsmemget(4096));
  gcb->operbuf[1] = static_cast<char *>(hsmemget(4096));
  if (gcb->operbuf[0] == nullptr || gcb->operbuf[1] == nullptr) {
    hslog("Operator comm buffer allocation failed\n");
    std::_Exit(1);
  }
  gcb->operbufsz[0] = gcb->operbufsz[1] = 4096;

  char handover[32];
  int hn = std::snprintf(handover, sizeof handover, "%d %d", gcb->operport, hp_rlport);
  if (gcb->ctlsock >= 0) (void)!send(gcb->ctlsock, handover, static_cast<size_t>(hn), MSG_NOSIGNAL);

  if (vvinit() != 0) fail("Unable to initialize supervisor libraries\n");
  hs_rc_t rc = dainit();
  if (rc != 0) fail("Unable to initialize DA subsystem: Reason=%s\n", hserrtxt(rc));
  // Grid clusters take their columns from the first member's descriptors, which the SQL member layer reads.
  xvgridvarsinst();
  rc = hpgcbinit(gcb);
  if (rc != 0) fail("ZUTA protocol initialization failed: %s\n", hserrtxt(rc));
  rc = whsrvinit();
  if (rc != 0) fail("Unable to initialize WH subsystem: Reason=%s\n", hserrtxt(rc));

  // The start-up thread's fatal-condition handler and its jump buffer: control comes back here when a kernel
  // exception of this thread was handed back by the fatal-condition handler (a per-user server has already
  // ended); the kernel's status of the exception (numbered service 33) names it in the host layer's report
  // line, and the process ends.
  qv_kernel_t *root = qvbgetroot();
  qv_task_t *task = hskcurtask(root);
  if (task == nullptr || hsktaskhandler(task, startupfault, nullptr) != QV_OK) {
    fail("Unable to push exception handler\n");
  }
  hpfatalmain();
  if (sigsetjmp(g_startjb, 1) != 0) {
    const qv_rc_t status = qvexcstat();
    hslog("ERROR: %s\n", hsexcname(static_cast<int>(status & 0xFF)));
    std::fflush(stdout);
    std::_Exit(1);
  }
  if (hsktaskcapture(task, &g_startjb) != QV_OK) fail("Unable to push exception handler\n");
  const int status = serve(gcb, opt, argc, argv, clnt);
  hsktaskcapture(task, nullptr);
  return status;
}
