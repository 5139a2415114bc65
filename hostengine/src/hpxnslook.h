// Name-server lookup of a domain: the short-lived connection to the name server (default service
// "vornname"), the lookup request and its reply in the full and the short layout, read by status level.
#pragma once

#include <cstdint>

#include "hpxrc.h"

struct hpxconopt_t;
struct hpxdesc_t;
struct hpxsock_t;

// The lookup record: the domain and group go in, the lookup fills the rest. Every text is a copy from the
// host pool, length + 1 bytes and terminated; a text of length 0 stays absent (hpxlookfree frees them).
struct hpxlookup_t {
  const char *domain;       // in: blank-padded; trailing blanks are not sent
  int32_t domainlen;        // in
  const char *group;        // in: NUL-terminated, may be empty or null
  char *path;               // the domain's path, PROJDIR appended for a PUBLIC domain
  int32_t pathlen;
  char *host;               // in: the caller's 129 bytes; out: the serving host, at most 128 bytes
  int32_t port;             // listen port of the serving supervisor
  char *options;            // the domain's OPTIONS text
  int32_t optionslen;
  char *roptions;           // the domain's ROPTIONS text
  int32_t roptionslen;
  int32_t regnonce;         // the registration nonce of the supervisor that registered the domain
  char owner[8];
  int32_t operport;         // the supervisor's operator port
  int32_t backup;
  int32_t domflags;         // HPX_DOM_*
  int32_t hadoop, kerberos;
  char *hadooptext[6];      // HADOOPCFG, HADOOPJAR, HADOOPUSER, HADOOPREALM, HADOOPKEYTAB, HADOOPACLPATH
  int32_t hadooplen[6];
};

constexpr int32_t HPX_DOM_LOCKING = 0x20, HPX_DOM_DYNLOCK = 0x40, HPX_DOM_PUBLIC = 0x80, HPX_DOM_GRID = 0x100;
constexpr int32_t HPX_NSLOOKUP = 91;

// The lookup on a connected socket record: 0 found, 1 communication failure, 2 domain not found, 3 a name
// server older than the client; HPX_RC_NOMEM when memory runs out (texts copied so far stay in the record).
hs_rc_t hpxnslook(hpxsock_t *s, hpxconopt_t *options, hpxlookup_t *lookup);
// The name-server step of an assignment: opens the connection to the options' host and service, runs the
// lookup, reports a failure ((611, 73), (611, 84), (611, 86), (611, 460) with the domain, (611, 278)) and
// closes the connection in every case. 0, HPX_RC_FAILED, HPX_RC_NOMEM or the socket layer's status.
hs_rc_t hpxnsconnect(hpxdesc_t *desc, hpxconopt_t *options, hpxlookup_t *lookup);
// Frees the lookup record's texts (the pointers are cleared).
void hpxlookfree(hpxlookup_t *lookup);
