// The supervisor's logger and audit filters, its shutdown, signals, exception handler and the clean-up of
// a dying login thread. The shutdown signals are taken by a signalfd in the select loop (and in the start-up
// waits), so the shutdown steps never run inside a signal handler.
#include "hpslog.h"

#include "hpsspawn.h"

#include <malloc.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "hpsock.h"
#include "hslog.h"
#include "hsshm.h"
#include "pwdb.h"

long hpsenvnum(const char *name, long dflt, long most) {
  const char *v = std::getenv(name);
  if (v == nullptr || *v < '0' || *v > '9') return dflt;
  char *end = nullptr;
  errno = 0;
  const long n = std::strtol(v, &end, 10);
  if (errno != 0 || *end != '\0' || n > most) return dflt;
  return n;
}

const int hps_loggerpause = static_cast<int>(hpsenvnum("VORN_LOGGER_PAUSE", 10, 3600));
const int hps_auditpause = static_cast<int>(hpsenvnum("VORN_AUDIT_PAUSE", 10, 3600));
const int hps_endpause = static_cast<int>(hpsenvnum("VORN_END_PAUSE", 2, 3600));

std::string hpsshown(const char *text) {
  std::string s;
  if (text == nullptr) return s;
  static const char hex[] = "0123456789abcdef";
  for (const char *p = text; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7F) {
      s += ' ';
    } else if (c >= 0x80) {
      // Bytes of no character set the log is read in, escaped. A backslash stays itself: names of the
      // DOMAIN\user form carry one.
      s += "\\x";
      s += hex[c >> 4];
      s += hex[c & 15];
    } else {
      s += static_cast<char>(c);
    }
  }
  return s;
}

std::string hpsprogpath(const char *name) {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = 0;
    char *slash = std::strrchr(self, '/');
    if (slash != nullptr) {
      std::string p(self, static_cast<size_t>(slash - self + 1));
      p += name;
      if (access(p.c_str(), X_OK) == 0) return p;
    }
  }
  return name;
}

void hpsnap(int seconds) {
  timespec end{};
  clock_gettime(CLOCK_MONOTONIC, &end);
  end.tv_sec += seconds;
  for (;;) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t left = (end.tv_sec - now.tv_sec) * 1000 + (end.tv_nsec - now.tv_nsec) / 1000000;
    if (left <= 0) return;
    int sfd = hps_gcb != nullptr ? hps_gcb->sigfd : -1;
    pollfd p{sfd, POLLIN, 0};
    int r = poll(&p, sfd >= 0 ? 1 : 0, static_cast<int>(left));
    if (r > 0 && (p.revents & POLLIN)) {
      signalfd_siginfo si{};
      if (read(sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) sig_quitterm(static_cast<int>(si.ssi_signo));
    }
  }
}

namespace {

[[noreturn]] void dieflush(int code) {
  std::fflush(stdout);
  _exit(code);
}

}  // namespace

void hpslogger(hps_gcb_t *gcb, int32_t loggerport) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = hpbindaddr();
  a.sin_port = htons(static_cast<uint16_t>(loggerport));
  if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    std::fflush(stdout);
    if (s >= 0) close(s);
    hslog("LOGGER client socket bind() failed\n");
    dieflush(1);
  }
  socklen_t len = sizeof a;
  if (getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    hslog("getsockname(1) failed\n");
    dieflush(1);
  }
  gcb->logger_port = ntohs(a.sin_port);
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    hslog("Unable to create pipe(1) to filter\n");
    dieflush(1);
  }
  std::string path = hpsprogpath("vornlog");
  std::string port = std::to_string(gcb->logger_port);
  // Each value is its own argument: an empty -logfile or -logtime is an empty word.
  const char *argv[] = {path.c_str(), port.c_str(), gcb->logfile, gcb->logtime, nullptr};
  qv_elshandle_t h[] = {{"read_pipe_for_logger", p[0]}, {"write_pipe_for_logger", p[1]}, {"ls_socket", s}};
  qv_elslaunch_t r{path.c_str(), argv, h, 3, nullptr, 0, 0};
  if (hslaunch(&r, &gcb->logger_proc) != 0) {
    hslog("Unable to launch logger process\n");
    dieflush(0);
  }
  gcb->logger_pid = hsprocpid(gcb->logger_proc);
  close(s);
  close(p[0]);
  std::fflush(stdout);
  dup2(p[1], 1);  // from here on every log line goes into the logger's pipe
  close(p[1]);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  hpsnap(hps_loggerpause);
  gcb->main_thread = hsthrid();
  hsbanner("Data Server");
  hs_sysinfo_t si;
  hssysinfo(&si);
  hslog("VORNLOG process with PID=%d created\n", static_cast<int>(gcb->logger_pid));
  std::fflush(stdout);
}

