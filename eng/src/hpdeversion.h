// Server connection, version check and login: the server record made for an assign (supervisor connection,
// enciphered login, record-level proxy, password change, the data server's greeting and the level ladder)
// and the validation login that lets libraries share a record.
#pragma once

#include <cstdint>

#include "hpdeentry.h"
#include "hpdeopt.h"
#include "hsrc.h"

constexpr int32_t HPDE_LEVEL = 52;              // the protocol level of this client
constexpr const char *HPDE_VERSION = "5.2 ";    // the client's version text
constexpr int32_t HPDE_LOGIN_MINBUF = 2736;     // the least buffer size of a supervisor connection
// Login reply statuses of a login the server refused at its limits on data servers: it runs as many as it
// allows, or the user runs as many as one user may.
constexpr int32_t HPDE_LOGIN_MAXSERVERS = 6, HPDE_LOGIN_MAXUSERSERVERS = 7;

// The 60-byte greeting of the data server that takes over a login connection.
struct hpde_greeting_t {
  char version[8];
  char platform[8];
  int32_t maint;
  int32_t hotfix;
  int32_t level;
  int32_t pid;
};
// Decodes a greeting's fields (integers big-endian).
void hpdegreeting(const unsigned char raw[60], hpde_greeting_t *g);
// The level ladder: the protocol level a greeting gives, or -1 for a mismatch.
int32_t hpdelevel(const hpde_greeting_t *g);

// Makes a server record with its logged-in connection and a greeting that passed the version check; the
// record is returned unlinked. 0, HPDE_RC_NOMEM, or the failing step's status (everything half made freed).
hs_rc_t hpdeversion(hpde_anchor_t *anchor, hpde_conopt_t *options, hpde_server_t **out);
// The validation login on a fresh connection to the record's host, closed again in every case. 0 accepted.
hs_rc_t hpdesrvcheck(hpde_conopt_t *options, hpde_server_t *server);
// The login exchange on a connected supervisor connection; *conn may be replaced by a connection to the
// record-level proxy. 0; 1 after a send, header or decipher failure; HPDE_RC_NOMEM; HPDE_RC_FAILED after a
// message.
hs_rc_t hpdelogin(hpde_conn_t **conn, hpde_conopt_t *options);
// Closes and frees a server record's connection, texts and the record (null: nothing).
void hpdesrvfree(hpde_server_t *server);
// Sets a connection up as a supervisor connection of the given host and service texts.
void hpdesupconn(hpde_conn_t *c, char *host, char *service, const hpde_conopt_t *options, int32_t *intword,
                 void *owner);
// The process's user name (at most cap - 1 bytes and a NUL); empty when unknown.
void hpdeusername(char *out, int32_t cap);
