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