void hpsaudit(const char *file, const char *audittime, int pipefd[2], int64_t *pid, qv_proc_t **proc) {
  if (pipe2(pipefd, O_CLOEXEC) != 0) {
    hslog("Unable to create pipe(1) to filter");
    dieflush(1);
  }
  std::string path = hpsprogpath("vornaud");
  const char *argv[] = {path.c_str(), file, audittime, nullptr};
  qv_elshandle_t h[] = {
      {"read_pipe_for_audit_filter", pipefd[0]}, {"write_pipe_for_audit_filter", pipefd[1]}, {"where_stdout_should_go", 1}};
  qv_elslaunch_t r{path.c_str(), argv, h, 3, nullptr, 0, 0};
  if (hslaunch(&r, proc) != 0) {
    hslog("Unable to launch audit filter process\n");
    dieflush(0);
  }
  *pid = hsprocpid(*proc);
  close(pipefd[0]);
  pipefd[0] = -1;
  static const char started[] = "AUDITING started .....";
  for (int attempt = 1;; attempt++) {
    hpsnap(hps_auditpause);
    ssize_t w = write(pipefd[1], started, 22);
    if (w == 22) break;
    if (attempt == 10) {
      hslog("Error writing to Audit process");
      dieflush(1);
    }
  }
  hslog("VORNAUD process with PID=%d created\n", static_cast<int>(*pid));
  std::fflush(stdout);
}

void hpsrellevels(hps_gcb_t *gcb) {
  for (int i = 0; i < HPS_LEVELS; i++) {
    int h = gcb->levels[i];
    if (h == -1 || (i > 0 && h == gcb->levels[0])) continue;
    hsshmdt(h, 1);
  }
}

void hpsshut(void) {
  hps_shutting.store(1);
  hps_gcb_t *gcb = hps_gcb;
  if (gcb == nullptr) return;
  hpslock(gcb);
  if (hselsloaded()) {
    struct {
      qv_proc_t **proc;
      int64_t *pid;
    } outside[] = {{&gcb->logger_proc, &gcb->logger_pid}, {&gcb->audit_proc, &gcb->audit_pid},
                   {&gcb->sqlaudit_proc, &gcb->sqlaudit_pid}};
    for (auto &o : outside) {
      if (*o.proc == nullptr) continue;
      hsprocstop(*o.proc);
      hsprocfree(*o.proc);
      *o.proc = nullptr;
      *o.pid = 0;
    }
    for (ZORCONN *c = gcb->children; c != nullptr; c = c->next) {
      if (c->proc == nullptr) continue;
      hsprocstop(c->proc);
      hsprocfree(c->proc);
      c->proc = nullptr;
    }
  }
  hpsrellevels(gcb);
  hpsunlock(gcb);
}

void sig_quitterm(int signo) {
  hslog("sig_quitterm signal handler, signal=%d\n", signo);
  sleep(static_cast<unsigned>(hps_endpause));
  if (hps_gcb != nullptr) hpsshut();
  dieflush(1);
}

void hpsexit(int) {
  static const char text[] = "VORNSRV- In main exit handler handling signal\n";
  (void)!write(1, text, sizeof text - 1);
  hps_gcb_t *gcb = hps_gcb;
  if (gcb != nullptr) {
    if (gcb->pwdb != nullptr) pwclose(gcb->pwdb);
    hpsrellevels(gcb);
  }
  dieflush(1);
}

void hpsthrclean(void) {
  hps_gcb_t *gcb = hps_gcb;
  if (gcb != nullptr && gcb->lock_owner.load() == hsthrid()) hpsunlock(gcb);
  if (hps_key_clean != nullptr) hskeyset(hps_key_clean, nullptr);
  void *v = nullptr;
  if (hps_key_buf != nullptr && hskeyget(hps_key_buf, &v) == 0 && v != nullptr) {
    // The login buffer held a request with its password: wiped before it goes back.
    explicit_bzero(v, malloc_usable_size(v));
    std::free(v);
    hskeyset(hps_key_buf, nullptr);
  }
  v = nullptr;
  if (hps_key_conn != nullptr && hskeyget(hps_key_conn, &v) == 0 && v != nullptr) {
    hpsunreserve(static_cast<ZORCONN *>(v));
    hpsconnfree(static_cast<ZORCONN *>(v));
    hskeyset(hps_key_conn, nullptr);
  }
}
