// Values and objects bound into generated code: the missing-value table, the kernel handle and its thread
// objects, whose handler push turns on the divide-by-zero and overflow traps for the calling thread and
// whose SIGFPE handling hands the fault to the pushed handler, and the helpers the text calls.
//
// On x86-64 writing the SSE control word costs more than a small generated call, so the pop leaves the
// traps on and the next push finds them on: the word is written once per run of calls, and put back by
// hscgpopall when the run ends. A divide-by-zero or overflow trapped meanwhile outside generated code (no
// handler pushed) puts the caller's word back in the faulting context and returns, so the instruction runs
// again untrapped and gives the value it always gave.
#include "hscgtrap.h"

#include <cfenv>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <pthread.h>
#include <ucontext.h>

#include "hsutil.h"

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace {

struct tstate_t {
  fenv_t saved;  // the thread's environment before the first push
  unsigned int csr;  // x86-64: the SSE control and status word before the first push
  hs_cghandler_t handler;
  void *context;
  int pushed;
  int armed;  // x86-64: the traps a push turned on are still on (a pop leaves them)
};
static_assert(sizeof(tstate_t) <= 80, "thread state fits its slot");

struct sigaction g_prev {};

#if defined(__x86_64__)
constexpr unsigned int kFlags = 0x3fu;                        // the exception flags, bits 0 to 5
constexpr unsigned int kTraps = (1u << 9) | (1u << 10);       // the divide-by-zero and overflow masks
#endif

tstate_t *stateof(hs_cgthread_t *t) { return reinterpret_cast<tstate_t *>(t->state); }

int codeof(int si_code) {
  switch (si_code) {
    case FPE_FLTOVF: return HS_CGE_FLOATOVERFLOW;
    case FPE_FLTDIV: return HS_CGE_FLOATDIVIDEBYZERO;
    case FPE_INTOVF: return HS_CGE_INTOVERFLOW;
    case FPE_INTDIV: return HS_CGE_INTDIVIDEBYZERO;
    case FPE_FLTINV: return HS_CGE_NAN;
    default: return HS_CGE_FLOATEXCEPTION;
  }
}

void onfpe(int signo, siginfo_t *info, void *uctx);

// The thread's handler takes the fault; without one the fault goes where it went before.
void onfpe(int signo, siginfo_t *info, void *uctx) {
  hs_cgthread_t *t = hscgthread();
  tstate_t *s = stateof(t);
#if defined(__x86_64__)
  // The traps a pop left on caught arithmetic outside generated code: it runs again with the caller's word.
  // Only a trap the caller's own word masks is taken back, so the instruction cannot trap again.
  const int code = info != nullptr ? info->si_code : 0;
  const unsigned int mask = code == FPE_FLTDIV ? 1u << 9 : code == FPE_FLTOVF ? 1u << 10 : 0u;
  if (s->pushed == 0 && s->armed != 0 && mask != 0 && (s->csr & mask) != 0 && uctx != nullptr) {
    auto *uc = static_cast<ucontext_t *>(uctx);
    if (uc->uc_mcontext.fpregs != nullptr && (uc->uc_mcontext.fpregs->mxcsr & mask) == 0) {
      uc->uc_mcontext.fpregs->mxcsr = (uc->uc_mcontext.fpregs->mxcsr & ~kTraps) | (s->csr & kTraps);
      s->armed = 0;
      return;
    }
  }
#endif
  if (s->pushed != 0 && s->handler != nullptr) {
    s->handler(t, s->context, codeof(info != nullptr ? info->si_code : 0));
    // A handler that resumes does not come back; one that returns leaves the fault to the previous owner.
  }
  if ((g_prev.sa_flags & SA_SIGINFO) != 0 && g_prev.sa_sigaction != nullptr) {
    g_prev.sa_sigaction(signo, info, uctx);
    return;
  }
  if (g_prev.sa_handler != SIG_DFL && g_prev.sa_handler != SIG_IGN && g_prev.sa_handler != nullptr) {
    g_prev.sa_handler(signo);
    return;
  }
  signal(SIGFPE, SIG_DFL);
  raise(SIGFPE);
}

void install() {
  struct sigaction sa {};
  sa.sa_sigaction = onfpe;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGFPE, &sa, &g_prev);
}

// Drops the pushed handler. On x86-64 the traps stay on for the next push (see above).
uint32_t pop(hs_cgthread_t *t, void *) {
  tstate_t *s = stateof(t);
  if (s->pushed == 0) return 0;
  s->pushed = 0;
  s->handler = nullptr;
  s->context = nullptr;
#if !defined(__x86_64__)
  fesetenv(&s->saved);
#endif
  return 0;
}

