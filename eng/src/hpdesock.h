// The engine's client socket layer: one TCP connection (hpde_conn_t) with its resolved names, staging
// buffers and socket set; opening, receiving one unit in one of five modes, sending, waiting and closing.
#pragma once

#include <cstdint>

#include "hsrc.h"

// Statuses and results of the layer.
constexpr hs_rc_t HPDE_RC_NOMEM = hs_rc(0x80010003);   // memory exhausted
constexpr hs_rc_t HPDE_RC_FAILED = hs_rc(0x80010005);  // failed after a message, or the connection failed
constexpr int32_t HPDE_EOF = 65537;                    // the peer closed: end of data

// Receive mode bits.
constexpr int32_t HPDE_RM_DELIM = 0x1, HPDE_RM_FIXED = 0x2, HPDE_RM_LENGTH = 0x4, HPDE_RM_HDR2 = 0x8,
                  HPDE_RM_PACKET = 0x10;
// Buffering bits.
constexpr int32_t HPDE_BF_RECV = 0x1, HPDE_BF_SEND = 0x2;

constexpr int32_t HPDE_SETMAX = 256;  // sockets a set holds
constexpr int32_t HPDE_STAGEMAX = 8192;

// A socket set: a count, then 256 socket entries of 64 bits at the next 8-byte boundary (2056 bytes).
struct hpde_fdset_t {
  int32_t count;
  int32_t pad;
  int64_t fd[HPDE_SETMAX];
};
static_assert(sizeof(hpde_fdset_t) == 2056, "a socket set is 2056 bytes");

// The socket set record that the waits take: set size, master set, working set.
struct hpde_sockset_t {
  int32_t size;
  hpde_fdset_t *master;
  hpde_fdset_t *working;
};

struct hpde_sockhooks_t;

// One TCP connection of the engine. The caller sets the first group (host to Winsock owner token) before
// hpdesockopen; the layer fills the rest.
struct hpde_conn_t {
  char *host;
  int32_t hostmax;
  int32_t bufflags;   // HPDE_BF_*
  int32_t rcvmode;    // HPDE_RM_*
  int32_t stagereq;   // requested staging size, 0 = 8192
  int64_t explen;     // bytes the next length-driven receive delivers (< 0 one refill, 0 nothing)
  int32_t lineend;    // 0 LF, 1 CRLF, 4 NUL, else LF
  int64_t recsize;    // record buffer size (both buffers' capacity), 0 = 256
  int32_t ndataconns;  // further data connections expected
  char *service;
  int32_t *intflag;   // interrupt word shared with the engine (may be null)
  void *owner;        // Winsock owner token
  int64_t npackets;   // packets taken in the multi-packet mode
  char *recbuf;
  int64_t delivered;
  char *sendbuf;
  int64_t sendcount;
  int32_t termlen;
  char *term;
  int32_t sock, datasock;
  int32_t port, family;
  char peeraddr[128], acceptaddr[128], localaddr[128], canonname[128], servname[128], localhost[128];
  hpde_sockset_t set;
  int32_t rstagesize, sstagesize;
  char *rstage;
  char *sstage;
  int64_t fillend, readpos, left;
  int32_t eos;            // end of stream; also the broken mark of the request exchange
  int32_t acceptpending;
  int32_t addrlen;
  unsigned char addr[20];
  int64_t totalbytes;     // all bytes taken from the socket, headers included
  void *ownerslot;
  int32_t waitfirst;      // the last refill found nothing waiting (a reply): the next one waits before it reads
  int32_t slicedsock;     // 1 + the socket given the 100 ms receive timeout of waits in the receive, 0 none
  int32_t readahead;      // a stream whose every block is followed by a length word: reading a block's rows
                          // may take (part of) the next word too
  int32_t aheadlen;       // bytes of the next length word taken with the last block (0 to 4)
  unsigned char ahead[4];
  int32_t peerknown;      // addr, family, canonname and localhost were taken from the connection it was opened
                          // beside (a further connection to the same host): the open resolves nothing again
  int32_t waitlimit_ms;   // a receive that waits longer than this for its next bytes fails (ETIMEDOUT); 0 none
  const hpde_sockhooks_t *hooks;  // the fill step's notes and waits; null: the engine's own
};

