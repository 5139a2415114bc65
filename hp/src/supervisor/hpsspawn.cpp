// Data server start: the control connection over 127.0.0.1 (only the socket the supervisor itself connected
// is accepted), the launch with named handles and separate argument words, the one-byte acknowledgement,
// the init packet, the child's start answer, and the linking into the child list. After the start the
// control connection carries the supervisor's word on peers' tokens (hps_ctlrec_t).
#include "hpsspawn.h"

#include <arpa/inet.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hpslog.h"
#include "hsglobal.h"
#include "znum.h"
#include "hslog.h"
#include "hssock.h"

namespace {

constexpr int kStartWaitMs = 60000;  // a child that does not answer its start within this is given up
constexpr int kEndWaitMs = 5000;     // a child whose start failed is given this long to end by itself

unsigned tid() { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(hsthrid())); }

// Gives back a login's starting place; the caller holds the lock.
void unreserve_locked(ZORCONN *c) {
  if (!c->reserved) return;
  hps_gcb_t *gcb = c->gcb;
  c->reserved = false;
  gcb->starting--;
  auto it = gcb->startinguser.find(c->limuser);
  if (it != gcb->startinguser.end() && --it->second <= 0) gcb->startinguser.erase(it);
}

const char *levelname(int32_t i) { return i == 0 ? "LOW" : i == 1 ? "MED" : i == 2 ? "HIGH" : "LOCKING"; }

