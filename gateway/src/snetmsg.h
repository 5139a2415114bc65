// The gateway's message framing: the big-endian message header, the padding that the connection's alignment
// imposes on the header and on every body part, and the routines that receive requests and send replies on
// one client connection.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hssock.h"  // snetsendall: the whole-buffer send of every reply

struct snetclnt_t;

constexpr uint32_t SNET_MAGIC = 0x1BAA2BADu;
constexpr uint32_t SNET_TCPMAGIC = 0x0357ABCDu;

// Header kinds.
constexpr int SNET_KIND_CINIT = 8;
constexpr int SNET_KIND_CINITREPLY = 9;
constexpr int SNET_KIND_REQUEST = 12;

// A request header, its padding included, fits this buffer: at most 10 items with the alignments 8 and 16.
constexpr int SNET_HDRMAX = 176;
constexpr int SNET_MAXITEMS = 10;
constexpr int SNET_MAXALIGN = 16;

// Request types.
constexpr int SNET_CONNECT = 285;
constexpr int SNET_DISCONNECT = 286;
constexpr int SNET_PREPARE = 287;
constexpr int SNET_DESCRIBE = 288;
constexpr int SNET_FETCH = 289;
constexpr int SNET_FREESTMT = 290;
constexpr int SNET_EXECUTE = 291;

// The message header as it travels (every integer big-endian): magic at 0, the header length L after the
// first 48 bytes at 4, bodylen at 8, kind at 12, the item count n at 14, 44 opaque bytes at 16, status at 60,
// then n items of 8 bytes (request length, reply length) and 16 signed 16-bit request values (at 64 + 8n in
// a request, at 80 + 8n in a client initialisation).
struct snethdr_t {
  unsigned char b[SNET_HDRMAX];
};

// Big-endian fields of a byte buffer.
uint32_t snetget32(const unsigned char *p);
uint16_t snetget16(const unsigned char *p);
void snetput32(unsigned char *p, uint32_t v);
void snetput16(unsigned char *p, uint16_t v);

inline uint32_t snethdrmagic(const snethdr_t *h) { return snetget32(h->b); }
inline int snethdrkind(const snethdr_t *h) { return snetget16(h->b + 12); }
inline int snethdrn(const snethdr_t *h) { return snetget16(h->b + 14); }
inline int32_t snethdrstatus(const snethdr_t *h) { return static_cast<int32_t>(snetget32(h->b + 60)); }
inline void snethdrsetstatus(snethdr_t *h, int32_t s) { snetput32(h->b + 60, static_cast<uint32_t>(s)); }
// Offset of the 16 request values: 80 + 8n in a client initialisation (kinds 8 and 9), else 64 + 8n.
int snethdrvalsoff(const snethdr_t *h);
// Request value i (0..15) in host order, and its setter.
int16_t snethdrval(const snethdr_t *h, int i);
void snethdrsetval(snethdr_t *h, int i, int16_t v);

// roundup(x, a) - x for a power of two a.
inline int64_t snetpad(int64_t x, int a) { return (x + a - 1) / a * a - x; }

// Receives the header of a message into h with alignment a: 64 bytes, then 56 more for kind 8 or 8n + 32 for
// any other kind, then roundup(96 + 8n, a) - (96 + 8n) padding bytes. 0, or -1 when the peer closes the
// connection, a receive fails, or the header would not fit (more than 10 items, or a client initialisation
// with more than one). Magic and kind are the caller's to check.
int snetrecvhdr(int sock, snethdr_t *h, int a);

// Receives `count` body parts of the lengths given into the buffers given, each followed by its padding
// (running offset from 96 + 8n, n taken from the header). 0, or -1 when the connection closes or a receive
// fails.
int snetrecvbody(snetclnt_t *c, void *const *parts, const int32_t *lens, int count, const snethdr_t *h, int a);

// Copies the 16 request values of the header into host order.
void snetreqvals(const snethdr_t *h, int16_t vals[16]);

// Size of a reply of `count` parts of the lengths given on header h with alignment a: the 48 + L header
// bytes, their padding, and every part with its padding; -1 when 48 + L lies outside 64..176 or the
// header has no room for the reply-length words of `count` items.
int64_t snetreplysize(const snethdr_t *h, const int32_t *lens, int count, int a);

// Builds and sends one reply: writes the part lengths into the items' reply-length words and the padded body
// total into bodylen, lays the header, its padding and each part with its padding out in `buf` (which must
// hold snetreplysize bytes) or in a buffer of its own, and sends it whole. 0, or -1 when the header is not a
// valid one or a send fails.
int snetreply(snetclnt_t *c, const void *const *parts, const int32_t *lens, int count, snethdr_t *h, int a,
              void *buf);

// Ends the client's connection: when count > 0 sends the reply snetreply would build from a copy of the
// header (printing "Client notification of error failed.\n" when that fails), prints a non-empty message as
// it stands, disconnects the SQL connection, closes the socket, wipes the credentials, frees the statement
// text and the record and clears the thread's keys. The client thread returns right after it.
void snetfail(snetclnt_t *c, const char *message, int count, const void *const *parts, const int32_t *lens,
              const snethdr_t *h, int a);

// Reverses the bytes of an integer field of an aligned-layout record when the client's integers do not have
// the gateway's byte order (layout flag non-zero, byte-order flag zero); otherwise leaves it alone.
void snetswap(const snetclnt_t *c, void *field, int width);

// Receives exactly n bytes: 0, or -1 when the peer closes the connection first or a receive fails.
int snetrecvall(int sock, void *buf, int64_t n);