// What the receive fill step does outside itself: its notes, its failure traces and its waits. The engine's
// own (set by hpdesockopen) print through the host layer and wait in 100 ms slices; a host module that
// builds the fill into itself gives its connections hooks of its own, which report through its host.
struct hpde_sockhooks_t {
  void *ctx;
  // Message (2, number) of the fill: 8 a data connection accepted (arg its peer's dotted address), 37 a wait
  // interrupted, 210 a wait failed (arg null).
  void (*note)(void *ctx, int32_t number, const char *arg);
  void (*sockerr)(void *ctx, int err);  // a failed socket call, by its errno
  hs_rc_t (*trace)(const char *file, int line, hs_rc_t code);
  // Waits until a socket of the connection's set is readable: 0, or a failure status after its note.
  hs_rc_t (*setwait)(void *ctx, hpde_conn_t *c);
  // Waits until `sock` alone is readable: 0, or nonzero after its note. Null: the wait is the receive's
  // own, in 100 ms slices that test the interrupt word.
  int (*sockwait)(void *ctx, hpde_conn_t *c, int32_t sock);
  int (*spin)(int sock);  // a short watch for bytes before a slice wait begins (may be null)
};
// The hooks of every connection that names none (hpdesockopen sets the engine's).
void hpdesockdefhooks(const hpde_sockhooks_t *hooks);

// The local address text of every new connection (the engine entry sets it from VORNBINDADDR; null: none).
void hpdesetbindaddr(const char *text);
const char *hpdebindaddr(void);

// The socket error text of an errno value ("10061 - WSAECONNREFUSED"), or null when it has none.
const char *hpdesockerrtext(int err);
// The socket error code of an errno value (10004 .. 10071), or the value itself when it has none.
int32_t hpdesockerrcode(int err);
// The text of a socket error code 10004 .. 10071 ("10054 - WSAECONNRESET", "10006"), or null outside them.
const char *hpdesockcodetext(int32_t code);
// The dotted text of a 4-byte address into a field of 128 bytes.
void hpdedotted(char *field, const unsigned char *a);
// Writes the text of an errno value as one line (nothing for a value without a text).
void hpdesockerr(int err);

// Starts the socket interface (nothing to start here) and fills an empty owner slot. 0.
hs_rc_t hpdewsainit(void *owner, void **ownerslot);
// Resolves, connects and equips the connection. 0; 2 without any host name; HPDE_RC_FAILED; HPDE_RC_NOMEM.
hs_rc_t hpdesockopen(hpde_conn_t *c);
// Receives one unit into the record buffer: 0, 1 (truncated, or a data connection ended), HPDE_EOF, or a
// failure status.
hs_rc_t hpdesockrecv(hpde_conn_t *c);
// Refills the receive staging buffer keeping its first `keep` bytes: 0, 1, HPDE_EOF or HPDE_RC_FAILED.
hs_rc_t hpdesockfill(int32_t sock, int64_t keep, hpde_conn_t *c);
// Sends sendcount bytes of the send buffer whole. 0 or HPDE_RC_FAILED.
hs_rc_t hpdesocksend(hpde_conn_t *c);
// Waits until a socket of the set is readable, in slices of at most 100 ms, testing the interrupt word
// (cleared first) after each. 0, or HPDE_RC_FAILED after message (2,37) (interrupted) or (2,210).
hs_rc_t hpdesockwait(int32_t count, hpde_sockset_t *set, int32_t *intflag);
// Closes the sockets and frees every buffer of the layer. 0; safe on a connection whose open failed.
hs_rc_t hpdesockclose(hpde_conn_t *c);
// Adds a socket to a set unless it is there or the set is full: 1 added, 0 not.
int32_t hpdesetadd(hpde_fdset_t *set, int32_t sock);
// Takes a socket out of a set.
void hpdesetdel(hpde_fdset_t *set, int32_t sock);
