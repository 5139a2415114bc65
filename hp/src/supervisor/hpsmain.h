// The supervisor's main routine: start-up in its fixed order, then the select loop for the life of the
// process.
#pragma once

#include "hpsgcb.h"

// The program body; returns only through process exit.
int hpsmain(int argc, char **argv);
// The shutdown path: the per-round call, a 2-second wait, the shutdown steps, exit 1.
[[noreturn]] void hpsdown(void);
// The server's own IPv4 address for the registration: VORNBINDADDR when set, else the first address of
// the local host name (127.0.0.1 when it cannot be resolved).
void hpsmyaddr(char out[51]);
// Builds the NS_REGISTER body (plain, big-endian fields) into `out`: its length.
int hpsregbody(const hps_gcb_t *gcb, int32_t nonce, const char *addr, int32_t time, const char *cpu,
               const char *sysname, uint8_t *out, int capacity);