bool readable(int sock, int ms) {
  for (;;) {
    pollfd p{sock, POLLIN, 0};
    int r = poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

// Accepts on the control listen socket the connection whose peer is `mine` (the child's end, connected by
// this thread); any other connection is a foreign one and is closed.
int acceptmine(int listen_sock, const sockaddr_in &mine) {
  for (int tries = 0; tries < 64; tries++) {
    if (!readable(listen_sock, kStartWaitMs)) {
      errno = ETIMEDOUT;
      return -1;
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int s = snetaccept(listen_sock, reinterpret_cast<sockaddr *>(&peer), &len);
    if (s < 0) return -1;
    if (peer.sin_addr.s_addr == mine.sin_addr.s_addr && peer.sin_port == mine.sin_port) return s;
    hslog("(%x): Foreign connection to a control port refused: %s:%d\n", tid(), inet_ntoa(peer.sin_addr),
          ntohs(peer.sin_port));
    close(s);
  }
  errno = ECONNREFUSED;
  return -1;
}

int spawn(ZORCONN *c, hp_initpkt_t *packet, int32_t flags, int32_t levelindex, bool proxy) {
  hps_gcb_t *gcb = c->gcb;
  // The client's texts as the log lines show them.
  const std::string name = hpsshown(c->user), shownos = hpsshown(c->osuser), node = hpsshown(c->node);
  const char *user = c->user[0] ? name.c_str() : "****";
  const char *osuser = c->osuser[0] ? shownos.c_str() : "****";
  const char *lname = proxy ? "LOCKING" : levelname(levelindex);
  int child = -1;
  int err = 0;
  std::string path;
  listen(c->ctl_listen, 8);
  auto fail = [&]() {
    hpsunreserve(c);
    for (int *s : {&c->ctl, &c->client_sock, &c->ctl_listen, &child}) {
      if (*s >= 0) close(*s);
      *s = -1;
    }
    // A child launched already sees its control connection end and ends; it is never linked, so the loop
    // would never reap it: the start does, stopping it when it has not ended by itself in time.
    if (c->proc != nullptr) {
      int status = 0;
      if (hsprocwait(c->proc, kEndWaitMs, &status) != 0) hsprocstop(c->proc);
    }
    hslog("(%x): VORNBASE startup failed: User %s, OS User %s,  at node %s\n", tid(), user, osuser, node.c_str());
    return -1;
  };

  child = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (child < 0) {
    hslog("(%x): Unable to allocate VORNBASE control socket: errno=%d\n", tid(), errno);
    return fail();
  }
  int port = ntohs(c->ctl_addr.sin_port);
  if (connect(child, reinterpret_cast<sockaddr *>(&c->ctl_addr), sizeof c->ctl_addr) != 0) {
    hslog("(%x): Unable to connect VORNBASE control socket. port=%d errno=%d\n", tid(), port, errno);
    return fail();
  }
  sockaddr_in mine{};
  socklen_t mlen = sizeof mine;
  getsockname(child, reinterpret_cast<sockaddr *>(&mine), &mlen);
  c->ctl = acceptmine(c->ctl_listen, mine);
  if (c->ctl < 0) {
    err = errno;
    hslog("(%x): Unable to accept VORNBASE control socket: port=%d errno=%d\n", tid(), port, err);
    if (err == EMFILE) {
      hslog("(%x): ERROR: Maximum number of VORNBASE processes (%d) exceeded\n", tid(), gcb->nchildren);
    }
    return fail();
  }
  timeval tv{kStartWaitMs / 1000, 0};
  setsockopt(c->ctl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  if (flags & 2) {
    char alt[1025] = {};
    int32_t len = 0;
    if (hsoptget(gcb->low, "ALTBINPATH", alt, &len) != 0 || len <= 0) {
      hslog("(%x): ALTBINPATH option not specified\n", tid());
      return fail();
    }
    path.assign(alt, static_cast<size_t>(len > 1024 ? 1024 : len));
    if (path.back() != '/') path += '/';
    path += "vornbase";
  } else {
    path = hpsprogpath("vornbase");
  }

  // Seven separate words: a name holding blanks stays one argument.
  std::string level = std::to_string(static_cast<unsigned long>(static_cast<uint32_t>(c->level)));
  char ip[INET_ADDRSTRLEN] = "0.0.0.0";
  inet_ntop(AF_INET, &c->client_addr.sin_addr, ip, sizeof ip);
  const char *argv[] = {path.c_str(), c->user[0] ? c->user : "****", c->osuser[0] ? c->osuser : "****",
                        level.c_str(), ip, gcb->acldir != nullptr ? gcb->acldir : "", "0", gcb->logdir.c_str(),
                        nullptr};
  qv_elshandle_t h[5];
  int n = 0;
  h[n++] = {"where_stdout_should_go", 1};
  h[n++] = {"cs_base", child};
  if (!proxy) h[n++] = {"cs_clnt", c->client_sock};
  if (gcb->audit_pipe[1] >= 0) h[n++] = {"audit_pipe", gcb->audit_pipe[1]};
  if (gcb->sqlaudit_pipe[1] >= 0) h[n++] = {"sql_audit_pipe", gcb->sqlaudit_pipe[1]};
  const char *msgpath = std::getenv("MSGPATH");
  // The libname file, by its full path: a data server opens libraries only inside its domains.
  char libnames[PATH_MAX] = "";
  if (gcb->libnamefile == nullptr || realpath(gcb->libnamefile, libnames) == nullptr)
    std::snprintf(libnames, sizeof libnames, "%s", gcb->libnamefile != nullptr ? gcb->libnamefile : "/");
  qv_elsenv_t env[] = {{"MSGPATH", msgpath != nullptr ? msgpath : ""}, {"VORNLIBNAMEFILE", libnames}};

  uint8_t ff = 0xFF;
  if (send(child, &ff, 1, MSG_NOSIGNAL) != 1) {
    hslog("(%x): Unable to write to VORNBASE process: pid=%d errno=%d\n", tid(), 0, errno);
    return fail();
  }
  qv_elslaunch_t r{path.c_str(), argv, h, n, env, 2, 0};
  if (hslaunch(&r, &c->proc) != 0) {
    hslog("Unable to launch vornbase process\n");
    return fail();
  }
  c->pid = hsprocpid(c->proc);
  int pid = static_cast<int>(c->pid);
  close(child);
  child = -1;
  uint8_t ack = 0;
  if (recv(c->ctl, &ack, 1, 0) != 1) {
    hslog("(%x): ACK from child pid failed: pid=%d errno=%d\n", tid(), pid, errno);
    return fail();
  }
  hslog("VORNBASE process with pid=%d created for VORN User %s (%s)\n", pid, proxy ? "LOCKING" : name.c_str(), lname);
  hslog("VORN User %s, OS User %s,  at node %s has connected\n", proxy ? "LOCKING" : user,
        proxy ? "LOCKING" : osuser, node.c_str());
  if (!proxy) {
    packet->length = 44;
    std::memcpy(c->token, packet->token, sizeof c->token);
    if (snetsendall(c->ctl, packet, sizeof *packet) != 0) {
      hslog("(%x): Unable to write to VORNBASE process: pid=%d errno=%d\n", tid(), pid, errno);
      return fail();
    }
  }
  char answer[100] = {};
  ssize_t got;
  do {
    got = recv(c->ctl, answer, 99, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    hslog("(%x): Unexpected read error from VORNBASE process: pid=%d errno=%d\n", tid(), pid, errno);
    return fail();
  }
  if (got == 0) {
    hslog("(%x): Unable to read from VORNBASE process: pid=%d errno=%d\n", tid(), pid, errno);
    return fail();
  }
  // The answer is text; a control record the child may send right behind it starts with a control byte
  // and is kept for the loop.
  ssize_t alen = 0;
  while (alen < got && static_cast<unsigned char>(answer[alen]) >= 0x20) alen++;
  size_t extra = static_cast<size_t>(got - alen);
  if (extra > sizeof c->rec) extra = sizeof c->rec;
  std::memcpy(c->rec, answer + alen, extra);
  c->rechave = static_cast<int32_t>(extra);
  answer[alen] = 0;
  int console = 0, rl = 0;
  if (std::sscanf(answer, "%d %d", &console, &rl) < 1) console = 0;
  c->console_port = console;
  if (proxy) gcb->rl_port = rl;
  timeval none{0, 0};
  setsockopt(c->ctl, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);

  // The listener goes before the block joins the child list: from then on the loop owns the block and may
  // free it as soon as the child ends.
  close(c->ctl_listen);
  c->ctl_listen = -1;
  hpslock(gcb);
  c->next = gcb->children;
  gcb->children = c;
  gcb->nchildren++;
  // The login's place among the starting data servers passes to the running one, in the same hold of the
  // lock: it is counted once throughout.
  unreserve_locked(c);
  if (c->rechave > 0) hpsctlread(gcb, c);  // records that came with the answer; an end shows in the loop
  hpsunlock(gcb);
  return 0;
}

}  // namespace

int hpsspawn(ZORCONN *conn, hp_initpkt_t *packet, int32_t flags, int32_t levelindex) {
  conn->level_index = levelindex;
  return spawn(conn, packet, flags, levelindex, false);
}

ZORCONN *hpsspawnrl(ZORCONN *conn) {
  hps_gcb_t *gcb = conn->gcb;
  std::snprintf(conn->user, sizeof conn->user, "%s", "LOCKING");
  const char *me = nullptr;
  hsgetosuser(&me);
  passwd pw{}, *found = nullptr;
  char pwbuf[1024];
  if ((me == nullptr || me[0] == 0) && getpwuid_r(geteuid(), &pw, pwbuf, sizeof pwbuf, &found) == 0 &&
      found != nullptr) {
    me = found->pw_name;
  }
  std::snprintf(conn->osuser, sizeof conn->osuser, "%.8s", me != nullptr ? me : "");
  conn->node[0] = 0;
  conn->client_addr = sockaddr_in{};
  conn->client_addr.sin_family = AF_INET;
  conn->level_index = 3;
  int32_t recordflags = 0, len = 0;
  if (gcb->low == nullptr || hsoptget(gcb->low, "RECORDFLAGS", &recordflags, &len) != 0) recordflags = 0;
  if (spawn(conn, nullptr, recordflags, 3, true) != 0) {
    hslog("FATAL: Unable to startup record level VORNBASE\n");
    std::fflush(stdout);
    // The end goes through the shutdown path as every other (the round call, the logger's 2 seconds to
    // write out the last lines, then the shutdown steps): the logger, the audit filters and the data
    // servers stopped and reaped, and the option levels' shared-memory names released, which an exit
    // alone would leave behind.
    hselsround();
    hpsnap(hps_endpause);
    hpsshut();
    std::fflush(stdout);
    _exit(1);
  }
  return conn;
}

int hpstokchk(hps_gcb_t *gcb, const char token[28], const uint8_t addr[4]) {
  for (ZORCONN *c = gcb->children; c != nullptr; c = c->next) {
    if (std::memcmp(c->tag, "SCON", 4) != 0) continue;
    if (std::memcmp(c->token, token, 28) == 0 && std::memcmp(&c->client_addr.sin_addr.s_addr, addr, 4) == 0) {
      return 1;
    }
  }
  return 0;
}

int hpsctlread(hps_gcb_t *gcb, ZORCONN *c) {
  for (;;) {
    if (c->rechave < static_cast<int32_t>(sizeof c->rec)) {
      ssize_t r = recv(c->ctl, c->rec + c->rechave, sizeof c->rec - static_cast<size_t>(c->rechave), MSG_DONTWAIT);
      if (r == 0) return 1;
      if (r < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : 1;
      }
      c->rechave += static_cast<int32_t>(r);
    }
    if (c->rechave < static_cast<int32_t>(sizeof c->rec)) continue;
    c->rechave = 0;
    hps_ctlrec_t q;
    std::memcpy(&q, c->rec, sizeof q);
    if (q.kind != HPS_CTL_QUERY) continue;  // nothing else travels from a child
    hps_ctlrec_t a{};
    a.kind = HPS_CTL_ANSWER;
    a.seq = q.seq;
    std::memcpy(a.addr, q.addr, 4);
    int32_t yes = hpstokchk(gcb, reinterpret_cast<const char *>(q.body + 4), q.addr);
    std::memcpy(a.body, &yes, 4);
    // A child that does not read its answers loses them rather than stalling the loop.
    send(c->ctl, &a, sizeof a, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
}

int hpsadmit(hps_gcb_t *gcb, const hp_initpkt_t *packet, const uint8_t addr[4]) {
  static std::atomic<int32_t> seq{0};
  hps_ctlrec_t a{};
  a.kind = HPS_CTL_ADMIT;
  a.seq = ++seq;
  std::memcpy(a.addr, addr, 4);
  std::memcpy(a.body, packet, sizeof a.body);
  int rc = -1;
  hpslock(gcb);
  for (ZORCONN *c = gcb->children; c != nullptr; c = c->next) {
    if (std::memcmp(c->tag, "RECL", 4) == 0 && c->ctl >= 0) {
      rc = snetsendall(c->ctl, &a, sizeof a) == 0 ? 0 : -1;
      break;
    }
  }
  hpsunlock(gcb);
  return rc;
}

int32_t hpsdefmaxservers(void) {
  const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
  int64_t n = pages > 0 && size > 0 ? static_cast<int64_t>(pages) * size / 2 / (32 << 20) : 0;
  if (n < 16) n = 16;
  if (n > 1048576) n = 1048576;
  return static_cast<int32_t>(n);
}

int32_t hpsdefmaxuser(int32_t maxservers) {
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  int64_t n = cpus > 0 ? 4 * static_cast<int64_t>(cpus) : 16;
  if (n < 16) n = 16;
  return static_cast<int32_t>(n < maxservers ? n : maxservers);
}

void hpslimits(hps_gcb_t *gcb) {
  int32_t all = 0, user = 0, len = 0;
  if (gcb->low == nullptr || hsoptget(gcb->low, "MAXSERVERS", &all, &len) != 0 || all <= 0) all = hpsdefmaxservers();
  if (gcb->low == nullptr || hsoptget(gcb->low, "MAXUSERSERVERS", &user, &len) != 0 || user <= 0)
    user = hpsdefmaxuser(all);
  gcb->maxservers = all;
  gcb->maxuserservers = user;
  hslog("Data server limits: %d in all (MAXSERVERS), %d a user (MAXUSERSERVERS)\n", all, user);
}

int hpsreserve(hps_gcb_t *gcb, ZORCONN *conn, const char *user, int32_t *count, int32_t *limit) {
  char key[9] = {};
  for (int i = 0; i < 8 && user[i] != 0; i++) key[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(user[i])));
  std::memcpy(conn->limuser, key, sizeof key);
  hpslock(gcb);
  int32_t all = gcb->starting, mine = 0;
  auto it = gcb->startinguser.find(key);
  if (it != gcb->startinguser.end()) mine = it->second;
  for (const ZORCONN *c = gcb->children; c != nullptr; c = c->next) {
    if (std::memcmp(c->tag, "SCON", 4) != 0) continue;
    all++;
    if (std::strcmp(c->limuser, key) == 0) mine++;
  }
  int out = HPS_LIMIT_OK;
  if (gcb->maxservers > 0 && all >= gcb->maxservers) {
    out = HPS_LIMIT_ALL;
    *count = all;
    *limit = gcb->maxservers;
  } else if (gcb->maxuserservers > 0 && mine >= gcb->maxuserservers) {
    out = HPS_LIMIT_USER;
    *count = mine;
    *limit = gcb->maxuserservers;
  } else {
    conn->reserved = true;
    gcb->starting++;
    gcb->startinguser[key]++;
  }
  hpsunlock(gcb);
  return out;
}

void hpsunreserve(ZORCONN *conn) {
  if (conn == nullptr || !conn->reserved) return;
  hpslock(conn->gcb);
  unreserve_locked(conn);
  hpsunlock(conn->gcb);
}
