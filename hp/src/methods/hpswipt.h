// The index-point driver: the client sends key range requests on the data path (kind 29 starts a range,
// kind 30 asks for its next rows) and gets the rows whose keys lie in the range, in index order, with their
// row numbers, a portion of blocks per request and the end-of-data word once the range is used up.
#pragma once

#include <cstdint>

#include "hsrc.h"

struct hp_dlvthr_t;

// The largest request body the driver takes: a longer one is read and dropped, and a range it asks for is
// not started.
constexpr int32_t HP_IPT_BODYMAX = 64 * 1024;

// Driver thread entry (argument: the open table).
void *hpswipt(void *handle);
// The row emitter: the rows of n row ids in index order, read by runs whose span fits the read window,
// evaluated against the table's stored clause when it has one. Notes in st->ipt_sent that a block went out.
hs_rc_t hpswiprows(const int64_t *ids, int32_t n, hp_dlvthr_t *st);