// Puts the caller's floating-point state back: the traps a pop left on go off.
void restore(tstate_t *s) {
#if defined(__x86_64__)
  if (s->armed == 0) return;
  // Doubles are computed in SSE registers: its control word is the thread's floating-point state. The two
  // trap masks and the flags are the saved ones; other control bits (rounding) stay as the caller set them.
  const unsigned int cur = _mm_getcsr();
  _mm_setcsr((cur & ~(kFlags | kTraps)) | (s->csr & (kFlags | kTraps)));
  s->armed = 0;
#else
  (void)s;
#endif
}

// A push replaces a handler the thread left pushed: the environment saved by the first push stays the one
// the pop restores.
void *push(hs_cgthread_t *t, hs_cghandler_t handler, void *context, void *) {
  // The SIGFPE handler is installed once, by the first push of the process. A function-local static is
  // checked inline, so a push makes no library call.
  static const bool installed = (install(), true);
  (void)installed;
  tstate_t *s = stateof(t);
#if defined(__x86_64__)
  // Reading the word is cheap; only a word without the traps on is saved and written. With them still on,
  // the caller's other control bits (a rounding mode set between calls) are taken into the saved word.
  const unsigned int cur = _mm_getcsr();
  const bool on = s->armed != 0 && (cur & kTraps) == 0;
  if (s->pushed == 0) s->csr = on ? (cur & ~(kFlags | kTraps)) | (s->csr & (kFlags | kTraps)) : cur;
#else
  if (s->pushed == 0) fegetenv(&s->saved);
#endif
  s->handler = handler;
  s->context = context;
  s->pushed = 1;
#if defined(__x86_64__)
  // Flags cleared (bits 0 to 5), divide-by-zero (bit 9) and overflow (bit 10) unmasked.
  if (!on) {
    _mm_setcsr(s->csr & ~(kFlags | kTraps));
    s->armed = 1;
  }
#else
  feclearexcept(FE_ALL_EXCEPT);
  feenableexcept(FE_DIVBYZERO | FE_OVERFLOW);
#endif
  return s;
}

void resume(hs_cgthread_t *, void *contextbuf) { longjmp(*static_cast<jmp_buf *>(contextbuf), 1); }

thread_local hs_cgthread_t t_thread{{}, pop, push, resume};

hs_cgthread_t *getthread(hs_cgkernel_t *) { return &t_thread; }

hs_cgkernel_t g_kernel{{}, getthread};

hs_missing_tbl_t makemissing() {
  hs_missing_tbl_t t{};
  t.dummy = 0;
  for (int c = 0; c < 256; ++c) t.dbl_miss_tbl[c] = hsmissval(static_cast<char>(c));
  return t;
}

}  // namespace

hs_missing_tbl_t missing_tbl = makemissing();
void *qvKernelHandle = &g_kernel;

hs_cgthread_t *hscgthread(void) { return &t_thread; }

namespace {
std::atomic<void (*)(int)> g_fatal{nullptr};
}  // namespace

void hscgsetfatal(void (*fn)(int code)) { g_fatal.store(fn); }

void hscgfatal(int code) {
  if (void (*fn)(int) = g_fatal.load()) fn(code);
  char text[80];
  int n = std::snprintf(text, sizeof text, "fatal condition %d in generated code\n", code);
  ssize_t w = write(STDERR_FILENO, text, n > 0 ? static_cast<size_t>(n) : 0);
  (void)w;
  abort();
}

void hscgpopall(void) {
  tstate_t *s = stateof(&t_thread);
  pop(&t_thread, nullptr);
  restore(s);
}

void hscgleave(void) { pop(&t_thread, nullptr); }

int hsrftrc(char *stored, int length, double *out) {
  if (length >= 8) {
    std::memcpy(out, stored, 8);
    return 0;
  }
  unsigned char b[8] = {};
  if (length > 0) std::memcpy(b + (8 - length), stored, static_cast<size_t>(length));
  std::memcpy(out, b, 8);
  return 0;
}

int vzAL(unsigned char c, char *buf, long long length) {
  for (long long i = 0; i < length; ++i)
    if (static_cast<unsigned char>(buf[i]) != c) return 0;
  return 1;
}

void qytRestoreStackWindows(void) {
  // The fault's signal handler started from the default floating-point state, which masks every trap, and
  // the resume kept it: with a handler still pushed the traps go back on, or a later division of the same
  // call would give an infinity instead of trapping.
  tstate_t *s = stateof(&t_thread);
#if defined(__x86_64__)
  if (s->pushed != 0) {
    _mm_setcsr(s->csr & ~(kFlags | kTraps));
    s->armed = 1;
  }
#else
  if (s->pushed != 0) feenableexcept(FE_DIVBYZERO | FE_OVERFLOW);
#endif
  feclearexcept(FE_ALL_EXCEPT);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGFPE);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}
