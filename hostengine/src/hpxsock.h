// The engine's socket layer: the socket state of one server connection, the coalescing send, the framed
// receive in its five modes, the close, the select wait and the connection's start-up; Winsock failures are
// reported to the host log by their code's text.
#pragma once

#include <cstdint>

#include "hpdesock.h"
#include "hpxrc.h"
#include "hpxws.h"

// Receive framing modes: the lowest bit set decides.
constexpr int32_t HPX_RM_DELIM = 1, HPX_RM_FIXED = 2, HPX_RM_COUNTED = 4, HPX_RM_RECORD = 8, HPX_RM_PACKETS = 16;
constexpr int32_t HPX_BF_IMMEDIATE = 1;  // buffer flags: send every frame at once

// The set of sockets a select wait takes: a count and up to 64 socket handles of 8 bytes (520 bytes).
struct hpxfdset_t {
  int32_t count;
  int32_t pad;
  int64_t fd[64];
};
static_assert(sizeof(hpxfdset_t) == 520, "a select set is 520 bytes");

struct hpxsock_t {
  int32_t bufflags;     // HPX_BF_*
  int32_t mode;         // HPX_RM_*
  int64_t explen;       // mode 4: bytes to deliver; negative: what one receive brings
  int64_t outcap;       // output buffer size
  int64_t packets;      // mode 16: packet headers read on this connection
  char *outbuf;
  int64_t outcount;     // bytes delivered by the last receive
  char *frame;          // the frame to send
  int64_t framecap;     // its size: a mode 1 frame needs room for the delimiter after it
  int64_t pending;      // the frame's length
  int32_t delimlen;
  char *delim;          // mode 1: ends every reply and is appended to every frame
  int32_t sock;         // the main socket
  int32_t datasock;     // -1 when absent; sends and receives use it when present
  int32_t *attn;        // the engine descriptor's attention word
  hpxfdset_t *selset;
  int32_t selsetsize;
  int64_t coalcap;      // coalescing buffer: its size, the bytes waiting in it, sends made
  char *coal;
  int64_t coalpending;
  int64_t sends;
  hpde_conn_t fill;     // the receive staging buffer and the engine's fill step over it
  hpde_sockhooks_t hooks;
  int64_t consumed;     // bytes taken from the staging buffer
  int32_t broken;       // a request failed: nothing more is delivered
  hpxwsnode_t *node;
  // Set up before hpxsockopen (the peer's names and addresses, once resolved, are in `fill`).
  char *host;           // the peer host (name or dotted address)
  int32_t hostcap;      // 128
  char *service;        // service name or decimal port text
  int32_t reqsize;      // requested buffer size: sizes the staging and coalescing buffers
  int32_t delimmode;    // 0 new line, 1 carriage return and new line, 4 NUL
  int32_t uselocal;     // the local host name is "LOCALHOST"
  void *attnhandler;    // the engine descriptor's attention handler, handed to the pump start
  hpxsock_t *twin;      // a per-libref data socket's main socket, broken together with it
  int32_t blockfd;      // 1 + the socket the exact-length read made blocking (its mode then not asked again)
};

// Prepares a socket state for the fill step: staging buffer of `stagesize` bytes from the host pool, the
// hooks that report through the host. 0 or HPX_RC_NOMEM.
hs_rc_t hpxsockprep(hpxsock_t *s, int32_t stagesize);
hs_rc_t hpxsend(hpxsock_t *s);
// hpxsend of the frame's pending bytes followed by n bytes of the caller's, sent from where they lie (through
// the coalescing buffer when the state coalesces): one send of the count.
hs_rc_t hpxsendtail(hpxsock_t *s, const char *tail, int64_t n);
hs_rc_t hpxrecvto(hpxsock_t *s);
// Takes up to n of the bytes the staging buffer holds unread into buffer, consumed as the framed receive
// consumes them: their count. An exact-length read takes these first, so that bytes a framed receive has
// already staged are never skipped.
int64_t hpxsocktake(hpxsock_t *s, void *buffer, int64_t n);
// The socket the state sends on and its staging buffer is filled from: the data socket when present.
int32_t hpxsockfd(const hpxsock_t *s);
hs_rc_t hpxsockclose(hpxsock_t *s);
hs_rc_t hpxsockfree(hpxwsnode_t *node);
hs_rc_t hpxselwait(int32_t nfds, const hpxfdset_t *set, int32_t *attn, hpxwsnode_t *node, int32_t count);
hs_rc_t hpxwsainit(void **attnslot, hpxwsnode_t **node, void *hostobj, int32_t *wait, int32_t *port);
// Reports a Winsock error code to the host log: its text, else the code formatted by the host. HPX_RC_FAILED.
hs_rc_t hpxwserr(int32_t code);
// The text of a Winsock error code 10000 .. 10071, or null for a code without one.
const char *hpxwserrtext(int32_t code);
