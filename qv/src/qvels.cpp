// Extension "qvels": the launch service on posix_spawn (see qvels.h for the handle rule).
#include "qvels.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "qvmkint.h"

// The C library's environment itself (this module keeps a copy named environ for its code generator).
extern "C" char **__environ;

namespace {

struct proc : qv_proc_t {
  pid_t pid = -1;
  int out = -1;  // read end of the captured output, -1 without capture
  bool reaped = false;
  bool group = false;  // the child leads its own process group (QVELS_GROUP)
  int status = 0;
  std::mutex m;
};

int decode(int ws) { return WIFEXITED(ws) ? WEXITSTATUS(ws) : WIFSIGNALED(ws) ? 128 + WTERMSIG(ws) : 1; }

int64_t ppid(qv_proc_t *p) { return static_cast<proc *>(p)->pid; }

qv_rc_t pread_(qv_proc_t *pp, void *buffer, size_t n, size_t *got) {
  auto *p = static_cast<proc *>(pp);
  if (got != nullptr) *got = 0;
  if (p->out < 0) return QV_E_UNSUPPORTED;
  for (;;) {
    ssize_t r = read(p->out, buffer, n);
    if (r >= 0) {
      if (got != nullptr) *got = static_cast<size_t>(r);
      return QV_OK;
    }
    if (errno != EINTR) return QV_E_FAILED;
  }
}

// Reaps the child when it has ended (blocking when asked); the caller holds the object's mutex.
qv_rc_t reap(proc *p, bool block) {
  if (p->reaped) return QV_OK;
  for (;;) {
    int ws = 0;
    pid_t r = waitpid(p->pid, &ws, block ? 0 : WNOHANG);
    if (r == p->pid) {
      p->reaped = true;
      p->status = decode(ws);
      return QV_OK;
    }
    if (r == 0) return QV_E_TIMEOUT;
    if (errno == EINTR) continue;
    // Not our child any more (reaped elsewhere): nothing left to wait for.
    p->reaped = true;
    p->status = -1;
    return QV_OK;
  }
}

qv_rc_t pwait(qv_proc_t *pp, int64_t timeout_ms, int *status) {
  auto *p = static_cast<proc *>(pp);
  std::lock_guard<std::mutex> g(p->m);
  qv_rc_t rc;
  if (timeout_ms < 0) {
    rc = reap(p, true);
  } else {
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
      rc = reap(p, false);
      if (rc != QV_E_TIMEOUT) break;
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      int64_t spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
      if (spent >= timeout_ms) break;
      timespec step{0, 5 * 1000 * 1000};
      nanosleep(&step, nullptr);
    }
  }
  if (rc == QV_OK && status != nullptr) *status = p->status;
  return rc;
}

qv_rc_t pstop(qv_proc_t *pp, int) {
  auto *p = static_cast<proc *>(pp);
  std::lock_guard<std::mutex> g(p->m);
  // The group's id stays taken while any member lives, so the signal reaches only what the child left;
  // once the group is empty it finds nothing (ESRCH).
  if (p->group) kill(-p->pid, SIGKILL);
  if (p->reaped) return QV_OK;
  if (reap(p, false) == QV_OK) return QV_OK;
  kill(p->pid, SIGKILL);
  return reap(p, true);
}

qv_rc_t prelease(qv_proc_t *pp) {
  auto *p = static_cast<proc *>(pp);
  {
    std::lock_guard<std::mutex> g(p->m);
    if (p->out >= 0) close(p->out);
    p->out = -1;
    reap(p, false);
  }
  delete p;
  return QV_OK;
}

const qv_proc_ops procops = {ppid, pread_, pwait, pstop, prelease};

bool goodname(const char *name) {
  if (name == nullptr || *name == 0) return false;
  for (const char *c = name; *c; ++c) {
    if (*c == '=' || *c == ',') return false;
  }
  return true;
}

// Whether an environment entry "NAME=value" names `name`.
bool names(const char *entry, const char *name) {
  size_t n = std::strlen(name);
  return std::strncmp(entry, name, n) == 0 && entry[n] == '=';
}

