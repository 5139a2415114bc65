// The supervisor's process identity: started as root with a service user in its parameter file, it takes
// that user's groups, group and user before it starts anything, so it and every child it starts run as that
// user; started as root without one, it says so in the log.
#pragma once

#include <sys/types.h>

#include <string>

#include "hpsgcb.h"

// What the start found and did.
struct hps_ident_t {
  enum { NOTROOT, ROOT, DROPPED } state = NOTROOT;
  std::string user;  // the service user (DROPPED), or the one the parameter file named (NOTROOT)
  uid_t uid = 0;
  gid_t gid = 0;
};

// The service user named by SERVICEUSER in the parameter file's LOW level, read without a word to the log
// when `quiet` (the start reads the file again and reports on it); empty when none is named. -1 when the
// file cannot be read or parsed.
int hpsserviceuser(const char *parmfile, std::string *user, bool quiet);

// Takes the service user's identity when the process runs as root and the parameter file names one: the
// run-directory files made before (the ACL directory and what it holds, the log and audit files) are given
// to it, then the supplementary groups (initgroups), the group and the user, real, effective and saved, are
// set; HOME, USER and LOGNAME follow. Every failure ends the process with a log line: a supervisor that was
// told to run as a user never runs on as root. Call it before the first thread or child is started.
void hpsidentity(hps_gcb_t *gcb, hps_ident_t *out);

// The log line of the identity, written once the logger runs: the warning that the server runs as root, or
// the user it runs as.
void hpsidentlog(const hps_ident_t &id);
