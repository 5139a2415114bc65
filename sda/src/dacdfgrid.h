// Grid cluster records and the member steps the grid operations share: the member entry of a request, the
// member check and slot registration, growing the member table, finding an open cluster block and switching
// its open mode, the force, reset and physical-path steps with the log texts of each operation, and the grid
// membership of a table (the force codes 999 and -999 that another server's grid sends to a table here).
#pragma once

#include <cstdint>
#include <string>

#include "damember.h"
#include "hsrc.h"

struct da_cfcb_t;
struct da_fid_t;
struct da_lib_t;
struct da_openreq_t;
struct xo_member_t;

// The force codes: join a grid, leave it.
constexpr int32_t DA_GRID_JOIN = 999, DA_GRID_LEAVE = -999;

// One member of a grid request, built by the grid method handler: the member's open handle (opened in the
// grid library of its own path; null once an operation took it over or closed it), its name, the libref of
// that grid library and whether the request assigned it, the member's path list (`npaths` NUL-ended paths,
// `pathlen` bytes in all, NULs counted) and the index of its own path in the list.
struct da_gridmem_t {
  xo_member_t *mem = nullptr;
  da_memname_t name;
  char libref[8] = {};
  bool assigned = false;
  const char *paths = nullptr;
  uint32_t pathlen = 0;
  int32_t npaths = 0;
  int32_t own = 0;
};

// The log texts of one grid operation for its force (L, O, F1, F2), reset (L, O, R1, R2) and physical-path
// (G, I1, I2, P1, P2) steps; null where the operation logs nothing. F1, R1, R2, I1 and I2 take the member
// name and the status; F2 takes the member name and the status, or with `f2path` the member name and the
// path; L, O and G take the path; P1 and P2 the member name and the status text.
struct dac_gridtexts_t {
  const char *L, *O, *F1, *F2, *R1, *R2, *G, *I1, *I2, *P1, *P2;
  bool f2path;
};
extern const dac_gridtexts_t dac_gridcreate_texts, dac_gridload_texts, dac_gridadd_texts, dac_gridappend_texts,
    dac_gridundo_texts, dac_gridremovemem_texts;

// Compares a member with the first member of a request: column count (xoinfo 15) and row length (xoinfo 8).
// 0; 0x8000025a with a "CheckGridMember" line when they differ; the status of a failing xoinfo.
hs_rc_t CheckGridMember(const da_gridmem_t *first, const da_gridmem_t *other);
// Enters the member into the free slot k: its handle and name into the member slot, name, slot number and
// the present flag into the CDFHEAD slot, the highest slot raised, the open-member count up by one.
// 0x80000220 when the slot is taken or lies beyond the capacity.
hs_rc_t AppendGridMember(da_cfcb_t *c, const da_gridmem_t *m, int32_t k);
// Makes slot n exist: the capacity grows in steps of 100 past n, at most to `max` (0: no maximum); the new
// CDFHEAD (and CDFGRIDHEAD) go to the metadata file as new records and the directory is rewritten. A slot at
// or above a non-zero maximum is refused with 0x80000220 (nothing changed); 0x80000227 without memory; a
// write failure leaves the old records in force and is returned. A slot that exists already changes nothing.
hs_rc_t GrowMemberSpace(da_cfcb_t *c, int32_t n, int32_t max);
// The open cluster block of the library whose name has the request's length and bytes; 0x80000225 none.
hs_rc_t dacfindfcb(da_lib_t *lib, const da_openreq_t *req, da_cfcb_t **out);
// Switches a block to the request's open mode: the metadata file's access and every open member, rolled
// back to the old mode when a member refuses (its status is returned). A roll-back that fails marks the block
// damaged and answers 0x8000021d; a damaged block is refused with 0x80000216. The same mode, or a block that
// other opens share while its mode is not read, changes nothing.
hs_rc_t dacgridreopen(da_cfcb_t *c, const da_openreq_t *req);

// The force step (code 999) of one member of a request: its own handle, and each other path of its list
// through a grid library of this thread (a path whose library cannot be had or on which the copy does not
// open is logged and skipped). The first failing force ends the step with its status.
hs_rc_t dacgridforce(const da_gridmem_t *m, const dac_gridtexts_t *t);
// Member names compared as the grid operations compare them: ASCII letters folded, lengths equal.
bool dacgridsame(const da_memname_t &a, const da_memname_t &b);
// Whether two members of a request have the same name, letter case aside.
bool dacgriddup(const da_gridmem_t *mems, int32_t n);
// The member name in slot s of a cluster block.
da_memname_t dacgridslotname(const da_cfcb_t *c, int32_t s);
// The reset step (code -999) of one member of a request, over the path list of its entry: the undoing of its
// force step. Every failure is logged by the walk and the walk goes on; the first failure is returned.
hs_rc_t dacgridunforce(const da_gridmem_t *m, const dac_gridtexts_t *t);
// The reset step (code -999) of slot s of an open grid cluster, with the handle of its member slot and the
// path list of its grid entry. Failing forces are logged and the walk goes on (with `stopown`, a failure on
// the member's own handle ends it); the first failure is returned.
hs_rc_t dacgridreset(da_cfcb_t *c, int32_t s, const dac_gridtexts_t *t, bool stopown);
// The physical-path step of a member entered into slot k: its path list into the string pool (`grow`: a
// cluster that exists already), the physical paths its grid libraries report (a leading ':' and its digits
// dropped), its row and deleted-row counts, path count and own-path index into the grid entry.
hs_rc_t dacgridphys(da_cfcb_t *c, const da_gridmem_t *m, int32_t k, bool grow, const dac_gridtexts_t *t);
// Row ranges: the member of slot k takes the rows after the cluster's total; the totals grow by its rows.
void dacgridrange(da_cfcb_t *c, int32_t k);
// The reset step (code -999) of the copies of slot s on every path of its grid entry but the member's own
// (which the caller reset through its handle). Failures are logged with R2 and the walk goes on; the first
// is returned.
hs_rc_t dacgridresetcopies(da_cfcb_t *c, int32_t s, const dac_gridtexts_t *t);
// A free grid library of this thread for the path (no NUL counted in `path`), else a new one.
hs_rc_t dacgridlibget(const std::string &path, char libref[8]);
// Opens member `name` on a grid library (flags 0x401 read, request word 1).
hs_rc_t dacgridopenon(const char libref[8], const da_memname_t &name, xo_member_t **out);

// The grid membership of a plain table (force code 999 joins, -999 leaves): the header flag DA_HF_GRIDMEM and
// the grid reference count, written in place (a read-only metadata file is switched to update access for the
// write and back). 0x80000220 for another code; 0x80000216 when the code contradicts the flag.
hs_rc_t dasetgrid(da_fid_t *fid, int32_t mode);
// The same for a cluster table; a grid cluster receiving 999 first refreshes its members' row counts.
hs_rc_t RefreshGridCounts(da_fid_t *fid, int32_t mode);
