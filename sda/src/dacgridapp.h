// Grid cluster append, add and undo: the whole member list of an open grid cluster replaced, members added
// after the last one (taken back when a step fails), and a grid cluster dissolved into its member tables.
#pragma once

#include <cstdint>

#include "hsrc.h"

struct da_cfcb_t;
struct da_fid_t;
struct da_gridmem_t;
struct da_lib_t;
struct da_memname_t;

// Replaces the member list of the open grid cluster by the n member entries: every old member reset (-999)
// once on each path of its list, then the new ones forced (999) and entered from slot 0 with their paths and
// row ranges, the index statistics gathered again, the records flushed and the members closed. The old list
// stays until the new one is complete: on a failure the new members' marks are taken back, the old members
// reset so far are forced again and the old slots, paths and totals restored; the entries keep their handles.
// On success every entry's handle is null (the cluster closed them). 0x80000265 for names equal but for case;
// 0x8000025a for a member unlike the first.
hs_rc_t dacgridappend(da_fid_t *fid, da_gridmem_t *mems, int32_t n);
// Adds the n member entries after the highest slot of grid cluster `name`: each checked against the
// cluster's first member, its name against the members' (0x80000265), forced, entered with its paths and row
// range, its index statistics merged (AddIndexStats) and closed. A failing step takes back what was entered
// (UndoAppendGrid). Either way the entries' handles are null at the end (closed).
hs_rc_t dacgridadd(da_lib_t *lib, const da_memname_t *name, da_gridmem_t *mems, int32_t n);
// Merges the index key statistics of the member open in slot k into the cluster's indexes.
hs_rc_t AddIndexStats(da_cfcb_t *c, int32_t k);
// Takes the last u members entered from the n entries back out of the highest slots: each reset on every
// path and closed, its slot freed, its rows taken off the totals and its path texts given back; the records
// flushed. Every entry's handle is closed (where the slots did not hold it) and set to null. With u = 0
// nothing changes and the entries keep their handles.
hs_rc_t UndoAppendGrid(da_cfcb_t *c, da_gridmem_t *mems, int32_t n, int32_t u);
// Dissolves grid cluster `name`: every member reset on every path, the metadata file deleted; the member
// tables stay. 0x8000021c when the cluster is open in the library; 0x80000220 for a cluster that is no grid.
hs_rc_t dacgridundo(da_lib_t *lib, const da_memname_t *name);
