// The SQL call interface library's own thread layer: the host layer's lock, condition, key and thread calls
// (hsthread.h) carried on pthreads without the run-time kernel, plus what only this build has: the key
// table's start and end, the per-thread signal context and the fault filter of the library's threads.
#pragma once

#include <csignal>
#include <cstdint>

#include "hsthread.h"

constexpr int HSTHR_MAXKEYS = 256;

// Makes the key table and the context key once; 0 or -1. hsthrterm deletes them (host services end).
int hsthrinit(void);
int hsthrterm(void);

// The signal mask of the calling thread's context (signal s is bit s-1): the thread's own context, else the
// default context of the process. hsthrsetmask replaces it.
uint64_t hsthrgetmask(void);
void hsthrsetmask(uint64_t mask);

// The state of a shared/exclusive lock: its holder count (-1 a writer), the writers and readers waiting.
void hsrwcounts(hs_holder_t *holder, int32_t *holders, int64_t *writers_waiting, int64_t *readers_waiting);

// hsthrguard (hsthread.h) installs the fault filter again where a fault signal is back at its default.
// The fault filter: the exception code a trapped signal stands for (from its signal and si_code), the signal
// number that code maps to, and the filter itself, installed by hsthrinit for SIGFPE, SIGSEGV, SIGBUS and
// SIGILL where the program left them at their default. On a thread of hsthrcreate it writes the exception
// line to descriptor 1, calls the thread's handler for the signal unless the signal is blocked in its mask,
// and ends the process (the thread may hold the library's global or a connection lock); on any other thread
// the signal takes its default action.
uint32_t htExceptCode(int signal, int si_code);
int htExceptSignal(uint32_t code);
void htExceptHandler(int signal, siginfo_t *info, void *ucontext);
