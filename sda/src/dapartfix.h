// Repair of a table that lost data partition files: the missing partitions of its data file found, one
// removed from the data file's partition list (the later partition files moved down to close the gap), and
// the table's indexes dropped afterwards (they no longer match the rows).
#pragma once

#include <cstdint>

#include "daio.h"
#include "damdf.h"

struct da_lib_t;
struct da_openreq_t;
struct da_memname_t;

// Partitions repaired in one run at most.
constexpr int32_t DA_MAXMISSPART = 10;

// The data file whose partition list is at `off` of metadata file `mdf`: from partition `first` upward, the
// number of the first whose file does not exist in *out; -1 when every one exists.
hs_rc_t dafindmisspart(da_fd_t *mdf, int64_t off, int32_t first, int32_t *out);
// Removes partition p from that data file: the list loses its last entry and each later partition file that
// exists takes the name of the one before it. *newcount is the new number of partitions.
hs_rc_t daremovepart(da_fd_t *mdf, int64_t off, int32_t p, int32_t *newcount);
// Drops every index of the table `req` names (opened for update in the mode that may change indexes).
hs_rc_t daremoveindexes(da_lib_t *lib, const da_openreq_t *req);
