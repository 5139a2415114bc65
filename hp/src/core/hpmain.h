// The data server's own main routine: the start-up in one fixed order, the two modes (per-user server with
// the client connection handed over, or the record-level proxy with a port of its own), the hand-over to
// the supervisor, the proxy's server thread and accept, the signals and the exit handlers.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <csignal>

#include "hpgcb.h"
#include "hsopt.h"

// Runs the data server: 0 when the mode's main thread ended; every start-up failure ends the process with
// status 1.
int hpmain(int argc, char **argv);
// The proxy's server thread: accepts record-level connections until the process ends.
void *hpsrvthr(void *first);
// Accepts one record-level connection and starts its client thread.
void hprllacc(HPDGCB *first);
// Installs `action` (null: ignore) for each listed signal through the host signal table and the system,
// each masking its own signal, and adds the signals to *set; a failure prints "sigaction failed" and ends
// the process with status 1.
void hpsigset(sigset_t *set, void (*action)(int), int count, const int *signals);
// Ends the process with status 1 (SIGTERM, SIGQUIT).
[[noreturn]] void hpsigexit(void);
// Process exit handler: shuts down the client socket of every block.
void hpexitsd(void);
// Calls the sixth operation of a kernel object with the integer widened to 64 bits, the pointer, the value
// and the further arguments as a list.
int64_t hpvcall(void *object, int32_t integer, void *pointer, int64_t value, ...);

// Reads the server settings of the option table into a block (the start-up's step for them).
void hpsettings(HPDGCB *gcb, const hs_opttab_t *table);
// The port of the record-level listen socket, -1 in a per-user server.
extern int32_t hp_rlport;
// VORNLOGBADCONNECT: refused record-level connections are logged.
extern int32_t hp_logbadconnect;
