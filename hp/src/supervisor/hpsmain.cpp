// The supervisor's start-up and select loop. Start-up runs in a fixed order (host services, launch service,
// data access, control block, keys, command line, service user, logger, ports, option levels, name and grid servers,
// registration, password database, audit filters, record-level proxy); the loop then waits with poll on the
// shutdown signals, the client and operator listen sockets and every child's control connection (no cap on
// their number), answers the children's queries, notices and reaps each child's end and restarts the proxy.
#include "hpsmain.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "dapub.h"
#include "hpsargs.h"
#include "hpsgrid.h"
#include "hpsident.h"
#include "hpslibreg.h"
#include "hpsldap.h"
#include "hpslog.h"
#include "hpsock.h"
#include "hpsmeta.h"
#include "hpslogin.h"
#include "hpsoper.h"
#include "hpsspawn.h"
#include "hsenc64.h"
#include "hsfile.h"
#include "hsglobal.h"
#include "hslog.h"
#include "hsserv.h"
#include "hssock.h"
#include "optdef.h"
#include "pwdb.h"

namespace {

// Builds the supervisor's shared control block step by step and then serves it from one thread.
// The two listeners store the ports they really got in that block, and registerns sends those
// ports to the name server, so binding must come before registration. Most start-up helpers return
// nothing on failure, because they end the process through hpsdown. The loop hands an accepted
// client to a detached login thread, whose data server later turns up in the child list. That list
// is shared with the login threads, so the loop walks it under the control block's lock.
constexpr int32_t NS_REGISTER = 27;
constexpr int kReplyMax = 65536;  // the largest registration reply read

// _exit skips the stdio flush and the exit handlers, so the log lines still buffered in stdout are
// flushed here first.
[[noreturn]] void die(int code) {
  std::fflush(stdout);
  _exit(code);
}

// The service entry holds the port in network byte order, hence the ntohs. A service that is not
// listed gives 0, which listener passes to bind as a free port and connectns takes as a reason to
// ask hsservport.
int32_t servport(const char *name) {
  servent *se = getservbyname(name, "tcp");
  return se != nullptr ? ntohs(static_cast<uint16_t>(se->s_port)) : 0;
}

// A listen socket on `addr` at the port of the option, else of the service, else a free one.
int listener(in_addr_t addr, int32_t option, const char *service, int32_t *port_out, const char *sockmsg,
             const char *bindmsg, const char *namemsg) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    hslog("%s", sockmsg);
    hpsdown();
  }
  int32_t port = option != 0 ? option : servport(service);
  // A fixed port must be bindable again right after a restart, while old connections still linger
  // in TIME_WAIT. With port 0 the kernel picks an unused port and the option is not needed.
  if (port != 0) {
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = addr;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    hslog("%s", bindmsg);
    hpsdown();
  }
  // After a bind to port 0 the number chosen is known to the kernel alone, so the address is read
  // back and the caller gets the real port. The socket does not listen yet; the caller does that.
  socklen_t len = sizeof a;
  if (getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    hslog("%s", namemsg);
    hpsdown();
  }
  *port_out = ntohs(a.sin_port);
  return s;
}

// Runs once at start-up and again from the loop when the proxy has ended. The "RECL" tag given
// here is what childend compares to tell the proxy from a client's data server. Unlike a failed
// client, a proxy that cannot be set up shuts the supervisor down.
void startproxy(hps_gcb_t *gcb) {
  ZORCONN *c = hpsconnnew(gcb, "RECL");
  if (c == nullptr) {
    hslog("Unable to alloc memory for ZORCONN\n");
    hpsdown();
  }
  // Read at each start, so a proxy restarted after an operator's parameter refresh gets the level
  // published by then.
  c->level = gcb->levels[3];
  int step = 0;
  int err = hpsctllisten(c, &step);
  if (err != 0) {
    if (step == 1) hslog("Unable to allocate socket: errno=%d\n", err);
    if (step == 2) hslog("ZOR client socket bind() failed: errno=%d\n", err);
    if (step == 3) hslog("ZOR client getsockname(7) failed: errno=%d\n", err);
    hpsconnfree(c);
    hpsdown();
  }
  hpsspawnrl(c);
}

