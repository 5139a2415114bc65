// The gateway's and the name server's shared start-up pieces: command-line parsing, the shutdown signals
// taken on a thread of their own, the quit routine, and the outside logger's launch and stop.
#include "snetopts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hsels.h"
#include "hslog.h"

namespace {

// The option a word names: the word without its optional '-' begins with the option's name.
bool names(const char *word, const char *option) {
  if (*word == '-') ++word;
  return std::strncmp(word, option, std::strlen(option)) == 0;
}

std::atomic<snet_logger_t *> g_quitlogger{nullptr};

struct sigwaiter {
  void (*action)(int);
  sigset_t set;
};

void *sigthread(void *arg) {
  auto *w = static_cast<sigwaiter *>(arg);
  for (;;) {
    int signo = 0;
    if (sigwait(&w->set, &signo) == 0) w->action(signo);
  }
  return nullptr;
}

// The directory of the running program followed by `name`, when such a program is there; else the name.
std::string besideme(const char *name) {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = 0;
    if (char *slash = std::strrchr(self, '/'); slash != nullptr) {
      std::string p(self, static_cast<size_t>(slash - self + 1));
      p += name;
      if (access(p.c_str(), X_OK) == 0) return p;
    }
  }
  return name;
}

}  // namespace

int snetopts(int count, char *const *words, snet_opts_t *out, bool operport) {
  *out = snet_opts_t{};
  for (int i = 0; i < count; i++) {
    const char *w = words[i];
    if (std::strcmp(w, "-") == 0) continue;
    const bool last = i + 1 >= count;
    if (names(w, "listenport")) {
      if (last) return 1;
      out->port = static_cast<int32_t>(static_cast<uint16_t>(std::strtol(words[++i], nullptr, 10)));
      out->haveport = true;
    } else if (names(w, "logfile")) {
      if (last) return 1;
      out->logfile = words[++i];
    } else if (names(w, "logtime")) {
      if (last) return 1;
      out->logtime = words[++i];
      out->havelogtime = true;
    } else if (operport && names(w, "operport")) {
      if (last) return 1;
      ++i;
    } else if (names(w, "debug")) {
      // accepted; changes nothing
    } else {
      return 1;
    }
  }
  return 0;
}

int snetlogger(const snet_opts_t &opts, snet_logger_t *logger, int waitsec) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    hslog("LOGGER client socket bind() failed\n");
    std::fflush(stdout);
    if (s >= 0) close(s);
    return 1;
  }
  socklen_t len = sizeof a;
  if (getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    hslog("getsockname(1) failed\n");
    close(s);
    return 1;
  }
  logger->port = ntohs(a.sin_port);
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    hslog("Unable to create pipe(1) to filter\n");
    close(s);
    return 1;
  }
  if (hselsload() != 0) {
    hslog("Unable to load Launch Services\n");
    return 1;
  }
  const std::string path = besideme("vornlog");
  const std::string port = std::to_string(logger->port);
  const char *file = opts.logfile.empty() ? "NULL" : opts.logfile.c_str();
  const char *time = opts.havelogtime && !opts.logtime.empty() ? opts.logtime.c_str() : "NULL";
  const char *argv[] = {path.c_str(), port.c_str(), file, time, nullptr};
  qv_elshandle_t h[] = {{"read_pipe_for_logger", p[0]}, {"write_pipe_for_logger", p[1]}, {"ls_socket", s}};
  qv_elslaunch_t r{path.c_str(), argv, h, 3, nullptr, 0, 0};
  if (hslaunch(&r, &logger->proc) != 0) {
    hslog("Unable to launch logger process\n");
    close(s);
    close(p[0]);
    close(p[1]);
    return 0;
  }
  logger->pid = hsprocpid(logger->proc);
  close(s);
  close(p[0]);
  std::fflush(stdout);
  dup2(p[1], 1);  // from here on every log line goes into the logger's pipe
  close(p[1]);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (waitsec > 0) {
    timespec t{waitsec, 0};
    while (nanosleep(&t, &t) != 0) {
    }
  }
  return -1;
}

void snetlogstop(snet_logger_t *logger) {
  if (logger == nullptr || logger->proc == nullptr || !hselsloaded()) return;
  // The logger's pipe closed on this side, the logger copies what it holds and ends by itself; only one
  // that does not is stopped.
  std::fflush(stdout);
  const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull >= 0) {
    dup2(devnull, 1);
    close(devnull);
  }
  int status = 0;
  hsprocwait(logger->proc, 5000, &status);
  hsprocstop(logger->proc);
  hsprocfree(logger->proc);
  logger->proc = nullptr;
  logger->pid = 0;
}

void snetsigset(void (*action)(int), int count, const int *signals) {
  static sigwaiter waiters[4];
  static std::atomic<int> used{0};
  const int slot = used.fetch_add(1);
  if (slot >= 4) {
    std::perror("sigaction failed");
    std::exit(1);
  }
  sigwaiter *w = &waiters[slot];
  w->action = action;
  sigemptyset(&w->set);
  for (int i = 0; i < count; i++) sigaddset(&w->set, signals[i]);
  pthread_t t;
  if (pthread_sigmask(SIG_BLOCK, &w->set, nullptr) != 0 || pthread_create(&t, nullptr, sigthread, w) != 0) {
    std::perror("sigaction failed");
    std::exit(1);
  }
  pthread_detach(t);
}

void snetsetquit(snet_logger_t *logger) { g_quitlogger.store(logger); }

namespace snet {

void sig_quitterm(int signo) {
  // The line goes first, so that it still reaches the logger.
  hslog("sig_quitterm signal handler, signal=%d\n", signo);
  std::fflush(stdout);
  snetlogstop(g_quitlogger.load());
  _exit(1);
}

}  // namespace snet
