// Library assign and deassign: the library handle made from a library's options (name-server lookup,
// a shared or new server record, the assign request and the library's own connection) and released again.
#pragma once

#include <cstdint>

#include "hpdeentry.h"
#include "hpdeopt.h"
#include "hsrc.h"

constexpr hs_rc_t HPDE_RC_MISMATCH = hs_rc(0x8001000B);  // assigned, with the protocol-mismatch warning
constexpr hs_rc_t HPDE_RC_NOLIBREF = hs_rc(0x00040013);  // re-assign: no library of that name
constexpr hs_rc_t HPDE_RC_NOPATH = hs_rc(0x80040012);    // no path and no domain name

// Slot 3. `path`/`pathlen`: in the path the host gives (may be null), out the library path (owned by the
// handle). `flags`: in the host's assign flags (1 or 2 in the low bits: re-assign of the libref the path
// names), out 5. `attrs`: in the engine attribute table, out the library's own copy. `srvtext`, `trail`
// receive pointers (as 64-bit words) to texts the handle owns; `caps` the capability bits.
hs_rc_t hpdeassign(hpde_anchor_t *anchor, const char *libref, const char *engine, char **path, int32_t *pathlen,
                   hpde_conopt_t *options, int32_t *flags, void **attrs, int64_t *srvtext, int32_t *caps,
                   int64_t *trail, int32_t *traillen);
// Slot 3 as the host calls it: `hpdeassign`, then, when the library was assigned, its handle written into the
// 8 bytes behind the libref (the host's library entry holds 16 bytes there), from where the host hands it
// back with its member, listing and catalog requests.
hs_rc_t hpdeassignhost(hpde_anchor_t *anchor, char *libref, const char *engine, char **path, int32_t *pathlen,
                       hpde_conopt_t *options, int32_t *flags, void **attrs, int64_t *srvtext, int32_t *caps,
                       int64_t *trail, int32_t *traillen);
// Slot 4: deassigns the library of that libref (the newest handle of the anchor). 0 when there is none.
hs_rc_t hpchelda(hpde_anchor_t *anchor, const char *libref);
// Slot 4 as the host calls it: `entry` is the host's library entry (the libref, then the handle that
// hpdeassignhost wrote behind it); that very handle is deassigned when it is still live, else the newest
// handle of the libref. Host threads may each hold a library of the same libref at once.
hs_rc_t hpcheldahost(hpde_anchor_t *anchor, const char *entry);
// The deassign request of a handle the catalog code assigned for itself; on success only the handle is
// freed.
hs_rc_t hpchelda2(hpde_lib_t *lib);
// Joins a handle made by a path or catalog assign to its anchor's list and the process's live handles, so
// that the library deassign finds and ends it.
void hpdelibjoin(hpde_lib_t *h);
// The handle of a libref among the anchor's live handles (newest first), null when none.
hpde_lib_t *hpdelibfind(hpde_anchor_t *anchor, const char *libref);
// 1 when the connection's own and peer addresses are the same address (the server runs on this machine).
int32_t hpdesamehost(int32_t sock);