// Needs the socket left by connectns. The name server speaks first with a 4-byte nonce, which goes
// back as the first field of the body. The request is a 12-byte plain header and an encoded body,
// the reply a 20-byte header and an encoded body.
void registerns(hps_gcb_t *gcb) {
  uint8_t nb[4];
  if (hpsrecv(gcb->ns_sock, nb, 4) != 0) {
    hslog("Error on Name Server: errno=%d\n", errno);
    hpsdown();
  }
  gcb->nonce = hpsget32(nb);
  hpsmyaddr(hps_myaddr);
  hs_sysinfo_t si{};
  hssysinfo(&si);
  std::vector<uint8_t> body(1024);
  // The body is at most 366 bytes (address text up to 50, cpu text up to 256, system name up to 8,
  // the rest fixed), so the capacity of 700 is not reached and n is also the number of bytes
  // written.
  int n = hpsregbody(gcb, gcb->nonce, hps_myaddr, hpstime(), si.cpu, si.os, body.data(), 700);
  // Leaves room for the encoded form, 4 bytes for every 3: n = 100 gives 35 * 4 + 8 = 148. The
  // result is larger than n, so the resize keeps the whole plain body.
  body.resize(static_cast<size_t>(((n + 5) / 3) * 4) + 8);
  uint8_t hdr[12];
  hpsput32(hdr, NS_REGISTER);
  // The announced length is the header plus the plain body, not the encoded bytes that follow; the
  // reply counts its length the same way.
  hpsput32(hdr + 4, 12 + n);
  std::memcpy(hdr + 8, "METH", 4);
  if (snetsendall(gcb->ns_sock, hdr, 12) != 0 || hpssndenc(gcb->ns_sock, body.data(), n) != 0) {
    hslog("Error on NameServer Socket: errno=%d\n", errno);
    hpsdown();
  }
  uint8_t rh[20];
  if (hpsrecv(gcb->ns_sock, rh, 20) != 0) {
    hslog("Error in receiving reply from Name Server: errno=%d\n", errno);
    hpsdown();
  }
  int32_t total = hpsget32(rh + 4);
  // The length comes from the peer and sizes the buffer below. Less than the 20 header bytes would
  // make the plain length negative. The read itself succeeded and left no errno, so EPROTO is
  // logged instead.
  if (total < 20 || total > kReplyMax) {
    hslog("Error in receiving reply from Name Server: errno=%d\n", EPROTO);
    hpsdown();
  }
  // This is the (n + 5) / 3 * 4 of the request with n = total - 20. A total of 36 means 16 plain
  // bytes, read as 21 / 3 * 4 = 28 encoded ones; a total of 20 still reads 4.
  int enc = ((total - 15) / 3) * 4;
  std::vector<uint8_t> reply(static_cast<size_t>(enc) + 8);
  if (hpsrecv(gcb->ns_sock, reply.data(), enc) != 0) {
    hslog("Error in receiving reply from Name Server: errno=%d\n", errno);
    hpsdown();
  }
  if (hsdec64k(reply.data(), enc, total - 20) != 0) {
    hslog("Unable to decrypt reply\n");
    hpsdown();
  }
  // The decoded bytes replace the encoded ones in the same buffer. Each field is taken only when
  // the plain body reaches its end, so a short reply leaves regA or regB as it was.
  if (total - 20 >= 4) gcb->regA = hpsget32(reply.data());
  if (total - 20 >= 16) gcb->regB = hpsget32(reply.data() + 12);
}

