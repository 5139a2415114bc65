// Threads, locks, shared/exclusive locks, condition variables, counting events and thread-local keys, all
// over the run-time kernel's objects. Each kernel object lives in a pointer-sized holder word owned by the
// caller; a null holder makes an operation fail with HS_RC_NOOBJECT (shared/exclusive locks: -1).
#pragma once

#include <cstdint>

#include "hsrc.h"
#include "qvkernel.h"

typedef void *hs_holder_t;  // a word that holds a kernel object, null when absent

// Locks.
hs_rc_t hsmutexinit(hs_holder_t *holder, void *reserved, const char *name);
hs_rc_t hslock(hs_holder_t *holder);
hs_rc_t hsunlock(hs_holder_t *holder);
hs_rc_t hslockdel(hs_holder_t *holder);

// Shared/exclusive locks.
hs_rc_t hsrwinit(hs_holder_t *holder, int flag, void *reserved);
hs_rc_t hsrwrdlock(hs_holder_t *holder);
hs_rc_t hsrwwrlock(hs_holder_t *holder);
hs_rc_t hsrwunlock(hs_holder_t *holder);
hs_rc_t hsrwdestroy(hs_holder_t *holder);

// Condition variables: a waiter list of kernel events guarded by the object's own lock.
struct hs_cond_t;
struct hs_condops_t {
  hs_rc_t (*wait)(hs_cond_t *cond, hs_holder_t *lock);
  hs_rc_t (*timedwait)(hs_cond_t *cond, hs_holder_t *lock, int64_t timeout_ms);  // 0 also after the time-out
  hs_rc_t (*signal)(hs_cond_t *cond);
  hs_rc_t (*broadcast)(hs_cond_t *cond);
  hs_rc_t (*noop)(hs_cond_t *cond);
  hs_rc_t (*destroy)(hs_cond_t *cond);
};
hs_rc_t hscondcr(hs_holder_t *holder, void *reserved, const char *name);
hs_rc_t hscondwait(hs_holder_t *holder, hs_holder_t *lock);  // the caller holds the lock
hs_rc_t hscondsig(hs_holder_t *holder);
// Destroys the condition; 0x803FC009 when threads were still waiting: they are woken and the condition
// stays in place (destroy it again once they are gone).
hs_rc_t hsconddestroy(hs_holder_t *holder);
// The object's operations (wait, timed wait, signal, broadcast, no-op, destroy); null for a null holder.
const hs_condops_t *hscondops(hs_holder_t *holder);

// Counting events.
struct hs_sema_t {
  int32_t count;
  hs_holder_t lock;
  hs_holder_t cond;
};
hs_rc_t hssemainit(hs_sema_t *sema, int32_t count, int flag, const char *name);
hs_rc_t hssemawait(hs_sema_t *sema);
hs_rc_t hssemapost(hs_sema_t *sema);
hs_rc_t hssemadel(hs_sema_t *sema);

// Threads.
typedef void *(*hs_thrfn_t)(void *argument);
constexpr unsigned HS_THR_DETACHED = 0x10;
// The routine may run on a kept thread of the pool (one that ran an earlier such routine and waits for the
// next): no thread start for routines that leave no thread_local state or key value behind for the next
// one. The thread record, the handle key and the exit callbacks are the start's own as for a new thread.
constexpr unsigned HS_THR_KEPT = 0x20;
// The start does not wait for the new thread (joinable threads only): a thread that cannot set itself up
// runs nothing and ends, and its joiner learns only that it ended. For a starter that starts many threads
// at once and finds out from their own results whether they ran.
constexpr unsigned HS_THR_NOWAIT = 0x40;
// The start waits until the routine itself reports its own set-up (hsthrstarted) rather than until the
// thread has started (joinable threads only): a starter whose routine sets itself up first waits for one
// hand-off instead of two. The routine must call hsthrstarted before anything else it does; a failure it
// reports becomes the start's status once the routine has returned, and the start frees the record.
constexpr unsigned HS_THR_ROUTINESTART = 0x80;
struct hs_thread_t;
// Starts routine(argument) on a pool thread. 0 with the record in *thread_out (null for a detached thread,
// which cannot be joined and frees itself), otherwise the start status and null.
hs_rc_t hsthrcreate(void *reserved1, void *reserved2, hs_thrfn_t routine, void *argument, unsigned flags,
                    hs_thread_t **thread_out);
// Ends the wait of the calling thread's start (HS_THR_ROUTINESTART) with `status`: 0, and the start returns the
// thread; otherwise the routine must return at once, and the start fails with `status`. Does nothing on a
// thread started otherwise, or once the start has been told.
void hsthrstarted(hs_rc_t status);
// Waits for a non-detached thread, gives its result and frees the record (*thread_out is cleared).
hs_rc_t hsthrjoin(hs_thread_t *thread, hs_thread_t **thread_out, void **result_out);
// The calling thread's record, else its kernel task: a pointer-sized identity.
void *hsthrid(void);
// Ends the calling thread with `value` as its result: unwinds (running destructors) to the thread's start.
[[noreturn]] void thr_exit(void *value);
// Creates the thread pool of the process (host services start-up calls it).
hs_rc_t hsthrpool(void);
// Starts and ends the thread layer itself: 0, or -1 when it cannot start. Over the kernel there is nothing
// to do (its objects are the kernel's); the SQL call interface library's own layer makes its key table here.
int hsthrinit(void);
int hsthrterm(void);
// Reports faults of the calling kernel task (a thread not started by hsthrcreate, such as a program's main
// task) in the system's words, with a traceback, and ends the process.
void hsthrguard(void);

// Thread-local keys.
hs_rc_t hskeycreate(hs_holder_t *holder, void (*destructor)(void *));
hs_rc_t hskeyget(hs_holder_t key, void **value_out);
hs_rc_t hskeyset(hs_holder_t key, void *value);
hs_rc_t hskeydel(hs_holder_t *holder);

// Signal handler table.
struct hs_sigaction_t {
  void (*handler)(int signal);
};
hs_rc_t hssiginit(void);
// Ends the signal-handling record: its thread key, its lock and its handler table go; a later hssiginit makes
// a new one.
void hssigterm(void);
hs_rc_t hssigslot(int signal, const hs_sigaction_t *action, void *reserved);
// Gives the calling thread its own handler table (later slots it registers stay out of the process table).
hs_rc_t hssigown(void);
// The handler registered for a signal: the calling thread's own table first, else the process table.
void (*hssighandler(int signal))(int);

// Exception report of a fault or an unhandled exception: "ERROR: <name>" and the traceback text.
const char *hsexcname(int kind);
// Programs that allow recovery: a fault then ends only the faulting thread (process-wide switch, and a
// per-thread one through the key), and the abort-routine key whose routine runs before the report.
void hsthrsetrecover(int on);
// The process-wide hand-over switch: with a handler set, a fault or an uncaught exception in any thread runs
// that thread's clean-up routine (the abort-routine key) and then the handler, which ends the process (the
// process ends with exit code 1 should it return). Null switches it off.
void hsexchandover(void (*handler)(int kind));
extern hs_holder_t hs_recover_key;
extern hs_holder_t hs_abort_routine_key;
