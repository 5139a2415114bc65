// Socket primitives of the servers: close, receive and send that report the error number beside the result,
// and the accept that rides out interrupted and would-block failures. Sends never raise SIGPIPE.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cstdint>

// close(): 0 or -1.
int hssockclose(int sock);
// One receive: the byte count, 0 at end of stream, -1 on error with *error the errno (else 0). EINTR is
// handed back to the caller, who repeats.
int64_t hssockrecv(int sock, void *buffer, int64_t length, int *error);
// One send (MSG_NOSIGNAL): the byte count or -1 with *error set as above.
int64_t hssocksend(int sock, const void *buffer, int64_t length, int *error);
// accept() called at most 200 times in a row while it fails with EINTR, EAGAIN or EWOULDBLOCK; the accepted
// socket (close-on-exec), or -1 after another error or the 200th such failure (errno tells which).
int snetaccept(int listen_sock, sockaddr *address, socklen_t *length);
// Sends all n bytes, sending the rest again after a partial send and repeating interrupted sends: 0 when
// every byte went, -1 when a send failed or sent nothing (errno tells why).
int snetsendall(int sock, const void *buffer, int64_t n);

// Watching before a blocking wait. A thread about to sleep in a receive or a poll for a reply that mostly
// comes within a fraction of a millisecond first looks at its sockets without blocking for a short while
// (poll with no timeout; pause instructions and an offer of the processor to other threads between looks):
// a reply seen so costs no sleep and no wake-up, which on an idle virtual processor cost more than the wait
// itself. The caller's blocking wait then runs as it always did; the watch changes only when that wait
// returns, never what it returns. The budget of 200 microseconds covers a reply that the data server hands
// between two of its threads first (each hand-off a wake-up of its own).
//
// The watch's budget in microseconds, for the whole process: 200 unless hssocksetspin changed it.
int32_t hssockspinus(void);
// Sets the budget (at most 1000000 microseconds, 0 off); below 0 restores the 200.
void hssocksetspin(int32_t us);
// Watches `fds` within the budget: as poll(fds, n, 0) answers, once a look finds a socket ready (its count,
// revents set) or fails (-1, errno set); 0 when the budget passed with nothing ready, or when the budget
// is 0 or n is 0 (then nothing is looked at).
int hssockspin(pollfd *fds, nfds_t n);
// The watch of one socket for reading (a close or an error of the peer counts as ready): hssockspin's answer.
int hssockspin1(int sock);
