// LDAP authentication of the supervisor: the configuration built from the server options at start-up, and
// the check of a login's user and password by a bind to the LDAP server (simple over StartTLS, SASL
// DIGEST-MD5, or SASL GSSAPI with Kerberos credentials got from the password).
#pragma once

#include <cstdint>
#include <string>

#include "hsopt.h"

constexpr int32_t HPS_LDAP_SIMPLE = 128;
constexpr int32_t HPS_LDAP_SASL = 131;
constexpr int32_t HPS_LDAP_NEGOTIATE = 1158;

struct hps_ldapcfg_t {
  void *conn = nullptr;     // the LDAP connection handle, none between uses
  char *host = nullptr;     // server host name
  int32_t port = 0;
  int32_t method = 0;       // HPS_LDAP_SIMPLE, HPS_LDAP_SASL or HPS_LDAP_NEGOTIATE
  char *binddn = nullptr;   // "id=,key=value,..." or none
  char *domain = nullptr;   // the bind domain
};

// Builds the configuration when LDAP=YES and proves the server answers: 0 with *out set (or, without
// LDAP=YES, 0 and *out null), 1 when the test connection failed, -1 on any other failure.
int hpsldapinit(const hs_opttab_t *options, hps_ldapcfg_t **out);
// Binds as the user with the password: 0 accepted, 1 when the server could not be reached, -1 otherwise.
// An absent user or an empty password is refused before any LDAP call.
int hpsldapauth(hps_ldapcfg_t *cfg, const char *user, const char *password);
// Frees the configuration (and a connection left in it).
void hpsldapfree(hps_ldapcfg_t *cfg);
// The distinguished name a simple bind uses: the bind name with the user, RFC 4514-escaped, after its first
// "=", or without a bind name "user@domain".
std::string hpsldapdn(const hps_ldapcfg_t *cfg, const char *user);
// A user name as an RFC 4514 attribute value.
std::string hpsldapesc(const char *value);
