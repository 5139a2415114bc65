// Grid cluster create, load and close: a grid cluster made of member tables that the grid method handler
// opened through grid libraries of their own paths, and the end of an open made by the create.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "dacdfgrid.h"
#include "daliom.h"
#include "hsrc.h"

struct da_fid_t;
struct da_lib_t;
struct da_openreq_t;
struct xo_member_t;

// The grid label of a create: up to 32 characters (length 0: none). CDFGRIDHEAD keeps it at DA_GH_LABEL:
// a 16-bit length and 32 blank-padded characters.
struct da_gridlabel_t {
  uint16_t len = 0;
  char text[32] = {};
};
constexpr int DA_GH_LABEL = 8;

// The column definitions of a member for the cluster's columns, with the texts they point at.
struct dac_gridvars_t {
  std::vector<da_namestr_t> defs;
  std::deque<std::string> texts;
};
// Fills the column definitions from an engine member's column count and descriptors. The member access
// layer of the SQL service owns those descriptors, so it installs this routine; without one a create or load
// is refused with 0x8000022e.
using dac_gridvars_fn = hs_rc_t (*)(xo_member_t *member, dac_gridvars_t *out);
extern dac_gridvars_fn dacgridvarsfn;

// Makes grid cluster req->name (open mode 1; another mode 0x8000022e before anything is made) in the
// library from the n member entries: each forced (999) on every path and entered in slots 0 .. n-1, the
// columns and indexes of entry 0, every member's paths. 0x8000021c when the name is open in the library;
// 0x80000265 for two names equal but for letter case; 0x8000025a for a member unlike entry 0. On success *out
// is the open (end it with dacgridclose) and the cluster owns the members' handles and grid libraries. On
// failure no cluster file remains, every copy the force marked is reset, and the entries the cluster had
// taken over have their handles cleared (it closed them).
hs_rc_t dacgridcreate(da_lib_t *lib, const da_openreq_t *req, da_gridmem_t *mems, int32_t n,
                      const da_gridlabel_t *label, da_fid_t **out);
// The same for a grid cluster just created through a create open (`fid`, mode 1). On success the cluster
// owns the members (their handles and librefs are cleared in the entries); on failure every marked copy is
// reset, the handles stay the caller's and the block is left for the caller's close.
hs_rc_t dacgridload(da_fid_t *fid, const da_openreq_t *req, da_gridmem_t *mems, int32_t n,
                    const da_gridlabel_t *label);
// Ends an open made by dacgridcreate (or the grid listing): dirty records flushed, the block freed with its
// last open (its members closed, their grid libraries released). The first failure is logged and returned.
hs_rc_t dacgridclose(da_fid_t *fid);
