// Faults and stack walks: SIGSEGV, SIGBUS, SIGFPE and SIGILL are caught on the task's alternate stack and
// handed, as an exception kind, to the faulting task's handler (or the process's default hook); the handler
// reports the fault and either ends the process or has the kernel unwind to the task's capture point.
#include <dlfcn.h>
#include <execinfo.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "qvmkint.h"

namespace {

std::atomic<qv_exc_fn> g_hook{nullptr};
std::atomic<void *> g_hookctx{nullptr};

int kindof(int signo, int code) {
  switch (signo) {
    case SIGFPE:
      switch (code) {
        case FPE_INTDIV: return QV_EXC_INTDIV;
        case FPE_INTOVF: return QV_EXC_INTOVF;
        case FPE_FLTDIV: return QV_EXC_FLTDIV;
        case FPE_FLTOVF: return QV_EXC_FLTOVF;
        case FPE_FLTINV: return QV_EXC_FLTNAN;
        default: return QV_EXC_FLT;
      }
    case SIGILL: return QV_EXC_ILLEGAL;
    case SIGSEGV:
    case SIGBUS: return QV_EXC_ACCESS;
    default: return 0;
  }
}

void say(const char *text) {
  ssize_t r = write(STDERR_FILENO, text, std::strlen(text));
  (void)r;
}

void onfault(int signo, siginfo_t *info, void *uctx) {
  int kind = kindof(signo, info != nullptr ? info->si_code : 0);
  qvtask *task = qvcurtask();
  if (task != nullptr) task->excstat = static_cast<qv_rc_t>(0x803FC100 + kind);
  qv_exc_fn fn = nullptr;
  void *ctx = nullptr;
  if (task != nullptr && task->handler != nullptr) {
    fn = task->handler;
    ctx = task->hcontext;
  } else {
    fn = g_hook.load();
    ctx = g_hookctx.load();
  }
  if (fn != nullptr) {
    int r = fn(ctx, kind, signo, uctx);
    if (r == QV_EXC_UNWIND && task != nullptr && task->capture != nullptr) {
      sigjmp_buf *jb = task->capture;
      task->capture = nullptr;
      siglongjmp(*jb, 1);
    }
  } else {
    char text[64];
    std::snprintf(text, sizeof text, "qvmk: unhandled fault, signal %d\n", signo);
    say(text);
  }
  fflush(stdout);
  _exit(1);
}

}  // namespace

void qvfaultinit() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The first stack walk loads the unwinder; do it now rather than inside a signal handler.
    void *frames[4];
    backtrace(frames, 4);
    struct sigaction sa {};
    sa.sa_sigaction = onfault;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigaction(s, &sa, nullptr);
  });
}

void qvsetfaulthook(qv_exc_fn fn, void *context) {
  g_hookctx.store(context);
  g_hook.store(fn);
}

qv_rc_t qvstackwalk(const void *ucontext, qv_frame_fn fn, void *context) {
  if (fn == nullptr) return QV_E_INVALID;
  void *frames[128];
  int n = backtrace(frames, 128);
  int first = 1;  // this routine
  if (ucontext != nullptr) {
    // Start at the faulting instruction: the frames above it are the signal handler's.
    auto pc = reinterpret_cast<void *>(static_cast<const ucontext_t *>(ucontext)->uc_mcontext.gregs[REG_RIP]);
    for (int i = 0; i < n; i++) {
      if (frames[i] == pc) {
        first = i;
        break;
      }
    }
  }
  for (int i = first; i < n; i++) {
    char text[512];
    Dl_info di{};
    int len;
    if (dladdr(frames[i], &di) != 0 && di.dli_fname != nullptr) {
      const char *mod = std::strrchr(di.dli_fname, '/');
      mod = mod != nullptr ? mod + 1 : di.dli_fname;
      if (di.dli_sname != nullptr) {
        len = std::snprintf(text, sizeof text, "%s(%s+0x%lx) [%p]", mod, di.dli_sname,
                            static_cast<unsigned long>(static_cast<char *>(frames[i]) - static_cast<char *>(di.dli_saddr)),
                            frames[i]);
      } else {
        len = std::snprintf(text, sizeof text, "%s(+0x%lx) [%p]", mod,
                            static_cast<unsigned long>(static_cast<char *>(frames[i]) - static_cast<char *>(di.dli_fbase)),
                            frames[i]);
      }
    } else {
      len = std::snprintf(text, sizeof text, "[%p]", frames[i]);
    }
    if (len < 0) continue;
    if (static_cast<size_t>(len) >= sizeof text) len = sizeof text - 1;
    if (fn(context, text, static_cast<size_t>(len)) != 0) break;
  }
  return QV_OK;
}
