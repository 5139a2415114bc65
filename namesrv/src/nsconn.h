// The connection thread of the name server: the thread that accepted a connection sends the nonce, reads
// one request and answers it (a lookup, the server list, or the whole registration dialogue, after which the
// supervisor's connection passes to the main loop), then accepts the next.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>

#include "nsreg.h"

// One accepted connection, owned by its thread.
struct nsrv_conn_t {
  nsrv_gcb_t *gcb;
  int32_t sock;  // -1 once the thread no longer owns it
  sockaddr_in peer;
  int32_t bufcap;
  unsigned char *buf;
  int32_t supervisor;  // the connection carried NS_REGISTER
  int32_t bad;         // the connection broke the protocol
};

// Bad-connection logging (VORNLOGBADCONNECT beginning with y or Y).
extern std::atomic<int> nsrv_logbad;

// Serves the connection on the calling thread and frees the record. Always returns null.
void *nsrvconn(void *conn);
// The clean-up of a connection thread that is being ended by a fault: releases the registry lock it holds,
// closes its socket, frees its buffer and record after the disconnect line.
void nsrvsigconn(void);
// Grows the connection's buffer to at least n bytes: false (logged with the tag OUTBUF) when it cannot.
bool nsrvgrow(nsrv_conn_t *c, int64_t n, int line);
// The nonce of a new connection: 1 to 32767 from the system's random source.
int32_t nsrvnonce(void);
// The peer's dotted address.
const char *nsrvpeer(const nsrv_conn_t *c, char out[16]);