// Leaves a connected socket in ns_sock for registerns. A numeric node address is used as it
// stands; a node given by name is looked up only when VORNBINDADDR is unset, otherwise that
// address is connected to.
void connectns(hps_gcb_t *gcb) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    hslog("Socket create failed: errno=%d\n", errno);
    hpsdown();
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (inet_pton(AF_INET, gcb->nsnode, &a.sin_addr) != 1) {
    const char *bind = std::getenv("VORNBINDADDR");
    if (bind != nullptr) {
      hslog("VORNBINDADDR=%s\n", bind);
      if (inet_pton(AF_INET, bind, &a.sin_addr) != 1) {
        hslog("Invalid VORNBINDADDR %s\n", bind);
        hpsdown();
      }
    } else if (hpsresolve(gcb->nsnode, &a.sin_addr) != 0) {
      hslog("Unable to resolve -nameserver node %s\n", gcb->nsnode);
      hpsdown();
    }
  }
  // The port comes from the option, else from the system's service table, else from hsservport;
  // zero or less after all three is fatal.
  int32_t port = gcb->nsport != 0 ? gcb->nsport : servport("vornname");
  if (port == 0) port = hsservport("vornname");
  if (port <= 0) {
    hslog("Unable to get Name Server's listen port\n: errno=%d\n", errno);
    hpsdown();
  }
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    hslog("Unable to connect to VORN Name Server: errno=%d\n", errno);
    hpsdown();
  }
  gcb->ns_sock = s;
}

void openpw(hps_gcb_t *gcb) {
  hs_rc_t rc = pwopen(&gcb->pwdb, gcb->acldir, AC_UPDATE);
  // This code alone leads to a second try in input mode. The handle of the first try is closed
  // before pwopen stores another in the same field, and pw_readonly records that the database
  // cannot be updated.
  if (rc == hs_rc(0x80000224)) {
    pwclose(gcb->pwdb);
    gcb->pwdb = nullptr;
    hslog("Unable to open ACL File in Update Mode\n");
    hslog("Will open in Input Mode \n");
    rc = pwopen(&gcb->pwdb, gcb->acldir, AC_INPUT);
    gcb->pw_readonly = 1;
  }
  // A directory without a password table yet is an empty database: every login fails until users exist.
  if (rc == PW_RC_NOTABLE) rc = 0;
  if (rc != 0) {
    hslog("Unable to initialize ACL subsystem.\n");
    if (rc == PW_RC_NOPATH) {
      if (gcb->acldir != nullptr) {
        hslog("acldir %s could not be used.\n", gcb->acldir);
      } else {
        hslog("No acldir specified. Use -acldir option.\n");
      }
    }
    if (rc == PW_RC_NOLIB) hslog("acldir %s could not be used.\n", gcb->acldir != nullptr ? gcb->acldir : "");
    // A failed open may still have left a handle. It is closed and the pointer cleared, so none
    // dangles while hpsdown runs.
    if (gcb->pwdb != nullptr) pwclose(gcb->pwdb);
    gcb->pwdb = nullptr;
    hpsdown();
  }
}

// A child's end: unlinked, its process stopped and reaped, its sockets closed. The caller holds the lock.
// Returns 1 when the ended child was the record-level proxy.
int childend(hps_gcb_t *gcb, ZORCONN *c) {
  if (c->proc != nullptr) {
    hsprocstop(c->proc);
    hsprocfree(c->proc);
    c->proc = nullptr;
  }
  // Worked out before hpsconnfree, since the tag lies in the block that is freed there.
  int proxy = std::memcmp(c->tag, "RECL", 4) == 0;
  if (!proxy) {
    hslog("VORN User %s, OS User %s, at node=%s has disconnected\n", hpsshown(c->user).c_str(),
          hpsshown(c->osuser).c_str(), hpsshown(c->node).c_str());
  }
  hslog("VORNBASE PID = %d terminated\n", static_cast<int>(c->pid));
  std::fflush(stdout);
  gcb->nchildren--;
  hpsconnfree(c);
  return proxy;
}

