// Grid cluster delete, member removal, listing and range information: a grid cluster deleted with its
// member tables on every path (or a plain cluster marked deletable as a whole), named members taken out of a
// cluster with the member table compacted, the member names and paths of a cluster, and the ranged columns'
// lowest and highest values of every member of an open plain cluster.
#pragma once

#include <cstdint>

#include "hsrc.h"

struct da_cfcb_t;
struct da_fid_t;
struct da_lib_t;
struct da_memname_t;
struct da_openreq_t;

// A name given twice in a removal list (letter case aside).
constexpr hs_rc_t DA_RC_GRIDDUPNAME = hs_rc(0x80000011);
// The removal would leave the cluster without members.
constexpr hs_rc_t DA_RC_GRIDLASTMEM = hs_rc(0x80000264);

// Deletes cluster `name` of the library. A grid cluster: every member closed and deleted on each path of its
// list (failures logged, the walk goes on), then the metadata file. A plain cluster only with the CDFHEAD flag
// 0x4000 or the grid-member bit (its members deleted, then the file); otherwise 0x8000022e and it stays.
// 0x8000021c when the cluster is open in the library.
hs_rc_t dacgriddel(da_lib_t *lib, const da_memname_t *name);
// Removes the n named members (matched without regard to case) from cluster `name`: grid members reset on
// every path and closed, plain ones handed back as tables marked removed (0x2000000); then the member table
// is compacted (AdjustMemberSpace) and a grid cluster's index statistics gathered again. A list naming one
// member twice is refused with 0x80000011, a name that is no member with 0x80000225, a removal of every
// member with 0x80000264, all before anything changes.
hs_rc_t dacgridremovemem(da_lib_t *lib, const da_memname_t *name, int32_t n, const da_memname_t *names);
// Compacts the member table after the removal of the n slots flagged 4: the kept members move down in their
// order, their row ranges and (grid) the cluster's totals follow their rows, the removed members' path texts
// go back to the string pool. The new records are written in place of the old; a write failure keeps the old.
hs_rc_t AdjustMemberSpace(da_cfcb_t *c, int32_t n);
// Opens cluster `name` for reading and gives its member names (one per slot up to the highest, free slots
// included) and count; for a grid cluster, per member and where asked (each out pointer may be null), its
// path list (address and length), physical path list (address and length) and path count. The arrays are
// the caller's (hsfree); the addresses point into the cluster's string pool and live while *out is open. End
// *out with dacgridclose.
hs_rc_t dacgridlist(da_lib_t *lib, const da_memname_t *name, da_memname_t **names, int32_t *count,
                    const char ***paths, uint32_t **pathlens, const char ***phys, uint32_t **physlens,
                    int32_t **npaths, da_fid_t **out);
// The ranged columns (flag 0x1000) of an open plain cluster: m members, their names, r column numbers and
// the lowest and highest values, member-major: member i's values in bytes i*w .. (i+1)*w-1 of each block, in
// column order (numeric values as keys, 8 bytes; character values the column length). A member without
// values, and a slot without an open member, gives missing values (numeric) or zero bytes (character).
// 0x8000022e for a grid cluster or one without an open member in slot 0. The arrays are the caller's (hsfree).
hs_rc_t dacgridinfo(da_fid_t *fid, int32_t *m, da_memname_t **names, int32_t *r, int32_t **cols, uint8_t **low,
                    int32_t *lowsize, uint8_t **high, int32_t *highsize);
// The cluster of the request opened through the library's own open: a block open in this library is shared
// (for an update, switched to update first, dacgridreopen); otherwise it is opened with its members.
hs_rc_t dacgridopenclu(da_lib_t *lib, da_openreq_t *r, da_fid_t **out);
