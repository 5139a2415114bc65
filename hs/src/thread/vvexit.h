// What a thread of the data server carries in its VVLCB: per-connection settings, a label, exit callbacks,
// and the error exit that hsraise leaves through.
#pragma once

#include <cstdint>

#include "hsrc.h"
#include "hsutil.h"

// Stores two 8-byte settings and a 28-byte settings record in the calling thread's VVLCB (vvglcbdt()[0] and
// [1], and vvglcbloc()); nothing for a thread without one.
void vvslcbdt(const void *first, const void *second, const void *record);
// The thread's label: the text cut at 99 characters and NUL-terminated; nothing without a VVLCB.
void hsthrsetid(const char *text, int length);
// The calling thread's label, empty without a VVLCB or label.
const char *hsthrgetid(void);

// Registers an exit callback of the calling thread's VVLCB; the callbacks run in registration order when
// the thread ends. 0 (nothing registered) without a VVLCB; 0x80010003 when the list cannot be made or holds
// 10 callbacks already.
hs_rc_t vvexitpush(hs_exitfn_t callback, void *argument);
// The same list for any thread: the VVLCB's list when the thread has one, else the list under the host
// layer's Exit key. 0, or 0x80000408 when the list cannot be set up or is full.
hs_rc_t hsaexit(hs_exitfn_t callback, void *argument);
// Ends the calling thread: its exit callbacks, cached user formats, own blocks, lock and pool go, then the
// thread ends with the value. Returns 0x80010005 (after "Thread key is null") only when there is no VVLCB key.
hs_rc_t vvthrexit(void *value);

// An error exit: a target that hsraise unwinds to. Code that installs one runs its work in a try block and
// catches hs_raise_t whose exit is its own, rethrowing any other.
struct hs_errexit_t {
  int32_t status;  // the raised status, once raised
};
struct hs_raise_t {
  hs_errexit_t *exit;
  hs_rc_t status;
};
// Installs a new error exit for the calling thread (null removes it); with previous given, the current one is
// read into it first. 0, or 0x80000408 when a key operation fails.
hs_rc_t hsthrctxset(hs_errexit_t *exit, hs_errexit_t **previous);
// Unwinds to the calling thread's error exit with the status; a thread without one ends (thr_exit).
[[noreturn]] void hsraise(hs_rc_t status);

// Runs work(argument) with a fresh error exit installed, restoring the previous one after: 0 when the work
// returned, else the status it raised.
hs_rc_t hsthrctxrun(void (*work)(void *argument), void *argument);
