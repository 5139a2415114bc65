// The login exchange of a server connection (SERVER_INIT 24 with a scrambled body, password changes, the
// expired-password change 49, the record-level proxy) and the body scrambling of the engine's supervisor,
// name-server and operator exchanges, which is the host layer's protocol body transform.
#pragma once

#include <cstdint>

#include "hpxrc.h"

struct hpxconn_t;
struct hpxconopt_t;
struct hpxsock_t;

constexpr int32_t HPX_LOGIN = 24, HPX_NEWPASS = 49;

// Logs in on a connected socket record; *sock may be replaced by the record-level proxy's socket. 0; 1 for a
// communication failure (the caller reports (611, 75)); HPX_RC_NOMEM; HPX_RC_FAILED after a message.
hs_rc_t hpxlogin(hpxsock_t **sock, hpxconopt_t *options, hpxconn_t *conn);
// Scrambles the frame's pending bytes in place and sends them. 0 or a status.
hs_rc_t hpxsendsec(hpxsock_t *s);
// Unscrambles `received` bytes of a buffer in place into `plain` bytes: 0, or 1 when the text is too short
// or damaged.
int32_t hpxrecvsec(char *buffer, int32_t received, int32_t plain);
// The body transform: mode 0 encodes `length` bytes into out (hsenc64len(length) bytes), mode 1 decodes a
// text into exactly `outcap` plain bytes. *outlen gets the length written, or -1.
void hpxscramble(const void *in, int32_t length, int32_t mode, void *out, int32_t outcap, int32_t *outlen);

// The exchange steps that the login, the name-server lookup and the operator exchanges share.
// Message (611, n) formatted (with one text argument or none) and written to the host log.
void hpxlogmsg(int32_t number, const char *arg = nullptr);
// Grows a socket record's frame to n bytes (the old one wiped): false when memory runs out.
bool hpxgrowframe(hpxsock_t *s, int64_t n);
// Receives exactly n bytes into the output buffer (grown to n): true when all came.
bool hpxrecvexact(hpxsock_t *s, int64_t n);
// Sends the 12-byte big-endian header {code, plain + 12, "METH"} alone, then the `plain` body bytes that
// `fill` writes at the frame's start, scrambled; the frame is wiped afterwards. 0, 1 or HPX_RC_NOMEM.
hs_rc_t hpxsendreq(hpxsock_t *s, int32_t code, int32_t plain, void (*fill)(unsigned char *, void *), void *arg);
// Sends n bytes on the socket through the send wrapper; a failed send is logged as "error in hpcwrite %d"
// and repeated while it was interrupted. False when the bytes could not all go.
bool hpxwrite(hpxsock_t *s, const void *data, int32_t n);
// Writes "<prefix><the socket error code of errno value err>" to the host log.
void hpxlogerr(const char *prefix, int err);
// A reply's 20-byte header (kind, total length, result) and its body, unscrambled into the output buffer:
// 0; 2 when the header could not be read; 1 when the body could not be read or decoded, or its length is
// out of bounds. With `bare`, a reply of total length 20 has no body behind it.
struct hpxreply_t {
  int32_t kind = 0, total = 0, result = 0;
};
int hpxreadreply(hpxsock_t *s, hpxreply_t *r, bool bare = false);
