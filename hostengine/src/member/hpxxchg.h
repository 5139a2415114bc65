// The request exchange every member, catalog and operator request of the engine makes on a libref's server
// connection: the disconnected test, the send and receive areas grown together, the method header in the
// server's byte order, the send, the reply header and body read, and the one mapping of an error reply to a
// host return code. Its options are the departures some requests make from that order.
#pragma once

#include <cstdint>

#include "hpxrc.h"

struct hpxlib_t;
struct hpxsock_t;

// Options of one exchange.
constexpr int32_t HPX_XF_NOCHECK = 1;   // no disconnected test before the request (utility files, index point)
constexpr int32_t HPX_XF_OWNSOCK = 2;   // a transport failure marks this socket state only, not its companion
constexpr int32_t HPX_XF_RECVTO = 4;    // replies come through hpxrecvto; (611, 75) only when the body read fails
constexpr int32_t HPX_XF_SECURE = 8;    // the body goes out scrambled (hpxscramble) behind a plain header
constexpr int32_t HPX_XF_WAITDYN = 16;  // the reads wait in the host's interactive mode (hpxread mode -2)
constexpr int32_t HPX_XF_OWNERR = 32;   // an error reply is left to the caller: no mapping, nothing handed over
constexpr int32_t HPX_XF_SECREPLY = 64; // a reply body that is no error comes scrambled (the supervisor's '&', 'c');
                                        // one that does not unscramble gives 1, the connection left as it is

constexpr int64_t HPX_XCHGMAX = int64_t{64} << 20;  // the longest reply believed: the server's own request limit

constexpr hs_rc_t HPX_RC_NOOBJ = hs_rc(0x80403809);  // the object named does not exist on the server
constexpr hs_rc_t HPX_RC_W2549 = hs_rc(0x8041f831);  // the server answered wire status 2549

// One exchange: the socket state, the server's platform name and version number, the options, and the last
// reply read (its body in the socket state's receive area, `body`, valid until the next exchange).
struct hpxxchg_t {
  hpxsock_t *sock;
  const char *platform;  // 8 characters, blank-padded
  int32_t version;
  int32_t flags;
  char header[20];         // the last reply's header as it came
  int32_t kind, total, status, severity;
  int64_t bodylen;
  const char *body;
};

// An exchange on the libref's socket state (its own data socket when it has one), platform and version.
void hpxxinit(hpxxchg_t *x, hpxlib_t *lib, int32_t flags);
// True when the server's header integers are in this machine's order: one of the seven platform names.
bool hpxxhostorder(const char *platform8);
// Steps 1 and 2: the disconnected test ((611, 79) as the insert of HPX_RC_FAILED, nothing sent) and room for a
// body of `bodylen` bytes. The body area (the send area after the 12 header bytes), or null with *rc.
char *hpxxbody(hpxxchg_t *x, int64_t bodylen, hs_rc_t *rc);
// Steps 3 and 4: the header of `method` for the body written into the area, then the send. A failed send
// marks the connection disconnected: HPX_RC_FAILED (the socket's error text is already handed over).
hs_rc_t hpxxsend(hpxxchg_t *x, int32_t method);
// hpxxsend of the body written into the area followed by n bytes of the caller's, sent from where they lie
// (the header counts them); a scrambled body takes them into the frame.
hs_rc_t hpxxsendtail(hpxxchg_t *x, int32_t method, const char *tail, int64_t n);
// Steps 5 to 7: one reply (header, then body) read and, for an error reply, mapped. Used again for the
// further replies of requests that announce a stream.
hs_rc_t hpxxrecv(hpxxchg_t *x);
// hpxxsend, then hpxxrecv.
hs_rc_t hpxxdo(hpxxchg_t *x, int32_t method);
// Step 7 on the reply read: 0 unless its severity has bit value 2; HPX_RC_NOOBJ for status 2104 (773 above
// version 2), HPX_RC_W2549 for 2549, else the server's text handed to the host as the one insert of
// HPX_RC_FAILED.
hs_rc_t hpxxerror(const hpxxchg_t *x);
// (611, 79) "Server has disconnected" as the insert of the coming status: HPX_RC_FAILED.
hs_rc_t hpxxgone(void);
// Grows a socket state's receive and send areas to n bytes (host reallocation). False when memory runs out.
bool hpxxgrow(hpxsock_t *s, int64_t n);
// Marks a transport failure: the socket state, and its companion unless the exchange keeps to its own.
void hpxxbreak(const hpxxchg_t *x);
