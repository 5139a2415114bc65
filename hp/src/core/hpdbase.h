// The client thread of a connection: its select loop (client socket, operator pipe, data-path listen
// sockets), the reading and dispatch of one method request, the method thread, the teardown of a block and
// the handler of fatal conditions.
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

// Process-wide values the client threads read (set by the start-up).
extern int32_t hp_idletimeout;   // IDLE_TIMEOUT in seconds, 0 none
extern int32_t hp_dplingeroff;   // DPLINGEROFF: accepted data connections get SO_LINGER on, time 0
extern int32_t hp_corefile;      // a fatal condition of a per-user server aborts instead of exiting 1
extern hs_holder_t hp_operkey;   // the operator key: set in operator session threads

// The keep-alive period while a method thread runs, in seconds.
constexpr int HP_KEEPALIVE = 1800;

// The client thread's routine: greets the client (own owner only) and serves requests until the connection
// ends through hpterm, whose thread end runs hpgcbexit. Returns only when the exit handler could not be
// registered (the block then torn down here).
void *ZorThread(void *gcb);
// Reads one byte of the block's operator pipe under the operator mutex and applies the pending halt or
// resume: 1, or 0 when no byte came ("read on oper pipe failed" logged).
int hpoperrd(HPDGCB *gcb);
// The resume condition of a request of method id `id`: counts it and, when the count runs out, halts the
// connection until the operator resumes it. 0, or -1 when the operator pipe failed while halted.
int hpresumechk(HPDGCB *gcb, int32_t id);
// Exit handler of a client thread: joins the method thread, releases everything the block owns, unlinks
// and frees it; the last block of a per-user server ends the process with status 0.
void hpgcbexit(void *gcb);
// The first half of the teardown: SQL connections, open tables, utility files, libraries, sockets. 0.
int hpgcbclean(HPDGCB *gcb);
// The fatal-condition handler of every thread: traceback (code below 100), then per-user server exit 1 or
// abort (core-file flag), an operator session or a proxy thread ends alone. The proxy's start-up thread
// cannot end alone: there it returns, and the caller hands control to the start-up's jump buffer.
void hpfatal(const void *condition, int signal, int code);
// Marks the calling thread as the start-up thread (the one whose jump buffer hpmain arms).
void hpfatalmain(void);
// The signal number hpfatal reports for a condition code (100 and above: code - 100 without traceback).
int hpfatalsig(int signal, int code);
