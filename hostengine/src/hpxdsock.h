// The further sockets of a libref: its own data socket on a shared connection, the supervisor's operator
// port with its handshake (45), a data server's console, the grid server's member list (request 113), and
// hpxread, the exact-length receive of the engine's requests.
#pragma once

#include <cstdint>

#include "hpxrc.h"

struct hpxfdset_t;
struct hpxlib_t;
struct hpxsock_t;
struct hpxwsnode_t;
struct hpxdesc_t;
struct hpxconopt_t;

// An operator session on the supervisor's operator port.
struct hpxopsess_t {
  hpxlib_t *lib;
  hpxsock_t *sock;
  int32_t nonce;    // the supervisor's nonce of the handshake
  int32_t session;  // the session value of the handshake reply
};
// A session on a data server's console.
struct hpxconsess_t {
  hpxlib_t *lib;
  hpxsock_t *sock;
};
// One member of a grid domain: one block, the texts after the record.
struct hpxgrident_t {
  char *name;
  int32_t namelen;
  int32_t value;
  char *text[3];
  int32_t textlen[3];
  char *data;
  int32_t datalen;
  uint8_t res[8];
};

constexpr int32_t HPX_OPERHS = 45, HPX_GRIDLIST = 113;

// Receives exactly n bytes on a socket: modes -2, -1 and 0 without a wait first (-2 and -1 log no error;
// -2 calls the host's (0, 200) before and (0, 174) after the read when the executive's run mode (30, 166)
// has bit 0x10), any other mode after the select wait on the set (a failed wait receives nothing). Interrupted receives are
// repeated; the socket is left in blocking mode. The number of bytes still missing (0: all came).
int64_t hpxread(int32_t sock, void *buffer, int64_t n, int32_t *attn, hpxwsnode_t *node, const hpxfdset_t *set,
                int32_t mode);
// The same on a connection's socket state: the bytes its staging buffer holds unread (a framed receive may
// have staged the start of the next reply) come first, and the socket is touched only for the rest. Every
// reader of a socket state reads through this form.
int64_t hpxread(hpxsock_t *s, void *buffer, int64_t n, int32_t *attn, hpxwsnode_t *node, const hpxfdset_t *set,
                int32_t mode);
// The libref's own data socket on port: the one-byte acknowledgement, then the registration nonce; on
// success it replaces the handle's socket. 0, 1, the missing count, or a status after (611, 73/82/97).
hs_rc_t hpxdatasock(hpxlib_t *lib, int32_t nonce, int32_t port);
// A data path of the libref's server on port (a receive area of `size` bytes), connected and acknowledged
// by the server's one byte. 0 with *out, or the missing count or status after (611, 73/82/97).
hs_rc_t hpxdatapath(const hpxlib_t *lib, int32_t port, int32_t size, hpxsock_t **out);
struct hpxmember_t;
// The member's fetch socket on port (its text kept in the member record): the one-byte acknowledgement,
// then the socket is the member's data socket. 0, or the missing count or status after (611, 73/82/97).
hs_rc_t hpxfetchsock(hpxmember_t *member, int32_t port);
// The member's write socket on its data port, when it has none, and the record transfer plans a
// transcoding member still lacks. 0 or HPX_RC_FAILED (after (611, 73/82/97)), or a plan's failure.
hs_rc_t hpxwritesock(hpxmember_t *member);
// The operator handshake on a connected socket: 0 with *nonce and *session; 1 for a failed send or body;
// the missing count of a short reply header; HPX_RC_FAILED for a short or out-of-bounds body.
hs_rc_t hpxoperhs(hpxsock_t *s, hpxlib_t *lib, int32_t *nonce, int32_t *session);
// Connects the session to the supervisor's operator port and runs the handshake ((611, 135), (611, 136)).
hs_rc_t hpxoperconnect(hpxopsess_t *sess, int32_t port);
// Connects the session to a data server's console: the user token, then the console's "ACK".
hs_rc_t hpxopersock(hpxconsess_t *sess, int32_t port);
// Lists the members of a grid domain from the grid server the login named into the handle.
hs_rc_t hpxreq113(hpxdesc_t *desc, hpxconopt_t *options, hpxlib_t *lib);
// Frees the handle's grid member list.
void hpxgridfree(hpxlib_t *lib);
