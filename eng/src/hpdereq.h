// The request exchange of the engine: a method frame built in a connection's send buffer and sent whole,
// answered by a 20-byte reply header and a body read whole before anything looks at them; the enciphered
// send, raw reads and writes of data connections, the openers of further connections and the operator-port
// handshake.
#pragma once

#include <cstdint>
#include <cstring>

#include "hpdesock.h"
#include "hsrc.h"

// Statuses of the exchange beside those of the socket layer.
constexpr hs_rc_t HPDE_RC_INUSE = hs_rc(0x8004000A);    // server status 2104 (or 773 at level 3 or more)
constexpr hs_rc_t HPDE_RC_STATUS2549 = hs_rc(0x80040014);

// Reply totals outside 20 .. 256 MiB break the connection before anything is allocated for them.
constexpr int64_t HPDE_REPLYMAX = int64_t{256} << 20;

// The reply header, its words taken in the server's byte order.
struct hpde_rply_t {
  int32_t kind;
  int32_t total;
  char tag[4];
  int32_t status;
  int32_t severity;
};

// True for the platform names whose headers travel as they stand in memory (little-endian servers).
bool hpdelittle(const char *platform8);

// Big-endian body fields.
inline unsigned char *hpdeput32(unsigned char *p, int64_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(static_cast<uint64_t>(v) >> (24 - 8 * i));
  return p + 4;
}
inline unsigned char *hpdeput64(unsigned char *p, int64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(static_cast<uint64_t>(v) >> (56 - 8 * i));
  return p + 8;
}
inline int32_t hpdeget32(const void *p) {
  const auto *b = static_cast<const unsigned char *>(p);
  return static_cast<int32_t>((static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
                              (static_cast<uint32_t>(b[2]) << 8) | b[3]);
}

// Grows both buffers of a connection to exactly n bytes when n exceeds its capacity. 0 or HPDE_RC_NOMEM
// (the connection unchanged and not broken).
hs_rc_t hpdegrow(hpde_conn_t *c, int64_t n);

// Starts a request of bodylen body bytes: the broken check ((2,79), HPDE_RC_FAILED, nothing sent) and the
// growth of the buffers to the frame. The body then goes at c->sendbuf + 12.
hs_rc_t hpdereqbegin(hpde_conn_t *c, int64_t bodylen);
// Sends the frame (header in the server's byte order, "METH") and reads the reply header and body: the body
// is in c->recbuf, c->delivered bytes. A send or receive failure, or a reply total outside 20 .. 256 MiB,
// breaks the connection (HPDE_RC_FAILED); growth failure gives HPDE_RC_NOMEM.
// *bodyfail (when given) is set when the reply body could not be read.
hs_rc_t hpdereqxchg(hpde_conn_t *c, const char *platform8, int32_t method, int64_t bodylen, hpde_rply_t *reply,
                    int32_t *bodyfail = nullptr);
// Sends the frame of a request whose replies are read one by one (several replies to one request): the
// header in the server's byte order, a failure breaks the connection.
hs_rc_t hpdereqsend(hpde_conn_t *c, const char *platform8, int32_t method, int64_t bodylen);
// Reads the reply header and body of a request whose frame went out otherwise, with the checks and the
// breaking of hpdereqxchg; *bodyfail (when given) tells a failed body receive from a failed header.
hs_rc_t hpdereqrecv(hpde_conn_t *c, const char *platform8, hpde_rply_t *reply, int32_t *bodyfail = nullptr);
// The common mapping of an error reply: 2104 (and 773 when the protocol level is above 2) give
// HPDE_RC_INUSE, 2549 HPDE_RC_STATUS2549; any other status writes the server's text as the pending message
// and gives HPDE_RC_FAILED.
hs_rc_t hpdereqerr(hpde_conn_t *c, const hpde_rply_t *reply, int32_t level);
// The message block at the body's start: its text issued as (2,77) for a warning, (2,78) for a note. The
// offset of the reply's own fields after it, or -1 for a block longer than the body.
int64_t hpdereqmsg(hpde_conn_t *c, const hpde_rply_t *reply);
// A whole library-level request: begin, exchange, the common error mapping and the message block. On 0,
// *fields is the offset of the reply's own fields in c->recbuf.
hs_rc_t hpdereq(hpde_conn_t *c, const char *platform8, int32_t level, int32_t method, int64_t bodylen,
                hpde_rply_t *reply, int64_t *fields);

// Closes a connection that one of the openers below made and frees it with its service text (null: nothing).
void hpdeconnfree(hpde_conn_t *c);

// Enciphers the first sendcount bytes of the send buffer in place and sends them: 0, HPDE_RC_FAILED.
hs_rc_t hpdesendenc(hpde_conn_t *c);

// Waits until `sock` alone is readable (or its peer closed), as the socket layer's waits do: in slices of at
// most 100 ms that test the interrupt word (cleared first; may be null). 0, or 1 after message (2,37)
// (interrupted) or (2,210) (the wait failed). The raw reads call it when a receive finds nothing yet, rather
// than asking the socket again at once. `before` is the word as the read found it when it began (0 after an
// earlier wait of the read cleared it): a word set since then, while the read was receiving, ends the wait
// at once rather than being cleared unseen.
int32_t hpcwaitsock(int32_t sock, int32_t *intflag, int32_t before);
// The interrupt word's value (0 for none), for a read to give its waits as `before`.
inline int32_t hpcintword(const int32_t *intflag) {
  return intflag != nullptr ? __atomic_load_n(intflag, __ATOMIC_ACQUIRE) : 0;
}

// Reads exactly n bytes; returns the count NOT read (0 complete). With wait non-zero it first waits on a
// copy of the caller's set record; a failed wait returns n. A socket without blocking, or with a receive
// timeout, that has nothing yet is waited for with hpcwaitsock; an interrupt or a failed wait ends the read.
int64_t hpcread(int32_t sock, void *buf, int64_t n, int32_t *intflag, const hpde_sockset_t *set, int32_t wait);
// Sends n bytes whole: 0, or 1 on failure.
int32_t hpcwrite(int32_t sock, const void *data, int64_t n);
// Sends hn bytes at head and then bn bytes at body whole, in one call while the socket takes them (a block's
// header and its rows leave together, without copying the rows beside the header): 0, or 1 on failure.
int32_t hpcwrite2(int32_t sock, const void *head, int64_t hn, const void *body, int64_t bn);

// Further connections to a port that a reply named, on the host of the request connection `from`. Each
// returns 0 with the new connection in *out, or a status with nothing left behind.
// A data connection of a read stream or fetch (buffers of the block size + 4), acknowledged by one byte.
hs_rc_t hpdedataopen(const hpde_conn_t *from, int32_t port, int64_t blocksize, hpde_conn_t **out);
// The library's request connection (512-byte buffers), acknowledged, then the check value (4 bytes, also 0).
hs_rc_t hpdelibconn(const hpde_conn_t *from, int32_t check, int32_t port, hpde_conn_t **out);
// The data connection of an append stream; HPDE_RC_FAILED for every failure. An existing one is kept.
hs_rc_t hpdeappconn(const hpde_conn_t *from, int32_t port, int64_t blocksize, hpde_conn_t **inout);
// The connection to a data server's console: the 28 token bytes sent, the 3-byte answer read into
// (*out)->recbuf.
hs_rc_t hpdeconsopen(const hpde_conn_t *from, int32_t port, const unsigned char token[28], hpde_conn_t **out);

// What the operator-port handshake needs of the library's server and gives back.
struct hpde_operhs_t {
  const char *platform8;
  const char *user;
  int32_t aclspecial;
  const char *aclgroup;
  hpde_conn_t *conn;  // out: the operator connection
  int32_t nonce;      // out
  int32_t word;       // out: the last word of the reply
};
// The operator-port handshake (request 45). 0, or HPDE_RC_FAILED after (2,73), (2,135) or (2,136).
hs_rc_t hpdeoperhs(const hpde_conn_t *from, int32_t port, hpde_operhs_t *hs);
