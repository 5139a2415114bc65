// The supervisor's outside children and its ends: the logger, the audit filters, the orderly shutdown, the
// shutdown signals, the exception hand-over handler and the clean-up of a dying login thread.
#pragma once

#include <string>

#include "hpsgcb.h"

// The path a program of the installation starts under: the one next to the running program when it is
// there, else the bare name (searched along PATH).
std::string hpsprogpath(const char *name);
// A client's text (user name, node, account name) as a log line shows it: every control character (a
// newline above all) written as a blank, so that a text can neither end its line early nor forge another;
// bytes above 0x7F written as "\xNN" (two lower-case hexadecimal digits).
std::string hpsshown(const char *text);
// Waits the given seconds; a shutdown signal arriving meanwhile is handled at once (sig_quitterm).
void hpsnap(int seconds);
// A timing setting from the environment: the value of `name` when it is a whole number from 0 to `most`, else
// `dflt`. Pauses and time-outs keep their usual values unless a variable says otherwise (the tests set short
// ones); callers read it once and keep it.
long hpsenvnum(const char *name, long dflt, long most);
// The supervisor's pauses in seconds, read once from the environment at start: the logger's start (10,
// VORN_LOGGER_PAUSE), each try of an audit filter's first record (10, VORN_AUDIT_PAUSE) and the logger's
// time to write out the last lines before a shutdown (2, VORN_END_PAUSE).
extern const int hps_loggerpause, hps_auditpause, hps_endpause;

// Starts the logger on a socket bound to `loggerport` (0: any) and moves standard output into its pipe;
// every failure ends the process.
void hpslogger(hps_gcb_t *gcb, int32_t loggerport);
// Starts one audit filter for `file`; fills the pipe pair (the read end closed again), process id and
// object. Every failure ends the process.
void hpsaudit(const char *file, const char *audittime, int pipefd[2], int64_t *pid, qv_proc_t **proc);
// Stops every outside child and data server (each reaped) and releases the option levels.
void hpsshut(void);
// The shutdown signals' steps: log, wait `hps_endpause` seconds, shut down, exit 1. Never returns.
[[noreturn]] void sig_quitterm(int signo);
// The exception hand-over handler: closes the password database, releases the option levels, exit 1.
[[noreturn]] void hpsexit(int kind);
// A login thread's clean-up: releases the control-block lock when this thread holds it, frees the thread's
// receive buffer and its ZORCONN.
void hpsthrclean(void);
// Releases the option-level blocks (a level sharing LOW's block once).
void hpsrellevels(hps_gcb_t *gcb);
