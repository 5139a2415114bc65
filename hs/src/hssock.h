// Socket primitives of the servers: close, receive and send that report the error number beside the result,
// and the accept that rides out interrupted and would-block failures. Sends never raise SIGPIPE.
#pragma once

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