// Takes one connection and passes it to a login thread, so a slow handshake does not hold up the
// loop. Failures of one client end that client alone, but repeated accept failures end the server.
void acceptclient(hps_gcb_t *gcb, int &failures) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int s = snetaccept(gcb->listen_sock, reinterpret_cast<sockaddr *>(&peer), &len);
  if (s < 0) {
    int e = errno;
    // EAGAIN and EINTR are logged only in verbose mode, yet they count towards the limit like the
    // others. The loop passes one counter to both accept routines, so five failures in a row over
    // both sockets shut down, and a success on either resets it.
    if ((e != EAGAIN && e != EINTR) || hps_verbose) hslog("Accept failed, errno=%d\n", e);
    if (++failures >= 5) {
      hslog("FATAL ERROR: SELECT RETRY LIMIT %d EXCEEDED!!!\n", failures);
      hpsdown();
    }
    return;
  }
  failures = 0;
  ZORCONN *c = hpsconnnew(gcb, "SCON");
  if (c == nullptr) {
    hslog("Unable to alloc memory for ZORCONN\n");
    std::fflush(stdout);
    // No connection block owns the socket yet, so it is closed by hand. Once client_sock is set,
    // hpsconnfree closes it with the block.
    close(s);
    return;
  }
  c->level = hps_lowlevel;
  c->client_addr = peer;
  c->client_sock = s;
  int step = 0;
  int err = hpsctllisten(c, &step);
  if (err != 0) {
    if (step == 1) hslog("Unable to allocate client control socket: errno=%d\n", err);
    if (step == 2) hslog("ZOR client socket bind() failed: errno=%d\n", err);
    if (step == 3) hslog("ZOR client getsockname(7) failed: errno=%d\n", err);
    std::fflush(stdout);
    hpsconnfree(c);
    return;
  }
  hs_thread_t *t = nullptr;
  // On success the block belongs to the thread, which may already have freed it or put it in the
  // child list, so c must not be touched after this call. Only when no thread was created is it
  // still this routine's to free.
  hs_rc_t rc = hsthrcreate(nullptr, nullptr, init_conn, c, HS_THR_DETACHED, &t);
  if (rc != 0) {
    hslog("init_conn thread create failed: errno=%d\n", rc);
    hpsconnfree(c);
  }
}

// Shares the failure counter with acceptclient, but logs each failed accept whether or not verbose
// mode is on. A good connection goes to hpsoacc on the loop's own thread.
void acceptoper(hps_gcb_t *gcb, int &failures) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int s = snetaccept(gcb->oper_sock, reinterpret_cast<sockaddr *>(&peer), &len);
  if (s < 0) {
    int e = errno;
    if (e == EAGAIN || (e == EINTR && hps_verbose)) {
      hslog("Accept failed MAX retry %d for errno=%d\n", 200, e);
    } else {
      hslog("Accept failed on listen port %d, errno=%d\n", gcb->oper_port, e);
    }
    if (++failures >= 5) {
      hslog("FATAL ERROR: SELECT RETRY LIMIT %d EXCEEDED!!!\n", failures);
      hpsdown();
    }
    return;
  }
  failures = 0;
  hpsoacc(gcb, s, &peer);
}

[[noreturn]] void loop(hps_gcb_t *gcb) {
  int selfail = 0, accfail = 0;
  std::vector<pollfd> fds;
  std::map<int, short> ready;
  for (;;) {
    hselsround();
    fds.clear();
    // The first three slots are fixed: signals 0, clients 1, operators 2. The tests after poll use
    // these indexes and children start at 3, so a new fixed socket means changing them all.
    fds.push_back({gcb->sigfd, POLLIN, 0});
    fds.push_back({gcb->listen_sock, POLLIN, 0});
    fds.push_back({gcb->oper_sock, POLLIN, 0});
    // The set is rebuilt each round because children come and go. The lock is dropped before poll,
    // which may sleep for a long time while login threads need the list. A child added meanwhile
    // is watched from the next round.
    hpslock(gcb);
    for (ZORCONN *c = gcb->children; c != nullptr; c = c->next) {
      if (c->ctl >= 0) fds.push_back({c->ctl, POLLIN, 0});
    }
    hpsunlock(gcb);
    // seltime is in seconds and poll takes milliseconds, so the default 10 waits 10000; zero or
    // less waits without limit.
    int r = poll(fds.data(), fds.size(), gcb->seltime > 0 ? gcb->seltime * 1000 : -1);
    // An interrupted wait is normal and clears the count; other errors shut the server down at the
    // fifth in a row.
    if (r < 0) {
      if (errno == EINTR) {
        selfail = 0;
        continue;
      }
      hslog("Unexpected select failure: errno=%d\n", errno);
      if (++selfail >= 5) {
        hslog("FATAL ERROR: SELECT RETRY LIMIT %d EXCEEDED!\n", 5);
        hpsdown();
      }
      continue;
    }
    if (r == 0) continue;
    selfail = 0;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo si{};
      if (read(gcb->sigfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        sig_quitterm(static_cast<int>(si.ssi_signo));
      }
    }
    ready.clear();
    // The list may have changed during the wait, so results are matched by descriptor and not by
    // position. Testing for nonzero also lets hang-ups and errors through, not just readable data.
    for (size_t i = 3; i < fds.size(); i++) {
      if (fds[i].revents != 0) ready[fds[i].fd] = fds[i].revents;
    }
    bool restart = false;
    if (!ready.empty()) {
      hpslock(gcb);
      // pp points at the link that leads to c, so a child is unlinked without a special case for
      // the head. After childend the block is freed, so the walk goes on from the same link, which
      // now holds the next child.
      for (ZORCONN **pp = &gcb->children; *pp != nullptr;) {
        ZORCONN *c = *pp;
        if (c->ctl >= 0 && ready.count(c->ctl) != 0 && hpsctlread(gcb, c) == 1) {
          *pp = c->next;
          // The restart is only noted here and done once the lock is released. During a shutdown
          // the proxy stays down.
          if (childend(gcb, c) && hps_shutting.load() == 0) restart = true;
          continue;
        }
        pp = &c->next;
      }
      hpsunlock(gcb);
    }
    if (restart) startproxy(gcb);
    // At most one new connection is taken per round. An operator waiting at the same time is not
    // lost, because poll reports the socket again as long as the connection is pending.
    if (fds[1].revents & POLLIN) {
      acceptclient(gcb, accfail);
    } else if (fds[2].revents & POLLIN) {
      acceptoper(gcb, accfail);
    }
  }
}

}  // namespace

