// The status reply and socket layer of the data server: status replies, keep-alives, the greeting and
// encoded bodies on the client connection; exact receives and chunked sends; select sets of at most 256
// sockets; listen sockets in the port range; data-path connections with their hand-shake and end.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "hpgcb.h"
#include "hsrc.h"

constexpr hs_rc_t HP_RC_SOCKET = hs_rc(0x8000035d);  // socket operation failed
constexpr hs_rc_t HP_RC_NOPORT = hs_rc(0x80000382);  // no free port in the range
constexpr hs_rc_t HP_RC_DPEOD = hs_rc(0x80000333);   // data-path end failed
constexpr hs_rc_t HP_RC_SETFULL = hs_rc(0x80000408); // select set full
constexpr hs_rc_t HP_RC_NOMETHOD = hs_rc(0x80000327);

// The wire status of an internal status.
int32_t hpwirestat(hs_rc_t status);
// The severity of a status: 0 for 0, 2 negative, 4 with bit 0x20000000, else 1.
int32_t hpseverity(hs_rc_t status);

// Sends the status reply of the call record (its text, else hpmsgfmt's); clears the method-thread flag and
// frees the record's text. A reply that cannot be sent whole ends the connection.
void hpsnerr(hp_methcall_t *call);
// One keep-alive reply: 0 or 0x8000035d.
hs_rc_t hpsnkeep(HPDGCB *gcb);
// The greeting of a block that is its own owner; the result is not looked at by the server.
int hpsngreet(HPDGCB *gcb);
// Reads and decodes an encoded body of n plain bytes into the receive buffer: the wire length, 0 when the
// client disconnected, -1 on failure (also for n below 0 or beyond the request limit).
int64_t hpsnrdenc(HPDGCB *gcb, int64_t n);

// Select sets.
hs_rc_t SocketFDSet(int sock, hp_fdset_t *set);
hs_rc_t SocketFDClr(int sock, hp_fdset_t *set);
hs_rc_t SocketFDZero(hp_fdset_t *set);
bool SocketFDIsSet(int sock, const hp_fdset_t *set);

// Exact receives: n, 0 (peer closed; hpsnrecv logs the disconnect) or -1.
int64_t hpsnrecv(HPDGCB *gcb, void *buffer, int64_t n);
int64_t hpsnrecvs(int sock, void *buffer, int64_t n);
// Sends n bytes on the client socket in pieces of the block's chunk size; ends the connection on failure.
void hpsnsend(HPDGCB *gcb, const void *buffer, int64_t n);
// The same with the whole rest handed to each send: a reply of whole file blocks goes in one call, not in
// a call per chunk.
void hpsnsendall(HPDGCB *gcb, const void *buffer, int64_t n);
// Sends n bytes in pieces of chunk (0: all at once): n, 0 (peer aborted or reset) or -1.
int64_t hpsnsends(int sock, int64_t chunk, const void *buffer, int64_t n);

// Binds the socket to a port of first..last (first -1: a port the system chooses) on every interface and
// listens: 0, 0x80000382 or 0x8000035d.
hs_rc_t hpbind(int sock, int first, int last, sockaddr_in *address);
// The address every listening socket of the system binds: VORNBINDADDR when set (INADDR_NONE, which no bind
// takes, when it is not an IPv4 address), else every interface (network byte order).
in_addr_t hpbindaddr();
// The address this host's own connections to those sockets go to: VORNBINDADDR when it names one address,
// else the loopback address (network byte order).
in_addr_t hplocaladdr();
// A new listen socket in the block's port range and its port (host order).
hs_rc_t hpinsoc(HPDGCB *gcb, int *sock, int *port);
// Registers an open table's listen socket with the client thread: its index in the data-path table.
int hpdpreg(HPDGCB *gcb, int listen_sock, hp_yoehdl_t *table);
// Unregisters and closes a data-path listen socket.
void hpdpunreg(HPDGCB *gcb, int listen_sock);
// Whether an accepted data-path peer is the client connection's peer.
bool hppeerok(HPDGCB *gcb, const sockaddr_in *peer);
// Turns off the coalescing of small sends on a client socket: a reply often leaves in more than one send (a
// header, then blocks), and without this the last piece of each would wait for the client's delayed
// acknowledgement, tens of milliseconds a request.
void hpnodelay(int sock);
// Accepts one data-path connection from the client's address (others are closed); 0 or 0x8000035d.
hs_rc_t hpaccpt(HPDGCB *gcb, int watch, int listen_sock, int timeout, int *sock);
// Accepts the further connection of an async assign whose 4-byte token matches; 0 or 0x8000035d.
hs_rc_t hpaccpt_asyncl(HPDGCB *gcb, int watch, int listen_sock, int32_t token, int timeout, int *sock);
// Ends an open table's data path: a zero word, then (flag 0x80) the client's non-zero byte. 0 or 0x80000333.
hs_rc_t hpdpeod(hp_yoehdl_t *table);