qv_rc_t launch(qv_ext_t *, const qv_elslaunch_t *r, qv_proc_t **out) {
  if (out == nullptr) return QV_E_INVALID;
  *out = nullptr;
  if (r == nullptr || r->path == nullptr || r->argv == nullptr || r->argv[0] == nullptr || r->nhandles < 0 ||
      r->nhandles > QVELS_MAXHANDLES || r->nenv < 0 || (r->nhandles > 0 && r->handles == nullptr) ||
      (r->nenv > 0 && r->env == nullptr)) {
    return QV_E_INVALID;
  }
  const int n = r->nhandles;
  for (int i = 0; i < n; i++) {
    if (!goodname(r->handles[i].name) || r->handles[i].fd < 0) return QV_E_INVALID;
  }
  for (int i = 0; i < r->nenv; i++) {
    if (!goodname(r->env[i].name) || r->env[i].value == nullptr) return QV_E_INVALID;
  }

  // The environment: the process's own, less the names added here and any inherited handle list.
  std::string handles = "QV_HANDLES=";
  for (int i = 0; i < n; i++) {
    if (i > 0) handles += ",";
    handles += r->handles[i].name;
    handles += "=" + std::to_string(3 + i);
  }
  std::vector<std::string> added;
  for (int i = 0; i < r->nenv; i++) added.push_back(std::string(r->env[i].name) + "=" + r->env[i].value);
  std::vector<char *> envp;
  for (char **e = __environ; e != nullptr && *e != nullptr; ++e) {
    bool drop = names(*e, "QV_HANDLES");
    for (int i = 0; i < r->nenv && !drop; i++) drop = names(*e, r->env[i].name);
    if (!drop) envp.push_back(*e);
  }
  for (auto &a : added) envp.push_back(a.data());
  if (n > 0) envp.push_back(handles.data());
  envp.push_back(nullptr);

  // Each handle is first copied to a descriptor above the targets 3 .. 3+n-1 (close-on-exec), so that
  // moving one into place never overwrites another's source; the child then closes everything above them.
  std::vector<int> temps;
  auto closetemps = [&temps] {
    for (int t : temps) close(t);
  };
  for (int i = 0; i < n; i++) {
    int t = fcntl(r->handles[i].fd, F_DUPFD_CLOEXEC, 3 + n);
    if (t < 0) {
      closetemps();
      return QV_E_INVALID;
    }
    temps.push_back(t);
  }
  int pipefd[2] = {-1, -1};
  if ((r->flags & QVELS_CAPTURE) && pipe2(pipefd, O_CLOEXEC) != 0) {
    closetemps();
    return QV_E_FAILED;
  }

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t at;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&at);
  if (pipefd[1] >= 0) {
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    if (r->flags & QVELS_CAPERR) posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  }
  for (int i = 0; i < n; i++) posix_spawn_file_actions_adddup2(&fa, temps[i], 3 + i);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3 + n);
  // The child starts with no blocked signal and every handler at its default, whatever the parent uses.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&at, &none);
  posix_spawnattr_setsigdefault(&at, &all);
  short spawnflags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (r->flags & QVELS_GROUP) {
    posix_spawnattr_setpgroup(&at, 0);
    spawnflags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&at, spawnflags);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, r->path, &fa, &at, const_cast<char *const *>(r->argv), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  closetemps();
  if (pipefd[1] >= 0) close(pipefd[1]);
  if (rc != 0) {
    if (pipefd[0] >= 0) close(pipefd[0]);
    errno = rc;
    return QV_E_FAILED;
  }
  auto *p = new (std::nothrow) proc;
  if (p == nullptr) {
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (pipefd[0] >= 0) close(pipefd[0]);
    return QV_E_NOMEM;
  }
  p->ops = &procops;
  p->pid = pid;
  p->group = (r->flags & QVELS_GROUP) != 0;
  p->out = pipefd[0];
  *out = p;
  return QV_OK;
}

qv_rc_t round(qv_ext_t *) { return QV_OK; }

qv_rc_t handle(qv_ext_t *, const char *name, int *fd) {
  if (fd != nullptr) *fd = -1;
  if (name == nullptr || fd == nullptr) return QV_E_INVALID;
  const char *list = std::getenv("QV_HANDLES");
  size_t nl = std::strlen(name);
  for (const char *p = list; p != nullptr && *p != 0;) {
    const char *end = std::strchr(p, ',');
    size_t len = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
    if (len > nl && std::strncmp(p, name, nl) == 0 && p[nl] == '=') {
      char *stop = nullptr;
      long v = std::strtol(p + nl + 1, &stop, 10);
      if (stop == p + len && v >= 3 && v < 1 << 20 && fcntl(static_cast<int>(v), F_GETFD) >= 0) {
        *fd = static_cast<int>(v);
        return QV_OK;
      }
      return QV_E_NOTFOUND;
    }
    p = end != nullptr ? end + 1 : nullptr;
  }
  return QV_E_NOTFOUND;
}

const qv_els_ops elsops = {launch, round, handle};

qv_rc_t make(qvroot *root, qv_pool_t *, qv_ext_t **out) { return qvextplain(root, "qvels", &elsops, out); }

}  // namespace

QV_EXTENSION("qvels", make);