// Callers rely on this not returning: they go straight on after it with no error path of their
// own.
void hpsdown(void) {
  hselsround();
  hpsnap(hps_endpause);
  hpsshut();
  die(1);
}

void hpsmyaddr(char out[51]) {
  // The variable is copied as text without a check of its form and cut to 50 characters, the most
  // that hpsregbody sends.
  const char *bind = std::getenv("VORNBINDADDR");
  if (bind != nullptr) {
    std::snprintf(out, 51, "%s", bind);
    return;
  }
  char host[256] = {};
  in_addr a{};
  if (gethostname(host, sizeof host - 1) == 0 && hpsresolve(host, &a) == 0) {
    inet_ntop(AF_INET, &a, out, 51);
    return;
  }
  std::snprintf(out, 51, "%s", "127.0.0.1");
}

int hpsregbody(const hps_gcb_t *gcb, int32_t nonce, const char *addr, int32_t time, const char *cpu,
               const char *sysname, uint8_t *out, int capacity) {
  int n = 0;
  // Both helpers advance n even when the field does not fit and is left out. The result is
  // therefore the length needed, and a caller must compare it with capacity before using the
  // buffer.
  auto put = [&](int32_t v) {
    if (n + 4 <= capacity) hpsput32(out + n, v);
    n += 4;
  };
  auto text = [&](const char *t, int max) {
    int len = static_cast<int>(strnlen(t, static_cast<size_t>(max)));
    put(len);
    if (n + len <= capacity) std::memcpy(out + n, t, static_cast<size_t>(len));
    n += len;
  };
  put(nonce);
  text(addr, 50);
  put(0x7FFFFFFF);
  put(gcb->listen_port);
  put(gcb->oper_port);
  put(gcb->logger_port);
  put(gcb->noacl ? 2 : 3);
  put(time);
  text(cpu, 256);
  // Has the same shape as a text field, a length of 8 and then 8 zero bytes, 12 bytes in all.
  put(8);
  for (int i = 0; i < 8; i++) {
    if (n < capacity) out[n] = 0;
    n++;
  }
  // The name is cut to 8 and put in upper case: "Linux" is sent as the length 5 and "LINUX", 9
  // bytes.
  char sys[9] = {};
  for (int i = 0; i < 8 && sysname[i] != 0; i++) sys[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(sysname[i])));
  text(sys, 8);
  return n;
}

