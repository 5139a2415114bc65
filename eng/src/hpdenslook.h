// Name-server lookup: asks the name server where a domain lives (request 91) and returns its path, the
// supervisor's host and port, the domain's option texts and attributes.
#pragma once

#include <cstdint>

#include "hpdeentry.h"
#include "hpdeopt.h"
#include "hsrc.h"

// How long the lookup waits for each reply of the name server (its connection's receive bound).
constexpr int32_t kNameServerWaitMs = 60000;

// The lookup record: the domain and group go in; the lookup fills the rest. Texts marked "copy" are
// allocated in the process pool (hpdelookfree frees them).
struct hpde_lookup_t {
  const char *domain;  // in: trailing blanks do not count
  int32_t domainlen;   // in: -1 NUL-terminated
  const char *group;   // in: NUL-terminated, upper-cased
  char *path;          // out (copy): the domain's path, the project directory appended for PUBLIC domains
  int32_t pathlen;
  char *host;          // in/out: the caller's 129 bytes receive the supervisor's host
  int32_t port;
  char *sopt;          // out (copy): the domain's OPTION text
  int32_t soptlen;
  char *ropt;          // out (copy): the domain's ROPTION text (LIBNAME options the assign applies)
  int32_t roptlen;
  int32_t check;       // the check value of the login and the library's data connection
  unsigned char domvalue[8];
  int32_t lookup;      // the supervisor's registered operator port, kept in the server record
  int32_t wordA;       // reply status 2 or more
  int32_t backup;      // status 3 or more: replaces a non-zero backup switch
  int32_t dynlock;     // 0/1
  int32_t domswitch;   // 0/1: bit 1 of the library assign flags
  int32_t hadoopdom;   // the domain lives on a Hadoop file system
  int32_t wordB;
  char *hadoop[6];     // out (copies): configuration, jar, user, realm, keytab, ACL path
  int32_t hadooplen[6];
};

// Connects to the name server of the options' HOST and SERV (default "vornname", kept in the options),
// looks the domain up and closes the connection. 0 found; HPDE_RC_FAILED after (2,73), (2,84), (2,85),
// (2,86) or (2,278); HPDE_RC_NOMEM.
hs_rc_t hpdenscon(hpde_anchor_t *anchor, hpde_conopt_t *options, hpde_lookup_t *lookup);
// The exchange on a connected name-server connection: 0 found, 1 communication failure, 2 no such domain,
// 3 a name server of a lower level, or HPDE_RC_NOMEM. The user's password is not sent: the name server
// does not use it.
hs_rc_t hpdenslook(hpde_conn_t *c, hpde_conopt_t *options, hpde_lookup_t *lookup);
// Frees the copies a lookup made (the record's pointers are cleared).
void hpdelookfree(hpde_lookup_t *lookup);
