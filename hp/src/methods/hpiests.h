// Index status (YIESTS, run in the connection's method thread): every index queued on an open table by index
// definitions under asynchronous index maintenance loaded together, finished or dropped, and reported with
// one reply record each.
#pragma once

#include <cstdint>

#include "hpgcb.h"
#include "hpscan.h"

struct hp_yoehdl_t;

void hpiests(hp_methcall_t *call);

// The scan block routine of the parallel index load (the argument is the open-table handle): the block's
// keys added to every queued index still without a failure, one load thread per index. 0, or the status that
// ends the scan.
hs_rc_t MtLoadIndexes(void *table, int64_t first, hp_scanblk_t *blk, int64_t end);

// Load thread bodies (the argument is the index handle; the outcome is its last status).
void *hpldblk(void *ixh);
void *hpldblku(void *ixh);
void *hpldlst(void *ixh);
void *hpldlstu(void *ixh);