// Steps up to the command line mostly end in die, with little to undo; from the logger on, the
// failures tested go through hpsdown so that the shutdown steps run.
int hpsmain(int argc, char **argv) {
  hssetpgm("VORNSERV");
  // The supervisor's files (password database, logs, ACL tables) and every data server it starts (the umask
  // is inherited) create files 0600 and directories 0700: no other account reads rows or verifiers.
  umask(077);
  // The shutdown signals are read from a signalfd by the loop: blocked before any thread starts, so every
  // thread inherits the mask; children get an empty mask from the launch service.
  sigset_t ss;
  sigemptyset(&ss);
  sigaddset(&ss, SIGTERM);
  sigaddset(&ss, SIGQUIT);
  sigaddset(&ss, SIGINT);
  pthread_sigmask(SIG_BLOCK, &ss, nullptr);
  // A write to a connection the peer has closed must come back as an error on that socket, not
  // kill the whole supervisor.
  std::signal(SIGPIPE, SIG_IGN);
  hsexchandover(hpsexit);
  if (hsgblinitx(1) != 0) {
    hslog("Unable to initialize HS subsystem\n");
    die(1);
  }
  if (hselsload() != 0) {
    hslog("Unable to load Launch Services\n");
    die(1);
  }
  auto *gcb = new (std::nothrow) hps_gcb_t;
  if (gcb == nullptr) {
    hslog("Unable to get memory for GCB\n");
    die(1);
  }
  // Uses the very set blocked above; a signal that was not blocked would take its default action
  // instead of reaching this descriptor.
  gcb->sigfd = signalfd(-1, &ss, SFD_CLOEXEC);
  hps_gcb = gcb;
  if (dainit() != 0) {
    hslog("Error on dainit call\n");
    hpsdown();
  }
  hsmutexinit(&gcb->lock, nullptr, "hps_gcb");
  hsmutexinit(&gcb->cmdlock, nullptr, "hps_cmd");
  gcb->main_thread = hsthrid();
  hsbanner("Data Server");
  hs_sysinfo_t si{};
  hssysinfo(&si);
  hsthrguard();
  if (hs_abort_routine_key == nullptr && hskeycreate(&hs_abort_routine_key, nullptr) != 0) {
    hslog("Unable to create thread snet key\n");
    die(1);
  }
  hps_key_clean = hs_abort_routine_key;
  hs_rc_t krc = hskeycreate(&hps_key_conn, nullptr);
  if (krc == 0) krc = hskeycreate(&hps_key_buf, nullptr);
  if (krc != 0) {
    hslog("Unable to get thread key: rc=%d\n", krc);
    die(1);
  }

  // Zero stands for a port not given, which makes listener try the service table. The defaults are
  // set before hpsargs, so an option can replace them.
  int32_t listenport = 0, loggerport = 0, operport = 0, seltime = 10;
  gcb->parmfile = "vornserv.parm";
  if (hpsargs(argc - 1, argv + 1, gcb, &listenport, &loggerport, &operport, &seltime) != 0) {
    hslog("Server startup aborted due to option error\n");
    die(1);
  }
  gcb->seltime = seltime;
  if (gcb->nsnode == nullptr) {
    hslog("Name Server not specified \n");
    die(1);
  }
  // The log directory is the log file's path up to its last slash: "logs/server.log" gives "logs",
  // while "server.log" gives the current directory.
  if (gcb->logfile != nullptr && gcb->logfile[0] != 0) {
    const char *slash = std::strrchr(gcb->logfile, '/');
    gcb->logdir = slash != nullptr ? std::string(gcb->logfile, static_cast<size_t>(slash - gcb->logfile)) : ".";
  } else {
    const char *tmp = std::getenv("TMPDIR");
    gcb->logdir = tmp != nullptr && tmp[0] != 0 ? tmp : "/tmp";
  }

  // Started as root with a service user named, the supervisor becomes that user before it starts its first
  // child (the logger), so every process of the server runs as it.
  hps_ident_t ident;
  hpsidentity(gcb, &ident);

  hpslogger(gcb, loggerport);
  // The switch of user happens before the logger exists, so its outcome is kept in ident and
  // logged here.
  hpsidentlog(ident);

  // Every listening socket of the system (these, the logger's, the data servers') binds VORNBINDADDR.
  const in_addr_t bindaddr = hpbindaddr();
  if (const char *b = std::getenv("VORNBINDADDR"); b != nullptr) hslog("Binding to addr %s\n", b);
  gcb->listen_sock = listener(bindaddr, listenport, "vornserv_zor", &gcb->listen_port,
                              "client initiation socket() failed\n", "client initiation bind() failed\n",
                              "getsockname(1) failed\n");
  // The port is told only once the socket listens: a client that reads it may connect at once.
  listen(gcb->listen_sock, SOMAXCONN);
  hslog("ZOR listen PORT IS  %d\n", gcb->listen_port);

  // Opened after the switch of user, so the file must be readable by the service user and not just
  // by root.
  FILE *pf = std::fopen(gcb->parmfile, "r");
  if (pf == nullptr) {
    hslog("Unable to open parmfile %s error=%d\n", gcb->parmfile, errno);
    hpsdown();
  }
  std::memcpy(gcb->tag, "SGCB", 4);
  if (optrefresh(pf, nullptr, gcb->levels, gcb->leveltab, gcb->nsport, gcb->nsnode) != 0) {
    std::fclose(pf);
    hpsdown();
  }
  std::fclose(pf);
  gcb->low = gcb->leveltab[0];
  hsoptset(gcb->low);
  // Must be set before the loop starts, since acceptclient gives this level to every new client.
  hps_lowlevel = gcb->levels[0];
  int32_t len = 0;
  if (hsoptget(gcb->low, "TRACELVL", &gcb->tracelvl, &len) != 0) gcb->tracelvl = 0;

  gcb->oper_sock = listener(bindaddr, operport, "vornserv_oper", &gcb->oper_port,
                            "operator socket() failed\n", "bind() failed for operator port\n",
                            "getsockname(6) failed\n");
  listen(gcb->oper_sock, SOMAXCONN);
  hslog("Operator port IS  %d\n\n", gcb->oper_port);

  if (gcb->libnamefile == nullptr) {
    hslog("libname file required. Use -libnamefile option.\n");
    hpsdown();
  }
  // Opened before the name server is contacted, so a missing file stops the start before anything
  // is registered.
  FILE *lf = std::fopen(gcb->libnamefile, "r");
  if (lf == nullptr) {
    hslog("unable to open libname parmfile %s: errno=%d\n", gcb->libnamefile, errno);
    hpsdown();
  }

  // Both listeners are bound by now and their real ports are in the control block, as the
  // registration needs.
  connectns(gcb);
  if (gcb->gridnode != nullptr && gcb->gridmode != 2 && hpsgrid(gcb) != 0) {
    hslog("ERROR: cannot connect to Grid Server\n");
    hpsdown();
  }
  registerns(gcb);
  // The libnames: registered with the name server (and the grid server), Kerberos tickets started; a
  // refresh that stops shuts the server down. The marker deletes of the refresh go through the host file
  // services, set up here.
  hsfileinit(0);
  hpsmsgbuf_t mb;
  hpsmsgbufinit(&mb, 0);
  if (Refresh_Libnames(gcb, lf, &mb) != 0) {
    std::fclose(lf);
    hpsdown();
  }
  std::fclose(lf);
  hps_ldapcfg_t *ldap = nullptr;
  if (hpsldapinit(gcb->low, &ldap) != 0) hpsdown();
  gcb->ldap = ldap;
  openpw(gcb);
  hpslimits(gcb);
  if (hpsmetaopt(gcb->low) != 0) hpsdown();
  if (gcb->auditfile[0] != 0) {
    hpsaudit(gcb->auditfile, gcb->audittime, gcb->audit_pipe, &gcb->audit_pid, &gcb->audit_proc);
  }
  if (gcb->sqlauditfile[0] != 0) {
    hpsaudit(gcb->sqlauditfile, gcb->audittime, gcb->sqlaudit_pipe, &gcb->sqlaudit_pid, &gcb->sqlaudit_proc);
  }
  startproxy(gcb);
  // Only the first letter counts. This turns on the log lines for accepts that fail with EAGAIN or
  // EINTR.
  const char *v = std::getenv("VORNLOGBADCONNECT");
  if (v != nullptr && (v[0] == 'y' || v[0] == 'Y')) hps_verbose = 1;
  hslog("All ready for client connection\n");
  loop(gcb);
}
