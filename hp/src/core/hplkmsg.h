// Lock conflicts as the server's lock statuses with a readable holder text, the user names of a connection
// by its ID, and the free disk space of a set of paths.
#pragma once

#include <cstdint>

#include "hsrc.h"

struct HPDGCB;
struct hp_yhehdl_t;

constexpr hs_rc_t HP_RC_LKINUSE = hs_rc(0x80000340);
constexpr hs_rc_t HP_RC_LKUPDATE = hs_rc(0x8000033F);
constexpr hs_rc_t HP_RC_LKHELD = hs_rc(0x8000037E);

// The connection ID of a block: the low 32 bits of its client thread handle.
int32_t hpconid(const HPDGCB *gcb);

// The holder's names: user name and OS user name, NUL-terminated, "********" for a connection that is gone.
struct hp_conuser_t {
  char user[9];
  char osuser[9];
};
// 1 found, 0 not found (both names "********").
int hpconuser(int32_t connid, hp_conuser_t *out);

// Turns a lock status into the server's and makes its text (hsmemget; the reply frees it). The first three
// arguments are not used.
hs_rc_t hplkmsg(hp_yhehdl_t *lib, const char *member, int32_t mode, hs_rc_t status, int32_t connid, char **text);

// One path of hpdiskspc: its file-system identity and the path.
struct hp_diskpath_t {
  uint64_t fsid;
  const char *path;
};
// Adds the free bytes of each file system not yet in names[0..*nnames) to *total, appending its identity.
// `names` has room for `count` more entries.
void hpdiskspc(int32_t count, const hp_diskpath_t *paths, int32_t *nnames, uint64_t *names, uint64_t *total,
               void *hadoopfs);
