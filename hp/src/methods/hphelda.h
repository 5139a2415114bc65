// The LIBNAME deassign (method YHELDA) and the removal of a domain directory with its tables (method YHERMD).
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "hpgcb.h"
#include "hsrc.h"

struct da_lib_t;

constexpr hs_rc_t HP_RC_RMDENIED = hs_rc(0x80000224);  // a directory outside the connection's domains

void hphelda(hp_methcall_t *call);
void hphermd(hp_methcall_t *call);
// Removes a domain directory: its tables through the library, its other files, then the directory itself;
// sub-directories are not descended into. `hfs` is the domain's Hadoop file system or null.
hs_rc_t hprmdom(HPDGCB *gcb, const char *path, int32_t len, void *hfs);
// What a removal keeps about the directory: the connection removing it, the directory as the explicit
// member locks name it, and the members left in use, as their file names give them.
struct hp_rmctx_t {
  HPDGCB *gcb = nullptr;
  std::string ident;
  std::set<std::string> inuse;
};
// Deletes the table a component file name stands for (other names are left alone) under its member lock;
// always 0. A member the lock refuses (open somewhere) or another connection holds by an explicit lock
// stays, and its name goes into `ctx->inuse`, so that the removal keeps the member's other files too.
hs_rc_t hprmmem(da_lib_t *lib, const char *dir, int32_t dirlen, const char *name, int32_t namelen, hp_rmctx_t *ctx);
// Deletes one plain file of the directory; always 0.
hs_rc_t hprmfile(const char *dir, int32_t dirlen, const char *name, int32_t namelen, void *hfs);
// The normalised form of an absolute client path (runs of "/" and "/./" folded, no trailing "/") when it
// has no ".." component and lies in or below one of the connection's domain directories; else empty. A
// local path (`hadoop` false) counts only the local domains, with links resolved; a path on the Hadoop file
// system only the Hadoop domains.
bool hpindomain(HPDGCB *gcb, const char *path, int32_t len, char *out, int32_t cap, bool hadoop = false);
