// The range-key holder of a value-partitioned cluster, built from a request's stored WHERE tree for the
// range pre-evaluation of the cluster's members.
#pragma once

#include "whinit.h"
#include "whpkfree.h"

// Builds the holder of table for the stored tree: 0 with *holder and *members set; 0 with *holder null when
// the table is not value-partitioned (no partition columns); 0x80000601 without a tree or out arguments;
// 0x80000608 when the holder cannot be allocated; the table's or the reader's status unchanged. On every
// failure nothing stays allocated and *holder is null.
hs_rc_t whpkload(da_fid_t *table, const wh_stored_t *where, int32_t *members, wh_rangekeys_t **holder);
