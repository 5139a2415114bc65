// The parallel key sort of index builds: the keys of one or several new indexes extracted from the table in
// one pass by the parallel sort object, sorted, and added to each index in key order by the sort's output
// threads; also the keys of rows appended after the indexes' last update.
#pragma once

#include <atomic>
#include <cstdint>

#include "hsrc.h"

struct hp_yoehdl_t;
struct hp_ixhdl_t;
struct pps_keylist_t;
struct da_fid_t;
struct ix_upd_t;
struct da_icbpub_t;

// Key sort over the whole table for one index handle, or (null) for every handle marked new. 0 or a status.
hs_rc_t hppxcre(hp_yoehdl_t *t, hp_ixhdl_t *h);
// Key sort of the rows from `first` on for every index handle (mode 2: every non-unique one); the handle's
// stop flag is the sort's cancel word and is cleared at the end, failing or not. 0 or a status.
hs_rc_t hppsort(hp_yoehdl_t *t, int64_t first, int32_t mode);
// The key-run routine: a run of sorted key records of one index (the key list's caller data is its index
// handle) added through the sorted-add interface; `tno` names the calling thread in the failure lines.
hs_rc_t hpixaddsrt(pps_keylist_t *run, const unsigned char *recs, int32_t count, int32_t tno);

// Adds the keys of cluster rows `first` to the end of cluster `fid`, sorted over the whole cluster, to the
// update handle `h` of the cluster index's global part (cluster rows, in key order): one sort of the key
// columns of `desc` with `memory` bytes and `threads` threads, stopped by `stop`. 0 or a status.
hs_rc_t hpglobalsrt(da_fid_t *fid, ix_upd_t *h, const da_icbpub_t *desc, int64_t first, uint64_t memory,
                    int32_t threads, std::atomic<int32_t> *stop);

// An index whose description lets the key sort build it: a hybrid part, or a B-tree over the whole table
// without a segmented B-tree beside it (the sorted add fills no segmented tree).
bool hpsortable(uint32_t ixflags);
