// The member names of a cluster, as the open-table method of the data server sends them: the cluster's
// control block (an open one shared, else read from its metadata file without opening any member) gives
// the name of every slot up to the highest in use.
#pragma once

#include <cstdint>
#include <vector>

#include "dacdf.h"
#include "damember.h"

// The names of slots 0 .. highest slot in use of the named cluster, free slots included with length 0.
// The cluster's control block is released again before the call returns. A name that is not a cluster's
// gives the status of the control block's open (negative).
hs_rc_t dacluinfo(da_lib_t *lib, const da_memname_t *name, std::vector<da_memname_t> *names);
