// What generated code reaches by fixed names and fixed offsets: the missing-value table, the kernel handle
// cell and its per-thread object (arithmetic-exception handler push and pop, resume at a saved context), and
// the small helpers the text calls (hsrftrc, vzAL, qytRestoreStackWindows).
#pragma once

#include <cstdint>

// The missing-value table: a leading double, then one missing double per character code ('.' the ordinary
// missing value). Generated code declares a 1032-byte view of it that reaches entry '.'.
struct hs_missing_tbl_t {
  double dummy;
  double dbl_miss_tbl[256];
};
extern hs_missing_tbl_t missing_tbl;

// Exception codes handed to a pushed handler, and what the handler answers.
enum hs_cgexc_t : int32_t {
  HS_CGE_UNKNOWN = 0,
  HS_CGE_FLOATOVERFLOW = 1,
  HS_CGE_FLOATDIVIDEBYZERO = 2,
  HS_CGE_FLOATEXCEPTION = 3,
  HS_CGE_INTOVERFLOW = 4,
  HS_CGE_INTDIVIDEBYZERO = 5,
  HS_CGE_ACCESSVIOLATION = 6,
  HS_CGE_DOMAIN = 10,
  HS_CGE_NAN = 11,
};
constexpr int32_t HS_CGH_RESETCONTEXT = 2;

// A handler: (thread object, its context, exception code) -> a handler status.
using hs_cghandler_t = int32_t (*)(void *thread, void *context, int32_t exception);

// The per-thread object the kernel handle gives out (through its operation at byte 88). Its operations lie at
// fixed offsets: pop at 80, push at 88, resume at a saved context at 96.
struct hs_cgthread_t {
  unsigned char state[80];  // the saved floating-point environment and the pushed handler
  uint32_t (*pop)(hs_cgthread_t *thread, void *token);
  void *(*push)(hs_cgthread_t *thread, hs_cghandler_t handler, void *context, void *limit);
  void (*resume)(hs_cgthread_t *thread, void *contextbuf);
};
static_assert(__builtin_offsetof(hs_cgthread_t, pop) == 80 && __builtin_offsetof(hs_cgthread_t, push) == 88,
              "thread object operations at fixed offsets");

// The record the kernel handle cell points at: the thread-handle operation at byte 88.
struct hs_cgkernel_t {
  unsigned char reserved[88];
  hs_cgthread_t *(*getthread)(hs_cgkernel_t *kernel);
};
static_assert(__builtin_offsetof(hs_cgkernel_t, getthread) == 88, "thread-handle operation at byte 88");

// The cell holding the kernel handle (set at load).
extern void *qvKernelHandle;

// The calling thread's object.
hs_cgthread_t *hscgthread(void);
// Restores the calling thread's floating-point state and drops its handler when one is pushed (a call of
// generated code that left without its own pop): the end of a run of generated calls.
void hscgpopall(void);
// Drops the handler a call of generated code left pushed; the traps stay on for the next call of the run.
void hscgleave(void);

// Widens a numeric stored in its leading `length` (1 to 8) bytes into *out, the missing low-order bytes zero.
int hsrftrc(char *stored, int length, double *out);
// Non-zero when each of the `length` bytes of buf equals c (a length of 0 gives non-zero).
int vzAL(unsigned char c, char *buf, long long length);
// Called by generated code right after a resume at a saved context: clears the floating-point flags, puts
// the traps back on while a handler is pushed, and unblocks SIGFPE for the calling thread.
void qytRestoreStackWindows(void);

// The fatal-condition routine for a fault generated code cannot turn into a value (the data server sets its
// own at start; by default the process ends with a message). hscgfatal hands it the code.
void hscgsetfatal(void (*fn)(int code));
void hscgfatal(int code);
