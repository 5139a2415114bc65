// Extension "qvjirx": the kernel's metadata-server client. Its one operation connects to the metadata server
// named in a connection-information record and proves the record's password for its principal with
// SCRAM-SHA-256 (RFC 5802, RFC 7677), checking the server's signature in turn; the password never travels.
//
// Wire: each message is a 4-byte big-endian length and that many bytes of text; the client sends the
// client-first message ("n,,n=<name>,r=<nonce>"), the server answers with its first message
// ("r=<nonce>,s=<salt>,i=<rounds>"), the client sends its final message ("c=biws,r=<nonce>,p=<proof>"), and
// the server ends with "v=<signature>" when the proof holds or "e=<reason>" when it does not.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qvkernel.h"

// The connection-information record (208 bytes, zero-filled by its maker): 16-bit texts with their lengths
// in characters.
struct qv_jirxinfo_t {
  const char16_t *server;
  int32_t serverlen;
  int32_t port;
  const char16_t *principal;
  int32_t principallen;
  int32_t reserved1;
  const char16_t *password;
  int32_t passwordlen;
  int32_t reserved2;
  unsigned char rest[160];
};
static_assert(sizeof(qv_jirxinfo_t) == 208);

// Statuses of `connect` besides QV_OK.
constexpr qv_rc_t QV_JIRX_REFUSED = static_cast<qv_rc_t>(0x803FC401);      // the server refused the proof
constexpr qv_rc_t QV_JIRX_UNREACHABLE = static_cast<qv_rc_t>(0x803FC402);  // no connection to the server
constexpr qv_rc_t QV_JIRX_PROTOCOL = static_cast<qv_rc_t>(0x803FC403);     // a malformed or false answer

// A connection object: the authenticated connection, released by its caller.
struct qv_jirxconn_t;
struct qv_jirxconn_ops {
  qv_rc_t (*release)(qv_jirxconn_t *c);
};
struct qv_jirxconn_t {
  const qv_jirxconn_ops *ops;
};

struct qv_jirx_ops {
  // Connects and authenticates: QV_OK with *out the connection (release it), or a status above (QV_E_INVALID
  // for a bad record). Lines about the attempt (never the password) go to the journal when one is given.
  qv_rc_t (*connect)(qv_ext_t *ext, const qv_jirxinfo_t *info, qv_journal_t *journal, qv_jirxconn_t **out);
};
