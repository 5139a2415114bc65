// Metadata-server authentication of the supervisor: the five options that switch and shape it, and the check
// of a login's principal and password through the kernel's metadata client "qvjirx".
#pragma once

#include "hsopt.h"

// Reads and announces the metadata-server options: 0 when they are usable (in use or not), -1 on an option
// error after its line.
int hpsmetaopt(const hs_opttab_t *options);
// 1 when metadata-server authentication is in use, else 0 (an option error counts as not in use).
int hpsmetaon(const hs_opttab_t *options);
// Checks the user's password at the metadata server: 0 accepted, -1 otherwise.
int hpsmetaauth(const hs_opttab_t *options, const char *user, const char *password);
// The principal of a user under the options: "<METADOMAIN>\<user>" or the user, with "@ytgoq" for
// METAINTERNAL=YES. 0, or -1 with *rc the lookup code when METADOMAIN cannot be read.
int hpsmetaprin(const hs_opttab_t *options, const char *user, char *out, size_t cap, int *rc);
