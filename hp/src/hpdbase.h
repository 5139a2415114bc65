// The client thread's reading of one method request: the header, the checks of its id and total length,
// the answers to unknown and empty ids, and the receive buffer sized for the body.
#pragma once

#include <cstdint>

#include "hpgcb.h"

// What the client thread does after hpreadreq.
constexpr int HP_REQ_END = -1;  // end the connection (hpterm)
constexpr int HP_REQ_DONE = 0;  // the request was answered; select again
constexpr int HP_REQ_CALL = 1;  // call the handler of call->hdr->id (its body still unread)

// The drain buffer's size: bodies nobody reads pass through it in pieces.
constexpr int32_t HP_DRAIN_CHUNK = 16384;

// Reads one request header into *hdr and fills the call record (this block, the header, status 0). A
// total below 12 or above HP_REQ_MAX ends the connection before anything is allocated. An id outside the
// method table is answered with 0x80000327 and its body drained when bytes 8 to 11 read "METH", and ends
// the connection when they do not; an empty id is answered with 0x80000327 and its body drained; a receive
// buffer that cannot hold the total ends the connection.
int hpreadreq(HPDGCB *gcb, hp_methhdr_t *hdr, hp_methcall_t *call);
// Reads and drops n body bytes through a fixed buffer: 0, or -1 when the client closed or failed first.
int hpdrain(HPDGCB *gcb, int64_t n);

// Reads and dispatches one request: a filled id's handler is called inline, or (HP_METH_THREAD) in the
// block's method thread after the method thread of an earlier request has been joined; the dispatcher
// returns once the method thread has read the body. A non-zero status the handler leaves is sent as a
// status reply. HP_REQ_DONE, or HP_REQ_END when the connection must end.
int hpdispatch(HPDGCB *gcb);
// The method thread's routine: its argument is the client thread's call record, copied before the start
// semaphore is posted.
void *hpmthread(void *call);
